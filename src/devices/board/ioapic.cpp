/*
 * Takes guest accesses to the register window and level changes of the input lines, and turns them
 * into messages on the APIC bus. The guest writes a register number at offset 0x00 and then reads
 * or writes that register at offset 0x10, so ioregsel carries state from one access to the next. A
 * rising input sets its bit in irr; service_ioapic() hands what is pending and unmasked to
 * deliver(), and runs again after a redirection entry is written. init() must run before the guest
 * can reach the window.
 */
#include "devices/board/ioapic.h"

#include <cstdio>
#include <cstring>

#include "cpu/signals.h"
#include "framework/devices.h"
#include "framework/memory.h"
#include "framework/param.h"
#include "framework/siminterface.h"
#include "framework/state_list.h"
#include "framework/startup.h"

apic_bus_deliver_t apic_bus_deliver_hook = cpu_apic_bus_deliver;

namespace {

qz_devmodel_c* create_ioapic() { return new qz_ioapic_c(); }
const device_factory_registration registration(DEV_IOAPIC, create_ioapic);

constexpr uint32_t LO_DELIVERY_STATUS = 0x1000;
constexpr uint32_t LO_REMOTE_IRR = 0x4000;
constexpr uint32_t LO_LEVEL = 0x8000;
constexpr uint32_t LO_MASK = 0x10000;
constexpr unsigned EXTINT = 7;

void mask_all(redir_entry_t* entries) {
  // redir_entry_t holds hi first, so LO_MASK lands in lo: the entry starts masked, edge-triggered
  // and with vector 0.
  for (unsigned i = 0; i < qz_ioapic_c::INPUTS; i++) entries[i] = {0, LO_MASK};
}

}  // namespace

qz_ioapic_c::qz_ioapic_c() : base(0xFEC00000), id(1), ioregsel(0), intin(0), irr(0) {
  set_prefix("IOAP");
  mask_all(ioredtbl);
}

qz_ioapic_c::~qz_ioapic_c() {
  physical_memory.remove_memory_handler(ioapic_mem_read, ioapic_mem_write, base, base + 0xFFF);
}

void qz_ioapic_c::init() {
  physical_memory.add_memory_handler(this, ioapic_mem_read, ioapic_mem_write, base, base + 0xFFF);
  reset(RESET_HARDWARE);
}

void qz_ioapic_c::reset(unsigned) {
  mask_all(ioredtbl);
  // With intin cleared, a line that is raised after the reset counts as a rising edge again. base
  // and id keep their values.
  intin = irr = ioregsel = 0;
}

void qz_ioapic_c::register_state() {
  qz_state_list_c list("ioapic", "IOAPIC State");
  list.hex("ioregsel", &ioregsel).hex("intin", &intin).hex("irr", &irr);
  qz_state_list_c table = list.list("ioredtbl");
  for (unsigned i = 0; i < INPUTS; i++)
    table.list(state_index_name("0x%02x", i)).hex("lo", &ioredtbl[i].lo).hex("hi", &ioredtbl[i].hi);
}

// ------------------------------------------------------------ the window

bool qz_ioapic_c::ioapic_mem_read(uint32_t addr, unsigned len, void* data, void* param) {
  qz_ioapic_c* self = static_cast<qz_ioapic_c*>(param);
  uint8_t* bytes = static_cast<uint8_t*>(data);
  // A refused read leaves nothing of the host's in the guest's buffer.
  std::memset(bytes, 0, len);
  // A 4-byte read at an address ending in 2 gives 2 + 4 = 6 and is refused, since one 32-bit
  // register cannot fill it.
  if ((addr & 3) + len > 4) {
    self->panic("I/O APIC read at address 0x%08x spans 32-bit boundary !", addr);
    return true;
  }
  if (len != 1 && len != 2 && len != 4) {
    self->panic("Unsupported I/O APIC read at address 0x%08x, len=%d", addr, int(len));
    return true;
  }
  // With ioregsel at 0x01, a one-byte read at 0xFEC00012 shifts 0x00170011 right by 16 and returns
  // 0x17, the highest entry number 23.
  uint32_t value = self->ioapic_read_aligned(addr & ~3u) >> (8 * (addr & 3));
  for (unsigned i = 0; i < len; i++) bytes[i] = uint8_t(value >> (8 * i));
  return true;
}

bool qz_ioapic_c::ioapic_mem_write(uint32_t addr, unsigned len, void* data, void* param) {
  qz_ioapic_c* self = static_cast<qz_ioapic_c*>(param);
  if (len != 4) {
    self->panic("I/O apic write with len=%d (should be 4)", int(len));
    return true;
  }
  if (addr & 0xF) {
    self->panic("I/O apic write at unaligned address 0x%08x", addr);
    return true;
  }
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  uint32_t value =
      bytes[0] | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
  self->ioapic_write_aligned(addr, value);
  return true;
}

