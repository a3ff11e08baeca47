// Virtual-8086 mode: entry by IRET from ring 0, IRET inside the mode,
// INT n redirected to the virtual-8086 vector table under CR4.VME, and the
// six segment registers with virtual-8086 values.
#pragma once

#include <cstdint>

#include "cpu/cpu.h"

// A 32-bit IRET at CPL 0 whose EFLAGS image has VM set; the EIP, CS and
// EFLAGS words nearest the stack top are read already.
void iret_to_v86(uint32_t eip, uint16_t cs, uint32_t eflags);
void iret16_in_v86();
void iret32_in_v86();
// True when INT n was delivered through the virtual-8086 vector table;
// false when the caller must deliver it through the IDT.
bool v86_redirect_interrupt(unsigned vector);
void load_v86_segments();
