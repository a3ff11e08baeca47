// The unclaimed-port defaults with ports 0xE9 and 0x8900, the BIOS message
// ports, port 0xF0 and port 0x92.
#include <gtest/gtest.h>

#include <string>

#include "devices/board/biosdev.h"
#include "devices/board/extfpuirq.h"
#include "devices/board/port92.h"
#include "devices/board/unmapped.h"
#include "framework/devices.h"
#include "framework/pc_system.h"
#include "framework/siminterface.h"
#include "framework/startup.h"
#include "support/test_env.h"

namespace {

// Sends each character as its own one-byte write, so a device that gathers a line or matches a
// sequence has to keep its state from one write to the next. No terminating zero is sent.
void write_text(uint16_t port, const std::string& text) {
  for (char c : text) device_hub.outp(port, uint8_t(c), 1);
}

class small_ports_test : public testing::Test {
 protected:
  // The options and the device hub are global and outlive a test, so both are cleared here. The
  // hack is then switched off explicitly, and tests that need it set it themselves before building
  // a device.
  void SetUp() override {
    reset_option_tree_for_test();
    set_option("misc.port_e9_hack", false);
    device_hub.exit_devices();
  }
  void TearDown() override { device_hub.exit_devices(); }
};

TEST_F(small_ports_test, unclaimed_reads_by_port_width_and_e9_hack) {
  struct read_case {
    uint16_t port;
    unsigned len;
    bool hack;
    uint32_t value;
  };
  // All ones fill the width that was read: port 0x1234 gives 0xFFFF for two bytes and 0xFFFFFFFF
  // for four. 0x2EF still reads 0 while 0x2F0 reads 0xFF, which fixes the upper edge of that zero
  // range. With the hack, a two-byte read of 0xE9 gives 0xE9 with a clear high byte, not 0xFFE9.
  const read_case cases[] = {
      {0xE9, 1, false, 0xFF},     {0xE9, 1, true, 0xE9},         {0xE9, 2, true, 0xE9},
      {0x2E0, 1, false, 0},       {0x2EF, 4, false, 0},          {0x2F0, 1, false, 0xFF},
      {0x1234, 2, false, 0xFFFF}, {0x1234, 4, true, 0xFFFFFFFF}, {0x8900, 1, false, 0xFF},
      // the firmware tables' event block and hot-plug registers
      {0xAFE0, 2, false, 0},      {0xAFE2, 2, false, 0},         {0xAFE4, 1, false, 0xFF},
      {0xAE00, 4, false, 0},      {0xAE04, 4, false, 0},         {0xAE10, 1, false, 0xFF},
  };
  for (const read_case& c : cases) {
    // The option is set before the device is built and initialised, so every row tests a fresh
    // device under its own setting.
    set_option("misc.port_e9_hack", c.hack);
    qz_unmapped_c unmapped;
    unmapped.init();
    EXPECT_EQ(device_hub.inp(c.port, c.len), c.value) << std::hex << c.port << "/" << c.len;
    device_hub.exit_devices();
  }
}

TEST_F(small_ports_test, port_e9_writes_reach_standard_output_with_the_hack) {
  for (bool hack : {false, true}) {
    set_option("misc.port_e9_hack", hack);
    qz_unmapped_c unmapped;
    unmapped.init();
    // Capturing starts after init, so only output caused by the port writes is compared.
    testing::internal::CaptureStdout();
    write_text(0xE9, "hi\n");
    // The neighbouring port must not be echoed: an x in the captured text would fail the
    // comparison in both passes.
    device_hub.outp(0xE8, 'x', 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), hack ? "hi\n" : "");
    device_hub.exit_devices();
  }
}

TEST_F(small_ports_test, shutdown_sequence_ends_the_run_as_the_users_quit) {
  struct sequence_case {
    std::string bytes;
    bool ends;
  };
  // The match has to survive bad input. In "ShutxShutdown" the x spoils the first attempt and the
  // full word after it still counts, while "hutdownShutdow" has all the letters but never the
  // whole word in order.
  const sequence_case cases[] = {
      {"Shutdown", true},        {"Shutxdown", false},
      {"Shhutdown", true},  // a repeated letter does not break it
      {"ShutxShutdown", true},   {"Shutdow", false},
      {"hutdownShutdow", false},
  };
  qz_quit_point_t point;
  for (const sequence_case& c : cases) {
    qz_unmapped_c unmapped;
    unmapped.init();
    user_quit = 0;
    // With a quit point registered, the quit arrives here as a qz_quit_request exception, which
    // carries the exit code out of the port write.
    sim_interface->set_quit_point(&point);
    // Stays at -1 when nothing is thrown, which tells "the run went on" apart from any exit code
    // the rows expect.
    int exit_code = -1;
    try {
      write_text(0x8900, c.bytes);
    } catch (const qz_quit_request& q) {
      exit_code = q.exit_code;
    }
    // The interface was given the address of a local, so it is cleared on both paths, after a
    // throw as well as after a normal return.
    sim_interface->set_quit_point(nullptr);
    EXPECT_EQ(exit_code, c.ends ? 1 : -1) << c.bytes;
    EXPECT_EQ(user_quit, c.ends ? 1 : 0) << c.bytes;
    device_hub.exit_devices();
  }
  user_quit = 0;
}

