// Emulated instructions per second of a guest loop whose every memory read
// misses the TLB and walks the page tables (bench/roms/paging_bench.asm).
#include <benchmark/benchmark.h>

#include "rom_machine.h"

namespace {

constexpr uint64_t TICKS = 20000000;

void BM_tlb_miss_reads(benchmark::State& state) {
  setup_rom_machine("paging_bench");
  for (auto _ : state) run_rom_ticks(TICKS);
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(TICKS));
}
BENCHMARK(BM_tlb_miss_reads)->Unit(benchmark::kMillisecond);

}  // namespace
