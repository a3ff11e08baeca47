/*
 * Drives a status-bar light that a transfer switches on and a chain of one-shot timer runs
 * switches off again.
 */
#include "devices/usb/io_light.h"

#include "ui/gui.h"

namespace {
constexpr uint32_t PERIOD_USEC = 5000;
constexpr int PERIODS = 5;
}  // namespace

void usb_io_light_c::init(const char* item, const char* timer_name) {
  status_item = current_gui ? current_gui->add_status_item(item) : -1;
  if (timer == TIMER_NONE)
    timer = pc_system.add_timer_ticks(this, timer_handler,
                                      uint64_t(pc_system.ticks_per_usec * PERIOD_USEC), false,
                                      false, timer_name);
  countdown = 0;
}

void usb_io_light_c::light(bool write) {
  // The item is updated only when the light was off, so the colour of the first transfer stays
  // until it goes dark.
  if (countdown == 0 && status_item >= 0 && current_gui)
    current_gui->set_status_item(status_item, 1, write ? 1 : 0);
  // Each transfer restarts the full count of five periods, 25 ms in total.
  countdown = PERIODS;
  pc_system.arm_timer_usec(timer, PERIOD_USEC, false);
}

void usb_io_light_c::timer_handler(void* owner) {
  usb_io_light_c* self = static_cast<usb_io_light_c*>(owner);
  if (self->countdown > 0 && --self->countdown == 0) {
    if (self->status_item >= 0 && current_gui) current_gui->set_status_item(self->status_item, 0, 0);
    return;
  }
  if (self->countdown > 0) pc_system.arm_timer_usec(self->timer, PERIOD_USEC, false);
}
