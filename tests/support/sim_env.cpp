/*
 * Puts the simulator interface, the loggers and the option tree into a known quiet state, and
 * gives tests scratch directories and whole-file reads and writes in binary.
 */
#include "support/sim_env.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "framework/logging.h"
#include "framework/options.h"
#include "framework/siminterface.h"

void start_quiet_sim() {
  qz_create_sim();
  if (!general_log) general_log = new logfunctions();
  log_output->log_file = std::fopen("/dev/null", "w");
}

void set_all_log_actions(int level, int action) {
  default_log_actions[level] = action;
  sim_interface->set_log_action(-1, level, action);
}

void reset_option_tree_for_test() {
  param_root->clear();
  qz_define_options();
  set_all_log_actions(LOGLEV_PANIC, ACT_REPORT);
  set_all_log_actions(LOGLEV_PASS, ACT_REPORT);
}

temp_dir::temp_dir() {
  std::random_device rd;
  auto base = std::filesystem::temp_directory_path();
  for (;;) {
    auto candidate = base / ("tamvu-test-" + std::to_string(rd()));
    // create_directory answers false when the directory exists already, so a clash of names draws
    // another number; any other failure throws and ends the loop.
    if (std::filesystem::create_directory(candidate)) {
      dir = candidate.string();
      break;
    }
  }
}

temp_dir::~temp_dir() {
  // The error_code form keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}
