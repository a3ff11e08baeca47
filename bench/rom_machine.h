// The machine of the benchmarks that run a guest ROM assembled from
// bench/roms: guest RAM, the ROM as the system BIOS and the processor,
// without devices.
#pragma once

#include <cstdint>
#include <string>

#include "cpu/cpu.h"
#include "cpu/smm.h"
#include "framework/memory.h"
#include "framework/options.h"
#include "framework/pc_system.h"
#include "framework/siminterface.h"

inline int rom_machine_stop_timer;

inline void rom_machine_stop(void*) {
  pc_system.stop_request = true;
  the_cpu.async_event |= 1;
}

// Builds the machine with the ROM of that name on the first call (one ROM
// per program); every call resets the processor.
inline void setup_rom_machine(const char* name) {
  static bool done = false;
  if (!done) {
    done = true;
    qz_create_sim();
    qz_define_options();
    sim_interface->init_state_root();
    sim_interface->lookup_param_bool("pci.i440fx_support")->set(0);
    pc_system.start(4000000);
    physical_memory.setup_memory(16u << 20, 16u << 20);
    std::string rom = std::string(TAMVU_BENCH_ROMS) + "/" + name + ".bin";
    physical_memory.load_rom_image(rom.c_str(), 0, ROM_SYSTEM_BIOS);
    the_cpu.INTR = 0;
    the_cpu.async_event = 1;
    the_cpu.init_isa_extensions();
    init_FetchDecodeTables();
    init_smram_map();
    rom_machine_stop_timer =
        pc_system.add_timer_ticks(nullptr, rom_machine_stop, 1, false, false, "bench.stop");
  }
  the_cpu.reset(RESET_HARDWARE);
}

// Runs the processor for the given number of ticks.
inline void run_rom_ticks(uint64_t ticks) {
  pc_system.arm_timer_ticks(rom_machine_stop_timer, ticks, false);
  pc_system.stop_request = false;
  do {
    the_cpu.run_cpu();
  } while (!pc_system.stop_request);
}
