// POSIX hosts have no joystick for the game port.
#include "host/joystick.h"

namespace host {

bool read_joystick(joystick_state*) { return false; }

}  // namespace host
