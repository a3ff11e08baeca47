// Protected-mode far transfers. Descriptor checks, call gates and task
// gates come with protection; until then such a transfer is refused.
#include "cpu/far_xfer.h"

#include "cpu/cpu.h"

[[noreturn]] static void far_transfer_not_implemented(const char* what) {
  the_cpu.logger.panic("%s: not implemented", what);
  exception(13, 0);
}

void jump_protected(uint16_t, uint32_t) { far_transfer_not_implemented("jump_protected"); }
void call_protected(unsigned, uint16_t, uint32_t) { far_transfer_not_implemented("call_protected"); }
void return_protected(unsigned, uint16_t) { far_transfer_not_implemented("return_protected"); }
