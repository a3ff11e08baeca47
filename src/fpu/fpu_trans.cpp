// Transcendental cores: series evaluation in 128 bits, the reduction by
// pi/2 with a 66-bit pi, and the special operands of each instruction.
#include "fpu/fpu_trans.h"

// Computes the x87 transcendental functions on 80-bit operands: sine and cosine, tangent,
// arctangent, 2^x - 1, y log2 x and y log2 (x + 1). An entry point first settles unsupported
// encodings, NaNs, infinities, zeros and denormals, in an order that decides which flags are
// raised. What remains is brought into a small range, summed as a power series in binary128 and
// rounded back to 80 bits, while very small arguments bypass the series. The status argument
// carries the rounding mode in and gathers the exception flags. Sine, cosine and tangent return -1
// with nothing written when the magnitude is 2^63 or more.
const f128_t LOG_SERIES_COEFFS[13] = {
    {0x0000000000000000ull, 0x3FFF000000000000ull},
    {0x5555555555555555ull, 0x3FFD555555555555ull},
    {0x999999999999999Aull, 0x3FFC999999999999ull},
    {0x2492492492492492ull, 0x3FFC249249249249ull},
    {0xC71C71C71C71C71Cull, 0x3FFBC71C71C71C71ull},
    {0x5D1745D1745D1746ull, 0x3FFB745D1745D174ull},
    {0x3B13B13B13B13B14ull, 0x3FFB3B13B13B13B1ull},
    {0x1111111111111111ull, 0x3FFB111111111111ull},
    {0xE1E1E1E1E1E1E1E2ull, 0x3FFAE1E1E1E1E1E1ull},
    {0x86BCA1AF286BCA1Bull, 0x3FFAAF286BCA1AF2ull},
    {0x8618618618618618ull, 0x3FFA861861861861ull},
    {0x42C8590B21642C86ull, 0x3FFA642C8590B216ull},
    {0xAE147AE147AE147Bull, 0x3FFA47AE147AE147ull},
};

// Entry n is 1/(n + 1)!, so the table is the series of (e^x - 1)/x and exp_poly supplies the
// missing factor x.
const f128_t EXP_SERIES_COEFFS[19] = {
    {0x0000000000000000ull, 0x3FFF000000000000ull},
    {0x0000000000000000ull, 0x3FFE000000000000ull},
    {0x5555555555555555ull, 0x3FFC555555555555ull},
    {0x5555555555555555ull, 0x3FFA555555555555ull},
    {0x1111111111111111ull, 0x3FF8111111111111ull},
    {0x6C16C16C16C16C17ull, 0x3FF56C16C16C16C1ull},
    {0xA01A01A01A01A01Aull, 0x3FF2A01A01A01A01ull},
    {0xA01A01A01A01A01Aull, 0x3FEFA01A01A01A01ull},
    {0x38FAAC1C88E50017ull, 0x3FEC71DE3A556C73ull},
    {0xC72EF016D3EA6679ull, 0x3FE927E4FB7789F5ull},
    {0x38FE747E4B837DC7ull, 0x3FE5AE64567F544Eull},
    {0x7B544DA987ACFE85ull, 0x3FE21EED8EFF8D89ull},
    {0x97CA38331D23AF68ull, 0x3FDE6124613A86D0ull},
    {0xD20BADF145DFA3E5ull, 0x3FDA93974A8C07C9ull},
    {0xF11D8656B0EE8CB0ull, 0x3FD6AE7F3E733B81ull},
    {0xF11D8656B0EE8CB0ull, 0x3FD2AE7F3E733B81ull},
    {0xA6B2605197771B00ull, 0x3FCE952C77030AD4ull},
    {0x77BB004886A2C2ABull, 0x3FCA6827863B97D9ull},
    {0x724CA1EC3B7B9675ull, 0x3FC62F49B4681415ull},
};

// Entry n is 1/(2n + 1) with alternating sign. The arguments reach about 0.29 in magnitude after
// the reductions in fx80_atan, which is what makes 18 terms enough.
const f128_t ATAN_SERIES_COEFFS[18] = {
    {0x0000000000000000ull, 0x3FFF000000000000ull},
    {0x5555555555555555ull, 0xBFFD555555555555ull},
    {0x999999999999999Aull, 0x3FFC999999999999ull},
    {0x2492492492492492ull, 0xBFFC249249249249ull},
    {0xC71C71C71C71C71Cull, 0x3FFBC71C71C71C71ull},
    {0x5D1745D1745D1746ull, 0xBFFB745D1745D174ull},
    {0x3B13B13B13B13B14ull, 0x3FFB3B13B13B13B1ull},
    {0x1111111111111111ull, 0xBFFB111111111111ull},
    {0xE1E1E1E1E1E1E1E2ull, 0x3FFAE1E1E1E1E1E1ull},
    {0x86BCA1AF286BCA1Bull, 0xBFFAAF286BCA1AF2ull},
    {0x8618618618618618ull, 0x3FFA861861861861ull},
    {0x42C8590B21642C86ull, 0xBFFA642C8590B216ull},
    {0xAE147AE147AE147Bull, 0x3FFA47AE147AE147ull},
    {0x84BDA12F684BDA13ull, 0xBFFA2F684BDA12F6ull},
    {0x611A7B9611A7B961ull, 0x3FFA1A7B9611A7B9ull},
    {0x4210842108421084ull, 0xBFFA084210842108ull},
    {0x7C1F07C1F07C1F08ull, 0x3FF9F07C1F07C1F0ull},
    {0xD41D41D41D41D41Dull, 0xBFF9D41D41D41D41ull},
};

