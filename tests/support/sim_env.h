// The part of the tests' set-up that the fuzz targets share: it needs no
// test framework.
#pragma once

#include <string>

// A fuzz target's start: the simulator interface and the general logger,
// with the log written nowhere.
void start_quiet_sim();

// A fresh option tree below a fresh root, with every logger's panic and pass
// actions set to report, so that diagnostics do not end the program.
void reset_option_tree_for_test();

// Sets the action of one level for every logger.
void set_all_log_actions(int level, int action);

// A scratch directory, removed when it goes out of scope.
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
