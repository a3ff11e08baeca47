// 80-bit primitives and operations.
#include "fpu/softfloat80.h"

namespace {

// The x87 format stores its leading one explicitly, so a normal significand has this bit set. The
// same pattern is the fraction of 1.0 and of infinity, and in an extension word it means exactly
// half a unit in the last place.
constexpr uint64_t INTEGER_BIT = 0x8000000000000000ull;

// Flags accumulate: this ORs them in, so a later clean step cannot erase an earlier exception.
void raise(fp_status_t& status, uint32_t flags) { status.exception_flags |= flags; }

// Gives the masked response to overflow. Infinity is returned for nearest rounding and for a
// directed mode that points away from zero on this sign; otherwise the largest finite number is
// returned. round_mask holds the bits below the target precision, so its complement is the largest
// significand of that precision, and a mask of 0 means all 64 bits are in use.
fx80_t overflow_fx80(bool sign, uint64_t round_mask, fp_status_t& status) {
  raise(status, FP_EX_OVERFLOW | FP_EX_INEXACT);
  uint32_t mode = status.rounding_mode;
  if (mode == ROUND_TO_ZERO || (mode != ROUND_NEAREST_EVEN && !round_away_from_zero(sign, mode)))
    return pack_fx80(sign, 0x7FFE, ~round_mask);
  // Only the infinity path grew the magnitude, so the saturated result above leaves this flag
  // alone.
  raise(status, FP_FLAG_ROUNDED_UP);
  return pack_fx80(sign, 0x7FFF, INTEGER_BIT);
}

}  // namespace

// ---- primitives -------------------------------------------------------------

fx80_t round_pack_fx80_core(uint32_t precision, bool sign, int32_t exp, uint64_t sig,
                            uint64_t extra, fp_status_t& status) {
  // sig:extra is one 128-bit significand with the integer bit at bit 63 of sig, and exp is the
  // biased exponent. A precision of 64 or 32 rounds to the significand width of that format but
  // keeps the 15-bit exponent range; any other value rounds to all 64 bits.
  uint32_t mode = status.rounding_mode;
  bool nearest = mode == ROUND_NEAREST_EVEN;
  uint64_t increment, mask;
  if (precision == 64) {
    // 53 significand bits leave 11 bits to round away. The increment is half of that unit: 0x400
    // against a mask of 0x7FF.
    increment = 0x400;
    mask = 0x7FF;
  } else if (precision == 32) {
    // 24 significand bits leave 40 bits to round away, again with half a unit as the increment.
    increment = 0x0000008000000000ull;
    mask = 0x000000FFFFFFFFFFull;
  } else {
    // Full precision: the extension word decides a 0 or 1 increment.
    bool inc = nearest ? int64_t(extra) < 0 : round_away_from_zero(sign, mode) && extra;
    // One unsigned compare finds both ends of the range: exp 0 or below wraps to a huge number,
    // and 0x7FFE or above reaches the bound directly. Ordinary exponents skip the special
    // handling.
    if (uint32_t(exp - 1) >= 0x7FFD) {
      // At the top exponent 0x7FFE the value still fits unless rounding carries out of a
      // significand of all ones.
      if (exp > 0x7FFE || (exp == 0x7FFE && sig == ~uint64_t(0) && inc))
        return overflow_fx80(sign, 0, status);
      if (exp <= 0) {
        // Tininess is judged after rounding: with exp 0, an all-ones significand that rounds up
        // becomes the smallest normal number and does not count as tiny.
        bool tiny = exp < 0 || !inc || sig < ~uint64_t(0);
        uint128_t value = make128(sig, extra);
        // Denormals share the scale of exponent 1, so exp 0 shifts by one place and exp -3 by
        // four. The jam keeps lost bits as a sticky bit for the rounding decision below.
        value = shift_right_jam128(value, 1 - exp);
        sig = hi64(value);
        extra = lo64(value);
        // With underflow masked, a tiny result raises it only when inexact. Unmasked, an exact
        // nonzero one raises it too, which round_pack_fx80_at_limits relies on to start its
        // re-bias.
        if (tiny && (extra || (sig && !(status.exception_masks & FP_EX_UNDERFLOW))))
          raise(status, FP_EX_UNDERFLOW);
        if (extra) raise(status, FP_EX_INEXACT);
        // The shift has moved different bits into extra, so the decision taken before it no longer
        // holds.
        inc = nearest ? int64_t(extra) < 0 : round_away_from_zero(sign, mode) && extra;
        exp = 0;
        if (inc) {
          ++sig;
          // An exact tie goes to the even neighbour: 5 becomes 6 and stays, while 4 becomes 5 and
          // drops back to 4.
          if (nearest && extra == INTEGER_BIT) sig &= ~uint64_t(1);
          // A tie that fell back to the even value did not grow, so the flag depends on the final
          // comparison and not on inc.
          if (sig > hi64(value)) raise(status, FP_FLAG_ROUNDED_UP);
          // Rounding up may carry into the integer bit, which turns the denormal into the smallest
          // normal number; that needs exponent 1.
          if (int64_t(sig) < 0) exp = 1;
        }
        return pack_fx80(sign, exp, sig);
      }
    }
    if (extra) raise(status, FP_EX_INEXACT);
    if (inc) {
      uint64_t before = sig;
      // A significand of all ones wraps to zero here. The true value is the next power of two, so
      // the integer bit is restored and the exponent goes up by one.
      if (++sig == 0) {
        ++exp;
        sig = INTEGER_BIT;
        raise(status, FP_FLAG_ROUNDED_UP);
      } else {
        if (nearest && extra == INTEGER_BIT) sig &= ~uint64_t(1);
        if (sig > before) raise(status, FP_FLAG_ROUNDED_UP);
      }
    } else if (sig == 0) {
      // A zero significand must not keep a nonzero exponent, since that would not encode zero.
      exp = 0;
    }
    return pack_fx80(sign, exp, sig);
  }

  // Reduced precision: the extension only counts as sticky.
  sig |= extra != 0;
  // For directed rounding away from zero, adding the whole mask carries into the kept bits
  // whenever a discarded bit is set, and leaves an exact value unchanged once the mask is cleared.
  if (!nearest) increment = round_away_from_zero(sign, mode) ? mask : 0;
  uint64_t round_bits = sig & mask;
  if (uint32_t(exp - 1) >= 0x7FFD) {
    if (exp > 0x7FFE || (exp == 0x7FFE && sig + increment < sig))
      return overflow_fx80(sign, mask, status);
    if (exp <= 0) {
      // As in full precision, exp 0 is not tiny when the increment carries out of the significand,
      // because the result then reaches the smallest normal number.
      bool tiny = exp < 0 || sig + increment >= sig;
      sig = shift_right_jam64(sig, 1 - exp);
      round_bits = sig & mask;
      if (tiny && (round_bits || (sig && !(status.exception_masks & FP_EX_UNDERFLOW))))
        raise(status, FP_EX_UNDERFLOW);
      if (round_bits) raise(status, FP_EX_INEXACT);
      uint64_t exact = sig;
      sig += increment;
      exp = int64_t(sig) < 0 ? 1 : 0;
      // The discarded bits equal exactly half a unit, for example 0x400 with mask 0x7FF. Clearing
      // the lowest kept bit, here 0x800, after the increment makes the tie even.
      if (nearest && (round_bits << 1) == mask + 1) sig &= ~(mask + 1);
      sig &= ~mask;
      // exact still contains the discarded bits, so the cleared sum exceeds it only when the value
      // was really rounded up.
      if (sig > exact) raise(status, FP_FLAG_ROUNDED_UP);
      return pack_fx80(sign, exp, sig);
    }
  }
  if (round_bits) raise(status, FP_EX_INEXACT);
  uint64_t exact = sig;
  sig += increment;
  // The sum wrapped past 64 bits, so the result is the next power of two; any low bits left in sig
  // are dropped by the assignment.
  if (sig < exact) {
    ++exp;
    sig = INTEGER_BIT;
    raise(status, FP_FLAG_ROUNDED_UP);
  } else {
    if (nearest && (round_bits << 1) == mask + 1) sig &= ~(mask + 1);
    sig &= ~mask;
    if (sig > exact) raise(status, FP_FLAG_ROUNDED_UP);
  }
  if (sig == 0) exp = 0;
  return pack_fx80(sign, exp, sig);
}