// Entry n is 1/(2n + 1)! with alternating sign, used for arguments up to pi/4.
const f128_t SIN_SERIES_COEFFS[11] = {
    {0x0000000000000000ull, 0x3FFF000000000000ull},
    {0x5555555555555555ull, 0xBFFC555555555555ull},
    {0x1111111111111111ull, 0x3FF8111111111111ull},
    {0xA01A01A01A01A01Aull, 0xBFF2A01A01A01A01ull},
    {0x38FAAC1C88E50017ull, 0x3FEC71DE3A556C73ull},
    {0x38FE747E4B837DC7ull, 0xBFE5AE64567F544Eull},
    {0x97CA38331D23AF68ull, 0x3FDE6124613A86D0ull},
    {0xF11D8656B0EE8CB0ull, 0xBFD6AE7F3E733B81ull},
    {0xA6B2605197771B00ull, 0x3FCE952C77030AD4ull},
    {0x724CA1EC3B7B9675ull, 0xBFC62F49B4681415ull},
    {0x18BEF146FCEE6E45ull, 0x3FBD71B8EF6DCF57ull},
};

// Entry n is 1/(2n)! with alternating sign; unlike the sine table it has no factor of x taken out.
const f128_t COS_SERIES_COEFFS[11] = {
    {0x0000000000000000ull, 0x3FFF000000000000ull},
    {0x0000000000000000ull, 0xBFFE000000000000ull},
    {0x5555555555555555ull, 0x3FFA555555555555ull},
    {0x6C16C16C16C16C17ull, 0xBFF56C16C16C16C1ull},
    {0xA01A01A01A01A01Aull, 0x3FEFA01A01A01A01ull},
    {0xC72EF016D3EA6679ull, 0xBFE927E4FB7789F5ull},
    {0x7B544DA987ACFE85ull, 0x3FE21EED8EFF8D89ull},
    {0xD20BADF145DFA3E5ull, 0xBFDA93974A8C07C9ull},
    {0xF11D8656B0EE8CB0ull, 0x3FD2AE7F3E733B81ull},
    {0x77BB004886A2C2ABull, 0xBFCA6827863B97D9ull},
    {0x507A9CAD2BF8F0BBull, 0x3FC1E542BA402022ull},
};

