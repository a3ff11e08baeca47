// Emulated instructions per second of the processor running integer loops
// from a guest ROM (bench/roms/cpu_bench.asm).
#include <benchmark/benchmark.h>

#include "rom_machine.h"

namespace {

constexpr uint64_t TICKS = 20000000;

void BM_integer_loops(benchmark::State& state) {
  setup_rom_machine("cpu_bench");
  for (auto _ : state) run_rom_ticks(TICKS);
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(TICKS));
}
BENCHMARK(BM_integer_loops)->Unit(benchmark::kMillisecond);

}  // namespace
