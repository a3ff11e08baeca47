/*
 * Checks the simulator's option tree: its lists, defaults, ranges, texts and enabled states, and
 * the handlers that run when a value is set. The tests work on the global sim_interface and
 * param_root, so the fixture rebuilds the tree before each test, and loops that change values
 * rebuild it again between rows. Most expectations sit in local tables of dotted paths, which
 * small helpers look up and cast. Values are set from text through set_option, and reports are
 * observed with a log_capture, which has to exist before the step whose output matters.
 */
#include "framework/options.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "framework/config.h"
#include "framework/option_handlers.h"
#include "framework/siminterface.h"
#include "support/test_env.h"

namespace {

// A path that is not found is recorded as a failure naming it, but null is still returned and the
// test runs on. Code that dereferences the result in a long table therefore stops first with
// ASSERT_NE, as the default tables below do.
qz_param_c* param(const char* path) {
  qz_param_c* p = sim_interface->lookup_param(path);
  EXPECT_NE(p, nullptr) << path;
  return p;
}

// The cast is unchecked, so the path must name a number, a switch or an enumeration; the tables
// below read PT_NUM, PT_BOOL and PT_ENUM options through it. For text use str, and for choice
// names enumeration, which have typed lookups of their own.
qz_param_num_c* num(const char* path) { return static_cast<qz_param_num_c*>(param(path)); }
qz_param_enum_c* enumeration(const char* path) {
  qz_param_enum_c* p = sim_interface->lookup_param_enum(path);
  EXPECT_NE(p, nullptr) << path;
  return p;
}
qz_param_string_c* str(const char* path) {
  qz_param_string_c* p = sim_interface->lookup_param_string(path);
  EXPECT_NE(p, nullptr) << path;
  return p;
}

// Sets an option from text as a configuration line would: a choice name, a
// number or a string.
void set_option(const char* path, const char* text) {
  qz_param_c* p = param(path);
  // The stored type picks the cast, so callers pass text whatever the option is. Lists and other
  // types end in the default branch, which fails the test instead of casting to a wrong class.
  switch (p->get_type()) {
    case PT_ENUM:
      // ASSERT_TRUE leaves set_option only, not the test that called it: after an unknown choice
      // name the caller's remaining steps and checks still run. It also requires that this
      // function return void.
      ASSERT_TRUE(static_cast<qz_param_enum_c*>(p)->set_by_name(text)) << text;
      break;
    case PT_NUM:
    case PT_BOOL:
      // Base 0 lets the prefix decide: "256" is decimal, "0x1F0" is 496, and a leading zero means
      // octal, so "010" would set 8. Text that is no number makes std::stoll throw, which
      // GoogleTest reports as a failure of the running test.
      static_cast<qz_param_num_c*>(p)->set(std::stoll(text, nullptr, 0));
      break;
    case PT_STRING:
      static_cast<qz_param_string_c*>(p)->set(text);
      break;
    default:
      FAIL() << path << " cannot be set";
  }
}

// Gives each test a newly built tree, so that values set by one test cannot reach the next.
// TearDown clears the init-done flag because one floppy test raises it, and it runs even when an
// ASSERT has ended the test early.
class OptionTree : public ::testing::Test {
 protected:
  void SetUp() override { reset_option_tree_for_test(); }
  void TearDown() override { sim_interface->set_init_done(0); }
};

TEST_F(OptionTree, BuildsWithoutDiagnostics) {
  // A list overflow or an out-of-range default shows up as a panic line.
  log_capture log;
  // SetUp has already built a tree, but before the capture existed. Building again under the
  // capture is what makes the reports of a build visible here.
  reset_option_tree_for_test();
  EXPECT_EQ(log.text(), "");
}

// Pins the order as well as the content of the root: row i must match entry i, so a list added or
// moved in the tree needs the same change here.
TEST_F(OptionTree, TopLevelOrderTitlesAndOptions) {
  struct row {
    const char* name;
    const char* title;
    uint32_t options;
  };
  const row rows[] = {
      {"general", "general", 0},
      {"menu", "menu", 0},
      {"cpu", "CPU Options", LIST_RETURN_ENTRY},
      {"cpuid", "CPUID Options", LIST_RETURN_ENTRY},
      {"memory", "Memory Options", LIST_TABS},
      {"clock_cmos", "Clock & CMOS Options", LIST_RETURN_ENTRY},
      {"pci", "PCI Options", LIST_RETURN_ENTRY},
      {"display", "Tamvu Display & Interface Options", LIST_RETURN_ENTRY},
      {"keyboard_mouse", "Keyboard & Mouse Options", LIST_RETURN_ENTRY},
      {"boot_params", "Boot Options", LIST_RETURN_ENTRY},
      {"floppy", "Floppy Options", LIST_RETURN_ENTRY},
      {"ata", "ATA/ATAPI Options", LIST_TABS},
      {"ports", "Serial and Parallel Port Options", LIST_RETURN_ENTRY | LIST_TABS},
      {"network", "Network Configuration", LIST_RETURN_ENTRY | LIST_TABS},
      {"sound", "Sound Configuration", LIST_RETURN_ENTRY},
      {"misc", "Configure Everything Else", LIST_RETURN_ENTRY},
      {"log", "Logfile Options", 0},
  };
  // Has to be an ASSERT: the loop runs to the size of the root and uses the same index for rows,
  // so a longer root would read past the end of the table.
  ASSERT_EQ(param_root->get_size(), int(std::size(rows)));
  for (int i = 0; i < param_root->get_size(); i++) {
    SCOPED_TRACE(rows[i].name);
    // Guards the unchecked cast on the next line; an entry that is not a list ends the test here.
    ASSERT_EQ(param_root->get(i)->get_type(), PT_LIST);
    auto* list = static_cast<qz_list_c*>(param_root->get(i));
    EXPECT_STREQ(list->get_name(), rows[i].name);
    EXPECT_STREQ(list->get_title()->getptr(), rows[i].title);
    EXPECT_EQ(list->get_options(), rows[i].options);
  }
}

TEST_F(OptionTree, NumericDefaultsAndRanges) {
  struct row {
    const char* path;
    int type;
    // 64 bits are needed because many maxima are 4294967295, the largest unsigned 32-bit number,
    // which an int cannot hold. For the same reason values are read with get64 below.
    int64_t initial, min, max;
  };
  // For enumerations the bounds are values, not positions: general.start_mode runs from 200 to 203
  // and starts at 203, and floppy.0.type runs from 10 to 19. The rows for ATA channels 0 to 3 and
  // for ports with different numbers catch defaults that depend on the number, such as parallel
  // port 1 being on and port 2 off.
  const row rows[] = {
      {"general.start_mode", PT_ENUM, 203, 200, 203},
      {"general.benchmark", PT_NUM, 0, 0, 4294967295},
      {"cpu.n_processors", PT_NUM, 1, 1, 1},
      {"cpu.ips", PT_NUM, 4000000, 200000, 4294967295},
      {"cpu.reset_on_triple_fault", PT_BOOL, 1, 0, 1},
      {"cpuid.sse", PT_ENUM, 2, 0, 6},
      {"cpuid.xapic", PT_BOOL, 1, 0, 1},
      {"memory.standard.ram.size", PT_NUM, 32, 1, 4096},
      {"memory.standard.ram.host_size", PT_NUM, 32, 1, 2048},
      {"memory.optram.4.addr", PT_NUM, 0, 0, 4294967295},
      {"clock_cmos.time0", PT_NUM, 1, 0, 4294967295},
      {"pci.pcidev.vendor", PT_NUM, 0xFFFF, 0, 65535},
      {"display.vga_update_interval", PT_NUM, 50000, 40000, 4294967295},
      {"keyboard_mouse.keyboard.type", PT_ENUM, 2, 0, 2},
      {"keyboard_mouse.keyboard.paste_delay", PT_NUM, 100000, 1000, 4294967295},
      {"keyboard_mouse.mouse.type", PT_ENUM, 1, 0, 5},
      {"boot_params.boot_drive1", PT_ENUM, 1, 1, 4},
      {"boot_params.boot_drive3", PT_ENUM, 0, 0, 4},
      {"floppy.1.devtype", PT_ENUM, 0, 0, 5},
      {"floppy.0.type", PT_ENUM, 10, 10, 19},
      {"ata.0.resources.ioaddr1", PT_NUM, 0x1F0, 0, 65535},
      {"ata.1.resources.ioaddr2", PT_NUM, 0x370, 0, 65535},
      {"ata.2.resources.irq", PT_NUM, 11, 0, 15},
      {"ata.3.resources.enabled", PT_BOOL, 0, 0, 1},
      {"ata.3.resources.ioaddr1", PT_NUM, 0x168, 0, 65535},
      {"ata.1.slave.cylinders", PT_NUM, 0, 0, 262143},
      {"ata.0.master.mode", PT_ENUM, 0, 0, 9},
      {"ata.0.master.biosdetect", PT_ENUM, 1, 0, 2},
      {"ata.0.master.translation", PT_ENUM, 4, 0, 4},
      {"ports.parallel.1.enabled", PT_BOOL, 1, 0, 1},
      {"ports.parallel.2.enabled", PT_BOOL, 0, 0, 1},
      {"ports.serial.1.enabled", PT_BOOL, 1, 0, 1},
      {"ports.serial.4.enabled", PT_BOOL, 0, 0, 1},
      {"ports.serial.3.mode", PT_ENUM, 0, 0, 10},
      {"network.ne2k.ioaddr", PT_NUM, 0x300, 0, 65535},
      {"network.ne2k.irq", PT_NUM, 9, 0, 15},
      {"sound.sb16.loglevel", PT_NUM, 0, 0, 5},
      {"sound.sb16.dmatimer", PT_NUM, 0, 0, 4294967295},
      {"misc.gdbstub.port", PT_NUM, 1234, 0, 65535},
      {"misc.plugin_ctrl.ioapic", PT_BOOL, 1, 0, 1},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.path);
    qz_param_num_c* p = num(r.path);
    // Ends the whole test, not just this row, since the checks below dereference the pointer.
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->get_type(), r.type);
    // The default and the current value are held to the same number: nothing has been set since
    // SetUp, so a difference would mean that building the tree had altered the value.
    EXPECT_EQ(p->get_default(), r.initial);
    EXPECT_EQ(p->get64(), r.initial);
    EXPECT_EQ(p->get_min(), r.min);
    EXPECT_EQ(p->get_max(), r.max);
  }
}

