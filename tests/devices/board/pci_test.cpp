// The host bridge: configuration cycles, the table of functions and the
// slot options, BAR moves, PAM and SMRAM control.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "chipset.h"
#include "devices/board/pci_config.h"

namespace {

// A PCI function with a plain image that takes every byte written.
class plain_function_c : public qz_pci_device_stub_c {
 public:
  uint32_t pci_read_handler(uint8_t address, unsigned len) override {
    return pci_conf_read(pci_conf, address, len);
  }
  void pci_write_handler(uint8_t address, uint32_t value, unsigned len) override {
    pci_conf_put(pci_conf, address, value, len);
  }
  uint8_t pci_conf[256] = {};
  uint8_t after_image[4] = {};  // what a write past the image would hit
};

uint32_t port_read(void*, uint32_t port, unsigned) { return port; }
void port_write(void*, uint32_t, uint32_t, unsigned) {}
bool mem_read(uint32_t addr, unsigned len, void* data, void*) {
  std::memset(data, int(addr >> 24), len);
  return true;
}
bool mem_write(uint32_t, unsigned, void*, void*) { return true; }

using PciBridgeTest = chipset_test;

TEST_F(PciBridgeTest, configuration_cycles_by_address_port_and_width) {
  struct cycle_case {
    uint32_t conf_addr;
    uint16_t port;
    unsigned len;
    uint32_t value;
  };
  const cycle_case cases[] = {
      {0x80000000, 0xCFC, 4, 0x12378086},                                // host bridge identity
      {0x80000000, 0xCFD, 2, 0x3780},     {0x80000008, 0xCFE, 1, 0x00},  // class: subclass 0
      {0x80000008, 0xCFF, 1, 0x06},       {0x80000800, 0xCFC, 4, 0x70008086},  // PCI-to-ISA bridge
      {0x8000080C, 0xCFE, 1, 0x80},        // multi-function header
      {0x80001000, 0xCFC, 4, 0xFFFFFFFF},  // nothing at device 2
      {0x80001000, 0xCFE, 2, 0xFFFF},     {0x00000000, 0xCFC, 4, 0xFFFFFFFF},  // enable bit clear
      {0x80010000, 0xCFC, 4, 0xFFFFFFFF},                                      // bus 1
      {0x800000FC, 0xCFF, 4, 0xFFFFFF00},  // runs past register 0xFF
      {0x800000FC, 0xCFE, 4, 0xFFFF0000}, {0x800000FC, 0xCFF, 2, 0xFF00},
  };
  for (const cycle_case& c : cases) {
    device_hub.outp(0xCF8, c.conf_addr, 4);
    EXPECT_EQ(device_hub.inp(0xCF8, 4), c.conf_addr);
    EXPECT_EQ(device_hub.inp(c.port, c.len), c.value)
        << std::hex << c.conf_addr << " port " << c.port << " len " << c.len;
  }
  // Only 4-byte accesses reach the address register.
  device_hub.outp(0xCF8, 0x12, 1);
  EXPECT_EQ(bridge->confAddr, 0x800000FCu);
}

TEST_F(PciBridgeTest, writes_past_register_ff_are_clipped_for_every_function) {
  plain_function_c function;
  uint8_t devfunc = 0x20;
  ASSERT_TRUE(bridge->register_pci_handlers(&function, &devfunc, "plain", "test"));
  conf_write(0x20, 0xFF, 0x44332211, 4);
  EXPECT_EQ(function.pci_conf[0xFF], 0x11);
  EXPECT_EQ(function.pci_conf[0xFE], 0x00);
  EXPECT_EQ(function.after_image[0], 0);
  // Nor do they wrap round to the first registers.
  EXPECT_EQ(pci_conf_read(function.pci_conf, 0x00, 4), 0u);
  // The bridges' own fields behind their images stay untouched too.
  conf_write(0x08, 0xFF, 0xDDCCBBAA, 4);
  conf_write(0x00, 0xFE, 0xDDCCBBAA, 4);
  EXPECT_EQ(piix3->pci_conf[0xFF], 0xAA);
  EXPECT_EQ(piix3->elcr1, 0);
  EXPECT_EQ(piix3->elcr2, 0);
  EXPECT_EQ(piix3->apmc, 0);
  EXPECT_EQ(bridge->pci_conf[0xFE], 0xAA);
  EXPECT_EQ(bridge->pci_conf[0xFF], 0xBB);
  EXPECT_EQ(conf_read(0x08, 0x00, 4), 0x70008086u);
  EXPECT_EQ(conf_read(0x00, 0x00, 4), 0x12378086u);
  EXPECT_EQ(conf_read(0x20, 0xFF, 4), 0xFFFFFF11u);
}

TEST_F(PciBridgeTest, identity_is_never_written_and_own_registers_follow_their_rules) {
  struct write_case {
    uint8_t devfunc;
    uint8_t reg;
    unsigned len;
    uint32_t value;
    uint32_t read_back;
  };
  const write_case cases[] = {
      {0x00, 0x00, 4, 0xFFFFFFFF, 0x12378086},
      {0x00, 0x0A, 2, 0xFFFF, 0x0600},
      {0x08, 0x0E, 1, 0x00, 0x80},
      {0x00, 0x04, 1, 0xFF, 0x46},
      {0x00, 0x06, 1, 0xFF, 0x80},
      {0x00, 0x0C, 1, 0xFF, 0x00},
      {0x00, 0x10, 4, 0xFFFFFFFF, 0x00000000},  // no BARs
      {0x00, 0x40, 1, 0x12, 0x12},
      {0x08, 0x04, 2, 0x0000, 0x0007},
      {0x08, 0x30, 4, 0xFFFFFFFF, 0x00000000},
      {0x08, 0x4C, 1, 0x12, 0x12},
  };
  for (const write_case& c : cases) {
    conf_write(c.devfunc, c.reg, c.value, c.len);
    EXPECT_EQ(conf_read(c.devfunc, c.reg, c.len), c.read_back)
        << std::hex << unsigned(c.devfunc) << ":" << unsigned(c.reg);
  }
}

TEST_F(PciBridgeTest, registration_and_slot_placement) {
  set_option_text("pci.slot.2", "ne2k");
  set_option_text("pci.slot.4", "bogus");
  EXPECT_TRUE(bridge->is_pci_slot_device("ne2k"));
  EXPECT_FALSE(bridge->is_pci_slot_device("bogus2"));
  EXPECT_FALSE(bridge->is_pci_slot_device(""));

  plain_function_c ne2k, unplaced, taken;
  uint8_t devfunc = 0;
  EXPECT_TRUE(bridge->register_pci_handlers(&ne2k, &devfunc, "ne2k", "NE2000"));
  EXPECT_EQ(devfunc, 0x18);
  ne2k.pci_conf[0] = 0xEC;
  EXPECT_EQ(conf_read(0x18, 0x00, 1), 0xECu);
  // A name no slot gives stays at 0, which the host bridge holds.
  devfunc = 0;
  EXPECT_FALSE(bridge->register_pci_handlers(&unplaced, &devfunc, "usb_uhci", "UHCI"));
  EXPECT_EQ(devfunc, 0);
  devfunc = 0x08;
  EXPECT_FALSE(bridge->register_pci_handlers(&taken, &devfunc, "x", "taken"));

  // The slot check runs once, at the first reset after registration.
  qz_pci_bridge_c fresh;
  fresh.init();
  devfunc = 0;
  fresh.register_pci_handlers(&ne2k, &devfunc, "ne2k", "NE2000");
  {
    log_capture log;
    fresh.reset(RESET_HARDWARE);
    fresh.reset(RESET_HARDWARE);
    std::string text = log.text();
    const std::string line = "Unknown plugin 'bogus' at PCI slot #4";
    ASSERT_NE(text.find(line), std::string::npos) << text;
    EXPECT_EQ(text.find(line), text.rfind(line)) << text;
    EXPECT_EQ(text.find("slot #2"), std::string::npos) << text;
  }
}

TEST_F(PciBridgeTest, the_table_holds_twenty_functions) {
  static plain_function_c functions[QZ_MAX_PCI_DEVICES];
  // The two bridges hold two entries already.
  for (unsigned n = 0; n < QZ_MAX_PCI_DEVICES - 2; n++) {
    uint8_t devfunc = uint8_t(0x40 + n);
    EXPECT_TRUE(bridge->register_pci_handlers(&functions[n], &devfunc, "f", "")) << n;
  }
  log_capture log;
  uint8_t devfunc = 0x80;
  EXPECT_FALSE(
      bridge->register_pci_handlers(&functions[QZ_MAX_PCI_DEVICES - 1], &devfunc, "f", ""));
  EXPECT_NE(log.text().find(">>PANIC<<   try increasing QZ_MAX_PCI_DEVICES"), std::string::npos)
      << log.text();
  EXPECT_EQ(conf_read(0x80, 0, 4), 0xFFFFFFFFu);
}

TEST_F(PciBridgeTest, io_bars_move_their_ports_and_ignore_sizing_probes) {
  const uint8_t widths[16] = {1, 1, 2, 0, 7};
  int owner = 0;
  uint8_t bar[4] = {0x01, 0xC0, 0x00, 0x00};
  uint32_t base = 0;
  EXPECT_TRUE(
      bridge->pci_set_base_io(&owner, port_read, port_write, &base, bar, 16, widths, "dev"));
  EXPECT_EQ(base, 0xC000u);
  EXPECT_EQ(device_hub.inp(0xC001, 1), 0xC001u);
  EXPECT_EQ(device_hub.inp(0xC002, 2), 0xC002u);
  EXPECT_EQ(device_hub.inp(0xC002, 1), 0xFFu);  // width refused
  EXPECT_EQ(device_hub.inp(0xC003, 1), 0xFFu);  // no port at that offset
  EXPECT_EQ(device_hub.inp(0xC004, 4), 0xC004u);

  // The all-ones probe, stored as a function stores an I/O BAR, reads back
  // as the size mask with bit 0 set.
  std::memset(bar, 0xFF, 4);
  bar[0] = pci_io_bar_low_byte(0xFF, 16);
  EXPECT_FALSE(
      bridge->pci_set_base_io(&owner, port_read, port_write, &base, bar, 16, widths, "dev"));
  uint32_t probed = bar[0] | bar[1] << 8 | bar[2] << 16 | uint32_t(bar[3]) << 24;
  EXPECT_EQ(probed, 0xFFFFFFF1u);
  EXPECT_EQ(base, 0xC000u);
  EXPECT_EQ(device_hub.inp(0xC001, 1), 0xC001u);

  // Address bits inside the block are dropped; the same base moves nothing.
  uint8_t same[4] = {0x0D, 0xC0, 0, 0};
  EXPECT_FALSE(
      bridge->pci_set_base_io(&owner, port_read, port_write, &base, same, 16, widths, "dev"));
  EXPECT_EQ(same[0], 0x01);

  uint8_t moved[4] = {0x01, 0xD1, 0, 0};
  EXPECT_TRUE(
      bridge->pci_set_base_io(&owner, port_read, port_write, &base, moved, 16, widths, "dev"));
  EXPECT_EQ(base, 0xD100u);
  EXPECT_EQ(device_hub.inp(0xC001, 1), 0xFFu);
  EXPECT_EQ(device_hub.inp(0xD101, 1), 0xD101u);
  EXPECT_EQ(device_hub.port_read_table[0xD101]->name, "dev");

  uint8_t off[4] = {0x01, 0, 0, 0};
  EXPECT_TRUE(
      bridge->pci_set_base_io(&owner, port_read, port_write, &base, off, 16, widths, "dev"));
  EXPECT_EQ(base, 0u);
  EXPECT_EQ(device_hub.inp(0xD101, 1), 0xFFu);
}

TEST_F(PciBridgeTest, memory_bars_move_their_handler_and_refuse_64_bit_types) {
  int owner = 0;
  uint8_t bar[4] = {0x08, 0x00, 0x00, 0xE0};
  uint32_t base = 0;
  uint8_t byte = 0;
  EXPECT_TRUE(bridge->pci_set_base_mem(&owner, mem_read, mem_write, &base, bar, 0x1000));
  EXPECT_EQ(base, 0xE0000000u);
  physical_memory.readPhysicalPage(0xE0000FFF, 1, &byte);
  EXPECT_EQ(byte, 0xE0);

  // The function keeps its own flag bits (prefetchable here).
  std::memset(bar, 0xFF, 4);
  bar[0] = 0xF8;
  EXPECT_FALSE(bridge->pci_set_base_mem(&owner, mem_read, mem_write, &base, bar, 0x1000));
  EXPECT_EQ(bar[0], 0x08);
  EXPECT_EQ(bar[1], 0xF0);
  EXPECT_EQ(bar[3], 0xFF);
  EXPECT_EQ(base, 0xE0000000u);

  uint8_t moved[4] = {0x08, 0x00, 0x00, 0xE1};
  EXPECT_TRUE(bridge->pci_set_base_mem(&owner, mem_read, mem_write, &base, moved, 0x1000));
  physical_memory.readPhysicalPage(0xE1000000, 1, &byte);
  EXPECT_EQ(byte, 0xE1);
  byte = 0;
  physical_memory.readPhysicalPage(0xE0000000, 1, &byte);
  EXPECT_EQ(byte, 0xFF);  // nothing there any more

  log_capture log;
  uint8_t wide[4] = {0x04, 0x00, 0x00, 0xE2};
  EXPECT_FALSE(bridge->pci_set_base_mem(&owner, mem_read, mem_write, &base, wide, 0x1000));
  EXPECT_NE(log.text().find("PCI base memory flag 0x04 not supported"), std::string::npos);
  EXPECT_EQ(base, 0xE1000000u);
}

// Each 16 KB segment of 0xC0000-0xFFFFF through its PAM nibble, with the
// neighbouring segment left at ROM.
TEST_F(PciBridgeTest, pam_registers_choose_ram_or_rom_per_segment) {
  struct segment_t {
    uint32_t address;
    uint8_t reg;
    unsigned shift;
  };
  std::vector<segment_t> segments;
  for (unsigned s = 0; s < 12; s++)
    segments.push_back({0xC0000 + s * 0x4000, uint8_t(0x5A + s / 2), (s & 1) * 4});
  segments.push_back({0xF0000, 0x59, 4});
  segments.push_back({0xFC000, 0x59, 4});
  auto read = [](uint32_t a) {
    uint8_t b;
    physical_memory.readPhysicalPage(a, 1, &b);
    return b;
  };
  auto write = [](uint32_t a, uint8_t b) { physical_memory.writePhysicalPage(a, 1, &b); };
  for (const segment_t& seg : segments) {
    SCOPED_TRACE(testing::Message() << std::hex << seg.address);
    auto pam = [&](uint8_t nibble) { conf_write(0x00, seg.reg, uint32_t(nibble) << seg.shift, 1); };
    uint32_t a = seg.address + 0x123;
    pam(0x3);
    write(a, 0xA5);
    EXPECT_EQ(read(a), 0xA5);
    pam(0x1);  // read RAM, write ROM
    write(a, 0x5A);
    EXPECT_EQ(read(a), 0xA5);
    pam(0x2);  // read ROM, write RAM
    EXPECT_EQ(read(a), 0xFF);
    write(a, 0x3C);
    pam(0x0);
    EXPECT_EQ(read(a), 0xFF);
    write(a, 0x11);
    pam(0x3);
    EXPECT_EQ(read(a), 0x3C);
    EXPECT_EQ(bridge->rd_memType(a), 1u);
    EXPECT_EQ(bridge->wr_memType(a), 1u);
    if (seg.reg != 0x59) {
      uint32_t sibling = seg.shift ? seg.address - 0x4000 : seg.address + 0x4000;
      EXPECT_EQ(bridge->rd_memType(sibling), 0u);
    }
    pam(0x0);
  }
  // SeaBIOS unlocks the shadow RAM with dword writes and locks it with 0x10.
  conf_write(0x00, 0x58, 0x30303010, 4);
  EXPECT_EQ(bridge->pci_conf[0x59], 0x30);
  EXPECT_EQ(bridge->rd_memType(0xF8000) + bridge->wr_memType(0xF8000), 2u);
  conf_write(0x00, 0x59, 0x10, 1);
  EXPECT_EQ(bridge->rd_memType(0xF8000), 1u);
  EXPECT_EQ(bridge->wr_memType(0xF8000), 0u);

  log_capture log;
  EXPECT_EQ(bridge->rd_memType(0x80000), 0u);
  EXPECT_EQ(bridge->wr_memType(0x1BFFFF), 0u);
  EXPECT_NE(log.text().find("rd_memType () Error: Memory Type not known !"), std::string::npos);
  EXPECT_NE(log.text().find("wr_memType () Error: Memory Type not known !"), std::string::npos);
}

// Code decoded from the ROM side of a segment must not run once the RAM side
// is read (SeaBIOS runs its copy in shadow RAM after switching).
TEST_F(PciBridgeTest, pam_change_drops_code_decoded_from_the_bios_area) {
  static std::vector<uint32_t> dropped;
  dropped.clear();
  auto saved_hook = invalidate_code_page_hook;
  invalidate_code_page_hook = [](uint32_t paddr) { dropped.push_back(paddr); };
  page_write_stamps[0xF0000 >> 12] |= 0x80000000u;
  page_write_stamps[0x9F000 >> 12] |= 0x80000000u;
  conf_write(0x00, 0x59, 0x30, 1);
  invalidate_code_page_hook = saved_hook;
  EXPECT_EQ(dropped, std::vector<uint32_t>{0xF0000});
  EXPECT_FALSE(page_write_stamps[0xF0000 >> 12] & 0x80000000u);
  page_write_stamps[0x9F000 >> 12] &= 0x7FFFFFFFu;
}

TEST_F(PciBridgeTest, smram_control_sets_the_memory_switches_and_locks) {
  struct smram_case {
    uint8_t write;
    uint8_t reads;
    bool enabled, open, closed;
  };
  const smram_case cases[] = {
      {0x4A, 0x4A, true, true, false},   // SeaBIOS opens SMRAM to install its handler
      {0x0A, 0x0A, true, false, false},  // and closes it again
      {0x2A, 0x2A, true, false, true},   {0x6A, 0x6A, true, true, true},  // reported, taken anyway
      {0xE7, 0x62, false, false, false},                                  // no G_SMRAME
      {0x40, 0x42, false, false, false}, {0x1A, 0x1A, true, false, false},  // D_LCK
      {0x4A, 0x1A, true, false, false},  // D_OPEN can no longer be set
      {0x00, 0x12, false, false, false},
  };
  for (const smram_case& c : cases) {
    log_capture log;
    conf_write(0x00, 0x72, c.write, 1);
    EXPECT_EQ(conf_read(0x00, 0x72, 1), c.reads) << std::hex << unsigned(c.write);
    EXPECT_EQ(physical_memory.smram_enabled, c.enabled) << std::hex << unsigned(c.write);
    EXPECT_EQ(physical_memory.smram_open, c.open) << std::hex << unsigned(c.write);
    EXPECT_EQ(physical_memory.smram_closed, c.closed) << std::hex << unsigned(c.write);
    bool reported = log.text().find("DOPEN not mutually exclusive with DCLS") != std::string::npos;
    EXPECT_EQ(reported, c.open && c.closed) << std::hex << unsigned(c.write);
  }
  // Reset unlocks; a restored register takes effect again.
  bridge->reset(RESET_HARDWARE);
  EXPECT_EQ(bridge->pci_conf[0x72], 0x02);
  bridge->pci_conf[0x72] = 0x4A;
  physical_memory.smram_enabled = physical_memory.smram_open = false;
  bridge->after_restore();
  EXPECT_TRUE(physical_memory.smram_enabled);
  EXPECT_TRUE(physical_memory.smram_open);
}

}  // namespace
