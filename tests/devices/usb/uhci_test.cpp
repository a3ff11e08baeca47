// The UHCI function driven as a driver drives it: configuration cycles, its
// ports, and schedules of queue heads and descriptors in guest memory that
// enumerate each kind of device, with NAK, stall, short-packet and
// breadth/depth cases and chains that never end.
#include "devices/usb/uhci.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "devices/board/chipset.h"
#include "devices/usb/hub.h"
#include "framework/param.h"
#include "usb_fixture.h"

namespace {

constexpr uint8_t UHCI = 0x0A;
constexpr uint16_t IO = 0xC000;
constexpr uint32_t FRAME_LIST = 0x10000, QH0 = 0x20000, TDS = 0x21000, DATA = 0x40000;
constexpr uint32_t T = 1, Q = 2, VF = 4;
constexpr uint32_t ACTIVE = 1u << 23, STALLED = 1u << 22, IOC = 1u << 24, SPD = 1u << 29;

uint32_t token(int pid, uint8_t addr, int ep, int len, int toggle = 0) {
  uint32_t max = len ? uint32_t(len - 1) : 0x7FF;
  return uint32_t(pid) | uint32_t(addr) << 8 | uint32_t(ep) << 15 | uint32_t(toggle) << 19 |
         max << 21;
}

class UhciTest : public chipset_test {
 protected:
  void TearDown() override {
    uhci.reset();
    chipset_test::TearDown();
  }
  void start(const std::string& port1, const std::string& port2 = "") {
    set_option("ports.usb.uhci.enabled", true);
    set_option_text("ports.usb.uhci.port1", port1.c_str());
    set_option_text("ports.usb.uhci.port2", port2.c_str());
    uhci = std::make_unique<qz_usb_uhci_c>();
    uhci->init();
    uhci->register_state();
    uhci->reset(RESET_HARDWARE);
    conf_write(UHCI, 0x20, IO, 4);
    conf_write(UHCI, 0x04, 0x05, 2);
    // The controller set-up of a firmware driver.
    out(0x00, 0x02);  // HCRESET
    out(0x04, 0);
    out(0x00, 0);
    out(0x0C, 0x40, 1);
    out(0x08, FRAME_LIST, 4);
    out(0x06, 0);
    for (uint32_t i = 0; i < 1024; i++) poke32(FRAME_LIST + 4 * i, T);
    out(0x00, 0xC1);  // RS, CF, MAXP
    next_td = TDS;
  }
  static void out(unsigned reg, uint32_t value, unsigned len = 2) {
    device_hub.outp(uint16_t(IO + reg), value, len);
  }
  static uint32_t in(unsigned reg, unsigned len = 2) {
    return device_hub.inp(uint16_t(IO + reg), len);
  }
  void frames(int n) {
    for (int i = 0; i < n; i++) qz_usb_uhci_c::frame_timer(uhci.get());
  }
  void enable_port(int port) {
    unsigned reg = 0x10 + 2u * unsigned(port);
    out(reg, 0x200);
    out(reg, 0);
    out(reg, 0x04);
  }
  // Every frame-list entry points at the queue head at qh.
  void schedule(uint32_t qh) {
    for (uint32_t i = 0; i < 1024; i++) poke32(FRAME_LIST + 4 * i, qh | Q);
  }
  uint32_t td(uint32_t link, uint32_t ctrl, uint32_t tok, uint32_t buffer) {
    uint32_t a = next_td;
    next_td += 16;
    poke32(a, link);
    poke32(a + 4, ctrl);
    poke32(a + 8, tok);
    poke32(a + 12, buffer);
    return a;
  }
  // A control transfer on one queue head, descriptors linked depth first;
  // the reply of a read, and the last descriptor's status word in *status.
  bytes control(uint8_t addr, const bytes& setup, int mps, uint32_t* status = nullptr,
                const bytes& out_data = {}) {
    next_td = TDS;
    bool read = setup[0] & 0x80;
    int length = setup[6] | setup[7] << 8;
    poke(DATA, setup);
    poke(DATA + 0x100, out_data);
    std::vector<uint32_t> chain;
    uint32_t first = td(0, 0, 0, 0);  // filled below
    chain.push_back(first);
    int toggle = 1;
    for (int done = 0; done < length; done += mps) {
      int n = std::min(mps, length - done);
      chain.push_back(td(0, ACTIVE | SPD | (3u << 27),
                         token(read ? USB_TOKEN_IN : USB_TOKEN_OUT, addr, 0, n, toggle),
                         DATA + 0x100 + uint32_t(done)));
      toggle ^= 1;
    }
    uint32_t last = td(T, ACTIVE | IOC | (3u << 27),
                       token(read ? USB_TOKEN_OUT : USB_TOKEN_IN, addr, 0, 0, 1), 0);
    chain.push_back(last);
    poke32(first + 4, ACTIVE | (3u << 27));
    poke32(first + 8, token(USB_TOKEN_SETUP, addr, 0, 8));
    poke32(first + 12, DATA);
    for (size_t i = 0; i + 1 < chain.size(); i++) poke32(chain[i], chain[i + 1] | VF);
    poke32(QH0, T);
    poke32(QH0 + 4, first);
    schedule(QH0);
    for (int i = 0; i < 20 && (peek32(QH0 + 4) & T) == 0; i++) frames(1);
    if (status) *status = peek32(last + 4);
    // The reply: the actual lengths of the data descriptors.
    bytes reply;
    for (size_t i = 1; i + 1 < chain.size(); i++) {
      uint32_t ctrl = peek32(chain[i] + 4);
      if (ctrl & ACTIVE) break;
      uint32_t actual = (ctrl + 1) & 0x7FF;
      bytes part = peek(peek32(chain[i] + 12), actual);
      reply.insert(reply.end(), part.begin(), part.end());
      if (int(actual) < mps) break;
    }
    return reply;
  }
  bytes get_descriptor(uint8_t addr, uint16_t value, uint16_t length, int mps) {
    return control(addr, {0x80, 0x06, uint8_t(value), uint8_t(value >> 8), 0, 0,
                          uint8_t(length), uint8_t(length >> 8)},
                   mps);
  }
  bool set_address(uint8_t addr) {
    uint32_t status = 0;
    control(0, {0x00, 0x05, addr, 0, 0, 0, 0, 0}, 8, &status);
    return (status & (ACTIVE | STALLED)) == 0;
  }

