// System management mode: the map of the save area, filled at set-up.
#include "cpu/cpu.h"

uint32_t smram_map[56];

void init_smram_map() {
  static const uint8_t slots[56] = {
      65, 64, 11, 10, 9,  8,  7,  6,  5,  4,  3,  2,  12, 13, 0,  1,  58, 63, 63,
      63, 14, 38, 39, 40, 15, 31, 32, 33, 41, 42, 34, 35, 21, 28, 29, 30, 20, 25,
      26, 27, 19, 22, 23, 24, 18, 50, 51, 52, 17, 47, 48, 49, 16, 44, 45, 46};
  for (unsigned n = 0; n < 56; n++) {
    smram_map[n] = slots[n];
    if (smram_map[n] > 127) the_cpu.logger.panic("smram map[%d] = %d", n, smram_map[n]);
  }
}

// Entering SMM belongs with RSM and the save area.
void enter_smm() { the_cpu.logger.panic("enter_smm: system management mode not implemented"); }
