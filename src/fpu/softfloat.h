// The software floating-point engine: formats, the status record, special
// values, the shared round-and-pack primitives and the 32- and 64-bit
// operations. Integer code only: host floating point would leak its own
// precision, rounding and flush modes into guest results.
#pragma once

#include <bit>
#include <cstdint>
#include <type_traits>
#include <utility>

using f32_t = uint32_t;
using f64_t = uint64_t;

struct fx80_t {
  uint64_t fraction;  // bit 63 is the explicit integer bit
  uint16_t exp;       // sign in bit 15, biased exponent in bits 14-0
};

struct f128_t {
  uint64_t lo;
  uint64_t hi;  // sign, 15-bit exponent, top 48 fraction bits
};

__extension__ typedef unsigned __int128 uint128_t;

enum : uint32_t {
  ROUND_NEAREST_EVEN = 0,
  ROUND_DOWN = 1,
  ROUND_UP = 2,
  ROUND_TO_ZERO = 3,
};

enum : uint32_t {
  NAN_MODE_LARGER_SIGNIFICAND = 0,
  NAN_MODE_FIRST_OPERAND = 1,
};

enum : uint32_t {
  FP_EX_INVALID = 0x01,
  FP_EX_DENORMAL = 0x02,
  FP_EX_DIVIDE_BY_ZERO = 0x04,
  FP_EX_OVERFLOW = 0x08,
  FP_EX_UNDERFLOW = 0x10,
  FP_EX_INEXACT = 0x20,
  FP_EX_STACK_FAULT = 0x40,
  FP_FLAG_ROUNDED_UP = 0x200,
};

struct fp_status_t {
  uint32_t rounding_precision;  // 32, 64 or 80 (80-bit results only)
  uint32_t rounding_mode;
  uint32_t exception_flags;
  uint32_t exception_masks;
  uint32_t nan_mode;
  uint32_t flush_to_zero;
};

enum fp_class : int {
  fp_zero = 0,
  fp_nan = 1,
  fp_negative_inf = 2,
  fp_positive_inf = 3,
  fp_denormal = 4,
  fp_normal = 5,
};

enum fp_relation : int {
  fp_less = -1,
  fp_equal = 0,
  fp_greater = 1,
  fp_unordered = 2,
};

constexpr f32_t F32_DEFAULT_NAN = 0xFFC00000u;
constexpr f64_t F64_DEFAULT_NAN = 0xFFF8000000000000ull;
constexpr fx80_t FX80_DEFAULT_NAN = {0xC000000000000000ull, 0xFFFF};
constexpr f128_t F128_DEFAULT_NAN = {0, 0xFFFF800000000000ull};
constexpr int16_t INT16_INDEFINITE = INT16_MIN;
constexpr int32_t INT32_INDEFINITE = INT32_MIN;
constexpr int64_t INT64_INDEFINITE = INT64_MIN;

// ---- bit helpers ----------------------------------------------------------

inline int clz32(uint32_t a) { return std::countl_zero(a); }
inline int clz64(uint64_t a) { return std::countl_zero(a); }

// Shifts right, ORing 1 into bit 0 when a 1 bit was lost; counts at or past
// the width leave only that sticky bit.
inline uint32_t shift_right_jam32(uint32_t a, int n) {
  if (n == 0) return a;
  if (n < 32) return (a >> n) | ((a << (32 - n)) != 0);
  return a != 0;
}

inline uint64_t shift_right_jam64(uint64_t a, int n) {
  if (n == 0) return a;
  if (n < 64) return (a >> n) | ((a << (64 - n)) != 0);
  return a != 0;
}

inline uint128_t shift_right_jam128(uint128_t a, int n) {
  if (n == 0) return a;
  if (n < 128) return (a >> n) | ((a << (128 - n)) != 0);
  return a != 0;
}

