// The bit tests, bit scans, POPCNT and SETcc against the host processor,
// and the bit string addressing of the memory forms.
#include "insn_fixture.h"

namespace {

class bits : public insn_fixture {};

// CF takes the bit; the manuals leave OF, SF, AF and PF undefined, the
// emulator keeps them (checked below), so CF and ZF are compared.
TEST_F(bits, bit_tests_match_the_host) {
  const uint32_t offsets[] = {0, 1, 7, 15, 16, 31, 33, 0xFFFFFFFF, 0x80000000};
  int failures = 0;
  for (unsigned op = 0; op < 4; op++)  // BT BTS BTR BTC
    for (unsigned w : {16u, 32u}) {
      bytes_t pre = size_prefix(w);
      for (uint32_t v : edge_values(w))
        for (uint32_t k : offsets)
          for (uint32_t flags : {0u, 0x8D5u}) {
            if (failures >= 10) return;
            cpu_state in = state_with(6, k, 7, v, w, flags);
            bytes_t gv = pre + bytes_t{0x0F, uint8_t(0xA3 + op * 8), modrm_reg(6, 7)};
            bytes_t ib = pre + bytes_t{0x0F, 0xBA, uint8_t(0xE7 | op << 3), uint8_t(k)};
            // Memory forms with a register offset within the operand only.
            int gv_at = k < w ? int(pre.size()) + 2 : -1;
            bool ok = compare_with_host(gv, in, EFLAGS_CF | EFLAGS_ZF, gv_at, w) &&
                      compare_with_host(ib, in, EFLAGS_CF | EFLAGS_ZF, int(pre.size()) + 2, w);
            if (!ok) failures++;
            cpu_state s = in;
            if (emu_run(gv, s) != -1 || (s.flags & ~EFLAGS_CF) != (flags & ~EFLAGS_CF)) {
              ADD_FAILURE() << hex_bytes(gv) << "changed flags other than CF: " << state_text(s);
              failures++;
            }
          }
    }
}

// A register offset into memory is signed and reaches the word or dword
// that holds the bit; 16-bit addresses wrap.
TEST_F(bits, bit_string_offsets_reach_other_operands) {
  struct row {
    bytes_t code;
    uint32_t ebx, esi, want_cf;
    uint32_t addr;  // where the operand was written, or 0
    uint32_t want_value;
  };
  poke(DATA_ADDR - 4, 0x80000000, 4);
  poke(DATA_ADDR, 0, 4);
  poke(DATA_ADDR + 4, 0x00000008, 4);
  poke(0xFFFC, 0x40000000, 4);
  const row rows[] = {
      {{0x0F, 0xA3, 0x33}, DATA_ADDR, 0xFFFFFFFF, 1, 0, 0},        // bt [ebx], esi: bit 31 below
      {{0x0F, 0xA3, 0x33}, DATA_ADDR, 35, 1, 0, 0},                // bit 3 of the next dword
      {{0x0F, 0xA3, 0x33}, DATA_ADDR, 34, 0, 0, 0},
      {{0x66, 0x0F, 0xA3, 0x33}, DATA_ADDR, 0xFFFF, 1, 0, 0},      // bt [ebx], si: bit 15 below
      {{0x67, 0x0F, 0xA3, 0x37}, 0x0004, 0xFFFFFFDE, 1, 0, 0},     // bt [bx], esi: wraps to 0xFFFC
      {{0x0F, 0xAB, 0x33}, DATA_ADDR, 0xFFFFFFE0, 0, DATA_ADDR - 4, 0x80000001},  // bts
      {{0x0F, 0xB3, 0x33}, DATA_ADDR, 63, 0, DATA_ADDR + 4, 0x00000008},          // btr, bit clear
      {{0x0F, 0xBB, 0x33}, DATA_ADDR, 0x23, 1, DATA_ADDR + 4, 0x00000000},        // btc
  };
  for (const row& r : rows) {
    cpu_state s = {{0, 0, 0, r.ebx, 0, 0, r.esi, 0}, EFLAGS_OF | EFLAGS_ZF};
    ASSERT_EQ(emu_run(r.code, s), -1) << hex_bytes(r.code);
    EXPECT_EQ(s.flags, EFLAGS_OF | EFLAGS_ZF | r.want_cf) << hex_bytes(r.code);
    if (r.addr) {
      EXPECT_EQ(peek(r.addr, 4), r.want_value) << hex_bytes(r.code);
    }
  }
}

// The index and ZF compared with the host where the source is not 0; a
// zero source sets ZF and keeps the destination and the other flags.
TEST_F(bits, bit_scans_and_popcnt_match_the_host) {
  int failures = 0;
  for (unsigned w : {16u, 32u}) {
    bytes_t pre = size_prefix(w);
    int at = int(pre.size()) + 2;
    std::vector<uint32_t> vals = edge_values(w);
    for (unsigned n = 0; n < w; n++) vals.push_back(1u << n | (1u << n) >> 3);
    for (uint32_t v : vals) {
      if (failures >= 10) return;
      cpu_state in = state_with(6, 0xDEADBEEF, 7, v, w, 0x8D5 & ~EFLAGS_ZF);
      bytes_t bsf = pre + bytes_t{0x0F, 0xBC, modrm_reg(6, 7)};
      bytes_t bsr = pre + bytes_t{0x0F, 0xBD, modrm_reg(6, 7)};
      bytes_t popcnt = bytes_t{0xF3} + pre + bytes_t{0x0F, 0xB8, modrm_reg(6, 7)};
      bool ok = compare_with_host(popcnt, in, ARITH_FLAGS, at + 1, w);
      if (v != 0) {
        ok = ok && compare_with_host(bsf, in, EFLAGS_ZF, at, w) && compare_with_host(bsr, in, EFLAGS_ZF, at, w);
      } else {
        for (const bytes_t& code : {bsf, bsr}) {
          cpu_state s = in;
          ok = ok && emu_run(code, s) == -1 && s.r[6] == in.r[6] && s.flags == 0x8D5;
        }
      }
      if (!ok) {
        ADD_FAILURE() << "source " << std::hex << v;
        failures++;
      }
    }
  }
}

TEST_F(bits, found_index_clears_the_other_flags) {
  struct row {
    uint8_t opcode;
    uint32_t source, want_index, want_flags;
  };
  const row rows[] = {
      {0xBC, 0x10, 4, 0},                     // one bit set in 4: PF 0
      {0xBC, 0x80000000, 31, 0},              // 31 = 0b11111: odd
      {0xBD, 0x80000000, 31, 0},
      {0xBD, 0x00000030, 5, EFLAGS_PF},       // 5 = 0b101: even
      {0xBC, 0x00000018, 3, EFLAGS_PF},
  };
  for (const row& r : rows) {
    cpu_state s = {{0, 0, 0, 0, 0, 0, 0, r.source}, 0x8D5};
    ASSERT_EQ(emu_run({0x0F, r.opcode, 0xF7}, s), -1);  // bsf/bsr esi, edi
    EXPECT_EQ(s.r[6], r.want_index);
    EXPECT_EQ(s.flags, r.want_flags) << std::hex << r.source;
  }
}

// Every condition from every flag combination, into a register and into
// memory.
TEST_F(bits, setcc_matches_the_host) {
  for (unsigned c = 0; c < 16; c++)
    for (uint32_t image = 0; image <= ARITH_FLAGS; image++) {
      if (image & ~ARITH_FLAGS) continue;
      cpu_state in = state_with(0, 0, 5, 0x77, 8, image);
      if (!compare_with_host({0x0F, uint8_t(0x90 + c), 0xC5}, in, ARITH_FLAGS, 2, 8)) return;
    }
}

}  // namespace
