// Joystick 0 through the Windows multimedia interface.
#include <windows.h>

#include <mmsystem.h>

#include "host/joystick.h"

namespace host {

bool read_joystick(joystick_state* state) {
  JOYINFO info;
  if (joyGetPos(JOYSTICKID1, &info) != JOYERR_NOERROR) return false;
  state->x = info.wXpos;
  state->y = info.wYpos;
  state->buttons = info.wButtons & (JOY_BUTTON1 | JOY_BUTTON2);
  return true;
}

}  // namespace host
