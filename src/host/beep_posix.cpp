#include "host/beep.h"

namespace host {

// The console bell has neither pitch nor length: tones stay silent here.
void beep(uint32_t, uint32_t) {}

}  // namespace host