namespace {

constexpr uint64_t INTEGER_BIT = 0x8000000000000000ull;
// pi/2 to 66 bits, the reduction constant of the x87.
constexpr uint128_t REDUCTION_PI_2 = (uint128_t(0xC90FDAA22168C234ull) << 64) | 0xC000000000000000ull;
// Exactly half of REDUCTION_PI_2 in the same scale, where 1.0 is 2^127. The tie test in
// trig_arg_reduce relies on the two being exact multiples.
constexpr uint128_t REDUCTION_PI_4 = (uint128_t(0x6487ED5110B4611Aull) << 64) | 0x6000000000000000ull;
// Three times the 66-bit pi/4, split into a 64-bit significand and the bits below it for rounding.
constexpr uint64_t FX80_3PI_4_SIG = 0x96CBE3F9990E91A7ull;
constexpr uint64_t FX80_3PI_4_EXTRA = 0x9000000000000000ull;
// ln 2 scaled by 2^128, whereas TINY_LOG2_E is scaled by 2^127 because it exceeds 1; the exponent
// arithmetic of the two small-argument paths differs accordingly.
constexpr uint128_t TINY_LN2 = (uint128_t(0xB17217F7D1CF79ABull) << 64) | 0xC000000000000000ull;
constexpr uint128_t TINY_LOG2_E = (uint128_t(0xB8AA3B295C17F0BBull) << 64) | 0xC000000000000000ull;
// sqrt(2) scaled by 2^63, to be compared with a significand whose integer bit is bit 63.
constexpr uint64_t SQRT_HALF_BOUND = 0xB504F333F9DE6484ull;
// Adding one at bit 48 of the high word raises the binary128 exponent by one, which doubles pi/2.
constexpr f128_t F128_PI = {F128_PI_2.lo, F128_PI_2.hi + (uint64_t(1) << 48)};

// Series lengths that keep the truncation error below 2^-70 of the result
// over each argument range.
constexpr int LOG_TERMS = 13;
// The counts must not exceed the table lengths, because eval_poly starts at table[n - 1] and has
// no other bound. Widening an argument range means recomputing them: at x = ln 2 the first dropped
// exponential term is about 2^-71.
constexpr int EXP_TERMS = 19;
constexpr int ATAN_TERMS = 18;
constexpr int TRIG_TERMS = 11;

void raise(fp_status_t& status, uint32_t flags) { status.exception_flags |= flags; }

fx80_t infinity_fx80(bool sign) { return pack_fx80(sign, 0x7FFF, INTEGER_BIT); }

// pi/4, pi/2 and pi in the status rounding mode.
fx80_t pi_multiple(bool sign, int exp, fp_status_t& status) {
  // One significand serves all three values: exp 0x3FFE gives pi/4, 0x3FFF pi/2 and 0x4000 pi. The
  // low word is three quarters of a unit in the last place, so round-to-nearest goes up.
  return round_pack_fx80(80, sign, exp, hi64(REDUCTION_PI_2), lo64(REDUCTION_PI_2), status);
}

fx80_t three_pi_4(bool sign, fp_status_t& status) {
  return round_pack_fx80(80, sign, 0x4000, FX80_3PI_4_SIG, FX80_3PI_4_EXTRA, status);
}

// A positive x87 value with the integer bit set, as a 128-bit value (exact).
f128_t fx80_fraction_to_f128(bool sign, int exp, uint64_t fraction) {
  // The shift by one drops the explicit integer bit, which binary128 leaves implicit, and the
  // shift by 48 aligns the other 63 bits with the top of the 112-bit field. A fraction without its
  // integer bit would give a wrong value.
  return pack_f128(sign, exp, uint128_t(fraction << 1) << 48);
}

f128_t atan_poly(f128_t t, fp_status_t& status) {
  return eval_odd_poly(t, ATAN_SERIES_COEFFS, ATAN_TERMS, status);
}

// e^x - 1. Multiplying by x instead of subtracting 1 from a full exponential avoids cancellation
// for small x.
f128_t exp_poly(f128_t x, fp_status_t& status) {
  return f128_mul(eval_poly(x, EXP_SERIES_COEFFS, EXP_TERMS, status), x, status);
}

// log2 x for x in [sqrt(2)/2, sqrt(2)), through artanh of (x - 1)/(x + 1).
f128_t log2_poly(f128_t x, fp_status_t& status) {
  // The argument range is symmetric for u: sqrt(2) gives about 0.172 and sqrt(2)/2 about -0.172,
  // so both ends need the same number of terms.
  f128_t u = f128_div(f128_sub(x, F128_ONE, status), f128_add(x, F128_ONE, status), status);
  f128_t series = eval_odd_poly(u, LOG_SERIES_COEFFS, LOG_TERMS, status);
  return f128_mul(series, F128_2_OVER_LN_2, status);
}

// log2 (1 + x) with u = x/(x + 2), the same quotient as in log2_poly but written without forming 1
// + x, which would discard low bits of a small x.
f128_t log2p1_poly(f128_t x, fp_status_t& status) {
  f128_t u = f128_div(x, f128_add(x, F128_TWO, status), status);
  f128_t series = eval_odd_poly(u, LOG_SERIES_COEFFS, LOG_TERMS, status);
  return f128_mul(series, F128_2_OVER_LN_2, status);
}

// log2 (m 2^k) for m in [1, 2), with m moved into [sqrt(2)/2, sqrt(2)).
f128_t log2_scaled(int64_t k, f128_t m, fp_status_t& status) {
  // The 113-bit significand cut to 64 bits, with the integer bit at bit 63.
  uint64_t top = uint64_t((f128_frac(m) | (uint128_t(1) << 112)) >> 49);
  if (top >= SQRT_HALF_BOUND) {
    // Lowers the exponent by one, halving m; k rises to compensate. For m = 1.5 and k = 0 this
    // gives log2 0.75 + 1 = -0.415 + 1 = 0.585. It also keeps an x just below 1 accurate: k goes
    // from -1 to 0 instead of cancelling against a logarithm close to 1.
    m.hi -= uint64_t(1) << 48;
    ++k;
  }
  return f128_add(log2_poly(m, status), int64_to_f128(k), status);
}

uint64_t pio2_quotient(uint128_t a) {
  // Dividing by only the upper word of pi/2 can make the quotient too large, which pio2_subtract
  // corrects. With d at most 62 the upper word of the dividend is below the divisor, so the
  // quotient fits in 64 bits.
  return estimate_div128_to_64(hi64(a), lo64(a), hi64(REDUCTION_PI_2));
}

// (F << d) reduced by the quotient's multiple of pi/2; the quotient is
// returned and the reduced 128-bit significand left in sig.
uint64_t pio2_subtract(int d, uint64_t fraction, uint128_t& sig) {
  // With 64 zero bits appended, the dividend is the argument in the scale of REDUCTION_PI_2, so
  // the remainder comes out with 1.0 at 2^127.
  uint128_t dividend = uint128_t(fraction) << d;
  uint64_t q = pio2_quotient(dividend);
  // remainder = dividend:0 - q * REDUCTION_PI_2, as a 128-bit upper part and a low word
  uint128_t low = mul64_to_128(q, lo64(REDUCTION_PI_2));
  uint128_t high = mul64_to_128(q, hi64(REDUCTION_PI_2)) + hi64(low);
  uint64_t rem_lo = 0 - lo64(low);
  // Takes the borrow out of the low word when the product has a nonzero low part.
  uint128_t rem_hi = dividend - high - (lo64(low) != 0);
  // A set top bit means the estimate was too large: take one off q and add pi/2 back across all
  // three words until the remainder is no longer negative.
  while (int64_t(hi64(rem_hi)) < 0) {
    --q;
    uint64_t sum = rem_lo + lo64(REDUCTION_PI_2);
    rem_hi += uint128_t(hi64(REDUCTION_PI_2)) + (sum < rem_lo);
    rem_lo = sum;
  }
  // The remainder is below pi/2, hence below 2, so it fits in the low 128 bits and the uppermost
  // word can be dropped.
  sig = make128(lo64(rem_hi), rem_lo);
  return q;
}

// Reduces sig (exponent 0x3FFF + d) to [0, pi/4] around the nearest
// multiple of pi/2, flipping sign when the reduced value points the other
// way; returns the quadrant.
uint64_t trig_arg_reduce(int d, uint128_t& sig, bool& sign) {
  uint64_t q = 0;
  // Arguments in [0.5, 1) are shifted to the scale of the pi constants. The low word is still
  // zero, so no bit is lost.
  if (d == -1) {
    sig >>= 1;
    d = 0;
  }
  // Above 2 a division is needed; in [1, 2) pi/2 fits at most once and a single subtraction does.
  if (d > 0) {
    q = pio2_subtract(d, hi64(sig), sig);
  } else if (sig >= REDUCTION_PI_2) {
    // all 66 bits of pi/2, as for the larger arguments
    sig -= REDUCTION_PI_2;
    q = 1;
  }
  // Beyond pi/4 the next multiple is nearer, so the remainder is measured back from it: 1.0
  // becomes q = 1, sign flipped and pi/2 - 1.0 = 0.5708. Exactly pi/4 is a tie that goes to the
  // even q, where pi/2 - sig equals sig and needs no change.
  if (sig >= REDUCTION_PI_4) {
    bool above = sig > REDUCTION_PI_4;
    if (above || (q & 1)) {
      sign = !sign;
      ++q;
    }
    if (above) sig = REDUCTION_PI_2 - sig;
  }
  return q & 3;
}

// sin (r + q pi/2), with r's direction in neg. Successive q give sin r, cos r, -sin r and -cos r;
// cosine is even, so the direction is dropped for odd q. Only the low two bits of q count, so
// callers may pass a wrapped negative or q + 1.
fx80_t sincos_poly(bool neg, f128_t r, uint64_t q, fp_status_t& status) {
  f128_t value;
  if (q & 1) {
    value = eval_even_poly(r, COS_SERIES_COEFFS, TRIG_TERMS, status);
    neg = false;
  } else {
    value = eval_odd_poly(r, SIN_SERIES_COEFFS, TRIG_TERMS, status);
  }
  fx80_t result = f128_to_fx80(value, status);
  if (q & 2) neg = !neg;
  if (neg) result.exp ^= 0x8000;
  return result;
}

// Filled only when reduce_trig_argument returns 0. The quadrant is counted on the magnitude, while
// sign already includes the argument's own sign: 1.0 gives r = 0.5708, q = 1 and sign set.
struct trig_reduction {
  f128_t r;    // the reduced argument's magnitude
  uint64_t q;  // the quadrant
  bool sign;   // the reduced argument's direction
};

// 0 with the reduced argument, 1 for an argument too small to reduce, -1
// for one beyond the reduction's range (no flag raised).
// sin x, cos x or tan x of an x so small that x^2 is far below the last
// place of 1: x (or 1) moved by the rounding mode toward the true value,
// which lies just below it in magnitude (sine and cosine) or just above
// (tangent).
fx80_t tiny_trig_result(bool sign, int exp, uint64_t sig, bool below, fp_status_t& status) {
  // Feeds the rounding a value a hair below sig: one less, with all lower bits set. Nearest
  // returns sig itself, while truncation gives its predecessor. Normalization is needed because
  // INTEGER_BIT - 1 loses its top bit, as happens for a cosine just under 1.
  if (below) return normalize_round_pack_fx80(80, sign, exp, sig - 1, ~uint64_t(0), status);
  return round_pack_fx80(80, sign, exp, sig, 1, status);
}

int reduce_trig_argument(int exp, uint64_t fraction, bool sign, trig_reduction& out,
                         fp_status_t& status) {
  int d = exp - 0x3FFF;
  // Tested before any flag is raised, so the caller sees an untouched status and output.
  if (d >= 63) return -1;
  raise(status, FP_EX_INEXACT);
  // Below 2^-67 the relative error of x for sin x or tan x, and of 1 for cos x, is under 2^-134,
  // so only the rounding direction matters.
  if (d <= -68) return 1;
  uint128_t sig = make128(fraction, 0);
  out.sign = sign;
  out.q = 0;
  // Below 0.5 the argument is already under pi/4 and keeps its own exponent; otherwise sig comes
  // back in the scale of 1.0 and exp must follow.
  if (d >= -1) {
    out.q = trig_arg_reduce(d, sig, out.sign);
    exp = 0x3FFF;
  }
  // Subtraction can leave many leading zeros, but never zero: the reduction constant has 66
  // significant bits and is odd in the last, so no 64-bit fraction is a multiple of it. fx80_tan
  // can therefore divide by sin r.
  out.r = normalize_round_pack_f128(false, exp - 16, sig, status);
  return 0;
}

}  // namespace

