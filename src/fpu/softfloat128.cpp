// 128-bit primitives and arithmetic, conversions to and from the x87 format,
// and the partial-remainder core.
#include "fpu/softfloat128.h"

namespace {

constexpr uint128_t IMPLICIT_BIT = uint128_t(1) << 112;
// The largest 113-bit significand. Rounding it up carries into the next power of two, so
// round_pack_f128 tests for it at both ends of the exponent range.
constexpr uint128_t ALL_ONES_113 = (uint128_t(1) << 113) - 1;
constexpr uint128_t F128_QUIET_BIT = uint128_t(1) << 111;

void raise(fp_status_t& status, uint32_t flags) { status.exception_flags |= flags; }

bool f128_is_denormal(f128_t a) { return f128_exp(a) == 0 && f128_frac(a) != 0; }
bool f128_is_zero(f128_t a) { return ((a.hi << 1) | a.lo) == 0; }

f128_t f128_invalid(fp_status_t& status) {
  raise(status, FP_EX_INVALID);
  return F128_DEFAULT_NAN;
}

// The product of two 128-bit values as hi:lo.
void mul128_to_256(uint128_t a, uint128_t b, uint128_t& hi, uint128_t& lo) {
  uint128_t p00 = mul64_to_128(lo64(a), lo64(b));
  uint128_t p01 = mul64_to_128(lo64(a), hi64(b));
  uint128_t p10 = mul64_to_128(hi64(a), lo64(b));
  uint128_t p11 = mul64_to_128(hi64(a), hi64(b));
  // Three terms below 2^64 can need 66 bits, so the middle column is summed in 128 bits and its
  // carry goes into hi.
  uint128_t mid = uint128_t(hi64(p00)) + lo64(p01) + lo64(p10);
  lo = (mid << 64) | lo64(p00);
  hi = p11 + hi64(p01) + hi64(p10) + hi64(mid);
}

// A 192-bit two's-complement value as a 128-bit upper part and a low word.
struct wide192 {
  uint128_t hi;
  uint64_t lo;
};

wide192 mul128_by_64(uint128_t a, uint64_t b) {
  uint128_t low = mul64_to_128(lo64(a), b);
  // This sum cannot overflow: (2^64-1)^2 + (2^64-1) is still below 2^128.
  uint128_t high = mul64_to_128(hi64(a), b) + hi64(low);
  return {high, lo64(low)};
}

// Wraps modulo 2^192, so subtracting too large a product gives a negative value that negative192
// detects and add192 can bring back above zero.
wide192 sub192(wide192 a, wide192 b) {
  uint64_t lo = a.lo - b.lo;
  return {a.hi - b.hi - (a.lo < b.lo), lo};
}

wide192 add192(wide192 a, wide192 b) {
  uint64_t lo = a.lo + b.lo;
  return {a.hi + b.hi + (lo < a.lo), lo};
}

bool negative192(wide192 a) { return int64_t(hi64(a.hi)) < 0; }

// The x87 view of a 128-bit NaN: quiet, with the top fraction bits.
fx80_t f128_nan_to_fx80(f128_t a) {
  // Shifting by 49 keeps the top 63 of the 112 fraction bits; the constant sets the integer bit
  // and the quiet bit. A signaling NaN can't be recognised afterwards, so callers raise invalid
  // themselves.
  return pack_fx80(f128_sign(a), 0x7FFF, 0xC000000000000000ull | uint64_t(f128_frac(a) >> 49));
}

}  // namespace

// ---- primitives ---------------------------------------------------------------

