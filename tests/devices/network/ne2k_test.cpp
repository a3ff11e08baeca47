// The NE2000 driven through its ports as a DP8390 driver drives it: PROM,
// remote DMA, the receive ring and its filters, transmit timing, the PCI
// function, and a whole DHCP lease and TFTP transfer from the virtual
// network. Ring and transmit settings outside chip memory drop frames.
#include "devices/network/ne2k.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "devices/board/chipset.h"
#include "framework/memory.h"
#include "framework/param.h"

namespace {

// These tests act as a guest driver: they reach the card through port reads and writes, hand it
// frames with rx_frame or let the virtual network answer, and compare what comes back. Outgoing
// frames go by remote DMA into page TX_PAGE and are then started. Incoming ones are stored in a
// ring of 256-byte pages and copied out by receive(), which tracks the driver's place in next_pkt.
// Simulated time only moves through advance_usec, so timed results need it to be called. Options
// have to be set before start(), and driver_open() comes before any use of the ring.
constexpr uint16_t BASE = 0x300;
constexpr unsigned IRQ = 9;
const uint8_t MAC[6] = {0xFE, 0xFD, 0x00, 0x00, 0x00, 0x01};
constexpr uint8_t PSTART = 0x46, PSTOP = 0x80, TX_PAGE = 0x40;
constexpr uint8_t ISR_PRX = 0x01, ISR_PTX = 0x02, ISR_RDC = 0x40, ISR_RST = 0x80;

using bytes = std::vector<uint8_t>;

// Fixture holding one card on a simulated board. A test sets any extra options first, calls
// start(), and then works through the port helpers, which leave register page 0 selected when they
// return.
class Ne2kTest : public chipset_test {
 protected:
  void SetUp() override {
    chipset_test::SetUp();
    old_cwd = std::filesystem::current_path();
    // The working directory is process-wide, so the old one is kept in old_cwd and put back in
    // TearDown.
    std::filesystem::current_path(dir.path());  // the packet log goes here
    set_option("network.ne2k.ioaddr", BASE);
    set_option("network.ne2k.irq", IRQ);
    sim_interface->lookup_param_string("network.ne2k.macaddr")
        ->set(reinterpret_cast<const char*>(MAC));
  }
  void TearDown() override {
    // The card goes first, while the board of the base fixture is still up. The working directory
    // is then moved out of the temporary folder before dir, a member, is destroyed.
    nic.reset();
    std::filesystem::current_path(old_cwd);
    chipset_test::TearDown();
  }
  // ethmod: 0 "null", 2 "vnet".
  void start(int ethmod = 0) {
    set_option("network.ne2k.ethmod", ethmod);
    set_option_text("network.ne2k.ethdev", dir.path().c_str());
    nic = std::make_unique<qz_ne2k_c>();
    nic->init();
    nic->reset(RESET_HARDWARE);
  }
  // Read from the card on each access because the PCI test moves the ports: after its BAR write
  // the same helpers reach 0xC100 instead of BASE.
  uint16_t base() const { return uint16_t(nic->base_ioaddr); }
  void out(unsigned reg, uint32_t value, unsigned len = 1) {
    device_hub.outp(uint16_t(base() + reg), value, len);
  }
  uint32_t in(unsigned reg, unsigned len = 1) { return device_hub.inp(uint16_t(base() + reg), len); }

