// Debian's SeaBIOS past its switch to protected mode: after the A20 write it
// sets CR0.PE, far-jumps into its 32-bit code, prints its banner on the
// debug port 0x402 and starts the PCI bus scan at 0xCF8/0xCFC.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cpu/cpu.h"
#include "framework/devices.h"
#include "framework/pc_system.h"
#include "machine.h"

namespace {

const char* const seabios = "/usr/share/seabios/bios.bin";

struct access_t {
  bool write;
  uint16_t port;
  uint32_t value;
  unsigned len;
  bool operator==(const access_t& o) const {
    return write == o.write && port == o.port && value == o.value && len == o.len;
  }
};

std::vector<access_t> accesses;
std::string banner;           // the bytes written to port 0x402
std::string banner_before_pci;
bool banner_in_32bit_code = true;
unsigned pci_reads = 0;

void stop() {
  pc_system.stop_request = true;
  the_cpu.async_event |= 1;
}

// No devices: CMOS and port 0x92 read 0, the PCI bus answers all ones.
uint32_t record_read(void*, uint32_t port, unsigned len) {
  accesses.push_back({false, uint16_t(port), 0, len});
  if (port == 0xCFC && ++pci_reads == 8) stop();
  if (port == 0x71 || port == 0x92) return 0;
  return len == 1 ? 0xFF : len == 2 ? 0xFFFF : 0xFFFFFFFF;
}

void record_write(void*, uint32_t port, uint32_t value, unsigned len) {
  if (port == 0x402) {
    banner += char(value);
    const qz_cpu_c& c = the_cpu;
    if (c.cpu_mode != QZ_MODE_IA32_PROTECTED || !c.sregs[SEG_CS].d_b) banner_in_32bit_code = false;
    return;
  }
  if (port == 0xCF8 && banner_before_pci.empty()) banner_before_pci = banner;
  accesses.push_back({true, uint16_t(port), value, len});
}

std::string describe(const std::vector<access_t>& list) {
  std::string s;
  for (const access_t& a : list) {
    char line[48];
    std::snprintf(line, sizeof(line), "%s%u 0x%03x 0x%08x\n", a.write ? "out" : "in", a.len, a.port,
                  a.value);
    s += line;
  }
  return s;
}

TEST(SeabiosTest, ProtectedModeBannerThenPciScan) {
  std::FILE* f = std::fopen(seabios, "rb");
  ASSERT_TRUE(f) << seabios << " is not installed (Debian package seabios, scripts/setup)";
  std::fclose(f);
  test_machine m(seabios);
  accesses.clear();
  banner.clear();
  banner_before_pci.clear();
  pci_reads = 0;
  device_hub.set_default_io_read_handler(record_read, nullptr, "recorder", 7);
  device_hub.set_default_io_write_handler(record_write, nullptr, "recorder", 7);
  m.run(5000000);
  std::vector<access_t> expected = {
      {true, 0x70, 0x8F, 1}, {false, 0x71, 0, 1}, {false, 0x92, 0, 1}, {true, 0x92, 0x02, 1}};
  for (uint32_t devfn = 0; devfn < 8; devfn++) {
    expected.push_back({true, 0xCF8, 0x80000000u | devfn << 11, 4});
    expected.push_back({false, 0xCFC, 0, 2});
  }
  EXPECT_EQ(accesses, expected) << describe(accesses);
  // The whole banner, two lines, comes before the first PCI access.
  EXPECT_EQ(banner_before_pci.rfind("SeaBIOS (version ", 0), 0u) << banner_before_pci;
  EXPECT_NE(banner_before_pci.find("\nBUILD: "), std::string::npos) << banner_before_pci;
  EXPECT_EQ(banner_before_pci.back(), '\n') << banner_before_pci;
  EXPECT_TRUE(banner_in_32bit_code) << "the banner comes from 32-bit protected-mode code";
  EXPECT_TRUE(the_cpu.CR0 & 1);
}

}  // namespace
