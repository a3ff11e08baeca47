// Fuzzes the CD-ROM drive's packet commands as a guest drives them through
// the ports: the input is a list of steps (a PACKET command with its byte
// count and 12 bytes, data-port reads of any width, register writes, media
// changes), run against a small ISO image. No step may read or write
// outside the drive's buffers.
#include <cstddef>
#include <cstdint>
#include <string>

#include "devices/storage/hard_drive.h"
#include "framework/devices.h"
#include "framework/logging.h"
#include "framework/param.h"
#include "framework/pc_system.h"
#include "framework/siminterface.h"
#include "framework/startup.h"
#include "support/sim_env.h"

namespace {

void set_number(const char* path, int64_t value) { sim_interface->lookup_param_num(path)->set(value); }

qz_hard_drive_c* start_drive(const std::string& iso) {
  reset_option_tree_for_test();
  sim_interface->init_state_root();
  set_number("ata.0.resources.enabled", 1);
  set_number("ata.0.master.present", 1);
  set_number("ata.0.master.type", 1);
  sim_interface->lookup_param_string("ata.0.master.path")->set(iso.c_str());
  set_number("ata.0.master.status", 1);
  set_all_log_actions(LOGLEV_PANIC, ACT_REPORT);
  qz_hard_drive_c* hd = new qz_hard_drive_c();
  hd->init();
  hd->reset(RESET_HARDWARE);
  return hd;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  start_quiet_sim();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static temp_dir dir;
  static qz_hard_drive_c* hd = [] {
    std::string iso = dir.file("disc.iso");
    std::string image;
    for (int b = 0; b < 24; b++) image += std::string(2048, char(b));
    write_file(iso, image);
    return start_drive(iso);
  }();
  hd->reset(RESET_HARDWARE);
  size_t i = 0;
  auto next = [&]() -> uint8_t { return i < size ? data[i++] : 0; };
  while (i < size) {
    uint8_t op = next();
    switch (op & 3) {
      case 0: {  // PACKET with a byte count and its bytes
        hd->virt_write_handler(0x1F6, 0xA0, 1);
        hd->virt_write_handler(0x1F1, op >> 7, 1);
        hd->virt_write_handler(0x1F4, next(), 1);
        hd->virt_write_handler(0x1F5, next(), 1);
        hd->virt_write_handler(0x1F7, 0xA0, 1);
        for (int w = 0; w < 6; w++) hd->virt_write_handler(0x1F0, next() | next() << 8, 2);
        break;
      }
      case 1: {  // up to 4096 data-port reads of 1, 2 or 4 bytes
        unsigned width = (op >> 2 & 3) == 0 ? 2 : op >> 2 & 3;
        if (width == 3) width = 4;
        unsigned count = unsigned(next()) << 4 | (op >> 4);
        for (unsigned n = 0; n < count; n++) hd->virt_read_handler(0x1F0, width);
        break;
      }
      case 2:  // a register write
        hd->virt_write_handler(0x1F0 + (op >> 2 & 7), next(), 1);
        break;
      case 3:  // the medium in or out
        hd->set_cd_media_status(0, op >> 2 & 1);
        break;
    }
  }
  return 0;
}
