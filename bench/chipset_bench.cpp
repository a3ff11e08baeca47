// The chipset paths that guests run in tight loops: the PM timer read of
// the firmware's and the kernel's clock, a configuration-space read, and a
// read of shadow RAM in the BIOS area, which asks the host bridge's PAM
// registers byte by byte.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "cpu/cpu.h"
#include "devices/board/acpi.h"
#include "devices/board/pci.h"
#include "devices/board/pci2isa.h"
#include "framework/devices.h"
#include "framework/memory.h"
#include "framework/options.h"
#include "framework/pc_system.h"
#include "framework/siminterface.h"

namespace {

// The chipset as SeaBIOS leaves it: the PM block at 0xB000, shadow RAM
// readable in 0xE0000-0xFFFFF.
void setup() {
  static bool done = false;
  if (done) return;
  done = true;
  qz_create_sim();
  qz_define_options();
  sim_interface->init_state_root();
  pc_system.start(4000000);
  physical_memory.setup_memory(32u << 20, 32u << 20);
  static qz_pci_bridge_c bridge;
  static qz_piix3_c piix3;
  static qz_acpi_ctrl_c acpi;
  device_hub.dev_pci_bridge = &bridge;
  device_hub.dev_pci2isa = &piix3;
  device_hub.dev_acpi = &acpi;
  bridge.init();
  piix3.init();
  acpi.init();
  bridge.reset(RESET_HARDWARE);
  piix3.reset(RESET_HARDWARE);
  acpi.reset(RESET_HARDWARE);
  auto conf_write = [](uint8_t devfunc, uint8_t reg, uint32_t value, unsigned len) {
    device_hub.outp(0xCF8, 0x80000000u | uint32_t(devfunc) << 8 | (reg & 0xFCu), 4);
    device_hub.outp(uint16_t(0xCFC + (reg & 3)), value, len);
  };
  conf_write(0x0B, 0x40, 0xB001, 4);
  conf_write(0x0B, 0x80, 0x01, 1);
  conf_write(0x00, 0x5C, 0x33333333, 4);
  conf_write(0x00, 0x59, 0x30, 1);
}

void BM_pm_timer_read(benchmark::State& state) {
  setup();
  for (auto _ : state) {
    benchmark::DoNotOptimize(device_hub.inp(0xB008, 4));
    pc_system.tickn(16);
  }
}
BENCHMARK(BM_pm_timer_read);

void BM_configuration_read(benchmark::State& state) {
  setup();
  for (auto _ : state) {
    device_hub.outp(0xCF8, 0x80000800, 4);
    benchmark::DoNotOptimize(device_hub.inp(0xCFC, 4));
  }
}
BENCHMARK(BM_configuration_read);

void BM_shadow_ram_dword_read(benchmark::State& state) {
  setup();
  uint32_t a = 0xE0000, v = 0;
  for (auto _ : state) {
    physical_memory.readPhysicalPage(&the_cpu, a, 4, &v);
    benchmark::DoNotOptimize(v);
    a = 0xE0000 + ((a + 0x1004) & 0x1FFFC);
  }
}
BENCHMARK(BM_shadow_ram_dword_read);

}  // namespace