// Shifts the 192-bit value a:extra right, the lost bits jammed into extra.
inline void shift_right_extra_jam128(uint128_t& a, uint64_t& extra, int n) {
  if (n == 0) return;
  bool lost;
  if (n < 64) {
    lost = (extra << (64 - n)) != 0;
    extra = (uint64_t(a) << (64 - n)) | (extra >> n);
    a >>= n;
  } else if (n == 64) {
    lost = extra != 0;
    extra = uint64_t(a);
    a >>= 64;
  } else if (n < 192) {
    lost = extra != 0 || (a << (192 - n)) != 0;
    extra = uint64_t(a >> (n - 64));
    a = n < 128 ? a >> n : 0;
  } else {
    lost = (a | extra) != 0;
    extra = 0;
    a = 0;
  }
  extra |= lost;
}

inline uint128_t mul64_to_128(uint64_t a, uint64_t b) { return uint128_t(a) * b; }
inline uint64_t hi64(uint128_t a) { return uint64_t(a >> 64); }
inline uint64_t lo64(uint128_t a) { return uint64_t(a); }
inline uint128_t make128(uint64_t hi, uint64_t lo) { return (uint128_t(hi) << 64) | lo; }
// The upper 128 bits of a 64 x 128-bit product.
inline uint128_t mul64_by_128_upper(uint64_t a, uint128_t b) {
  return mul64_to_128(a, hi64(b)) + hi64(mul64_to_128(a, lo64(b)));
}

// ---- 32- and 64-bit formats -----------------------------------------------

// The two IEEE interchange formats differ only in their field widths; the
// primitives shared by both are written once over this description.
template <typename T>
struct fp_format {
  static constexpr int width = sizeof(T) * 8;
  static constexpr int frac_bits = width == 32 ? 23 : 52;
  static constexpr int max_exp = width == 32 ? 0xFF : 0x7FF;
  static constexpr int bias = max_exp >> 1;
  static constexpr int round_bits = width - frac_bits - 2;  // 7 or 10 in the packer
  static constexpr T frac_mask = (T(1) << frac_bits) - 1;
  static constexpr T quiet_bit = T(1) << (frac_bits - 1);
  static constexpr T top_bit = T(1) << (width - 1);
};

template <typename T>
inline bool fp_sign(T a) { return a >> (fp_format<T>::width - 1); }
template <typename T>
inline int fp_exp(T a) { return int(a >> fp_format<T>::frac_bits) & fp_format<T>::max_exp; }
template <typename T>
inline T fp_frac(T a) { return a & fp_format<T>::frac_mask; }
template <typename T>
inline T fp_pack(bool sign, int exp, T sig) {
  return (T(sign) << (fp_format<T>::width - 1)) + (T(exp) << fp_format<T>::frac_bits) + sig;
}
template <typename T>
inline bool fp_is_nan(T a) {
  return T(a << 1) > T(T(fp_format<T>::max_exp) << (fp_format<T>::frac_bits + 1));
}
template <typename T>
inline bool fp_is_signaling_nan(T a) {
  return fp_is_nan(a) && !(a & fp_format<T>::quiet_bit);
}
template <typename T>
inline bool fp_is_denormal(T a) { return fp_exp(a) == 0 && fp_frac(a) != 0; }

inline bool f32_sign(f32_t a) { return fp_sign(a); }
inline int f32_exp(f32_t a) { return fp_exp(a); }
inline uint32_t f32_frac(f32_t a) { return fp_frac(a); }
inline f32_t pack_f32(bool sign, int exp, uint32_t sig) { return fp_pack(sign, exp, sig); }
inline bool f32_is_nan(f32_t a) { return fp_is_nan(a); }
inline bool f32_is_signaling_nan(f32_t a) { return fp_is_signaling_nan(a); }
inline bool f32_is_denormal(f32_t a) { return fp_is_denormal(a); }

inline bool f64_sign(f64_t a) { return fp_sign(a); }
inline int f64_exp(f64_t a) { return fp_exp(a); }
inline uint64_t f64_frac(f64_t a) { return fp_frac(a); }
inline f64_t pack_f64(bool sign, int exp, uint64_t sig) { return fp_pack(sign, exp, sig); }
inline bool f64_is_nan(f64_t a) { return fp_is_nan(a); }
inline bool f64_is_signaling_nan(f64_t a) { return fp_is_signaling_nan(a); }
inline bool f64_is_denormal(f64_t a) { return fp_is_denormal(a); }

// ---- rounding increments --------------------------------------------------

