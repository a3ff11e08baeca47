/*
 * Models the local interrupt controller of one processor: vectors are requested in irr, move to
 * isr when the processor takes them, and leave isr at end of interrupt. Requests come from
 * deliver, a self-directed IPI or the timer callback, and service_apic decides whether the best
 * one raises INTR. Guest code drives this through read and the register writes, which also start
 * the countdown timer kept in pc_system. Errors gather in shadow_error_status and become readable
 * only after a write to the error register latches them.
 */
#include "cpu/apic.h"

#include <cstdio>
#include <cstring>

#include "cpu/cpu.h"
#include "framework/devices.h"
#include "framework/param.h"
#include "framework/pc_system.h"
#include "framework/siminterface.h"
#include "framework/state_list.h"
#include "framework/startup.h"

// The timer slot has to be registered before reset runs, because reset deactivates the slot
// through timer_handle.
qz_local_apic_c::qz_local_apic_c(qz_cpu_c* c) : cpu(c) {
  base_addr = 0xFEE00000;
  apic_id = 0;
  char prefix[8];
  std::snprintf(prefix, sizeof(prefix), "APIC%x", apic_id);
  logger.set_prefix(prefix);
  timer_handle = uint32_t(pc_system.add_timer_ticks(this, timer_expired, 0, false, false, "lapic"));
  INTR = 0;
  reset();
}

// The xAPIC choice is read here, not at construction: the option tree
// exists only once start-up has built it.
void qz_local_apic_c::reset() {
  // With no interface, or no such option in the tree yet, xapic ends up false and the older
  // version value is used.
  qz_param_bool_c* option = sim_interface ? sim_interface->lookup_param_bool("cpuid.xapic") : nullptr;
  xapic = option && option->get() != 0;
  version = xapic ? 0x50014 : 0x30010;
  base_addr = 0xFEE00000;
  mode = 2;
  software_enabled = 0;
  spurious_vector = 0xFF;
  focus_disable = 0;
  task_priority = 0;
  ldr = 0;
  dest_format = 15;
  std::memset(isr, 0, sizeof(isr));
  std::memset(tmr, 0, sizeof(tmr));
  std::memset(irr, 0, sizeof(irr));
  error_status = shadow_error_status = 0;
  icr_hi = icr_lo = 0;
  // Bit 16 is the mask bit: timer_expired requests no vector while it is set.
  for (uint32_t& l : lvt) l = 0x10000;
  timer_initial = timer_current = 0;
  set_divide(0);  // the timer counts as the register reads: by 2
  // Whatever timer_active says (a restored state, an earlier run), the
  // slot must not fire with a stale deadline.
  pc_system.deactivate_timer(int(timer_handle));
  timer_active = 0;
  ticksInitial = 0;
  INTR = 0;
}

// ------------------------------------------------------------- priorities

int qz_local_apic_c::highest(const uint8_t* bits) const {
  // The scan stops at 16 because deliver, send_ipi and timer_expired refuse lower vectors; -1
  // means no bit is set.
  for (int v = 255; v >= 16; v--)
    if (bits[v]) return v;
  return -1;
}

// Only the high nibbles, the priority classes, are compared. With task priority 0x41 and vector
// 0x53 in service the result is 0x50; with task priority 0x58 it is the whole 0x58.
uint32_t qz_local_apic_c::processor_priority() const {
  int s = highest(isr);
  if (s < 0 || (task_priority & 0xF0) >= (uint32_t(s) & 0xF0)) return task_priority;
  return uint32_t(s) & 0xF0;
}

// An empty irr or isr counts as 0. The task and request classes are combined by a bitwise AND, not
// a minimum: task priority 0x30, request 0x61 and service 0x41 give 3 & 6 = 2 against 4, so the
// result is 0x40.
uint32_t qz_local_apic_c::arbitration_priority() const {
  int r = highest(irr), s = highest(isr);
  uint32_t rv = r < 0 ? 0 : uint32_t(r), sv = s < 0 ? 0 : uint32_t(s);
  uint32_t t = task_priority >> 4;
  if (t >= (rv >> 4) && t > (sv >> 4)) return task_priority;
  uint32_t a = t & (rv >> 4), b = sv >> 4;
  return (a > b ? a : b) << 4;
}

