// The power-management function: its port blocks, the PM timer, the
// overflow SCI, the sleep states, the APM command's SMI and the SMBus ring.
#include "devices/board/acpi.h"

#include <gtest/gtest.h>

#include <string>

#include "chipset.h"

namespace {

class AcpiTest : public chipset_test {
 protected:
  void SetUp() override {
    chipset_test::SetUp();
    // Listed, as the hub lists it: resets reach it, the hub deletes it.
    acpi = new qz_acpi_ctrl_c();
    device_hub.add_listed_device(0, acpi, "acpi");
    device_hub.dev_acpi = acpi;
    acpi->init();
    acpi->reset(RESET_HARDWARE);
    // As SeaBIOS programs the function; the SCI's PIRQA goes to IRQ 10.
    conf_write(0x0B, 0x40, 0xB001, 4);
    conf_write(0x0B, 0x80, 0x01, 1);
    conf_write(0x0B, 0x90, 0xB101, 4);
    conf_write(0x0B, 0xD2, 0x09, 1);
    conf_write(0x08, 0x60, 0x0A, 1);
    the_cpu.pending_SMI = 0;
  }
  void TearDown() override {
    the_cpu.pending_SMI = 0;
    chipset_test::TearDown();
  }
  bool sci() const { return ioapic.input(16) && pic.line(10); }
  // The count the PM timer shows at t microseconds (t below 5e12).
  static uint32_t timer_at(uint64_t usec) { return uint32_t(usec * 3579545 / 1000000 & 0xFFFFFF); }

