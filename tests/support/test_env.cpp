/*
 * Drives the emulator in two ways. A whole machine can run inside the test process, from
 * start_rom_machine through run_until_quit to stop_rom_machine, in that order; or any program can
 * run as a child through the shell, with its output read back from scratch files. Log captures
 * swap the shared log stream for a file that the log checks can then judge.
 */
#include "support/test_env.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <random>
#ifndef _WIN32
#include <sys/wait.h>
#endif

#include "cpu/cpu.h"
#include "cpu/smm.h"
#include "framework/devices.h"
#include "framework/memory.h"
#include "framework/pc_system.h"
#include "framework/siminterface.h"
#include "framework/startup.h"
#include "framework/virt_timer.h"

void set_option(const char* path, int64_t value) {
  qz_param_num_c* p = sim_interface->lookup_param_num(path);
  if (p) {
    p->set(value);
  } else {
    ADD_FAILURE() << "no option " << path;
  }
}

void set_option_text(const char* path, const char* value) {
  qz_param_string_c* p = sim_interface->lookup_param_string(path);
  if (p) {
    p->set(value);
  } else {
    ADD_FAILURE() << "no option " << path;
  }
}

log_capture::log_capture() : saved(log_output->log_file) {
  // Test programs run side by side: each names its files by a number of its own.
  static const unsigned program = std::random_device()();
  static int n = 0;
  path = (std::filesystem::temp_directory_path() /
          ("tamvu-log-" + std::to_string(program) + "-" + std::to_string(n++) + ".txt"))
             .string();
  log_output->log_file = std::fopen(path.c_str(), "w+");
  live++;
}

log_capture::~log_capture() {
  live--;
  // Captures must end in the reverse order of their making: this closes the stream in use now,
  // then puts back the one found at construction.
  std::fclose(log_output->log_file);
  log_output->log_file = static_cast<std::FILE*>(saved);
  std::remove(path.c_str());
}

std::string log_capture::text() {
  // The text is read back through a second stream, which sees only what has left this one's
  // buffer.
  std::fflush(log_output->log_file);
  std::string t = read_file(path);
  // Log files are text files: Windows writes its own line ends.
  std::erase(t, '\r');
  return t;
}

testing::AssertionResult run_log_is_clean(const std::string& log) {
  std::string fault = run_log_fault(log);
  if (fault.empty()) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "the run's log shows the machine broken:\n" << fault;
}

testing::AssertionResult seabios_found_nothing_to_boot(const std::string& log) {
  testing::AssertionResult clean = run_log_is_clean(log);
  if (!clean) return clean;
  std::string problem = seabios_boot_problem(log);
  if (problem.empty()) return testing::AssertionSuccess();
  return testing::AssertionFailure() << problem;
}

namespace {
std::string shell_quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    // A quote cannot stand inside single quotes, so the string is closed, an escaped quote added
    // and the string reopened: it's becomes 'it'\''s'.
    if (c == '\'')
      q += "'\\''";
    else
      q += c;
  }
  return q + "'";
}
}  // namespace

std::string tamvu_program() {
#ifdef _WIN32
  return std::string(TAMVU_BINARY_DIR) + "/tamvu.exe";
#else
  return std::string(TAMVU_BINARY_DIR) + "/tamvu";
#endif
}

int run_program(const std::vector<std::string>& args, std::string* out, std::string* err,
                const std::string& cwd) {
  temp_dir dir;
  std::string cmd;
  if (!cwd.empty()) cmd += "cd " + shell_quote(cwd) + " && ";
  // With exec the program takes the shell's place, so its death by a signal shows in the status
  // itself: signal 9 gives 128 + 9 = 137.
  cmd += "exec";
  for (const std::string& a : args) cmd += " " + shell_quote(a);
  cmd += " >" + shell_quote(dir.file("out")) + " 2>" + shell_quote(dir.file("err")) +
         " </dev/null";
  int status = std::system(cmd.c_str());
  if (out) *out = read_file(dir.file("out"));
  if (err) *err = read_file(dir.file("err"));
#ifdef _WIN32
  return status;
#else
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
#endif
}

void start_rom_machine(uint32_t ips, uint32_t ram_mb, const char* rom) {
  pc_system.start(ips);
  // Widened before the shift, since 4096 MB would already overflow 32 bits. The memory must be set
  // up before the ROM image is loaded into it.
  physical_memory.setup_memory(uint64_t(ram_mb) << 20, uint64_t(ram_mb) << 20);
  physical_memory.load_rom_image(rom, 0, ROM_SYSTEM_BIOS);
  the_cpu.INTR = 0;
  the_cpu.async_event = 1;
  the_cpu.init_isa_extensions();
  init_FetchDecodeTables();
  init_smram_map();
  device_hub.init_devices();
  pc_system.set_a20(true);
  the_cpu.reset(RESET_HARDWARE);
  device_hub.reset_devices(RESET_HARDWARE);
}

int run_until_quit() {
  qz_quit_point_t point;
  sim_interface->set_quit_point(&point);
  int exit_code = -1;
  try {
    do {
      the_cpu.run_cpu();
    } while (!pc_system.stop_request);
  } catch (const qz_quit_request& q) {
    exit_code = q.exit_code;
  }
  // The quit point is a local of this function, so the interface must let go of it before the
  // return.
  sim_interface->set_quit_point(nullptr);
  return exit_code;
}

void stop_rom_machine(unsigned saved_timer_count) {
  device_hub.exit_devices();
  virtual_timer.reset_virtual_timers();
  pc_system.set_timer_count(saved_timer_count);
  physical_memory.release_memory();
  user_quit = 0;
}
