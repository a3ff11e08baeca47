// 32- and 64-bit operations and the quotient and square-root estimates.
#include "fpu/softfloat.h"

#include <type_traits>

namespace {

// Flags only accumulate: exception_flags is ORed into and not cleared by the operations here, so a
// caller wanting the flags of one operation starts from a cleared record.
void raise(fp_status_t& status, uint32_t flags) { status.exception_flags |= flags; }

// A single NaN operand: quieted, invalid when it was signalling.
template <typename T>
T quiet_nan(T a, fp_status_t& status) {
  // The test must precede the OR below, which makes a signalling NaN look quiet.
  if (fp_is_signaling_nan(a)) raise(status, FP_EX_INVALID);
  return a | fp_format<T>::quiet_bit;
}

// Corrections that estimate_sqrt32 subtracts from its linear first guess when the exponent is odd,
// picked by bits 30-27 of the significand.
constexpr uint16_t SQRT_ESTIMATE_ODD_ADJUST[16] = {4,    34,   93,   177,  285,  415,  566,  736,
                                                   924,  1128, 1349, 1585, 1835, 2098, 2374, 2663};
constexpr uint16_t SQRT_ESTIMATE_EVEN_ADJUST[16] = {2605, 2223, 1882, 1577, 1306, 1065, 854, 670,
                                                    512,  377,  265,  175,  104,  52,   18,  2};

// Rounding to an integral value is the same steps at both widths.

template <typename T>
T divide(T a, T b, fp_status_t& status) {
  using F = fp_format<T>;
  constexpr T implicit = T(1) << F::frac_bits;
  int a_exp = fp_exp(a), b_exp = fp_exp(b);
  T a_sig = fp_frac(a), b_sig = fp_frac(b);
  bool sign = fp_sign(a) ^ fp_sign(b);
  if (a_exp == F::max_exp) {
    if (a_sig) return propagate_nan(a, b, status);
    if (b_exp == F::max_exp) {
      if (b_sig) return propagate_nan(a, b, status);
      // Infinity over infinity has no value: invalid and the default NaN, whose sign is set
      // whatever the operands' signs.
      raise(status, FP_EX_INVALID);
      return fp_pack<T>(true, F::max_exp, F::quiet_bit);
    }
    if (fp_is_denormal(b)) raise(status, FP_EX_DENORMAL);
    return fp_pack<T>(sign, F::max_exp, 0);
  }
  if (b_exp == F::max_exp) {
    if (b_sig) return propagate_nan(a, b, status);
    if (fp_is_denormal(a)) raise(status, FP_EX_DENORMAL);
    return fp_pack<T>(sign, 0, 0);
  }
  // The divisor is examined before the dividend, so zero over a denormal still raises the denormal
  // flag, while a denormal over zero raises divide-by-zero alone.
  if (b_exp == 0) {
    if (b_sig == 0) {
      if ((a_exp | a_sig) == 0) {
        raise(status, FP_EX_INVALID);
        return fp_pack<T>(true, F::max_exp, F::quiet_bit);
      }
      raise(status, FP_EX_DIVIDE_BY_ZERO);
      return fp_pack<T>(sign, F::max_exp, 0);
    }
    raise(status, FP_EX_DENORMAL);
    // The fraction is passed by value, so it may also be the output. The exponent becomes 1 -
    // shift, which can be zero or negative.
    normalize_subnormal(b_sig, b_exp, b_sig);
  }
  if (a_exp == 0) {
    if (a_sig == 0) return fp_pack<T>(sign, 0, 0);
    raise(status, FP_EX_DENORMAL);
    normalize_subnormal(a_sig, a_exp, a_sig);
  }
  // The packer wants one less than the biased exponent, and the quotient may need one more step
  // below. For 1.0f / 1.0f this gives 125, the step makes it 126, and the quotient's integer bit
  // carries it to 127.
  int z_exp = a_exp - b_exp + F::bias - 2;
  a_sig = T((a_sig | implicit) << F::round_bits);
  b_sig = T((b_sig | implicit) << (F::round_bits + 1));
  // Halving the dividend when its significand is at least the divisor's keeps a_sig below b_sig,
  // so the quotient fits one word and has its leading bit at width - 2, where round_pack expects
  // it.
  if (b_sig <= a_sig + a_sig) {
    a_sig >>= 1;
    ++z_exp;
  }
  T z_sig;
  if constexpr (F::width == 32) {
    uint64_t dividend = uint64_t(a_sig) << 32;
    z_sig = uint32_t(dividend / b_sig);
    // A remainder matters only if the low six bits are zero, when the quotient looks exact or
    // halfway. Otherwise those bits already show an inexact result on the right side of the
    // midpoint.
    if ((z_sig & 0x3F) == 0) z_sig |= uint64_t(b_sig) * z_sig != dividend;
  } else {
    // the estimate is at most 2 too large: the exact remainder settles it
    // where the round bits could be affected
    z_sig = estimate_div128_to_64(a_sig, 0, b_sig);
    // With nine low bits above 2, an error of up to 2 cannot reach an exact or halfway pattern, so
    // the costly remainder is skipped.
    if ((z_sig & 0x1FF) <= 2) {
      uint128_t rem = make128(a_sig, 0) - mul64_to_128(b_sig, z_sig);
      // A negative remainder means the estimate is too large; each step down gives one divisor
      // back.
      while (int64_t(hi64(rem)) < 0) {
        --z_sig;
        rem += b_sig;
      }
      z_sig |= rem != 0;
    }
  }
  return round_pack<T>(sign, int16_t(z_exp), z_sig, status);
}

// Works directly on the encoding: large values return unchanged, magnitudes below one are chosen
// by mode, and the rest round at the unit bit.
template <typename T>
T round_to_int(T a, fp_status_t& status) {
  using F = fp_format<T>;
  constexpr T one = T(F::bias) << F::frac_bits;
  int a_exp = fp_exp(a);
  // From this exponent up no fraction bits remain, so the value is already integral; infinities
  // and NaNs land here too.
  if (a_exp >= F::bias + F::frac_bits) {
    if (fp_is_nan(a)) return quiet_nan(a, status);
    return a;
  }
  bool sign = fp_sign(a);
  if (a_exp < F::bias) {
    if (T(a << 1) == 0) return a;
    raise(status, FP_EX_INEXACT);
    switch (status.rounding_mode) {
      case ROUND_NEAREST_EVEN:
        // Strictly between 0.5 and 1 goes to one; exactly 0.5 has a zero fraction and falls
        // through to zero, the even neighbour.
        if (a_exp == F::bias - 1 && fp_frac(a)) return fp_pack<T>(sign, 0, one);
        break;
      case ROUND_DOWN:
        return sign ? T(F::top_bit | one) : 0;
      // A negative fraction rounds up to minus zero, so the sign survives.
      case ROUND_UP:
        return sign ? F::top_bit : one;
    }
    return fp_pack<T>(sign, 0, 0);
  }
  // The weight of the units bit within the encoding. A carry out of the fraction correctly bumps
  // the exponent. For 2.5f (0x40200000) it is 0x400000: adding half gives 0x40400000, a tie, and
  // clearing the odd bit leaves 0x40000000, 2.0.
  T last = T(1) << (F::bias + F::frac_bits - a_exp);
  T z = round_to_multiple(a, last, sign, status.rounding_mode);
  if (z != a) raise(status, FP_EX_INEXACT);
  return z;
}

// Every compare of both widths: NaNs decide first (invalid for any NaN when
// signalling, for a signalling NaN only when quiet), then the denormal flag,
// then the order, in which the two zeros are equal.
template <typename T>
fp_relation relation(T a, T b, bool signalling, fp_status_t& status) {
  if (fp_is_nan(a) || fp_is_nan(b)) {
    if (signalling || fp_is_signaling_nan(a) || fp_is_signaling_nan(b))
      raise(status, FP_EX_INVALID);
    return fp_unordered;
  }
  if (fp_is_denormal(a) || fp_is_denormal(b)) raise(status, FP_EX_DENORMAL);
  // Shifting out the sign of the combined bits catches +0 against -0, whose encodings differ.
  if (a == b || T((a | b) << 1) == 0) return fp_equal;
  bool a_sign = fp_sign(a);
  if (a_sign != fp_sign(b)) return a_sign ? fp_less : fp_greater;
  // Encodings of one sign order as unsigned integers, reversed for negatives: -1.0f (0xBF800000)
  // is below -2.0f (0xC0000000) as an integer, yet compares greater.
  return (a_sign ^ (a < b)) ? fp_less : fp_greater;
}

}  // namespace

