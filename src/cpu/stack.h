// Stack helpers beside push_16 ... pop_32 (access.h): for the handlers that
// reach several slots or move ESP by a count, and for those that can fault
// after ESP has moved.
#pragma once

#include "cpu/cpu.h"

// Multi-slot stack accesses cut every offset to the stack width.
inline uint32_t stack_mask() { return the_cpu.sregs[SEG_SS].d_b ? 0xFFFFFFFFu : 0xFFFFu; }
// ESP = v, or SP alone on a 16-bit stack.
inline void set_stack_pointer(uint32_t mask, uint32_t v) {
  uint32_t& esp = the_cpu.gpr[REG_ESP];
  esp = (esp & ~mask) | (v & mask);
}

// For a handler that moves ESP and can still fault afterwards: until it
// clears speculative_esp, a fault puts ESP back.
inline void save_esp_for_fault() {
  the_cpu.prev_esp = the_cpu.gpr[REG_ESP];
  the_cpu.speculative_esp = 1;
}
