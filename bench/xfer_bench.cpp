// Emulated instructions per second of the hottest data-movement, stack and
// branch handlers with their dispatch: loops of a guest ROM
// (bench/roms/xfer_bench.asm) in 32-bit code on a 32-bit stack.
#include <benchmark/benchmark.h>

#include "rom_machine.h"

namespace {

constexpr uint64_t TICKS = 20000000;

// Runs the loop at offset entry of the ROM's segment, with CS, SS and DS
// given a 32-bit default size (SS and DS flat).
void run_loop(benchmark::State& state, uint32_t entry) {
  setup_rom_machine("xfer_bench");
  for (unsigned s = 0; s < 6; s++) {
    load_seg_reg(s, s == SEG_CS ? 0xF000 : 0);
    the_cpu.sregs[s].limit_scaled = s == SEG_CS ? 0xFFFF : 0xFFFFFFFF;
    the_cpu.sregs[s].d_b = 1;
  }
  the_cpu.fetch_mode_mask = 1;
  invalidate_access_caches();
  the_cpu.gpr[REG_EIP] = the_cpu.prev_eip = entry;
  for (auto _ : state) run_rom_ticks(TICKS);
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(TICKS));
}

void BM_moves(benchmark::State& state) { run_loop(state, 0x100); }
void BM_stack(benchmark::State& state) { run_loop(state, 0x200); }
void BM_taken_branches(benchmark::State& state) { run_loop(state, 0x300); }
BENCHMARK(BM_moves)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_stack)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_taken_branches)->Unit(benchmark::kMillisecond);

}  // namespace
