/*
 * Maps guest physical addresses to host storage. setup_memory makes one allocation for the RAM
 * pool, the ROM area and the bogus page, and guest blocks take pieces of the pool on first touch
 * through ram_address. Reads and writes mask the address with A20, offer it to the chained
 * handlers, then fall to RAM or ROM; getHostMemAddr makes a similar choice for a whole page and
 * returns a pointer. setup_memory has to run before images are loaded and handlers added, because
 * it discards both. Saved state records blocks as pool numbers, not host pointers.
 */
#include "framework/memory.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "cpu/smm.h"
#include "framework/devices.h"
#include "framework/param.h"
#include "framework/pc_system.h"
#include "framework/siminterface.h"
#include "framework/state_list.h"
#include "host/host.h"

// 2^20 stamps of 4 KB pages cover the full 4 GB. Static zeroing means that no page starts out
// marked as holding decoded code.
uint32_t page_write_stamps[1u << 20];

namespace {
// Gives the hook a valid target from the start, since note_ram_write calls it without a null
// check.
void no_code_to_invalidate(uint32_t) {}

// Layout of the ROM area: the 2 MB system BIOS region, then the 128 KB of
// 0xC0000-0xDFFFF.
constexpr uint32_t ROM_AREA_SIZE = 0x220000;
// rom_address adds this for 0xC0000-0xDFFFF, so the expansion ROMs lie behind the 2 MB BIOS
// region.
constexpr uint32_t EXPANSION_ROM_OFFSET = 0x200000;
constexpr uint32_t BOGUS_SIZE = 0x1000;
constexpr uint32_t ROM_TOP = 0xFFE00000;  // the BIOS region's alias below 4 GB
constexpr uint32_t SLOT_SIZE = 2048;

bool in_vga_window(uint32_t a) { return a >= 0xA0000 && a < 0xC0000; }

// A caller's access that crosses page ends, served page by page: no part
// runs into a neighbouring block, and every page's code stamp is looked at.
template <class T, class F>
void by_page(uint32_t addr, unsigned length, T* p, F access) {
  // An access of 6 bytes at 0x1FFE becomes 2 bytes at 0x1FFE and 4 at 0x2000. A length of zero
  // makes no access at all.
  while (length) {
    unsigned n = 0x1000 - (addr & 0xFFF);
    if (n > length) n = length;
    access(addr, n, p);
    addr += n;
    p += n;
    length -= n;
  }
}
bool in_legacy_area(uint32_t a) { return a >= 0xA0000 && a < 0x100000; }
}  // namespace

void (*invalidate_code_page_hook)(uint32_t paddr) = no_code_to_invalidate;

qz_memory_c::qz_memory_c()
    : smram_enabled(false),
      smram_open(false),
      smram_closed(false),
      memory_handlers{},
      pci_enabled(false),
      len(0),
      allocated(0),
      actual_vector(nullptr),
      vector(nullptr),
      rom(nullptr),
      bogus(nullptr),
      used_blocks(0),
      rom_slots{} {
  set_prefix("MEM0");
}

qz_memory_c::~qz_memory_c() { release_memory(); }