// True when the directed mode rounds this sign away from zero.
inline bool round_away_from_zero(bool sign, uint32_t mode) {
  return sign ? mode == ROUND_DOWN : mode == ROUND_UP;
}

// z rounded to a multiple of last, a power of two; a carry out of the top
// wraps to zero.
template <typename T>
inline T round_to_multiple(T z, T last, bool sign, uint32_t mode) {
  T mask = last - 1;
  if (mode == ROUND_NEAREST_EVEN) {
    z += last >> 1;
    if ((z & mask) == 0) z &= ~last;
  } else if (round_away_from_zero(sign, mode)) {
    z += mask;
  }
  return z & ~mask;
}

// ---- round and pack: integers ----------------------------------------------

// abs carries 7 fraction bits.
inline int32_t round_pack_int32(bool sign, uint64_t abs, fp_status_t& status) {
  uint32_t mode = status.rounding_mode;
  bool nearest = mode == ROUND_NEAREST_EVEN;
  uint64_t increment = nearest ? 0x40 : round_away_from_zero(sign, mode) ? 0x7F : 0;
  uint64_t round_bits = abs & 0x7F;
  uint64_t z = (abs + increment) >> 7;
  if (nearest && round_bits == 0x40) z &= ~uint64_t(1);
  uint32_t r = sign ? 0u - uint32_t(z) : uint32_t(z);
  if ((z >> 32) || (r && (int32_t(r) < 0) != sign)) {
    status.exception_flags |= FP_EX_INVALID;
    return INT32_INDEFINITE;
  }
  if (round_bits) {
    status.exception_flags |= FP_EX_INEXACT;
    if ((z << 7) > abs) status.exception_flags |= FP_FLAG_ROUNDED_UP;
  }
  return int32_t(r);
}

// The binary point lies between abs and extra.
inline int64_t round_pack_int64(bool sign, uint64_t abs, uint64_t extra, fp_status_t& status) {
  uint32_t mode = status.rounding_mode;
  bool nearest = mode == ROUND_NEAREST_EVEN;
  bool increment = nearest ? (extra >> 63) != 0 : round_away_from_zero(sign, mode) && extra;
  uint64_t z = abs;
  if (increment) {
    if (++z == 0) {
      status.exception_flags |= FP_EX_INVALID;
      return INT64_INDEFINITE;
    }
    if (nearest && extra == 0x8000000000000000ull) z &= ~uint64_t(1);
  }
  uint64_t r = sign ? 0 - z : z;
  if (r && (int64_t(r) < 0) != sign) {
    status.exception_flags |= FP_EX_INVALID;
    return INT64_INDEFINITE;
  }
  if (extra) {
    status.exception_flags |= FP_EX_INEXACT;
    if (z > abs) status.exception_flags |= FP_FLAG_ROUNDED_UP;
  }
  return int64_t(r);
}

// ---- round and pack: 32 and 64 bits ----------------------------------------

