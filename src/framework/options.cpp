// Every option of the system, in the order of the menus and dialogs.
#include "framework/options.h"

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "framework/config.h"
#include "framework/option_handlers.h"
#include "framework/param.h"

namespace {

// This is 2^32 - 1, the top of an unsigned 32-bit value. It has to be int64_t because a signed
// 32-bit integer stops at 2147483647. Options that use it as their upper limit therefore accept
// the whole range 0 to 0xFFFFFFFF, or from their own minimum upwards.
constexpr int64_t MAX_32 = 4294967295;

#ifdef _WIN32
// This is an index into config_interfaces in define_general_options, so the two must change
// together. Position 0 is "win32config" and position 1 is "textconfig".
constexpr int64_t DEFAULT_CONFIG_INTERFACE = 0;  // "win32config"
// An index into display_libraries in define_display_options. Inserting a name in front of "win32"
// or "nogui" there shifts the meaning of this default without any compile error.
constexpr int64_t DEFAULT_DISPLAY_LIBRARY = 0;   // "win32"
#else
// The Win32 front-ends do not exist on other hosts.
constexpr int64_t DEFAULT_CONFIG_INTERFACE = 1;  // "textconfig"
// Position 2 of display_libraries. Position 1, "rfb", is the choice in between and is not the
// default on either kind of host.
constexpr int64_t DEFAULT_DISPLAY_LIBRARY = 2;   // "nogui"
#endif

// The texts of numbered lists and options carry their number, not "%d".
std::string numbered(std::string text, int n) {
  // The text is taken by value and moved, so a caller that passes the same template in a loop, as
  // define_optional_images does with image, keeps its own copy with the placeholder intact.
  std::string out = std::move(text);
  std::string digits = std::to_string(n);
  // Each round searches on from the place of the last replacement. The digits put there contain no
  // "%d", so the loop ends. With n = 2, "Enable serial port #%d (COM%d)" becomes "Enable serial
  // port #2 (COM2)". Other formats such as "%s" or "0x%05x" pass through untouched, which lets
  // long formats be built from numbered text.
  for (size_t at = out.find("%d"); at != std::string::npos; at = out.find("%d", at))
    out.replace(at, 2, digits);
  return out;
}

// A dependents list of its own, holding exactly the given options.
qz_list_c* dependents(std::initializer_list<qz_param_c*> members) {
  // The capacity is exactly the number of members, so the list is full once the loop ends. Member
  // order matters to callers that use set_dependent_bitmap: bit 0 stands for the first member, bit
  // 1 for the second, and so on.
  qz_list_c* list = new qz_list_c(int(members.size()));
  for (qz_param_c* p : members) list->add(p);
  return list;
}

// The shared-files directory comes from the registry (or the build) only,
// never from the environment; without one the image is looked up as a bare
// file name.
std::string shared_file(const char* name) {
  // The result is optional, so a missing variable is told apart from a set one. With a directory
  // D, the name "BIOS-tamvu-latest" becomes "D/BIOS-tamvu-latest"; without one it stays as it is.
  std::optional<std::string> dir = builtin_variable("QZSHARE");
  return dir ? *dir + "/" + name : std::string(name);
}

// Creates a list directly under param_root, so its name is the first part of the dotted path of
// everything inside it. param_root must exist before the first call. A list that should go back to
// its defaults on reset also needs its name in qz_reset_option_tree.
qz_list_c* top_list(const char* name, const char* title, int capacity, uint32_t options) {
  qz_list_c* list = new qz_list_c(param_root, name, title, capacity);
  list->set_options(options);
  return list;
}

// Does for a nested list what top_list does for a root one. The capacities passed in this code are
// at least the number of members added here; "ne2k" and "sb16", both at 8, are filled exactly, so
// adding an option to either calls for a larger number.
qz_list_c* sub_list(qz_list_c* parent, const char* name, const char* title, int capacity,
                    uint32_t options) {
  qz_list_c* list = new qz_list_c(parent, name, title, capacity);
  list->set_options(options);
  return list;
}

// Resolves a dotted path such as "ata.0.master" from the root. It finds only what has been
// constructed by then, and the answer can be null, which qz_reset_option_tree checks for before
// using it.
qz_param_c* option(const char* path) { return find_param(path, path, param_root); }

// ----------------------------------------------------------------- general

void define_general_options() {
  // The choice arrays are static, so they stay valid after the function returns, whatever the
  // option keeps of them. No count is passed, so the closing nullptr is what marks the end and
  // must stay last.
  static const char* config_interfaces[] = {"win32config", "textconfig", nullptr};
  static const char* start_modes[] = {"quick", "load", "edit", "run", nullptr};
  // This list is not among those qz_reset_option_tree resets, so the chosen interface, start mode,
  // restore settings and benchmark value survive a reset of the machine configuration.
  qz_list_c* general = new qz_list_c(param_root, "general", 11);
  new qz_param_enum_c(general, "config_interface", "Configuration interface",
                      "Select configuration interface", config_interfaces, DEFAULT_CONFIG_INTERFACE,
                      0);
  // The last argument is the number of the first choice and the one before it is the default.
  // Starting at 200, "quick" is 200, "load" 201, "edit" 202 and "run" 203, so the default 203 is
  // "run". The default must be given in this numbering and not as a position in the array.
  new qz_param_enum_c(general, "start_mode", "Tamvu start types", "Tamvu start types", start_modes,
                      203, 200);
  new qz_param_bool_c(general, "restore", "Restore Tamvu session", "Restore Tamvu session", 0);
  new qz_param_string_c(general, "restore_path", "Path to data for restore",
                        "Path to data for restore", "", 512);
  new qz_param_num_c(general, "benchmark", "benchmark mode", "set benchmark mode", 0, MAX_32, 0);
}

// --------------------------------------------------------------------- cpu

void define_cpu_options() {
  qz_list_c* cpu = top_list("cpu", "CPU Options", 8, LIST_RETURN_ENTRY);
  // Minimum, maximum and default are all 1, so the three topology counts cannot take another
  // value. They still exist as options, so lookups by path such as "cpu.n_cores" find something.
  qz_param_num_c* n_processors =
      new qz_param_num_c(cpu, "n_processors", "Number of CPUs in SMP mode",
                         "Sets the number of CPUs for multiprocessor emulation", 1, 1, 1);
  qz_param_num_c* n_cores = new qz_param_num_c(
      cpu, "n_cores", "Number of processor cores in each CPU in SMP mode",
      "Sets the number of processor cores per CPU for multiprocessor emulation", 1, 1, 1);
  qz_param_num_c* n_threads = new qz_param_num_c(
      cpu, "n_threads", "Number of HT threads per each process core in SMP mode",
      "Sets the number of HT (Intel(R) HyperThreading Technology) threads per core for "
      "multiprocessor emulation",
      1, 1, 1);
  // The lower limit of 200000 is also what rejects zero here; the default of 4000000 is twenty
  // times that limit.
  new qz_param_num_c(cpu, "ips", "Emulated instructions per second (IPS)",
                     "Emulated instructions per second, used to calibrate tamvu emulated time "
                     "with wall clock time.",
                     200000, MAX_32, 4000000);
  new qz_param_bool_c(cpu, "reset_on_triple_fault", "Enable CPU reset on triple fault",
                      "Enable CPU reset if triple fault occured (highly recommended)", 1);
  new qz_param_bool_c(cpu, "ignore_bad_msrs", "Ignore RDMSR/WRMSR to unknown MSR register",
                      "Ignore RDMSR/WRMSR to unknown MSR register", 1);
  new qz_param_string_c(cpu, "msrs", "Configurable MSR definition file",
                        "Set path to the configurable MSR definition file", "", 512);
  // Disabled in addition to the 1 to 1 range above, since there is no choice to offer. Raising one
  // of the maxima has to go together with removing the matching line here.
  n_processors->set_enabled(0);
  n_cores->set_enabled(0);
  n_threads->set_enabled(0);
}

void define_cpuid_options() {
  static const char* sse_levels[] = {"none",  "sse",    "sse2",   "sse3",
                                     "ssse3", "sse4_1", "sse4_2", nullptr};
  qz_list_c* cpuid = top_list("cpuid", "CPUID Options", 13, LIST_RETURN_ENTRY);
  new qz_param_bool_c(cpuid, "cpuid_limit_winnt", "Limit max CPUID function to 3",
                      "Limit max CPUID function reported to 3 to workaround WinNT issue", 0);
  // The default has 12 characters, the length of a CPUID vendor string, and the size of 13 adds
  // one for the terminator.
  new qz_param_string_c(cpuid, "vendor_string", "CPUID vendor string",
                        "Set the CPUID vendor string", "GenuineIntel", 13);
  // CPUID returns the brand text in three leaves of 16 bytes, 48 in total, and the size of 49 adds
  // a terminator. The padding spaces are part of the value, so trimming the default changes what
  // is configured.
  new qz_param_string_c(cpuid, "brand_string", "CPUID brand string", "Set the CPUID brand string",
                        "              Intel(R) Pentium(R) 4 CPU        ", 49);
  new qz_param_bool_c(cpuid, "mmx", "Support for MMX instruction set",
                      "Support for MMX instruction set", 1);
  // The choices are ordered by level, and the numbering starts at 0, so the default 2 is "sse2". A
  // new level belongs at its place in that order, and the default must then be checked again.
  new qz_param_enum_c(cpuid, "sse", "Support for SSE instruction set",
                      "Support for SSE/SSE2/SSE3/SSSE3/SSE4_1/SSE4_2 instruction set", sse_levels,
                      2, 0);
  new qz_param_bool_c(cpuid, "xapic", "Support for XAPIC extensions",
                      "Support for XAPIC extensions", 1);
  new qz_param_bool_c(cpuid, "sep", "Support for SYSENTER/SYSEXIT instructions",
                      "Support for SYSENTER/SYSEXIT instructions", 1);
  new qz_param_bool_c(cpuid, "movbe", "Support for MOVBE instruction",
                      "Support for MOVBE instruction", 0);
  new qz_param_bool_c(cpuid, "aes", "Support for AES instruction set",
                      "Support for AES instruction set", 0);
  new qz_param_bool_c(cpuid, "xsave", "Support for XSAVE extensions",
                      "Support for XSAVE extensions", 0);
}

// ------------------------------------------------------------------ memory

// The lists "1" to "4" of optional ROM or RAM images.
void define_optional_images(qz_list_c* memory, const char* name, const std::string& kind) {
  // The kind appears in capitals in titles and prompts while name is the path part, so ("optrom",
  // "ROM") gives the list memory.optrom titled "Optional ROM Images".
  qz_list_c* images =
      sub_list(memory, name, ("Optional " + kind + " Images").c_str(), 6, LIST_RETURN_ENTRY);
  // The "%d" is kept in this template on purpose and is filled in by numbered inside the loop,
  // once for each slot.
  std::string image = "optional " + kind + " image #%d";
  for (int n = 1; n <= 4; n++) {
    // The slot number itself is the name of the list, which gives paths such as
    // memory.optram.3.addr. Numbering starts at 1 here, unlike the floppy drives and ATA channels,
    // which start at 0.
    qz_list_c* slot = sub_list(images, std::to_string(n).c_str(),
                               numbered("Optional " + kind + " image #%d", n).c_str(), 6,
                               LIST_RETURN_ENTRY | LIST_BOX_TITLE);
    qz_param_filename_c* path = new qz_param_filename_c(
        slot, "path", "Path", numbered("Pathname of " + image + " to load", n).c_str(), "");
    // numbered runs on the first half only and the "%s" is appended for the value to be filled in
    // later. For ROM slot 2 the result is "Name of optional ROM image #2 : %s".
    path->set_long_format((numbered("Name of " + image, n) + " : %s").c_str());
    qz_param_num_c* addr = new qz_param_num_c(
        slot, "addr", "Address",
        numbered("The address at which the " + image + " should be loaded", n).c_str(), 0, MAX_32,
        0);
    // Base 16 governs how the number is treated as text and the two formats show it to match, with
    // at least five hex digits: 0 appears as 0x00000 and 0xC8000 as 0xc8000. Changing the base
    // without the formats would leave the two at odds.
    addr->set_base(16);
    addr->set_format("0x%05x");
    addr->set_long_format((numbered("Optional " + kind + " #%d address:", n) + " 0x%05x").c_str());
  }
}

void define_memory_options() {
  // Three groups sit below this list: "standard", "optrom" and "optram". The first is split again
  // into ram, rom and vgarom, so the full paths are as long as memory.standard.ram.size, and
  // define_menu_lists spells them out.
  qz_list_c* memory = top_list("memory", "Memory Options", 6, LIST_TABS);
  qz_list_c* standard = new qz_list_c(memory, "standard", "Standard Options", 6);
  qz_list_c* ram = new qz_list_c(standard, "ram", 6);
  qz_list_c* rom = new qz_list_c(standard, "rom", 6);
  qz_list_c* vgarom = new qz_list_c(standard, "vgarom", 6);

  qz_param_num_c* size = new qz_param_num_c(ram, "size", "Memory size (megabytes)",
                                            "Amount of RAM in megabytes", 1, 4096, 32);
  size->set_ask_format("Enter memory size (MB): [%d] ");
  size->set_options(NUM_SPIN_CONTROL);
  // Separate from the guest's memory size above: this one stops at 2048 while the guest size goes
  // up to 4096. Both start at 32, and nothing here ties one to the other.
  qz_param_num_c* host_size =
      new qz_param_num_c(ram, "host_size", "Host allocated memory size (megabytes)",
                         "Amount of host allocated memory in megabytes", 1, 2048, 32);
  host_size->set_ask_format("Enter memory size (MB): [%d] ");
  host_size->set_options(NUM_SPIN_CONTROL);

  qz_param_filename_c* rom_path =
      new qz_param_filename_c(rom, "path", "ROM BIOS image", "Pathname of ROM image to load", "");
  // The default is worked out at run time through shared_file, so it is set after construction
  // instead of being a literal argument. The same is done for the VGA image below.
  rom_path->set_initial_val(shared_file("BIOS-tamvu-latest").c_str());
  rom_path->set_long_format("Name of ROM BIOS image: %s");
  qz_param_num_c* rom_addr =
      new qz_param_num_c(rom, "addr", "ROM BIOS address",
                         "The address at which the ROM image should be loaded", 0, MAX_32, 0);
  rom_addr->set_base(16);
  rom_addr->set_format("0x%05x");
  rom_addr->set_long_format("ROM BIOS address: 0x%05x");

  qz_param_filename_c* vgarom_path = new qz_param_filename_c(
      vgarom, "path", "VGA BIOS image", "Pathname of VGA ROM image to load", "");
  vgarom_path->set_initial_val(shared_file("VGABIOS-tamvu-latest").c_str());
  vgarom_path->set_long_format("Name of VGA BIOS image: %s");

  define_optional_images(memory, "optrom", "ROM");
  define_optional_images(memory, "optram", "RAM");
}

// -------------------------------------------------------------- clock_cmos

void define_clock_cmos_options() {
  static const char* clock_sync_methods[] = {"none", "realtime", "slowdown", "both", nullptr};
  qz_list_c* clock_cmos = top_list("clock_cmos", "Clock & CMOS Options", 6, LIST_RETURN_ENTRY);
  qz_param_enum_c* clock_sync =
      new qz_param_enum_c(clock_cmos, "clock_sync", "Synchronisation method",
                          "Host to guest time synchronization method", clock_sync_methods, 0, 0);
  clock_sync->set_ask_format("Enter Synchronisation method: [%s] ");
  // Two values are taken as codes: 1, the default, is local time and 2 is UTC. Other numbers are
  // seconds, so a fixed start of 1 or 2 seconds cannot be expressed.
  qz_param_num_c* time0 = new qz_param_num_c(
      clock_cmos, "time0",
      "Initial CMOS time for Tamvu\n(1:localtime, 2:utc, other:time in seconds)",
      "Initial time for Tamvu CMOS clock, used if you really want two runs to be identical", 0,
      MAX_32, 1);
  time0->set_ask_format(
      "Enter Initial CMOS time (1:localtime, 2:utc, other:time in seconds): [%d] ");

  qz_list_c* cmosimage =
      sub_list(clock_cmos, "cmosimage", "CMOS Image Options", 6, LIST_RETURN_ENTRY);
  qz_param_bool_c* enabled = new qz_param_bool_c(cmosimage, "enabled", "Use a CMOS image",
                                                 "Controls the usage of a CMOS image", 0);
  qz_param_filename_c* path = new qz_param_filename_c(cmosimage, "path", "Pathname of CMOS image",
                                                      "Pathname of CMOS image", "");
  qz_param_bool_c* rtc_init = new qz_param_bool_c(
      cmosimage, "rtc_init", "Initialize RTC from image",
      "Controls whether to initialize the RTC with values stored in the image", 0);
  // The image path and the RTC switch matter only with an image in use, so they follow this
  // switch, which starts at 0. The list can be built only once both options exist, hence its place
  // at the end.
  enabled->set_dependent_list(dependents({path, rtc_init}));
}

// --------------------------------------------------------------------- pci

void define_pci_options() {
  qz_list_c* pci = top_list("pci", "PCI Options", 6, LIST_RETURN_ENTRY);
  qz_param_bool_c* i440fx =
      new qz_param_bool_c(pci, "i440fx_support", "Enable i440FX PCI Support",
                          "Controls whether to emulate the i440FX PCI chipset", 1);
  qz_list_c* slots = sub_list(pci, "slot", "PCI Slots", 6, LIST_RETURN_ENTRY);
  // The pointers are kept because each slot option is needed again for the dependents list below.
  // The array counts from 0 and the slots from 1, so slot "1" is slot[0] and the loop must not run
  // past 5.
  qz_param_c* slot[5];
  for (int n = 1; n <= 5; n++)
    slot[n - 1] = new qz_param_string_c(
        slots, std::to_string(n).c_str(), numbered("PCI slot #%d device", n).c_str(),
        numbered("Name of the device connected to PCI slot #%d", n).c_str(), "", 512);
  qz_list_c* pcidev =
      sub_list(pci, "pcidev", "Host PCI Device Mapping", 6, LIST_RETURN_ENTRY | LIST_BOX_TITLE);
  qz_param_num_c* vendor =
      new qz_param_num_c(pcidev, "vendor", "PCI Vendor ID",
                         "The vendor ID of the host PCI device to map", 0, 65535, 0xFFFF);
  vendor->set_base(16);
  vendor->set_format("0x%04x");
  vendor->set_long_format("PCI Vendor ID: 0x%04x");
  qz_param_num_c* device =
      new qz_param_num_c(pcidev, "device", "PCI Device ID",
                         "The device ID of the host PCI device to map", 0, 65535, 0);
  device->set_base(16);
  device->set_format("0x%04x");
  device->set_long_format("PCI Device ID: 0x%04x");
  // Lists can be dependents just like options. Both sublists are named next to the five slot
  // options, so turning PCI support off covers the entries that lead to the dialogs as well as the
  // slot values.
  i440fx->set_dependent_list(
      dependents({slots, slot[0], slot[1], slot[2], slot[3], slot[4], pcidev}));
  // The vendor and device numbers are switched off one by one, because the dependents list above
  // names pcidev itself but not its members.
  vendor->set_enabled(0);
  device->set_enabled(0);
}

// ----------------------------------------------------------------- display

void define_display_options() {
  static const char* display_libraries[] = {"win32", "rfb", "nogui", nullptr};
  qz_list_c* display =
      top_list("display", "Tamvu Display & Interface Options", 7, LIST_RETURN_ENTRY);
  qz_param_enum_c* library = new qz_param_enum_c(display, "display_library", "VGA Display Library",
                                                 "Select VGA Display Library", display_libraries,
                                                 DEFAULT_DISPLAY_LIBRARY, 0);
  library->set_ask_format("Choose which library to use for the Tamvu display: [%s] ");
  new qz_param_string_c(display, "displaylib_options", "Display Library options",
                        "Options passed to Display Library", "", 512);
  new qz_param_bool_c(display, "private_colormap", "Use a private colormap",
                      "Request that the GUI create and use it's own non-shared colormap. This "
                      "colormap will be used when in the tamvu window. If not enabled, a shared "
                      "colormap scheme may be used. Not implemented on all GUI's.",
                      0);
  qz_param_bool_c* fullscreen = new qz_param_bool_c(
      display, "fullscreen", "Use full screen mode",
      "When enabled, tamvu occupies the whole screen instead of just a window.", 0);
  // The string handler declared in option_handlers.h is attached here; it is the one use of that
  // handler for something other than a media path.
  qz_param_string_c* screenmode =
      new qz_param_string_c(display, "screenmode", "Screen mode name", "Screen mode name", "", 512);
  screenmode->set_handler(qz_param_string_handler);
  qz_param_num_c* interval =
      new qz_param_num_c(display, "vga_update_interval", "VGA Update Interval",
                         "Number of microseconds between VGA updates", 40000, MAX_32, 50000);
  interval->set_ask_format("Type a new value for VGA update interval: [%d] ");
  // The later set_initial_val replaces the "none" given to the constructor, so the option starts
  // out as "vbe".
  qz_param_string_c* extension = new qz_param_string_c(display, "vga_extension", "VGA Extension",
                                                       "Name of the VGA extension", "none", 512);
  extension->set_initial_val("vbe");
  // Both screen options are disabled at definition time and no dependents list in this code names
  // them, so nothing set up here turns them on again.
  fullscreen->set_enabled(0);
  screenmode->set_enabled(0);
}

// ---------------------------------------------------------- keyboard_mouse

void define_keyboard_mouse_options() {
  static const char* keyboard_types[] = {"xt", "at", "mf", nullptr};
  static const char* mouse_types[] = {"none",         "ps2",         "imps2", "serial",
                                      "serial_wheel", "serial_msys", nullptr};
  static const char* mouse_toggles[] = {"ctrl+mbutton", "ctrl+f10", "ctrl+alt", "f12", nullptr};
  qz_list_c* km = top_list("keyboard_mouse", "Keyboard & Mouse Options", 6, LIST_RETURN_ENTRY);

  qz_list_c* keyboard = sub_list(km, "keyboard", "Keyboard Options", 6, LIST_RETURN_ENTRY);
  // The default 2 counts from 0 in keyboard_types and so means "mf".
  qz_param_enum_c* type = new qz_param_enum_c(
      keyboard, "type", "Keyboard type",
      "Keyboard type reported by the 'identify keyboard' command", keyboard_types, 2, 0);
  type->set_ask_format("Enter keyboard type: [%s] ");
  new qz_param_num_c(keyboard, "serial_delay", "Keyboard serial delay",
                     "Approximate time in microseconds that it takes one character to be "
                     "transfered from the keyboard to controller over the serial path.",
                     1, MAX_32, 250);
  new qz_param_num_c(keyboard, "paste_delay", "Keyboard paste delay",
                     "Approximate time in microseconds between attemps to paste characters to "
                     "the keyboard controller.",
                     1000, MAX_32, 100000);
  qz_param_bool_c* use_mapping =
      new qz_param_bool_c(keyboard, "use_mapping", "Use keyboard mapping",
                          "Controls whether to use the keyboard mapping feature", 0);
  qz_param_filename_c* keymap = new qz_param_filename_c(keyboard, "keymap", "Keymap filename",
                                                        "Pathname of the keymap file used", "");
  keymap->set_extension("map");
  qz_param_string_c* shortcut = new qz_param_string_c(
      keyboard, "user_shortcut", "Userbutton shortcut",
      "Defines the keyboard shortcut to be sent when you press the 'user' button in the "
      "headerbar.",
      "none", 20);
  // Marks the shortcut as changeable while the machine runs. It is also listed in the run-time
  // "misc" menu built by define_menu_lists; the two belong together when an option is added to
  // that menu.
  shortcut->set_runtime_param(1);
  use_mapping->set_dependent_list(dependents({keymap}));

  qz_list_c* mouse = sub_list(km, "mouse", "Mouse Options", 6, LIST_RETURN_ENTRY);
  // The default 1 is "ps2", the second entry of mouse_types.
  qz_param_enum_c* mouse_type = new qz_param_enum_c(
      mouse, "type", "Mouse type",
      "The mouse type can be one of these: 'none', 'ps2', 'imps2', 'serial', 'serial_wheel'",
      mouse_types, 1, 0);
  mouse_type->set_ask_format("Choose the type of mouse [%s] ");
  qz_param_bool_c* enabled = new qz_param_bool_c(
      mouse, "enabled", "Enable mouse capture",
      "Controls whether the mouse sends events to the guest. The hardware emulation is always "
      "enabled.",
      0);
  // Mouse capture is toggled on a running machine, so the option needs both the handler, which
  // acts on the change, and the run-time mark in the next statement.
  enabled->set_handler(qz_param_handler);
  enabled->set_runtime_param(1);
  qz_param_enum_c* toggle = new qz_param_enum_c(
      mouse, "toggle", "Mouse toggle method",
      "The mouse toggle method can be one of these: 'ctrl+mbutton', 'ctrl+f10', 'ctrl+alt'",
      mouse_toggles, 0, 0);
  toggle->set_ask_format("Choose the mouse toggle method [%s] ");
}

// ------------------------------------------------------------- boot_params

void define_boot_options() {
  // One numbering for all three: 0 none, 1 floppy, 2 disk, 3 cdrom, 4 network.
  static const char* first_drives[] = {"floppy", "disk", "cdrom", "network", nullptr};
  // The extra "none" in front is why this array needs a different starting number from
  // first_drives: the first boot drive cannot be left empty, while the second and third can.
  static const char* other_drives[] = {"none", "floppy", "disk", "cdrom", "network", nullptr};
  static const char* loaders[] = {"none", "linux", "nullkernel", nullptr};
  qz_list_c* boot = top_list("boot_params", "Boot Options", 6, LIST_RETURN_ENTRY);
  for (int n = 1; n <= 3; n++) {
    // The last two arguments are the default and the number of the first choice. "cdrom" is at
    // position 2 of first_drives, plus 1 gives 3; in other_drives it is at position 3, plus 0
    // gives 3 as well. Thus one value means the same device in all three options. The defaults
    // come out as floppy for drive 1 and none for the others.
    qz_param_enum_c* drive = new qz_param_enum_c(
        boot, ("boot_drive" + std::to_string(n)).c_str(), numbered("Boot drive #%d", n).c_str(),
        numbered("Name of drive #%d in boot sequence (A, C or CD)", n).c_str(),
        n == 1 ? first_drives : other_drives, n == 1 ? 1 : 0, n == 1 ? 1 : 0);
    drive->set_ask_format("Boot from floppy drive, hard drive or cdrom ? [%s] ");
  }
  new qz_param_bool_c(boot, "floppy_sig_check", "Skip Floppy Boot Signature Check",
                      "Skips check for the 0xaa55 signature on floppy boot device.", 0);

  // The series flag marks a list whose entries are asked for one after another, which fits here
  // because the answer to "which" decides whether the paths that follow are relevant.
  qz_list_c* loader = sub_list(boot, "load32bitos", "32-bit OS Loader Hack", 6, LIST_SERIES);
  qz_param_enum_c* which = new qz_param_enum_c(loader, "which", "Which operating system?",
                                               "Which OS to boot", loaders, 0, 0);
  which->set_ask_format("Enter OS to load: [%s] ");
  qz_param_filename_c* path = new qz_param_filename_c(loader, "path", "Pathname of OS to load",
                                                      "Pathname of the 32-bit OS to load", "");
  path->set_ask_format("Enter pathname of OS: [%s]");
  qz_param_filename_c* iolog =
      new qz_param_filename_c(loader, "iolog", "Pathname of I/O log file",
                              "I/O logfile used for initializing the hardware", "");
  iolog->set_ask_format("Enter pathname of I/O log: [%s] ");
  qz_param_filename_c* initrd = new qz_param_filename_c(loader, "initrd", "Pathname of initrd",
                                                        "Pathname of the initial ramdisk", "");
  initrd->set_ask_format("Enter pathname of initrd: [%s] ");
  which->set_dependent_list(dependents({path, iolog, initrd}));
  // Value 0 is "none", and an empty bitmap means no member is enabled for it. The other two
  // loaders keep the setting that set_dependent_list gave them, so the three paths stay available
  // for "linux" and "nullkernel". The bitmap refers to the list and therefore comes after it.
  which->set_dependent_bitmap(0, 0);
}

// ------------------------------------------------------------------ floppy

void define_floppy_options() {
  static const char* drive_types[] = {"none",        "5.25\" 360K", "5.25\" 1.2M", "3.5\" 720K",
                                      "3.5\" 1.44M", "3.5\" 2.88M", nullptr};
  static const char* media_types[] = {"none", "1.2M", "1.44M", "2.88M", "720K", "360K",
                                      "160K", "180K", "320K",  "auto",  nullptr};
  qz_list_c* floppy = top_list("floppy", "Floppy Options", 6, LIST_RETURN_ENTRY);
  // The drive number is the list name, giving floppy.0 and floppy.1. Those paths are used
  // literally in define_menu_lists and in the handler declarations, so the numbering has to stay.
  for (int n = 0; n <= 1; n++) {
    qz_list_c* drive = sub_list(floppy, std::to_string(n).c_str(),
                                n == 0 ? "First Floppy Drive" : "Second Floppy Drive", 6,
                                LIST_SERIES | LIST_BOX_TITLE);
    // The choices are numbered from 0 while the default is a named constant, so the order of
    // drive_types must agree with the FLOPPY_DRIVE_ constants.
    qz_param_enum_c* devtype =
        new qz_param_enum_c(drive, "devtype", "Type of floppy drive", "Type of floppy drive",
                            drive_types, FLOPPY_DRIVE_NONE, 0);
    devtype->set_ask_format("What type of floppy drive? [%s] ");
    qz_param_filename_c* path = new qz_param_filename_c(
        drive, "path", n == 0 ? "First floppy image/device" : "Second floppy image/device",
        n == 0 ? "Pathname of first floppy image file or device.  If you're booting from floppy, "
                 "this should be a bootable floppy."
               : "Pathname of second floppy image file or device.",
        "");
    path->set_ask_format("Enter new filename, or 'none' for no disk: [%s] ");
    path->set_extension("img");
    // Path, type and status each get a handler and the run-time mark, because a disk can be
    // changed while the guest runs. The drive type above gets neither: it is part of the machine
    // as set up.
    path->set_handler(qz_param_string_handler);
    path->set_runtime_param(1);
    // The text "none" stands for an empty drive, the same word the prompt tells the user to type.
    // It replaces the empty string from the constructor.
    path->set_initial_val("none");
    // FLOPPY_TYPE_NONE is passed both as the default and as the number of the first choice, so
    // "none" has that value and the following names count up from it: "1.2M" is one more, "1.44M"
    // two more. The order of media_types must match the FLOPPY_TYPE_ constants.
    qz_param_enum_c* type =
        new qz_param_enum_c(drive, "type", "Type of floppy media", "Type of floppy media",
                            media_types, FLOPPY_TYPE_NONE, FLOPPY_TYPE_NONE);
    type->set_ask_format("What type of floppy media? (auto=detect) [%s] ");
    type->set_handler(qz_param_handler);
    type->set_runtime_param(1);
    qz_param_bool_c* status = new qz_param_bool_c(drive, "status", "Inserted",
                                                  "Floppy media status (inserted / ejected)", 0);
    status->set_ask_format("Is media inserted in drive? [%s] ");
    status->set_handler(qz_param_handler);
    status->set_runtime_param(1);
    // The options form a chain of two steps. The drive type governs the path, and the path in turn
    // governs media type and inserted status. Type and status are therefore not listed as direct
    // dependents of the drive type.
    devtype->set_dependent_list(dependents({path}));
    // For a drive of type none the bitmap is empty, so the path is disabled; the other drive types
    // keep the enabled state from set_dependent_list.
    devtype->set_dependent_bitmap(FLOPPY_DRIVE_NONE, 0);
    path->set_dependent_list(dependents({type, status}));
  }
}

// --------------------------------------------------------------------- ata

// The options of one device; answers its present switch.
qz_param_bool_c* define_ata_device(qz_list_c* dev) {
  // The positions of these two names are the values used in the bitmaps near the end of the
  // function: 0 is a disk and 1 a CD-ROM.
  static const char* device_types[] = {"disk", "cdrom", nullptr};
  // In the order of the controller's image modes.
  static const char* image_modes[] = {"flat",    "concat",   "external", "dll",
                                      "sparse",  "vmware3",  "vmware4",  "undoable",
                                      "growing", "volatile", nullptr};
  static const char* bios_detection[] = {"none", "auto", "cmos", nullptr};
  static const char* translations[] = {"none", "lba", "large", "rechs", "auto", nullptr};
  // Positions in image_modes, counted from 0: "undoable" is the eighth name and "volatile" the
  // tenth. If a mode is inserted or moved, these numbers must follow, or the journal option will
  // open up for the wrong modes.
  constexpr int64_t MODE_UNDOABLE = 7, MODE_VOLATILE = 9;

  qz_param_bool_c* present = new qz_param_bool_c(
      dev, "present", "Enable this device", "Controls whether ata device is installed or not", 0);
  present->set_ask_format("Device is enabled: [%s] ");
  qz_param_enum_c* type = new qz_param_enum_c(
      dev, "type", "Type of ATA device", "Type of ATA device (disk or cdrom)", device_types, 0, 0);
  type->set_ask_format("Enter type of ATA device, disk or cdrom: [%s] ");
  // Type, path and status have handlers like their floppy counterparts, but this function does not
  // mark them as run-time options. The run-time CD-ROM menu is a separate list, filled as devices
  // are set up.
  type->set_handler(qz_param_handler);
  qz_param_filename_c* path =
      new qz_param_filename_c(dev, "path", "Path or physical device name",
                              "Pathname of the image or physical device (cdrom only)", "");
  path->set_ask_format("Enter new filename: [%s] ");
  path->set_extension("img");
  path->set_handler(qz_param_string_handler);
  qz_param_enum_c* mode = new qz_param_enum_c(dev, "mode", "Type of disk image",
                                              "Mode of the ATA harddisk", image_modes, 0, 0);
  mode->set_ask_format("Enter mode of ATA device, (flat, concat, etc.): [%s] ");
  qz_param_bool_c* status =
      new qz_param_bool_c(dev, "status", "Inserted", "CD-ROM media status (inserted / ejected)", 0);
  status->set_ask_format("Is media inserted in drive? [%s] ");
  status->set_handler(qz_param_handler);
  qz_param_filename_c* journal = new qz_param_filename_c(dev, "journal", "Path of journal file",
                                                         "Pathname of the journal file", "");
  journal->set_ask_format("Enter path of journal file: [%s]");
  qz_param_num_c* cylinders =
      new qz_param_num_c(dev, "cylinders", "Cylinders", "Number of cylinders", 0, 262143, 0);
  cylinders->set_ask_format("Enter number of cylinders: [%d] ");
  qz_param_num_c* heads = new qz_param_num_c(dev, "heads", "Heads", "Number of heads", 0, 255, 0);
  heads->set_ask_format("Enter number of heads: [%d] ");
  qz_param_num_c* spt =
      new qz_param_num_c(dev, "spt", "Sectors per track", "Number of sectors per track", 0, 255, 0);
  spt->set_ask_format("Enter number of sectors per track: [%d] ");
  // The ATA identify data holds a model name of 40 characters, and the size of 41 adds one for the
  // terminator.
  qz_param_string_c* model =
      new qz_param_string_c(dev, "model", "Model name",
                            "String returned by the 'identify device' command", "Generic 1234", 41);
  model->set_ask_format("Enter new model name: [%s]");
  qz_param_enum_c* biosdetect = new qz_param_enum_c(dev, "biosdetect", "BIOS Detection",
                                                    "Type of bios detection", bios_detection, 1, 0);
  biosdetect->set_ask_format("Enter bios detection type: [%s]");
  qz_param_enum_c* translation =
      new qz_param_enum_c(dev, "translation", "Translation type",
                          "How the ata-disk translation is done by the bios", translations, 4, 0);
  translation->set_ask_format("Enter translation type: [%s]");

  // The false argument goes with bitmaps that name the values which enable something, while the
  // loader in define_boot_options names the one value which disables. The list has one member, so
  // bitmap 1 means the journal, wanted for "undoable" and "volatile". Wiring starts at this
  // innermost option and works outwards to present.
  mode->set_dependent_list(dependents({journal}), false);
  mode->set_dependent_bitmap(MODE_UNDOABLE, 1);
  mode->set_dependent_bitmap(MODE_VOLATILE, 1);
  // disk: mode and geometry; cdrom: status.
  type->set_dependent_list(dependents({mode, status, cylinders, heads, spt, translation}), false);
  // Bits follow the order of the list above: mode is bit 0, status bit 1, cylinders bit 2, heads
  // bit 3, spt bit 4 and translation bit 5. 0x3D is binary 111101, which is every member except
  // status; 0x02 below is status alone. Adding a member anywhere but at the end means working out
  // both masks again.
  type->set_dependent_bitmap(0, 0x3D);
  type->set_dependent_bitmap(1, 0x02);
  // Only the options common to disks and CD-ROMs hang directly on the switch. Mode, geometry and
  // status are reached through type, and the journal through mode, so a direct entry here would
  // compete with the bitmaps.
  present->set_dependent_list(dependents({type, path, model, biosdetect}));
  return present;
}

// Builds four channels, each with a resources list and two device lists, and ties them together so
// that the channel switch covers its resources and both devices. Within a device,
// define_ata_device continues the chain from present to type to mode.
void define_ata_options() {
  struct channel_defaults {
    int64_t enabled, ioaddr1, ioaddr2, irq;
  };
  // Each row gives the switch, the command block address, the control block address and the
  // interrupt. Row 0 makes channel 0 enabled at 0x1F0 and 0x3F0 with IRQ 14. Channels 2 and 3 have
  // addresses ready but start disabled. The row number is the channel number, so rows cannot be
  // reordered.
  static const channel_defaults channels[4] = {
      {1, 0x1F0, 0x3F0, 14}, {1, 0x170, 0x370, 15}, {0, 0x1E8, 0x3E0, 11}, {0, 0x168, 0x360, 9}};
  qz_list_c* ata = top_list("ata", "ATA/ATAPI Options", 6, LIST_TABS);
  for (int n = 0; n < 4; n++) {
    std::string title = numbered("ATA channel %d", n);
    qz_list_c* channel = sub_list(ata, std::to_string(n).c_str(), title.c_str(), 6, LIST_TABS);
    // Four options are created in this list, yet the capacity is 8: the clone taken further down
    // receives four more members, two device lists and two present switches, which makes exactly
    // 8.
    qz_list_c* resources = sub_list(channel, "resources", title.c_str(), 8, LIST_SERIES);
    qz_list_c* master = sub_list(channel, "master",
                                 numbered("First HD/CD on channel %d", n).c_str(), 13, LIST_SERIES);
    qz_list_c* slave = sub_list(channel, "slave", numbered("Second HD/CD on channel %d", n).c_str(),
                                13, LIST_SERIES);

    qz_param_bool_c* enabled = new qz_param_bool_c(
        resources, "enabled", "Enable ATA channel",
        "Controls whether ata channel is installed or not", channels[n].enabled);
    enabled->set_ask_format("Channel is enabled: [%s] ");
    qz_param_num_c* ioaddr1 =
        new qz_param_num_c(resources, "ioaddr1", "I/O Address 1", "IO adress of ata command block",
                           0, 65535, channels[n].ioaddr1);
    ioaddr1->set_base(16);
    ioaddr1->set_ask_format("Enter new ioaddr1: [0x%x] ");
    qz_param_num_c* ioaddr2 =
        new qz_param_num_c(resources, "ioaddr2", "I/O Address 2", "IO adress of ata control block",
                           0, 65535, channels[n].ioaddr2);
    ioaddr2->set_base(16);
    ioaddr2->set_ask_format("Enter new ioaddr2: [0x%x] ");
    // The range 0 to 15 covers the interrupt lines of the two cascaded PC interrupt controllers.
    qz_param_num_c* irq = new qz_param_num_c(
        resources, "irq", "IRQ", "IRQ used by this ata channel", 0, 15, channels[n].irq);
    irq->set_ask_format("Enter new IRQ: [%d] ");
    irq->set_options(NUM_SPIN_CONTROL);

    // Building this array also creates the options of both devices, master first, since the
    // elements of a braced list are evaluated from left to right. The lists and the present
    // switches are both included, so that the channel switch reaches the dialog entries as well as
    // the first option inside them.
    qz_param_c* devices[] = {master, slave, define_ata_device(master), define_ata_device(slave)};
    // The copy holds enabled itself, which the update skips.
    qz_list_c* controlled = resources->clone();
    // The devices go into the clone and not into resources, which remains the dialog with the four
    // channel settings. The clone has to be taken after irq is created, or the later options would
    // be missing from it.
    for (qz_param_c* p : devices) controlled->add(p);
    enabled->set_dependent_list(controlled);
  }
}

// ------------------------------------------------------------------- ports

void define_port_options() {
  static const char* serial_modes[] = {
      "null", "file",  "pipe",   "pipe-client",   "pipe-server",   "term",
      "raw",  "mouse", "socket", "socket-client", "socket-server", nullptr};
  qz_list_c* ports =
      top_list("ports", "Serial and Parallel Port Options", 6, LIST_RETURN_ENTRY | LIST_TABS);

  qz_list_c* parallel = sub_list(ports, "parallel", "Parallel Port Options", 6, LIST_RETURN_ENTRY);
  for (int n = 1; n <= 2; n++) {
    qz_list_c* port = sub_list(parallel, std::to_string(n).c_str(),
                               numbered("Parallel Port %d", n).c_str(), 6, LIST_SERIES);
    // The comparison n == 1 serves as the default, so parallel port 1 starts enabled and port 2
    // disabled. The serial ports below do the same, leaving COM1 enabled out of four.
    qz_param_bool_c* enabled = new qz_param_bool_c(
        port, "enabled", numbered("Enable parallel port #%d", n).c_str(),
        numbered("Controls whether parallel port #%d is installed or not", n).c_str(), n == 1);
    qz_param_filename_c* outfile = new qz_param_filename_c(
        port, "outfile", numbered("Parallel port #%d output file", n).c_str(),
        numbered("Data written to parport#%d by the guest OS is written to this file", n).c_str(),
        "");
    outfile->set_extension("out");
    // The output file is the one setting a parallel port has besides its switch, so it is the
    // single dependent.
    enabled->set_dependent_list(dependents({outfile}));
  }

  qz_list_c* serial = sub_list(ports, "serial", "Serial Port Options", 6, LIST_RETURN_ENTRY);
  for (int n = 1; n <= 4; n++) {
    qz_list_c* port = sub_list(serial, std::to_string(n).c_str(),
                               numbered("Serial Port %d", n).c_str(), 6, LIST_SERIES);
    qz_param_bool_c* enabled = new qz_param_bool_c(
        port, "enabled", numbered("Enable serial port #%d (COM%d)", n).c_str(),
        numbered("Controls whether COM%d is installed or not", n).c_str(), n == 1);
    // The default 0 is "null", the first entry of serial_modes, so COM1 is enabled from the start
    // without being connected to anything on the host.
    qz_param_enum_c* mode = new qz_param_enum_c(
        port, "mode", numbered("I/O mode of the serial device for COM%d", n).c_str(),
        "The mode can be one these: 'null', 'file', 'pipe', 'term', 'raw', 'mouse', 'socket'",
        serial_modes, 0, 0);
    mode->set_ask_format("Choose I/O mode of the serial device [%s] ");
    qz_param_filename_c* dev = new qz_param_filename_c(
        port, "dev", numbered("Pathname of the serial device for COM%d", n).c_str(),
        "The path can be a real serial device or a pty (X/Unix only)", "");
    // Mode and device path both follow the port switch directly. The path is not made to depend on
    // the mode, so it stays editable even while the mode is "null".
    enabled->set_dependent_list(dependents({mode, dev}));
  }

  qz_list_c* usb = sub_list(ports, "usb", "USB Configuration", 6, LIST_RETURN_ENTRY);
  // The loop holds the upper-case name for titles and help texts and derives the lower-case one
  // for paths, giving ports.usb.uhci.port1 next to the title "UHCI Configuration". A third
  // controller would need its own branch in the conditional below, which treats anything but
  // "UHCI" as "ohci".
  for (std::string hc : {"UHCI", "OHCI"}) {
    std::string name = hc == "UHCI" ? "uhci" : "ohci";
    qz_list_c* controller =
        sub_list(usb, name.c_str(), (hc + " Configuration").c_str(), 6, LIST_RETURN_ENTRY);
    qz_param_bool_c* enabled =
        new qz_param_bool_c(controller, "enabled", ("Enable " + hc + " emulation").c_str(),
                            ("Enables the " + hc + " emulation").c_str(), 0);
    qz_param_c* port[2];
    for (int n = 1; n <= 2; n++) {
      port[n - 1] = new qz_param_string_c(
          controller, ("port" + std::to_string(n)).c_str(), numbered("Port #%d device", n).c_str(),
          numbered("Device connected to " + hc + " port #%d", n).c_str(), "", 512);
      // The two controllers have port options with identical titles, "Port #1 device" and "Port #2
      // device". The group "USB UHCI" or "USB OHCI" tells them apart in a list that shows group
      // labels, as the run-time USB menu does.
      port[n - 1]->set_group(("USB " + hc).c_str());
    }
    enabled->set_dependent_list(dependents({port[0], port[1]}));
  }
}

// ----------------------------------------------------------------- network

// The options both network cards share after their own resources.
void define_ethernet_link(qz_list_c* card, const char* device, const char* ethmod_prompt) {
  static const char* eth_modules[] = {"null", "win32", "vnet", nullptr};
  // A literal of six bytes, held as raw data and not as readable text. The size of 6 passed for
  // macaddr counts just those bytes, with no room for a terminator.
  static const char default_mac[] = "\xFE\xFD\xDE\xAD\xBE\xEF";
  qz_param_string_c* macaddr =
      new qz_param_string_c(card, "macaddr", "MAC Address",
                            (std::string("MAC address of the ") + device +
                             " device. Don't use an address of a machine on your net.")
                                .c_str(),
                            "", 6);
  // The option is marked as raw before its value is set, so that the six bytes are taken as bytes.
  // An address may contain a zero byte, at which ordinary string handling would stop. The ':'
  // separator is for the textual form.
  macaddr->set_options(STR_RAW_BYTES);
  macaddr->set_initial_val(default_mac);
  macaddr->set_separator(':');
  qz_param_enum_c* ethmod =
      new qz_param_enum_c(card, "ethmod", "Ethernet module",
                          "Module used for the connection to the real net.", eth_modules, 0, 0);
  // The prompt is a parameter because it names the card; it must contain one "%s" for the current
  // choice, as the other enum prompts do.
  ethmod->set_ask_format(ethmod_prompt);
  new qz_param_string_c(card, "ethdev", "Ethernet device",
                        "Device used for the connection to the real net. This is only valid if an "
                        "ethernet module other than 'null' is used.",
                        "xl0", 512);
  qz_param_filename_c* script = new qz_param_filename_c(
      card, "script", "Device configuration script",
      "Name of the script that is executed after Tamvu initializes the network interface "
      "(optional).",
      "none");
  script->set_ask_format("Enter new script name, or 'none': [%s] ");
}

// Each card is built in the same order: its switch and own resources, the shared link options,
// then a clone as the dependents list. The clone must come last, so an option added to a card
// belongs in front of it; otherwise the switch would not govern it.
void define_network_options() {
  qz_list_c* network =
      top_list("network", "Network Configuration", 6, LIST_RETURN_ENTRY | LIST_TABS);

  // The capacity of 8 is used up: the switch, address, interrupt, four link options and the boot
  // ROM.
  qz_list_c* ne2k = sub_list(network, "ne2k", "NE2000", 8, LIST_RETURN_ENTRY);
  qz_param_bool_c* ne2k_enabled = new qz_param_bool_c(ne2k, "enabled", "Enable NE2K NIC emulation",
                                                      "Enables the NE2K NIC emulation", 0);
  qz_param_num_c* ioaddr =
      new qz_param_num_c(ne2k, "ioaddr", "NE2K I/O Address",
                         "I/O base address of the emulated NE2K device", 0, 65535, 0x300);
  ioaddr->set_base(16);
  qz_param_num_c* irq =
      new qz_param_num_c(ne2k, "irq", "NE2K Interrupt", "IRQ used by the NE2K device", 0, 15, 9);
  irq->set_options(NUM_SPIN_CONTROL);
  define_ethernet_link(ne2k, "NE2K", "Choose ethernet module for the NE2K [%s] ");
  new qz_param_filename_c(ne2k, "rom", "Network boot ROM",
                          "Pathname of the boot ROM image that the PCI NE2K offers as its "
                          "expansion ROM (optional)",
                          "");
  // The copy holds enabled itself, which the update skips.
  ne2k_enabled->set_dependent_list(ne2k->clone());

  qz_list_c* pnic = sub_list(network, "pnic", "PCI Pseudo NIC", 6, LIST_RETURN_ENTRY);
  qz_param_bool_c* pnic_enabled = new qz_param_bool_c(
      pnic, "enabled", "Enable Pseudo NIC emulation", "Enables the Pseudo NIC emulation", 0);
  define_ethernet_link(pnic, "Pseudo NIC", "Choose ethernet module for the Pseudo NIC [%s]");
  pnic_enabled->set_dependent_list(pnic->clone());
  // The switch and its list are disabled after the dependents are attached. The options stay
  // reachable by path, but the card is not offered for configuration.
  pnic_enabled->set_enabled(0);
  pnic->set_enabled(0);
}

// ------------------------------------------------------------------- sound

void define_sound_options() {
  qz_list_c* sound = top_list("sound", "Sound Configuration", 6, LIST_RETURN_ENTRY);
  // Eight options fill this list to its capacity. Three of them are numeric levels or modes, each
  // followed by the file its output goes to.
  qz_list_c* sb16 = sub_list(sound, "sb16", "SB16 Configuration", 8, LIST_RETURN_ENTRY);
  qz_param_bool_c* enabled = new qz_param_bool_c(sb16, "enabled", "Enable SB16 emulation",
                                                 "Enables the SB16 emulation", 0);
  qz_param_num_c* midimode = new qz_param_num_c(sb16, "midimode", "Midi mode",
                                                "Controls the MIDI output format.", 0, 3, 0);
  midimode->set_options(NUM_SPIN_CONTROL);
  qz_param_filename_c* midifile = new qz_param_filename_c(
      sb16, "midifile", "MIDI file",
      "The filename is where the MIDI data is sent. This can be device or just a file.", "");
  qz_param_num_c* wavemode = new qz_param_num_c(sb16, "wavemode", "Wave mode",
                                                "Controls the wave output format.", 0, 3, 0);
  wavemode->set_options(NUM_SPIN_CONTROL);
  qz_param_filename_c* wavefile = new qz_param_filename_c(
      sb16, "wavefile", "Wave file", "This is the device/file where the wave output is stored", "");
  qz_param_num_c* loglevel = new qz_param_num_c(
      sb16, "loglevel", "Log level",
      "Controls how verbose the SB16 emulation is (0 = no log, 5 = all errors and infos).", 0, 5,
      0);
  loglevel->set_options(NUM_SPIN_CONTROL);
  // The group labels the SB16 log level and DMA timer in the run-time "misc" menu, where they
  // stand among options of other devices and their titles alone would not say what they belong to.
  loglevel->set_group("SB16");
  qz_param_filename_c* logfile = new qz_param_filename_c(
      sb16, "logfile", "Log file", "The file to write the SB16 emulator messages to.", "");
  logfile->set_extension("log");
  qz_param_num_c* dmatimer = new qz_param_num_c(
      sb16, "dmatimer", "DMA timer", "Microseconds per second for a DMA cycle.", 0, MAX_32, 0);
  dmatimer->set_group("SB16");
  // Each mode governs its own file, and the card switch at the end governs the modes. The three
  // files are left out of the switch's list, because they are reached through midimode, wavemode
  // and loglevel; dmatimer has no option in between and is listed directly.
  midimode->set_dependent_list(dependents({midifile}));
  wavemode->set_dependent_list(dependents({wavefile}));
  loglevel->set_dependent_list(dependents({logfile}));
  enabled->set_dependent_list(dependents({midimode, wavemode, loglevel, dmatimer}));
}

// -------------------------------------------------------------------- misc

void define_misc_options() {
  // This array has no closing nullptr, unlike the choice lists elsewhere, because it is walked by
  // a range loop that knows its size. Each name becomes an option name, so the path is for example
  // misc.plugin_ctrl.speaker, and each starts at 1.
  static const char* plugins[] = {"unmapped", "biosdev", "speaker", "extfpuirq",
                                  "gameport", "pci_ide", "acpi",    "ioapic"};
  qz_list_c* misc = top_list("misc", "Configure Everything Else", 6, LIST_RETURN_ENTRY);
  new qz_param_bool_c(misc, "port_e9_hack", "Enable port 0xE9 hack",
                      "Debug messages written to i/o port 0xE9 will be displayed on console", 0);
  new qz_param_bool_c(misc, "text_snapshot_check", "Enable text snapshot check panic",
                      "Enable panic when text on screen matches snapchk.txt.\nUseful for "
                      "regression testing.\nIn win32, turns off CR/LF in snapshots and cuts.",
                      0);

  qz_list_c* gdbstub =
      sub_list(misc, "gdbstub", "GDB Stub Options", 6, LIST_RETURN_ENTRY | LIST_BOX_TITLE);
  qz_param_bool_c* enabled = new qz_param_bool_c(gdbstub, "enabled", "Enable GDB stub", "", 0);
  new qz_param_num_c(gdbstub, "port", "Port", "TCP/IP port for GDB stub", 0, 65535, 1234);
  new qz_param_num_c(gdbstub, "text_base", "Text base", "", 0, MAX_32, 0);
  new qz_param_num_c(gdbstub, "data_base", "Data base", "", 0, MAX_32, 0);
  new qz_param_num_c(gdbstub, "bss_base", "BSS base", "", 0, MAX_32, 0);
  // The clone is taken after the port and the three base addresses exist, so it contains them.
  // Options added to the stub later in the function than this would escape the switch.
  enabled->set_dependent_list(gdbstub->clone());
  // As with the pseudo NIC, both the switch and the list around it are disabled once the
  // dependents are in place.
  enabled->set_enabled(0);
  gdbstub->set_enabled(0);

  // The capacity of 9 leaves one place free beside the eight names in plugins; extending the array
  // by more than one calls for a larger number.
  qz_list_c* plugin_ctrl = sub_list(misc, "plugin_ctrl", "Optional Plugin Control", 9,
                                    LIST_RETURN_ENTRY | LIST_BOX_TITLE);
  for (const char* plugin : plugins)
    new qz_param_bool_c(plugin_ctrl, plugin, ("Enable '" + std::string(plugin) + "'").c_str(), "",
                        1);
}

// --------------------------------------------------------------------- log

void define_log_options() {
  qz_list_c* log = top_list("log", "Logfile Options", 6, 0);
  qz_param_filename_c* filename =
      new qz_param_filename_c(log, "filename", "Log filename", "Pathname of tamvu log file", "-");
  filename->set_ask_format("Enter log filename: [%s] ");
  filename->set_extension("txt");
  // The "%d" in this default is part of the log prefix's own notation. The text must not be passed
  // through numbered, which would replace it with a number.
  qz_param_string_c* prefix = new qz_param_string_c(
      log, "prefix", "Log output prefix", "Prefix prepended to log output", "%t%e%d", 512);
  prefix->set_ask_format("Enter log prefix: [%s] ");
  qz_param_filename_c* debugger = new qz_param_filename_c(
      log, "debugger_filename", "Debugger Log filename", "Pathname of debugger log file", "-");
  debugger->set_ask_format("Enter debugger log filename: [%s] ");
  debugger->set_extension("log");
  // The debugger log keeps its option and default but is disabled for editing, and no dependents
  // list here refers to it.
  debugger->set_enabled(0);
}

// -------------------------------------------------------------------- menu

// A menu list over options that live elsewhere; it owns none of them.
void menu_list(qz_list_c* parent, const char* name, const char* title, uint32_t options,
               std::initializer_list<const char*> paths) {
  // The array needs a closing nullptr because no length is passed to the list constructor. For the
  // same reason a path that finds nothing would place a null in the middle and cut off the entries
  // behind it, so each path must match an option that is already defined.
  std::vector<qz_param_c*> members;
  for (const char* path : paths) members.push_back(option(path));
  members.push_back(nullptr);
  qz_list_c* list = new qz_list_c(parent, name, title, members.data());
  list->set_options(options);
}

// Has to run after the other definition functions, since menu_list looks its members up by path.
// The option renamed or moved elsewhere must be renamed here too; the compiler cannot notice a
// stale path.
void define_menu_lists(qz_list_c* menu) {
  menu_list(menu, "memory", "Tamvu Memory Options", LIST_RETURN_ENTRY,
            {"memory.standard.ram.size", "memory.standard.rom.path", "memory.standard.rom.addr",
             "memory.standard.vgarom.path", "memory.optrom", "memory.optram"});
  menu_list(menu, "disk", "Tamvu Disk Options", LIST_RETURN_ENTRY,
            {"floppy.0", "floppy.1", "ata.0.resources", "ata.0.master", "ata.0.slave",
             "ata.1.resources", "ata.1.master", "ata.1.slave", "ata.2.resources", "ata.2.master",
             "ata.2.slave", "ata.3.resources", "ata.3.master", "ata.3.slave", "boot_params"});
  // Holds the same disk options as the list above in a coarser grouping: whole channels and the
  // whole floppy list become tabs, where the other list names each resource and device separately.
  menu_list(menu, "disk_win32", "Tamvu Disk Options", LIST_TABS,
            {"floppy", "ata.0", "ata.1", "ata.2", "ata.3", "boot_params"});
  qz_list_c* runtime = new qz_list_c(menu, "runtime", "Runtime options", 6);
  // Filled by the devices as they are set up.
  sub_list(runtime, "cdrom", "CD-ROM options", 10, LIST_RETURN_ENTRY);
  // The group label flag belongs with the set_group calls on the USB ports and the SB16 options;
  // without it, entries with the same title would look alike here.
  sub_list(runtime, "usb", "USB options", 10, LIST_RETURN_ENTRY | LIST_GROUP_LABEL);
  menu_list(runtime, "misc", "Misc options", LIST_RETURN_ENTRY | LIST_GROUP_LABEL,
            {"display.vga_update_interval", "keyboard_mouse.mouse.enabled",
             "keyboard_mouse.keyboard.paste_delay", "keyboard_mouse.keyboard.user_shortcut",
             "sound.sb16.dmatimer", "sound.sb16.loglevel"});
}

}  // namespace

