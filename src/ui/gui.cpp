#include "ui/gui.h"

qz_gui_c* current_gui = nullptr;

qz_gui_c::qz_gui_c() : status_count(0) {
  set_prefix("GUI");
  current_gui = this;
}

qz_gui_c::~qz_gui_c() {
  if (current_gui == this) current_gui = nullptr;
}

void qz_gui_c::set_status_item(int, int, int) {}
void qz_gui_c::set_screen_mode(int) {}
void qz_gui_c::begin_tone(float) {}
void qz_gui_c::end_tone() {}

// The header bar's drive buttons come with the display front-ends.
void qz_gui_c::refresh_drive_buttons() {}
