// A small machine for processor tests: guest RAM, a system BIOS image from
// the build tree, the unclaimed-port device (port 0xE9 output, the
// shutdown port 0x8900) and the processor, set up and reset as start-up
// does. Unless the test captures the log itself, the machine does, and a
// log that shows it broken (a panic, a missing instruction) fails the test
// when the machine ends.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "support/test_env.h"

#include "devices/board/unmapped.h"

// A ROM assembled from tests/cpu/roms at build time.
std::string test_rom(const char* name);

class test_machine {
 public:
  explicit test_machine(const std::string& bios_path, uint32_t ram_mb = 16);
  ~test_machine();

  // Runs until the guest ends the run through the shutdown port (the
  // result is the exit code) or until max_ticks have passed, as under
  // -benchmark (the result is -1).
  int run(uint64_t max_ticks);
  // What the guest wrote to port 0xE9.
  std::string e9_output() const { return output; }
  // A byte written to the port raises an SMI, as the chipset's APM control
  // port 0xB2 does.
  void raise_smi_on_write(uint32_t port);

 private:
  static void raise_smi(void* owner, uint32_t port, uint32_t value, unsigned len);

  std::unique_ptr<log_capture> log;
  qz_unmapped_c unmapped;
  std::string output;
  uint32_t smi_port = 0x10000;  // none
};
