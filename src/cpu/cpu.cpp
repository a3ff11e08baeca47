#include "cpu/cpu.h"

#include "framework/pc_system.h"
#include "framework/startup.h"

qz_cpu_c::qz_cpu_c() { set_prefix("CPU0"); }

void qz_cpu_c::run_cpu() {
  while (!pc_system.stop_request) {
    pc_system.tickn(10);
    qz_poll_interrupt_signal();
  }
}

// The stand-in has no state to reset.
void qz_cpu_c::reset(unsigned) {}