// Adds the x87 response to unmasked overflow and underflow. The value is first rounded as usual;
// if that newly raises an unmasked range exception, the attempt is discarded and the original
// value is rounded again with its exponent moved by 0x6000 towards the middle of the range, so
// that a handler can recover the true magnitude.
fx80_t round_pack_fx80_at_limits(uint32_t precision, bool sign, int32_t exp, uint64_t sig,
                                 uint64_t extra, fp_status_t& status) {
  fp_status_t saved = status;
  fx80_t z = round_pack_fx80_core(precision, sign, exp, sig, extra, status);
  // Keeps flags that this rounding newly set and that are unmasked. A flag already set on entry
  // does not trigger the re-bias.
  uint32_t raised = status.exception_flags & ~saved.exception_flags & ~status.exception_masks;
  // A result that the re-bias cannot bring into range (only FSCALE makes
  // one) becomes zero or infinity, whatever the rounding mode.
  if (raised & FP_EX_UNDERFLOW) {
    // The first attempt may have set inexact or rounded-up for a result that is thrown away, so
    // the status is put back before the second rounding sets its own.
    status = saved;
    status.exception_flags |= FP_EX_UNDERFLOW;
    if (exp + 0x6000 <= 0) {
      status.exception_flags |= FP_EX_INEXACT;
      return pack_fx80(sign, 0, 0);
    }
    // The second pass starts from the unrounded sig and extra and not from z, which avoids
    // rounding twice.
    return round_pack_fx80_core(precision, sign, exp + 0x6000, sig, extra, status);
  }
  if (raised & FP_EX_OVERFLOW) {
    status = saved;
    status.exception_flags |= FP_EX_OVERFLOW;
    if (exp - 0x6000 > 0x7FFE) {
      status.exception_flags |= FP_EX_INEXACT | FP_FLAG_ROUNDED_UP;
      return pack_fx80(sign, 0x7FFF, INTEGER_BIT);
    }
    return round_pack_fx80_core(precision, sign, exp - 0x6000, sig, extra, status);
  }
  return z;
}

// Accepts a significand with leading zeros, as cancellation in fx80_sub_magnitudes leaves it, and
// moves the leading one to bit 63 before rounding. Each place shifted lowers exp by one. An
// all-zero significand returns a zero with the given sign and raises nothing.
fx80_t normalize_round_pack_fx80(uint32_t precision, bool sign, int32_t exp, uint64_t sig,
                                 uint64_t extra, fp_status_t& status) {
  if (sig == 0) {
    // The top word is empty, so the extension word moves up a full 64 places; the shift below then
    // has to handle fewer than 64.
    sig = extra;
    extra = 0;
    exp -= 64;
    if (sig == 0) return pack_fx80(sign, 0, 0);
  }
  int shift = clz64(sig);
  // The test is needed because a shift of 0 would shift extra right by 64, which is undefined in
  // C++.
  if (shift) {
    sig = (sig << shift) | (extra >> (64 - shift));
    extra <<= shift;
    exp -= shift;
  }
  return round_pack_fx80(precision, sign, exp, sig, extra, status);
}

// Selects the NaN result of a two-operand instruction. A quiet NaN wins over a signaling one; two
// of the same kind are ordered by larger significand, then by clear sign bit. At least one operand
// must be a NaN, because b is returned when a is not one.
fx80_t propagate_nan_fx80(fx80_t a, fx80_t b, fp_status_t& status) {
  bool a_nan = fx80_is_nan(a), a_snan = fx80_is_signaling_nan(a);
  bool b_nan = fx80_is_nan(b), b_snan = fx80_is_signaling_nan(b);
  // The result is quieted by setting the integer and quiet bits. The signaling state was read
  // beforehand, as it can no longer be seen afterwards.
  a.fraction |= 0xC000000000000000ull;
  b.fraction |= 0xC000000000000000ull;
  if (a_snan || b_snan) raise(status, FP_EX_INVALID);
  if (a_snan) {
    if (!b_snan) return b_nan ? b : a;
  } else if (a_nan) {
    if (b_snan || !b_nan) return a;
  } else {
    return b;
  }
  if (a.fraction < b.fraction) return b;
  if (b.fraction < a.fraction) return a;
  // Equal significands leave only the sign, the top bit of exp, to tell the two apart, so the
  // smaller word is the positive NaN.
  return a.exp < b.exp ? a : b;
}

