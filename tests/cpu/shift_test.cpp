// Shifts and rotates against the host processor over every count, width
// and count source, register and memory forms; the values this processor
// gives what the manuals leave undefined (oracle/exceptions.cpp keeps those
// out of the comparison).
#include "insn_fixture.h"
#include "oracle/oracle.h"

namespace {

class shifts : public insn_fixture {};
class shifts_host : public oracle::oracle_test {};

using oracle::family;
using oracle::test_case;

constexpr uint32_t OPERAND = 0x200;

// Group 2 operation op (ROL ROR RCL RCR SHL SHR SAL SAR) of width w on EDX
// (DL, DH) or memory; source 0 = CL, 1 = imm8, 2 = the 1 of D0/D1.
test_case make_group2(unsigned op, unsigned w, bool memory, unsigned source, uint32_t v, unsigned count,
                      uint32_t flags) {
  using namespace oracle;
  test_case t = busy_registers(HOST64);
  t.eflags = flags;
  t.regs[REG_ECX] = 0xABCD00 | (count & 0xFF);
  static const uint8_t opcodes[3] = {0xD2, 0xC0, 0xD0};
  t.code = size_prefix(w) + std::vector<uint8_t>{uint8_t(opcodes[source] + wbit(w))};
  t.e_operand(op, w == 8 && (v & 1) ? 6 : 2, w, v, memory, OPERAND);  // DH or DL, DX, EDX
  if (source == 1) t.code.push_back(uint8_t(count));
  return t;
}

TEST_F(shifts_host, group_two_matches_the_host) {
  using namespace oracle;
  family f("shifts and rotates");
  const unsigned counts[] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 15, 16,   17,
                             18, 23, 24, 25, 30, 31, 32, 33, 40, 63, 64, 65, 0x80, 0xFF};
  for (unsigned op = 0; op < 8; op++)
    for (unsigned w : {8u, 16u, 32u}) {
      std::vector<uint32_t> values = edge_values(w);
      for (size_t n = 0; n < values.size(); n++)
        for (unsigned count : counts) {
          uint32_t flags = (n + count) % 3 == 0 ? 0x8D5 : (n + count) % 3 == 1 ? 0x801 : 0x044;
          bool memory = (n + count) & 1;
          f.add(make_group2(op, w, memory, (n + count) % 2, values[n], count, flags));
          if (count == 1) f.add(make_group2(op, w, !memory, 2, values[n], 1, flags ^ 0x8D5));
        }
    }
  rng& r = f.random();
  for (unsigned t = 0; t < 3000; t++) {
    unsigned w = 8u << r.below(3), source = r.below(3);
    unsigned count = source == 2 ? 1 : r.below(4) ? r.below(w + 2) : r.below(256);
    f.add_random(make_group2(r.below(8), w, r.below(2), source, r.value(w), count, r.flags()));
  }
  f.run();
}

// SHLD and SHRD by an immediate and by CL, on EDI or memory, the bits
// shifted in from ESI.
test_case make_double_shift(bool right, unsigned w, bool memory, bool cl, uint32_t d, uint32_t s,
                            unsigned count) {
  using namespace oracle;
  test_case t = busy_registers(HOST64);
  t.eflags = (d ^ count) & 1 ? 0x8D5 : 0;
  t.regs[REG_ECX] = 0xABCD00 | (count & 0xFF);
  t.set(REG_ESI, w, s);
  t.code = size_prefix(w) + std::vector<uint8_t>{0x0F, uint8_t((right ? 0xAC : 0xA4) + cl)};
  t.e_operand(REG_ESI, REG_EDI, w, d, memory, OPERAND);
  if (!cl) t.code.push_back(uint8_t(count));
  return t;
}

TEST_F(shifts_host, double_shifts_match_the_host) {
  using namespace oracle;
  family f("SHLD SHRD");
  for (bool right : {false, true})
    for (unsigned w : {16u, 32u})
      for (uint32_t d : edge_values(w))
        for (uint32_t s : {0u, 0xFFFFFFFFu, 0x80000001u, 0x12345678u})
          for (unsigned count = 0; count < 40; count++)
            f.add(make_double_shift(right, w, (d ^ s ^ count) & 1, count & 2, d, s, count));
  rng& r = f.random();
  for (unsigned t = 0; t < 1500; t++) {
    unsigned w = r.below(2) ? 16 : 32;
    f.add_random(
        make_double_shift(r.below(2), w, r.below(2), r.below(2), r.value(w), r.value(32), r.below(64)));
  }
  f.run();
}