TEST_F(OptionTree, TextDefaultsAndSizes) {
  struct row {
    const char* path;
    const char* initial;
    int maxsize;
    uint32_t options;
  };
  // The sizes of the short texts leave room for a terminator: "GenuineIntel" has 12 characters and
  // a size of 13. STR_FILE_NAME marks the options that name files, including log.filename, whose
  // default is "-".
  const row rows[] = {
      {"cpuid.vendor_string", "GenuineIntel", 13, 0},
      {"cpuid.brand_string", "              Intel(R) Pentium(R) 4 CPU        ", 49, 0},
      {"display.vga_extension", "vbe", 512, 0},
      {"keyboard_mouse.keyboard.user_shortcut", "none", 20, 0},
      {"keyboard_mouse.keyboard.keymap", "", 512, STR_FILE_NAME},
      {"floppy.0.path", "none", 512, STR_FILE_NAME},
      {"floppy.1.path", "none", 512, STR_FILE_NAME},
      {"ata.3.slave.model", "Generic 1234", 41, 0},
      {"network.ne2k.ethdev", "xl0", 512, 0},
      {"network.pnic.script", "none", 512, STR_FILE_NAME},
      {"log.filename", "-", 512, STR_FILE_NAME},
      {"log.prefix", "%t%e%d", 512, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.path);
    qz_param_string_c* p = str(r.path);
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p->getptr(), r.initial);
    EXPECT_STREQ(p->get_initial_val(), r.initial);
    EXPECT_EQ(p->get_maxsize(), r.maxsize);
    EXPECT_EQ(p->get_options(), r.options);
  }
  // The padding belongs to the value. The visible text takes 25 characters and the spaces around
  // it 22, which makes 47; trimming either side would change the string.
  EXPECT_EQ(std::strlen(str("cpuid.brand_string")->getptr()), 47u);
}

