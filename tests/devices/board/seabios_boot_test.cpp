// Debian's SeaBIOS starts up on the i440FX chipset with the ACPI function
// and the I/O APIC: the state its start-up leaves in the chipset, the
// processor and guest memory, and, with nothing to boot, its reset of the
// machine.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "cpu/cpu.h"
#include "devices/board/acpi.h"
#include "devices/board/keyboard.h"
#include "devices/board/pci.h"
#include "devices/board/pci2isa.h"
#include "framework/devices.h"
#include "framework/memory.h"
#include "framework/pc_system.h"
#include "framework/siminterface.h"
#include "support/test_env.h"

namespace {

const char SEABIOS[] = "/usr/share/seabios/bios.bin";
constexpr uint32_t IPS = 4000000;
// Start-up takes some emulated seconds, its boot menu 2.5 more, and with
// no boot device it waits 60 seconds before the reset.
constexpr uint64_t MAX_SECONDS = 150;

// What start-up left behind, taken when the firmware locks the shadow RAM
// for the boot.
struct post_state_t {
  bool taken = false;
  uint64_t usec = 0;
  uint8_t pirq_routes[4] = {};
  uint8_t elcr[2] = {};
  uint32_t pm_bar = 0;
  uint8_t pm_io_enable = 0;
  uint32_t pm_base = 0;
  uint8_t smram = 0;
  uint32_t smbase = 0;
  std::vector<uint8_t> bios_area;  // 0xE0000-0xFFFFF as a device reads it
};

// A listed device: sees every machine reset of the run.
class reset_watch_c : public qz_devmodel_c {
 public:
  void reset(unsigned type) override {
    resets.push_back(type);
    if (type == RESET_HARDWARE) {
      pc_system.stop_request = true;
      the_cpu.async_event |= 1;
    }
  }
  std::vector<unsigned> resets;
};

void watch_post(void* owner) {
  post_state_t* s = static_cast<post_state_t*>(owner);
  if (s->taken || !the_pci_bridge || the_pci_bridge->pci_conf[0x59] != 0x10) return;
  s->taken = true;
  s->usec = pc_system.now_usec();
  std::memcpy(s->pirq_routes, &the_piix3->pci_conf[0x60], 4);
  s->elcr[0] = uint8_t(device_hub.inp(0x4D0, 1));
  s->elcr[1] = uint8_t(device_hub.inp(0x4D1, 1));
  std::memcpy(&s->pm_bar, &the_acpi->pci_conf[0x40], 4);
  s->pm_io_enable = the_acpi->pci_conf[0x80];
  s->pm_base = the_acpi->pm_base;
  s->smram = the_pci_bridge->pci_conf[0x72];
  s->smbase = the_cpu.smbase;
  s->bios_area.resize(0x20000);
  for (uint32_t a = 0; a < 0x20000; a += 0x1000)
    physical_memory.readPhysicalPage(0xE0000 + a, 0x1000, &s->bios_area[a]);
}

uint8_t sum(const uint8_t* p, size_t n) {
  uint8_t s = 0;
  for (size_t i = 0; i < n; i++) s = uint8_t(s + p[i]);
  return s;
}

uint32_t le32(const uint8_t* p) {
  return p[0] | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Offset of the first 16-byte aligned signature in the area, or -1.
long find_signature(const std::vector<uint8_t>& area, const char* signature) {
  size_t n = std::strlen(signature);
  for (size_t at = 0; at + n <= area.size(); at += 16)
    if (std::memcmp(&area[at], signature, n) == 0) return long(at);
  return -1;
}

class SeabiosBootTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(SEABIOS)) << "needs Debian's seabios package (scripts/setup)";
    reset_option_tree_for_test();
    sim_interface->init_state_root();
    set_option_text("memory.standard.rom.path", SEABIOS);
    set_option("memory.standard.ram.size", 32);
    set_option("memory.standard.ram.host_size", 32);
    set_option("cpu.ips", IPS);
    set_option("clock_cmos.clock_sync", 0);
    set_option("clock_cmos.time0", 946684800);
    set_option("pci.i440fx_support", true);
    set_option("misc.plugin_ctrl.acpi", true);
    set_option("misc.plugin_ctrl.ioapic", true);
    device_hub.exit_devices();
    saved_timer_count = pc_system.get_timer_count();

    start_rom_machine(IPS, 32, SEABIOS);
    watch = new reset_watch_c();
    device_hub.add_listed_device(0, watch, "reset_watch");
    // A fault of the processor ends the run at once.
    the_cpu.logger.set_action(LOGLEV_PANIC, ACT_FATAL);
    the_cpu.local_apic.logger.set_action(LOGLEV_PANIC, ACT_FATAL);
  }
  void TearDown() override {
    the_cpu.logger.set_action(LOGLEV_PANIC, ACT_REPORT);
    the_cpu.local_apic.logger.set_action(LOGLEV_PANIC, ACT_REPORT);
    stop_rom_machine(saved_timer_count);
  }

  // Runs until the machine's first hardware reset after start-up, a fatal
  // line, or the time limit; answers the exit code of a quit, else -1.
  int run() {
    pc_system.add_timer_ticks(&post, watch_post, IPS / 1000, true, true, "post_watch");
    pc_system.add_timer_ticks(&pc_system, qz_pc_system_c::benchmark_expired, MAX_SECONDS * IPS,
                              false, true, "time_limit");
    return run_until_quit();
  }

  post_state_t post;
  reset_watch_c* watch = nullptr;
  unsigned saved_timer_count = 0;
};