// ---- 32-bit ----------------------------------------------------------------

f32_t f32_add_magnitudes(f32_t a, f32_t b, bool sign, fp_status_t& status) {
  return fp_add_magnitudes(a, b, sign, status);
}

// The sign given is that of a result where a has the larger magnitude; the shared routine flips it
// when b is larger.
f32_t f32_sub_magnitudes(f32_t a, f32_t b, bool sign, fp_status_t& status) {
  return fp_sub_magnitudes(a, b, sign, status);
}

f32_t f32_mul(f32_t a, f32_t b, fp_status_t& status) { return fp_multiply(a, b, status); }

f32_t f32_div(f32_t a, f32_t b, fp_status_t& status) { return divide(a, b, status); }

f32_t f32_sqrt(f32_t a, fp_status_t& status) {
  int a_exp = f32_exp(a);
  uint32_t a_sig = f32_frac(a);
  if (a_exp == 0xFF) {
    if (a_sig) return quiet_nan(a, status);
    if (!f32_sign(a)) return a;
    raise(status, FP_EX_INVALID);
    return F32_DEFAULT_NAN;
  }
  // Minus zero is its own root; other negatives, denormals included, are invalid before any
  // denormal flag is raised.
  if (f32_sign(a)) {
    if ((a_exp | a_sig) == 0) return a;
    raise(status, FP_EX_INVALID);
    return F32_DEFAULT_NAN;
  }
  if (a_exp == 0) {
    if (a_sig == 0) return 0;
    raise(status, FP_EX_DENORMAL);
    normalize_subnormal_f32(a_sig, a_exp, a_sig);
  }
  // The shift floors, so an odd unbiased exponent leaves a factor of two to the significand. For
  // 4.0f, (129 - 127) >> 1 is 1, giving 127, and the root's integer bit makes it 128.
  int z_exp = ((a_exp - 0x7F) >> 1) + 0x7E;
  a_sig = (a_sig | 0x00800000) << 8;
  // Adding 2 puts the estimate on the high side, because the correction loop only counts down.
  uint32_t z_sig = estimate_sqrt32(a_exp, a_sig) + 2;
  if ((z_sig & 0x7F) <= 5) {
    // The addition wrapped past 32 bits: the root lies just under two, so the largest significand
    // is packed.
    if (z_sig < 2) return round_pack_f32(false, int16_t(z_exp), 0x7FFFFFFF, status);
    // An odd biased exponent means an even power of two, so the radicand is halved to match the
    // scale of the squared root.
    a_sig >>= a_exp & 1;
    int64_t rem = int64_t((uint64_t(a_sig) << 32) - uint64_t(z_sig) * z_sig);
    while (rem < 0) {
      --z_sig;
      // With z already decremented, (z + 1)² - z² = 2z + 1 is what the remainder regains.
      rem += int64_t((uint64_t(z_sig) << 1) | 1);
    }
    z_sig |= rem != 0;
  }
  z_sig = shift_right_jam32(z_sig, 1);
  return round_pack_f32(false, int16_t(z_exp), z_sig, status);
}

