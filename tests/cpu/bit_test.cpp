// The bit tests, bit scans, POPCNT and SETcc against the host processor,
// with the bit string addressing of the memory forms; the flags this
// processor keeps or defines where the manuals leave them undefined.
#include "insn_fixture.h"
#include "oracle/oracle.h"

namespace {

class bits : public insn_fixture {};
class bits_host : public oracle::oracle_test {};

using oracle::family;
using oracle::test_case;

constexpr uint32_t OPERAND = 0x1000;  // window offset of the memory operands

// BT, BTS, BTR, BTC (op 0-3) of width w: Gv with the offset in ESI, or Ib;
// on EDI, or on the memory at OPERAND, whose neighbours a register offset
// reaches (both ways, a few hundred bytes far).
test_case make_bit_test(unsigned op, unsigned w, bool ib, bool memory, uint32_t value, uint32_t k,
                        uint32_t flags) {
  using namespace oracle;
  test_case t = busy_registers(HOST64);
  t.eflags = flags;
  t.set(REG_ESI, w, k);
  t.code = size_prefix(w) + std::vector<uint8_t>{0x0F, uint8_t(ib ? 0xBA : 0xA3 + op * 8)};
  t.e_operand(ib ? 4 + op : unsigned(REG_ESI), REG_EDI, w, value, memory, OPERAND);
  if (ib) t.code.push_back(uint8_t(k));
  return t;
}

TEST_F(bits_host, bit_tests_match_the_host) {
  using namespace oracle;
  family f("BT BTS BTR BTC");
  const uint32_t offsets[] = {0,  1,  7,          15,         16,         31,    32,
                              33, 63, 0xFFFFFFFF, 0xFFFFFFE0, 0xFFFFF800, 0x7FF, 0x80000000};
  for (unsigned op = 0; op < 4; op++)
    for (unsigned w : {16u, 32u})
      for (uint32_t v : edge_values(w))
        for (uint32_t k : offsets)
          for (unsigned form = 0; form < 4; form++) {
            bool ib = form & 1, memory = form & 2;
            // A register offset into memory stays within the window.
            uint32_t kk = memory && !ib && (k == 0x80000000) ? 0xFFFFF000 : k;
            f.add(make_bit_test(op, w, ib, memory, v, kk, (v + k) & 1 ? 0x8D5 : 0));
          }
  rng& r = f.random();
  for (unsigned t = 0; t < 1500; t++) {
    unsigned w = r.below(2) ? 16 : 32;
    bool ib = r.below(2), memory = r.below(2);
    uint32_t k = memory && !ib ? r.below(0x4000) - 0x2000 : r.value(32);
    f.add_random(make_bit_test(r.below(4), w, ib, memory, r.value(w), k, r.flags()));
  }
  f.run();
}

// With 16-bit addresses the operand address that a register offset moves
// wraps at 64 KB: BT [BX], ESI in a 64 KB segment.
TEST_F(bits_host, bit_string_addresses_wrap_with_16_bit_addressing) {
  using namespace oracle;
  family f("BT with 16-bit addresses");
  for (unsigned op = 0; op < 4; op++)
    for (uint32_t bx : {0x0000u, 0x0004u, 0xFFF0u, 0xFFFEu})
      for (uint32_t k : {0u, 31u, 0xFFFFFFFFu, 0xFFFFFFDEu, 0xFFFFFE00u, 0x100u, 0x7FFu})
        for (bool o16 : {false, true}) {
          test_case t;
          t.ds = segment::data(0x1000, 0xFFFF);
          t.regs[REG_EBX] = bx;
          t.regs[REG_ESI] = k;
          t.eflags = 0x8D5;
          t.code = std::vector<uint8_t>{0x67} + size_prefix(o16 ? 16 : 32) +
                   std::vector<uint8_t>{0x0F, uint8_t(0xA3 + op * 8), 0x37};  // bt [bx], esi
          f.add(t);
        }
  rng& r = f.random();
  for (unsigned t = 0; t < 300; t++) {
    test_case k;
    k.ds = segment::data(0x1000, 0xFFFF);
    k.regs[REG_EBX] = r.value(32);
    k.regs[REG_ESI] = r.value(32);
    k.eflags = r.flags();
    k.code = std::vector<uint8_t>{0x67} + size_prefix(r.below(2) ? 16 : 32) +
             std::vector<uint8_t>{0x0F, uint8_t(0xA3 + r.below(4) * 8), 0x37};
    f.add_random(k);
  }
  f.run();
}

// BT changes CF alone, whatever the flags were.
TEST_F(bits, bit_tests_change_only_cf) {
  for (unsigned op = 0; op < 4; op++)
    for (uint32_t flags : {0u, 0x8D5u, 0x840u, 0x095u}) {
      cpu_state s = {{0, 0, 0, 0, 0, 0, 35, 0x8}, flags};
      bytes_t code = {0x0F, uint8_t(0xA3 + op * 8), 0xF7};  // bt edi, esi
      ASSERT_EQ(emu_run(code, s), -1);
      EXPECT_EQ(s.flags, (flags & ~EFLAGS_CF) | EFLAGS_CF) << hex_bytes(code);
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

// BSF, BSR and POPCNT over single bits, pairs and the edge values, register
// and memory sources, with the destination holding a value a zero source
// must keep.
test_case make_scan(uint8_t opcode, unsigned w, bool memory, uint32_t v, uint32_t flags) {
  using namespace oracle;
  test_case t = busy_registers(HOST64);
  t.eflags = flags;
  t.code = opcode == 0xB8 ? std::vector<uint8_t>{0xF3} : std::vector<uint8_t>{};
  t.code = t.code + size_prefix(w) + std::vector<uint8_t>{0x0F, opcode};
  t.e_operand(REG_ESI, REG_EDI, w, v, memory, OPERAND);
  return t;
}

TEST_F(bits_host, bit_scans_and_popcnt_match_the_host) {
  using namespace oracle;
  family f("BSF BSR POPCNT");
  for (uint8_t opcode : {0xBC, 0xBD, 0xB8})
    for (unsigned w : {16u, 32u}) {
      std::vector<uint32_t> vals = edge_values(w);
      for (unsigned n = 0; n < w; n++) vals.push_back(1u << n | (1u << n) >> 3);
      for (uint32_t v : vals)
        for (bool memory : {false, true})
          f.add(make_scan(opcode, w, memory, v, memory ? 0x8D5 & ~EFLAGS_ZF : 0));
    }
  rng& r = f.random();
  for (unsigned t = 0; t < 800; t++) {
    static const uint8_t ops[3] = {0xBC, 0xBD, 0xB8};
    unsigned w = r.below(2) ? 16 : 32;
    f.add_random(make_scan(ops[r.below(3)], w, r.below(2), r.value(w), r.flags()));
  }
  f.run();
}

// A zero source sets ZF and keeps the destination and the other flags.
TEST_F(bits, zero_source_keeps_the_destination) {
  for (uint8_t opcode : {0xBC, 0xBD})
    for (uint32_t flags : {0u, 0x895u}) {
      cpu_state s = {{0, 0, 0, 0, 0, 0, 0xDEADBEEF, 0}, flags};
      ASSERT_EQ(emu_run({0x0F, opcode, 0xF7}, s), -1);  // bsf/bsr esi, edi
      EXPECT_EQ(s.r[6], 0xDEADBEEFu);
      EXPECT_EQ(s.flags, flags | EFLAGS_ZF);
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
TEST_F(bits_host, setcc_matches_the_host) {
  using namespace oracle;
  family f("SETcc");
  for (unsigned c = 0; c < 16; c++)
    for (uint32_t image : flag_images()) {
      test_case t = busy_registers(HOST64);
      t.eflags = image;
      t.code = image & 1 ? std::vector<uint8_t>{0x0F, uint8_t(0x90 + c)} + mem_operand(0, OPERAND)
                         : std::vector<uint8_t>{0x0F, uint8_t(0x90 + c), modrm(3, 0, c & 7)};
      f.add(t);
    }
  rng& r = f.random();
  for (unsigned t = 0; t < 300; t++) {
    test_case k = busy_registers(HOST64);
    for (unsigned n = 0; n < 8; n++)
      if (n != REG_ESP) k.regs[n] = r.value(32);
    k.eflags = r.flags();
    unsigned c = r.below(16);
    k.code = r.below(2) ? std::vector<uint8_t>{0x0F, uint8_t(0x90 + c)} + mem_operand(r.below(8), OPERAND)
                        : std::vector<uint8_t>{0x0F, uint8_t(0x90 + c), modrm(3, r.below(8), r.below(8))};
    f.add_random(k);
  }
  f.run();
}

}  // namespace
