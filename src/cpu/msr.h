// Model-specific registers: the built-in ones with their write rules and
// those that the user defines in the file that cpu.msrs names (loaded by
// load_user_msrs, cpu.h).
#pragma once

#include <cstdint>

#include "cpu/cpu.h"

// False makes RDMSR and WRMSR raise #GP(0).
bool read_msr(uint32_t index, uint64_t* value);
bool write_msr(uint32_t index, uint32_t low, uint32_t high);
bool set_apicbase(uint32_t value);

// The time-stamp counter counts emulated ticks, so runs are repeatable.
uint64_t read_tsc();
void set_tsc(uint64_t value);
