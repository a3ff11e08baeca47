/*
 * Emulates the PIIX3 bridge, chiefly its interrupt routing. pci_set_irq records each function's
 * level in pirq_level and maps its pin to one of four shared PIRQ lines. From there one path leads
 * straight to the I/O APIC, the other through the routes in configuration registers 0x60-0x63 to
 * an ISA IRQ. Level changes and route changes both end in update_isa_irq, which alone raises and
 * lowers the ISA lines. The port handlers serve the APM, trigger mode and reset registers.
 */
#include "devices/board/pci2isa.h"

#include <cstdio>
#include <cstring>

#include "devices/board/pci_config.h"
#include "framework/devices.h"
#include "framework/param.h"
#include "framework/pc_system.h"
#include "framework/siminterface.h"
#include "framework/state_list.h"

qz_piix3_c* the_piix3 = nullptr;

namespace {

qz_devmodel_c* create_pci2isa() { return new qz_piix3_c(); }
const device_factory_registration registration(DEV_PCI2ISA, create_pci2isa);

const char ROUTING[] = "PIIX3 IRQ routing";
const char PORT_NAME[] = "PIIX3 PCI-to-ISA bridge";
const uint32_t ports[] = {0xB2, 0xB3, 0x4D0, 0x4D1, 0xCF9};

// The ISA IRQs a PIRQ may be routed to: 3-7, 9-12, 14 and 15.
bool routable(unsigned irq) { return irq < 16 && ((0xDEF8u >> irq) & 1); }

// The guest asked for a reset through port 0xCF9.
void reset_machine(bool hard) { pc_system.reset(hard ? RESET_HARDWARE : RESET_SOFTWARE); }

}  // namespace

qz_piix3_c::qz_piix3_c()
    : pci_conf(),
      elcr1(0),
      elcr2(0),
      apmc(0),
      apms(0),
      irq_registry(),
      irq_level(),
      pirq_level(),
      pci_reset(0) {
  set_prefix("P2I");
  the_piix3 = this;
}

qz_piix3_c::~qz_piix3_c() {
  if (the_piix3 == this) the_piix3 = nullptr;
}

// ------------------------------------------------------- interrupt routing

bool qz_piix3_c::pirq_asserted(unsigned pirq) const {
  for (uint32_t word : pirq_level[pirq])
    if (word) return true;
  return false;
}

// Device d owns devfunc bits 8d to 8d + 7, byte d % 4 of word d / 4.
void qz_piix3_c::update_isa_irq(unsigned irq) {
  uint32_t devices = 0;
  for (unsigned pirq = 0; pirq < 4; pirq++) {
    if (!((irq_registry[irq] >> pirq) & 1)) continue;
    // Devfunc 0x4A belongs to device 9: its bit is bit 10 of word 2, in byte 1, and 2 * 4 + 1 = 9.
    for (unsigned w = 0; w < 8; w++)
      for (unsigned b = 0; b < 4; b++)
        if ((pirq_level[pirq][w] >> (8 * b)) & 0xFF) devices |= 1u << (w * 4 + b);
  }
  uint32_t old = irq_level[irq];
  irq_level[irq] = devices;
  // Devices share the line, so it rises with the first one asserting and falls after the last one
  // lets go.
  if (!old && devices) device_hub.dev_pic->raise_irq(irq);
  if (old && !devices) device_hub.dev_pic->lower_irq(irq);
}

void qz_piix3_c::pci_set_irq(uint8_t devfunc, unsigned pin, bool level) {
  // (pin + device - 2) mod 4: device 1 pin 1 is PIRQA, device 2 pin 1 PIRQB.
  unsigned pirq = (pin + devfunc / 8u + 2) & 3;
  // This must be sampled before the word changes, since the I/O APIC is told only when the whole
  // line changes, not each function on it. For devfunc 0x1A, pin 1, the line is (1 + 3 + 2) & 3 =
  // 2, PIRQC, at input 18.
  bool was = pirq_asserted(pirq);
  uint32_t& word = pirq_level[pirq][devfunc / 32];
  uint32_t bit = 1u << (devfunc % 32);
  word = level ? word | bit : word & ~bit;
  bool now = pirq_asserted(pirq);
  if (was != now && device_hub.dev_ioapic != &device_hub.ioapic_stub)
    device_hub.dev_ioapic->set_irq_level(uint8_t(16 + pirq), now);
  uint8_t route = pci_conf[0x60 + pirq];
  // An unrouted PIRQ holds 0x80, which is not routable; its level then just waits in pirq_level.
  if (routable(route)) update_isa_irq(route);
}

