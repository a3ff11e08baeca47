/*
 * Lowers IRQ 13 when the guest writes to port 0xF0, whatever the value, and again on reset. init()
 * claims the line, but nothing here raises it.
 */
#include "devices/board/extfpuirq.h"

#include "framework/devices.h"

namespace {

qz_devmodel_c* create_extfpuirq() { return new qz_extfpuirq_c(); }
const device_factory_registration registration(DEV_EXTFPUIRQ, create_extfpuirq);

}  // namespace

qz_extfpuirq_c::qz_extfpuirq_c() { set_prefix("EFIRQ"); }

void qz_extfpuirq_c::init() {
  device_hub.add_io_write_handler(this, write_handler, 0xF0, "External FPU IRQ", 1);
  device_hub.claim_irq(13, "External FPU IRQ");
}

void qz_extfpuirq_c::reset(unsigned) {
  // A machine without interrupt controllers has no line to lower.
  if (device_hub.dev_pic != &device_hub.pic_stub) device_hub.dev_pic->lower_irq(13);
}

void qz_extfpuirq_c::write_handler(void*, uint32_t, uint32_t, unsigned) {
  device_hub.dev_pic->lower_irq(13);
}