// ---- series --------------------------------------------------------------------

f128_t eval_poly(f128_t x, const f128_t* table, int n, fp_status_t& status) {
  // Splits the sum into even and odd powers, each run by Horner's rule in x^2. For n = 13,
  // chain(12) takes entries 12, 10, ..., 0 and chain(11) takes 11, 9, ..., 1 and then a factor x.
  // n must be at least 2, or chain(n - 2) would index before the table.
  f128_t x2 = f128_mul(x, x, status);
  // The terms from table[i] down by twos, Horner's rule in x^2.
  auto chain = [&](int i) {
    f128_t r = table[i];
    while (i >= 2) {
      r = f128_mul(r, x2, status);
      i -= 2;
      r = f128_add(r, table[i], status);
    }
    if (i == 1) r = f128_mul(r, x, status);
    return r;
  };
  f128_t r1 = chain(n - 1);
  return f128_add(r1, chain(n - 2), status);
}

// Passes x^2 as the variable, so table[k] is the coefficient of x^(2k).
f128_t eval_even_poly(f128_t x, const f128_t* table, int n, fp_status_t& status) {
  return eval_poly(f128_mul(x, x, status), table, n, status);
}

f128_t eval_odd_poly(f128_t x, const f128_t* table, int n, fp_status_t& status) {
  return f128_mul(x, eval_even_poly(x, table, n, status), status);
}

