// Emulated items per second of repeated string instructions from a guest
// ROM (bench/roms/string_bench.asm): a copy item by item, and the block
// steps of copies, fills and port input.
#include <benchmark/benchmark.h>

#include "rom_machine.h"

namespace {

constexpr uint64_t TICKS = 20000000;

// Runs the loop at offset entry of the ROM's segment.
void run_loop(benchmark::State& state, uint32_t entry) {
  setup_rom_machine("string_bench");
  the_cpu.gpr[REG_EIP] = the_cpu.prev_eip = entry;
  for (auto _ : state) run_rom_ticks(TICKS);
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(TICKS));
}

void BM_copy_items(benchmark::State& state) { run_loop(state, 0x100); }
void BM_copy_blocks(benchmark::State& state) { run_loop(state, 0x200); }
void BM_fill_blocks(benchmark::State& state) { run_loop(state, 0x300); }
void BM_input_blocks(benchmark::State& state) { run_loop(state, 0x400); }
BENCHMARK(BM_copy_items)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_copy_blocks)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_fill_blocks)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_input_blocks)->Unit(benchmark::kMillisecond);

}  // namespace
