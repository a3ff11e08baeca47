#include "devices/board/pic.h"

#include "cpu/signals.h"
#include "framework/devices.h"
#include "framework/state_list.h"

namespace {

qz_devmodel_c* create_pic() { return new qz_pic_c(); }
const device_factory_registration registration(DEV_PIC, create_pic);

void init_chip(pic_chip_t& chip, uint8_t offset) {
  chip = pic_chip_t{};
  chip.interrupt_offset = offset;
  chip.imr = 0xFF;
  chip.lowest_priority = 7;
}

void register_chip_state(qz_state_list_c list, pic_chip_t& chip) {
  list.hex("interrupt_offset", &chip.interrupt_offset)
      .hex("auto_eoi", &chip.auto_eoi)
      .hex("imr", &chip.imr)
      .hex("isr", &chip.isr)
      .hex("irr", &chip.irr)
      .dec("read_reg_select", &chip.read_reg_select)
      .hex("irq", &chip.irq)
      .hex("lowest_priority", &chip.lowest_priority)
      .flag("INT", &chip.INT)
      .hex("IRQ_in", &chip.IRQ_in)
      .flag("in_init", &chip.in_init)
      .flag("requires_4", &chip.requires_4)
      .dec("byte_expected", &chip.byte_expected)
      .flag("special_mask", &chip.special_mask)
      .flag("polled", &chip.polled)
      .flag("rotate_on_autoeoi", &chip.rotate_on_autoeoi)
      .hex("edge_level", &chip.edge_level);
}

}  // namespace

qz_pic_c::qz_pic_c() : master(), slave() {
  set_prefix("PIC");
}

void qz_pic_c::init() {
  for (uint32_t port : {0x20u, 0x21u, 0xA0u, 0xA1u}) {
    device_hub.add_io_read_handler(this, read_handler, port, "8259 PIC", 1);
    device_hub.add_io_write_handler(this, write_handler, port, "8259 PIC", 1);
  }
  init_chip(master, 0x08);
  init_chip(slave, 0x70);
}

void qz_pic_c::register_state() {
  qz_state_list_c list("pic", "PIC State");
  register_chip_state(list.list("master"), master);
  register_chip_state(list.list("slave"), slave);
}

void qz_pic_c::raise_irq(unsigned irq) {
  if (irq != 2 && device_hub.dev_ioapic != &device_hub.ioapic_stub)
    device_hub.dev_ioapic->set_irq_level(uint8_t(irq), true);
  if (irq > 15) return;
  uint8_t mask = uint8_t(1u << (irq & 7));
  pic_chip_t& chip = irq < 8 ? master : slave;
  // A line that is already high makes no new request; its level must drop first.
  if (chip.IRQ_in & mask) return;
  chip.IRQ_in |= mask;
  chip.irr |= mask;
  if (irq < 8)
    service_master_pic();
  else
    service_slave_pic();
}

void qz_pic_c::lower_irq(unsigned irq) {
  if (irq != 2 && device_hub.dev_ioapic != &device_hub.ioapic_stub)
    device_hub.dev_ioapic->set_irq_level(uint8_t(irq), false);
  if (irq > 15) return;
  uint8_t mask = uint8_t(1u << (irq & 7));
  pic_chip_t& chip = irq < 8 ? master : slave;
  if (chip.IRQ_in & mask) {
    chip.IRQ_in &= uint8_t(~mask);
    chip.irr &= uint8_t(~mask);
  }
}

void qz_pic_c::set_mode(bool is_master, uint8_t level_bits) {
  (is_master ? master : slave).edge_level = level_bits;
}

uint8_t qz_pic_c::IAC() {
  // INTR drops before the service passes below, which raise it again when another request can be
  // offered.
  cpu_set_INTR(false);
  master.INT = false;
  if (master.irr == 0) return uint8_t(master.interrupt_offset + 7);
  acknowledge(master);
  if (master.irq != 2) {
    uint8_t vector = uint8_t(master.interrupt_offset + master.irq);
    service_master_pic();
    return vector;
  }
  // Lowered here so that the slave's next raise_irq(2) counts as a new edge; otherwise the level
  // check there would swallow it.
  master.IRQ_in &= uint8_t(~0x04);
  slave.INT = false;
  if (slave.irr == 0) return uint8_t(slave.interrupt_offset + 7);
  acknowledge(slave);
  uint8_t vector = uint8_t(slave.interrupt_offset + slave.irq);
  service_slave_pic();
  service_master_pic();
  return vector;
}

// ----------------------------------------------------------- service passes

void qz_pic_c::service_master_pic() { service_pic(master); }
void qz_pic_c::service_slave_pic() { service_pic(slave); }

void qz_pic_c::service_pic(pic_chip_t& chip) {
  uint8_t highest = uint8_t((chip.lowest_priority + 1) & 7);
  // An offered line stands until IAC or ICW1 clears INT; a later request of higher priority waits
  // for the next pass.
  if (chip.INT) return;
  // Without special mask mode only lines of higher priority than the
  // highest one in service may interrupt it.
  uint8_t limit = highest;
  if (!chip.special_mask && chip.isr) {
    if (chip.isr & (1u << highest)) return;
    while (!(chip.isr & (1u << limit))) limit = uint8_t((limit + 1) & 7);
  }
  uint8_t requests = chip.irr & uint8_t(~chip.imr);
  if (!requests) return;
  uint8_t irq = highest;
  // The test comes last because limit equal to highest means a full round of eight lines.
  do {
    bool skipped = chip.special_mask && (chip.isr & (1u << irq));
    if (!skipped && (requests & (1u << irq))) {
      chip.irq = irq;
      chip.INT = true;
      if (&chip == &master)
        cpu_set_INTR(true);
      else
        raise_irq(2);
      return;
    }
    irq = uint8_t((irq + 1) & 7);
  } while (irq != limit);
}

