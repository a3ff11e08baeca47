// The PCI VGA function (1234:1111): gives the VGA adapter's "vbe"
// personality a PCI identity, moves its linear frame buffer through BAR0,
// and offers the VGA BIOS image through a read-only expansion-ROM BAR at
// configuration offset 0x30, where PCI firmware looks for it.
#pragma once

#include <cstdint>

#include "devices/board/pci_rom.h"
#include "framework/devmodel.h"

class qz_pcivga_c : public qz_devmodel_c, public qz_pci_device_stub_c {
 public:
  qz_pcivga_c();
  ~qz_pcivga_c() override;

  void init() override;
  void reset(unsigned type) override;
  void register_state() override;
  void after_restore() override;

  uint32_t pci_read_handler(uint8_t address, unsigned len) override;
  void pci_write_handler(uint8_t address, uint32_t value, unsigned len) override;

  uint8_t pci_conf[256];
  uint32_t pci_base_address;  // BAR0, 0 = not mapped
  qz_pci_rom_c rom;           // the VGA BIOS image
};

extern qz_pcivga_c* the_pcivga;
