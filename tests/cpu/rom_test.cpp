// Test ROMs run from the reset vector.
#include <gtest/gtest.h>

#include "cpu/cpu.h"
#include "framework/memory.h"
#include "framework/pc_system.h"
#include "machine.h"

namespace {

// ROMs that check themselves and print what they saw.
TEST(RomTest, SelfCheckingRomsPrintWhatTheySaw) {
  const struct {
    const char* rom;
    const char* output;
  } cases[] = {
      {"smc", "Azyxw\n"},           // self-modifying code sees every patch
      {"page_cross", "ABBAAB\n"},   // an instruction across a page end sees both pages
      {"interrupts", "UaIb\n"},     // real-mode exceptions and interrupts
      {"limits", "GRx\n"},          // segment caches keep limits; ROM stays read-only
  };
  for (const auto& c : cases) {
    test_machine m(test_rom(c.rom));
    EXPECT_EQ(m.run(1000000), 1) << c.rom;
    EXPECT_EQ(m.e9_output(), c.output) << c.rom;
  }
}

// A 4 GB code segment with a page-aligned base: in its first page the
// window (page offset + limit - EIP + 1) is 2^32, cut to the page.
TEST(RomTest, FetchWindowOfAFourGigabyteCodeSegment) {
  test_machine m(test_rom("flat"));
  const uint8_t code[] = {0xB0, 'F', 0xE6, 0xE9, 0xB0, '\n', 0xE6, 0xE9, 0xF4};
  physical_memory.writePhysicalPage(&the_cpu, 0x500, sizeof(code), code);
  segment_reg_t& cs = the_cpu.sregs[SEG_CS];
  cs.base = 0;
  cs.limit_scaled = 0xFFFFFFFF;
  cs.sel_value = 0;
  the_cpu.gpr[REG_EIP] = the_cpu.prev_eip = 0x500;
  the_cpu.eip_window_size = 0;
  m.run(10000);
  EXPECT_EQ(m.e9_output(), "F\n");
  EXPECT_EQ(the_cpu.eip_window_size, 4096u);
}

void request_vector(void* vector) {
  the_cpu.local_apic.apic_bus_deliver(0, 0, 0, unsigned(reinterpret_cast<uintptr_t>(vector)), 0);
}

TEST(RomTest, InterruptRequestsBetweenInstructions) {
  test_machine m(test_rom("events"));
  pc_system.add_timer_ticks(reinterpret_cast<void*>(0x40), request_vector, 500, false, true, "irq40");
  pc_system.add_timer_ticks(reinterpret_cast<void*>(0x51), request_vector, 5000, false, true, "irq51");
  EXPECT_EQ(m.run(1000000), 1);
  EXPECT_EQ(m.e9_output(), "SIW\n");
  // The halted processor woke in the 10-tick step of the request.
  EXPECT_LT(pc_system.now_ticks(), 5000u + 10 + 40);
}

// Under -benchmark a halted or spinning processor with interrupts off
// still ends the run when the ticks are spent.
TEST(RomTest, BenchmarkStopEndsHaltAndSpin) {
  for (const char* rom : {"halt", "spin"}) {
    test_machine m(test_rom(rom));
    EXPECT_EQ(m.run(200000), -1) << rom;
    EXPECT_GE(pc_system.now_ticks(), 200000u) << rom;
    EXPECT_LT(pc_system.now_ticks(), 200010u) << rom;
  }
}

}  // namespace
