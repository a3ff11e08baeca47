// Temporary: the options start-up needs, until the whole tree is defined.
#include "framework/options.h"

#include "framework/siminterface.h"

void qz_define_options() {
  static const char* config_interfaces[] = {"win32config", "textconfig", nullptr};
  static const char* start_modes[] = {"quick", "load", "edit", "run", nullptr};
  static const char* display_libraries[] = {"win32", "rfb", "nogui", nullptr};
  qz_list_c* general = new qz_list_c(param_root, "general", 11);
  new qz_param_enum_c(general, "config_interface", "Configuration interface",
                      "Select configuration interface", config_interfaces, 1, 0);
  new qz_param_enum_c(general, "start_mode", "Tamvu start types", "Tamvu start types",
                      start_modes, 203, 200);
  new qz_param_bool_c(general, "restore", "Restore Tamvu session", "Restore Tamvu session", 0);
  new qz_param_string_c(general, "restore_path", "Path to data for restore",
                        "Path to data for restore", "", 512);
  new qz_param_num_c(general, "benchmark", "benchmark mode", "set benchmark mode", 0,
                     4294967295, 0);
  qz_list_c* cpu = new qz_list_c(param_root, "cpu", "CPU Options", 8);
  new qz_param_num_c(cpu, "n_processors", "", "", 1, 1, 1);
  new qz_param_num_c(cpu, "n_cores", "", "", 1, 1, 1);
  new qz_param_num_c(cpu, "n_threads", "", "", 1, 1, 1);
  new qz_param_num_c(cpu, "ips", "", "", 200000, 4294967295, 4000000);
  qz_list_c* cpuid = new qz_list_c(param_root, "cpuid", "CPUID Options", 13);
  new qz_param_bool_c(cpuid, "xapic", "", "", 1);
  qz_list_c* display = new qz_list_c(param_root, "display", "", 7);
  new qz_param_enum_c(display, "display_library", "", "", display_libraries, 2, 0);
  qz_list_c* km = new qz_list_c(param_root, "keyboard_mouse", "", 6);
  qz_list_c* mouse = new qz_list_c(km, "mouse", 6);
  new qz_param_bool_c(mouse, "enabled", "", "", 0);
  qz_list_c* log = new qz_list_c(param_root, "log", "", 6);
  new qz_param_filename_c(log, "filename", "", "", "-");
  new qz_param_string_c(log, "prefix", "", "", "%t%e%d", 51);
  new qz_param_filename_c(log, "debugger_filename", "", "", "-");
}

void qz_reset_option_tree() {}
