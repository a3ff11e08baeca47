// The 128-bit arithmetic against the compiler's __float128 (libgcc's
// software quad precision, which rounds to nearest even and detects
// tininess after rounding, as the engine does), and the conversions
// between the x87 and the 128-bit formats.
//
// Not compared with the host: the denormal flag, which libgcc raises for
// additions too, and the choice between two NaN operands, where libgcc
// keeps the larger fraction without regard to which NaN is signalling.
#include <gtest/gtest.h>

#include <cfenv>
#include <cstring>

#include "fpu/softfloat128.h"
#include "operands.h"

namespace {

__extension__ typedef __float128 quad;

quad to_quad(f128_t a) {
  quad q;
  std::memcpy(&q, &a, sizeof q);
  return q;
}

f128_t from_quad(quad q) {
  f128_t a;
  std::memcpy(&a, &q, sizeof a);
  return a;
}

uint32_t host_flags() {
  int raised = std::fetestexcept(FE_ALL_EXCEPT);
  uint32_t flags = 0;
  if (raised & FE_INVALID) flags |= FP_EX_INVALID;
  if (raised & FE_DIVBYZERO) flags |= FP_EX_DIVIDE_BY_ZERO;
  if (raised & FE_OVERFLOW) flags |= FP_EX_OVERFLOW;
  if (raised & FE_UNDERFLOW) flags |= FP_EX_UNDERFLOW;
  if (raised & FE_INEXACT) flags |= FP_EX_INEXACT;
  return flags;
}

f128_t random_f128(operand_source& src) {
  int exp = src.exponent(0x7FFF, 0x3FFF);
  uint64_t hi = src.fraction(48), lo = src.fraction(64);
  if (src.chance(4)) lo = src.bits(64);
  return {lo, (src.bits(1) << 63) | (uint64_t(exp) << 48) | hi};
}

f128_t near(operand_source& src, f128_t a) {
  f128_t b = a;
  int64_t delta = int64_t(src.bits(3)) - 4;
  uint64_t before = b.lo;
  b.lo += uint64_t(delta) << src.bits(6);
  if (delta > 0 && b.lo < before) ++b.hi;
  if (src.chance(2)) b.hi ^= uint64_t(1) << 63;
  return b;
}

bool is_nan(f128_t a) { return f128_is_nan(a); }

fp_status_t nearest() {
  fp_status_t s{};
  s.rounding_precision = 80;
  s.exception_masks = 0x3F;
  s.nan_mode = NAN_MODE_FIRST_OPERAND;
  return s;
}

}  // namespace

TEST(SoftFloat128, ArithmeticMatchesFloat128) {
  uint64_t seed = sweep_seed();
  operand_source src(seed);
  int mismatches = 0;
  for (int i = 0; i < 100000; ++i) {
    f128_t a = random_f128(src);
    f128_t b = src.chance(3) ? near(src, a) : random_f128(src);
    if (is_nan(a) && is_nan(b)) continue;
    for (int op = 0; op < 4; ++op) {
      fp_status_t s = nearest();
      f128_t e;
      volatile quad qa = to_quad(a), qb = to_quad(b);
      quad q;
      std::feclearexcept(FE_ALL_EXCEPT);
      switch (op) {
        case 0: q = qa + qb; e = f128_add(a, b, s); break;
        case 1: q = qa - qb; e = f128_sub(a, b, s); break;
        case 2: q = qa * qb; e = f128_mul(a, b, s); break;
        default: q = qa / qb; e = f128_div(a, b, s); break;
      }
      uint32_t hf = host_flags();
      f128_t h = from_quad(q);
      uint32_t ef = s.exception_flags & ~uint32_t(FP_EX_DENORMAL);
      if ((e.hi != h.hi || e.lo != h.lo || ef != hf) && ++mismatches <= 10)
        ADD_FAILURE() << "op " << op << " seed 0x" << std::hex << seed << " a=" << a.hi << ":"
                      << a.lo << " b=" << b.hi << ":" << b.lo << " engine " << e.hi << ":" << e.lo
                      << " flags 0x" << ef << ", host " << h.hi << ":" << h.lo << " flags 0x" << hf;
    }
  }
  EXPECT_EQ(mismatches, 0) << "seed 0x" << std::hex << seed;
}

TEST(SoftFloat128, ConversionsMatchFloat128) {
  uint64_t seed = sweep_seed();
  operand_source src(seed);
  for (int i = 0; i < 20000; ++i) {
    int64_t v = int64_t(src.bits(int(src.bits(6)) + 1)) * (src.chance(2) ? -1 : 1);
    if (src.chance(100)) v = INT64_MIN;
    f128_t h = from_quad(quad(v));
    f128_t e = int64_to_f128(v);
    ASSERT_TRUE(e.hi == h.hi && e.lo == h.lo) << v;

    // The widening is exact and the narrowing at 80 bits gives it back.
    fx80_t x = src.fx80();
    x.fraction |= 0x8000000000000000ull;
    if ((x.exp & 0x7FFF) == 0) x.exp |= 1;
    fp_status_t s = nearest();
    f128_t wide = fx80_to_f128(x, s);
    fx80_t back = f128_to_fx80(wide, s);
    if (fx80_is_nan(x)) x.fraction |= 0x4000000000000000ull;
    ASSERT_TRUE(back.exp == x.exp && back.fraction == x.fraction)
        << std::hex << x.exp << ":" << x.fraction;
  }
}

TEST(SoftFloat128, EdgeCases) {
  fp_status_t s = nearest();
  s.rounding_mode = ROUND_DOWN;
  f128_t one = {0, 0x3FFF000000000000ull};
  f128_t z = f128_sub(one, one, s);
  EXPECT_TRUE(z.hi == 0 && z.lo == 0);  // +0 whatever the rounding mode
  s.rounding_mode = ROUND_TO_ZERO;
  f128_t third = f128_div(one, {0, 0x4000800000000000ull}, s);
  EXPECT_EQ(third.lo, 0x5555555555555555ull);  // still to nearest
  // More than 64 significant bits round at 80 bits even at precision 32.
  s = nearest();
  s.rounding_precision = 32;
  fx80_t r = f128_to_fx80({1, 0x3FFF000000000001ull}, s);
  EXPECT_EQ(r.fraction, 0x8000000000008000ull);
  EXPECT_EQ(s.exception_flags, uint32_t(FP_EX_INEXACT));
  // An x87 value times a 128-bit one: exact for 1 x 1, invalid for inf x 0.
  s = nearest();
  r = fx80_mul_f128(pack_fx80(false, 0x3FFF, 0x8000000000000000ull), one, s);
  EXPECT_TRUE(r.exp == 0x3FFF && r.fraction == 0x8000000000000000ull && s.exception_flags == 0);
  r = fx80_mul_f128(pack_fx80(false, 0x7FFF, 0x8000000000000000ull), {0, 0}, s);
  EXPECT_TRUE(r.exp == FX80_DEFAULT_NAN.exp && r.fraction == FX80_DEFAULT_NAN.fraction);
  EXPECT_EQ(s.exception_flags, uint32_t(FP_EX_INVALID));
}
