// Stand-in for the console menus until they exist: every start goes straight
// into the simulation, as a quick start does.
#include "ui/textconfig.h"

#include "framework/siminterface.h"
#include "framework/startup.h"

int textconfig_interface(void*, int mode) {
  if (mode != 0) return 0;
  qz_param_enum_c* start_mode = sim_interface->lookup_param_enum("general.start_mode");
  if (start_mode && start_mode->get() != QZ_QUICK_START)
    general_log->info("the configuration menus are not available yet: starting the simulation");
  sim_interface->start_simulation(qz_argc, qz_argv);
  sim_interface->quit(1);
  return 0;
}
