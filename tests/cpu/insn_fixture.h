// Instruction tests: a real-mode processor with 1 MB of RAM that runs one
// decoded instruction at a time, for the values this processor gives where
// the host processor is no oracle (see oracle/exceptions.h).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "cpu/cpu.h"
#include "framework/memory.h"
#include "framework/siminterface.h"
#include "support/test_env.h"

typedef std::vector<uint8_t> bytes_t;

// Where the memory operand of a memory form lives, and the stack below it.
constexpr uint32_t DATA_ADDR = 0x8000;
constexpr uint32_t STACK_TOP = 0x7000;
// Vector v of the interrupt table leads to segment IVT_SEG + v.
constexpr uint16_t IVT_SEG = 0x1000;
constexpr uint32_t ARITH_FLAGS = 0x8D5;  // OF SF ZF AF PF CF

struct cpu_state {
  uint32_t r[8];
  uint32_t flags;
};

inline void poke(uint32_t addr, uint64_t v, unsigned len) {
  physical_memory.writePhysicalPage(&the_cpu, addr, len, &v);
}
inline uint64_t peek(uint32_t addr, unsigned len) {
  uint64_t v = 0;
  physical_memory.readPhysicalPage(&the_cpu, addr, len, &v);
  return v;
}

class insn_fixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    reset_option_tree_for_test();
    sim_interface->init_state_root();
    physical_memory.setup_memory(1u << 20, 1u << 20);
    the_cpu.isa_extensions_bitmask = 0xFFFFFFFF;
    init_FetchDecodeTables();
  }
  static void TearDownTestSuite() { physical_memory.release_memory(); }
  void SetUp() override {
    the_cpu.reset(RESET_HARDWARE);
    for (uint32_t v = 0; v < 32; v++) poke(v * 4, uint32_t(IVT_SEG + v) << 16, 4);
  }
};

// Decodes code as 32-bit code; false when it is no valid instruction.
inline bool decode32(const bytes_t& code, decoded_instr_t* i) {
  bytes_t padded = code;
  padded.resize(16, 0x90);
  return fetchdecode(i, padded.data(), 15, true) >= 0 && i->handler_index != 0 &&
         i->ilen == code.size();
}

// Runs the decoded instruction as the execution loop does; the vector it
// raised, or -1.
inline int run_decoded(const decoded_instr_t* i) {
  qz_cpu_c& c = the_cpu;
  c.prev_eip = c.gpr[REG_EIP] = 0x100;
  c.gpr[REG_EIP] += i->ilen;
  c.speculative_esp = 0;
  if (__builtin_setjmp(c.exception_jmp_buf)) return int(c.sregs[SEG_CS].sel_value) - IVT_SEG;
  i->execute(i);
  return -1;
}

// Loads s, runs code and stores the outcome into s (ESP excepted); the
// vector raised, or -1; -2 when code does not decode.
inline int emu_run(const bytes_t& code, cpu_state& s) {
  decoded_instr_t i{};
  if (!decode32(code, &i)) return -2;
  for (unsigned r = 0; r < 8; r++) the_cpu.gpr[r] = s.r[r];
  the_cpu.gpr[REG_ESP] = STACK_TOP;
  set_lazy_flags(s.flags);
  int vector = run_decoded(&i);
  for (unsigned r = 0; r < 8; r++)
    if (r != REG_ESP) s.r[r] = the_cpu.gpr[r];
  s.flags = read_eflags() & ARITH_FLAGS;
  return vector;
}

inline std::string hex_bytes(const bytes_t& b) {
  std::string s;
  char t[4];
  for (uint8_t x : b) {
    std::snprintf(t, sizeof(t), "%02x ", x);
    s += t;
  }
  return s;
}

inline std::string state_text(const cpu_state& s) {
  char t[160];
  std::snprintf(t, sizeof(t), "eax=%08x ecx=%08x edx=%08x ebx=%08x ebp=%08x esi=%08x edi=%08x fl=%03x",
                s.r[0], s.r[1], s.r[2], s.r[3], s.r[5], s.r[6], s.r[7], s.flags);
  return t;
}
