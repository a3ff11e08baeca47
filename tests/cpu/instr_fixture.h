// A real-mode processor on the test machine on which single instructions
// are decoded and run, for the handler tests. A fault is delivered through
// a vector table whose entry for vector v points at IP v; the fixture takes
// the frame off the stack again and reports the vector, so that a test
// sees the registers as the fault left them.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "cpu/cpu.h"
#include "framework/memory.h"
#include "machine.h"

class instr_fixture : public ::testing::Test {
 protected:
  // Memory, options and the processor as start-up sets them; the ROM is
  // not run.
  test_machine machine{test_rom("halt")};

  static constexpr uint16_t CODE_SEG = 0x1000, STACK_SEG = 0x2000, DATA_SEG = 0x3000, EXTRA_SEG = 0x4000;
  static constexpr uint32_t VECTOR_IP = 0;
  static constexpr int NO_FAULT = -1;

  void SetUp() override {
    the_cpu.isa_extensions_bitmask = ISA_X87 | ISA_486 | ISA_PENTIUM | ISA_P6 | ISA_MMX | ISA_FXSAVE |
                                     ISA_SYSENTER | ISA_CLFLUSH | ISA_SSE | ISA_SSE2 | ISA_MOVBE;
    init_FetchDecodeTables();
    reset_cpu();
  }

  // Real mode, CS 1000, SS 2000, DS 3000, ES 4000, general registers 0,
  // SP 8000, IP 0100; a table case calls it before each row.
  static void reset_cpu() {
    qz_cpu_c& c = the_cpu;
    c.reset(RESET_HARDWARE);
    load_seg_reg(SEG_CS, CODE_SEG);
    load_seg_reg(SEG_SS, STACK_SEG);
    load_seg_reg(SEG_DS, DATA_SEG);
    load_seg_reg(SEG_ES, EXTRA_SEG);
    for (unsigned v = 0; v < 32; v++) {
      write16(4 * v, uint16_t(VECTOR_IP + v));
      write16(4 * v + 2, CODE_SEG);
    }
    for (unsigned r = 0; r < 8; r++) c.gpr[r] = 0;
    c.gpr[REG_ESP] = 0x8000;
    c.gpr[REG_EIP] = 0x0100;
  }

  // Big-real-mode variants: a 32-bit stack or 32-bit code with 4 GB limits.
  static void set_big_segment(unsigned s, bool d_b) {
    segment_reg_t& r = the_cpu.sregs[s];
    r.d_b = d_b;
    r.limit_scaled = d_b ? 0xFFFFFFFFu : 0xFFFFu;
    r.valid_bits = 1;
    if (s == SEG_CS) the_cpu.fetch_mode_mask = d_b;
    invalidate_access_caches();
  }
  static void set_limit(unsigned s, uint32_t limit) {
    the_cpu.sregs[s].limit_scaled = limit;
    the_cpu.sregs[s].valid_bits = 1;
    invalidate_access_caches();
  }

  // Physical memory.
  static uint8_t* host(uint32_t paddr) { return physical_memory.getHostMemAddr(MEM_WRITE, &the_cpu, paddr); }
  static void write8(uint32_t a, uint8_t v) { *host(a) = v; }
  static void write16(uint32_t a, uint16_t v) { std::memcpy(host(a), &v, 2); }
  static void write32(uint32_t a, uint32_t v) { std::memcpy(host(a), &v, 4); }
  static uint8_t read8(uint32_t a) { return *host(a); }
  static uint16_t read16(uint32_t a) {
    uint16_t v;
    std::memcpy(&v, host(a), 2);
    return v;
  }
  static uint32_t read32(uint32_t a) {
    uint32_t v;
    std::memcpy(&v, host(a), 4);
    return v;
  }
  // Linear address of an offset in a segment.
  static uint32_t lin(unsigned s, uint32_t off) { return the_cpu.sregs[s].base + off; }

  static uint32_t& reg(unsigned r) { return the_cpu.gpr[r]; }
  static uint32_t& eip() { return the_cpu.gpr[REG_EIP]; }