// sig has its binary point below its top two bits (between bits 30 and 29,
// or 62 and 61); exp is one less than the biased exponent, because the
// integer bit is added into the exponent field.
template <typename T>
inline T round_pack(bool sign, int16_t exp, T sig, fp_status_t& status) {
  using F = fp_format<T>;
  constexpr T half = T(1) << (F::round_bits - 1), mask = (T(1) << F::round_bits) - 1;
  constexpr int limit = F::max_exp - 2;
  uint32_t mode = status.rounding_mode;
  bool nearest = mode == ROUND_NEAREST_EVEN;
  T increment = nearest ? half : round_away_from_zero(sign, mode) ? mask : 0;
  T round_bits = sig & mask;
  if (uint16_t(exp) >= limit) {
    // With overflow or underflow unmasked, inexact is that of the result
    // with its exponent unbounded (the handler of an SSE instruction gets
    // no result to see it in).
    if (exp > limit || (exp == limit && T(sig + increment) >= F::top_bit)) {
      bool unmasked = !(status.exception_masks & FP_EX_OVERFLOW);
      status.exception_flags |= FP_EX_OVERFLOW | (unmasked && !round_bits ? 0u : uint32_t(FP_EX_INEXACT));
      if (increment) status.exception_flags |= FP_FLAG_ROUNDED_UP;
      return fp_pack<T>(sign, F::max_exp, 0) - (increment == 0);
    }
    if (exp < 0) {
      bool tiny = exp < -1 || T(sig + increment) < F::top_bit;
      bool unmasked = tiny && !(status.exception_masks & FP_EX_UNDERFLOW);
      if (unmasked) status.exception_flags |= FP_EX_UNDERFLOW | (round_bits ? uint32_t(FP_EX_INEXACT) : 0u);
      sig = T(shift_right_jam64(sig, -exp));
      exp = 0;
      round_bits = sig & mask;
      if (unmasked) {  // the denormal all the same
        T z = T(sig + increment) >> F::round_bits;
        if (nearest && round_bits == half) z &= ~T(1);
        if (T(z << F::round_bits) > sig) status.exception_flags |= FP_FLAG_ROUNDED_UP;
        return fp_pack<T>(sign, 0, z);
      }
      // Flushing replaces every tiny result, an exact one too.
      if (tiny && (round_bits || status.flush_to_zero)) {
        status.exception_flags |= FP_EX_UNDERFLOW;
        if (status.flush_to_zero) {
          status.exception_flags |= FP_EX_INEXACT;
          return fp_pack<T>(sign, 0, 0);
        }
      }
    }
  }
  if (round_bits) status.exception_flags |= FP_EX_INEXACT;
  T z = T(sig + increment) >> F::round_bits;
  if (nearest && round_bits == half) z &= ~T(1);
  if (T(z << F::round_bits) > sig) status.exception_flags |= FP_EX_INEXACT | FP_FLAG_ROUNDED_UP;
  if (z == 0) exp = 0;
  return fp_pack<T>(sign, exp, z);
}

inline f32_t round_pack_f32(bool sign, int16_t exp, uint32_t sig, fp_status_t& status) {
  return round_pack<f32_t>(sign, exp, sig, status);
}

inline f64_t round_pack_f64(bool sign, int16_t exp, uint64_t sig, fp_status_t& status) {
  return round_pack<f64_t>(sign, exp, sig, status);
}

inline f64_t normalize_round_pack_f64(bool sign, int16_t exp, uint64_t sig, fp_status_t& status) {
  int shift = clz64(sig) - 1;
  return round_pack_f64(sign, int16_t(exp - shift), sig << shift, status);
}

// A denormal's fraction made normal: the integer bit lands on bit 23 (52).
template <typename T>
inline void normalize_subnormal(T frac, int& exp, T& sig) {
  int shift = std::countl_zero(frac) - (fp_format<T>::width - 1 - fp_format<T>::frac_bits);
  sig = T(frac << shift);
  exp = 1 - shift;
}

inline void normalize_subnormal_f32(uint32_t frac, int& exp, uint32_t& sig) {
  normalize_subnormal(frac, exp, sig);
}

inline void normalize_subnormal_f64(uint64_t frac, int& exp, uint64_t& sig) {
  normalize_subnormal(frac, exp, sig);
}

// ---- NaN propagation --------------------------------------------------------

template <typename T>
inline T propagate_nan(T a, T b, fp_status_t& status) {
  bool a_nan = fp_is_nan(a), a_snan = fp_is_signaling_nan(a);
  bool b_nan = fp_is_nan(b), b_snan = fp_is_signaling_nan(b);
  a |= fp_format<T>::quiet_bit;
  b |= fp_format<T>::quiet_bit;
  if (a_snan || b_snan) status.exception_flags |= FP_EX_INVALID;
  if (status.nan_mode == NAN_MODE_FIRST_OPERAND) return a_nan ? a : b;
  if (a_snan) {
    if (!b_snan) return b_nan ? b : a;
  } else if (a_nan) {
    if (b_snan || !b_nan) return a;
  } else {
    return b;
  }
  if (T(a << 1) < T(b << 1)) return b;
  if (T(b << 1) < T(a << 1)) return a;
  return a < b ? a : b;
}

inline f32_t propagate_nan_f32(f32_t a, f32_t b, fp_status_t& status) {
  return propagate_nan(a, b, status);
}

