// System management mode: the save area written on entry, the state the
// handler starts in, RSM back into the saved state, and the save areas RSM
// refuses.
#include <gtest/gtest.h>

#include <string>

#include "cpu/cpu.h"
#include "cpu/smm.h"
#include "framework/memory.h"
#include "machine.h"
#include "support/test_env.h"

namespace {

// Sets up the global processor and physical memory by hand, enters SMM by calling enter_smm
// directly or by running a ROM, and reads the results back from both. Save-area offsets count from
// SMBASE, 0x30000 until a handler moves it, so a dword is checked or altered at 0x30000 + offset.
// Each test builds its test_machine first and then changes the_cpu; handler code goes in at
// 0x38000 before the run, while changes to the save area must follow the entry that writes it.
uint32_t phys_dword(uint32_t addr) {
  uint32_t v = 0;
  physical_memory.readPhysicalPage(&the_cpu, addr, 4, &v);
  return v;
}

void set_phys_dword(uint32_t addr, uint32_t v) {
  physical_memory.writePhysicalPage(&the_cpu, addr, 4, &v);
}

// Each byte is a write of its own, so no write spans two pages, whatever the address and length.
void put_code(uint32_t addr, std::initializer_list<uint8_t> bytes) {
  uint32_t n = 0;
  for (uint8_t b : bytes) physical_memory.writePhysicalPage(&the_cpu, addr + n++, 1, &b);
}

// Fills the register's cached descriptor directly, without reading a descriptor table. The limit
// is the final one in bytes: g only sets the flag and scales nothing. With code_or_data false the
// type is that of a system segment, as for the LDT and TSS.
void segment(segment_reg_t& s, uint16_t selector, uint32_t base, uint32_t limit, uint8_t type,
             uint8_t dpl, bool code_or_data, bool g, bool d_b) {
  // The clearing must come first, since it would wipe the selector fields that parse_selector
  // fills in.
  s = segment_reg_t{};
  parse_selector(selector, &s);
  s.valid_bits = 1;
  s.present = 1;
  s.dpl = dpl;
  s.is_segment = code_or_data;
  s.desc_type = type;
  s.base = base;
  s.limit_scaled = limit;
  s.granularity = g;
  s.d_b = d_b;
}

// 32-bit protected mode with paging (the first 4 MB mapped one to one):
// CS at 1 MB, selectors with indexes above 31, a loaded LDT and TSS.
void protected_mode_state() {
  qz_cpu_c& c = the_cpu;
  // One directory entry points to the table at 0x6000, whose 1024 entries cover 4 MB; the 3 marks
  // each present and writable. The code at 1 MB is therefore fetched from the physical address
  // put_code wrote.
  set_phys_dword(0x5000, 0x6000 | 3);
  for (uint32_t n = 0; n < 1024; n++) set_phys_dword(0x6000 + 4 * n, (n << 12) | 3);
  // Each register repeats its own digit, ECX being 0x22222222, so two registers swapped in the
  // save area would show.
  for (unsigned r = 0; r < 8; r++) c.gpr[r] = 0x11111111u * (r + 1);
  c.gpr[REG_ESP] = 0x8000;
  c.gpr[REG_EIP] = c.prev_eip = 0x1234;
  c.CR0 = 0xE0000011;
  c.CR3 = 0x5000;
  c.CR4 = 0x4;  // TSD
  c.DR6 = 0xFFFF0FF1;
  c.DR7 = 0x455;
  c.GDTR = {0x10000, 0x3FF};
  c.IDTR = {0x11000, 0x7FF};
  segment(c.sregs[SEG_CS], 0x0108, 0x100000, 0xFFFFF, 0xB, 0, true, false, true);
  segment(c.sregs[SEG_SS], 0x0110, 0, 0xFFFFFFFF, 0x3, 0, true, true, true);
  // 0x01FB is index 63 with RPL 3, and the DPL is 3 as well, so this segment differs from the
  // others in privilege, granularity and size.
  segment(c.sregs[SEG_DS], 0x01FB, 0x200000, 0xFFFF, 0x3, 3, true, false, false);
  segment(c.sregs[SEG_ES], 0x0110, 0, 0xFFFFFFFF, 0x3, 0, true, true, true);
  segment(c.sregs[SEG_FS], 0, 0, 0, 0, 0, false, false, false);
  // segment() marks whatever it fills as valid, so the null FS has to be made invalid after the
  // call.
  c.sregs[SEG_FS].valid_bits = 0;
  segment(c.sregs[SEG_GS], 0x0110, 0, 0xFFFFFFFF, 0x3, 0, true, true, true);
  segment(c.LDTR, 0x0128, 0x12000, 0xFF, 2, 0, false, false, false);
  segment(c.TR, 0x0120, 0x13000, 0x67, 11, 0, false, false, false);
  set_eflags(0x2 | EFLAGS_CF | EFLAGS_ZF | EFLAGS_IF | EFLAGS_IOPL);
  // CR0 and CR3 were assigned directly, so old translations are dropped here by hand.
  flush_tlb();
}

TEST(SmmTest, EntrySavesTheStateAndStartsTheHandler) {
  test_machine m(test_rom("halt"));
  qz_cpu_c& c = the_cpu;
  protected_mode_state();
  enter_smm();
  // In an attribute dword the selector is the low half, the access byte bits 16-23, valid bit 24,
  // D/B bit 30 and G bit 31. DS gives 0x01F301FB: selector 0x01FB, access byte 0xF3 (present, DPL
  // 3, data type 3), then valid alone, with D/B and G clear.
  const struct {
    uint32_t offset, value;
  } area[] = {
      {0xFFFC, 0xE0000011}, {0xFFF8, 0x5000},     {0xFFF4, 0x3243},     {0xFFF0, 0x1234},
      {0xFFEC, 0x88888888}, {0xFFE8, 0x77777777}, {0xFFE4, 0x66666666}, {0xFFE0, 0x8000},
      {0xFFDC, 0x44444444}, {0xFFD8, 0x33333333}, {0xFFD4, 0x22222222}, {0xFFD0, 0x11111111},
      {0xFFCC, 0xFFFF0FF1}, {0xFFC8, 0x455},      {0xFFC4, 0x0120},     {0xFFC0, 0x0128},
      {0xFFBC, 0x0110},     {0xFFB8, 0},          {0xFFB4, 0x01FB},     {0xFFB0, 0x0110},
      {0xFFAC, 0x0108},     {0xFFA8, 0x0110},
      // SS, CS, ES: base, limit, attributes (selector, access byte, valid, D/B, G)
      {0xFFA4, 0},          {0xFFA0, 0xFFFFFFFF}, {0xFF9C, 0xC1930110},
      {0xFF98, 0x100000},   {0xFF94, 0xFFFFF},    {0xFF90, 0x419B0108},
      {0xFF8C, 0},          {0xFF88, 0xFFFFFFFF}, {0xFF84, 0xC1930110},
      {0xFF80, 0x12000},    {0xFF7C, 0xFF},       {0xFF78, 0x01820128},  // LDTR
      {0xFF74, 0x10000},    {0xFF70, 0x3FF},                             // GDTR
      {0xFF64, 0x13000},    {0xFF60, 0x67},       {0xFF5C, 0x018B0120},  // TR
      {0xFF58, 0x11000},    {0xFF54, 0x7FF},                             // IDTR
      {0xFF4C, 0},          {0xFF48, 0xFFFFFFFF}, {0xFF44, 0xC1930110},  // GS
      {0xFF40, 0},          {0xFF3C, 0},          {0xFF38, 0},           // FS, null
      {0xFF34, 0x200000},   {0xFF30, 0xFFFF},     {0xFF2C, 0x01F301FB},  // DS
      {0xFF14, 0x4},        {0xFF00, 0},          {0xFEFC, 0x20000},    {0xFEF8, 0x30000},
      {0xFF6C, 0},          {0xFE00, 0},
  };
  for (const auto& a : area)
    EXPECT_EQ(phys_dword(0x30000 + a.offset), a.value) << std::hex << "offset 0x" << a.offset;

  EXPECT_EQ(c.in_smm, 1u);
  EXPECT_EQ(c.disable_NMI, 1u);
  // The saved 0xE0000011 without PG (bit 31) and PE (bit 0); the cache bits and ET stay.
  EXPECT_EQ(c.CR0, 0x60000010u);
  EXPECT_EQ(c.CR4, 0u);
  EXPECT_EQ(c.DR7, 0x400u);
  EXPECT_EQ(read_eflags(), 0x2u);
  EXPECT_EQ(c.cpu_mode, unsigned(QZ_MODE_IA32_REAL));
  // With the CS base of 0x30000 the handler's first instruction is at 0x38000.
  EXPECT_EQ(c.gpr[REG_EIP], 0x8000u);
  EXPECT_EQ(c.sregs[SEG_CS].sel_value, 0x3000);
  EXPECT_EQ(c.sregs[SEG_CS].base, 0x30000u);
  EXPECT_EQ(c.sregs[SEG_CS].d_b, 0u);
  EXPECT_EQ(c.fetch_mode_mask, 0u);
  EXPECT_EQ(c.user_pl, 0u);
  for (unsigned s : {SEG_CS, SEG_DS, SEG_ES, SEG_SS, SEG_FS, SEG_GS})
    EXPECT_EQ(c.sregs[s].limit_scaled, 0xFFFFFFFFu) << strseg(s);
  for (unsigned s : {SEG_DS, SEG_ES, SEG_SS, SEG_FS, SEG_GS}) {
    EXPECT_EQ(c.sregs[s].base, 0u) << strseg(s);
    EXPECT_EQ(c.sregs[s].sel_value, 0) << strseg(s);
  }
}

// RSM at SMBASE + 0x8000 returns to the paged protected-mode code, which
// writes a byte and halts.
TEST(SmmTest, RsmReturnsToTheSavedState) {
  test_machine m(test_rom("halt"));
  qz_cpu_c& c = the_cpu;
  protected_mode_state();
  // The saved CS base 0x100000 plus EIP 0x1234 gives this address, mapped one to one.
  put_code(0x101234, {0xB0, 'P', 0xE6, 0xE9, 0xF4});  // mov al,'P'; out 0xE9,al; hlt
  put_code(0x38000, {0x0F, 0xAA});
  enter_smm();
  // The code ends in HLT and nothing wakes it, so the run spends its ticks and gives -1.
  EXPECT_EQ(m.run(1000), -1);
  EXPECT_EQ(m.e9_output(), "P");
  EXPECT_EQ(c.in_smm, 0u);
  EXPECT_EQ(c.disable_NMI, 0u);
  // Two bytes of MOV, two of OUT and one of HLT take EIP from 0x1234 to 0x1239.
  EXPECT_EQ(c.gpr[REG_EIP], 0x1239u);
  // Only AL changed after the return: 'P' is 0x50, over the saved 0x11111111.
  EXPECT_EQ(c.gpr[REG_EAX], 0x11111150u);
  for (unsigned r : {REG_ECX, REG_EDX, REG_EBX, REG_EBP, REG_ESI, REG_EDI})
    EXPECT_EQ(c.gpr[r], 0x11111111u * (r + 1)) << r;
  EXPECT_EQ(c.gpr[REG_ESP], 0x8000u);
  EXPECT_EQ(read_eflags(), 0x3243u);
  EXPECT_EQ(c.CR0, 0xE0000011u);
  EXPECT_EQ(c.CR3, 0x5000u);
  EXPECT_EQ(c.CR4, 0x4u);
  EXPECT_EQ(c.DR6, 0xFFFF0FF1u);
  EXPECT_EQ(c.DR7, 0x455u);
  EXPECT_EQ(c.cpu_mode, unsigned(QZ_MODE_IA32_PROTECTED));
  EXPECT_EQ(c.fetch_mode_mask, 1u);
  EXPECT_EQ(c.GDTR.base, 0x10000u);
  EXPECT_EQ(c.IDTR.limit, 0x7FF);
  const struct {
    const segment_reg_t& s;
    uint16_t selector;
    uint32_t base, limit;
  } segs[] = {
      {c.sregs[SEG_CS], 0x0108, 0x100000, 0xFFFFF}, {c.sregs[SEG_SS], 0x0110, 0, 0xFFFFFFFF},
      {c.sregs[SEG_DS], 0x01FB, 0x200000, 0xFFFF},  {c.LDTR, 0x0128, 0x12000, 0xFF},
      {c.TR, 0x0120, 0x13000, 0x67},
  };
  for (const auto& s : segs) {
    EXPECT_EQ(s.s.sel_value, s.selector);
    // The index must come back whole: 0x01FB gives 63 and 0x0108 gives 33, neither of which fits
    // in five bits.
    EXPECT_EQ(s.s.sel_index, s.selector >> 3);
    EXPECT_EQ(s.s.base, s.base) << std::hex << s.selector;
    EXPECT_EQ(s.s.limit_scaled, s.limit) << std::hex << s.selector;
    EXPECT_EQ(s.s.valid_bits & 1, 1u) << std::hex << s.selector;
  }
  EXPECT_EQ(c.sregs[SEG_FS].sel_value, 0);
  EXPECT_EQ(c.sregs[SEG_FS].valid_bits & 1, 0u);
  EXPECT_EQ(c.sregs[SEG_DS].dpl, 3);
  EXPECT_EQ(c.sregs[SEG_CS].d_b, 1u);
  EXPECT_EQ(c.sregs[SEG_SS].granularity, 1u);
  EXPECT_EQ(c.TR.desc_type, 11);
}

// The privilege level and the decoding mode come from the restored CS, not
// from the SMM code segment that was current when the restore began.
TEST(SmmTest, RestoreTakesPrivilegeAndCodeSizeFromTheSavedCs) {
  test_machine m(test_rom("halt"));
  qz_cpu_c& c = the_cpu;
  protected_mode_state();
  // Selector 0x011B has RPL 3 and the segment DPL 3, which makes the saved code user code.
  segment(c.sregs[SEG_CS], 0x011B, 0x100000, 0xFFFFF, 0xB, 3, true, false, true);
  update_cpu_mode();
  // A copy of the state is taken before entry, so the restore can be called directly, with no RSM
  // instruction run.
  uint32_t saved[SMRAM_SAVE_DWORDS] = {};
  build_smram_save(saved);
  enter_smm();
  // Entry must have dropped user_pl to 0, or the 1 expected below could be left from before the
  // entry.
  ASSERT_EQ(c.user_pl, 0u);
  c.in_smm = 0;
  ASSERT_TRUE(restore_smram_save(saved));
  EXPECT_EQ(CPL(), 3u);
  EXPECT_EQ(c.user_pl, 1u);
  EXPECT_EQ(c.fetch_mode_mask, 1u);
}

// Save areas that RSM refuses: the reason, then the shutdown state.
TEST(SmmTest, InconsistentSaveAreaShutsDown) {
  // Each row breaks one rule: PG without PE, NW without CD, bit 12 set in CR4, a valid CS whose
  // access byte 0x8B lacks the code-or-data bit (0x10), an LDTR of type 3 where an LDT is 2, and a
  // TR of type 2, which is an LDT.
  const struct {
    uint32_t offset, value;
    const char* message;
  } rows[] = {
      {0xFFFC, 0x80000010, "SMM restore: CR0 consistency check failed !"},
      {0xFFFC, 0x20000011, "SMM restore: CR0 consistency check failed !"},
      {0xFF14, 0x1000, "SMM restore: CR4 consistency check failed !"},
      {0xFF90, 0x018BF000, "SMM restore: restored valid non segment 1 !"},
      {0xFF78, 0x01830000, "SMM restore: LDTR is not LDT descriptor type !"},
      {0xFF5C, 0x01820000, "SMM restore: TR is not TSS descriptor type !"},
  };
  for (const auto& r : rows) {
    // A new machine for each row, so the shutdown of one does not carry into the next.
    test_machine m(test_rom("halt"));
    log_capture log;
    put_code(0x38000, {0x0F, 0xAA});
    enter_smm();
    // The change has to follow enter_smm, which writes the save area and would overwrite it.
    set_phys_dword(0x30000 + r.offset, r.value);
    m.run(1000);
    std::string text = log.text();
    EXPECT_NE(text.find(r.message), std::string::npos) << r.message;
    EXPECT_NE(text.find("RSM: Incorrect state when restoring CPU state - shutdown !"), std::string::npos)
        << r.message;
    EXPECT_EQ(the_cpu.activity_state, 1u) << r.message;
    EXPECT_EQ(the_cpu.EFLAGS & EFLAGS_IF, 0u) << r.message;
  }
}

// A real-mode program enters SMM through port 0xB2; its handler relocates
// SMBASE and raises a second SMI, the relocated one an NMI; each waits for
// RSM.
TEST(SmmTest, RomRelocatesSmbaseAndReturns) {
  test_machine m(test_rom("smm"));
  m.raise_smi_on_write(0xB2);
  EXPECT_EQ(m.run(1000000), 1);
  EXPECT_EQ(m.e9_output(), "USRNB\n");
  EXPECT_EQ(the_cpu.smbase, 0x50000u);
  // 0xFEF8 is the SMBASE slot, here read at the new base: 0x50000 + 0xFEF8. Finding 0x50000 in it
  // shows that a later entry saved its state in the relocated area.
  EXPECT_EQ(phys_dword(0x5FEF8), 0x50000u);
}

}  // namespace