TEST_F(OptionTree, ChoiceNames) {
  struct row {
    const char* path;
    int index;
    const char* name;
  };
  // The index counts choices from 0 and is not the option's value. The values of floppy.0.type
  // start at 10, yet "1.44M" is found at index 2 and "auto", the last of its ten choices, at index
  // 9.
  const row rows[] = {
      {"floppy.0.devtype", 1, "5.25\" 360K"},
      {"floppy.0.devtype", 4, "3.5\" 1.44M"},
      {"floppy.1.devtype", 5, "3.5\" 2.88M"},
      {"floppy.0.type", 2, "1.44M"},
      {"floppy.0.type", 9, "auto"},
      {"ata.0.master.mode", 7, "undoable"},
      {"ata.0.master.mode", 9, "volatile"},
      {"boot_params.boot_drive1", 0, "floppy"},
      {"boot_params.boot_drive2", 3, "cdrom"},
      {"ports.serial.1.mode", 10, "socket-server"},
      {"keyboard_mouse.mouse.toggle", 3, "f12"},
      {"network.ne2k.ethmod", 2, "vnet"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.path);
    EXPECT_STREQ(enumeration(r.path)->get_choice(r.index), r.name);
  }
  // The boot drives share one numbering.
  for (const char* drive : {"boot_params.boot_drive1", "boot_params.boot_drive2"}) {
    // The first boot drive has a minimum of 1 and "floppy" at index 0, while the second has
    // "cdrom" at index 3. Although the positions differ, "cdrom" must read back as 3 from both, so
    // code that uses the value need not know which drive it came from.
    set_option(drive, "cdrom");
    EXPECT_EQ(num(drive)->get64(), 3) << drive;
  }
}

TEST_F(OptionTree, NumberedTextsAreFilledIn) {
  struct row {
    const char* path;
    const char* label;
    const char* description;
  };
  // The number in a text must be the one in the path: serial.2 becomes COM2 and pci.slot.5 becomes
  // slot #5. A text filled in from a shared buffer or with a wrong offset would show up as another
  // number here.
  const row rows[] = {
      {"ports.serial.2.enabled", "Enable serial port #2 (COM2)",
       "Controls whether COM2 is installed or not"},
      {"ports.parallel.2.outfile", "Parallel port #2 output file",
       "Data written to parport#2 by the guest OS is written to this file"},
      {"boot_params.boot_drive3", "Boot drive #3",
       "Name of drive #3 in boot sequence (A, C or CD)"},
      {"pci.slot.5", "PCI slot #5 device", "Name of the device connected to PCI slot #5"},
      {"memory.optrom.2.path", "Path", "Pathname of optional ROM image #2 to load"},
      {"memory.optram.3.addr", "Address",
       "The address at which the optional RAM image #3 should be loaded"},
      {"ports.usb.ohci.port2", "Port #2 device", "Device connected to OHCI port #2"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.path);
    EXPECT_STREQ(param(r.path)->get_label(), r.label);
    EXPECT_STREQ(param(r.path)->get_description(), r.description);
  }
  EXPECT_STREQ(param("memory.optram.3.path")->get_long_format(),
               "Name of optional RAM image #3 : %s");
  EXPECT_STREQ(param("memory.optrom.1.addr")->get_long_format(), "Optional ROM #1 address: 0x%05x");
  // The path must name a list, as the cast is not checked. The returned pointer belongs to the
  // title option and is compared at once, before the tree can be rebuilt.
  auto title = [](const char* path) {
    return static_cast<qz_list_c*>(param(path))->get_title()->getptr();
  };
  EXPECT_STREQ(title("memory.optram.3"), "Optional RAM image #3");
  // ATA channels are numbered from 0 in paths and titles alike, so ata.1 is "channel 1", and the
  // slave is the "Second" device on it. Parallel ports count from 1 in both places.
  EXPECT_STREQ(title("ata.1.slave"), "Second HD/CD on channel 1");
  EXPECT_STREQ(title("ata.3.resources"), "ATA channel 3");
  EXPECT_STREQ(title("ports.parallel.2"), "Parallel Port 2");
}

