// The integer arithmetic, logic, bit, shift and rotate instructions in real
// mode, run from the reset vector by a ROM that checks its own results.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "machine.h"

namespace {

TEST(AluRom, EveryCasePasses) {
  test_machine m(test_rom("alu"));
  EXPECT_EQ(m.run(10000000), 1);
  std::istringstream out(m.e9_output());
  std::string line;
  int passed = 0, done = -1;
  while (std::getline(out, line)) {
    if (line.rfind("PASS ", 0) == 0)
      passed++;
    else if (line.rfind("DONE ", 0) == 0)
      done = std::stoi(line.substr(5));
    else
      ADD_FAILURE() << line;
  }
  EXPECT_GT(done, 0) << "the ROM did not finish:\n" << m.e9_output();
  EXPECT_EQ(passed, done);
}

}  // namespace