// Raises INTR when a requested vector's class is above the processor
// priority, the same rule by which acknowledge_int hands it out.
void qz_local_apic_c::service_apic() {
  // Nothing is lost by returning here: acknowledge_int scans irr again, so a higher vector
  // requested meanwhile is the one handed out.
  if (INTR) return;
  int r = highest(irr);
  if (r < 0) return;
  // An equal class is not enough: vector 0x51 stays pending while the processor priority is 0x50.
  if ((uint32_t(r) & 0xF0) <= (processor_priority() & 0xF0)) return;
  INTR = 1;
  cpu->async_event = 1;
}

// ---------------------------------------------------------------- delivery

void qz_local_apic_c::deliver(unsigned vector, unsigned trigger_mode, unsigned delivery_mode) {
  switch (delivery_mode) {
    case 0:
    case 1:
    case 7:
      if (vector < 16) {
        shadow_error_status |= 0x40;
        return;
      }
      // A vector already pending absorbs a repeated request, and its recorded trigger mode stays
      // as it was.
      if (irr[vector]) return;
      irr[vector] = 1;
      tmr[vector] = uint8_t(trigger_mode);
      service_apic();
      return;
    case 2:
      cpu->pending_SMI = 1;
      cpu->async_event = 1;
      return;
    case 4:
      cpu->pending_NMI = 1;
      cpu->async_event = 1;
      return;
    case 5:
      if (!cpu->disable_INIT) {
        cpu->pending_INIT = 1;
        cpu->async_event = 1;
      }
      return;
    case 6:
      // A start-up request counts only in this waiting state, so a second one is ignored. Vector
      // 0x9A gives CS 0x9A00 with EIP 0, which is address 0x9A000 in real mode.
      if (cpu->activity_state == 3) {
        cpu->activity_state = 0;
        cpu->gpr[REG_EIP] = 0;
        load_seg_reg(SEG_CS, uint16_t(vector << 8));
        cpu->disable_INIT = 0;
      }
      return;
    default:
      return;
  }
}

// In flat format (15) one shared bit is enough. In cluster format (0) the high nibbles must be
// equal and the low nibbles share a bit: with ldr 0x21, destination 0x23 matches, while 0x22 and
// 0x13 do not.
bool qz_local_apic_c::match_logical_addr(uint32_t dest) {
  if (dest_format == 15) return (dest & ldr) != 0;
  if (dest_format == 0) {
    if (dest == 0xFF) return true;
    return (dest & 0xF0) == (ldr & 0xF0) && (dest & ldr & 0x0F) != 0;
  }
  logger.panic("qz_local_apic_c::match_logical_addr: unsupported dest format 0x%x", dest_format);
  return false;
}

// With one processor the single candidate always wins the arbitration.
int qz_local_apic_c::apic_bus_deliver_lowest_priority(uint32_t dest, unsigned vector,
                                                     unsigned trigger, bool broadcast) {
  // Outside xAPIC mode, a processor already requesting or serving this vector takes it without the
  // address being compared.
  bool focus = !xapic && !focus_disable && (irr[vector] || isr[vector]);
  if (!focus && !broadcast && !match_logical_addr(dest)) return 0;
  deliver(vector, trigger, 1);
  return 1;
}

// Returns 1 when this APIC accepts the message and 0 when nobody does, which send_ipi turns into a
// send error. Lowest-priority delivery needs a logical destination, so a physical one is refused.
int qz_local_apic_c::apic_bus_deliver(uint32_t dest, unsigned dest_mode, unsigned delivery_mode,
                                      unsigned vector, unsigned trigger_mode) {
  if (delivery_mode == 1) {
    if (dest_mode == 0) return 0;
    return apic_bus_deliver_lowest_priority(dest, vector, trigger_mode, false);
  }
  if (dest_mode == 0) {
    // A physical destination with the full ID mask set addresses everyone, whatever apic_id is.
    if ((dest & apic_id_mask) != apic_id_mask && dest != apic_id) return 0;
  } else if (dest == 0 || !match_logical_addr(dest)) {
    return 0;
  }
  if (delivery_mode <= 7) deliver(vector, trigger_mode, delivery_mode);
  return 1;
}

