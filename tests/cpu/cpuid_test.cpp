// Instruction-set extensions from the cpuid options, the CPUID leaves, and
// the reset values of both reset types.
#include <gtest/gtest.h>

#include <string>

#include "cpu/cpu.h"
#include "framework/pc_system.h"
#include "framework/siminterface.h"
#include "support/test_env.h"

namespace {

// The sse member is the number given to the cpuid.sse enum option, where a higher value means a
// later SSE level: AES is refused at 2 and accepted at 6. The other members are plain on/off
// options.
struct options_t {
  int sse;
  bool mmx, sep, aes, movbe, xsave;
};

// Builds a processor from the options in a fixed order. The option tree is reset first so that
// nothing set by an earlier test remains, init_isa_extensions then turns the options into the
// feature mask, and the hardware reset comes last so that registers start from their reset values.
void configure(const options_t& o) {
  reset_option_tree_for_test();
  sim_interface->lookup_param_enum("cpuid.sse")->set(o.sse);
  set_option("cpuid.mmx", o.mmx);
  set_option("cpuid.sep", o.sep);
  set_option("cpuid.aes", o.aes);
  set_option("cpuid.movbe", o.movbe);
  set_option("cpuid.xsave", o.xsave);
  pc_system.start(4000000);
  the_cpu.init_isa_extensions();
  the_cpu.reset(RESET_HARDWARE);
}

TEST(CpuidTest, ExtensionsAndLeavesFromTheOptions) {
  // The rows go from every extension to none to a small set. Against the second row, the third
  // turns on sse 1 and mmx, which adds 0x10, 0x40 and 0x200 to the mask and 0x800000, 0x1000000
  // and 0x2000000 to EDX, while ECX stays 0.
  const struct {
    options_t o;
    uint32_t mask, ecx, edx, max_std, signature;
  } rows[] = {
      {{6, true, true, true, true, true}, 0x7F5F | 0x80 | 0x100000 | 0x200000 | 0x400000,
       0x1 | 0x2 | 0x2000000 | 0x200 | 0x80000 | 0x100000 | 0x800000 | 0x400000 | 0xC000000,
       0x43F3FF | 0x800 | 0x80000 | 0x800000 | 0x1000000 | 0x2000000 | 0x4000000, 13, 0xF00},
      {{0, false, false, false, false, false}, 0xF, 0, 0x43F3FF, 3, 0x683},
      {{1, true, false, false, false, false}, 0xF | 0x10 | 0x40 | 0x200, 0,
       0x43F3FF | 0x800000 | 0x1000000 | 0x2000000, 3, 0x683},
  };
  for (const auto& r : rows) {
    configure(r.o);
    EXPECT_EQ(the_cpu.isa_extensions_bitmask, r.mask) << r.o.sse;
    cpuid_leaf_t l1 = cpuid_lookup(1, 0);
    EXPECT_EQ(l1.ecx, r.ecx) << r.o.sse;
    EXPECT_EQ(l1.edx, r.edx) << r.o.sse;
    EXPECT_EQ(l1.eax, r.signature);
    EXPECT_EQ(the_cpu.gpr[REG_EDX], r.signature) << "EDX after reset";
    // The highest standard leaf is 13 when xsave is on and 3 in the rows without it. Leaf 0x20,
    // used below, lies above both.
    EXPECT_EQ(cpuid_lookup(0, 0).eax, r.max_std);
    // A leaf beyond the maximum answers with the highest standard leaf.
    cpuid_leaf_t high = cpuid_lookup(0x20, 0), top = cpuid_lookup(r.max_std, 0);
    EXPECT_EQ(high.eax, top.eax);
    EXPECT_EQ(high.edx, top.edx);
  }
}

TEST(CpuidTest, XsaveLeafReportsTheSupportedComponents) {
  configure({2, true, true, false, false, true});
  cpuid_leaf_t l = cpuid_lookup(13, 0);
  EXPECT_EQ(l.eax, 3u) << "x87 and SSE state, so that a guest can enable both";
  // 0x240 is 576 bytes: the 512-byte legacy area plus the 64-byte XSAVE header. EBX covers the
  // components enabled now and ECX all supported ones; they agree because x87 and SSE state both
  // lie in the legacy area.
  EXPECT_EQ(l.ebx, 0x240u);
  EXPECT_EQ(l.ecx, 0x240u);
  EXPECT_EQ(cpuid_lookup(13, 1).eax, 0u);
}

TEST(CpuidTest, VendorAndBrandStrings) {
  configure({2, true, true, false, false, false});
  set_option_text("cpuid.brand_string", "Short brand");
  the_cpu.reset(RESET_HARDWARE);
  cpuid_leaf_t l0 = cpuid_lookup(0, 0);
  // Leaf 0 spreads the vendor string over EBX, EDX and ECX in that order, so the pieces are joined
  // by register and not by position in the struct.
  std::string vendor(reinterpret_cast<const char*>(&l0.ebx), 4);
  vendor += std::string(reinterpret_cast<const char*>(&l0.edx), 4);
  vendor += std::string(reinterpret_cast<const char*>(&l0.ecx), 4);
  EXPECT_EQ(vendor, "GenuineIntel");
  EXPECT_EQ(cpuid_lookup(0x80000000, 0).eax, 0x80000004u);
  cpuid_leaf_t b = cpuid_lookup(0x80000002, 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b.eax), 4), "Shor");
  // The brand string fills 48 bytes over three leaves, 16 bytes in each. The 11 characters set
  // here end within the first leaf, so the last register of the third must be zero.
  EXPECT_EQ(cpuid_lookup(0x80000004, 0).edx, 0u) << "zero bytes after a short brand";
  set_option("cpuid.cpuid_limit_winnt", true);
  set_option("cpuid.xsave", true);
  // The options changed after configure, so the mask is derived again. With xsave on, the highest
  // standard leaf would be 13, but the limit option holds it at 3, and leaf 0x80000000 then
  // answers like leaf 3.
  the_cpu.init_isa_extensions();
  the_cpu.reset(RESET_HARDWARE);
  EXPECT_EQ(cpuid_lookup(0, 0).eax, 3u);
  EXPECT_EQ(cpuid_lookup(0x80000000, 0).eax, cpuid_lookup(3, 0).eax);
}

