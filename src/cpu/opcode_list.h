// The declarative opcode list (opcode_list.cpp) and its row format.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cpu/decoder.h"

// Defines the rows of the opcode table and the bit fields they are built from. attr combines one
// immediate mode, one group kind and any OPC_ flags; sel combines the row selectors with PFX, N
// and RM.
struct opcode_row_t {
  uint16_t op;
  uint16_t sel;
  uint16_t attr;
  uint16_t handler;
};

// Immediate modes (attr bits 0-3)
enum : uint16_t {
  IMM_NONE = 0,
  IMM_ONE = 1,
  IMM_IB = 2,
  IMM_IBS = 3,
  IMM_IW = 4,
  IMM_IW_IB = 6,
  IMM_IW_IW = 7,
  IMM_ID_IW = 8,
  IMM_ID = 9,
  IMM_OFFSET = 10,
  IMM_IB32 = 11,
};

// Group kinds (attr bits 4-7)
enum : uint16_t {
  GRP_NEED_66 = 0x10,
  GRP_NEED_F3 = 0x20,
  GRP_NEED_F2 = 0x30,
  GRP_SSE_PREFIX = 0x40,
  GRP_NNN = 0x50,
  GRP_RM6 = 0x60,
  GRP_3BYTE = 0x70,
  GRP_OS = 0x80,
};

enum : uint16_t {
  OPC_LOCKABLE = 0x100,
  OPC_SWAP_RM_NNN = 0x200,
  OPC_TRACE_END = 0x400,
};

// Row selectors
enum : uint16_t {
  O16 = 0x1,
  O32 = 0x2,
  REG = 0x4,
  MEM = 0x8,
};
// Each selector has a presence bit below its number, so PFX(0), 0x10, differs from no prefix
// condition. N(3) gives 0x380. PFX takes 0 to 3, N and RM 0 to 7; larger numbers would spill out
// of their fields.
constexpr uint16_t PFX(unsigned n) { return uint16_t(0x10 | (n << 5)); }
constexpr uint16_t N(unsigned n) { return uint16_t(0x80 | (n << 8)); }
constexpr uint16_t RM(unsigned n) { return uint16_t(0x800 | (n << 12)); }

extern const opcode_row_t opcode_list[];
extern const size_t opcode_list_size;
