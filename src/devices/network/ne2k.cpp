/*
 * Emulates an NE2000 network adapter, on ISA or PCI, with its paged registers, on-chip packet
 * memory and interrupt line. Register accesses arrive through read_handler and write_handler,
 * which pick a page from CR.pgsel; packet data passes through the data port, where remote DMA
 * copies it to or from chip memory. A transmit command in write_cr hands a frame to ethdev, and a
 * timer reports its completion later. Frames from the back-end enter rx_frame, which filters them
 * and stores them in a ring of 256-byte pages that the guest empties by moving bound_ptr. Guests
 * normally set up the ring and addresses while stopped, then start the chip.
 */
#include "devices/network/ne2k.h"

#include <cstring>

#include "devices/board/pci_config.h"
#include "framework/devices.h"
#include "framework/param.h"
#include "framework/pc_system.h"
#include "framework/siminterface.h"
#include "framework/state_list.h"

// Set by the constructor and cleared by the destructor of the same object.
qz_ne2k_c* the_ne2k = nullptr;

namespace {

qz_devmodel_c* create_ne2k() { return new qz_ne2k_c(); }
const device_factory_registration registration(DEV_NE2K, create_ne2k);

const char ISA_NAME[] = "NE2000 NIC";
const char PCI_NAME[] = "NE2000 PCI NIC";
constexpr unsigned IO_SIZE = 32;

// Offsets 0-15 byte or word, 16 byte/word/dword, 31 byte.
const uint8_t pci_port_widths[IO_SIZE] = {3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3,
                                          7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

// Runs a CRC-32 over the six address bytes, low bit first, and keeps its top six bits. The result,
// 0 to 63, picks one bit of the eight mchash bytes.
uint32_t mcast_index(const uint8_t* dst) {
  uint32_t crc = 0xFFFFFFFF;
  for (int i = 0; i < 6; i++) {
    uint8_t b = dst[i];
    for (int bit = 0; bit < 8; bit++, b >>= 1) {
      bool carry = ((crc >> 31) ^ (b & 1)) != 0;
      crc <<= 1;
      if (carry) crc ^= 0x04C11DB7;
    }
  }
  return crc >> 26;
}

}  // namespace

// The registers start at zero. TIMER_NONE tells init that the timer has yet to be added, and
// ethdev stays null until init creates a back-end.
qz_ne2k_c::qz_ne2k_c()
    : CR(), ISR(), IMR(), DCR(), TCR(), TSR(), RCR(), RSR(), local_dma(0), page_start(0),
      page_stop(0), bound_ptr(0), tx_page_start(0), num_coll(0), fifo(0), tx_bytes(0),
      remote_dma(0), remote_start(0), remote_bytes(0), tallycnt_0(0), tallycnt_1(0),
      tallycnt_2(0), physaddr(), curr_page(0), mchash(), rempkt_ptr(0), localpkt_ptr(0),
      address_cnt(0), mem(), macaddr(), base_ioaddr(0), irq(0), pci_enabled(false), devfunc(0),
      pci_conf(), tx_timer_index(TIMER_NONE), tx_timer_active(false), ethdev(nullptr) {
  set_prefix("NE2K");
  the_ne2k = this;
}

qz_ne2k_c::~qz_ne2k_c() {
  delete ethdev;
  // A newer instance may have taken over the pointer, which must then stay as it is.
  if (the_ne2k == this) the_ne2k = nullptr;
}

// ------------------------------------------------------------ start, reset

void qz_ne2k_c::init() {
  const uint8_t* mac = reinterpret_cast<const uint8_t*>(
      sim_interface->lookup_param_string("network.ne2k.macaddr")->getptr());
  base_ioaddr = uint32_t(sim_interface->lookup_param_num("network.ne2k.ioaddr")->get());
  irq = unsigned(sim_interface->lookup_param_num("network.ne2k.irq")->get());
  pci_enabled = sim_interface->lookup_param_bool("pci.i440fx_support")->get() != 0 &&
                device_hub.dev_pci_bridge->is_pci_slot_device("ne2k");
  // A PCI adapter gets its port range from the guest through the base address register, so the
  // base starts at 0 and no ports are claimed here. The ISA branch claims its fixed ports and
  // interrupt at once.
  if (pci_enabled) {
    devfunc = 0;
    device_hub.dev_pci_bridge->register_pci_handlers(this, &devfunc, "ne2k", PCI_NAME);
    std::memset(pci_conf, 0, sizeof(pci_conf));
    pci_conf_set_identity(pci_conf, 0x10EC, 0x8029, 0x00, 0x020000, 0x00);
    // I/O decoding starts enabled, the first base address register is marked as an I/O range by
    // its low bit, and interrupt pin A is used.
    pci_conf[0x04] = 0x01;
    pci_conf[0x10] = 0x01;
    pci_conf[0x3D] = 0x01;
    base_ioaddr = 0;
    rom.load(sim_interface->lookup_param_string("network.ne2k.rom")->getptr(), "network boot ROM",
             this);
  } else {
    device_hub.claim_irq(irq, "NE2000 ethernet NIC");
    for (uint32_t p = base_ioaddr; p < base_ioaddr + 16; p++) {
      device_hub.add_io_read_handler(this, read_handler, p, ISA_NAME, 3);
      device_hub.add_io_write_handler(this, write_handler, p, ISA_NAME, 3);
    }
    // Offset 16 is the data port, byte or word wide, and offset 31 is the reset port, byte only.
    // Offsets 17 to 30 are not claimed.
    device_hub.add_io_read_handler(this, read_handler, base_ioaddr + 16, ISA_NAME, 3);
    device_hub.add_io_write_handler(this, write_handler, base_ioaddr + 16, ISA_NAME, 3);
    device_hub.add_io_read_handler(this, read_handler, base_ioaddr + 31, ISA_NAME, 1);
    device_hub.add_io_write_handler(this, write_handler, base_ioaddr + 31, ISA_NAME, 1);
  }
  // The timer is added once even if init runs again. It starts inactive, and write_cr arms it for
  // each transmitted frame.
  if (tx_timer_index == TIMER_NONE)
    tx_timer_index = pc_system.add_timer_ticks(this, tx_timer_handler, 0, false, false, "ne2k");

  // The address PROM holds each MAC byte twice, so a word read at offset 2 * i yields mac[i] in
  // both halves. The guest reads it through remote DMA at address 0 and has to copy it into
  // physaddr itself for the receive filter.
  for (int i = 0; i < 6; i++) macaddr[2 * i] = macaddr[2 * i + 1] = mac[i];
  std::memset(macaddr + 12, 0x57, 20);

  const char* ethmod = sim_interface->lookup_param_enum("network.ne2k.ethmod")->get_selected();
  const char* device = sim_interface->lookup_param_string("network.ne2k.ethdev")->getptr();
  const char* script = sim_interface->lookup_param_string("network.ne2k.script")->getptr();
  // A repeated init replaces the back-end, so the old one is freed first.
  delete ethdev;
  ethdev = eth_locator_c::create(ethmod, device, mac, rx_handler, this, script);
  if (!ethdev) {
    panic("could not find eth module %s", ethmod);
    // With an unknown module name the adapter carries on with the null back-end, which drops what
    // the guest sends.
    ethdev = eth_locator_c::create("null", "", mac, rx_handler, this, "");
    if (!ethdev) panic("could not locate null module");
  }
}

void qz_ne2k_c::reset(unsigned type) {
  if (type == RESET_HARDWARE) {
    CR = {};
    ISR = {};
    IMR = {};
    DCR = {};
    TCR = {};
    TSR = {};
    RCR = {};
    RSR = {};
    local_dma = 0;
    page_start = page_stop = bound_ptr = tx_page_start = num_coll = fifo = 0;
    tx_bytes = remote_dma = remote_start = remote_bytes = 0;
    tallycnt_0 = tallycnt_1 = tallycnt_2 = 0;
    std::memset(physaddr, 0, sizeof(physaddr));
    curr_page = 0;
    std::memset(mchash, 0, sizeof(mchash));
    rempkt_ptr = localpkt_ptr = 0;
    address_cnt = 0;
    std::memset(mem, 0, sizeof(mem));
    // The chip comes up stopped, and rx_frame drops frames until the guest clears the stop bit.
    // Command 4 means no remote DMA, the same value that write_cr substitutes for 0.
    CR.stop = true;
    CR.rdma_cmd = 4;
    DCR.longaddr = true;
    set_irq_level(false);
  }
  ISR = {};
  ISR.reset = true;
}

// Lists the registers, packet memory and transmit state to be saved. The PROM contents, the
// interrupt number and the ISA port base are left out because init derives them from the
// configuration.
void qz_ne2k_c::register_state() {
  qz_state_list_c list("ne2k", "NE2000 State");
  list.list("CR")
      .flag("stop", &CR.stop)
      .flag("start", &CR.start)
      .flag("tx_packet", &CR.tx_packet)
      .hex("rdma_cmd", &CR.rdma_cmd)
      .hex("pgsel", &CR.pgsel);
  list.list("ISR")
      .flag("pkt_rx", &ISR.pkt_rx)
      .flag("pkt_tx", &ISR.pkt_tx)
      .flag("rx_err", &ISR.rx_err)
      .flag("tx_err", &ISR.tx_err)
      .flag("overwrite", &ISR.overwrite)
      .flag("cnt_oflow", &ISR.cnt_oflow)
      .flag("rdma_done", &ISR.rdma_done)
      .flag("reset", &ISR.reset);
  list.list("IMR")
      .flag("rx_inte", &IMR.rx_inte)
      .flag("tx_inte", &IMR.tx_inte)
      .flag("rxerr_inte", &IMR.rxerr_inte)
      .flag("txerr_inte", &IMR.txerr_inte)
      .flag("overw_inte", &IMR.overw_inte)
      .flag("cofl_inte", &IMR.cofl_inte)
      .flag("rdma_inte", &IMR.rdma_inte);
  list.list("DCR")
      .flag("wdsize", &DCR.wdsize)
      .flag("endian", &DCR.endian)
      .flag("longaddr", &DCR.longaddr)
      .flag("loop", &DCR.loop)
      .flag("auto_rx", &DCR.auto_rx)
      .hex("fifo_size", &DCR.fifo_size);
  list.list("TCR")
      .flag("crc_disable", &TCR.crc_disable)
      .hex("loop_cntl", &TCR.loop_cntl)
      .flag("ext_stoptx", &TCR.ext_stoptx)
      .flag("coll_prio", &TCR.coll_prio);
  list.list("TSR")
      .flag("tx_ok", &TSR.tx_ok)
      .flag("collided", &TSR.collided)
      .flag("aborted", &TSR.aborted)
      .flag("no_carrier", &TSR.no_carrier)
      .flag("fifo_ur", &TSR.fifo_ur)
      .flag("cd_hbeat", &TSR.cd_hbeat)
      .flag("ow_coll", &TSR.ow_coll);
  list.list("RCR")
      .flag("errors_ok", &RCR.errors_ok)
      .flag("runts_ok", &RCR.runts_ok)
      .flag("broadcast", &RCR.broadcast)
      .flag("multicast", &RCR.multicast)
      .flag("promisc", &RCR.promisc)
      .flag("monitor", &RCR.monitor);
  list.list("RSR")
      .flag("rx_ok", &RSR.rx_ok)
      .flag("bad_crc", &RSR.bad_crc)
      .flag("bad_falign", &RSR.bad_falign)
      .flag("fifo_or", &RSR.fifo_or)
      .flag("rx_missed", &RSR.rx_missed)
      .flag("rx_mbit", &RSR.rx_mbit)
      .flag("rx_disabled", &RSR.rx_disabled)
      .flag("deferred", &RSR.deferred);
  list.hex("local_dma", &local_dma)
      .hex("page_start", &page_start)
      .hex("page_stop", &page_stop)
      .hex("bound_ptr", &bound_ptr)
      .hex("tx_page_start", &tx_page_start)
      .hex("num_coll", &num_coll)
      .hex("tx_bytes", &tx_bytes)
      .hex("fifo", &fifo)
      .hex("remote_dma", &remote_dma)
      .hex("remote_start", &remote_start)
      .hex("remote_bytes", &remote_bytes)
      .hex("tallycnt_0", &tallycnt_0)
      .hex("tallycnt_1", &tallycnt_1)
      .hex("tallycnt_2", &tallycnt_2);
  list.list("physaddr").hex_each("0x%02x", physaddr);
  list.hex("curr_page", &curr_page);
  list.list("mchash").hex_each("0x%02x", mchash);
  list.hex("rempkt_ptr", &rempkt_ptr)
      .hex("localpkt_ptr", &localpkt_ptr)
      .hex("address_cnt", &address_cnt)
      .bytes("mem", mem, MEM_SIZE)
      .flag("tx_timer_active", &tx_timer_active);
  if (pci_enabled) device_hub.register_pci_config_state(list.get(), pci_conf);
}

// On PCI the port range and the ROM mapping follow from the restored configuration bytes and must
// be set up again. The ISA ports were fixed by init.
void qz_ne2k_c::after_restore() {
  if (!pci_enabled) return;
  set_io_ports();
  rom.map(pci_conf);
}

// ---------------------------------------------------------------- PCI

uint32_t qz_ne2k_c::pci_read_handler(uint8_t address, unsigned len) {
  return pci_conf_read(pci_conf, address, len);
}

void qz_ne2k_c::pci_write_handler(uint8_t address, uint32_t value, unsigned len) {
  // The expansion ROM register at 0x30 lies within the range ignored on the next line, so the ROM
  // must see the write first.
  if (rom.write_bar(pci_conf, address, value, len)) return;
  if (address >= 0x14 && address <= 0x33) return;
  bool bar_changed = false;
  pci_conf_write_bytes(address, value, len, [&](uint8_t a, uint8_t byte) {
    switch (a) {
      // Only the I/O and memory enable bits of the command register can be changed.
      case 0x04: pci_conf[a] = byte & 0x03; break;
      case 0x05:
      case 0x06:
      case 0x3D: break;
      case 0x10:
        // Bit 0 stays 1 and bit 1 stays 0, as an I/O base address register requires: a written
        // 0xFF is stored as 0xFD.
        byte = uint8_t((byte & 0xFD) | 0x01);
        [[fallthrough]];
      case 0x11:
      case 0x12:
      case 0x13:
        if (pci_conf[a] != byte) bar_changed = true;
        pci_conf[a] = byte;
        break;
      default: pci_conf[a] = byte; break;
    }
  });
  // The ports are moved after the whole write, so a dword that changes several address bytes
  // causes one move and no half-written base is used.
  if (bar_changed) set_io_ports();
  // A write that covers the command register may switch memory decoding, on which the ROM mapping
  // depends.
  if (address <= 0x04 && address + len > 0x04) rom.map(pci_conf);
}

void qz_ne2k_c::set_io_ports() {
  // The address of base_ioaddr is handed over with the base register because both port handlers
  // compute their offsets from it.
  device_hub.dev_pci_bridge->pci_set_base_io(this, read_handler, write_handler, &base_ioaddr,
                                             &pci_conf[0x10], IO_SIZE, pci_port_widths, PCI_NAME);
}

// ---------------------------------------------------------- interrupts

void qz_ne2k_c::set_irq_level(bool level) {
  // On PCI the level goes out on the pin named in configuration byte 0x3D, on ISA to the interrupt
  // controller under the configured number.
  if (pci_enabled) {
    device_hub.dev_pci2isa->pci_set_irq(devfunc, pci_conf[0x3D], level);
  } else if (level) {
    device_hub.dev_pic->raise_irq(irq);
  } else {
    device_hub.dev_pic->lower_irq(irq);
  }
}

// Makes the line match the causes that are both pending and enabled. The mask drops the reset
// flag, which has no enable bit: ISR 0x82 with IMR 0x02 raises the line, ISR 0x80 alone does not.
void qz_ne2k_c::update_irq() { set_irq_level((read_isr() & read_imr() & 0x7F) != 0); }

// ---------------------------------------------------------------- ports

uint8_t qz_ne2k_c::read_cr() const {
  // Packs the fields back into the layout that write_cr takes apart. After a hardware reset this
  // gives 0x21: stopped, no remote DMA.
  return uint8_t(CR.pgsel << 6 | CR.rdma_cmd << 3 | CR.tx_packet << 2 | CR.start << 1 | CR.stop);
}

uint8_t qz_ne2k_c::read_isr() const {
  return uint8_t(ISR.reset << 7 | ISR.rdma_done << 6 | ISR.cnt_oflow << 5 | ISR.overwrite << 4 |
                 ISR.tx_err << 3 | ISR.rx_err << 2 | ISR.pkt_tx << 1 | ISR.pkt_rx);
}

uint8_t qz_ne2k_c::read_imr() const {
  return uint8_t(IMR.rdma_inte << 6 | IMR.cofl_inte << 5 | IMR.overw_inte << 4 |
                 IMR.txerr_inte << 3 | IMR.rxerr_inte << 2 | IMR.tx_inte << 1 | IMR.rx_inte);
}

uint32_t qz_ne2k_c::read_handler(void* owner, uint32_t port, unsigned len) {
  qz_ne2k_c* self = static_cast<qz_ne2k_c*>(owner);
  unsigned offset = (port - self->base_ioaddr) & 0xFFFF;
  // The command register answers at offset 0 whatever page is selected; otherwise the guest could
  // not switch pages back.
  if (offset == 0) return self->read_cr();
  if (offset < 16) {
    switch (self->CR.pgsel) {
      case 0: return self->page0_read(offset, len);
      case 1: return self->page1_read(offset, len);
      case 2: return self->page2_read(offset, len);
      default: return self->page3_read(offset, len);
    }
  }
  if (offset == 16) return self->asic_read(len);
  // Reading the reset port is what triggers the software reset; the value itself carries nothing.
  if (offset == 31) {
    self->reset(RESET_SOFTWARE);
    return 0;
  }
  return 0;
}

void qz_ne2k_c::write_handler(void* owner, uint32_t port, uint32_t value, unsigned len) {
  qz_ne2k_c* self = static_cast<qz_ne2k_c*>(owner);
  unsigned offset = (port - self->base_ioaddr) & 0xFFFF;
  if (offset == 0) {
    self->write_cr(uint8_t(value));
  } else if (offset < 16) {
    switch (self->CR.pgsel) {
      case 0: self->page0_write(offset, value, len); break;
      case 1: self->page1_write(offset, value, len); break;
      case 2: self->page2_write(offset, value, len); break;
      // Page 3 takes no writes, and neither does the reset port.
      default: break;
    }
  } else if (offset == 16) {
    self->asic_write(value, len);
  }
}

// Many offsets read a different register than they write: offset 4 returns the transmit status
// here but sets the transmit page in page0_write.
uint32_t qz_ne2k_c::page0_read(unsigned offset, unsigned len) {
  if (len > 1) return 0;
  switch (offset) {
    case 1: return local_dma & 0xFF;
    case 2: return local_dma >> 8;
    case 3: return bound_ptr;
    case 4:
      return uint32_t(TSR.ow_coll << 7 | TSR.cd_hbeat << 6 | TSR.fifo_ur << 5 |
                      TSR.no_carrier << 4 | TSR.aborted << 3 | TSR.collided << 2 | TSR.tx_ok);
    case 5: return num_coll;
    case 6: return fifo;
    case 7: return read_isr();
    case 8: return remote_dma & 0xFF;
    case 9: return remote_dma >> 8;
    case 10: return pci_enabled ? 0x50 : 0xFF;
    case 11: return pci_enabled ? 0x43 : 0xFF;
    case 12:
      return uint32_t(RSR.deferred << 7 | RSR.rx_disabled << 6 | RSR.rx_mbit << 5 |
                      RSR.rx_missed << 4 | RSR.fifo_or << 3 | RSR.bad_falign << 2 |
                      RSR.bad_crc << 1 | RSR.rx_ok);
    case 13: return tallycnt_0;
    case 14: return tallycnt_1;
    case 15: return tallycnt_2;
    default: panic("page 0 register 0x%02x out of range", offset); return 0;
  }
}

uint32_t qz_ne2k_c::page1_read(unsigned offset, unsigned len) {
  if (len > 1) panic("bad length! page 1 read from register 0x%02x, len=%u", offset, len);
  if (offset >= 1 && offset <= 6) return physaddr[offset - 1];
  if (offset == 7) return curr_page;
  if (offset >= 8 && offset <= 15) return mchash[offset - 8];
  panic("page 1 read register 0x%02x out of range", offset);
  return 0;
}

// Reads back the settings that page 0 only lets the guest write, repacked in their written layout.
// Writing 0x48 to DCR stores fifo_size 2 and loop, and this returns 0x48 again.
uint32_t qz_ne2k_c::page2_read(unsigned offset, unsigned len) {
  if (len > 1) panic("bad length!  page 2 read from register 0x%02x, len=%u", offset, len);
  switch (offset) {
    case 1: return page_start;
    case 2: return page_stop;
    case 3: return rempkt_ptr;
    case 4: return tx_page_start;
    case 5: return localpkt_ptr;
    case 6: return address_cnt >> 8;
    case 7: return address_cnt & 0xFF;
    case 8:
    case 9:
    case 10:
    case 11: return 0xFF;
    case 12:
      return uint32_t(RCR.monitor << 5 | RCR.promisc << 4 | RCR.multicast << 3 |
                      RCR.broadcast << 2 | RCR.runts_ok << 1 | RCR.errors_ok);
    case 13:
      return uint32_t(TCR.coll_prio << 4 | TCR.ext_stoptx << 3 | TCR.loop_cntl << 1 |
                      TCR.crc_disable);
    case 14:
      return uint32_t((DCR.fifo_size & 3) << 5 | DCR.auto_rx << 4 | DCR.loop << 3 |
                      DCR.longaddr << 2 | DCR.endian << 1 | DCR.wdsize);
    case 15: return read_imr();
    default: panic("page 2 register 0x%02x out of range", offset); return 0;
  }
}

uint32_t qz_ne2k_c::page3_read(unsigned offset, unsigned) {
  return pci_enabled && (offset == 5 || offset == 6) ? 0x40 : 0;
}

void qz_ne2k_c::page0_write(unsigned offset, uint32_t value, unsigned len) {
  if (len > 1) {
    // A word write is two byte writes, low byte first, to neighbouring registers: 0x0140 at offset
    // 5 makes tx_bytes 0x0140. Offset 15 has no neighbour on the page, so its high byte is
    // dropped.
    page0_write(offset, value & 0xFF, 1);
    if (offset < 15) page0_write(offset + 1, (value >> 8) & 0xFF, 1);
    return;
  }
  uint8_t v = uint8_t(value);
  switch (offset) {
    case 1: page_start = v; break;
    case 2: page_stop = v; break;
    case 3: bound_ptr = v; break;
    case 4: tx_page_start = v; break;
    case 5: tx_bytes = uint16_t((tx_bytes & 0xFF00) | v); break;
    case 6: tx_bytes = uint16_t((tx_bytes & 0x00FF) | v << 8); break;
    case 7:
      // Writing a 1 acknowledges a cause and writing a 0 leaves it alone. The reset flag cannot be
      // cleared here; write_cr does that on start.
      if (v & 0x01) ISR.pkt_rx = false;
      if (v & 0x02) ISR.pkt_tx = false;
      if (v & 0x04) ISR.rx_err = false;
      if (v & 0x08) ISR.tx_err = false;
      if (v & 0x10) ISR.overwrite = false;
      if (v & 0x20) ISR.cnt_oflow = false;
      if (v & 0x40) ISR.rdma_done = false;
      // The line drops only when no enabled cause is left: with ISR and IMR both 0x03, writing
      // 0x01 leaves 0x02 pending and the line high.
      if ((read_isr() & read_imr() & 0x7F) == 0) set_irq_level(false);
      break;
    case 8:
      // Either half of the start address also reloads the running address, so the two agree before
      // a transfer begins. The halves may come in either order.
      remote_start = uint16_t((remote_start & 0xFF00) | v);
      remote_dma = remote_start;
      break;
    case 9:
      remote_start = uint16_t((remote_start & 0x00FF) | v << 8);
      remote_dma = remote_start;
      break;
    case 10: remote_bytes = uint16_t((remote_bytes & 0xFF00) | v); break;
    case 11: remote_bytes = uint16_t((remote_bytes & 0x00FF) | v << 8); break;
    case 12:
      RCR.errors_ok = v & 0x01;
      RCR.runts_ok = v & 0x02;
      RCR.broadcast = v & 0x04;
      RCR.multicast = v & 0x08;
      RCR.promisc = v & 0x10;
      RCR.monitor = v & 0x20;
      break;
    case 13:
      if (v & 0x01) panic("TCR write, inhibit-CRC not supported");
      if (v & 0x08) panic("TCR write, auto transmit disable not supported");
      TCR.crc_disable = v & 0x01;
      TCR.loop_cntl = (v >> 1) & 3;
      TCR.ext_stoptx = v & 0x08;
      TCR.coll_prio = v & 0x10;
      break;
    case 14:
      DCR.wdsize = v & 0x01;
      DCR.endian = v & 0x02;
      DCR.longaddr = v & 0x04;
      DCR.loop = v & 0x08;
      DCR.auto_rx = v & 0x10;
      DCR.fifo_size = (v & 0x40) ? 2 : 0;
      break;
    case 15:
      IMR.rx_inte = v & 0x01;
      IMR.tx_inte = v & 0x02;
      IMR.rxerr_inte = v & 0x04;
      IMR.txerr_inte = v & 0x08;
      IMR.overw_inte = v & 0x10;
      IMR.cofl_inte = v & 0x20;
      IMR.rdma_inte = v & 0x40;
      // Enabling a cause that is already pending raises the line at once, and masking the last
      // pending one lowers it.
      update_irq();
      break;
    default: panic("page 0 write, bad register 0x%02x", offset); break;
  }
}

// Sets what rx_frame relies on: the station address, the page for the next frame and the multicast
// hash bits.
void qz_ne2k_c::page1_write(unsigned offset, uint32_t value, unsigned) {
  uint8_t v = uint8_t(value);
  if (offset >= 1 && offset <= 6) {
    physaddr[offset - 1] = v;
  } else if (offset == 7) {
    curr_page = v;
  } else if (offset >= 8 && offset <= 15) {
    mchash[offset - 8] = v;
  } else {
    panic("page 1 write register 0x%02x out of range", offset);
  }
}

// Gives direct access to internal counters. The setup registers readable on this page are not
// writable through it.
void qz_ne2k_c::page2_write(unsigned offset, uint32_t value, unsigned) {
  uint8_t v = uint8_t(value);
  switch (offset) {
    case 1: local_dma = uint16_t((local_dma & 0xFF00) | v); break;
    case 2: local_dma = uint16_t((local_dma & 0x00FF) | v << 8); break;
    case 3: rempkt_ptr = v; break;
    case 4: panic("page 2 write to reserved register 0x04"); break;
    case 5: localpkt_ptr = v; break;
    case 6: address_cnt = uint16_t((address_cnt & 0x00FF) | v << 8); break;
    case 7: address_cnt = uint16_t((address_cnt & 0xFF00) | v); break;
    default:
      if (offset >= 8 && offset <= 15)
        panic("page 2 write to reserved register 0x%02x", offset);
      else
        panic("page 2 write, illegal register 0x%02x", offset);
      break;
  }
}

void qz_ne2k_c::write_cr(uint8_t value) {
  // A DMA command of 0 is turned into "no DMA", so 0x02 is handled as 0x22 and reads back that
  // way.
  if ((value & 0x38) == 0) value |= 0x20;
  if (value & 0x01) {
    CR.stop = true;
    ISR.reset = true;
  } else {
    CR.stop = false;
  }
  CR.rdma_cmd = (value >> 3) & 7;
  bool sta = value & 0x02;
  // The reset flag clears only on the change from not started to started; repeating the start bit
  // leaves it as it is.
  if (sta && !CR.start) ISR.reset = false;
  CR.start = sta;
  CR.pgsel = (value >> 6) & 3;

  // Command 3 sends the oldest packet in the ring: the address comes from the boundary page and
  // the count from the header that rx_frame stored there. A 60-byte frame has the length bytes
  // 0x40 and 0x00, so 64 bytes are to be read.
  if (CR.rdma_cmd == 3) {
    remote_start = remote_dma = uint16_t(bound_ptr << 8);
    uint32_t at = uint32_t(bound_ptr) << 8;
    // The ring header's length; a boundary outside chip memory reads none.
    remote_bytes = at >= MEM_START && at + 4 <= MEM_END
                       ? uint16_t(mem[at + 2 - MEM_START] | mem[at + 3 - MEM_START] << 8)
                       : 0;
  }

  if (value & 0x04) {
    uint32_t tx_start = uint32_t(tx_page_start) << 8;
    // The transmit buffer must lie inside chip memory; a frame the guest
    // placed elsewhere is dropped with a transmit error.
    bool in_memory = tx_start >= MEM_START && tx_start + tx_bytes <= MEM_END;
    // In loopback nothing goes to the back-end. Mode 1 feeds the frame into the receive path,
    // which accepts it only while DCR.loop is set; the other modes drop it.
    if (TCR.loop_cntl != 0) {
      if (TCR.loop_cntl == 1 && in_memory) rx_frame(&mem[tx_start - MEM_START], tx_bytes);
    } else {
      // An ISA adapter needs the start bit in the same command, a PCI one does not. An empty
      // transmit on an idle adapter is ignored without complaint.
      if (CR.stop || (!sta && !pci_enabled)) {
        if (tx_bytes == 0) return;
        panic("CR write - tx start, dev in reset");
      }
      if (tx_bytes == 0) panic("CR write - tx start, tx bytes == 0");
      if (!in_memory) {
        error("transmit buffer 0x%04x+%u lies outside chip memory; frame dropped", tx_start,
              tx_bytes);
        TSR.aborted = true;
        ISR.tx_err = true;
        if (IMR.txerr_inte) set_irq_level(true);
      } else {
        CR.tx_packet = true;
        if (ethdev) ethdev->sendpkt(&mem[tx_start - MEM_START], tx_bytes);
        // The frame is handed over at once, but completion is reported after the time it would
        // take at 10 Mbit/s, with 192 extra bit times. For 60 bytes that is (480 + 192) / 10 = 67
        // microseconds, during which CR.tx_packet reads as set.
        pc_system.arm_timer_usec(tx_timer_index, (uint32_t(tx_bytes) * 8 + 192) / 10, false);
        tx_timer_active = true;
      }
    }
  }

  // A remote read of zero bytes has no data port access to finish it, so it completes here.
  if (CR.rdma_cmd == 1 && CR.start && remote_bytes == 0) {
    ISR.rdma_done = true;
    if (IMR.rdma_inte) set_irq_level(true);
  }
}

// Ends the transmission that write_cr began. The busy bit is cleared before the interrupt is
// raised, so a guest that reacts to it finds the transmitter free.
void qz_ne2k_c::tx_timer_handler(void* owner) {
  qz_ne2k_c* self = static_cast<qz_ne2k_c*>(owner);
  self->CR.tx_packet = false;
  self->TSR.tx_ok = true;
  self->ISR.pkt_tx = true;
  if (self->IMR.tx_inte) self->set_irq_level(true);
  self->tx_timer_active = false;
}

// ------------------------------------------------------------ remote DMA

uint32_t qz_ne2k_c::chipmem_read(uint32_t address, unsigned len) {
  if (len == 2 && (address & 1)) panic("unaligned chipmem word read");
  // Builds the value byte by byte, lowest address first, with addresses wrapping at 64 KB. The
  // first 32 bytes are the address PROM, then there is the packet memory window, and other
  // addresses read 0xFF. A word read at 0 with a first MAC byte of 0x52 gives 0x5252.
  uint32_t value = 0;
  for (unsigned i = 0; i < len; i++) {
    uint32_t a = (address + i) & 0xFFFF;
    uint8_t byte = 0xFF;
    if (a < 32)
      byte = macaddr[a];
    else if (a >= MEM_START && a < MEM_END)
      byte = mem[a - MEM_START];
    value |= uint32_t(byte) << (8 * i);
  }
  return value;
}

// Bytes outside packet memory are discarded, which also keeps the PROM read-only.
void qz_ne2k_c::chipmem_write(uint32_t address, uint32_t value, unsigned len) {
  if (len == 2 && (address & 1)) panic("unaligned chipmem word write");
  for (unsigned i = 0; i < len; i++) {
    uint32_t a = (address + i) & 0xFFFF;
    if (a >= MEM_START && a < MEM_END) mem[a - MEM_START] = uint8_t(value >> (8 * i));
  }
}

void qz_ne2k_c::advance_remote_dma(unsigned step) {
  remote_dma = uint16_t(remote_dma + step);
  // Lets one transfer run over the end of the ring. With page_stop 0x80 and page_start 0x46, a
  // word at 0x7FFE is followed by address 0x4600. The test is for equality, so a transfer has to
  // land exactly on the end to wrap.
  if (remote_dma == uint16_t(page_stop << 8)) remote_dma = uint16_t(page_start << 8);
}

// Called after each data port access, so the interrupt comes with the access that uses up the
// count.
void qz_ne2k_c::remote_dma_done() {
  if (remote_bytes == 0) {
    ISR.rdma_done = true;
    if (IMR.rdma_inte) set_irq_level(true);
  }
}

uint32_t qz_ne2k_c::asic_read(unsigned len) {
  // Apart from dwords, the step follows the configured word size and not the access width.
  unsigned step = len == 4 ? 4 : DCR.wdsize + 1u;
  uint32_t value = chipmem_read(remote_dma, len);
  advance_remote_dma(step);
  // An odd count in word mode ends at zero instead of wrapping: 5 goes to 3, then 1, then 0.
  remote_bytes = remote_bytes > DCR.wdsize ? uint16_t(remote_bytes - step) : 0;
  remote_dma_done();
  return value;
}

void qz_ne2k_c::asic_write(uint32_t value, unsigned len) {
  // A wide write in byte mode is refused before the address or the count moves.
  if (len > 1 && !DCR.wdsize) {
    panic("dma write length %d on byte mode operation", int(len));
    return;
  }
  unsigned step = len == 4 ? 4 : DCR.wdsize + 1u;
  chipmem_write(remote_dma, value, len);
  advance_remote_dma(step);
  remote_bytes = uint16_t(remote_bytes - step);
  // A last word written with one byte left takes the count from 1 to 0xFFFF, which is treated as
  // finished.
  if (remote_bytes > 0x8000) remote_bytes = 0;
  remote_dma_done();
}

// --------------------------------------------------------------- receive

void qz_ne2k_c::rx_handler(void* arg, const uint8_t* frame, unsigned len) {
  // The back-end knows only a plain function and an argument; init passed this object as that
  // argument.
  static_cast<qz_ne2k_c*>(arg)->rx_frame(frame, len);
}

// The ring that the guest programmed lies inside chip memory and the
// current page inside the ring; otherwise frames are dropped.
bool qz_ne2k_c::ring_is_sane() const {
  // Pages are addresses divided by 256. page_stop is the first page after the ring, so it may
  // equal the end of chip memory, while curr_page must stay below it. rx_frame turns these pages
  // into memory indexes and depends on this check.
  return page_start >= (MEM_START >> 8) && page_stop <= (MEM_END >> 8) && page_start < page_stop &&
         curr_page >= page_start && curr_page < page_stop;
}

// Stores one frame in the receive ring, or drops it when the chip is not receiving, the ring lacks
// room or the address filter rejects it. The frame is copied, so the caller's buffer is needed
// only during the call.
void qz_ne2k_c::rx_frame(const uint8_t* frame, unsigned len) {
  if (CR.stop || page_start == 0 || (!DCR.loop && TCR.loop_cntl != 0)) return;
  if (!ring_is_sane()) {
    error("receive ring 0x%02x-0x%02x (current 0x%02x) lies outside chip memory; frame dropped",
          page_start, page_stop, curr_page);
    return;
  }
  // The filter below reads the six destination bytes.
  if (len < 6) return;
  // Each packet starts on a new page with a 4-byte header in front: 252 bytes of frame fit one
  // page, 253 need two.
  unsigned pages = (len + 4 + 255) / 256;
  // Counts the pages from the write position forward to the boundary. In a ring from 0x46 to 0x80,
  // which is 58 pages, current 0x50 and boundary 0x4C leave 58 - 4 = 54.
  unsigned avail = curr_page < bound_ptr ? unsigned(bound_ptr - curr_page)
                                         : unsigned(page_stop - page_start) - (curr_page - bound_ptr);
  // One page must stay unused. If the write position caught up with the boundary, the full ring
  // would look empty, because equal pages count as all free.
  if (avail <= pages) return;
  if (len < 60 && !RCR.runts_ok) return;

  // Broadcast is tested before multicast because its first byte also has the group bit set.
  // Promiscuous mode skips the address tests, but not the length and space tests above.
  if (!RCR.promisc) {
    static const uint8_t bcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    if (std::memcmp(frame, bcast, 6) == 0) {
      if (!RCR.broadcast) return;
    } else if (frame[0] & 1) {
      if (!RCR.multicast) return;
      uint32_t n = mcast_index(frame);
      // Hash value 26, for example, is looked up as bit 2 of mchash[3].
      if (!(mchash[n >> 3] & (1u << (n & 7)))) return;
    } else if (std::memcmp(frame, physaddr, 6) != 0) {
      return;
    }
  }

  unsigned next = curr_page + pages;
  // Page 0x7F plus two pages in a ring from 0x46 to 0x80 gives 0x81, less 58 pages, so 0x47.
  if (next >= page_stop) next -= unsigned(page_stop - page_start);
  uint8_t* start = &mem[(uint32_t(curr_page) << 8) - MEM_START];
  unsigned total = len + 4;
  // The header holds the status, the next packet's page and the length, low byte first, with the
  // header itself counted. The guest follows the page number to the next packet. Status bit 5
  // marks a group address, broadcast included.
  start[0] = (frame[0] & 1) ? 0x21 : 0x01;
  start[1] = uint8_t(next);
  start[2] = uint8_t(total & 0xFF);
  start[3] = uint8_t(total >> 8);
  // A packet that ends exactly at the end of the ring has its next page at the ring's start, yet
  // it lies in one piece. The second test catches that case.
  if (next > curr_page || curr_page + pages == page_stop) {
    std::memcpy(start + 4, frame, len);
  } else {
    // The room left before the ring's end, less the header. From page 0x7F with page_stop 0x80
    // that is 252 bytes, so a 300-byte frame puts its last 48 at page_start.
    unsigned first = ((unsigned(page_stop) - curr_page) << 8) - 4;
    std::memcpy(start + 4, frame, first);
    std::memcpy(&mem[(uint32_t(page_start) << 8) - MEM_START], frame + first, len - first);
  }
  // The current page moves and the interrupt is raised only after header and data are in place, so
  // a guest that sees either finds a complete packet.
  curr_page = uint8_t(next);
  RSR.rx_ok = true;
  RSR.rx_mbit = frame[0] & 1;
  ISR.pkt_rx = true;
  if (IMR.rx_inte) set_irq_level(true);
}
