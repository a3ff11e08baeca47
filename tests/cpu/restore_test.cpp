// A processor state written back through its saved-state list, as a
// restore does, followed by after_restore: the machine must go on as it
// was saved.
#include <string>

#include "framework/param.h"
#include "framework/pc_system.h"
#include "insn_fixture.h"

namespace {

class restore_test : public insn_fixture {
 protected:
  void SetUp() override {
    insn_fixture::SetUp();
    sim_interface->init_state_root();
    the_cpu.register_state();
  }
  static void put(const std::string& name, int64_t v) {
    qz_param_num_c* p = sim_interface->lookup_param_num(("tamvu.cpu0." + name).c_str());
    ASSERT_NE(p, nullptr) << name;
    p->set(v);
  }
};

// Selectors 0-3 name no segment only in protected mode; in real and
// virtual-8086 mode they are ordinary paragraphs (DS = 0 reaches the
// interrupt table and the BIOS data area).
TEST_F(restore_test, null_selectors_only_in_protected_mode) {
  const struct {
    const char* mode;
    uint32_t cr0, eflags;
    bool usable;
  } rows[] = {
      {"real", 0x60000010, 0x2, true},
      {"v8086", 0x60000011, 0x20002, true},
      {"protected", 0x60000011, 0x2, false},
  };
  for (const auto& r : rows) {
    SetUp();
    put("CR0", r.cr0);
    put("EFLAGS", r.eflags);
    for (const char* s : {"ES", "SS", "DS", "FS", "GS"}) put(std::string(s) + ".selector", 0);
    the_cpu.after_restore();
    for (unsigned s : {SEG_ES, SEG_SS, SEG_DS, SEG_FS, SEG_GS})
      EXPECT_EQ(read_virtual_checks(&the_cpu.sregs[s], 0x400, 4), r.usable) << r.mode << " " << strseg(s);
  }
  // A real-mode program saved with DS = SS = 0 reads and pushes as before.
  SetUp();
  put("DS.selector", 0);
  put("SS.selector", 0);
  the_cpu.after_restore();
  poke(DATA_ADDR, 0x12345678, 4);
  cpu_state s{};
  EXPECT_EQ(emu_run({0xA1, 0x00, 0x80, 0x00, 0x00}, s), -1);  // mov eax, [0x8000]
  EXPECT_EQ(s.r[REG_EAX], 0x12345678u);
  EXPECT_EQ(emu_run({0x50}, s), -1);  // push eax
  EXPECT_EQ(peek(STACK_TOP - 4, 4), 0x12345678u);
}

// The APIC timer's divide factor is saved beside the divide register it
// follows from; a state where they disagree (a factor of 0 would divide by
// zero) counts by the register and says so.
TEST_F(restore_test, apic_timer_counts_by_its_divide_register) {
  pc_system.start(4000000);
  qz_local_apic_c& apic = the_cpu.local_apic;
  const struct {
    uint32_t divconf, saved_factor, factor;
  } rows[] = {{0xB, 0, 1}, {0x0, 7, 2}, {0xA, 128, 128}};
  for (const auto& r : rows) {
    apic.reset();
    apic.write_aligned(0xFEE00320, 0x40);
    apic.write_aligned(0xFEE003E0, r.divconf);
    apic.write_aligned(0xFEE00380, 1000);
    put("local_apic.timer_divide_factor", r.saved_factor);
    log_capture log;
    the_cpu.after_restore();
    EXPECT_EQ(log.text().find("divide factor") != std::string::npos, r.saved_factor != r.factor)
        << r.divconf;
    pc_system.tickn(10 * r.factor);
    EXPECT_EQ(apic.read_aligned(0xFEE00390), 990u) << r.divconf;
  }
  apic.reset();
}

}  // namespace
