// The local APIC through its register page.
#include <gtest/gtest.h>

#include "cpu/cpu.h"
#include "framework/pc_system.h"
#include "framework/startup.h"
#include "support/test_env.h"

namespace {

constexpr uint32_t BASE = 0xFEE00000;

class apic_test : public testing::Test {
 protected:
  void SetUp() override {
    reset_option_tree_for_test();
    pc_system.start(4000000);
    xapic_enabled = 1;
    apic.reset();
    apic.write_aligned(BASE + 0xF0, 0x1FF);  // software enabled
  }
  void TearDown() override { apic.reset(); }
  uint32_t rd(uint32_t reg) { return apic.read_aligned(BASE + reg); }
  void wr(uint32_t reg, uint32_t v) { apic.write_aligned(BASE + reg, v); }
  void request(unsigned vector) { apic.apic_bus_deliver(0, 0, 0, vector, 0); }
  qz_local_apic_c& apic = the_cpu.local_apic;
};

// Slot 1 of the time base: shutdown keeps the first two timers.
TEST_F(apic_test, timer_is_slot_one_of_the_time_base) {
  EXPECT_EQ(apic.timer_handle, 1u);
  EXPECT_STREQ(pc_system.timer(1).id, "lapic");
}

TEST_F(apic_test, reset_values_follow_the_xapic_option) {
  for (uint32_t x : {1u, 0u}) {
    xapic_enabled = x;
    apic.reset();
    EXPECT_EQ(rd(0xF0), 0xFFu);
    EXPECT_EQ(rd(0xE0), 0xFFFFFFFFu);
    EXPECT_EQ(rd(0x30), x ? 0x50014u : 0x30010u);
  }
}

TEST_F(apic_test, timer_divide_and_one_shot) {
  const struct {
    uint32_t divconf, factor;
  } divides[] = {{0xB, 1}, {0x0, 2}, {0xA, 128}, {0x3, 16}};
  for (const auto& d : divides) {
    wr(0x3E0, d.divconf);
    EXPECT_EQ(apic.timer_divide_factor, d.factor) << d.divconf;
  }
  wr(0x3E0, 0x0);
  wr(0x320, 0x40);  // one-shot, vector 0x40
  wr(0x380, 100);
  pc_system.tickn(199);
  EXPECT_EQ(apic.irr[0x40], 0);
  EXPECT_EQ(rd(0x390), 1u);
  pc_system.tickn(1);
  EXPECT_EQ(apic.irr[0x40], 1);
  EXPECT_EQ(rd(0x390), 0u);
  EXPECT_EQ(apic.INTR, 1u);
}

TEST_F(apic_test, priorities_and_end_of_interrupt) {
  request(0x35);
  ASSERT_EQ(apic.acknowledge_int(), 0x35);
  // Same class or lower as the vector in service: stays requested, and no
  // spurious vector is handed out.
  request(0x31);
  request(0x36);
  EXPECT_EQ(apic.INTR, 0u);
  wr(0xB0, 0);  // EOI of 0x35
  EXPECT_EQ(apic.INTR, 1u);
  EXPECT_EQ(apic.acknowledge_int(), 0x36);
  // The task priority holds lower classes back until it drops.
  wr(0x80, 0x40);
  wr(0xB0, 0);  // EOI of 0x36; 0x31 stays requested
  EXPECT_EQ(apic.INTR, 0u);
  wr(0x80, 0x20);
  EXPECT_EQ(apic.INTR, 1u);
  EXPECT_EQ(apic.acknowledge_int(), 0x31);
  // EOI with nothing in service changes nothing.
  wr(0xB0, 0);
  wr(0xB0, 0);
  EXPECT_EQ(rd(0x100 + 0x10), 0u);
}

TEST_F(apic_test, illegal_self_ipi_latches_on_esr_write) {
  wr(0x300, 0x40005);  // shorthand self, vector 5
  EXPECT_EQ(rd(0x280), 0u);
  wr(0x280, 0);
  EXPECT_EQ(rd(0x280), 0x40u);
}

}  // namespace
