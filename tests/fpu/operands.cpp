#include "operands.h"

#include <cstdlib>

uint64_t sweep_seed() {
  const char* text = std::getenv("TAMVU_FPU_SEED");
  return text ? std::strtoull(text, nullptr, 0) : 0x5EEDF00Dull;
}
