// Fuzzes both USB host controllers with schedules a guest built: the input
// is copied into guest memory where the UHCI frame list and the OHCI HCCA,
// control and bulk lists point, and each controller runs a few frames over
// it with a hub, mouse, keypad, disk and printer on its ports. No schedule
// may crash the controllers or keep a frame from ending.
#include <cstddef>
#include <cstdint>
#include <string>

#include "devices/board/pci.h"
#include "devices/board/pci2isa.h"
#include "devices/usb/ohci.h"
#include "devices/usb/uhci.h"
#include "framework/devices.h"
#include "framework/logging.h"
#include "framework/memory.h"
#include "framework/param.h"
#include "framework/pc_system.h"
#include "framework/siminterface.h"
#include "framework/startup.h"
#include "support/sim_env.h"

namespace {

constexpr uint16_t UHCI_IO = 0xC000;
constexpr uint32_t OHCI_BAR = 0xF0000000;
constexpr uint32_t GUEST = 0x100000;  // where the input lands

void set_text(const char* path, const char* value) {
  sim_interface->lookup_param_string(path)->set(value);
}

void conf_write(uint8_t devfunc, uint8_t reg, uint32_t value) {
  device_hub.outp(0xCF8, 0x80000000u | uint32_t(devfunc) << 8 | reg, 4);
  device_hub.outp(0xCFC, value, 4);
}

void ohci_reg(unsigned offset, uint32_t v) {
  physical_memory.writePhysicalPage(OHCI_BAR + offset, 4, &v);
}

struct machine_t {
  qz_usb_uhci_c* uhci;
  qz_usb_ohci_c* ohci;
};

machine_t start(const std::string& disk, const std::string& printer) {
  reset_option_tree_for_test();
  sim_interface->init_state_root();
  set_all_log_actions(LOGLEV_PANIC, ACT_IGNORE);
  set_all_log_actions(LOGLEV_ERROR, ACT_IGNORE);
  sim_interface->lookup_param_bool("pci.i440fx_support")->set(1);
  set_text("pci.slot.1", "usb_ohci");
  set_text("ports.usb.uhci.port1", "hub");
  set_text("ports.usb.uhci.port2", ("disk:" + disk).c_str());
  set_text("ports.usb.ohci.port1", "keypad");
  set_text("ports.usb.ohci.port2", ("printer:" + printer).c_str());
  pc_system.start(4000000);
  physical_memory.setup_memory(16u << 20, 16u << 20);
  auto* bridge = new qz_pci_bridge_c();
  auto* piix3 = new qz_piix3_c();
  device_hub.dev_pci_bridge = bridge;
  device_hub.dev_pci2isa = piix3;
  bridge->init();
  piix3->init();
  bridge->reset(RESET_HARDWARE);
  piix3->reset(RESET_HARDWARE);
  machine_t m{new qz_usb_uhci_c(), new qz_usb_ohci_c()};
  m.uhci->init();
  m.ohci->init();
  m.uhci->register_state();
  m.ohci->register_state();
  conf_write(0x0A, 0x20, UHCI_IO);
  conf_write(0x10, 0x10, OHCI_BAR);
  return m;
}

uint32_t word(const uint8_t* data, size_t size, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; i++) v |= uint32_t(at + i < size ? data[at + i] : 0) << (8 * i);
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  start_quiet_sim();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static temp_dir dir;
  static machine_t m = [] {
    write_file(dir.file("disk.img"), std::string(64 * 512, '\x5A'));
    return start(dir.file("disk.img"), dir.file("print.out"));
  }();
  m.uhci->reset(RESET_HARDWARE);
  m.ohci->reset(RESET_HARDWARE);
  conf_write(0x0A, 0x20, UHCI_IO);
  conf_write(0x10, 0x10, OHCI_BAR);
  // The input is guest memory from GUEST on; pointers in it reach anywhere.
  std::vector<uint8_t> zero(65536, 0);
  physical_memory.dma_write_block(GUEST, 65536, zero.data());
  if (size) physical_memory.dma_write_block(GUEST, uint32_t(size < 65536 ? size : 65536), data);

  // UHCI: both ports reset and enabled, the frame list at the input.
  for (unsigned port : {0x10u, 0x12u}) {
    device_hub.outp(uint16_t(UHCI_IO + port), 0x200, 2);
    device_hub.outp(uint16_t(UHCI_IO + port), 0x004, 2);
  }
  device_hub.outp(UHCI_IO + 0x08, GUEST, 4);
  device_hub.outp(UHCI_IO + 0x06, word(data, size, 0) & 0x3FF, 2);
  device_hub.outp(UHCI_IO + 0x04, 0x0F, 2);
  device_hub.outp(UHCI_IO + 0x00, 0x01, 2);
  // OHCI: powered and reset ports, the HCCA and both lists in the input.
  for (unsigned port : {0x54u, 0x58u}) {
    ohci_reg(port, 0x100);
    ohci_reg(port, 0x10);
  }
  ohci_reg(0x18, GUEST + 0x1000);
  ohci_reg(0x20, GUEST + (word(data, size, 4) & 0xFFF0));
  ohci_reg(0x28, GUEST + (word(data, size, 8) & 0xFFF0));
  ohci_reg(0x08, 6);
  ohci_reg(0x10, 0x7F);
  ohci_reg(0x04, 0x80 | 0x3C);
  for (int frame = 0; frame < 8; frame++) {
    qz_usb_uhci_c::frame_timer(m.uhci);
    qz_usb_ohci_c::frame_timer(m.ohci);
  }
  return 0;
}
