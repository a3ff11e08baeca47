// Emulated instructions per second of x87 loops from a guest ROM
// (bench/roms/x87_bench.asm): FADD, FMUL, FDIV, and FSQRT and FSIN each
// paired with an FADD.
#include <benchmark/benchmark.h>

#include "rom_machine.h"

namespace {

constexpr uint64_t TICKS = 20000000;

// Runs the loop at offset entry of the ROM's segment.
void run_loop(benchmark::State& state, uint32_t entry) {
  setup_rom_machine("x87_bench");
  the_cpu.gpr[REG_EIP] = the_cpu.prev_eip = entry;
  for (auto _ : state) run_rom_ticks(TICKS);
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(TICKS));
}

void BM_fadd(benchmark::State& state) { run_loop(state, 0x100); }
void BM_fmul(benchmark::State& state) { run_loop(state, 0x200); }
void BM_fdiv(benchmark::State& state) { run_loop(state, 0x300); }
void BM_fsqrt_fadd(benchmark::State& state) { run_loop(state, 0x400); }
void BM_fsin_fadd(benchmark::State& state) { run_loop(state, 0x500); }
BENCHMARK(BM_fadd)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_fmul)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_fdiv)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_fsqrt_fadd)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_fsin_fadd)->Unit(benchmark::kMillisecond);

}  // namespace