// ---- sine, cosine, tangent -----------------------------------------------------------

int fx80_sincos(fx80_t a, fx80_t* sine, fx80_t* cosine, fp_status_t& status) {
  // Either output pointer may be null when only one result is wanted.
  auto put = [&](fx80_t s, fx80_t c) {
    if (sine) *sine = s;
    if (cosine) *cosine = c;
  };
  if (fx80_is_unsupported(a)) {
    fx80_t nan = invalid_fx80(status);
    put(nan, nan);
    return 0;
  }
  int exp = fx80_exp(a);
  uint64_t fraction = a.fraction;
  bool sign = fx80_sign(a);
  if (exp == 0x7FFF) {
    // Shifting out the integer bit leaves zero only for an infinity, which has no sine or cosine
    // and is invalid.
    fx80_t nan = (fraction << 1) ? quiet_nan_fx80(a, status) : invalid_fx80(status);
    put(nan, nan);
    return 0;
  }
  if (exp == 0) {
    if (fraction == 0) {
      put(a, FX80_ONE);
      return 0;
    }
    if (!(fraction >> 63)) {
      raise(status, FP_EX_DENORMAL | FP_EX_INEXACT);
      // Only the sine is tiny here; a cosine of 1 does not underflow.
      if (sine) raise(status, FP_EX_UNDERFLOW);
      put(a, FX80_ONE);
      return 0;
    }
    raise(status, FP_EX_DENORMAL);
    exp = 1;  // a pseudo-denormal's value
  }
  trig_reduction t;
  int code = reduce_trig_argument(exp, fraction, sign, t, status);
  if (code < 0) return -1;
  if (code > 0) {
    if (sine) *sine = tiny_trig_result(sign, exp, fraction, true, status);
    if (cosine) *cosine = tiny_trig_result(false, 0x3FFF, INTEGER_BIT, true, status);
    return 0;
  }
  // The quadrant was counted on the magnitude, so a negative argument turns the other way: -1.0
  // has q = 1, negated to 3 modulo 4, and gives -cos 0.5708 = -0.8415.
  if (sign) t.q = 0 - t.q;
  if (sine) *sine = sincos_poly(t.sign, t.r, t.q, status);
  // cos x is sin (x + pi/2), one quadrant further on.
  if (cosine) *cosine = sincos_poly(t.sign, t.r, t.q + 1, status);
  return 0;
}

// Replaces a by its tangent and returns 0, or returns -1 with a unchanged when the magnitude is
// too large to reduce.
int fx80_tan(fx80_t& a, fp_status_t& status) {
  if (fx80_is_unsupported(a)) {
    a = invalid_fx80(status);
    return 0;
  }
  int exp = fx80_exp(a);
  uint64_t fraction = a.fraction;
  bool sign = fx80_sign(a);
  if (exp == 0x7FFF) {
    a = (fraction << 1) ? quiet_nan_fx80(a, status) : invalid_fx80(status);
    return 0;
  }
  if (exp == 0) {
    if (fraction == 0) return 0;
    if (!(fraction >> 63)) {
      raise(status, FP_EX_DENORMAL | FP_EX_UNDERFLOW | FP_EX_INEXACT);
      return 0;
    }
    raise(status, FP_EX_DENORMAL);
    exp = 1;
  }
  trig_reduction t;
  int code = reduce_trig_argument(exp, fraction, sign, t, status);
  if (code < 0) return -1;
  if (code > 0) {
    a = tiny_trig_result(sign, exp, fraction, false, status);
    return 0;
  }
  f128_t sin_r = eval_odd_poly(t.r, SIN_SERIES_COEFFS, TRIG_TERMS, status);
  f128_t cos_r = eval_even_poly(t.r, COS_SERIES_COEFFS, TRIG_TERMS, status);
  f128_t quotient;
  // tan (r + pi/2) is -1/tan r, so odd quadrants swap the division and flip the sign: 1.0 gives
  // cos/sin of 0.5708 = 1.557, positive. Only the parity of q matters, so it is not negated for a
  // negative argument as in fx80_sincos.
  if (t.q & 1) {
    quotient = f128_div(cos_r, sin_r, status);
    t.sign = !t.sign;
  } else {
    quotient = f128_div(sin_r, cos_r, status);
  }
  fx80_t result = f128_to_fx80(quotient, status);
  if (t.sign) result.exp ^= 0x8000;
  a = result;
  return 0;
}