// Can be called again: the old pool, block map and handlers go first, so devices must add their
// handlers after this call.
void qz_memory_c::setup_memory(uint64_t guest, uint64_t host) {
  release_memory();
  // A size outside the option's range (reported when it was set) would leave
  // the first megabyte without blocks or ask for more than 4 GB of them.
  constexpr uint64_t MAX_GUEST = uint64_t(1) << 32;
  if (guest < BLOCK_SIZE || guest > MAX_GUEST) {
    uint64_t fixed = guest < BLOCK_SIZE ? BLOCK_SIZE : MAX_GUEST;
    panic("guest RAM of %" PRIu64 " bytes is outside 1 MB to 4 GB, using %" PRIu64 " MB", guest,
          fixed / BLOCK_SIZE);
    guest = fixed;
  }
  // Host storage beyond the guest size could never be mapped. A smaller pool is allowed and runs
  // out only when the guest touches more blocks than it holds.
  if (host > guest) host = guest;
  actual_vector = new (std::nothrow) uint8_t[host + ROM_AREA_SIZE + BOGUS_SIZE + 0xFFF];
  if (!actual_vector) {
    panic("alloc_vector_aligned: unable to allocate host RAM !");
    // No pool: every block is refused, but the ROM area still exists.
    host = 0;
    actual_vector = new uint8_t[ROM_AREA_SIZE + BOGUS_SIZE + 0xFFF];
  }
  // Rounds up to a 4 KB boundary, which the 0xFFF spare bytes leave room for: 0x1234 becomes
  // 0x2000. actual_vector keeps the unrounded pointer because delete[] needs it.
  vector = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(actual_vector) + 0xFFF) &
                                      ~uintptr_t(0xFFF));
  len = guest;
  allocated = host;
  rom = vector + host;
  bogus = rom + ROM_AREA_SIZE;
  // Unfilled ROM and the bogus page both read as 0xFF. The two areas are adjacent, so one fill
  // covers them.
  std::memset(rom, 0xFF, ROM_AREA_SIZE + BOGUS_SIZE);
  // A guest size that is no whole number of megabytes still has storage
  // for its last bytes.
  blocks.assign(size_t((guest + BLOCK_SIZE - 1) / BLOCK_SIZE), nullptr);
  refused_blocks.assign(blocks.size(), false);
  used_blocks = 0;
  std::memset(rom_slots, 0, sizeof(rom_slots));
  // A missing option counts as no PCI, and then the bridge is never asked about shadow RAM.
  qz_param_bool_c* pci = sim_interface->lookup_param_bool("pci.i440fx_support");
  pci_enabled = pci && pci->get() != 0;
  smram_enabled = smram_open = smram_closed = false;
  // Comes last because the registration uses the pool pointer, its size and the number of blocks
  // set above.
  register_memory_state();
}

// Hands out pool blocks in order of first touch, whatever the guest address. A block once refused
// stays refused without another panic until setup or a state restore clears the mark.
uint8_t* qz_memory_c::allocate_ram_block(uint32_t block) {
  if (block >= blocks.size() || refused_blocks[block]) return nullptr;
  // The division drops a partial megabyte at the end of the pool, so a block is never handed out
  // with less than 1 MB behind it.
  if (used_blocks >= allocated / BLOCK_SIZE) {
    panic("FATAL ERROR: all available memory is already allocated !");
    // The block reads as 0xFF and drops writes from now on; said once.
    refused_blocks[block] = true;
    return nullptr;
  }
  // With two blocks in use, the next one lies 2 MB into the pool. The 64-bit product keeps the
  // offset from wrapping.
  blocks[block] = vector + uint64_t(used_blocks) * BLOCK_SIZE;
  used_blocks++;
  return blocks[block];
}

// The caller must have checked a against len, since the index into blocks is not checked here.
// Address 0x345678 is offset 0x45678 in block 3. The result is valid only up to the end of that
// block.
uint8_t* qz_memory_c::ram_address(uint32_t a) {
  uint8_t* block = blocks[a >> 20];
  if (!block && !(block = allocate_ram_block(a >> 20))) return nullptr;
  return block + (a & (BLOCK_SIZE - 1));
}

// 0xC8000 gives ROM offset 0x208000, and 0xF0000 gives 0x1F0000. The second lies in the BIOS
// region, so the same bytes also show below 4 GB.
uint8_t* qz_memory_c::rom_address(uint32_t a) const {
  if (a < 0xE0000) return rom + EXPANSION_ROM_OFFSET + (a & 0x1FFFF);
  return rom + 0x100000 + (a & 0xFFFFF);
}

// A processor access to the VGA window that goes straight to SMRAM.
bool qz_memory_c::smram_bypass(const qz_cpu_c* cpu, uint32_t a) const {
  // Open SMRAM is visible in any processor mode; otherwise the processor must be in SMM and SMRAM
  // not closed. A null cpu, meaning a device, never bypasses the handlers.
  return cpu && smram_enabled && in_vga_window(a) &&
         (smram_open || (cpu_in_smm(cpu) && !smram_closed));
}

