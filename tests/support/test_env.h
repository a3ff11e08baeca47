// Shared set-up for the emulator's tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A fresh option tree below a fresh root, with every logger's panic and pass
// actions set to report, so that diagnostics do not end the test program.
void reset_option_tree_for_test();

// Sets an option of the tree by path: a number, boolean or enumeration
// index, or a text; a path the tree lacks fails the test.
void set_option(const char* path, int64_t value);
void set_option_text(const char* path, const char* value);

// Sets the action of one level for every logger.
void set_all_log_actions(int level, int action);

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

// A scratch directory for one test, removed when it goes out of scope.
class temp_dir {
 public:
  temp_dir();
  ~temp_dir();
  const std::string& path() const { return dir; }
  std::string file(const std::string& name) const { return dir + "/" + name; }

 private:
  std::string dir;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& text);

// Runs a program with standard input closed, in the directory cwd (empty: the
// current one); answers its exit code (128 + n when killed by signal n).
int run_program(const std::vector<std::string>& args, std::string* out, std::string* err,
                const std::string& cwd = "");

// The emulator program of this build.
std::string tamvu_program();
