// The transcendental cores against MPFR over dense sweeps of their ranges:
// every result within one ulp of the exact value in round-to-nearest. The
// sine, cosine and tangent are compared with the functions of an argument
// reduced by the 66-bit pi/2 of the x87, which is what the instruction
// computes. The constants and series tables against their exact values.
#include <gtest/gtest.h>

#include <functional>

#include "mpfr_support.h"

namespace {

constexpr int SWEEP = 20000;

}  // namespace

// One fx80_sincos call gives both results, and both are measured at the same reference argument.
// The 0 it must return means x was reduced; SpecialCases expects -1 for 2^63.
TEST(Transcendental, SineAndCosineWithinOneUlp) {
  operand_source src(sweep_seed());
  sweep_report sine{"fsin", sweep_seed()}, cosine{"fcos", sweep_seed()};
  big arg, exact;
  for (int i = 0; i < SWEEP; ++i) {
    fx80_t x = trig_argument(src);
    fp_status_t s = transcendental_status();
    fx80_t sin_x, cos_x;
    ASSERT_EQ(fx80_sincos(x, &sin_x, &cos_x, s), 0) << hex80(x);
    x87_trig_argument(arg.v, x);
    mpfr_sin(exact.v, arg.v, MPFR_RNDN);
    sine.check(ulp_error(sin_x, exact.v), x);
    mpfr_cos(exact.v, arg.v, MPFR_RNDN);
    cosine.check(ulp_error(cos_x, exact.v), x);
  }
}

TEST(Transcendental, TangentWithinOneUlp) {
  operand_source src(sweep_seed());
  sweep_report tangent{"fptan", sweep_seed()};
  big arg, exact;
  for (int i = 0; i < SWEEP; ++i) {
    fx80_t x = trig_argument(src);
    // fx80_tan overwrites its operand with the result, so it gets a copy and x stays intact for
    // the reference and the report.
    fx80_t t = x;
    fp_status_t s = transcendental_status();
    ASSERT_EQ(fx80_tan(t, s), 0) << hex80(x);
    x87_trig_argument(arg.v, x);
    mpfr_tan(exact.v, arg.v, MPFR_RNDN);
    tangent.check(ulp_error(t, exact.v), x);
  }
}

TEST(Transcendental, ArctangentWithinOneUlp) {
  operand_source src(sweep_seed());
  sweep_report report{"fpatan", sweep_seed()};
  big mx, my, exact;
  for (int i = 0; i < SWEEP; ++i) {
    // y stays within 3 binades of base and x within 70, so y/x runs from tiny to huge while the
    // common scale moves too. With base 0x3FFF, x has exponents 0x3FB9 to 0x4045 and y 0x3FFC to
    // 0x4002.
    int base = 0x3FFF - 40 + int(src.bits(7));
    fx80_t x = random_in(src, base - 70, base + 70);
    fx80_t y = random_in(src, base - 3, base + 3);
    if (src.chance(2)) std::swap(x, y);
    fp_status_t s = transcendental_status();
    // x comes first here but second in mpfr_atan2 below; both calls mean the angle of the point
    // (x, y).
    fx80_t r = fx80_atan(x, y, s);
    set_fx80(mx.v, x);
    set_fx80(my.v, y);
    mpfr_atan2(exact.v, my.v, mx.v, MPFR_RNDN);
    report.check(ulp_error(r, exact.v), x, y);
  }
}

TEST(Transcendental, Exp2Minus1WithinOneUlp) {
  operand_source src(sweep_seed());
  sweep_report report{"f2xm1", sweep_seed()};
  big mx, exact;
  for (int i = 0; i < SWEEP; ++i) {
    // A top exponent of 0x3FFE keeps |x| below 1, inside the range of the instruction.
    fx80_t x = random_in(src, 0x3FFF - 80, 0x3FFE);
    fp_status_t s = transcendental_status();
    fx80_t r = fx80_exp2_minus_1(x, s);
    set_fx80(mx.v, x);
    mpfr_exp2(exact.v, mx.v, MPFR_RNDN);
    // For x near 2^-80 the power is 1 plus about 2^-80, so this subtraction cancels some 80
    // leading bits. The precision of big has to cover them on top of the 64 bits being checked.
    mpfr_sub_ui(exact.v, exact.v, 1, MPFR_RNDN);
    report.check(ulp_error(r, exact.v), x);
  }
}