void qz_memory_c::readPhysicalPage(qz_cpu_c* cpu, uint32_t addr, unsigned length, void* data) {
  uint8_t* p = static_cast<uint8_t*>(data);
  // An access may end exactly at the page end: offset 0xFFC with 4 bytes gives 0x1000 and passes.
  if ((addr & 0xFFF) + length <= 0x1000) {
    read_page(cpu, addr, length, p);
    return;
  }
  panic("readPhysicalPage: cross page access at address 0x%08x, len=%d", addr, int(length));
  by_page(addr, length, p, [&](uint32_t a, unsigned n, uint8_t* q) { read_page(cpu, a, n, q); });
}

// Expects an access within one page. The order decides who answers: handlers before memory, then
// the ranges without RAM, then plain RAM, and last the legacy area, where the source is chosen for
// each byte.
void qz_memory_c::read_page(qz_cpu_c* cpu, uint32_t addr, unsigned length, uint8_t* p) {
  uint32_t a = addr & pc_system.a20_mask;
  memory_handler_t* h = memory_handlers[a >> 20];
  if (h && !smram_bypass(cpu, a)) {
    // Only the first byte is compared with the range. A handler that returns false passes the
    // access on to the next one and finally to the memory below.
    for (; h; h = h->next)
      if (h->begin <= a && a <= h->end && h->read_handler(a, length, p, h->param)) return;
  }
  // The ROM_TOP test is needed besides len because with 4 GB of guest RAM no 32-bit address
  // reaches len, yet the BIOS alias must still win. Address 0xFFFFFFF0 reads ROM offset 0x1FFFF0.
  if (a >= len || a >= ROM_TOP) {
    if (a < ROM_TOP)
      std::memset(p, 0xFF, length);
    else
      std::memcpy(p, rom + (a & 0x1FFFFF), length);
    return;
  }
  if (!in_legacy_area(a)) {
    const uint8_t* ram = ram_address(a);
    if (!ram) {
      std::memset(p, 0xFF, length);
      return;
    }
    // The constant sizes let the compiler use single loads and stores for the common lengths.
    switch (length) {
      case 1: *p = *ram; break;
      case 2: std::memcpy(p, ram, 2); break;
      case 4: std::memcpy(p, ram, 4); break;
      case 8: std::memcpy(p, ram, 8); break;
      default: std::memcpy(p, ram, length); break;
    }
    return;
  }
  for (unsigned i = 0; i < length; i++) {
    uint32_t b = a + i;
    const uint8_t* src;
    if (in_vga_window(b)) {
      // A device sees nothing here without the display adapter's handler.
      if (!cpu) continue;
      src = ram_address(b);
    } else if (pci_enabled && device_hub.dev_pci_bridge->rd_memType(b) == 1) {
      // The bridge has routed reads of this address to RAM, so the shadow copy answers instead of
      // the ROM.
      src = ram_address(b);
    } else {
      // Reached for 0xC0000-0xFFFFF only, the range rom_address accepts.
      src = rom_address(b);
    }
    p[i] = src ? *src : 0xFF;
  }
}

void qz_memory_c::writePhysicalPage(qz_cpu_c* cpu, uint32_t addr, unsigned length,
                                    const void* data) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  if ((addr & 0xFFF) + length <= 0x1000) {
    write_page(cpu, addr, length, p);
    return;
  }
  panic("writePhysicalPage: cross page access at address 0x%08x, len=%d", addr, int(length));
  by_page(addr, length, p,
          [&](uint32_t a, unsigned n, const uint8_t* q) { write_page(cpu, a, n, q); });
}

void qz_memory_c::dma_read_block(uint32_t addr, uint32_t length, void* data) {
  by_page(addr, length, static_cast<uint8_t*>(data),
          [&](uint32_t a, unsigned n, uint8_t* q) { read_page(nullptr, a, n, q); });
}

void qz_memory_c::dma_write_block(uint32_t addr, uint32_t length, const void* data) {
  by_page(addr, length, static_cast<const uint8_t*>(data),
          [&](uint32_t a, unsigned n, const uint8_t* q) { write_page(nullptr, a, n, q); });
}

