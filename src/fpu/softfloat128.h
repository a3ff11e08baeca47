// The 128-bit intermediate format of the transcendental functions, its
// conversions to and from the x87 format, and the partial-remainder core.
// 128-bit results always round to nearest even.
#pragma once

#include "fpu/softfloat80.h"

inline bool f128_sign(f128_t a) { return a.hi >> 63; }
inline int f128_exp(f128_t a) { return (a.hi >> 48) & 0x7FFF; }
inline uint128_t f128_frac(f128_t a) { return make128(a.hi & 0x0000FFFFFFFFFFFFull, a.lo); }
inline f128_t pack_f128(bool sign, int exp, uint128_t sig) {
  return {lo64(sig), (uint64_t(sign) << 63) + (uint64_t(exp) << 48) + hi64(sig)};
}
inline bool f128_is_nan(f128_t a) { return f128_exp(a) == 0x7FFF && f128_frac(a) != 0; }
inline bool f128_is_signaling_nan(f128_t a) {
  return f128_is_nan(a) && !(a.hi & 0x0000800000000000ull);
}

// sig is the 113-bit significand (integer bit at bit 112) with an extension
// word; exp is one less than the biased exponent.
f128_t round_pack_f128(bool sign, int32_t exp, uint128_t sig, uint64_t extra, fp_status_t& status);
f128_t normalize_round_pack_f128(bool sign, int32_t exp, uint128_t sig, fp_status_t& status);
void normalize_subnormal_f128(uint128_t frac, int& exp, uint128_t& sig);
f128_t propagate_nan_f128(f128_t a, f128_t b, fp_status_t& status);

f128_t f128_add_magnitudes(f128_t a, f128_t b, bool sign, fp_status_t& status);
f128_t f128_sub_magnitudes(f128_t a, f128_t b, bool sign, fp_status_t& status);
f128_t f128_mul(f128_t a, f128_t b, fp_status_t& status);
f128_t f128_div(f128_t a, f128_t b, fp_status_t& status);
f128_t int64_to_f128(int64_t a);
f128_t fx80_to_f128(fx80_t a, fp_status_t& status);
fx80_t f128_to_fx80(f128_t a, fp_status_t& status);
fx80_t fx80_mul_f128(fx80_t a, f128_t b, fp_status_t& status);

inline f128_t f128_add(f128_t a, f128_t b, fp_status_t& status) {
  bool sign = f128_sign(a);
  return sign == f128_sign(b) ? f128_add_magnitudes(a, b, sign, status)
                              : f128_sub_magnitudes(a, b, sign, status);
}

inline f128_t f128_sub(f128_t a, f128_t b, fp_status_t& status) {
  bool sign = f128_sign(a);
  return sign == f128_sign(b) ? f128_sub_magnitudes(a, b, sign, status)
                              : f128_add_magnitudes(a, b, sign, status);
}

struct remainder_step_t {
  uint64_t quotient;
  uint128_t remainder;
};
// (a << n) divided by b: the quotient and a remainder below b.
remainder_step_t remainder_step(int n, uint64_t a, uint64_t b);

// FPREM (ROUND_TO_ZERO) and FPREM1 (ROUND_NEAREST_EVEN): -1 for a NaN
// result, 0 for a complete and 1 for a partial reduction.
int fx80_remainder(fx80_t a, fx80_t b, uint32_t selector, uint64_t& quotient, fx80_t& result,
                   fp_status_t& status);

inline int fx80_remainder_nearest(fx80_t a, fx80_t b, uint64_t& quotient, fx80_t& result,
                                  fp_status_t& status) {
  return fx80_remainder(a, b, ROUND_NEAREST_EVEN, quotient, result, status);
}

inline int fx80_remainder_truncate(fx80_t a, fx80_t b, uint64_t& quotient, fx80_t& result,
                                   fp_status_t& status) {
  return fx80_remainder(a, b, ROUND_TO_ZERO, quotient, result, status);
}
