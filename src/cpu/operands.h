// Operands of the integer instruction handlers. A width (byte_op, word_op,
// dword_op) gives the register views and the memory accessors of one operand
// size; a location (reg_g, reg_e, acc, mem_rmw, mem_read, imm_src) gives one
// operand of the decoded instruction, so that an instruction body is written
// once and instantiated for every size and form. Values travel zero-extended
// in uint32_t; only the low bits of the width count.
#pragma once

#include <cstdint>

#include "cpu/cpu.h"

struct byte_op {
  static constexpr unsigned bits = 8;
  static uint32_t reg(unsigned r) { return get_reg8(r); }
  static void set_reg(unsigned r, uint32_t v) { set_reg8(r, uint8_t(v)); }
  static uint32_t read(unsigned s, uint32_t off) { return read_virtual_byte(s, off); }
  static void write(unsigned s, uint32_t off, uint32_t v) { write_virtual_byte(s, off, uint8_t(v)); }
  static uint32_t read_rmw(unsigned s, uint32_t off) { return read_rmw_virtual_byte(s, off); }
  static void write_rmw(uint32_t v) { write_rmw_virtual_byte(uint8_t(v)); }
};

struct word_op {
  static constexpr unsigned bits = 16;
  static uint32_t reg(unsigned r) { return get_reg16(r); }
  static void set_reg(unsigned r, uint32_t v) { set_reg16(r, uint16_t(v)); }
  static uint32_t read(unsigned s, uint32_t off) { return read_virtual_word(s, off); }
  static void write(unsigned s, uint32_t off, uint32_t v) { write_virtual_word(s, off, uint16_t(v)); }
  static uint32_t read_rmw(unsigned s, uint32_t off) { return read_rmw_virtual_word(s, off); }
  static void write_rmw(uint32_t v) { write_rmw_virtual_word(uint16_t(v)); }
};

struct dword_op {
  static constexpr unsigned bits = 32;
  static uint32_t reg(unsigned r) { return the_cpu.gpr[r]; }
  static void set_reg(unsigned r, uint32_t v) { the_cpu.gpr[r] = v; }
  static uint32_t read(unsigned s, uint32_t off) { return read_virtual_dword(s, off); }
  static void write(unsigned s, uint32_t off, uint32_t v) { write_virtual_dword(s, off, v); }
  static uint32_t read_rmw(unsigned s, uint32_t off) { return read_rmw_virtual_dword(s, off); }
  static void write_rmw(uint32_t v) { write_rmw_virtual_dword(v); }
};

// The register of ModRM.reg.
template <class W>
struct reg_g {
  const decoded_instr_t* i;
  explicit reg_g(const decoded_instr_t* di) : i(di) {}
  uint32_t get() const { return W::reg(i->nnn); }
  void set(uint32_t v) const { W::set_reg(i->nnn, v); }
};

// The register of ModRM.rm, or REG_TMP holding a loaded memory operand.
template <class W>
struct reg_e {
  const decoded_instr_t* i;
  explicit reg_e(const decoded_instr_t* di) : i(di) {}
  uint32_t get() const { return W::reg(i->rm); }
  void set(uint32_t v) const { W::set_reg(i->rm, v); }
};

// AL, AX or EAX.
template <class W>
struct acc {
  explicit acc(const decoded_instr_t*) {}
  uint32_t get() const { return W::reg(REG_EAX); }
  void set(uint32_t v) const { W::set_reg(REG_EAX, v); }
};

// A memory destination: get() is the read half of the read-modify-write
// pair, set() the write half, called after it with no access between.
template <class W>
struct mem_rmw {
  const decoded_instr_t* i;
  explicit mem_rmw(const decoded_instr_t* di) : i(di) {}
  uint32_t get() const { return W::read_rmw(i->seg, i->resolve_ea(i)); }
  void set(uint32_t v) const { W::write_rmw(v); }
};

// A memory operand that is only read.
template <class W>
struct mem_read {
  const decoded_instr_t* i;
  explicit mem_read(const decoded_instr_t* di) : i(di) {}
  uint32_t get() const { return W::read(i->seg, i->resolve_ea(i)); }
};

template <class W>
struct imm_src {
  const decoded_instr_t* i;
  explicit imm_src(const decoded_instr_t* di) : i(di) {}
  uint32_t get() const { return i->imm; }
};
