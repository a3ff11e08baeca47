// The protected-mode test ROM: paging, protection, far transfers, tasks,
// virtual-8086 mode, nested faults and the system registers, one PASS line
// per case; its last case triple-faults.
#include <gtest/gtest.h>

#include <string>

#include "cpu/cpu.h"
#include "machine.h"
#include "support/test_env.h"

namespace {

const char* const expected_cases[] = {
    "page-fault error codes",
    "accessed and dirty bits",
    "global pages and TLB flushes",
    "PAE paging",
    "call gate with stack switch and parameters",
    "far transfer privilege rules",
    "IRET and RETF to an outer level",
    "IRET flag masks and nested task",
    "task switch by CALL and IRET",
    "task switch by JMP",
    "task switch by interrupt",
    "16-bit task and TSS limits",
    "faults in the new task",
    "IRET to virtual-8086 mode",
    "virtual-8086 interrupt redirection",
    "I/O permission bitmap",
    "double fault through a task gate",
    "page fault while delivering #GP",
    "RDMSR and WRMSR",
    "control and debug registers",
    "descriptor instructions",
    "SYSENTER and SYSEXIT",
};

// The machine the ROM expects: unknown MSRs fault, and 0x123 is a user MSR
// with reserved bit 0 and ignored bit 4.
struct protected_rom_machine {
  temp_dir dir;
  test_machine m{test_rom("protected")};
  explicit protected_rom_machine(bool reset_on_triple_fault) {
    write_file(dir.file("msrs"), "# index type reset reserved ignored\n"
                                 "123 0 00000000 00000005 00000000 00000001 00000000 00000010\n");
    clear_user_msrs();
    load_user_msrs(dir.file("msrs").c_str());
    set_option("cpu.ignore_bad_msrs", false);
    set_option("cpu.reset_on_triple_fault", reset_on_triple_fault);
    the_cpu.reset(RESET_HARDWARE);
  }
  ~protected_rom_machine() { clear_user_msrs(); }
};

std::string pass_lines() {
  std::string s;
  for (const char* name : expected_cases) s += std::string("PASS ") + name + "\n";
  return s;
}

TEST(ProtectedRomTest, EveryCasePassesAndTheTripleFaultResets) {
  protected_rom_machine pm(true);
  EXPECT_EQ(pm.m.run(20000000), 1);
  EXPECT_EQ(pm.m.e9_output(), pass_lines() + "PASS triple fault resets the machine\n");
}

// Without the reset a triple fault leaves the processor shut down: halted
// with interrupts off, after its two reports.
TEST(ProtectedRomTest, TripleFaultWithoutResetShutsDown) {
  protected_rom_machine pm(false);
  log_capture log;
  EXPECT_EQ(pm.m.run(20000000), -1);
  EXPECT_EQ(pm.m.e9_output(), pass_lines());
  std::string text = log.text();
  EXPECT_NE(text.find("exception(): 3rd (13) exception with no resolution"), std::string::npos) << text;
  EXPECT_NE(text.find("Entering to shutdown state still not implemented"), std::string::npos) << text;
  EXPECT_EQ(the_cpu.activity_state, 1u);
  EXPECT_EQ(the_cpu.EFLAGS & EFLAGS_IF, 0u);
}

}  // namespace