inline f64_t propagate_nan_f64(f64_t a, f64_t b, fp_status_t& status) {
  return propagate_nan(a, b, status);
}

// ---- addition, subtraction and multiplication at both widths ----------------
// In the header so that the SIMD lanes inline them, their status record kept
// in registers; f32_add_magnitudes and the others below are the same steps.

template <typename T>
inline T fp_add_magnitudes(T a, T b, bool sign, fp_status_t& status) {
  using F = fp_format<T>;
  constexpr int shift = F::round_bits - 1;
  constexpr T implicit = T(1) << (F::frac_bits + shift);
  int a_exp = fp_exp(a), b_exp = fp_exp(b);
  T a_sig = T(fp_frac(a) << shift), b_sig = T(fp_frac(b) << shift);
  int d = a_exp - b_exp, z_exp;
  if (d > 0) {
    if (a_exp == F::max_exp) {
      if (a_sig) return propagate_nan(a, b, status);
      if (fp_is_denormal(b)) status.exception_flags |= FP_EX_DENORMAL;
      return a;
    }
    if (b_exp == 0) {
      if (b_sig) status.exception_flags |= FP_EX_DENORMAL;
      --d;
    } else {
      b_sig |= implicit;
    }
    b_sig = T(shift_right_jam64(b_sig, d));
    a_sig |= implicit;
    z_exp = a_exp;
  } else if (d < 0) {
    if (b_exp == F::max_exp) {
      if (b_sig) return propagate_nan(a, b, status);
      if (fp_is_denormal(a)) status.exception_flags |= FP_EX_DENORMAL;
      return fp_pack<T>(sign, F::max_exp, 0);
    }
    if (a_exp == 0) {
      if (a_sig) status.exception_flags |= FP_EX_DENORMAL;
      ++d;
    } else {
      a_sig |= implicit;
    }
    a_sig = T(shift_right_jam64(a_sig, -d));
    b_sig |= implicit;
    z_exp = b_exp;
  } else {
    if (a_exp == F::max_exp) {
      if (a_sig | b_sig) return propagate_nan(a, b, status);
      return a;
    }
    if (a_exp == 0) {
      // two denormals: exact, a carry giving the smallest normal
      if (a_sig | b_sig) status.exception_flags |= FP_EX_DENORMAL;
      return fp_pack<T>(sign, 0, T(a_sig + b_sig) >> shift);
    }
    return round_pack<T>(sign, int16_t(a_exp), T((implicit << 1) + a_sig + b_sig), status);
  }
  T z_sig = T((a_sig + b_sig) << 1);
  --z_exp;
  if (z_sig & F::top_bit) {
    z_sig = a_sig + b_sig;
    ++z_exp;
  }
  return round_pack<T>(sign, int16_t(z_exp), z_sig, status);
}

template <typename T>
inline T fp_sub_magnitudes(T a, T b, bool sign, fp_status_t& status) {
  using F = fp_format<T>;
  constexpr int shift = F::round_bits;
  constexpr T implicit = T(1) << (F::frac_bits + shift);
  int a_exp = fp_exp(a), b_exp = fp_exp(b);
  T a_sig = T(fp_frac(a) << shift), b_sig = T(fp_frac(b) << shift);
  int d = a_exp - b_exp, z_exp;
  T z_sig;
  if (d > 0) {
    if (a_exp == F::max_exp) {
      if (a_sig) return propagate_nan(a, b, status);
      if (fp_is_denormal(b)) status.exception_flags |= FP_EX_DENORMAL;
      return a;
    }
    if (b_exp == 0) {
      if (b_sig) status.exception_flags |= FP_EX_DENORMAL;
      --d;
    } else {
      b_sig |= implicit;
    }
    b_sig = T(shift_right_jam64(b_sig, d));
    z_sig = (a_sig | implicit) - b_sig;
    z_exp = a_exp;
  } else if (d < 0) {
    if (b_exp == F::max_exp) {
      if (b_sig) return propagate_nan(a, b, status);
      if (fp_is_denormal(a)) status.exception_flags |= FP_EX_DENORMAL;
      return fp_pack<T>(!sign, F::max_exp, 0);
    }
    if (a_exp == 0) {
      if (a_sig) status.exception_flags |= FP_EX_DENORMAL;
      ++d;
    } else {
      a_sig |= implicit;
    }
    a_sig = T(shift_right_jam64(a_sig, -d));
    z_sig = (b_sig | implicit) - a_sig;
    z_exp = b_exp;
    sign = !sign;
  } else {
    if (a_exp == F::max_exp) {
      if (a_sig | b_sig) return propagate_nan(a, b, status);
      status.exception_flags |= FP_EX_INVALID;
      return fp_pack<T>(true, F::max_exp, F::quiet_bit);
    }
    if (a_exp == 0) {
      if (a_sig | b_sig) status.exception_flags |= FP_EX_DENORMAL;
      a_exp = b_exp = 1;
    }
    if (a_sig > b_sig) {
      z_sig = a_sig - b_sig;
      z_exp = a_exp;
    } else if (a_sig < b_sig) {
      z_sig = b_sig - a_sig;
      z_exp = b_exp;
      sign = !sign;
    } else {
      return fp_pack<T>(status.rounding_mode == ROUND_DOWN, 0, 0);
    }
  }
  int normalize = std::countl_zero(z_sig) - 1;
  return round_pack<T>(sign, int16_t(z_exp - 1 - normalize), T(z_sig << normalize), status);
}

