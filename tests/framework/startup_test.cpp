// The program run end to end, as a user runs it: with standard input closed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/pc_system.h"
#include "framework/startup.h"
#include "support/test_env.h"

#ifndef _WIN32

namespace {

const char PROMPT[] = "\nTamvu is exiting. Press ENTER when you're ready to close this window.\n";
const char USAGE_START[] = "Usage: tamvu [flags] [tamvurc options]\n\n  -n               no configuration file\n";

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}
bool ends_with(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

struct ExitCase {
  std::vector<std::string> args;
  int exit_code;
  bool prompt;
  std::vector<std::string> stderr_has;
};

// A system BIOS of the given code at the reset vector.
std::string bios_of(const temp_dir& dir, const std::string& code) {
  std::string rom(65536, '\0');
  rom.replace(0xFFF0, code.size(), code);
  std::string path = dir.file("bios.rom");
  write_file(path, rom);
  return path;
}

// Stops the processor at once: cli; hlt; jmp $-1.
std::string halting_bios(const temp_dir& dir) { return bios_of(dir, "\xFA\xF4\xEB\xFD"); }

TEST(StartupTest, ExitCodesAndThePrompt) {
  temp_dir cwd;  // no configuration file here
  const std::string bios_line = "romimage: file=" + halting_bios(cwd);
  // Without a configuration file read, the start menu would come first.
  write_file(cwd.file("machine.rc"), bios_line + "\n");
  const ExitCase cases[] = {
      {{"--help"}, 0, true, {USAGE_START, "tamvurc section in the user documentation.\n"}},
      {{"-hx"}, 0, true, {USAGE_START}},
      {{"/?"}, 0, true, {USAGE_START}},
      // Start-up panics have nobody to ask yet: they end the run through fatal.
      {{"-x"}, 1, true,
       {USAGE_START, ">>PANIC<< command line arg '-x' was not understood",
        "Tamvu is exiting with the following message:\n[     ] command line arg '-x' was not understood\n"}},
      {{"-f"}, 1, true, {"-f must be followed by a filename"}},
      {{"-log"}, 1, true, {"-log must be followed by a filename"}},
      // The benchmark timer ends the run as the user's quit.
      {{"-benchmark", "1", "-qf", "machine.rc"}, 1, false, {"installing nogui module as the Tamvu GUI"}},
  };
  for (const ExitCase& c : cases) {
    std::vector<std::string> args{tamvu_program()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string out, err;
    int rc = run_program(args, &out, &err, cwd.path());
    std::string what = "tamvu " + c.args[0];
    EXPECT_EQ(rc, c.exit_code) << what << "\n" << err;
    EXPECT_EQ(ends_with(err, PROMPT), c.prompt) << what << "\n" << err;
    for (const std::string& part : c.stderr_has) EXPECT_TRUE(contains(err, part)) << what << " lacks " << part << "\n" << err;
    EXPECT_TRUE(contains(out, "Tamvu x86 Emulator ")) << what << ": the banner goes to standard output";
  }
}

TEST(StartupTest, UsageGoesToStandardErrorOnly) {
  std::string out, err;
  run_program({tamvu_program(), "--help"}, &out, &err);
  EXPECT_FALSE(contains(out, "Usage:"));
  EXPECT_TRUE(contains(err, USAGE_START));
}

// The benchmark stops the main loop at the first instruction boundary after
// its ticks, whether the processor spins or sleeps (a halted processor
// passes time in steps of 10 ticks).
TEST(StartupTest, BenchmarkStopsAtItsTick) {
  struct Case {
    const char* what;
    std::string code;
    uint64_t slack;
  };
  const Case bioses[] = {{"cli; jmp $", "\xFA\xEB\xFE", 0}, {"cli; hlt", "\xFA\xF4\xEB\xFD", 9}};
  for (const auto& [what, code, slack] : bioses) {
    temp_dir dir;
    reset_option_tree_for_test();
    set_option_text("memory.standard.rom.path", bios_of(dir, code).c_str());
    set_option("general.benchmark", 2);
    qz_start_simulation();
    EXPECT_GE(pc_system.now_ticks(), 2000000u) << what;
    EXPECT_LE(pc_system.now_ticks(), 2000000u + slack) << what;
    EXPECT_TRUE(user_quit) << what;
    user_quit = 0;
  }
}

}  // namespace

#endif