// Mirrors read_page, except that a write with no RAM behind it is dropped. The caller keeps the
// access within one page.
void qz_memory_c::write_page(qz_cpu_c* cpu, uint32_t addr, unsigned length, const uint8_t* p) {
  uint32_t a = addr & pc_system.a20_mask;
  memory_handler_t* h = memory_handlers[a >> 20];
  if (h && !smram_bypass(cpu, a)) {
    // Handlers take a plain buffer; write handlers only read it.
    void* data = const_cast<uint8_t*>(p);
    for (; h; h = h->next)
      if (h->begin <= a && a <= h->end && h->write_handler(a, length, data, h->param)) return;
  }
  if (a >= len || a >= ROM_TOP) return;
  // One call is enough because the access stays within one page. It has to follow the handlers,
  // since a write that a device takes does not change RAM.
  note_ram_write(a);
  if (!in_legacy_area(a)) {
    uint8_t* ram = ram_address(a);
    if (!ram) return;
    switch (length) {
      case 1: *ram = *p; break;
      case 2: std::memcpy(ram, p, 2); break;
      case 4: std::memcpy(ram, p, 4); break;
      case 8: std::memcpy(ram, p, 8); break;
      default: std::memcpy(ram, p, length); break;
    }
    return;
  }
  for (unsigned i = 0; i < length; i++) {
    uint32_t b = a + i;
    // Stays null for ROM, and for a device's write to the VGA window, so those bytes are dropped.
    uint8_t* dst = nullptr;
    if (in_vga_window(b)) {
      if (cpu) dst = ram_address(b);
    } else if (pci_enabled && device_hub.dev_pci_bridge->wr_memType(b) == 1) {
      dst = ram_address(b);
    }
    if (dst) *dst = p[i];
  }
}

// A direct pointer serves a whole 4 KB page, so a handler anywhere on the
// page must see every access to it.
bool qz_memory_c::handler_covers_page(uint32_t a) const {
  // For 0xA0123 the page is 0xA0000-0xA0FFF. Any overlap counts, even a handler that covers a
  // single byte of it.
  uint32_t first = a & ~0xFFFu, last = a | 0xFFFu;
  for (const memory_handler_t* h = memory_handlers[a >> 20]; h; h = h->next)
    if (h->begin <= last && h->end >= first) return true;
  return false;
}

// Null tells the caller to use the page functions, which is required where handlers, the VGA
// window, or writes to ROM and shadow RAM are involved. Otherwise the pointer holds to the end of
// the 4 KB page.
uint8_t* qz_memory_c::getHostMemAddr(int kind, qz_cpu_c* cpu, uint32_t addr) {
  uint32_t a = addr & pc_system.a20_mask;
  // smram_closed is not consulted here, unlike in smram_bypass: it keeps data accesses out, while
  // SMM code can still be fetched. This comes before the handler test because the display
  // adapter's handler may cover the same page.
  if (kind == MEM_EXECUTE && cpu && in_vga_window(a) && smram_enabled &&
      (smram_open || cpu_in_smm(cpu)))
    return a < len ? ram_address(a) : nullptr;
  if (handler_covers_page(a)) return nullptr;
  if (kind == MEM_WRITE) {
    // ROM and shadow RAM are always written through writePhysicalPage.
    if (a < len && a < ROM_TOP && !in_legacy_area(a)) return ram_address(a);
    return nullptr;
  }
  if (in_vga_window(a)) return nullptr;
  bool legacy_rom = in_legacy_area(a);
  if (legacy_rom && pci_enabled && device_hub.dev_pci_bridge->rd_memType(a) == 1) {
    uint8_t* ram = ram_address(a);
    // A refused block reads through the bogus page, which matches the 0xFF that read_page gives.
    // Writers get null for such a block, so they cannot alter the shared page.
    return ram ? ram : bogus + (a & 0xFFF);
  }
  if (legacy_rom) return rom_address(a);
  if (a >= ROM_TOP) return rom + (a & 0x1FFFFF);
  if (a >= len) return bogus + (a & 0xFFF);
  uint8_t* ram = ram_address(a);
  return ram ? ram : bogus + (a & 0xFFF);
}