fp_class fx80_class(fx80_t a) {
  int exp = fx80_exp(a);
  if (exp == 0) return a.fraction ? fp_denormal : fp_zero;
  // A nonzero exponent without the integer bit is an encoding the x87 does not support. Classing
  // it as NaN makes the compares below report it as unordered.
  if (!(a.fraction >> 63)) return fp_nan;
  if (exp == 0x7FFF) {
    if ((a.fraction << 1) == 0) return fx80_sign(a) ? fp_negative_inf : fp_positive_inf;
    return fp_nan;
  }
  return fp_normal;
}

// ---- conversions in -----------------------------------------------------------

fx80_t int32_to_fx80(int32_t a) {
  if (a == 0) return pack_fx80(false, 0, 0);
  bool sign = a < 0;
  // Widening and negating in unsigned arithmetic gives the right magnitude for the most negative
  // integer too, where signed negation would overflow.
  uint64_t abs = sign ? 0 - uint64_t(int64_t(a)) : uint64_t(a);
  int shift = clz64(abs);
  // 0x403E is the bias plus 63, the exponent of a value whose leading one is already at bit 63.
  // For 1 the shift is 63, giving 0x3FFF, the exponent of 1.0.
  return pack_fx80(sign, 0x403E - shift, abs << shift);
}

fx80_t int64_to_fx80(int64_t a) {
  if (a == 0) return pack_fx80(false, 0, 0);
  bool sign = a < 0;
  // For the most negative input the unsigned subtraction yields 2^63, which has no signed
  // representation.
  uint64_t abs = sign ? 0 - uint64_t(a) : uint64_t(a);
  int shift = clz64(abs);
  return pack_fx80(sign, 0x403E - shift, abs << shift);
}

fx80_t f32_to_fx80(f32_t a, fp_status_t& status) {
  int exp = f32_exp(a);
  uint32_t frac = f32_frac(a);
  bool sign = f32_sign(a);
  if (exp == 0xFF) {
    if (frac) {
      if (f32_is_signaling_nan(a)) raise(status, FP_EX_INVALID);
      // The 23 fraction bits land just below the integer bit, so the NaN payload survives; the
      // constant sets the integer bit and quiets the NaN.
      return pack_fx80(sign, 0x7FFF, 0xC000000000000000ull | (uint64_t(frac) << 40));
    }
    return pack_fx80(sign, 0x7FFF, INTEGER_BIT);
  }
  if (exp == 0) {
    if (frac == 0) return pack_fx80(sign, 0, 0);
    raise(status, FP_EX_DENORMAL);
    normalize_subnormal_f32(frac, exp, frac);
  }
  // 0x3F80 is the difference of the two biases, 0x3FFF - 0x7F, and the shift takes the implicit
  // bit 23 to bit 63. No rounding is needed because every 32-bit value fits.
  return pack_fx80(sign, exp + 0x3F80, uint64_t(frac | 0x00800000) << 40);
}

fx80_t f64_to_fx80(f64_t a, fp_status_t& status) {
  int exp = f64_exp(a);
  uint64_t frac = f64_frac(a);
  bool sign = f64_sign(a);
  if (exp == 0x7FF) {
    if (frac) {
      if (f64_is_signaling_nan(a)) raise(status, FP_EX_INVALID);
      return pack_fx80(sign, 0x7FFF, 0xC000000000000000ull | (frac << 11));
    }
    return pack_fx80(sign, 0x7FFF, INTEGER_BIT);
  }
  if (exp == 0) {
    if (frac == 0) return pack_fx80(sign, 0, 0);
    raise(status, FP_EX_DENORMAL);
    normalize_subnormal_f64(frac, exp, frac);
  }
  // Same scheme as for 32 bits: 0x3C00 is 0x3FFF - 0x3FF, and the shift by 11 takes bit 52 to bit
  // 63.
  return pack_fx80(sign, exp + 0x3C00, (frac | 0x0010000000000000ull) << 11);
}

// ---- conversions to integers ---------------------------------------------------

int32_t fx80_to_int32(fx80_t a, fp_status_t& status) {
  if (fx80_is_unsupported(a)) {
    raise(status, FP_EX_INVALID);
    return INT32_INDEFINITE;
  }
  // A NaN loses its sign here and goes on as a huge positive number.
  bool sign = fx80_sign(a) && !fx80_is_nan(a);
  // Leaves the integer with 7 fraction bits below it for round_pack_int32. For 1.0 the shift is 56
  // and the result is 128, which is 1 in units of 1/128.
  int shift = 0x4037 - fx80_exp(a);
  // Values this large are far outside 32 bits, so shifting by one place keeps them out of range
  // without needing the correct scale.
  if (shift <= 0) shift = 1;
  return round_pack_int32(sign, shift_right_jam64(a.fraction, shift), status);
}

int32_t fx80_to_int32_round_to_zero(fx80_t a, fp_status_t& status) {
  int exp = fx80_exp(a);
  // 0x401E is the exponent of 2^31, so anything above it is at least 2^32 in magnitude. Infinities
  // and NaNs are caught here as well.
  if (fx80_is_unsupported(a) || exp > 0x401E) {
    raise(status, FP_EX_INVALID);
    return INT32_INDEFINITE;
  }
  if (exp < 0x3FFF) {
    if (exp || a.fraction) raise(status, FP_EX_INEXACT);
    return 0;
  }
  bool sign = fx80_sign(a);
  int shift = 0x403E - exp;
  uint64_t whole = a.fraction >> shift;
  uint32_t z = sign ? 0u - uint32_t(whole) : uint32_t(whole);
  // The magnitude fits 32 unsigned bits, so overflow shows up as a wrong sign: +2^31 comes out
  // negative and is rejected, while -2^31 comes out negative as it should and is kept.
  if ((int32_t(z) < 0) != sign) {
    raise(status, FP_EX_INVALID);
    return INT32_INDEFINITE;
  }
  if ((whole << shift) != a.fraction) raise(status, FP_EX_INEXACT);
  return int32_t(z);
}

int64_t fx80_to_int64(fx80_t a, fp_status_t& status) {
  if (fx80_is_unsupported(a)) {
    raise(status, FP_EX_INVALID);
    return INT64_INDEFINITE;
  }
  bool sign = fx80_sign(a);
  int shift = 0x403E - fx80_exp(a);
  // An exponent above 0x403E means a magnitude of at least 2^64, infinity or NaN.
  if (shift < 0) {
    raise(status, FP_EX_INVALID);
    return INT64_INDEFINITE;
  }
  uint64_t whole, extra;
  // Handled apart because the general case would shift by 64.
  if (shift == 0) {
    whole = a.fraction;
    extra = 0;
  } else if (shift < 64) {
    whole = a.fraction >> shift;
    extra = a.fraction << (64 - shift);
  } else {
    whole = 0;
    // At exactly 64 places the value lies between one half and one, and the whole fraction becomes
    // the extension word. Further down it is less than one half, so a sticky bit is enough for
    // rounding.
    extra = shift == 64 ? a.fraction : a.fraction != 0;
  }
  return round_pack_int64(sign, whole, extra, status);
}

