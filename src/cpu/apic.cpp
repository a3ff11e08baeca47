#include "cpu/apic.h"

#include <cstdio>
#include <cstring>

#include "cpu/cpu.h"
#include "framework/param.h"
#include "framework/pc_system.h"
#include "framework/startup.h"

qz_local_apic_c::qz_local_apic_c(qz_cpu_c* c) : cpu(c) {
  base_addr = 0xFEE00000;
  apic_id = 0;
  char prefix[8];
  std::snprintf(prefix, sizeof(prefix), "APIC%x", apic_id);
  logger.set_prefix(prefix);
  timer_handle = uint32_t(pc_system.add_timer_ticks(this, timer_expired, 0, false, false, "lapic"));
  INTR = 0;
  set_xapic(xapic_enabled != 0);
  reset();
}

void qz_local_apic_c::set_xapic(bool enabled) {
  xapic = enabled;
  version = xapic ? 0x50014 : 0x30010;
}

void qz_local_apic_c::reset() {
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
  for (uint32_t& l : lvt) l = 0x10000;
  timer_initial = timer_current = 0;
  timer_divconf = 0;
  timer_divide_factor = 1;
  if (timer_active) pc_system.deactivate_timer(int(timer_handle));
  timer_active = 0;
  ticksInitial = 0;
  INTR = 0;
}

// The registers come with the interrupt controller work; until then the
// window reads 0 and drops writes, with a report.
void qz_local_apic_c::read(uint32_t addr, unsigned len, void* data) {
  if ((addr & 3) + len > 4) {
    logger.panic("APIC read at address 0x%08x spans 32-bit boundary !", addr);
    return;
  }
  if (len != 1 && len != 2 && len != 4) {
    logger.panic("Unsupported APIC read at address 0x%08x, len=%d", addr, int(len));
    return;
  }
  uint32_t v = read_aligned(addr & ~3u) >> (8 * (addr & 3));
  std::memcpy(data, &v, len);
}

uint32_t qz_local_apic_c::read_aligned(uint32_t addr) {
  logger.panic("APIC register read at 0x%08x not implemented", addr);
  return 0;
}

void qz_local_apic_c::write_aligned(uint32_t addr, uint32_t value) {
  logger.panic("APIC register write 0x%08x at 0x%08x not implemented", value, addr);
}

uint8_t qz_local_apic_c::acknowledge_int() {
  INTR = 0;
  return uint8_t(spurious_vector);
}

void qz_local_apic_c::timer_expired(void*) {}

void qz_local_apic_c::register_state(qz_list_c* parent) {
  qz_list_c* list = new qz_list_c(parent, "local_apic", 25);
  new qz_shadow_num_c(list, "base_addr", &base_addr, 16);
  new qz_shadow_num_c(list, "apic_id", &apic_id, 16);
  new qz_shadow_num_c(list, "mode", &mode, 16);
  new qz_shadow_num_c(list, "spurious_vector", &spurious_vector, 8, false, "0x%02x");
  new qz_shadow_bool_c(list, "software_enabled", &software_enabled);
  new qz_shadow_bool_c(list, "focus_disable", &focus_disable);
  new qz_shadow_num_c(list, "task_priority", &task_priority, 16);
  new qz_shadow_num_c(list, "ldr", &ldr, 16);
  new qz_shadow_num_c(list, "dest_format", &dest_format, 16);
  char name[8];
  for (auto bits : {std::make_pair("isr", isr), std::make_pair("tmr", tmr), std::make_pair("irr", irr)}) {
    qz_list_c* l = new qz_list_c(list, bits.first, 256);
    for (unsigned v = 0; v < 256; v++) {
      std::snprintf(name, sizeof(name), "0x%02x", v);
      new qz_shadow_num_c(l, name, &bits.second[v], 8, false);
    }
  }
  new qz_shadow_num_c(list, "error_status", &error_status, 16);
  new qz_shadow_num_c(list, "shadow_error_status", &shadow_error_status, 16);
  new qz_shadow_num_c(list, "icr_hi", &icr_hi, 16);
  new qz_shadow_num_c(list, "icr_lo", &icr_lo, 16);
  qz_list_c* l = new qz_list_c(list, "lvt", 6);
  for (unsigned n = 0; n < 6; n++) {
    std::snprintf(name, sizeof(name), "%u", n);
    new qz_shadow_num_c(l, name, &lvt[n], 16);
  }
  new qz_shadow_num_c(list, "timer_initial", &timer_initial, 16);
  new qz_shadow_num_c(list, "timer_current", &timer_current, 16);
  new qz_shadow_num_c(list, "timer_divconf", &timer_divconf, 16);
  new qz_shadow_num_c(list, "timer_divide_factor", &timer_divide_factor, 16);
  new qz_shadow_num_c(list, "timer_handle", &timer_handle, 16);
  new qz_shadow_num_c(list, "timer_active", &timer_active, 16);
  new qz_shadow_num_c(list, "ticksInitial", &ticksInitial, 16);
  new qz_shadow_bool_c(list, "INTR", &INTR);
}
