/*
 * Hands the tone to Beep, which returns once it has ended.
 */
#include "host/beep.h"

#include <windows.h>

namespace host {

void beep(uint32_t frequency, uint32_t duration_ms) { Beep(frequency, duration_ms); }

}  // namespace host