TEST_F(OptionTree, NotesOnOptions) {
  // Base and format go together: addresses are shown in hexadecimal, while the irq of the same ATA
  // resources list stays decimal.
  EXPECT_EQ(num("memory.standard.rom.addr")->get_base(), 16);
  EXPECT_STREQ(param("memory.standard.rom.addr")->get_format(), "0x%05x");
  EXPECT_EQ(num("ata.2.resources.ioaddr2")->get_base(), 16);
  EXPECT_EQ(num("ata.2.resources.irq")->get_base(), 10);
  EXPECT_EQ(param("ata.2.resources.irq")->get_options(), uint32_t(NUM_SPIN_CONTROL));
  EXPECT_STREQ(param("ata.0.resources.ioaddr1")->get_ask_format(), "Enter new ioaddr1: [0x%x] ");
  EXPECT_STREQ(param("floppy.0.type")->get_ask_format(),
               "What type of floppy media? (auto=detect) [%s] ");
  EXPECT_STREQ(param("network.pnic.ethmod")->get_ask_format(),
               "Choose ethernet module for the Pseudo NIC [%s]");
  EXPECT_STREQ(param("sound.sb16.dmatimer")->get_group(), "SB16");
  EXPECT_STREQ(param("ports.usb.uhci.port1")->get_group(), "USB UHCI");
  // An option outside a group answers with a null pointer, not an empty string, so code that
  // prints groups must test for it. The missing extension of memory.optrom.1.path below follows
  // the same rule.
  EXPECT_EQ(param("cpu.ips")->get_group(), nullptr);
  EXPECT_STREQ(static_cast<qz_param_filename_c*>(param("log.filename"))->get_extension(), "txt");
  EXPECT_STREQ(static_cast<qz_param_filename_c*>(param("ata.0.master.path"))->get_extension(),
               "img");
  EXPECT_EQ(static_cast<qz_param_filename_c*>(param("memory.optrom.1.path"))->get_extension(),
            nullptr);

  // Runtime options and those with handlers.
  for (const char* path : {"keyboard_mouse.mouse.enabled", "floppy.1.path", "floppy.1.type",
                           "floppy.1.status", "keyboard_mouse.keyboard.user_shortcut"})
    EXPECT_TRUE(param(path)->get_runtime_param()) << path;
  // The run-time mark belongs to the single option, not to its list: mouse.enabled carries it,
  // while mouse.type and mouse.toggle beside it do not. Likewise the floppy path has it and the
  // ATA path lacks it.
  for (const char* path :
       {"keyboard_mouse.mouse.type", "keyboard_mouse.mouse.toggle", "ata.0.master.path", "cpu.ips"})
    EXPECT_FALSE(param(path)->get_runtime_param()) << path;
}

TEST_F(OptionTree, PlatformDefaults) {
#ifdef _WIN32
  EXPECT_STREQ(enumeration("general.config_interface")->get_selected(), "win32config");
  EXPECT_STREQ(enumeration("display.display_library")->get_selected(), "win32");
#else
  EXPECT_STREQ(enumeration("general.config_interface")->get_selected(), "textconfig");
  EXPECT_STREQ(enumeration("display.display_library")->get_selected(), "nogui");
#endif
  // The expected paths depend on where the test runs. If QZSHARE yields "/opt/share", the ROM is
  // expected at "/opt/share/BIOS-tamvu-latest"; without a value the bare file name is expected,
  // with no leading slash.
  std::optional<std::string> share = builtin_variable("QZSHARE");
  std::string dir = share ? *share + "/" : "";
  // The right side is a std::string, so EXPECT_EQ compares characters. With two char pointers it
  // would compare addresses and would need EXPECT_STREQ.
  EXPECT_EQ(str("memory.standard.rom.path")->getptr(), dir + "BIOS-tamvu-latest");
  EXPECT_EQ(str("memory.standard.vgarom.path")->getptr(), dir + "VGABIOS-tamvu-latest");
}

