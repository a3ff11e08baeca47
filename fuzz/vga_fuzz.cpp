// The VGA adapter under any sequence of register writes and video memory
// writes, each run ending in refreshes: no access outside video memory,
// the tile grid or the front-end's frame, whatever the registers say.
#include <cstddef>
#include <cstdint>

#include "devices/display/vga.h"
#include "framework/devices.h"
#include "framework/logging.h"
#include "framework/siminterface.h"
#include "framework/pc_system.h"
#include "support/sim_env.h"
#include "ui/nogui.h"

namespace {

// Keeps a frame of the guest's size and depth, as the window front-end
// does, so every pixel converter of the adapter meets the refresh.
class sized_gui_c : public qz_nogui_gui_c {
 public:
  void dimension_update(unsigned w, unsigned h, unsigned, unsigned, unsigned bpp) override {
    guest_width = uint16_t(w);
    guest_height = uint16_t(h);
    frame_bpp = uint8_t(bpp);
  }
};

qz_vga_c* start() {
  reset_option_tree_for_test();
  new sized_gui_c();
  qz_vga_c* vga = new qz_vga_c();
  device_hub.dev_vga = vga;
  vga->init();
  vga->reset(0);
  pc_system.tickn(1000);  // past the first frame's retrace
  return vga;
}

const uint16_t ports[] = {0x3C0, 0x3C2, 0x3C3, 0x3C4, 0x3C5, 0x3C6, 0x3C7, 0x3C8,
                          0x3C9, 0x3CE, 0x3CF, 0x3D4, 0x3D5, 0x3DA, 0x1CE, 0x1CF};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  start_quiet_sim();
  return 0;
}

// Records of four bytes: kind, then three bytes of operands.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static qz_vga_c* vga = start();
  for (size_t i = 0; i + 4 <= size; i += 4) {
    const uint8_t* r = data + i;
    uint32_t operand = r[1] | (uint32_t(r[2]) << 8) | (uint32_t(r[3]) << 16);
    switch (r[0] & 7) {
      case 0: device_hub.outp(ports[r[1] & 15], r[2], 1); break;
      case 1: device_hub.outp(ports[r[1] & 15], r[2] | (uint32_t(r[3]) << 8), 2); break;
      case 2: vga->mem_write(0xA0000 + (operand & 0x1FFFF), r[3]); break;
      case 3: vga->mem_read(0xA0000 + (operand & 0x1FFFF)); break;
      case 4: {
        // Linear frame buffer, or the window taking the access whole.
        uint8_t bytes[4] = {r[1], r[2], r[3], r[1]};
        uint32_t addr = (r[1] & 1) ? 0xA0000 + ((operand >> 1) & 0xFFFC)
                                   : qz_vga_c::VBE_LFB_DEFAULT + (operand << 3);
        qz_vga_c::vga_mem_write_handler(addr, 4, bytes, vga);
        qz_vga_c::vga_mem_read_handler(addr, 4, bytes, vga);
        break;
      }
      case 5: device_hub.inp(ports[r[1] & 15], (r[2] & 1) ? 2 : 1); break;
      default: vga->update(); break;
    }
  }
  vga->redraw_area(0, 0, 2560, 1600);
  vga->update();
  return 0;
}
