// The PCI-to-ISA bridge function of the PIIX3: it routes the PCI interrupt
// lines PIRQA-PIRQD to ISA interrupts (configuration registers 0x60-0x63)
// and to I/O APIC inputs 16-19, and owns the APM ports 0xB2/0xB3, the
// edge/level control registers 0x4D0/0x4D1 and the reset control register
// 0xCF9.
#pragma once

#include <cstdint>

#include "framework/devmodel.h"

class qz_piix3_c : public qz_pci2isa_stub_c {
 public:
  qz_piix3_c();
  ~qz_piix3_c() override;

  void init() override;
  void reset(unsigned type) override;
  void register_state() override;
  void after_restore() override;
  void pci_set_irq(uint8_t devfunc, unsigned pin, bool level) override;

  uint32_t pci_read_handler(uint8_t address, unsigned len) override;
  void pci_write_handler(uint8_t address, uint32_t value, unsigned len) override;

  static uint32_t read_handler(void* owner, uint32_t port, unsigned len);
  static void write_handler(void* owner, uint32_t port, uint32_t value, unsigned len);

  uint8_t pci_conf[256];  // 0x60-0x63: PIRQ routes, bit 7 set = not routed
  uint8_t elcr1;
  uint8_t elcr2;
  uint8_t apmc;
  uint8_t apms;
  uint8_t irq_registry[16];  // per ISA IRQ: bit n while PIRQ n is routed to it
  uint32_t irq_level[16];    // per ISA IRQ: bit d while a function of device d asserts it
  // Per PIRQ: bit devfunc % 32 of word devfunc / 32 while that function
  // asserts the line. Routed lines and I/O APIC inputs follow from these.
  uint32_t pirq_level[4][8];
  uint8_t pci_reset;

 private:
  void pci_route_irq(unsigned pirq, uint8_t irq);
  void pci_unroute_irq(unsigned pirq);
  bool pirq_asserted(unsigned pirq) const;
  // Brings irq_level[irq] and the ISA line up to date with the PIRQs
  // routed to irq.
  void update_isa_irq(unsigned irq);
  void write_reset_control(uint8_t value);
};

extern qz_piix3_c* the_piix3;
