// The string instructions: every form against the host processor, the block
// steps against the item loop (results, ticks, timers, interrupts), the
// segment limits that end a block, and the invalidation of code they write.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "code_runner.h"

namespace {

// ------------------------------------------------------ the host's answer

struct string_regs {
  uint64_t rsi, rdi, rcx, rax, flags;
};

// One host string instruction under a given flags image (DF included).
// The stack pointer steps over the red zone around pushf and popf.
#define HOST_STRING(name, text)                                                        \
  void name(string_regs* r) {                                                          \
    asm volatile(                                                                      \
        "lea -128(%%rsp), %%rsp\n\t"                                                   \
        "pushq %[fin]\n\t"                                                             \
        "popfq\n\t" text                                                               \
        "\n\t"                                                                         \
        "pushfq\n\t"                                                                   \
        "popq %[fin]\n\t"                                                              \
        "cld\n\t"                                                                      \
        "lea 128(%%rsp), %%rsp"                                                        \
        : "+S"(r->rsi), "+D"(r->rdi), "+c"(r->rcx), "+a"(r->rax), [fin] "+r"(r->flags) \
        :                                                                              \
        : "memory", "cc");                                                             \
  }

#define HOST_OP(op)                         \
  HOST_STRING(host_##op, #op)               \
  HOST_STRING(host_rep_##op, ".byte 0xF3\n\t" #op) \
  HOST_STRING(host_repne_##op, ".byte 0xF2\n\t" #op)

HOST_OP(movsb) HOST_OP(movsw) HOST_OP(movsl)
HOST_OP(cmpsb) HOST_OP(cmpsw) HOST_OP(cmpsl)
HOST_OP(scasb) HOST_OP(scasw) HOST_OP(scasl)
HOST_OP(stosb) HOST_OP(stosw) HOST_OP(stosl)
HOST_OP(lodsb) HOST_OP(lodsw) HOST_OP(lodsl)

typedef void (*host_fn)(string_regs*);

struct string_op {
  const char* name;
  uint8_t opcode;  // the byte form; the word and dword forms are opcode + 1
  host_fn host[3][3];  // [size: 1, 2, 4][prefix: none, F3, F2]
};

#define HOST_FORMS(op) {host_##op, host_rep_##op, host_repne_##op}
const string_op string_ops[] = {
    {"movs", 0xA4, {HOST_FORMS(movsb), HOST_FORMS(movsw), HOST_FORMS(movsl)}},
    {"cmps", 0xA6, {HOST_FORMS(cmpsb), HOST_FORMS(cmpsw), HOST_FORMS(cmpsl)}},
    {"scas", 0xAE, {HOST_FORMS(scasb), HOST_FORMS(scasw), HOST_FORMS(scasl)}},
    {"stos", 0xAA, {HOST_FORMS(stosb), HOST_FORMS(stosw), HOST_FORMS(stosl)}},
    {"lods", 0xAC, {HOST_FORMS(lodsb), HOST_FORMS(lodsw), HOST_FORMS(lodsl)}},
};

constexpr uint32_t ARITH_FLAGS = EFLAGS_CF | EFLAGS_PF | EFLAGS_AF | EFLAGS_ZF | EFLAGS_SF | EFLAGS_OF;

// Guest buffers: DS = 0x1000 and ES = 0x2000, the items start at offset
// 0x120 of each and run up or down by at most 0x40 bytes.
constexpr uint32_t SRC_BASE = 0x10000, DST_BASE = 0x20000, BUF_OFF = 0x100, BUF_LEN = 0x40;
constexpr uint32_t START = 0x20;

// Source and destination contents: equal items up to a given one, so that
// REPE and REPNE stop at different places.
void fill_buffers(uint8_t* src, uint8_t* dst, unsigned pattern) {
  uint32_t seed = 0x9E3779B9u * (pattern + 1);
  for (unsigned k = 0; k < BUF_LEN; k++) {
    seed = seed * 1664525u + 1013904223u;
    src[k] = uint8_t(seed >> 24);
    dst[k] = src[k];
  }
  // 0: equal; 1: one byte differs in the fourth item either way; 2: all
  // differ but the second item.
  if (pattern == 1) {
    dst[START + 13] ^= 0x80;
    dst[START - 13] ^= 0x80;
  }
  if (pattern == 2)
    for (unsigned k = 0; k < BUF_LEN; k++)
      if (k / 4 != START / 4 + 1 && k / 4 != START / 4 - 1) dst[k] ^= 0x5A;
}

TEST(StringInstructions, EveryFormMatchesTheHostProcessor) {
  code_runner m;
  qz_cpu_c& c = the_cpu;
  for (const string_op& op : string_ops)
    for (unsigned sz = 0; sz < 3; sz++)
      for (unsigned rep = 0; rep < 3; rep++)
        for (uint32_t df : {0u, uint32_t(EFLAGS_DF)})
          for (uint32_t count : {0u, 1u, 7u})
            for (unsigned pattern = 0; pattern < 3; pattern++) {
              uint8_t src[BUF_LEN], dst[BUF_LEN];
              fill_buffers(src, dst, pattern);
              uint32_t acc;
              std::memcpy(&acc, &dst[START + 4], 4);  // a value SCAS meets in some patterns
              uint32_t flags_in = 0x202 | df | EFLAGS_CF | EFLAGS_ZF;

              uint8_t hsrc[BUF_LEN], hdst[BUF_LEN];
              std::memcpy(hsrc, src, BUF_LEN);
              std::memcpy(hdst, dst, BUF_LEN);
              string_regs h = {uint64_t(reinterpret_cast<uintptr_t>(hsrc + START)),
                               uint64_t(reinterpret_cast<uintptr_t>(hdst + START)), count,
                               0x1122334400000000ull | acc, flags_in};
              op.host[sz][rep](&h);

              for (bool a32 : {false, true}) {
                SCOPED_TRACE(std::string(op.name) + " size " + std::to_string(1 << sz) +
                             " prefix " + std::to_string(rep) + " DF " + std::to_string(df != 0) +
                             " count " + std::to_string(count) + " pattern " +
                             std::to_string(pattern) + (a32 ? " a32" : " a16"));
                std::memcpy(m.ram(SRC_BASE + BUF_OFF), src, BUF_LEN);
                std::memcpy(m.ram(DST_BASE + BUF_OFF), dst, BUF_LEN);
                code_t code;
                if (a32) code.push_back(0x67);
                if (sz == 2) code.push_back(0x66);
                if (rep) code.push_back(rep == 1 ? 0xF3 : 0xF2);
                code.push_back(uint8_t(op.opcode + (sz ? 1 : 0)));
                code.insert(code.end(), {0xE6, code_runner::STOP_PORT});
                m.put(0x1000, code);
                load_seg_reg(SEG_DS, SRC_BASE >> 4);
                load_seg_reg(SEG_ES, DST_BASE >> 4);
                // 16-bit addressing must leave the upper halves alone.
                uint32_t high = a32 ? 0 : 0xABCD0000u;
                c.gpr[REG_ESI] = high | (BUF_OFF + START);
                c.gpr[REG_EDI] = high | (BUF_OFF + START);
                c.gpr[REG_ECX] = high | count;
                c.gpr[REG_EAX] = acc;
                set_eflags(flags_in);
                m.run(0x1000);

                uint64_t si_moved = h.rsi - reinterpret_cast<uintptr_t>(hsrc + START);
                uint64_t di_moved = h.rdi - reinterpret_cast<uintptr_t>(hdst + START);
                uint32_t mask = a32 ? 0xFFFFFFFF : 0xFFFF;
                EXPECT_EQ(c.gpr[REG_ESI], high | ((BUF_OFF + START + uint32_t(si_moved)) & mask));
                EXPECT_EQ(c.gpr[REG_EDI], high | ((BUF_OFF + START + uint32_t(di_moved)) & mask));
                EXPECT_EQ(c.gpr[REG_ECX], high | uint32_t(h.rcx));
                EXPECT_EQ(c.gpr[REG_EAX], uint32_t(h.rax));
                EXPECT_EQ(read_eflags() & ARITH_FLAGS, h.flags & ARITH_FLAGS);
                EXPECT_EQ(c.EFLAGS & EFLAGS_DF, df);
                EXPECT_EQ(std::memcmp(m.ram(DST_BASE + BUF_OFF), hdst, BUF_LEN), 0);
                EXPECT_EQ(std::memcmp(m.ram(SRC_BASE + BUF_OFF), hsrc, BUF_LEN), 0);
              }
            }
}

// ------------------------------------------------ block steps and items

// Fills guest RAM 0x10000-0x4FFFF with the same bytes for every run.
void fill_ram(code_runner& m) {
  uint32_t seed = 12345;
  uint8_t* p = m.ram(0x10000);
  for (uint32_t k = 0; k < 0x40000; k++) {
    seed = seed * 1664525u + 1013904223u;
    p[k] = uint8_t(seed >> 24);
  }
}

struct block_case {
  const char* name;
  uint8_t opcode;  // A4/A5 MOVS, AA/AB STOS
  bool o32;
  bool down;
  uint16_t ds, es;
  uint16_t si, di;
  uint32_t count;
};

// A repeated MOVS or STOS with 32-bit addressing, which moves blocks, has
// the result and the tick count of the same instruction with 16-bit
// addressing, which moves item by item.
TEST(StringInstructions, BlockStepsMatchTheItemLoop) {
  const block_case cases[] = {
      {"movsd aligned", 0xA5, true, false, 0x1000, 0x3000, 0x0000, 0x0000, 1000},
      {"movsb unaligned", 0xA4, false, false, 0x1000, 0x3000, 0x0123, 0x0456, 5000},
      {"movsb down", 0xA4, false, true, 0x1000, 0x3000, 0x2F00, 0x2E80, 3000},
      {"movsb overlap up", 0xA4, false, false, 0x1000, 0x1000, 0x0100, 0x0101, 3000},
      {"movsw overlap down", 0xA5, false, true, 0x1000, 0x1000, 0x2F01, 0x2F00, 2000},
      {"movsd overlap up", 0xA5, true, false, 0x1000, 0x1000, 0x0100, 0x0102, 1500},
      {"movsd overlap down", 0xA5, true, true, 0x1000, 0x1000, 0x3F00, 0x3EFD, 1500},
      {"movsd behind", 0xA5, true, false, 0x1000, 0x1000, 0x0103, 0x0100, 1500},
      {"movsw odd page ends", 0xA5, false, false, 0x1000, 0x3000, 0x0FFF, 0x1FFD, 3000},
      {"stosb down", 0xAA, false, true, 0x1000, 0x3000, 0, 0x1800, 0x1000},
      {"stosw odd", 0xAB, false, false, 0x1000, 0x3000, 0, 0x0FFF, 3000},
      {"stosd down odd", 0xAB, true, true, 0x1000, 0x3003, 0, 0x3FFE, 3000},
  };
  code_runner m;
  qz_cpu_c& c = the_cpu;
  for (const block_case& t : cases) {
    SCOPED_TRACE(t.name);
    std::vector<uint8_t> memory[2];
    uint32_t regs[2][3];
    uint64_t ticks[2];
    for (int a32 = 0; a32 < 2; a32++) {
      fill_ram(m);
      code_t code;
      if (a32) code.push_back(0x67);
      if (t.o32) code.push_back(0x66);
      code.insert(code.end(), {0xF3, t.opcode, 0xE6, code_runner::STOP_PORT});
      m.put(0x1000, code);
      load_seg_reg(SEG_DS, t.ds);
      load_seg_reg(SEG_ES, t.es);
      c.gpr[REG_ESI] = t.si;
      c.gpr[REG_EDI] = t.di;
      c.gpr[REG_ECX] = t.count;
      c.gpr[REG_EAX] = 0x8BADF00D;
      set_eflags(t.down ? 0x2 | EFLAGS_DF : 0x2);
      ticks[a32] = m.run(0x1000);
      regs[a32][0] = c.gpr[REG_ESI];
      regs[a32][1] = c.gpr[REG_EDI];
      regs[a32][2] = c.gpr[REG_ECX];
      memory[a32].assign(m.ram(0x10000), m.ram(0x10000) + 0x40000);
    }
    EXPECT_EQ(ticks[1], t.count + 1);  // one per item, one for the OUT
    EXPECT_EQ(ticks[1], ticks[0]);
    EXPECT_EQ(regs[1][0], regs[0][0]);
    EXPECT_EQ(regs[1][1], regs[0][1]);
    EXPECT_EQ(regs[1][2], 0u);
    EXPECT_EQ(regs[0][2], 0u);
    size_t k = 0;
    while (k < memory[0].size() && memory[0][k] == memory[1][k]) k++;
    EXPECT_EQ(k, memory[0].size()) << std::hex << k;
  }
}

TEST(StringInstructions, CountOfZeroDoesNothingInOneTick) {
  code_runner m;
  qz_cpu_c& c = the_cpu;
  for (uint8_t op : {0xA4, 0xA6, 0xAA, 0xAC, 0xAE}) {
    m.put(0x1000, {0x67, 0xF3, op, 0xE6, code_runner::STOP_PORT});
    c.gpr[REG_ESI] = 0x100;
    c.gpr[REG_EDI] = 0x200;
    c.gpr[REG_ECX] = 0;
    set_eflags(0x2 | EFLAGS_ZF | EFLAGS_CF);
    EXPECT_EQ(m.run(0x1000), 2u);
    EXPECT_EQ(c.gpr[REG_ESI], 0x100u);
    EXPECT_EQ(c.gpr[REG_EDI], 0x200u);
    EXPECT_EQ(read_eflags() & ARITH_FLAGS, uint32_t(EFLAGS_ZF | EFLAGS_CF));
  }
}

TEST(StringInstructions, SixteenBitAddressingWrapsSiAndDi) {
  code_runner m;
  qz_cpu_c& c = the_cpu;
  m.put(0x1000, {0xF3, 0xA4, 0xE6, code_runner::STOP_PORT});  // rep movsb
  load_seg_reg(SEG_DS, 0x1000);
  load_seg_reg(SEG_ES, 0x3000);
  *m.ram(0x1FFFF) = 0x11;
  *m.ram(0x10000) = 0x22;
  c.gpr[REG_ESI] = 0x1234FFFF;
  c.gpr[REG_EDI] = 0x5678FFFF;
  c.gpr[REG_ECX] = 0x9ABC0002;
  set_eflags(0x2);
  m.run(0x1000);
  EXPECT_EQ(c.gpr[REG_ESI], 0x12340001u);
  EXPECT_EQ(c.gpr[REG_EDI], 0x56780001u);
  EXPECT_EQ(c.gpr[REG_ECX], 0x9ABC0000u);
  EXPECT_EQ(*m.ram(0x3FFFF), 0x11);
  EXPECT_EQ(*m.ram(0x30000), 0x22);
}

// A timer that falls due inside a repeated instruction fires at the same
// item whether blocks or items run, and the interrupt it raises is taken
// between two items with EIP at the instruction's first prefix.
int nmi_timer;
uint32_t ecx_at_timer;
uint64_t tick_at_timer;
void raise_nmi(void*) {
  ecx_at_timer = the_cpu.gpr[REG_ECX];
  tick_at_timer = pc_system.now_ticks();
  the_cpu.pending_NMI = 1;
  the_cpu.async_event |= 1;
}

TEST(StringInstructions, TimersAndInterruptsFallBetweenTheSameItems) {
  code_runner m;
  qz_cpu_c& c = the_cpu;
  nmi_timer = pc_system.add_timer_ticks(nullptr, raise_nmi, 1, false, false, "test nmi");
  const uint32_t due = 1500;
  for (uint8_t op : {0xA5, 0xAB}) {
    uint32_t state[2][5];
    for (int a32 = 0; a32 < 2; a32++) {
      SCOPED_TRACE(std::to_string(op) + (a32 ? " a32" : " a16"));
      // A CS override first: the restart point is the first prefix.
      code_t code = {0x2E};
      if (a32) code.push_back(0x67);
      code.insert(code.end(), {0x66, 0xF3, op, 0xE6, code_runner::STOP_PORT});
      m.put(0x1000, code);
      load_seg_reg(SEG_DS, 0x1000);
      load_seg_reg(SEG_ES, 0x3000);
      c.disable_NMI = 0;
      c.gpr[REG_ESP] = code_runner::STACK_TOP;
      c.gpr[REG_ESI] = 0;
      c.gpr[REG_EDI] = 0x10;
      c.gpr[REG_ECX] = 3000;
      set_eflags(0x2);
      pc_system.arm_timer_ticks(nmi_timer, due, false);
      uint64_t start = pc_system.now_ticks();
      m.run(0x1000);
      EXPECT_EQ(m.caught(), 2);
      EXPECT_EQ(m.pushed_ip(), 0x1000);
      state[a32][0] = ecx_at_timer;
      state[a32][1] = uint32_t(tick_at_timer - start);
      state[a32][2] = c.gpr[REG_ECX];
      state[a32][3] = c.gpr[REG_ESI];
      state[a32][4] = c.gpr[REG_EDI];
    }
    for (int k = 0; k < 5; k++) EXPECT_EQ(state[1][k], state[0][k]) << k;
    EXPECT_EQ(state[1][0], 3000 - due);
    EXPECT_EQ(state[1][2], 3000 - due - 1);
  }
}

// --------------------------------------------------------- segment limits

struct limit_case {
  const char* name;
  code_t code;  // with 32-bit addressing, so that offsets pass 0xFFFF
  uint16_t ds, es;
  uint32_t si, di;
  bool down;
  uint32_t count;
  int vector;
  uint32_t items;  // done before the fault
  unsigned size;
  bool source;  // moves SI (MOVS)
};

// A block never runs past a segment's limit, also when the segment's base
// is not page-aligned, nor below offset 0: the fault comes at the item
// where the hardware raises it, with the registers counting the items
// before it and EIP at the instruction.
TEST(StringInstructions, BlocksFaultAtTheSegmentLimit) {
  const limit_case cases[] = {
      {"movsb source up", {0x67, 0xF3, 0xA4}, 0x1234, 0x3000, 0xFFF8, 0x100, false, 100, 13, 8, 1, true},
      {"movsb source wraps below 0", {0x67, 0xF3, 0xA4}, 0x1234, 0x3000, 5, 0x200, true, 100, 13, 6, 1, true},
      {"movsd destination up", {0x67, 0x66, 0xF3, 0xA5}, 0x1000, 0x2345, 0x100, 0xFFF0, false, 100, 13, 4, 4, true},
      {"movsd destination straddles the limit", {0x67, 0x66, 0xF3, 0xA5}, 0x1000, 0x2345, 0x100, 0xFFF2, false, 100, 13, 3, 4, true},
      {"movsd destination wraps below 0", {0x67, 0x66, 0xF3, 0xA5}, 0x1000, 0x2345, 0x300, 6, true, 100, 13, 2, 4, true},
      {"movsw stack source", {0x36, 0x67, 0xF3, 0xA5}, 0x1000, 0x3000, 0xFF00, 0x100, false, 1000, 12, 128, 2, true},
      {"stosb up", {0x67, 0xF3, 0xAA}, 0x1000, 0x2345, 0, 0xFF00, false, 0x200, 13, 0x100, 1, false},
      {"stosw up odd", {0x67, 0xF3, 0xAB}, 0x1000, 0x2345, 0, 0xFFF1, false, 100, 13, 7, 2, false},
      {"stosd wraps below 0", {0x67, 0x66, 0xF3, 0xAB}, 0x1000, 0x2345, 0, 0xA, true, 100, 13, 3, 4, false},
  };
  code_runner m;
  qz_cpu_c& c = the_cpu;
  for (const limit_case& t : cases) {
    SCOPED_TRACE(t.name);
    fill_ram(m);
    code_t code = t.code;
    code.insert(code.end(), {0xE6, code_runner::STOP_PORT});
    m.put(0x1000, code);
    // Real-mode segments keep their 64 KB limit; SS takes the base of DS.
    load_seg_reg(SEG_DS, t.ds);
    load_seg_reg(SEG_SS, t.ds);
    load_seg_reg(SEG_ES, t.es);
    c.gpr[REG_ESP] = 0x8000;
    c.gpr[REG_ESI] = t.si;
    c.gpr[REG_EDI] = t.di;
    c.gpr[REG_ECX] = t.count;
    c.gpr[REG_EAX] = 0x5A5A5A5A;
    set_eflags(t.down ? 0x2 | EFLAGS_DF : 0x2);
    // The first item runs alone and fills the caches; the block steps follow.
    uint32_t step = t.down ? 0 - t.size : t.size;
    uint32_t moved = step * t.items;
    uint32_t es_base = uint32_t(t.es) << 4;
    uint8_t beyond = *m.ram(es_base + t.di + moved);
    m.run(0x1000);
    EXPECT_EQ(m.caught(), t.vector);
    EXPECT_EQ(m.pushed_ip(), 0x1000);
    EXPECT_EQ(c.gpr[REG_ECX], t.count - t.items);
    EXPECT_EQ(c.gpr[REG_ESI], t.source ? t.si + moved : t.si);
    EXPECT_EQ(c.gpr[REG_EDI], t.di + moved);
    // The last item is stored, nothing after it.
    uint32_t last = es_base + t.di + moved - step;
    if (t.source)
      EXPECT_EQ(*m.ram(last), *m.ram((uint32_t(t.ds) << 4) + t.si + moved - step));
    else
      EXPECT_EQ(*m.ram(last), 0x5A);
    EXPECT_EQ(*m.ram(es_base + t.di + moved), beyond);
  }
}

// ------------------------------------------------------ code invalidation

// A block written over a page that holds decoded code makes that code run
// anew; the page's TLB entry and segment state are warm, so the block step
// takes the first item.
TEST(StringInstructions, BlocksOverDecodedCodeInvalidateIt) {
  code_runner m;
  qz_cpu_c& c = the_cpu;
  for (bool dwords : {false, true}) {
    SCOPED_TRACE(dwords ? "movsd" : "movsb");
    m.put(0x1000, {
        0x67, 0xF3, 0xA4,              // rep movsb: one byte, 0x5100 -> 0x3100
        0xEA, 0x00, 0x30, 0x00, 0x00,  // jmp 0:3000
    });
    m.put(0x3000, {0xB0, 0x01, 0xEA, 0x20, 0x10, 0x00, 0x00});  // mov al, 1; jmp 0:1020
    code_t again = {
        0x66, 0xBE, 0x00, 0x50, 0x00, 0x00,  // mov esi, 0x5000
        0x66, 0xBF, 0x00, 0x30, 0x00, 0x00,  // mov edi, 0x3000
        0x66, 0xB9, 0x08, 0x00, 0x00, 0x00,  // mov ecx, 8
        0x67, 0xF3, 0xA4,                    // rep movsb
        0xEA, 0x00, 0x30, 0x00, 0x00,        // jmp 0:3000
    };
    if (dwords) {
      again[14] = 2;  // ecx = 2
      again.insert(again.begin() + 20, 0x66);
      again[21] = 0xA5;  // rep movsd
    }
    m.put(0x1020, again);
    // The new code at 0x3000: mov al, 2; jmp 0:1040; out STOP_PORT, al
    m.put(0x5000, {0xB0, 0x02, 0xEA, 0x40, 0x10, 0x00, 0x00, 0x90});
    m.put(0x1040, {0xE6, code_runner::STOP_PORT});
    load_seg_reg(SEG_DS, 0);
    load_seg_reg(SEG_ES, 0);
    c.gpr[REG_ESI] = 0x5100;
    c.gpr[REG_EDI] = 0x3100;
    c.gpr[REG_ECX] = 1;
    c.gpr[REG_EAX] = 0;
    set_eflags(0x2);
    m.run(0x1000);
    EXPECT_EQ(c.gpr[REG_EAX] & 0xFF, 2u);
    EXPECT_EQ(c.gpr[REG_ECX], 0u);
  }
}

// A repeated store over the instructions that follow it in the same trace:
// they run as stored.
TEST(StringInstructions, StoresOverTheFollowingCodeTakeEffect) {
  code_runner m;
  qz_cpu_c& c = the_cpu;
  for (bool a32 : {false, true}) {
    SCOPED_TRACE(a32 ? "a32" : "a16");
    code_t code = {
        0x66, 0xBF, 0x00, 0x00, 0x00, 0x00,  // mov edi, target
        0x66, 0xB9, 0x04, 0x00, 0x00, 0x00,  // mov ecx, 4
        0xB0, 0x90,                          // mov al, 0x90 (nop)
        0x67, 0xF3, 0xAA,                    // rep stosb
        0xB3, 0x01,                          // mov bl, 1: target
        0xB7, 0x01,                          // mov bh, 1
        0xE6, code_runner::STOP_PORT,
    };
    if (!a32) code.erase(code.begin() + 14);
    uint32_t target = 0x1000 + uint32_t(code.size()) - 6;
    code[2] = uint8_t(target);
    code[3] = uint8_t(target >> 8);
    m.put(0x1000, code);
    load_seg_reg(SEG_ES, 0);
    c.gpr[REG_EBX] = 0;
    set_eflags(0x2);
    m.run(0x1000);
    EXPECT_EQ(c.gpr[REG_EBX], 0u);
  }
}

// ------------------------------------------------------------- guest ROM

// The string and port string instructions checked by guest code from the
// reset vector; it prints through a repeated OUTSB.
TEST(StringInstructions, RealModeRom) {
  test_machine m(test_rom("strings"));
  EXPECT_EQ(m.run(10000000), 1);
  EXPECT_EQ(m.e9_output(),
            "PASS rep movsb\n"
            "PASS a32 rep movsd\n"
            "PASS overlapping movsb\n"
            "PASS si wraps\n"
            "PASS std rep stosb\n"
            "PASS repe cmpsb\n"
            "PASS repne scasb\n"
            "PASS scasw flags\n"
            "PASS count of 0\n"
            "PASS lodsb\n"
            "PASS rep insb and insw\n"
            "PASS movsb faults at the limit\n");
}

}  // namespace
