// MUL, IMUL in its three forms, DIV and IDIV with the divide error, and the
// sign extensions, against the host processor.
#include "insn_fixture.h"

namespace {

class muldiv : public insn_fixture {};

constexpr uint32_t CF_OF = EFLAGS_CF | EFLAGS_OF;

// The flags that the manuals leave undefined after a multiply (SF, ZF, AF,
// PF) are compared with the stated rule further down, not with the host.
TEST_F(muldiv, multiplies_match_the_host) {
  int failures = 0;
  for (unsigned w : {8u, 16u, 32u}) {
    bytes_t pre = size_prefix(w);
    int at = int(pre.size()) + 1;
    unsigned ilen = w == 8 ? 1 : w / 8;
    for (unsigned e : {1u, 7u})
      for (uint32_t a : edge_values(w))
        for (uint32_t b : edge_values(w)) {
          if (failures >= 10) return;
          cpu_state in = state_with(0, a, e, b, w, 0);
          uint8_t f = uint8_t(0xF6 + wbit(w));
          bool ok = compare_with_host(pre + bytes_t{f, uint8_t(0xE0 | e)}, in, CF_OF, at, w) &&
                    compare_with_host(pre + bytes_t{f, uint8_t(0xE8 | e)}, in, CF_OF, at, w);
          if (w != 8) {
            // imul esi, e; imul esi, e, imm; imul esi, e, imm8
            cpu_state g = state_with(6, a, e, b, w, 0);
            ok = ok && compare_with_host(pre + bytes_t{0x0F, 0xAF, modrm_reg(6, e)}, g, CF_OF, at + 1, w) &&
                 compare_with_host(pre + bytes_t{0x69, modrm_reg(6, e)} + imm_bytes(a, ilen), g, CF_OF,
                                   at, w) &&
                 compare_with_host(pre + bytes_t{0x6B, modrm_reg(6, e), uint8_t(a)}, g, CF_OF, at, w);
          }
          if (!ok) failures++;
        }
  }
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

__extension__ typedef __int128 wide_t;

// Whether a division overflows, from the arithmetic itself.
bool division_faults(bool is_signed, unsigned w, uint64_t hi, uint64_t lo, uint32_t divisor) {
  uint64_t mask = w == 32 ? 0xFFFFFFFFull : (1ull << w) - 1;
  wide_t n = (wide_t(hi & mask) << w) | wide_t(lo & mask);
  wide_t d = divisor & mask;
  if (is_signed) {
    if (n >> (2 * w - 1)) n -= wide_t(1) << (2 * w);
    if (d >> (w - 1)) d -= wide_t(1) << w;
  }
  if (d == 0) return true;
  wide_t q = n / d;
  if (is_signed) return q < -(wide_t(1) << (w - 1)) || q >= (wide_t(1) << (w - 1));
  return q > wide_t(mask);
}

// Every dividend and divisor pair either matches the host or, where the
// quotient overflows or the divisor is 0, raises the divide error with the
// registers and flags untouched.
TEST_F(muldiv, divisions_match_the_host_or_raise_the_divide_error) {
  int failures = 0;
  const uint32_t highs[] = {0, 1, 0x7F, 0x80, 0xFF, 0x7FFF, 0x8000, 0xFFFF, 0x7FFFFFFF, 0x80000000,
                            0xFFFFFFFF, 0x1234};
  for (bool is_signed : {false, true})
    for (unsigned w : {8u, 16u, 32u}) {
      bytes_t pre = size_prefix(w);
      int at = int(pre.size()) + 1;
      for (unsigned e : {1u, 7u})
        for (uint32_t hi : highs)
          for (uint32_t lo : edge_values(w))
            for (uint32_t d : edge_values(w)) {
              if (failures >= 10) return;
              cpu_state in = state_with(0, lo, e, d, w, 0x8D5);
              if (w == 8)
                in.r[0] = (in.r[0] & 0xFFFF00FF) | (hi & 0xFF) << 8;
              else
                in.r[2] = w == 16 ? 0xBEEF0000 | (hi & 0xFFFF) : hi;
              bytes_t code = pre + bytes_t{uint8_t(0xF6 + wbit(w)), uint8_t((is_signed ? 0xF8 : 0xF0) | e)};
              if (!division_faults(is_signed, w, hi, lo, d)) {
                cpu_state s = in;
                bool ok = compare_with_host(code, in, 0, at, w) && emu_run(code, s) == -1 &&
                          s.flags == in.flags;
                if (!ok) failures++;
                continue;
              }
              for (const bytes_t& form : {code, memory_form(code, size_t(at))}) {
                poke(DATA_ADDR, d, w / 8);
                cpu_state s = in;
                int vector = emu_run(form, s);
                bool ok = vector == 0 && std::memcmp(&s, &in, sizeof(s)) == 0;
                if (!ok) {
                  ADD_FAILURE() << hex_bytes(form) << "from " << state_text(in) << " gives vector "
                                << vector << " and " << state_text(s);
                  failures++;
                }
              }
            }
    }
}

TEST_F(muldiv, sign_extensions_match_the_host) {
  for (uint32_t v : edge_values(32))
    for (const bytes_t& code : {bytes_t{0x66, 0x98}, bytes_t{0x98}, bytes_t{0x66, 0x99}, bytes_t{0x99}})
      compare_with_host(code, {{v, 0, 0xA5A5A5A5, 0, 0, 0, 0, 0}, 0x8D5}, ARITH_FLAGS);
}

}  // namespace
