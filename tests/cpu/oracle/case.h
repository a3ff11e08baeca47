// The records that the instruction oracle exchanges with the 32-bit host
// helper through its pipes, and the memory layout that the host runners and
// the emulator share. Plain structures only: the -m32 helper includes this
// header too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace oracle {

// Host addresses, the same in this process and in the helper, so that a
// case's register values mean the same memory everywhere. The code page
// lies just below the data window; the emulator maps both into guest RAM
// through its segment bases.
constexpr uint32_t DATA_ADDR = 0x30000000;
constexpr uint32_t CODE_ADDR = DATA_ADDR - 0x1000;  // one page of INT3 around the instruction
constexpr uint32_t CODE_OFFSET = 0x800;             // where the instruction starts in it
constexpr uint32_t DATA_SIZE = 0x12000;             // room for a 64 KB segment and its neighbours
constexpr unsigned CODE_MAX = 16;

// With the x87 and SSE state (a helper built with ORACLE_FX_STATE): the
// case's state is a FXSAVE image at FX_IN, which the helper loads with
// FXRSTOR before the instruction, and the helper stores the state the
// instruction left as the image's first FX_BYTES at FX_OUT, where the
// comparison of the window's bytes finds it. The image's last-instruction
// pointers (bytes 6-23) and MXCSR_MASK (28-31) are stored as 0.
constexpr uint32_t FX_IN = 0x11000, FX_OUT = 0x11200, FX_BYTES = 288;

// The code segment of a case: the host's flat 32-bit code, or a descriptor
// of the helper's LDT whose base is CODE_ADDR, 32-bit or 16-bit.
enum code_kind : uint8_t { CODE_FLAT32, CODE_LDT32, CODE_LDT16 };

// The helper's LDT entries for a case's segments, and their selectors.
enum ldt_entry : unsigned { LDT_DS = 1, LDT_ES = 2, LDT_SS = 3, LDT_CS = 4 };
constexpr uint16_t ldt_selector(unsigned entry) { return uint16_t(entry << 3 | 7); }

// A data segment of a case: the host's flat user segment, or a descriptor
// of the helper's LDT with its base given as an offset in the data window.
struct wire_segment {
  uint8_t ldt;
  uint8_t big;  // B/D: 32-bit stack, 4 GB expand-down bound
  uint8_t expand_down;
  uint8_t read_only;
  uint8_t pages;  // limit in units of 4 KB
  uint8_t pad[3];
  uint32_t base;
  uint32_t limit;  // 20 bits
};

// One case; patch_count records {uint32_t offset, uint16_t length, bytes}
// follow it, each offset in the data window.
struct wire_case {
  uint32_t regs[8];  // EAX ECX EDX EBX ESP EBP ESI EDI
  uint32_t eflags;
  wire_segment ds, es, ss;
  uint32_t code_limit;  // of the LDT code segment
  uint8_t code_kind;
  uint8_t ldt_code;  // with flat code: the kind of an LDT code segment besides, if any
  uint8_t code_len;
  uint8_t pad;
  uint16_t patch_count;
  uint8_t code[CODE_MAX];
  uint8_t pad2[2];
};

constexpr int32_t NO_FAULT = -1;
constexpr int32_t TIMED_OUT = -2;
constexpr int32_t REFUSED = -3;      // the host does not take the case's segments
constexpr int32_t UNDECODABLE = -4;  // the emulator finds no instruction in the bytes
constexpr int32_t SHUT_DOWN = -6;    // the emulator's processor reset or shut down

// What a case left: where it stopped (after the instruction, at a branch
// target, or at a faulting instruction with its vector and error code).
// diff_count records {uint32_t offset, uint16_t length, bytes} follow,
// the bytes of the data window that differ from the pattern afterwards.
struct wire_result {
  uint32_t regs[8];
  uint32_t eip;
  uint32_t eflags;
  uint16_t sel[6];  // ES CS SS DS FS GS
  int32_t vector;
  uint32_t error_code;
  uint32_t diff_count;
};

// The first thing the helper writes: the selectors of its flat segments and
// of FS and GS, and what LAR and LSL tell of its GDT's first entries (a
// LAR of 0: no descriptor a load could use), which the emulator copies.
constexpr unsigned HOST_GDT_ENTRIES = 16;
struct wire_hello {
  uint32_t magic;
  uint16_t flat_cs, flat_ds, fs, gs;
  uint32_t gdt_rights[HOST_GDT_ENTRIES];  // LAR: bits 8-23 of the descriptor's upper dword
  uint32_t gdt_limit[HOST_GDT_ENTRIES];   // LSL: the byte-granular limit
};
constexpr uint32_t HELLO_MAGIC = 0x4F524331;

// A batch: the count, then the cases; the helper reads it whole before it
// answers with as many results. The records are the same in 32-bit and
// 64-bit builds.
static_assert(sizeof(wire_segment) == 16 && sizeof(wire_case) == 112 && sizeof(wire_result) == 64 &&
              sizeof(wire_hello) == 12 + 8 * HOST_GDT_ENTRIES);

// The data window holds this pattern before every case.
inline uint8_t pattern_byte(uint32_t off) {
  uint32_t x = off * 0x9E3779B1u;
  x ^= x >> 15;
  return uint8_t(x * 0x2C1B3C6Du >> 24);
}

inline void fill_pattern(uint8_t* window) {
  for (uint32_t k = 0; k < DATA_SIZE; k++) window[k] = pattern_byte(k);
}

// Calls fn(offset, length) for every run of bytes of the window that
// differ from the pattern (runs of at most 0xFFFF bytes). Clean pages are
// passed over whole.
template <class Fn>
inline void for_each_diff(const uint8_t* window, const uint8_t* pattern, Fn fn) {
  constexpr uint32_t NONE = 0xFFFFFFFF;
  uint32_t run = NONE;
  for (uint32_t page = 0; page < DATA_SIZE; page += 4096) {
    uint32_t end = page + 4096 < DATA_SIZE ? page + 4096 : DATA_SIZE;
    if (std::memcmp(window + page, pattern + page, end - page) == 0) {
      if (run != NONE) fn(run, page - run);
      run = NONE;
      continue;
    }
    for (uint32_t k = page; k < end; k++) {
      bool differs = window[k] != pattern[k];
      if (run != NONE && (!differs || k - run == 0xFFFF)) {
        fn(run, k - run);
        run = NONE;
      }
      if (differs && run == NONE) run = k;
    }
  }
  if (run != NONE) fn(run, DATA_SIZE - run);
}

// Little-endian record writing and reading over byte buffers.
inline uint8_t* put_bytes(uint8_t* p, const void* v, size_t n) {
  std::memcpy(p, v, n);
  return p + n;
}
inline const uint8_t* get_bytes(const uint8_t* p, void* v, size_t n) {
  std::memcpy(v, p, n);
  return p + n;
}

}  // namespace oracle
