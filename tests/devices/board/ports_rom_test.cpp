// A test ROM as the system BIOS on the whole board: a key typed through the
// keyboard controller reaches its interrupt handler, a byte loops through
// COM1, and a byte printed through LPT1 lands in the port's output file.
#include <gtest/gtest.h>

#include <string>

#include "cpu/cpu.h"
#include "devices/board/keyboard.h"
#include "framework/devices.h"
#include "framework/memory.h"
#include "framework/pc_system.h"
#include "framework/siminterface.h"
#include "support/test_env.h"
#include "ui/keys.h"

namespace {

constexpr uint32_t IPS = 4000000;

#ifdef PORTS_ROM
void type_key(void*) { the_keyboard->gen_scancode(QZ_KEY_A); }

void time_limit(void*) {
  pc_system.stop_request = true;
  the_cpu.async_event |= 1;
}
#endif

TEST(ports_rom_test, key_serial_loop_and_printer_through_the_board) {
#ifndef PORTS_ROM
  GTEST_SKIP() << "the test ROM is assembled on native builds";
#else
  temp_dir dir;
  std::string printer = dir.file("printer.out");
  reset_option_tree_for_test();
  sim_interface->init_state_root();
  set_option_text("memory.standard.rom.path", PORTS_ROM);
  set_option("memory.standard.ram.size", 16);
  set_option("memory.standard.ram.host_size", 16);
  set_option("cpu.ips", IPS);
  set_option("clock_cmos.clock_sync", 0);
  set_option("pci.i440fx_support", false);
  set_option("misc.port_e9_hack", true);
  set_option("ports.parallel.1.enabled", true);
  set_option_text("ports.parallel.1.outfile", printer.c_str());
  set_option("ports.serial.1.enabled", true);
  device_hub.exit_devices();
  unsigned saved_timer_count = pc_system.get_timer_count();

  start_rom_machine(IPS, 16, PORTS_ROM);
  ASSERT_NE(the_keyboard, nullptr);
  // The key comes a hundredth of a second into the run, the limit after two.
  pc_system.add_timer_ticks(nullptr, type_key, IPS / 100, false, true, "test.key");
  pc_system.add_timer_ticks(nullptr, time_limit, 2 * IPS, false, true, "test.limit");

  testing::internal::CaptureStdout();
  run_until_quit();
  std::string out = testing::internal::GetCapturedStdout();
  stop_rom_machine(saved_timer_count);

  // The press of A in set 2, translated to set 1; the loop; the acknowledge.
  EXPECT_EQ(out, "RK1ESA");
  EXPECT_EQ(read_file(printer), "P");
#endif
}

}  // namespace