int64_t fx80_to_int64_round_to_zero(fx80_t a, fp_status_t& status) {
  if (fx80_is_unsupported(a)) {
    raise(status, FP_EX_INVALID);
    return INT64_INDEFINITE;
  }
  int exp = fx80_exp(a);
  bool sign = fx80_sign(a);
  if (exp >= 0x403E) {
    // From 2^63 upwards only -2^63 itself fits. It has the same bit pattern as the indefinite
    // value, so both cases return that and only the others raise invalid.
    if (a.exp != 0xC03E || a.fraction != INTEGER_BIT) raise(status, FP_EX_INVALID);
    return INT64_INDEFINITE;
  }
  if (exp < 0x3FFF) {
    if (exp || a.fraction) raise(status, FP_EX_INEXACT);
    return 0;
  }
  int shift = 0x403E - exp;
  uint64_t whole = a.fraction >> shift;
  if ((whole << shift) != a.fraction) raise(status, FP_EX_INEXACT);
  return int64_t(sign ? 0 - whole : whole);
}

namespace {

// Shared by both 16-bit conversions: convert supplies the rounding rule, and the range is checked
// on the rounded 32-bit value, so 32767.4 rounded to nearest still fits.
int16_t narrow_to_int16(fx80_t a, int32_t (*convert)(fx80_t, fp_status_t&), fp_status_t& status) {
  if (fx80_is_unsupported(a)) {
    raise(status, FP_EX_INVALID);
    return INT16_INDEFINITE;
  }
  int32_t z = convert(a, status);
  if (z < -32768 || z > 32767) {
    // This assigns instead of ORing, so an inexact flag left by convert does not accompany the
    // invalid result.
    status.exception_flags = FP_EX_INVALID;
    return INT16_INDEFINITE;
  }
  return int16_t(z);
}

}  // namespace

int16_t fx80_to_int16(fx80_t a, fp_status_t& status) {
  return narrow_to_int16(a, fx80_to_int32, status);
}

int16_t fx80_to_int16_round_to_zero(fx80_t a, fp_status_t& status) {
  return narrow_to_int16(a, fx80_to_int32_round_to_zero, status);
}

// ---- conversions to 32 and 64 bits ----------------------------------------------

f32_t fx80_to_f32(fx80_t a, fp_status_t& status) {
  if (fx80_is_unsupported(a)) {
    raise(status, FP_EX_INVALID);
    return F32_DEFAULT_NAN;
  }
  int exp = fx80_exp(a);
  bool sign = fx80_sign(a);
  if (exp == 0x7FFF) {
    if ((a.fraction << 1) == 0) return pack_f32(sign, 0xFF, 0);
    if (fx80_is_signaling_nan(a)) raise(status, FP_EX_INVALID);
    // The top 23 payload bits are kept and the quiet bit is set.
    return (uint32_t(sign) << 31) | 0x7FC00000u | (uint32_t(a.fraction >> 40) & 0x007FFFFF);
  }
  // Leaves the integer bit at bit 30 with 7 rounding bits below the 24-bit significand; lost bits
  // stay visible in the lowest one.
  uint32_t sig = uint32_t(shift_right_jam64(a.fraction, 33));
  // The rebased exponent is one less than the biased one: 1.0 gives 0x3FFF - 0x3F81 = 0x7E, not
  // 0x7F. A zero operand keeps exponent 0.
  if (exp || sig) exp -= 0x3F81;
  return round_pack_f32(sign, int16_t(exp), sig, status);
}

f64_t fx80_to_f64(fx80_t a, fp_status_t& status) {
  if (fx80_is_unsupported(a)) {
    raise(status, FP_EX_INVALID);
    return F64_DEFAULT_NAN;
  }
  int exp = fx80_exp(a);
  bool sign = fx80_sign(a);
  if (exp == 0x7FFF) {
    if ((a.fraction << 1) == 0) return pack_f64(sign, 0x7FF, 0);
    if (fx80_is_signaling_nan(a)) raise(status, FP_EX_INVALID);
    return (uint64_t(sign) << 63) | 0x7FF8000000000000ull |
           ((a.fraction >> 11) & 0x000FFFFFFFFFFFFFull);
  }
  // Puts the integer bit at bit 62, which leaves 10 rounding bits below the 53-bit significand.
  uint64_t sig = shift_right_jam64(a.fraction, 1);
  if (exp || sig) exp -= 0x3C01;
  return round_pack_f64(sign, int16_t(exp), sig, status);
}

// ---- rounding to an integral value -----------------------------------------------

fx80_t fx80_round_to_int(fx80_t a, fp_status_t& status) {
  if (fx80_is_unsupported(a)) return invalid_fx80(status);
  int exp = fx80_exp(a);
  bool sign = fx80_sign(a);
  // From this exponent on the lowest fraction bit weighs at least 1, so finite values are already
  // integral. Infinity is returned unchanged too.
  if (exp >= 0x403E) {
    if (fx80_is_nan(a)) return quiet_nan_fx80(a, status);
    return a;
  }
  // The magnitude is below 1, so the result is a zero or a one with the operand's sign, and the
  // rounding mode chooses between them. Truncation has no case in the switch and falls out to the
  // signed zero.
  if (exp <= 0x3FFE) {
    if (exp == 0 && a.fraction == 0) return a;
    if (exp == 0) raise(status, FP_EX_DENORMAL);
    raise(status, FP_EX_INEXACT);
    switch (status.rounding_mode) {
      case ROUND_NEAREST_EVEN:
        // Exactly 0.5 has no bit besides the integer bit and goes to the even value 0; anything
        // larger with this exponent rounds to 1.
        if (exp == 0x3FFE && (a.fraction << 1)) {
          raise(status, FP_FLAG_ROUNDED_UP);
          return pack_fx80(sign, 0x3FFF, INTEGER_BIT);
        }
        break;
      case ROUND_DOWN:
        if (sign) {
          raise(status, FP_FLAG_ROUNDED_UP);
          return pack_fx80(true, 0x3FFF, INTEGER_BIT);
        }
        return pack_fx80(false, 0, 0);
      case ROUND_UP:
        if (sign) return pack_fx80(true, 0, 0);
        raise(status, FP_FLAG_ROUNDED_UP);
        return pack_fx80(false, 0x3FFF, INTEGER_BIT);
    }
    return pack_fx80(sign, 0, 0);
  }
  // last is the weight of the integer 1 within the fraction: bit 63 for exponent 0x3FFF, bit 62
  // for 0x4000.
  uint64_t last = uint64_t(1) << (0x403E - exp);
  uint64_t z = round_to_multiple(a.fraction, last, sign, status.rounding_mode);
  // Rounding up past the top bit wraps to zero. For example, 1.5 to nearest takes
  // 0xC000000000000000 to 2^64, which becomes 1.0 with the next exponent, or 2.0.
  bool carried = z == 0;
  if (carried) {
    z = INTEGER_BIT;
    ++exp;
  }
  if (z != a.fraction || carried) {
    raise(status, FP_EX_INEXACT);
    // After a carry the new fraction can be smaller than the old one although the value grew, so
    // carried has to be tested separately.
    if (carried || z > a.fraction) raise(status, FP_FLAG_ROUNDED_UP);
  }
  return pack_fx80(sign, exp, z);
}

