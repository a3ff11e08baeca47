// Shared set-up for the emulator's tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/sim_env.h"

// Sets an option of the tree by path: a number, boolean or enumeration
// index, or a text; a path the tree lacks fails the test.
void set_option(const char* path, int64_t value);
void set_option_text(const char* path, const char* value);

// Collects what the log output writes while it lives.
class log_capture {
 public:
  log_capture();
  ~log_capture();
  std::string text();

 private:
  std::string path;
  void* saved;
};

// Runs a program with standard input closed, in the directory cwd (empty: the
// current one); answers its exit code (128 + n when killed by signal n).
int run_program(const std::vector<std::string>& args, std::string* out, std::string* err,
                const std::string& cwd = "");

// The emulator program of this build.
std::string tamvu_program();
