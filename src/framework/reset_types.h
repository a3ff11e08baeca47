// The two kinds of reset of the processor and the devices: port 0x92 bit 0
// and the keyboard controller's reset line reset softly; power-on and the
// hardware reset reset hard.
#pragma once

enum { RESET_SOFTWARE = 10, RESET_HARDWARE = 11 };
