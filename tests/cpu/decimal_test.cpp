// The decimal adjustments, which the host cannot run in 64-bit mode, by
// what they are for: decimal sums and differences of every digit pair, and
// AAD undoing AAM. Then XLAT.
#include "insn_fixture.h"

namespace {

class decimal : public insn_fixture {};

unsigned bcd(unsigned v) { return (v / 10) << 4 | (v % 10); }

// ZF, SF and PF as the new AL gives them; OF is always 0.
void expect_result_flags(const cpu_state& s, const char* what, unsigned x, unsigned y) {
  uint32_t al = s.r[0] & 0xFF;
  EXPECT_EQ(bool(s.flags & EFLAGS_ZF), al == 0) << what << " " << x << " " << y;
  EXPECT_EQ(bool(s.flags & EFLAGS_PF), !__builtin_parity(al)) << what << " " << x << " " << y;
  EXPECT_EQ(s.flags & EFLAGS_OF, 0u) << what << " " << x << " " << y;
}

cpu_state run_pair(uint32_t eax, const bytes_t& first, const bytes_t& second) {
  cpu_state s = {{eax, 0, 0, 0, 0, 0, 0, 0}, 0};
  EXPECT_EQ(emu_run(first, s), -1);
  EXPECT_EQ(emu_run(second, s), -1);
  return s;
}

TEST_F(decimal, daa_and_das_give_packed_decimal_sums_and_differences) {
  for (unsigned x = 0; x < 100; x++)
    for (unsigned y = 0; y < 100; y++) {
      cpu_state s = run_pair(0xABCD00 | bcd(x), {0x04, uint8_t(bcd(y))}, {0x27});  // add al, y; daa
      ASSERT_EQ(s.r[0], 0xABCD00 | bcd((x + y) % 100)) << x << " + " << y;
      ASSERT_EQ(bool(s.flags & EFLAGS_CF), x + y >= 100) << x << " + " << y;
      EXPECT_EQ(bool(s.flags & EFLAGS_SF), bool(s.r[0] & 0x80));
      expect_result_flags(s, "daa", x, y);
      s = run_pair(0xABCD00 | bcd(x), {0x2C, uint8_t(bcd(y))}, {0x2F});  // sub al, y; das
      ASSERT_EQ(s.r[0], 0xABCD00 | bcd((x + 100 - y) % 100)) << x << " - " << y;
      ASSERT_EQ(bool(s.flags & EFLAGS_CF), x < y) << x << " - " << y;
      expect_result_flags(s, "das", x, y);
    }
}

TEST_F(decimal, aaa_and_aas_carry_into_ah) {
  for (unsigned x = 0; x < 10; x++)
    for (unsigned y = 0; y < 10; y++) {
      cpu_state s = run_pair(0xAB0500 | x, {0x04, uint8_t(y)}, {0x37});  // add al, y; aaa
      unsigned carry = x + y >= 10;
      ASSERT_EQ(s.r[0], 0xAB0000 | (5 + carry) << 8 | (x + y) % 10) << x << " + " << y;
      ASSERT_EQ(s.flags & (EFLAGS_CF | EFLAGS_AF), carry ? EFLAGS_CF | EFLAGS_AF : 0u);
      EXPECT_EQ(s.flags & EFLAGS_SF, 0u);
      expect_result_flags(s, "aaa", x, y);
      s = run_pair(0xAB0500 | x, {0x2C, uint8_t(y)}, {0x3F});  // sub al, y; aas
      unsigned borrow = x < y;
      ASSERT_EQ(s.r[0], 0xAB0000 | (5 - borrow) << 8 | (x + 10 - y) % 10) << x << " - " << y;
      ASSERT_EQ(s.flags & (EFLAGS_CF | EFLAGS_AF), borrow ? EFLAGS_CF | EFLAGS_AF : 0u);
      expect_result_flags(s, "aas", x, y);
    }
}

TEST_F(decimal, adjustment_edge_cases) {
  struct row {
    uint8_t opcode;
    uint32_t ax, flags_in, want_ax, want_flags;
  };
  const row rows[] = {
      {0x27, 0x009A, 0, 0x0000, EFLAGS_CF | EFLAGS_AF | EFLAGS_ZF | EFLAGS_PF},  // daa
      {0x37, 0x00FA, 0, 0x0200, EFLAGS_CF | EFLAGS_AF | EFLAGS_ZF | EFLAGS_PF},  // aaa
      {0x27, 0x0000, EFLAGS_OF | EFLAGS_SF, 0x0000, EFLAGS_ZF | EFLAGS_PF},      // daa clears OF
      {0x2F, 0x0003, EFLAGS_AF, 0x00FD, EFLAGS_CF | EFLAGS_AF | EFLAGS_SF},      // das borrows
      {0x3F, 0x0100, EFLAGS_AF, 0xFF0A, EFLAGS_CF | EFLAGS_AF | EFLAGS_PF},      // aas
  };
  for (const row& r : rows) {
    cpu_state s = {{r.ax, 0, 0, 0, 0, 0, 0, 0}, r.flags_in};
    ASSERT_EQ(emu_run({r.opcode}, s), -1);
    EXPECT_EQ(s.r[0], r.want_ax) << std::hex << unsigned(r.opcode) << " " << r.ax;
    EXPECT_EQ(s.flags, r.want_flags) << std::hex << unsigned(r.opcode) << " " << r.ax;
  }
}

TEST_F(decimal, aad_undoes_aam_in_every_base) {
  for (unsigned base = 1; base < 256; base++)
    for (unsigned al = 0; al < 256; al++) {
      cpu_state s = {{0x12345600 | al, 0, 0, 0, 0, 0, 0, 0}, EFLAGS_CF | EFLAGS_OF | EFLAGS_AF};
      ASSERT_EQ(emu_run({0xD4, uint8_t(base)}, s), -1);  // aam base
      ASSERT_EQ(s.r[0], 0x12340000 | (al / base) << 8 | al % base);
      EXPECT_EQ(s.flags & (EFLAGS_CF | EFLAGS_OF | EFLAGS_AF), 0u);
      expect_result_flags(s, "aam", base, al);
      s.flags = EFLAGS_CF | EFLAGS_OF | EFLAGS_AF;
      ASSERT_EQ(emu_run({0xD5, uint8_t(base)}, s), -1);  // aad base
      ASSERT_EQ(s.r[0], 0x12340000 | al);
      EXPECT_EQ(bool(s.flags & EFLAGS_SF), al >= 0x80);
      expect_result_flags(s, "aad", base, al);
    }
  cpu_state s = {{0x1234, 0, 0, 0, 0, 0, 0, 0}, EFLAGS_CF};
  EXPECT_EQ(emu_run({0xD4, 0x00}, s), 0);  // aam 0: divide error
  EXPECT_EQ(s.r[0], 0x1234u);
  EXPECT_EQ(s.flags, EFLAGS_CF);
}

// XLAT reads at (E)BX + AL in DS or the prefix's segment; with 16-bit
// addresses the offset wraps at 64 KB.
TEST_F(decimal, xlat_reads_the_table_byte) {
  poke(DATA_ADDR + 0x80, 0x5A, 1);
  poke(0x00EF, 0xC3, 1);
  poke(0x1000 + 0x7F, 0x99, 1);
  load_seg_reg(SEG_ES, 0x0100);
  struct row {
    bytes_t code;
    uint32_t eax, ebx, want_eax;
  };
  const row rows[] = {
      {{0xD7}, 0x11223380, DATA_ADDR, 0x1122335A},
      {{0x67, 0xD7}, 0x112233FF, 0xABCDFFF0, 0x112233C3},
      {{0x26, 0xD7}, 0x0000007F, 0, 0x00000099},
  };
  for (const row& r : rows) {
    cpu_state s = {{r.eax, 0, 0, r.ebx, 0, 0, 0, 0}, 0};
    ASSERT_EQ(emu_run(r.code, s), -1) << hex_bytes(r.code);
    EXPECT_EQ(s.r[0], r.want_eax) << hex_bytes(r.code);
  }
}

}  // namespace
