// The configuration writer: the default file, writing and reading back
// changed options, values the format cannot carry, and write errors.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "framework/config.h"
#include "framework/logging.h"
#include "framework/options.h"
#include "framework/siminterface.h"
#include "option_text.h"
#include "support/test_env.h"

namespace {

// Drops every carriage return, so that a file written with CRLF line ends compares equal to the
// "\n" literals and templates used here.
std::string without_cr(std::string text) {
  std::erase(text, '\r');
  return text;
}

// Replaces each occurrence of from, in place. from must not be empty: find would then match at
// every position and the loop would not end.
void replace_all(std::string& text, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so a replacement that itself holds from is not
  // expanded again. With an empty to, at stays where it is, which is already the first character
  // after the removed text.
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
}

// The options are global state, so each test starts from a reset tree and leaves one behind.
// GoogleTest builds a new fixture object for each test, which gives each its own dir and
// log_defaults; both are destroyed after TearDown has run.
class Writer : public ::testing::Test {
 protected:
  void SetUp() override { reset_option_tree_for_test(); }
  // The timestamp flag lives in debug_flags and is cleared here next to the reset, because a value
  // left set would carry over into the next test of the same process.
  void TearDown() override {
    reset_option_tree_for_test();
    debug_flags[DEBUG_FLAG_PRINT_TIMESTAMPS] = 0;
  }

