// A faulting SIMD instruction changes nothing: memory operands that cross
// a segment limit, stores to a read-only segment and misaligned operands
// of the aligned forms fault on the host and on the emulator alike, and
// the registers, flags, memory and x87/SSE state compared afterwards show
// that the destination was not written.
#include "simd_cases.h"

using namespace oracle;
using namespace simd_test;

namespace {

class faults : public simd_oracle {};

TEST_F(faults, operands_beyond_a_limit_or_read_only_leave_the_state_unchanged) {
  family f("simd faults at a limit");
  const std::vector<insn> rows = {
      {"PADDB xmm, m128", {0x66, 0x0F, 0xFC}, XMM, XMM, 16},
      {"PTEST xmm, m128", {0x66, 0x0F, 0x38, 0x17}, XMM, XMM, 16},
      {"PCMPISTRI xmm, m128", {0x66, 0x0F, 0x3A, 0x63}, XMM, XMM, 16, true},
      {"PCMPESTRM xmm, m128", {0x66, 0x0F, 0x3A, 0x60}, XMM, XMM, 16, true},
      {"AESENC xmm, m128", {0x66, 0x0F, 0x38, 0xDC}, XMM, XMM, 16},
      {"PMOVZXBQ xmm, m16", {0x66, 0x0F, 0x38, 0x32}, XMM, XMM, 2},
      {"PMOVSXBW xmm, m64", {0x66, 0x0F, 0x38, 0x20}, XMM, XMM, 8},
      {"PINSRW xmm, m16", {0x66, 0x0F, 0xC4}, XMM, GPR, 2, true},
      {"PINSRD xmm, m32", {0x66, 0x0F, 0x3A, 0x22}, XMM, GPR, 4, true},
      {"INSERTPS xmm, m32", {0x66, 0x0F, 0x3A, 0x21}, XMM, XMM, 4, true},
      {"PEXTRD m32, xmm", {0x66, 0x0F, 0x3A, 0x16}, XMM, GPR, 4, true},
      {"PEXTRW m16, xmm", {0x66, 0x0F, 0x3A, 0x15}, XMM, GPR, 2, true},
      {"PEXTRB m8, xmm", {0x66, 0x0F, 0x3A, 0x14}, XMM, GPR, 1, true},
      {"CRC32 r32, m32", {0xF2, 0x0F, 0x38, 0xF1}, GPR, GPR, 4},
      {"PADDB mm, m64", {0x0F, 0xFC}, MMX, MMX, 8},
      {"PUNPCKLBW mm, m32", {0x0F, 0x60}, MMX, MMX, 4},
      {"PSHUFB mm, m64", {0x0F, 0x38, 0x00}, MMX, MMX, 8},
      {"MOVQ m64, mm", {0x0F, 0x7F}, MMX, MMX, 8},
      {"MOVD m32, mm", {0x0F, 0x7E}, MMX, GPR, 4},
      {"PINSRW mm, m16", {0x0F, 0xC4}, MMX, GPR, 2, true},
  };
  for (const insn& in : rows)
    for (uint32_t disp : {0xFF0u, 0xFFCu})
      for (uint32_t below : {0u, 1u, 2u, 3u, 4u, 8u, 15u, 16u})
        for (bool read_only : {false, true}) {
          rng& g = f.random();
          case_options o;
          o.memory = true;
          test_case k = make_case(in, g, o);
          // The same instruction with its operand at DS:disp, the limit
          // just below the operand's last byte or beyond it.
          unsigned reg = in.group >= 0 ? unsigned(in.group) : g.below(8);
          if (in.reg == GPR) reg = g.reg(32);
          k.code = in.opcode + mem_disp(reg, disp);
          if (in.imm8) k.code.push_back(uint8_t(g.below(256)));
          k.ds = segment::data(0x1000, disp + in.mem - 1 + 8 - below);
          if (read_only) k.ds.read_only();
          std::vector<uint8_t> data(16);
          for (uint8_t& b : data) b = uint8_t(g.next());
          k.bytes(0x1000 + disp, data);
          f.add(k);
        }
  f.run();
}

// MASKMOVQ at DS:EDI with the limit inside or just past its 8 bytes, and
// in a read-only segment: the x87 tags and memory as the host leaves them.
TEST_F(faults, maskmovq_beyond_a_limit_or_read_only_matches_the_host) {
  family f("maskmovq faults");
  for (uint32_t below : {0u, 1u, 7u, 8u, 9u})
    for (bool read_only : {false, true})
      for (unsigned n = 0; n < 4; n++) {
        rng& g = f.random();
        test_case k = make_case({"MASKMOVQ", {0x0F, 0xF7}, MMX, MMX, 0}, g, {});
        const uint32_t disp = 0xFF0;
        k.regs[REG_EDI] = disp;
        k.ds = segment::data(0x1000, disp + 8 - 1 + 8 - below);
        if (read_only) k.ds.read_only();
        std::vector<uint8_t> data(16);
        for (uint8_t& b : data) b = uint8_t(g.next());
        k.bytes(0x1000 + disp, data);
        f.add(k);
      }
  f.run();
}

// MASKMOVDQU at DS:EDI with the limit inside or past its 16 bytes, and in
// a read-only segment, with masks of no byte, one byte and random bytes.
// A mask of no byte in a read-only segment is left out: whether that
// faults is up to the processor (this one reads the bytes and writes
// nothing; some processors check for a write all the same).
TEST_F(faults, maskmovdqu_beyond_a_limit_or_read_only_matches_the_host) {
  family f("maskmovdqu faults");
  for (uint32_t below : {0u, 15u, 16u, 17u, 31u})
    for (bool read_only : {false, true})
      for (unsigned n = 0; n < 3; n++) {
        rng& g = f.random();
        test_case k = make_case({"MASKMOVDQU", {0x66, 0x0F, 0xF7}, XMM, XMM, 0}, g, {});
        const uint32_t disp = 0xFE0;
        k.regs[REG_EDI] = disp;
        k.ds = segment::data(0x1000, disp + 16 - 1 + 16 - below);
        if (read_only) k.ds.read_only();
        std::vector<uint8_t> data(32);
        for (uint8_t& b : data) b = uint8_t(g.next());
        k.bytes(0x1000 + disp, data);
        fx_image img;
        for (const patch& p : k.memory)
          if (p.offset == FX_IN) std::memcpy(img.bytes, p.bytes.data(), sizeof img.bytes);
        unsigned mask = k.code.back() & 7, src = (k.code.back() >> 3) & 7;
        if (n < 2) img.set_xmm(mask, 0, n ? 0x8000000000000000ull : 0);
        if ((n < 2 && src == mask) || (n == 0 && read_only)) continue;
        set_state(k, img);
        f.add(k);
      }
  f.run();
}

}  // namespace
