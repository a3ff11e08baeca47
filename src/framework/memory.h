// Guest physical memory: RAM in 1 MB blocks that take host storage from one
// pool on first use, the ROM area that holds the firmware images, a page of
// 0xFF bytes for reads beyond RAM, and the memory handlers through which
// devices claim address ranges. The processor and the devices that move
// data by DMA reach guest memory only through here; the A20 gate masks
// every address.
#pragma once

#include <cstdint>
#include <vector>

#include "framework/devmodel.h"
#include "framework/logging.h"

class qz_cpu_c;
class qz_param_c;

// One memory-mapped device range (begin and end inclusive), chained per
// 1 MB page, newest first.
struct memory_handler_t {
  memory_handler_t* next;
  void* param;
  uint32_t begin;
  uint32_t end;
  memory_handler_fn read_handler;
  memory_handler_fn write_handler;
};

// Access kinds of getHostMemAddr.
enum { MEM_READ = 0, MEM_WRITE = 1, MEM_EXECUTE = 2 };

// Kinds of load_rom_image.
enum { ROM_SYSTEM_BIOS = 0, ROM_VGA_BIOS = 1, ROM_OPTION = 2 };

// Stores into decoded code. One stamp per 4 KB page of the physical address
// space, for the processor's trace cache: bit 31 set means that decoded code
// was built from the page, bits 0-30 are the page's version. Every store
// into guest RAM runs note_ram_write(paddr) first: writePhysicalPage does,
// and so must the processor for its stores through host pointers from
// getHostMemAddr. A store into a code page calls invalidate_code_page_hook,
// which the processor sets to drop the page's traces, and moves the version
// on so that traces built from the old contents stop matching.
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
  static constexpr uint32_t BLOCK_SIZE = 0x100000;
  static constexpr unsigned ROM_SLOTS = 128;  // 2 KB each, 0xC0000-0xFFFFF

  qz_memory_c();
  ~qz_memory_c();
  qz_memory_c(const qz_memory_c&) = delete;
  qz_memory_c& operator=(const qz_memory_c&) = delete;

  void setup_memory(uint64_t guest, uint64_t host);
  void release_memory();
  // Storage for a guest block, or none (after a panic) when the pool is
  // used up.
  uint8_t* allocate_ram_block(uint32_t block);

  // A host pointer to the byte at addr for direct access by the processor's
  // TLB and instruction fetch, or none when every access must go through
  // readPhysicalPage/writePhysicalPage. cpu is the processor, or none for a
  // device. A pointer given for writing is RAM; its user runs note_ram_write.
  uint8_t* getHostMemAddr(int kind, qz_cpu_c* cpu, uint32_t addr);
  uint8_t* getHostMemAddr(uint32_t addr, int kind) { return getHostMemAddr(kind, nullptr, addr); }

  // Accesses within one 4 KB page; cpu is the processor, or none for a
  // device (DMA).
  void readPhysicalPage(qz_cpu_c* cpu, uint32_t addr, unsigned length, void* data);
  void writePhysicalPage(qz_cpu_c* cpu, uint32_t addr, unsigned length, const void* data);
  void readPhysicalPage(uint32_t addr, unsigned length, void* data) {
    readPhysicalPage(nullptr, addr, length, data);
  }
  void writePhysicalPage(uint32_t addr, unsigned length, const void* data) {
    writePhysicalPage(nullptr, addr, length, data);
  }

  // A bus master's access to a block of guest memory (a device's DMA): any
  // length, split at 4 KB pages and made page by page as above, so that
  // what it stores drops decoded code built from the pages it overwrites.
  void dma_read_block(uint32_t addr, uint32_t length, void* data);
  void dma_write_block(uint32_t addr, uint32_t length, const void* data);

  bool add_memory_handler(void* param, memory_handler_fn read_handler,
                          memory_handler_fn write_handler, uint32_t begin, uint32_t end);
  // Removes, on every page of the range, the record that matches all four.
  bool remove_memory_handler(memory_handler_fn read_handler, memory_handler_fn write_handler,
                             uint32_t begin, uint32_t end);

  void load_rom_image(const char* path, uint32_t address, int kind);
  void load_ram_image(const char* path, uint32_t address);
  void register_memory_state();

  uint64_t get_memory_len() const { return len; }

  // Set by the PCI host bridge's SMRAM control register; cleared at every
  // device reset.
  bool smram_enabled;
  bool smram_open;
  bool smram_closed;

 private:
  void read_page(qz_cpu_c* cpu, uint32_t addr, unsigned length, uint8_t* data);
  void write_page(qz_cpu_c* cpu, uint32_t addr, unsigned length, const uint8_t* data);
  bool smram_bypass(const qz_cpu_c* cpu, uint32_t a) const;
  bool handler_covers_page(uint32_t a) const;
  // RAM at a (below len), or none when its block can get no storage.
  uint8_t* ram_address(uint32_t a);
  uint8_t* rom_address(uint32_t a) const;  // 0xC0000-0xFFFFF
  bool claim_rom_slots(uint32_t begin, uint32_t end);
  static int64_t save_number(void* owner, qz_param_c* param);
  static void restore_number(void* owner, qz_param_c* param, int64_t value);
  static int64_t save_block(void* owner, qz_param_c* param);
  static void restore_block(void* owner, qz_param_c* param, int64_t value);

  memory_handler_t* memory_handlers[4096];
  bool pci_enabled;
  uint64_t len;
  uint64_t allocated;
  uint8_t* actual_vector;
  uint8_t* vector;
  std::vector<uint8_t*> blocks;
  uint8_t* rom;
  uint8_t* bogus;
  uint32_t used_blocks;
  std::vector<bool> refused_blocks;  // no storage left when first touched
  bool rom_slots[ROM_SLOTS];
};

extern qz_memory_c physical_memory;
