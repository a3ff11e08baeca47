// Runs one x87 instruction on the host with a given control word and reads
// the whole unit back through FNSAVE, which waits for nothing, so results
// of unmasked exceptions can be seen too.
#pragma once

#include <cstdint>
#include <cstring>

#include "fpu/softfloat80.h"

// The 108 bytes that FNSAVE writes in its 32-bit layout: a 28-byte environment, then eight
// registers of 10 bytes. FNSAVE also reinitializes the unit, so this image is the only place left
// to read the results and the flags from.
struct x87_image {
  uint8_t bytes[108];
  // The status word is at offset 4, low byte first; it holds the exception flags and the condition
  // codes.
  uint16_t sw() const { return uint16_t(bytes[4] | (bytes[5] << 8)); }
  // Registers are saved in stack order, so i counts from the top and must be 0 to 7. ST1, for
  // example, has its significand at byte 38 and its sign and exponent at byte 46.
  fx80_t st(int i) const {
    fx80_t r;
    std::memcpy(&r.fraction, bytes + 28 + 10 * i, 8);
    std::memcpy(&r.exp, bytes + 36 + 10 * i, 2);
    return r;
  }
};

struct fx80_memory {  // the 10-byte memory format
  uint8_t bytes[10];
  // Copies the two fields separately so that padding in fx80_t cannot get into the 10 bytes that
  // fldt reads.
  explicit fx80_memory(fx80_t a) {
    std::memcpy(bytes, &a.fraction, 8);
    std::memcpy(bytes + 8, &a.exp, 2);
  }
};

// ST0 = a, ST1 = b, then the instruction.
#define X87_TWO(name, insn)                                                             \
  inline x87_image name(fx80_t a, fx80_t b, uint16_t cw) {                              \
    x87_image image;                                                                    \
    uint16_t saved;                                                                     \
    fx80_memory ma(a), mb(b);                                                           \
    asm volatile("fnstcw %[saved]\n\tfninit\n\tfldcw %[cw]\n\t"                         \
                 "fldt %[b]\n\tfldt %[a]\n\t" insn "\n\t"                               \
                 "fnsave %[image]\n\tfldcw %[saved]"                                    \
                 : [saved] "=m"(saved), [image] "=m"(image.bytes)                       \
                 : [cw] "m"(cw), [a] "m"(ma.bytes), [b] "m"(mb.bytes)                   \
                 : "memory", "st", "st(1)", "st(2)", "st(3)", "st(4)", "st(5)", "st(6)", \
                   "st(7)");                                                            \
    return image;                                                                       \
  }

// A store of ST0 = a to memory of type T.
#define X87_STORE(name, insn, T)                                                        \
  inline x87_image name(fx80_t a, uint16_t cw, T& out) {                                \
    x87_image image;                                                                    \
    uint16_t saved;                                                                     \
    fx80_memory ma(a);                                                                  \
    asm volatile("fnstcw %[saved]\n\tfninit\n\tfldcw %[cw]\n\t"                         \
                 "fldt %[a]\n\t" insn " %[out]\n\t"                                     \
                 "fnsave %[image]\n\tfldcw %[saved]"                                    \
                 : [saved] "=m"(saved), [image] "=m"(image.bytes), [out] "=m"(out)      \
                 : [cw] "m"(cw), [a] "m"(ma.bytes)                                      \
                 : "memory", "st", "st(1)", "st(2)", "st(3)", "st(4)", "st(5)", "st(6)", \
                   "st(7)");                                                            \
    return image;                                                                       \
  }

