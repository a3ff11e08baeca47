// Judges the log of a run for the CMake-driven tests, as the C++ tests do:
//   run_log_check [--seabios] LOG
// prints what is wrong and exits 1, or exits 0. --seabios also wants the
// firmware to have reached "No bootable device." once.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "support/run_log.h"

int main(int argc, char** argv) {
  bool seabios = argc == 3 && std::strcmp(argv[1], "--seabios") == 0;
  if (argc != 2 && !seabios) {
    std::fprintf(stderr, "usage: run_log_check [--seabios] LOG\n");
    return 2;
  }
  const char* path = argv[argc - 1];
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::printf("run_log_check: cannot read %s\n", path);
    return 1;
  }
  std::stringstream text;
  text << in.rdbuf();
  std::string log = text.str();
  std::string fault = run_log_fault(log);
  if (!fault.empty()) {
    std::printf("the run's log shows the machine broken:\n%s\n", fault.c_str());
    return 1;
  }
  std::string problem = seabios ? seabios_boot_problem(log) : "";
  if (!problem.empty()) {
    std::printf("%s\n", problem.c_str());
    return 1;
  }
  return 0;
}