// To every APIC on the bus, which is this one.
int qz_local_apic_c::apic_bus_broadcast(unsigned delivery_mode, unsigned vector, unsigned trigger) {
  if (delivery_mode == 1) return apic_bus_deliver_lowest_priority(0, vector, trigger, true);
  if (delivery_mode <= 7) deliver(vector, trigger, delivery_mode);
  return 1;
}

// Decodes the command register: 0x00040031 has shorthand 1 and vector 0x31, so it requests 0x31 on
// this processor and never looks at icr_hi.
void qz_local_apic_c::send_ipi() {
  unsigned delivery = (icr_lo >> 8) & 7, trigger = (icr_lo >> 15) & 1, vector = icr_lo & 0xFF;
  if (delivery == 5 && !((icr_lo >> 14) & 1) && trigger == 1) return;  // INIT de-assert
  switch ((icr_lo >> 18) & 3) {
    case 0:
      if (!apic_bus_deliver(icr_hi >> 24, (icr_lo >> 11) & 1, delivery, vector, trigger))
        shadow_error_status |= 0x04;
      break;
    case 1:
      if (vector < 16) {
        shadow_error_status |= 0x40;
      } else if (!irr[vector]) {
        irr[vector] = 1;
        tmr[vector] = uint8_t(trigger);
        service_apic();
      }
      break;
    case 2:
      apic_bus_broadcast(delivery, vector, trigger);
      break;
    default:  // all excluding self: nobody else on the bus
      break;
  }
}

uint8_t qz_local_apic_c::acknowledge_int() {
  if (!INTR) logger.panic("APIC %d acknowledged an interrupt, but INTR=0", int(apic_id));
  int r = highest(irr);
  // Cleared before the next service_apic call, which returns at once while INTR is set.
  INTR = 0;
  cpu->async_event = 1;
  // The task priority may have risen since INTR was raised. The request then stays in irr and isr
  // is untouched, so the vector can still be delivered later.
  if (r < 0 || processor_priority() >= (uint32_t(r) & 0xF0)) return uint8_t(spurious_vector);
  irr[r] = 0;
  isr[r] = 1;
  service_apic();
  return uint8_t(r);
}

void qz_local_apic_c::receive_eoi() {
  int s = highest(isr);
  if (s < 0 || uint32_t(s) == spurious_vector) return;
  isr[s] = 0;
  // Only a level-triggered vector has tmr set, and the I/O APIC is told just for those.
  if (tmr[s]) {
    device_hub.dev_ioapic->notify_eoi(uint8_t(s));
    tmr[s] = 0;
  }
  // With the in-service bit gone the processor priority can fall, so a waiting vector may now
  // qualify, such as 0x41 held back by 0x61.
  service_apic();
}

// ---------------------------------------------------------------- registers

// A refused read gives zeros, not whatever the destination held.
void qz_local_apic_c::read(uint32_t addr, unsigned len, void* data) {
  if (len != 1 && len != 2 && len != 4) {
    logger.panic("Unsupported APIC read at address 0x%08x, len=%d", addr, int(len));
    std::memset(data, 0, len);
    return;
  }
  // Two bytes at offset 2 fit (2 + 2 = 4); four bytes there would cross into the next register.
  if ((addr & 3) + len > 4) {
    logger.panic("APIC read at address 0x%08x spans 32-bit boundary !", addr);
    std::memset(data, 0, len);
    return;
  }
  // Shifts the addressed byte to the bottom, so a one-byte read at offset 0x23 returns apic_id
  // from the top of register 0x20.
  uint32_t v = read_aligned(addr & ~3u) >> (8 * (addr & 3));
  std::memcpy(data, &v, len);
}

// Derived from elapsed ticks rather than decremented: an initial count of 100 with divide factor 2
// reads 75 after 50 ticks. A stopped timer returns the stored value.
uint32_t qz_local_apic_c::current_count() {
  if (!timer_active) return timer_current;
  uint64_t delta = (pc_system.now_ticks() - ticksInitial) / timer_divide_factor;
  if (timer_initial < delta) logger.panic("APIC: R(curr timer count): delta < initial");
  timer_current = timer_initial - uint32_t(delta);
  return timer_current;
}

