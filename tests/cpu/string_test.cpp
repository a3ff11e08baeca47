// The string instructions: every form against the host processor, the block
// steps against the item loop (results, ticks, timers, interrupts), the
// segment limits that end a block, and the invalidation of code they write.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "code_runner.h"
#include "oracle/oracle.h"

namespace {

// ------------------------------------------------------ the host's answer

class strings_host : public oracle::oracle_test {};

using oracle::family;
using oracle::segment;
using oracle::test_case;

// Source and destination contents for CMPS and SCAS: the destination
// copies the source for the first `equal` items, so that REPE and REPNE
// stop at different places; the accumulator holds the item after them.
// With 16-bit addresses the offsets wrap in their segments.
void copy_source(test_case& k, uint32_t src, uint32_t dst, uint32_t bytes, bool down, bool a16) {
  for (uint32_t n = 0; n < bytes; n++) {
    uint32_t step = down ? 0 - n : n;
    uint32_t s = src + step, d = dst + step;
    if (a16) {
      s &= 0xFFFF;
      d = 0x2000 + ((d - 0x2000) & 0xFFFF);
    }
    k.poke(d, oracle::pattern_byte(s), 1);
  }
}

// A string instruction of op (A4 MOVS, A6 CMPS, AA STOS, AC LODS, AE SCAS)
// and size (1, 2, 4) with a prefix (0 none, F3, F2), with 32-bit addresses
// into the flat window or 16-bit addresses into 64 KB segments (DS at
// window offset 0, ES at 0x2000): the items start at window offsets src
// and dst.
test_case make_string(uint8_t op, unsigned size, uint8_t rep, bool down, bool a16, uint32_t src, uint32_t dst,
                      uint32_t count, uint32_t equal) {
  using namespace oracle;
  test_case k = busy_registers(HOST32);
  k.eflags = (down ? EFLAGS_DF : 0) | EFLAGS_CF | (count & 1 ? EFLAGS_ZF : 0);
  std::vector<uint8_t> code;
  if (a16) {
    code.push_back(0x67);
    k.ds = segment::data(0x0000, 0xFFFF);
    k.es = segment::data(0x2000, 0xFFFF);
    k.regs[REG_ESI] = 0xABCD0000 | (src & 0xFFFF);
    k.regs[REG_EDI] = 0xABCD0000 | ((dst - 0x2000) & 0xFFFF);
    k.regs[REG_ECX] = 0xABCD0000 | (count & 0xFFFF);
  } else {
    k.regs[REG_ESI] = at(src);
    k.regs[REG_EDI] = at(dst);
    k.regs[REG_ECX] = count;
  }
  if (size == 2) code.push_back(0x66);
  if (rep) code.push_back(rep);
  code.push_back(uint8_t(op + (size > 1)));
  k.code = code;
  if (op == 0xA6 || op == 0xAE) {
    uint32_t bytes = equal * size;
    copy_source(k, src, dst, bytes, down, a16);
    uint32_t next = down ? src - bytes - size + 1 : src + bytes;
    uint32_t acc = 0;
    for (unsigned n = 0; n < 4; n++)
      acc |= uint32_t(pattern_byte((next + n) & (a16 ? 0xFFFF : 0xFFFFFFFF))) << (8 * n);
    k.regs[REG_EAX] = op == 0xAE ? acc : 0x5A5A5A5A;
  }
  return k;
}

TEST_F(strings_host, every_form_matches_the_host) {
  using namespace oracle;
  family f("string instructions");
  for (uint8_t op : {0xA4, 0xA6, 0xAA, 0xAC, 0xAE})
    for (unsigned size : {1u, 2u, 4u})
      for (uint8_t rep : {0x00, 0xF3, 0xF2})
        for (bool down : {false, true})
          for (bool a16 : {false, true})
            for (uint32_t count : {0u, 1u, 7u, 40u})
              for (uint32_t equal : {0u, 3u, 100u}) {
                uint32_t src = 0x4100, dst = 0x6200;
                f.add(make_string(op, size, rep, down, a16, src, dst, count, equal));
              }
  // 16-bit offsets wrap within their segment.
  for (uint8_t op : {0xA4, 0xAA, 0xAC, 0xA6})
    for (bool down : {false, true})
      for (unsigned size : {1u, 2u, 4u})
        f.add(make_string(op, size, 0xF3, down, true, down ? 0x0004 : 0xFFF8, down ? 0x2006 : 0x11FF4, 9, 5));
  rng& r = f.random();
  for (unsigned t = 0; t < 1500; t++) {
    static const uint8_t ops[5] = {0xA4, 0xA6, 0xAA, 0xAC, 0xAE};
    static const uint8_t reps[3] = {0x00, 0xF3, 0xF2};
    bool a16 = r.below(2), down = r.below(2);
    // 16-bit offsets stay in their segments; 32-bit ones within 16 KB of
    // the window's middle, as far as a count can take them.
    uint32_t src = a16 ? r.below(0x10000) : 0x4000 + r.below(0xA000);
    uint32_t dst = a16 ? 0x2000 + r.below(0x10000) : 0x4000 + r.below(0xA000);
    uint32_t count = r.below(4) ? r.below(64) : r.below(0x1000);
    f.add_random(make_string(ops[r.below(5)], 1u << r.below(3), reps[r.below(3)], down, a16, src, dst, count,
                             r.below(80)));
  }
  f.run();
}

// Repeated instructions that reach a segment's limit, the start of an
// expand-down segment or a read-only destination part-way: the fault comes
// at the item the hardware raises it for, with ECX, ESI and EDI counting
// the items before it; also through SS and through a segment prefix, and
// with counts long enough for the block steps of MOVS and STOS.
TEST_F(strings_host, repeats_fault_part_way_as_the_host_does) {
  using namespace oracle;
  family f("string instructions at limits");
  struct bound {
    segment seg;
    uint32_t first, last;  // the segment's valid offsets near which the items run
  };
  const bound bounds[] = {
      {segment::data(0x1000, 0x1FFF), 0, 0x1FFF},
      {segment::data(0x1234, 0x0FFF).big(), 0, 0x0FFF},
      {segment::data(0x1000, 0x7FFF).expand_down(), 0x8000, 0xFFFF},
      {segment::data(0x1000, 0x2FFF).read_only(), 0, 0x2FFF},
  };
  for (const bound& b : bounds)
    for (uint8_t op : {0xA4, 0xA6, 0xAA, 0xAC, 0xAE})
      for (unsigned size : {1u, 2u, 4u})
        for (bool down : {false, true})
          for (bool through_es : {false, true})
            for (uint32_t count : {5u, 100u, 5000u}) {
              bool writes = op == 0xA4 || op == 0xAA;
              // STOS and SCAS have only ES:EDI, LODS only the source.
              if (through_es ? op == 0xAC : (op == 0xAA || op == 0xAE)) continue;
              test_case k = busy_registers(HOST32);
              k.eflags = down ? EFLAGS_DF : 0;
              uint32_t edge = down ? b.first + 3 : b.last - 6;  // a few items before the limit
              uint32_t start = edge;
              if (count == 5000) start = down ? b.first + 0x1000 + 5 : b.last - 0x1000 - 1;
              uint32_t flat = 0xA000;  // window offset of the other operand, with room both ways
              if (through_es) {
                k.es = b.seg;
                k.regs[REG_EDI] = start;
                k.regs[REG_ESI] = at(flat);
              } else {
                k.ds = b.seg;
                k.regs[REG_ESI] = start;
                k.regs[REG_EDI] = at(flat);
              }
              if (writes && !through_es && b.seg.w.read_only) continue;  // a read-only source is fine
              k.regs[REG_ECX] = count;
              k.code = size_prefix(size == 2 ? 16 : 32);
              if (size == 1) k.code.clear();
              k.code.push_back(op == 0xA6 || op == 0xAE ? 0xF2 : 0xF3);  // REPNE runs on over random bytes
              k.code.push_back(uint8_t(op + (size > 1)));
              f.add(k);
              // Through a segment prefix: the source in SS (which must be
              // writable), DS at the window.
              if (!through_es && !b.seg.w.read_only) {
                k.ss = k.ds;
                k.ds = segment::flat();
                k.regs[REG_ESP] = b.first + 0x10;
                k.code.insert(k.code.begin(), 0x36);
                f.add(k);
              }
            }
  rng& r = f.random();
  for (unsigned t = 0; t < 500; t++) {
    static const uint8_t ops[5] = {0xA4, 0xA6, 0xAA, 0xAC, 0xAE};
    const bound& b = bounds[r.below(4)];
    uint8_t op = ops[r.below(5)];
    bool down = r.below(2);
    bool through_es = op == 0xAA || op == 0xAE || (op != 0xAC && r.below(2));
    if ((op == 0xA4 || op == 0xAA) && through_es && b.seg.w.read_only && r.below(2)) continue;
    test_case k = busy_registers(HOST32);
    k.eflags = (down ? EFLAGS_DF : 0) | r.flags();
    uint32_t start = (down ? b.first : b.last) + r.below(0x40) - 0x20;
    (through_es ? k.es : k.ds) = b.seg;
    k.regs[through_es ? REG_EDI : REG_ESI] = start;
    k.regs[through_es ? REG_ESI : REG_EDI] = at(0xA000);
    k.regs[REG_ECX] = r.below(0x80);
    unsigned size = 1u << r.below(3);
    k.code = size == 2 ? std::vector<uint8_t>{0x66} : std::vector<uint8_t>{};
    k.code.push_back(r.below(2) ? 0xF3 : 0xF2);
    k.code.push_back(uint8_t(op + (size > 1)));
    f.add_random(k);
  }
  f.run();
}

// CMPS with both operands outside their segments faults on ES, whichever
// segment the source uses; with 16-bit addressing through SI and DI at the
// top of 64 KB segments.
TEST_F(strings_host, cmps_faults_on_es_when_both_operands_are_outside) {
  using namespace oracle;
  family f("CMPS with both operands outside");
  for (uint8_t prefix : {0x00, 0x26, 0x36, 0x3E})
    for (bool a16 : {false, true})
      for (unsigned size : {1u, 2u, 4u}) {
        if (a16 && size == 1) continue;  // a byte at 0xFFFF fits
        test_case k = busy_registers(HOST32);
        k.ds = segment::data(0x1000, 0xFFFF);
        k.es = segment::data(0x3000, 0xFFFF);
        k.ss = segment::data(0x5000, 0xFFFF);
        k.regs[REG_ESP] = 0x100;
        k.regs[REG_ESI] = a16 ? 0x1234FFFF : 0x4B2311B8;
        k.regs[REG_EDI] = a16 ? 0x5678FFFF : 0xFFFFF956;
        k.regs[REG_ECX] = 3;
        k.code.clear();
        if (prefix) k.code.push_back(prefix);
        if (size == 2) k.code.push_back(0x66);
        if (a16) k.code.push_back(0x67);
        k.code.push_back(0xF3);
        k.code.push_back(size == 1 ? 0xA6 : 0xA7);
        f.add(k);
      }
  f.run();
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

constexpr uint32_t ARITH_FLAGS = EFLAGS_CF | EFLAGS_PF | EFLAGS_AF | EFLAGS_ZF | EFLAGS_SF | EFLAGS_OF;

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
  const code_t movsb = {0x67, 0xF3, 0xA4}, movsw_ss = {0x36, 0x67, 0xF3, 0xA5};
  const code_t movsd = {0x67, 0x66, 0xF3, 0xA5}, stosb = {0x67, 0xF3, 0xAA};
  const code_t stosw = {0x67, 0xF3, 0xAB}, stosd = {0x67, 0x66, 0xF3, 0xAB};
  const limit_case cases[] = {
      {"movsb source up", movsb, 0x1234, 0x3000, 0xFFF8, 0x100, false, 100, 13, 8, 1, true},
      {"movsb source below 0", movsb, 0x1234, 0x3000, 5, 0x200, true, 100, 13, 6, 1, true},
      {"movsd destination up", movsd, 0x1000, 0x2345, 0x100, 0xFFF0, false, 100, 13, 4, 4, true},
      {"movsd across the limit", movsd, 0x1000, 0x2345, 0x100, 0xFFF2, false, 100, 13, 3, 4, true},
      {"movsd destination below 0", movsd, 0x1000, 0x2345, 0x300, 6, true, 100, 13, 2, 4, true},
      {"movsw stack source", movsw_ss, 0x1000, 0x3000, 0xFF00, 0x10, false, 999, 12, 128, 2, true},
      {"stosb up", stosb, 0x1000, 0x2345, 0, 0xFF00, false, 0x200, 13, 0x100, 1, false},
      {"stosw up odd", stosw, 0x1000, 0x2345, 0, 0xFFF1, false, 100, 13, 7, 2, false},
      {"stosd below 0", stosd, 0x1000, 0x2345, 0, 0xA, true, 100, 13, 3, 4, false},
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