// ---- addition and subtraction ---------------------------------------------------

fx80_t fx80_add_magnitudes(fx80_t a, fx80_t b, bool sign, fp_status_t& status) {
  // Two normal operands less than 64 places apart: the shifted-out bits
  // fit the extension word whole.
  int a_e = fx80_exp(a), b_e = fx80_exp(b);
  // The unsigned compares exclude exponents 0 and 0x7FFF, and the AND requires both integer bits,
  // so zeros, denormals, infinities, NaNs and unsupported encodings take the slower path below.
  if (uint32_t(a_e - 1) < 0x7FFE && uint32_t(b_e - 1) < 0x7FFE &&
      ((a.fraction & b.fraction) >> 63)) {
    int d = a_e - b_e;
    uint64_t hi = a.fraction, lo = b.fraction;
    if (d < 0) {
      hi = b.fraction;
      lo = a.fraction;
      d = -d;
      a_e = b_e;
    }
    if (d < 64) {
      // Equal exponents lose no bits, and the test avoids an undefined shift by 64.
      uint64_t extra = d ? lo << (64 - d) : 0;
      uint64_t z_sig = hi + (lo >> d);
      // An unsigned sum below one of its terms has carried out of bit 63. The sum moves right one
      // place, its lowest bit enters extra, and the old lowest bit of extra is kept as sticky. For
      // 1.0 + 1.0 the sum wraps to 0, then becomes the integer bit with the exponent of 2.0.
      if (z_sig < hi) {
        extra = (z_sig << 63) | (extra >> 1) | (extra & 1);
        z_sig = (z_sig >> 1) | INTEGER_BIT;
        ++a_e;
      }
      return round_pack_fx80(status.rounding_precision, sign, a_e, z_sig, extra, status);
    }
  }
  // Unsupported encodings are rejected before the NaN tests, so they give the default invalid
  // response even when the other operand is a NaN.
  if (fx80_is_unsupported(a) || fx80_is_unsupported(b)) return invalid_fx80(status);
  int a_exp = fx80_exp(a), b_exp = fx80_exp(b);
  uint64_t a_sig = a.fraction, b_sig = b.fraction;
  uint32_t precision = status.rounding_precision;
  if (a_exp == 0x7FFF) {
    // Shifting out the integer bit leaves zero for infinity and nonzero for a NaN; the same test
    // is used throughout the arithmetic below.
    if ((a_sig << 1) || fx80_is_nan(b)) return propagate_nan_fx80(a, b, status);
    if (fx80_is_denormal(b)) raise(status, FP_EX_DENORMAL);
    return a;
  }
  if (b_exp == 0x7FFF) {
    if (b_sig << 1) return propagate_nan_fx80(a, b, status);
    if (fx80_is_denormal(a)) raise(status, FP_EX_DENORMAL);
    return pack_fx80(sign, 0x7FFF, INTEGER_BIT);
  }
  if (a_exp == 0) {
    if (a_sig == 0) {
      if (b_exp == 0 && b_sig) {
        raise(status, FP_EX_DENORMAL);
        normalize_subnormal_fx80(b_sig, b_exp, b_sig);
      }
      // Even x + 0 goes through rounding, because x may hold more bits than the precision setting
      // allows.
      return round_pack_fx80(precision, sign, b_exp, b_sig, 0, status);
    }
    raise(status, FP_EX_DENORMAL);
    normalize_subnormal_fx80(a_sig, a_exp, a_sig);
  }
  if (b_exp == 0) {
    if (b_sig == 0) return round_pack_fx80(precision, sign, a_exp, a_sig, 0, status);
    raise(status, FP_EX_DENORMAL);
    normalize_subnormal_fx80(b_sig, b_exp, b_sig);
  }
  int d = a_exp - b_exp, z_exp;
  uint64_t extra = 0;
  if (d > 0) {
    // The smaller operand is aligned to the larger. Very long shifts still leave a sticky bit, so
    // a tiny addend is never mistaken for an exact sum.
    uint128_t shifted = shift_right_jam128(make128(b_sig, 0), d);
    b_sig = hi64(shifted);
    extra = lo64(shifted);
    z_exp = a_exp;
  } else if (d < 0) {
    uint128_t shifted = shift_right_jam128(make128(a_sig, 0), -d);
    a_sig = hi64(shifted);
    extra = lo64(shifted);
    z_exp = b_exp;
  } else {
    z_exp = a_exp;
  }
  uint64_t z_sig = a_sig + b_sig;
  if (z_sig < a_sig) {
    extra = (z_sig << 63) | (extra >> 1) | (extra & 1);
    z_sig = (z_sig >> 1) | INTEGER_BIT;
    ++z_exp;
  }
  return round_pack_fx80(precision, sign, z_exp, z_sig, extra, status);
}

