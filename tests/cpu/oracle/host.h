// The host processor's side of the instruction oracle: the 32-bit helper
// program, for everything that needs 32-bit mode, segments or faults, and
// a runner in this 64-bit process for what behaves the same in 64-bit mode.
// Linux only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "case.h"
#include "helper_pipe.h"

namespace oracle {

struct outcome {
  wire_result r;
  std::vector<patch> changed;  // the window's bytes that differ from the pattern
};

// The helper, started at the first use and kept for the process.
class helper32 {
 public:
  static helper32& get();
  // Empty when the helper runs; else why it does not.
  const std::string& problem() const { return pipe.problem(); }
  const wire_hello& hello() const { return greeting; }
  // Runs the cases in one batch.
  std::vector<outcome> run(const std::vector<wire_case>& cases,
                           const std::vector<std::vector<patch>>& patches);

 private:
  helper32();
  wire_hello greeting = {};
  helper_pipe pipe;
};

// Runs one case in this process. The case must be flat 32-bit code without
// an address-size prefix or a [disp32] operand (RIP-relative in 64-bit
// mode), must not touch ESP (neither loaded nor stored) and must not fault
// or branch.
outcome run_host64(const wire_case& c, const std::vector<patch>& patches);
// Empty when this process can run cases; else why not.
std::string host64_problem();

}  // namespace oracle
