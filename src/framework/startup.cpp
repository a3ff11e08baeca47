/*
 * Takes the program from its command line to its exit code. qz_run creates the simulator
 * interface, lets qz_startup define the options and read the configuration, and hands control to a
 * configuration interface. qz_start_simulation then builds the machine, runs the processor until a
 * stop is requested and ends in qz_shutdown. The steps share the parameter tree behind
 * sim_interface, which must exist before any of them looks up an option. A quit from any depth
 * unwinds to qz_run as an exception.
 */
#include "framework/startup.h"

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "cpu/cpu.h"
#include "cpu/smm.h"
#include "framework/config.h"
#include "framework/devices.h"
#include "framework/kernel_loader.h"
#include "framework/memory.h"
#include "framework/options.h"
#include "framework/pc_system.h"
#include "framework/siminterface.h"
#include "host/host.h"
#include "ui/nogui.h"
#ifdef _WIN32
#include "ui/win32_config.h"
#include "ui/win32_gui.h"
#endif
#include "ui/rfb.h"
#include "ui/textconfig.h"

// A nonzero value makes qz_run skip the final prompt for ENTER.
int user_quit = 0;
std::string config_file_name;
std::string config_file_dir;
uint32_t debug_flags[N_DEBUG_FLAGS];
uint32_t apic_id_mask = 15;
uint32_t xapic_enabled = 0;
// qz_run passes these two on to qz_startup, so they must be filled in before it is called.
int qz_argc = 0;
char** qz_argv = nullptr;

namespace {

// The result is dereferenced without a test, so this works only after qz_define_options has
// created the parameter.
qz_param_enum_c* start_mode() { return sim_interface->lookup_param_enum("general.start_mode"); }

uint64_t option_num(const char* path) {
  return uint64_t(sim_interface->lookup_param_num(path)->get());
}

// Guest RAM, then the system BIOS, the VGA BIOS, the option ROMs and the RAM
// images, in this order.
void setup_memory_and_firmware() {
  // The options count in megabytes: 32 << 20 is 33554432 bytes. The values are widened to 64 bits
  // before the shift, so 4096 and above do not overflow.
  uint64_t guest = option_num("memory.standard.ram.size") << 20;
  uint64_t host = option_num("memory.standard.ram.host_size") << 20;
  // The host share never exceeds the guest size: a guest of 512 with a host_size of 2048 gets 512
  // for both.
  physical_memory.setup_memory(guest, host < guest ? host : guest);
  physical_memory.load_rom_image(
      sim_interface->lookup_param_string("memory.standard.rom.path")->getptr(),
      uint32_t(option_num("memory.standard.rom.addr")), ROM_SYSTEM_BIOS);
  physical_memory.load_rom_image(
      sim_interface->lookup_param_string("memory.standard.vgarom.path")->getptr(), 0xC0000,
      ROM_VGA_BIOS);
  char path[32], addr[32];
  // The first pass loads the option ROMs and the second the RAM images, each from slots 1 to 4.
  // The names are built per slot, for instance memory.optrom.1.path, and a slot with an empty path
  // is skipped without looking at its address.
  for (bool rom : {true, false}) {
    for (int n = 1; n <= 4; n++) {
      const char* kind = rom ? "optrom" : "optram";
      std::snprintf(path, sizeof(path), "memory.%s.%d.path", kind, n);
      std::snprintf(addr, sizeof(addr), "memory.%s.%d.addr", kind, n);
      qz_param_string_c* p = sim_interface->lookup_param_string(path);
      if (p->is_empty()) continue;
      if (rom)
        physical_memory.load_rom_image(p->getptr(), uint32_t(option_num(addr)), ROM_OPTION);
      else
        physical_memory.load_ram_image(p->getptr(), uint32_t(option_num(addr)));
    }
  }
}

// The processor's extensions, decoder tables, user MSRs and SMRAM map, and
// its saved state.
void setup_processor() {
  the_cpu.INTR = 0;
  the_cpu.async_event = 1;
  the_cpu.init_isa_extensions();
  init_FetchDecodeTables();
  // Clearing comes before loading, so that the user MSRs come from the file named in cpu.msrs
  // alone.
  clear_user_msrs();
  load_user_msrs(sim_interface->lookup_param_string("cpu.msrs")->getptr());
  init_smram_map();
  the_cpu.init_registers_pattern();
  the_cpu.register_state();
}

}  // namespace

// ---------------------------------------------------------------------- qz_run

