// The MXCSR rules every SSE floating-point handler applies: the engine
// status built from MXCSR, the DAZ step on input lanes, and the merge of the
// raised flags into MXCSR, which takes #XM (or #UD without CR4.OSXMMEXCPT)
// before anything is written when a raised flag is unmasked.
#pragma once

#include "fpu/softfloat.h"
#include "simd/operands.h"

constexpr uint32_t MXCSR_DAZ = 0x40, MXCSR_UM = 0x800, MXCSR_FZ = 0x8000;
constexpr uint32_t CR4_OSXMMEXCPT = 0x400;

inline uint32_t& mxcsr() { return the_cpu.sse_state.mxcsr; }

inline fp_status_t fp_status_from_mxcsr() {
  uint32_t m = mxcsr();
  fp_status_t s;
  s.rounding_precision = 80;
  s.rounding_mode = (m >> 13) & 3;
  s.exception_flags = 0;
  s.exception_masks = (m >> 7) & 0x3F;
  s.nan_mode = NAN_MODE_FIRST_OPERAND;
  s.flush_to_zero = (m & (MXCSR_FZ | MXCSR_UM)) == (MXCSR_FZ | MXCSR_UM);
  return s;
}

// A denormal input becomes the zero of its sign when DAZ is set.
template <typename T>
inline T daz_operand(T v, bool daz) {
  if (daz && fp_is_denormal(v)) return fp_pack<T>(fp_sign(v), 0, 0);
  return v;
}
template <typename T>
inline T daz_operand(T v) {
  return daz_operand(v, mxcsr() & MXCSR_DAZ);
}

[[noreturn, gnu::cold]] inline void simd_fp_exception() {
  exception((the_cpu.CR4 & CR4_OSXMMEXCPT) ? 19 : 6, 0);
}

// With an unmasked invalid, denormal or divide-by-zero only those flags are
// recorded; the later flags of other lanes are not.
inline void mxcsr_merge_exceptions(const fp_status_t& s) {
  uint32_t flags = s.exception_flags & 0x3F;
  uint32_t unmasked = flags & ~s.exception_masks;
  if (unmasked & 7) flags &= 7;
  mxcsr() |= flags;
  if (unmasked) simd_fp_exception();
}

// An arithmetic result the engine left denormal without passing through its
// rounding (an exact sum of small operands): FTZ flushes it, an unmasked
// underflow reports it.
template <typename T>
inline T sse_result(T r, fp_status_t& s) {
  if (!fp_is_denormal(r)) [[likely]]
    return r;
  if (s.flush_to_zero) {
    s.exception_flags |= FP_EX_UNDERFLOW | FP_EX_INEXACT;
    return fp_pack<T>(fp_sign(r), 0, 0);
  }
  if (!(s.exception_masks & FP_EX_UNDERFLOW)) s.exception_flags |= FP_EX_UNDERFLOW;
  return r;
}

// a + b and a - b by the signs, the first operand's sign leading.
inline f32_t sse_add(f32_t a, f32_t b, fp_status_t& s) {
  return sse_result(f32_sign(a) == f32_sign(b) ? fp_add_magnitudes(a, b, f32_sign(a), s)
                                               : fp_sub_magnitudes(a, b, f32_sign(a), s),
                    s);
}
inline f64_t sse_add(f64_t a, f64_t b, fp_status_t& s) {
  return sse_result(f64_sign(a) == f64_sign(b) ? fp_add_magnitudes(a, b, f64_sign(a), s)
                                               : fp_sub_magnitudes(a, b, f64_sign(a), s),
                    s);
}
inline f32_t sse_sub(f32_t a, f32_t b, fp_status_t& s) {
  return sse_result(f32_sign(a) == f32_sign(b) ? fp_sub_magnitudes(a, b, f32_sign(a), s)
                                               : fp_add_magnitudes(a, b, f32_sign(a), s),
                    s);
}
inline f64_t sse_sub(f64_t a, f64_t b, fp_status_t& s) {
  return sse_result(f64_sign(a) == f64_sign(b) ? fp_sub_magnitudes(a, b, f64_sign(a), s)
                                               : fp_add_magnitudes(a, b, f64_sign(a), s),
                    s);
}
