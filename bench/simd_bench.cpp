// Emulated instructions per second of packed-integer, AES and floating-point
// handlers with their dispatch: loops of one instruction on registers from a guest ROM
// (bench/roms/simd_bench.asm), with every SIMD extension offered.
#include <benchmark/benchmark.h>

#include "rom_machine.h"

namespace {

constexpr uint64_t TICKS = 20000000;

void run_loop(benchmark::State& state, uint32_t entry) {
  static bool offered = false;
  if (!offered) {
    offered = true;
    setup_rom_machine("simd_bench");
    sim_interface->lookup_param_enum("cpuid.sse")->set(6);  // sse4_2
    sim_interface->lookup_param_bool("cpuid.aes")->set(1);
    the_cpu.init_isa_extensions();
    init_FetchDecodeTables();
  }
  setup_rom_machine("simd_bench");
  the_cpu.CR4 |= 0x200;  // OSFXSR
  the_cpu.gpr[REG_EIP] = the_cpu.prev_eip = entry;
  for (auto _ : state) run_rom_ticks(TICKS);
  // A fault would have left the loop for the vector table.
  if (the_cpu.sregs[SEG_CS].sel_value != 0xF000 || the_cpu.gpr[REG_EIP] - entry >= 0x100)
    state.SkipWithError("the loop faulted");
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(TICKS));
}

void BM_paddd_xmm(benchmark::State& state) { run_loop(state, 0x100); }
void BM_pmullw_xmm(benchmark::State& state) { run_loop(state, 0x200); }
void BM_pshufb_xmm(benchmark::State& state) { run_loop(state, 0x300); }
void BM_aesenc(benchmark::State& state) { run_loop(state, 0x400); }
void BM_paddd_mmx(benchmark::State& state) { run_loop(state, 0x500); }
void BM_addps(benchmark::State& state) { run_loop(state, 0x600); }
void BM_mulpd(benchmark::State& state) { run_loop(state, 0x700); }
void BM_divss(benchmark::State& state) { run_loop(state, 0x800); }
void BM_cvttsd2si(benchmark::State& state) { run_loop(state, 0x900); }
BENCHMARK(BM_paddd_xmm)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_pmullw_xmm)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_pshufb_xmm)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_aesenc)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_paddd_mmx)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_addps)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_mulpd)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_divss)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_cvttsd2si)->Unit(benchmark::kMillisecond);

}  // namespace