  temp_dir dir;
  saved_log_defaults log_defaults;
};

// Compares the whole written file with a stored template, so the order of the lines, the spacing
// and each default value count. A changed default or a new option line needs the same change in
// default.rc.
TEST_F(Writer, WritesTheDefaultConfiguration) {
  // The log actions every logger starts with.
  const int defaults[N_LOGLEV] = {ACT_IGNORE, ACT_REPORT, ACT_REPORT, ACT_ASK, ACT_FATAL};
  // The array is indexed by log level. The global actions are set explicitly because the written
  // file depends on them, whatever ran earlier in the process.
  for (int level = 0; level < N_LOGLEV; level++) default_log_actions[level] = defaults[level];
  std::string rc = dir.file("default.rc");
  // The second argument 0 forbids overwriting; it succeeds here because default.rc does not exist
  // yet in the test's directory.
  ASSERT_EQ(write_config_file(rc.c_str(), 0), 0);

  std::string expected = without_cr(read_file(TAMVU_SOURCE_DIR "/tests/framework/data/default.rc"));
  // An empty template stops the test here, before it can show up as a confusing mismatch of the
  // whole text.
  ASSERT_FALSE(expected.empty());
  std::optional<std::string> share = builtin_variable("QZSHARE");
  // The slash is part of the replacement, so the template has the file name directly after
  // @SHARE@. With QZSHARE as /a/share the result is /a/share/NAME; without the variable it is
  // plain NAME, not /NAME.
  replace_all(expected, "@SHARE@", share ? *share + "/" : "");
#ifdef _WIN32
  replace_all(expected, "@CONFIG_INTERFACE@", "win32config");
  replace_all(expected, "@DISPLAY_LIBRARY@", "win32");
#else
  replace_all(expected, "@CONFIG_INTERFACE@", "textconfig");
  replace_all(expected, "@DISPLAY_LIBRARY@", "nogui");
#endif
  EXPECT_EQ(without_cr(read_file(rc)), expected);

  // It reads back without a complaint.
  log_capture log;
  EXPECT_EQ(read_config_file(rc.c_str()), 0) << log.text();
}

// Round trip: set the options, write them, reset the tree, read the file and compare. Many of the
// values hold spaces, commas, # or backslashes, which the writer has to protect so that the reader
// does not split or cut them.
TEST_F(Writer, ChangedOptionsReadBack) {
  // The pairs are applied from top to bottom. Each value must be spelled exactly as option_text
  // prints it, since the same string serves as input and as expected result.
  const std::vector<std::pair<std::string, std::string>> changed = {
      {"misc.plugin_ctrl.acpi", "0"},
      {"misc.plugin_ctrl.gameport", "0"},
      {"general.config_interface", "0"},
      {"display.display_library", "1"},
      {"display.displaylib_options", "timeout=5, title=#1 x"},
      {"memory.standard.ram.size", "64"},
      {"memory.standard.ram.host_size", "48"},
      {"memory.standard.rom.path", R"(C:\Program Files\Tamvu 1,2\bios #1.bin)"},
      {"memory.standard.rom.addr", "4294836224"},
      {"memory.standard.vgarom.path", "/opt/vga bios.bin"},
      {"boot_params.boot_drive1", "2"},
      {"boot_params.boot_drive2", "3"},
      {"boot_params.boot_drive3", "1"},
      {"boot_params.floppy_sig_check", "1"},
      {"floppy.0.devtype", "4"},
      {"floppy.0.path", "/img/a b,c#.img"},
      {"floppy.0.type", "12"},
      {"floppy.0.status", "1"},
      {"floppy.1.devtype", "5"},
      {"floppy.1.path", "b.img"},
      {"floppy.1.type", "13"},
      {"ata.0.master.present", "1"},
      {"ata.0.master.mode", "8"},
      {"ata.0.master.translation", "1"},
      {"ata.0.master.path", "/disks/my disk, 1.img"},
      {"ata.0.master.cylinders", "20"},
      {"ata.0.master.heads", "4"},
      {"ata.0.master.spt", "17"},
      {"ata.0.master.journal", "/j #1.log"},
      {"ata.0.master.biosdetect", "2"},
      {"ata.0.master.model", "Tamvu, HD #1"},
      {"ata.1.slave.present", "1"},
      {"ata.1.slave.type", "1"},
      {"ata.1.slave.path", "/iso/x y.iso"},
      {"ata.1.slave.status", "1"},
      {"ata.1.slave.biosdetect", "0"},
      {"ata.1.slave.model", ""},
      {"ata.1.resources.enabled", "0"},
      {"ata.2.resources.enabled", "1"},
      {"ata.2.resources.ioaddr1", "488"},
      {"ata.2.resources.irq", "10"},
      {"memory.optrom.2.path", "/rom 2.bin"},
      {"memory.optrom.2.addr", "851968"},
      {"memory.optram.4.path", "/ram.bin"},
      {"memory.optram.4.addr", "65536"},
      {"ports.parallel.1.enabled", "0"},
      {"ports.parallel.2.enabled", "1"},
      {"ports.parallel.2.outfile", "/tmp/par 2.out"},
      {"ports.serial.1.enabled", "0"},
      {"ports.serial.3.enabled", "1"},
      {"ports.serial.3.mode", "9"},
      {"ports.serial.3.dev", "localhost:1234"},
      {"ports.usb.uhci.enabled", "1"},
      {"ports.usb.uhci.port1", "disk:/usb disk,1.img"},
      {"ports.usb.uhci.port2", "mouse"},
      {"pci.slot.2", "ne2k"},
      {"pci.slot.4", "my card #2"},
      {"pci.pcidev.vendor", "32902"},
      {"pci.pcidev.device", "4663"},
      {"display.vga_update_interval", "100000"},
      {"display.vga_extension", "cirrus"},
      {"cpu.ips", "3000000000"},
      {"cpu.reset_on_triple_fault", "0"},
      {"cpu.ignore_bad_msrs", "0"},
      {"cpu.msrs", "/msrs file, 2.def"},
      {"cpuid.cpuid_limit_winnt", "1"},
      {"cpuid.mmx", "0"},
      {"cpuid.sse", "6"},
      {"cpuid.xapic", "0"},
      {"cpuid.sep", "0"},
      {"cpuid.aes", "1"},
      {"cpuid.xsave", "1"},
      {"cpuid.movbe", "1"},
      {"@print_timestamps", "1"},
      {"misc.port_e9_hack", "1"},
      {"misc.text_snapshot_check", "1"},
      {"display.private_colormap", "1"},
      {"clock_cmos.clock_sync", "3"},
      // 0 is the epoch, not "local time".
      {"clock_cmos.time0", "0"},
      {"clock_cmos.cmosimage.enabled", "1"},
      {"clock_cmos.cmosimage.path", "/cmos image,1.bin"},
      {"clock_cmos.cmosimage.rtc_init", "1"},
      {"network.ne2k.enabled", "1"},
      {"network.ne2k.ioaddr", "640"},
      {"network.ne2k.irq", "10"},
      {"network.ne2k.macaddr", "b0:c4:20:00:00:01"},
      {"network.ne2k.ethmod", "2"},
      {"network.ne2k.ethdev", "eth 0"},
      {"network.ne2k.script", "/etc/if up.sh"},
      {"network.ne2k.rom", "/boot rom.bin"},
      {"network.pnic.enabled", "1"},
      {"network.pnic.macaddr", "b0:c4:20:00:00:02"},
      {"network.pnic.ethmod", "1"},
      {"network.pnic.ethdev", "\\Device\\NPF_{1}"},
      {"sound.sb16.enabled", "1"},
      {"sound.sb16.midimode", "1"},
      {"sound.sb16.midifile", "/out midi.mid"},
      {"sound.sb16.wavemode", "2"},
      {"sound.sb16.wavefile", "w.wav"},
      {"sound.sb16.loglevel", "3"},
      {"sound.sb16.logfile", "sb #.log"},
      {"sound.sb16.dmatimer", "600000"},
      {"boot_params.load32bitos.which", "1"},
      {"boot_params.load32bitos.path", "/boot/vm linuz"},
      {"boot_params.load32bitos.iolog", "/io,log"},
      {"boot_params.load32bitos.initrd", "/initrd.img"},
      {"log.filename", "/var/log/tamvu log.txt"},
      {"log.prefix", "%t %e#%d"},
      {"@default.2", "0"},
      {"@default.1", "0"},
      {"keyboard_mouse.keyboard.type", "1"},
      {"keyboard_mouse.keyboard.serial_delay", "300"},
      {"keyboard_mouse.keyboard.paste_delay", "200000"},
      {"keyboard_mouse.keyboard.use_mapping", "1"},
      {"keyboard_mouse.keyboard.keymap", "/maps/de, ch.map"},
      {"keyboard_mouse.keyboard.user_shortcut", "ctrl-alt-del"},
      {"keyboard_mouse.mouse.enabled", "1"},
      {"keyboard_mouse.mouse.type", "2"},
      {"keyboard_mouse.mouse.toggle", "3"},
  };
  for (const auto& [path, value] : changed) {
    set_option_from_text(path, value);
    // Checks that the option really took the value before anything is written, so a wrong name or
    // an adjusted value is reported as a set-up error and not blamed on the writer or the reader.
    ASSERT_EQ(option_text(path), value) << "test set-up: " << path;
  }
  std::string rc = dir.file("changed.rc");
  ASSERT_EQ(write_config_file(rc.c_str(), 0), 0);

  // Without this reset the comparison below would find the values still in memory and pass even if
  // the file lacked them.
  reset_option_tree_for_test();
  // These three are set by hand to the opposite of what the table expects (1, 0 and 0), so only
  // the file can bring the expected values back.
  set_option_from_text("@print_timestamps", "0");
  set_option_from_text("@default.2", "1");
  set_option_from_text("@default.1", "1");
  log_capture log;
  ASSERT_EQ(read_config_file(rc.c_str()), 0) << log.text() << read_file(rc);
  // EXPECT rather than ASSERT, so one run lists all the options that did not survive, each with
  // the file's text.
  for (const auto& [path, value] : changed)
    EXPECT_EQ(option_text(path), value) << path << "\n" << read_file(rc);
}

// The devices the configuration gave external hubs' ports, one line per hub.
TEST_F(Writer, ExternalHubPortsReadBack) {
  // The ports of the first hub are given in descending order and hub 2 is left out, so the check
  // of the written text also covers sorting and gaps.
  const char* lines[] = {R"(exthub1: port2="disk:/usb disk,1.img", port1=mouse)",
                         "exthub3: port8=hub:2"};
  for (const char* line : lines) ASSERT_EQ(split_config_line("rc:1", line), 0) << line;
  // A copy of the map, which the reset further down cannot change; it is compared with what the
  // reader rebuilds.
  std::map<std::string, std::string> presets = runtime_option_presets();
  std::string rc = dir.file("hubs.rc");
  ASSERT_EQ(write_config_file(rc.c_str(), 0), 0);
  std::string text = without_cr(read_file(rc));
  // The leading newline ties exthub1 to the start of a line, and the two hub lines must follow
  // each other directly. port1 comes first although it was given last, and only the value with a
  // space and a comma is quoted.
  const char* written =
      "\nexthub1: port1=mouse, port2=\"disk:/usb disk,1.img\"\nexthub3: port8=hub:2\n";
  EXPECT_NE(text.find(written), std::string::npos) << text;

  reset_option_tree_for_test();
  log_capture log;
  ASSERT_EQ(read_config_file(rc.c_str()), 0) << log.text() << text;
  // Comparing whole maps also catches extra presets, not just missing or changed ones.
  EXPECT_EQ(runtime_option_presets(), presets);
}

// Values that the writer once left out or wrote in a form that reads back
// as something else; each case starts from the defaults.
TEST_F(Writer, UnusualValuesReadBack) {
  // Each inner list is one configuration, applied in order to a fresh tree. The timer value
  // 3000000000 lies above 2147483647, so it would turn negative if it passed through a signed
  // 32-bit integer.
  const std::vector<std::vector<std::pair<std::string, std::string>>> cases = {
      // The images have paths by default: an emptied one stays empty.
      {{"memory.standard.rom.path", ""}, {"memory.standard.vgarom.path", ""}},
      {{"memory.standard.rom.path", ""}, {"memory.standard.rom.addr", "983040"}},
      // A drive that takes larger media than the one in it.
      {{"floppy.0.path", "a.img"},
       {"floppy.0.type", "12"},
       {"floppy.0.devtype", "5"},
       {"floppy.0.status", "1"}},
      // A DMA timer above the signed 32-bit range keeps the card enabled.
      {{"sound.sb16.enabled", "1"}, {"sound.sb16.dmatimer", "3000000000"}},
  };
  std::string rc = dir.file("unusual.rc");
  for (const auto& changed : cases) {
    reset_option_tree_for_test();
    for (const auto& [path, value] : changed) set_option_from_text(path, value);
    // The cases share one path, so overwriting must be allowed: with 0 the second case would get
    // -2 for the existing file.
    ASSERT_EQ(write_config_file(rc.c_str(), 1), 0) << changed[0].first;
    // Brings the default image paths back, so an emptied path can only come from the file that is
    // read next.
    reset_option_tree_for_test();
    log_capture log;
    ASSERT_EQ(read_config_file(rc.c_str()), 0) << log.text() << read_file(rc);
    for (const auto& [path, value] : changed)
      EXPECT_EQ(option_text(path), value) << path << "\n" << read_file(rc);
  }
}

// A refused value must make the write fail as a whole: the result is -1, the old file keeps its
// content and the log names the option and the reason.
TEST_F(Writer, RefusesValuesTheFormatCannotCarry) {
  const struct {
    std::vector<std::pair<std::string, std::string>> options;
    // Only the part after the file name; the loop puts the common beginning in front. In the
    // romimage case the path's 500 characters alone stay below 510, and the rest of the line takes
    // it over the limit. The serial delay 4294967300 is 2^32 + 4, which would pass as 4 if it were
    // cut to 32 bits before the range check.
    std::string message;
  } cases[] = {
      {{{"log.filename", "a\"b.txt"}}, "the value of log.filename holds a double quote"},
      {{{"memory.standard.rom.path", "$HOME/bios.bin"}},
       "the value of memory.standard.rom.path holds a dollar sign"},
      {{{"ports.usb.uhci.enabled", "1"}, {"ports.usb.uhci.port1", "disk:a,,b"}},
       "the value of ports.usb.uhci.port1 holds two commas in a row"},
      {{{"keyboard_mouse.keyboard.keymap", "a\nb.map"}},
       "the value of keyboard_mouse.keyboard.keymap holds a control character"},
      {{{"log.prefix", ""}}, "the value of log.prefix is empty"},
      {{{"memory.standard.rom.path", std::string(500, 'r')}},
       "the romimage line would be longer than 510 characters"},
      // Values set out of their range, which the reader reported and kept.
      {{{"keyboard_mouse.keyboard.serial_delay", "4294967300"}},
       "the value of keyboard_mouse.keyboard.serial_delay is out of its range"},
      {{{"clock_cmos.time0", "-1"}}, "the value of clock_cmos.time0 is out of its range"},
      {{{"memory.standard.ram.size", "3000000000"}},
       "the value of memory.standard.ram.size is out of its range"},
      {{{"ports.parallel.1.enabled", "-3"}},
       "the value of ports.parallel.1.enabled is out of its range"},
  };
  std::string rc = dir.file("kept.rc");
  for (const auto& c : cases) {
    reset_option_tree_for_test();
    for (const auto& [path, value] : c.options) set_option_from_text(path, value);
    // Puts known content in place before each case, so that a file truncated or partly written
    // before the refusal is noticed.
    write_file(rc, "keep\n");
    log_capture log;
    // Overwriting is allowed, so the failure must come from the value and not from the existing
    // file, which would give -2.
    EXPECT_EQ(write_config_file(rc.c_str(), 1), -1) << c.message;
    EXPECT_EQ(read_file(rc), "keep\n") << c.message;
    EXPECT_NE(log.text().find("cannot write the configuration file " + rc + ": " + c.message),
              std::string::npos)
        << log.text();
  }
  // A hub's port given by the configuration is checked as the options are.
  reset_option_tree_for_test();
  // The preset is stored directly instead of through a configuration line. The \f in it is a form
  // feed, the control character that the message reports.
  preset_runtime_option("menu.runtime.usb.exthub1.port1", "disk:a\fb.img");
  {
    log_capture log;
    EXPECT_EQ(write_config_file(rc.c_str(), 1), -1);
    EXPECT_NE(log.text().find("the value of menu.runtime.usb.exthub1.port1 holds a control character"),
              std::string::npos)
        << log.text();
  }
  // A value that is not written is not checked.
  reset_option_tree_for_test();
  // The controller is not enabled here, unlike in the uhci case above, so its port is not written
  // and the dollar sign does no harm. The reset before this must also drop the hub preset, or the
  // write would fail again.
  set_option_from_text("ports.usb.uhci.port1", "$x");
  EXPECT_EQ(write_config_file(rc.c_str(), 1), 0);
}

TEST_F(Writer, ReportsWhatItCannotDo) {
  std::string rc = dir.file("exists.rc");
  write_file(rc, "keep\n");
  // -2 stands for a file that exists while overwriting is not allowed, which a caller can tell
  // apart from the -1 of other failures.
  EXPECT_EQ(write_config_file(rc.c_str(), 0), -2);
  EXPECT_EQ(read_file(rc), "keep\n");
  // Overwriting is allowed, so the missing directory is the only obstacle.
  EXPECT_EQ(write_config_file(dir.file("no/such/dir.rc").c_str(), 1), -1);
#ifndef _WIN32
  // A full disk: the error shows when the buffered text is flushed.
  log_capture log;
  // /dev/full accepts being opened but fails each write for lack of space. Short output may sit in
  // the stdio buffer until then, so the writer has to check the flush or close and not only the
  // single prints. The device exists, hence the 1.
  EXPECT_EQ(write_config_file("/dev/full", 1), -1);
  EXPECT_NE(log.text().find("writing the configuration file /dev/full failed"), std::string::npos);
#endif
}

TEST_F(Writer, ModulesWriteTheirOwnLinesLast) {
  // A saver writes its complete line, newline included, and returns 0 on success or -1 on failure;
  // fputs reports failure with a negative value.
  auto saver = [](std::FILE* fp) { return std::fputs("myopt: level=3\n", fp) >= 0 ? 0 : -1; };
  // Accepts any arguments; the test does not read the file back, so the parser only has to be
  // there for the registration.
  auto parser = [](const char*, int, char*[]) { return 0; };
  sim_interface->register_user_option("myopt", parser, saver);
  std::string rc = dir.file("user.rc");
  // EXPECT and not ASSERT, so that a failure still reaches the unregister call at the end.
  EXPECT_EQ(write_config_file(rc.c_str(), 0), 0);
  std::string text = without_cr(read_file(rc));
  // Includes the mouse line before the module's own, so the check covers both that myopt ends the
  // file and that it directly follows the last built-in line.
  const std::string tail = "mouse: enabled=0, type=ps2, toggle=ctrl+mbutton\nmyopt: level=3\n";
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  // TearDown does not undo the registration, so it is removed here; otherwise a later test that
  // writes a configuration could find the myopt line in it.
  sim_interface->unregister_user_option("myopt");
}

}  // namespace