void qz_piix3_c::pci_route_irq(unsigned pirq, uint8_t irq) {
  if (!routable(irq)) return;
  // The old route goes first, so that a PIRQ has its bit in one irq_registry entry at most.
  // pci_unroute_irq leaves 0x80 behind, hence the new number is stored after it.
  if (pci_conf[0x60 + pirq] < 16) pci_unroute_irq(pirq);
  pci_conf[0x60 + pirq] = irq;
  // The first PIRQ on an IRQ claims it, so the test must come before the bit is set.
  if (!irq_registry[irq]) device_hub.claim_irq(irq, ROUTING);
  irq_registry[irq] |= uint8_t(1u << pirq);
  // A PIRQ that is already asserted raises its new IRQ here at once.
  update_isa_irq(irq);
}

void qz_piix3_c::pci_unroute_irq(unsigned pirq) {
  uint8_t irq = pci_conf[0x60 + pirq];
  if (irq < 16) {
    irq_registry[irq] &= uint8_t(~(1u << pirq));
    // The line drops only when no PIRQ still routed to it is asserted.
    update_isa_irq(irq);
    // With the last PIRQ gone, the update above has already lowered the line before it is
    // released.
    if (!irq_registry[irq]) device_hub.release_irq(ROUTING, irq);
  }
  pci_conf[0x60 + pirq] = 0x80;
}

// ------------------------------------------------------------------- ports

uint32_t qz_piix3_c::read_handler(void* owner, uint32_t port, unsigned) {
  qz_piix3_c* self = static_cast<qz_piix3_c*>(owner);
  switch (port) {
    case 0xB2: return self->apmc;
    case 0xB3: return self->apms;
    case 0x4D0: return self->elcr1;
    case 0x4D1: return self->elcr2;
    default: return self->pci_reset;
  }
}

void qz_piix3_c::write_handler(void* owner, uint32_t port, uint32_t value, unsigned) {
  qz_piix3_c* self = static_cast<qz_piix3_c*>(owner);
  uint8_t byte = uint8_t(value);
  switch (port) {
    case 0xB2:
      device_hub.dev_acpi->apm_command(byte);
      self->apmc = byte;
      break;
    case 0xB3: self->apms = byte; break;
    case 0x4D0:
      // IRQ 0-2 are always edge-triggered.
      if ((byte & 0xF8) != self->elcr1) {
        // A set bit makes its IRQ level-triggered; a write of 0xFF is kept as 0xF8.
        self->elcr1 = byte & 0xF8;
        device_hub.dev_pic->set_mode(true, self->elcr1);
      }
      break;
    case 0x4D1:
      // So are IRQ 8 and 13.
      if ((byte & 0xDE) != self->elcr2) {
        self->elcr2 = byte & 0xDE;
        device_hub.dev_pic->set_mode(false, self->elcr2);
      }
      break;
    default: self->write_reset_control(byte); break;
  }
}

// Bit 1 chooses a hard reset, bit 2 starts the reset.
void qz_piix3_c::write_reset_control(uint8_t value) {
  // The kind of reset comes from this same write: 0x06 is hard, 0x04 soft even if 0x02 was written
  // before.
  pci_reset = value & 0x02;
  if (value & 0x04) reset_machine((value & 0x02) != 0);
}

// ----------------------------------------------------- configuration space

uint32_t qz_piix3_c::pci_read_handler(uint8_t address, unsigned len) {
  return pci_conf_read(pci_conf, address, len);
}

