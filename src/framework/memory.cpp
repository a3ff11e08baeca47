#include "framework/memory.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "framework/pc_system.h"

uint32_t page_write_stamps[1u << 20];
static void no_code_pages(uint32_t) {}
void (*invalidate_code_page_hook)(uint32_t paddr) = no_code_pages;

qz_memory_c::qz_memory_c() : len(0), ram(nullptr), rom(nullptr), bogus(nullptr) {
  set_prefix("MEM0");
  for (uint32_t& s : page_write_stamps) s = 0x7FFFFFFE;
}

qz_memory_c::~qz_memory_c() { release_memory(); }

void qz_memory_c::setup_memory(uint64_t guest, uint64_t) {
  release_memory();
  len = guest;
  ram = static_cast<uint8_t*>(std::calloc(guest + 0x201000, 1));
  rom = ram + guest;
  bogus = rom + 0x200000;
  std::memset(rom, 0xFF, 0x201000);
}

void qz_memory_c::release_memory() {
  std::free(ram);
  ram = rom = bogus = nullptr;
  len = 0;
}

uint8_t* qz_memory_c::address(uint32_t a, bool write) {
  a &= pc_system.a20_mask;
  if (!ram) return nullptr;
  if (a >= 0xFFE00000u) return write ? nullptr : rom + (a & 0x1FFFFF);
  if (a >= 0xE0000 && a < 0x100000) return write ? nullptr : rom + 0x100000 + (a & 0xFFFFF);
  if (a >= 0xA0000 && a < 0xE0000) return nullptr;
  if (a >= len) return write ? nullptr : bogus + (a & 0xFFF);
  return ram + a;
}

uint8_t* qz_memory_c::getHostMemAddr(int kind, qz_cpu_c*, uint32_t addr) {
  return address(addr, kind == MEM_WRITE);
}

void qz_memory_c::readPhysicalPage(qz_cpu_c*, uint32_t addr, unsigned length, void* data) {
  uint8_t* d = static_cast<uint8_t*>(data);
  for (unsigned n = 0; n < length; n++) {
    uint8_t* p = address(addr + n, false);
    d[n] = p ? *p : 0xFF;
  }
}

void qz_memory_c::writePhysicalPage(qz_cpu_c*, uint32_t addr, unsigned length, const void* data) {
  note_ram_write(addr & pc_system.a20_mask);
  const uint8_t* s = static_cast<const uint8_t*>(data);
  for (unsigned n = 0; n < length; n++)
    if (uint8_t* p = address(addr + n, true)) *p = s[n];
}

void qz_memory_c::load_rom_image(const char* path, uint32_t address, int) {
  std::FILE* f = std::fopen(path, "rb");
  if (!f) {
    panic("ROM: couldn't open ROM image file '%s'.", path);
    return;
  }
  std::fseek(f, 0, SEEK_END);
  long size = std::ftell(f);
  std::fseek(f, 0, SEEK_SET);
  if (size <= 0 || size > 0x200000) {
    panic("ROM: ROM image too large");
    std::fclose(f);
    return;
  }
  if (address == 0) address = uint32_t(0x100000000ull - uint64_t(size));
  if (std::fread(rom + (address & 0x1FFFFF), 1, size_t(size), f) != size_t(size))
    panic("ROM: read failed on BIOS image: '%s'", path);
  std::fclose(f);
}