  // Places the bytes at CS:EIP, decodes and runs them once; returns the
  // vector of a fault (with EIP, ESP and the stack as the fault left them)
  // or NO_FAULT.
  int run(const std::vector<uint8_t>& bytes) {
    uint32_t at = lin(SEG_CS, eip());
    for (size_t n = 0; n < bytes.size(); n++) write8(at + uint32_t(n), bytes[n]);
    decoded_instr_t i;
    int r = fetchdecode(&i, host(at), unsigned(bytes.size()), the_cpu.sregs[SEG_CS].d_b);
    EXPECT_GE(r, 0) << "undecodable bytes";
    if (r < 0) return NO_FAULT;
    last_ilen = i.ilen;
    return execute(&i);
  }

  unsigned last_ilen = 0;

 private:
  [[gnu::noinline]] static int execute(const decoded_instr_t* i) {
    qz_cpu_c& c = the_cpu;
    c.prev_eip = c.gpr[REG_EIP];
    c.speculative_esp = 0;
    c.gpr[REG_EIP] += i->ilen;
    if (__builtin_setjmp(c.exception_jmp_buf)) return take_fault();
    i->execute(i);
    return NO_FAULT;
  }

  // Undoes the delivery: pops IP, CS and FLAGS and puts them back.
  static int take_fault() {
    qz_cpu_c& c = the_cpu;
    c.exception_ext = 0;
    c.speculative_esp = 0;
    int vector = int(c.gpr[REG_EIP]) - int(VECTOR_IP);
    bool big = c.sregs[SEG_SS].d_b;
    uint32_t sp = big ? c.gpr[REG_ESP] : uint16_t(c.gpr[REG_ESP]);
    uint32_t base = c.sregs[SEG_SS].base;
    uint16_t ip = read16(base + sp), cs = read16(base + uint32_t(big ? sp + 2 : uint16_t(sp + 2)));
    uint16_t flags = read16(base + uint32_t(big ? sp + 4 : uint16_t(sp + 4)));
    if (big)
      c.gpr[REG_ESP] += 6;
    else
      c.gpr[REG_ESP] = (c.gpr[REG_ESP] & 0xFFFF0000u) | uint16_t(sp + 6);
    load_seg_reg(SEG_CS, cs);
    c.gpr[REG_EIP] = ip;
    set_eflags(flags | (c.EFLAGS & 0xFFFF0000u));
    return vector;
  }
};

// The host processor's verdict on condition c (the low nibble of Jcc) for
// an EFLAGS image of the six arithmetic flags.
#if defined(__x86_64__)
#define HOST_SETCC(cc)                                                                 \
  [](uint64_t f) {                                                                     \
    uint8_t r;                                                                         \
    asm volatile("lea -128(%%rsp), %%rsp\n\tpushq %1\n\tpopfq\n\tset" #cc " %0\n\t" \
                 "lea 128(%%rsp), %%rsp"                                               \
                 : "=q"(r)                                                             \
                 : "r"(f)                                                              \
                 : "cc", "memory");                                                    \
    return r != 0;                                                                     \
  }
inline bool host_condition(unsigned c, uint32_t flags) {
  static bool (*const set[16])(uint64_t) = {
      HOST_SETCC(o), HOST_SETCC(no), HOST_SETCC(b),  HOST_SETCC(nb), HOST_SETCC(z),  HOST_SETCC(nz),
      HOST_SETCC(be), HOST_SETCC(nbe), HOST_SETCC(s), HOST_SETCC(ns), HOST_SETCC(p),  HOST_SETCC(np),
      HOST_SETCC(l), HOST_SETCC(nl), HOST_SETCC(le), HOST_SETCC(nle)};
  return set[c](uint64_t(flags) | 2);
}
#undef HOST_SETCC
#define HAVE_HOST_CONDITION 1
#endif

// The 64 combinations of CF, PF, AF, ZF, SF and OF as EFLAGS images.
inline uint32_t flag_combination(unsigned n) {
  static const uint32_t bits[6] = {EFLAGS_CF, EFLAGS_PF, EFLAGS_AF, EFLAGS_ZF, EFLAGS_SF, EFLAGS_OF};
  uint32_t f = 0;
  for (unsigned b = 0; b < 6; b++)
    if (n & (1u << b)) f |= bits[b];
  return f;
}