TEST(CpuidTest, DependencyFailuresLeaveAnEmptyMask) {
  // The capture must exist before configure, because the message is logged while the options are
  // turned into the mask. The failure drops the whole mask, not just the AES bit, and configure
  // still returns.
  log_capture log;
  configure({2, true, true, true, false, false});
  EXPECT_EQ(the_cpu.isa_extensions_bitmask, 0u);
  EXPECT_NE(log.text().find("PANIC: AES support requires SSSE3 or higher !"), std::string::npos);
}

// What a software reset (INIT) keeps and what both reset types set.
TEST(ResetTest, HardwareAndSoftwareReset) {
  configure({2, true, true, false, false, false});
  // Each value kept by the software reset is first set to something a hardware reset would not
  // leave, such as 0x12345 against 0x30000 for smbase, so a reset that overwrote it would show.
  the_cpu.smbase = 0x12345;
  the_cpu.pat = 1;
  the_cpu.fpu_state.cwd = 0x37F;
  the_cpu.sse_state.mxcsr = 0x1F81;
  the_cpu.tsc_last_reset = 77;
  the_cpu.pending_INIT = 1;
  the_cpu.CR0 = 0x11;
  the_cpu.reset(RESET_SOFTWARE);
  EXPECT_EQ(the_cpu.smbase, 0x12345u);
  EXPECT_EQ(the_cpu.pat, 1u);
  EXPECT_EQ(the_cpu.fpu_state.cwd, 0x37F);
  EXPECT_EQ(the_cpu.sse_state.mxcsr, 0x1F81u);
  EXPECT_EQ(the_cpu.tsc_last_reset, 77u);
  EXPECT_EQ(the_cpu.pending_INIT, 0u);
  // The software pass comes first; the hardware pass then replaces the values kept so far, which
  // the checks after the loop confirm.
  for (unsigned type : {RESET_SOFTWARE, RESET_HARDWARE}) {
    the_cpu.reset(type);
    const segment_reg_t& cs = the_cpu.sregs[SEG_CS];
    EXPECT_EQ(cs.sel_value, 0xF000);
    // The base is not the selector times 16, which would be 0xF0000. With EIP 0xFFF0 the first
    // fetch is at 0xFFFFFFF0, just below 4 GB.
    EXPECT_EQ(cs.base, 0xFFFF0000u);
    EXPECT_EQ(cs.limit_scaled, 0xFFFFu);
    EXPECT_EQ(the_cpu.gpr[REG_EIP], 0xFFF0u);
    EXPECT_EQ(read_eflags(), 0x2u);
    EXPECT_EQ(the_cpu.CR0, 0x60000010u);
    EXPECT_EQ(the_cpu.DR6, 0xFFFF0FF0u);
    EXPECT_EQ(the_cpu.DR7, 0x400u);
    EXPECT_EQ(the_cpu.XCR0, 1u);
    EXPECT_EQ(the_cpu.apicbase, 0xFEE00900u);
    EXPECT_EQ(the_cpu.cpu_mode, unsigned(QZ_MODE_IA32_REAL));
  }
  EXPECT_EQ(the_cpu.smbase, 0x30000u);
  EXPECT_EQ(the_cpu.pat, 0x0007040600070406u);
  EXPECT_EQ(the_cpu.mtrr_deftype, 0x806);
  EXPECT_EQ(the_cpu.fpu_state.cwd, 0x40);
  // Every two-bit tag is 01, which marks all eight registers as zero rather than empty.
  EXPECT_EQ(the_cpu.fpu_state.twd, 0x5555);
  EXPECT_EQ(the_cpu.sse_state.mxcsr, 0x1F80u);
  EXPECT_EQ(the_cpu.sse_state.mxcsr_mask, 0xFFFFu);
}

