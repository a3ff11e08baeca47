// Emulated instructions per second of the processor running integer loops
// from a guest ROM (bench/roms/cpu_bench.asm).
#include <benchmark/benchmark.h>

#include <string>

#include "cpu/cpu.h"
#include "framework/memory.h"
#include "framework/options.h"
#include "framework/pc_system.h"
#include "framework/siminterface.h"

namespace {

constexpr uint64_t TICKS = 20000000;
int stop_timer;

void stop_run(void*) {
  pc_system.stop_request = true;
  the_cpu.async_event |= 1;
}

void setup() {
  static bool done = false;
  if (done) return;
  done = true;
  qz_create_sim();
  qz_define_options();
  sim_interface->init_state_root();
  sim_interface->lookup_param_bool("pci.i440fx_support")->set(0);
  pc_system.start(4000000);
  physical_memory.setup_memory(16u << 20, 16u << 20);
  std::string rom = std::string(TAMVU_BENCH_ROMS) + "/cpu_bench.bin";
  physical_memory.load_rom_image(rom.c_str(), 0, ROM_SYSTEM_BIOS);
  the_cpu.INTR = 0;
  the_cpu.async_event = 1;
  the_cpu.init_isa_extensions();
  init_FetchDecodeTables();
  init_smram_map();
  the_cpu.reset(RESET_HARDWARE);
  stop_timer = pc_system.add_timer_ticks(nullptr, stop_run, TICKS, false, false, "bench.stop");
}

void BM_integer_loops(benchmark::State& state) {
  setup();
  for (auto _ : state) {
    pc_system.arm_timer_ticks(stop_timer, TICKS, false);
    pc_system.stop_request = false;
    do {
      the_cpu.run_cpu();
    } while (!pc_system.stop_request);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(TICKS));
}
BENCHMARK(BM_integer_loops)->Unit(benchmark::kMillisecond);

}  // namespace
