// The configuration space that every PCI function keeps: a 256-byte image,
// read and written little-endian (byte i of a value belongs to register
// address + i). An access that runs past register 0xFF, such as a 4-byte
// access at port 0xCFF, is clipped here: the missing bytes read 0xFF and
// writes to them are dropped, so no image is touched beyond its end.
#pragma once

#include <cstdint>

constexpr unsigned PCI_CONF_SIZE = 256;

// Vendor and device at 0x00-0x03, revision at 0x08, the class code
// (base class, subclass, programming interface) at 0x09-0x0B, header type
// at 0x0E.
void pci_conf_set_identity(uint8_t* pci_conf, uint16_t vendor, uint16_t device, uint8_t revision,
                           uint32_t class_code, uint8_t header_type);

uint32_t pci_conf_read(const uint8_t* pci_conf, uint8_t address, unsigned len);
// Stores len bytes of value as they stand, for a function's own registers.
void pci_conf_put(uint8_t* pci_conf, uint8_t address, uint32_t value, unsigned len);

// Functions without BARs ignore every write that starts in the BAR area.
inline bool pci_conf_in_bar_area(uint8_t address) { return address >= 0x10 && address <= 0x33; }

// Hands each byte of a configuration write that lies inside the image to
// write_byte(address, byte), low byte first.
template <class F>
void pci_conf_write_bytes(uint8_t address, uint32_t value, unsigned len, F&& write_byte) {
  unsigned end = address + len < PCI_CONF_SIZE ? address + len : PCI_CONF_SIZE;
  for (unsigned a = address; a < end; a++)
    write_byte(uint8_t(a), uint8_t(value >> (8 * (a - address))));
}

// The low byte of the I/O BAR of a block of size ports (a power of two of
// at least 4) as the function stores it: bit 0 (I/O space) set, the
// address bits inside the block cleared.
inline uint8_t pci_io_bar_low_byte(uint8_t value, unsigned size) {
  return uint8_t((value & ~(size - 1)) | 1);
}