bool qz_memory_c::add_memory_handler(void* param, memory_handler_fn read_handler,
                                     memory_handler_fn write_handler, uint32_t begin,
                                     uint32_t end) {
  if (end < begin || !read_handler || !write_handler) return false;
  // A record goes into the chain of each megabyte touched, so lookups search one chain only. The
  // range 0xE0000000-0xE01FFFFF gets two records. Overlaps are accepted, and the newest record is
  // asked first.
  for (uint32_t page = begin >> 20; page <= end >> 20; page++)
    memory_handlers[page] =
        new memory_handler_t{memory_handlers[page], param, begin, end, read_handler, write_handler};
  return true;
}

bool qz_memory_c::remove_memory_handler(memory_handler_fn read_handler,
                                        memory_handler_fn write_handler, uint32_t begin,
                                        uint32_t end) {
  if (end < begin) return false;
  bool all_removed = true;
  // A page without a match makes the result false, but the remaining pages are still cleaned.
  for (uint32_t page = begin >> 20; page <= end >> 20; page++) {
    // Pointing at the link instead of the record lets the head and the inner records be unhooked
    // in the same way.
    memory_handler_t** link = &memory_handlers[page];
    while (*link && !((*link)->read_handler == read_handler &&
                      (*link)->write_handler == write_handler && (*link)->begin == begin &&
                      (*link)->end == end))
      link = &(*link)->next;
    if (!*link) {
      all_removed = false;
      continue;
    }
    memory_handler_t* gone = *link;
    *link = gone->next;
    delete gone;
  }
  return all_removed;
}

// Takes the 2 KB slots of [begin, end) in 0xC0000-0xFFFFF, all or none.
bool qz_memory_c::claim_rom_slots(uint32_t begin, uint32_t end) {
  // The start rounds down and the end rounds up, so a partly used slot counts as taken. For
  // 0xC0000-0xC9200 that is slots 0 to 18.
  unsigned first = (begin - 0xC0000) / SLOT_SIZE;
  unsigned last = (end - 0xC0000 + SLOT_SIZE - 1) / SLOT_SIZE;
  for (unsigned s = first; s < last; s++) {
    if (rom_slots[s]) {
      panic("ROM: address space 0x%x already in use", 0xC0000 + s * SLOT_SIZE);
      return false;
    }
  }
  // Marking waits until every slot has proved free, so a refusal leaves the table unchanged.
  for (unsigned s = first; s < last; s++) rom_slots[s] = true;
  return true;
}