void qz_piix3_c::pci_write_handler(uint8_t address, uint32_t value, unsigned len) {
  if (pci_conf_in_bar_area(address)) return;
  pci_conf_write_bytes(address, value, len, [&](uint8_t a, uint8_t byte) {
    if (a == 0x04 || a == 0x06) return;
    if (a >= 0x60 && a <= 0x63) {
      // Without this test, rewriting the current route would unroute and reroute the PIRQ, making
      // an asserted line drop and rise again.
      if (byte == pci_conf[a]) return;
      // A byte of 0x8A disconnects the PIRQ and reads back as 0x80.
      if (byte & 0x80)
        pci_unroute_irq(a - 0x60u);
      else
        pci_route_irq(a - 0x60u, byte);
      return;
    }
    pci_conf[a] = byte;
  });
}

// --------------------------------------------------- start, reset and state

void qz_piix3_c::init() {
  uint8_t devfunc = 0x08;
  device_hub.dev_pci_bridge->register_pci_handlers(this, &devfunc, "pci2isa",
                                                   "PIIX3 PCI-to-ISA bridge");
  for (uint32_t port : ports) {
    device_hub.add_io_read_handler(this, read_handler, port, PORT_NAME, 1);
    device_hub.add_io_write_handler(this, write_handler, port, PORT_NAME, 1);
  }
  std::memset(pci_conf, 0, sizeof(pci_conf));
  std::memset(irq_registry, 0, sizeof(irq_registry));
  std::memset(irq_level, 0, sizeof(irq_level));
  std::memset(pirq_level, 0, sizeof(pirq_level));
  pci_conf_set_identity(pci_conf, 0x8086, 0x7000, 0x00, 0x060100, 0x80);
  pci_conf[0x04] = 0x07;
  // Zero would not do: the loop in reset passes these to pci_unroute_irq, which would take 0 for a
  // route to IRQ 0 and release a line that was not claimed.
  std::memset(&pci_conf[0x60], 0x80, 4);
}

// A reset disconnects every PIRQ; what the functions assert stays theirs
// to drop.
void qz_piix3_c::reset(unsigned) {
  pci_conf[0x05] = pci_conf[0x06] = 0;
  pci_conf[0x07] = 0x02;
  pci_conf[0x4C] = 0x4D;
  pci_conf[0x4E] = 0x03;
  pci_conf[0x4F] = 0x00;
  pci_conf[0x69] = 0x02;
  pci_conf[0x70] = 0x80;
  pci_conf_put(pci_conf, 0x76, 0x00020C0C, 4);
  pci_conf[0x80] = pci_conf[0x82] = 0;
  pci_conf[0xA0] = 0x08;
  std::memset(&pci_conf[0xA2], 0, 6);
  pci_conf[0xA8] = 0x0F;
  pci_conf[0xAA] = pci_conf[0xAB] = pci_conf[0xAC] = pci_conf[0xAE] = 0;
  // Going through pci_unroute_irq lowers the ISA lines and releases their claims. pirq_level is
  // kept, so a later route picks up a line that is still asserted.
  for (unsigned pirq = 0; pirq < 4; pirq++) pci_unroute_irq(pirq);
  pci_reset = 0;
  elcr1 = elcr2 = apmc = apms = 0;
}

void qz_piix3_c::register_state() {
  qz_state_list_c list("pci2isa", "PCI-to-ISA Bridge State");
  device_hub.register_pci_config_state(list.get(), pci_conf);
  list.hex("elcr1", &elcr1)
      .hex("elcr2", &elcr2)
      .hex("apmc", &apmc)
      .hex("apms", &apms)
      .hex("pci_reset", &pci_reset);
  list.list("irq_registry").hex_each("%u", irq_registry);
  list.list("irq_level").hex_each("%u", irq_level);
  qz_state_list_c pirqs = list.list("pirq_level");
  for (unsigned pirq = 0; pirq < 4; pirq++)
    pirqs.list(state_index_name("%u", pirq)).hex_each("%u", pirq_level[pirq]);
}

void qz_piix3_c::after_restore() {
  // The claims are not among the registered state, so they are made again for each IRQ that has a
  // PIRQ routed to it.
  for (unsigned irq = 0; irq < 16; irq++)
    if (irq_registry[irq]) device_hub.claim_irq(irq, ROUTING);
}
