#include "devices/display/pcivga.h"

#include <cstdio>
#include <cstring>

#include "devices/board/pci_config.h"
#include "framework/devices.h"
#include "framework/memory.h"
#include "framework/siminterface.h"
#include "framework/state_list.h"

qz_pcivga_c* the_pcivga = nullptr;

namespace {

qz_devmodel_c* create_pcivga() { return new qz_pcivga_c(); }
const device_factory_registration registration(DEV_PCIVGA, create_pcivga);

constexpr uint8_t ROM_BAR = 0x30;
constexpr uint32_t ROM_MAX_SIZE = 0x100000;

}  // namespace

qz_pcivga_c::qz_pcivga_c() : pci_conf(), pci_base_address(0), rom_address(0), rom_size(0) {
  set_prefix("PCIVGA");
  the_pcivga = this;
}

qz_pcivga_c::~qz_pcivga_c() {
  if (rom_address)
    physical_memory.remove_memory_handler(rom_read_handler, rom_write_handler, rom_address,
                                          rom_address + rom_size - 1);
  if (the_pcivga == this) the_pcivga = nullptr;
}

// The configured VGA BIOS image; the ROM BAR is as large as the smallest
// power of two that holds it.
void qz_pcivga_c::load_rom() {
  rom.clear();
  rom_size = 0;
  const char* path = sim_interface->lookup_param_string("memory.standard.vgarom.path")->getptr();
  if (!path || !*path) return;
  std::FILE* f = std::fopen(path, "rb");
  if (!f) {
    error("cannot read the VGA BIOS image '%s' for the expansion ROM", path);
    return;
  }
  uint8_t buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof(buffer), f)) > 0 && rom.size() <= ROM_MAX_SIZE)
    rom.insert(rom.end(), buffer, buffer + n);
  std::fclose(f);
  if (rom.empty() || rom.size() > ROM_MAX_SIZE) {
    error("VGA BIOS image '%s' is empty or larger than 1 MB: no expansion ROM", path);
    rom.clear();
    return;
  }
  rom_size = 2048;
  while (rom_size < rom.size()) rom_size <<= 1;
}

void qz_pcivga_c::init() {
  uint8_t devfunc = 0;
  device_hub.dev_pci_bridge->register_pci_handlers(this, &devfunc, "pcivga",
                                                   "Experimental PCI VGA");
  std::memset(pci_conf, 0, sizeof(pci_conf));
  pci_conf_set_identity(pci_conf, 0x1234, 0x1111, 0, 0x030000, 0);
  pci_conf[0x10] = 0x08;
  pci_base_address = 0;
  load_rom();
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
  map_rom();
}

uint32_t qz_pcivga_c::pci_read_handler(uint8_t address, unsigned len) {
  if (len == 0) return 0;
  return pci_conf_read(pci_conf, address, len);
}

// The ROM decodes at its address only while its enable bit and the memory
// space bit of the command register are set.
void qz_pcivga_c::map_rom() {
  uint32_t bar = pci_conf_read(pci_conf, ROM_BAR, 4);
  uint32_t wanted = (rom_size && (bar & 1) && (pci_conf[0x04] & 0x02)) ? bar & ~0x7FFu : 0;
  if (wanted == rom_address) return;
  if (rom_address)
    physical_memory.remove_memory_handler(rom_read_handler, rom_write_handler, rom_address,
                                          rom_address + rom_size - 1);
  rom_address = wanted;
  if (rom_address)
    physical_memory.add_memory_handler(this, rom_read_handler, rom_write_handler, rom_address,
                                       rom_address + rom_size - 1);
}

void qz_pcivga_c::pci_write_handler(uint8_t address, uint32_t value, unsigned len) {
  if (len == 0) return;
  if (address >= ROM_BAR && address < ROM_BAR + 4) {
    // The expansion ROM BAR: address bits above the size, bits 1-10 zero,
    // bit 0 the enable.
    pci_conf_write_bytes(address, value, len, [&](uint8_t a, uint8_t b) {
      if (a < ROM_BAR + 4) pci_conf[a] = b;
    });
    uint32_t bar = pci_conf_read(pci_conf, ROM_BAR, 4);
    bar = rom_size ? ((bar & ~(rom_size - 1)) | (bar & 1)) : 0;
    pci_conf_put(pci_conf, ROM_BAR, bar, 4);
    map_rom();
    return;
  }
  if (address >= 0x14 && address <= 0x33) return;
  bool bar_changed = false;
  pci_conf_write_bytes(address, value, len, [&](uint8_t a, uint8_t b) {
    if (a == 0x04 || a == 0x06) return;
    if (a == 0x10) b = uint8_t((b & 0xF0) | (pci_conf[0x10] & 0x0F));
    if (a >= 0x10 && a <= 0x13 && pci_conf[a] != b) bar_changed = true;
    pci_conf[a] = b;
  });
  if (bar_changed) device_hub.dev_vga->set_lfb_pci_base(&pci_base_address, &pci_conf[0x10]);
}

bool qz_pcivga_c::rom_read_handler(uint32_t addr, unsigned len, void* data, void* param) {
  qz_pcivga_c* f = static_cast<qz_pcivga_c*>(param);
  uint8_t* out = static_cast<uint8_t*>(data);
  for (unsigned i = 0; i < len; i++) {
    uint32_t o = addr + i - f->rom_address;
    out[i] = o < f->rom.size() ? f->rom[o] : 0xFF;
  }
  return true;
}

bool qz_pcivga_c::rom_write_handler(uint32_t, unsigned, void*, void*) { return true; }