  std::unique_ptr<qz_usb_uhci_c> uhci;
  temp_dir dir;
  uint32_t next_td = TDS;
};

TEST_F(UhciTest, ConfigurationSpaceAndRegisters) {
  start("mouse");
  EXPECT_EQ(conf_read(UHCI, 0x00, 4), 0x70208086u);
  EXPECT_EQ(conf_read(UHCI, 0x08, 4), 0x0C030001u);
  EXPECT_EQ(conf_read(UHCI, 0x3D, 1), 0x04u);
  EXPECT_EQ(conf_read(UHCI, 0xC1, 1), 0x20u);
  EXPECT_EQ(conf_read(UHCI, 0x20, 4), uint32_t(IO | 1));
  // Beyond the two ports the register reads with bit 7 clear, which ends a
  // driver's port count there.
  EXPECT_EQ(in(0x14), 0xFF7Fu);
  uint32_t portsc = in(0x10);
  EXPECT_EQ(portsc & 0x0581, 0x0581u);  // connected, bit 7, low speed, bit 10
  EXPECT_EQ(in(0x12) & 0x0081, 0x0080u);
  device_hub.outp(uint16_t(IO + 0x10), 0x04, 1);  // a byte write changes nothing
  EXPECT_EQ(in(0x10), portsc);
  // FRNUM is written only while halted.
  out(0x06, 0x123);
  EXPECT_EQ(in(0x06), 0u);
  frames(1024);
  EXPECT_EQ(in(0x06), 0u);  // wrapped
  out(0x00, 0x00);
  frames(1);
  EXPECT_TRUE(in(0x02) & 0x20);
  out(0x06, 0x123);
  EXPECT_EQ(in(0x06), 0x123u);
  frames(3);
  EXPECT_EQ(in(0x06), 0x123u);
}

class UhciKindTest : public UhciTest, public testing::WithParamInterface<device_kind_row> {};

TEST_P(UhciKindTest, Enumerates) {
  const device_kind_row& kind = GetParam();
  start("", kind_device_string(kind, dir));
  EXPECT_EQ((in(0x12) >> 8) & 1, kind.low_speed ? 1u : 0u);
  enable_port(1);
  expect_enumerates(
      kind, 7,
      [&](uint8_t addr, uint16_t value, uint16_t length, int mps) {
        return get_descriptor(addr, value, length, mps);
      },
      [&](uint8_t addr) { return set_address(addr); });
}

INSTANTIATE_TEST_SUITE_P(Kinds, UhciKindTest, testing::ValuesIn(device_kinds), kind_test_name);

TEST_F(UhciTest, HubStatusNakLeavesTheDescriptorPending) {
  start("hub");
  enable_port(0);
  ASSERT_TRUE(set_address(1));
  uint32_t status = 0;
  control(1, {0x00, 0x09, 1, 0, 0, 0, 0, 0}, 64, &status);
  ASSERT_EQ(status & (ACTIVE | STALLED), 0u);
  out(0x04, 0x0F);  // every interrupt
  // The status endpoint's poll in a queue of its own.
  next_td = TDS + 0x800;
  uint32_t poll = td(T, ACTIVE | IOC | (3u << 27), token(USB_TOKEN_IN, 1, 1, 1), DATA + 0x800);
  poke32(QH0, T);
  poke32(QH0 + 4, poll);
  schedule(QH0);
  out(0x02, 0x1F);
  frames(5);
  EXPECT_EQ(peek32(poll + 4) & (ACTIVE | STALLED), ACTIVE);
  EXPECT_EQ(peek32(QH0 + 4), poll);
  EXPECT_EQ(in(0x02) & 0x02, 0u);  // no error interrupt
  // A device appears behind port 3: the next frame answers the poll.
  auto* hub = static_cast<usb_hub_device_c*>(uhci->ports[0].device);
  hub->create_port_device(3, "mouse");
  frames(1);
  EXPECT_EQ(peek32(poll + 4) & (ACTIVE | STALLED | 0x7FF), 0u);
  EXPECT_EQ(peek(DATA + 0x800, 1), (bytes{0x08}));
  EXPECT_EQ(peek32(QH0 + 4), T);
}

TEST_F(UhciTest, StallAndShortPacket) {
  start("keypad", "mouse");
  enable_port(0);
  ASSERT_TRUE(set_address(1));  // the keypad
  enable_port(1);
  ASSERT_TRUE(set_address(2));  // the mouse
  out(0x04, 0x0F);
  out(0x02, 0x1F);
  // An unknown request stalls its transfer and raises the error interrupt.
  control(1, {0x80, 0x06, 0, 0x07, 0, 0, 8, 0}, 8);
  uint32_t setup_status = peek32(TDS + 4);
  EXPECT_EQ(setup_status & (ACTIVE | STALLED), STALLED);
  EXPECT_EQ(in(0x02) & 0x03, 0x03u);
  out(0x02, 0x1F);

  // Two queues in one frame: the mouse's 3-byte answer to an 8-byte IN with
  // SPD ends the first queue; the second advances normally.
  next_td = TDS + 0x400;
  uint32_t qh1 = QH0 + 0x40;
  uint32_t c = td(T, ACTIVE | SPD | (3u << 27), token(USB_TOKEN_IN, 2, 1, 8), DATA + 0xB00);
  uint32_t d = td(T, ACTIVE | (3u << 27), token(USB_TOKEN_IN, 2, 1, 8), DATA + 0xC00);
  poke32(c, d);
  uint32_t e = td(T, ACTIVE | (3u << 27), token(USB_TOKEN_IN, 1, 1, 8), DATA + 0xD00);
  poke32(QH0, qh1 | Q);
  poke32(QH0 + 4, c);
  poke32(qh1, T);
  poke32(qh1 + 4, e);
  schedule(QH0);
  frames(1);
  uint32_t cs = peek32(c + 4);
  EXPECT_EQ(cs & (ACTIVE | 0x7FF), 3u);  // 4 bytes: the report and the wheel
  EXPECT_TRUE(cs & SPD);
  EXPECT_EQ(peek32(QH0 + 4), d | T);
  EXPECT_EQ(peek32(d + 4) & ACTIVE, ACTIVE);
  EXPECT_EQ(peek32(e + 4) & (ACTIVE | 0x7FF), 7u);  // the keypad's full 8 bytes
  EXPECT_EQ(peek32(qh1 + 4), T);
  EXPECT_TRUE(in(0x02) & 0x01);
}

TEST_F(UhciTest, ALengthOutOfRangeKeepsItsQueue) {
  start("mouse");
  enable_port(0);
  next_td = TDS + 0x400;
  uint32_t bad = td(T, ACTIVE, uint32_t(USB_TOKEN_IN) | 0x600u << 21, DATA);
  poke32(QH0, T);
  poke32(QH0 + 4, bad);
  schedule(QH0);
  frames(2);
  EXPECT_EQ(peek32(bad + 4), ACTIVE);
  EXPECT_EQ(peek32(QH0 + 4), bad);
}

TEST_F(UhciTest, BreadthAndDepthFirst) {
  start("keypad");
  enable_port(0);
  ASSERT_TRUE(set_address(1));
  for (bool depth : {false, true}) {
    SCOPED_TRACE(depth ? "depth first" : "breadth first");
    next_td = TDS + 0x400;
    uint32_t qh1 = QH0 + 0x40;
    uint32_t tds[4];
    for (uint32_t& t : tds)
      t = td(T, ACTIVE | (3u << 27), token(USB_TOKEN_IN, 1, 1, 8), DATA + 0x800);
    poke32(tds[0], tds[1] | (depth ? VF : 0));
    poke32(tds[2], tds[3] | (depth ? VF : 0));
    poke32(QH0, qh1 | Q);
    poke32(QH0 + 4, tds[0]);
    poke32(qh1, T);
    poke32(qh1 + 4, tds[2]);
    schedule(QH0);
    frames(1);
    EXPECT_FALSE(peek32(tds[0] + 4) & ACTIVE);
    EXPECT_EQ(bool(peek32(tds[1] + 4) & ACTIVE), !depth);
    EXPECT_FALSE(peek32(tds[2] + 4) & ACTIVE);
    EXPECT_EQ(bool(peek32(tds[3] + 4) & ACTIVE), !depth);
  }
}

TEST_F(UhciTest, EndlessChainsEndWithinTheFrame) {
  start("mouse");
  enable_port(0);
  next_td = TDS;
  // An inactive descriptor that links to itself from the frame list.
  uint32_t self = td(0, 0, token(USB_TOKEN_IN, 1, 1, 8), DATA);
  poke32(self, self | VF);
  for (uint32_t i = 0; i < 1024; i++) poke32(FRAME_LIST + 4 * i, self);
  frames(2);
  // A ring of active depth-first descriptors for nobody.
  uint32_t r1 = td(0, ACTIVE, token(USB_TOKEN_IN, 99, 1, 8), DATA);
  uint32_t r2 = td(r1 | VF, ACTIVE, token(USB_TOKEN_IN, 99, 1, 8), DATA);
  poke32(r1, r2 | VF);
  poke32(QH0, T);
  poke32(QH0 + 4, r1);
  schedule(QH0);
  frames(2);
  // A queue head whose horizontal link is itself.
  poke32(QH0, QH0 | Q);
  poke32(QH0 + 4, T);
  frames(2);
  // A zero-length OUT to a device that is not there, linked to itself.
  uint32_t z = td(0, ACTIVE, token(USB_TOKEN_OUT, 0, 0, 0), 0);
  poke32(z, z | VF);
  poke32(QH0, T);
  poke32(QH0 + 4, z);
  frames(2);
  EXPECT_EQ(in(0x06), 8u);
}

TEST_F(UhciTest, PortOptionChangesAtRunTime) {
  start("");
  EXPECT_EQ(in(0x10) & 1, 0u);
  sim_interface->lookup_param_string("ports.usb.uhci.port1")->set("tablet");
  EXPECT_EQ(in(0x10) & 3, 3u);
  ASSERT_NE(uhci->ports[0].device, nullptr);
  EXPECT_EQ(device_hub.usb_mouse_hook.device, uhci->ports[0].device);
  // The device's state stands in the port's list of the saved state.
  qz_list_c* root = sim_interface->get_state_root();
  EXPECT_NE(sim_interface->lookup_param("usb_uhci.hub.port1.device.d.addr", root), nullptr);
  EXPECT_NE(sim_interface->lookup_param("usb_uhci.hub.port1.device.s.mouse_x", root), nullptr);
  out(0x10, 0x02);  // clear the connect change
  sim_interface->lookup_param_string("ports.usb.uhci.port1")->set("none");
  EXPECT_EQ(in(0x10) & 3, 2u);
  EXPECT_EQ(uhci->ports[0].device, nullptr);
  EXPECT_EQ(device_hub.usb_mouse_hook.device, nullptr);
  EXPECT_EQ(sim_interface->lookup_param("usb_uhci.hub.port1.device.d", root), nullptr);
}

}  // namespace