TEST_F(OptionTree, MacAddressIsRawBytes) {
  const uint8_t mac[6] = {0xFE, 0xFD, 0xDE, 0xAD, 0xBE, 0xEF};
  for (const char* path : {"network.ne2k.macaddr", "network.pnic.macaddr"}) {
    SCOPED_TRACE(path);
    qz_param_string_c* p = str(path);
    EXPECT_TRUE(p->is_raw());
    EXPECT_EQ(p->get_separator(), ':');
    EXPECT_EQ(p->get_maxsize(), 6);
    // Six bytes fill the whole size and leave no terminator, so raw values are compared with
    // memcmp over their length and never as C strings.
    EXPECT_EQ(std::memcmp(p->get_raw(), mac, 6), 0);
    const uint8_t other[6] = {1, 0, 2, 0, 3, 0};
    // The value is replaced first so that reset has something to undo. The zero bytes in the
    // replacement are legal in an address, though they would end an ordinary string.
    p->set_raw(other);
    p->reset();
    EXPECT_EQ(std::memcmp(p->get_raw(), mac, 6), 0);
  }
}

TEST_F(OptionTree, InitialEnabledStates) {
  struct row {
    const char* path;
    bool enabled;
  };
  // A list and its entries have separate states: pci.pcidev is enabled while its vendor and device
  // are not. A switch stays enabled when what it governs is off, as ata.2.resources.enabled does
  // beside a disabled irq and master; otherwise nobody could turn the channel on.
  const row rows[] = {
      {"cpu.n_processors", false},
      {"cpu.n_threads", false},
      {"cpu.ips", true},
      {"clock_cmos.cmosimage.path", false},
      {"pci.slot", true},
      {"pci.slot.3", true},
      {"pci.pcidev", true},
      {"pci.pcidev.vendor", false},
      {"pci.pcidev.device", false},
      {"display.fullscreen", false},
      {"display.screenmode", false},
      {"keyboard_mouse.keyboard.keymap", false},
      {"boot_params.load32bitos.which", true},
      {"boot_params.load32bitos.path", false},
      {"boot_params.load32bitos.initrd", false},
      {"floppy.0.path", false},
      {"floppy.0.type", false},
      {"floppy.1.status", false},
      {"ata.0.resources.enabled", true},
      {"ata.0.master.present", true},
      {"ata.0.master.type", false},
      {"ata.0.master.journal", false},
      {"ata.2.resources.enabled", true},
      {"ata.2.resources.irq", false},
      {"ata.2.master", false},
      {"ata.2.slave.present", false},
      {"ports.parallel.1.outfile", true},
      {"ports.parallel.2.outfile", false},
      {"ports.serial.1.mode", true},
      {"ports.serial.2.dev", false},
      {"ports.usb.ohci.port1", false},
      {"network.ne2k.enabled", true},
      {"network.ne2k.script", false},
      {"network.pnic", false},
      {"network.pnic.enabled", false},
      {"network.pnic.macaddr", false},
      {"sound.sb16.midimode", false},
      {"sound.sb16.wavefile", false},
      {"misc.gdbstub", false},
      {"misc.gdbstub.enabled", false},
      {"misc.gdbstub.bss_base", false},
      {"misc.plugin_ctrl.acpi", true},
      {"log.debugger_filename", false},
  };
  // The comparison with 0 turns the state into a bool, so the test does not depend on which
  // nonzero number stands for enabled.
  for (const row& r : rows) EXPECT_EQ(param(r.path)->get_enabled() != 0, r.enabled) << r.path;
}

// Each case sets options in order, then checks enabled states.
struct enabling_case {
  // Shown through SCOPED_TRACE when a check of the case fails, so it should say which rule the
  // case is about.
  const char* name;
  // Path and text pairs, applied from first to last. A path may occur twice, as in the case that
  // turns a channel off and on again, which is why this is a vector and not a map.
  std::vector<std::pair<const char*, const char*>> steps;
  std::vector<std::pair<const char*, bool>> expected;
};