TEST(Transcendental, YLog2XWithinOneUlp) {
  operand_source src(sweep_seed());
  sweep_report report{"fyl2x", sweep_seed()};
  big mx, my, exact;
  for (int i = 0; i < SWEEP; ++i) {
    fx80_t x = random_in(src, 0x3FFF - 200, 0x3FFF + 200, false);
    if (src.chance(3)) {  // next to 1 or to the reduction's boundaries
      x = pack_fx80(false, 0x3FFE + int(src.bits(1)),
                    src.pick({0x8000000000000000ull, 0xFFFFFFFFFFFFFFFFull, 0xB504F333F9DE6484ull}) +
                        src.bits(20) - (1 << 19));
      // The offset of -2^19 to 2^19 - 1 can clear the integer bit: 0x8000000000000000 - 1 is
      // 0x7FFFFFFFFFFFFFFF, and setting the bit again gives the normal significand
      // 0xFFFFFFFFFFFFFFFF.
      x.fraction |= 0x8000000000000000ull;
    }
    // With y = 1 the product is exact, so the error measured is that of the logarithm alone.
    fx80_t y = src.chance(2) ? FX80_ONE : random_in(src, 0x3FFF - 30, 0x3FFF + 30);
    fp_status_t s = transcendental_status();
    fx80_t r = fx80_ylog2x(x, y, s);
    set_fx80(mx.v, x);
    set_fx80(my.v, y);
    mpfr_log2(exact.v, mx.v, MPFR_RNDN);
    mpfr_mul(exact.v, exact.v, my.v, MPFR_RNDN);
    report.check(ulp_error(r, exact.v), x, y);
  }
}

TEST(Transcendental, YLog2XPlus1WithinOneUlp) {
  operand_source src(sweep_seed());
  sweep_report report{"fyl2xp1", sweep_seed()};
  big mx, my, exact;
  for (int i = 0; i < SWEEP; ++i) {
    // |x| below 1 - sqrt(2)/2, the instruction's range
    fx80_t x = random_in(src, 0x3FFF - 90, 0x3FFC);
    // In the top binade bit 62 is kept clear, so the significand is below 1.5 and |x| below 1.5/8
    // = 0.1875, under the limit of about 0.2929. The mask drops the sign, so negative x is treated
    // alike.
    if ((x.exp & 0x7FFF) == 0x3FFC) x.fraction = 0x8000000000000000ull | (src.bits(63) >> 1);
    fx80_t y = src.chance(2) ? FX80_ONE : random_in(src, 0x3FFF - 30, 0x3FFF + 30);
    fp_status_t s = transcendental_status();
    fx80_t r = fx80_ylog2xp1(x, y, s);
    set_fx80(mx.v, x);
    set_fx80(my.v, y);
    // log2p1 avoids forming 1 + x as a separate rounded step, which would lose the low digits of a
    // tiny x.
    mpfr_log2p1(exact.v, mx.v, MPFR_RNDN);
    mpfr_mul(exact.v, exact.v, my.v, MPFR_RNDN);
    report.check(ulp_error(r, exact.v), x, y);
  }
}

