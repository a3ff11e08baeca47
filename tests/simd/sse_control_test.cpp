// MXCSR loads and stores, XCR0, the entry order of FXSAVE and the extent
// of the XSAVE image, on the emulator alone (they depend on control
// registers and on MXCSR_MASK values a user-mode host process cannot set).
#include <gtest/gtest.h>

#include "cpu/cpu.h"
#include "instr_fixture.h"

namespace {

class sse_control : public instr_fixture {
 protected:
  void SetUp() override {
    instr_fixture::SetUp();
    the_cpu.isa_extensions_bitmask |= ISA_XSAVE;
    init_FetchDecodeTables();
    the_cpu.CR4 |= 0x40200;  // OSXSAVE, OSFXSR
  }
  static constexpr uint32_t AREA = 0x100;  // DS:AREA, 64-byte aligned
};

typedef std::vector<uint8_t> bytes;
const bytes LDMXCSR_BX = {0x0F, 0xAE, 0x17}, STMXCSR_BX = {0x0F, 0xAE, 0x1F}, FXSAVE_BX = {0x0F, 0xAE, 0x07},
            FXRSTOR_BX = {0x0F, 0xAE, 0x0F}, XSAVE_BX = {0x0F, 0xAE, 0x27}, XGETBV = {0x0F, 0x01, 0xD0},
            XSETBV = {0x0F, 0x01, 0xD1};

// Bits outside MXCSR_MASK fault and leave MXCSR alone; DAZ is outside the
// mask of a processor with SSE alone.
TEST_F(sse_control, ldmxcsr_faults_on_bits_outside_the_mask) {
  struct row {
    uint32_t mask, value;
    int vector;
  };
  for (row r : {row{0xFFFF, 0x1FC0, NO_FAULT}, row{0xFFFF, 0x10000, 13}, row{0xFFBF, 0x1FC0, 13},
                row{0xFFBF, 0x9F80, NO_FAULT}, row{0xFFFF, 0x80000000, 13}}) {
    reset_cpu();
    the_cpu.CR4 |= 0x40200;
    the_cpu.sse_state.mxcsr_mask = r.mask;
    reg(REG_EBX) = AREA;
    write32(lin(SEG_DS, AREA), r.value);
    SCOPED_TRACE(::testing::Message() << std::hex << "mask " << r.mask << " value " << r.value);
    EXPECT_EQ(run(LDMXCSR_BX), r.vector);
    EXPECT_EQ(the_cpu.sse_state.mxcsr, r.vector == NO_FAULT ? r.value : 0x1F80u);
  }
}

TEST_F(sse_control, stmxcsr_after_reset_stores_the_default) {
  reg(REG_EBX) = AREA;
  write32(lin(SEG_DS, AREA), 0xFFFFFFFF);
  EXPECT_EQ(run(STMXCSR_BX), NO_FAULT);
  EXPECT_EQ(read32(lin(SEG_DS, AREA)), 0x1F80u);
}

// XSETBV takes x87 with or without SSE and nothing else; ECX names XCR0
// only; without CR4.OSXSAVE both raise #UD.
TEST_F(sse_control, xcr0_access) {
  struct row {
    uint32_t eax, ecx, edx;
    int vector;
  };
  for (row r : {row{3, 0, 0, NO_FAULT}, row{1, 0, 0, NO_FAULT}, row{2, 0, 0, 13}, row{7, 0, 0, 13},
                row{3, 1, 0, 13}, row{3, 0, 1, 13}}) {
    reset_cpu();
    the_cpu.CR4 |= 0x40200;
    reg(REG_EAX) = r.eax;
    reg(REG_ECX) = r.ecx;
    reg(REG_EDX) = r.edx;
    SCOPED_TRACE(::testing::Message() << "EAX " << r.eax << " ECX " << r.ecx << " EDX " << r.edx);
    EXPECT_EQ(run(XSETBV), r.vector);
    EXPECT_EQ(the_cpu.XCR0, r.vector == NO_FAULT ? r.eax : 1u);
  }
  reg(REG_ECX) = 0;
  reg(REG_EDX) = 0x1234;
  EXPECT_EQ(run(XGETBV), NO_FAULT);
  EXPECT_EQ(reg(REG_EAX), the_cpu.XCR0);
  EXPECT_EQ(reg(REG_EDX), 0u);
  reg(REG_ECX) = 1;
  EXPECT_EQ(run(XGETBV), 13);
  the_cpu.CR4 &= ~0x40000u;
  reg(REG_ECX) = 0;
  EXPECT_EQ(run(XGETBV), 6);
  EXPECT_EQ(run(XSETBV), 6);
}

// FXSAVE tests TS before EM (the SSE entry checks test EM first).
TEST_F(sse_control, fxsave_tests_ts_before_em) {
  reg(REG_EBX) = AREA;
  the_cpu.CR0 |= 0xC;
  EXPECT_EQ(run(FXSAVE_BX), 7);
  the_cpu.CR0 &= ~0x8u;
  EXPECT_EQ(run(FXSAVE_BX), 6);
}

// An XSAVE image covers the legacy area and XSTATE_BV: the bytes from 288
// to 511 and the header after XSTATE_BV stay as they were.
TEST_F(sse_control, xsave_writes_only_its_components) {
  the_cpu.XCR0 = 3;
  for (uint32_t n = 0; n < 640; n++) write8(lin(SEG_DS, AREA + n), 0xCC);
  for (uint32_t n = 512; n < 576; n++) write8(lin(SEG_DS, AREA + n), 0);
  reg(REG_EBX) = AREA;
  reg(REG_EAX) = 3;
  reg(REG_EDX) = 0;
  ASSERT_EQ(run(XSAVE_BX), NO_FAULT);
  for (uint32_t n = 288; n < 512; n++) EXPECT_EQ(read8(lin(SEG_DS, AREA + n)), 0xCC) << n;
  EXPECT_EQ(read32(lin(SEG_DS, AREA + 512)), 3u);
  for (uint32_t n = 520; n < 576; n++) EXPECT_EQ(read8(lin(SEG_DS, AREA + n)), 0) << n;
  for (uint32_t n = 576; n < 640; n++) EXPECT_EQ(read8(lin(SEG_DS, AREA + n)), 0xCC) << n;
  // With EAX = 1 the SSE part is not written either.
  for (uint32_t n = 0; n < 512; n++) write8(lin(SEG_DS, AREA + n), 0xCC);
  reg(REG_EAX) = 1;
  ASSERT_EQ(run(XSAVE_BX), NO_FAULT);
  for (uint32_t n = 24; n < 32; n++) EXPECT_EQ(read8(lin(SEG_DS, AREA + n)), 0xCC) << n;
  for (uint32_t n = 160; n < 288; n++) EXPECT_EQ(read8(lin(SEG_DS, AREA + n)), 0xCC) << n;
}

// FXRSTOR with a reserved MXCSR bit has loaded the x87 control fields when
// it faults, and leaves MXCSR and the XMM registers alone.
TEST_F(sse_control, fxrstor_with_reserved_mxcsr_bits_loads_in_order) {
  reg(REG_EBX) = AREA;
  ASSERT_EQ(run(FXSAVE_BX), NO_FAULT);
  write16(lin(SEG_DS, AREA), 0x0000);  // control word, taken as it is
  write32(lin(SEG_DS, AREA + 24), 0x10000);
  write32(lin(SEG_DS, AREA + 160), 0xDEADBEEF);
  EXPECT_EQ(run(FXRSTOR_BX), 13);
  EXPECT_EQ(the_cpu.fpu_state.cwd, 0u);
  EXPECT_EQ(the_cpu.sse_state.mxcsr, 0x1F80u);
  EXPECT_EQ(the_cpu.sse_state.xmm[0].d[0], 0u);
}

}  // namespace
