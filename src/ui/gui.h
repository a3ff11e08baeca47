// The display front-end interface: the one object that shows the machine.
#pragma once

#include "framework/logging.h"

class qz_gui_c : public logfunctions {
 public:
  qz_gui_c();
  virtual ~qz_gui_c();

  virtual void poll_events() = 0;
  virtual void exit() = 0;
  virtual void set_status_item(int index, int active, int write);
  virtual void set_screen_mode(int mode);
  // The speaker's tones; the front-ends that play none leave them empty.
  virtual void begin_tone(float frequency);
  virtual void end_tone();

  void refresh_drive_buttons();
  int get_status_count() const { return status_count; }
  void clear_status_items() { status_count = 0; }

 protected:
  int status_count;
};

extern qz_gui_c* current_gui;