// Checks size and placement, claims the address slots, and only then reads into the ROM area.
// Failures are reported by panic and return to the caller, so code after each panic must still
// clean up.
void qz_memory_c::load_rom_image(const char* path, uint32_t address, int kind) {
  if (!path || !*path) {
    if (kind == ROM_VGA_BIOS) panic("ROM: VGA BIOS image undefined");
    if (kind == ROM_SYSTEM_BIOS) panic("ROM: System BIOS image undefined");
    return;
  }
  bool quiet = kind == ROM_OPTION;  // a missing option ROM is skipped silently
  std::FILE* f = std::fopen(path, "rb");
  if (!f) {
    if (!quiet) panic("ROM: couldn't open ROM image file '%s'.", path);
    return;
  }
  int64_t size = host::file_size(path);
  if (size < 0) {
    std::fclose(f);
    if (!quiet) panic("ROM: couldn't stat ROM image file '%s'.", path);
    return;
  }
  // The limits match the two parts of the ROM area, 2 MB and 128 KB. They keep the later fread
  // inside it.
  if (size > (kind == ROM_SYSTEM_BIOS ? 0x200000 : 0x20000)) {
    std::fclose(f);
    panic("ROM: ROM image too large");
    return;
  }
  uint32_t offset;
  if (kind == ROM_SYSTEM_BIOS) {
    // Address 0 means that the image ends at 4 GB: 128 KB starts at 0xFFFE0000 and is stored at
    // offset 0x1E0000. The sums are 64-bit because that end does not fit in 32 bits.
    uint64_t start = address ? address : (uint64_t(1) << 32) - uint64_t(size);
    uint64_t end = start + uint64_t(size);
    if (end == uint64_t(1) << 32) {
      offset = uint32_t(start) & 0x1FFFFF;
    } else if (end == 0x100000) {
      // Stored where reads of 0xE0000-0xFFFFF and of the alias below 4 GB
      // find it.
      offset = 0x100000 + uint32_t(start);
    } else {
      std::fclose(f);
      panic("ROM: System BIOS must end at 0xfffff");
      return;
    }
    // The part that shows at 0xE0000-0xFFFFF keeps option ROMs off it.
    uint32_t shown = offset > 0x1E0000 ? offset : 0x1E0000;
    // A 64 KB image at offset 0x1F0000 claims 0xF0000-0xFFFFF, while one of 128 KB or more claims
    // everything from 0xE0000. Loading continues even if a slot was taken.
    claim_rom_slots(0xE0000 + (shown - 0x1E0000), 0x100000);
  } else {
    uint64_t end = uint64_t(address) + uint64_t(size);
    const char* fault = nullptr;
    if (size % 512) {
      std::fclose(f);
      panic("ROM: ROM image size must be multiple of 512 (size = %ld)", long(size));
      return;
    }
    // An image may not cross 0xE0000, because the addresses on either side are stored in different
    // parts of the ROM area and one fread could not fill both.
    if (address % SLOT_SIZE)
      fault = "ROM: ROM image must start at a 2k boundary";
    else if (address < 0xC0000 || end > 0x100000 || (end > 0xE0000 && address < 0xE0000))
      fault = "ROM: ROM address space out of range";
    if (fault) {
      std::fclose(f);
      panic("%s", fault);
      return;
    }
    offset = uint32_t(rom_address(address) - rom);
    if (!claim_rom_slots(address, uint32_t(end))) {
      std::fclose(f);
      return;
    }
  }
  uint8_t* dest = rom + offset;
  if (std::fread(dest, 1, size_t(size), f) != size_t(size)) {
    std::fclose(f);
    panic("ROM: read failed on BIOS image: '%s'", path);
    return;
  }
  std::fclose(f);
  if (kind == ROM_VGA_BIOS) {
    // The bytes of a valid image add up to 0 modulo 256. A mismatch is only reported, and the
    // image stays in place.
    uint8_t sum = 0;
    for (int64_t i = 0; i < size; i++) sum = uint8_t(sum + dest[i]);
    if (sum != 0) panic("ROM: checksum error in VGA BIOS image: '%s'", path);
  }
}

void qz_memory_c::load_ram_image(const char* path, uint32_t address) {
  std::FILE* f = std::fopen(path, "rb");
  if (!f) {
    panic("RAM: couldn't open RAM image file '%s'.", path);
    return;
  }
  int64_t size = host::file_size(path);
  if (size < 0) {
    std::fclose(f);
    panic("RAM: couldn't stat RAM image file '%s'.", path);
    return;
  }
  // The sum is 64-bit, so a high address cannot wrap around and pass. It also ensures that
  // ram_address gets addresses below len.
  if (uint64_t(address) + uint64_t(size) > len) {
    std::fclose(f);
    panic("RAM: RAM image '%s' (%" PRId64 " bytes at 0x%08x) does not fit in guest RAM of %" PRIu64
          " MB",
          path, size, address, len / BLOCK_SIZE);
    return;
  }
  uint64_t a = address, remaining = uint64_t(size);
  while (remaining) {
    // Neighbouring guest blocks may lie apart in the pool, so each read stops at a block end. A 1
    // MB image at 0x180000 is read as two pieces of 512 KB.
    uint64_t n = BLOCK_SIZE - (a & (BLOCK_SIZE - 1));
    if (n > remaining) n = remaining;
    uint8_t* dest = ram_address(uint32_t(a));
    if (!dest) break;  // the pool is used up, and that was said
    if (std::fread(dest, 1, size_t(n), f) != size_t(n)) {
      panic("RAM: read failed on RAM image: '%s'", path);
      break;
    }
    a += n;
    remaining -= n;
  }
  std::fclose(f);
}

// Safe to repeat, as pointers and chain heads are null afterwards. rom and bogus point into the
// same allocation and are not freed on their own.
void qz_memory_c::release_memory() {
  if (actual_vector) {
    delete[] actual_vector;
    actual_vector = vector = rom = bogus = nullptr;
    blocks.clear();
    refused_blocks.clear();
    used_blocks = 0;
  }
  for (memory_handler_t*& head : memory_handlers) {
    // Each chain owns its records, even those of a range spanning several megabytes, so none is
    // deleted twice.
    while (memory_handler_t* h = head) {
      head = h->next;
      delete h;
    }
  }
  len = allocated = 0;
}

