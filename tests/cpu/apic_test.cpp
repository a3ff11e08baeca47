// The local APIC: priorities, delivery, EOI, the timer against the time
// base, the interrupt command register, the base MSR and the register page
// as the processor's accessors reach it.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "cpu/cpu.h"
#include "cpu/msr.h"
#include "framework/devices.h"
#include "framework/pc_system.h"
#include "framework/startup.h"
#include "machine.h"
#include "support/test_env.h"

namespace {

constexpr uint32_t BASE = 0xFEE00000;

// Records the end-of-interrupt messages that reach the I/O APIC.
class fake_ioapic : public qz_ioapic_stub_c {
 public:
  void notify_eoi(uint8_t vector) override { eois.push_back(vector); }
  std::vector<uint8_t> eois;
};

class apic_test : public testing::Test {
 protected:
  void SetUp() override {
    reset_option_tree_for_test();
    saved_mask = apic_id_mask;
    device_hub.dev_ioapic = &ioapic;
    fresh();
  }
  void TearDown() override {
    device_hub.dev_ioapic = &device_hub.ioapic_stub;
    apic_id_mask = saved_mask;
    apic.reset();
  }
  // A software-enabled xAPIC at a new start of the time base.
  void fresh() {
    pc_system.start(4000000);
    apic_id_mask = 255;
    apic.reset();
    wr(0xF0, 0x1FF);
    the_cpu.pending_SMI = the_cpu.pending_NMI = the_cpu.pending_INIT = 0;
    the_cpu.disable_INIT = 0;
    ioapic.eois.clear();
  }
  uint32_t rd(uint32_t reg) { return apic.read_aligned(BASE + reg); }
  void wr(uint32_t reg, uint32_t v) { apic.write_aligned(BASE + reg, v); }
  void request(unsigned vector, unsigned trigger = 0) {
    apic.apic_bus_deliver(0, 0, 0, vector, trigger);
  }
  // The bit of a vector in the ISR (0x100), TMR (0x180) or IRR (0x200).
  bool bit(uint32_t bank, unsigned vector) {
    return (rd(bank + 0x10 * (vector / 32)) >> (vector % 32)) & 1;
  }
  std::string esr() {
    wr(0x280, 0);
    char text[16];
    std::snprintf(text, sizeof(text), "0x%02x", rd(0x280));
    return text;
  }