  // The start-up sequence of a driver: stopped, word transfers, ring at
  // PSTART-PSTOP, station address, then started with broadcasts accepted.
  void driver_open(uint8_t rcr = 0x04) {
    // Command 0x21 is stop, DMA aborted, page 0. The ring registers are set while the card is
    // stopped, so no frame can land in a half-described ring.
    out(0, 0x21);
    out(14, 0x49);  // word transfers, normal operation, FIFO threshold
    out(10, 0);
    out(11, 0);
    // Monitor mode here and loopback in the next write keep the card off the wire during set-up;
    // the writes to registers 12 and 13 near the end undo both.
    out(12, 0x20);
    out(13, 0x02);
    out(4, TX_PAGE);
    out(1, PSTART);
    out(2, PSTOP);
    out(3, PSTART);
    // Interrupt status bits are cleared by writing ones, so 0xFF acknowledges everything left over
    // from the reset.
    out(7, 0xFF);
    out(15, 0x00);
    // Page 1, still stopped: registers 1 to 6 now hold the station address and register 7 the
    // current page, where page 0 has the ring bounds and the interrupt status.
    out(0, 0x61);
    for (int i = 0; i < 6; i++) out(1 + i, MAC[i]);
    // The current page starts one past the boundary, which was set to PSTART. next_pkt has to
    // start at the same page, because receive() takes equality of the two as an empty ring.
    out(7, PSTART + 1);
    out(0, 0x22);
    out(7, 0xFF);
    // Mask 0x1F covers status bits 0 to 4 only. Remote DMA completion, 0x40, stays masked, so
    // copying a frame raises no interrupt.
    out(15, 0x1F);
    out(13, 0x00);
    out(12, rcr);
    next_pkt = PSTART + 1;
  }
  void set_remote(uint16_t address, uint16_t count) {
    out(8, address & 0xFF);
    out(9, address >> 8);
    out(10, count & 0xFF);
    out(11, count >> 8);
  }
  // Reads chip memory through the data port in words, low byte first. An odd count is rounded up
  // for the transfer and the surplus byte is cut off afterwards: 5 bytes become three word reads
  // and a resize to 5.
  bytes dma_read(uint16_t address, uint16_t count) {
    uint16_t even = uint16_t((count + 1) & ~1);
    set_remote(address, even);
    out(0, 0x0A);
    bytes data;
    for (unsigned i = 0; i < even; i += 2) {
      uint32_t w = in(16, 2);
      data.push_back(uint8_t(w));
      data.push_back(uint8_t(w >> 8));
    }
    data.resize(count);
    return data;
  }
  void dma_write(uint16_t address, const bytes& frame) {
    bytes padded = frame;
    if (padded.size() & 1) padded.push_back(0);
    // The completion bit is cleared first, so that the check at the end can only be satisfied by
    // this transfer.
    out(7, ISR_RDC);
    set_remote(address, uint16_t(padded.size()));
    out(0, 0x12);
    for (size_t i = 0; i < padded.size(); i += 2) out(16, padded[i] | padded[i + 1] << 8, 2);
    EXPECT_TRUE(in(7) & ISR_RDC);
  }
  // Copies the frame to the transmit page, then gives the card its page and length and issues the
  // transmit command. The length is that of the frame itself, so the zero that dma_write adds to
  // an odd frame is not sent. The call returns before the frame is out; completion needs simulated
  // time.
  void transmit(const bytes& frame) {
    dma_write(TX_PAGE << 8, frame);
    out(4, TX_PAGE);
    out(5, frame.size() & 0xFF);
    out(6, frame.size() >> 8);
    out(0, 0x26);
  }
  // Takes the next frame from the ring as a driver does, or none.
  bool receive(bytes* frame) {
    // The current page can only be read on page 1. Page 0 must be back before dma_read, whose
    // address and count registers are there.
    out(0, 0x62);
    uint8_t curr = uint8_t(in(7));
    out(0, 0x22);
    if (curr == next_pkt) return false;
    bytes header = dma_read(uint16_t(next_pkt << 8), 4);
    // The four header bytes are status, next page, and a length, low byte first, that includes the
    // header itself: a 60-byte frame gives 64.
    unsigned total = header[2] | header[3] << 8;
    EXPECT_GE(total, 4u);
    unsigned len = total - 4;
    frame->clear();
    unsigned address = (next_pkt << 8) + 4;
    while (frame->size() < len) {
      // A frame reaching PSTOP goes on at PSTART. For 300 bytes starting in page 0x7F, room is
      // 0x8000 - 0x7F04 = 252, and the second pass reads the other 48 from 0x4600.
      unsigned room = (PSTOP << 8) - address;
      unsigned n = std::min<unsigned>(room, unsigned(len - frame->size()));
      bytes part = dma_read(uint16_t(address), uint16_t(n));
      frame->insert(frame->end(), part.begin(), part.end());
      address = PSTART << 8;
    }
    next_pkt = header[1];
    // The boundary is kept one page behind the next frame, which frees the pages just read. Going
    // back from PSTART has to give the last page of the ring, 0x7F, and not 0x45, which lies
    // outside it.
    out(3, next_pkt == PSTART ? PSTOP - 1 : next_pkt - 1);
    out(7, ISR_PRX);
    return true;
  }
  // Runs time until a frame arrives.
  bool wait_frame(bytes* frame, uint64_t max_usec = 100000) {
    // The ring is polled before time moves, so a frame already there costs no simulated time. The
    // default limit allows 1000 polls, 100 microseconds apart.
    for (uint64_t t = 0; t < max_usec; t += 100) {
      if (receive(frame)) return true;
      advance_usec(100);
    }
    return false;
  }