f32_t f32_round_to_int(f32_t a, fp_status_t& status) { return round_to_int(a, status); }

int32_t f32_to_int32(f32_t a, fp_status_t& status) {
  int a_exp = f32_exp(a);
  uint32_t a_sig = f32_frac(a);
  if (a_exp) a_sig |= 0x00800000;
  uint64_t sig = uint64_t(a_sig) << 32;
  // Leaves the seven fraction bits that round_pack_int32 expects: 1.0f has bit 55 set, is shifted
  // by 48 and becomes 0x80. Exponents too large to shift, NaNs and infinities included, stay so
  // big that the packer reports invalid.
  int shift = 0xAF - a_exp;
  if (shift > 0) sig = shift_right_jam64(sig, shift);
  return round_pack_int32(f32_sign(a), sig, status);
}

int32_t f32_to_int32_round_to_zero(f32_t a, fp_status_t& status) {
  int a_exp = f32_exp(a);
  uint32_t a_sig = f32_frac(a);
  int shift = a_exp - 0x9E;
  if (shift >= 0) {
    // -2^31 is the one value at this magnitude that fits, and its result equals the indefinite
    // pattern, so only the flag differs.
    if (a != 0xCF000000u) raise(status, FP_EX_INVALID);
    return INT32_INDEFINITE;
  }
  if (a_exp <= 0x7E) {
    if (a_exp | a_sig) raise(status, FP_EX_INEXACT);
    return 0;
  }
  a_sig = (a_sig | 0x00800000) << 8;
  uint32_t z = a_sig >> -shift;
  // The masked count equals 32 minus the right shift, which isolates exactly the bits that were
  // dropped.
  if (a_sig << (shift & 31)) raise(status, FP_EX_INEXACT);
  return int32_t(f32_sign(a) ? 0u - z : z);
}