  qz_local_apic_c& apic = the_cpu.local_apic;
  fake_ioapic ioapic;
  uint32_t saved_mask;
};

// Slot 1 of the time base: shutdown keeps the first two timers.
TEST_F(apic_test, timer_is_slot_one_of_the_time_base) {
  EXPECT_EQ(apic.timer_handle, 1u);
  EXPECT_STREQ(pc_system.timer(1).id, "lapic");
}

// The xAPIC choice follows the option at each reset.
TEST_F(apic_test, reset_takes_the_xapic_option) {
  for (bool x : {true, false, true}) {
    set_option("cpuid.xapic", x);
    apic.reset();
    EXPECT_EQ(rd(0x30), x ? 0x50014u : 0x30010u);
    EXPECT_EQ(rd(0xF0), 0xFFu);
    EXPECT_EQ(rd(0xE0), 0xFFFFFFFFu);
    // Without xAPIC the low four bits of the spurious vector are fixed.
    wr(0xF0, 0x1F0);
    EXPECT_EQ(rd(0xF0), x ? 0x1F0u : 0x1FFu);
  }
}

// TPR, PPR and APR, and whether a request raises the line; the request is
// then acknowledged with the vector the line promised.
TEST_F(apic_test, priority_classes) {
  const struct {
    uint32_t tpr;
    int in_service, requested;
    uint32_t ppr, apr;
    bool intr;
  } rows[] = {
      {0x00, -1, 0x31, 0x00, 0x00, true},
      {0x00, 0x35, 0x31, 0x30, 0x30, false},  // lower vector of the class in service
      {0x00, 0x35, 0x36, 0x30, 0x30, false},  // same class: waits, no spurious vector
      {0x00, 0x35, 0x41, 0x30, 0x30, true},   // a higher class preempts
      {0x30, -1, 0x35, 0x30, 0x30, false},    // the task priority holds its class
      {0x3F, -1, 0x41, 0x3F, 0x00, true},     // TPR low bits do not count
      {0x45, 0x35, 0x51, 0x45, 0x40, true},   // the TPR class above the one in service
      {0x20, 0x35, 0x31, 0x30, 0x30, false},
      {0x00, 0x35, -1, 0x30, 0x30, false},
  };
  for (const auto& r : rows) {
    fresh();
    if (r.in_service >= 0) {
      request(unsigned(r.in_service));
      ASSERT_EQ(apic.acknowledge_int(), r.in_service);
    }
    wr(0x80, r.tpr);
    if (r.requested >= 0) request(unsigned(r.requested));
    EXPECT_EQ(rd(0x80), r.tpr);
    EXPECT_EQ(rd(0xA0), r.ppr) << std::hex << r.tpr << " " << r.in_service << " " << r.requested;
    EXPECT_EQ(rd(0x90), r.apr) << std::hex << r.tpr << " " << r.in_service << " " << r.requested;
    EXPECT_EQ(apic.INTR != 0, r.intr) << std::hex << r.tpr << " " << r.requested;
    if (r.intr) {
      EXPECT_EQ(apic.acknowledge_int(), r.requested);
      EXPECT_TRUE(bit(0x100, unsigned(r.requested)));
      EXPECT_FALSE(bit(0x200, unsigned(r.requested)));
    }
  }
}

TEST_F(apic_test, waiting_requests_follow_eoi_and_tpr) {
  request(0x35);
  ASSERT_EQ(apic.acknowledge_int(), 0x35);
  request(0x31);
  request(0x36);
  EXPECT_EQ(apic.INTR, 0u);
  wr(0xB0, 0);  // EOI of 0x35
  EXPECT_EQ(apic.INTR, 1u);
  EXPECT_EQ(apic.acknowledge_int(), 0x36);
  wr(0x80, 0x40);
  wr(0xB0, 0);  // EOI of 0x36; 0x31 stays below the task priority
  EXPECT_EQ(apic.INTR, 0u);
  wr(0x80, 0x20);
  EXPECT_EQ(apic.INTR, 1u);
  EXPECT_EQ(apic.acknowledge_int(), 0x31);
  // A task priority raised after the line went up: the spurious vector.
  request(0x52);
  EXPECT_EQ(apic.INTR, 1u);
  wr(0x80, 0x60);
  EXPECT_EQ(apic.acknowledge_int(), 0xFF);
  EXPECT_TRUE(bit(0x200, 0x52));
}

// EOI ends the highest vector in service; a level-triggered one is
// reported to the I/O APIC, once.
TEST_F(apic_test, eoi_notifies_the_ioapic_of_level_vectors) {
  request(0x45, 1);
  EXPECT_TRUE(bit(0x180, 0x45));
  ASSERT_EQ(apic.acknowledge_int(), 0x45);
  request(0x62, 0);
  ASSERT_EQ(apic.acknowledge_int(), 0x62);
  wr(0xB0, 0);  // 0x62, edge
  EXPECT_TRUE(ioapic.eois.empty());
  EXPECT_FALSE(bit(0x100, 0x62));
  EXPECT_TRUE(bit(0x100, 0x45));
  wr(0xB0, 0);  // 0x45, level
  EXPECT_EQ(ioapic.eois, std::vector<uint8_t>{0x45});
  EXPECT_FALSE(bit(0x100, 0x45));
  EXPECT_FALSE(bit(0x180, 0x45));
  wr(0xB0, 0);  // nothing in service
  EXPECT_EQ(ioapic.eois.size(), 1u);
}

// The count runs down by one per divide-factor ticks of the time base.
TEST_F(apic_test, timer_one_shot_and_divide) {
  constexpr uint32_t AFTER_RESET = ~0u;  // the register left as a reset sets it
  const struct {
    uint32_t divconf, factor;
  } rows[] = {{AFTER_RESET, 2}, {0xB, 1}, {0x0, 2}, {0x1, 4}, {0x3, 16}, {0x8, 32}, {0xA, 128}, {0xF4, 2}};
  for (const auto& r : rows) {
    fresh();
    if (r.divconf != AFTER_RESET) wr(0x3E0, r.divconf);
    EXPECT_EQ(rd(0x3E0), r.divconf == AFTER_RESET ? 0 : r.divconf & 0xB);
    wr(0x320, 0x40);  // one-shot, vector 0x40
    wr(0x380, 100);
    EXPECT_EQ(rd(0x390), 100u);
    pc_system.tickn(11 * r.factor - 1);
    EXPECT_EQ(rd(0x390), 90u) << r.divconf;
    pc_system.tickn(89 * r.factor);  // 100 x factor - 1 in all
    EXPECT_EQ(rd(0x390), 1u) << r.divconf;
    EXPECT_FALSE(bit(0x200, 0x40)) << r.divconf;
    pc_system.tickn(1);
    EXPECT_TRUE(bit(0x200, 0x40)) << r.divconf;
    EXPECT_EQ(apic.INTR, 1u);
    EXPECT_EQ(rd(0x390), 0u);
    EXPECT_EQ(rd(0x380), 100u);
    EXPECT_FALSE(pc_system.timer_active(int(apic.timer_handle)));
  }
}

TEST_F(apic_test, timer_periodic_rearms_and_stops) {
  wr(0x3E0, 0xB);
  wr(0x320, 0x20051);  // periodic, vector 0x51
  wr(0x380, 50);
  for (int period = 0; period < 3; period++) {
    pc_system.tickn(25);
    EXPECT_EQ(rd(0x390), 25u);
    pc_system.tickn(25);
    EXPECT_EQ(rd(0x390), 50u) << "reloaded";
    ASSERT_EQ(apic.acknowledge_int(), 0x51) << period;
    wr(0xB0, 0);
  }
  pc_system.tickn(10);
  wr(0x380, 0);  // stops it
  EXPECT_EQ(rd(0x390), 0u);
  EXPECT_FALSE(pc_system.timer_active(int(apic.timer_handle)));
  pc_system.tickn(200);
  EXPECT_FALSE(bit(0x200, 0x51));
  EXPECT_EQ(apic.INTR, 0u);
}

// A masked entry counts and reloads but requests nothing; a vector below 16
// is an illegal-vector error.
TEST_F(apic_test, timer_masked_and_illegal_vector) {
  wr(0x3E0, 0xB);
  wr(0x320, 0x30051);
  wr(0x380, 10);
  pc_system.tickn(35);
  EXPECT_EQ(rd(0x390), 5u);
  EXPECT_FALSE(bit(0x200, 0x51));
  wr(0x320, 0x05);
  wr(0x380, 10);
  pc_system.tickn(10);
  EXPECT_EQ(esr(), "0x40");
}

// A hardware reset leaves the "lapic" slot inactive even when the APIC's own
// flag says the timer is off, so a deadline of an earlier run never fires.
TEST_F(apic_test, hardware_reset_disarms_the_timer_slot) {
  test_machine m(test_rom("halt"));
  wr(0xF0, 0x1FF);
  wr(0x3E0, 0xB);
  wr(0x320, 0x40);
  wr(0x380, 1000);
  apic.timer_active = 0;  // as a restore of a state saved while stopped
  the_cpu.reset(RESET_HARDWARE);
  EXPECT_FALSE(pc_system.timer_active(int(apic.timer_handle)));
  pc_system.start(4000000);
  pc_system.tickn(5000);
  EXPECT_EQ(apic.irr[0x40], 0);
  EXPECT_EQ(apic.INTR, 0u);
}

// Messages on the APIC bus: who is reached, and what each delivery mode does.
TEST_F(apic_test, bus_delivery) {
  const struct {
    uint32_t dfr, ldr, mask;
    uint32_t dest;
    unsigned dest_mode, mode, vector;
    int result;
    const char* effect;  // irr, smi, nmi, init, esr or none
  } rows[] = {
      {0xFFFFFFFF, 0, 255, 0x00, 0, 0, 0x40, 1, "irr"},
      {0xFFFFFFFF, 0, 255, 0x01, 0, 0, 0x40, 0, "none"},
      {0xFFFFFFFF, 0, 255, 0xFF, 0, 0, 0x40, 1, "irr"},   // physical broadcast
      {0xFFFFFFFF, 0, 15, 0x0F, 0, 0, 0x40, 1, "irr"},    // the legacy broadcast
      {0xFFFFFFFF, 0, 15, 0x1F, 0, 0, 0x40, 1, "irr"},
      {0xFFFFFFFF, 0x02, 255, 0x06, 1, 0, 0x40, 1, "irr"},  // flat: a shared bit
      {0xFFFFFFFF, 0x02, 255, 0x05, 1, 0, 0x40, 0, "none"},
      {0xFFFFFFFF, 0x02, 255, 0x00, 1, 0, 0x40, 0, "none"},
      {0x0FFFFFFF, 0x21, 255, 0x23, 1, 0, 0x40, 1, "irr"},  // cluster 2, member bit 0
      {0x0FFFFFFF, 0x21, 255, 0x11, 1, 0, 0x40, 0, "none"},
      {0x0FFFFFFF, 0x21, 255, 0x22, 1, 0, 0x40, 0, "none"},
      {0x0FFFFFFF, 0x21, 255, 0xFF, 1, 0, 0x40, 1, "irr"},
      {0xFFFFFFFF, 0x02, 255, 0x02, 0, 1, 0x40, 0, "none"},  // lowest priority, physical
      {0xFFFFFFFF, 0x02, 255, 0x02, 1, 1, 0x40, 1, "irr"},
      {0xFFFFFFFF, 0, 255, 0x00, 0, 2, 0x00, 1, "smi"},
      {0xFFFFFFFF, 0, 255, 0x00, 0, 3, 0x40, 1, "none"},
      {0xFFFFFFFF, 0, 255, 0x00, 0, 4, 0x00, 1, "nmi"},
      {0xFFFFFFFF, 0, 255, 0x00, 0, 5, 0x00, 1, "init"},
      {0xFFFFFFFF, 0, 255, 0x00, 0, 0, 0x05, 1, "esr"},
      {0xFFFFFFFF, 0, 255, 0x00, 0, 7, 0x0F, 1, "esr"},
      {0xFFFFFFFF, 0, 255, 0x00, 0, 7, 0x40, 1, "irr"},
  };
  for (const auto& r : rows) {
    fresh();
    apic_id_mask = r.mask;
    wr(0xE0, r.dfr);
    wr(0xD0, r.ldr << 24);
    int result = apic.apic_bus_deliver(r.dest, r.dest_mode, r.mode, r.vector, 0);
    std::string effect = apic.irr[r.vector] ? "irr"
                         : the_cpu.pending_SMI ? "smi"
                         : the_cpu.pending_NMI ? "nmi"
                         : the_cpu.pending_INIT ? "init"
                         : esr() == "0x40" ? "esr"
                                           : "none";
    EXPECT_EQ(result, r.result) << std::hex << r.dest << " mode " << r.mode;
    EXPECT_EQ(effect, r.effect) << std::hex << r.dest << " mode " << r.mode;
    the_cpu.pending_SMI = the_cpu.pending_NMI = the_cpu.pending_INIT = 0;
  }
}

// Interrupts sent through the command register, with the shorthands.
TEST_F(apic_test, interrupt_command_register) {
  const struct {
    uint32_t icr_hi, icr_lo;
    const char* effect;
    const char* error;
  } rows[] = {
      {0, 0x40050, "irr", "0x00"},            // self, fixed
      {0, 0x40005, "none", "0x40"},           // self, illegal vector
      {0, 0x40450, "irr", "0x00"},            // self ignores the delivery mode
      {0, 0x80400, "nmi", "0x00"},            // all including self, NMI
      {0, 0x80150, "irr", "0x00"},            // all including self, lowest priority
      {0, 0xC0050, "none", "0x00"},           // all excluding self
      {0x00000000, 0x00050, "irr", "0x00"},   // physical 0
      {0x03000000, 0x00050, "none", "0x04"},  // nobody accepts
      {0x00000000, 0x08500, "none", "0x00"},  // INIT de-assert
      {0x00000000, 0x0C500, "init", "0x00"},  // INIT assert
  };
  for (const auto& r : rows) {
    fresh();
    wr(0x310, r.icr_hi | 0xFFFFFF);
    wr(0x300, r.icr_lo | 0x1000);
    EXPECT_EQ(rd(0x310), r.icr_hi);
    EXPECT_EQ(rd(0x300), r.icr_lo) << "delivery status reads 0";
    std::string effect = apic.irr[0x50]        ? "irr"
                         : the_cpu.pending_NMI  ? "nmi"
                         : the_cpu.pending_INIT ? "init"
                                                : "none";
    EXPECT_EQ(effect, r.effect) << std::hex << r.icr_lo;
    EXPECT_EQ(esr(), r.error) << std::hex << r.icr_lo;
    the_cpu.pending_NMI = the_cpu.pending_INIT = 0;
  }
}

TEST_F(apic_test, register_writes_and_errors) {
  log_capture log;
  wr(0x320, 0xFFFFFFFF);
  EXPECT_EQ(rd(0x320), 0x310FFu);
  wr(0x350, 0xFFFFFFFF);
  EXPECT_EQ(rd(0x350), 0x1F7FFu);
  wr(0x370, 0xFFFFFFFF);
  EXPECT_EQ(rd(0x370), 0x110FFu);
  wr(0xF0, 0x0FF);  // software disable masks every entry
  EXPECT_EQ(rd(0x350) & 0x10000, 0x10000u);
  wr(0x360, 0x00420);
  EXPECT_EQ(rd(0x360), 0x10420u);
  wr(0x20, 0x5000000);  // read-only
  EXPECT_EQ(rd(0x20), 0u);
  EXPECT_EQ(esr(), "0x00");
  wr(0x3A0, 1);  // no register
  EXPECT_NE(log.text().find("APIC register 3a0 not implemented"), std::string::npos);
  EXPECT_EQ(esr(), "0x80");
}

// The register page through the processor's physical and segmented
// accessors, and the base MSR that moves or closes it.
TEST_F(apic_test, register_page_and_base_msr) {
  test_machine m(test_rom("halt"));
  log_capture log;
  uint32_t v = 0;
  cpu_read_physical(BASE + 0x30, 4, &v);
  EXPECT_EQ(v, 0x50014u);
  cpu_read_physical(BASE + 0x3A, 2, &v);  // every byte of a slot reads the register
  EXPECT_EQ(v & 0xFFFF, 0x5u);
  uint32_t tpr = 0x47;
  cpu_write_physical(BASE + 0x80, 4, &tpr);
  EXPECT_EQ(apic.task_priority, 0x47u);
  cpu_write_physical(BASE + 0x80, 2, &tpr);
  EXPECT_NE(log.text().find("APIC write with len=2 (should be 4)"), std::string::npos);
  // Refused reads are reported and read as zeros.
  v = 0xDEADBEEF;
  cpu_read_physical(BASE + 0x32, 4, &v);
  EXPECT_NE(log.text().find("APIC read at address 0xfee00032 spans 32-bit boundary !"),
            std::string::npos);
  EXPECT_EQ(v, 0u);
  uint64_t q = ~0ull;
  cpu_read_physical(BASE + 0x30, 8, &q);
  EXPECT_NE(log.text().find("Unsupported APIC read at address 0xfee00030, len=8"), std::string::npos);
  EXPECT_EQ(q, 0u);
  // A flat data segment reaches the page by linear address.
  segment_reg_t& ds = the_cpu.sregs[SEG_DS];
  ds.base = 0;
  ds.limit_scaled = 0xFFFFFFFF;
  invalidate_access_caches();
  EXPECT_EQ(read_virtual_dword(SEG_DS, BASE + 0x80), 0x47u);
  write_virtual_dword(SEG_DS, BASE + 0x80, 0x12);
  EXPECT_EQ(apic.task_priority, 0x12u);
  // The page follows the base MSR, and closes when the APIC is disabled.
  EXPECT_TRUE(set_apicbase(0xFEF00900));
  EXPECT_EQ(read_virtual_dword(SEG_DS, 0xFEF00080), 0x12u);
  EXPECT_FALSE(apic.in_window(BASE));
  EXPECT_TRUE(set_apicbase(0xFEF00100));
  EXPECT_FALSE(apic.in_window(0xFEF00000));
  the_cpu.reset(RESET_HARDWARE);
  EXPECT_TRUE(apic.in_window(BASE));
}

// The timer's interrupts and a self-IPI reach a real-mode program through
// the event check and the vector table; its handlers end them with EOI.
TEST(ApicRomTest, TimerAndSelfIpiInterruptTheProgram) {
  test_machine m(test_rom("apic"));
  m.raise_smi_on_write(0xB2);
  EXPECT_EQ(m.run(1000000), 1);
  EXPECT_EQ(m.e9_output(), "TTTI\n");
  EXPECT_GE(pc_system.now_ticks(), 3000u);
}

}  // namespace