// Covers the rule that an option is enabled only if the switches above it allow it, and that
// changing a switch updates what lies below. Several cases end with a switch being turned off
// after its dependents were set up, since that is where stale enabled states would remain.
TEST_F(OptionTree, DependentEnabling) {
  // Some rules take two conditions. A journal needs a present device and a suitable mode:
  // "undoable" enables it, "growing" does not, and clearing present disables it again. In the
  // first case present and mode are set while channel 2 is off, and its devices must stay disabled
  // all the same. For a cdrom the status replaces the geometry and mode options, but the path
  // remains.
  const enabling_case cases[] = {
      {"disabled channel keeps everything below it off",
       {{"ata.2.master.present", "1"}, {"ata.2.master.mode", "undoable"}},
       {{"ata.2.master.present", false},
        {"ata.2.master.type", false},
        {"ata.2.master.path", false},
        {"ata.2.master.mode", false},
        {"ata.2.master.journal", false}}},
      {"enabling a channel keeps its own switch and reaches its devices",
       {{"ata.2.resources.enabled", "1"}, {"ata.2.master.present", "1"}},
       {{"ata.2.resources.enabled", true},
        {"ata.2.resources.ioaddr1", true},
        {"ata.2.master", true},
        {"ata.2.slave", true},
        {"ata.2.slave.present", true},
        {"ata.2.slave.type", false},
        {"ata.2.master.type", true},
        {"ata.2.master.model", true},
        {"ata.2.master.cylinders", true},
        {"ata.2.master.status", false},
        {"ata.2.master.journal", false}}},
      {"switching a channel off and on again",
       {{"ata.0.master.present", "1"},
        {"ata.0.resources.enabled", "0"},
        {"ata.0.resources.enabled", "1"}},
       {{"ata.0.resources.enabled", true},
        {"ata.0.resources.irq", true},
        {"ata.0.master.present", true},
        {"ata.0.master.translation", true}}},
      {"cdrom offers status, not geometry",
       {{"ata.1.slave.present", "1"}, {"ata.1.slave.type", "cdrom"}},
       {{"ata.1.slave.status", true},
        {"ata.1.slave.mode", false},
        {"ata.1.slave.heads", false},
        {"ata.1.slave.translation", false},
        {"ata.1.slave.path", true}}},
      {"growing mode has no journal",
       {{"ata.0.slave.present", "1"}, {"ata.0.slave.mode", "growing"}},
       {{"ata.0.slave.mode", true}, {"ata.0.slave.journal", false}}},
      {"undoable mode has a journal",
       {{"ata.0.slave.present", "1"}, {"ata.0.slave.mode", "undoable"}},
       {{"ata.0.slave.journal", true}}},
      {"journal follows presence",
       {{"ata.0.slave.present", "1"},
        {"ata.0.slave.mode", "volatile"},
        {"ata.0.slave.present", "0"}},
       {{"ata.0.slave.journal", false}, {"ata.0.slave.mode", false}}},
      {"floppy drive and image",
       {{"floppy.0.devtype", "3.5\" 1.44M"}, {"floppy.0.path", "boot.img"}},
       {{"floppy.0.path", true}, {"floppy.0.type", true}, {"floppy.0.status", true}}},
      {"floppy path none",
       {{"floppy.1.devtype", "3.5\" 720K"}, {"floppy.1.path", "none"}},
       {{"floppy.1.path", true}, {"floppy.1.type", false}, {"floppy.1.status", false}}},
      {"floppy drive none",
       {{"floppy.1.devtype", "3.5\" 720K"},
        {"floppy.1.path", "a.img"},
        {"floppy.1.devtype", "none"}},
       {{"floppy.1.path", false}, {"floppy.1.type", false}}},
      {"ne2k switches its whole list, itself excepted",
       {{"network.ne2k.enabled", "0"}},
       {{"network.ne2k.enabled", true},
        {"network.ne2k.irq", false},
        {"network.ne2k.macaddr", false}}},
      {"ne2k on", {{"network.ne2k.enabled", "1"}}, {{"network.ne2k.script", true}}},
      {"sb16 modes and files",
       {{"sound.sb16.enabled", "1"}, {"sound.sb16.midimode", "2"}},
       {{"sound.sb16.midifile", true},
        {"sound.sb16.wavefile", false},
        {"sound.sb16.dmatimer", true}}},
      {"sb16 off takes the files along",
       {{"sound.sb16.enabled", "1"}, {"sound.sb16.loglevel", "3"}, {"sound.sb16.enabled", "0"}},
       {{"sound.sb16.logfile", false}}},
      {"keymap",
       {{"keyboard_mouse.keyboard.use_mapping", "1"}},
       {{"keyboard_mouse.keyboard.keymap", true}}},
      {"32-bit loader",
       {{"boot_params.load32bitos.which", "linux"}},
       {{"boot_params.load32bitos.iolog", true}}},
      {"no PCI",
       {{"pci.i440fx_support", "0"}},
       {{"pci.slot", false}, {"pci.slot.1", false}, {"pci.pcidev", false}}},
      {"serial port", {{"ports.serial.3.enabled", "1"}}, {{"ports.serial.3.dev", true}}},
      {"usb", {{"ports.usb.uhci.enabled", "1"}}, {{"ports.usb.uhci.port2", true}}},
  };
  for (const enabling_case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases reuse the same devices, for example ata.0.slave with three different modes, so without
    // a new tree the outcome would depend on their order.
    reset_option_tree_for_test();
    for (const auto& [path, value] : c.steps) set_option(path, value);
    for (const auto& [path, enabled] : c.expected)
      EXPECT_EQ(param(path)->get_enabled() != 0, enabled) << path;
  }
}

TEST_F(OptionTree, ResetKeepsGeneralSettings) {
  set_option("general.start_mode", "quick");
  set_option("general.benchmark", "5");
  set_option("cpu.ips", "5000000");
  set_option("memory.standard.ram.size", "256");
  set_option("floppy.0.path", "disk.img");
  set_option("ata.1.master.model", "Other");
  set_option("misc.plugin_ctrl.speaker", "0");
  sim_interface->reset_all_options();
  EXPECT_STREQ(enumeration("general.start_mode")->get_selected(), "quick");
  EXPECT_EQ(num("general.benchmark")->get64(), 5);
  EXPECT_EQ(num("cpu.ips")->get64(), 4000000);
  EXPECT_EQ(num("memory.standard.ram.size")->get64(), 32);
  EXPECT_STREQ(str("floppy.0.path")->getptr(), "none");
  EXPECT_STREQ(str("ata.1.master.model")->getptr(), "Generic 1234");
  EXPECT_EQ(num("misc.plugin_ctrl.speaker")->get64(), 1);
}

