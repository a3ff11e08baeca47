// The two-operand arithmetic and logic mnemonics in all their forms, TEST,
// INC, DEC, NEG, NOT, XADD, CMPXCHG and CMPXCHG8B against the host
// processor, register and memory forms alike.
#include "oracle/oracle.h"

using namespace oracle;

namespace {

class alu : public oracle_test {};

constexpr uint32_t OPERAND = 0x100;  // window offset of a memory operand

// The forms of the fifteen-handler scheme, for mnemonic n (ADD OR ADC SBB
// AND SUB XOR CMP): a = the destination (G, or E for the forms with E
// first), b = the source.
enum form_t { G_E, E_G, E_G_MEM, G_E_MEM, ACC_IMM, E_IMM, E_IMM_MEM, E_IMM8, E_IMM8_MEM, E_IMM_82, FORMS };

// The register pairs (G, E) by width; in 64-bit mode ESP is not there.
const unsigned byte_regs[][2] = {{0, 1}, {4, 7}, {3, 6}, {2, 5}};
const unsigned wide_regs[][2] = {{0, 1}, {6, 7}, {3, 5}, {2, 0}};

bool make_two_operand(test_case& k, unsigned n, unsigned w, form_t form, unsigned pair, uint32_t a,
                      uint32_t b) {
  const unsigned* gr = w == 8 ? byte_regs[pair % 4] : wide_regs[pair % 4];
  unsigned g = gr[0], e = gr[1];
  if (g == e && form <= G_E) return false;
  uint8_t base = uint8_t(n * 8);
  std::vector<uint8_t> code = size_prefix(w);
  switch (form) {
    case G_E:
      k.set(g, w, a);
      k.set(e, w, b);
      k.code = code + std::vector<uint8_t>{uint8_t(base + 2 + wbit(w)), modrm(3, g, e)};
      return true;
    case E_G:
      k.set(e, w, a);
      k.set(g, w, b);
      k.code = code + std::vector<uint8_t>{uint8_t(base + wbit(w)), modrm(3, g, e)};
      return true;
    case E_G_MEM:
      k.poke(OPERAND, a, w / 8);
      k.set(g, w, b);
      k.code = code + std::vector<uint8_t>{uint8_t(base + wbit(w))} + mem_operand(g, OPERAND);
      return true;
    case G_E_MEM:
      k.set(g, w, a);
      k.poke(OPERAND, b, w / 8);
      k.code = code + std::vector<uint8_t>{uint8_t(base + 2 + wbit(w))} + mem_operand(g, OPERAND);
      return true;
    case ACC_IMM:
      k.set(0, w, a);
      k.code = code + std::vector<uint8_t>{uint8_t(base + 4 + wbit(w))} + imm(b, imm_len(w));
      return true;
    case E_IMM:
      k.set(e, w, a);
      k.code = code + std::vector<uint8_t>{uint8_t(0x80 + wbit(w)), modrm(3, n, e)} + imm(b, imm_len(w));
      return true;
    case E_IMM_MEM:
      k.poke(OPERAND, a, w / 8);
      k.code =
          code + std::vector<uint8_t>{uint8_t(0x80 + wbit(w))} + mem_operand(n, OPERAND) + imm(b, imm_len(w));
      return true;
    case E_IMM8:
      if (w == 8) return false;
      k.set(e, w, a);
      k.code = code + std::vector<uint8_t>{0x83, modrm(3, n, e), uint8_t(b)};
      return true;
    case E_IMM8_MEM:
      if (w == 8) return false;
      k.poke(OPERAND, a, w / 8);
      k.code = code + std::vector<uint8_t>{0x83} + mem_operand(n, OPERAND) + imm(b, 1);
      return true;
    case E_IMM_82:  // 82 is the 80 group again, outside 64-bit mode
      if (w != 8) return false;
      k.host = HOST32;
      k.set(e, w, a);
      k.code = {0x82, modrm(3, n, e), uint8_t(b)};
      return true;
    default:
      return false;
  }
}

TEST_F(alu, two_operand_mnemonics_match_the_host) {
  family f("two-operand arithmetic and logic");
  for (unsigned n = 0; n < 8; n++)
    for (unsigned w : {8u, 16u, 32u}) {
      std::vector<uint32_t> edges = edge_values(w);
      for (uint32_t a : edges)
        for (uint32_t b : edges)
          for (uint32_t cf : {0u, 1u}) {
            if (cf && n != 2 && n != 3) continue;  // ADC, SBB
            test_case k = busy_registers(HOST64);
            k.eflags = cf ? 0x8D5u : 0u;
            if (make_two_operand(k, n, w, G_E, (a ^ b) & 3, a, b)) f.add(k);
          }
      // Every other form with a few of the pairs.
      for (unsigned form = E_G; form < FORMS; form++)
        for (size_t x = 0; x < edges.size(); x += 3)
          for (size_t y = 1; y < edges.size(); y += 4) {
            test_case k = busy_registers(HOST64);
            k.eflags = (x + y) & 1 ? 0x8D5u : 0u;
            if (make_two_operand(k, n, w, form_t(form), unsigned(x + y), edges[x], edges[y])) f.add(k);
          }
    }
  rng& r = f.random();
  for (unsigned t = 0; t < 6000; t++) {
    unsigned n = r.below(8), w = 8u << r.below(3);
    test_case k = busy_registers(HOST64);
    k.eflags = r.flags();
    if (make_two_operand(k, n, w, form_t(r.below(FORMS)), r.below(4), r.value(w), r.value(w)))
      f.add_random(k);
  }
  f.run();
}

// INC, DEC, NOT and NEG through the FE/FF and F6/F7 groups, register and
// memory; INC and DEC also by 40-4F, which are REX prefixes in 64-bit
// mode. CF both ways shows that INC and DEC keep it.
struct one_operand {
  uint8_t opcode;  // the byte form; the others are opcode + 1
  unsigned n;
};
const one_operand one_operand_ops[] = {{0xFE, 0}, {0xFE, 1}, {0xF6, 2}, {0xF6, 3}};

test_case make_one_operand(const one_operand& o, unsigned w, unsigned e, bool memory, uint32_t v,
                           uint32_t flags) {
  test_case k = busy_registers(HOST64);
  k.eflags = flags;
  k.code = size_prefix(w) + std::vector<uint8_t>{uint8_t(o.opcode + wbit(w))};
  k.e_operand(o.n, e, w, v, memory, OPERAND);
  return k;
}

test_case make_short_inc_dec(bool dec, unsigned w, unsigned r, uint32_t v, uint32_t flags) {
  test_case k = busy_registers(HOST32);
  k.eflags = flags;
  k.set(r, w, v);
  k.code = size_prefix(w) + std::vector<uint8_t>{uint8_t((dec ? 0x48 : 0x40) + r)};
  return k;
}

TEST_F(alu, one_operand_arithmetic_matches_the_host) {
  family f("INC DEC NOT NEG");
  for (const one_operand& o : one_operand_ops)
    for (unsigned w : {8u, 16u, 32u})
      for (uint32_t v : edge_values(w))
        for (uint32_t flags : {0u, 0x8D5u}) {
          f.add(make_one_operand(o, w, v & 1 ? 7 : 1, false, v, flags));
          f.add(make_one_operand(o, w, 0, true, v, flags ^ 0x8D5));
        }
  for (bool dec : {false, true})
    for (unsigned w : {16u, 32u})
      for (uint32_t v : edge_values(w)) f.add(make_short_inc_dec(dec, w, v % 8, v, v & 1 ? 0x8D5 : 0));
  rng& r = f.random();
  for (unsigned t = 0; t < 1500; t++) {
    unsigned w = 8u << r.below(3);
    if (r.below(8) == 0 && w != 8)
      f.add_random(make_short_inc_dec(r.below(2), w, r.below(8), r.value(w), r.flags()));
    else
      f.add_random(
          make_one_operand(one_operand_ops[r.below(4)], w, r.reg(w), r.below(2), r.value(w), r.flags()));
  }
  f.run();
}

// TEST in its register, memory, accumulator and immediate forms (F6/F7 /1
// is /0 again).
test_case make_test(unsigned form, unsigned w, unsigned pair, uint32_t a, uint32_t b, uint32_t flags) {
  const unsigned* gr = w == 8 ? byte_regs[pair % 4] : wide_regs[pair % 4];
  test_case k = busy_registers(HOST64);
  k.eflags = flags;
  k.set(gr[1], w, a);
  k.set(gr[0], w, b);
  std::vector<uint8_t> p = size_prefix(w);
  switch (form) {
    case 0:
      k.code = p + std::vector<uint8_t>{uint8_t(0x84 + wbit(w)), modrm(3, gr[0], gr[1])};
      break;
    case 1:
      k.poke(OPERAND, a, w / 8);
      k.code = p + std::vector<uint8_t>{uint8_t(0x84 + wbit(w))} + mem_operand(gr[0], OPERAND);
      break;
    case 2:
      k.set(0, w, a);
      k.code = p + std::vector<uint8_t>{uint8_t(0xA8 + wbit(w))} + imm(b, imm_len(w));
      break;
    case 3:
      k.code =
          p + std::vector<uint8_t>{uint8_t(0xF6 + wbit(w)), modrm(3, pair & 1, gr[1])} + imm(b, imm_len(w));
      break;
    default:
      k.poke(OPERAND, a, w / 8);
      k.code = p + std::vector<uint8_t>{uint8_t(0xF6 + wbit(w))} + mem_operand(pair & 1, OPERAND) +
               imm(b, imm_len(w));
      break;
  }
  return k;
}

TEST_F(alu, test_matches_the_host) {
  family f("TEST");
  for (unsigned form = 0; form < 5; form++)
    for (unsigned w : {8u, 16u, 32u})
      for (uint32_t a : edge_values(w))
        for (uint32_t b : {0u, 1u, 0x80u, 0x8000u, 0x80000000u, 0xFFFFFFFFu, 0x5A5A5A5Au})
          f.add(make_test(form, w, a + b, a, b, (a & 1) ? 0x8D5 : 0));
  rng& r = f.random();
  for (unsigned t = 0; t < 1000; t++) {
    unsigned w = 8u << r.below(3);
    f.add_random(make_test(r.below(5), w, r.below(4), r.value(w), r.value(w), r.flags()));
  }
  f.run();
}

// XADD and CMPXCHG in register and memory forms, the accumulator equal to
// the destination or not; CMPXCHG8B both ways. The operands stay out of
// the accumulator.
test_case make_exchange(unsigned op, unsigned w, bool memory, bool same_reg, uint32_t a, uint32_t b,
                        bool equal, uint32_t flags) {
  test_case k = busy_registers(HOST64);
  k.eflags = flags;
  unsigned g = w == 8 ? 2 : 6, e = same_reg ? g : (w == 8 ? 5 : 7);
  k.set(0, w, equal ? a : a ^ 0x10);
  k.code = size_prefix(w) + std::vector<uint8_t>{0x0F, uint8_t((op == 0 ? 0xC0 : 0xB0) + wbit(w))};
  k.e_operand(g, e, w, a, memory, OPERAND);
  k.set(g, w, b);
  return k;
}

test_case make_cmpxchg8b(uint64_t m, uint64_t edx_eax, uint64_t ecx_ebx, uint32_t flags) {
  test_case k = busy_registers(HOST64);
  k.eflags = flags;
  k.regs[REG_EAX] = uint32_t(edx_eax);
  k.regs[REG_EDX] = uint32_t(edx_eax >> 32);
  k.regs[REG_EBX] = uint32_t(ecx_ebx);
  k.regs[REG_ECX] = uint32_t(ecx_ebx >> 32);
  k.poke(OPERAND, m, 8);
  k.code = std::vector<uint8_t>{0x0F, 0xC7} + mem_operand(1, OPERAND);
  return k;
}

TEST_F(alu, exchanging_arithmetic_matches_the_host) {
  family f("XADD CMPXCHG CMPXCHG8B");
  for (unsigned op = 0; op < 2; op++)
    for (unsigned w : {8u, 16u, 32u})
      for (uint32_t a : edge_values(w))
        for (uint32_t b : {0u, 1u, 0x7Fu, 0x80u, 0xFFFFu, 0x80000000u, 0xFFFFFFFFu})
          for (unsigned variant = 0; variant < 4; variant++)
            f.add(make_exchange(op, w, variant & 1, variant == 2, a, b, variant & 2, variant ? 0x8D5 : 0));
  for (uint32_t flags : {0u, 0x8D5u, 0x801u, 0x094u})
    for (bool equal : {false, true}) {
      uint64_t m = 0x1111222233334444ull;
      f.add(make_cmpxchg8b(m, equal ? m : m ^ (uint64_t(flags) << 40 | 1), 0xAAAA00000000BBBBull, flags));
    }
  rng& r = f.random();
  for (unsigned t = 0; t < 1000; t++) {
    unsigned w = 8u << r.below(3);
    if (r.below(6) == 0) {
      uint64_t m = uint64_t(r.value(32)) << 32 | r.value(32);
      f.add_random(make_cmpxchg8b(m, r.below(2) ? m : m ^ (uint64_t(1) << r.below(64)),
                                  uint64_t(r.value(32)) << 32 | r.value(32), r.flags()));
    } else {
      f.add_random(make_exchange(r.below(2), w, r.below(2), r.below(4) == 0, r.value(w), r.value(w),
                                 r.below(2), r.flags()));
    }
  }
  f.run();
}

// Read-modify-write forms whose operand crosses a data segment's limit, or
// lies in a read-only segment, fault before anything changes; CMP only
// reads. The segment has its base 0x1000 into the window.
TEST_F(alu, memory_forms_fault_at_a_limit_or_a_read_only_segment) {
  family f("arithmetic memory forms against the segment");
  struct form {
    std::vector<uint8_t> code;  // with a [disp32] operand at offset 0x0FFE, patched below
    unsigned width;
  };
  // disp32 of [0x0FFE] through a SIB byte
  const std::vector<uint8_t> at_ffe = {0x25, 0xFE, 0x0F, 0x00, 0x00};
  const form forms[] = {
      {std::vector<uint8_t>{0x01, modrm(0, 1, 4)} + at_ffe, 32},              // add [m], ecx
      {std::vector<uint8_t>{0x66, 0x29, modrm(0, 1, 4)} + at_ffe, 16},        // sub [m], cx
      {std::vector<uint8_t>{0x39, modrm(0, 1, 4)} + at_ffe, 32},              // cmp [m], ecx
      {std::vector<uint8_t>{0x83, modrm(0, 7, 4)} + at_ffe + imm(5, 1), 32},  // cmp [m], 5
      {std::vector<uint8_t>{0xFF, modrm(0, 0, 4)} + at_ffe, 32},              // inc [m]
      {std::vector<uint8_t>{0xF7, modrm(0, 3, 4)} + at_ffe, 32},              // neg [m]
      {std::vector<uint8_t>{0xF6, modrm(0, 2, 4)} + at_ffe, 8},               // not byte [m]
      {std::vector<uint8_t>{0x0F, 0xC1, modrm(0, 1, 4)} + at_ffe, 32},        // xadd [m], ecx
      {std::vector<uint8_t>{0x0F, 0xB1, modrm(0, 1, 4)} + at_ffe, 32},        // cmpxchg [m], ecx
      {std::vector<uint8_t>{0x0F, 0xC7, modrm(0, 1, 4)} + at_ffe, 64},        // cmpxchg8b [m]
      {std::vector<uint8_t>{0x87, modrm(0, 1, 4)} + at_ffe, 32},              // xchg [m], ecx
  };
  for (const form& fm : forms)
    for (uint32_t limit : {0x0FFFu, 0x1000u, 0x1001u, 0x1003u, 0x1005u, 0x1007u})
      for (bool read_only : {false, true})
        for (bool equal : {false, true}) {
          test_case k = busy_registers(HOST32);
          k.ds = segment::data(0x1000, limit);
          if (read_only) k.ds.read_only();
          k.eflags = 0x8D5;
          k.poke(0x1000 + 0xFFE, 0x0123456789ABCDEFull, 8);
          if (equal) {
            k.regs[REG_EAX] = 0x89ABCDEF;
            k.regs[REG_EDX] = 0x01234567;
          }
          k.code = fm.code;
          f.add(k);
        }
  rng& r = f.random();
  for (unsigned t = 0; t < 500; t++) {
    const form& fm = forms[r.below(sizeof forms / sizeof forms[0])];
    test_case k = busy_registers(HOST32);
    k.ds = segment::data(0x1000, 0xFF0 + r.below(0x20));
    if (r.below(4) == 0) k.ds.read_only();
    k.eflags = r.flags();
    k.poke(0x1000 + 0xFFE, uint64_t(r.value(32)) << 32 | r.value(32), 8);
    if (r.below(2)) {
      k.regs[REG_EAX] = r.value(32);
      k.regs[REG_EDX] = r.value(32);
    }
    k.code = fm.code;
    f.add_random(k);
  }
  f.run();
}

}  // namespace