f64_t f32_to_f64(f32_t a, fp_status_t& status) {
  int a_exp = f32_exp(a);
  uint32_t a_sig = f32_frac(a);
  bool sign = f32_sign(a);
  if (a_exp == 0xFF) {
    if (a_sig) {
      if (f32_is_signaling_nan(a)) raise(status, FP_EX_INVALID);
      return pack_f64(sign, 0x7FF, 0x0008000000000000ull | (uint64_t(a_sig) << 29));
    }
    return pack_f64(sign, 0x7FF, 0);
  }
  if (a_exp == 0) {
    if (a_sig == 0) return pack_f64(sign, 0, 0);
    raise(status, FP_EX_DENORMAL);
    normalize_subnormal_f32(a_sig, a_exp, a_sig);
    // pack_f64 adds the significand to the exponent field, so the integer bit left by normalising
    // must go.
    a_sig &= 0x007FFFFF;
  }
  // 0x380 is the difference of the biases, 1023 - 127. Widening is exact, so nothing is rounded.
  return pack_f64(sign, a_exp + 0x380, uint64_t(a_sig) << 29);
}

f64_t int32_to_f64(int32_t a) {
  if (a == 0) return 0;
  bool sign = a < 0;
  // Negating as unsigned keeps INT32_MIN defined, giving 0x80000000.
  uint32_t abs = sign ? 0u - uint32_t(a) : uint32_t(a);
  int shift = clz32(abs) + 21;
  // The leading one sits on bit 52 and adds one to the exponent: for 1 the shift is 52, 0x432 - 52
  // is 1022, and the sum is 1023.
  return pack_f64(sign, 0x432 - shift, uint64_t(abs) << shift);
}

int f32_eq(f32_t a, f32_t b, fp_status_t& status) {
  return relation(a, b, false, status) == fp_equal;
}

int f32_lt(f32_t a, f32_t b, fp_status_t& status) {
  return relation(a, b, true, status) == fp_less;
}

int f32_le(f32_t a, f32_t b, fp_status_t& status) {
  fp_relation r = relation(a, b, true, status);
  // Both outcomes are named because fp_unordered must yield false.
  return r == fp_less || r == fp_equal;
}

int f32_unordered(f32_t a, f32_t b, fp_status_t& status) {
  return relation(a, b, false, status) == fp_unordered;
}

fp_relation f32_compare(f32_t a, f32_t b, fp_status_t& status) {
  return relation(a, b, true, status);
}

fp_relation f32_compare_quiet(f32_t a, f32_t b, fp_status_t& status) {
  return relation(a, b, false, status);
}

// Order is fixed by the predicate number used as index. Equality and unordered stay quiet for
// quiet NaNs; less and less-or-equal raise invalid.
const f32_predicate F32_COMPARE_PREDICATES[4] = {f32_eq, f32_lt, f32_le, f32_unordered};

// ---- 64-bit ----------------------------------------------------------------

f64_t f64_add_magnitudes(f64_t a, f64_t b, bool sign, fp_status_t& status) {
  return fp_add_magnitudes(a, b, sign, status);
}

f64_t f64_sub_magnitudes(f64_t a, f64_t b, bool sign, fp_status_t& status) {
  return fp_sub_magnitudes(a, b, sign, status);
}