// ---- arctangent ------------------------------------------------------------------------

fx80_t fx80_atan(fx80_t x, fx80_t y, fp_status_t& status) {
  // The angle of the point (x, y), from -pi to pi: the sign of y sets the sign of the result and a
  // negative x selects the left half-plane.
  if (fx80_is_unsupported(x) || fx80_is_unsupported(y)) return invalid_fx80(status);
  int x_exp = fx80_exp(x), y_exp = fx80_exp(y);
  uint64_t x_sig = x.fraction, y_sig = y.fraction;
  bool x_sign = fx80_sign(x), y_sign = fx80_sign(y);
  if (y_exp == 0x7FFF) {
    if (y_sig << 1) return propagate_nan_fx80(x, y, status);
    if (x_exp == 0x7FFF) {
      if (x_sig << 1) return propagate_nan_fx80(x, y, status);
      return x_sign ? three_pi_4(y_sign, status) : pi_multiple(y_sign, 0x3FFE, status);
    }
    if (fx80_is_denormal(x)) raise(status, FP_EX_DENORMAL);
    return pi_multiple(y_sign, 0x3FFF, status);
  }
  if (x_exp == 0x7FFF) {
    if (x_sig << 1) return propagate_nan_fx80(x, y, status);
    if (fx80_is_denormal(y)) raise(status, FP_EX_DENORMAL);
    return x_sign ? pi_multiple(y_sign, 0x4000, status) : pack_fx80(y_sign, 0, 0);
  }
  if (y_exp == 0) {
    if (y_sig == 0) {
      if (fx80_is_denormal(x)) raise(status, FP_EX_DENORMAL);
      // The sign of x counts even when x is zero, so y = 0 with x = -0 gives pi with the sign of
      // y.
      return x_sign ? pi_multiple(y_sign, 0x4000, status) : pack_fx80(y_sign, 0, 0);
    }
    raise(status, FP_EX_DENORMAL);
    normalize_subnormal_fx80(y_sig, y_exp, y_sig);
  }
  if (x_exp == 0) {
    if (x_sig == 0) return pi_multiple(y_sign, 0x3FFF, status);
    raise(status, FP_EX_DENORMAL);
    normalize_subnormal_fx80(x_sig, x_exp, x_sig);
  }
  raise(status, FP_EX_INEXACT);
  // Equal magnitudes give pi/4 or 3pi/4 directly from the constants.
  if (x_exp == y_exp && x_sig == y_sig)
    return x_sign ? three_pi_4(y_sign, status) : pi_multiple(y_sign, 0x3FFE, status);

  f128_t x128 = normalize_round_pack_f128(false, x_exp - 16, make128(x_sig, 0), status);
  f128_t y128 = normalize_round_pack_f128(false, y_exp - 16, make128(y_sig, 0), status);
  // Divides the smaller magnitude by the larger, keeping the quotient at or below 1; the
  // complement to pi/2 is taken afterwards.
  bool swap = x_exp != y_exp ? x_exp < y_exp : x_sig < y_sig;
  // Below 2^-40 the arctangent of y / x is the quotient to far less than an
  // ulp. Divided at 80 bits, a quotient below the normal range keeps every
  // bit for the re-bias of an unmasked underflow, which a denormal 128-bit
  // quotient would have lost.
  if (!x_sign && y_exp - x_exp < -41) return fx80_div(y, x, status);
  // A quotient that underflows makes the result underflow only when it is
  // the result: pi/2 or pi minus it is not tiny.
  fp_status_t quotient_status = status;
  quotient_status.exception_flags = 0;
  f128_t t = swap ? f128_div(x128, y128, quotient_status) : f128_div(y128, x128, quotient_status);
  if (swap || x_sign) quotient_status.exception_flags &= ~FP_EX_UNDERFLOW;
  status.exception_flags |= quotient_status.exception_flags;
  // For t below 2^-39 the cubic term is under 2^-79 of t, so t serves as its own arctangent.
  if (f128_exp(t) > 0x3FD7) {
    const f128_t* offset = nullptr;
    // From 0.75 up, atan t = pi/4 + atan ((t - 1)/(t + 1)), which leaves an argument between about
    // -0.143 and 0.
    if (t.hi >= 0x3FFE800000000000ull) {
      t = f128_div(f128_sub(t, F128_ONE, status), f128_add(t, F128_ONE, status), status);
      offset = &F128_PI_4;
    } else if (f128_exp(t) >= 0x3FFD) {
      // From 0.25 to 0.75 the offset is pi/6: t = 0.5 becomes (0.866 - 1)/(0.5 + 1.732) = -0.060,
      // and 0.5236 - 0.0599 = 0.4637.
      f128_t scaled = f128_sub(f128_mul(t, F128_SQRT3, status), F128_ONE, status);
      t = f128_div(scaled, f128_add(t, F128_SQRT3, status), status);
      offset = &F128_PI_6;
    }
    t = atan_poly(t, status);
    if (offset) t = f128_add(t, *offset, status);
  }
  if (swap) t = f128_sub(F128_PI_2, t, status);
  // The left half-plane: pi - t here, so that the result is rounded once.
  if (x_sign) t = f128_sub(F128_PI, t, status);
  // A tiny quotient is a denormal 128-bit value but no denormal operand.
  fp_status_t result_status = status;
  result_status.exception_flags = 0;
  fx80_t result = f128_to_fx80(t, result_status);
  status.exception_flags |= result_status.exception_flags & ~FP_EX_DENORMAL;
  if (y_sign) result.exp ^= 0x8000;
  return result;
}

