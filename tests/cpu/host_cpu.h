// The host x86-64 processor as an oracle for instruction results and flags:
// runs one register-only instruction on the host with the eight 32-bit
// registers and the flags loaded, and hands back what it left. The bytes
// must mean in 64-bit mode what they mean in 32-bit code (no 40-4F, 82 or
// 32-bit-only opcodes) and must leave ESP alone, which is neither loaded nor
// stored.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#endif

struct host_regs {
  uint32_t r[8];   // EAX ECX EDX EBX ESP EBP ESI EDI
  uint64_t flags;  // only the six arithmetic flags are loaded
};

inline uint8_t* host_code_page() {
  static uint8_t* page = [] {
#ifdef _WIN32
    return static_cast<uint8_t*>(
        VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_EXECUTE_READWRITE));
#else
    void* p = mmap(nullptr, 4096, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
#endif
  }();
  return page;
}

// Runs insn with s loaded into the registers; s receives the result.
inline bool host_run(const std::vector<uint8_t>& insn, host_regs& s) {
  uint8_t* page = host_code_page();
  if (!page) return false;
  static const uint8_t prologue[] = {
      0x53, 0x55, 0x56, 0x57, 0x41, 0x54, 0x41, 0x55, 0x41, 0x56, 0x41, 0x57,  // push
#ifdef _WIN32
      0x49, 0x89, 0xCF,  // mov r15, rcx
#else
      0x49, 0x89, 0xFF,  // mov r15, rdi
#endif
      0x41, 0xFF, 0x77, 0x20,  // push qword [r15+32]
      0x9D,                    // popfq
      0x41, 0x8B, 0x07, 0x41, 0x8B, 0x4F, 0x04, 0x41, 0x8B, 0x57, 0x08, 0x41, 0x8B, 0x5F, 0x0C,
      0x41, 0x8B, 0x6F, 0x14, 0x41, 0x8B, 0x77, 0x18, 0x41, 0x8B, 0x7F, 0x1C,  // mov e?x, [r15+n]
  };
  static const uint8_t epilogue[] = {
      0x41, 0x89, 0x07, 0x41, 0x89, 0x4F, 0x04, 0x41, 0x89, 0x57, 0x08, 0x41, 0x89, 0x5F, 0x0C,
      0x41, 0x89, 0x6F, 0x14, 0x41, 0x89, 0x77, 0x18, 0x41, 0x89, 0x7F, 0x1C,  // mov [r15+n], e?x
      0x9C,                                                                  // pushfq
      0x41, 0x8F, 0x47, 0x20,                                                // pop qword [r15+32]
      0x41, 0x5F, 0x41, 0x5E, 0x41, 0x5D, 0x41, 0x5C, 0x5F, 0x5E, 0x5D, 0x5B,  // pop
      0xC3,
  };
  size_t n = 0;
  std::memcpy(page + n, prologue, sizeof(prologue));
  n += sizeof(prologue);
  std::memcpy(page + n, insn.data(), insn.size());
  n += insn.size();
  std::memcpy(page + n, epilogue, sizeof(epilogue));
  s.flags = (s.flags & 0x8D5) | 2;
  reinterpret_cast<void (*)(host_regs*)>(page)(&s);
  return true;
}
