// Debian's SeaBIOS boots from a USB disk on the UHCI function or on the
// OHCI function in slot 1, directly or behind an external hub, and reads
// the USB keypad as its keyboard: a keypad key pressed while the boot
// sector waits in INT 16h comes back with its PC scan code.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "devices/usb/hub.h"
#include "devices/usb/ohci.h"
#include "devices/usb/uhci.h"
#include "framework/param.h"
#include "framework/devices.h"
#include "framework/memory.h"
#include "framework/pc_system.h"
#include "framework/siminterface.h"
#include "support/test_env.h"

namespace {

// A controller and the SeaBIOS build that drives it (only the 256 KiB one
// has the OHCI driver).
struct controller_t {
  const char* name;
  const char* bios;
  bool ohci;
  const char* found;  // SeaBIOS's line for the controller
};
const controller_t UHCI = {"uhci", "/usr/share/seabios/bios.bin", false,
                           "UHCI init on dev 00:01.2"};
const controller_t OHCI = {"ohci", "/usr/share/seabios/bios-256k.bin", true,
                           "OHCI init on dev 00:02.0"};
constexpr uint32_t IPS = 4000000;
constexpr uint64_t MAX_SECONDS = 60;

// Presses keypad 7 once the boot sector waits, releases it 50 ms later
// (when the machine still runs).
struct key_injector_t {
  int step = 0;
  uint64_t pressed_at = 0;
};

void inject(void* owner) {
  auto* k = static_cast<key_injector_t*>(owner);
  const keypad_hook_t& hook = device_hub.keypad_hook;
  if (!hook.device) return;
  uint8_t mark = 0;
  physical_memory.readPhysicalPage(0x500, 1, &mark);
  if (k->step == 0 && mark == 0x55) {
    EXPECT_EQ(hook.key(hook.device, "\x6C"), 1);
    k->pressed_at = pc_system.now_usec();
    k->step = 1;
  } else if (k->step == 1 && pc_system.now_usec() - k->pressed_at > 50000) {
    EXPECT_EQ(hook.key(hook.device, "\xF0\x6C"), 1);
    k->step = 2;
  }
}

// The device on root port 1 of the controller.
usb_device_c* root_port1(const controller_t& usb) {
  if (usb.ohci) return the_usb_ohci ? the_usb_ohci->ports[0].device : nullptr;
  return the_usb_uhci ? the_usb_uhci->ports[0].device : nullptr;
}

// Boots from the disk on root port 1 of the controller, or behind a hub
// there, and answers the key the boot sector read.
void boot_and_press(const controller_t& usb, bool through_hub) {
  const char* SEABIOS = usb.bios;
  ASSERT_TRUE(std::filesystem::exists(SEABIOS)) << "needs Debian's seabios package";
  std::string ports = std::string("ports.usb.") + usb.name + ".";
  temp_dir dir;
  std::string boot = read_file(TAMVU_BINARY_DIR "/tests/devices/usb/roms/keypad_boot.bin");
  ASSERT_EQ(boot.size(), 512u);
  std::string image = dir.file("usb.img");
  write_file(image, boot + std::string(1048576 - 512, '\0'));

  reset_option_tree_for_test();
  sim_interface->init_state_root();
  set_option_text("memory.standard.rom.path", SEABIOS);
  set_option("memory.standard.ram.size", 32);
  set_option("memory.standard.ram.host_size", 32);
  set_option("cpu.ips", IPS);
  set_option("clock_cmos.clock_sync", 0);
  set_option("clock_cmos.time0", 946684800);
  set_option("pci.i440fx_support", true);
  if (usb.ohci) set_option_text("pci.slot.1", "usb_ohci");
  set_option((ports + "enabled").c_str(), true);
  set_option_text((ports + "port1").c_str(), through_hub ? "hub" : ("disk:" + image).c_str());
  set_option_text((ports + "port2").c_str(), "keypad");
  device_hub.exit_devices();
  unsigned saved_timer_count = pc_system.get_timer_count();
  start_rom_machine(IPS, 32, SEABIOS);
  if (through_hub) {
    // The hub's port takes the disk through its run-time option.
    auto* hub = dynamic_cast<usb_hub_device_c*>(root_port1(usb));
    ASSERT_NE(hub, nullptr);
    std::string option = std::string("menu.runtime.usb.") + hub->options->get_name() + ".port3";
    sim_interface->lookup_param_string(option.c_str())->set(("disk:" + image).c_str());
    ASSERT_NE(hub->ports[2].device, nullptr);
  }

  key_injector_t injector;
  pc_system.add_timer_ticks(&injector, inject, IPS / 100, true, true, "key_injector");
  pc_system.add_timer_ticks(&pc_system, qz_pc_system_c::benchmark_expired, MAX_SECONDS * IPS,
                            false, true, "time_limit");
  log_capture log;
  run_until_quit();
  std::string text = log.text();
  std::string tail = text.substr(text.size() > 3000 ? text.size() - 3000 : 0);
  uint8_t key[3] = {};
  physical_memory.readPhysicalPage(0x500, 3, key);

  stop_rom_machine(saved_timer_count);

  EXPECT_NE(text.find(usb.found), std::string::npos) << tail;
  EXPECT_NE(text.find("USB keyboard initialized"), std::string::npos) << tail;
  EXPECT_NE(text.find("USB MSC vendor='TAMVU' product='TAMVU HARDDISK'"), std::string::npos);
  EXPECT_GE(injector.step, 1) << tail;  // the release may come after the shutdown
  EXPECT_EQ(key[1], 0x47) << tail;  // the scan code of keypad 7
}

class SeabiosKeypadTest : public ::testing::TestWithParam<controller_t> {};

TEST_P(SeabiosKeypadTest, KeypadSevenReachesTheBootSector) { boot_and_press(GetParam(), false); }

TEST_P(SeabiosKeypadTest, BootsFromADiskBehindAHub) { boot_and_press(GetParam(), true); }

INSTANTIATE_TEST_SUITE_P(Controllers, SeabiosKeypadTest, ::testing::Values(UHCI, OHCI),
                         [](const ::testing::TestParamInfo<controller_t>& p) {
                           return std::string(p.param.name);
                         });

}  // namespace
