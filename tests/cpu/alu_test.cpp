// The two-operand arithmetic and logic mnemonics in every form, TEST, INC,
// DEC, NEG, NOT, XADD, CMPXCHG and CMPXCHG8B against the host processor,
// register and memory forms alike.
#include "insn_fixture.h"

namespace {

class alu : public insn_fixture {};

// The fifteen forms of mnemonic n (ADD OR ADC SBB AND SUB XOR CMP): the
// exchanged and the direct register forms, the accumulator, 80/81 and 83
// immediate forms, each register form also with its operand in memory.
TEST_F(alu, two_operand_mnemonics_match_the_host_in_every_form) {
  int failures = 0;
  for (unsigned n = 0; n < 8; n++) {
    uint8_t base = uint8_t(n * 8);
    uint32_t max_cf = n == 2 || n == 3 ? 1 : 0;  // ADC, SBB
    for (unsigned w : {8u, 16u, 32u}) {
      bytes_t pre = w == 16 ? bytes_t{0x66} : bytes_t{};
      uint8_t wbit = w == 8 ? 0 : 1;
      unsigned ilen = w == 8 ? 1 : w / 8;
      int at = int(pre.size()) + 1;
      for (const reg_pair& p : (w == 8 ? byte_pairs : wide_pairs))
        for (uint32_t a : edge_values(w))
          for (uint32_t b : edge_values(w))
            for (uint32_t cf = 0; cf <= max_cf; cf++) {
              if (failures >= 10) return;
              cpu_state in = state_with(p.g, a, p.e, b, w, cf);
              cpu_state acc_in = state_with(0, a, p.e, b, w, cf);
              uint8_t group = uint8_t(0xC0 | n << 3 | p.e);
              bool ok =
                  compare_with_host(pre + bytes_t{uint8_t(base + wbit), modrm_reg(p.g, p.e)}, in,
                                    ARITH_FLAGS, at, w) &&
                  compare_with_host(pre + bytes_t{uint8_t(base + 2 + wbit), modrm_reg(p.g, p.e)},
                                    in, ARITH_FLAGS, at, w) &&
                  compare_with_host(pre + bytes_t{uint8_t(base + 4 + wbit)} + imm_bytes(b, ilen),
                                    acc_in, ARITH_FLAGS) &&
                  compare_with_host(pre + bytes_t{uint8_t(0x80 + wbit), group} + imm_bytes(a, ilen),
                                    in, ARITH_FLAGS, at, w) &&
                  (w == 8 ||
                   compare_with_host(pre + bytes_t{0x83, group, uint8_t(a)}, in, ARITH_FLAGS, at, w));
              if (!ok) failures++;
            }
    }
  }
}

// INC, DEC, NEG and NOT (FE/FF and F6/F7 groups), with CF both ways to see
// INC and DEC keep it.
TEST_F(alu, one_operand_arithmetic_matches_the_host) {
  struct op {
    uint8_t opcode;  // byte form; +1 for words and dwords
    unsigned n;
  };
  const op ops[] = {{0xFE, 0}, {0xFE, 1}, {0xF6, 3}, {0xF6, 2}};
  int failures = 0;
  for (const op& o : ops)
    for (unsigned w : {8u, 16u, 32u})
      for (unsigned e : {1u, 7u})
        for (uint32_t v : edge_values(w))
          for (uint32_t cf = 0; cf <= 1; cf++) {
            if (failures >= 10) return;
            bytes_t code = size_prefix(w) + bytes_t{uint8_t(o.opcode + wbit(w)), uint8_t(0xC0 | o.n << 3 | e)};
            if (!compare_with_host(code, state_with(0, 0, e, v, w, cf), ARITH_FLAGS,
                                   int(size_prefix(w).size()) + 1, w))
              failures++;
          }
}

// TEST in its register, accumulator and immediate forms (the memory forms
// are loaded into the temporary register).
TEST_F(alu, test_matches_the_host) {
  int failures = 0;
  for (unsigned w : {8u, 16u, 32u}) {
    bytes_t pre = size_prefix(w);
    int at = int(pre.size()) + 1;
    unsigned ilen = w == 8 ? 1 : w / 8;
    for (const reg_pair& p : (w == 8 ? byte_pairs : wide_pairs))
      for (uint32_t a : edge_values(w))
        for (uint32_t b : edge_values(w)) {
          if (failures >= 10) return;
          cpu_state in = state_with(p.g, a, p.e, b, w, 1);
          bool ok = compare_with_host(pre + bytes_t{uint8_t(0x84 + wbit(w)), modrm_reg(p.g, p.e)}, in,
                                      ARITH_FLAGS, at, w) &&
                    compare_with_host(pre + bytes_t{uint8_t(0xA8 + wbit(w))} + imm_bytes(a, ilen),
                                      state_with(0, b, p.e, 0, w, 1), ARITH_FLAGS) &&
                    compare_with_host(pre + bytes_t{uint8_t(0xF6 + wbit(w)), uint8_t(0xC0 | p.e)} +
                                          imm_bytes(a, ilen),
                                      in, ARITH_FLAGS, at, w);
          if (!ok) failures++;
        }
  }
}

// XADD and CMPXCHG; CMPXCHG compares with the accumulator, so the operands
// go to other registers and the accumulator takes either value.
TEST_F(alu, exchanging_arithmetic_matches_the_host) {
  int failures = 0;
  for (unsigned w : {8u, 16u, 32u}) {
    bytes_t pre = size_prefix(w);
    int at = int(pre.size()) + 2;
    reg_pair p = w == 8 ? reg_pair{2, 1} : reg_pair{6, 7};
    for (uint32_t a : edge_values(w))
      for (uint32_t b : edge_values(w)) {
        if (failures >= 10) return;
        cpu_state in = state_with(p.g, a, p.e, b, w, 0);
        cpu_state equal = in, differ = in;
        equal.r[0] = place(b, 0, w);
        differ.r[0] = place(b ^ 1, 0, w);
        bytes_t xadd = pre + bytes_t{0x0F, uint8_t(0xC0 + wbit(w)), modrm_reg(p.g, p.e)};
        bytes_t cmpxchg = pre + bytes_t{0x0F, uint8_t(0xB0 + wbit(w)), modrm_reg(p.g, p.e)};
        bool ok = compare_with_host(xadd, in, ARITH_FLAGS, at, w) &&
                  compare_with_host(cmpxchg, equal, ARITH_FLAGS, at, w) &&
                  compare_with_host(cmpxchg, differ, ARITH_FLAGS, at, w);
        if (!ok) failures++;
      }
  }
}

TEST_F(alu, xadd_of_a_register_with_itself_leaves_the_sum) {
  cpu_state s = state_with(1, 0x40000001, 1, 0x40000001, 32, 0);
  ASSERT_EQ(emu_run({0x0F, 0xC1, 0xC9}, s), -1);  // xadd ecx, ecx
  EXPECT_EQ(s.r[1], 0x80000002u);
  EXPECT_EQ(s.flags, EFLAGS_OF | EFLAGS_SF);
}

// CMPXCHG writes a memory destination only when it matches; CMPXCHG8B
// changes ZF alone.
TEST_F(alu, compare_exchange_in_memory) {
  const bytes_t cmpxchg = {0x0F, 0xB1, 0x35, 0x00, 0x80, 0x00, 0x00};  // cmpxchg [0x8000], esi
  const bytes_t cmpxchg8b = {0x0F, 0xC7, 0x0D, 0x00, 0x80, 0x00, 0x00};  // cmpxchg8b [0x8000]
  cpu_state s = state_with(6, 0xCAFE, 0, 0x1234, 32, 0);
  poke(DATA_ADDR, 0x5678, 4);
  ASSERT_EQ(emu_run(cmpxchg, s), -1);
  EXPECT_EQ(s.r[0], 0x5678u);
  EXPECT_EQ(peek(DATA_ADDR, 4), 0x5678u);
  EXPECT_EQ(s.flags & EFLAGS_ZF, 0u);
  ASSERT_EQ(emu_run(cmpxchg, s), -1);
  EXPECT_EQ(peek(DATA_ADDR, 4), 0xCAFEu);
  EXPECT_EQ(s.flags & EFLAGS_ZF, EFLAGS_ZF);

  // Every combination of the other flags survives both outcomes.
  for (uint32_t flags : {0u, 0x8D5u & ~EFLAGS_ZF, 0x8D5u, 0x801u, 0x094u}) {
    poke(DATA_ADDR, 0x1111222233334444ull, 8);
    cpu_state t = {{0x33334444, 0xAAAA0000, 0x11112222, 0x0000BBBB, 0, 0, 0, 0}, flags};
    ASSERT_EQ(emu_run(cmpxchg8b, t), -1);
    EXPECT_EQ(peek(DATA_ADDR, 8), 0xAAAA00000000BBBBull);
    EXPECT_EQ(t.flags, flags | EFLAGS_ZF);
    t.flags = flags;
    ASSERT_EQ(emu_run(cmpxchg8b, t), -1);
    EXPECT_EQ(t.r[0], 0x0000BBBBu);
    EXPECT_EQ(t.r[2], 0xAAAA0000u);
    EXPECT_EQ(peek(DATA_ADDR, 8), 0xAAAA00000000BBBBull);
    EXPECT_EQ(t.flags, flags & ~EFLAGS_ZF);
  }
}

}  // namespace