TEST_F(OptionTree, MenuListsShareTheOptions) {
  auto* memory = static_cast<qz_list_c*>(param("menu.memory"));
  EXPECT_STREQ(memory->get_title()->getptr(), "Tamvu Memory Options");
  // Must hold before get(5) below, which reads the last of the six entries.
  ASSERT_EQ(memory->get_size(), 6);
  // Compares pointers: the menu must hold the very option found under its own path, not a copy
  // with equal content.
  EXPECT_EQ(memory->get(0), param("memory.standard.ram.size"));
  EXPECT_EQ(memory->get(5), param("memory.optram"));
  // Being listed in a menu must not change the parent, which remains the list that the option's
  // path runs through.
  EXPECT_EQ(memory->get(0)->get_parent(), param("memory.standard.ram"));
  // Through the menu it is the same option.
  static_cast<qz_param_num_c*>(memory->get(0))->set(64);
  EXPECT_EQ(num("memory.standard.ram.size")->get64(), 64);

  auto* disk = static_cast<qz_list_c*>(param("menu.disk"));
  // Entries 2 to 13 leave room for three lists on each of four ATA channels, 12 in all, which puts
  // ata.3.slave at 13 and boot_params at 14. The win32 menu below is shorter because it takes a
  // channel such as ata.3 as one entry.
  ASSERT_EQ(disk->get_size(), 15);
  EXPECT_EQ(disk->get(1), param("floppy.1"));
  EXPECT_EQ(disk->get(13), param("ata.3.slave"));
  EXPECT_EQ(disk->get(14), param("boot_params"));
  auto* win32 = static_cast<qz_list_c*>(param("menu.disk_win32"));
  EXPECT_EQ(win32->get_options(), uint32_t(LIST_TABS));
  ASSERT_EQ(win32->get_size(), 6);
  EXPECT_EQ(win32->get(4), param("ata.3"));

  auto* misc = static_cast<qz_list_c*>(param("menu.runtime.misc"));
  EXPECT_EQ(misc->get_options(), uint32_t(LIST_RETURN_ENTRY | LIST_GROUP_LABEL));
  ASSERT_EQ(misc->get_size(), 6);
  EXPECT_EQ(misc->get(1), param("keyboard_mouse.mouse.enabled"));
  EXPECT_EQ(misc->get(5), param("sound.sb16.loglevel"));

  // The devices add their run-time lists as they are set up.
  auto* cdrom = static_cast<qz_list_c*>(param("menu.runtime.cdrom"));
  auto* usb = static_cast<qz_list_c*>(param("menu.runtime.usb"));
  EXPECT_EQ(cdrom->get_size(), 0);
  EXPECT_EQ(usb->get_size(), 0);
  // ata.1.master now sits in two lists, its own channel and this menu, and ports.usb.ohci
  // likewise. That double membership is what the rebuild at the end of the test has to cope with.
  cdrom->add(param("ata.1.master"));
  usb->add(param("ports.usb.ohci"));
  EXPECT_EQ(cdrom->get(0), param("ata.1.master"));
  EXPECT_EQ(usb->get(0), param("ports.usb.ohci"));
  // A fresh tree afterwards must free each option once (checked by the
  // sanitizers).
  reset_option_tree_for_test();
}

// --------------------------------------------------------------- handlers

TEST_F(OptionTree, FloppyMediaTypeChoosesDriveBeforeSetUp) {
  // As a floppya line "<size>=image" sets the path, then the media type.
  struct row {
    const char* media;
    int64_t drive;
  };
  // Several media share a drive: 720K goes into the 1.44M drive, and both 360K and 160K into the
  // 1.2M drive. The drive chosen is thus one that takes the medium, not one of the same capacity.
  const row rows[] = {{"1.44M", FLOPPY_DRIVE_35_1_44M}, {"720K", FLOPPY_DRIVE_35_1_44M},
                      {"2.88M", FLOPPY_DRIVE_35_2_88M}, {"360K", FLOPPY_DRIVE_525_1_2M},
                      {"1.2M", FLOPPY_DRIVE_525_1_2M},  {"160K", FLOPPY_DRIVE_525_1_2M}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.media);
    reset_option_tree_for_test();
    set_option("floppy.0.path", "boot.img");
    set_option("floppy.0.type", r.media);
    EXPECT_EQ(num("floppy.0.devtype")->get64(), r.drive);
    // The handler must work out the drive number from the option it is given, so setting drive 0
    // may not touch drive 1.
    EXPECT_EQ(num("floppy.1.devtype")->get64(), FLOPPY_DRIVE_NONE);
    // The drive now exists, so its image and media are offered.
    EXPECT_TRUE(param("floppy.0.type")->get_enabled());
  }
  reset_option_tree_for_test();
  set_option("floppy.1.type", "none");
  EXPECT_EQ(num("floppy.1.devtype")->get64(), FLOPPY_DRIVE_NONE);
  // A running machine keeps its drives.
  sim_interface->set_init_done(1);
  // Before the flag was raised, the same medium on drive 0 selected a 2.88M drive in the loop
  // above; now the device type must stay as it was.
  set_option("floppy.1.type", "2.88M");
  EXPECT_EQ(num("floppy.1.devtype")->get64(), FLOPPY_DRIVE_NONE);
}