int qz_run() {
  // The order matters: LC_ALL covers the numeric category too, so calling it second would undo the
  // C setting. In a locale with a decimal comma, reading 1.5 would then stop at the point.
  std::setlocale(LC_ALL, "");
  // Numbers in configuration and state files always use the C conventions.
  std::setlocale(LC_NUMERIC, "C");
  user_quit = 0;
  qz_create_sim();
  qz_quit_point_t quit_point;
  try {
    sim_interface->set_quit_point(&quit_point);
    if (qz_startup(qz_argc, qz_argv) < 0) {
      // Configuration lines that cannot be applied are a failure.
      sim_interface->set_quit_point(nullptr);
      return 1;
    }
    qz_param_enum_c* ci = sim_interface->lookup_param_enum("general.config_interface");
    const char* name = ci->get_selected();
    ci_callback_t entry = text_config_interface;
#ifdef _WIN32
    if (std::strcmp(name, "win32config") == 0) entry = win32_config_interface;
#else
    // A host without Win32 dialogs serves either name with the console.
    if (std::strcmp(name, "textconfig") != 0)
      general_log->info("the configuration interface '%s' is not available, using the console",
                        name);
#endif
    // The entry is registered under the configured name even when the console serves in its place,
    // because run_config_interface is called with that same name.
    sim_interface->register_config_interface(name, entry, nullptr);
    ci->set_enabled(0);
    sim_interface->run_config_interface(name, 0);
  } catch (const qz_quit_request&) {
  }
  sim_interface->set_quit_point(nullptr);
  if (!user_quit) {
    std::fprintf(stderr,
                 "\nTamvu is exiting. Press ENTER when you're ready to close this window.\n");
    char line[16];
    // End of file on stdin also ends the wait, so a run with closed input does not hang here.
    if (!std::fgets(line, sizeof(line), stdin)) line[0] = 0;
  }
  return sim_interface->get_exit_code();
}

// ----------------------------------------------------------------- qz_startup

void show_usage() {
  std::fprintf(stderr,
               "Usage: tamvu [flags] [tamvurc options]\n"
               "\n"
               "  -n               no configuration file\n"
               "  -f configfile    specify configuration file\n"
               "  -q               quick start (skip configuration interface)\n"
               "  -benchmark n     run tamvu in benchmark mode for millions of emulated ticks\n"
               "  -r path          restore the Tamvu state from path\n"
               "  -log filename    specify Tamvu log file name\n"
               "  --help           display this help and exit\n"
               "\n"
               "For information on Tamvu configuration file arguments, see the\n"
               "tamvurc section in the user documentation.\n");
}

