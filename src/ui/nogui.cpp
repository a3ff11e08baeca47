#include "ui/nogui.h"

#include "framework/siminterface.h"

void qz_nogui_gui_c::open_frontend(int, char**, unsigned, unsigned, unsigned) {
  set_prefix("NGUI");
  // Read for the configuration's sake; nothing to show it on.
  if (qz_param_bool_c* p = sim_interface->lookup_param_bool("display.private_colormap")) p->get();
}
