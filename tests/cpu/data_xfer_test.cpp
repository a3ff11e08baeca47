// Data movement: which bits of a register a move writes, sign and zero
// extension, LEA's address-size wrap, XCHG, BSWAP, MOVBE, the memory-offset
// forms, faults that leave the destination as it was, and all of them and
// CMOVcc against the host processor.
#include <vector>

#include "instr_fixture.h"
#include "oracle/oracle.h"

namespace {

// The first half feeds single encoded instructions to the emulated processor through run() and
// compares the registers, memory, EIP and fault number it leaves with values written out by hand.
// The second half builds test_case records, each a start state plus code bytes, gathers them in an
// oracle family and calls the family's run() last, so that the host supplies the expected results.
// Table rows begin with reset_cpu() and then set up their own state, which makes them independent
// of row order. Encodings that keep their meaning in 64-bit mode go to HOST64, the remaining ones
// to HOST32.
typedef std::vector<uint8_t> bytes_t;

class data_xfer_test : public instr_fixture {};

// The registers before every row: EAX 11223344, ECX 55667788, EDX
// 99AABBCC, EBX DDEEFF00, ESI 0000F000 (SP and the others 0).
const uint32_t start_regs[8] = {0x11223344, 0x55667788, 0x99AABBCC, 0xDDEEFF00, 0x8000, 0, 0x0000F000, 0};

TEST_F(data_xfer_test, RegisterFormsWriteOnlyTheirWidth) {
  struct case_t {
    const char* name;
    bool code32;
    bytes_t bytes;
    unsigned reg;  // the one register that changes (or none: 8)
    uint32_t value;
  };
  // Values are whole 32-bit registers, so a move that disturbs bits outside its width shows up.
  // Address size and operand size act separately: [bx+si+10] is FF00 + F000 + 10 = 1EF10, cut to
  // EF10 before it is written to AX or zero-extended into EAX, while [esi+ebx+10] keeps the carry
  // and gives DDEFEF10. The architecture leaves a 16-bit BSWAP undefined; the row here pins it to
  // a zero low word.
  const case_t cases[] = {
      {"mov ah, imm", false, {0xB4, 0x12}, REG_EAX, 0x11221244},
      {"mov ah, imm (C6)", false, {0xC6, 0xC4, 0x12}, REG_EAX, 0x11221244},
      {"mov bh, imm", false, {0xB7, 0x12}, REG_EBX, 0xDDEE1200},
      {"mov cl, imm", false, {0xB1, 0x12}, REG_ECX, 0x55667712},
      {"mov ax, imm", false, {0xB8, 0x34, 0x12}, REG_EAX, 0x11221234},
      {"mov eax, imm", false, {0x66, 0xB8, 0x78, 0x56, 0x34, 0x12}, REG_EAX, 0x12345678},
      {"mov cl, dh (88)", false, {0x88, 0xF1}, REG_ECX, 0x556677BB},
      {"mov cl, dh (8A)", false, {0x8A, 0xCE}, REG_ECX, 0x556677BB},
      {"mov ax, bx (89)", false, {0x89, 0xD8}, REG_EAX, 0x1122FF00},
      {"mov eax, ebx (8B)", false, {0x66, 0x8B, 0xC3}, REG_EAX, 0xDDEEFF00},
      {"movzx ax, dh", false, {0x0F, 0xB6, 0xC6}, REG_EAX, 0x112200BB},
      {"movzx eax, dh", false, {0x66, 0x0F, 0xB6, 0xC6}, REG_EAX, 0x000000BB},
      {"movzx eax, dx", false, {0x66, 0x0F, 0xB7, 0xC2}, REG_EAX, 0x0000BBCC},
      {"movzx ax, dx", false, {0x0F, 0xB7, 0xC2}, REG_EAX, 0x1122BBCC},
      {"movsx ax, cl", false, {0x0F, 0xBE, 0xC1}, REG_EAX, 0x1122FF88},
      {"movsx eax, cl", false, {0x66, 0x0F, 0xBE, 0xC1}, REG_EAX, 0xFFFFFF88},
      {"movsx eax, ah", false, {0x66, 0x0F, 0xBE, 0xC4}, REG_EAX, 0x00000033},
      {"movsx eax, dx", false, {0x66, 0x0F, 0xBF, 0xC2}, REG_EAX, 0xFFFFBBCC},
      {"movsx ax, dx", false, {0x0F, 0xBF, 0xC2}, REG_EAX, 0x1122BBCC},
      {"lea ax, [bx+si+10]", false, {0x8D, 0x40, 0x10}, REG_EAX, 0x1122EF10},
      {"lea eax, [bx+si+10]", false, {0x66, 0x8D, 0x40, 0x10}, REG_EAX, 0x0000EF10},
      {"lea eax, [esi+ebx+10]", false, {0x66, 0x67, 0x8D, 0x44, 0x1E, 0x10}, REG_EAX, 0xDDEFEF10},
      {"lea ax, [esi+ebx+10]", false, {0x67, 0x8D, 0x44, 0x1E, 0x10}, REG_EAX, 0x1122EF10},
      {"lea eax, [ebx*4] in 32-bit code", true, {0x8D, 0x04, 0x9D, 0, 0, 0, 0}, REG_EAX, 0x77BBFC00},
      {"lea eax, [bx+si+10] in 32-bit code", true, {0x67, 0x8D, 0x40, 0x10}, REG_EAX, 0x0000EF10},
      {"bswap ebx", false, {0x66, 0x0F, 0xCB}, REG_EBX, 0x00FFEEDD},
      {"bswap bx", false, {0x0F, 0xCB}, REG_EBX, 0xDDEE0000},
      {"movbe ax, bx", false, {0x0F, 0x38, 0xF0, 0xC3}, REG_EAX, 0x112200FF},
      {"movbe bx, ax", false, {0x0F, 0x38, 0xF1, 0xC3}, REG_EBX, 0xDDEE4433},
      {"movbe eax, ebx in 32-bit code", true, {0x0F, 0x38, 0xF0, 0xC3}, REG_EAX, 0x00FFEEDD},
      {"movbe ebx, eax in 32-bit code", true, {0x0F, 0x38, 0xF1, 0xC3}, REG_EBX, 0x44332211},
      {"xchg al, al", false, {0x86, 0xC0}, 8, 0},
      {"xchg eax, eax (87)", false, {0x66, 0x87, 0xC0}, 8, 0},
      {"nop", false, {0x90}, 8, 0},
      {"o32 nop", false, {0x66, 0x90}, 8, 0},
  };
  for (const case_t& k : cases) {
    reset_cpu();
    // A big CS makes 32-bit operands and addresses the default, so the same bytes need no 66 or 67
    // prefix and a 67 prefix now selects 16-bit addressing.
    if (k.code32) set_big_segment(SEG_CS, true);
    for (unsigned r = 0; r < 8; r++) reg(r) = start_regs[r];
    ASSERT_EQ(run(k.bytes), NO_FAULT) << k.name;
    // The number 8 matches no index, so in the XCHG-with-itself and NOP rows all eight registers
    // must keep their start values and the row's value field is not used.
    for (unsigned r = 0; r < 8; r++)
      EXPECT_EQ(reg(r), r == k.reg ? k.value : start_regs[r]) << k.name << ", register " << r;
    // EIP has to stand just past the instruction, counted from the start offset 0100. The length
    // comes from last_ilen, not from the size of the row's byte list.
    EXPECT_EQ(eip(), 0x0100 + last_ilen) << k.name;
  }
}

// Exchanges write both registers; byte forms reach the high bytes.
TEST_F(data_xfer_test, ExchangesSwapBothOperands) {
  struct case_t {
    const char* name;
    bytes_t bytes;
    uint32_t eax, ebx;
  };
  // In the byte forms, register numbers 4 to 7 name AH, CH, DH and BH. ModRM C7 is therefore AL
  // with BH: 44 and FF change places, giving 112233FF and DDEE4400.
  const case_t cases[] = {
      {"xchg al, ah", {0x86, 0xE0}, 0x11224433, 0xDDEEFF00},
      {"xchg bh, al", {0x86, 0xC7}, 0x112233FF, 0xDDEE4400},
      {"xchg bx, ax (93)", {0x93}, 0x1122FF00, 0xDDEE3344},
      {"xchg ebx, eax (93)", {0x66, 0x93}, 0xDDEEFF00, 0x11223344},
      {"xchg ax, bx (87)", {0x87, 0xC3}, 0x1122FF00, 0xDDEE3344},
      {"xchg eax, ebx (87)", {0x66, 0x87, 0xD8}, 0xDDEEFF00, 0x11223344},
  };
  for (const case_t& k : cases) {
    reset_cpu();
    for (unsigned r = 0; r < 8; r++) reg(r) = start_regs[r];
    ASSERT_EQ(run(k.bytes), NO_FAULT) << k.name;
    EXPECT_EQ(reg(REG_EAX), k.eax) << k.name;
    EXPECT_EQ(reg(REG_EBX), k.ebx) << k.name;
  }
}

// Memory forms: DS:0010 holds 80 90 A0 B0 C0, ES:0010 holds 11 22 33 44; BX
// is 0010.
TEST_F(data_xfer_test, MemoryForms) {
  struct case_t {
    const char* name;
    bool code32;
    bytes_t bytes;
    uint32_t eax;       // EAX afterwards (starts 11223344)
    uint32_t ds_dword;  // the dword at DS:0010 afterwards
  };
  // The bytes 80 90 A0 B0 read as a little-endian dword. A word load sees 9080 and a byte load 80,
  // and MOVBE turns the word into 8090.
  const uint32_t mem = 0xB0A09080;
  const case_t cases[] = {
      {"mov al, [moffs]", false, {0xA0, 0x10, 0x00}, 0x11223380, mem},
      {"mov ax, [moffs]", false, {0xA1, 0x10, 0x00}, 0x11229080, mem},
      {"mov eax, [moffs]", false, {0x66, 0xA1, 0x10, 0x00}, mem, mem},
      {"mov eax, [es:moffs]", false, {0x26, 0x66, 0xA1, 0x10, 0x00}, 0x44332211, mem},
      {"a32 mov eax, [moffs32]", false, {0x67, 0x66, 0xA1, 0x10, 0x00, 0x00, 0x00}, mem, mem},
      // A 16-bit offset in 32-bit code; the next bytes are another instruction.
      {"a16 mov eax, [moffs16] in 32-bit code", true, {0x67, 0xA1, 0x10, 0x00, 0xFF, 0xFF}, mem, mem},
      {"mov [moffs], al", false, {0xA2, 0x10, 0x00}, 0x11223344, 0xB0A09044},
      {"mov [moffs], ax", false, {0xA3, 0x10, 0x00}, 0x11223344, 0xB0A03344},
      {"mov [moffs], eax", false, {0x66, 0xA3, 0x10, 0x00}, 0x11223344, 0x11223344},
      {"mov ah, [bx]", false, {0x8A, 0x27}, 0x11228044, mem},
      {"mov [bx], ah", false, {0x88, 0x27}, 0x11223344, 0xB0A09033},
      {"mov [bx], word imm", false, {0xC7, 0x07, 0x34, 0x12}, 0x11223344, 0xB0A01234},
      {"mov [bx], dword imm", false, {0x66, 0xC7, 0x07, 0x78, 0x56, 0x34, 0x12}, 0x11223344, 0x12345678},
      {"mov [bx], byte imm", false, {0xC6, 0x07, 0x7F}, 0x11223344, 0xB0A0907F},
      {"movzx eax, word [bx]", false, {0x66, 0x0F, 0xB7, 0x07}, 0x00009080, mem},
      {"movzx eax, byte [bx]", false, {0x66, 0x0F, 0xB6, 0x07}, 0x00000080, mem},
      {"movsx eax, byte [bx]", false, {0x66, 0x0F, 0xBE, 0x07}, 0xFFFFFF80, mem},
      {"movsx eax, word [bx]", false, {0x66, 0x0F, 0xBF, 0x07}, 0xFFFF9080, mem},
      {"movsx ax, byte [bx]", false, {0x0F, 0xBE, 0x07}, 0x1122FF80, mem},
      {"xchg [bx], al", false, {0x86, 0x07}, 0x11223380, 0xB0A09044},
      {"xchg [bx], ax", false, {0x87, 0x07}, 0x11229080, 0xB0A03344},
      {"xchg [bx], eax", false, {0x66, 0x87, 0x07}, mem, 0x11223344},
      {"movbe ax, [bx]", false, {0x0F, 0x38, 0xF0, 0x07}, 0x11228090, mem},
      {"movbe [bx], ax", false, {0x0F, 0x38, 0xF1, 0x07}, 0x11223344, 0xB0A04433},
      {"movbe eax, [ebx] in 32-bit code", true, {0x0F, 0x38, 0xF0, 0x03}, 0x8090A0B0, mem},
      {"movbe [ebx], eax in 32-bit code", true, {0x0F, 0x38, 0xF1, 0x03}, 0x11223344, 0x44332211},
      {"cmovz ax, [bx] (false)", false, {0x0F, 0x44, 0x07}, 0x11223344, mem},
      {"cmovnz ax, [bx] (true)", false, {0x0F, 0x45, 0x07}, 0x11229080, mem},
  };
  for (const case_t& k : cases) {
    reset_cpu();
    if (k.code32) set_big_segment(SEG_CS, true);
    reg(REG_EAX) = 0x11223344;
    // The upper half is zero, so [bx] in the 16-bit rows and [ebx] in the 32-bit rows reach the
    // same bytes.
    reg(REG_EBX) = 0x0010;
    // ZF must be clear for the two CMOV rows: cmovz then keeps 11223344, and cmovnz loads 9080
    // into AX.
    set_lazy_flags(0);
    // Memory is filled again for each row because the store and exchange rows overwrite it.
    write32(lin(SEG_DS, 0x10), mem);
    // A guard byte right behind the dword; it is read back below to catch a store wider than four
    // bytes.
    write8(lin(SEG_DS, 0x14), 0xC0);
    // ES holds different bytes from DS at the same offset, so a lost override would load B0A09080
    // instead of 44332211.
    write32(lin(SEG_ES, 0x10), 0x44332211);
    ASSERT_EQ(run(k.bytes), NO_FAULT) << k.name;
    EXPECT_EQ(reg(REG_EAX), k.eax) << k.name;
    // Checked for loads too, where the dword must still be the starting one.
    EXPECT_EQ(read32(lin(SEG_DS, 0x10)), k.ds_dword) << k.name;
    EXPECT_EQ(read8(lin(SEG_DS, 0x14)), 0xC0) << k.name;
  }
}

// A memory operand beyond the DS limit faults before anything is written,
// and CMOVcc reads its operand even when the condition is false.
TEST_F(data_xfer_test, FaultingOperandsChangeNothing) {
  struct case_t {
    const char* name;
    bytes_t bytes;
  };
  const case_t cases[] = {
      {"mov ax, [bx]", {0x8B, 0x07}},
      {"mov eax, [bx]", {0x66, 0x8B, 0x07}},
      {"movzx eax, word [bx]", {0x66, 0x0F, 0xB7, 0x07}},
      {"movsx eax, byte [bx]", {0x66, 0x0F, 0xBE, 0x07}},
      {"mov eax, [moffs]", {0x66, 0xA1, 0x00, 0x10}},
      {"mov [bx], eax", {0x66, 0x89, 0x07}},
      {"xchg [bx], ax", {0x87, 0x07}},
      {"xchg [bx], eax", {0x66, 0x87, 0x07}},
      {"cmovz ax, [bx] (false)", {0x0F, 0x44, 0x07}},
      {"cmovz eax, [bx] (false)", {0x66, 0x0F, 0x44, 0x07}},
      {"movbe ax, [bx]", {0x0F, 0x38, 0xF0, 0x07}},
  };
  for (const case_t& k : cases) {
    reset_cpu();
    // The last valid offset is 0FFF, so the operand at 1000 misses the segment by a single byte,
    // whatever its width.
    set_limit(SEG_DS, 0x0FFF);
    reg(REG_EAX) = 0x11223344;
    reg(REG_EBX) = 0x1000;
    // With ZF clear the cmovz rows have a false condition, yet they must fault like the others.
    set_lazy_flags(0);
    // A recognisable value behind the limit: a load that got past the check would leave part of
    // 55667788 in EAX, and a store would replace it.
    write32(lin(SEG_DS, 0x1000), 0x55667788);
    // Vector 13 is the general protection fault, which a limit violation through DS raises;
    // through SS it would be 12.
    EXPECT_EQ(run(k.bytes), 13) << k.name;
    // The exchange rows need this check together with the next one, since a half-finished XCHG
    // could have changed either the register or the memory.
    EXPECT_EQ(reg(REG_EAX), 0x11223344u) << k.name;
    EXPECT_EQ(read32(lin(SEG_DS, 0x1000)), 0x55667788u) << k.name;
    // EIP still points at the faulting instruction, as it must for a fault, so that the
    // instruction can be restarted.
    EXPECT_EQ(eip(), 0x0100u) << k.name;
  }
}

// MOVBE exists only when offered, and only without a 66 prefix: in 16-bit
// code the dword form cannot be reached.
TEST_F(data_xfer_test, MovbeNeedsItsExtensionAndNoOperandPrefix) {
  // Vector 6 is the invalid opcode fault. Without the 66 prefix these bytes are the "movbe ax, bx"
  // row of the register table.
  EXPECT_EQ(run({0x66, 0x0F, 0x38, 0xF0, 0xC3}), 6);
  // The mask has to change before init_FetchDecodeTables() runs, because the tables are built from
  // it; clearing the bit alone would not withdraw the instruction.
  the_cpu.isa_extensions_bitmask &= ~ISA_MOVBE;
  init_FetchDecodeTables();
  reset_cpu();
  EXPECT_EQ(run({0x0F, 0x38, 0xF0, 0xC3}), 6);
}

// ------------------------------------------------------ against the host

class data_xfer_host : public oracle::oracle_test {};

using oracle::family;
using oracle::test_case;

// Where the memory operand of the host cases lies. The C6 and C7 cases add the register number to
// it, so they also store to odd addresses.
constexpr uint32_t OPERAND = 0x300;

// A move of the table below: opcode bytes (after the size prefix) taking a
// ModRM byte with the G register ESI (or DH); on EDI (BH) or memory.
struct move_form {
  std::vector<uint8_t> opcode;
  unsigned width;  // of the operand size prefix choice: 16 or 32 (8: none)
  // Byte sources take BH as the register operand; wider ones take EDI.
  unsigned source_width;
  // LEA has no register form and the host refuses MOVBE with one, so both clear register_ok.
  bool memory_ok, register_ok;
};

// Builds one case with g in the G register and e as the other operand. The opcode must be in
// t.code before e_operand() is called, since the operand bytes follow it.
test_case make_move(const move_form& m, bool memory, uint32_t g, uint32_t e) {
  using namespace oracle;
  test_case t = busy_registers(HOST64);
  // 8D5 covers CF, PF, AF, ZF, SF and OF. Moves must leave them alone, so they start from a mix
  // that changes with the operands: g 11223344 with e 0 gives 044, which is ZF and PF.
  t.eflags = (g ^ e) & 0x8D5;
  unsigned sw = m.source_width;
  // Without a REX prefix, numbers 6 and 7 in a byte operand mean DH and BH; in wider operands they
  // mean ESI and EDI.
  unsigned greg = m.width == 8 ? 6 : REG_ESI, ereg = sw == 8 ? 7 : REG_EDI;
  // Word moves also get a full 32-bit register, so that its upper half has known contents to be
  // kept.
  t.set(greg, m.width == 8 ? 8 : 32, g);
  t.code = size_prefix(m.width) + m.opcode;
  t.e_operand(greg, ereg, 32, e, memory, OPERAND);
  return t;
}

TEST_F(data_xfer_host, moves_match_the_host) {
  using namespace oracle;
  // An opcode stands here once for each operand size, because the size is carried by the prefix
  // and not by the opcode.
  const move_form forms[] = {
      {{0x88}, 8, 8, true, true},
      {{0x8A}, 8, 8, true, true},
      {{0x89}, 16, 16, true, true},
      {{0x8B}, 16, 16, true, true},
      {{0x89}, 32, 32, true, true},
      {{0x8B}, 32, 32, true, true},
      {{0x0F, 0xB6}, 16, 8, true, true},
      {{0x0F, 0xB6}, 32, 8, true, true},
      {{0x0F, 0xB7}, 32, 16, true, true},
      {{0x0F, 0xB7}, 16, 16, true, true},
      {{0x0F, 0xBE}, 16, 8, true, true},
      {{0x0F, 0xBE}, 32, 8, true, true},
      {{0x0F, 0xBF}, 32, 16, true, true},
      {{0x0F, 0xBF}, 16, 16, true, true},
      {{0x86}, 8, 8, true, true},
      {{0x87}, 16, 16, true, true},
      {{0x87}, 32, 32, true, true},
      {{0x8D}, 16, 16, true, false},
      {{0x8D}, 32, 32, true, false},
      {{0x0F, 0x38, 0xF0}, 32, 32, true, false},
      {{0x0F, 0x38, 0xF1}, 32, 32, true, false},
  };
  family f("MOV MOVZX MOVSX XCHG LEA MOVBE");
  for (const move_form& m : forms)
    for (uint32_t g : {0x11223344u, 0x80808080u, 0x7F7F7F7Fu})
      for (uint32_t e : edge_values(32))
        for (bool memory : {false, true})
          if (memory ? m.memory_ok : m.register_ok) f.add(make_move(m, memory, g, e));
  // Immediates: B0-BF, C6/C7 to a register and to memory.
  for (uint32_t v : edge_values(32))
    for (unsigned r = 0; r < 8; r++) {
      // Number 4 would load or exchange the stack pointer. Skipping it also leaves out AH, which
      // has that number in the byte form.
      if (r == REG_ESP) continue;
      test_case t = busy_registers(HOST64);
      t.code = std::vector<uint8_t>{uint8_t(0xB0 + r)} + imm(v, 1);
      f.add(t);
      t.code = std::vector<uint8_t>{uint8_t(0xB8 + r)} + imm(v, 4);
      f.add(t);
      t.code = std::vector<uint8_t>{0x66, uint8_t(0xB8 + r)} + imm(v, 2);
      f.add(t);
      // C6 and C7 are moves only with 0 in the reg field of ModRM, hence the zero here and in the
      // memory operands below.
      t.code = std::vector<uint8_t>{0xC7, modrm(3, 0, r)} + imm(v, 4);
      f.add(t);
      t.code = std::vector<uint8_t>{0xC6} + mem_operand(0, OPERAND + r) + imm(v, 1);
      f.add(t);
      t.code = std::vector<uint8_t>{0x66, 0xC7} + mem_operand(0, OPERAND + r) + imm(v, 2);
      f.add(t);
      // xchg eax, r; bswap r
      t.code = {uint8_t(0x90 + r)};
      f.add(t);
      // Set only now, so that the cases above start with the busy value in the register and BSWAP
      // gets the edge value.
      t.regs[r] = v;
      t.code = {0x0F, uint8_t(0xC8 + r)};
      f.add(t);
      // The result of the 16-bit form is architecturally undefined, so this case holds the
      // emulation to what the host really does.
      t.code = {0x66, 0x0F, uint8_t(0xC8 + r)};
      f.add(t);
    }
  // LEA with every 32-bit addressing form that 64-bit mode shares.
  for (unsigned mod = 0; mod < 3; mod++)
    for (unsigned rm = 0; rm < 8; rm++)
      for (unsigned sib : {0x00u, 0x25u, 0x4Du, 0x9Bu, 0xE6u, 0xFDu}) {  // no ESP base here
        // In 64-bit mode this encoding is relative to the instruction pointer, whereas in 32-bit
        // mode it is an absolute address.
        if (mod == 0 && rm == 5) continue;
        test_case t = busy_registers(HOST64);
        t.code = {0x8D, modrm(mod, REG_EAX, rm)};
        if (rm == 4) t.code.push_back(uint8_t(sib));
        // With mod 0, a SIB base of 5 means no base and a 4-byte displacement. The host
        // sign-extends 89ABCDEF to 64 bits, but LEA writes just the low 32 bits to EAX, so both
        // modes agree.
        if (rm == 4 && mod == 0 && (sib & 7) == 5) t.code = t.code + imm(0x89ABCDEF, 4);
        // A displacement byte of 80 is -128 and tests sign extension; the 4-byte one for mod 2 is
        // -4096.
        if (mod == 1) t.code.push_back(0x80);
        if (mod == 2) t.code = t.code + imm(0xFFFFF000, 4);
        f.add(t);
        // The same address with a 16-bit destination: only AX is written and the upper half of EAX
        // stays.
        t.code.insert(t.code.begin(), 0x66);
        f.add(t);
      }
  rng& r = f.random();
  for (unsigned t = 0; t < 1500; t++) {
    const move_form& m = forms[r.below(sizeof forms / sizeof forms[0])];
    // Forms without a register operand are forced to memory, which keeps invalid encodings out of
    // the random cases.
    bool memory = m.register_ok ? (m.memory_ok && r.below(2)) : true;
    f.add_random(make_move(m, memory, r.value(32), r.value(32)));
  }
  f.run();
}

// Every condition under every flag combination, word and dword, from a
// register and from memory.
TEST_F(data_xfer_host, cmov_matches_the_host) {
  using namespace oracle;
  family f("CMOVcc");
  for (unsigned c = 0; c < 16; c++)
    for (uint32_t image : flag_images()) {
      test_case t = busy_registers(HOST64);
      t.eflags = image;
      t.poke(OPERAND, 0xCAFEBABE, 4);
      // Bits of the flag image double as selectors. AF, which no condition tests, picks word or
      // dword; CF picks memory or register in the code below. Image 11 thus gives a word move from
      // memory.
      unsigned w = image & 0x10 ? 16 : 32;
      t.code = size_prefix(w) + std::vector<uint8_t>{0x0F, uint8_t(0x40 + c)};
      // ModRM F7 is mod 3, reg 6, rm 7: ESI is the destination and EDI the source.
      t.code = image & 1 ? t.code + mem_operand(REG_ESI, OPERAND) : t.code + std::vector<uint8_t>{0xF7};
      f.add(t);
    }
  rng& r = f.random();
  for (unsigned t = 0; t < 300; t++) {
    test_case k = busy_registers(HOST64);
    k.eflags = r.flags();
    k.regs[REG_ESI] = r.value(32);
    k.regs[REG_EDI] = r.value(32);
    k.poke(OPERAND, r.value(32), 4);
    // The condition is the low four bits of the opcode, so 40 plus 0 to 15 reaches all sixteen.
    k.code = size_prefix(r.below(2) ? 16 : 32) + std::vector<uint8_t>{0x0F, uint8_t(0x40 + r.below(16))};
    k.code = r.below(2) ? k.code + mem_operand(REG_ESI, OPERAND) : k.code + std::vector<uint8_t>{0xF7};
    f.add_random(k);
  }
  f.run();
}

// The forms that differ in 64-bit mode, run by the 32-bit helper: the
// memory-offset forms A0-A3 in both address sizes, XCHG through 16-bit
// addresses, CMOVcc with a false condition reading past a limit, and
// MOV, LEA and MOVZX with every 16-bit addressing form in 16-bit code.
TEST_F(data_xfer_host, moves_in_32_bit_mode_match_the_host) {
  using namespace oracle;
  family f("moves in 32-bit mode");
  for (uint8_t op : {0xA0, 0xA1, 0xA2, 0xA3})
    for (bool o16 : {false, true})
      for (bool a16 : {false, true})
        for (uint32_t off : {0x0000u, 0x1234u, 0xFFFCu, 0xFFFEu, 0xFFFFu}) {
          test_case t = busy_registers(HOST32);
          // The offsets are chosen around this limit. A dword at FFFC just fits, at FFFE only a
          // word or a byte does, and at FFFF only a byte, so the wider accesses must fault on both
          // sides.
          t.ds = segment::data(0x1000, 0xFFFF);
          std::vector<uint8_t> code;
          if (a16) code.push_back(0x67);
          if (o16) code.push_back(0x66);
          code.push_back(op);
          // The offset's length follows the address size, not the operand size: 67 66 A1 34 12 is
          // complete, while 66 A1 needs four offset bytes.
          t.code = code + imm(off, a16 ? 2 : 4);
          f.add(t);
          // ES override
          t.es = segment::data(0x2000, 0xFFFF);
          // The override goes in front because prefixes must precede the opcode; the offset bytes
          // stay at the end.
          t.code.insert(t.code.begin(), 0x26);
          f.add(t);
        }
  for (unsigned c : {0x4u, 0x5u})
    for (uint32_t limit : {0x0FFFu, 0x1003u}) {
      test_case t = busy_registers(HOST32);
      // The dword at 1000 lies wholly outside limit 0FFF and exactly inside 1003, so each
      // condition is tried with a faulting and a valid read.
      t.ds = segment::data(0x1000, limit);
      // With ZF set, condition 4 is true and condition 5 false. Condition 5 with limit 0FFF is the
      // case where nothing would be moved but the read must still fault.
      t.eflags = EFLAGS_ZF;
      t.code = std::vector<uint8_t>{0x0F, uint8_t(0x40 + c)} + mem_disp(REG_ESI, 0x1000);
      f.add(t);
    }
  // MOVBE in every operand size and form.
  for (uint8_t op : {0xF0, 0xF1})
    for (bool o16 : {false, true})
      for (bool memory : {false, true}) {
        test_case t = busy_registers(HOST32);
        // Four different bytes, so a wrong byte order cannot go unnoticed: a swapped dword load
        // gives BBAA9988.
        t.poke(OPERAND, 0x8899AABB, 4);
        t.code = size_prefix(o16 ? 16 : 32) + std::vector<uint8_t>{0x0F, 0x38, op};
        t.code = memory ? t.code + mem_operand(REG_ESI, OPERAND) : t.code + std::vector<uint8_t>{0xF7};
        f.add(t);
      }
  // 16-bit code: every ModRM memory form of 16-bit addressing.
  for (uint8_t op : {0x8B, 0x8D, 0x89, 0x87})
    for (unsigned mod = 0; mod < 3; mod++)
      for (unsigned rm = 0; rm < 8; rm++)
        for (bool o32 : {false, true}) {
          test_case t = busy_registers(HOST32);
          // In a 16-bit code segment the 66 prefix selects dword operands, while addresses remain
          // 16 bits wide.
          t.cs = CODE_LDT16;
          t.ds = segment::data(0x1000, 0xFFFF);
          // SS matches DS, so the forms based on BP, which default to SS, work on the same memory
          // as the others.
          t.ss = segment::data(0x1000, 0xFFFF);
          // The upper halves are filled to show that 16-bit addressing ignores them, and the lower
          // halves are large enough to wrap: BX + SI is F000 + E010 = 1D010, used as D010.
          t.regs[REG_EBX] = 0x1111F000;
          t.regs[REG_EBP] = 0x66660FF0;
          t.regs[REG_ESI] = 0x7777E010;
          t.regs[REG_EDI] = 0x88880800;
          t.regs[REG_ESP] = 0x8000;
          t.code = o32 ? std::vector<uint8_t>{0x66, op} : std::vector<uint8_t>{op};
          t.code.push_back(modrm(mod, REG_EDX, rm));
          // With mod 0, rm 6 is a bare 16-bit offset instead of [BP]. At FFFE a word ends exactly
          // at the limit and a dword runs over it.
          if (mod == 0 && rm == 6) t.code = t.code + imm(0xFFFE, 2);
          if (mod == 1) t.code.push_back(0x9C);
          // Combined with BX this wraps as well: F000 + EF08 = 1DF08, used as DF08.
          if (mod == 2) t.code = t.code + imm(0xEF08, 2);
          f.add(t);
        }
  rng& r = f.random();
  for (unsigned t = 0; t < 500; t++) {
    test_case k = busy_registers(HOST32);
    k.ds = segment::data(0x1000, 0xFFFF);
    k.es = segment::data(0x2000, 0xFFFF);
    k.eflags = r.flags();
    bool a16 = r.below(2);
    std::vector<uint8_t> code;
    if (r.below(3) == 0) code.push_back(0x26);
    if (a16) code.push_back(0x67);
    if (r.below(2)) code.push_back(0x66);
    code.push_back(uint8_t(0xA0 + r.below(4)));
    // With 32-bit addresses, half of the offsets are drawn from 16 bits so that they fall inside
    // the FFFF limit; full 32-bit values mostly lie beyond it and exercise the fault.
    k.code = code + imm(a16 || r.below(2) ? r.value(16) : r.value(32), a16 ? 2 : 4);
    f.add_random(k);
  }
  f.run();
}

// MOVBE with a register operand, which hardware refuses, and with the 66
// prefix, which hardware takes as the 16-bit form, are this processor's
// own (see the exception table); the other forms match.
TEST_F(data_xfer_test, MovbeRegisterFormsSwapBetweenRegisters) {
  set_big_segment(SEG_CS, true);
  reg(REG_EAX) = 0x11223344;
  reg(REG_EBX) = 0xDDEEFF00;
  ASSERT_EQ(run({0x0F, 0x38, 0xF0, 0xC3}), NO_FAULT);  // movbe eax, ebx
  EXPECT_EQ(reg(REG_EAX), 0x00FFEEDDu);
  // The first instruction moved EIP on, so it is put back to the start offset before the second
  // run. The registers are not reset.
  eip() = 0x0100;
  EXPECT_EQ(run({0x66, 0x0F, 0x38, 0xF0, 0x03}), 6);  // o16 movbe ax, [ebx]
}

}  // namespace
