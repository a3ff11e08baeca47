// SSE2 integer work, the logic, unpack and shuffle instructions of SSE and
// SSE2, SSSE3, and the SSE4.1 and SSE4.2 integer instructions on XMM
// registers against the host processor: random registers and memory,
// aligned and misaligned, every imm8 of the shuffles and of PALIGNR.
#include "simd_cases.h"

using namespace oracle;
using namespace simd_test;

namespace {

class sse_integer : public simd_oracle {};

std::vector<uint8_t> op66(std::initializer_list<uint8_t> b) { return std::vector<uint8_t>{0x66} + b; }

// The two-operand forms V, W of 66 0F xx.
const uint8_t sse2_twins[] = {
    0x60, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6A, 0x6B, 0x6C, 0x6D, 0x74, 0x75,
    0x76, 0xD1, 0xD2, 0xD3, 0xD4, 0xD5, 0xD8, 0xD9, 0xDA, 0xDB, 0xDC, 0xDD, 0xDE, 0xDF, 0xE0, 0xE1,
    0xE2, 0xE3, 0xE4, 0xE5, 0xE8, 0xE9, 0xEA, 0xEB, 0xEC, 0xED, 0xEE, 0xEF, 0xF1, 0xF2, 0xF3, 0xF4,
    0xF5, 0xF6, 0xF8, 0xF9, 0xFA, 0xFB, 0xFC, 0xFD, 0xFE, 0x14, 0x15, 0x54, 0x55, 0x56, 0x57};

std::vector<insn> sse2_rows() {
  std::vector<insn> rows;
  for (uint8_t op : sse2_twins) rows.push_back({"66 0F xx", op66({0x0F, op}), XMM, XMM, 16});
  for (uint8_t op : {0x14, 0x15, 0x54, 0x55, 0x56, 0x57})
    rows.push_back({"0F xx (PS)", {0x0F, op}, XMM, XMM, 16});
  rows.push_back({"PSHUFD", op66({0x0F, 0x70}), XMM, XMM, 16, true});
  rows.push_back({"PSHUFHW", {0xF3, 0x0F, 0x70}, XMM, XMM, 16, true});
  rows.push_back({"PSHUFLW", {0xF2, 0x0F, 0x70}, XMM, XMM, 16, true});
  rows.push_back({"SHUFPS", {0x0F, 0xC6}, XMM, XMM, 16, true});
  rows.push_back({"SHUFPD", op66({0x0F, 0xC6}), XMM, XMM, 16, true});
  rows.push_back({"PINSRW", op66({0x0F, 0xC4}), XMM, GPR, 2, true});
  rows.push_back({"PEXTRW", op66({0x0F, 0xC5}), GPR, XMM, 2, true});  // the memory form is #UD
  // The shifts by imm8 (register forms; the memory forms are #UD).
  for (auto [op, n] : {std::pair{0x71, 2},
                       {0x71, 4},
                       {0x71, 6},
                       {0x72, 2},
                       {0x72, 4},
                       {0x72, 6},
                       {0x73, 2},
                       {0x73, 3},
                       {0x73, 6},
                       {0x73, 7}})
    rows.push_back({"66 0F 71-73 /n", op66({0x0F, uint8_t(op)}), XMM, XMM, 16, true, n});
  return rows;
}

std::vector<insn> ssse3_rows() {
  std::vector<insn> rows;
  for (uint8_t op :
       {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x1C, 0x1D, 0x1E})
    rows.push_back({"66 0F 38 xx", op66({0x0F, 0x38, op}), XMM, XMM, 16});
  rows.push_back({"PALIGNR", op66({0x0F, 0x3A, 0x0F}), XMM, XMM, 16, true});
  return rows;
}

std::vector<insn> sse4_rows() {
  std::vector<insn> rows;
  for (uint8_t op : {0x10, 0x14, 0x15, 0x17, 0x28, 0x29, 0x2B, 0x37, 0x38, 0x39, 0x3A, 0x3B, 0x3C, 0x3D, 0x3E,
                     0x3F, 0x40, 0x41})
    rows.push_back({"66 0F 38 xx", op66({0x0F, 0x38, op}), XMM, XMM, 16});
  // The extensions read exactly their source's width.
  const unsigned widths[6] = {8, 4, 2, 8, 4, 8};
  for (unsigned k = 0; k < 6; k++) {
    rows.push_back({"PMOVSX", op66({0x0F, 0x38, uint8_t(0x20 + k)}), XMM, XMM, widths[k]});
    rows.push_back({"PMOVZX", op66({0x0F, 0x38, uint8_t(0x30 + k)}), XMM, XMM, widths[k]});
  }
  rows.push_back({"MOVNTDQA", op66({0x0F, 0x38, 0x2A}), XMM, XMM, 16});  // the register form is #UD
  for (uint8_t op : {0x0C, 0x0D, 0x0E, 0x42})
    rows.push_back({"66 0F 3A xx ib", op66({0x0F, 0x3A, op}), XMM, XMM, 16, true});
  rows.push_back({"PEXTRB", op66({0x0F, 0x3A, 0x14}), XMM, GPR, 1, true});
  rows.push_back({"PEXTRW", op66({0x0F, 0x3A, 0x15}), XMM, GPR, 2, true});
  rows.push_back({"PEXTRD", op66({0x0F, 0x3A, 0x16}), XMM, GPR, 4, true});
  rows.push_back({"EXTRACTPS", op66({0x0F, 0x3A, 0x17}), XMM, GPR, 4, true});
  rows.push_back({"PINSRB", op66({0x0F, 0x3A, 0x20}), XMM, GPR, 1, true});
  rows.push_back({"INSERTPS", op66({0x0F, 0x3A, 0x21}), XMM, XMM, 4, true});
  rows.push_back({"PINSRD", op66({0x0F, 0x3A, 0x22}), XMM, GPR, 4, true});
  return rows;
}

TEST_F(sse_integer, sse2_integer_logic_and_shuffles_match_the_host) {
  family f("sse2 integer");
  add_random_cases(f, sse2_rows(), 24);
  f.run();
}

TEST_F(sse_integer, ssse3_matches_the_host) {
  family f("ssse3 xmm");
  add_random_cases(f, ssse3_rows(), 32);
  f.run();
}

TEST_F(sse_integer, sse4_integer_matches_the_host) {
  family f("sse4 integer");
  add_random_cases(f, sse4_rows(), 24);
  f.run();
}

// Every imm8 of the forms whose immediate selects lanes or shifts.
TEST_F(sse_integer, every_immediate_matches_the_host) {
  family f("sse immediates");
  std::vector<insn> rows = {
      {"PSHUFD", op66({0x0F, 0x70}), XMM, XMM, 16, true},
      {"PALIGNR", op66({0x0F, 0x3A, 0x0F}), XMM, XMM, 16, true},
      {"MPSADBW", op66({0x0F, 0x3A, 0x42}), XMM, XMM, 16, true},
      {"INSERTPS", op66({0x0F, 0x3A, 0x21}), XMM, XMM, 4, true},
      {"PSRLDQ", op66({0x0F, 0x73}), XMM, XMM, 0, true, 3},
      {"PSLLDQ", op66({0x0F, 0x73}), XMM, XMM, 0, true, 7},
      {"PSRAW", op66({0x0F, 0x71}), XMM, XMM, 0, true, 4},
      {"PSLLQ", op66({0x0F, 0x73}), XMM, XMM, 0, true, 6},
  };
  for (const insn& in : rows)
    for (int imm = 0; imm < 256; imm++) {
      case_options o;
      o.imm = imm;
      o.memory = in.mem && imm % 2;
      f.add(make_case(in, f.random(), o));
    }
  f.run();
}

// The shifts by register or memory with counts around the lane widths;
// only the low qword of the count counts.
TEST_F(sse_integer, shift_counts_match_the_host) {
  family f("sse shift counts");
  std::vector<uint64_t> counts;
  for (uint64_t c = 0; c <= 66; c++) counts.push_back(c);
  for (uint64_t c : {127ull, 128ull, 255ull, 0x100000000ull, 0x100000003ull, ~0ull}) counts.push_back(c);
  for (uint8_t op : {0xD1, 0xD2, 0xD3, 0xE1, 0xE2, 0xF1, 0xF2, 0xF3}) {
    insn in{"shift", op66({0x0F, op}), XMM, XMM, 16};
    for (uint64_t c : counts) {
      case_options o;
      o.memory = c % 3 == 0;
      test_case k = make_case(in, f.random(), o);
      if (o.memory) {
        // The count is the memory operand's low qword.
        uint32_t off = k.memory.back().offset;
        k.poke(off, c, 8);
      } else {
        fx_image img;
        std::memcpy(img.bytes, k.memory[0].bytes.data(), sizeof img.bytes);
        unsigned src = k.code.back() & 7;
        uint64_t hi;
        std::memcpy(&hi, img.xmm(src) + 8, 8);
        img.set_xmm(src, c, hi);
        set_state(k, img);
      }
      f.add(k);
    }
  }
  f.run();
}

}  // namespace
