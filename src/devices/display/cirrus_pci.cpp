// The PCI function of the Cirrus SVGA (1013:00B8): the configuration
// image, BAR0 (32 MB, the first 4 MB decode the linear frame buffer), BAR1
// (4 KB of memory-mapped registers) and the expansion ROM that holds the
// VGA BIOS for PCI firmware.
#include <cstring>

#include "devices/board/pci_config.h"
#include "devices/display/cirrus.h"
#include "framework/devices.h"
#include "framework/siminterface.h"

void qz_svga_cirrus_c::cirrus_pci_init() {
  uint8_t devfunc = 0;
  device_hub.dev_pci_bridge->register_pci_handlers(this, &devfunc, "cirrus", "SVGA Cirrus PCI");
  std::memset(pci_conf, 0, sizeof(pci_conf));
  pci_conf_set_identity(pci_conf, 0x1013, 0x00B8, 0, 0x030000, 0);
  // Sets the I/O and memory decode bits of the command register, so both are enabled from the
  // start.
  pci_conf_put(pci_conf, 0x04, 0x0003, 2);
  // The low nibble marks BAR0 as prefetchable 32-bit memory; guest writes cannot change it.
  pci_conf[0x10] = 0x08;
  // A base of zero means unmapped: decode() and plain_linear() test for it before comparing
  // addresses.
  lfb_bar_base = mmio_bar_base = 0;
  rom.load(sim_interface->lookup_param_string("memory.standard.vgarom.path")->getptr(),
           "VGA BIOS image", this);
}

uint32_t qz_svga_cirrus_c::pci_read_handler(uint8_t address, unsigned len) {
  if (len == 0) return 0;
  return pci_conf_read(pci_conf, address, len);
}

// Registers both BARs and the ROM again from the current contents of pci_conf. The two BARs share
// their handlers, and decode() tells them apart by address.
void qz_svga_cirrus_c::map_bars() {
  device_hub.dev_pci_bridge->pci_set_base_mem(this, cirrus_mem_read_handler,
                                              cirrus_mem_write_handler, &lfb_bar_base,
                                              &pci_conf[0x10], LFB_BAR_SIZE);
  device_hub.dev_pci_bridge->pci_set_base_mem(this, cirrus_mem_read_handler,
                                              cirrus_mem_write_handler, &mmio_bar_base,
                                              &pci_conf[0x14], MMIO_BAR_SIZE);
  rom.map(pci_conf);
}

void qz_svga_cirrus_c::pci_write_handler(uint8_t address, uint32_t value, unsigned len) {
  if (len == 0) return;
  if (rom.write_bar(pci_conf, address, value, len)) return;
  if (address >= 0x18 && address <= 0x33) return;
  bool bar0_changed = false, bar1_changed = false, command_changed = false;
  // Each byte is filtered by its own register's rules, and a return skips that byte only. The
  // mappings are updated after the last byte, so a base is not mapped half written.
  pci_conf_write_bytes(address, value, len, [&](uint8_t a, uint8_t b) {
    switch (a) {
      case 0x00: case 0x01: case 0x02: case 0x03: case 0x05:
      case 0x08: case 0x09: case 0x0A: case 0x0B: case 0x0E: case 0x0F:
        return;
      case 0x04:
        // Only the I/O and memory enable bits can be written; the others keep their value.
        b = uint8_t((pci_conf[a] & ~0x03) | (b & 0x03));
        command_changed = b != pci_conf[a];
        break;
      case 0x06:
      case 0x07:
        // Status bits are cleared by writing one: 0x80 written over 0x80 leaves 0, and writing 0
        // changes nothing.
        b = uint8_t(pci_conf[a] & ~b);
        break;
      case 0x10:
      case 0x14:
        // The low nibble holds the read-only type bits, so writing 0xFF to BAR0's first byte
        // stores 0xF8.
        b = uint8_t((b & 0xF0) | (pci_conf[a] & 0x0F));
        break;
      default: break;
    }
    // The comparison needs the old byte, so it comes before the store.
    if (a >= 0x10 && a <= 0x13 && pci_conf[a] != b) bar0_changed = true;
    if (a >= 0x14 && a <= 0x17 && pci_conf[a] != b) bar1_changed = true;
    pci_conf[a] = b;
  });
  if (bar0_changed)
    device_hub.dev_pci_bridge->pci_set_base_mem(this, cirrus_mem_read_handler,
                                                cirrus_mem_write_handler, &lfb_bar_base,
                                                &pci_conf[0x10], LFB_BAR_SIZE);
  if (bar1_changed)
    device_hub.dev_pci_bridge->pci_set_base_mem(this, cirrus_mem_read_handler,
                                                cirrus_mem_write_handler, &mmio_bar_base,
                                                &pci_conf[0x14], MMIO_BAR_SIZE);
  // The ROM is visible only while memory decode is on, so a changed command byte can map or unmap
  // it.
  if (command_changed) rom.map(pci_conf);
}