// Subtracts magnitudes, with sign being the sign of a. The result takes the opposite sign whenever
// b is the larger, including when a is zero or b is infinite.
fx80_t fx80_sub_magnitudes(fx80_t a, fx80_t b, bool sign, fp_status_t& status) {
  if (fx80_is_unsupported(a) || fx80_is_unsupported(b)) return invalid_fx80(status);
  int a_exp = fx80_exp(a), b_exp = fx80_exp(b);
  uint64_t a_sig = a.fraction, b_sig = b.fraction;
  uint32_t precision = status.rounding_precision;
  // An exact difference of zero is positive, except when rounding down, where it is negative.
  fx80_t zero = pack_fx80(status.rounding_mode == ROUND_DOWN, 0, 0);
  if (a_exp == 0x7FFF) {
    if (a_sig << 1) return propagate_nan_fx80(a, b, status);
    if (b_exp == 0x7FFF) {
      if (b_sig << 1) return propagate_nan_fx80(a, b, status);
      return invalid_fx80(status);
    }
    if (fx80_is_denormal(b)) raise(status, FP_EX_DENORMAL);
    return a;
  }
  if (b_exp == 0x7FFF) {
    if (b_sig << 1) return propagate_nan_fx80(a, b, status);
    if (fx80_is_denormal(a)) raise(status, FP_EX_DENORMAL);
    return pack_fx80(!sign, 0x7FFF, INTEGER_BIT);
  }
  if (a_exp == 0) {
    if (a_sig == 0) {
      if (b_exp == 0) {
        if (b_sig == 0) return zero;
        raise(status, FP_EX_DENORMAL);
        normalize_subnormal_fx80(b_sig, b_exp, b_sig);
      }
      return round_pack_fx80(precision, !sign, b_exp, b_sig, 0, status);
    }
    raise(status, FP_EX_DENORMAL);
    normalize_subnormal_fx80(a_sig, a_exp, a_sig);
  }
  if (b_exp == 0) {
    if (b_sig == 0) return round_pack_fx80(precision, sign, a_exp, a_sig, 0, status);
    raise(status, FP_EX_DENORMAL);
    normalize_subnormal_fx80(b_sig, b_exp, b_sig);
  }
  int d = a_exp - b_exp, z_exp;
  uint128_t diff;
  if (d > 0) {
    // The 64 empty bits below the significand hold every shift of up to 64 places exactly. Deep
    // cancellation needs exponents at most one apart, so normalizing never pulls a sticky bit up
    // into the significand.
    diff = make128(a_sig, 0) - shift_right_jam128(make128(b_sig, 0), d);
    z_exp = a_exp;
  } else if (d < 0) {
    diff = make128(b_sig, 0) - shift_right_jam128(make128(a_sig, 0), -d);
    z_exp = b_exp;
    sign = !sign;
  } else if (a_sig > b_sig) {
    diff = make128(a_sig - b_sig, 0);
    z_exp = a_exp;
  } else if (a_sig < b_sig) {
    diff = make128(b_sig - a_sig, 0);
    z_exp = b_exp;
    sign = !sign;
  } else {
    return zero;
  }
  return normalize_round_pack_fx80(precision, sign, z_exp, hi64(diff), lo64(diff), status);
}

// ---- multiplication, division, square root -----------------------------------

fx80_t fx80_mul(fx80_t a, fx80_t b, fp_status_t& status) {
  if (fx80_is_unsupported(a) || fx80_is_unsupported(b)) return invalid_fx80(status);
  int a_exp = fx80_exp(a), b_exp = fx80_exp(b);
  uint64_t a_sig = a.fraction, b_sig = b.fraction;
  bool sign = fx80_sign(a) ^ fx80_sign(b);
  if (a_exp == 0x7FFF) {
    if ((a_sig << 1) || fx80_is_nan(b)) return propagate_nan_fx80(a, b, status);
    // Infinity times zero has no meaningful value and is invalid; a denormal is a nonzero factor
    // and only raises its own flag.
    if (b_exp == 0 && b_sig == 0) return invalid_fx80(status);
    if (b_exp == 0) raise(status, FP_EX_DENORMAL);
    return pack_fx80(sign, 0x7FFF, INTEGER_BIT);
  }
  if (b_exp == 0x7FFF) {
    if (b_sig << 1) return propagate_nan_fx80(a, b, status);
    if (a_exp == 0 && a_sig == 0) return invalid_fx80(status);
    if (a_exp == 0) raise(status, FP_EX_DENORMAL);
    return pack_fx80(sign, 0x7FFF, INTEGER_BIT);
  }
  if (a_exp == 0) {
    if (a_sig == 0) {
      if (fx80_is_denormal(b)) raise(status, FP_EX_DENORMAL);
      return pack_fx80(sign, 0, 0);
    }
    raise(status, FP_EX_DENORMAL);
    normalize_subnormal_fx80(a_sig, a_exp, a_sig);
  }
  if (b_exp == 0) {
    if (b_sig == 0) return pack_fx80(sign, 0, 0);
    raise(status, FP_EX_DENORMAL);
    normalize_subnormal_fx80(b_sig, b_exp, b_sig);
  }
  // The exponent assumes a product of at least 2, with its leading one at bit 127. For 1.0 * 1.0
  // the product is 2^126 and the exponent 0x4000; the adjustment below shifts once and arrives at
  // 0x3FFF.
  int z_exp = a_exp + b_exp - 0x3FFE;
  uint128_t product = mul64_to_128(a_sig, b_sig);
  if (product && !(hi64(product) >> 63)) {
    product <<= 1;
    --z_exp;
  }
  return round_pack_fx80(status.rounding_precision, sign, z_exp, hi64(product), lo64(product),
                         status);
}