f128_t round_pack_f128(bool sign, int32_t exp, uint128_t sig, uint64_t extra, fp_status_t& status) {
  bool increment = int64_t(extra) < 0;
  // The unsigned compare catches negative exponents as well as large ones, so ordinary results
  // skip both range checks.
  if (uint32_t(exp) >= 0x7FFD) {
    if (exp > 0x7FFD || (exp == 0x7FFD && sig == ALL_ONES_113 && increment)) {
      raise(status, FP_EX_OVERFLOW | FP_EX_INEXACT);
      return pack_f128(sign, 0x7FFF, 0);
    }
    if (exp < 0) {
      // Tininess is judged after rounding: at exp -1 an all-ones significand that rounds up
      // becomes the smallest normal number and is not tiny. This must be decided before the shift
      // changes sig and extra.
      bool tiny = exp < -1 || !increment || sig < ALL_ONES_113;
      shift_right_extra_jam128(sig, extra, -exp);
      exp = 0;
      if (tiny && extra) raise(status, FP_EX_UNDERFLOW);
      // The shift moved new bits into extra, so the rounding decision has to be taken again.
      increment = int64_t(extra) < 0;
    }
  }
  if (extra) raise(status, FP_EX_INEXACT);
  if (increment) {
    ++sig;
    // An exact tie has only the top bit of extra set. Clearing the low bit then picks the even
    // neighbour: 5 goes to 6 and stays, 4 goes to 5 and back to 4.
    if ((extra << 1) == 0) sig &= ~uint128_t(1);
  } else if (sig == 0) {
    // A significand that vanished must not leave a nonzero exponent behind, or zero would be
    // packed as a normal number.
    exp = 0;
  }
  return pack_f128(sign, exp, sig);
}

// Accepts a nonzero sig with its leading bit anywhere, moves that bit to 112 and adjusts exp to
// match; zero is packed directly. exp follows the convention of round_pack_f128 for a leading bit
// already at 112.
f128_t normalize_round_pack_f128(bool sign, int32_t exp, uint128_t sig, fp_status_t& status) {
  if (hi64(sig) == 0) {
    sig <<= 64;
    exp -= 64;
    if (sig == 0) return pack_f128(sign, 0, 0);
  }
  // Negative when the leading bit lies above 112. A significand from f128_sub_magnitudes with its
  // top bit at 126 gives 1 - 15 = -14, and the bits shifted out go to extra for rounding.
  int shift = clz64(hi64(sig)) - 15;
  uint64_t extra = 0;
  if (shift >= 0)
    sig <<= shift;
  else
    shift_right_extra_jam128(sig, extra, -shift);
  return round_pack_f128(sign, exp - shift, sig, extra, status);
}

// Moves the leading bit of a subnormal fraction to bit 112 and gives the exponent it would have
// with unlimited range, which may be zero or negative. frac must be nonzero. It is taken by value,
// so callers can pass the same variable as frac and sig.
void normalize_subnormal_f128(uint128_t frac, int& exp, uint128_t& sig) {
  int lz = hi64(frac) ? clz64(hi64(frac)) : 64 + clz64(lo64(frac));
  int shift = lz - 15;
  sig = frac << shift;
  exp = 1 - shift;
}

f128_t propagate_nan_f128(f128_t a, f128_t b, fp_status_t& status) {
  // The signaling state is read first, since the next step quiets both operands.
  bool a_nan = f128_is_nan(a), a_snan = f128_is_signaling_nan(a);
  bool b_nan = f128_is_nan(b), b_snan = f128_is_signaling_nan(b);
  a.hi |= 0x0000800000000000ull;
  b.hi |= 0x0000800000000000ull;
  if (a_snan || b_snan) raise(status, FP_EX_INVALID);
  if (a_snan) {
    if (!b_snan) return b_nan ? b : a;
  } else if (a_nan) {
    if (b_snan || !b_nan) return a;
  } else {
    return b;
  }
  // Both are signaling or both are quiet here. The larger significand wins, with the sign shifted
  // out; if they are equal, the operand with the lower high word, thus the positive one, is
  // returned.
  uint128_t a_bits = make128(a.hi, a.lo) << 1, b_bits = make128(b.hi, b.lo) << 1;
  if (a_bits < b_bits) return b;
  if (b_bits < a_bits) return a;
  return a.hi < b.hi ? a : b;
}

// ---- arithmetic -------------------------------------------------------------------