// Results the instructions give exactly.
TEST(Transcendental, SpecialCases) {
  fx80_t pos_zero = pack_fx80(false, 0, 0), neg_zero = pack_fx80(true, 0, 0);
  fx80_t one = FX80_ONE, minus_one = FX80_NEG_ONE;
  fx80_t inf = pack_fx80(false, 0x7FFF, 0x8000000000000000ull);
  fx80_t minus_inf = pack_fx80(true, 0x7FFF, 0x8000000000000000ull);
  fx80_t pi_4 = {0xC90FDAA22168C235ull, 0x3FFE}, three_pi_4 = {0x96CBE3F9990E91A8ull, 0x4000};
  fx80_t pi = FX80_PI;
  struct atan_case {
    fx80_t x, y, result;
  };
  // Rows are x, y, result. The signs choose the quadrant even for zeros and infinities: y = +0
  // gives pi when x is -0, while y = -0 gives -0 when x is +0. 0xBFFE is 0x3FFE with the sign bit
  // set, so that row expects -pi/4.
  const atan_case atan_cases[] = {
      {minus_one, one, three_pi_4},
      {one, minus_one, {pi_4.fraction, 0xBFFE}},
      {neg_zero, pos_zero, pi},
      {pos_zero, neg_zero, neg_zero},
      {minus_inf, inf, three_pi_4},
      {inf, inf, pi_4},
      {inf, minus_one, neg_zero},
  };
  for (const atan_case& c : atan_cases) {
    fp_status_t s = transcendental_status();
    fx80_t r = fx80_atan(c.x, c.y, s);
    // Comparing the hex text checks every bit, so -0 does not pass for +0.
    EXPECT_EQ(hex80(r), hex80(c.result)) << "atan2(" << hex80(c.y) << ", " << hex80(c.x) << ")";
  }

  fp_status_t s = transcendental_status();
  fx80_t sine;
  // In units of 2^-64, FX80_PI is 4 * 0xC90FDAA22168C235 and the 66-bit pi is 4 *
  // 0xC90FDAA22168C234 + 3. The remainder is 1 unit, and the sine just past pi is its negative.
  // The cosine is not wanted, hence the null pointer.
  ASSERT_EQ(fx80_sincos(FX80_PI, &sine, nullptr, s), 0);
  EXPECT_EQ(hex80(sine), "BFBF:8000000000000000");  // the 66-bit pi leaves -2^-64
  EXPECT_EQ(s.exception_flags & FP_EX_INEXACT, uint32_t(FP_EX_INEXACT));
  // 2^63 is too large to reduce: both functions answer -1, and fx80_tan must leave its operand as
  // it was.
  fx80_t big_arg = pack_fx80(false, 0x403E, 0x8000000000000000ull);
  EXPECT_EQ(fx80_sincos(big_arg, &sine, nullptr, s), -1);
  fx80_t t = big_arg;
  EXPECT_EQ(fx80_tan(t, s), -1);
  EXPECT_EQ(hex80(t), hex80(big_arg));

  // The flags are compared as a whole below, so s starts afresh; it still holds inexact from the
  // sine of pi.
  s = transcendental_status();
  fx80_t smallest = pack_fx80(false, 0, 1), cosine;
  fx80_sincos(smallest, &sine, &cosine, s);
  EXPECT_EQ(hex80(sine), hex80(smallest));
  EXPECT_EQ(hex80(cosine), hex80(FX80_ONE));
  EXPECT_EQ(s.exception_flags, uint32_t(FP_EX_DENORMAL | FP_EX_UNDERFLOW | FP_EX_INEXACT));

  s = transcendental_status();
  // 2^-1 - 1 is exactly -0.5, yet the inexact flag is expected.
  EXPECT_EQ(hex80(fx80_exp2_minus_1(minus_one, s)), hex80(FX80_NEG_HALF));
  EXPECT_EQ(s.exception_flags, uint32_t(FP_EX_INEXACT));
  fx80_t one_and_half = {0xC000000000000000ull, 0x3FFF};
  // 1.5 is above the instruction's range and must come back unchanged.
  EXPECT_EQ(hex80(fx80_exp2_minus_1(one_and_half, s)), hex80(one_and_half));

  s = transcendental_status();
  // log2 1 is +0, and multiplying by -1 turns it into -0 without raising a flag.
  EXPECT_EQ(hex80(fx80_ylog2x(one, minus_one, s)), hex80(neg_zero));
  EXPECT_EQ(s.exception_flags, 0u);
  EXPECT_EQ(hex80(fx80_ylog2x(pack_fx80(false, 0x4002, 0x8000000000000000ull), one, s)),
            hex80(pack_fx80(false, 0x4000, 0xC000000000000000ull)));  // log2 8 = 3
  s = transcendental_status();
  fx80_ylog2x(pos_zero, one, s);
  EXPECT_EQ(s.exception_flags, uint32_t(FP_EX_DIVIDE_BY_ZERO));
  s = transcendental_status();
  EXPECT_EQ(hex80(fx80_ylog2x(minus_one, one, s)), hex80(FX80_DEFAULT_NAN));
  EXPECT_EQ(s.exception_flags, uint32_t(FP_EX_INVALID));
  s = transcendental_status();
  // x = -1 is below the range used in the sweep; the expected result equals x, not an infinity or
  // a NaN.
  EXPECT_EQ(hex80(fx80_ylog2xp1(minus_one, one, s)), hex80(minus_one));
}

