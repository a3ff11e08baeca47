/*
 * Seed lookup and x87 text form; base 0 lets a 0x seed from a failure message replay.
 */
#include "operands.h"

#include <cstdio>
#include <cstdlib>

uint64_t sweep_seed() {
  const char* text = std::getenv("TAMVU_FPU_SEED");
  return text ? std::strtoull(text, nullptr, 0) : 0x5EEDF00Dull;
}

std::string hex80(fx80_t a) {
  char text[32];
  std::snprintf(text, sizeof text, "%04X:%016llX", a.exp, (unsigned long long)a.fraction);
  return text;
}
