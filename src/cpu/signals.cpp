/*
 * Turns requests from devices into fields of the_cpu: the line setters store their condition, then
 * raise async_event so the processor looks; reset and APIC messages go straight through.
 */
#include "cpu/signals.h"

#include "cpu/cpu.h"

void cpu_set_INTR(bool level) {
  the_cpu.INTR = level;
  the_cpu.async_event = 1;
}

void cpu_raise_SMI() {
  the_cpu.pending_SMI = 1;
  the_cpu.async_event |= 1;
}

void cpu_check_events() { the_cpu.async_event |= 1; }

void cpu_reset(unsigned type) { the_cpu.reset(type); }

int cpu_apic_bus_deliver(uint32_t dest, unsigned dest_mode, unsigned delivery_mode,
                         unsigned vector, unsigned trigger_mode) {
  return the_cpu.local_apic.apic_bus_deliver(dest, dest_mode, delivery_mode, vector,
                                             trigger_mode);
}
