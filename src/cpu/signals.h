// What the devices and the time base may do to the processor: drive its
// interrupt and SMI lines, ask for the bus, reset it and drop its cached
// translations and code. Every change is taken up between two instructions,
// at the next event check. Devices include this header, never cpu.h. (NMI
// and INIT arrive as APIC bus messages, cpu_apic_bus_deliver.)
#pragma once

#include <cstdint>

#include "framework/reset_types.h"

// The INTR line of the interrupt controllers.
void cpu_set_INTR(bool level);
// A system management interrupt, taken outside SMM.
void cpu_raise_SMI();
// Runs the processor's event check before its next instruction, where it
// finds the requests of the time base: a bus hold request of the DMA
// controllers (pc_system.set_HRQ) or a stop, also while halted.
void cpu_check_events();
// Resets the processor alone with RESET_SOFTWARE or RESET_HARDWARE (a
// machine reset is pc_system.reset).
void cpu_reset(unsigned type);
// Drops every cached translation: what physical memory maps has changed.
void flush_tlb();
// Drops every decoded trace (the time base's null timer, now and then).
void flush_trace_cache();
// An interrupt message of the I/O APIC on the APIC bus; answers whether a
// local APIC took it.
int cpu_apic_bus_deliver(uint32_t dest, unsigned dest_mode, unsigned delivery_mode,
                         unsigned vector, unsigned trigger_mode);