f64_t f64_mul(f64_t a, f64_t b, fp_status_t& status) { return fp_multiply(a, b, status); }

f64_t f64_div(f64_t a, f64_t b, fp_status_t& status) { return divide(a, b, status); }

f64_t f64_sqrt(f64_t a, fp_status_t& status) {
  int a_exp = f64_exp(a);
  uint64_t a_sig = f64_frac(a);
  if (a_exp == 0x7FF) {
    if (a_sig) return quiet_nan(a, status);
    if (!f64_sign(a)) return a;
    raise(status, FP_EX_INVALID);
    return F64_DEFAULT_NAN;
  }
  if (f64_sign(a)) {
    if ((a_exp | a_sig) == 0) return a;
    raise(status, FP_EX_INVALID);
    return F64_DEFAULT_NAN;
  }
  if (a_exp == 0) {
    if (a_sig == 0) return 0;
    raise(status, FP_EX_DENORMAL);
    normalize_subnormal_f64(a_sig, a_exp, a_sig);
  }
  int z_exp = ((a_exp - 0x3FF) >> 1) + 0x3FE;
  a_sig |= 0x0010000000000000ull;
  uint64_t z_sig = estimate_sqrt32(a_exp, uint32_t(a_sig >> 21));
  a_sig <<= 9 - (a_exp & 1);
  // One Newton step, the mean of z and a / z: the quotient supplies half the root and z << 30 the
  // other half, with the leading bit at 62.
  z_sig = estimate_div128_to_64(a_sig, 0, z_sig << 32) + (z_sig << 30);
  if ((z_sig & 0x1FF) <= 5) {
    // As in f32_sqrt, the exact remainder is needed only near an exact or halfway pattern.
    uint128_t rem = make128(a_sig, 0) - mul64_to_128(z_sig, z_sig);
    while (int64_t(hi64(rem)) < 0) {
      --z_sig;
      rem += (uint128_t(z_sig) << 1) | 1;
    }
    z_sig |= rem != 0;
  }
  return round_pack_f64(false, int16_t(z_exp), z_sig, status);
}

f64_t f64_round_to_int(f64_t a, fp_status_t& status) { return round_to_int(a, status); }

int32_t f64_to_int32(f64_t a, fp_status_t& status) {
  int a_exp = f64_exp(a);
  uint64_t a_sig = f64_frac(a);
  if (a_exp) a_sig |= 0x0010000000000000ull;
  // Same seven-bit scale as f32_to_int32: 1.0 shifts bit 52 down by 45 to 0x80.
  int shift = 0x42C - a_exp;
  if (shift > 0) a_sig = shift_right_jam64(a_sig, shift);
  return round_pack_int32(f64_sign(a), a_sig, status);
}

int32_t f64_to_int32_round_to_zero(f64_t a, fp_status_t& status) {
  int a_exp = f64_exp(a);
  uint64_t a_sig = f64_frac(a);
  bool sign = f64_sign(a);
  if (a_exp > 0x41E) {
    raise(status, FP_EX_INVALID);
    return INT32_INDEFINITE;
  }
  if (a_exp < 0x3FF) {
    if (a_exp | a_sig) raise(status, FP_EX_INEXACT);
    return 0;
  }
  a_sig |= 0x0010000000000000ull;
  int shift = 0x433 - a_exp;
  uint64_t whole = a_sig >> shift;
  uint32_t z = sign ? 0u - uint32_t(whole) : uint32_t(whole);
  // Magnitudes from 2^31 up to 2^32 reach here, and a wrapped sign exposes those that do not fit.
  // -2147483648.5 truncates to INT32_MIN and passes, as inexact.
  if ((int32_t(z) < 0) != sign) {
    raise(status, FP_EX_INVALID);
    return INT32_INDEFINITE;
  }
  if ((whole << shift) != a_sig) raise(status, FP_EX_INEXACT);
  return int32_t(z);
}