uint32_t qz_local_apic_c::read_aligned(uint32_t addr) {
  unsigned reg = addr & 0xFF0;
  if (reg >= 0x100 && reg <= 0x270) {
    const uint8_t* bits = reg < 0x180 ? isr : reg < 0x200 ? tmr : irr;
    // Each bank is eight registers of 32 vectors. Register 0x210 is irr with k = 1, vectors 32 to
    // 63, so vector 0x31 appears as bit 17.
    unsigned k = (reg >> 4) & 7;
    uint32_t v = 0;
    for (unsigned i = 0; i < 32; i++)
      if (bits[32 * k + i]) v |= 1u << i;
    return v;
  }
  if (reg >= 0x320 && reg <= 0x370) return lvt[(reg - 0x320) >> 4];
  switch (reg) {
    case 0x20: return apic_id << 24;
    case 0x30: return version;
    case 0x80: return task_priority;
    case 0x90: return arbitration_priority();
    case 0xA0: return processor_priority();
    case 0xD0: return (ldr & apic_id_mask) << 24;
    case 0xE0: return (dest_format << 28) | 0x0FFFFFFF;
    case 0xF0: return spurious_vector | (software_enabled << 8) | (focus_disable << 9);
    case 0x280: return error_status;
    case 0x300: return icr_lo;
    case 0x310: return icr_hi;
    case 0x380: return timer_initial;
    case 0x390: return current_count();
    case 0x3E0: return timer_divconf;
    default: return 0;
  }
}

// Bits 0, 1 and 3 form a three-bit number n, and the divisor is 2 << n except that 7 means 1.
// Value 0 gives 2, 3 gives 16, 0xA gives 128 and 0xB gives 1.
void qz_local_apic_c::set_divide(uint32_t value) {
  timer_divconf = value & 0xB;
  unsigned n = ((timer_divconf >> 1) & 4) | (timer_divconf & 3);
  timer_divide_factor = n == 7 ? 1 : 2u << n;
}

void qz_local_apic_c::write_aligned(uint32_t addr, uint32_t value) {
  static const uint32_t lvt_masks[6] = {0x310FF, 0x117FF, 0x117FF, 0x1F7FF, 0x1F7FF, 0x110FF};
  unsigned reg = addr & 0xFF0;
  if (reg >= 0x320 && reg <= 0x370) {
    unsigned n = (reg - 0x320) >> 4;
    lvt[n] = value & lvt_masks[n];
    // While the APIC is software-disabled no entry can be unmasked. Enabling it later does not
    // lift the masks; each entry has to be written again.
    if (!software_enabled) lvt[n] |= 0x10000;
    return;
  }
  switch (reg) {
    case 0x80: {
      uint32_t old = task_priority;
      task_priority = value & 0xFF;
      // Only a lower task priority can let a pending vector through; after a raise,
      // acknowledge_int checks the priority itself.
      if (task_priority < old) service_apic();
      return;
    }
    case 0xB0: receive_eoi(); return;
    case 0xD0: ldr = (value >> 24) & apic_id_mask; return;
    case 0xE0: dest_format = value >> 28; return;
    case 0xF0:
      spurious_vector = value & 0xFF;
      // Without xAPIC the low four bits always read as ones: writing 0x120 gives spurious vector
      // 0x2F and enables the APIC.
      if (!xapic) spurious_vector |= 0xF;
      software_enabled = (value >> 8) & 1;
      focus_disable = (value >> 9) & 1;
      if (!software_enabled)
        for (uint32_t& l : lvt) l |= 0x10000;
      return;
    case 0x280:
      error_status = shadow_error_status;
      shadow_error_status = 0;
      return;
    case 0x300:
      // Bit 12, the delivery status, is kept clear because send_ipi finishes before the write
      // returns.
      icr_lo = value & ~0x1000u;
      send_ipi();
      return;
    case 0x310: icr_hi = value & 0xFF000000u; return;
    case 0x380:
      // A new initial count replaces a running countdown, and writing 0 just leaves the timer
      // stopped.
      if (timer_active) pc_system.deactivate_timer(int(timer_handle));
      timer_active = 0;
      timer_initial = value;
      timer_current = 0;
      if (value != 0) {
        timer_current = value;
        timer_active = 1;
        ticksInitial = pc_system.now_ticks();
        // The product is widened first, since a large count times a divisor of up to 128 overflows
        // 32 bits. Bit 17 of the timer entry makes the slot repeat.
        pc_system.arm_timer_ticks(int(timer_handle), uint64_t(timer_divide_factor) * value,
                                  (lvt[0] >> 17) & 1);
      }
      return;
    case 0x3E0: set_divide(value); return;
    case 0x20: case 0x30: case 0x90: case 0xA0: case 0x390:
      return;
    default:
      if (reg >= 0x100 && reg <= 0x270) return;
      shadow_error_status |= 0x80;
      logger.panic("APIC register %x not implemented", reg);
      return;
  }
}

