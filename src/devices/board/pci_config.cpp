/*
 * Builds and accesses configuration images one byte at a time, so registers are little-endian
 * whatever the host's byte order.
 */
#include "devices/board/pci_config.h"

void pci_conf_set_identity(uint8_t* pci_conf, uint16_t vendor, uint16_t device, uint8_t revision,
                           uint32_t class_code, uint8_t header_type) {
  pci_conf_put(pci_conf, 0x00, vendor, 2);
  pci_conf_put(pci_conf, 0x02, device, 2);
  pci_conf[0x08] = revision;
  pci_conf_put(pci_conf, 0x09, class_code, 3);
  pci_conf[0x0E] = header_type;
}

uint32_t pci_conf_read(const uint8_t* pci_conf, uint8_t address, unsigned len) {
  uint32_t value = 0;
  for (unsigned i = 0; i < len && i < 4; i++) {
    // The sum is wider than 8 bits and does not wrap to register 0: a 4-byte read at 0xFE returns
    // 0xFFFF in its upper half.
    uint8_t byte = address + i < PCI_CONF_SIZE ? pci_conf[address + i] : 0xFF;
    value |= uint32_t(byte) << (8 * i);
  }
  return value;
}

void pci_conf_put(uint8_t* pci_conf, uint8_t address, uint32_t value, unsigned len) {
  pci_conf_write_bytes(address, value, len, [&](uint8_t a, uint8_t byte) { pci_conf[a] = byte; });
}
