// The records that the x87 replay test exchanges with its 32-bit host
// helper (x87_helper32.cpp) through pipes. A case is an initial x87 state
// (an FRSTOR image), registers and flags, a sequence of instructions and
// memory patches; the helper runs it natively, followed by an FNSAVE of the
// final state into the result page, and answers what it left. Plain
// structures: the -m32 helper includes this header too. The windows and the
// data pattern are the instruction oracle's (case.h).
#pragma once

#include <cstdint>

#include "../cpu/oracle/case.h"

namespace x87_replay {

using oracle::CODE_ADDR;
using oracle::CODE_OFFSET;
using oracle::DATA_ADDR;
using oracle::DATA_SIZE;

// The page the closing FNSAVE writes, outside the compared window.
constexpr uint32_t RESULT_ADDR = DATA_ADDR + 0x20000;
// Room for a sequence in the code page, with the closing FNSAVE and INT3.
constexpr unsigned CODE_CAPACITY = 0x800 - 8;
// The 32-bit protected-mode state image of FNSAVE and FRSTOR.
constexpr unsigned IMAGE_SIZE = 108;

struct wire_case {
  uint8_t image[IMAGE_SIZE];  // loaded by FRSTOR before the sequence
  uint32_t regs[8];           // EAX ... EDI; ESP is the helper's own
  uint32_t eflags;            // the arithmetic flags
  uint16_t code_len;
  uint16_t patch_count;
  // code_len bytes of code follow, then patch_count records
  // {uint32_t offset, uint16_t length, bytes} in the data window.
};

constexpr int32_t NO_FAULT = -1;
constexpr int32_t TIMED_OUT = -2;

// The state is the closing FNSAVE's image, or at a fault the state the
// faulting instruction found (from the signal frame: control, status and
// tag words and the registers; the pointer fields are the kernel's).
struct wire_result {
  int32_t vector;
  uint32_t eip;  // after the sequence, or of the faulting instruction
  uint32_t regs[8];
  uint32_t eflags;
  uint8_t state[IMAGE_SIZE];
  uint32_t diff_count;  // {offset, length, bytes} records of the window follow
};

struct wire_hello {
  uint32_t magic;
  uint16_t cs, ds;
};
constexpr uint32_t HELLO_MAGIC = 0x58383731;

static_assert(sizeof(wire_case) == 148 && sizeof(wire_result) == 156);

}  // namespace x87_replay
