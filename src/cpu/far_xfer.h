// The protected-mode bodies of far JMP, CALL, RET and IRET, and the loading
// of CS that they, interrupts and task switches share. The far-branch
// handlers call the transfers in protected mode, after invalidating the
// fetch window and the access caches and, for CALL and RET, with prev_esp
// and speculative_esp set. operand_size is 16 or 32.
#pragma once

#include <cstdint>

#include "cpu/cpu.h"

void jump_protected(uint16_t selector, uint32_t offset);
void call_protected(unsigned operand_size, uint16_t selector, uint32_t offset);
void return_protected(unsigned operand_size, uint16_t bytes_to_pop);
void iret_protected(unsigned operand_size);

// The checks of a code segment reached at privilege level pl with
// requested level rpl: #GP or #NP with the selector.
void check_code_segment(const segment_reg_t* d, uint16_t selector, unsigned pl, unsigned rpl);
// CS takes a checked descriptor at privilege level cpl.
void load_cs(const segment_reg_t* d, uint16_t selector, unsigned cpl);
// load_cs and EIP = offset, after the limit check (#GP(0)).
void branch_far(const segment_reg_t* d, unsigned cpl, uint32_t offset, uint16_t selector);
// The available TSS that a task gate names, checked (#GP, #NP with its
// selector).
segment_reg_t fetch_gate_tss(uint16_t tss_selector);
// The code segment that a call, interrupt or trap gate names, checked
// (#GP, #NP with its selector; a null one is #GP(0)).
segment_reg_t fetch_gate_code_segment(uint16_t selector);
// The stack segment of inner privilege level dpl that the current TSS
// names, checked (#TS, #SS with the selector).
segment_reg_t check_inner_stack(uint16_t ss_selector, unsigned dpl);

// Offsets on a stack: 32-bit with a 32-bit SS, modulo 64 KB otherwise.
inline uint32_t stack_offset(const segment_reg_t& ss, uint32_t off) { return ss.d_b ? off : off & 0xFFFF; }

// Pushes onto a stack that a transfer is about to switch to (or the current
// one, with its checks): off moves down first; #SS as write_new_stack_*.
struct new_stack_frame_t {
  const segment_reg_t* ss;
  uint32_t off;
  unsigned pl;
  bool dwords;
  void push(uint32_t v) {
    off = stack_offset(*ss, off - (dwords ? 4 : 2));
    if (dwords)
      write_new_stack_dword(ss, off, pl, v);
    else
      write_new_stack_word(ss, off, pl, uint16_t(v));
  }
};
