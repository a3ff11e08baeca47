// The transcendental cores against MPFR over dense sweeps of their ranges:
// every result within one ulp of the exact value in round-to-nearest. The
// sine, cosine and tangent are compared with the functions of an argument
// reduced by the 66-bit pi/2 of the x87, which is what the instruction
// computes. The constants and series tables against their exact values.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
// after <cstdint>, for the intmax_t functions
#include <mpfr.h>

#include "fpu/fpu_trans.h"
#include "operands.h"

namespace {

constexpr mpfr_prec_t WORKING = 1024;

struct big {
  mpfr_t v;
  explicit big(mpfr_prec_t prec = WORKING) { mpfr_init2(v, prec); }
  ~big() { mpfr_clear(v); }
  big(const big&) = delete;
  big& operator=(const big&) = delete;
};

void set_fx80(mpfr_t r, fx80_t a) {
  int exp = fx80_exp(a);
  mpfr_set_uj_2exp(r, a.fraction, (exp ? exp : 1) - 0x3FFF - 63, MPFR_RNDN);
  if (fx80_sign(a)) mpfr_neg(r, r, MPFR_RNDN);
}

void set_f128(mpfr_t r, f128_t a) {
  int exp = f128_exp(a);
  uint64_t hi = (a.hi & 0x0000FFFFFFFFFFFFull) | (exp ? 0x0001000000000000ull : 0);
  mpfr_set_uj(r, hi, MPFR_RNDN);
  mpfr_mul_2ui(r, r, 64, MPFR_RNDN);
  mpfr_t lo;
  mpfr_init2(lo, 64);
  mpfr_set_uj(lo, a.lo, MPFR_RNDN);
  mpfr_add(r, r, lo, MPFR_RNDN);
  mpfr_clear(lo);
  mpfr_mul_2si(r, r, (exp ? exp : 1) - 0x3FFF - 112, MPFR_RNDN);
  if (f128_sign(a)) mpfr_neg(r, r, MPFR_RNDN);
}

// |result - exact| in units of the last place of a 64-bit significand.
double ulp_error(fx80_t result, const mpfr_t exact) {
  big r, diff;
  set_fx80(r.v, result);
  mpfr_sub(diff.v, r.v, exact, MPFR_RNDN);
  if (mpfr_zero_p(exact)) return mpfr_zero_p(r.v) ? 0 : INFINITY;
  mpfr_mul_2si(diff.v, diff.v, 64 - mpfr_get_exp(exact), MPFR_RNDN);
  return std::fabs(mpfr_get_d(diff.v, MPFR_RNDN));
}

fp_status_t transcendental_status() {
  fp_status_t s{};
  s.rounding_precision = 80;
  s.rounding_mode = ROUND_NEAREST_EVEN;
  s.exception_masks = 0x3F;
  s.nan_mode = NAN_MODE_FIRST_OPERAND;
  return s;
}

// A random value with a biased exponent in [lo, hi] and either sign.
fx80_t random_in(operand_source& src, int lo, int hi, bool allow_negative = true) {
  int exp = lo + int(src.bits(32) % uint64_t(hi - lo + 1));
  uint64_t f = src.chance(8) ? src.fraction(63) : src.bits(63);
  return pack_fx80(allow_negative && src.bits(1), exp, f | 0x8000000000000000ull);
}

struct sweep_report {
  const char* name;
  uint64_t seed;
  double worst = 0;
  fx80_t worst_x{}, worst_y{};
  void check(double err, fx80_t x, fx80_t y = {}) {
    if (err > worst) {
      worst = err;
      worst_x = x;
      worst_y = y;
    }
  }
  ~sweep_report() {
    EXPECT_LE(worst, 1.0) << name << ": worst " << worst << " ulp at x=" << hex80(worst_x)
                          << " y=" << hex80(worst_y) << " (seed 0x" << std::hex << seed << ")";
    std::printf("%s: worst error %.3f ulp at %s %s\n", name, worst, hex80(worst_x).c_str(), hex80(worst_y).c_str());
  }
};

constexpr int SWEEP = 20000;

// The 66-bit pi/2 that the reduction uses.
void set_reduction_pi_2(mpfr_t r) {
  mpfr_set_uj(r, 0xC90FDAA22168C234ull, MPFR_RNDN);
  mpfr_mul_2ui(r, r, 2, MPFR_RNDN);
  mpfr_add_ui(r, r, 3, MPFR_RNDN);
  mpfr_mul_2si(r, r, -65, MPFR_RNDN);
}

// The argument the x87 evaluates at: x reduced by its nearest multiple q of
// the 66-bit pi/2, plus q times the true pi/2.
void x87_trig_argument(mpfr_t r, fx80_t x) {
  big p66, pi2, q, t;
  set_reduction_pi_2(p66.v);
  mpfr_const_pi(pi2.v, MPFR_RNDN);
  mpfr_div_2ui(pi2.v, pi2.v, 1, MPFR_RNDN);
  set_fx80(r, x);
  mpfr_div(q.v, r, p66.v, MPFR_RNDN);
  mpfr_rint(q.v, q.v, MPFR_RNDN);
  mpfr_mul(t.v, q.v, p66.v, MPFR_RNDN);
  mpfr_sub(r, r, t.v, MPFR_RNDN);
  mpfr_mul(t.v, q.v, pi2.v, MPFR_RNDN);
  mpfr_add(r, r, t.v, MPFR_RNDN);
}

fx80_t trig_argument(operand_source& src) {
  if (src.chance(3)) {
    // next to a multiple of pi/2
    big p66, m;
    set_reduction_pi_2(p66.v);
    mpfr_mul_ui(m.v, p66.v, src.bits(int(src.bits(5)) + 1), MPFR_RNDN);
    if (mpfr_zero_p(m.v)) mpfr_set(m.v, p66.v, MPFR_RNDN);
    long e = mpfr_get_exp(m.v);
    big scaled;
    mpfr_mul_2si(scaled.v, m.v, 64 - e, MPFR_RNDN);
    uint64_t f = mpfr_get_uj(scaled.v, MPFR_RNDN) + src.bits(3) - 4;
    return pack_fx80(src.bits(1), int(e) - 1 + 0x3FFF, f | 0x8000000000000000ull);
  }
  return random_in(src, 0x3FFF - 70, 0x3FFF + 62);
}

}  // namespace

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
    int base = 0x3FFF - 40 + int(src.bits(7));
    fx80_t x = random_in(src, base - 70, base + 70);
    fx80_t y = random_in(src, base - 3, base + 3);
    if (src.chance(2)) std::swap(x, y);
    fp_status_t s = transcendental_status();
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
    fx80_t x = random_in(src, 0x3FFF - 80, 0x3FFE);
    fp_status_t s = transcendental_status();
    fx80_t r = fx80_exp2_minus_1(x, s);
    set_fx80(mx.v, x);
    mpfr_exp2(exact.v, mx.v, MPFR_RNDN);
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
      x.fraction |= 0x8000000000000000ull;
    }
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
    if ((x.exp & 0x7FFF) == 0x3FFC) x.fraction = 0x8000000000000000ull | (src.bits(63) >> 1);
    fx80_t y = src.chance(2) ? FX80_ONE : random_in(src, 0x3FFF - 30, 0x3FFF + 30);
    fp_status_t s = transcendental_status();
    fx80_t r = fx80_ylog2xp1(x, y, s);
    set_fx80(mx.v, x);
    set_fx80(my.v, y);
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
    EXPECT_EQ(hex80(r), hex80(c.result)) << "atan2(" << hex80(c.y) << ", " << hex80(c.x) << ")";
  }

  fp_status_t s = transcendental_status();
  fx80_t sine;
  ASSERT_EQ(fx80_sincos(FX80_PI, &sine, nullptr, s), 0);
  EXPECT_EQ(hex80(sine), "BFBF:8000000000000000");  // the 66-bit pi leaves -2^-64
  EXPECT_EQ(s.exception_flags & FP_EX_INEXACT, uint32_t(FP_EX_INEXACT));
  fx80_t big_arg = pack_fx80(false, 0x403E, 0x8000000000000000ull);
  EXPECT_EQ(fx80_sincos(big_arg, &sine, nullptr, s), -1);
  fx80_t t = big_arg;
  EXPECT_EQ(fx80_tan(t, s), -1);
  EXPECT_EQ(hex80(t), hex80(big_arg));

  s = transcendental_status();
  fx80_t smallest = pack_fx80(false, 0, 1), cosine;
  fx80_sincos(smallest, &sine, &cosine, s);
  EXPECT_EQ(hex80(sine), hex80(smallest));
  EXPECT_EQ(hex80(cosine), hex80(FX80_ONE));
  EXPECT_EQ(s.exception_flags, uint32_t(FP_EX_DENORMAL | FP_EX_UNDERFLOW | FP_EX_INEXACT));

  s = transcendental_status();
  EXPECT_EQ(hex80(fx80_exp2_minus_1(minus_one, s)), hex80(FX80_NEG_HALF));
  EXPECT_EQ(s.exception_flags, uint32_t(FP_EX_INEXACT));
  fx80_t one_and_half = {0xC000000000000000ull, 0x3FFF};
  EXPECT_EQ(hex80(fx80_exp2_minus_1(one_and_half, s)), hex80(one_and_half));

  s = transcendental_status();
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
  EXPECT_EQ(hex80(fx80_ylog2xp1(minus_one, one, s)), hex80(minus_one));
}