// Static callback whose owner is the object passed at registration. A masked timer requests no
// vector but still reloads or stops below.
void qz_local_apic_c::timer_expired(void* owner) {
  qz_local_apic_c* a = static_cast<qz_local_apic_c*>(owner);
  if (!a->timer_active) return;
  uint32_t entry = a->lvt[0];
  unsigned v = entry & 0xFF;
  if (!(entry & 0x10000)) {
    if (v < 16) {
      a->shadow_error_status |= 0x40;
    } else if (!a->irr[v]) {
      a->irr[v] = 1;
      // Marked as edge-triggered, so receive_eoi does not notify the I/O APIC for it.
      a->tmr[v] = 0;
      a->service_apic();
    }
  }
  if ((entry >> 17) & 1) {
    a->timer_current = a->timer_initial;
    // Each period restarts the reference point; otherwise current_count would see more elapsed
    // counts than timer_initial and panic.
    a->ticksInitial = pc_system.now_ticks();
  } else {
    a->timer_current = 0;
    a->timer_active = 0;
    pc_system.deactivate_timer(int(a->timer_handle));
  }
}

// The derived divide factor is saved beside its configuration so that after_restore can compare
// the two.
void qz_local_apic_c::register_state(qz_state_list_c parent) {
  qz_state_list_c list = parent.list("local_apic");
  list.hex("base_addr", &base_addr).hex("apic_id", &apic_id).hex("mode", &mode);
  new qz_shadow_num_c(list.get(), "spurious_vector", &spurious_vector, 8, false, "0x%02x");
  list.flag("software_enabled", &software_enabled)
      .flag("focus_disable", &focus_disable)
      .hex("task_priority", &task_priority)
      .hex("ldr", &ldr)
      .hex("dest_format", &dest_format);
  list.list("isr").dec_each("0x%02x", isr);
  list.list("tmr").dec_each("0x%02x", tmr);
  list.list("irr").dec_each("0x%02x", irr);
  list.hex("error_status", &error_status)
      .hex("shadow_error_status", &shadow_error_status)
      .hex("icr_hi", &icr_hi)
      .hex("icr_lo", &icr_lo);
  list.list("lvt").hex_each("%u", lvt);
  list.hex("timer_initial", &timer_initial)
      .hex("timer_current", &timer_current)
      .hex("timer_divconf", &timer_divconf)
      .hex("timer_divide_factor", &timer_divide_factor)
      .hex("timer_handle", &timer_handle)
      .hex("timer_active", &timer_active)
      .hex("ticksInitial", &ticksInitial)
      .flag("INTR", &INTR);
}

// The configuration register wins over the saved factor: a saved factor of 2 with configuration
// 0xB is logged and becomes 1. This also keeps a saved 0 from reaching the division in
// current_count.
void qz_local_apic_c::after_restore() {
  uint32_t saved = timer_divide_factor;
  set_divide(timer_divconf);
  if (saved != timer_divide_factor)
    logger.error("restored timer divide factor %u does not match divide configuration 0x%x, using %u",
                 saved, timer_divconf, timer_divide_factor);
}