f128_t f128_add_magnitudes(f128_t a, f128_t b, bool sign, fp_status_t& status) {
  int a_exp = f128_exp(a), b_exp = f128_exp(b);
  uint128_t a_sig = f128_frac(a), b_sig = f128_frac(b);
  int d = a_exp - b_exp, z_exp;
  uint64_t extra = 0;
  if (d > 0) {
    if (a_exp == 0x7FFF) {
      if (a_sig) return propagate_nan_f128(a, b, status);
      return a;
    }
    // A subnormal has no implicit bit and the scale of exponent 1, not 0, so the distance is one
    // less than the field difference.
    if (b_exp == 0)
      --d;
    else
      b_sig |= IMPLICIT_BIT;
    shift_right_extra_jam128(b_sig, extra, d);
    a_sig |= IMPLICIT_BIT;
    z_exp = a_exp;
  } else if (d < 0) {
    if (b_exp == 0x7FFF) {
      if (b_sig) return propagate_nan_f128(a, b, status);
      return pack_f128(sign, 0x7FFF, 0);
    }
    if (a_exp == 0)
      ++d;
    else
      a_sig |= IMPLICIT_BIT;
    shift_right_extra_jam128(a_sig, extra, -d);
    b_sig |= IMPLICIT_BIT;
    z_exp = b_exp;
  } else {
    if (a_exp == 0x7FFF) {
      if (a_sig | b_sig) return propagate_nan_f128(a, b, status);
      return a;
    }
    uint128_t z_sig = a_sig + b_sig;
    // Two subnormals add exactly. A carry into bit 112 becomes exponent 1, which is the right
    // normal number.
    if (a_exp == 0) return pack_f128(sign, 0, z_sig);
    // Both implicit bits together make 2^113, so one right shift is always needed. For 1.0 + 1.0
    // the sum becomes 2^112 with exp 0x3FFF, which packs as 0x4000, or 2.0.
    z_sig += IMPLICIT_BIT << 1;
    shift_right_extra_jam128(z_sig, extra, 1);
    return round_pack_f128(sign, a_exp, z_sig, extra, status);
  }
  uint128_t z_sig = a_sig + b_sig;
  // Turns z_exp into the one-less form round_pack_f128 expects; a carry out of the addition puts
  // it back.
  --z_exp;
  if (z_sig >= (IMPLICIT_BIT << 1)) {
    ++z_exp;
    shift_right_extra_jam128(z_sig, extra, 1);
  }
  return round_pack_f128(sign, z_exp, z_sig, extra, status);
}

// Subtracts the smaller magnitude from the larger, flipping sign when b is larger. Fractions are
// held 14 bits higher, leaving guard bits below them so that jammed alignment bits still count in
// rounding after cancellation.
f128_t f128_sub_magnitudes(f128_t a, f128_t b, bool sign, fp_status_t& status) {
  int a_exp = f128_exp(a), b_exp = f128_exp(b);
  uint128_t a_sig = f128_frac(a) << 14, b_sig = f128_frac(b) << 14;
  constexpr uint128_t implicit = IMPLICIT_BIT << 14;
  int d = a_exp - b_exp, z_exp;
  uint128_t z_sig;
  if (d > 0) {
    if (a_exp == 0x7FFF) {
      if (a_sig) return propagate_nan_f128(a, b, status);
      return a;
    }
    if (b_exp == 0)
      --d;
    else
      b_sig |= implicit;
    b_sig = shift_right_jam128(b_sig, d);
    z_sig = (a_sig | implicit) - b_sig;
    z_exp = a_exp;
  } else if (d < 0) {
    if (b_exp == 0x7FFF) {
      if (b_sig) return propagate_nan_f128(a, b, status);
      return pack_f128(!sign, 0x7FFF, 0);
    }
    if (a_exp == 0)
      ++d;
    else
      a_sig |= implicit;
    a_sig = shift_right_jam128(a_sig, -d);
    z_sig = (b_sig | implicit) - a_sig;
    z_exp = b_exp;
    sign = !sign;
  } else {
    if (a_exp == 0x7FFF) {
      if (a_sig | b_sig) return propagate_nan_f128(a, b, status);
      return f128_invalid(status);
    }
    // Subnormals share the scale of exponent 1. With equal exponents the implicit bits cancel, so
    // they are not added.
    if (a_exp == 0) a_exp = b_exp = 1;
    if (a_sig > b_sig) {
      z_sig = a_sig - b_sig;
      z_exp = a_exp;
    } else if (a_sig < b_sig) {
      z_sig = b_sig - a_sig;
      z_exp = b_exp;
      sign = !sign;
    } else {
      return pack_f128(false, 0, 0);
    }
  }
  // The 14-bit scaling and the one-less exponent convention together make the 15.
  return normalize_round_pack_f128(sign, z_exp - 15, z_sig, status);
}

