// Stand-in for guest physical memory until it exists: RAM, the system BIOS
// at the top of the address space and at 0xE0000-0xFFFFF, and the write
// stamps of decoded code.
#pragma once

#include <cstdint>

#include "framework/logging.h"

class qz_cpu_c;

enum { MEM_READ = 0, MEM_WRITE = 1, MEM_EXECUTE = 2 };
enum { ROM_SYSTEM_BIOS = 0, ROM_VGA_BIOS = 1, ROM_OPTION = 2 };

// One stamp per 4 KB page: bit 31 decoded code was built from the page,
// bits 0-30 its version. Every store into guest RAM runs note_ram_write.
extern uint32_t page_write_stamps[1u << 20];
extern void (*invalidate_code_page_hook)(uint32_t paddr);

inline void note_ram_write(uint32_t paddr) {
  uint32_t& stamp = page_write_stamps[paddr >> 12];
  if (stamp & 0x80000000u) {
    invalidate_code_page_hook(paddr);
    stamp = (stamp - 1) & 0x7FFFFFFFu;
  }
}

class qz_memory_c : public logfunctions {
 public:
  qz_memory_c();
  ~qz_memory_c();
  qz_memory_c(const qz_memory_c&) = delete;
  qz_memory_c& operator=(const qz_memory_c&) = delete;

  void setup_memory(uint64_t guest, uint64_t host);
  void release_memory();
  uint8_t* getHostMemAddr(int kind, qz_cpu_c* cpu, uint32_t addr);
  void readPhysicalPage(qz_cpu_c* cpu, uint32_t addr, unsigned length, void* data);
  void writePhysicalPage(qz_cpu_c* cpu, uint32_t addr, unsigned length, const void* data);
  void load_rom_image(const char* path, uint32_t address, int kind);
  uint64_t get_memory_len() const { return len; }

 private:
  uint8_t* address(uint32_t a, bool write);
  uint64_t len;
  uint8_t* ram;
  uint8_t* rom;  // 2 MB system BIOS region
  uint8_t* bogus;
};

extern qz_memory_c physical_memory;
