// Shared set-up for the emulator's tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A fresh option tree below a fresh root, with every logger's panic and pass
// actions set to report, so that diagnostics do not end the test program.
void reset_option_tree_for_test();

// Options that a test needs: each sets the option at the dotted path, first
// defining it (and any missing list on the way) when the tree lacks it.
void set_test_bool(const char* path, bool value);
void set_test_num(const char* path, int64_t value);
void set_test_string(const char* path, const char* value);
// An enumeration of the choices 0 to 7 ("0" to "7"), when it is missing.
void set_test_enum(const char* path, int64_t index);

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
