// SSE floating point against the host processor: data movement, the
// byte-masked store, MXCSR loads and stores, arithmetic, dot products,
// compares, conversions and rounding, with lanes drawn from the special
// values of each format and an MXCSR whose rounding, DAZ and FTZ bits are
// random and whose masks are sometimes clear, so that unmasked exceptions
// (#XM, the host's SIGFPE) are compared too, with the state the host's
// signal context holds.
#include "simd_cases.h"

using namespace oracle;
using namespace simd_test;

namespace {

class sse_float : public simd_oracle {};

std::vector<uint8_t> op(std::initializer_list<uint8_t> b) { return b; }

uint32_t f32_value(rng& g) {
  static const uint32_t specials[] = {0x00000000, 0x80000000, 0x3F800000, 0xBF800000, 0x7F800000, 0xFF800000,
                                      0x7FC00000, 0xFFC00000, 0x7F800001, 0x7FA00000, 0x00000001, 0x807FFFFF,
                                      0x00800000, 0x7F7FFFFF, 0x4F000000, 0xCF000000, 0x4EFFFFFF, 0x3F000000};
  uint32_t sign = uint32_t(g.below(2)) << 31;
  uint32_t edge = g.below(2) ? 1 + g.below(8) : 247 + g.below(8);
  switch (g.below(6)) {
    case 0: return specials[g.below(sizeof specials / 4)];
    case 1: return sign | uint32_t(g.next() & 0x7FFFFF);                        // denormal or zero
    case 2: return sign | uint32_t(118 + g.below(20)) << 23 | uint32_t(g.next() & 0x7FFFFF);  // near 1
    case 3: return sign | edge << 23 | uint32_t(g.next() & 0x7FFFFF);
    // Few significant bits: products and sums beyond the range that are
    // exact but for the exponent.
    case 4: return sign | edge << 23 | uint32_t(g.next() & 7) << 20;
    default: return uint32_t(g.next());
  }
}

uint64_t f64_value(rng& g) {
  static const uint64_t specials[] = {0, 0x8000000000000000, 0x3FF0000000000000, 0xBFF0000000000000,
                                      0x7FF0000000000000, 0xFFF0000000000000, 0x7FF8000000000000,
                                      0x7FF0000000000001, 0x0000000000000001, 0x000FFFFFFFFFFFFF,
                                      0x0010000000000000, 0x7FEFFFFFFFFFFFFF, 0x41DFFFFFFFC00000,
                                      0x41E0000000000000, 0xC1E0000000000000, 0x41DFFFFFFFFFFFFF,
                                      0x3810000000000000, 0x47EFFFFFE0000000, 0x36A0000000000000};
  uint64_t sign = uint64_t(g.below(2)) << 63;
  uint64_t edge = g.below(2) ? 1 + g.below(8) : 2038 + g.below(8);
  switch (g.below(6)) {
    case 0: return specials[g.below(sizeof specials / 8)];
    case 1: return sign | (g.next() & 0xFFFFFFFFFFFFFull);
    case 2: return sign | uint64_t(1013 + g.below(40)) << 52 | (g.next() & 0xFFFFFFFFFFFFFull);
    case 3: return sign | edge << 52 | (g.next() & 0xFFFFFFFFFFFFFull);
    case 4: return sign | edge << 52 | (g.next() & 7) << 49;
    default: return g.next();
  }
}

// Normal values with exponents near that of 1, whose products and their
// sums stay normal, and zeros.
uint32_t f32_normal(rng& g) {
  uint32_t sign = uint32_t(g.below(2)) << 31;
  if (g.below(8) == 0) return sign;
  return sign | uint32_t(127 - 40 + g.below(81)) << 23 | uint32_t(g.next() & 0x7FFFFF);
}
uint64_t f64_normal(rng& g) {
  uint64_t sign = uint64_t(g.below(2)) << 63;
  if (g.below(8) == 0) return sign;
  return sign | uint64_t(1023 - 300 + g.below(601)) << 52 | (g.next() & 0xFFFFFFFFFFFFFull);
}

// 16 bytes of lanes of the given width (4 or 8), or integers; with normal,
// only normal values and zeros.
void fp_bytes(rng& g, unsigned width, uint8_t* out, bool normal = false) {
  for (unsigned k = 0; k < 16; k += width ? width : 4) {
    if (normal) {
      uint64_t v = width == 8 ? f64_normal(g) : f32_normal(g);
      std::memcpy(out + k, &v, width);
    } else if (width == 8) {
      uint64_t v = f64_value(g);
      std::memcpy(out + k, &v, 8);
    } else {
      uint32_t v = width == 4 ? f32_value(g) : uint32_t(lane_value(g));
      if (width == 0 && g.below(3) == 0) v = uint32_t(g.below(2) ? 0x7FFFFFFF - g.below(300) : 0x80000000 + g.below(3));
      std::memcpy(out + k, &v, 4);
    }
  }
}

// MXCSR: every mask set in most cases; random rounding, DAZ and FTZ, and
// random flags already set.
uint32_t random_mxcsr(rng& g) {
  uint32_t m = 0x1F80 | uint32_t(g.below(4)) << 13;
  if (g.below(3) == 0) m |= 0x40;
  if (g.below(3) == 0) m |= 0x8000;
  if (g.below(4) == 0) m &= ~(uint32_t(g.next()) & 0x1F80);
  if (g.below(4) == 0) m |= uint32_t(g.next()) & 0x3F;
  return m;
}

struct fp_row {
  insn in;
  unsigned width;       // lanes: 4 single, 8 double, 0 integer
  bool normal = false;  // lanes of f32_normal and f64_normal
};

test_case fp_case(const fp_row& r, rng& g, bool memory, bool aligned = true, int imm = -1) {
  case_options o;
  o.memory = memory;
  o.aligned = aligned;
  o.imm = imm;
  test_case k = make_case(r.in, g, o);
  fx_image img;
  std::memcpy(img.bytes, k.memory[0].bytes.data(), sizeof img.bytes);
  for (unsigned n = 0; n < 8; n++) {
    uint8_t b[16];
    fp_bytes(g, r.width, b, r.normal);
    std::memcpy(img.bytes + 160 + 16 * n, b, 16);
  }
  img.set_mxcsr(random_mxcsr(g));
  // An MMX source holds integers.
  for (unsigned s = 0; s < 8; s++)
    if (r.width == 0) img.set_st(s, lane_value(g), 0xFFFF);
  set_state(k, img);
  if (memory) {
    uint8_t b[16];
    fp_bytes(g, r.in.reg == XMM && r.in.rm == GPR ? 0 : r.width, b, r.normal);
    uint32_t off = k.memory.back().offset;
    for (unsigned n = 0; n < 16; n += 8) {
      uint64_t v;
      std::memcpy(&v, b + n, 8);
      k.poke(off + n, v, 8);
    }
  }
  return k;
}

void add_fp_cases(family& f, const std::vector<fp_row>& rows, unsigned count) {
  for (const fp_row& r : rows)
    for (unsigned n = 0; n < count; n++) {
      f.add_random(fp_case(r, f.random(), false));
      if (r.in.mem) f.add_random(fp_case(r, f.random(), true, n % 8 != 7));
    }
}

// The four forms of each arithmetic opcode byte.
std::vector<fp_row> arith_rows() {
  std::vector<fp_row> rows;
  for (uint8_t b : {0x58, 0x59, 0x5C, 0x5D, 0x5E, 0x5F, 0x51}) {
    rows.push_back({{"PS", op({0x0F, b}), XMM, XMM, 16}, 4});
    rows.push_back({{"PD", op({0x66, 0x0F, b}), XMM, XMM, 16}, 8});
    rows.push_back({{"SS", op({0xF3, 0x0F, b}), XMM, XMM, 4}, 4});
    rows.push_back({{"SD", op({0xF2, 0x0F, b}), XMM, XMM, 8}, 8});
  }
  rows.push_back({{"HADDPS", op({0xF2, 0x0F, 0x7C}), XMM, XMM, 16}, 4});
  rows.push_back({{"HADDPD", op({0x66, 0x0F, 0x7C}), XMM, XMM, 16}, 8});
  rows.push_back({{"HSUBPS", op({0xF2, 0x0F, 0x7D}), XMM, XMM, 16}, 4});
  rows.push_back({{"HSUBPD", op({0x66, 0x0F, 0x7D}), XMM, XMM, 16}, 8});
  rows.push_back({{"ADDSUBPS", op({0xF2, 0x0F, 0xD0}), XMM, XMM, 16}, 4});
  rows.push_back({{"ADDSUBPD", op({0x66, 0x0F, 0xD0}), XMM, XMM, 16}, 8});
  // DPPS and DPPD have rows of their own: normal operands only.
  return rows;
}

std::vector<fp_row> compare_rows() {
  return {
      {{"CMPPS", op({0x0F, 0xC2}), XMM, XMM, 16, true}, 4},
      {{"CMPPD", op({0x66, 0x0F, 0xC2}), XMM, XMM, 16, true}, 8},
      {{"CMPSS", op({0xF3, 0x0F, 0xC2}), XMM, XMM, 4, true}, 4},
      {{"CMPSD", op({0xF2, 0x0F, 0xC2}), XMM, XMM, 8, true}, 8},
      {{"UCOMISS", op({0x0F, 0x2E}), XMM, XMM, 4}, 4},
      {{"UCOMISD", op({0x66, 0x0F, 0x2E}), XMM, XMM, 8}, 8},
      {{"COMISS", op({0x0F, 0x2F}), XMM, XMM, 4}, 4},
      {{"COMISD", op({0x66, 0x0F, 0x2F}), XMM, XMM, 8}, 8},
  };
}

std::vector<fp_row> convert_rows() {
  return {
      {{"CVTPI2PS", op({0x0F, 0x2A}), XMM, MMX, 8}, 0},
      {{"CVTPI2PD", op({0x66, 0x0F, 0x2A}), XMM, MMX, 8}, 0},
      {{"CVTSI2SS", op({0xF3, 0x0F, 0x2A}), XMM, GPR, 4}, 0},
      {{"CVTSI2SD", op({0xF2, 0x0F, 0x2A}), XMM, GPR, 4}, 0},
      {{"CVTTPS2PI", op({0x0F, 0x2C}), MMX, XMM, 8}, 4},
      {{"CVTPS2PI", op({0x0F, 0x2D}), MMX, XMM, 8}, 4},
      {{"CVTTPD2PI", op({0x66, 0x0F, 0x2C}), MMX, XMM, 16}, 8},
      {{"CVTPD2PI", op({0x66, 0x0F, 0x2D}), MMX, XMM, 16}, 8},
      {{"CVTTSS2SI", op({0xF3, 0x0F, 0x2C}), GPR, XMM, 4}, 4},
      {{"CVTSS2SI", op({0xF3, 0x0F, 0x2D}), GPR, XMM, 4}, 4},
      {{"CVTTSD2SI", op({0xF2, 0x0F, 0x2C}), GPR, XMM, 8}, 8},
      {{"CVTSD2SI", op({0xF2, 0x0F, 0x2D}), GPR, XMM, 8}, 8},
      {{"CVTPS2PD", op({0x0F, 0x5A}), XMM, XMM, 8}, 4},
      {{"CVTPD2PS", op({0x66, 0x0F, 0x5A}), XMM, XMM, 16}, 8},
      {{"CVTSS2SD", op({0xF3, 0x0F, 0x5A}), XMM, XMM, 4}, 4},
      {{"CVTSD2SS", op({0xF2, 0x0F, 0x5A}), XMM, XMM, 8}, 8},
      {{"CVTDQ2PS", op({0x0F, 0x5B}), XMM, XMM, 16}, 0},
      {{"CVTPS2DQ", op({0x66, 0x0F, 0x5B}), XMM, XMM, 16}, 4},
      {{"CVTTPS2DQ", op({0xF3, 0x0F, 0x5B}), XMM, XMM, 16}, 4},
      {{"CVTTPD2DQ", op({0x66, 0x0F, 0xE6}), XMM, XMM, 16}, 8},
      {{"CVTPD2DQ", op({0xF2, 0x0F, 0xE6}), XMM, XMM, 16}, 8},
      {{"CVTDQ2PD", op({0xF3, 0x0F, 0xE6}), XMM, XMM, 8}, 0},
      {{"ROUNDPS", op({0x66, 0x0F, 0x3A, 0x08}), XMM, XMM, 16, true}, 4},
      {{"ROUNDPD", op({0x66, 0x0F, 0x3A, 0x09}), XMM, XMM, 16, true}, 8},
      {{"ROUNDSS", op({0x66, 0x0F, 0x3A, 0x0A}), XMM, XMM, 4, true}, 4},
      {{"ROUNDSD", op({0x66, 0x0F, 0x3A, 0x0B}), XMM, XMM, 8, true}, 8},
  };
}

std::vector<fp_row> move_rows() {
  std::vector<fp_row> rows;
  auto add = [&](const char* name, std::vector<uint8_t> o, reg_kind reg, reg_kind rm, unsigned mem) {
    rows.push_back({{name, o, reg, rm, mem}, 4});
  };
  for (uint8_t p : {0x00, 0x66, 0xF3, 0xF2})
    for (uint8_t b : {0x10, 0x11}) {
      std::vector<uint8_t> o = p ? op({p, 0x0F, b}) : op({0x0F, b});
      add("0F 10/11", o, XMM, XMM, p == 0xF3 ? 4 : p == 0xF2 ? 8 : 16);
    }
  for (uint8_t b : {0x12, 0x13, 0x16, 0x17}) {
    add("0F 12-17", op({0x0F, b}), XMM, XMM, 8);
    add("66 0F 12-17", op({0x66, 0x0F, b}), XMM, XMM, 8);
  }
  add("MOVSLDUP", op({0xF3, 0x0F, 0x12}), XMM, XMM, 16);
  add("MOVSHDUP", op({0xF3, 0x0F, 0x16}), XMM, XMM, 16);
  add("MOVDDUP", op({0xF2, 0x0F, 0x12}), XMM, XMM, 8);
  for (uint8_t b : {0x28, 0x29, 0x2B}) {
    add("0F 28/29/2B", op({0x0F, b}), XMM, XMM, 16);
    add("66 0F 28/29/2B", op({0x66, 0x0F, b}), XMM, XMM, 16);
  }
  for (uint8_t p : {0x66, 0xF3})
    for (uint8_t b : {0x6F, 0x7F}) add("MOVDQA/MOVDQU", op({p, 0x0F, b}), XMM, XMM, 16);
  add("MOVNTDQ", op({0x66, 0x0F, 0xE7}), XMM, XMM, 16);
  add("LDDQU", op({0xF2, 0x0F, 0xF0}), XMM, XMM, 16);
  add("MOVD xmm, r/m32", op({0x66, 0x0F, 0x6E}), XMM, GPR, 4);
  add("MOVD r/m32, xmm", op({0x66, 0x0F, 0x7E}), XMM, GPR, 4);
  add("MOVQ xmm, xmm/m64", op({0xF3, 0x0F, 0x7E}), XMM, XMM, 8);
  add("MOVQ xmm/m64, xmm", op({0x66, 0x0F, 0xD6}), XMM, XMM, 8);
  add("MOVQ2DQ", op({0xF3, 0x0F, 0xD6}), XMM, MMX, 0);
  add("MOVDQ2Q", op({0xF2, 0x0F, 0xD6}), MMX, XMM, 0);
  add("MOVMSKPS", op({0x0F, 0x50}), GPR, XMM, 0);
  add("MOVMSKPD", op({0x66, 0x0F, 0x50}), GPR, XMM, 0);
  add("PMOVMSKB", op({0x66, 0x0F, 0xD7}), GPR, XMM, 0);
  return rows;
}

TEST_F(sse_float, data_movement_matches_the_host) {
  family f("sse moves");
  add_fp_cases(f, move_rows(), 12);
  f.run();
}

TEST_F(sse_float, arithmetic_matches_the_host) {
  family f("sse arithmetic");
  add_fp_cases(f, arith_rows(), 48);
  f.run();
}

TEST_F(sse_float, compares_match_the_host) {
  family f("sse compares");
  add_fp_cases(f, compare_rows(), 48);
  f.run();
}

TEST_F(sse_float, conversions_and_rounding_match_the_host) {
  family f("sse conversions");
  add_fp_cases(f, convert_rows(), 48);
  f.run();
}

// Every imm8 (the products that enter the sum, the lanes that take it),
// with operands whose products and sums stay normal: the result and the
// flags are those of the rounded products, then the two pair sums, then
// their sum. Tiny values are in dot_product_test.cpp.
TEST_F(sse_float, dot_products_match_the_host) {
  family f("sse dot products");
  const fp_row rows[] = {
      {{"DPPS", op({0x66, 0x0F, 0x3A, 0x40}), XMM, XMM, 16, true}, 4, true},
      {{"DPPD", op({0x66, 0x0F, 0x3A, 0x41}), XMM, XMM, 16, true}, 8, true},
  };
  for (const fp_row& r : rows)
    for (int imm = 0; imm < 256; imm++) {
      f.add_random(fp_case(r, f.random(), false, true, imm));
      f.add_random(fp_case(r, f.random(), true, imm % 16 != 15, imm));
    }
  f.run();
}

fx_image image_of(const test_case& k) {
  fx_image img;
  for (const patch& p : k.memory)
    if (p.offset == FX_IN) std::memcpy(img.bytes, p.bytes.data(), sizeof img.bytes);
  return img;
}

// MASKMOVDQU stores the bytes of the first register whose byte in the
// second has bit 7 set, at DS:EDI, at DS:DI with an address-size prefix,
// or through a segment override; masks of none, all and some bytes, at any
// alignment.
TEST_F(sse_float, maskmovdqu_matches_the_host) {
  family f("maskmovdqu");
  for (unsigned n = 0; n < 96; n++) {
    rng& g = f.random();
    test_case k = make_case({"MASKMOVDQU", op({0x66, 0x0F, 0xF7}), XMM, XMM, 0}, g, {});
    uint32_t off = MEM_LOW + g.below(MEM_HIGH - MEM_LOW);
    std::vector<uint8_t> data(16);
    for (uint8_t& b : data) b = uint8_t(g.next());
    k.bytes(off, data);
    fx_image img = image_of(k);
    uint64_t lo = g.next(), hi = g.next();
    if (n % 8 < 2) lo = hi = n % 8 ? ~0ull : 0;
    img.set_xmm(k.code.back() & 7, lo, hi);
    set_state(k, img);
    switch (n % 3) {
      case 0:
        k.regs[REG_EDI] = at(off);
        break;
      case 1:  // ES:EDI, ES based at the window
        k.code.insert(k.code.begin(), 0x26);
        k.es = segment::data(0, 0xFFFF);
        k.regs[REG_EDI] = off;
        break;
      default:  // DS:DI, the upper half of EDI ignored
        k.code.insert(k.code.begin(), 0x67);
        k.ds = segment::data(0, 0xFFFF);
        k.regs[REG_EDI] = (k.regs[REG_EDI] & 0xFFFF0000) | off;
    }
    f.add_random(k);
  }
  f.run();
}

// LDMXCSR of any value of the defined bits, and of values with a reserved
// bit set (#GP, MXCSR kept), from any alignment; STMXCSR of random states.
// Bit 17 stays clear: a processor with misaligned SSE accesses takes it as
// a mask bit of its own, which this processor does not offer.
TEST_F(sse_float, mxcsr_loads_and_stores_match_the_host) {
  family f("ldmxcsr stmxcsr");
  for (unsigned n = 0; n < 96; n++) {
    rng& g = f.random();
    bool load = n % 2 == 0;
    case_options o;
    o.memory = true;
    o.aligned = n % 3 != 0;
    test_case k = make_case({"LDMXCSR/STMXCSR", op({0x0F, 0xAE}), XMM, XMM, 4, false, load ? 2 : 3}, g, o);
    if (load) {
      uint32_t v = uint32_t(g.next() & 0xFFFF);
      if (n % 8 == 6) {
        unsigned bit = 16 + g.below(15);
        v |= 1u << (bit == 17 ? 31 : bit);
      }
      k.poke(k.memory.back().offset, v, 4);
    }
    f.add_random(k);
  }
  f.run();
}

// The MXCSR that LDMXCSR loads governs the next instruction: its rounding,
// DAZ, FTZ and masks; flags it sets stay set and raise nothing by
// themselves, their masks clear or not. STMXCSR after arithmetic stores the
// flags that the arithmetic added.
TEST_F(sse_float, mxcsr_loads_and_stores_around_arithmetic_match_the_host) {
  family f("ldmxcsr, arithmetic, stmxcsr");
  for (const fp_row& r : arith_rows())
    for (unsigned n = 0; n < 8; n++) {
      rng& g = f.random();
      test_case k = fp_case(r, g, false);
      uint32_t off = MEM_LOW + 4 * g.below((MEM_HIGH - MEM_LOW) / 4);
      if (n % 2 == 0) {
        uint32_t v = random_mxcsr(g);
        if (g.below(2)) v |= uint32_t(g.next() & 0x3F);
        k.poke(off, v, 4);
        k.code = op({0x0F, 0xAE}) + mem_operand(2, off) + k.code;
      } else {
        k.poke(off, g.next(), 4);
        k.code = k.code + op({0x0F, 0xAE}) + mem_operand(3, off);
      }
      f.add_random(k);
    }
  f.run();
}

}  // namespace
