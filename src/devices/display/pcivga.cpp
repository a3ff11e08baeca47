/*
 * Gives the VGA adapter a PCI configuration space: reads come straight from pci_conf, while writes
 * are offered to the ROM object first and then filtered byte by byte. A write that alters BAR0 is
 * handed to dev_vga, which moves the frame buffer. After a restore both mappings are made again
 * from the restored bytes.
 */
#include "devices/display/pcivga.h"

#include <cstring>

#include "devices/board/pci_config.h"
#include "framework/devices.h"
#include "framework/siminterface.h"
#include "framework/state_list.h"

qz_pcivga_c* the_pcivga = nullptr;

namespace {

qz_devmodel_c* create_pcivga() { return new qz_pcivga_c(); }
const device_factory_registration registration(DEV_PCIVGA, create_pcivga);

}  // namespace

qz_pcivga_c::qz_pcivga_c() : pci_conf(), pci_base_address(0) {
  set_prefix("PCIVGA");
  the_pcivga = this;
}

qz_pcivga_c::~qz_pcivga_c() {
  if (the_pcivga == this) the_pcivga = nullptr;
}

void qz_pcivga_c::init() {
  uint8_t devfunc = 0;
  device_hub.dev_pci_bridge->register_pci_handlers(this, &devfunc, "pcivga",
                                                   "Experimental PCI VGA");
  std::memset(pci_conf, 0, sizeof(pci_conf));
  pci_conf_set_identity(pci_conf, 0x1234, 0x1111, 0, 0x030000, 0);
  // Bit 3 marks BAR0 as prefetchable memory; the other low bits stay 0 for a 32-bit memory BAR.
  pci_conf[0x10] = 0x08;
  pci_base_address = 0;
  rom.load(sim_interface->lookup_param_string("memory.standard.vgarom.path")->getptr(),
           "VGA BIOS image", this);
}

void qz_pcivga_c::reset(unsigned) {
  pci_conf_put(pci_conf, 0x04, 0x0003, 2);
  pci_conf_put(pci_conf, 0x06, 0x0200, 2);
}

void qz_pcivga_c::register_state() {
  qz_state_list_c list("pcivga", "PCI VGA Adapter State");
  device_hub.register_pci_config_state(list.get(), pci_conf);
}

void qz_pcivga_c::after_restore() {
  device_hub.dev_vga->set_lfb_pci_base(&pci_base_address, &pci_conf[0x10]);
  rom.map(pci_conf);
}

uint32_t qz_pcivga_c::pci_read_handler(uint8_t address, unsigned len) {
  if (len == 0) return 0;
  return pci_conf_read(pci_conf, address, len);
}

void qz_pcivga_c::pci_write_handler(uint8_t address, uint32_t value, unsigned len) {
  if (len == 0) return;
  if (rom.write_bar(pci_conf, address, value, len)) return;
  if (address >= 0x14 && address <= 0x33) return;
  bool bar_changed = false;
  pci_conf_write_bytes(address, value, len, [&](uint8_t a, uint8_t b) {
    // The low command byte keeps the 0x03 that reset stored, so I/O and memory decoding stay on.
    if (a == 0x04 || a == 0x06) return;
    // The BAR's low four bits are read-only flags: a sizing write of 0xFF is stored as 0xF8.
    if (a == 0x10) b = uint8_t((b & 0xF0) | (pci_conf[0x10] & 0x0F));
    if (a >= 0x10 && a <= 0x13 && pci_conf[a] != b) bar_changed = true;
    pci_conf[a] = b;
  });
  if (bar_changed) device_hub.dev_vga->set_lfb_pci_base(&pci_base_address, &pci_conf[0x10]);
}