  qz_acpi_ctrl_c* acpi = nullptr;
};

TEST_F(AcpiTest, the_pm_block_follows_its_bar_and_enable_bit) {
  EXPECT_EQ(conf_read(0x0B, 0x40, 4), 0x0000B001u);
  EXPECT_EQ(device_hub.inp(0xB004, 2), 0x0000u);
  conf_write(0x0B, 0x80, 0x00, 1);
  EXPECT_EQ(device_hub.inp(0xB004, 2), 0xFFFFu);
  device_hub.outp(0xB002, 0x0001, 2);
  conf_write(0x0B, 0x80, 0x01, 1);
  EXPECT_EQ(device_hub.inp(0xB002, 2), 0x0000u);  // the write was dropped

  // Widths per register: PMSTS is 16-bit, the timer 32-bit only.
  EXPECT_EQ(device_hub.inp(0xB000, 1), 0xFFu);
  EXPECT_EQ(device_hub.inp(0xB008, 2), 0xFFFFu);
  EXPECT_EQ(device_hub.inp(0xB00C, 1), 0xFFu);  // a register it does not have

  // The sizing probe moves nothing.
  conf_write(0x0B, 0x40, 0xFFFFFFFF, 4);
  EXPECT_EQ(conf_read(0x0B, 0x40, 4), 0xFFFFFFC1u);
  EXPECT_EQ(device_hub.inp(0xB004, 2), 0x0000u);
  conf_write(0x0B, 0x40, 0xC03F, 4);
  EXPECT_EQ(conf_read(0x0B, 0x40, 4), 0x0000C001u);
  EXPECT_EQ(acpi->pm_base, 0xC000u);
  EXPECT_EQ(device_hub.inp(0xB004, 2), 0xFFFFu);
  EXPECT_EQ(device_hub.inp(0xC004, 2), 0x0000u);
  EXPECT_EQ(device_hub.port_read_table[0xC004]->name, "ACPI PM base");

  // A reset leaves the block where it was.
  acpi->reset(RESET_HARDWARE);
  EXPECT_EQ(conf_read(0x0B, 0x40, 4), 0x00000001u);
  EXPECT_EQ(device_hub.inp(0xC004, 2), 0x0000u);
}

TEST_F(AcpiTest, the_pm_timer_counts_emulated_time_at_3579545_hz) {
  const uint64_t times[] = {0,       1000,    2000,    2001,     999999,         1000000,
                            4687499, 4687500, 4687501, 60000000, 86400000000ull, 86400001000ull};
  uint64_t now = 0;
  uint32_t last = 0;
  for (uint64_t t : times) {
    advance_usec(t - now);
    now = t;
    uint32_t count = device_hub.inp(0xB008, 4);
    EXPECT_EQ(count, timer_at(t)) << t;
    if (t == 2000 || t == 86400001000ull) {
      uint32_t step = (count - last) & 0xFFFFFF;
      EXPECT_TRUE(step == 3579 || step == 3580) << t << ": " << step;
    }
    last = count;
  }
}

TEST_F(AcpiTest, the_overflow_status_latches_one_evaluation_late) {
  advance_usec(4687500);  // past count 0xFFFFFF
  EXPECT_EQ(device_hub.inp(0xB000, 2), 0x0000u);
  EXPECT_EQ(device_hub.inp(0xB000, 2), 0x0001u);
  // Clearing moves the next overflow to the next change of timer bit 23.
  device_hub.outp(0xB000, 0x0001, 2);
  EXPECT_EQ(device_hub.inp(0xB000, 2), 0x0000u);
  EXPECT_EQ(acpi->tmr_overflow_time, 0x1800000u);
  // Other status bits are not touched by a write of 0.
  device_hub.outp(0xB000, 0x0000, 2);
  EXPECT_EQ(acpi->tmr_overflow_time, 0x1800000u);
}

TEST_F(AcpiTest, the_overflow_sci_comes_when_the_timer_overflows) {
  advance_usec(3000000);
  device_hub.outp(0xB002, 0x0001, 2);  // timer overflow enable
  ASSERT_TRUE(pc_system.timer_active(acpi->timer_index));
  // Armed with what remains until count 0xFFFFFF, not with the whole count.
  uint64_t due = pc_system.timer(acpi->timer_index).timeToFire - pc_system.now_ticks();
  uint64_t remaining_usec = (0xFFFFFFull - timer_at(3000000)) * 1000000 / 3579545;
  EXPECT_NEAR(double(due), double(remaining_usec) * pc_system.ticks_per_usec, 8.0);

  advance_usec(remaining_usec - 10);
  EXPECT_FALSE(ioapic.input(16));
  advance_usec(20);
  EXPECT_TRUE(sci());
  EXPECT_EQ(device_hub.inp(0xB000, 2) & 1, 1u);

  // The guest clears the status: the SCI drops until the next overflow,
  // 0x800000 counts later.
  device_hub.outp(0xB000, 0x0001, 2);
  EXPECT_FALSE(ioapic.input(16));
  EXPECT_FALSE(pic.line(10));
  EXPECT_EQ(acpi->tmr_overflow_time, 0x1800000u);
  advance_usec(0x800000ull * 1000000 / 3579545 - 20);
  EXPECT_FALSE(ioapic.input(16));
  advance_usec(40);
  EXPECT_TRUE(sci());

  // Disabling the event drops the SCI and stops the timer; so does reset.
  device_hub.outp(0xB002, 0x0000, 2);
  EXPECT_FALSE(sci());
  EXPECT_FALSE(pc_system.timer_active(acpi->timer_index));
  device_hub.outp(0xB002, 0x0001, 2);
  EXPECT_TRUE(sci());
  acpi->reset(RESET_HARDWARE);
  EXPECT_FALSE(ioapic.input(16));
  EXPECT_FALSE(pic.line(10));
  EXPECT_FALSE(pc_system.timer_active(acpi->timer_index));
}

TEST_F(AcpiTest, soft_off_ends_the_run_as_the_users_quit) {
  qz_quit_point_t point;
  sim_interface->set_quit_point(&point);
  log_capture log;
  int exit_code = -1;
  try {
    device_hub.outp(0xB004, 0x2000, 2);
  } catch (const qz_quit_request& q) {
    exit_code = q.exit_code;
  }
  sim_interface->set_quit_point(nullptr);
  EXPECT_EQ(exit_code, 1);
  EXPECT_EQ(user_quit, 1);
  EXPECT_NE(log.text().find("ACPI control: soft power off"), std::string::npos) << log.text();
}

TEST_F(AcpiTest, suspend_resumes_through_a_hardware_reset) {
  reset_probe_c* probe = add_reset_probe();
  the_cpu.smbase = 0xA0000;
  EIP() = 0x1234;
  pc_system.set_a20(false);
  device_hub.outp(0xB004, 0x2401, 2);  // sleep type 1
  EXPECT_EQ(cmos.ram[0x0F], 0xFE);
  EXPECT_EQ(the_cpu.smbase, 0x30000u);
  EXPECT_EQ(EIP(), 0xFFF0u);
  EXPECT_TRUE(pc_system.enable_a20);
  EXPECT_EQ(probe->resets, std::vector<unsigned>{RESET_HARDWARE});
  // The resumed firmware finds the wake and power-button status.
  EXPECT_EQ(device_hub.inp(0xB000, 2), 0x8100u);
  EXPECT_EQ(device_hub.inp(0xB004, 2), 0x0000u);

  // Other sleep types only store the control bits, never SUS_EN.
  probe->resets.clear();
  device_hub.outp(0xB004, 0x2801, 2);
  EXPECT_TRUE(probe->resets.empty());
  EXPECT_EQ(device_hub.inp(0xB004, 2), 0x0801u);
}

TEST_F(AcpiTest, apm_commands_switch_sci_enable_and_raise_an_smi_once_enabled) {
  struct apm_case {
    uint8_t apmc_en;
    uint8_t command;
    uint16_t pmcntrl;
    bool smi;
  };
  const apm_case cases[] = {
      {0x00, 0xF1, 0x0001, false}, {0x00, 0xF0, 0x0000, false}, {0x02, 0xF1, 0x0001, true},
      {0x02, 0x00, 0x0001, true},  {0x02, 0xF0, 0x0000, true},  {0xFD, 0xF1, 0x0001, false},
  };
  for (const apm_case& c : cases) {
    // SeaBIOS sets APMC_EN through the dword at 0x58.
    conf_write(0x0B, 0x58, uint32_t(c.apmc_en) << 24, 4);
    the_cpu.pending_SMI = 0;
    the_cpu.async_event = 0;
    device_hub.outp(0xB2, c.command, 1);
    EXPECT_EQ(device_hub.inp(0xB004, 2), c.pmcntrl) << std::hex << unsigned(c.command);
    EXPECT_EQ(the_cpu.pending_SMI != 0, c.smi) << std::hex << unsigned(c.command);
    EXPECT_EQ(the_cpu.async_event != 0, c.smi);
  }
}

TEST_F(AcpiTest, smbus_registers_and_block_data_ring) {
  const uint16_t sm = 0xB100;
  device_hub.outp(sm + 3, 0x55, 1);
  EXPECT_EQ(device_hub.inp(sm + 3, 1), 0x00u);
  for (uint8_t i = 0; i < 8; i++) device_hub.outp(sm + 7, 0xA0u + i, 1);
  EXPECT_EQ(device_hub.inp(sm + 2, 1), 0x00u);  // resets the ring position
  for (uint8_t i = 0; i < 8; i++) EXPECT_EQ(device_hub.inp(sm + 7, 1), 0xA0u + i);
  // 32 entries, then round again.
  for (unsigned i = 8; i < 32; i++) device_hub.inp(sm + 7, 1);
  EXPECT_EQ(device_hub.inp(sm + 7, 1), 0xA0u);
  EXPECT_EQ(device_hub.inp(sm + 0x0A, 2), 0x0000u);
  EXPECT_EQ(device_hub.inp(sm + 0x0B, 1), 0xFFu);  // no register there

  // Host enable (0xD2) and I/O space (0x04) both off: all ones, writes dropped.
  conf_write(0x0B, 0xD2, 0x00, 1);
  EXPECT_EQ(device_hub.inp(sm + 7, 1), 0xFFu);
  device_hub.outp(sm + 0, 0, 1);
  conf_write(0x0B, 0x04, 0x01, 1);
  EXPECT_EQ(device_hub.inp(sm + 7, 1), 0xA1u);
}

TEST_F(AcpiTest, a_restored_smbus_ring_position_stays_inside_the_ring) {
  const uint16_t sm = 0xB100;
  acpi->register_state();
  log_capture log;
  sim_interface->lookup_param_num("tamvu.acpi.smbus.index")->set(200);
  acpi->after_restore();
  EXPECT_NE(log.text().find("SMBus block position 200"), std::string::npos);
  device_hub.outp(sm + 7, 0x77, 1);  // lands at 200 mod 32
  device_hub.inp(sm + 2, 1);
  for (unsigned i = 0; i < 8; i++) device_hub.inp(sm + 7, 1);
  EXPECT_EQ(device_hub.inp(sm + 7, 1), 0x77u);
}

}  // namespace
