// The read-only expansion ROM of a PCI display function: the configured
// VGA BIOS image behind the ROM BAR at configuration offset 0x30, where PCI
// firmware looks for it. The BAR sizes as the smallest power of two that
// holds the image; bits 1-10 read 0 and bit 0 enables decoding, which also
// needs the memory space bit of the command register.
#pragma once

#include <cstdint>
#include <vector>

class logfunctions;

class qz_expansion_rom_c {
 public:
  static constexpr uint8_t ROM_BAR = 0x30;

  ~qz_expansion_rom_c();

  // Reads the image that memory.standard.vgarom.path names; errors go to
  // log and leave no ROM (the BAR then reads 0).
  void load(logfunctions* log);
  static bool is_bar(uint8_t address) { return address >= ROM_BAR && address < ROM_BAR + 4; }
  // A configuration write that starts in the ROM BAR.
  void write_bar(uint8_t* pci_conf, uint8_t address, uint32_t value, unsigned len);
  // Decodes the ROM where the image's BAR and command register say.
  void map(const uint8_t* pci_conf);
  void unmap();

  uint32_t address = 0;  // where the ROM decodes, 0 = nowhere
  uint32_t size = 0;     // a power of two, 0 without an image
  std::vector<uint8_t> image;

 private:
  static bool read_handler(uint32_t addr, unsigned len, void* data, void* param);
  static bool write_handler(uint32_t addr, unsigned len, void* data, void* param);
};
