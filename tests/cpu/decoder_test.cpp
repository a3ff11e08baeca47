// The decoder against objdump's instruction lengths, and the decoder's own
// edge cases.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "cpu/cpu.h"
#include "support/test_env.h"

namespace {

typedef std::vector<uint8_t> bytes_t;

void init_decoder() {
  the_cpu.isa_extensions_bitmask = 0xFFFFFFFF;
  init_FetchDecodeTables();
}

int decode(decoded_instr_t* i, const bytes_t& b, bool code32, unsigned available = 15) {
  bytes_t padded = b;
  padded.resize(32, 0x90);
  return fetchdecode(i, padded.data(), available, code32);
}

// ------------------------------------------------------------- the table

// Operand bytes after the opcode and ModRM: displacements and immediates.
const uint8_t filler[10] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x56, 0x77, 0x18, 0x29, 0x3A};

void add(std::vector<bytes_t>& out, const bytes_t& prefix, const bytes_t& opcode, int modrm,
         int sib = -1) {
  bytes_t b = prefix;
  b.insert(b.end(), opcode.begin(), opcode.end());
  if (modrm >= 0) b.push_back(uint8_t(modrm));
  if (sib >= 0) b.push_back(uint8_t(sib));
  b.insert(b.end(), filler, filler + sizeof(filler));
  out.push_back(b);
}

bool is_prefix(unsigned b) {
  return b == 0x26 || b == 0x2E || b == 0x36 || b == 0x3E || b == 0x64 || b == 0x65 ||
         b == 0x66 || b == 0x67 || b == 0xF0 || b == 0xF2 || b == 0xF3;
}

// Every one-, two- and three-byte opcode.
std::vector<bytes_t> all_opcodes() {
  std::vector<bytes_t> ops;
  for (unsigned b = 0; b < 256; b++)
    if (!is_prefix(b) && b != 0x0F) ops.push_back({uint8_t(b)});
  for (unsigned b = 0; b < 256; b++)
    if (b != 0x38 && b != 0x3A) ops.push_back({0x0F, uint8_t(b)});
  for (unsigned b = 0; b < 256; b++) ops.push_back({0x0F, 0x38, uint8_t(b)});
  for (unsigned b = 0; b < 256; b++) ops.push_back({0x0F, 0x3A, uint8_t(b)});
  return ops;
}

std::vector<bytes_t> encoding_table() {
  std::vector<bytes_t> out;
  std::vector<bytes_t> ops = all_opcodes();
  // Every opcode with every register-form ModRM and the three memory forms
  // of each ModRM.reg.
  // (all 64 register forms where ModRM.rm selects too: D8-DF, 0F 01).
  for (const bytes_t& op : ops) {
    add(out, {}, op, -1);
    bool rm_selects = (op.size() == 1 && op[0] >= 0xD8 && op[0] <= 0xDF) ||
                      (op.size() == 2 && op[1] == 0x01);
    for (unsigned m = 0xC0; m < 0x100; m++)
      if (rm_selects || (m & 7) == 1) add(out, {}, op, int(m));
    for (unsigned reg = 0; reg < 8; reg++)
      for (unsigned mod = 0; mod < 3; mod++) add(out, {}, op, int(mod << 6 | reg << 3));
  }
  // Prefixes, alone and combined, in front of each opcode.
  const bytes_t prefixes[] = {{0x66}, {0x67}, {0xF2}, {0xF3}, {0xF0},       {0x26},
                              {0x64}, {0x66, 0xF3}, {0xF3, 0x66}, {0xF2, 0x66}, {0x66, 0x67},
                              {0x2E, 0x3E, 0x36}, {0x66, 0x66}};
  for (const bytes_t& p : prefixes)
    for (const bytes_t& op : ops) {
      add(out, p, op, -1);
      add(out, p, op, 0xC1);
      add(out, p, op, 0x00);
      add(out, p, op, 0x86);
    }
  // Every addressing form: all ModRM bytes, and all SIB bytes of each mod.
  for (const bytes_t& p : {bytes_t{}, bytes_t{0x67}}) {
    for (unsigned m = 0; m < 256; m++) add(out, p, {0x8B}, int(m));
    for (unsigned mod = 0; mod < 3; mod++)
      for (unsigned sib = 0; sib < 256; sib++) add(out, p, {0x8B}, int(mod << 6 | 4), int(sib));
  }
  // Long prefix runs up to the 15-byte limit.
  for (unsigned n = 1; n <= 14; n++) {
    bytes_t b(n, 0x2E);
    b.push_back(0x90);
    out.push_back(b);
  }
  return out;
}

// -------------------------------------------------------------- objdump

