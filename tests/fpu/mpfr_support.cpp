/*
 * Converts engine values to MPFR numbers, draws operands and measures errors in ulps. A sweep
 * draws an operand, runs the engine under transcendental_status, computes the reference from the
 * same operand and passes both to ulp_error. trig_argument and x87_trig_argument share one 66-bit
 * pi/2, so the hard cases lie where the reduction cancels most.
 */
#include "mpfr_support.h"

#include <cmath>

void set_fx80(mpfr_t r, fx80_t a) {
  int exp = fx80_exp(a);
  // The fraction is an integer, hence the 63: 2^63 at exponent 0x3FFF gives 1. Exponent 0 scales
  // like 1, as denormals require.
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

double ulp_error(fx80_t result, const mpfr_t exact) {
  big r, diff;
  set_fx80(r.v, result);
  mpfr_sub(diff.v, r.v, exact, MPFR_RNDN);
  if (mpfr_zero_p(exact)) return mpfr_zero_p(r.v) ? 0 : INFINITY;
  // MPFR exponents put 1 at 0.5 * 2^1, so its ulp is 2^(1 - 64) = 2^-63.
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

fx80_t random_in(operand_source& src, int lo, int hi, bool allow_negative) {
  int exp = lo + int(src.bits(32) % uint64_t(hi - lo + 1));
  uint64_t f = src.chance(8) ? src.fraction(63) : src.bits(63);
  // The integer bit is set throughout, so no unnormal operand arises.
  return pack_fx80(allow_negative && src.bits(1), exp, f | 0x8000000000000000ull);
}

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
    // Moves up to 4 units below or 3 above the rounded multiple.
    uint64_t f = mpfr_get_uj(scaled.v, MPFR_RNDN) + src.bits(3) - 4;
    return pack_fx80(src.bits(1), int(e) - 1 + 0x3FFF, f | 0x8000000000000000ull);
  }
  return random_in(src, 0x3FFF - 70, 0x3FFF + 62);
}

