// Stack instructions: the stack rule on 16- and 32-bit stacks (SP wraps at
// 64 KB and bits 16-31 of ESP stay), PUSH and POP of ESP and of ESP-based
// memory, PUSHA and POPA, ENTER nesting and its write probe, LEAVE, and
// faults that leave ESP and the registers as they were.
#include <utility>
#include <vector>

#include "instr_fixture.h"
#include "oracle/oracle.h"

namespace {

// Instruction bytes as handed to run. Without prefixes they execute with 16-bit operands and
// addresses here, so a row adds 0x66 for 32-bit operands and 0x67 for 32-bit addressing.
typedef std::vector<uint8_t> bytes_t;
typedef std::vector<std::pair<uint32_t, uint16_t>> words_t;  // SS offset, word

class stack_test : public instr_fixture {
 protected:
  // A recognisable stack: the word at offset n holds n + 1.
  static void fill_stack(uint32_t from, uint32_t to) {
    // The range is half open and walked in words, so from should be even. The value is cut to 16
    // bits: the word at 0x18000 holds 0x8001, and a dword read at 0x8000 gives 0x80038001.
    // Expected values in the tables below come from this rule.
    for (uint32_t a = from; a < to; a += 2) write16(lin(SEG_SS, a), uint16_t(a + 1));
  }
  // Checks just the offsets listed; an empty list checks no memory, so a row whose instruction
  // must not store says so through ESP and the fault alone.
  static void expect_words(const words_t& words, const char* name) {
    for (const auto& [off, v] : words)
      EXPECT_EQ(read16(lin(SEG_SS, off)), v) << name << " at SS:" << std::hex << off;
  }
};

TEST_F(stack_test, PushAndPop) {
  struct case_t {
    const char* name;
    bool stack32;
    bytes_t bytes;
    uint32_t esp;
    // Exception vector, or NO_FAULT: 12 for a stack access outside SS, 13 for a memory operand
    // outside DS. Rows with a fault repeat esp in esp_after, because the instruction must leave
    // ESP alone.
    int fault;
    uint32_t esp_after;
    words_t words;
    unsigned reg;  // checked afterwards unless 8
    uint32_t value;
  };
  // The order of address, ESP update and store decides several rows. PUSH [ESP] forms its address
  // before the decrement and reads 0x18000; POP [ESP+4] forms it after the increment, so from
  // 0x18000 it stores at 0x18004 + 4 = 0x18008. POP SP keeps the popped word, not the incremented
  // pointer. A dword push at SP 2 would start at 0xFFFE and run past 0xFFFF, so it faults, while
  // at SP 0 it starts at 0xFFFC and fits.
  const case_t cases[] = {
      {"push ax at sp 0", false, {0x50}, 0x12340000, NO_FAULT, 0x1234FFFE, {{0xFFFE, 0x3344}}, 8, 0},
      {"push eax at sp 0", false, {0x66, 0x50}, 0x12340000, NO_FAULT, 0x1234FFFC,
       {{0xFFFC, 0x3344}, {0xFFFE, 0x1122}}, 8, 0},
      {"push eax at sp 2 crosses the limit", false, {0x66, 0x50}, 0x12340002, 12, 0x12340002, {}, 8, 0},
      {"push sp", false, {0x54}, 0x00008000, NO_FAULT, 0x7FFE, {{0x7FFE, 0x8000}}, 8, 0},
      {"push esp", true, {0x66, 0x54}, 0x00018000, NO_FAULT, 0x17FFC, {{0x17FFC, 0x8000}, {0x17FFE, 0x0001}}, 8, 0},
      {"push esp, 32-bit stack, o16", true, {0x54}, 0x00018000, NO_FAULT, 0x17FFE, {{0x17FFE, 0x8000}}, 8, 0},
      {"pop ax at sp fffe wraps", false, {0x58}, 0x1234FFFE, NO_FAULT, 0x12340000, {}, REG_EAX, 0x1122FFFF},
      {"pop eax", false, {0x66, 0x58}, 0x12348000, NO_FAULT, 0x12348004, {}, REG_EAX, 0x80038001},
      {"pop sp", false, {0x5C}, 0x12348000, NO_FAULT, 0x12348001, {}, 8, 0},
      {"pop esp", true, {0x66, 0x5C}, 0x00018000, NO_FAULT, 0x80038001, {}, 8, 0},
      {"pop dword [esp+4]", true, {0x67, 0x66, 0x8F, 0x44, 0x24, 0x04}, 0x00018000, NO_FAULT, 0x18004,
       {{0x18008, 0x8001}, {0x1800A, 0x8003}}, 8, 0},
      {"push dword [esp]", true, {0x67, 0x66, 0xFF, 0x34, 0x24}, 0x00018000, NO_FAULT, 0x17FFC,
       {{0x17FFC, 0x8001}, {0x17FFE, 0x8003}}, 8, 0},
      {"push word [bx]", false, {0xFF, 0x37}, 0x8000, NO_FAULT, 0x7FFE, {{0x7FFE, 0xBABE}}, 8, 0},
      {"push dword [bx]", false, {0x66, 0xFF, 0x37}, 0x8000, NO_FAULT, 0x7FFC,
       {{0x7FFC, 0xBABE}, {0x7FFE, 0xCAFE}}, 8, 0},
      {"push byte imm, o16", false, {0x6A, 0xFF}, 0x8000, NO_FAULT, 0x7FFE, {{0x7FFE, 0xFFFF}}, 8, 0},
      {"push byte imm, o32", false, {0x66, 0x6A, 0x80}, 0x8000, NO_FAULT, 0x7FFC,
       {{0x7FFC, 0xFF80}, {0x7FFE, 0xFFFF}}, 8, 0},
      {"push word imm", false, {0x68, 0x34, 0x12}, 0x8000, NO_FAULT, 0x7FFE, {{0x7FFE, 0x1234}}, 8, 0},
      {"push dword imm", false, {0x66, 0x68, 0x78, 0x56, 0x34, 0x12}, 0x8000, NO_FAULT, 0x7FFC,
       {{0x7FFC, 0x5678}, {0x7FFE, 0x1234}}, 8, 0},
      {"pop word [bx]", false, {0x8F, 0x07}, 0x8000, NO_FAULT, 0x8002, {}, 8, 0},
      {"pop word [bx] beyond the DS limit", false, {0x8F, 0x07}, 0x12348000, 13, 0x12348000, {}, 8, 0},
      {"pop dword [bx] beyond the DS limit", false, {0x66, 0x8F, 0x07}, 0x12348000, 13, 0x12348000, {}, 8, 0},
  };
  for (const case_t& k : cases) {
    reset_cpu();
    if (k.stack32) set_big_segment(SEG_SS, true);
    fill_stack(0x7FF0, 0x8010);
    fill_stack(0x17FF0, 0x18010);
    // The last word of the 64 KB stack lies outside both filled ranges. It follows the same n + 1
    // rule and is what POP AX at SP 0xFFFE must load, leaving 0x1122 in the upper half of EAX.
    write16(lin(SEG_SS, 0xFFFE), 0xFFFF);
    reg(REG_EAX) = 0x11223344;
    // With BX at 0xFFFF even a word store straddles the end of DS. The stack read of the POP has
    // succeeded by then, so these rows show that ESP is committed only once the store has gone
    // through.
    reg(REG_EBX) = k.fault == 13 ? 0xFFFF : 0x0010;
    reg(REG_ESP) = k.esp;
    // Source operand for the PUSH [BX] rows: the word form takes 0xBABE, the dword form also
    // 0xCAFE from offset 0x12.
    write32(lin(SEG_DS, 0x10), 0xCAFEBABE);
    EXPECT_EQ(run(k.bytes), k.fault) << k.name;
    EXPECT_EQ(reg(REG_ESP), k.esp_after) << k.name;
    expect_words(k.words, k.name);
    if (k.reg != 8) {
      EXPECT_EQ(reg(k.reg), k.value) << k.name;
    }
  }
  // POP [BX] stored the word it popped.
  reset_cpu();
  // The table looks only at SS memory, so the stored value needs this separate run. ESP is not set
  // here: the check relies on reset_cpu leaving SP at 0x8000.
  write16(lin(SEG_SS, 0x8000), 0x4321);
  reg(REG_EBX) = 0x0010;
  ASSERT_EQ(run({0x8F, 0x07}), NO_FAULT);
  EXPECT_EQ(read16(lin(SEG_DS, 0x10)), 0x4321);
}

// PUSHA stores the ESP of the instruction's start; POPA reads it and drops
// it. Offsets wrap on a 16-bit stack.
TEST_F(stack_test, PushaAndPopa) {
  // Indexed by register number: EAX, ECX, EDX, EBX, ESP, EBP, ESI, EDI, which is also the order
  // PUSHA stores them in. The ESP entry is a placeholder that each case replaces with its own esp.
  // The two halves of every other value differ, so a swapped or missing half shows.
  const uint32_t regs[8] = {0xA0A1A2A3, 0xC0C1C2C3, 0xD0D1D2D3, 0xB0B1B2B3, 0, 0xE0E1E2E3, 0x51525354, 0xD1D2D3D4};
  struct case_t {
    const char* name;
    bool stack32;
    bytes_t bytes;
    uint32_t esp, esp_after;
    words_t words;
  };
  // PUSHA lowers SP by 16 and PUSHAD by 32. In the wrapping row, SP 8 puts AX at 6 and BX at 0,
  // then the SP image at 0xFFFE and DI at 0xFFF8.
  const case_t cases[] = {
      {"pusha", false, {0x60}, 0x55550100, 0x555500F0,
       {{0xFE, 0xA2A3}, {0xFC, 0xC2C3}, {0xFA, 0xD2D3}, {0xF8, 0xB2B3}, {0xF6, 0x0100}, {0xF4, 0xE2E3},
        {0xF2, 0x5354}, {0xF0, 0xD3D4}}},
      {"pusha wraps", false, {0x60}, 0x55550008, 0x5555FFF8,
       {{0x6, 0xA2A3}, {0x0, 0xB2B3}, {0xFFFE, 0x0008}, {0xFFF8, 0xD3D4}}},
      {"pushad", true, {0x66, 0x60}, 0x00010100, 0x000100E0,
       {{0x100FC, 0xA2A3}, {0x100FE, 0xA0A1}, {0x100EC, 0x0100}, {0x100EE, 0x0001}, {0x100E0, 0xD3D4},
        {0x100E2, 0xD1D2}}},
      {"pushad on a 16-bit stack", false, {0x66, 0x60}, 0x55550100, 0x555500E0,
       {{0xFC, 0xA2A3}, {0xEC, 0x0100}, {0xEE, 0x5555}, {0xE0, 0xD3D4}}},
  };
  for (const case_t& k : cases) {
    reset_cpu();
    if (k.stack32) set_big_segment(SEG_SS, true);
    for (unsigned r = 0; r < 8; r++) reg(r) = regs[r];
    reg(REG_ESP) = k.esp;
    ASSERT_EQ(run(k.bytes), NO_FAULT) << k.name;
    EXPECT_EQ(reg(REG_ESP), k.esp_after) << k.name;
    expect_words(k.words, k.name);
    for (unsigned r = 0; r < 8; r++) {
      if (r == REG_ESP) continue;
      EXPECT_EQ(reg(r), regs[r]) << k.name;
    }
    // POPA undoes it, whatever the stored ESP says.
    uint32_t stored_sp = k.stack32 ? k.esp - 20 : uint16_t(k.esp - (k.bytes.size() == 2 ? 20 : 10));
    // Spoils the low word of the saved ESP; a POPA that loaded it would end with 0xDEAD in SP and
    // fail the ESP check.
    write16(lin(SEG_SS, stored_sp), 0xDEAD);
    // Cleared so that a register POPA failed to load cannot pass with its old value. ESP must stay
    // where PUSHA left it, since POPA starts reading there.
    for (unsigned r = 0; r < 8; r++)
      if (r != REG_ESP) reg(r) = 0;
    // The CPU is not reset between the two runs, so EIP is put back by hand.
    eip() = 0x0100;
    ASSERT_EQ(run(k.bytes.size() == 2 ? bytes_t{0x66, 0x61} : bytes_t{0x61}), NO_FAULT) << k.name;
    EXPECT_EQ(reg(REG_ESP), k.esp) << k.name;
    for (unsigned r = 0; r < 8; r++) {
      if (r == REG_ESP) continue;
      // The 16-bit POPA writes low words only, and the upper halves were cleared above, hence the
      // mask.
      EXPECT_EQ(reg(r), k.bytes.size() == 2 ? regs[r] : (regs[r] & 0xFFFF)) << k.name << " popa " << r;
    }
  }
}

// A read beyond the SS limit in the middle of POPA changes nothing.
TEST_F(stack_test, FaultingPopaChangesNothing) {
  for (const bytes_t& bytes : {bytes_t{0x61}, bytes_t{0x66, 0x61}}) {
    reset_cpu();
    // From 0x7FF0 the limit leaves eight readable bytes. POPA gets through DI, SI, BP and the
    // skipped SP before BX at 0x7FF8 faults; POPAD gets through EDI and ESI before EBP faults.
    // Both have read register values by then and must discard them.
    set_limit(SEG_SS, 0x7FF7);
    reg(REG_ESP) = 0x7FF0;
    for (unsigned r = 0; r < 8; r++)
      if (r != REG_ESP) reg(r) = 0x1000 + r;
    EXPECT_EQ(run(bytes), 12);
    EXPECT_EQ(reg(REG_ESP), 0x7FF0u);
    for (unsigned r = 0; r < 8; r++) {
      if (r == REG_ESP) continue;
      EXPECT_EQ(reg(r), 0x1000 + r);
    }
  }
}

TEST_F(stack_test, EnterBuildsNestedFrames) {
  struct case_t {
    const char* name;
    bool stack32;
    bytes_t bytes;
    uint32_t esp, ebp;
    uint32_t esp_after, ebp_after;
    words_t words;
  };
  // ENTER size, level pushes BP, copies level - 1 frame pointers from below the old BP, pushes the
  // new frame pointer, then subtracts size. For ENTER 4, 3 with BP 0x9000: BP goes to 0x7FFE, the
  // words at 0x8FFE and 0x8FFC (0x8FFF and 0x8FFD) to 0x7FFC and 0x7FFA, the frame pointer 0x7FFE
  // to 0x7FF8, and SP ends at 0x7FF8 - 4 = 0x7FF4. The level counts modulo 32.
  const case_t cases[] = {
      {"enter 8, 0", false, {0xC8, 0x08, 0x00, 0x00}, 0xABCD8000, 0x55551111, 0xABCD7FF6, 0x55557FFE,
       {{0x7FFE, 0x1111}}},
      {"enter 0, 1", false, {0xC8, 0x00, 0x00, 0x01}, 0x8000, 0x1111, 0x7FFC, 0x7FFE,
       {{0x7FFE, 0x1111}, {0x7FFC, 0x7FFE}}},
      {"enter 0, 33 is level 1", false, {0xC8, 0x00, 0x00, 0x21}, 0x8000, 0x1111, 0x7FFC, 0x7FFE,
       {{0x7FFE, 0x1111}, {0x7FFC, 0x7FFE}}},
      {"enter 4, 3", false, {0xC8, 0x04, 0x00, 0x03}, 0x8000, 0x9000, 0x7FF4, 0x7FFE,
       {{0x7FFE, 0x9000}, {0x7FFC, 0x8FFF}, {0x7FFA, 0x8FFD}, {0x7FF8, 0x7FFE}}},
      {"enter 4, 3 on a 32-bit stack", true, {0x66, 0xC8, 0x04, 0x00, 0x03}, 0x00018000, 0x00019000, 0x17FEC,
       0x17FFC,
       {{0x17FFC, 0x9000}, {0x17FFE, 0x0001}, {0x17FF8, 0x8FFD}, {0x17FFA, 0x8FFF}, {0x17FF4, 0x8FF9}, {0x17FF0, 0x7FFC},
        {0x17FF2, 0x0001}}},
      {"enter 2, 2 with bp wrapping", false, {0xC8, 0x02, 0x00, 0x02}, 0x8000, 0x0000, 0x7FF8, 0x7FFE,
       {{0x7FFE, 0x0000}, {0x7FFC, 0xFFFF}, {0x7FFA, 0x7FFE}}},
  };
  for (const case_t& k : cases) {
    reset_cpu();
    if (k.stack32) set_big_segment(SEG_SS, true);
    // The outer frames' pointers, which ENTER copies from just below the old BP of 0x9000 or
    // 0x19000. With BP 0 the copy wraps to 0xFFFE, filled separately.
    fill_stack(0x8F00, 0x9100);
    fill_stack(0x18F00, 0x19100);
    write16(lin(SEG_SS, 0xFFFE), 0xFFFF);
    reg(REG_ESP) = k.esp;
    reg(REG_EBP) = k.ebp;
    ASSERT_EQ(run(k.bytes), NO_FAULT) << k.name;
    EXPECT_EQ(reg(REG_ESP), k.esp_after) << k.name;
    EXPECT_EQ(reg(REG_EBP), k.ebp_after) << k.name;
    expect_words(k.words, k.name);
  }
}

// The new top of stack must be writable: below an expand-down limit the
// probe faults and ESP and EBP are as before.
TEST_F(stack_test, EnterProbesTheNewTop) {
  for (const bytes_t& bytes : {bytes_t{0xC8, 0x00, 0x01, 0x00}, bytes_t{0x66, 0xC8, 0x00, 0x01, 0x01}}) {
    reset_cpu();
    the_cpu.sregs[SEG_SS].desc_type = 7;  // expand-down, writable
    // In an expand-down segment the valid offsets lie above the limit, here from 0x7F01. The
    // pushes at 0x7FFE, or at 0x7FFC and 0x7FF8, are therefore valid; only the new tops, 0x7EFE
    // and 0x7EF8, fall below. The fault can come from nothing but the probe, after the pushes have
    // been worked out.
    set_limit(SEG_SS, 0x7F00);
    reg(REG_ESP) = 0x8000;
    reg(REG_EBP) = 0x1111;
    EXPECT_EQ(run(bytes), 12);
    EXPECT_EQ(reg(REG_ESP), 0x8000u);
    EXPECT_EQ(reg(REG_EBP), 0x1111u);
  }
}

TEST_F(stack_test, LeaveReleasesTheFrame) {
  struct case_t {
    const char* name;
    bool stack32;
    bytes_t bytes;
    uint32_t esp, ebp;
    int fault;
    uint32_t esp_after, ebp_after;
  };
  // The stack size sets how much of ESP is replaced by EBP, the operand size how much of EBP is
  // popped. On a 16-bit stack the upper half of ESP stays 0xABCD even with a dword pop, and a word
  // pop keeps the upper half of EBP. In the last row the dword at 0xFFFE passes the limit, so ESP
  // must not yet hold the value taken from BP.
  const case_t cases[] = {
      {"leave, 16-bit stack", false, {0xC9}, 0xABCD1234, 0x55556000, NO_FAULT, 0xABCD6002, 0x55556001},
      {"o32 leave, 16-bit stack", false, {0x66, 0xC9}, 0xABCD1234, 0x55556000, NO_FAULT, 0xABCD6004, 0x60036001},
      {"o32 leave, 32-bit stack", true, {0x66, 0xC9}, 0x00011234, 0x00016000, NO_FAULT, 0x00016004, 0x60036001},
      {"leave, 32-bit stack", true, {0xC9}, 0x00011234, 0x00016000, NO_FAULT, 0x00016002, 0x00016001},
      {"leave, bp at the top", false, {0xC9}, 0xABCD1234, 0x5555FFFE, NO_FAULT, 0xABCD0000, 0x5555FFFF},
      {"o32 leave, bp beyond the limit", false, {0x66, 0xC9}, 0xABCD1234, 0x5555FFFE, 12, 0xABCD1234, 0x5555FFFE},
  };
  for (const case_t& k : cases) {
    reset_cpu();
    if (k.stack32) set_big_segment(SEG_SS, true);
    fill_stack(0x5FF0, 0x6010);
    fill_stack(0x15FF0, 0x16010);
    write16(lin(SEG_SS, 0xFFFE), 0xFFFF);
    reg(REG_ESP) = k.esp;
    reg(REG_EBP) = k.ebp;
    EXPECT_EQ(run(k.bytes), k.fault) << k.name;
    EXPECT_EQ(reg(REG_ESP), k.esp_after) << k.name;
    EXPECT_EQ(reg(REG_EBP), k.ebp_after) << k.name;
  }
}

// The flags images that PUSHF and POPF move in real mode.
TEST_F(stack_test, FlagsThroughTheStackInRealMode) {
  reg(REG_ESP) = 0x8000;
  write32(lin(SEG_SS, 0x8000), 0xFFFFFFFF);
  ASSERT_EQ(run({0x66, 0x9D}), NO_FAULT);  // VM, VIF and VIP stay clear
  // Bit 1 reads as 1 and the reserved bits 3, 5 and 15 as 0 although every bit popped was 1. RF,
  // bit 16, is set here, which is what makes the PUSHFD check below meaningful.
  EXPECT_EQ(read_eflags(), 0x257FD7u);
  eip() = 0x0100;
  ASSERT_EQ(run({0x66, 0x9C}), NO_FAULT);  // RF reads as 0
  EXPECT_EQ(read32(lin(SEG_SS, 0x8000)), 0x247FD7u);
  // PUSHFD brought ESP back to 0x8000, so the next POPF reads this word. It replaces only the low
  // half of the flags: the upper half stays 0x25, and bit 1 still reads as 1.
  write16(lin(SEG_SS, 0x8000), 0x0000);
  eip() = 0x0100;
  ASSERT_EQ(run({0x9D}), NO_FAULT);
  EXPECT_EQ(read_eflags(), 0x250002u);
  EXPECT_EQ(reg(REG_ESP), 0x8002u);
}

// ------------------------------------------------------ against the host

class stack_host : public oracle::oracle_test {};

using oracle::family;
using oracle::segment;
using oracle::test_case;

// The stacks of the cases: flat (ESP in the window), a 16-bit stack of 64
// KB at window offset 0x1000, a 32-bit stack with a limit, and expand-down
// stacks: 16-bit with its lowest valid offset 0x8001, 32-bit with a limit
// in pages, lowest valid offset 0x10008000.
enum stack_kind { FLAT, SMALL, LIMITED, DOWN16, DOWN32, STACK_KINDS };

// Builds a case whose SS and ESP fit the kind of stack; sp is a 16-bit offset that each kind maps
// into its own range. The caller adds the code and the remaining operands.
test_case on_stack(stack_kind s, uint32_t sp) {
  using namespace oracle;
  test_case k = busy_registers(HOST32);
  k.regs[REG_EBP] = 0x66668000;
  switch (s) {
    case FLAT:
      // Folds sp into the range 0x8000-0xFFFF of the window, so 0x0002 becomes 0x8002.
      k.regs[REG_ESP] = at(0x8000 + (sp & 0x7FFF));
      break;
    case SMALL:
      k.ss = segment::data(0x1000, 0xFFFF);
      // The nonzero upper half shows whether a 16-bit stack ignores it in addresses and preserves
      // it in the result.
      k.regs[REG_ESP] = 0x12340000 | (sp & 0xFFFF);
      break;
    case LIMITED:
      k.ss = segment::data(0x1000, 0x7FFF).big();
      k.regs[REG_ESP] = sp & 0xFFFF;
      break;
    case DOWN16:
      k.ss = segment::data(0x1000, 0x8000).expand_down();
      k.regs[REG_ESP] = 0x12340000 | (sp & 0xFFFF);
      break;
    default:
      // The page-granular limit 0x10007 stands for 0x10007FFF, so validity starts one byte later.
      // The base is lowered by 0x10000000 and wraps modulo 4 GB, which cancels the high part of
      // ESP: offset 0x10009000 lands at window offset 0xA000.
      k.ss = segment::data(0x1000 - 0x10000000, 0x10007).big().expand_down().pages();
      k.regs[REG_ESP] = 0x10000000 | (sp & 0xFFFF);
      break;
  }
  return k;
}

// Around the stack pointer: the middle, the 64 KB wrap, the limits.
const uint32_t stack_pointers[] = {0x9000, 0x0000, 0x0002, 0x0004, 0xFFFE, 0x8000,
                                   0x8002, 0x8004, 0x8006, 0x7FFE, 0x8020};

// EBP-based frames for ENTER and LEAVE lie below the stack pointer's page.
std::vector<std::vector<uint8_t>> stack_forms() {
  using namespace oracle;
  // Each opcode is emitted with and without 0x66. The host cases run 32-bit code, so here the
  // prefix selects 16-bit operands, the reverse of the tables above.
  std::vector<std::vector<uint8_t>> forms;
  for (uint8_t o : {0x00, 0x66})
    for (const std::vector<uint8_t>& op : std::vector<std::vector<uint8_t>>{
             {0x50},
             {0x54},
             {0x55},
             {0x58},
             {0x5C},
             {0x5D},  // push, pop eax, esp, ebp
             {0xFF, 0x30},
             {0xFF, 0x34, 0x24},
             {0x8F, 0x00},
             {0x8F, 0x44, 0x24, 0x04},  // push [eax], [esp]; pop [eax], [esp+4]
             {0x6A, 0x80},
             {0x68, 0x78, 0x56},  // push imm8, imm16 or imm32
             {0x60},
             {0x61},  // pusha, popa
             {0x06},
             {0x0E},
             {0x16},
             {0x1E},
             {0x0F, 0xA0},
             {0x0F, 0xA8},  // push es, cs, ss, ds, fs, gs
             {0xC9},        // leave
             {0xC8, 0x08, 0x00, 0x00},
             {0xC8, 0x00, 0x00, 0x01},
             {0xC8, 0x04, 0x00, 0x03},
             {0xC8, 0x10, 0x00, 0x21},
             {0xC8, 0x00, 0x00, 0x20},
             {0xC8, 0x02, 0x00, 0x1F},  // enter
         }) {
      std::vector<uint8_t> code;
      if (o) code.push_back(o);
      code = code + op;
      // Without the prefix PUSH imm takes four immediate bytes; the list holds two, and the
      // missing ones are added so the instruction does not swallow bytes beyond its own code.
      if (!o && op[0] == 0x68) code = code + std::vector<uint8_t>{0x34, 0x12};
      forms.push_back(code);
    }
  return forms;
}

TEST_F(stack_host, stack_instructions_match_the_host) {
  using namespace oracle;
  family f("stack instructions");
  const std::vector<std::vector<uint8_t>> forms = stack_forms();
  for (const std::vector<uint8_t>& code : forms)
    for (unsigned s = 0; s < STACK_KINDS; s++)
      for (uint32_t sp : stack_pointers) {
        test_case k = on_stack(stack_kind(s), sp);
        k.code = code;
        // A memory operand [EAX] in the window; EBP near the stack pointer.
        k.regs[REG_EAX] = s == FLAT ? at(0x200) : 0x200 - 0x1000 + 0x1000;
        // Offset 0x200 lies below the valid range of the expand-down stacks, so there DS becomes
        // an ordinary 64 KB segment; otherwise DS shares the stack's segment.
        if (s != FLAT) k.ds = k.ss.w.expand_down ? segment::data(0x1000, 0xFFFF) : k.ss;
        // In a segment only the low 16 bits move and wrap, so sp 0xFFFE gives 0x003E while the
        // upper half, which the 32-bit expand-down stack needs, is kept.
        k.regs[REG_EBP] =
            s == FLAT ? k.regs[REG_ESP] + 0x40 : (k.regs[REG_ESP] & 0xFFFF0000) | ((sp + 0x40) & 0xFFFF);
        f.add(k);
      }
  rng& r = f.random();
  for (unsigned t = 0; t < 2000; t++) {
    stack_kind s = stack_kind(r.below(STACK_KINDS));
    // Two times in three the pointer is a listed one plus an even distance up to 14, otherwise any
    // 16-bit value, odd ones included. The 11 is the length of stack_pointers and must follow it.
    // A sum above 0xFFFF is masked in on_stack.
    uint32_t sp = r.below(3) ? stack_pointers[r.below(11)] + (r.below(16) & ~1u) : r.below(0x10000);
    test_case k = on_stack(s, sp);
    k.code = forms[r.below(uint32_t(forms.size()))];
    // Must come before EAX and EBP are set, since it overwrites them; ESP keeps the value chosen
    // by on_stack.
    for (unsigned n = 0; n < 8; n++)
      if (n != REG_ESP) k.regs[n] = r.value(32);
    k.regs[REG_EAX] = s == FLAT ? at(0x200) : 0x200;
    if (s != FLAT) k.ds = segment::data(0x1000, 0xFFFF);
    k.regs[REG_EBP] = s == FLAT ? k.regs[REG_ESP] + r.below(0x100)
                                : (k.regs[REG_ESP] & 0xFFFF0000) | ((sp + r.below(0x100)) & 0xFFFF);
    // Half of the segmented cases get a frame pointer unrelated to ESP. DOWN32 keeps the
    // 0x10000000 part: a larger EBP would pass its limit check, but with the lowered base it would
    // address memory far from the window.
    if (s != FLAT && r.below(2)) k.regs[REG_EBP] = s == DOWN32 ? 0x10000000 | r.value(16) : r.value(32);
    f.add_random(k);
  }
  f.run();
}

}  // namespace
