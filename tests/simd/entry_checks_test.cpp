// The checks every SIMD handler runs before it touches an operand, the
// extensions each entry needs, and the alignment rule of the aligned
// forms, on the emulator alone (these depend on control registers and
// options that a user-mode host process cannot change).
#include <gtest/gtest.h>

#include "cpu/cpu.h"
#include "framework/devices.h"
#include "framework/devmodel.h"
#include "instr_fixture.h"
#include "support/test_env.h"

namespace {

class simd_entry : public instr_fixture {
 protected:
  void SetUp() override {
    instr_fixture::SetUp();
    the_cpu.isa_extensions_bitmask |= ISA_SSE3 | ISA_SSSE3 | ISA_SSE4_1 | ISA_SSE4_2 | ISA_AES;
    init_FetchDecodeTables();
    the_cpu.CR4 |= 0x200;  // OSFXSR
  }
  static xmm_reg_t& xmm(unsigned n) { return the_cpu.sse_state.xmm[n]; }
};

typedef std::vector<uint8_t> bytes;

struct checked_insn {
  const char* name;
  bytes code;  // register forms, 16-bit code
  bool checks;  // false: a general-purpose instruction without SSE checks
};

const checked_insn xmm_forms[] = {
    {"PADDB xmm0, xmm1", {0x66, 0x0F, 0xFC, 0xC1}, true},
    {"XORPS xmm0, xmm1", {0x0F, 0x57, 0xC1}, true},
    {"PSHUFB xmm0, xmm1", {0x66, 0x0F, 0x38, 0x00, 0xC1}, true},
    {"PTEST xmm0, xmm1", {0x66, 0x0F, 0x38, 0x17, 0xC1}, true},
    {"PEXTRW eax, xmm0, 1", {0x66, 0x0F, 0xC5, 0xC0, 0x01}, true},
    {"AESENC xmm0, xmm1", {0x66, 0x0F, 0x38, 0xDC, 0xC1}, true},
    {"PCMPISTRI xmm0, xmm1, 0", {0x66, 0x0F, 0x3A, 0x63, 0xC1, 0x00}, true},
    {"CRC32 eax, cl", {0xF2, 0x0F, 0x38, 0xF0, 0xC1}, false},
};

// CR0.EM, CR0.TS, CR0.NE and CR4.OSFXSR in every combination: #UD for EM
// or a clear OSFXSR, before #NM for TS; NE plays no part for XMM forms.
// A faulting instruction leaves XMM0, EAX, ECX and the flags as they were.
TEST_F(simd_entry, control_register_matrix) {
  for (const checked_insn& in : xmm_forms)
    for (unsigned bits = 0; bits < 16; bits++) {
      bool em = bits & 1, ts = bits & 2, ne = bits & 4, osfxsr = bits & 8;
      reset_cpu();
      the_cpu.CR0 = (the_cpu.CR0 & ~0x2Cu) | (em ? 4 : 0) | (ts ? 8 : 0) | (ne ? 0x20 : 0);
      the_cpu.CR4 = osfxsr ? 0x200 : 0;
      xmm(0).q[0] = 0x0123456789ABCDEFull;
      xmm(0).q[1] = 0xFEDCBA9876543210ull;
      xmm(1).q[0] = 0x1111111111111111ull;
      xmm(1).q[1] = 0x2222222222222222ull;
      reg(REG_EAX) = 0xAAAA5555;
      reg(REG_ECX) = 0x12345678;
      set_eflags(0x2 | 0x8D5);
      int expected = !in.checks ? NO_FAULT : (em || !osfxsr) ? 6 : ts ? 7 : NO_FAULT;
      int vector = run(in.code);
      SCOPED_TRACE(::testing::Message() << in.name << " EM=" << em << " TS=" << ts << " NE=" << ne
                                        << " OSFXSR=" << osfxsr);
      EXPECT_EQ(vector, expected);
      if (vector == NO_FAULT) continue;
      EXPECT_EQ(xmm(0).q[0], 0x0123456789ABCDEFull);
      EXPECT_EQ(xmm(0).q[1], 0xFEDCBA9876543210ull);
      EXPECT_EQ(reg(REG_EAX), 0xAAAA5555u);
      EXPECT_EQ(reg(REG_ECX), 0x12345678u);
      EXPECT_EQ(read_eflags() & 0x8D5, 0x8D5u);
    }
}

// Counts the raises of IRQ 13.
class irq_spy : public qz_pic_stub_c {
 public:
  void raise_irq(unsigned irq) override { raised += irq == 13; }
  unsigned raised = 0;
};

const checked_insn mmx_forms[] = {
    {"PADDB mm0, mm1", {0x0F, 0xFC, 0xC1}, true},
    {"MOVD eax, mm0", {0x0F, 0x7E, 0xC0}, true},
    {"PSHUFW mm0, mm1, 1B", {0x0F, 0x70, 0xC1, 0x1B}, true},
    {"PSHUFB mm0, mm1", {0x0F, 0x38, 0x00, 0xC1}, true},
    {"EMMS", {0x0F, 0x77}, true},
};

// MMX forms: CR0.EM gives #UD, then CR0.TS #NM, whatever CR4.OSFXSR; then
// a pending x87 exception gives #MF with CR0.NE set, and with NE clear
// raises IRQ 13 and goes on. A faulting one leaves MM0, the tags, TOP and
// EAX as they were.
TEST_F(simd_entry, mmx_control_register_and_pending_exception_matrix) {
  for (const checked_insn& in : mmx_forms)
    for (unsigned bits = 0; bits < 32; bits++) {
      bool em = bits & 1, ts = bits & 2, ne = bits & 4, osfxsr = bits & 8, pending = bits & 16;
      reset_cpu();
      the_cpu.CR0 = (the_cpu.CR0 & ~0x2Cu) | (em ? 4 : 0) | (ts ? 8 : 0) | (ne ? 0x20 : 0);
      the_cpu.CR4 = osfxsr ? 0x200 : 0;
      fpu_state_t& x = the_cpu.fpu_state;
      x.cwd = pending ? 0x037E : 0x037F;  // invalid operation unmasked
      x.swd = pending ? 0x8081 : 0;
      x.tos = 5;
      x.twd = 0xF0F0;
      x.st[0] = {0x0123456789ABCDEFull, 0x4000};
      x.st[1] = {0x1111111111111111ull, 0x3FFF};
      reg(REG_EAX) = 0xAAAA5555;
      int expected = em ? 6 : ts ? 7 : pending && ne ? 16 : NO_FAULT;
      irq_spy spy;
      device_hub.dev_pic = &spy;
      int vector = run(in.code);
      device_hub.use_stubs();
      SCOPED_TRACE(::testing::Message() << in.name << " EM=" << em << " TS=" << ts << " NE=" << ne
                                        << " OSFXSR=" << osfxsr << " pending=" << pending);
      EXPECT_EQ(vector, expected);
      EXPECT_EQ(spy.raised, expected == NO_FAULT && pending ? 1u : 0u);
      if (vector == NO_FAULT) {
        EXPECT_EQ(x.tos, 0u);
        continue;
      }
      EXPECT_EQ(x.st[0].fraction, 0x0123456789ABCDEFull);
      EXPECT_EQ(x.st[0].exp, 0x4000u);
      EXPECT_EQ(x.tos, 5u);
      EXPECT_EQ(x.twd, 0xF0F0u);
      EXPECT_EQ(reg(REG_EAX), 0xAAAA5555u);
    }
}

// Each entry is present exactly from its extension on: the SSE level
// offers its sets cumulatively, the AES switch AES and PCLMULQDQ.
TEST_F(simd_entry, each_level_offers_its_instructions) {
  enum { NONE, SSE, SSE2, SSE3, SSSE3, SSE4_1, SSE4_2 };
  const struct {
    const char* name;
    bytes code;
    int level;  // the lowest SSE level that offers it
    bool aes;
  } rows[] = {
      {"PSHUFW", {0x0F, 0x70, 0xC1, 0x1B}, SSE, false},
      {"PMINUB mm", {0x0F, 0xDA, 0xC1}, SSE, false},
      {"PMULHUW mm", {0x0F, 0xE4, 0xC1}, SSE, false},
      {"PADDQ mm", {0x0F, 0xD4, 0xC1}, SSE2, false},
      {"PMULUDQ mm", {0x0F, 0xF4, 0xC1}, SSE2, false},
      {"PSHUFB mm", {0x0F, 0x38, 0x00, 0xC1}, SSSE3, false},
      {"PALIGNR mm", {0x0F, 0x3A, 0x0F, 0xC1, 0x03}, SSSE3, false},
      {"UNPCKLPS", {0x0F, 0x14, 0xC1}, SSE, false},
      {"UNPCKHPS", {0x0F, 0x15, 0xC1}, SSE, false},
      {"SHUFPS", {0x0F, 0xC6, 0xC1, 0x1B}, SSE, false},
      {"XORPS", {0x0F, 0x57, 0xC1}, SSE, false},
      {"ANDNPS", {0x0F, 0x55, 0xC1}, SSE, false},
      {"XORPD", {0x66, 0x0F, 0x57, 0xC1}, SSE2, false},
      {"PXOR xmm", {0x66, 0x0F, 0xEF, 0xC1}, SSE2, false},
      {"PUNPCKLDQ xmm", {0x66, 0x0F, 0x62, 0xC1}, SSE2, false},
      {"PUNPCKLQDQ", {0x66, 0x0F, 0x6C, 0xC1}, SSE2, false},
      {"PSHUFD", {0x66, 0x0F, 0x70, 0xC1, 0x1B}, SSE2, false},
      {"PSHUFLW", {0xF2, 0x0F, 0x70, 0xC1, 0x1B}, SSE2, false},
      {"PSRLDQ", {0x66, 0x0F, 0x73, 0xD8, 0x01}, SSE2, false},
      {"PADDQ xmm", {0x66, 0x0F, 0xD4, 0xC1}, SSE2, false},
      {"PSHUFB xmm", {0x66, 0x0F, 0x38, 0x00, 0xC1}, SSSE3, false},
      {"PALIGNR xmm", {0x66, 0x0F, 0x3A, 0x0F, 0xC1, 0x03}, SSSE3, false},
      {"PTEST", {0x66, 0x0F, 0x38, 0x17, 0xC1}, SSE4_1, false},
      {"PCMPEQQ", {0x66, 0x0F, 0x38, 0x29, 0xC1}, SSE4_1, false},
      {"PMOVZXBW", {0x66, 0x0F, 0x38, 0x30, 0xC1}, SSE4_1, false},
      {"PEXTRB", {0x66, 0x0F, 0x3A, 0x14, 0xC0, 0x01}, SSE4_1, false},
      {"PCMPGTQ", {0x66, 0x0F, 0x38, 0x37, 0xC1}, SSE4_2, false},
      {"PCMPISTRI", {0x66, 0x0F, 0x3A, 0x63, 0xC1, 0x00}, SSE4_2, false},
      {"CRC32", {0xF2, 0x0F, 0x38, 0xF1, 0xC1}, SSE4_2, false},
      {"AESENC", {0x66, 0x0F, 0x38, 0xDC, 0xC1}, SSSE3, true},
      {"PCLMULQDQ", {0x66, 0x0F, 0x3A, 0x44, 0xC1, 0x11}, SSSE3, true},
  };
  for (int level = NONE; level <= SSE4_2; level++)
    for (bool aes : {false, true}) {
      if (aes && level < SSSE3) continue;  // AES needs SSSE3
      set_option("cpuid.sse", level);
      set_option("cpuid.aes", aes);
      the_cpu.init_isa_extensions();
      init_FetchDecodeTables();
      for (const auto& r : rows) {
        reset_cpu();
        the_cpu.CR4 = 0x200;
        bool offered = level >= r.level && (!r.aes || aes);
        EXPECT_EQ(run(r.code), offered ? NO_FAULT : 6) << r.name << " at level " << level << ", aes " << aes;
      }
    }
}

// Without MMX (and so without SSE) every MMX form is #UD; with MMX alone
// the SSE and SSE2 additions on MMX registers are #UD.
TEST_F(simd_entry, mmx_switch_offers_the_mmx_forms) {
  for (bool mmx : {false, true}) {
    set_option("cpuid.sse", 0);
    set_option("cpuid.aes", false);
    set_option("cpuid.mmx", mmx);
    the_cpu.init_isa_extensions();
    init_FetchDecodeTables();
    for (const checked_insn& in : mmx_forms) {
      reset_cpu();
      bool offered = mmx && in.code[1] != 0x70 && in.code[1] != 0x38;
      EXPECT_EQ(run(in.code), offered ? NO_FAULT : 6) << in.name << ", mmx " << mmx;
    }
  }
}

// Encodings without an entry: a missing mandatory prefix, the wrong one,
// a LOCK prefix, and the memory forms of register-only instructions.
TEST_F(simd_entry, encodings_without_an_entry_raise_invalid_opcode) {
  const struct {
    const char* name;
    bytes code;
  } rows[] = {
      {"PUNPCKLQDQ without 66", {0x0F, 0x6C, 0xC1}},
      {"PADDB with F3", {0xF3, 0x0F, 0xFC, 0xC1}},
      {"PADDB with F2 after 66", {0x66, 0xF2, 0x0F, 0xFC, 0xC1}},
      {"PTEST without 66", {0x0F, 0x38, 0x17, 0xC1}},
      {"PCMPISTRI with F3", {0xF3, 0x0F, 0x3A, 0x63, 0xC1, 0x00}},
      {"LOCK PADDB", {0xF0, 0x66, 0x0F, 0xFC, 0x07}},
      {"LOCK AESENC", {0xF0, 0x66, 0x0F, 0x38, 0xDC, 0x07}},
      {"PSRLW xmm, imm8 memory form", {0x66, 0x0F, 0x71, 0x17, 0x01}},
      {"PSRLDQ with another /reg", {0x66, 0x0F, 0x73, 0xE0, 0x01}},
      {"PEXTRW r32, xmm memory form", {0x66, 0x0F, 0xC5, 0x07, 0x01}},
      {"MOVNTDQA register form", {0x66, 0x0F, 0x38, 0x2A, 0xC1}},
      {"CRC32 without F2", {0x66, 0x0F, 0x38, 0xF1, 0xC1}},
  };
  for (const auto& r : rows) {
    reset_cpu();
    the_cpu.CR4 = 0x200;
    EXPECT_EQ(run(r.code), 6) << r.name;
  }
}

// The aligned forms test the linear address (segment base plus offset)
// for a multiple of 16 before anything else; the others take any address.
TEST_F(simd_entry, aligned_forms_fault_on_a_misaligned_linear_address) {
  const struct {
    const char* name;
    bytes code;  // memory operand [bx]
    bool aligned;
  } rows[] = {
      {"PADDB xmm0, m128", {0x66, 0x0F, 0xFC, 0x07}, true},
      {"XORPS xmm0, m128", {0x0F, 0x57, 0x07}, true},
      {"PUNPCKLBW xmm0, m128", {0x66, 0x0F, 0x60, 0x07}, true},
      {"PSHUFD xmm0, m128", {0x66, 0x0F, 0x70, 0x07, 0x1B}, true},
      {"PSRLW xmm0, m128", {0x66, 0x0F, 0xD1, 0x07}, true},
      {"PSHUFB xmm0, m128", {0x66, 0x0F, 0x38, 0x00, 0x07}, true},
      {"PALIGNR xmm0, m128", {0x66, 0x0F, 0x3A, 0x0F, 0x07, 0x04}, true},
      {"PBLENDVB xmm0, m128", {0x66, 0x0F, 0x38, 0x10, 0x07}, true},
      {"PTEST xmm0, m128", {0x66, 0x0F, 0x38, 0x17, 0x07}, true},
      {"MOVNTDQA xmm0, m128", {0x66, 0x0F, 0x38, 0x2A, 0x07}, true},
      {"AESENC xmm0, m128", {0x66, 0x0F, 0x38, 0xDC, 0x07}, true},
      {"AESKEYGENASSIST xmm0, m128", {0x66, 0x0F, 0x3A, 0xDF, 0x07, 0x01}, true},
      {"PCLMULQDQ xmm0, m128", {0x66, 0x0F, 0x3A, 0x44, 0x07, 0x00}, true},
      {"PCMPISTRI xmm0, m128", {0x66, 0x0F, 0x3A, 0x63, 0x07, 0x00}, false},
      {"PCMPESTRM xmm0, m128", {0x66, 0x0F, 0x3A, 0x60, 0x07, 0x00}, false},
      {"PMOVZXBW xmm0, m64", {0x66, 0x0F, 0x38, 0x30, 0x07}, false},
      {"PINSRW xmm0, m16", {0x66, 0x0F, 0xC4, 0x07, 0x01}, false},
      {"INSERTPS xmm0, m32", {0x66, 0x0F, 0x3A, 0x21, 0x07, 0x10}, false},
      {"PEXTRD m32, xmm0", {0x66, 0x0F, 0x3A, 0x16, 0x07, 0x01}, false},
  };
  for (const auto& r : rows)
    for (uint32_t base_skew : {0u, 8u})
      for (uint32_t offset : {0x100u, 0x104u, 0x108u}) {
        reset_cpu();
        the_cpu.CR4 = 0x200;
        the_cpu.sregs[SEG_DS].base += base_skew;
        invalidate_access_caches();
        reg(REG_EBX) = offset;
        xmm(0).q[0] = 0x5A5A5A5A5A5A5A5Aull;
        bool misaligned = ((the_cpu.sregs[SEG_DS].base + offset) & 15) != 0;
        int vector = run(r.code);
        EXPECT_EQ(vector, r.aligned && misaligned ? 13 : NO_FAULT)
            << r.name << " at base skew " << base_skew << ", offset " << std::hex << offset;
        if (vector != NO_FAULT) {
          EXPECT_EQ(xmm(0).q[0], 0x5A5A5A5A5A5A5A5Aull) << r.name;
        }
      }
}

}  // namespace
