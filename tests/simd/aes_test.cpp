// The AES rounds, the key-schedule assist and the carry-less multiply
// against the host processor: random states and round keys in registers
// and memory, every imm8 of AESKEYGENASSIST and PCLMULQDQ.
#include "simd_cases.h"

using namespace oracle;
using namespace simd_test;

namespace {

class aes : public simd_oracle {};

const std::vector<insn> aes_rows = {
    {"AESIMC", {0x66, 0x0F, 0x38, 0xDB}, XMM, XMM, 16},
    {"AESENC", {0x66, 0x0F, 0x38, 0xDC}, XMM, XMM, 16},
    {"AESENCLAST", {0x66, 0x0F, 0x38, 0xDD}, XMM, XMM, 16},
    {"AESDEC", {0x66, 0x0F, 0x38, 0xDE}, XMM, XMM, 16},
    {"AESDECLAST", {0x66, 0x0F, 0x38, 0xDF}, XMM, XMM, 16},
    {"AESKEYGENASSIST", {0x66, 0x0F, 0x3A, 0xDF}, XMM, XMM, 16, true},
    {"PCLMULQDQ", {0x66, 0x0F, 0x3A, 0x44}, XMM, XMM, 16, true},
};

TEST_F(aes, rounds_and_carryless_multiply_match_the_host) {
  family f("aes");
  add_random_cases(f, aes_rows, 64);
  for (const insn& in : {aes_rows[5], aes_rows[6]})
    for (int imm = 0; imm < 256; imm++) {
      case_options o;
      o.imm = imm;
      o.memory = imm % 3 == 0;
      f.add(make_case(in, f.random(), o));
    }
  f.run();
}

}  // namespace
