// The repeat loops of the string instructions, which the port string
// instructions share, and what their per-item bodies and block steps use.
#pragma once

#include <cstdint>

#include "cpu/cpu.h"
#include "framework/pc_system.h"

// One item of a string instruction, for one address size.
typedef void (*string_body_t)(const decoded_instr_t* i);

// SI, DI and CX by address size: 16-bit addressing uses the low halves and
// leaves the upper halves alone.
template <bool a32>
inline uint32_t string_reg(unsigned r) {
  return a32 ? the_cpu.gpr[r] : the_cpu.gpr[r] & 0xFFFF;
}
template <bool a32>
inline void set_string_reg(unsigned r, uint32_t v) {
  if (a32)
    the_cpu.gpr[r] = v;
  else
    set_reg16(r, uint16_t(v));
}
// Moves SI or DI by n items of size bytes in the direction of DF.
template <bool a32, unsigned size>
inline void step_string_reg(unsigned r, uint32_t n = 1) {
  uint32_t bytes = n * size;
  set_string_reg<a32>(r, the_cpu.gpr[r] + ((the_cpu.EFLAGS & EFLAGS_DF) ? 0 - bytes : bytes));
}

// Memory items by size, through the accessors.
template <unsigned size>
inline uint32_t read_item(unsigned s, uint32_t off) {
  if constexpr (size == 1) return read_virtual_byte(s, off);
  if constexpr (size == 2) return read_virtual_word(s, off);
  if constexpr (size == 4) return read_virtual_dword(s, off);
}
template <unsigned size>
inline void write_item(unsigned s, uint32_t off, uint32_t v) {
  if constexpr (size == 1) write_virtual_byte(s, off, uint8_t(v));
  if constexpr (size == 2) write_virtual_word(s, off, uint16_t(v));
  if constexpr (size == 4) write_virtual_dword(s, off, v);
}

// AL, AX or EAX by size; a narrow load keeps the rest of EAX.
template <unsigned size>
inline uint32_t accumulator() {
  if constexpr (size == 1) return the_cpu.gpr[REG_EAX] & 0xFF;
  if constexpr (size == 2) return the_cpu.gpr[REG_EAX] & 0xFFFF;
  if constexpr (size == 4) return the_cpu.gpr[REG_EAX];
}
template <unsigned size>
inline void set_accumulator(uint32_t v) {
  if constexpr (size == 1) set_reg8(0, uint8_t(v));
  if constexpr (size == 2) set_reg16(REG_EAX, uint16_t(v));
  if constexpr (size == 4) the_cpu.gpr[REG_EAX] = v;
}

// A repeated instruction is interrupted between two items: it starts again
// from its first prefix later, with the count left in CX or ECX.
inline bool interrupt_string() {
  qz_cpu_c& c = the_cpu;
  if (!c.async_event) return false;
  c.gpr[REG_EIP] = c.prev_eip;
  c.async_event |= ASYNC_LEAVE_TRACE;
  return true;
}

// The driver of MOVS, STOS, LODS, INS and OUTS: F2 and F3 alike repeat
// while the count is not 0. Every item costs a tick: the execution loop
// counts the last one (and an interrupted one). A body that moved a block
// of items has already taken all but one of them off the count.
template <string_body_t body, bool a32>
inline void run_rep(const decoded_instr_t* i) {
  if (!(i->mode_bits & MODE_REP_MASK)) {
    body(i);
    return;
  }
  for (;;) {
    if (string_reg<a32>(REG_ECX) == 0) return;
    body(i);
    uint32_t count = string_reg<a32>(REG_ECX) - 1;
    set_string_reg<a32>(REG_ECX, count);
    if (count == 0 || interrupt_string()) return;
    pc_system.tick1();
  }
}

// The driver of CMPS and SCAS: F3 (REPE) stops when ZF is 0, F2 (REPNE)
// when it is 1. A count of 0 reads nothing and keeps the flags.
template <string_body_t body, bool a32>
inline void run_rep_zf(const decoded_instr_t* i) {
  unsigned rep = i->mode_bits & MODE_REP_MASK;
  if (!rep) {
    body(i);
    return;
  }
  bool repe = rep == 3;
  for (;;) {
    uint32_t count = string_reg<a32>(REG_ECX);
    if (count == 0) return;
    body(i);
    set_string_reg<a32>(REG_ECX, count - 1);
    if (count == 1 || get_ZF() != repe || interrupt_string()) return;
    pc_system.tick1();
  }
}

// A string handler: the body of the instruction's address size under the
// repeat driver.
template <string_body_t a16, string_body_t a32>
inline void run_string(const decoded_instr_t* i) {
  if (i->mode_bits & MODE_AS32)
    run_rep<a32, true>(i);
  else
    run_rep<a16, false>(i);
}

// After a block step of n items: all but the last come off the count (the
// repeat driver takes the last one), then their ticks are spent, so that a
// timer falling due sees the registers after the block.
inline void finish_block(uint32_t n) {
  the_cpu.gpr[REG_ECX] -= n - 1;
  pc_system.tickn(n - 1);
}

// How many items of size bytes a block step may move from offset off of
// segment seg in the direction of DF: all inside the segment's limit, none
// wrapping the offset, all in the linear page of the first. The segment
// must be expand-up (a cached-access bit of valid_bits says so).
uint32_t block_items(const segment_reg_t& seg, uint32_t off, unsigned size, bool down);