uint32_t qz_ioapic_c::ioapic_read_aligned(uint32_t addr) {
  // The low address byte alone picks the register, so the window repeats every 0x100 bytes within
  // its 4 KB range.
  uint8_t offset = uint8_t(addr);
  if (offset == 0x00) return ioregsel;
  if (offset != 0x10) panic("IOAPIC: read from unsupported address");
  if (ioregsel == 0x00) return (id & apic_id_mask) << 24;
  if (ioregsel == 0x01) return 0x00170011;  // version 0x11, highest entry 23
  if (ioregsel == 0x02) return 0;
  if (ioregsel >= 0x10 && ioregsel <= 0x3F) {
    // Two registers share one entry: 0x13 gives (0x13 - 0x10) / 2 = 1, and the odd number selects
    // its hi word.
    const redir_entry_t& entry = ioredtbl[(ioregsel - 0x10) / 2];
    return (ioregsel & 1) ? entry.hi : entry.lo;
  }
  panic("IOAPIC: IOREGSEL points to undefined register %02x", ioregsel);
  return 0;
}

void qz_ioapic_c::ioapic_write_aligned(uint32_t addr, uint32_t value) {
  uint8_t offset = uint8_t(addr);
  if (offset == 0x00) {
    ioregsel = value;
    return;
  }
  if (offset != 0x10) panic("IOAPIC: write to unsupported address");
  if (ioregsel == 0x00) {
    id = (value >> 24) & apic_id_mask;
  } else if (ioregsel == 0x01 || ioregsel == 0x02) {
    // read-only
  } else if (ioregsel >= 0x10 && ioregsel <= 0x3F) {
    redir_entry_t& entry = ioredtbl[(ioregsel - 0x10) / 2];
    if (ioregsel & 1)
      entry.hi = value;
    else
      entry.lo = value & ~(LO_DELIVERY_STATUS | LO_REMOTE_IRR);
    // A request that came while the entry was masked is still in irr; unmasking has to start a
    // pass, because a line that is already high brings no new edge.
    service_ioapic();
  } else {
    panic("IOAPIC: IOREGSEL points to undefined register %02x", ioregsel);
  }
}

// ------------------------------------------------------------- delivery

void qz_ioapic_c::set_irq_level(uint8_t pin, bool level) {
  if (pin >= INPUTS) return;
  uint32_t bit = 1u << pin;
  // Repeating the current level is no edge and must not create a second request.
  if (((intin & bit) != 0) == level) return;
  if (!level) {
    intin &= ~bit;
    // A level request is withdrawn together with its line; an edge request stays pending after the
    // line falls.
    if (ioredtbl[pin].lo & LO_LEVEL) irr &= ~bit;
    return;
  }
  intin |= bit;
  irr |= bit;
  service_ioapic();
}

void qz_ioapic_c::notify_eoi(uint8_t vector) {
  for (unsigned i = 0; i < INPUTS; i++) {
    const uint32_t lo = ioredtbl[i].lo;
    uint32_t bit = 1u << i;
    if ((lo & LO_LEVEL) && !(lo & LO_MASK) && ((lo >> 8) & 7) != EXTINT && (lo & 0xFF) == vector &&
        (intin & irr & bit))
      deliver(i);
  }
}

void qz_ioapic_c::service_ioapic() {
  for (unsigned i = 0; i < INPUTS; i++)
    if ((irr >> i) & 1 && !(ioredtbl[i].lo & LO_MASK)) deliver(i);
}

// A refused message stays pending in irr for the next service pass; an
// accepted level request stays too while its input is high.
void qz_ioapic_c::deliver(unsigned input) {
  redir_entry_t& entry = ioredtbl[input];
  unsigned mode = (entry.lo >> 8) & 7;
  // An ExtINT entry takes its vector from the interrupt controller's acknowledge cycle, not from
  // its own low byte.
  unsigned vector = mode == EXTINT ? device_hub.dev_pic->IAC() : entry.lo & 0xFF;
  bool level = (entry.lo & LO_LEVEL) != 0;
  bool accepted =
      apic_bus_deliver_hook &&
      apic_bus_deliver_hook(entry.hi >> 24, (entry.lo >> 11) & 1, mode, vector, level) != 0;
  if (!accepted) {
    // The guest can see this bit when it reads the entry. A null hook counts as a refusal too.
    entry.lo |= LO_DELIVERY_STATUS;
    return;
  }
  if (!level) irr &= ~(1u << input);
  entry.lo &= ~LO_DELIVERY_STATUS;
}
