// The x87 register format: its round-and-pack primitives with precision
// control and re-bias, NaN propagation, classification and operations.
#pragma once

#include "fpu/softfloat.h"

inline bool fx80_sign(fx80_t a) { return a.exp >> 15; }
inline int fx80_exp(fx80_t a) { return a.exp & 0x7FFF; }
inline fx80_t pack_fx80(bool sign, int exp, uint64_t fraction) {
  return {fraction, uint16_t((unsigned(sign) << 15) | unsigned(exp))};
}
// Unnormals, pseudo-infinities and pseudo-NaNs: a non-zero exponent
// without the integer bit.
inline bool fx80_is_unsupported(fx80_t a) { return fx80_exp(a) != 0 && !(a.fraction >> 63); }
inline bool fx80_is_nan(fx80_t a) { return fx80_exp(a) == 0x7FFF && (a.fraction << 1) != 0; }
inline bool fx80_is_signaling_nan(fx80_t a) {
  return fx80_is_nan(a) && !(a.fraction & 0x4000000000000000ull);
}
inline bool fx80_is_denormal(fx80_t a) { return fx80_exp(a) == 0 && a.fraction != 0; }

// The single-operand NaN answer: the operand quieted, invalid when it
// was signalling.
inline fx80_t quiet_nan_fx80(fx80_t a, fp_status_t& status) {
  if (fx80_is_signaling_nan(a)) status.exception_flags |= FP_EX_INVALID;
  a.fraction |= 0xC000000000000000ull;
  return a;
}

inline fx80_t invalid_fx80(fp_status_t& status) {
  status.exception_flags |= FP_EX_INVALID;
  return FX80_DEFAULT_NAN;
}

inline void normalize_subnormal_fx80(uint64_t fraction, int& exp, uint64_t& sig) {
  int shift = clz64(fraction);
  sig = fraction << shift;
  exp = 1 - shift;
}

// exp is the true biased exponent; extra holds the bits below sig.
fx80_t round_pack_fx80_core(uint32_t precision, bool sign, int32_t exp, uint64_t sig,
                            uint64_t extra, fp_status_t& status);
// round_pack_fx80 for an exponent at either end of the range, where the
// result may overflow or underflow.
fx80_t round_pack_fx80_at_limits(uint32_t precision, bool sign, int32_t exp, uint64_t sig,
                                 uint64_t extra, fp_status_t& status);
// As the core, but an unmasked overflow or underflow returns the result
// re-biased by 0x6000, as the x87 delivers it to its trap handler.
inline fx80_t round_pack_fx80(uint32_t precision, bool sign, int32_t exp, uint64_t sig,
                              uint64_t extra, fp_status_t& status) {
  // From 1 to 0x7FFD even a carry out of the rounding stays in range; an
  // exact normal result at full precision needs no rounding.
  if (uint32_t(exp - 1) < 0x7FFD) {
    if ((sig >> 63) && precision != 32 && precision != 64) {
      if (!extra) return pack_fx80(sign, exp, sig);
      // The common case, full precision to nearest, as the core rounds it.
      if (status.rounding_mode == ROUND_NEAREST_EVEN) {
        status.exception_flags |= FP_EX_INEXACT;
        if (int64_t(extra) < 0) {
          uint64_t before = sig;
          if (++sig == 0) {
            ++exp;
            sig = uint64_t(1) << 63;
          } else if (extra == uint64_t(1) << 63) {
            sig &= ~uint64_t(1);
          }
          if (sig != before) status.exception_flags |= FP_FLAG_ROUNDED_UP;
        }
        return pack_fx80(sign, exp, sig);
      }
    }
    return round_pack_fx80_core(precision, sign, exp, sig, extra, status);
  }
  return round_pack_fx80_at_limits(precision, sign, exp, sig, extra, status);
}
fx80_t normalize_round_pack_fx80(uint32_t precision, bool sign, int32_t exp, uint64_t sig,
                                 uint64_t extra, fp_status_t& status);
fx80_t propagate_nan_fx80(fx80_t a, fx80_t b, fp_status_t& status);
fp_class fx80_class(fx80_t a);

