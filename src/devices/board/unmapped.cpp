#include "devices/board/unmapped.h"

#include <cstdio>
#include <cstring>

#include "framework/devices.h"
#include "framework/siminterface.h"
#include "framework/startup.h"

namespace {

qz_devmodel_c* create_unmapped() { return new qz_unmapped_c(); }
const device_factory_registration registration(DEV_UNMAPPED, create_unmapped);

const char SHUTDOWN_WORD[] = "Shutdown";

}  // namespace

qz_unmapped_c::qz_unmapped_c() : port_e9_hack(false), shutdown_state(0) { set_prefix("UNMP"); }

void qz_unmapped_c::init() {
  device_hub.set_default_io_read_handler(read_handler, this, "Unmapped", 7);
  device_hub.set_default_io_write_handler(write_handler, this, "Unmapped", 7);
  shutdown_state = 0;
  port_e9_hack = sim_interface->lookup_param_bool("misc.port_e9_hack")->get() != 0;
}

uint32_t qz_unmapped_c::read_handler(void* owner, uint32_t port, unsigned len) {
  const qz_unmapped_c* self = static_cast<qz_unmapped_c*>(owner);
  if (port == 0xE9 && self->port_e9_hack) return 0xE9;
  if (port >= 0x2E0 && port <= 0x2EF) return 0;
  // SeaBIOS's own ACPI tables place a general-purpose event block at
  // 0xAFE0 and PCI hot-plug registers at 0xAE00 that this board does not
  // have. All ones there would read as every event pending and every slot
  // ejected, and Linux would remove the chipset's PCI functions (its disk
  // controller among them): no event and no change read as 0.
  if ((port >= 0xAFE0 && port <= 0xAFE3) || (port >= 0xAE00 && port <= 0xAE0F)) return 0;
  return all_ones(len);
}

void qz_unmapped_c::write_handler(void* owner, uint32_t port, uint32_t value, unsigned) {
  qz_unmapped_c* self = static_cast<qz_unmapped_c*>(owner);
  if (port == 0xE9) {
    if (self->port_e9_hack) {
      std::fputc(int(value & 0xFF), stdout);
      std::fflush(stdout);
    }
  } else if (port == 0x8900) {
    const char c = char(value & 0xFF);
    const char* letter = c ? std::strchr(SHUTDOWN_WORD, c) : nullptr;
    if (!letter) {
      self->shutdown_state = 0;
      return;
    }
    unsigned position = unsigned(letter - SHUTDOWN_WORD) + 1;
    if (position == self->shutdown_state + 1u) self->shutdown_state = uint8_t(position);
    if (self->shutdown_state == 8) {
      self->set_action(LOGLEV_PANIC, ACT_FATAL);
      user_quit = 1;
      self->panic("Shutdown port: shutdown requested");
    }
  }
}