f128_t f128_mul(f128_t a, f128_t b, fp_status_t& status) {
  int a_exp = f128_exp(a), b_exp = f128_exp(b);
  uint128_t a_sig = f128_frac(a), b_sig = f128_frac(b);
  bool sign = f128_sign(a) ^ f128_sign(b);
  if (a_exp == 0x7FFF) {
    // NaNs are handled before the zero test, so NaN operands propagate and only infinity times
    // zero is invalid.
    if (a_sig || f128_is_nan(b)) return propagate_nan_f128(a, b, status);
    if (f128_is_zero(b)) return f128_invalid(status);
    if (b_exp == 0) raise(status, FP_EX_DENORMAL);
    return pack_f128(sign, 0x7FFF, 0);
  }
  if (b_exp == 0x7FFF) {
    if (b_sig) return propagate_nan_f128(a, b, status);
    if (f128_is_zero(a)) return f128_invalid(status);
    if (a_exp == 0) raise(status, FP_EX_DENORMAL);
    return pack_f128(sign, 0x7FFF, 0);
  }
  if (a_exp == 0) {
    if (a_sig == 0) {
      if (f128_is_denormal(b)) raise(status, FP_EX_DENORMAL);
      return pack_f128(sign, 0, 0);
    }
    raise(status, FP_EX_DENORMAL);
    normalize_subnormal_f128(a_sig, a_exp, a_sig);
  }
  if (b_exp == 0) {
    if (b_sig == 0) return pack_f128(sign, 0, 0);
    raise(status, FP_EX_DENORMAL);
    normalize_subnormal_f128(b_sig, b_exp, b_sig);
  }
  int z_exp = a_exp + b_exp - 0x4000;
  uint128_t hi, lo;
  // The shifts total 16, so the product of two 2^112 bits lands on bit 240, which is bit 112 of
  // hi. 1.0 * 1.0 gives hi = 2^112 with z_exp 0x3FFE; 1.5 * 1.5 reaches 2^113 or more and takes
  // the extra shift below.
  mul128_to_256((a_sig | IMPLICIT_BIT) << 1, (b_sig | IMPLICIT_BIT) << 15, hi, lo);
  // The lowest word is folded into one sticky bit, so an inexact product is not mistaken for an
  // exact one or a tie.
  uint64_t extra = hi64(lo) | (lo64(lo) != 0);
  if (hi >= (IMPLICIT_BIT << 1)) {
    shift_right_extra_jam128(hi, extra, 1);
    ++z_exp;
  }
  return round_pack_f128(sign, z_exp, hi, extra, status);
}

