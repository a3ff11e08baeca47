/*
 * Loads an option ROM image from a file and keeps at most one memory handler registered for it,
 * where the guest places it. load sets the image and its decoded size; write_bar stores the
 * guest's address and calls map, which compares the wanted address with rom_address and moves the
 * handler when they differ. Because load leaves the ROM unmapped, map or write_bar must run
 * afterwards before it can be read.
 */
#include "devices/board/pci_rom.h"

#include <cstdio>

#include "devices/board/pci_config.h"
#include "framework/logging.h"
#include "framework/memory.h"

namespace {
constexpr uint32_t MAX_SIZE = 0x100000;
}

qz_pci_rom_c::~qz_pci_rom_c() { unmap(); }

void qz_pci_rom_c::load(const char* path, const char* what, logfunctions* log) {
  // Comes before rom_size changes, since the range to remove is computed from it.
  unmap();
  rom.clear();
  rom_size = 0;
  if (!path || !*path) return;
  std::FILE* f = std::fopen(path, "rb");
  if (!f) {
    log->error("cannot read the %s '%s' for the expansion ROM", what, path);
    return;
  }
  uint8_t buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof(buffer), f)) > 0 && rom.size() <= MAX_SIZE)
    rom.insert(rom.end(), buffer, buffer + n);
  std::fclose(f);
  if (rom.empty() || rom.size() > MAX_SIZE) {
    log->error("%s '%s' is empty or larger than 1 MB: no expansion ROM", what, path);
    rom.clear();
    return;
  }
  // A 5000-byte image doubles 2048 to 4096 and then to 8192.
  rom_size = 2048;
  while (rom_size < rom.size()) rom_size <<= 1;
}

bool qz_pci_rom_c::write_bar(uint8_t* pci_conf, uint8_t address, uint32_t value, unsigned len) {
  if (address < BAR || address >= BAR + 4) return false;
  pci_conf_write_bytes(address, value, len, [&](uint8_t a, uint8_t b) {
    // A 4-byte write at 0x32 would otherwise spill into 0x34 and 0x35.
    if (a < BAR + 4) pci_conf[a] = b;
  });
  // Address bits above the size, bits 1-10 zero, bit 0 the enable; without
  // an image the BAR reads 0 (no ROM).
  uint32_t bar = pci_conf_read(pci_conf, BAR, 4);
  // Writing 0xFFFFFFFF for an 8 KB ROM leaves 0xFFFFE001, from which the guest can derive the
  // size.
  bar = rom_size ? ((bar & ~(rom_size - 1)) | (bar & 1)) : 0;
  pci_conf_put(pci_conf, BAR, bar, 4);
  map(pci_conf);
  return true;
}

void qz_pci_rom_c::map(const uint8_t* pci_conf) {
  uint32_t bar = pci_conf_read(pci_conf, BAR, 4);
  uint32_t wanted = (rom_size && (bar & 1) && (pci_conf[0x04] & 0x02)) ? bar & ~0x7FFu : 0;
  if (wanted == rom_address) return;
  unmap();
  rom_address = wanted;
  if (rom_address)
    physical_memory.add_memory_handler(this, read_handler, write_handler, rom_address,
                                       rom_address + rom_size - 1);
}

void qz_pci_rom_c::unmap() {
  if (rom_address)
    physical_memory.remove_memory_handler(read_handler, write_handler, rom_address,
                                          rom_address + rom_size - 1);
  rom_address = 0;
}

bool qz_pci_rom_c::read_handler(uint32_t addr, unsigned len, void* data, void* param) {
  qz_pci_rom_c* r = static_cast<qz_pci_rom_c*>(param);
  uint8_t* out = static_cast<uint8_t*>(data);
  for (unsigned i = 0; i < len; i++) {
    uint32_t o = addr + i - r->rom_address;
    // The padding between the image's end and the decoded size reads 0xFF.
    out[i] = o < r->rom.size() ? r->rom[o] : 0xFF;
  }
  return true;
}

bool qz_pci_rom_c::write_handler(uint32_t, unsigned, void*, void*) { return true; }
