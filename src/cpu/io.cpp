// Port I/O through the device hub's port tables.
#include "cpu/cpu.h"
#include "framework/devices.h"

// Ports are always open in real mode and up to IOPL; the task-state bitmap
// comes with protection.
static void check_io(uint16_t port, unsigned len) {
  qz_cpu_c& c = the_cpu;
  if (c.cpu_mode == QZ_MODE_IA32_REAL) return;
  if (c.cpu_mode == QZ_MODE_IA32_PROTECTED && CPL() <= ((c.EFLAGS >> 12) & 3)) return;
  c.logger.panic("allow_io: I/O permission bitmap for port 0x%04x/%u not implemented", port, len);
  exception(13, 0);
}

static void IN_AL_Ib(const decoded_instr_t* i) {
  uint16_t port = uint16_t(i->imm & 0xFF);
  check_io(port, 1);
  set_reg8(0, uint8_t(device_hub.inp(port, 1)));
}
static void IN_AL_DX(const decoded_instr_t*) {
  uint16_t port = get_reg16(REG_EDX);
  check_io(port, 1);
  set_reg8(0, uint8_t(device_hub.inp(port, 1)));
}
static void OUT_Ib_AL(const decoded_instr_t* i) {
  uint16_t port = uint16_t(i->imm & 0xFF);
  check_io(port, 1);
  device_hub.outp(port, get_reg8(0), 1);
}
static void OUT_DX_AL(const decoded_instr_t*) {
  uint16_t port = get_reg16(REG_EDX);
  check_io(port, 1);
  device_hub.outp(port, get_reg8(0), 1);
}

static const handler_registration_t io_handlers[] = {
    {HI_IN_AL_Ib, IN_AL_Ib, 0},
    {HI_IN_AL_DX, IN_AL_DX, 0},
    {HI_OUT_Ib_AL, OUT_Ib_AL, 0},
    {HI_OUT_DX_AL, OUT_DX_AL, 0},
};
QZ_REGISTER_HANDLERS(io_handlers);
