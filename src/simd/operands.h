// What the MMX, SSE and AES instruction handlers share: the entry checks,
// the views of the XMM registers and of the MMX registers inside the x87
// register file, the fetch of a register or memory source, and the shapes of
// the common handler forms. Every shape reads its operands and computes
// its result into a local before it writes anything, so a fault (entry
// check, segment, page or alignment) leaves the destination, the flags and
// the x87 tags unchanged.
#pragma once

#include <cstdint>
#include <cstring>

#include "cpu/cpu.h"
#include "fpu/fpu.h"

// The control register bits the entry checks test.
constexpr uint32_t CR0_EM = 0x4, CR0_TS = 0x8;
constexpr uint32_t CR4_OSFXSR = 0x200;

// ------------------------------------------------------------ registers

// An MMX register as its lanes; lane 0 is the least significant.
union mmx_reg_t {
  uint8_t b[8];
  uint16_t w[4];
  uint32_t d[2];
  uint64_t q[1];
};

inline xmm_reg_t& xmm_reg(unsigned n) { return the_cpu.sse_state.xmm[n]; }

// MMi is the significand of the physical x87 register i, not of ST(i).
inline mmx_reg_t mmx_reg(unsigned n) {
  mmx_reg_t r;
  r.q[0] = the_cpu.fpu_state.st[n].fraction;
  return r;
}
// A written MMX register takes 0xFFFF in its sign/exponent field, as on
// hardware, whatever the instruction (a shift by 0 included).
inline void mmx_write(unsigned n, const mmx_reg_t& v) {
  fx80_t& st = the_cpu.fpu_state.st[n];
  st.fraction = v.q[0];
  st.exp = 0xFFFF;
}

// ------------------------------------------------------------ entry checks

[[noreturn]] inline void sse_entry_fault() {
  if ((the_cpu.CR0 & CR0_EM) || !(the_cpu.CR4 & CR4_OSFXSR)) exception(6, 0);
  exception(7, 0);
}

[[noreturn]] inline void mmx_entry_fault() {
  if (the_cpu.CR0 & CR0_EM) exception(6, 0);
  exception(7, 0);
}

// Every handler on MMX registers alone: CR0.EM gives #UD, CR0.TS #NM, then
// a pending x87 exception #MF (or IRQ 13 with CR0.NE clear). No CR4 bit
// plays a part.
inline void mmx_entry_checks() {
  if (the_cpu.CR0 & (CR0_EM | CR0_TS)) mmx_entry_fault();
  fpu_check_pending_exception();
}

// Every handler with an XMM operand: CR0.EM or a clear CR4.OSFXSR gives
// #UD, then CR0.TS gives #NM. One test on the common path.
inline void sse_entry_checks() {
  if (((the_cpu.CR0 & (CR0_EM | CR0_TS)) | (~the_cpu.CR4 & CR4_OSFXSR)) != 0) sse_entry_fault();
}

// ------------------------------------------------------------ lanes

// The lanes of type T of a register (mmx_reg_t or xmm_reg_t); signed types
// view the same lanes as signed numbers.
template <typename T, class R>
inline T* lanes(R& r) {
  if constexpr (sizeof(T) == 1) return reinterpret_cast<T*>(r.b);
  if constexpr (sizeof(T) == 2) return reinterpret_cast<T*>(r.w);
  if constexpr (sizeof(T) == 4) return reinterpret_cast<T*>(r.d);
  if constexpr (sizeof(T) == 8) return reinterpret_cast<T*>(r.q);
}
template <typename T, class R>
inline const T* lanes(const R& r) {
  return lanes<T>(const_cast<R&>(r));
}
template <typename T, class R>
constexpr unsigned lane_count() {
  return sizeof(R) / sizeof(T);
}

// ------------------------------------------------------------ XMM forms

// The W operand: XMM rm, or 16 bytes of memory that must be aligned.
inline xmm_reg_t xmm_source(const decoded_instr_t* i) {
  if (i->mode_bits & MODE_REG_FORM) return xmm_reg(i->rm);
  xmm_reg_t v;
  read_virtual_dqword_aligned(i->seg, i->resolve_ea(i), &v);
  return v;
}