// The acknowledged line moves from request to service.
void qz_pic_c::acknowledge(pic_chip_t& chip) {
  uint8_t mask = uint8_t(1u << chip.irq);
  // A level-triggered request stays in irr while its line is high, so it can be offered again
  // after the EOI.
  if (!(chip.edge_level & mask)) chip.irr &= uint8_t(~mask);
  if (!chip.auto_eoi)
    chip.isr |= mask;
  else if (chip.rotate_on_autoeoi)
    chip.lowest_priority = chip.irq;
}

void qz_pic_c::clear_highest_interrupt(pic_chip_t& chip) {
  uint8_t irq = uint8_t((chip.lowest_priority + 1) & 7);
  for (int i = 0; i < 8; i++, irq = uint8_t((irq + 1) & 7)) {
    if (chip.isr & (1u << irq)) {
      chip.isr &= uint8_t(~(1u << irq));
      return;
    }
  }
}

// -------------------------------------------------------------------- ports

void qz_pic_c::write_command(pic_chip_t& chip, uint8_t value) {
  bool is_master = &chip == &master;
  if (value & 0x10) {  // ICW1
    chip.in_init = true;
    chip.requires_4 = value & 0x01;
    chip.byte_expected = 2;
    chip.imr = 0;
    chip.isr = 0;
    chip.irr = 0;
    chip.lowest_priority = 7;
    chip.INT = false;
    chip.auto_eoi = 0;
    chip.rotate_on_autoeoi = false;
    if (value & 0x02) panic("%s: ICW1: single mode not supported", is_master ? "master" : "slave");
    if (value & 0x08)
      panic("%s: ICW1: level sensitive mode not supported", is_master ? "master" : "slave");
    if (is_master)
      cpu_set_INTR(false);
    else
      master.IRQ_in &= uint8_t(~0x04);
    return;
  }
  if ((value & 0x18) == 0x08) {  // OCW3
    if (value & 0x04) {
      chip.polled = true;
      return;
    }
    if ((value & 0x03) == 0x02) chip.read_reg_select = 0;
    if ((value & 0x03) == 0x03) chip.read_reg_select = 1;
    if ((value & 0x60) == 0x40) chip.special_mask = false;
    if ((value & 0x60) == 0x60) {
      chip.special_mask = true;
      // Lines held back by one in service may be eligible now.
      service_pic(chip);
    }
    return;
  }
  // OCW2
  switch (value) {
    // Commands that end an interrupt go on to the service pass at the end; those that only set
    // rotation or priority return at once.
    case 0x00: chip.rotate_on_autoeoi = false; return;
    case 0x80: chip.rotate_on_autoeoi = true; return;
    case 0x02:
    case 0x40: return;
    case 0x20: clear_highest_interrupt(chip); break;
    case 0xA0:
      clear_highest_interrupt(chip);
      chip.lowest_priority = uint8_t((chip.lowest_priority + 1) & 7);
      break;
    default:
      if (value >= 0x60 && value <= 0x67) {
        chip.isr &= uint8_t(~(1u << (value - 0x60)));
      } else if (value >= 0xC0 && value <= 0xC7) {
        chip.lowest_priority = uint8_t(value - 0xC0);
        return;
      } else if (value >= 0xE0 && value <= 0xE7) {
        chip.lowest_priority = uint8_t(value - 0xE0);
        chip.isr &= uint8_t(~(1u << chip.lowest_priority));
      } else {
        panic("write to port %s = %02x", is_master ? "20h" : "A0h", value);
        return;
      }
  }
  service_pic(chip);
}

// During initialisation the bytes arrive in the order ICW2, ICW3 and, if ICW1 asked for it, ICW4;
// afterwards a write sets the interrupt mask.
void qz_pic_c::write_data(pic_chip_t& chip, uint8_t value) {
  if (chip.in_init) {
    switch (chip.byte_expected) {
      case 2:
        // The low three bits are dropped, since the line number is added to the offset: 0x0B
        // becomes 0x08.
        chip.interrupt_offset = value & 0xF8;
        chip.byte_expected = 3;
        return;
      case 3:
        if (chip.requires_4)
          chip.byte_expected = 4;
        else
          chip.in_init = false;
        return;
      case 4:
        chip.auto_eoi = (value & 0x02) >> 1;
        if (!(value & 0x01)) panic("       not 80x86 mode");
        chip.in_init = false;
        return;
      default:
        panic(&chip == &master ? "master expecting bad init command"
                               : "slave: expecting bad init command");
        break;
    }
  }
  chip.imr = value;
  // A request that came while its line was masked is still in irr and can be offered now.
  service_pic(chip);
}

uint8_t qz_pic_c::read_port(pic_chip_t& chip, bool data_port) {
  if (chip.polled) {
    clear_highest_interrupt(chip);
    chip.polled = false;
    service_pic(chip);
    return chip.irq;
  }
  if (data_port) return chip.imr;
  return chip.read_reg_select ? chip.isr : chip.irr;
}

uint32_t qz_pic_c::read_handler(void* owner, uint32_t port, unsigned) {
  qz_pic_c* pic = static_cast<qz_pic_c*>(owner);
  return pic->read_port(port < 0xA0 ? pic->master : pic->slave, port & 1);
}

void qz_pic_c::write_handler(void* owner, uint32_t port, uint32_t value, unsigned) {
  qz_pic_c* pic = static_cast<qz_pic_c*>(owner);
  pic_chip_t& chip = port < 0xA0 ? pic->master : pic->slave;
  if (port & 1)
    pic->write_data(chip, uint8_t(value));
  else
    pic->write_command(chip, uint8_t(value));
}
