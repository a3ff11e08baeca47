// The machine's static objects, defined here in the one order in which they
// must be constructed: the time base first, because objects after it (the
// processor's local APIC) register timers in their constructors. The log
// output comes into being with the first logger; the simulator interface and
// the parameter tree are created by qz_run.
#include "cpu/cpu.h"
#include "framework/devices.h"
#include "framework/memory.h"
#include "framework/pc_system.h"
#include "framework/slowdown_timer.h"
#include "framework/virt_timer.h"

qz_pc_system_c pc_system;
qz_memory_c physical_memory;
logfunctions plugin_log;
qz_devices_c device_hub;
qz_virt_timer_c virtual_timer;
qz_slowdown_timer_c slowdown_timer;
qz_cpu_c the_cpu;
