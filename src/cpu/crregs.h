// The control registers' write rules, shared by MOV CRn, LMSW, the task
// switch and RSM.
#pragma once

#include <cstdint>

#include "cpu/cpu.h"

// A refused write leaves the register unchanged; the instructions turn
// false into #GP(0).
bool set_cr0(uint32_t value);
bool set_cr3(uint32_t value);
bool set_cr4(uint32_t value);

// Real mode or CPL 0; virtual-8086 mode always faults (#GP(0)).
inline void check_privileged() {
  if (the_cpu.cpu_mode != QZ_MODE_IA32_REAL && CPL() != 0) exception(13, 0);
}