TEST(Transcendental, ConstantsAreNearest) {
  big exact, value(113);
  auto nearest_f128 = [&](const f128_t& c, std::function<void(mpfr_t)> compute) {
    compute(exact.v);
    mpfr_set(value.v, exact.v, MPFR_RNDN);  // rounded to 113 bits
    big have(113);
    set_f128(have.v, c);
    return mpfr_equal_p(have.v, value.v) != 0;
  };
  EXPECT_TRUE(nearest_f128(F128_SQRT3, [](mpfr_t r) { mpfr_sqrt_ui(r, 3, MPFR_RNDN); }));
  EXPECT_TRUE(nearest_f128(F128_LN_2, [](mpfr_t r) { mpfr_const_log2(r, MPFR_RNDN); }));
  EXPECT_TRUE(nearest_f128(F128_2_OVER_LN_2, [](mpfr_t r) {
    mpfr_const_log2(r, MPFR_RNDN);
    mpfr_ui_div(r, 2, r, MPFR_RNDN);
  }));
  for (int k = 0; k < 13; ++k)
    EXPECT_TRUE(nearest_f128(LOG_SERIES_COEFFS[k], [k](mpfr_t r) {
      mpfr_set_ui(r, 1, MPFR_RNDN);
      mpfr_div_ui(r, r, 2 * k + 1, MPFR_RNDN);
    })) << k;
  for (int k = 0; k < 19; ++k)
    EXPECT_TRUE(nearest_f128(EXP_SERIES_COEFFS[k], [k](mpfr_t r) {
      mpfr_fac_ui(r, k + 1, MPFR_RNDN);
      mpfr_ui_div(r, 1, r, MPFR_RNDN);
    })) << k;
  for (int k = 0; k < 18; ++k)
    EXPECT_TRUE(nearest_f128(ATAN_SERIES_COEFFS[k], [k](mpfr_t r) {
      mpfr_set_si(r, k % 2 ? -1 : 1, MPFR_RNDN);
      mpfr_div_ui(r, r, 2 * k + 1, MPFR_RNDN);
    })) << k;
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
