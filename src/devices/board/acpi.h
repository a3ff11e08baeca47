// The power-management function of the chipset (PCI 00:01.3): the ACPI
// power-management I/O block with its status, enable and control registers
// and the 24-bit PM timer at 3,579,545 Hz, an SMBus host block that never
// runs a transaction, the system control interrupt through the PCI-to-ISA
// bridge, the APM command port's SCI enable and SMI, and the sleep states
// (soft off ends the run, suspend resumes through a hardware reset).
#pragma once

#include <cstdint>

#include "framework/devmodel.h"

class qz_acpi_ctrl_c : public qz_acpi_ctrl_stub_c {
 public:
  qz_acpi_ctrl_c();
  ~qz_acpi_ctrl_c() override;

  void init() override;
  void reset(unsigned type) override;
  void register_state() override;
  void after_restore() override;
  void apm_command(uint8_t value) override;

  uint32_t pci_read_handler(uint8_t address, unsigned len) override;
  void pci_write_handler(uint8_t address, uint32_t value, unsigned len) override;

  static uint32_t read_handler(void* owner, uint32_t port, unsigned len);
  static void write_handler(void* owner, uint32_t port, uint32_t value, unsigned len);
  static void timer_handler(void* owner);

  // The full PM-timer count of the current emulated time; the register
  // shows its low 24 bits.
  static uint64_t pm_timer_count();

  uint8_t pci_conf[256];
  uint8_t devfunc;
  uint32_t pm_base;
  uint32_t sm_base;
  uint16_t pmsts;  // bit 0 timer overflow, 8 power button, 15 wake
  uint16_t pmen;
  uint16_t pmcntrl;            // bit 0 SCI_EN, bits 12-10 sleep type
  uint64_t tmr_overflow_time;  // full count at which the next overflow is due
  int timer_index;
  struct {
    uint8_t stat, ctl, cmd, addr, data0, data1;
    uint8_t index;  // position in the block-data ring
    uint8_t data[32];
  } smbus;

 private:
  uint16_t get_pmsts();
  void acpi_update_sci();
  uint32_t pm_read(unsigned offset);
  void pm_write(unsigned offset, uint32_t value);
  uint32_t smbus_read(unsigned offset);
  void smbus_write(unsigned offset, uint8_t value);
  bool smbus_enabled() const;
  void map_pm_block();
  void map_smbus_block();
};

extern qz_acpi_ctrl_c* the_acpi;
