// Cost of one integer handler call on a decoded register-form instruction:
// the arithmetic, logic, bit, shift and rotate families, by size.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "cpu/cpu.h"

namespace {

struct bench_insn {
  const char* name;
  std::vector<uint8_t> bytes;  // 32-bit code
};

const bench_insn insns[] = {
    {"add r32, r32", {0x01, 0xD8}},
    {"adc r32, r32", {0x11, 0xD8}},
    {"add r8, r8 (high)", {0x00, 0xFC}},
    {"sub r16, imm8", {0x66, 0x83, 0xEB, 0x05}},
    {"cmp r32, imm32", {0x81, 0xFB, 0x78, 0x56, 0x34, 0x12}},
    {"xor r32, r32", {0x31, 0xD8}},
    {"inc r32", {0x40}},
    {"neg r8", {0xF6, 0xDB}},
    {"imul r32, r32", {0x0F, 0xAF, 0xC3}},
    {"mul r32", {0xF7, 0xE3}},
    {"div r32", {0xF7, 0xF1}},
    {"shl r32, imm8", {0xC1, 0xE0, 0x03}},
    {"sar r16, cl", {0x66, 0xD3, 0xF8}},
    {"rcl r8, cl", {0xD2, 0xD0}},
    {"shld r32, r32, imm8", {0x0F, 0xA4, 0xD8, 0x05}},
    {"bt r32, r32", {0x0F, 0xA3, 0xD8}},
    {"bsf r32, r32", {0x0F, 0xBC, 0xC3}},
    {"setnz r8", {0x0F, 0x95, 0xC0}},
};

void BM_handler(benchmark::State& state) {
  static bool ready = false;
  if (!ready) {
    the_cpu.isa_extensions_bitmask = 0xFFFFFFFF;
    init_FetchDecodeTables();
    ready = true;
  }
  const bench_insn& b = insns[state.range(0)];
  std::vector<uint8_t> bytes = b.bytes;
  bytes.resize(16, 0x90);
  decoded_instr_t i{};
  fetchdecode(&i, bytes.data(), 15, true);
  state.SetLabel(b.name);
  uint32_t n = 0;
  for (auto _ : state) {
    // Operands that keep DIV from faulting and give the scans a bit.
    the_cpu.gpr[REG_EAX] = 0x12345 + n;
    the_cpu.gpr[REG_EBX] = 0x8100 | n;
    the_cpu.gpr[REG_ECX] = 7;
    the_cpu.gpr[REG_EDX] = 0;
    i.execute(&i);
    benchmark::ClobberMemory();
    n++;
  }
}
BENCHMARK(BM_handler)->DenseRange(0, sizeof(insns) / sizeof(insns[0]) - 1);

}  // namespace
