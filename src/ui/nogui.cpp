#include "ui/nogui.h"

qz_nogui_gui_c::qz_nogui_gui_c() { set_prefix("NGUI"); }

void qz_nogui_gui_c::exit() { debug("nogui exit"); }
