// Stack helpers beside push_16 ... pop_32 (access.h) for the handlers that
// reach several slots or move ESP by a count.
#pragma once

#include "cpu/cpu.h"

// Multi-slot stack accesses cut every offset to the stack width.
inline uint32_t stack_mask() { return the_cpu.sregs[SEG_SS].d_b ? 0xFFFFFFFFu : 0xFFFFu; }
// ESP = v, or SP alone on a 16-bit stack.
inline void set_stack_pointer(uint32_t mask, uint32_t v) {
  uint32_t& esp = the_cpu.gpr[REG_ESP];
  esp = (esp & ~mask) | (v & mask);
}