fx80_t fx80_div(fx80_t a, fx80_t b, fp_status_t& status) {
  if (fx80_is_unsupported(a) || fx80_is_unsupported(b)) return invalid_fx80(status);
  int a_exp = fx80_exp(a), b_exp = fx80_exp(b);
  uint64_t a_sig = a.fraction, b_sig = b.fraction;
  bool sign = fx80_sign(a) ^ fx80_sign(b);
  if (a_exp == 0x7FFF) {
    if (a_sig << 1) return propagate_nan_fx80(a, b, status);
    if (b_exp == 0x7FFF) {
      if (b_sig << 1) return propagate_nan_fx80(a, b, status);
      return invalid_fx80(status);
    }
    if (fx80_is_denormal(b)) raise(status, FP_EX_DENORMAL);
    return pack_fx80(sign, 0x7FFF, INTEGER_BIT);
  }
  if (b_exp == 0x7FFF) {
    if (b_sig << 1) return propagate_nan_fx80(a, b, status);
    if (fx80_is_denormal(a)) raise(status, FP_EX_DENORMAL);
    return pack_fx80(sign, 0, 0);
  }
  // A zero divisor is handled before a zero dividend so that 0/0 is invalid, while a finite
  // nonzero value over zero gives infinity and divide-by-zero.
  if (b_exp == 0) {
    if (b_sig == 0) {
      if (a_exp == 0 && a_sig == 0) return invalid_fx80(status);
      raise(status, FP_EX_DIVIDE_BY_ZERO);
      return pack_fx80(sign, 0x7FFF, INTEGER_BIT);
    }
    raise(status, FP_EX_DENORMAL);
    normalize_subnormal_fx80(b_sig, b_exp, b_sig);
  }
  if (a_exp == 0) {
    if (a_sig == 0) return pack_fx80(sign, 0, 0);
    raise(status, FP_EX_DENORMAL);
    normalize_subnormal_fx80(a_sig, a_exp, a_sig);
  }
  int z_exp = a_exp - b_exp + 0x3FFE;
  uint128_t rem = make128(a_sig, 0);
  // Halving the dividend keeps the quotient below 2^64 so that it fits one word, and the exponent
  // makes up for it. For 1.0 / 1.0 this gives 2^126 / 2^63 = 2^63, the integer bit, with exponent
  // 0x3FFF.
  if (b_sig <= a_sig) {
    rem >>= 1;
    ++z_exp;
  }
  uint64_t q0 = estimate_div128_to_64(hi64(rem), lo64(rem), b_sig);
  rem -= mul64_to_128(b_sig, q0);
  // The estimate may be too large, which shows as a negative remainder. The loop only steps
  // downwards, so it depends on the estimate never being too small.
  while (int64_t(hi64(rem)) < 0) {
    --q0;
    rem += b_sig;
  }
  uint64_t q1 = estimate_div128_to_64(lo64(rem), 0, b_sig);
  // The second word serves only for rounding, so a slightly high estimate matters just when it
  // lies close to zero or to exactly half. The shift drops the top bit, so one test covers both;
  // then the exact remainder is worked out and becomes the sticky bit.
  if ((q1 << 1) <= 8) {
    uint128_t rem2 = make128(lo64(rem), 0) - mul64_to_128(b_sig, q1);
    while (int64_t(hi64(rem2)) < 0) {
      --q1;
      rem2 += b_sig;
    }
    q1 |= rem2 != 0;
  }
  return round_pack_fx80(status.rounding_precision, sign, z_exp, q0, q1, status);
}

fx80_t fx80_sqrt(fx80_t a, fp_status_t& status) {
  if (fx80_is_unsupported(a)) return invalid_fx80(status);
  int a_exp = fx80_exp(a);
  uint64_t a_sig = a.fraction;
  bool sign = fx80_sign(a);
  if (a_exp == 0x7FFF && (a_sig << 1)) return quiet_nan_fx80(a, status);
  if (a_exp == 0x7FFF && !sign) return a;
  if (sign) {
    // The root of -0 is -0; any other negative operand, infinity included, is invalid.
    if (a_exp == 0 && a_sig == 0) return a;
    return invalid_fx80(status);
  }
  if (a_exp == 0) {
    if (a_sig == 0) return a;
    raise(status, FP_EX_DENORMAL);
    normalize_subnormal_fx80(a_sig, a_exp, a_sig);
  }
  // Halves the unbiased exponent, rounding down: 4.0 has unbiased exponent 2 and its root gets 1.
  int z_exp = ((a_exp - 0x3FFF) >> 1) + 0x3FFF;
  uint64_t est = estimate_sqrt32(a_exp, uint32_t(a_sig >> 32));
  // The bias is odd, so an odd a_exp means an even true exponent. The extra place for that case
  // makes the halving exact and puts the leading one of the root at bit 62 of z0.
  uint128_t dividend = make128(a_sig, 0) >> (2 + (a_exp & 1));
  // One Newton step widens the 32-bit estimate: half of dividend/estimate plus half of the
  // estimate.
  uint64_t z0 = estimate_div128_to_64(hi64(dividend), lo64(dividend), est << 32) + (est << 30);
  uint64_t double_z0 = z0 << 1;
  uint128_t rem = dividend - mul64_to_128(z0, z0);
  while (int64_t(hi64(rem)) < 0) {
    --z0;
    double_z0 -= 2;
    // Lowering the root by one raises the remainder by 2 * z0 + 1, taken with the new z0.
    rem += make128(z0 >> 63, double_z0 | 1);
  }
  uint64_t z1 = estimate_div128_to_64(lo64(rem), 0, double_z0);
  // The root is doubled at the end, so bit 63 of z1 joins the result and bit 62 becomes the half
  // bit. The estimate needs exact correction only when the 62 bits below are close to zero, where
  // it could hide a tie or an exact root.
  if ((z1 & 0x3FFFFFFFFFFFFFFFull) <= 5) {
    if (z1 == 0) z1 = 1;
    // 192-bit remainder (r0:r1:r2) = rem:0 - 2*z0*z1*2^64 - z1*z1
    uint128_t t = mul64_to_128(double_z0, z1);
    uint128_t upper = make128(lo64(rem), 0) - t;  // words r0:r1
    uint128_t sq = mul64_to_128(z1, z1);
    // The square is subtracted across three words: r2 takes the low part, and its borrow is passed
    // on to the upper two.
    uint64_t r2 = 0 - lo64(sq);
    uint64_t borrow = lo64(sq) != 0;
    upper -= hi64(sq) + uint128_t(borrow);
    while (int64_t(hi64(upper)) < 0) {
      --z1;
      // add back 2 * z0 * 2^64 + 2 * z1 + 1 at words r1:r2
      uint64_t sum = r2 + ((z1 << 1) | 1);
      uint64_t carry = sum < r2;
      r2 = sum;
      upper += uint128_t(double_z0 | (z1 >> 63)) + carry;
    }
    // Whatever remains means the root is inexact, and it is recorded in the sticky bit.
    z1 |= (upper | r2) != 0;
  }
  uint64_t hi = double_z0 | (z1 >> 63);
  uint64_t lo = z1 << 1;
  return round_pack_fx80(status.rounding_precision, false, z_exp, hi, lo, status);
}

// ---- FXTRACT and FSCALE ---------------------------------------------------------