// Handles the leading flags itself, up to the first argument that does not start with a dash, and
// passes the rest to parse_cmdline_options as configuration lines. It returns -1 only when those
// lines cannot be applied. A configuration file that is absent or cannot be read is no failure; it
// changes the start mode instead.
int qz_startup(int argc, char* argv[]) {
  // The log output and the general logger come first, since everything after them may log or
  // panic. The tests for null keep objects that already exist.
  if (!log_output) log_output = new qz_log_output_c(stderr);
  if (!general_log) general_log = new logfunctions();
  for (uint32_t& word : debug_flags) word = 0;
  // Creates the parameters, so it must precede start_mode() and every other lookup below.
  qz_define_options();
#ifndef _WIN32
  general_log->info(
      "this host has no Win32 dialogs or window: the defaults are 'textconfig' and 'nogui'");
#endif
  print_banner();
  start_mode()->set(QZ_RUN_START);

  // No configuration interface answers questions yet: a panic here with the
  // default action "ask" ends the run through fatal.
  bool load_rc = true;
  int arg = 1;
  for (; arg < argc; arg++) {
    const char* a = argv[arg];
    // Guards each argv[++arg] below. A flag that takes a value consumes two arguments, and as the
    // last argument it must not read past the end.
    bool has_value = arg + 1 < argc;
    // The last two tests compare two characters only, so anything that begins with -h counts as a
    // request for help. A new flag starting with those letters would have to be tested before
    // this.
    if (std::strcmp(a, "--help") == 0 || std::strncmp(a, "-h", 2) == 0 ||
        std::strncmp(a, "/?", 2) == 0) {
      show_usage();
      sim_interface->quit(0);
    } else if (std::strcmp(a, "-n") == 0) {
      load_rc = false;
    } else if (std::strcmp(a, "-q") == 0) {
      start_mode()->set(QZ_QUICK_START);
    } else if (std::strcmp(a, "-log") == 0) {
      if (has_value)
        sim_interface->lookup_param_string("log.filename")->set(argv[++arg]);
      else
        general_log->panic("-log must be followed by a filename");
    } else if (std::strcmp(a, "-f") == 0) {
      if (has_value)
        config_file_name = argv[++arg];
      else
        general_log->panic("-f must be followed by a filename");
    } else if (std::strcmp(a, "-qf") == 0) {
      start_mode()->set(QZ_QUICK_START);
      if (has_value)
        config_file_name = argv[++arg];
      else
        general_log->panic("-qf must be followed by a filename");
    } else if (std::strcmp(a, "-benchmark") == 0) {
      start_mode()->set(QZ_QUICK_START);
      // atoi gives 0 for text without a leading number, and qz_setup_hardware adds no benchmark
      // timer for 0.
      if (has_value)
        sim_interface->lookup_param_num("general.benchmark")->set(std::atoi(argv[++arg]));
      else
        general_log->panic("-benchmark must be followed by a number");
    } else if (std::strcmp(a, "-r") == 0) {
      if (!has_value) {
        general_log->panic("-r must be followed by a path");
      } else {
        start_mode()->set(QZ_QUICK_START);
        sim_interface->lookup_param_bool("general.restore")->set(1);
        sim_interface->lookup_param_string("general.restore_path")->set(argv[++arg]);
      }
    } else if (a[0] == '-') {
      show_usage();
      general_log->panic("command line arg '%s' was not understood", a);
    } else {
      // Leaves arg at the first argument that is not a flag; parse_cmdline_options starts from
      // there.
      break;
    }
  }

  // A restored run takes its configuration from the saved state, through restore_config_file in
  // qz_start_simulation. Neither the configuration file nor the remaining arguments are read in
  // that case.
  bool restore = sim_interface->lookup_param_bool("general.restore")->get() != 0;
  if (!restore) {
    bool read = false;
    if (load_rc) {
      if (!config_file_name.empty()) {
        // Windows names use backslashes; POSIX ones slashes.
        size_t cut = config_file_name.find_last_of("\\/");
        // Keeps the separator at the end, so a file name can be appended directly: conf/tamvurc
        // gives conf/, and plain tamvurc gives an empty string.
        config_file_dir = cut == std::string::npos ? "" : config_file_name.substr(0, cut + 1);
      } else {
        config_file_dir.clear();
        // find_config_file hands over an array that the caller must free, and null when it finds
        // nothing; config_file_name then stays empty.
        std::unique_ptr<char[]> found(find_config_file());
        if (found) config_file_name = found.get();
      }
      if (!config_file_name.empty()) read = read_config_file(config_file_name.c_str()) >= 0;
    }
    // Replaces whatever mode the flags chose, so -q has no effect unless a configuration file was
    // read.
    if (!read) start_mode()->set(QZ_LOAD_START);
    // Comes after the file has been read, so that options on the command line override those in
    // it.
    if (parse_cmdline_options(argv, arg, argc) < 0) {
      general_log->panic("There were errors while parsing the command line");
      return -1;
    }
  }
  return 0;
}

// -------------------------------------------------------- qz_start_simulation

int qz_select_display() {
  // A display module that is already installed is kept, whatever the option says.
  if (current_gui) return 1;
  const char* choice = sim_interface->lookup_param_enum("display.display_library")->get_selected();
  general_log->info("installing %s module as the Tamvu GUI", choice);
  if (std::strcmp(choice, "rfb") == 0) {
    // The pointer is dropped on purpose: constructing a module is expected to set current_gui,
    // which the return statement below checks.
    new qz_rfb_gui_c();
#ifdef _WIN32
  } else if (std::strcmp(choice, "win32") == 0) {
    new qz_win32_gui_c();
#endif
  } else {
    if (std::strcmp(choice, "nogui") != 0)
      general_log->info("the display library '%s' is not available, using 'nogui'", choice);
    new qz_nogui_gui_c();
  }
  return current_gui != nullptr;
}