// A line of prefixes that objdump did not fold into the next instruction.
bool is_prefix_line(const std::string& t) {
  static const char* const names[] = {"es", "cs", "ss", "ds", "fs", "gs", "data16", "data32",
                                      "addr16", "addr32", "lock", "rep", "repz", "repnz"};
  std::istringstream words(t);
  std::string w;
  bool any = false;
  while (words >> w) {
    bool known = false;
    for (const char* n : names) known = known || w == n;
    if (!known) return false;
    any = true;
  }
  return any;
}

struct objdump_line {
  unsigned len;
  std::string text;
};

// objdump's lines at each 32-byte slot of the encodings, laid out with NOP
// padding so that every slot starts on an instruction boundary. Only the
// lines before the first NOP of a slot are kept.
bool run_objdump(const std::vector<bytes_t>& encs, bool code32,
                 std::vector<std::vector<objdump_line>>* slots) {
  temp_dir dir;
  std::string image;
  for (const bytes_t& e : encs) {
    std::string slot(32, char(0x90));
    for (size_t n = 0; n < e.size() && n < 15; n++) slot[n] = char(e[n]);
    image += slot;
  }
  write_file(dir.file("code.bin"), image);
  std::string out, err;
  int rc = run_program({"objdump", "-D", "-b", "binary", "-m", code32 ? "i386" : "i8086",
                        "--insn-width=16", dir.file("code.bin")},
                       &out, &err);
  if (rc != 0) return false;
  slots->assign(encs.size(), {});
  size_t pos = 0;
  while (pos < out.size()) {
    size_t end = out.find('\n', pos);
    if (end == std::string::npos) end = out.size();
    const char* line = out.c_str() + pos;
    size_t line_len = end - pos;
    pos = end + 1;
    char* after;
    unsigned long addr = std::strtoul(line, &after, 16);
    if (after == line || *after != ':' || addr / 32 >= slots->size()) continue;
    std::vector<objdump_line>& slot = (*slots)[addr / 32];
    if (!slot.empty() && !is_prefix_line(slot.back().text)) continue;
    const char* tab1 = static_cast<const char*>(std::memchr(line, '\t', line_len));
    if (!tab1) continue;
    const char* stop = line + line_len;
    const char* tab2 = static_cast<const char*>(std::memchr(tab1 + 1, '\t', size_t(stop - tab1 - 1)));
    unsigned count = 0;
    for (const char* p = tab1 + 1; p + 1 < (tab2 ? tab2 : stop); p++)
      if (std::isxdigit(uint8_t(p[0])) && std::isxdigit(uint8_t(p[1]))) {
        count++;
        p += 2;
      }
    slot.push_back({count, tab2 ? std::string(tab2 + 1, stop) : std::string()});
  }
  return true;
}

// Encodings that the length comparison leaves out, with the reason.
const char* excluded(const bytes_t& e, const std::string& text) {
  if (text.find("(bad)") != std::string::npos || text.find(".byte") != std::string::npos)
    return "invalid for objdump";
  size_t n = 0;
  while (n < e.size() && is_prefix(e[n])) n++;
  if (n + 1 < e.size()) {
    unsigned op = e[n], next = e[n + 1];
    if ((op == 0xC4 || op == 0xC5 || op == 0x62) && next >= 0xC0) return "VEX or EVEX";
    if (op == 0x8F && (next & 0x38) != 0) return "XOP";
  }
  // Extensions of other vendors or of later processors with operand bytes
  // of their own: SSE4a, TSX, UD0 with ModRM, the 386 test registers (which
  // objdump reads with mod forced to 3).
  static const char* const words[] = {"extrq", "insertq", "xabort", "xbegin", "ud0", "%tr"};
  // VIA PadLock (0F A6, 0F A7), which other processors do not decode.
  if (n + 1 < e.size() && e[n] == 0x0F && (e[n + 1] == 0xA6 || e[n + 1] == 0xA7)) return "PadLock";
  // objdump folds FWAIT into the x87 instruction that follows it.
  if (n < e.size() && e[n] == 0x9B && text.find("fwait") == std::string::npos) return "FWAIT folded";
  for (const char* w : words)
    if (text.find(w) != std::string::npos) return w;
  return nullptr;
}

std::string hex_bytes(const bytes_t& b, unsigned n) {
  std::string s;
  char buf[4];
  for (unsigned k = 0; k < n && k < b.size(); k++) {
    std::snprintf(buf, sizeof(buf), "%02x ", b[k]);
    s += buf;
  }
  return s;
}