TEST_F(small_ports_test, bios_messages_become_log_lines) {
  // Debug messages have to be reported here because the text sent to port 0x403 is expected at
  // debug level. The level goes back to ignore once the writes are done.
  set_all_log_actions(LOGLEV_DEBUG, ACT_REPORT);
  qz_biosdev_c bios;
  bios.init();
  log_capture log;
  write_text(0x402, "SeaBIOS\n");
  // The percent sequences must reach the log unchanged. They would be taken as conversions if
  // guest text were ever used as a format string.
  write_text(0x403, "debug %s %n\n");
  write_text(0x500, "VGABios\n");
  // This write turns the next line into a panic, and that line only: "panic" is expected at panic
  // level and "after" at info level again.
  device_hub.outp(0x401, 0, 1);
  write_text(0x402, "panic\n");
  write_text(0x402, "after\n");
  // The line number is written as one two-byte value, since 1234 does not fit in a byte.
  device_hub.outp(0x400, 1234, 2);
  device_hub.outp(0x501, 42, 2);
  write_text(0x503, "partial");
  // "partial" has no newline, so it is still pending here. This write brings it out as a panic
  // line of its own.
  device_hub.outp(0x502, 7, 2);
  write_text(0x402, std::string(85, 'a'));
  device_hub.outp(0x402, '\n', 1);
  set_all_log_actions(LOGLEV_DEBUG, ACT_IGNORE);
  std::string text = log.text();
  for (const char* line : {"i[BIOS ] SeaBIOS\n", "d[BIOS ] debug %s %n\n", "i[VBIOS] VGABios\n",
                           "p[BIOS ] >>PANIC<< panic\n", "i[BIOS ] after\n",
                           "p[BIOS ] >>PANIC<< BIOS panic at the system BIOS, line 1234\n",
                           "p[VBIOS] >>PANIC<< VGABIOS panic at the VGA BIOS, line 42\n",
                           "p[VBIOS] >>PANIC<< partial\n"}) {
    // Each line is searched for separately, so the test does not check their order or object to
    // additional lines.
    EXPECT_NE(text.find(line), std::string::npos) << line << "in\n" << text;
  }
  // 80 characters make a line of 79; the 80th is dropped.
  EXPECT_NE(text.find("i[BIOS ] " + std::string(79, 'a') + "\n"), std::string::npos) << text;
  // Of the 85 letters, 80 went into the first line, and the newline ends the remaining 5.
  EXPECT_NE(text.find("i[BIOS ] aaaaa\n"), std::string::npos) << text;
}

TEST_F(small_ports_test, firmware_finds_its_debug_port) {
  qz_biosdev_c bios;
  bios.init();
  // Only the one-byte read of 0x402 gives the 0xE9 answer. The port beside it and the wider read
  // stay all ones.
  EXPECT_EQ(device_hub.inp(0x402, 1), 0xE9u);
  EXPECT_EQ(device_hub.inp(0x403, 1), 0xFFu);
  EXPECT_EQ(device_hub.inp(0x402, 2), 0xFFFFu);
}

// Counts how the external FPU interrupt device drives the line.
class fake_pic : public qz_pic_stub_c {
 public:
  void raise_irq(unsigned) override {}
  void lower_irq(unsigned irq) override { lowered += irq == 13; }
  int lowered = 0;
};

TEST_F(small_ports_test, port_f0_and_reset_lower_irq13) {
  fake_pic pic;
  // The fake goes in before init, so a call that lowered the line during init would be counted too
  // and break the expected total.
  device_hub.dev_pic = &pic;
  qz_extfpuirq_c fpu;
  fpu.init();
  EXPECT_STREQ(device_hub.get_irq_owner(13), "External FPU IRQ");
  fpu.reset(RESET_HARDWARE);
  device_hub.outp(0xF0, 0, 1);
  device_hub.outp(0xF0, 0, 2);  // byte port only
  // One from the reset and one from the one-byte write; the two-byte write adds nothing.
  EXPECT_EQ(pic.lowered, 2);
  // The hub still points at the local pic, so it has to be replaced before the test returns.
  device_hub.use_stubs();
}

