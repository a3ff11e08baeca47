// Instruction-oracle cases for the MMX, SSE and AES instructions: a table
// row names an instruction's encoding and operand kinds, and make_case
// builds a case of it with random registers, flags, memory and x87/SSE
// state, which the simd_oracle fixture runs on the host and the emulator
// and compares, the state image included.
#pragma once

#include <cstdint>
#include <vector>

#include "fx_state.h"
#include "oracle/oracle.h"

namespace simd_test {

// What a ModRM field names.
enum reg_kind : uint8_t { MMX, XMM, GPR, GPR8 };

struct insn {
  const char* name;
  std::vector<uint8_t> opcode;  // prefixes and opcode bytes, up to the ModRM byte
  reg_kind reg, rm;             // ModRM.reg; ModRM.rm of the register form
  unsigned mem;                 // bytes read or written by the memory form; 0: none
  bool imm8 = false;
  int group = -1;  // the fixed ModRM.reg of a group member
};

// Window offsets of memory operands: 16-byte aligned ones, and ones that
// are not (for the alignment checks of the aligned forms).
constexpr uint32_t MEM_LOW = 0x400, MEM_HIGH = 0x7000;

struct case_options {
  bool memory = false;   // the memory form
  bool aligned = true;   // its operand 16-byte aligned
  int imm = -1;          // the imm8, or -1 for a random one
  bool top_zero = true;  // TOP = 0, so that ST(i) is MMi
};

// A case of the row with random operands and state.
oracle::test_case make_case(const insn& in, oracle::rng& g, const case_options& o);
// The same with the given state image (the random one of make_case
// replaced).
void set_state(oracle::test_case& k, const fx_image& f);

// Register and memory cases of every row, count of each.
void add_random_cases(oracle::family& f, const std::vector<insn>& rows, unsigned count);

// The oracle fixture with every extension of these instructions offered,
// CR4.OSFXSR and CR0.NE set, and the state images exchanged.
class simd_oracle : public oracle::oracle_test {
 protected:
  void SetUp() override;
  void TearDown() override;
};

}  // namespace simd_test
