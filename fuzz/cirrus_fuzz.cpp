// The Cirrus SVGA under random register programs: port and memory-mapped
// register writes, window and linear frame buffer writes, each input ending
// in a blit, CPU-fed bytes and a refresh of the whole screen. Nothing may
// reach outside video memory, the tile grid or the front-end's frame,
// whatever the pitches, sizes, addresses and modes say.
#include <cstddef>
#include <cstdint>

#include "devices/display/cirrus.h"
#include "framework/devices.h"
#include "framework/logging.h"
#include "framework/pc_system.h"
#include "framework/siminterface.h"
#include "support/sim_env.h"
#include "ui/nogui.h"

namespace {

constexpr uint32_t LFB = 0xE0000000, MMIO = 0xE2000000;

qz_svga_cirrus_c* start() {
  reset_option_tree_for_test();
  sim_interface->lookup_param_string("display.vga_extension")->set("cirrus");
  new qz_nogui_gui_c();
  qz_svga_cirrus_c* svga = new qz_svga_cirrus_c();
  device_hub.dev_vga = svga;
  svga->init();
  pc_system.tickn(1000);  // past the first frame's retrace
  return svga;
}

const uint16_t ports[] = {0x3C0, 0x3C2, 0x3C4, 0x3C5, 0x3C6, 0x3C7, 0x3C8, 0x3C9,
                          0x3CE, 0x3CF, 0x3D4, 0x3D5, 0x3DA, 0x3B4, 0x3B5, 0x3CC};

void word(uint16_t port, uint8_t index, uint8_t value) {
  device_hub.outp(port, uint32_t(value) << 8 | index, 2);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  start_quiet_sim();
  return 0;
}

// The first byte picks the bus (bit 0: the PCI windows); then records of
// four bytes: kind, then three bytes of operands.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static qz_svga_cirrus_c* svga = start();
  if (size < 1) return 0;
  svga->reset(0);
  svga->is_pci = data[0] & 1;
  svga->lfb_bar_base = svga->is_pci ? LFB : 0;
  svga->mmio_bar_base = svga->is_pci ? MMIO : 0;
  word(0x3C4, 0x06, 0x12);  // unlocked, as every driver starts
  for (size_t i = 1; i + 4 <= size; i += 4) {
    const uint8_t* r = data + i;
    uint32_t operand = r[1] | (uint32_t(r[2]) << 8) | (uint32_t(r[3]) << 16);
    switch (r[0] & 15) {
      case 0: device_hub.outp(ports[r[1] & 15], r[2], 1); break;
      case 1: word(0x3C4, r[1], r[2]); break;
      case 2:
      case 3: word(0x3CE, r[1] & 0x3F, r[2]); break;
      case 4: word(0x3D4, r[1] & 0x3F, r[2]); break;
      case 5: svga->mem_write(0xA0000 + (operand & 0xFFFF), r[3]); break;
      case 6: svga->mem_write(0xB8000 + r[1], r[2]); break;
      case 7: svga->mem_write(LFB + (operand << 2), r[3]); break;
      case 8: svga->mem_write(MMIO + (operand & 0xFFF), r[3]); break;
      case 9: svga->mem_read(0xA0000 + (operand & 0x1FFFF)); break;
      case 10: svga->mem_read(LFB + (operand << 2)); break;
      case 11:
        word(0x3CE, 0x31, 0x00);
        word(0x3CE, 0x31, 0x02);
        break;
      case 12:
        for (unsigned n = 0; n < (r[1] | 1u) * 16; n++) svga->mem_write(0xA0000 + n, r[2]);
        break;
      case 13: device_hub.inp(ports[r[1] & 15], 1); break;
      default: svga->trigger_timer(svga); break;
    }
  }
  word(0x3CE, 0x31, 0x00);
  word(0x3CE, 0x31, 0x02);
  for (unsigned n = 0; n < 4096; n++) svga->mem_write(0xA0000 + (n & 0x7FFF), uint8_t(n));
  svga->redraw_area(0, 0, 2560, 1600);
  svga->trigger_timer(svga);
  word(0x3CE, 0x31, 0x04);
  word(0x3CE, 0x31, 0x00);
  return 0;
}