TEST(DecoderTest, LengthsMatchObjdump) {
#ifdef _WIN32
  GTEST_SKIP() << "objdump is a tool of the Linux build";
#endif
  init_decoder();
  std::vector<bytes_t> encs = encoding_table();
  for (bool code32 : {true, false}) {
    std::vector<std::vector<objdump_line>> slots;
    ASSERT_TRUE(run_objdump(encs, code32, &slots)) << "objdump failed";
    unsigned compared = 0, mismatches = 0;
    std::string report;
    for (size_t k = 0; k < encs.size(); k++) {
      ASSERT_FALSE(slots[k].empty()) << "slot " << k << " is not an instruction boundary";
      unsigned len = 0;
      std::string text;
      for (const objdump_line& l : slots[k]) {
        len += l.len;
        text = l.text;
      }
      const bytes_t& e = encs[k];
      if (excluded(e, text) || len > 15) continue;
      decoded_instr_t i;
      int r = decode(&i, e, code32);
      compared++;
      if (r >= 0 && i.ilen == len) continue;
      if (++mismatches <= 40)
        report += hex_bytes(e, len > 1 ? len : 1) + "-> objdump " + std::to_string(len) + " '" + text +
                  "', decoder " + (r < 0 ? std::string("incomplete") : std::to_string(i.ilen)) + "\n";
    }
    EXPECT_EQ(mismatches, 0u) << (code32 ? "32-bit" : "16-bit") << " code, " << compared
                              << " compared:\n"
                              << report;
    EXPECT_GT(compared, encs.size() / 3);
  }
}

// ----------------------------------------------------------- edge cases

TEST(DecoderTest, EdgeCases) {
  init_decoder();
  decoded_instr_t i;
  // Operand size: 66 66 in 32-bit code stays 16-bit; 66 in 16-bit code is 32-bit.
  ASSERT_EQ(decode(&i, {0x66, 0x66, 0x8B, 0xC1}, true), 0);
  EXPECT_EQ(i.mode_bits & MODE_OS32, 0);
  EXPECT_EQ(i.handler_index, HI_MOV_GwRw);
  ASSERT_EQ(decode(&i, {0x66, 0x8B, 0xC1}, false), 0);
  EXPECT_EQ(i.handler_index, HI_MOV_GdRd);
  // F3 picks the SSE prefix column wherever it stands; 66 alone does not.
  for (const bytes_t& b : {bytes_t{0x66, 0xF3, 0x0F, 0xB8, 0xC1}, bytes_t{0xF3, 0x66, 0x0F, 0xB8, 0xC1}}) {
    decode(&i, b, true);
    EXPECT_EQ(i.handler_index, HI_POPCNT_GwEw) << hex_bytes(b, 5);
  }
  decode(&i, {0x66, 0x0F, 0xB8, 0xC1}, true);
  EXPECT_EQ(i.handler_index, 0);
  // The last segment override wins.
  decode(&i, {0x26, 0x3E, 0x8B, 0x07}, true);
  EXPECT_EQ(i.seg, SEG_DS);
  // MOV from CR0 is a register form whatever its mod.
  for (uint8_t m : {uint8_t(0xC0), uint8_t(0x00)}) {
    decode(&i, {0x0F, 0x20, m}, true);
    EXPECT_EQ(i.ilen, 3);
    EXPECT_TRUE(i.mode_bits & MODE_REG_FORM);
    EXPECT_EQ(i.rm, 0);
    EXPECT_EQ(i.handler_index, HI_MOV_RdCd);
  }
  // SIB without index, base ESP: SS.
  decode(&i, {0x8B, 0x04, 0x24}, true);
  EXPECT_EQ(i.seg, SEG_SS);
  EXPECT_EQ(i.base_reg, REG_ESP);
  EXPECT_EQ(i.index_reg, REG_NIL);
  EXPECT_EQ(i.resolve_ea.kind, ea_form_t::EA32);
  // Effective addresses: a scaled index, then a form without SIB decoded
  // into the same record (no scale left over), then 16-bit wrap-around.
  the_cpu.gpr[REG_EAX] = 0x1000;
  the_cpu.gpr[REG_EBX] = 0x20;
  the_cpu.gpr[REG_ESI] = 0xFFFF;
  decode(&i, {0x8B, 0x4C, 0xD8, 0x08}, true);  // mov ecx, [eax+ebx*8+8]
  EXPECT_EQ(i.resolve_ea(&i), 0x1108u);
  decode(&i, {0x8B, 0x48, 0x08}, true);  // mov ecx, [eax+8]
  EXPECT_EQ(i.resolve_ea(&i), 0x1008u);
  decode(&i, {0x8B, 0x48, 0x02}, false);  // mov cx, [bx+si+2]
  EXPECT_EQ(i.resolve_ea(&i), 0x21u);
  decode(&i, {0x8B, 0xC8}, true);
  EXPECT_FALSE(i.resolve_ea);
  // Both absolute forms use DS and no base.
  for (const bytes_t& b : {bytes_t{0x8B, 0x05, 0x78, 0x56, 0x34, 0x12}, bytes_t{0x8B, 0x04, 0x25, 0x78, 0x56, 0x34, 0x12}}) {
    decode(&i, b, true);
    EXPECT_EQ(i.seg, SEG_DS);
    EXPECT_EQ(i.base_reg, REG_NIL);
    EXPECT_EQ(i.disp, 0x12345678u);
  }
  // 16-bit addressing: [BP+disp8] in SS, the displacement sign-extended to 16 bits.
  decode(&i, {0x8B, 0x46, 0xF0}, false);
  EXPECT_EQ(i.seg, SEG_SS);
  EXPECT_EQ(i.base_reg, REG_EBP);
  EXPECT_EQ(i.disp, 0xFFF0u);
  EXPECT_EQ(i.resolve_ea.kind, ea_form_t::EA16);
  // LOCK only on lockable memory forms.
  decode(&i, {0xF0, 0x01, 0xC0}, true);
  EXPECT_EQ(i.handler_index, 0);
  decode(&i, {0xF0, 0x01, 0x00}, true);
  EXPECT_EQ(i.handler_index, HI_ADD_MdGd);
  // 15 prefixes and an opcode do not fit.
  bytes_t sixteen(15, 0x2E);
  sixteen.push_back(0x90);
  EXPECT_EQ(decode(&i, sixteen, true), -1);
  // Short jumps sign-extend to 32 bits in both sizes; 6A to the operand size.
  decode(&i, {0xEB, 0xFE}, false);
  EXPECT_EQ(i.imm, 0xFFFFFFFEu);
  decode(&i, {0x6A, 0xFF}, false);
  EXPECT_EQ(i.imm, 0x0000FFFFu);
  decode(&i, {0x6A, 0xFF}, true);
  EXPECT_EQ(i.imm, 0xFFFFFFFFu);
  // A0 with 67 in 32-bit code has a 2-byte offset.
  decode(&i, {0x67, 0xA0, 0x34, 0x12}, true);
  EXPECT_EQ(i.ilen, 4);
  EXPECT_EQ(i.imm, 0x1234u);
  // The exchanged E,G register form shares the G,E handler.
  decode(&i, {0x01, 0xC8}, true);  // add eax, ecx
  EXPECT_EQ(i.handler_index, HI_ADD_GdEd);
  EXPECT_EQ(i.nnn, REG_EAX);
  EXPECT_EQ(i.rm, REG_ECX);
  // Opcodes that take an immediate byte.
  for (const bytes_t& b : {bytes_t{0x0F, 0xA4, 0xC1, 4}, bytes_t{0x0F, 0xAC, 0xC1, 4}, bytes_t{0x0F, 0xBA, 0xE0, 4},
                           bytes_t{0x0F, 0xC2, 0xC1, 4}, bytes_t{0x0F, 0xC4, 0xC1, 4}, bytes_t{0x0F, 0xC5, 0xC1, 4},
                           bytes_t{0x0F, 0xC6, 0xC1, 4}}) {
    decode(&i, b, true);
    EXPECT_EQ(i.ilen, 4) << hex_bytes(b, 4);
    EXPECT_EQ(i.imm, 4u) << hex_bytes(b, 4);
  }
  // Ends of traces: unconditional transfers do, conditional branches do not.
  EXPECT_EQ(decode(&i, {0xE9, 0, 0, 0, 0}, true), 1);
  EXPECT_EQ(decode(&i, {0x75, 0x10}, true), 0);
  EXPECT_EQ(decode(&i, {0x0F, 0x0B}, true), 1);
}

