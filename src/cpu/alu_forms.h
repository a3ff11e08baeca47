// The fifteen forms of the two-operand ALU mnemonics (ADD, OR, ADC, SBB,
// AND, SUB, XOR, CMP): one handler per size and form, all from one body.
#pragma once

#include "cpu/operands.h"

// Op gives result<w>(a, b), flags<w>(a, b, r) and writes (false for CMP).
// The destination is read first and written before the flags are recorded,
// so a faulting access leaves lazy_flags as they were.
template <class Op, class W, template <class> class D, template <class> class S>
inline void alu(const decoded_instr_t* i) {
  D<W> d(i);
  uint32_t a = d.get();
  uint32_t b = S<W>(i).get();
  uint32_t r = Op::template result<W::bits>(a, b);
  if constexpr (Op::writes) d.set(r);
  Op::template flags<W::bits>(a, b, r);
}

// Defines NAME_GbEb ... NAME_MdId; MEM is the location of the memory
// destination (mem_rmw, or mem_read for a mnemonic that only compares).
#define ALU_HANDLERS(NAME, OP, MEM)                                                          \
  static void NAME##_GbEb(const decoded_instr_t* i) { alu<OP, byte_op, reg_g, reg_e>(i); }   \
  static void NAME##_GwEw(const decoded_instr_t* i) { alu<OP, word_op, reg_g, reg_e>(i); }   \
  static void NAME##_GdEd(const decoded_instr_t* i) { alu<OP, dword_op, reg_g, reg_e>(i); }  \
  static void NAME##_MbGb(const decoded_instr_t* i) { alu<OP, byte_op, MEM, reg_g>(i); }     \
  static void NAME##_MwGw(const decoded_instr_t* i) { alu<OP, word_op, MEM, reg_g>(i); }     \
  static void NAME##_MdGd(const decoded_instr_t* i) { alu<OP, dword_op, MEM, reg_g>(i); }    \
  static void NAME##_AL_Ib(const decoded_instr_t* i) { alu<OP, byte_op, acc, imm_src>(i); }  \
  static void NAME##_AX_Iw(const decoded_instr_t* i) { alu<OP, word_op, acc, imm_src>(i); }  \
  static void NAME##_EAX_Id(const decoded_instr_t* i) { alu<OP, dword_op, acc, imm_src>(i); } \
  static void NAME##_RbIb(const decoded_instr_t* i) { alu<OP, byte_op, reg_e, imm_src>(i); } \
  static void NAME##_MbIb(const decoded_instr_t* i) { alu<OP, byte_op, MEM, imm_src>(i); }   \
  static void NAME##_RwIw(const decoded_instr_t* i) { alu<OP, word_op, reg_e, imm_src>(i); } \
  static void NAME##_MwIw(const decoded_instr_t* i) { alu<OP, word_op, MEM, imm_src>(i); }   \
  static void NAME##_RdId(const decoded_instr_t* i) { alu<OP, dword_op, reg_e, imm_src>(i); } \
  static void NAME##_MdId(const decoded_instr_t* i) { alu<OP, dword_op, MEM, imm_src>(i); }

// The registrations of the fifteen handlers, for a handler_registration_t list.
#define ALU_REGISTRATIONS(NAME)                                                          \
  {HI_##NAME##_GbEb, NAME##_GbEb, 0}, {HI_##NAME##_GwEw, NAME##_GwEw, 0},                \
      {HI_##NAME##_GdEd, NAME##_GdEd, 0}, {HI_##NAME##_MbGb, NAME##_MbGb, 0},            \
      {HI_##NAME##_MwGw, NAME##_MwGw, 0}, {HI_##NAME##_MdGd, NAME##_MdGd, 0},            \
      {HI_##NAME##_AL_Ib, NAME##_AL_Ib, 0}, {HI_##NAME##_AX_Iw, NAME##_AX_Iw, 0},        \
      {HI_##NAME##_EAX_Id, NAME##_EAX_Id, 0}, {HI_##NAME##_RbIb, NAME##_RbIb, 0},        \
      {HI_##NAME##_MbIb, NAME##_MbIb, 0}, {HI_##NAME##_RwIw, NAME##_RwIw, 0},            \
      {HI_##NAME##_MwIw, NAME##_MwIw, 0}, {HI_##NAME##_RdId, NAME##_RdId, 0},            \
      {HI_##NAME##_MdId, NAME##_MdId, 0}