TEST_F(OptionTree, FloppyAutoDetectsMediaFromImageSize) {
  temp_dir dir;
  struct row {
    size_t size;  // 0: no file
    int64_t type;
    int64_t drive;
  };
  // Most sizes are the capacity times 1024, such as 1440 * 1024 = 1474560. The exception is
  // 1720320, which is 1680 * 1024 and still counts as 1.44M media. The last row has no file, so
  // neither a medium nor a drive may result.
  const row rows[] = {{737280, FLOPPY_TYPE_720K, FLOPPY_DRIVE_35_1_44M},
                      {1474560, FLOPPY_TYPE_1_44M, FLOPPY_DRIVE_35_1_44M},
                      {1720320, FLOPPY_TYPE_1_44M, FLOPPY_DRIVE_35_1_44M},
                      {2949120, FLOPPY_TYPE_2_88M, FLOPPY_DRIVE_35_2_88M},
                      {368640, FLOPPY_TYPE_360K, FLOPPY_DRIVE_525_1_2M},
                      {0, FLOPPY_TYPE_NONE, FLOPPY_DRIVE_NONE}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.size);
    reset_option_tree_for_test();
    // The size is part of the name, so the row without a file asks for disk0.img, which no earlier
    // row has created.
    std::string image = dir.file("disk" + std::to_string(r.size) + ".img");
    if (r.size) write_file(image, std::string(r.size, '\0'));
    set_option("floppy.1.path", image.c_str());
    // The path has to be set first, because "auto" is resolved at this moment from the image it
    // names. What reads back afterwards is the detected type, not the value of "auto".
    set_option("floppy.1.type", "auto");
    EXPECT_EQ(num("floppy.1.type")->get64(), r.type);
    EXPECT_EQ(num("floppy.1.devtype")->get64(), r.drive);
  }
}

TEST_F(OptionTree, FloppyAutoWithUnsupportedSizeReportsRange) {
  temp_dir dir;
  write_file(dir.file("odd.img"), std::string(1000, '\0'));
  EXPECT_EQ(floppy_type_from_size(dir.file("odd.img").c_str()), FLOPPY_TYPE_INVALID);
  set_option("floppy.0.path", dir.file("odd.img").c_str());
  // Starts after the path is set, so the text holds what setting the type reports.
  log_capture log;
  set_option("floppy.0.type", "auto");
  // 1000 bytes match no format, so detection yields 20, one above the maximum of 19. The range
  // check reports that number but does not clamp it, and callers can recognise the failed
  // detection by it.
  EXPECT_EQ(num("floppy.0.type")->get64(), FLOPPY_TYPE_INVALID);
  EXPECT_NE(log.text().find("'type' was set to 20, which is out of range 10 to 19"),
            std::string::npos)
      << log.text();
}

TEST_F(OptionTree, AtaTypeChoosesFileFilter) {
  auto* path = static_cast<qz_param_filename_c*>(param("ata.1.master.path"));
  set_option("ata.1.master.type", "cdrom");
  EXPECT_STREQ(path->get_extension(), "iso");
  // The handler must change the filter of the same device only; the slave on this channel keeps
  // "img".
  EXPECT_STREQ(static_cast<qz_param_filename_c*>(param("ata.1.slave.path"))->get_extension(),
               "img");
  set_option("ata.1.master.type", "disk");
  EXPECT_STREQ(path->get_extension(), "img");
}

TEST_F(OptionTree, HandlersReportOptionsTheyDoNotKnow) {
  log_capture log;
  // The numeric handler answers a set, marked by 1 in the second argument, with -1 if it does not
  // know the option. With 0 it returns the value it was given, here 5.
  EXPECT_EQ(qz_param_handler(param("cpu.ips"), 1, 5), -1);
  EXPECT_EQ(qz_param_handler(param("ata.0.master.heads"), 1, 5), -1);
  EXPECT_EQ(qz_param_handler(param("cpu.ips"), 0, 5), 5);
  qz_param_string_c* msrs = str("cpu.msrs");
  // The string handler hands the text back even for an unknown option, so here the log is the only
  // sign that nothing handled it.
  EXPECT_STREQ(qz_param_string_handler(msrs, 1, "", "x", -1), "x");
  std::string text = log.text();
  EXPECT_NE(text.find("qz_param_handler called with unknown parameter 'cpu.ips'"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("qz_param_handler called with unknown parameter 'ata.0.master.heads'"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("qz_param_string_handler called with unknown parameter 'cpu.msrs'"),
            std::string::npos)
      << text;

  // The options the handlers are attached to are known; empty reads as "none".
  log_capture quiet;
  EXPECT_STREQ(qz_param_string_handler(str("floppy.0.path"), 1, "none", "", -1), "none");
  EXPECT_STREQ(qz_param_string_handler(str("ata.3.slave.path"), 1, "", "cd.iso", -1), "cd.iso");
  // These go through set_option, and so through the handlers as attached to the options, while the
  // two calls above invoke the string handler directly. The second capture began after the
  // expected reports, so it must remain empty.
  set_option("display.screenmode", "mode");
  set_option("keyboard_mouse.mouse.enabled", "1");
  set_option("floppy.0.status", "1");
  set_option("ata.0.master.status", "1");
  EXPECT_EQ(quiet.text(), "");
}

}  // namespace