fx80_t int32_to_fx80(int32_t a);
fx80_t int64_to_fx80(int64_t a);
fx80_t f32_to_fx80(f32_t a, fp_status_t& status);
fx80_t f64_to_fx80(f64_t a, fp_status_t& status);
int16_t fx80_to_int16(fx80_t a, fp_status_t& status);
int16_t fx80_to_int16_round_to_zero(fx80_t a, fp_status_t& status);
int32_t fx80_to_int32(fx80_t a, fp_status_t& status);
int32_t fx80_to_int32_round_to_zero(fx80_t a, fp_status_t& status);
int64_t fx80_to_int64(fx80_t a, fp_status_t& status);
int64_t fx80_to_int64_round_to_zero(fx80_t a, fp_status_t& status);
f32_t fx80_to_f32(fx80_t a, fp_status_t& status);
f64_t fx80_to_f64(fx80_t a, fp_status_t& status);
fx80_t fx80_round_to_int(fx80_t a, fp_status_t& status);
fx80_t fx80_add_magnitudes(fx80_t a, fx80_t b, bool sign, fp_status_t& status);
fx80_t fx80_sub_magnitudes(fx80_t a, fx80_t b, bool sign, fp_status_t& status);
fx80_t fx80_mul(fx80_t a, fx80_t b, fp_status_t& status);
fx80_t fx80_div(fx80_t a, fx80_t b, fp_status_t& status);
fx80_t fx80_sqrt(fx80_t a, fp_status_t& status);
// Returns the exponent; the operand becomes its significand (FXTRACT).
fx80_t fx80_extract(fx80_t& a, fp_status_t& status);
fx80_t fx80_scale(fx80_t a, fx80_t b, fp_status_t& status);
fp_relation fx80_compare(fx80_t a, fx80_t b, fp_status_t& status);
fp_relation fx80_compare_quiet(fx80_t a, fx80_t b, fp_status_t& status);

inline fx80_t fx80_add(fx80_t a, fx80_t b, fp_status_t& status) {
  bool sign = fx80_sign(a);
  return sign == fx80_sign(b) ? fx80_add_magnitudes(a, b, sign, status)
                              : fx80_sub_magnitudes(a, b, sign, status);
}

inline fx80_t fx80_sub(fx80_t a, fx80_t b, fp_status_t& status) {
  bool sign = fx80_sign(a);
  return sign == fx80_sign(b) ? fx80_sub_magnitudes(a, b, sign, status)
                              : fx80_add_magnitudes(a, b, sign, status);
}

// ---- the common case --------------------------------------------------------
// Two normal operands with a normal result, rounded to nearest: the paths
// most x87 code takes, with none of the engine's special cases in the way.
// The precision comes as the rounding mask below the kept bits (0: all 64
// bits kept). Each gives the engine's result and flags, or flags
// FX80_DECLINED for every other case, which the full operation handles.
constexpr uint32_t FX80_DECLINED = 0x80000000u;

// Returned in two registers.
struct fx80_result_t {
  uint64_t fraction;
  uint32_t exp;  // sign and exponent as in fx80_t
  uint32_t flags;
};

inline bool fx80_is_normal(fx80_t a) {
  return uint32_t(fx80_exp(a) - 1) < 0x7FFE && (a.fraction >> 63);
}
inline bool fx80_both_normal(fx80_t a, fx80_t b) {
  return uint32_t(fx80_exp(a) - 1) < 0x7FFE && uint32_t(fx80_exp(b) - 1) < 0x7FFE &&
         ((a.fraction & b.fraction) >> 63);
}

// Rounds sig:extra (sig normalized, exp in range) to nearest as
// round_pack_fx80 does; sign is the sign bit in place (0 or 0x8000).
inline fx80_result_t fx80_round_nearest_normal(uint32_t sign, int32_t exp, uint64_t sig,
                                               uint64_t extra, uint64_t mask) {
  // A carry out of the rounding stays in range from 1 to 0x7FFD.
  if (uint32_t(exp - 1) >= 0x7FFD) return {0, 0, FX80_DECLINED};
  uint32_t raised = 0;
  if (!mask) {
    if (extra) {
      // Without branches on the data: up from above the half, and from
      // the half to an even significand.
      uint64_t up = (extra >> 63) & ((extra << 1) != 0 || (sig & 1));
      raised = FP_EX_INEXACT | uint32_t(up * FP_FLAG_ROUNDED_UP);
      sig += up;
      if (!sig) [[unlikely]] {
        ++exp;
        sig = uint64_t(1) << 63;
      }
    }
  } else {
    sig |= extra != 0;
    uint64_t round_bits = sig & mask, half = (mask >> 1) + 1;
    if (round_bits) {
      raised = FP_EX_INEXACT;
      uint64_t exact = sig;
      sig += half;
      if (sig < exact) {
        ++exp;
        sig = (uint64_t(1) << 63);
        raised |= FP_FLAG_ROUNDED_UP;
      } else {
        if (round_bits == half) sig &= ~(mask + 1);
        sig &= ~mask;
        if (sig > exact) raised |= FP_FLAG_ROUNDED_UP;
      }
    }
  }
  return {sig, sign | uint32_t(exp), raised};
}

