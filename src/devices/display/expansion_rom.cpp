/*
 * Loads a ROM image from disk and shows it to the guest at the address in its PCI base register.
 * Writes to that register are masked to the ROM's size, then map() compares the wanted address
 * with the current one and moves the memory handler if they differ. An address of zero means
 * unmapped. The handler's range is computed from size, so load() must run while nothing is mapped.
 */
#include "devices/display/expansion_rom.h"

#include <cstdio>

#include "devices/board/pci_config.h"
#include "framework/logging.h"
#include "framework/memory.h"
#include "framework/siminterface.h"

namespace {
constexpr uint32_t ROM_MAX_SIZE = 0x100000;
}

// The registered handlers hold a pointer to this object, so they must go before it does.
qz_expansion_rom_c::~qz_expansion_rom_c() { unmap(); }

void qz_expansion_rom_c::load(logfunctions* log) {
  image.clear();
  size = 0;
  const char* path = sim_interface->lookup_param_string("memory.standard.vgarom.path")->getptr();
  if (!path || !*path) return;
  std::FILE* f = std::fopen(path, "rb");
  if (!f) {
    log->error("cannot read the VGA BIOS image '%s' for the expansion ROM", path);
    return;
  }
  uint8_t buffer[4096];
  size_t n;
  // Reading stops soon after the limit is passed, which is enough for the check below to reject
  // the file.
  while ((n = std::fread(buffer, 1, sizeof(buffer), f)) > 0 && image.size() <= ROM_MAX_SIZE)
    image.insert(image.end(), buffer, buffer + n);
  std::fclose(f);
  if (image.empty() || image.size() > ROM_MAX_SIZE) {
    log->error("VGA BIOS image '%s' is empty or larger than 1 MB: no expansion ROM", path);
    image.clear();
    return;
  }
  // Rounds up to a power of two, as the BAR mask needs: 40000 bytes give 65536.
  size = 2048;
  while (size < image.size()) size <<= 1;
}

void qz_expansion_rom_c::write_bar(uint8_t* pci_conf, uint8_t address, uint32_t value,
                                   unsigned len) {
  pci_conf_write_bytes(address, value, len, [&](uint8_t a, uint8_t b) {
    if (is_bar(a)) pci_conf[a] = b;
  });
  uint32_t bar = pci_conf_read(pci_conf, ROM_BAR, 4);
  // Address bits below the size read as zero, which tells firmware the size: with 64 KB, writing
  // 0xFFFFFFFF reads back 0xFFFF0001. Bit 0 is the enable bit.
  bar = size ? ((bar & ~(size - 1)) | (bar & 1)) : 0;
  pci_conf_put(pci_conf, ROM_BAR, bar, 4);
  map(pci_conf);
}

void qz_expansion_rom_c::unmap() {
  if (address)
    physical_memory.remove_memory_handler(read_handler, write_handler, address,
                                          address + size - 1);
  address = 0;
}

void qz_expansion_rom_c::map(const uint8_t* pci_conf) {
  uint32_t bar = pci_conf_read(pci_conf, ROM_BAR, 4);
  // Mapping needs an image, the ROM's enable bit and memory decode in the command register.
  uint32_t wanted = (size && (bar & 1) && (pci_conf[0x04] & 0x02)) ? bar & ~0x7FFu : 0;
  if (wanted == address) return;
  unmap();
  address = wanted;
  if (address)
    physical_memory.add_memory_handler(this, read_handler, write_handler, address,
                                       address + size - 1);
}

bool qz_expansion_rom_c::read_handler(uint32_t addr, unsigned len, void* data, void* param) {
  qz_expansion_rom_c* rom = static_cast<qz_expansion_rom_c*>(param);
  uint8_t* out = static_cast<uint8_t*>(data);
  for (unsigned i = 0; i < len; i++) {
    uint32_t o = addr + i - rom->address;
    // The padding between the end of the image and the rounded size reads as 0xFF.
    out[i] = o < rom->image.size() ? rom->image[o] : 0xFF;
  }
  return true;
}

bool qz_expansion_rom_c::write_handler(uint32_t, unsigned, void*, void*) { return true; }