int qz_start_simulation() {
  sim_interface->init_state_root();
  qz_param_bool_c* restore = sim_interface->lookup_param_bool("general.restore");
  // Runs before the display is selected and the processor options are read, because they must come
  // from the restored configuration. If the panic returns, restore is switched off and the machine
  // starts afresh.
  if (restore->get() && !sim_interface->restore_config_file()) {
    general_log->panic("cannot restore configuration");
    restore->set(0);
  }
  if (!qz_select_display()) {
    general_log->panic("no gui module was loaded");
    return 0;
  }
  uint64_t threads = uint64_t(sim_interface->lookup_param_num("cpu.n_processors")->get()) *
                     uint64_t(sim_interface->lookup_param_num("cpu.n_threads")->get()) *
                     uint64_t(sim_interface->lookup_param_num("cpu.n_cores")->get());
  xapic_enabled = sim_interface->lookup_param_bool("cpuid.xapic")->get() != 0;
  apic_id_mask = xapic_enabled ? 255 : 15;
  // The limit is one below the mask: 14 threads with the legacy APIC and 254 with xAPIC. For
  // example, 2 processors with 4 cores of 2 threads make 16, which is too many for the legacy APIC
  // and fine for xAPIC.
  if (threads > apic_id_mask - 1)
    general_log->panic("cpu: too many SMP threads defined, only %u threads supported by %sAPIC",
                       apic_id_mask - 1, xapic_enabled ? "x" : "legacy ");
  qz_setup_hardware();
  if (sim_interface->lookup_param_enum("boot_params.load32bitos.which")->get() != 0)
    load_32bit_os_image();
  // From here on qz_shutdown does its work; before this call it returns early because there is
  // nothing complete to tear down.
  sim_interface->set_init_done(1);
  current_gui->refresh_drive_buttons();
  if (!restore->get()) current_gui->set_status_item(-1, 0, 0);
  qz_param_bool_c* mouse = sim_interface->lookup_param_bool("keyboard_mouse.mouse.enabled");
  // The value stays the same. The call is made for what set() does besides storing it, now that
  // the display and the devices exist.
  mouse->set(mouse->get());
  // run_cpu can return without a stop having been requested, so it is entered again until
  // stop_request is set. The test comes last, so it runs at least once.
  do {
    the_cpu.run_cpu();
  } while (!pc_system.stop_request);
  qz_shutdown();
  return 0;
}

// Builds the machine in dependency order: time base and log, memory, processor, devices, then the
// registration of their state. Reset and restore come after all of these, since they act on the
// finished machine.
void qz_setup_hardware() {
  qz_param_bool_c* restore = sim_interface->lookup_param_bool("general.restore");
  if (start_mode()->get() == QZ_QUICK_START) apply_default_log_actions();
  pc_system.start(uint32_t(sim_interface->lookup_param_num("cpu.ips")->get()));
  qz_param_string_c* log_file = sim_interface->lookup_param_string("log.filename");
  // A name that starts with a dash opens no file, and logging stays on the output that is already
  // in use.
  if (log_file->getptr()[0] != '-') log_output->open_log(log_file->getptr());
  log_output->set_log_prefix(sim_interface->lookup_param_string("log.prefix")->getptr());
  int64_t benchmark = sim_interface->lookup_param_num("general.benchmark")->get();
  // The option counts millions of ticks, so 5 makes the timer expire after 5000000 ticks.
  if (benchmark != 0)
    pc_system.add_timer_ticks(&pc_system, qz_pc_system_c::benchmark_expired,
                              uint64_t(benchmark) * 1000000u, false, true, "benchmark.timer");
  setup_memory_and_firmware();
  setup_processor();
  device_hub.init_devices();
  pc_system.register_pc_state();
  device_hub.register_devices_state();
  if (restore->get() && !sim_interface->restore_log_actions()) {
    general_log->panic("cannot restore log options");
    restore->set(0);
  }
  // The reset must come before the restore: the saved state then overwrites the reset values,
  // whereas the reverse order would wipe out what was restored.
  pc_system.reset(RESET_HARDWARE);
  if (restore->get()) {
    if (sim_interface->restore_machine_state()) {
      the_cpu.after_restore();
      device_hub.devices_after_restore();
    } else {
      general_log->panic("cannot restore hardware state");
      restore->set(0);
    }
  }
  host::install_interrupt_handler();
}

// ---------------------------------------------------------------- qz_shutdown

int qz_shutdown() {
  // Makes a repeated call harmless: the first one sets the flag to 0 at its end, so a second
  // returns 1 without releasing anything again.
  if (sim_interface->get_init_done() <= 0) return 1;
  sim_interface->switch_display_mode(DISP_MODE_CONFIG);
  // Guest memory goes before the devices are closed, so the exit code of a device cannot count on
  // it.
  physical_memory.release_memory();
  pc_system.set_timer_count(2);
  device_hub.exit_devices();
  if (current_gui) {
    current_gui->clear_status_items();
    current_gui->exit();
  }
  host::restore_interrupt_handler();
  sim_interface->set_init_done(0);
  return 0;
}

// Signals on threads other than the simulation thread are ignored, so the panic is raised only
// where is_sim_thread() agrees.
void qz_on_signal(int signum) {
  if (!sim_interface->is_sim_thread()) return;
  general_log->panic("SIGNAL %u caught", unsigned(signum));
}

void qz_poll_interrupt_signal() {
  // A result of 0 means that no signal is waiting.
  if (int sig = host::take_interrupt_signal()) qz_on_signal(sig);
}

void qz_poll_frontend() {
  sim_interface->periodic_tick();
  // The stop request is tested after periodic_tick, so a stop raised during that call already
  // keeps the display from being polled.
  if (!pc_system.stop_request && current_gui) current_gui->poll_events();
  // The interrupt-signal handler only records the signal; act on it here.
  qz_poll_interrupt_signal();
}