TEST(Transcendental, ConstantsAreNearest) {
  big exact, value(113);
  // Computes the constant in exact at the default precision of big, then rounds to the 113 bits of
  // an f128_t significand. An mpfr_t parameter is passed as a pointer, so compute writes into the
  // captured exact, which each call overwrites.
  auto nearest_f128 = [&](const f128_t& c, std::function<void(mpfr_t)> compute) {
    compute(exact.v);
    mpfr_set(value.v, exact.v, MPFR_RNDN);  // rounded to 113 bits
    big have(113);
    set_f128(have.v, c);
    return mpfr_equal_p(have.v, value.v) != 0;
  };
  EXPECT_TRUE(nearest_f128(F128_SQRT3, [](mpfr_t r) { mpfr_sqrt_ui(r, 3, MPFR_RNDN); }));
  // Despite its name, mpfr_const_log2 gives the natural logarithm of 2.
  EXPECT_TRUE(nearest_f128(F128_LN_2, [](mpfr_t r) { mpfr_const_log2(r, MPFR_RNDN); }));
  EXPECT_TRUE(nearest_f128(F128_2_OVER_LN_2, [](mpfr_t r) {
    mpfr_const_log2(r, MPFR_RNDN);
    mpfr_ui_div(r, 2, r, MPFR_RNDN);
  }));
  // 1/(2k + 1), all positive: 1, 1/3, 1/5, down to 1/25.
  for (int k = 0; k < 13; ++k)
    EXPECT_TRUE(nearest_f128(LOG_SERIES_COEFFS[k], [k](mpfr_t r) {
      mpfr_set_ui(r, 1, MPFR_RNDN);
      mpfr_div_ui(r, r, 2 * k + 1, MPFR_RNDN);
    })) << k;
  // 1/(k + 1)!, starting at 1/1! because the series of e^x - 1 has no constant term.
  for (int k = 0; k < 19; ++k)
    EXPECT_TRUE(nearest_f128(EXP_SERIES_COEFFS[k], [k](mpfr_t r) {
      mpfr_fac_ui(r, k + 1, MPFR_RNDN);
      mpfr_ui_div(r, 1, r, MPFR_RNDN);
    })) << k;
  // The odd reciprocals again, with alternating signs: 1, -1/3, 1/5, down to -1/35.
  for (int k = 0; k < 18; ++k)
    EXPECT_TRUE(nearest_f128(ATAN_SERIES_COEFFS[k], [k](mpfr_t r) {
      mpfr_set_si(r, k % 2 ? -1 : 1, MPFR_RNDN);
      mpfr_div_ui(r, r, 2 * k + 1, MPFR_RNDN);
    })) << k;
  // Sine uses the odd factorials and cosine the even ones, signs alternating: -1/3! and -1/2! at k
  // = 1.
  for (int k = 0; k < 11; ++k) {
    EXPECT_TRUE(nearest_f128(SIN_SERIES_COEFFS[k], [k](mpfr_t r) {
      mpfr_fac_ui(r, 2 * k + 1, MPFR_RNDN);
      mpfr_si_div(r, k % 2 ? -1 : 1, r, MPFR_RNDN);
    })) << k;
    EXPECT_TRUE(nearest_f128(COS_SERIES_COEFFS[k], [k](mpfr_t r) {
      mpfr_fac_ui(r, 2 * k, MPFR_RNDN);
      mpfr_si_div(r, k % 2 ? -1 : 1, r, MPFR_RNDN);
    })) << k;
  }

  // The same check at 64 bits, the significand length of an fx80_t.
  auto nearest_fx80 = [&](fx80_t c, std::function<void(mpfr_t)> compute) {
    compute(exact.v);
    big rounded(64), have(64);
    mpfr_set(rounded.v, exact.v, MPFR_RNDN);
    set_fx80(have.v, c);
    return mpfr_equal_p(have.v, rounded.v) != 0;
  };
  EXPECT_TRUE(nearest_fx80(FX80_PI, [](mpfr_t r) { mpfr_const_pi(r, MPFR_RNDN); }));
  EXPECT_TRUE(nearest_fx80(FX80_LN_2, [](mpfr_t r) { mpfr_const_log2(r, MPFR_RNDN); }));
  EXPECT_TRUE(nearest_fx80(FX80_LOG2_E, [](mpfr_t r) {
    mpfr_const_log2(r, MPFR_RNDN);
    mpfr_ui_div(r, 1, r, MPFR_RNDN);
  }));
  EXPECT_TRUE(nearest_fx80(FX80_LOG2_10, [](mpfr_t r) {
    mpfr_set_ui(r, 10, MPFR_RNDN);
    mpfr_log2(r, r, MPFR_RNDN);
  }));
  EXPECT_TRUE(nearest_fx80(FX80_LOG10_2, [](mpfr_t r) {
    mpfr_set_ui(r, 2, MPFR_RNDN);
    mpfr_log10(r, r, MPFR_RNDN);
  }));
}
