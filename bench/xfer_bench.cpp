// Guest loops of moves, stack operations and branches run through the
// execution loop: instructions per second of the hottest handlers with
// their dispatch, in 32-bit code on a 32-bit stack.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "cpu/cpu.h"
#include "framework/memory.h"
#include "framework/options.h"
#include "framework/pc_system.h"
#include "framework/siminterface.h"

namespace {

// Instructions per benchmark iteration.
constexpr uint64_t TICKS = 1000000;
constexpr uint32_t CODE = 0x10000;

void setup() {
  static bool done = false;
  if (done) return;
  done = true;
  qz_create_sim();
  qz_define_options();
  sim_interface->init_state_root();
  pc_system.start(4000000);
  physical_memory.setup_memory(16u << 20, 16u << 20);
  pc_system.set_a20(true);
  the_cpu.init_isa_extensions();
  init_FetchDecodeTables();
  pc_system.add_timer_ticks(&pc_system, qz_pc_system_c::benchmark_expired, TICKS, true, true, "bench");
}

// Flat 32-bit code and stack at base 0 with 4 GB limits, code at CODE.
void start_code(const std::vector<uint8_t>& code) {
  setup();
  the_cpu.reset(RESET_HARDWARE);
  physical_memory.writePhysicalPage(&the_cpu, CODE, unsigned(code.size()), code.data());
  for (unsigned s = 0; s < 6; s++) {
    load_seg_reg(s, 0);
    the_cpu.sregs[s].limit_scaled = 0xFFFFFFFF;
    the_cpu.sregs[s].d_b = 1;
  }
  the_cpu.fetch_mode_mask = 1;
  invalidate_access_caches();
  invalidate_fetch_window();
  for (uint32_t& r : the_cpu.gpr) r = 0;
  the_cpu.gpr[REG_ESP] = 0x80000;
  the_cpu.gpr[REG_ESI] = 0x40000;
  the_cpu.gpr[REG_EIP] = CODE;
}

void run(benchmark::State& state, const std::vector<uint8_t>& code) {
  start_code(code);
  for (auto _ : state) {
    pc_system.stop_request = false;
    do {
      the_cpu.run_cpu();
    } while (!pc_system.stop_request);
  }
  state.SetItemsProcessed(int64_t(state.iterations() * TICKS));
}

// Loads, stores, extensions, LEA, an untaken Jcc and a jump back.
void BM_moves(benchmark::State& state) {
  run(state, {
                 0x8B, 0x0E,              // mov ecx, [esi]
                 0x89, 0x4E, 0x04,        // mov [esi+4], ecx
                 0x0F, 0xB6, 0x16,        // movzx edx, byte [esi]
                 0x8D, 0x7C, 0x96, 0x08,  // lea edi, [esi+edx*4+8]
                 0x89, 0xC8,              // mov eax, ecx
                 0xB8, 0, 0, 0, 0,        // mov eax, 0
                 0x87, 0xC3,              // xchg ebx, eax
                 0x85, 0xC0,              // test eax, eax
                 0x75, 0x00,              // jnz +0 (not taken: eax 0)
                 0xEB, 0xE5,              // jmp back to the start
             });
}
BENCHMARK(BM_moves);

// PUSH, POP, CALL and RET.
void BM_stack(benchmark::State& state) {
  run(state, {
                 0x50,                    // push eax
                 0x53,                    // push ebx
                 0xE8, 0x07, 0, 0, 0,     // call the ret
                 0x5B,                    // pop ebx
                 0x58,                    // pop eax
                 0x6A, 0x01,              // push 1
                 0x5A,                    // pop edx
                 0xEB, 0xF2,              // jmp back to the start
                 0xC3,                    // ret
             });
}
BENCHMARK(BM_stack);

// A counted loop: a taken Jcc on every pass leaves the trace.
void BM_taken_branches(benchmark::State& state) {
  run(state, {
                 0x4F,        // dec edi
                 0x75, 0xFD,  // jnz back to the dec
                 0xEB, 0xFB,  // jmp back to the start
             });
}
BENCHMARK(BM_taken_branches);

}  // namespace