// ---- 2^x - 1 --------------------------------------------------------------------------

fx80_t fx80_exp2_minus_1(fx80_t a, fp_status_t& status) {
  if (fx80_is_unsupported(a)) return invalid_fx80(status);
  int exp = fx80_exp(a);
  uint64_t sig = a.fraction;
  bool sign = fx80_sign(a);
  if (exp == 0x7FFF) {
    if (sig << 1) return quiet_nan_fx80(a, status);
    // 2^x vanishes at minus infinity, leaving -1; plus infinity is returned as it is.
    return sign ? FX80_NEG_ONE : a;
  }
  if (exp == 0) {
    if (sig == 0) return a;
    raise(status, FP_EX_DENORMAL);
    normalize_subnormal_fx80(sig, exp, sig);
  }
  raise(status, FP_EX_INEXACT);
  if (exp >= 0x3FFF) {
    // At magnitude 1 and above only -1 is worked out, as 2^-1 - 1 = -1/2; other values come back
    // unchanged.
    if (a.exp == 0xBFFF && a.fraction == INTEGER_BIT) return FX80_NEG_HALF;
    return a;
  }
  // From 2^-68 up, 2^x - 1 is computed as e^(x ln 2) - 1.
  if (exp >= 0x3FBB) {
    f128_t x = f128_mul(fx80_to_f128(a, status), F128_LN_2, status);
    return f128_to_fx80(exp_poly(x, status), status);
  }
  // 2^x - 1 is x ln 2 to within far less than an ulp here.
  uint128_t product = mul64_by_128_upper(sig, TINY_LN2);
  // ln 2 is below 1, so the product may lose its top bit: a significand of 1.0 gives 0.693,
  // renormalized to 1.386 with the exponent one lower.
  if (!(hi64(product) >> 63)) {
    product <<= 1;
    --exp;
  }
  return round_pack_fx80(80, sign, exp, hi64(product), lo64(product), status);
}

// ---- y log2 x and y log2 (x + 1) ----------------------------------------------------------

fx80_t fx80_ylog2x(fx80_t x, fx80_t y, fp_status_t& status) {
  if (fx80_is_unsupported(x) || fx80_is_unsupported(y)) return invalid_fx80(status);
  int x_exp = fx80_exp(x), y_exp = fx80_exp(y);
  uint64_t x_sig = x.fraction, y_sig = y.fraction;
  bool x_sign = fx80_sign(x), y_sign = fx80_sign(y);
  bool x_is_one = x.exp == 0x3FFF && x_sig == INTEGER_BIT;
  if (x_exp == 0x7FFF) {
    // NaNs come before the invalid cases, so a NaN in y wins even over x = minus infinity.
    if ((x_sig << 1) || fx80_is_nan(y)) return propagate_nan_fx80(x, y, status);
    if (x_sign) return invalid_fx80(status);
    if (y_exp == 0 && y_sig == 0) return invalid_fx80(status);
    if (y_exp == 0) raise(status, FP_EX_DENORMAL);
    return infinity_fx80(y_sign);
  }
  if (y_exp == 0x7FFF) {
    if (y_sig << 1) return propagate_nan_fx80(x, y, status);
    // Negative x is invalid, but -0 passes the test and is treated like +0 below.
    if (x_sign && (x_exp | x_sig)) return invalid_fx80(status);
    if (fx80_is_denormal(x)) raise(status, FP_EX_DENORMAL);
    // The logarithm is negative for x below 1, zero included, so the infinity takes the opposite
    // sign of y.
    if (x_exp < 0x3FFF) return infinity_fx80(!y_sign);
    if (x_is_one) return invalid_fx80(status);
    return infinity_fx80(y_sign);
  }
  if (x_exp == 0) {
    if (x_sig == 0) {
      if (y_exp == 0 && y_sig == 0) return invalid_fx80(status);
      raise(status, FP_EX_DIVIDE_BY_ZERO);
      return infinity_fx80(!y_sign);
    }
    // Checked before the denormal flag is raised, so a negative denormal x reports only the
    // invalid operation.
    if (x_sign) return invalid_fx80(status);
    raise(status, FP_EX_DENORMAL);
    normalize_subnormal_fx80(x_sig, x_exp, x_sig);
  }
  if (x_sign) return invalid_fx80(status);
  if (y_exp == 0) {
    if (y_sig == 0) return pack_fx80(x_exp < 0x3FFF ? !y_sign : y_sign, 0, 0);
    raise(status, FP_EX_DENORMAL);
  }
  // log2 1 is exactly zero, so this returns before the inexact flag is raised.
  if (x_is_one) return pack_fx80(y_sign, 0, 0);
  raise(status, FP_EX_INEXACT);
  f128_t l = log2_scaled(x_exp - 0x3FFF, fx80_fraction_to_f128(false, 0x3FFF, x_sig), status);
  return fx80_mul_f128(y, l, status);
}

