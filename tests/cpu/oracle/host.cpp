/*
 * Executes cases on the real processor in two ways. helper32 packs cases and their patches into
 * one batch for the helper process and unpacks the outcomes in the same order. run_host64 instead
 * wraps the case's code in a prologue and an epilogue on an executable page and calls it in this
 * process. The code page and the data window are made once and shared by all such runs, so each
 * run must leave the window at its pattern for the next.
 */
#include "host.h"

#include <sys/mman.h>

#include <cstring>

namespace oracle {

// ------------------------------------------------------------ the helper

helper32& helper32::get() {
  static helper32 helper;
  return helper;
}

// greeting is declared before pipe, so it is zeroed first and then filled by pipe's constructor;
// the other order would wipe what was read.
helper32::helper32() : pipe(TAMVU_ORACLE_HELPER, &greeting, sizeof greeting, HELLO_MAGIC) {}

std::vector<outcome> helper32::run(const std::vector<wire_case>& cases,
                                   const std::vector<std::vector<patch>>& patches) {
  std::vector<outcome> results;
  std::vector<uint8_t> batch;
  for (size_t n = 0; n < cases.size(); n++) {
    const uint8_t* c = reinterpret_cast<const uint8_t*>(&cases[n]);
    batch.insert(batch.end(), c, c + sizeof(wire_case));
    // patches runs parallel to cases: entry n follows case n directly in the batch.
    put_patches(batch, patches[n]);
  }
  std::vector<uint8_t> answer;
  if (!pipe.exchange(uint32_t(cases.size()), batch, answer)) return results;
  const uint8_t* p = answer.data();
  const uint8_t* end = p + answer.size();
  for (size_t n = 0; n < cases.size(); n++) {
    outcome o;
    // A short answer ends the list early; the size check below then stops the helper, since the
    // two sides no longer agree.
    if (end - p < ptrdiff_t(sizeof o.r)) break;
    p = get_bytes(p, &o.r, sizeof o.r);
    p = get_patches(p, end, o.r.diff_count, o.changed);
    results.push_back(std::move(o));
  }
  if (results.size() != cases.size()) pipe.stop("the helper's answer is short");
  return results;
}

// ------------------------------------------------------ the 64-bit runner

// The registers and the flags image the code below loads and stores.
struct host_state {
  // The machine code below has these offsets built in: register n at 4 * n, and flags at 32.
  uint32_t r[8];
  uint64_t flags;
};

static uint8_t* code_page() {
  static uint8_t* page = [] {
    void* p = mmap(nullptr, 4096, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
  }();
  return page;
}

struct data_window {
  uint8_t* window = nullptr;
  uint8_t pattern[DATA_SIZE];
  std::string problem;
  data_window() {
    void* want = reinterpret_cast<void*>(uintptr_t(DATA_ADDR));
    void* p = mmap(want, DATA_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE,
                   -1, 0);
    // The window must sit exactly at DATA_ADDR because the cases encode absolute addresses. A
    // kernel that does not know MAP_FIXED_NOREPLACE may return another address, which is unmapped
    // again.
    if (p != want) {
      if (p != MAP_FAILED) munmap(p, DATA_SIZE);
      problem = "the data window's address is taken in this process";
      return;
    }
    window = static_cast<uint8_t*>(p);
    fill_pattern(pattern);
    std::memcpy(window, pattern, DATA_SIZE);
  }
};

static data_window& data() {
  static data_window* w = new data_window;
  return *w;
}

std::string host64_problem() {
  if (!code_page()) return "cannot map an executable page";
  return data().problem;
}

// Call this only when host64_problem returns an empty string, as neither the page nor the window
// is checked here. R15 holds the state pointer because flat 32-bit code cannot name it. The
// prologue loads the flags before the registers and the epilogue stores them after, which works
// because MOV leaves flags alone. CLD restores the clear direction flag the calling convention
// demands.
outcome run_host64(const wire_case& c, const std::vector<patch>& patches) {
  static const uint8_t prologue[] = {
      0x53, 0x55, 0x56, 0x57, 0x41, 0x54, 0x41, 0x55, 0x41, 0x56, 0x41, 0x57,  // push rbx ... r15
      0x49, 0x89, 0xFF,                                                        // mov r15, rdi
      0x41, 0xFF, 0x77, 0x20,                                                  // push qword [r15+32]
      0x9D,                                                                    // popfq
      0x41, 0x8B, 0x07, 0x41, 0x8B, 0x4F, 0x04, 0x41, 0x8B, 0x57, 0x08, 0x41, 0x8B, 0x5F,
      0x0C, 0x41, 0x8B, 0x6F, 0x14, 0x41, 0x8B, 0x77, 0x18, 0x41, 0x8B, 0x7F, 0x1C,  // mov e?x, [r15+n]
  };
  static const uint8_t epilogue[] = {
      0x41, 0x89, 0x07, 0x41, 0x89, 0x4F, 0x04, 0x41, 0x89, 0x57, 0x08, 0x41, 0x89, 0x5F,
      0x0C, 0x41, 0x89, 0x6F, 0x14, 0x41, 0x89, 0x77, 0x18, 0x41, 0x89, 0x7F, 0x1C,  // mov [r15+n], e?x
      0x9C,                                                                          // pushfq
      0x41, 0x8F, 0x47, 0x20,                                                        // pop qword [r15+32]
      0xFC,                                                                          // cld
      0x41, 0x5F, 0x41, 0x5E, 0x41, 0x5D, 0x41, 0x5C, 0x5F, 0x5E, 0x5D, 0x5B,        // pop r15 ... rbx
      0xC3,
  };
  uint8_t* page = code_page();
  uint8_t* window = data().window;
  size_t n = 0;
  std::memcpy(page + n, prologue, sizeof prologue);
  n += sizeof prologue;
  std::memcpy(page + n, c.code, c.code_len);
  n += c.code_len;
  std::memcpy(page + n, epilogue, sizeof epilogue);
  for (const patch& p : patches) std::memcpy(window + p.offset, p.bytes.data(), p.bytes.size());

  host_state s;
  std::memcpy(s.r, c.regs, sizeof s.r);
  // Masking also keeps out the trap flag, which would raise a trap after each instruction; bit 1
  // reads as one in EFLAGS.
  s.flags = (c.eflags & 0xCD5) | 2;  // the arithmetic flags and DF
  reinterpret_cast<void (*)(host_state*)>(page)(&s);

  outcome o = {};
  std::memcpy(o.r.regs, s.r, sizeof s.r);
  // ESP is the process's own stack pointer during the run, so the case's value is passed through.
  o.r.regs[4] = c.regs[4];
  o.r.eflags = uint32_t(s.flags);
  // The code may not branch, so EIP is simply the address after its last byte.
  o.r.eip = CODE_ADDR + CODE_OFFSET + c.code_len;
  o.r.vector = NO_FAULT;
  const uint8_t* pattern = data().pattern;
  // Each differing range is copied out before the pattern overwrites it, which readies the window
  // for the next run.
  for_each_diff(window, pattern, [&](uint32_t off, uint32_t len) {
    o.changed.push_back({off, std::vector<uint8_t>(window + off, window + off + len)});
    std::memcpy(window + off, pattern + off, len);
  });
  o.r.diff_count = uint32_t(o.changed.size());
  return o;
}

}  // namespace oracle
