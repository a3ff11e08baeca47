// Random integer instructions against the host processor: opcodes of the
// integer set with random ModRM, SIB, displacement and immediate bytes and
// random prefixes (operand and address size, segment, LOCK), in 32-bit and
// 16-bit code at CPL 3, over 64 KB data, extra and stack segments with
// distinct bases. Decoded lengths, effective addresses and their default
// segments, the LOCK rule, privilege faults and the handlers' results all
// meet the host at once.
#include "oracle/oracle.h"

using namespace oracle;

namespace {

class integer_mix : public oracle_test {};

// An opcode of the mix: its bytes, which ModRM.reg values it takes (bit n
// for /n; 0 for no ModRM), where its ModRM may point, and its immediate.
// Invalid encodings are in where both vendors raise #UD (not C6/C7 /7,
// which are TSX, nor 8F /1-7, XOP on some processors, nor the other 0F C7
// forms).
enum imm_kind { NONE, IB, IZ, IW_IB };  // IZ: 16 or 32 bits by operand size
enum where { ANY, MEM_ONLY };
struct opcode_row {
  std::vector<uint8_t> op;
  uint8_t regs;
  where w;
  imm_kind imm;
};

std::vector<opcode_row> opcode_rows() {
  std::vector<opcode_row> rows;
  for (uint8_t base = 0; base < 0x40; base += 8)
    for (uint8_t n = 0; n < 4; n++) rows.push_back({{uint8_t(base + n)}, 0xFF, ANY, NONE});
  for (uint8_t base = 0; base < 0x40; base += 8) {
    rows.push_back({{uint8_t(base + 4)}, 0, ANY, IB});
    rows.push_back({{uint8_t(base + 5)}, 0, ANY, IZ});
  }
  const opcode_row more[] = {
      {{0x69}, 0xFF, ANY, IZ},
      {{0x6B}, 0xFF, ANY, IB},
      {{0x80}, 0xFF, ANY, IB},
      {{0x81}, 0xFF, ANY, IZ},
      {{0x82}, 0xFF, ANY, IB},
      {{0x83}, 0xFF, ANY, IB},
      {{0x84}, 0xFF, ANY, NONE},
      {{0x85}, 0xFF, ANY, NONE},
      {{0x86}, 0xFF, ANY, NONE},
      {{0x87}, 0xFF, ANY, NONE},
      {{0x88}, 0xFF, ANY, NONE},
      {{0x89}, 0xFF, ANY, NONE},
      {{0x8A}, 0xFF, ANY, NONE},
      {{0x8B}, 0xFF, ANY, NONE},
      {{0x8C}, 0x3F, ANY, NONE},
      {{0x8D}, 0xFF, ANY, NONE},
      {{0x8F}, 0x01, ANY, NONE},
      {{0xC0}, 0xFF, ANY, IB},
      {{0xC1}, 0xFF, ANY, IB},
      {{0xC6}, 0x7F, ANY, IB},
      {{0xC7}, 0x7F, ANY, IZ},
      {{0xD0}, 0xFF, ANY, NONE},
      {{0xD1}, 0xFF, ANY, NONE},
      {{0xD2}, 0xFF, ANY, NONE},
      {{0xD3}, 0xFF, ANY, NONE},
      {{0xF6}, 0x03, ANY, IB},
      {{0xF6}, 0xFC, ANY, NONE},
      {{0xF7}, 0x03, ANY, IZ},
      {{0xF7}, 0xFC, ANY, NONE},
      {{0xFE}, 0xFF, ANY, NONE},
      {{0xFF}, 0xC3, ANY, NONE},
      {{0x0F, 0xA3}, 0xFF, ANY, NONE},
      {{0x0F, 0xAB}, 0xFF, ANY, NONE},
      {{0x0F, 0xB3}, 0xFF, ANY, NONE},
      {{0x0F, 0xBB}, 0xFF, ANY, NONE},
      {{0x0F, 0xBA}, 0xFF, ANY, IB},
      {{0x0F, 0xA4}, 0xFF, ANY, IB},
      {{0x0F, 0xA5}, 0xFF, ANY, NONE},
      {{0x0F, 0xAC}, 0xFF, ANY, IB},
      {{0x0F, 0xAD}, 0xFF, ANY, NONE},
      {{0x0F, 0xAF}, 0xFF, ANY, NONE},
      {{0x0F, 0xB0}, 0xFF, ANY, NONE},
      {{0x0F, 0xB1}, 0xFF, ANY, NONE},
      {{0x0F, 0xB6}, 0xFF, ANY, NONE},
      {{0x0F, 0xB7}, 0xFF, ANY, NONE},
      {{0x0F, 0xBE}, 0xFF, ANY, NONE},
      {{0x0F, 0xBF}, 0xFF, ANY, NONE},
      {{0x0F, 0xBC}, 0xFF, ANY, NONE},
      {{0x0F, 0xBD}, 0xFF, ANY, NONE},
      {{0x0F, 0xC0}, 0xFF, ANY, NONE},
      {{0x0F, 0xC1}, 0xFF, ANY, NONE},
      {{0x0F, 0xC7}, 0x02, ANY, NONE},
      {{0xF3, 0x0F, 0xB8}, 0xFF, ANY, NONE},
      {{0x0F, 0x38, 0xF0}, 0xFF, MEM_ONLY, NONE},
      {{0x0F, 0x38, 0xF1}, 0xFF, MEM_ONLY, NONE},
      // without ModRM
      {{0x27}, 0, ANY, NONE},
      {{0x2F}, 0, ANY, NONE},
      {{0x37}, 0, ANY, NONE},
      {{0x3F}, 0, ANY, NONE},
      {{0x98}, 0, ANY, NONE},
      {{0x99}, 0, ANY, NONE},
      {{0x9C}, 0, ANY, NONE},
      {{0x9D}, 0, ANY, NONE},
      {{0x9E}, 0, ANY, NONE},
      {{0x9F}, 0, ANY, NONE},
      {{0xD4}, 0, ANY, IB},
      {{0xD5}, 0, ANY, IB},
      {{0xD6}, 0, ANY, NONE},
      {{0xD7}, 0, ANY, NONE},
      {{0x60}, 0, ANY, NONE},
      {{0x61}, 0, ANY, NONE},
      {{0x68}, 0, ANY, IZ},
      {{0x6A}, 0, ANY, IB},
      {{0xC8}, 0, ANY, IW_IB},
      {{0xC9}, 0, ANY, NONE},
      {{0xA0}, 0, ANY, NONE},
      {{0xA1}, 0, ANY, NONE},
      {{0xA2}, 0, ANY, NONE},
      {{0xA3}, 0, ANY, NONE},
  };
  rows.insert(rows.end(), std::begin(more), std::end(more));
  for (uint8_t r = 0; r < 8; r++) {
    rows.push_back({{uint8_t(0x40 + r)}, 0, ANY, NONE});
    rows.push_back({{uint8_t(0x48 + r)}, 0, ANY, NONE});
    rows.push_back({{uint8_t(0x50 + r)}, 0, ANY, NONE});
    rows.push_back({{uint8_t(0x58 + r)}, 0, ANY, NONE});
    rows.push_back({{uint8_t(0x90 + r)}, 0, ANY, NONE});
    rows.push_back({{uint8_t(0xB0 + r)}, 0, ANY, IB});
    rows.push_back({{uint8_t(0xB8 + r)}, 0, ANY, IZ});
  }
  for (uint8_t c = 0; c < 16; c++) {
    rows.push_back({{0x0F, uint8_t(0x40 + c)}, 0xFF, ANY, NONE});
    rows.push_back({{0x0F, uint8_t(0x90 + c)}, 0xFF, ANY, NONE});
  }
  // String instructions, each also repeated (REPNE and REP alike for the
  // ones without flags).
  for (uint8_t op : {0xA4, 0xA5, 0xA6, 0xA7, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF})
    for (const std::vector<uint8_t>& rep :
         {std::vector<uint8_t>{}, std::vector<uint8_t>{0xF3}, std::vector<uint8_t>{0xF2}})
      rows.push_back({rep + std::vector<uint8_t>{op}, 0, ANY, NONE});
  // The NOP forms and BSWAP.
  for (uint8_t op : {0x0D, 0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F})
    rows.push_back({{0x0F, op}, 0xFF, ANY, NONE});
  rows.push_back({{0xF3, 0x90}, 0, ANY, NONE});
  for (uint8_t r = 0; r < 8; r++) rows.push_back({{0x0F, uint8_t(0xC8 + r)}, 0, ANY, NONE});
  // POP ES, SS and DS of the selectors below; ARPL; at CPL 3 below IOPL,
  // CLI, STI and the port instructions raise #GP(0) (no port of the mix is
  // open).
  for (uint8_t op : {0x07, 0x17, 0x1F}) rows.push_back({{op}, 0, ANY, NONE});
  rows.push_back({{0x63}, 0xFF, ANY, NONE});
  // Segment loads of ES, SS and DS by MOV (not FS and GS: the helper's TLS),
  // LES, LDS and LSS; INT3 and ICEBP.
  rows.push_back({{0x8E}, 0x0D, ANY, NONE});
  for (const std::vector<uint8_t>& op :
       {std::vector<uint8_t>{0xC4}, std::vector<uint8_t>{0xC5}, std::vector<uint8_t>{0x0F, 0xB2}})
    rows.push_back({op, 0xFF, MEM_ONLY, NONE});
  rows.push_back({{0xCC}, 0, ANY, NONE});
  rows.push_back({{0xF1}, 0, ANY, NONE});
  for (uint8_t op : {0xFA, 0xFB, 0xEC, 0xED, 0xEE, 0xEF, 0x6C, 0x6D, 0x6E, 0x6F})
    rows.push_back({{op}, 0, ANY, NONE});
  for (uint8_t op : {0xE4, 0xE5, 0xE6, 0xE7}) rows.push_back({{op}, 0, ANY, IB});
  return rows;
}

// A value for a register: mostly small, so that addresses formed from it
// land inside the 64 KB segments.
uint32_t register_value(rng& r) {
  switch (r.below(4)) {
    case 0:
      return r.value(32);
    case 1:
      return r.value(16) | (r.value(32) & 0xFFFF0000);
    default:
      return r.below(0x4000);
  }
}

// Selectors for POP ES, SS and DS: null ones, the host's flat segments and
// the GS segment, the case's own, and LDT entries past the table.
std::vector<uint16_t> selectors(const wire_hello& h) {
  return {0x0000,
          0x0003,
          h.flat_ds,
          h.flat_cs,
          h.gs,
          ldt_selector(LDT_DS),
          ldt_selector(LDT_ES),
          ldt_selector(LDT_SS),
          ldt_selector(LDT_CS),
          ldt_selector(LDT_DS) & 0xFFFC,
          ldt_selector(5),
          ldt_selector(7)};
}

test_case make_mix(rng& r, const std::vector<opcode_row>& rows, const std::vector<uint16_t>& sels,
                   code_kind cs) {
  test_case k;
  k.cs = cs;
  bool code32 = cs != CODE_LDT16;
  k.ds = segment::data(0x0000, 0xFFFF);
  k.es = segment::data(0x1000, 0xFFFF);
  k.ss = segment::data(0x2000, 0xFFFF);
  if (code32) k.ss.big();
  for (unsigned n = 0; n < 8; n++) k.regs[n] = register_value(r);
  k.regs[REG_ESP] = (code32 ? 0 : r.value(32) & 0xFFFF0000) | (0x100 + r.below(0xFE00));
  k.eflags = r.flags() | (r.below(4) == 0 ? EFLAGS_DF : 0);

  const opcode_row& row = rows[r.below(uint32_t(rows.size()))];
  // A repeat count that ends inside the segments now and then.
  if (r.below(2)) k.regs[REG_ECX] = r.below(0x100);
  // What POP SS, DS and ES find on the stack, and the selector that far
  // pointers in memory hold; DX names a port.
  uint32_t sp = k.regs[REG_ESP] & 0xFFFF;
  k.poke(0x2000 + sp, sels[r.below(uint32_t(sels.size()))], 2);
  for (unsigned n = 0; n < 16; n++) {
    uint32_t off = r.below(0x4000);
    k.poke(off, uint32_t(sels[r.below(uint32_t(sels.size()))]) << 16 | r.value(16), 4);
  }
  if (row.op[0] >= 0xEC || (row.op[0] >= 0x6C && row.op[0] <= 0x6F)) k.regs[REG_EDX] = r.value(16);
  std::vector<uint8_t> code;
  static const uint8_t segs[4] = {0x26, 0x2E, 0x36, 0x3E};
  bool o_flip = r.below(3) == 0, a_flip = r.below(3) == 0;
  if (r.below(4) == 0) code.push_back(segs[r.below(4)]);
  if (o_flip) code.push_back(0x66);
  if (a_flip) code.push_back(0x67);
  if (r.below(16) == 0) code.push_back(0xF0);
  code = code + row.op;
  bool o32 = code32 != o_flip, a32 = code32 != a_flip;
  if (row.regs) {
    unsigned reg;
    do reg = r.below(8);
    while (!(row.regs >> reg & 1));
    unsigned mod = row.w == MEM_ONLY ? r.below(3) : r.below(4), rm = r.below(8);
    code.push_back(modrm(mod, reg, rm));
    if (mod != 3 && a32) {
      if (rm == 4) code.push_back(uint8_t(r.next()));
      if ((mod == 0 && rm == 5) || (mod == 0 && rm == 4 && (code.back() & 7) == 5) || mod == 2)
        code = code + imm(r.below(2) ? r.below(0x4000) : r.value(32), 4);
      if (mod == 1) code.push_back(uint8_t(r.next()));
    } else if (mod != 3) {
      if ((mod == 0 && rm == 6) || mod == 2) code = code + imm(r.value(16), 2);
      if (mod == 1) code.push_back(uint8_t(r.next()));
    }
  }
  if (row.op[0] >= 0xA0 && row.op[0] <= 0xA3) code = code + imm(r.value(16), a32 ? 4 : 2);
  if (row.imm == IB) code.push_back(uint8_t(r.value(8)));
  if (row.imm == IZ) code = code + imm(r.value(32), o32 ? 4 : 2);
  if (row.imm == IW_IB) code = code + imm(r.below(0x40), 2) + imm(r.below(4) ? r.below(4) : r.below(64), 1);
  k.code = code;
  return k;
}

TEST_F(integer_mix, random_instructions_match_the_host) {
  family f("integer instruction mix");
  const std::vector<opcode_row> rows = opcode_rows();
  const std::vector<uint16_t> sels = selectors(host);
  rng& r = f.random();
  for (unsigned t = 0; t < 6000; t++) f.add_random(make_mix(r, rows, sels, t & 1 ? CODE_LDT16 : CODE_LDT32));
  f.run();
}

// LES, LDS and BOUND with 16-bit addressing: an operand pair at the top of
// the 64 KB stack segment has its second half at offset 0, where the host
// reads it (and faults on the bad selector found there).
TEST_F(integer_mix, far_pointers_wrap_at_64_kb_with_16_bit_addressing) {
  family f("far pointers at the top of 64 KB");
  const std::vector<uint16_t> sels = selectors(host);
  for (bool o32 : {false, true})
    for (uint8_t op : {0xC4, 0xC5})
      for (uint16_t sel : {uint16_t(0x0000), uint16_t(0xBA5C), sels[5], sels[7]})
        for (uint32_t top : {0xFFFEu, 0xFFFCu}) {
          test_case k;
          k.cs = CODE_LDT16;
          k.ds = segment::data(0x0000, 0xFFFF);
          k.es = segment::data(0x1000, 0xFFFF);
          k.ss = segment::data(0x2000, 0xFFFF);
          k.regs[REG_ESP] = 0x800;
          k.regs[REG_EBP] = top;
          k.poke(0x2000 + top, 0x1234, 2);
          k.poke(0x2000, sel, 2);
          k.code.clear();
          if (o32) k.code.push_back(0x66);
          k.code = k.code + std::vector<uint8_t>{op, 0x5E, 0x00};  // [bp+0]
          f.add(k);
        }
  // BOUND's upper limit follows its lower one the same way.
  for (bool o32 : {false, true})
    for (uint32_t top : {0xFFFEu, 0xFFFCu})
      for (uint32_t index : {0u, 7u, 0xFFFFFFFAu}) {
        if (o32 && top == 0xFFFE) continue;  // its lower bound alone passes the limit
        test_case k;
        k.cs = CODE_LDT16;
        k.ds = segment::data(0x0000, 0xFFFF);
        k.es = segment::data(0x1000, 0xFFFF);
        k.ss = segment::data(0x2000, 0xFFFF);
        k.regs[REG_ESP] = 0x800;
        k.regs[REG_EBP] = top;
        k.regs[REG_EBX] = index;
        k.poke(0x2000 + top, uint32_t(-5), o32 ? 4 : 2);
        k.poke(0x2000, 5, o32 ? 4 : 2);
        k.code.clear();
        if (o32) k.code.push_back(0x66);
        k.code = k.code + std::vector<uint8_t>{0x62, 0x5E, 0x00};  // bound bx, [bp+0]
        f.add(k);
      }
  f.run();
}

}  // namespace