TEST_F(SeabiosBootTest, start_up_with_the_chipset_then_the_reset_for_want_of_a_boot_device) {
  for (auto [present, what] :
       {std::pair{device_hub.dev_pic != &device_hub.pic_stub, "the interrupt controllers"},
        {device_hub.dev_pit != nullptr, "the interval timer"},
        {device_hub.dev_cmos != &device_hub.cmos_stub, "the CMOS and clock"},
        {device_hub.dev_dma != &device_hub.dma_stub, "the DMA controllers"},
        {device_hub.dev_acpi != &device_hub.acpi_stub, "the ACPI function"},
        {device_hub.dev_ioapic != &device_hub.ioapic_stub, "the I/O APIC"}}) {
    ASSERT_TRUE(present) << "the board lacks " << what;
  }

  log_capture log;
  int exit_code = run();
  std::string text = log.text();
  std::string tail = text.substr(text.size() > 4000 ? text.size() - 4000 : 0);
  // A fatal line (a processor fault) ends the run with its exit code; any
  // panic line, a missing instruction or device, fails the run too.
  ASSERT_TRUE(run_log_is_clean(text)) << tail;
  ASSERT_EQ(exit_code, -1) << tail;
  EXPECT_NE(text.find("SeaBIOS (version 1.16.2-debian-1.16.2-1)"), std::string::npos);
  EXPECT_TRUE(seabios_found_nothing_to_boot(text)) << tail;
  // The firmware found the keyboard behind the controller without a time-out
  // and left it translating set 2, scanning.
  EXPECT_NE(text.find("PS2 keyboard initialized"), std::string::npos);
  EXPECT_EQ(text.find("i8042"), std::string::npos) << "a controller time-out";
  ASSERT_NE(the_keyboard, nullptr);
  EXPECT_TRUE(the_keyboard->s.scancodes_translate);
  EXPECT_EQ(the_keyboard->s.current_scancodes_set, 1);
  EXPECT_TRUE(the_keyboard->kbd_internal_buffer.scanning_enabled);
  EXPECT_TRUE(the_keyboard->s.kbd_clock_enabled);

  ASSERT_TRUE(post.taken) << "start-up never locked the shadow RAM\n" << tail;
  EXPECT_EQ(std::vector<uint8_t>(post.pirq_routes, post.pirq_routes + 4),
            (std::vector<uint8_t>{0x0A, 0x0A, 0x0B, 0x0B}));
  EXPECT_EQ(post.elcr[0], 0x00);
  EXPECT_EQ(post.elcr[1], 0x0C);
  EXPECT_EQ(post.pm_bar, 0x0000B001u);
  EXPECT_EQ(post.pm_io_enable & 1, 1);
  EXPECT_EQ(post.pm_base, 0xB000u);
  // This firmware sets up SMM only on the virtual machine it is built for
  // (it recognises that host bridge by its subsystem identifiers): here it
  // leaves SMRAM and SMBASE at their reset values.
  EXPECT_EQ(post.smram, 0x02);
  EXPECT_EQ(post.smbase, 0x30000u);

  long rsdp = find_signature(post.bios_area, "RSD PTR ");
  ASSERT_GE(rsdp, 0) << "no RSDP";
  const uint8_t* p = &post.bios_area[size_t(rsdp)];
  EXPECT_EQ(sum(p, 20), 0) << "RSDP checksum";
  if (p[15] >= 2) {
    EXPECT_EQ(sum(p, le32(p + 20)), 0) << "RSDP extended checksum";
  }
  // The RSDT it names is a valid table in RAM.
  uint8_t rsdt[36];
  physical_memory.readPhysicalPage(le32(p + 16), 36, rsdt);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(rsdt), 4), "RSDT");

  long pir = find_signature(post.bios_area, "$PIR");
  ASSERT_GE(pir, 0) << "no $PIR table";
  const uint8_t* t = &post.bios_area[size_t(pir)];
  unsigned size = t[6] | t[7] << 8;
  ASSERT_LE(size_t(pir) + size, post.bios_area.size());
  EXPECT_EQ(sum(t, size), 0) << "$PIR checksum";
  EXPECT_EQ(t[9], 0x08) << "interrupt router at 00:01.0";
  EXPECT_EQ(le32(t + 12), 0x122E8086u) << "the firmware names a PIIX-compatible router";

  // Nothing to boot: the firmware resets the machine once, and everything
  // with it.
  EXPECT_EQ(std::count(watch->resets.begin(), watch->resets.end(), unsigned(RESET_HARDWARE)), 1);
  EXPECT_EQ(the_piix3->pci_conf[0x60], 0x80);
  EXPECT_GT(pc_system.now_usec(), post.usec + 60000000);
}

}  // namespace
