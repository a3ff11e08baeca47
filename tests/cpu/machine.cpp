/*
 * Builds a small guest machine around the simulator's global objects, runs it and takes it apart
 * again. The constructor resets options, devices, memory and processor in turn; run() loops over
 * the processor until a quit request is thrown or a timer asks for a stop, and keeps the captured
 * standard output as the guest's text. Two machines alive at once would share all that global
 * state.
 */
#include "machine.h"

#include <gtest/gtest.h>

#include "cpu/cpu.h"
#include "cpu/smm.h"
#include "framework/devices.h"
#include "framework/memory.h"
#include "framework/pc_system.h"
#include "framework/siminterface.h"
#include "framework/startup.h"
#include "support/test_env.h"

std::string test_rom(const char* name) {
  return std::string(TAMVU_BINARY_DIR) + "/tests/cpu/roms/" + name + ".bin";
}

test_machine::test_machine(const std::string& bios_path, uint32_t ram_mb) {
  if (!log_capture::active()) log = std::make_unique<log_capture>();
  reset_option_tree_for_test();
  sim_interface->init_state_root();
  set_option("misc.port_e9_hack", true);
  // No chipset: 0xC0000-0xFFFFF read the ROM image.
  set_option("pci.i440fx_support", false);
  set_option_text("memory.standard.rom.path", bios_path.c_str());
  device_hub.exit_devices();
  unmapped.init();
  pc_system.start(4000000);
  physical_memory.setup_memory(uint64_t(ram_mb) << 20, uint64_t(ram_mb) << 20);
  physical_memory.load_rom_image(bios_path.c_str(), 0, ROM_SYSTEM_BIOS);
  the_cpu.INTR = 0;
  the_cpu.async_event = 1;
  the_cpu.init_isa_extensions();
  init_FetchDecodeTables();
  init_smram_map();
  pc_system.set_a20(true);
  the_cpu.reset(RESET_HARDWARE);
}

test_machine::~test_machine() {
  // smi_port starts at 0x10000, one past the last port, so a machine without an SMI port skips the
  // removal.
  if (smi_port < 0x10000) device_hub.remove_io_write_handler(this, raise_smi, smi_port, 1);
  device_hub.exit_devices();
  pc_system.set_timer_count(2);
  physical_memory.release_memory();
  user_quit = 0;
  if (log) {
    EXPECT_TRUE(run_log_is_clean(log->text()));
  }
}

void test_machine::raise_smi_on_write(uint32_t port) {
  ASSERT_TRUE(device_hub.add_io_write_handler(this, raise_smi, port, "SMI", 1));
  // ASSERT_TRUE returns on failure, so the destructor removes only a handler that was added.
  smi_port = port;
}

void test_machine::raise_smi(void*, uint32_t, uint32_t, unsigned) {
  the_cpu.pending_SMI = 1;
  the_cpu.async_event = 1;
}

int test_machine::run(uint64_t max_ticks) {
  pc_system.add_timer_ticks(&pc_system, qz_pc_system_c::benchmark_expired, max_ticks, false, true,
                            "benchmark.timer");
  qz_quit_point_t point;
  sim_interface->set_quit_point(&point);
  // Stays -1 when stop_request ends the loop; only a caught quit request replaces it.
  int exit_code = -1;
  testing::internal::CaptureStdout();
  try {
    do {
      the_cpu.run_cpu();
    } while (!pc_system.stop_request);
  } catch (const qz_quit_request& q) {
    exit_code = q.exit_code;
  }
  output = testing::internal::GetCapturedStdout();
  // The quit point lives in this stack frame, so the pointer to it must be cleared before
  // returning.
  sim_interface->set_quit_point(nullptr);
  return exit_code;
}
