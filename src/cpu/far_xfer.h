// The protected-mode bodies of far JMP, CALL and RET. The far-branch
// handlers call them in protected mode, after invalidating the fetch window
// and the access caches and, for CALL and RET, with prev_esp and
// speculative_esp set. operand_size is 16 or 32.
#pragma once

#include <cstdint>

void jump_protected(uint16_t selector, uint32_t offset);
void call_protected(unsigned operand_size, uint16_t selector, uint32_t offset);
void return_protected(unsigned operand_size, uint16_t bytes_to_pop);