template <typename T>
inline T fp_multiply(T a, T b, fp_status_t& status) {
  using F = fp_format<T>;
  constexpr T implicit = T(1) << F::frac_bits;
  int a_exp = fp_exp(a), b_exp = fp_exp(b);
  T a_sig = fp_frac(a), b_sig = fp_frac(b);
  bool sign = fp_sign(a) ^ fp_sign(b);
  if (a_exp == F::max_exp) {
    if (a_sig || fp_is_nan(b)) return propagate_nan(a, b, status);
    if ((b_exp | b_sig) == 0) {
      status.exception_flags |= FP_EX_INVALID;
      return fp_pack<T>(true, F::max_exp, F::quiet_bit);
    }
    if (b_exp == 0) status.exception_flags |= FP_EX_DENORMAL;
    return fp_pack<T>(sign, F::max_exp, 0);
  }
  if (b_exp == F::max_exp) {
    if (b_sig) return propagate_nan(a, b, status);
    if ((a_exp | a_sig) == 0) {
      status.exception_flags |= FP_EX_INVALID;
      return fp_pack<T>(true, F::max_exp, F::quiet_bit);
    }
    if (a_exp == 0) status.exception_flags |= FP_EX_DENORMAL;
    return fp_pack<T>(sign, F::max_exp, 0);
  }
  if (a_exp == 0) {
    if (a_sig == 0) {
      if (fp_is_denormal(b)) status.exception_flags |= FP_EX_DENORMAL;
      return fp_pack<T>(sign, 0, 0);
    }
    status.exception_flags |= FP_EX_DENORMAL;
    normalize_subnormal(a_sig, a_exp, a_sig);
  }
  if (b_exp == 0) {
    if (b_sig == 0) return fp_pack<T>(sign, 0, 0);
    status.exception_flags |= FP_EX_DENORMAL;
    normalize_subnormal(b_sig, b_exp, b_sig);
  }
  int z_exp = a_exp + b_exp - F::bias;
  // The product at twice the width, its lower half jammed into the sticky bit.
  using wide = std::conditional_t<F::width == 32, uint64_t, uint128_t>;
  wide product = wide((a_sig | implicit) << F::round_bits) * ((b_sig | implicit) << (F::round_bits + 1));
  T z_sig = T(product >> F::width) | (T(product) != 0);
  if (!(z_sig & (F::top_bit >> 1))) {
    z_sig <<= 1;
    --z_exp;
  }
  return round_pack<T>(sign, int16_t(z_exp), z_sig, status);
}

// ---- the common case of the SIMD lanes --------------------------------------
// Two normal operands, rounding to nearest, a normal result: the steps of
// fp_add_magnitudes, fp_sub_magnitudes and fp_multiply without their
// special cases, for the lanes to inline. True with the result in z and
// its flags (the six exception flags only) ORed into flags; false, nothing
// written, for every other case, which the full operations handle.

