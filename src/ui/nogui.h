// The no-display front-end: the machine runs without showing its screen.
#pragma once

#include "ui/gui.h"

class qz_nogui_gui_c : public qz_gui_c {
 public:
  qz_nogui_gui_c();
  void poll_events() override {}
  void exit() override;
};
