// The packed-integer operations that the MMX forms (64-bit registers) and
// the XMM forms (128-bit registers) share: each is written once over a
// register type R and instantiated for both, so the two widths cannot
// drift apart. Arithmetic is done in types wide enough that no signed
// operation overflows, and shift counts are compared with the lane width
// before they are used.
#pragma once

#include <cstdint>
#include <limits>
#include <type_traits>

#include "simd/operands.h"

namespace packed {

// ------------------------------------------------------------ lane functions

template <typename T>
inline T add_wrap(T a, T b) {
  return T(a + b);
}
template <typename T>
inline T sub_wrap(T a, T b) {
  return T(a - b);
}
// The value clamped to the range of T.
template <typename T>
inline T saturate(int64_t v) {
  constexpr int64_t lo = std::numeric_limits<T>::min(), hi = std::numeric_limits<T>::max();
  return T(v < lo ? lo : v > hi ? hi : v);
}
template <typename T>
inline T add_sat(T a, T b) {
  return saturate<T>(int64_t(a) + int64_t(b));
}
template <typename T>
inline T sub_sat(T a, T b) {
  return saturate<T>(int64_t(a) - int64_t(b));
}
template <typename T>
inline T cmp_eq(T a, T b) {
  return a == b ? T(~T(0)) : T(0);
}
template <typename T>
inline T cmp_gt(T a, T b) {
  return a > b ? T(~T(0)) : T(0);
}
template <typename T>
inline T min_of(T a, T b) {
  return b < a ? b : a;
}
template <typename T>
inline T max_of(T a, T b) {
  return b > a ? b : a;
}
template <typename T>
inline T average(T a, T b) {
  return T((uint32_t(a) + uint32_t(b) + 1) >> 1);
}
inline int16_t mul_low(int16_t a, int16_t b) { return int16_t(uint16_t(int32_t(a) * b)); }
inline int16_t mul_high(int16_t a, int16_t b) { return int16_t((int32_t(a) * b) >> 16); }
inline uint16_t mul_high_unsigned(uint16_t a, uint16_t b) { return uint16_t((uint32_t(a) * b) >> 16); }
inline uint32_t mul_low32(uint32_t a, uint32_t b) { return a * b; }
// Rounded high half: ((a * b >> 14) + 1) >> 1, arithmetic shifts.
inline int16_t mul_high_round(int16_t a, int16_t b) {
  return int16_t(uint16_t((((int32_t(a) * b) >> 14) + 1) >> 1));
}
// a negated (two's complement, so the minimum stays), zeroed or kept by
// the sign of b.
template <typename T>
inline T sign_of(T a, T b) {
  using U = std::make_unsigned_t<T>;
  return b < 0 ? T(U(0) - U(a)) : b == 0 ? T(0) : a;
}
inline uint64_t and_of(uint64_t a, uint64_t b) { return a & b; }
inline uint64_t andn_of(uint64_t a, uint64_t b) { return ~a & b; }
inline uint64_t or_of(uint64_t a, uint64_t b) { return a | b; }
inline uint64_t xor_of(uint64_t a, uint64_t b) { return a ^ b; }

// ------------------------------------------------------------ operations

// Lane k of the result = f(lane k of a, lane k of b).
template <typename T, T (*f)(T, T)>
struct lanewise {
  template <class R>
  static void apply(R& r, const R& a, const R& b) {
    T* rl = lanes<T>(r);
    const T *al = lanes<T>(a), *bl = lanes<T>(b);
    for (unsigned k = 0; k < lane_count<T, R>(); k++) rl[k] = f(al[k], bl[k]);
  }
};

// Lane k = |b lane k|; the minimum keeps its bit pattern.
template <typename T>
struct absolute {
  template <class R>
  static void apply(R& r, const R& b) {
    using U = std::make_unsigned_t<T>;
    const T* bl = lanes<T>(b);
    U* rl = lanes<U>(r);
    for (unsigned k = 0; k < lane_count<T, R>(); k++) rl[k] = bl[k] < 0 ? U(U(0) - U(bl[k])) : U(bl[k]);
  }
};

// The low halves of a and b interleaved, a first: lanes a0 b0 a1 b1 ...
template <typename T>
struct unpack_low {
  template <class R>
  static void apply(R& r, const R& a, const R& b) {
    constexpr unsigned n = lane_count<T, R>();
    T* rl = lanes<T>(r);
    const T *al = lanes<T>(a), *bl = lanes<T>(b);
    for (unsigned k = 0; k < n / 2; k++) {
      rl[2 * k] = al[k];
      rl[2 * k + 1] = bl[k];
    }
  }
};

template <typename T>
struct unpack_high {
  template <class R>
  static void apply(R& r, const R& a, const R& b) {
    constexpr unsigned n = lane_count<T, R>();
    T* rl = lanes<T>(r);
    const T *al = lanes<T>(a), *bl = lanes<T>(b);
    for (unsigned k = 0; k < n / 2; k++) {
      rl[2 * k] = al[n / 2 + k];
      rl[2 * k + 1] = bl[n / 2 + k];
    }
  }
};

// The lanes of a, then those of b, each clamped to the narrower type To.
template <typename From, typename To>
struct pack {
  template <class R>
  static void apply(R& r, const R& a, const R& b) {
    constexpr unsigned n = lane_count<From, R>();
    To* rl = lanes<To>(r);
    const From *al = lanes<From>(a), *bl = lanes<From>(b);
    for (unsigned k = 0; k < n; k++) {
      rl[k] = saturate<To>(al[k]);
      rl[n + k] = saturate<To>(bl[k]);
    }
  }
};

// Dword k = a.w[2k] * b.w[2k] + a.w[2k+1] * b.w[2k+1], signed products,
// the sum modulo 2^32 (four words of 0x8000 give 0x80000000).
struct multiply_add_words {
  template <class R>
  static void apply(R& r, const R& a, const R& b) {
    const int16_t *al = lanes<int16_t>(a), *bl = lanes<int16_t>(b);
    uint32_t* rl = lanes<uint32_t>(r);
    for (unsigned k = 0; k < lane_count<uint32_t, R>(); k++)
      rl[k] = uint32_t(int32_t(al[2 * k]) * bl[2 * k]) + uint32_t(int32_t(al[2 * k + 1]) * bl[2 * k + 1]);
  }
};

// Word k = unsigned a byte 2k x signed b byte 2k + the same for 2k+1,
// clamped to a signed word.
struct multiply_add_bytes {
  template <class R>
  static void apply(R& r, const R& a, const R& b) {
    const uint8_t* al = lanes<uint8_t>(a);
    const int8_t* bl = lanes<int8_t>(b);
    int16_t* rl = lanes<int16_t>(r);
    for (unsigned k = 0; k < lane_count<int16_t, R>(); k++)
      rl[k] = saturate<int16_t>(int32_t(al[2 * k]) * bl[2 * k] + int32_t(al[2 * k + 1]) * bl[2 * k + 1]);
  }
};

// Qword k = unsigned dword 2k of a x dword 2k of b; signed with S = int32_t.
template <typename S>
struct multiply_even_dwords {
  template <class R>
  static void apply(R& r, const R& a, const R& b) {
    const S *al = lanes<S>(a), *bl = lanes<S>(b);
    uint64_t* rl = lanes<uint64_t>(r);
    for (unsigned k = 0; k < lane_count<uint64_t, R>(); k++)
      rl[k] = uint64_t(int64_t(al[2 * k]) * int64_t(bl[2 * k]));
  }
};
template <>
struct multiply_even_dwords<uint32_t> {
  template <class R>
  static void apply(R& r, const R& a, const R& b) {
    const uint32_t *al = lanes<uint32_t>(a), *bl = lanes<uint32_t>(b);
    uint64_t* rl = lanes<uint64_t>(r);
    for (unsigned k = 0; k < lane_count<uint64_t, R>(); k++) rl[k] = uint64_t(al[2 * k]) * bl[2 * k];
  }
};

// Per group of 8 bytes: the sum of |a - b| over the unsigned bytes in the
// group's low word, the other bits 0.
struct sum_abs_diff {
  template <class R>
  static void apply(R& r, const R& a, const R& b) {
    const uint8_t *al = lanes<uint8_t>(a), *bl = lanes<uint8_t>(b);
    uint64_t* rl = lanes<uint64_t>(r);
    for (unsigned g = 0; g < lane_count<uint64_t, R>(); g++) {
      uint32_t sum = 0;
      for (unsigned k = 8 * g; k < 8 * g + 8; k++) sum += al[k] > bl[k] ? al[k] - bl[k] : bl[k] - al[k];
      rl[g] = sum;
    }
  }
};

// The horizontal forms: f over the adjacent pairs of a, then those of b.
template <typename T, T (*f)(T, T)>
struct horizontal {
  template <class R>
  static void apply(R& r, const R& a, const R& b) {
    constexpr unsigned half = lane_count<T, R>() / 2;
    T* rl = lanes<T>(r);
    const T *al = lanes<T>(a), *bl = lanes<T>(b);
    for (unsigned k = 0; k < half; k++) {
      rl[k] = f(al[2 * k], al[2 * k + 1]);
      rl[half + k] = f(bl[2 * k], bl[2 * k + 1]);
    }
  }
};

// Byte k = 0 when bit 7 of b byte k is set, else a byte (b byte k modulo
// the register's size).
struct shuffle_bytes {
  template <class R>
  static void apply(R& r, const R& a, const R& b) {
    constexpr unsigned n = lane_count<uint8_t, R>();
    // Built a qword at a time: sixteen byte stores read back as qwords
    // would stall the host's store forwarding.
    for (unsigned h = 0; h < n / 8; h++) {
      uint64_t v = 0;
      for (unsigned k = 0; k < 8; k++) {
        uint8_t c = b.b[8 * h + k];
        if (!(c & 0x80)) v |= uint64_t(a.b[c & (n - 1)]) << (8 * k);
      }
      r.q[h] = v;
    }
  }
};

// The concatenation a:b (a the upper half) shifted right by imm8 bytes,
// its low half kept; zeros come in from above.
struct align_right {
  template <class R>
  static void apply(R& r, const R& a, const R& b, unsigned imm) {
    constexpr unsigned n = sizeof(R);
    for (unsigned k = 0; k < n; k++) {
      unsigned from = imm + k;  // a byte of the 2n-byte concatenation
      r.b[k] = from < n ? b.b[from] : from < 2 * n ? a.b[from - n] : 0;
    }
  }
};

// Word k of the result = word ((imm >> 2k) & 3) of b, for the four words
// starting at word `first`; the other lanes copied from b.
template <unsigned first>
struct shuffle_words {
  template <class R>
  static void apply(R& r, const R&, const R& b, unsigned imm) {
    r = b;
    for (unsigned k = 0; k < 4; k++) r.w[first + k] = b.w[first + ((imm >> (2 * k)) & 3)];
  }
};

// ------------------------------------------------------------ shifts

// Every lane shifted by count; a count beyond the lane's last bit gives 0,
// or fills the lane with its sign bit for the arithmetic shift.
template <typename T>
struct shift_left {
  template <class R>
  static void apply(R& r, const R& a, uint64_t count) {
    constexpr unsigned bits = 8 * sizeof(T);
    T* rl = lanes<T>(r);
    const T* al = lanes<T>(a);
    for (unsigned k = 0; k < lane_count<T, R>(); k++) rl[k] = count >= bits ? T(0) : T(al[k] << count);
  }
};

template <typename T>
struct shift_right {
  template <class R>
  static void apply(R& r, const R& a, uint64_t count) {
    constexpr unsigned bits = 8 * sizeof(T);
    T* rl = lanes<T>(r);
    const T* al = lanes<T>(a);
    for (unsigned k = 0; k < lane_count<T, R>(); k++) rl[k] = count >= bits ? T(0) : T(al[k] >> count);
  }
};

template <typename T>
struct shift_right_arith {
  template <class R>
  static void apply(R& r, const R& a, uint64_t count) {
    constexpr unsigned bits = 8 * sizeof(T);
    unsigned c = count >= bits ? bits - 1 : unsigned(count);
    T* rl = lanes<T>(r);
    const T* al = lanes<T>(a);
    for (unsigned k = 0; k < lane_count<T, R>(); k++) rl[k] = T(al[k] >> c);
  }
};

// ------------------------------------------------------------ the shared set

using paddb = lanewise<uint8_t, add_wrap<uint8_t>>;
using paddw = lanewise<uint16_t, add_wrap<uint16_t>>;
using paddd = lanewise<uint32_t, add_wrap<uint32_t>>;
using paddq = lanewise<uint64_t, add_wrap<uint64_t>>;
using psubb = lanewise<uint8_t, sub_wrap<uint8_t>>;
using psubw = lanewise<uint16_t, sub_wrap<uint16_t>>;
using psubd = lanewise<uint32_t, sub_wrap<uint32_t>>;
using psubq = lanewise<uint64_t, sub_wrap<uint64_t>>;
using paddsb = lanewise<int8_t, add_sat<int8_t>>;
using paddsw = lanewise<int16_t, add_sat<int16_t>>;
using paddusb = lanewise<uint8_t, add_sat<uint8_t>>;
using paddusw = lanewise<uint16_t, add_sat<uint16_t>>;
using psubsb = lanewise<int8_t, sub_sat<int8_t>>;
using psubsw = lanewise<int16_t, sub_sat<int16_t>>;
using psubusb = lanewise<uint8_t, sub_sat<uint8_t>>;
using psubusw = lanewise<uint16_t, sub_sat<uint16_t>>;
using pcmpeqb = lanewise<uint8_t, cmp_eq<uint8_t>>;
using pcmpeqw = lanewise<uint16_t, cmp_eq<uint16_t>>;
using pcmpeqd = lanewise<uint32_t, cmp_eq<uint32_t>>;
using pcmpgtb = lanewise<int8_t, cmp_gt<int8_t>>;
using pcmpgtw = lanewise<int16_t, cmp_gt<int16_t>>;
using pcmpgtd = lanewise<int32_t, cmp_gt<int32_t>>;
using packsswb = pack<int16_t, int8_t>;
using packssdw = pack<int32_t, int16_t>;
using packuswb = pack<int16_t, uint8_t>;
using punpcklbw = unpack_low<uint8_t>;
using punpcklwd = unpack_low<uint16_t>;
using punpckldq = unpack_low<uint32_t>;
using punpckhbw = unpack_high<uint8_t>;
using punpckhwd = unpack_high<uint16_t>;
using punpckhdq = unpack_high<uint32_t>;
using pand = lanewise<uint64_t, and_of>;
using pandn = lanewise<uint64_t, andn_of>;
using por = lanewise<uint64_t, or_of>;
using pxor = lanewise<uint64_t, xor_of>;
using pmullw = lanewise<int16_t, mul_low>;
using pmulhw = lanewise<int16_t, mul_high>;
using pmulhuw = lanewise<uint16_t, mul_high_unsigned>;
using pmaddwd = multiply_add_words;
using pmuludq = multiply_even_dwords<uint32_t>;
using pminub = lanewise<uint8_t, min_of<uint8_t>>;
using pmaxub = lanewise<uint8_t, max_of<uint8_t>>;
using pminsw = lanewise<int16_t, min_of<int16_t>>;
using pmaxsw = lanewise<int16_t, max_of<int16_t>>;
using pavgb = lanewise<uint8_t, average<uint8_t>>;
using pavgw = lanewise<uint16_t, average<uint16_t>>;
using psadbw = sum_abs_diff;
using psrlw = shift_right<uint16_t>;
using psrld = shift_right<uint32_t>;
using psrlq = shift_right<uint64_t>;
using psraw = shift_right_arith<int16_t>;
using psrad = shift_right_arith<int32_t>;
using psllw = shift_left<uint16_t>;
using pslld = shift_left<uint32_t>;
using psllq = shift_left<uint64_t>;

// SSSE3
using pshufb = shuffle_bytes;
using phaddw = horizontal<uint16_t, add_wrap<uint16_t>>;
using phaddd = horizontal<uint32_t, add_wrap<uint32_t>>;
using phaddsw = horizontal<int16_t, add_sat<int16_t>>;
using pmaddubsw = multiply_add_bytes;
using phsubw = horizontal<uint16_t, sub_wrap<uint16_t>>;
using phsubd = horizontal<uint32_t, sub_wrap<uint32_t>>;
using phsubsw = horizontal<int16_t, sub_sat<int16_t>>;
using psignb = lanewise<int8_t, sign_of<int8_t>>;
using psignw = lanewise<int16_t, sign_of<int16_t>>;
using psignd = lanewise<int32_t, sign_of<int32_t>>;
using pmulhrsw = lanewise<int16_t, mul_high_round>;
using pabsb = absolute<int8_t>;
using pabsw = absolute<int16_t>;
using pabsd = absolute<int32_t>;
using palignr = align_right;

}  // namespace packed
