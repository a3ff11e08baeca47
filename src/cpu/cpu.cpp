#include "cpu/cpu.h"

#include "framework/pc_system.h"
#include "framework/startup.h"

qz_cpu_c::qz_cpu_c() : id(0), local_apic(this) { logger.set_prefix("CPU0"); }

// Until the engine runs, time passes as for a halted processor.
void qz_cpu_c::run_cpu() {
  while (!pc_system.stop_request) {
    pc_system.tickn(10);
    qz_poll_interrupt_signal();
  }
}

void qz_cpu_c::reset(unsigned) {}