f128_t f128_div(f128_t a, f128_t b, fp_status_t& status) {
  int a_exp = f128_exp(a), b_exp = f128_exp(b);
  uint128_t a_sig = f128_frac(a), b_sig = f128_frac(b);
  bool sign = f128_sign(a) ^ f128_sign(b);
  if (a_exp == 0x7FFF) {
    if (a_sig) return propagate_nan_f128(a, b, status);
    if (b_exp == 0x7FFF) {
      if (b_sig) return propagate_nan_f128(a, b, status);
      return f128_invalid(status);
    }
    if (f128_is_denormal(b)) raise(status, FP_EX_DENORMAL);
    return pack_f128(sign, 0x7FFF, 0);
  }
  if (b_exp == 0x7FFF) {
    if (b_sig) return propagate_nan_f128(a, b, status);
    if (f128_is_denormal(a)) raise(status, FP_EX_DENORMAL);
    return pack_f128(sign, 0, 0);
  }
  if (b_exp == 0) {
    if (b_sig == 0) {
      // 0/0 is invalid, while a nonzero finite value over zero raises divide-by-zero and gives
      // infinity.
      if (f128_is_zero(a)) return f128_invalid(status);
      raise(status, FP_EX_DIVIDE_BY_ZERO);
      return pack_f128(sign, 0x7FFF, 0);
    }
    raise(status, FP_EX_DENORMAL);
    normalize_subnormal_f128(b_sig, b_exp, b_sig);
  }
  if (a_exp == 0) {
    if (a_sig == 0) return pack_f128(sign, 0, 0);
    raise(status, FP_EX_DENORMAL);
    normalize_subnormal_f128(a_sig, a_exp, a_sig);
  }
  int z_exp = a_exp - b_exp + 0x3FFD;
  a_sig = (a_sig | IMPLICIT_BIT) << 15;
  b_sig = (b_sig | IMPLICIT_BIT) << 15;
  // Keeps the quotient in [1/2, 1), so its leading bit falls on bit 127 of q0:q1. 1.0 / 1.0 halves
  // a_sig, and the quotient 2^127 becomes 2^112 after the final shift.
  if (b_sig <= a_sig) {
    a_sig >>= 1;
    ++z_exp;
  }
  uint64_t b_hi = hi64(b_sig);
  uint64_t q0 = estimate_div128_to_64(hi64(a_sig), lo64(a_sig), b_hi);
  wide192 rem = sub192({a_sig, 0}, mul128_by_64(b_sig, q0));
  // The estimate uses just the high word of the divisor and may be too high, so the quotient digit
  // is lowered until the remainder is no longer negative. The loop corrects downwards only.
  while (negative192(rem)) {
    --q0;
    rem = add192(rem, {b_sig >> 64, lo64(b_sig)});
  }
  // The remainder is below the divisor, so it fits its lower 128 bits.
  uint128_t r = (rem.hi << 64) | rem.lo;
  uint64_t q1 = estimate_div128_to_64(hi64(r), lo64(r), b_hi);
  // The final shift drops 15 bits of q1: the half bit and 14 sticky bits. If those 14 exceed 4, a
  // slightly high estimate cannot change the rounding, so the costly exact correction is skipped.
  if ((q1 & 0x3FFF) <= 4) {
    wide192 rem2 = sub192({r, 0}, mul128_by_64(b_sig, q1));
    while (negative192(rem2)) {
      --q1;
      rem2 = add192(rem2, {b_sig >> 64, lo64(b_sig)});
    }
    // Records a nonzero remainder as a sticky bit, keeping exact quotients distinct from inexact
    // ones.
    q1 |= (rem2.hi | rem2.lo) != 0;
  }
  uint128_t z_sig = make128(q0, q1);
  uint64_t extra = 0;
  shift_right_extra_jam128(z_sig, extra, 15);
  return round_pack_f128(sign, z_exp, z_sig, extra, status);
}

// ---- conversions ----------------------------------------------------------------

f128_t int64_to_f128(int64_t a) {
  if (a == 0) return pack_f128(false, 0, 0);
  bool sign = a < 0;
  // Negating as unsigned also works for the most negative value, whose magnitude doesn't fit
  // int64_t.
  uint64_t abs = sign ? 0 - uint64_t(a) : uint64_t(a);
  // Puts the leading bit at 112. For 1, clz64 is 63, shift is 112, and 0x406E - 112 = 0x3FFE,
  // which the leading bit raises to 0x3FFF. The conversion is exact, so no status is needed.
  int shift = clz64(abs) + 49;
  return pack_f128(sign, 0x406E - shift, uint128_t(abs) << shift);
}

f128_t fx80_to_f128(fx80_t a, fp_status_t& status) {
  // Drops the explicit integer bit, which the 128-bit format implies, and aligns the other 63 bits
  // with the top of the 112-bit fraction.
  uint128_t frac = uint128_t(a.fraction << 1) << 48;
  if (fx80_is_nan(a)) {
    if (fx80_is_signaling_nan(a)) raise(status, FP_EX_INVALID);
    frac |= F128_QUIET_BIT;
  }
  return pack_f128(fx80_sign(a), fx80_exp(a), frac);
}

