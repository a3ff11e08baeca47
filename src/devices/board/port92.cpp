/*
 * Connects guest reads and writes of port 0x92 to the A20 gate and the processor reset; the gate's
 * state lives in pc_system, so the device keeps none itself.
 */
#include "devices/board/port92.h"

#include "cpu/signals.h"
#include "framework/devices.h"
#include "framework/pc_system.h"

namespace {

qz_devmodel_c* create_port92() { return new qz_port92_c(); }
const device_factory_registration registration(DEV_PORT92, create_port92);

const char PORT_NAME[] = "Port 92h System Control";

}  // namespace

qz_port92_c::qz_port92_c() { set_prefix("P92"); }

void qz_port92_c::init() {
  device_hub.add_io_read_handler(this, read_handler, 0x92, PORT_NAME, 1);
  device_hub.add_io_write_handler(this, write_handler, 0x92, PORT_NAME, 1);
}

uint32_t qz_port92_c::read_handler(void*, uint32_t, unsigned) {
  return pc_system.enable_a20 ? 0x02 : 0x00;
}

void qz_port92_c::write_handler(void*, uint32_t, uint32_t value, unsigned) {
  pc_system.set_a20((value & 0x02) != 0);
  if (value & 0x01) {
    // Opened whatever bit 1 says: the reset address has bit 20 set.
    pc_system.set_a20(true);
    cpu_reset(RESET_SOFTWARE);
  }
}
