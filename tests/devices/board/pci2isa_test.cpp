// The PCI-to-ISA bridge: PIRQ routing with the assertion state of every
// function, the I/O APIC inputs, ELCR, the APM ports and reset control.
#include <gtest/gtest.h>

#include <string>

#include "chipset.h"

namespace {

// The APM command port's listener.
class fake_acpi_c : public qz_acpi_ctrl_stub_c {
 public:
  void apm_command(uint8_t value) override { commands.push_back(value); }
  std::vector<uint8_t> commands;
};

const char ROUTING[] = "PIIX3 IRQ routing";

class Piix3Test : public chipset_test {
 protected:
  void route(unsigned pirq, uint8_t value) { conf_write(0x08, uint8_t(0x60 + pirq), value, 1); }
  uint8_t routed(unsigned pirq) { return uint8_t(conf_read(0x08, uint8_t(0x60 + pirq), 1)); }
  static const char* owner(unsigned irq) {
    const char* o = device_hub.get_irq_owner(irq);
    return o ? o : "";
  }
};

TEST_F(Piix3Test, route_register_writes) {
  struct route_case {
    uint8_t write;
    uint8_t reads;
    int owned_irq;  // -1: none
  };
  const route_case cases[] = {
      {0x0B, 0x0B, 11}, {0x0D, 0x0B, 11},  // IRQ 13 cannot take a PIRQ
      {0x02, 0x0B, 11}, {0x10, 0x0B, 11}, {0x00, 0x0B, 11}, {0x08, 0x0B, 11},
      {0x0A, 0x0A, 10},  // rerouting frees the old IRQ
      {0x80, 0x80, -1}, {0x8B, 0x80, -1}, {0x0F, 0x0F, 15}, {0x83, 0x80, -1},
  };
  for (const route_case& c : cases) {
    route(0, c.write);
    EXPECT_EQ(routed(0), c.reads) << std::hex << unsigned(c.write);
    for (unsigned irq = 0; irq < 16; irq++)
      EXPECT_EQ(std::string(owner(irq)), int(irq) == c.owned_irq ? ROUTING : "")
          << std::hex << unsigned(c.write) << " irq " << std::dec << irq;
  }
  // Two PIRQs on one IRQ: the claim lasts until the last one goes.
  route(0, 0x0B);
  route(1, 0x0B);
  route(0, 0x80);
  EXPECT_EQ(std::string(owner(11)), ROUTING);
  route(1, 0x80);
  EXPECT_EQ(std::string(owner(11)), "");
  // An IRQ another device owns is reported, as any claim conflict is.
  device_hub.claim_irq(5, "serial");
  log_capture log;
  route(2, 0x05);
  EXPECT_NE(log.text().find("IRQ 5 conflict, serial with PIIX3 IRQ routing"), std::string::npos);
}

TEST_F(Piix3Test, a_shared_line_stays_raised_until_the_last_function_drops_it) {
  route(0, 0x0B);                     // PIRQA
  route(1, 0x0B);                     // PIRQB
  piix3->pci_set_irq(0x08, 1, true);  // device 1 pin A: PIRQA
  EXPECT_TRUE(pic.line(11));
  piix3->pci_set_irq(0x10, 1, true);  // device 2 pin A: PIRQB
  piix3->pci_set_irq(0x08, 1, false);
  EXPECT_TRUE(pic.line(11));
  piix3->pci_set_irq(0x10, 1, false);
  EXPECT_FALSE(pic.line(11));
  EXPECT_EQ(pic.raises[11], 1u);
  piix3->pci_set_irq(0x10, 1, true);
  EXPECT_EQ(pic.raises[11], 2u);
}

TEST_F(Piix3Test, io_apic_inputs_16_to_19_see_every_function_on_their_pirq) {
  struct pin_case {
    uint8_t devfunc;
    unsigned pin;
    unsigned input;
  };
  // (pin + device - 2) mod 4
  const pin_case cases[] = {
      {0x08, 1, 16}, {0x10, 1, 17}, {0x18, 1, 18}, {0x20, 1, 19},
      {0x28, 1, 16}, {0x10, 4, 16}, {0x0A, 4, 19}, {0x0B, 1, 16},
  };
  for (const pin_case& c : cases) {
    piix3->pci_set_irq(c.devfunc, c.pin, true);
    EXPECT_EQ(ioapic.inputs, 1u << c.input) << std::hex << unsigned(c.devfunc) << " pin " << c.pin;
    piix3->pci_set_irq(c.devfunc, c.pin, false);
    EXPECT_EQ(ioapic.inputs, 0u);
  }
  // Three functions on PIRQA; the input falls with the last of them, also
  // when two of them are functions of one device.
  piix3->pci_set_irq(0x28, 1, true);
  piix3->pci_set_irq(0x0B, 1, true);
  piix3->pci_set_irq(0x08, 1, true);
  piix3->pci_set_irq(0x28, 1, false);
  piix3->pci_set_irq(0x08, 1, false);
  EXPECT_TRUE(ioapic.input(16));
  piix3->pci_set_irq(0x0B, 1, false);
  EXPECT_FALSE(ioapic.input(16));
}

TEST_F(Piix3Test, rerouting_moves_an_asserted_line) {
  route(0, 0x0B);
  piix3->pci_set_irq(0x28, 1, true);  // PIRQA
  EXPECT_TRUE(pic.line(11));
  route(0, 0x0A);
  EXPECT_FALSE(pic.line(11));
  EXPECT_TRUE(pic.line(10));
  piix3->pci_set_irq(0x28, 1, false);
  EXPECT_FALSE(pic.line(10));
  piix3->pci_set_irq(0x28, 1, true);
  EXPECT_EQ(pic.raises[10], 2u);

  // Unrouting one of two PIRQs on a line keeps it up for the other.
  route(1, 0x0A);
  route(1, 0x80);
  EXPECT_TRUE(pic.line(10));
  route(0, 0x80);
  EXPECT_FALSE(pic.line(10));
  EXPECT_TRUE(ioapic.input(16));
  // Routed again while still asserted: the line comes up at once.
  route(0, 0x0E);
  EXPECT_TRUE(pic.line(14));
}

TEST_F(Piix3Test, reset_disconnects_the_pirqs_but_keeps_what_the_functions_assert) {
  route(2, 0x0B);
  piix3->pci_set_irq(0x18, 1, true);  // device 3 pin A: PIRQC
  ASSERT_TRUE(pic.line(11));
  conf_write(0x08, 0x60, 0x80800B0A, 4);  // as after SeaBIOS, through a dword
  piix3->reset(RESET_HARDWARE);
  EXPECT_FALSE(pic.line(11));
  EXPECT_EQ(conf_read(0x08, 0x60, 4), 0x80808080u);
  for (unsigned irq : {10u, 11u}) EXPECT_EQ(std::string(owner(irq)), "");
  EXPECT_TRUE(ioapic.input(18));
  // The firmware routes again: the function's request is still there.
  route(2, 0x0B);
  EXPECT_TRUE(pic.line(11));
  piix3->pci_set_irq(0x18, 1, false);
  EXPECT_FALSE(pic.line(11));
  piix3->pci_set_irq(0x18, 1, true);
  EXPECT_TRUE(pic.line(11));
  EXPECT_EQ(pic.raises[11], 3u);
}

TEST_F(Piix3Test, edge_level_control_ports) {
  struct elcr_case {
    uint16_t port;
    uint8_t write;
    uint8_t reads;
    bool mode_call;
  };
  const elcr_case cases[] = {
      {0x4D0, 0xFF, 0xF8, true}, {0x4D0, 0xF8, 0xF8, false}, {0x4D0, 0x07, 0x00, true},
      {0x4D1, 0xFF, 0xDE, true}, {0x4D1, 0x0C, 0x0C, true},  {0x4D1, 0x2C, 0x0C, false},
  };
  for (const elcr_case& c : cases) {
    pic.modes.clear();
    device_hub.outp(c.port, c.write, 1);
    EXPECT_EQ(device_hub.inp(c.port, 1), c.reads) << std::hex << c.port << " " << unsigned(c.write);
    ASSERT_EQ(pic.modes.size(), c.mode_call ? 1u : 0u) << std::hex << unsigned(c.write);
    if (c.mode_call) {
      EXPECT_EQ(pic.modes[0].master, c.port == 0x4D0);
      EXPECT_EQ(pic.modes[0].bits, c.reads);
    }
  }
  // The ports are byte-wide.
  EXPECT_EQ(device_hub.inp(0x4D0, 2), 0xFFFFu);
}

TEST_F(Piix3Test, apm_ports_reach_the_power_management_function) {
  fake_acpi_c acpi;
  device_hub.dev_acpi = &acpi;
  device_hub.outp(0xB3, 0x01, 1);
  device_hub.outp(0xB2, 0x00, 1);
  device_hub.outp(0xB2, 0xF1, 1);
  EXPECT_EQ(acpi.commands, (std::vector<uint8_t>{0x00, 0xF1}));
  EXPECT_EQ(device_hub.inp(0xB2, 1), 0xF1u);
  EXPECT_EQ(device_hub.inp(0xB3, 1), 0x01u);
  // Without the function the byte is only kept.
  device_hub.dev_acpi = &device_hub.acpi_stub;
  device_hub.outp(0xB2, 0x55, 1);
  EXPECT_EQ(device_hub.inp(0xB2, 1), 0x55u);
}

TEST_F(Piix3Test, reset_control_port) {
  struct reset_case {
    uint8_t write;
    int cpu_reset;  // 0 none, RESET_SOFTWARE or RESET_HARDWARE
    bool devices;
    uint8_t reads;
  };
  const reset_case cases[] = {
      {0x02, 0, false, 0x02},
      {0x04, RESET_SOFTWARE, false, 0x00},
      {0x06, RESET_HARDWARE, true, 0x00},
      {0x0E, RESET_HARDWARE, true, 0x00},
      {0x00, 0, false, 0x00},
  };
  reset_probe_c* probe = add_reset_probe();
  for (const reset_case& c : cases) {
    probe->resets.clear();
    pc_system.set_a20(false);
    EIP() = 0x1234;
    the_cpu.smbase = 0xA0000;  // a hardware reset alone moves it back
    route(0, 0x0B);
    device_hub.outp(0xCF9, c.write, 1);
    EXPECT_EQ(EIP(), c.cpu_reset ? 0xFFF0u : 0x1234u) << std::hex << unsigned(c.write);
    EXPECT_EQ(the_cpu.smbase, c.cpu_reset == RESET_HARDWARE ? 0x30000u : 0xA0000u);
    EXPECT_EQ(pc_system.enable_a20, c.cpu_reset != 0);
    EXPECT_EQ(probe->resets,
              c.devices ? std::vector<unsigned>{RESET_HARDWARE} : std::vector<unsigned>{});
    EXPECT_EQ(routed(0), c.devices ? 0x80 : 0x0B);
    EXPECT_EQ(device_hub.inp(0xCF9, 1), c.reads);
  }
}

}  // namespace