fx80_t f128_to_fx80(f128_t a, fp_status_t& status) {
  int exp = f128_exp(a);
  uint128_t sig = f128_frac(a);
  bool sign = f128_sign(a);
  if (exp == 0x7FFF) {
    if (sig) {
      if (f128_is_signaling_nan(a)) raise(status, FP_EX_INVALID);
      return f128_nan_to_fx80(a);
    }
    return pack_fx80(sign, 0x7FFF, 0x8000000000000000ull);
  }
  if (exp == 0) {
    if (sig == 0) return pack_fx80(sign, 0, 0);
    raise(status, FP_EX_DENORMAL);
    normalize_subnormal_f128(sig, exp, sig);
  }
  // Moves the implicit bit to bit 127, where it becomes the x87 integer bit. That format stores it
  // explicitly, so exp is passed without the one-less adjustment.
  sig = (sig | IMPLICIT_BIT) << 15;
  return round_pack_fx80(80, sign, exp, hi64(sig), lo64(sig), status);
}

fx80_t fx80_mul_f128(fx80_t a, f128_t b, fp_status_t& status) {
  if (fx80_is_unsupported(a)) return invalid_fx80(status);
  int a_exp = fx80_exp(a), b_exp = f128_exp(b);
  uint64_t a_sig = a.fraction;
  uint128_t b_sig = f128_frac(b);
  bool sign = fx80_sign(a) ^ f128_sign(b);
  if (fx80_is_nan(a) || f128_is_nan(b)) {
    fx80_t b_nan = pack_fx80(false, 0, 0);
    if (f128_is_nan(b)) {
      // f128_nan_to_fx80 quiets b, so propagate_nan_fx80 could no longer see that it was
      // signaling.
      if (f128_is_signaling_nan(b)) raise(status, FP_EX_INVALID);
      b_nan = f128_nan_to_fx80(b);
    }
    return propagate_nan_fx80(a, b_nan, status);
  }
  if (a_exp == 0x7FFF) {
    if (f128_is_zero(b)) return invalid_fx80(status);
    if (b_exp == 0) raise(status, FP_EX_DENORMAL);
    return pack_fx80(sign, 0x7FFF, 0x8000000000000000ull);
  }
  if (b_exp == 0x7FFF) {
    if (a_exp == 0 && a_sig == 0) return invalid_fx80(status);
    if (a_exp == 0) raise(status, FP_EX_DENORMAL);
    return pack_fx80(sign, 0x7FFF, 0x8000000000000000ull);
  }
  if (a_exp == 0) {
    if (a_sig == 0) {
      if (f128_is_denormal(b)) raise(status, FP_EX_DENORMAL);
      return pack_fx80(sign, 0, 0);
    }
    raise(status, FP_EX_DENORMAL);
    normalize_subnormal_fx80(a_sig, a_exp, a_sig);
  }
  if (b_exp == 0) {
    if (b_sig == 0) return pack_fx80(sign, 0, 0);
    raise(status, FP_EX_DENORMAL);
    normalize_subnormal_f128(b_sig, b_exp, b_sig);
  }
  // Biased for a product with its top bit set; otherwise the step below shifts and decrements. 1.0
  // * 1.0 starts at 0x4000 with bit 126 leading and ends at 0x3FFF.
  int z_exp = a_exp + b_exp - 0x3FFE;
  b_sig = (b_sig | IMPLICIT_BIT) << 15;
  // The upper 128 bits of the 192-bit product; the lowest word is dropped.
  uint128_t z_sig = mul64_by_128_upper(a_sig, b_sig);
  if (!(hi64(z_sig) >> 63)) {
    z_sig <<= 1;
    --z_exp;
  }
  return round_pack_fx80(status.rounding_precision, sign, z_exp, hi64(z_sig), lo64(z_sig), status);
}

// ---- partial remainder --------------------------------------------------------------

remainder_step_t remainder_step(int n, uint64_t a, uint64_t b) {
  uint128_t dividend = uint128_t(a) << n;
  uint64_t q = estimate_div128_to_64(hi64(dividend), lo64(dividend), b);
  uint128_t rem = dividend - mul64_to_128(b, q);
  while (int64_t(hi64(rem)) < 0) {
    --q;
    rem += b;
  }
  return {q, rem};
}