f32_t f64_to_f32(f64_t a, fp_status_t& status) {
  int a_exp = f64_exp(a);
  uint64_t a_sig = f64_frac(a);
  bool sign = f64_sign(a);
  if (a_exp == 0x7FF) {
    if (a_sig) {
      if (f64_is_signaling_nan(a)) raise(status, FP_EX_INVALID);
      // The top payload bits survive, the low 29 are lost; forcing the quiet bit also keeps the
      // fraction from becoming zero, which would read as infinity.
      return (uint32_t(sign) << 31) | 0x7FC00000u | uint32_t(a_sig >> 29);
    }
    return pack_f32(sign, 0xFF, 0);
  }
  if (a_exp == 0) {
    if (a_sig == 0) return pack_f32(sign, 0, 0);
    raise(status, FP_EX_DENORMAL);
    // Normalised: with underflow unmasked, inexact goes by its significant
    // bits alone.
    normalize_subnormal(a_sig, a_exp, a_sig);
    // The integer bit is cleared here and supplied for every operand as 0x40000000 below.
    a_sig &= f64_frac(~uint64_t(0));
  }
  uint32_t z_sig = uint32_t(shift_right_jam64(a_sig, 22)) | 0x40000000;
  // 0x381 is the bias difference plus the one that the integer bit adds back: 1.0 gives 1023 - 897
  // = 126.
  return round_pack_f32(sign, int16_t(a_exp - 0x381), z_sig, status);
}

int f64_eq(f64_t a, f64_t b, fp_status_t& status) {
  return relation(a, b, false, status) == fp_equal;
}

int f64_lt(f64_t a, f64_t b, fp_status_t& status) {
  return relation(a, b, true, status) == fp_less;
}

int f64_le(f64_t a, f64_t b, fp_status_t& status) {
  fp_relation r = relation(a, b, true, status);
  return r == fp_less || r == fp_equal;
}

int f64_unordered(f64_t a, f64_t b, fp_status_t& status) {
  return relation(a, b, false, status) == fp_unordered;
}

fp_relation f64_compare(f64_t a, f64_t b, fp_status_t& status) {
  return relation(a, b, true, status);
}

fp_relation f64_compare_quiet(f64_t a, f64_t b, fp_status_t& status) {
  return relation(a, b, false, status);
}

const f64_predicate F64_COMPARE_PREDICATES[4] = {f64_eq, f64_lt, f64_le, f64_unordered};

// ---- estimates ----------------------------------------------------------------

uint64_t estimate_div128_to_64(uint64_t a0, uint64_t a1, uint64_t b) {
  // The quotient would not fit 64 bits, so it saturates.
  if (b <= a0) return ~uint64_t(0);
  uint64_t b0 = b >> 32;
  // The upper 32 quotient bits are guessed from the divisor's upper half alone, capped where the
  // guess would need a 33rd bit.
  uint64_t z = (b0 << 32) <= a0 ? 0xFFFFFFFF00000000ull : (a0 / b0) << 32;
  uint128_t rem = make128(a0, a1) - mul64_to_128(b, z);
  while (int64_t(hi64(rem)) < 0) {
    z -= uint64_t(1) << 32;
    rem += uint128_t(b) << 32;
  }
  uint64_t middle = uint64_t(rem >> 32);
  // The lower half is not corrected against the remainder, so callers that need exactness must do
  // it themselves.
  z |= (b0 << 32) <= middle ? 0xFFFFFFFFull : middle / b0;
  return z;
}

uint32_t estimate_sqrt32(int exp, uint32_t a) {
  int index = (a >> 27) & 15;
  uint32_t z;
  if (exp & 1) {
    z = 0x4000 + (a >> 17) - SQRT_ESTIMATE_ODD_ADJUST[index];
    z = ((a / z) << 14) + (z << 15);
    a >>= 1;
  } else {
    z = 0x8000 + (a >> 17) - SQRT_ESTIMATE_EVEN_ADJUST[index];
    z = a / z + z;
    // At 0x20000 the shift would lose the top bit, so the value is capped at 0x1FFFF << 15.
    z = z >= 0x20000 ? 0xFFFF8000u : z << 15;
    // The signed shift keeps bit 31 set, giving 2^31 + a / 2, close to the root near the top of
    // the range: 0xFFFF8000 yields 0xFFFFC000.
    if (z <= a) return uint32_t(int32_t(a) >> 1);
  }
  // A last Newton step in 64-bit arithmetic, which widens the estimate to 32 bits.
  return uint32_t((uint64_t(a) << 31) / z) + (z >> 1);
}
