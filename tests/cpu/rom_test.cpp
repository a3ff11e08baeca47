// Test ROMs run from the reset vector.
#include <gtest/gtest.h>

#include "cpu/cpu.h"
#include "framework/pc_system.h"
#include "machine.h"

namespace {

TEST(RomTest, SelfModifyingCodeSeesEveryPatch) {
  test_machine m(test_rom("smc"));
  EXPECT_EQ(m.run(1000000), 1);
  EXPECT_EQ(m.e9_output(), "Azyxw\n");
}

TEST(RomTest, InstructionAcrossAPageEndSeesBothPages) {
  test_machine m(test_rom("page_cross"));
  EXPECT_EQ(m.run(1000000), 1);
  EXPECT_EQ(m.e9_output(), "ABBAAB\n");
}

// Under -benchmark a halted or spinning processor with interrupts off
// still ends the run when the ticks are spent.
TEST(RomTest, BenchmarkStopEndsHaltAndSpin) {
  for (const char* rom : {"halt", "spin"}) {
    test_machine m(test_rom(rom));
    EXPECT_EQ(m.run(200000), -1) << rom;
    EXPECT_TRUE(pc_system.stop_request) << rom;
    EXPECT_GE(pc_system.now_ticks(), 200000u) << rom;
    EXPECT_LT(pc_system.now_ticks(), 200010u) << rom;
  }
}

}  // namespace