// Returns -1 when the result is a NaN or invalid, 0 when the reduction is complete, and 1 when it
// is partial and must be repeated with result as the new dividend. quotient stays 0 unless the
// reduction is complete.
int fx80_remainder(fx80_t a, fx80_t b, uint32_t selector, uint64_t& quotient, fx80_t& result,
                   fp_status_t& status) {
  quotient = 0;
  if (fx80_is_unsupported(a) || fx80_is_unsupported(b)) {
    result = invalid_fx80(status);
    return -1;
  }
  int a_exp = fx80_exp(a), b_exp = fx80_exp(b);
  uint64_t a_sig = a.fraction, b_sig = b.fraction;
  bool sign = fx80_sign(a);
  // The dividend as the remainder: a pseudo-denormal comes back
  // normalised, a denormal one is a tiny result (re-biased when underflow
  // is unmasked), other values unchanged.
  auto dividend_itself = [&]() {
    if (fx80_exp(a) != 0 || a.fraction == 0) return a;
    int e;
    uint64_t s;
    normalize_subnormal_fx80(a.fraction, e, s);
    return round_pack_fx80(80, sign, e, s, 0, status);
  };
  if (a_exp == 0x7FFF) {
    if ((a_sig << 1) || fx80_is_nan(b)) {
      result = propagate_nan_fx80(a, b, status);
    } else {
      result = invalid_fx80(status);
    }
    return -1;
  }
  if (b_exp == 0x7FFF) {
    if (b_sig << 1) {
      result = propagate_nan_fx80(a, b, status);
      return -1;
    }
    if (fx80_is_denormal(a)) raise(status, FP_EX_DENORMAL);
    result = dividend_itself();
    return 0;
  }
  if (b_exp == 0) {
    if (b_sig == 0) {
      result = invalid_fx80(status);
      return -1;
    }
    raise(status, FP_EX_DENORMAL);
    normalize_subnormal_fx80(b_sig, b_exp, b_sig);
  }
  if (a_exp == 0) {
    if (a_sig == 0) {
      result = a;
      return 0;
    }
    raise(status, FP_EX_DENORMAL);
    normalize_subnormal_fx80(a_sig, a_exp, a_sig);
  }
  int d = a_exp - b_exp;
  int z_exp, code;
  uint128_t rem;
  if (d >= 64) {
    // Reduces by 32 to 63 bits and leaves a multiple of 32 still to do: d = 100 gives n = 36, with
    // 64 left. The skipped quotient is thus a multiple of 2^32 and its low bits are unaffected.
    int n = (d & 31) | 32;
    rem = remainder_step(n, a_sig, b_sig).remainder;
    z_exp = a_exp - n;
    code = 1;
  } else {
    z_exp = b_exp;
    code = 0;
    // Here the dividend is below half the divisor, so either kind of rounding gives quotient 0 and
    // the dividend itself.
    if (d < -1) {
      result = dividend_itself();
      return 0;
    }
    if (d == -1) {
      // Aligned to the divisor's exponent, the dividend is smaller than the divisor but may exceed
      // half of it, so the nearest rounding below still has to look at it.
      rem = make128(a_sig, 0) >> 1;
    } else if (d > 0) {
      remainder_step_t step = remainder_step(d, a_sig, b_sig);
      quotient = step.quotient;
      rem = make128(lo64(step.remainder), 0);
    } else {
      rem = make128(a_sig, 0);
    }
    // Both significands are normalised, so at equal exponents the quotient is 0 or 1 and one
    // subtraction is enough.
    if (d <= 0 && b_sig <= hi64(rem)) {
      rem -= make128(b_sig, 0);
      quotient = 1;
    }
    if (selector == ROUND_NEAREST_EVEN) {
      uint128_t half = make128(b_sig, 0) >> 1;
      if (rem >= half) {
        // Past the half, or on a tie with an odd quotient, the quotient goes up and the remainder
        // changes sign. For 3 and 2, quotient 1 leaves 1, exactly half, so the result is quotient
        // 2 and remainder -1. On a tie the magnitude stays the same.
        if (rem > half || (quotient & 1)) {
          sign = !sign;
          ++quotient;
        }
        if (rem > half) rem = make128(b_sig, 0) - rem;
      }
    }
  }
  // The partial remainder is below the divisor and sits in the low word; it moves to the high word
  // to match the scale of z_exp.
  if (code == 1) rem = make128(lo64(rem), 0);
  result = normalize_round_pack_fx80(80, sign, z_exp, hi64(rem), lo64(rem), status);
  return code;
}
