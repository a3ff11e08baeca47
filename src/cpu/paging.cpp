// Linear-to-physical translation and the TLB, which also caches each page's
// host address and the kinds of access that may use it directly.
#include "cpu/cpu.h"
#include "framework/memory.h"
#include "framework/pc_system.h"

// The table walk with paging on; the page-table formats come with the rest
// of paging. Returns the physical page and sets the mapping's offset mask,
// its U/S and R/W rights and whether it is global.
static uint32_t page_walk(uint32_t laddr, unsigned, unsigned, uint32_t* page_mask, uint32_t* rights,
                          bool* global) {
  the_cpu.logger.panic("translate_linear: paging is not implemented (CR0=0x%08x)", the_cpu.CR0);
  *page_mask = 0xFFF;
  *rights = 6;
  *global = false;
  return laddr & ~0xFFFu;
}

uint32_t translate_linear(uint32_t laddr, unsigned pl, unsigned kind) {
  qz_cpu_c& c = the_cpu;
  unsigned user = pl == 3, write = kind & 1, fetch = kind == ACCESS_EXECUTE;
  tlb_entry_t& e = c.tlb[(laddr >> 12) & (TLB_SIZE - 1)];
  uint32_t page = laddr & ~0xFFFu;
  if ((e.lin_page & ~0x800u) == page && !(e.access_bits & ((fetch << 2) | (write << 1) | user)))
    return e.phys_page | (laddr & 0xFFF);
  uint32_t phys, mask, rights;
  bool global = false;
  if (!(c.CR0 & 0x80000000u)) {
    phys = page;
    mask = 0xFFF;
    rights = 6;
  } else {
    phys = page_walk(laddr, user, kind, &mask, &rights, &global);
  }
  // The TLB keeps A20-masked pages; a change of the gate flushes it.
  phys &= pc_system.a20_mask;
  if (mask > 0xFFF) c.tlb_large_pages = 1;
  e.lin_page = page | 0x800;
  e.page_mask = mask;
  e.phys_page = phys;
  if (rights & 4)
    e.access_bits = (write && (rights & 2)) ? 0 : 2;
  else
    e.access_bits = write ? 1 : 3;
  if (global) e.access_bits |= 0x80000000u;
  e.host_page = 0;
  if (!c.local_apic.in_window(phys)) {
    // A read for a later write maps like a write: never a pointer into ROM.
    int mem_kind = fetch ? MEM_EXECUTE : write ? MEM_WRITE : MEM_READ;
    e.host_page = reinterpret_cast<uintptr_t>(physical_memory.getHostMemAddr(mem_kind, &c, phys));
  }
  if (e.host_page) e.lin_page = page;
  return phys | (laddr & 0xFFF);
}

void flush_tlb() {
  qz_cpu_c& c = the_cpu;
  for (tlb_entry_t& e : c.tlb) e.lin_page = 0xFFFFFFFF;
  c.tlb_large_pages = 0;
  c.eip_window_size = 0;
  invalidate_access_caches();
}
