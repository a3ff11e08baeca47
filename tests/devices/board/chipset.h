// A chipset on the bench: the host bridge and the PCI-to-ISA bridge over
// guest memory and the processor, with recording stand-ins for the
// interrupt controllers, the I/O APIC and the CMOS, and configuration
// cycles through ports 0xCF8/0xCFC as a guest makes them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "cpu/cpu.h"
#include "devices/board/pci.h"
#include "devices/board/pci2isa.h"
#include "framework/devices.h"
#include "framework/memory.h"
#include "framework/pc_system.h"
#include "framework/siminterface.h"
#include "framework/startup.h"
#include "support/test_env.h"

// The ISA lines as the interrupt controllers see them.
class fake_pic_c : public qz_pic_stub_c {
 public:
  void raise_irq(unsigned irq) override {
    lines |= uint16_t(1u << irq);
    raises[irq]++;
  }
  void lower_irq(unsigned irq) override { lines &= uint16_t(~(1u << irq)); }
  void set_mode(bool master, uint8_t level_bits) override { modes.push_back({master, level_bits}); }
  uint8_t IAC() override { return iac_vector; }
  bool line(unsigned irq) const { return (lines >> irq) & 1; }

  struct mode_t {
    bool master;
    uint8_t bits;
  };
  uint16_t lines = 0;
  unsigned raises[16] = {};
  std::vector<mode_t> modes;
  uint8_t iac_vector = 0;
};

class fake_ioapic_c : public qz_ioapic_stub_c {
 public:
  void set_irq_level(uint8_t pin, bool level) override {
    inputs = level ? inputs | (1u << pin) : inputs & ~(1u << pin);
  }
  bool input(unsigned pin) const { return (inputs >> pin) & 1; }
  uint32_t inputs = 0;
};

class fake_cmos_c : public qz_cmos_stub_c {
 public:
  uint8_t get_reg(unsigned reg) override { return ram[reg & 0x7F]; }
  void set_reg(unsigned reg, uint8_t value) override { ram[reg & 0x7F] = value; }
  uint8_t ram[128] = {};
};

// A listed device that counts the machine's resets.
class reset_probe_c : public qz_devmodel_c {
 public:
  void reset(unsigned type) override { resets.push_back(type); }
  std::vector<unsigned> resets;
};

class chipset_test : public testing::Test {
 protected:
  void SetUp() override {
    reset_option_tree_for_test();
    sim_interface->init_state_root();
    set_option("pci.i440fx_support", true);
    device_hub.exit_devices();
    timer_count = pc_system.get_timer_count();
    pc_system.start(4000000);
    physical_memory.setup_memory(16u << 20, 16u << 20);
    pc_system.set_a20(true);
    device_hub.dev_pic = &pic;
    device_hub.dev_ioapic = &ioapic;
    device_hub.dev_cmos = &cmos;
    bridge = std::make_unique<qz_pci_bridge_c>();
    piix3 = std::make_unique<qz_piix3_c>();
    device_hub.dev_pci_bridge = bridge.get();
    device_hub.dev_pci2isa = piix3.get();
    bridge->init();
    piix3->init();
    bridge->reset(RESET_HARDWARE);
    piix3->reset(RESET_HARDWARE);
  }
  void TearDown() override {
    // The hub deletes only what it created.
    device_hub.use_stubs();
    device_hub.exit_devices();
    pc_system.set_timer_count(timer_count);
    physical_memory.release_memory();
    user_quit = 0;
  }

  // A listed device that the hub resets with the others and deletes.
  reset_probe_c* add_reset_probe() {
    reset_probe_c* probe = new reset_probe_c();
    device_hub.add_listed_device(0, probe, "probe");
    return probe;
  }

  static uint32_t conf_address(uint8_t devfunc, uint8_t reg) {
    return 0x80000000u | uint32_t(devfunc) << 8 | (reg & 0xFCu);
  }
  static uint32_t conf_read(uint8_t devfunc, uint8_t reg, unsigned len) {
    device_hub.outp(0xCF8, conf_address(devfunc, reg), 4);
    return device_hub.inp(uint16_t(0xCFC + (reg & 3)), len);
  }
  static void conf_write(uint8_t devfunc, uint8_t reg, uint32_t value, unsigned len) {
    device_hub.outp(0xCF8, conf_address(devfunc, reg), 4);
    device_hub.outp(uint16_t(0xCFC + (reg & 3)), value, len);
  }
  // Emulated time passes as for a running processor.
  static void advance_usec(uint64_t usec) {
    pc_system.tickn(uint64_t(double(usec) * pc_system.ticks_per_usec));
  }

  fake_pic_c pic;
  fake_ioapic_c ioapic;
  fake_cmos_c cmos;
  std::unique_ptr<qz_pci_bridge_c> bridge;
  std::unique_ptr<qz_piix3_c> piix3;
  unsigned timer_count = 0;
};
