// Hardware task switches through task-state segments, and the privileged
// stacks of the current TSS.
#pragma once

#include <cstdint>

#include "cpu/cpu.h"

// What started a task switch.
enum { TASK_FROM_CALL = 0, TASK_FROM_IRET = 1, TASK_FROM_JMP = 2, TASK_FROM_INT = 3 };

// Switches to the task of the TSS selector and its checked descriptor.
// Returns with the new task's state loaded; the caller checks EIP against
// the new CS limit and pushes an error code where the event has one.
void task_switch(uint16_t selector, const segment_reg_t* tss, unsigned source);
// The stack of privilege level pl in the current TSS.
void get_SS_ESP_from_TSS(unsigned pl, uint16_t* ss, uint32_t* esp);
