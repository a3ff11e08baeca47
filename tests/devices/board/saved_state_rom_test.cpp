// The board's timer test ROM saved halfway through its emulated second and
// continued by a new process with -r: the new process prints on port 0xE9
// what the saving run prints once it goes on to the end; a damaged state
// starts the new process afresh, with nothing of the state set.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "cpu/cpu.h"
#include "framework/devices.h"
#include "framework/memory.h"
#include "framework/pc_system.h"
#include "framework/siminterface.h"
#include "framework/startup.h"
#include "framework/virt_timer.h"
#include "host/host.h"
#include "support/test_env.h"

namespace {

#ifdef TIMER_IRQ_ROM
constexpr uint32_t IPS = 4000000;
constexpr uint32_t IRQ0_COUNT = 0x0500;  // the ROM's counter of timer interrupts

void stop_run(void*) {
  pc_system.stop_request = true;
  the_cpu.async_event |= 1;
}

void run_until_stop() {
  do {
    the_cpu.run_cpu();
  } while (!pc_system.stop_request);
}
#endif

TEST(saved_state_rom_test, a_run_saved_halfway_goes_on_in_a_new_process) {
#ifndef TIMER_IRQ_ROM
  GTEST_SKIP() << "the test ROM is assembled on native builds";
#else
  temp_dir dir;
  std::string state = dir.file("state");
  std::filesystem::create_directory(state);
  reset_option_tree_for_test();
  sim_interface->init_state_root();
  set_option_text("memory.standard.rom.path", TIMER_IRQ_ROM);
  set_option("memory.standard.ram.size", 16);
  set_option("memory.standard.ram.host_size", 16);
  set_option("cpu.ips", IPS);
  set_option("clock_cmos.clock_sync", 0);
  set_option("clock_cmos.time0", 946684800);
  set_option("misc.port_e9_hack", true);
  set_option_text("log.filename", dir.file("saving.log").c_str());
  sim_interface->lookup_param_enum("display.display_library")->set_by_name("nogui");
  device_hub.exit_devices();
  unsigned saved_timer_count = pc_system.get_timer_count();
  qz_setup_hardware();
  // Added after the state lists were made, so the stop is not saved.
  pc_system.add_timer_ticks(nullptr, stop_run, IPS / 2, false, true, "test.save");

  testing::internal::CaptureStdout();
  qz_quit_point_t point;
  sim_interface->set_quit_point(&point);
  int saved = 0;
  try {
    run_until_stop();
    // A count no fresh start could reach: the new process prints it only
    // when the guest's memory came back from the state.
    uint16_t count;
    physical_memory.readPhysicalPage(nullptr, IRQ0_COUNT, 2, &count);
    count = uint16_t(count + 1000);
    physical_memory.writePhysicalPage(IRQ0_COUNT, 2, &count);
    saved = sim_interface->save_machine_state(state.c_str());
    pc_system.stop_request = false;
    run_until_stop();
  } catch (const qz_quit_request&) {
  }
  sim_interface->set_quit_point(nullptr);
  std::string whole_run = testing::internal::GetCapturedStdout();
  qz_list_c* root = sim_interface->get_state_root();
  std::string last_file = root->get(root->get_size() - 1)->get_name();
  user_quit = 0;
  device_hub.exit_devices();
  virtual_timer.reset_virtual_timers();
  pc_system.set_timer_count(saved_timer_count);
  physical_memory.release_memory();
  host::restore_interrupt_handler();

  ASSERT_EQ(saved, 1);
  EXPECT_EQ(whole_run, "IRQ0=1018 IRQ8=1024\n");
  for (const char* file : {"config", "logopts", "pc_system", "memory", "memory.ram", "cpu0"})
    EXPECT_TRUE(std::filesystem::exists(state + "/" + file)) << file;
  EXPECT_EQ(std::filesystem::file_size(state + "/memory.ram"), 16u << 20);

  // The configuration in the state names the saving run's log: the new
  // process writes that file anew.
  std::string out, err;
  run_program({tamvu_program(), "-r", state}, &out, &err);
  size_t banner_end = out.rfind("=\n");
  EXPECT_EQ(banner_end == std::string::npos ? out : out.substr(banner_end + 2), whole_run) << err;
  std::string log = read_file(dir.file("saving.log"));
  EXPECT_EQ(log.find("cannot restore"), std::string::npos) << log;

  // The last file cut short: the state is refused before any of it is set,
  // so the guest's memory is not the saved one and the run starts afresh.
  ASSERT_NE(last_file, "memory");
  std::string text = read_file(state + "/" + last_file);
  write_file(state + "/" + last_file, text.substr(0, text.find('\n', text.find('\n') + 1) + 1));
  run_program({tamvu_program(), "-r", state}, &out, &err);
  banner_end = out.rfind("=\n");
  EXPECT_EQ(banner_end == std::string::npos ? out : out.substr(banner_end + 2),
            "IRQ0=18 IRQ8=1024\n");
  log = read_file(dir.file("saving.log"));
  EXPECT_NE(log.find("the state file '" + state + "/" + last_file + "' is refused at line 3"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("cannot restore hardware state"), std::string::npos);
#endif
}

}  // namespace