TEST_F(small_ports_test, port_92_drives_a20) {
  qz_port92_c port92;
  port92.init();
  device_hub.outp(0x92, 0x00, 1);
  EXPECT_FALSE(pc_system.enable_a20);
  // The mask has bit 20 (0x00100000) clear, so an address such as 0x100000 wraps to 0.
  EXPECT_EQ(pc_system.a20_mask, 0xFFEFFFFFu);
  EXPECT_EQ(device_hub.inp(0x92, 1), 0x00u);
  device_hub.outp(0x92, 0x02, 1);
  EXPECT_TRUE(pc_system.enable_a20);
  EXPECT_EQ(device_hub.inp(0x92, 1), 0x02u);
  // Closes the gate first. The next write has bit 1 clear as well, so finding the gate open
  // afterwards can only come from the reset.
  device_hub.outp(0x92, 0x00, 1);
  // The processor reset through bit 0 opens the gate again.
  device_hub.outp(0x92, 0x01, 1);
  EXPECT_TRUE(pc_system.enable_a20);
  EXPECT_EQ(pc_system.a20_mask, 0xFFFFFFFFu);
  EXPECT_EQ(device_hub.inp(0x92, 2), 0xFFFFu);
  EXPECT_EQ(device_hub.port_write_table[0x92]->name, "Port 92h System Control");
}

// The three devices through the device creation, with every other kind left
// out.
TEST_F(small_ports_test, device_creation_builds_them_from_plugin_ctrl) {
  device_factory_t saved[N_DEVICE_KINDS];
  for (int kind = 0; kind < N_DEVICE_KINDS; kind++) {
    bool keep = kind == DEV_UNMAPPED || kind == DEV_BIOSDEV || kind == DEV_EXTFPUIRQ;
    // Setting a factory returns the previous one, so clearing each kind is also how its factory is
    // read and saved. The three kinds under test get theirs back at once.
    saved[kind] = set_device_factory(device_kind_t(kind), nullptr);
    if (keep) set_device_factory(device_kind_t(kind), saved[kind]);
  }
  // Device creation may add timers to the global system, so the count is put back at the end.
  unsigned timers = pc_system.get_timer_count();
  set_option("keyboard_mouse.mouse.enabled", false);
  set_option("keyboard_mouse.mouse.type", 0);
  set_option("pci.i440fx_support", false);
  // Plugins whose factories were removed are enabled too, so the list below also shows that an
  // enabled kind without a factory is left out.
  for (const char* name :
       {"unmapped", "biosdev", "speaker", "extfpuirq", "gameport", "pci_ide", "acpi", "ioapic"})
    set_option((std::string("misc.plugin_ctrl.") + name).c_str(), true);
  for (const char* path :
       {"ata.0.resources.enabled", "ata.1.resources.enabled", "ata.2.resources.enabled",
        "ata.3.resources.enabled", "ports.serial.1.enabled", "ports.serial.2.enabled",
        "ports.serial.3.enabled", "ports.serial.4.enabled", "ports.parallel.1.enabled",
        "ports.parallel.2.enabled", "ports.usb.uhci.enabled", "ports.usb.ohci.enabled",
        "network.ne2k.enabled", "sound.sb16.enabled"})
    set_option(path, false);
  set_option_text("display.vga_extension", "vbe");
  set_option("memory.standard.ram.size", 32);
  device_hub.init_devices();
  std::string listed;
  for (device_t* d = device_hub.get_device_list(); d; d = d->next)
    listed += d->name + std::string(" ");
  EXPECT_EQ(listed, "unmapped biosdev extfpuirq ");
  EXPECT_EQ(device_hub.inp(0x2E5, 1), 0u);
  // The unmapped device is present as well, yet the BIOS device answers on its own port.
  EXPECT_EQ(device_hub.inp(0x402, 1), 0xE9u);
  EXPECT_EQ(device_hub.port_write_table[0xF0]->name, "External FPU IRQ");
  device_hub.exit_devices();
  for (int kind = 0; kind < N_DEVICE_KINDS; kind++)
    set_device_factory(device_kind_t(kind), saved[kind]);
  pc_system.set_timer_count(timers);
}

}  // namespace