  temp_dir dir;
  std::filesystem::path old_cwd;
  std::unique_ptr<qz_ne2k_c> nic;
  uint8_t next_pkt = 0;
};

// Builds a frame with a fixed source and type 0x0800. From offset 14 on, each byte is its own
// offset modulo 256, so a piece copied to the wrong place shows up in the comparison.
bytes frame_to(const uint8_t* dst, size_t len, uint8_t fill = 0x5A) {
  const uint8_t src[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x09};
  bytes f(dst, dst + 6);
  f.insert(f.end(), src, src + 6);
  f.push_back(0x08);
  f.push_back(0x00);
  for (size_t i = 14; i < len; i++) f.push_back(uint8_t(i));
  f.resize(len, fill);
  return f;
}

TEST_F(Ne2kTest, PromReadsTheAddressTwiceThenFiller) {
  start();
  out(0, 0x21);
  // With byte transfers each port read takes one PROM byte, so the 32 bytes need 32 reads and the
  // completion bit may only appear after the last.
  out(14, 0x48);  // byte transfers
  set_remote(0, 32);
  out(0, 0x0A);
  bytes prom;
  for (int i = 0; i < 32; i++) {
    EXPECT_FALSE(in(7) & ISR_RDC) << i;
    prom.push_back(uint8_t(in(16)));
  }
  for (int i = 0; i < 6; i++) {
    EXPECT_EQ(prom[2 * i], MAC[i]);
    EXPECT_EQ(prom[2 * i + 1], MAC[i]);
  }
  for (int i = 12; i < 32; i++) EXPECT_EQ(prom[i], 0x57);
  EXPECT_TRUE(in(7) & ISR_RDC);
}

TEST_F(Ne2kTest, RegistersAfterResetAndPagedWrites) {
  start();
  EXPECT_EQ(in(0), 0x21u);  // stopped, remote DMA aborted
  EXPECT_EQ(in(7) & ISR_RST, ISR_RST);
  out(0, 0x22);
  EXPECT_EQ(in(7) & ISR_RST, 0u);
  // The low byte goes to register 1 and the high byte to register 2. They are read back on page 2,
  // since on page 0 reading these two registers does not return the ring bounds.
  out(1, 0x4640, 2);  // a word write fills two registers
  out(0, 0xA2);  // page 2
  EXPECT_EQ(in(1), 0x40u);
  EXPECT_EQ(in(2), 0x46u);
  out(0, 0x22);
  EXPECT_EQ(in(10), 0xFFu);  // ISA: no chip identity
  in(31);  // the reset port
  EXPECT_EQ(in(7) & ISR_RST, ISR_RST);
}

TEST_F(Ne2kTest, TransmitCompletesAfterTheWireTime) {
  start();
  driver_open();
  unsigned raises = pic.raises[IRQ];
  transmit(frame_to(MAC, 1514));
  // Acknowledges the DMA completion left by the copy, leaving the transmit bit as the one to
  // watch.
  out(7, ISR_RDC);
  // At 10 Mbit/s 1514 bytes alone take 1211.2 microseconds, so the frame cannot be finished at
  // 1200; by 1260 it must be.
  advance_usec(1200);
  EXPECT_FALSE(in(7) & ISR_PTX);
  advance_usec(60);
  EXPECT_TRUE(in(7) & ISR_PTX);
  EXPECT_EQ(in(4) & 1, 1u);  // transmitted
  EXPECT_GT(pic.raises[IRQ], raises);
  // Acknowledging every status bit must also drop the interrupt line, not just clear the register.
  out(7, 0xFF);
  EXPECT_FALSE(pic.line(IRQ));
}

TEST_F(Ne2kTest, ReceiveFiltersAndRingSpace) {
  start();
  driver_open(0x04);
  static const uint8_t other[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  static const uint8_t bcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  static const uint8_t mcast[6] = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};
  struct row {
    const char* name;
    const uint8_t* dst;
    size_t len;
    bool received;
  };
  const row rows[] = {
      {"own address", MAC, 60, true},     {"broadcast", bcast, 100, true},
      {"other station", other, 60, false}, {"runt", MAC, 59, false},
      {"multicast not enabled", mcast, 60, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    bytes sent = frame_to(r.dst, r.len);
    // Frames are injected straight into the card's receive entry, so each row tests the address
    // and length rules without a network behind them.
    nic->rx_frame(sent.data(), unsigned(sent.size()));
    bytes got;
    ASSERT_EQ(receive(&got), r.received);
    if (r.received) {
      EXPECT_EQ(got, sent);
    }
  }
  // Multicast with its hash bit set.
  out(12, 0x0C);
  out(0, 0x62);
  // Registers 8 to 15 of page 1 are the 64-bit multicast hash filter. Setting all of it lets any
  // group address through, so the test does not depend on the hash function.
  for (int i = 0; i < 8; i++) out(8 + i, 0xFF);
  out(0, 0x22);
  bytes m = frame_to(mcast, 60);
  nic->rx_frame(m.data(), unsigned(m.size()));
  bytes got;
  ASSERT_TRUE(receive(&got));
  EXPECT_EQ(got, m);
  // One page behind the boundary leaves no room.
  out(0, 0x62);
  uint8_t curr = uint8_t(in(7));
  out(0, 0x22);
  // Three accepted one-page frames have moved the current page from 0x47 to 0x4A, so the boundary
  // becomes 0x4B. Storing another frame would bring the current page onto the boundary, and it
  // must therefore stay where it is.
  out(3, curr + 1);
  bytes small = frame_to(MAC, 60);
  nic->rx_frame(small.data(), 60);
  out(0, 0x62);
  EXPECT_EQ(in(7), curr);
  out(0, 0x22);
}

TEST_F(Ne2kTest, FrameWrapsAroundTheRingEnd) {
  start();
  driver_open();
  // The current page is moved to 0x7F, the last of the ring, and the boundary to 0x50 to leave
  // room. next_pkt is changed by hand to match, as receive() would otherwise look for a header at
  // 0x47.
  out(0, 0x61);
  out(7, 0x7F);
  out(0, 0x22);
  out(3, 0x50);
  next_pkt = 0x7F;
  bytes sent = frame_to(MAC, 300);
  nic->rx_frame(sent.data(), 300);
  EXPECT_EQ(nic->curr_page, 0x47);
  // mem begins at chip address 0x4000. The frame follows its 4-byte header, so 252 bytes fit
  // before 0x8000 and 48 continue at PSTART; the next free page is then 0x47.
  EXPECT_EQ(0, std::memcmp(&nic->mem[0x7F04 - 0x4000], sent.data(), 252));
  EXPECT_EQ(0, std::memcmp(&nic->mem[0x4600 - 0x4000], sent.data() + 252, 48));
  bytes got;
  ASSERT_TRUE(receive(&got));
  EXPECT_EQ(got, sent);
}

// A guest that programs a ring or a transmit buffer outside chip memory
// loses frames; nothing is touched outside it.
TEST_F(Ne2kTest, NonsenseRingAndTransmitBufferAreDropped) {
  start();
  driver_open();
  struct row {
    const char* name;
    uint8_t pstart, pstop, curr;
  };
  const row rows[] = {{"ring above memory", 0xC0, 0xFF, 0xC0},
                      {"stop beyond memory", 0x46, 0xFF, 0xF0},
                      {"current outside the ring", 0x46, 0x80, 0x20},
                      {"stop below start", 0x80, 0x46, 0x80}};
  // With its header this frame takes 1518 bytes, or six pages, so a bad ring would be overrun by
  // more than a single page.
  bytes big = frame_to(MAC, 1514);
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    out(0, 0x21);
    out(1, r.pstart);
    out(2, r.pstop);
    out(3, r.pstart);
    out(0, 0x61);
    out(7, r.curr);
    out(0, 0x22);
    // Clears the status bits, so that a receive bit seen below belongs to this row.
    out(7, 0xFF);
    nic->rx_frame(big.data(), unsigned(big.size()));
    EXPECT_FALSE(in(7) & ISR_PRX);
    EXPECT_EQ(nic->curr_page, r.curr);
  }
  // A transmit buffer running past chip memory's end is not sent.
  out(4, 0xBF);
  out(5, 0x00);
  out(6, 0x08);
  out(0, 0x26);
  EXPECT_TRUE(in(7) & 0x08);  // transmit error
  EXPECT_FALSE(nic->tx_timer_active);
  // Send-packet with a boundary outside memory reads no length.
  out(3, 0xF0);
  // Send-packet takes its byte count from the frame header at the boundary page. With the boundary
  // at 0xF000 there is no such header, so the count stays at zero.
  out(0, 0x1A);
  EXPECT_EQ(nic->remote_bytes, 0);
}

TEST_F(Ne2kTest, PciFunctionIdentityAndPorts) {
  set_option_text("pci.slot.1", "ne2k");
  start();
  uint8_t df = nic->devfunc;
  EXPECT_EQ(conf_read(df, 0x00, 4), 0x802910ECu);
  EXPECT_EQ(conf_read(df, 0x08, 4) >> 8, 0x020000u);
  EXPECT_EQ(conf_read(df, 0x3D, 1), 1u);
  // Writing all ones sizes the BAR: the address bits that stay clear show a block of 32 ports, and
  // bit 0 marks it as I/O space.
  conf_write(df, 0x10, 0xFFFFFFFF, 4);
  EXPECT_EQ(conf_read(df, 0x10, 4), 0xFFFFFFE1u);
  conf_write(df, 0x10, 0xC100, 4);
  // Command bit 0 enables I/O decoding. From here in() and out() use the new base.
  conf_write(df, 0x04, 0x01, 1);
  EXPECT_EQ(nic->base_ioaddr, 0xC100u);
  EXPECT_EQ(in(0), 0x21u);
  // These two registers read as the letters P and C, the chip identity that an ISA card lacks.
  EXPECT_EQ(in(10), 0x50u);
  EXPECT_EQ(in(11), 0x43u);
  conf_write(df, 0x14, 0x1234, 4);
  EXPECT_EQ(conf_read(df, 0x14, 4), 0u);
}

// A boot ROM named by the configuration is the function's expansion ROM:
// sized as the next power of two, decoded only while the BAR's enable bit
// and the command's memory space bit are set, never written.
TEST_F(Ne2kTest, PciExpansionRomServesTheConfiguredImage) {
  std::string image(5000, '\x11');
  image[0] = '\x55';
  image[1] = '\xAA';
  image[4999] = '\x77';
  write_file(dir.file("boot.rom"), image);
  set_option_text("pci.slot.1", "ne2k");
  set_option_text("network.ne2k.rom", dir.file("boot.rom").c_str());
  start();
  uint8_t df = nic->devfunc;
  // The sizing write leaves bit 0 clear so that it does not enable the ROM. 5000 bytes round up to
  // 8192, which gives the mask 0xFFFFE000.
  conf_write(df, 0x30, 0xFFFFFFFE, 4);
  EXPECT_EQ(conf_read(df, 0x30, 4), 0xFFFFE000u);
  // Reads one byte of guest physical memory. b starts at 0, so an address nobody answers cannot
  // pass for the 0x55 of the image.
  auto peek = [](uint32_t address) {
    uint8_t b = 0;
    physical_memory.readPhysicalPage(address, 1, &b);
    return b;
  };
  const uint32_t at = 0xFEB80000;
  conf_write(df, 0x30, at | 1, 4);
  EXPECT_EQ(conf_read(df, 0x30, 4), at | 1);
  EXPECT_NE(peek(at), 0x55) << "decoded without the memory space bit";
  // Sets the I/O and memory space bits; with the enable bit already in the BAR, the image now
  // appears.
  conf_write(df, 0x04, 0x03, 2);
  EXPECT_EQ(peek(at), 0x55);
  EXPECT_EQ(peek(at + 1), 0xAA);
  EXPECT_EQ(peek(at + 4999), 0x77);
  EXPECT_EQ(peek(at + 5000), 0xFF);  // inside the BAR, past the image
  uint8_t w = 0;
  physical_memory.writePhysicalPage(at, 1, &w);
  EXPECT_EQ(peek(at), 0x55);
  // Clearing the enable bit alone hides the image, though the memory space bit is still set.
  conf_write(df, 0x30, at, 4);
  EXPECT_NE(peek(at), 0x55);
  // The BAR moves with it.
  conf_write(df, 0x30, 0xFEA00001, 4);
  EXPECT_EQ(peek(0xFEA00000), 0x55);
  EXPECT_NE(peek(at), 0x55);
}

// An image that cannot be read leaves the function without a ROM.
TEST_F(Ne2kTest, PciExpansionRomMissingImageReadsAsNoRom) {
  set_option_text("pci.slot.1", "ne2k");
  set_option_text("network.ne2k.rom", dir.file("missing.rom").c_str());
  start();
  conf_write(nic->devfunc, 0x30, 0xFFFFFFFE, 4);
  EXPECT_EQ(conf_read(nic->devfunc, 0x30, 4), 0u);
}

// ------------------------------------------------------------ virtual network

const uint8_t BCAST[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// Internet checksum: big-endian 16-bit words are added, carries are folded back in, and the result
// is inverted. An odd last byte counts as the high half of a word. Run over a header that already
// holds its checksum, it gives 0, which is how the replies are checked.
uint16_t checksum(const uint8_t* p, size_t len, uint32_t sum = 0) {
  for (size_t i = 0; i + 1 < len; i += 2) sum += uint32_t(p[i] << 8 | p[i + 1]);
  if (len & 1) sum += uint32_t(p[len - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return uint16_t(~sum);
}

// An Ethernet, IPv4 and UDP frame from the guest.
bytes udp_frame(const uint8_t* dst_mac, const uint8_t* src_ip, const uint8_t* dst_ip,
                unsigned sport, unsigned dport, const bytes& payload) {
  // 42 is 14 bytes of Ethernet, 20 of IPv4 and 8 of UDP header. The vector starts as zeros, so the
  // IP checksum field is zero while the sum is taken, and the UDP checksum stays 0, which in IPv4
  // means none was computed.
  bytes f(42 + payload.size());
  std::memcpy(f.data(), dst_mac, 6);
  std::memcpy(f.data() + 6, MAC, 6);
  f[12] = 0x08;
  uint8_t* ip = f.data() + 14;
  ip[0] = 0x45;
  unsigned total = unsigned(28 + payload.size());
  ip[2] = uint8_t(total >> 8);
  ip[3] = uint8_t(total);
  ip[8] = 64;
  ip[9] = 17;
  std::memcpy(ip + 12, src_ip, 4);
  std::memcpy(ip + 16, dst_ip, 4);
  uint16_t sum = checksum(ip, 20);
  ip[10] = uint8_t(sum >> 8);
  ip[11] = uint8_t(sum);
  uint8_t* udp = ip + 20;
  udp[0] = uint8_t(sport >> 8);
  udp[1] = uint8_t(sport);
  udp[2] = uint8_t(dport >> 8);
  udp[3] = uint8_t(dport);
  udp[4] = uint8_t((8 + payload.size()) >> 8);
  udp[5] = uint8_t(8 + payload.size());
  std::memcpy(udp + 8, payload.data(), payload.size());
  // Pads to the Ethernet minimum without changing the IP and UDP lengths. A 4-byte TFTP
  // acknowledgement makes 46 bytes, sent as 60 with an IP length of 32.
  if (f.size() < 60) f.resize(60);
  return f;
}

bytes dhcp_message(uint8_t type, const bytes& options) {
  // 236 bytes of fixed BOOTP fields and the 4-byte cookie; options start right after them, with
  // the message type first.
  bytes m(240);
  m[0] = 1;
  m[1] = 1;
  m[2] = 6;
  m[4] = 0x12;
  m[5] = 0x34;
  m[6] = 0x56;
  m[7] = 0x78;
  std::memcpy(m.data() + 28, MAC, 6);
  const uint8_t cookie[4] = {99, 130, 83, 99};
  std::memcpy(m.data() + 236, cookie, 4);
  m.insert(m.end(), {53, 1, type});
  m.insert(m.end(), options.begin(), options.end());
  m.push_back(255);
  return m;
}

// The value of a DHCP option in a reply frame, or empty.
bytes dhcp_option(const bytes& frame, uint8_t code) {
  // Options begin at offset 282. Code 0 is a single padding byte with no length, so it is stepped
  // over alone, and 255 ends the list.
  for (size_t at = 42 + 240; at + 1 < frame.size() && frame[at] != 255;) {
    if (frame[at] == 0) {
      at++;
      continue;
    }
    size_t n = frame[at + 1];
    if (frame[at] == code) return bytes(frame.begin() + long(at + 2), frame.begin() + long(at + 2 + n));
    at += 2 + n;
  }
  return {};
}

// An independent decoder reads every logged frame (turned into a capture
// file by tools/pktlog2pcap): no bad IP, UDP or ICMP checksum, nothing
// malformed, and the protocols expected (Linux hosts: tshark is a Debian
// package).
void expect_clean_under_tshark(const std::string& log, const std::vector<std::string>& protocols) {
#ifdef _WIN32
  (void)log;
  (void)protocols;
#else
  std::string out, err;
  // A missing tool fails the test instead of skipping it, so the decoder check cannot silently
  // disappear.
  if (run_program({"tshark", "-v"}, &out, &err) != 0) {
    ADD_FAILURE() << "tshark is missing (scripts/setup installs it)";
    return;
  }
  temp_dir where;
  write_file(where.file("log.txt"), log);
  ASSERT_EQ(run_program({PKTLOG2PCAP, where.file("log.txt"), where.file("log.pcap")}, &out, &err),
            0)
      << err;
  // The converter prints the number of frames it wrote. The count is needed below, because an
  // empty capture would also show no bad frames.
  unsigned frames = unsigned(std::stoul(out));
  ASSERT_GT(frames, 0u);
  const std::string bad =
      "ip.checksum.status == \"Bad\" || udp.checksum.status == \"Bad\" || "
      "icmp.checksum.status == \"Bad\" || _ws.malformed || _ws.expert.severity >= error";
  // The checksum options are passed explicitly since tshark does not verify these checksums by
  // default. The filter prints matching frames only, so clean traffic gives empty output.
  ASSERT_EQ(run_program({"tshark", "-n", "-r", where.file("log.pcap"), "-o",
                         "ip.check_checksum:TRUE", "-o", "udp.check_checksum:TRUE", "-Y", bad},
                        &out, &err),
            0)
      << err;
  EXPECT_EQ(out, "") << "frames tshark finds fault with";
  ASSERT_EQ(run_program({"tshark", "-n", "-r", where.file("log.pcap"), "-T", "fields", "-e",
                         "frame.protocols"},
                        &out, &err),
            0)
      << err;
  EXPECT_EQ(unsigned(std::count(out.begin(), out.end(), '\n')), frames);
  // Protocols are listed as a chain joined by colons, so the leading colon ties the match to the
  // start of a name.
  for (const std::string& p : protocols) EXPECT_NE(out.find(":" + p), std::string::npos) << p;
#endif
}

TEST_F(Ne2kTest, DriverGetsADhcpLeaseAndATftpFileFromTheVirtualNetwork) {
  std::string content;
  // 1300 bytes make blocks of 512, 512 and 276, which covers both full blocks and the short one
  // that ends a transfer.
  for (int i = 0; i < 1300; i++) content += char('a' + i % 26);
  write_file(dir.file("pxelinux.0"), content);
  start(2);
  driver_open();
  const uint8_t zero_ip[4] = {}, all_ip[4] = {255, 255, 255, 255};
  const uint8_t lease_ip[4] = {192, 168, 10, 2}, host_ip[4] = {192, 168, 10, 1};

  transmit(udp_frame(BCAST, zero_ip, all_ip, 68, 67, dhcp_message(1, {55, 4, 1, 3, 6, 15})));
  bytes offer;
  ASSERT_TRUE(wait_frame(&offer));
  ASSERT_GE(offer.size(), 42u + 548u);
  EXPECT_EQ(offer[42], 2);  // a reply
  EXPECT_EQ(bytes(offer.begin() + 42 + 16, offer.begin() + 42 + 20), bytes(lease_ip, lease_ip + 4));
  EXPECT_EQ(dhcp_option(offer, 53), bytes{2});
  EXPECT_EQ(dhcp_option(offer, 1), (bytes{255, 255, 255, 0}));
  // 0x7080 is 28800 seconds, a lease of eight hours.
  EXPECT_EQ(dhcp_option(offer, 51), (bytes{0, 0, 0x70, 0x80}));
  bytes server = dhcp_option(offer, 54);
  ASSERT_EQ(server, bytes(host_ip, host_ip + 4));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&offer[42 + 108])), "pxelinux.0");
  EXPECT_EQ(checksum(offer.data() + 14, 20), 0);  // header checksum

  bytes request_options = {50, 4, 192, 168, 10, 2, 54, 4, 192, 168, 10, 1};
  transmit(udp_frame(BCAST, zero_ip, all_ip, 68, 67, dhcp_message(3, request_options)));
  bytes ack;
  ASSERT_TRUE(wait_frame(&ack));
  EXPECT_EQ(dhcp_option(ack, 53), bytes{5});
  EXPECT_EQ(bytes(ack.begin() + 30, ack.begin() + 34), bytes(lease_ip, lease_ip + 4));

  // TFTP: the boot file by blocks, each acknowledged.
  std::string rrq = std::string("\0\1pxelinux.0\0octet\0", 19);
  // Points into ack, which therefore must stay unchanged until the transfer is over.
  const uint8_t* host_mac = ack.data() + 6;
  transmit(udp_frame(host_mac, lease_ip, host_ip, 2000, 69, bytes(rrq.begin(), rrq.end())));
  std::string received;
  for (unsigned block = 1;; block++) {
    bytes data;
    ASSERT_TRUE(wait_frame(&data)) << block;
    ASSERT_EQ(data[36] << 8 | data[37], 2000);  // to the client's port
    ASSERT_EQ(data[42] << 8 | data[43], 3) << block;
    ASSERT_EQ(unsigned(data[44] << 8 | data[45]), block);
    unsigned udp_len = unsigned(data[38] << 8 | data[39]);
    // The UDP length counts 8 bytes of UDP header and 4 of TFTP header. Using it instead of the
    // frame size keeps Ethernet padding out of the file.
    received.append(reinterpret_cast<const char*>(&data[46]), udp_len - 12);
    bytes ackmsg = {0, 4, uint8_t(block >> 8), uint8_t(block)};
    transmit(udp_frame(host_mac, lease_ip, host_ip, 2000, 69, ackmsg));
    // A block with fewer than 512 bytes is the last; it is acknowledged before the loop ends.
    if (udp_len - 12 < 512) break;
  }
  EXPECT_EQ(received, content);
  std::string log = read_file(dir.file("ne2k-pktlog.txt"));
  EXPECT_EQ(log.rfind("vnet packetmover readable log file\n", 0), 0u);
  EXPECT_NE(log.find("a packet from host to guest, length 590\n"), std::string::npos);
  expect_clean_under_tshark(log, {"dhcp", "tftp"});
}

}  // namespace