// Every combination of the six flags survives set_lazy_flags and
// read_eflags, whatever the lazy words held.
TEST(FlagsTest, AllSixFlagCombinationsRoundTrip) {
  const uint32_t bits[6] = {EFLAGS_CF, EFLAGS_PF, EFLAGS_AF, EFLAGS_ZF, EFLAGS_SF, EFLAGS_OF};
  for (uint32_t junk : {0u, 0xFFFFFFFFu, 0x12345678u}) {
    for (unsigned n = 0; n < 64; n++) {
      // Bit 1 of EFLAGS always reads as one. For n = 5, bits 0 and 2 select CF and AF, so the
      // image is 0x2 | 0x1 | 0x10 = 0x13.
      uint32_t image = 0x2;
      for (unsigned b = 0; b < 6; b++)
        if (n & (1u << b)) image |= bits[b];
      // The two words get opposite bits, so a stale bit that set_lazy_flags failed to replace can
      // disturb the flags read back.
      the_cpu.lazy_flags = {junk, ~junk};
      the_cpu.EFLAGS = 0x2;
      set_lazy_flags(image);
      EXPECT_EQ(read_eflags(), image) << std::hex << image << " " << junk;
    }
  }
  // An 8-bit ADD of 0x7F and 0x01.
  set_flags_add<8>(0x7F, 0x01, 0x80);
  // The 8-bit result 0x80 is stored sign-extended to 32 bits.
  EXPECT_EQ(the_cpu.lazy_flags.lf_result, 0xFFFFFF80u);
  // 0x8D5 selects the six arithmetic flags. 0x7F + 0x01 carries out of the low nibble (AF) and
  // turns two positive operands negative (SF, OF); there is no carry out of bit 7, and the single
  // set bit in 0x80 leaves PF clear.
  EXPECT_EQ(read_eflags() & 0x8D5, uint32_t(EFLAGS_SF | EFLAGS_OF | EFLAGS_AF));
}

}  // namespace