fx80_t fx80_extract(fx80_t& a, fp_status_t& status) {
  // Splits a in place: a keeps its sign and significand with exponent 0x3FFF, and the return value
  // is the unbiased exponent. 8.0 leaves 1.0 in a and returns 3.0. For zero, a stays as it is and
  // negative infinity is returned; an infinite a also stays, with positive infinity returned.
  if (fx80_is_unsupported(a)) {
    a = FX80_DEFAULT_NAN;
    return invalid_fx80(status);
  }
  int exp = fx80_exp(a);
  uint64_t sig = a.fraction;
  bool sign = fx80_sign(a);
  if (exp == 0x7FFF) {
    if (sig << 1) {
      a = quiet_nan_fx80(a, status);
      return a;
    }
    return pack_fx80(false, 0x7FFF, INTEGER_BIT);
  }
  if (exp == 0) {
    if (sig == 0) {
      raise(status, FP_EX_DIVIDE_BY_ZERO);
      return pack_fx80(true, 0x7FFF, INTEGER_BIT);
    }
    raise(status, FP_EX_DENORMAL);
    // Normalizing first makes the returned exponent describe the true magnitude, which may lie
    // below the normal range.
    normalize_subnormal_fx80(sig, exp, sig);
  }
  a = pack_fx80(sign, 0x3FFF, sig);
  return int32_to_fx80(exp - 0x3FFF);
}

fx80_t fx80_scale(fx80_t a, fx80_t b, fp_status_t& status) {
  // Multiplies a by 2 to the power of b truncated towards zero. Every rounding here passes 80, so
  // the precision setting does not shorten the significand.
  if (fx80_is_unsupported(a) || fx80_is_unsupported(b)) return invalid_fx80(status);
  int a_exp = fx80_exp(a), b_exp = fx80_exp(b);
  uint64_t a_sig = a.fraction, b_sig = b.fraction;
  bool a_sign = fx80_sign(a), b_sign = fx80_sign(b);
  if (fx80_is_nan(a) || fx80_is_nan(b)) return propagate_nan_fx80(a, b, status);
  if (a_exp == 0x7FFF) {
    if (b_exp == 0x7FFF) {
      if (b_sign) return invalid_fx80(status);
      return a;
    }
    if (fx80_is_denormal(b)) raise(status, FP_EX_DENORMAL);
    return a;
  }
  if (b_exp == 0x7FFF) {
    // Zero scaled by negative infinity stays zero, but scaled by positive infinity it is a product
    // of zero and infinity and therefore invalid.
    if (a_exp == 0 && a_sig == 0) {
      if (b_sign) return a;
      return invalid_fx80(status);
    }
    if (a_exp == 0) raise(status, FP_EX_DENORMAL);
    return b_sign ? pack_fx80(a_sign, 0, 0) : pack_fx80(a_sign, 0x7FFF, INTEGER_BIT);
  }
  if (a_exp == 0) {
    if (fx80_is_denormal(b)) raise(status, FP_EX_DENORMAL);
    if (a_sig == 0) return a;
    raise(status, FP_EX_DENORMAL);
    normalize_subnormal_fx80(a_sig, a_exp, a_sig);
    // The scale truncates to 0, yet a denormal still goes through rounding so that underflow is
    // raised if it is unmasked.
    if (b_exp < 0x3FFF) return normalize_round_pack_fx80(80, a_sign, a_exp, a_sig, 0, status);
  }
  if (b_exp == 0) {
    if (b_sig == 0) return a;
    raise(status, FP_EX_DENORMAL);
    normalize_subnormal_fx80(b_sig, b_exp, b_sig);
  }
  if (b_exp < 0x3FFF) return a;
  if (b_exp < 0x400F) {
    // Drops the fraction bits of b: 3.75 has exponent 0x4000, so the shift is 62 and n is 3. The
    // limit 0x400F keeps n below 65536.
    int n = int(b_sig >> (0x403E - b_exp));
    a_exp += b_sign ? -n : n;
  } else {
    // Beyond the reach of the re-bias too: an unmasked overflow or
    // underflow still ends in infinity or zero, as on the hardware.
    a_exp = b_sign ? -0x3FFF - 0x6000 : 0x7FFF + 0x6000;
  }
  return round_pack_fx80(80, a_sign, a_exp, a_sig, 0, status);
}

// ---- compares ----------------------------------------------------------------------

namespace {

fp_relation fx80_relation(fx80_t a, fx80_t b, bool quiet, fp_status_t& status) {
  fp_class a_class = fx80_class(a), b_class = fx80_class(b);
  if (a_class == fp_nan || b_class == fp_nan) {
    // A signaling NaN or an unsupported encoding raises invalid in both kinds of compare; an
    // ordinary quiet NaN does so only in the non-quiet kind.
    if (!quiet || fx80_is_unsupported(a) || fx80_is_unsupported(b) || fx80_is_signaling_nan(a) ||
        fx80_is_signaling_nan(b))
      raise(status, FP_EX_INVALID);
    return fp_unordered;
  }
  if (a_class == fp_denormal || b_class == fp_denormal) raise(status, FP_EX_DENORMAL);
  bool a_sign = fx80_sign(a), b_sign = fx80_sign(b);
  // Zeros are handled before the signs are compared, so +0 and -0 are equal.
  if (a_class == fp_zero) {
    if (b_class == fp_zero) return fp_equal;
    return b_sign ? fp_greater : fp_less;
  }
  if (b_class == fp_zero || a_sign != b_sign) return a_sign ? fp_less : fp_greater;
  int a_exp = fx80_exp(a), b_exp = fx80_exp(b);
  uint64_t a_sig = a.fraction, b_sig = b.fraction;
  // Normalizing gives denormals a leading one at bit 63, so the exponent can be compared first and
  // the significand second.
  if (a_class == fp_denormal) normalize_subnormal_fx80(a_sig, a_exp, a_sig);
  if (b_class == fp_denormal) normalize_subnormal_fx80(b_sig, b_exp, b_sig);
  if (a_exp == b_exp && a_sig == b_sig) return fp_equal;
  bool a_larger = a_exp != b_exp ? a_exp > b_exp : a_sig > b_sig;
  // The larger magnitude is the greater value only for positive numbers: for -3 and -2, a_larger
  // and a_sign are both true and the result is less.
  return (a_larger ^ a_sign) ? fp_greater : fp_less;
}

}  // namespace

fp_relation fx80_compare(fx80_t a, fx80_t b, fp_status_t& status) {
  return fx80_relation(a, b, false, status);
}

fp_relation fx80_compare_quiet(fx80_t a, fx80_t b, fp_status_t& status) {
  return fx80_relation(a, b, true, status);
}