template <typename T>
inline bool fp_is_normal(T a) {
  return unsigned(fp_exp(a) - 1) < unsigned(fp_format<T>::max_exp - 1);
}

// sig shifted right by n, the lost bits jammed into bit 0.
template <typename T>
inline T fp_jam_right(T sig, int n) {
  constexpr int w = fp_format<T>::width;
  if (n >= w) return sig != 0;
  return T(sig >> n) | T(T(T(sig << (w - 1 - n)) << 1) != 0);
}

// round_pack to nearest for an exponent where neither overflow nor
// underflow can happen; false beyond it.
template <typename T>
inline bool fp_round_nearest(bool sign, int exp, T sig, T& z, uint32_t& flags) {
  using F = fp_format<T>;
  constexpr T half = T(1) << (F::round_bits - 1), mask = (T(1) << F::round_bits) - 1;
  if (unsigned(exp) >= unsigned(F::max_exp - 2)) return false;
  T round_bits = sig & mask;
  T r = T(sig + half) >> F::round_bits;
  if (round_bits == half) r &= ~T(1);
  if (round_bits) flags |= FP_EX_INEXACT;
  z = fp_pack<T>(sign, exp, r);
  return true;
}

// a + b, or a - b with negate_b.
template <typename T>
inline bool fp_add_nearest(T a, T b, bool negate_b, T& z, uint32_t& flags) {
  using F = fp_format<T>;
  if (!fp_is_normal(a) || !fp_is_normal(b)) return false;
  int a_exp = fp_exp(a), b_exp = fp_exp(b), d = a_exp - b_exp;
  bool sign = fp_sign(a);
  if (sign == (fp_sign(b) != negate_b)) {
    constexpr int shift = F::round_bits - 1;
    constexpr T implicit = T(1) << (F::frac_bits + shift);
    T a_sig = T(fp_frac(a) << shift) | implicit, b_sig = T(fp_frac(b) << shift) | implicit;
    if (d < 0) {
      std::swap(a_sig, b_sig);
      a_exp = b_exp;
      d = -d;
    }
    T z_sig = a_sig + fp_jam_right(b_sig, d);
    if (!(z_sig & (implicit << 1))) {
      z_sig <<= 1;
      --a_exp;
    }
    return fp_round_nearest<T>(sign, a_exp, z_sig, z, flags);
  }
  constexpr int shift = F::round_bits;
  constexpr T implicit = T(1) << (F::frac_bits + shift);
  T a_sig = T(fp_frac(a) << shift) | implicit, b_sig = T(fp_frac(b) << shift) | implicit;
  if (d < 0 || (d == 0 && a_sig < b_sig)) {
    std::swap(a_sig, b_sig);
    a_exp = b_exp;
    d = -d;
    sign = !sign;
  }
  T z_sig = a_sig - fp_jam_right(b_sig, d);
  if (!z_sig) {
    z = 0;  // +0 to nearest
    return true;
  }
  int normalize = std::countl_zero(z_sig) - 1;
  return fp_round_nearest<T>(sign, a_exp - 1 - normalize, T(z_sig << normalize), z, flags);
}

template <typename T>
inline bool fp_mul_nearest(T a, T b, T& z, uint32_t& flags) {
  using F = fp_format<T>;
  if (!fp_is_normal(a) || !fp_is_normal(b)) return false;
  constexpr T implicit = T(1) << F::frac_bits;
  int exp = fp_exp(a) + fp_exp(b) - F::bias;
  using wide = std::conditional_t<F::width == 32, uint64_t, uint128_t>;
  wide product = wide((fp_frac(a) | implicit) << F::round_bits) *
                 ((fp_frac(b) | implicit) << (F::round_bits + 1));
  T z_sig = T(product >> F::width) | (T(product) != 0);
  if (!(z_sig & (F::top_bit >> 1))) {
    z_sig <<= 1;
    --exp;
  }
  return fp_round_nearest<T>(fp_sign(a) != fp_sign(b), exp, z_sig, z, flags);
}

