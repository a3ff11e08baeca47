// The arithmetic flags, kept lazily in lazy_flags: lf_result holds the last
// result sign-extended to 32 bits; lf_aux bit 31 CF, bit 30 CF XOR OF,
// bit 3 AF, bit 0 forces ZF. Producers store both words; readers derive.
#pragma once

#include <cstdint>

#include "cpu/cpu.h"

// Producers. w is the operand width in bits (8, 16 or 32); a, b, r are the
// operands and the result, already cut to w bits or not (only the low w bits
// count).
template <unsigned w>
inline uint32_t lf_sign_extend(uint32_t r) {
  if constexpr (w == 8) return uint32_t(int32_t(int8_t(r)));
  if constexpr (w == 16) return uint32_t(int32_t(int16_t(r)));
  return r;
}
// Places a carry vector: the carries out of the top two bits land in bits 31
// and 30, the carry out of bit 3 stays in bit 3.
template <unsigned w>
inline uint32_t lf_place(uint32_t c) {
  return ((c << (32 - w)) | (c & 8)) & ~1u;
}
template <unsigned w>
inline void set_flags_add(uint32_t a, uint32_t b, uint32_t r) {
  the_cpu.lazy_flags.lf_result = lf_sign_extend<w>(r);
  the_cpu.lazy_flags.lf_aux = lf_place<w>((a & b) | ((a | b) & ~r));
}
template <unsigned w>
inline void set_flags_sub(uint32_t a, uint32_t b, uint32_t r) {
  the_cpu.lazy_flags.lf_result = lf_sign_extend<w>(r);
  the_cpu.lazy_flags.lf_aux = lf_place<w>((~a & b) | ((~a | b) & r));
}
template <unsigned w>
inline void set_flags_logic(uint32_t r) {
  the_cpu.lazy_flags.lf_result = lf_sign_extend<w>(r);
  the_cpu.lazy_flags.lf_aux = 0;
}
// INC and DEC keep CF: the placed vector P gets the old CF in bit 31 with
// bit 30 flipped along, so that bit 31 XOR bit 30 is still the OF of P.
inline uint32_t lf_keep_cf(uint32_t placed) {
  uint32_t d = (placed ^ the_cpu.lazy_flags.lf_aux) & 0x80000000u;
  return placed ^ d ^ (d >> 1);
}
template <unsigned w>
inline void set_flags_inc(uint32_t a, uint32_t r) {
  the_cpu.lazy_flags.lf_aux = lf_keep_cf(lf_place<w>(a & ~r));
  the_cpu.lazy_flags.lf_result = lf_sign_extend<w>(r);
}
template <unsigned w>
inline void set_flags_dec(uint32_t a, uint32_t r) {
  the_cpu.lazy_flags.lf_aux = lf_keep_cf(lf_place<w>(~a & r));
  the_cpu.lazy_flags.lf_result = lf_sign_extend<w>(r);
}

// MUL and IMUL: CF = OF = the product does not fit in w bits, AF 0; ZF, SF
// and PF describe the stored low half r.
template <unsigned w>
inline void set_flags_mul(uint32_t r, bool overflow) {
  the_cpu.lazy_flags.lf_result = lf_sign_extend<w>(r);
  the_cpu.lazy_flags.lf_aux = uint32_t(overflow) << 31;
}
// Shifts and double shifts: CF and OF as given (0 or 1), AF 0.
template <unsigned w>
inline void set_flags_shift(uint32_t r, uint32_t cf, uint32_t of) {
  the_cpu.lazy_flags.lf_result = lf_sign_extend<w>(r);
  the_cpu.lazy_flags.lf_aux = (cf << 31) | ((cf ^ of) << 30);
}
// The decimal adjustments: result carries SF (bit 31) and, in its low byte,
// the new AL for ZF and PF; CF and AF as given, OF 0.
inline void set_flags_adjust(uint32_t result, uint32_t cf, uint32_t af) {
  the_cpu.lazy_flags.lf_result = result;
  the_cpu.lazy_flags.lf_aux = (cf << 31) | (cf << 30) | (af << 3);
}
// Rotates: CF and OF only; SF, ZF, PF and AF keep their values.
inline void set_flags_cf_of(uint32_t cf, uint32_t of) {
  uint32_t& aux = the_cpu.lazy_flags.lf_aux;
  aux = (aux & 0x3FFFFFFFu) | (cf << 31) | ((cf ^ of) << 30);
}
// ZF only; bit 8 of lf_result stands for a clear ZF, as set_lazy_flags has it.
inline void set_flags_zf(bool zf) {
  lazy_flags_t& lf = the_cpu.lazy_flags;
  if (zf) {
    lf.lf_aux |= 1;
    lf.lf_result &= ~0x100u;
  } else {
    lf.lf_result |= 0x100;
    lf.lf_aux &= ~1u;
  }
}

// Readers.
inline bool get_CF() { return the_cpu.lazy_flags.lf_aux >> 31; }
inline bool get_OF() { return (the_cpu.lazy_flags.lf_aux + 0x40000000u) >> 31; }
inline bool get_AF() { return (the_cpu.lazy_flags.lf_aux >> 3) & 1; }
inline bool get_ZF() { return (the_cpu.lazy_flags.lf_aux & 1) || the_cpu.lazy_flags.lf_result == 0; }
inline bool get_SF() { return the_cpu.lazy_flags.lf_result >> 31; }
inline bool get_pf() {
  uint32_t r = the_cpu.lazy_flags.lf_result;
  return (0x9669u >> ((r ^ (r >> 4)) & 0xF)) & 1;
}

// The sixteen conditions of Jcc, SETcc and CMOVcc, c = the opcode's low
// nibble: O, NO, B, NB, Z, NZ, BE, NBE, S, NS, P, NP, L, NL, LE, NLE.
inline bool condition(unsigned c) {
  bool v;
  switch (c >> 1) {
    case 0: v = get_OF(); break;
    case 1: v = get_CF(); break;
    case 2: v = get_ZF(); break;
    case 3: v = get_CF() || get_ZF(); break;
    case 4: v = get_SF(); break;
    case 5: v = get_pf(); break;
    case 6: v = get_SF() != get_OF(); break;
    default: v = get_ZF() || (get_SF() != get_OF()); break;
  }
  return v != bool(c & 1);
}

// The EFLAGS image with the six arithmetic flags folded in; also stores it
// in EFLAGS.
uint32_t read_eflags();
// Loads CF, PF, AF, ZF, SF and OF of an image into lazy_flags only.
void set_lazy_flags(uint32_t image);
// The one full write of EFLAGS.
void set_eflags(uint32_t image);
// Writes the bits of mask (reduced to 0x3F7FD5) from value.
void set_eflags_masked(uint32_t mask, uint32_t value);
// The write of protected-mode IRET for a 16-bit image.
void set_flags_checked(uint32_t value, bool iopl_may_change, bool if_may_change);
