// Emulated instructions per second of a guest loop whose loads and stores
// alternate between several pages of flat segments
// (bench/roms/data_pages_bench.asm).
#include <benchmark/benchmark.h>

#include "rom_machine.h"

namespace {

constexpr uint64_t TICKS = 20000000;

void BM_data_page_changes(benchmark::State& state) {
  setup_rom_machine("data_pages_bench");
  for (auto _ : state) run_rom_ticks(TICKS);
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(TICKS));
}
BENCHMARK(BM_data_page_changes)->Unit(benchmark::kMillisecond);

}  // namespace
