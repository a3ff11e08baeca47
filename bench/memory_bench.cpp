// The guest memory paths that the processor takes when its TLB has no host
// pointer, the host-pointer lookup that fills the TLB, and the time base's
// per-instruction tick.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "cpu/cpu.h"
#include "framework/memory.h"
#include "framework/options.h"
#include "framework/pc_system.h"
#include "framework/siminterface.h"

namespace {

bool vga_read(uint32_t, unsigned, void*, void*) { return false; }
bool vga_write(uint32_t, unsigned, void*, void*) { return false; }

// 64 MB of guest RAM, all touched, with the display adapter's window in the
// first megabyte.
void setup() {
  static bool done = false;
  if (done) return;
  done = true;
  qz_create_sim();
  qz_define_options();
  sim_interface->init_state_root();
  physical_memory.setup_memory(64u << 20, 64u << 20);
  physical_memory.add_memory_handler(nullptr, vga_read, vga_write, 0xA0000, 0xBFFFF);
  for (uint32_t a = 0; a < (64u << 20); a += 1u << 20) {
    uint8_t zero = 0;
    physical_memory.writePhysicalPage(&the_cpu, a, 1, &zero);
  }
}

void BM_read_dword(benchmark::State& state) {
  setup();
  uint32_t a = 0x123450, v = 0;
  for (auto _ : state) {
    physical_memory.readPhysicalPage(&the_cpu, a, 4, &v);
    benchmark::DoNotOptimize(v);
    a = (a + 0x10004) & 0x3FFFFFC;
  }
}
BENCHMARK(BM_read_dword);

void BM_write_dword(benchmark::State& state) {
  setup();
  uint32_t a = 0x123450, v = 7;
  for (auto _ : state) {
    physical_memory.writePhysicalPage(&the_cpu, a, 4, &v);
    a = (a + 0x10004) & 0x3FFFFFC;
  }
}
BENCHMARK(BM_write_dword);

// Conventional memory shares its megabyte with the display adapter's window.
void BM_read_dword_first_megabyte(benchmark::State& state) {
  setup();
  uint32_t a = 0x1000, v = 0;
  for (auto _ : state) {
    physical_memory.readPhysicalPage(&the_cpu, a, 4, &v);
    benchmark::DoNotOptimize(v);
    a = (a + 0x1004) & 0x7FFFC;
  }
}
BENCHMARK(BM_read_dword_first_megabyte);

void BM_host_pointer(benchmark::State& state) {
  setup();
  uint32_t a = 0x200000;
  for (auto _ : state) {
    benchmark::DoNotOptimize(physical_memory.getHostMemAddr(MEM_WRITE, &the_cpu, a));
    a = (a + 0x11000) & 0x3FFF000;
  }
}
BENCHMARK(BM_host_pointer);

void BM_tick1(benchmark::State& state) {
  pc_system.start(4000000);
  for (auto _ : state) pc_system.tick1();
  benchmark::DoNotOptimize(pc_system.currCountdown);
}
BENCHMARK(BM_tick1);

}  // namespace