// The quotient of the significands with its top bit at width - 2, the
// remainder jammed into bit 0.
template <typename T>
inline bool fp_div_nearest(T a, T b, T& z, uint32_t& flags) {
  using F = fp_format<T>;
  if (!fp_is_normal(a) || !fp_is_normal(b)) return false;
  constexpr T implicit = T(1) << F::frac_bits;
  T a_sig = fp_frac(a) | implicit, b_sig = fp_frac(b) | implicit;
  int exp = fp_exp(a) - fp_exp(b) + F::bias - 1, shift = F::width - 2;
  if (a_sig < b_sig) {
    ++shift;
    --exp;
  }
  using wide = std::conditional_t<F::width == 32, uint64_t, uint128_t>;
  wide n = wide(a_sig) << shift;
  T q = T(n / b_sig);
  T z_sig = q | (T(n) != T(q * b_sig));
  return fp_round_nearest<T>(fp_sign(a) != fp_sign(b), exp, z_sig, z, flags);
}

// ---- 32-bit operations -------------------------------------------------------

f32_t f32_add_magnitudes(f32_t a, f32_t b, bool sign, fp_status_t& status);
f32_t f32_sub_magnitudes(f32_t a, f32_t b, bool sign, fp_status_t& status);
f32_t f32_mul(f32_t a, f32_t b, fp_status_t& status);
f32_t f32_div(f32_t a, f32_t b, fp_status_t& status);
f32_t f32_sqrt(f32_t a, fp_status_t& status);
f32_t f32_round_to_int(f32_t a, fp_status_t& status);
int32_t f32_to_int32(f32_t a, fp_status_t& status);
int32_t f32_to_int32_round_to_zero(f32_t a, fp_status_t& status);
f64_t f32_to_f64(f32_t a, fp_status_t& status);
f64_t int32_to_f64(int32_t a);
int f32_eq(f32_t a, f32_t b, fp_status_t& status);
int f32_lt(f32_t a, f32_t b, fp_status_t& status);
int f32_le(f32_t a, f32_t b, fp_status_t& status);
int f32_unordered(f32_t a, f32_t b, fp_status_t& status);
fp_relation f32_compare(f32_t a, f32_t b, fp_status_t& status);
fp_relation f32_compare_quiet(f32_t a, f32_t b, fp_status_t& status);

// ---- 64-bit operations -------------------------------------------------------

f64_t f64_add_magnitudes(f64_t a, f64_t b, bool sign, fp_status_t& status);
f64_t f64_sub_magnitudes(f64_t a, f64_t b, bool sign, fp_status_t& status);
f64_t f64_mul(f64_t a, f64_t b, fp_status_t& status);
f64_t f64_div(f64_t a, f64_t b, fp_status_t& status);
f64_t f64_sqrt(f64_t a, fp_status_t& status);
f64_t f64_round_to_int(f64_t a, fp_status_t& status);
int32_t f64_to_int32(f64_t a, fp_status_t& status);
int32_t f64_to_int32_round_to_zero(f64_t a, fp_status_t& status);
f32_t f64_to_f32(f64_t a, fp_status_t& status);
int f64_eq(f64_t a, f64_t b, fp_status_t& status);
int f64_lt(f64_t a, f64_t b, fp_status_t& status);
int f64_le(f64_t a, f64_t b, fp_status_t& status);
int f64_unordered(f64_t a, f64_t b, fp_status_t& status);
fp_relation f64_compare(f64_t a, f64_t b, fp_status_t& status);
fp_relation f64_compare_quiet(f64_t a, f64_t b, fp_status_t& status);

// CMPPS/CMPPD predicates 0-3, indexed by imm8 AND 3.
using f32_predicate = int (*)(f32_t, f32_t, fp_status_t&);
using f64_predicate = int (*)(f64_t, f64_t, fp_status_t&);
extern const f32_predicate F32_COMPARE_PREDICATES[4];
extern const f64_predicate F64_COMPARE_PREDICATES[4];

// ---- estimates shared by the divisions and square roots ---------------------

// Quotient estimate of a0:a1 / b (b has bit 63 set), at most 2 too large.
uint64_t estimate_div128_to_64(uint64_t a0, uint64_t a1, uint64_t b);
// Square-root estimate of a (bit 31 set) scaled by the exponent's parity.
uint32_t estimate_sqrt32(int exp, uint32_t a);
