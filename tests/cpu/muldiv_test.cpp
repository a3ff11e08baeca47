// MUL, IMUL in its three forms, DIV and IDIV with the divide error, and the
// sign extensions, against the host processor; the values this processor
// gives the flags the manuals leave undefined.
#include "insn_fixture.h"
#include "oracle/oracle.h"

namespace {

class muldiv : public insn_fixture {};

constexpr uint32_t CF_OF = EFLAGS_CF | EFLAGS_OF;

// MUL, IMUL in its three forms and DIV, IDIV, register and memory forms;
// a division that overflows or divides by 0 raises the divide error with
// nothing changed, on both.
class muldiv_host : public oracle::oracle_test {};

using oracle::family;
using oracle::test_case;

constexpr uint32_t OPERAND = 0x100;

// Group 3 /n (4 MUL, 5 IMUL, 6 DIV, 7 IDIV) of width w on E = register e
// or memory; the accumulator (and DX or AH) hold the other operand.
test_case make_group3(unsigned n, unsigned w, bool memory, unsigned e, uint32_t acc, uint32_t high,
                      uint32_t source, uint32_t flags) {
  using namespace oracle;
  test_case k = busy_registers(n < 6 ? HOST64 : HOST32);
  k.eflags = flags;
  k.set(REG_EAX, w, acc);
  if (w == 8)
    k.set(4, 8, high);  // AH
  else
    k.set(REG_EDX, w, high);
  k.code = size_prefix(w) + std::vector<uint8_t>{uint8_t(0xF6 + wbit(w))};
  k.e_operand(n, e, w, source, memory, OPERAND);
  return k;
}

// IMUL G, E; IMUL G, E, imm; IMUL G, E, imm8.
test_case make_imul(unsigned form, unsigned w, bool memory, uint32_t a, uint32_t b, uint32_t flags) {
  using namespace oracle;
  test_case k = busy_registers(HOST64);
  k.eflags = flags;
  k.set(REG_ESI, w, a);
  k.code = size_prefix(w);
  if (form == 0) k.code = k.code + std::vector<uint8_t>{0x0F, 0xAF};
  if (form == 1) k.code.push_back(0x69);
  if (form == 2) k.code.push_back(0x6B);
  k.e_operand(REG_ESI, REG_EDI, w, form == 0 ? b : a, memory, OPERAND);
  if (form == 1) k.code = k.code + imm(b, w / 8);
  if (form == 2) k.code.push_back(uint8_t(b));
  return k;
}

TEST_F(muldiv_host, multiplies_match_the_host) {
  using namespace oracle;
  family f("MUL IMUL");
  for (unsigned w : {8u, 16u, 32u})
    for (uint32_t a : edge_values(w))
      for (uint32_t b : edge_values(w)) {
        bool memory = (a ^ b) & 1;
        for (unsigned n : {4u, 5u})
          f.add(make_group3(n, w, memory, a & 2 ? 7 : 3, a, 0x5A, b, a & 4 ? 0x8D5 : 0));
        if (w != 8)
          for (unsigned form = 0; form < 3; form++) f.add(make_imul(form, w, !memory, a, b, 0x8D5));
      }
  rng& r = f.random();
  for (unsigned t = 0; t < 2000; t++) {
    unsigned w = 8u << r.below(3);
    if (w != 8 && r.below(2))
      f.add_random(make_imul(r.below(3), w, r.below(2), r.value(w), r.value(w), r.flags()));
    else
      f.add_random(make_group3(4 + r.below(2), w, r.below(2), r.reg(w), r.value(w), r.value(w), r.value(w),
                               r.flags()));
  }
  f.run();
}

TEST_F(muldiv_host, divisions_match_the_host) {
  using namespace oracle;
  family f("DIV IDIV");
  const uint32_t highs[] = {0,      1,      0x7F,       0x80,       0xFF,       0x7FFF,
                            0x8000, 0xFFFF, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0x1234};
  for (unsigned n : {6u, 7u})
    for (unsigned w : {8u, 16u, 32u})
      for (uint32_t hi : highs)
        for (uint32_t lo : edge_values(w))
          for (uint32_t d : edge_values(w))
            f.add(make_group3(n, w, (hi ^ lo ^ d) & 1, w == 8 ? 1 : 7, lo, hi, d, 0x8D5));
  rng& r = f.random();
  for (unsigned t = 0; t < 2000; t++) {
    unsigned w = 8u << r.below(3);
    unsigned e = r.reg(w);
    // the divisor in the accumulator or the high half divides that value
    if (e == REG_EAX || e == REG_EDX || (w == 8 && e == 4)) e = w == 8 ? 3 : REG_EBX;
    f.add_random(
        make_group3(6 + r.below(2), w, r.below(2), e, r.value(w), r.value(w), r.value(w), r.flags()));
  }
  f.run();
}

TEST_F(muldiv, multiply_flags_describe_the_low_half) {
  struct row {
    bytes_t code;
    uint32_t eax, ecx, want_eax, want_edx, want_flags;
  };
  const row rows[] = {
      // mul cl: AL 0x80 by 2 overflows into AH, AL is 0
      {{0xF6, 0xE1}, 0x80, 2, 0x100, 0, EFLAGS_CF | EFLAGS_OF | EFLAGS_ZF | EFLAGS_PF},
      // imul cl: 0xFF by 0xFF is 1 and fits
      {{0xF6, 0xE9}, 0xFF, 0xFF, 1, 0, 0},
      // mul ecx: the high half lands in EDX; SF from EAX
      {{0xF7, 0xE1}, 0x80000000, 3, 0x80000000, 1, EFLAGS_CF | EFLAGS_OF | EFLAGS_SF | EFLAGS_PF},
      // imul eax, ecx, 0x40000000: the low 32 bits stay, CF = OF = 1
      {{0x69, 0xC1, 0, 0, 0, 0x40}, 0, 6, 0x80000000, 0, EFLAGS_CF | EFLAGS_OF | EFLAGS_SF | EFLAGS_PF},
  };
  for (const row& r : rows) {
    cpu_state s = {{r.eax, r.ecx, 0, 0, 0, 0, 0, 0}, EFLAGS_AF};
    ASSERT_EQ(emu_run(r.code, s), -1);
    EXPECT_EQ(s.r[0], r.want_eax) << hex_bytes(r.code);
    EXPECT_EQ(s.r[2], r.want_edx) << hex_bytes(r.code);
    EXPECT_EQ(s.flags, r.want_flags) << hex_bytes(r.code);
  }
}

TEST_F(muldiv_host, sign_extensions_match_the_host) {
  using namespace oracle;
  family f("CBW CWDE CWD CDQ");
  for (uint32_t v : edge_values(32))
    for (const std::vector<uint8_t>& code : {std::vector<uint8_t>{0x66, 0x98}, std::vector<uint8_t>{0x98},
                                             std::vector<uint8_t>{0x66, 0x99}, std::vector<uint8_t>{0x99}}) {
      test_case k = busy_registers(HOST64);
      k.regs[REG_EAX] = v;
      k.eflags = 0x8D5;
      k.code = code;
      f.add(k);
    }
  rng& r = f.random();
  for (unsigned t = 0; t < 200; t++) {
    static const std::vector<uint8_t> codes[4] = {{0x66, 0x98}, {0x98}, {0x66, 0x99}, {0x99}};
    test_case k = busy_registers(HOST64);
    k.regs[REG_EAX] = r.value(32);
    k.regs[REG_EDX] = r.value(32);
    k.eflags = r.flags();
    k.code = codes[r.below(4)];
    f.add_random(k);
  }
  f.run();
}

}  // namespace
