// The host's joystick 0: two axes and the buttons. Hosts without joystick
// support report none.
#pragma once

#include <cstdint>

namespace host {

struct joystick_state {
  uint32_t x, y;     // 0-65535
  uint32_t buttons;  // bit 0 button 1, bit 1 button 2
};

// False when there is no joystick or it could not be read.
bool read_joystick(joystick_state* state);

}  // namespace host
