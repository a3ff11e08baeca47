// Shared set-up for the emulator's tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/run_log.h"
#include "support/sim_env.h"

// Sets an option of the tree by path: a number, boolean or enumeration
// index, or a text; a path the tree lacks fails the test.
void set_option(const char* path, int64_t value);
void set_option_text(const char* path, const char* value);

// Collects what the log output writes while it lives; a capture made while
// another lives takes the lines from it until it ends.
class log_capture {
 public:
  log_capture();
  ~log_capture();
  std::string text();
  // Whether a capture lives.
  static bool active() { return live > 0; }

 private:
  static inline int live = 0;
  std::string path;
  void* saved;
};

// A firmware, ROM or guest run's log that shows no broken machine (see
// run_log.h); a failure names the line. For EXPECT_TRUE / ASSERT_TRUE.
testing::AssertionResult run_log_is_clean(const std::string& log);
// The same, and SeaBIOS reached "No bootable device." without starting over.
testing::AssertionResult seabios_found_nothing_to_boot(const std::string& log);

// Start-up's hardware steps for a machine of `ram_mb` MB with the system
// ROM at `rom`: the timers at `ips`, the processor's tables, the devices as
// the options make them and A20 on; then a hardware reset of the processor
// and the devices.
void start_rom_machine(uint32_t ips, uint32_t ram_mb, const char* rom);
// Runs the processor until a stop request, or until a quit ends the run;
// answers the quit's exit code, else -1.
int run_until_quit();
// Ends the machine of start_rom_machine: its devices, virtual timers and
// memory go, the timer count returns to saved_timer_count (what it was
// before the start) and no quit stays pending.
void stop_rom_machine(unsigned saved_timer_count);

// Runs a program with standard input closed, in the directory cwd (empty: the
// current one); answers its exit code (128 + n when killed by signal n).
int run_program(const std::vector<std::string>& args, std::string* out, std::string* err,
                const std::string& cwd = "");

// The emulator program of this build.
std::string tamvu_program();