namespace {

// Finds a parameter by its path in the saved-state tree; the test relies on null for a path that
// was not registered.
qz_param_num_c* state(const char* path) {
  return sim_interface->lookup_param_num(path, sim_interface->get_state_root());
}

TEST(SavedStateTest, ProcessorBranch) {
  for (bool sse : {false, true}) {
    configure({sse ? 2 : 0, true, true, false, false, sse});
    sim_interface->init_state_root();
    the_cpu.register_state();
    EXPECT_EQ(state("cpu0.SSE.mxcsr") != nullptr, sse);
    EXPECT_EQ(state("cpu0.XCR0") != nullptr, sse);
    ASSERT_NE(state("cpu0.CS.selector"), nullptr);
    EXPECT_EQ(state("cpu0.CS.selector")->get(), 0xF000);
    EXPECT_EQ(state("cpu0.CS.ar_byte")->get(), 0x93);
    EXPECT_EQ(state("cpu0.EFLAGS")->get(), 0x2);
    EXPECT_EQ(state("cpu0.FPU.st7.fraction")->get(), 0);
    EXPECT_EQ(state("cpu0.local_apic.spurious_vector")->get(), 0xFF);
    // A restored null selector leaves the register unusable.
    state("cpu0.DS.selector")->set(0);
    EXPECT_EQ(the_cpu.sregs[SEG_DS].valid_bits, 0u);
    // Setting the parameter acts on the live segment register: a nonzero selector makes it usable
    // again, and the low two bits of 0x1234 give RPL 0.
    state("cpu0.DS.selector")->set(0x1234);
    EXPECT_EQ(the_cpu.sregs[SEG_DS].valid_bits, 1u);
    EXPECT_EQ(the_cpu.sregs[SEG_DS].sel_rpl, 0);
    log_capture log;
    state("cpu0.cpuid_std")->set(0);
    EXPECT_NE(log.text().find("save/restore: CPUID mismatch"), std::string::npos);
    sim_interface->get_state_root()->clear();
  }
}

}  // namespace

namespace {

TEST(UserMsrTest, FileParsing) {
  configure({2, true, true, false, false, false});
  temp_dir dir;
  write_file(dir.file("msrs"),
             "# index type reset reserved ignored\n"
             "\n"
             "123 0 00000000 00000005 00000000 00000001 00000000 00000000\n"
             "123 1 00000000 00000007 00000000 00000000 00000000 00000000\n"
             "1000 0 00000000 00000000 00000000 00000000 00000000 00000000\n"
             "124 3 00000000 00000000 00000000 00000000 00000000 00000000\n"
             "125 2 00000001 00000002 00000000 00000000 00000000 00000000\n"
             "not a line\n"
             "126 0 00000000 00000000 00000000 00000000 00000000 00000000\n");
  log_capture log;
  clear_user_msrs();
  EXPECT_EQ(load_user_msrs(dir.file("msrs").c_str()), -1);
  std::string text = log.text();
  const char* reports[] = {":4 > MSR[0x123] is already defined!", ":5 > MSR index is too big !",
                           ":6 > MSR[0x124] unknown type !", ":8 > error parsing MSRs config file!"};
  for (const char* r : reports) EXPECT_NE(text.find(r), std::string::npos) << r << "\n" << text;
  ASSERT_NE(the_cpu.user_msrs[0x123], nullptr);
  EXPECT_EQ(the_cpu.user_msrs[0x123]->value, 5u) << "the first definition stays";
  EXPECT_EQ(the_cpu.user_msrs[0x123]->reserved, 1u);
  EXPECT_EQ(the_cpu.user_msrs[0x124], nullptr);
  ASSERT_NE(the_cpu.user_msrs[0x125], nullptr);
  // The file gives each 64-bit value as two 32-bit halves, high half first: 00000001 00000002
  // becomes 0x100000002.
  EXPECT_EQ(the_cpu.user_msrs[0x125]->reset, 0x100000002u);
  EXPECT_EQ(the_cpu.user_msrs[0x126], nullptr) << "reading stops at a bad line";
  // A hardware reset gives every user MSR its reset value back.
  the_cpu.user_msrs[0x125]->value = 9;
  the_cpu.reset(RESET_HARDWARE);
  EXPECT_EQ(the_cpu.user_msrs[0x125]->value, 0x100000002u);
  clear_user_msrs();
  EXPECT_EQ(load_user_msrs(dir.file("missing").c_str()), -1);
}

}  // namespace
