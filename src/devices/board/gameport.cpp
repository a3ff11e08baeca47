/*
 * Times the two axes of a joystick without any timer callback. A write to one of the ports sets
 * the low four bits and notes the time; a later read works out from the stick's position how long
 * each axis bit should stay up and clears it if that time has passed. The guest measures the
 * position by polling until the bits drop.
 */
#include "devices/board/gameport.h"

#include "framework/devices.h"
#include "framework/param.h"
#include "framework/pc_system.h"
#include "framework/siminterface.h"

qz_gameport_c* the_gameport = nullptr;

namespace {

qz_devmodel_c* create_gameport() { return new qz_gameport_c(); }
const device_factory_registration registration(DEV_GAMEPORT, create_gameport);

}  // namespace

qz_gameport_c::qz_gameport_c(joystick_reader_t reader)
    : port(0xF0),
      delay_x(0),
      delay_y(0),
      timer_x(false),
      timer_y(false),
      write_usec(0),
      reader(reader),
      joystick_present(false) {
  set_prefix("GAME");
  the_gameport = this;
}

qz_gameport_c::~qz_gameport_c() {
  if (the_gameport == this) the_gameport = nullptr;
}

void qz_gameport_c::init() {
  for (uint32_t p = 0x200; p <= 0x207; p++) {
    device_hub.add_io_read_handler(this, read, p, "Gameport", 1);
    device_hub.add_io_write_handler(this, write, p, "Gameport", 1);
  }
  port = 0xF0;
  delay_x = delay_y = 0;
  timer_x = timer_y = false;
  write_usec = 0;
  host::joystick_state state;
  // Asked once here: if no stick answers, read() returns the port byte unchanged, and after a
  // write the axis bits stay set.
  joystick_present = reader(&state);
}

void qz_gameport_c::register_state() {
  qz_list_c* list = new qz_list_c(sim_interface->get_state_root(), "gameport", "Gameport State", 6);
  (new qz_shadow_num_c(list, "port", &port, 16))->set_format("0x%02x");
  new qz_shadow_num_c(list, "delay_x", &delay_x);
  new qz_shadow_num_c(list, "delay_y", &delay_y);
  new qz_shadow_bool_c(list, "timer_x", &timer_x);
  new qz_shadow_bool_c(list, "timer_y", &timer_y);
  new qz_shadow_num_c(list, "write_usec", &write_usec);
}

uint32_t qz_gameport_c::read(void* owner, uint32_t, unsigned) {
  qz_gameport_c* self = static_cast<qz_gameport_c*>(owner);
  if (!self->joystick_present) return self->port;
  host::joystick_state state;
  // When the reader fails, the last known buttons and delays stay in force.
  if (self->reader(&state)) {
    // A button clears its bit while pressed.
    self->port = uint8_t((self->port & ~0x30) | (state.buttons & 1 ? 0 : 0x10) |
                         (state.buttons & 2 ? 0 : 0x20));
    // A farther position holds the bit longer: x = 6000 gives 6000 / 60 + 25 = 125 microseconds.
    self->delay_x = uint16_t(state.x / 60 + 25);
    self->delay_y = uint16_t(state.y / 60 + 25);
  }
  uint64_t now = pc_system.now_usec();
  // Expiry is noticed on a read. The flag then goes off, so the delay is not tested again until
  // the next write.
  if (self->timer_x && now - self->write_usec >= self->delay_x) {
    self->port &= ~0x01;
    self->timer_x = false;
  }
  if (self->timer_y && now - self->write_usec >= self->delay_y) {
    self->port &= ~0x02;
    self->timer_y = false;
  }
  return self->port;
}

void qz_gameport_c::write(void* owner, uint32_t, uint32_t, unsigned) {
  qz_gameport_c* self = static_cast<qz_gameport_c*>(owner);
  // The value written does not matter; a write during a measurement starts both axes afresh.
  self->port |= 0x0F;
  self->write_usec = pc_system.now_usec();
  self->timer_x = self->timer_y = true;
}