// V = Op(V, W). Op::apply(r, a, b) takes the destination's old value a and
// the source b. a is read in place: a copy, a 16-byte load of a register
// the previous instruction stored as two qwords, would stall the host's
// store forwarding.
template <class Op>
void xmm_binary(const decoded_instr_t* i) {
  sse_entry_checks();
  xmm_reg_t b = xmm_source(i);
  const xmm_reg_t& a = xmm_reg(i->nnn);
  xmm_reg_t r;
  Op::apply(r, a, b);
  xmm_reg(i->nnn) = r;
}

// V = Op(V, W, imm8).
template <class Op>
void xmm_binary_ib(const decoded_instr_t* i) {
  sse_entry_checks();
  xmm_reg_t b = xmm_source(i);
  const xmm_reg_t& a = xmm_reg(i->nnn);
  xmm_reg_t r;
  Op::apply(r, a, b, uint8_t(i->imm));
  xmm_reg(i->nnn) = r;
}

// V = Op(W), the destination's old value unused.
template <class Op>
void xmm_unary(const decoded_instr_t* i) {
  sse_entry_checks();
  xmm_reg_t b = xmm_source(i), r;
  Op::apply(r, b);
  xmm_reg(i->nnn) = r;
}

// Shifts by the low qword of W (its high qword is ignored).
template <class Op>
void xmm_shift(const decoded_instr_t* i) {
  sse_entry_checks();
  uint64_t count = xmm_source(i).q[0];
  xmm_reg_t a = xmm_reg(i->nnn), r;
  Op::apply(r, a, count);
  xmm_reg(i->nnn) = r;
}

// Shifts U in place by imm8 (register forms only).
template <class Op>
void xmm_shift_ib(const decoded_instr_t* i) {
  sse_entry_checks();
  xmm_reg_t a = xmm_reg(i->rm), r;
  Op::apply(r, a, uint64_t(uint8_t(i->imm)));
  xmm_reg(i->rm) = r;
}

// ------------------------------------------------------------ MMX forms
// The operands are read, then the x87 unit enters the MMX state (all tags
// valid, TOP 0), then the result is written.

// The Q operand: MMX rm, or 8 bytes of memory (4 for the low unpacks,
// which use only the low half), no alignment required.
template <unsigned bytes = 8>
inline mmx_reg_t mmx_source(const decoded_instr_t* i) {
  if (i->mode_bits & MODE_REG_FORM) return mmx_reg(i->rm);
  mmx_reg_t v;
  if constexpr (bytes == 8)
    v.q[0] = read_virtual_qword(i->seg, i->resolve_ea(i));
  else
    v.q[0] = read_virtual_dword(i->seg, i->resolve_ea(i));
  return v;
}

// P = Op(P, Q).
template <class Op, unsigned bytes = 8>
void mmx_binary(const decoded_instr_t* i) {
  mmx_entry_checks();
  mmx_reg_t b = mmx_source<bytes>(i);
  mmx_reg_t a = mmx_reg(i->nnn), r;
  Op::apply(r, a, b);
  fpu_enter_mmx_state();
  mmx_write(i->nnn, r);
}

template <class Op>
void mmx_binary_ib(const decoded_instr_t* i) {
  mmx_entry_checks();
  mmx_reg_t b = mmx_source(i);
  mmx_reg_t a = mmx_reg(i->nnn), r;
  Op::apply(r, a, b, uint8_t(i->imm));
  fpu_enter_mmx_state();
  mmx_write(i->nnn, r);
}

template <class Op>
void mmx_unary(const decoded_instr_t* i) {
  mmx_entry_checks();
  mmx_reg_t b = mmx_source(i), r;
  Op::apply(r, b);
  fpu_enter_mmx_state();
  mmx_write(i->nnn, r);
}

// Shifts P by the whole 64-bit Q.
template <class Op>
void mmx_shift(const decoded_instr_t* i) {
  mmx_entry_checks();
  uint64_t count = mmx_source(i).q[0];
  mmx_reg_t a = mmx_reg(i->nnn), r;
  Op::apply(r, a, count);
  fpu_enter_mmx_state();
  mmx_write(i->nnn, r);
}

// Shifts N in place by imm8 (register forms only).
template <class Op>
void mmx_shift_ib(const decoded_instr_t* i) {
  mmx_entry_checks();
  mmx_reg_t a = mmx_reg(i->rm), r;
  Op::apply(r, a, uint64_t(uint8_t(i->imm)));
  fpu_enter_mmx_state();
  mmx_write(i->rm, r);
}