// The magnitudes of the common-case addition, in 64-bit halves: hi has
// the larger exponent exp, d places above lo's (less than 64, so the bits
// shifted out of lo fit the extension word); sign is the sign bit (0 or
// 0x8000) of the result, of a difference unless it borrows.
inline fx80_result_t fx80_add_magnitudes_nearest(uint64_t hi, uint64_t lo, int32_t exp,
                                                 uint32_t d, uint32_t sign, uint64_t mask) {
  uint64_t extra = (lo << 1) << (63 - d), sig = hi + (lo >> d);
  if (sig < hi) {
    extra = (sig << 63) | (extra >> 1) | (extra & 1);
    sig = (sig >> 1) | (uint64_t(1) << 63);
    ++exp;
  }
  return fx80_round_nearest_normal(sign, exp, sig, extra, mask);
}

inline fx80_result_t fx80_sub_magnitudes_nearest(uint64_t hi, uint64_t lo, int32_t exp,
                                                 uint32_t d, uint32_t sign, uint64_t mask) {
  uint64_t extra = (lo << 1) << (63 - d), diff_lo = 0 - extra, diff_hi;
  // A borrow only at equal exponents, where lo was the larger: the
  // magnitude is the negated difference, with the other sign.
  if (__builtin_sub_overflow(hi, (lo >> d) + (extra != 0), &diff_hi)) {
    diff_hi = 0 - diff_hi;
    sign ^= 0x8000;
  }
  if (!diff_hi) {
    // Equal operands give +0 to nearest; a difference below 2^-63 of the
    // larger operand is left to the engine.
    return diff_lo ? fx80_result_t{0, 0, FX80_DECLINED} : fx80_result_t{0, 0, 0};
  }
  int shift = clz64(diff_hi);
  uint64_t sig = (diff_hi << shift) | ((diff_lo >> 1) >> (63 - shift));
  return fx80_round_nearest_normal(sign, exp - shift, sig, diff_lo << shift, mask);
}

// a + b, or a - b with negate_b.
inline fx80_result_t fx80_add_nearest(const fx80_t& a, const fx80_t& b, bool negate_b,
                                      uint64_t mask) {
  if (!fx80_both_normal(a, b)) return {0, 0, FX80_DECLINED};
  uint32_t sign = a.exp & 0x8000;
  uint64_t hi = a.fraction, lo = b.fraction;
  int32_t exp = fx80_exp(a);
  uint32_t d = uint32_t(exp - fx80_exp(b));
  bool add = bool((a.exp ^ b.exp) >> 15) == negate_b;
  if (d >= 64) {
    d = 0 - d;
    if (d >= 64) return {0, 0, FX80_DECLINED};
    hi = b.fraction;
    lo = a.fraction;
    exp = fx80_exp(b);
    // A difference takes the sign of the larger operand.
    if (!add) sign ^= 0x8000;
  }
  return add ? fx80_add_magnitudes_nearest(hi, lo, exp, d, sign, mask)
             : fx80_sub_magnitudes_nearest(hi, lo, exp, d, sign, mask);
}

inline fx80_result_t fx80_mul_nearest(const fx80_t& a, const fx80_t& b, uint64_t mask) {
  if (!fx80_both_normal(a, b)) return {0, 0, FX80_DECLINED};
  int32_t exp = fx80_exp(a) + fx80_exp(b) - 0x3FFE;
  uint128_t product = mul64_to_128(a.fraction, b.fraction);
  if (!(hi64(product) >> 63)) {
    product <<= 1;
    --exp;
  }
  return fx80_round_nearest_normal((a.exp ^ b.exp) & 0x8000u, exp, hi64(product),
                                   lo64(product), mask);
}

// The quotient of the significands, shifted to have its top bit at 63, in
// one 128-by-64 division; of the remainder only whether it is above half
// the divisor matters for the rounding: it is never exactly half, as a
// quotient of 64-bit significands never needs 65 bits.
inline fx80_result_t fx80_div_nearest(const fx80_t& a, const fx80_t& b, uint64_t mask) {
  if (!fx80_both_normal(a, b)) return {0, 0, FX80_DECLINED};
  int32_t exp = fx80_exp(a) - fx80_exp(b) + 0x3FFF;
  uint128_t n = make128(a.fraction, 0);
  if (a.fraction >= b.fraction)
    n >>= 1;
  else
    --exp;
  uint64_t q = uint64_t(n / b.fraction), r = lo64(n) - q * b.fraction, rest = b.fraction - r;
  uint64_t extra = !r ? 0 : r > rest ? 0xC000000000000000ull : 1;
  return fx80_round_nearest_normal((a.exp ^ b.exp) & 0x8000u, exp, q, extra, mask);
}