// The fences and MOVNTI decode and follow their extensions.
TEST(DecoderTest, FencesAndMovntiFollowTheirExtensions) {
  struct {
    bytes_t b;
    uint16_t index;
    uint32_t mask;
  } rows[] = {{{0x0F, 0xAE, 0xF8}, HI_SFENCE, ISA_SSE},
              {{0x0F, 0xAE, 0xE8}, HI_LFENCE, ISA_SSE2},
              {{0x0F, 0xAE, 0xF0}, HI_MFENCE, ISA_SSE2},
              {{0x0F, 0xC3, 0x08}, HI_MOVNTI_MdGd, ISA_SSE2}};
  for (const auto& r : rows) {
    decoded_instr_t i;
    the_cpu.isa_extensions_bitmask = 0xF | r.mask;
    init_FetchDecodeTables();
    decode(&i, r.b, true);
    EXPECT_EQ(i.handler_index, r.index);
    EXPECT_NE(i.execute, handler_table[0].execute);
    the_cpu.isa_extensions_bitmask = 0xF;
    init_FetchDecodeTables();
    decode(&i, r.b, true);
    EXPECT_EQ(i.execute, handler_table[0].execute) << "offered without its extension";
  }
  // A second set-up with more extensions restores what the first disabled.
  the_cpu.isa_extensions_bitmask = 0xFFFFFFFF;
  init_FetchDecodeTables();
  EXPECT_NE(handler_table[HI_SFENCE].execute, handler_table[0].execute);
}

}  // namespace
