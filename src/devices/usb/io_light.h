// The status-bar light of a USB host controller: lit by every transfer with
// data (in the write colour for OUT) and switched off by a one-shot timer
// after five quiet periods of 5 ms.
#pragma once

#include "framework/pc_system.h"

class usb_io_light_c {
 public:
  // Adds the status item and, once, the timer.
  void init(const char* item, const char* timer_name);
  void light(bool write);

 private:
  static void timer_handler(void* owner);

  int status_item = -1;
  int timer = TIMER_NONE;
  int countdown = 0;
};