fx80_t fx80_ylog2xp1(fx80_t x, fx80_t y, fp_status_t& status) {
  if (fx80_is_unsupported(x) || fx80_is_unsupported(y)) return invalid_fx80(status);
  int x_exp = fx80_exp(x), y_exp = fx80_exp(y);
  uint64_t x_sig = x.fraction, y_sig = y.fraction;
  bool x_sign = fx80_sign(x), y_sign = fx80_sign(y);
  if (x_exp == 0x7FFF) {
    if ((x_sig << 1) || fx80_is_nan(y)) return propagate_nan_fx80(x, y, status);
    if (x_sign) return invalid_fx80(status);
    if (y_exp == 0 && y_sig == 0) return invalid_fx80(status);
    if (y_exp == 0) raise(status, FP_EX_DENORMAL);
    return infinity_fx80(y_sign);
  }
  if (y_exp == 0x7FFF) {
    if (y_sig << 1) return propagate_nan_fx80(x, y, status);
    if (x_exp == 0 && x_sig == 0) return invalid_fx80(status);
    if (x_exp == 0) raise(status, FP_EX_DENORMAL);
    // log2 (x + 1) has the sign of x, so the product's sign is the exclusive or of both signs; the
    // zero returns below use the same rule.
    return infinity_fx80(x_sign ^ y_sign);
  }
  if (x_exp == 0) {
    if (x_sig == 0) {
      if (fx80_is_denormal(y)) raise(status, FP_EX_DENORMAL);
      return pack_fx80(x_sign ^ y_sign, 0, 0);
    }
    raise(status, FP_EX_DENORMAL);
    normalize_subnormal_fx80(x_sig, x_exp, x_sig);
  }
  if (y_exp == 0) {
    if (y_sig == 0) return pack_fx80(x_sign ^ y_sign, 0, 0);
    raise(status, FP_EX_DENORMAL);
    // y is normalized here, unlike in fx80_ylog2x, because the small-argument path multiplies the
    // raw significands.
    normalize_subnormal_fx80(y_sig, y_exp, y_sig);
  }
  raise(status, FP_EX_INEXACT);
  // At -1 and below x + 1 is not positive; x itself is returned and y plays no part.
  if (x_sign && x_exp >= 0x3FFF) return x;
  if (x_exp >= 0x3FFC) {
    // x + 1 is exact at 128 bits; rounded to 64 it would cost several ulps.
    f128_t z = f128_add(fx80_to_f128(x, status), F128_ONE, status);
    // Keeps the fraction of z but sets its exponent to that of 1, giving m in [1, 2). For x = 2, z
    // = 3 splits into k = 1 and m = 1.5, and log2_scaled returns 1.585.
    f128_t m = {z.lo, (z.hi & 0x0000FFFFFFFFFFFFull) | 0x3FFF000000000000ull};
    return fx80_mul_f128(y, log2_scaled(f128_exp(z) - 0x3FFF, m, status), status);
  }
  if (x_exp < 0x3FB9) {
    // x y / ln 2, the first-order term; the next is below an ulp.
    int exp = x_exp + 1;
    uint128_t product = mul64_by_128_upper(x_sig, TINY_LOG2_E);
    // Two significands in [1, 2) multiply to [1, 4). The exponent starts one high for products of
    // 2 or more and is taken back when the top bit is clear.
    if (!(hi64(product) >> 63)) {
      product <<= 1;
      --exp;
    }
    product = mul64_by_128_upper(y_sig, product);
    // Adds the unbiased exponent of y plus one, the same allowance for a product of 2 or more.
    exp += y_exp - 0x3FFE;
    if (!(hi64(product) >> 63)) {
      product <<= 1;
      --exp;
    }
    return round_pack_fx80(80, x_sign ^ y_sign, exp, hi64(product), lo64(product), status);
  }
  // From 2^-70 up to 1/8 the series works on x directly, so the small bits of x are not lost in x
  // + 1.
  f128_t l = log2p1_poly(fx80_fraction_to_f128(x_sign, x_exp, x_sig), status);
  return fx80_mul_f128(y, l, status);
}
