// The MMX instructions, the SSE and SSE2 additions on MMX registers and
// SSSE3 on MMX registers against the host processor: random registers and
// memory, every imm8 of PSHUFW and PALIGNR, shift counts around the lane
// widths, MASKMOVQ masks, and EMMS. The state image compared afterwards
// shows the tags, TOP and the sign/exponent field of every register.
#include "simd_cases.h"

using namespace oracle;
using namespace simd_test;

namespace {

class mmx : public simd_oracle {};

// The two-operand forms P, Q of 0F xx.
const uint8_t mmx_twins[] = {0x60, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6A, 0x6B,
                             0x74, 0x75, 0x76, 0xD1, 0xD2, 0xD3, 0xD4, 0xD5, 0xD8, 0xD9, 0xDA, 0xDB,
                             0xDC, 0xDD, 0xDE, 0xDF, 0xE0, 0xE1, 0xE2, 0xE3, 0xE4, 0xE5, 0xE8, 0xE9,
                             0xEA, 0xEB, 0xEC, 0xED, 0xEE, 0xEF, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6,
                             0xF8, 0xF9, 0xFA, 0xFB, 0xFC, 0xFD, 0xFE};

std::vector<insn> mmx_rows() {
  std::vector<insn> rows;
  for (uint8_t op : mmx_twins) rows.push_back({"0F xx", {0x0F, op}, MMX, MMX, 8});
  rows.push_back({"MOVD mm, r/m32", {0x0F, 0x6E}, MMX, GPR, 4});
  rows.push_back({"MOVD r/m32, mm", {0x0F, 0x7E}, MMX, GPR, 4});
  rows.push_back({"MOVQ mm, mm/m64", {0x0F, 0x6F}, MMX, MMX, 8});
  rows.push_back({"MOVQ mm/m64, mm", {0x0F, 0x7F}, MMX, MMX, 8});
  rows.push_back({"MOVNTQ m64, mm", {0x0F, 0xE7}, MMX, MMX, 8});  // the register form is #UD
  rows.push_back({"PSHUFW", {0x0F, 0x70}, MMX, MMX, 8, true});
  rows.push_back({"PINSRW", {0x0F, 0xC4}, MMX, GPR, 2, true});
  rows.push_back({"PEXTRW", {0x0F, 0xC5}, GPR, MMX, 2, true});  // the memory form is #UD
  rows.push_back({"PMOVMSKB", {0x0F, 0xD7}, GPR, MMX, 8});      // the memory form is #UD
  for (auto [op, n] : {std::pair{0x71, 2}, {0x71, 4}, {0x71, 6}, {0x72, 2}, {0x72, 4}, {0x72, 6}, {0x73, 2},
                       {0x73, 6}})
    rows.push_back({"0F 71-73 /n ib", {0x0F, uint8_t(op)}, MMX, MMX, 0, true, n});
  return rows;
}

std::vector<insn> ssse3_mmx_rows() {
  std::vector<insn> rows;
  for (uint8_t op :
       {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x1C, 0x1D, 0x1E})
    rows.push_back({"0F 38 xx", {0x0F, 0x38, op}, MMX, MMX, 8});
  rows.push_back({"PALIGNR mm", {0x0F, 0x3A, 0x0F}, MMX, MMX, 8, true});
  return rows;
}

TEST_F(mmx, arithmetic_moves_packs_and_shuffles_match_the_host) {
  family f("mmx");
  add_random_cases(f, mmx_rows(), 24);
  f.run();
}

TEST_F(mmx, ssse3_on_mmx_registers_matches_the_host) {
  family f("ssse3 mmx");
  add_random_cases(f, ssse3_mmx_rows(), 32);
  f.run();
}

// Any TOP and any tags before the instruction: MMi is the physical
// register i, and every MMX instruction leaves TOP 0 and all tags valid.
TEST_F(mmx, any_top_and_tags_before_match_the_host) {
  family f("mmx top");
  std::vector<insn> rows = {
      {"PADDW", {0x0F, 0xFD}, MMX, MMX, 8},
      {"MOVD r32, mm", {0x0F, 0x7E}, MMX, GPR, 4},
      {"MOVQ mm, mm", {0x0F, 0x7F}, MMX, MMX, 8},
      {"PSRAW mm, imm8", {0x0F, 0x71}, MMX, MMX, 0, true, 4},
      {"PSHUFB mm", {0x0F, 0x38, 0x00}, MMX, MMX, 8},
  };
  for (const insn& in : rows)
    for (unsigned n = 0; n < 32; n++) {
      case_options o;
      o.top_zero = false;
      o.memory = in.mem && n % 2;
      f.add_random(make_case(in, f.random(), o));
    }
  f.run();
}

TEST_F(mmx, every_immediate_matches_the_host) {
  family f("mmx immediates");
  std::vector<insn> rows = {
      {"PSHUFW", {0x0F, 0x70}, MMX, MMX, 8, true},
      {"PALIGNR mm", {0x0F, 0x3A, 0x0F}, MMX, MMX, 8, true},
      {"PINSRW mm", {0x0F, 0xC4}, MMX, GPR, 2, true},
      {"PSRAD mm, imm8", {0x0F, 0x72}, MMX, MMX, 0, true, 4},
      {"PSLLQ mm, imm8", {0x0F, 0x73}, MMX, MMX, 0, true, 6},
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

// The shifts by register or memory, counts around the lane widths and
// beyond 32 bits (the whole qword is the count); a count of 0 still writes
// the sign/exponent field.
TEST_F(mmx, shift_counts_match_the_host) {
  family f("mmx shift counts");
  std::vector<uint64_t> counts;
  for (uint64_t c = 0; c <= 66; c++) counts.push_back(c);
  for (uint64_t c : {127ull, 255ull, 256ull, 0x100000000ull, 0x100000003ull, ~0ull}) counts.push_back(c);
  for (uint8_t op : {0xD1, 0xD2, 0xD3, 0xE1, 0xE2, 0xF1, 0xF2, 0xF3}) {
    insn in{"shift", {0x0F, op}, MMX, MMX, 8};
    for (uint64_t c : counts) {
      case_options o;
      o.memory = c % 3 == 0;
      test_case k = make_case(in, f.random(), o);
      if (o.memory) {
        k.poke(k.memory.back().offset, c, 8);
      } else {
        fx_image img;
        std::memcpy(img.bytes, k.memory[0].bytes.data(), sizeof img.bytes);
        unsigned src = k.code.back() & 7;
        img.set_st(src, c, img.exponent(src));
        set_state(k, img);
      }
      f.add(k);
    }
  }
  f.run();
}

// MASKMOVQ stores the bytes of MMreg whose mask byte has bit 7 set at
// DS:EDI; masks of none, all and some bytes.
TEST_F(mmx, maskmovq_matches_the_host) {
  family f("maskmovq");
  for (unsigned n = 0; n < 64; n++) {
    rng& g = f.random();
    test_case k = make_case({"MASKMOVQ", {0x0F, 0xF7}, MMX, MMX, 0}, g, {});
    uint32_t off = MEM_LOW + g.below(MEM_HIGH - MEM_LOW);
    std::vector<uint8_t> data(8);
    for (uint8_t& b : data) b = uint8_t(g.next());
    k.bytes(off, data);
    k.regs[REG_EDI] = at(off);
    if (n < 8) {
      fx_image img;
      std::memcpy(img.bytes, k.memory[0].bytes.data(), sizeof img.bytes);
      unsigned mask_reg = k.code.back() & 7;
      img.set_st(mask_reg, n % 2 ? ~0ull : 0, img.exponent(mask_reg));
      set_state(k, img);
    }
    f.add_random(k);
  }
  f.run();
}

// EMMS empties every tag and leaves the registers and TOP as they were.
TEST_F(mmx, emms_matches_the_host) {
  family f("emms");
  for (unsigned n = 0; n < 16; n++) {
    case_options o;
    o.top_zero = n % 2;
    test_case k = make_case({"PADDB", {0x0F, 0xFC}, MMX, MMX, 8}, f.random(), o);
    k.code = {0x0F, 0x77};
    f.add_random(k);
  }
  f.run();
}

}  // namespace