// ------------------------------------------------------------- saved state

void qz_memory_c::register_memory_state() {
  qz_state_list_c list("memory", "Memory State");
  list.bytes("ram", vector, int(allocated));
  // The sizes come from the configuration; a state of another size cannot
  // be taken over, and its counts are checked against this pool.
  for (const char* name : {"len", "allocated", "used_blocks"}) {
    qz_param_num_c* n = new qz_param_num_c(list.get(), name, "", "", 0, -1, 0, true);
    n->set_sr_handlers(this, save_number, restore_number);
  }
  qz_state_list_c mapping = list.list("mapping");
  // One entry per guest block, named blk0, blk1 and so on; the callbacks read the block number
  // back out of the name.
  for (size_t b = 0; b < blocks.size(); b++) {
    qz_param_num_c* n =
        new qz_param_num_c(mapping.get(), state_index_name("blk%u", b), "", "", -1, -1, -1, true);
    n->set_sr_handlers(this, save_block, restore_block);
  }
}

int64_t qz_memory_c::save_number(void* owner, qz_param_c* param) {
  qz_memory_c* m = static_cast<qz_memory_c*>(owner);
  const char* name = param->get_name();
  if (std::strcmp(name, "len") == 0) return int64_t(m->len);
  if (std::strcmp(name, "allocated") == 0) return int64_t(m->allocated);
  return m->used_blocks;
}

// Only used_blocks is taken over. The two sizes are compared with the current setup, and a
// difference is reported without changing them.
void qz_memory_c::restore_number(void* owner, qz_param_c* param, int64_t value) {
  qz_memory_c* m = static_cast<qz_memory_c*>(owner);
  const char* name = param->get_name();
  if (std::strcmp(name, "used_blocks") == 0) {
    // Equality is allowed: it means that the pool is fully used.
    if (value >= 0 && uint64_t(value) <= m->allocated / BLOCK_SIZE) {
      m->used_blocks = uint32_t(value);
    } else {
      m->panic("memory state: %" PRId64 " blocks in use do not fit the pool of %" PRIu64, value,
               m->allocated / BLOCK_SIZE);
    }
    return;
  }
  uint64_t current = std::strcmp(name, "len") == 0 ? m->len : m->allocated;
  if (uint64_t(value) != current)
    m->panic("memory state: saved %s %" PRId64 " differs from the configured %" PRIu64, name,
             value, current);
}

int64_t qz_memory_c::save_block(void* owner, qz_param_c* param) {
  qz_memory_c* m = static_cast<qz_memory_c*>(owner);
  size_t b = size_t(std::strtoul(param->get_name() + 3, nullptr, 10));
  // -1 stands for a block without storage, which restore_block turns back into null.
  if (b >= m->blocks.size() || !m->blocks[b]) return -1;
  uint64_t offset = uint64_t(m->blocks[b] - m->vector);
  if (offset % BLOCK_SIZE) return -1;
  return int64_t(offset / BLOCK_SIZE);
}

void qz_memory_c::restore_block(void* owner, qz_param_c* param, int64_t value) {
  qz_memory_c* m = static_cast<qz_memory_c*>(owner);
  const char* name = param->get_name();
  if (std::strncmp(name, "blk", 3) != 0) return;
  size_t b = size_t(std::strtoul(name + 3, nullptr, 10));
  if (b >= m->blocks.size()) return;
  // The refusal belonged to the run before the restore. With it cleared, an unmapped block may ask
  // the pool again.
  m->refused_blocks[b] = false;
  if (value < 0) {
    m->blocks[b] = nullptr;
  } else if (uint64_t(value) < m->allocated / BLOCK_SIZE) {
    // Pool number 2 becomes vector + 2 MB, so the state does not depend on where the host placed
    // the pool.
    m->blocks[b] = m->vector + uint64_t(value) * BLOCK_SIZE;
  } else {
    m->blocks[b] = nullptr;
    m->panic("memory state: block %u maps to pool block %" PRId64 " outside the pool of %" PRIu64,
             unsigned(b), value, m->allocated / BLOCK_SIZE);
  }
}