namespace {

// The run-time option presets of the configuration (see options.h).
std::map<std::string, std::string>& presets() {
  // A local static is created on the first call and shared by later ones, so the map exists even
  // if it is asked for before other globals are ready. The functions at the end of the file all
  // work on this one object.
  static std::map<std::string, std::string> values;
  return values;
}

}  // namespace

// Call it once, after param_root exists and before anything looks an option up. Each call
// constructs new options under the root, so going back to the defaults is the task of
// qz_reset_option_tree, which works on the existing lists. Old presets are dropped first so that
// none carries over into the new tree.
void qz_define_options() {
  presets().clear();
  define_general_options();
  // The menu list is created here so that it takes its place right after the general options, but
  // it is filled last, because its members are looked up among the options defined in between.
  qz_list_c* menu = new qz_list_c(param_root, "menu", 6);
  define_cpu_options();
  define_cpuid_options();
  define_memory_options();
  define_clock_cmos_options();
  define_pci_options();
  define_display_options();
  define_keyboard_mouse_options();
  define_boot_options();
  define_floppy_options();
  define_ata_options();
  define_port_options();
  define_network_options();
  define_sound_options();
  define_misc_options();
  define_log_options();
  define_menu_lists(menu);
}

// Returns the configuration to its defaults without rebuilding the tree, so pointers to options
// remain usable. Fifteen top lists are named; "general" and "menu" are left out. The options shown
// in the memory and disk menus are still covered, since they are reset through the lists they live
// in.
void qz_reset_option_tree() {
  static const char* lists[] = {"cpu",     "cpuid",          "memory",      "clock_cmos", "pci",
                                "display", "keyboard_mouse", "boot_params", "floppy",     "ata",
                                "ports",   "network",        "sound",       "misc",       "log"};
  // A name that finds nothing is skipped. That also means a misspelt or renamed list would go
  // without a reset and without any message, so this array has to be kept in step with the
  // top_list calls.
  for (const char* name : lists)
    if (qz_param_c* list = option(name)) list->reset();
  // Presets belong to the configuration being discarded. Left in place, they would be found by
  // runtime_option_preset after the reset. Pointers handed out by that function become invalid at
  // this point.
  presets().clear();
}

// A later value for the same path replaces the earlier one. The path is not checked against the
// option tree, so a preset can be recorded for an option that does not exist yet, such as one in a
// run-time menu that devices fill later.
void preset_runtime_option(const std::string& path, const std::string& value) {
  presets()[path] = value;
}

// Null means that no preset was recorded, which differs from a pointer to an empty string,
// recorded on purpose. The pointer leads into the map itself: adding other presets leaves it
// valid, a new preset for the same path changes the text it shows, and qz_define_options or
// qz_reset_option_tree ends its life.
const std::string* runtime_option_preset(const std::string& path) {
  auto it = presets().find(path);
  return it == presets().end() ? nullptr : &it->second;
}

// This is a view of the live map and not a copy, ordered by path. Later presets show up in it, and
// a caller that needs the values beyond the next reset has to copy them.
const std::map<std::string, std::string>& runtime_option_presets() { return presets(); }
