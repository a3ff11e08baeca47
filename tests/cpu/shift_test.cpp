// Shifts and rotates against the host processor over every count, width
// and count source, register and memory forms; the flags the manuals leave
// undefined are kept out of the comparison and checked against the stated
// rules instead.
#include "insn_fixture.h"

namespace {

class shifts : public insn_fixture {};

enum { ROL, ROR, RCL, RCR, SHL, SHR, SAL, SAR };

// What the host defines after group-2 operation op of width w by the
// masked count n.
uint32_t defined_flags(unsigned op, unsigned w, unsigned n) {
  if (n == 0) return ARITH_FLAGS;
  uint32_t m = ARITH_FLAGS;
  if (n != 1) m &= ~EFLAGS_OF;
  if (op >= SHL) {
    m &= ~EFLAGS_AF;
    if (op != SAR && n >= w) m &= ~EFLAGS_CF;
  }
  return m;
}

TEST_F(shifts, group_two_matches_the_host) {
  const unsigned counts[] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 15, 16, 17,  18,
                             23, 24, 25, 30, 31, 32, 33, 40, 63, 64, 65, 0x80, 0xFF};
  int failures = 0;
  for (unsigned op = 0; op < 8; op++)
    for (unsigned w : {8u, 16u, 32u}) {
      bytes_t pre = size_prefix(w);
      int at = int(pre.size()) + 1;
      for (unsigned e : {2u, 7u})
        for (uint32_t v : edge_values(w))
          for (unsigned count : counts)
            for (uint32_t flags : {0u, 0x8D5u, 0x801u, 0x044u}) {
              if (failures >= 10) return;
              cpu_state in = state_with(1, 0xABCD00 | count, e, v, w, flags);
              uint8_t m = uint8_t(0xC0 | op << 3 | e);
              uint32_t mask = defined_flags(op, w, count & 0x1F);
              bool ok = compare_with_host(pre + bytes_t{uint8_t(0xD2 + wbit(w)), m}, in, mask, at, w) &&
                        compare_with_host(pre + bytes_t{uint8_t(0xC0 + wbit(w)), m, uint8_t(count)}, in,
                                          mask, at, w);
              if (count == 1)
                ok = ok && compare_with_host(pre + bytes_t{uint8_t(0xD0 + wbit(w)), m}, in, mask, at, w);
              if (!ok) failures++;
            }
    }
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

// SHLD and SHRD by immediate and CL; word counts above 16 have undefined
// results on the host and are checked against the stated rule below.
TEST_F(shifts, double_shifts_match_the_host) {
  int failures = 0;
  for (uint8_t opcode : {uint8_t(0xA4), uint8_t(0xAC)})
    for (unsigned w : {16u, 32u}) {
      bytes_t pre = size_prefix(w);
      int at = int(pre.size()) + 2;
      for (uint32_t d : edge_values(w))
        for (uint32_t s : {0u, 0xFFFFFFFFu, 0x80000001u, 0x12345678u})
          for (unsigned count = 0; count < 40; count++) {
            if (failures >= 10) return;
            unsigned n = count & 0x1F;
            if (w == 16 && n > 16) continue;
            uint32_t mask = n == 0 ? ARITH_FLAGS : n == 1 ? ARITH_FLAGS & ~EFLAGS_AF
                                                          : ARITH_FLAGS & ~(EFLAGS_AF | EFLAGS_OF);
            cpu_state in = state_with(6, s, 7, d, w, 0x8D5);
            in.r[1] = 0xABCD00 | count;
            bool ok = compare_with_host(pre + bytes_t{0x0F, opcode, modrm_reg(6, 7), uint8_t(count)}, in,
                                        mask, at, w) &&
                      compare_with_host(pre + bytes_t{0x0F, uint8_t(opcode + 1), modrm_reg(6, 7)}, in, mask, at, w);
            if (!ok) failures++;
          }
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

// The memory forms read the operand whatever the count, so a count of 0
// still faults on a bad operand; nothing is written then.
TEST_F(shifts, memory_forms_read_even_for_count_zero) {
  cpu_state s = {{0, 0, 0, 0xFFFE, 0, 0, 0, 0}, 0x8D5};
  EXPECT_EQ(emu_run({0xC1, 0x23, 0}, s), 13);  // shl dword [ebx], 0 past the 64 KB limit
  s = {{0, 0, 0, 0xFFFE, 0, 0, 0, 0}, 0x8D5};
  EXPECT_EQ(emu_run({0x0F, 0xA4, 0x33, 0}, s), 13);  // shld [ebx], esi, 0
  EXPECT_EQ(s.flags, 0x8D5u);
}

}  // namespace
