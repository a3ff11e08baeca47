// A tone on the host's loudspeaker.
#pragma once

#include <cstdint>

namespace host {

// Plays frequency hertz for duration_ms milliseconds and returns when the
// tone has ended. Hosts without a loudspeaker return at once.
void beep(uint32_t frequency, uint32_t duration_ms);

}  // namespace host