// A load of memory of type T.
#define X87_LOAD(name, insn, T)                                                         \
  inline x87_image name(T in, uint16_t cw) {                                            \
    x87_image image;                                                                    \
    uint16_t saved;                                                                     \
    asm volatile("fnstcw %[saved]\n\tfninit\n\tfldcw %[cw]\n\t" insn " %[in]\n\t"       \
                 "fnsave %[image]\n\tfldcw %[saved]"                                    \
                 : [saved] "=m"(saved), [image] "=m"(image.bytes)                       \
                 : [cw] "m"(cw), [in] "m"(in)                                           \
                 : "memory", "st", "st(1)", "st(2)", "st(3)", "st(4)", "st(5)", "st(6)", \
                   "st(7)");                                                            \
    return image;                                                                       \
  }

// In these AT&T forms ST0 is the destination, so host_fsub gives a - b and host_fdiv a / b in
// st(0). The doubled percent signs are needed because the text becomes part of an asm template
// with operands. One-operand instructions leave b below the result. fptan and fxtract push a
// value: the tangent is in st(1) under a 1, and fxtract leaves the significand in st(0) and the
// exponent in st(1). fpatan, fyl2x and fyl2xp1 pop, leaving atan(b/a), b * log2(a) and b * log2(a
// + 1) in st(0).
X87_TWO(host_fadd, "fadd %%st(1), %%st")
X87_TWO(host_fsub, "fsub %%st(1), %%st")
X87_TWO(host_fmul, "fmul %%st(1), %%st")
X87_TWO(host_fdiv, "fdiv %%st(1), %%st")
X87_TWO(host_fsqrt, "fsqrt")
X87_TWO(host_frndint, "frndint")
X87_TWO(host_fxtract, "fxtract")
X87_TWO(host_fscale, "fscale")
X87_TWO(host_fprem, "fprem")
X87_TWO(host_fprem1, "fprem1")
X87_TWO(host_fcom, "fcom %%st(1)")
X87_TWO(host_fucom, "fucom %%st(1)")
X87_TWO(host_fsin, "fsin")
X87_TWO(host_fcos, "fcos")
X87_TWO(host_fptan, "fptan")
X87_TWO(host_f2xm1, "f2xm1")
X87_TWO(host_fpatan, "fpatan")
X87_TWO(host_fyl2x, "fyl2x")
X87_TWO(host_fyl2xp1, "fyl2xp1")

X87_STORE(host_fist16, "fistps", int16_t)
X87_STORE(host_fist32, "fistpl", int32_t)
X87_STORE(host_fist64, "fistpll", int64_t)
X87_STORE(host_fisttp16, "fisttps", int16_t)
X87_STORE(host_fisttp32, "fisttpl", int32_t)
X87_STORE(host_fisttp64, "fisttpll", int64_t)
X87_STORE(host_fst32, "fstps", uint32_t)
X87_STORE(host_fst64, "fstpl", uint64_t)

X87_LOAD(host_fld32, "flds", uint32_t)
X87_LOAD(host_fld64, "fldl", uint64_t)
X87_LOAD(host_fild32, "fildl", int32_t)
X87_LOAD(host_fild64, "fildll", int64_t)

// The engine status of an x87 control word.
inline fp_status_t status_from_cw(uint16_t cw) {
  fp_status_t s{};
  uint16_t pc = cw & 0x300;
  // The precisions are named by format width, not significand length. The reserved setting 0x100
  // falls through to 80 together with 0x300. For cw = 0x0E7F the field is 0x200, which gives 64.
  s.rounding_precision = pc == 0 ? 32 : pc == 0x200 ? 64 : 80;
  // The two bits are passed on unchanged, so the engine's rounding modes must be numbered as in
  // the control word. 0x0E7F gives 3, rounding toward zero.
  s.rounding_mode = (cw >> 10) & 3;
  // A set bit means masked, as in the control word; 0x3F masks all six exceptions.
  s.exception_masks = cw & 0x3F;
  s.nan_mode = NAN_MODE_FIRST_OPERAND;
  return s;
}

// Compares bit patterns, not values: +0 and -0 differ, and a NaN equals one with the same sign and
// payload.
inline bool same(fx80_t a, fx80_t b) { return a.fraction == b.fraction && a.exp == b.exp; }