// The memory forms read the operand whatever the count, so a count of 0
// still faults on an operand past the segment's limit, and then nothing
// changes.
TEST_F(shifts_host, memory_forms_read_even_for_count_zero) {
  using namespace oracle;
  family f("shifts at a segment's limit");
  const std::vector<uint8_t> at_ffe = {0x25, 0xFE, 0x0F, 0x00, 0x00};  // [0x0FFE]
  for (uint32_t limit : {0x0FFFu, 0x1001u})
    for (unsigned count : {0u, 1u, 32u})
      for (const std::vector<uint8_t>& code :
           {std::vector<uint8_t>{0xC1, modrm(0, 4, 4)} + at_ffe + imm(count, 1),        // shl [m], n
            std::vector<uint8_t>{0xD3, modrm(0, 0, 4)} + at_ffe,                        // rol [m], cl
            std::vector<uint8_t>{0x0F, 0xA4, modrm(0, 6, 4)} + at_ffe + imm(count, 1),  // shld [m], esi, n
            std::vector<uint8_t>{0x66, 0x0F, 0xAD, modrm(0, 6, 4)} + at_ffe}) {         // shrd [m], si, cl
        test_case t = busy_registers(HOST32);
        t.ds = segment::data(0x1000, limit);
        t.regs[REG_ECX] = count;
        t.eflags = 0x8D5;
        t.code = code;
        f.add(t);
      }
  rng& r = f.random();
  for (unsigned t = 0; t < 200; t++) {
    test_case k = busy_registers(HOST32);
    k.ds = segment::data(0x1000, 0xFF8 + r.below(0x10));
    k.regs[REG_ECX] = r.value(32);
    k.eflags = r.flags();
    unsigned op = r.below(8);
    k.code = r.below(2) ? std::vector<uint8_t>{0xD3, modrm(0, op, 4)} + at_ffe
                        : std::vector<uint8_t>{0xC1, modrm(0, op, 4)} + at_ffe + imm(r.below(40), 1);
    f.add_random(k);
  }
  f.run();
}

// The stated values of what the manuals leave undefined, and the count
// special cases.
TEST_F(shifts, count_rules_and_stated_flags) {
  struct row {
    bytes_t code;
    uint32_t eax, ecx, flags_in, want_eax, want_flags;
  };
  const uint32_t C = EFLAGS_CF, O = EFLAGS_OF, Z = EFLAGS_ZF, S = EFLAGS_SF, P = EFLAGS_PF, A = EFLAGS_AF;
  const row rows[] = {
      {{0xD3, 0xE0}, 0x12345678, 32, 0x8D5, 0x12345678, 0x8D5},  // shl eax, cl: 32 is 0
      {{0xD3, 0xC0}, 0x12345678, 64, 0, 0x12345678, 0},          // rol eax, cl: 64 is 0
      {{0xD3, 0xE0}, 0x12345678, 0x21, 0, 0x2468ACF0, P},  // 0x21 shifts by 1
      {{0xC0, 0xE0, 8}, 0x0181, 0, 0, 0x0100, C | O | Z | P},    // shl al, 8: CF = bit 0, OF = CF
      {{0xC0, 0xE0, 9}, 0x0181, 0, C | O, 0x0100, Z | P},        // shl al, 9: CF 0, OF 0
      {{0x66, 0xC1, 0xE8, 17}, 0xFFFF, 0, C | A, 0x0000, Z | P},  // shr ax, 17: CF 0, AF 0
      {{0xC0, 0xF8, 10}, 0x80, 0, A, 0xFF, C | S | P},           // sar al, 10: all sign bits
      {{0xD0, 0xE8}, 0x80, 0, 0, 0x40, O},                       // shr al, 1: OF = old MSB
      {{0xC0, 0xE8, 2}, 0x80, 0, O, 0x20, 0},                    // shr al, 2: OF 0
      {{0xC0, 0xC0, 8}, 0x81, 0, S | Z | A | P | O, 0x81, C | S | Z | A | P},  // rol al, 8: flags only
      {{0xC0, 0xC8, 16}, 0x81, 0, Z, 0x81, C | O | Z},           // ror al, 16: flags only
      {{0xC0, 0xD0, 9}, 0x81, 0, C, 0x81, C},                    // rcl al, 9 changes nothing
      {{0x66, 0xC1, 0xD8, 17}, 0x8001, 0, C, 0x8001, C},         // rcr ax, 17 changes nothing
      {{0xD1, 0xD0}, 0x00000000, 0, C, 0x00000001, 0},           // rcl eax, 1 takes CF in
  };
  for (const row& r : rows) {
    cpu_state s = {{r.eax, r.ecx, 0, 0, 0, 0, 0, 0}, r.flags_in};
    ASSERT_EQ(emu_run(r.code, s), -1);
    EXPECT_EQ(s.r[0], r.want_eax) << hex_bytes(r.code);
    EXPECT_EQ(s.flags, r.want_flags) << hex_bytes(r.code);
  }
}

TEST_F(shifts, word_double_shifts_past_sixteen) {
  struct row {
    bytes_t code;
    uint32_t want_di, want_flags;
  };
  // di = 0x1234, si = 0xABCD
  const row rows[] = {
      // shld di, si, 20: the source's low 12 bits, then the destination's top 4
      {{0x66, 0x0F, 0xA4, 0xF7, 20}, 0xBCD1, EFLAGS_OF | EFLAGS_SF | EFLAGS_PF},
      // shrd di, si, 20: CF 0
      {{0x66, 0x0F, 0xAC, 0xF7, 20}, 0x4ABC, EFLAGS_OF},
  };
  for (const row& r : rows) {
    cpu_state s = {{0, 0, 0, 0, 0, 0, 0xABCD, 0x1234}, 0x8D5};
    ASSERT_EQ(emu_run(r.code, s), -1);
    EXPECT_EQ(s.r[7], r.want_di) << hex_bytes(r.code);
    EXPECT_EQ(s.flags, r.want_flags) << hex_bytes(r.code);
  }
}

}  // namespace
