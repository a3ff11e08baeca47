// The expansion ROM of a PCI function: an image from a file offered
// read-only through the ROM BAR at configuration offset 0x30, where PCI
// firmware finds the option ROMs it runs. The BAR is as large as the
// smallest power of two (at least 2 KB) that holds the image; the ROM
// decodes at its address only while the BAR's enable bit and the memory
// space bit of the command register are both set.
#pragma once

#include <cstdint>
#include <vector>

class logfunctions;

class qz_pci_rom_c {
 public:
  static constexpr uint8_t BAR = 0x30;

  ~qz_pci_rom_c();

  // Reads the image at path (none when the path is empty); an unreadable,
  // empty or oversized file is an error line on log and leaves no ROM.
  // what names the image in those lines.
  void load(const char* path, const char* what, logfunctions* log);
  // A configuration write that touches 0x30-0x33: stores the address bits
  // above the size and the enable bit, then maps the ROM. Returns false
  // (nothing done) for writes that start elsewhere.
  bool write_bar(uint8_t* pci_conf, uint8_t address, uint32_t value, unsigned len);
  // Follows the BAR and the command register (after their change or a
  // restore).
  void map(const uint8_t* pci_conf);

  uint32_t size() const { return rom_size; }
  uint32_t address() const { return rom_address; }

 private:
  static bool read_handler(uint32_t addr, unsigned len, void* data, void* param);
  static bool write_handler(uint32_t addr, unsigned len, void* data, void* param);
  void unmap();

  std::vector<uint8_t> rom;
  uint32_t rom_size = 0;     // a power of two, 0 without an image
  uint32_t rom_address = 0;  // where the ROM decodes, 0 = nowhere
};
