// Linear-to-physical translation and the TLB, which also caches each page's
// host address and the kinds of access that may use it directly.
#include "cpu/paging.h"

#include "framework/memory.h"
#include "framework/pc_system.h"

constexpr uint32_t CR0_WP = 0x10000, CR0_PG = 0x80000000u;
constexpr uint32_t CR4_PSE = 0x10, CR4_PAE = 0x20, CR4_PGE = 0x80;
constexpr uint32_t PTE_P = 0x1, PTE_A = 0x20, PTE_D = 0x40, PTE_PS = 0x80, PTE_G = 0x100;
enum { PF_NOT_PRESENT = 0, PF_PROTECTION = 1, PF_RESERVED = 9 };

// Indexed by CR0.WP << 4 | user << 3 | U/S << 2 | R/W << 1 | write: a
// supervisor may do anything but write a read-only page under WP; a user
// needs U/S, and R/W to write.
static constexpr bool access_allowed(unsigned i) {
  bool wp = i & 16, user = i & 8, us = i & 4, rw = i & 2, write = i & 1;
  if (!user) return !(write && !rw && wp);
  return us && (!write || rw);
}
struct permission_table_t {
  bool ok[32];
  constexpr permission_table_t() : ok() {
    for (unsigned i = 0; i < 32; i++) ok[i] = access_allowed(i);
  }
};
static constexpr permission_table_t permission_table;

[[noreturn]] static void page_fault(uint32_t laddr, unsigned user, unsigned kind, unsigned error) {
  the_cpu.CR2 = laddr;
  exception(14, (user << 2) | ((kind & 1) << 1) | error);
}

// Page-table entries are read and written by physical address; an entry in
// the local APIC's register page comes from the APIC.
static uint32_t read_entry32(uint32_t paddr) {
  if (the_cpu.local_apic.in_window(paddr)) return the_cpu.local_apic.read_aligned(paddr);
  uint32_t v;
  physical_memory.readPhysicalPage(&the_cpu, paddr, 4, &v);
  return v;
}

// No 8-byte entry can come from the APIC: it reads as not present.
static uint64_t read_entry64(uint32_t paddr) {
  if (the_cpu.local_apic.in_window(paddr)) {
    the_cpu.logger.panic("APIC read at address 0x%08x spans 32-bit boundary !", paddr);
    return 0;
  }
  uint64_t v;
  physical_memory.readPhysicalPage(&the_cpu, paddr, 8, &v);
  return v;
}

static void write_entry32(uint32_t paddr, uint32_t v) { cpu_write_physical(paddr, 4, &v); }

// Sets A, and D for a write, unless they are set already.
static void mark_entry(uint32_t paddr, uint32_t entry, unsigned write) {
  uint32_t bits = PTE_A | (write ? PTE_D : 0);
  if ((entry & bits) != bits) write_entry32(paddr, entry | bits);
}

static void check_rights(uint32_t laddr, unsigned user, unsigned kind, uint32_t rights) {
  unsigned wp = (the_cpu.CR0 & CR0_WP) ? 1 : 0;
  if (!permission_table.ok[(wp << 4) | (user << 3) | (rights & 6) | (kind & 1)])
    page_fault(laddr, user, kind, PF_PROTECTION);
}

struct walk_result_t {
  uint32_t phys_page;
  uint32_t page_mask;
  uint32_t rights;  // U/S (4) and R/W (2), combined over the walk
  bool global;
};

// The two-level walk with 4 KB and, under CR4.PSE, 4 MB pages.
static walk_result_t walk_legacy(uint32_t laddr, unsigned user, unsigned kind) {
  qz_cpu_c& c = the_cpu;
  unsigned write = kind & 1;
  bool pge = c.CR4 & CR4_PGE;
  uint32_t pde_addr = (c.CR3 & 0xFFFFF000u) | ((laddr >> 20) & 0xFFC);
  uint32_t pde = read_entry32(pde_addr);
  if (!(pde & PTE_P)) page_fault(laddr, user, kind, PF_NOT_PRESENT);
  walk_result_t r;
  if ((pde & PTE_PS) && (c.CR4 & CR4_PSE)) {
    if (pde & 0x3FE000) page_fault(laddr, user, kind, PF_RESERVED);
    r.rights = pde & 6;
    check_rights(laddr, user, kind, r.rights);
    r.global = pge && (pde & PTE_G);
    mark_entry(pde_addr, pde, write);
    r.phys_page = (pde & 0xFFC00000u) | (laddr & 0x3FF000);
    r.page_mask = 0x3FFFFF;
    return r;
  }
  uint32_t pte_addr = (pde & 0xFFFFF000u) | ((laddr >> 10) & 0xFFC);
  uint32_t pte = read_entry32(pte_addr);
  if (!(pte & PTE_P)) page_fault(laddr, user, kind, PF_NOT_PRESENT);
  r.rights = pde & pte & 6;
  check_rights(laddr, user, kind, r.rights);
  r.global = pge && (pte & PTE_G);
  mark_entry(pde_addr, pde, 0);
  mark_entry(pte_addr, pte, write);
  r.phys_page = pte & 0xFFFFF000u;
  r.page_mask = 0xFFF;
  return r;
}

// Entries of the PAE walk: bits 32-51 must be clear, so no physical address
// above 4 GB can be formed; bits 52-63 are ignored.
static bool pae_high_reserved(uint64_t entry) { return (entry >> 32) & 0xFFFFF; }

static walk_result_t translate_linear_pae(uint32_t laddr, unsigned user, unsigned kind) {
  qz_cpu_c& c = the_cpu;
  unsigned write = kind & 1;
  if (!c.pdptr_cache.valid) {
    c.logger.panic("PDPTR_CACHE not valid !");
    if (!check_pdptes(c.CR3)) exception(13, 0);
  }
  uint64_t pdpte = c.pdptr_cache.entry[laddr >> 30];
  if (!(pdpte & PTE_P)) page_fault(laddr, user, kind, PF_NOT_PRESENT);
  if ((pdpte & 0x1E6) || (pdpte >> 32)) page_fault(laddr, user, kind, PF_RESERVED);
  uint32_t pde_addr = (uint32_t(pdpte) & 0xFFFFF000u) | ((laddr >> 18) & 0xFF8);
  uint64_t pde = read_entry64(pde_addr);
  if (!(pde & PTE_P)) page_fault(laddr, user, kind, PF_NOT_PRESENT);
  if (pae_high_reserved(pde)) page_fault(laddr, user, kind, PF_RESERVED);
  walk_result_t r;
  r.rights = uint32_t(pde) & 6;
  if (pde & PTE_PS) {
    if (pde & 0x1FE000) page_fault(laddr, user, kind, PF_RESERVED);
    check_rights(laddr, user, kind, r.rights);
    r.global = (c.CR4 & CR4_PGE) && (pde & PTE_G);
    mark_entry(pde_addr, uint32_t(pde), write);
    r.phys_page = (uint32_t(pde) & 0xFFE00000u) | (laddr & 0x1FF000);
    r.page_mask = 0x1FFFFF;
    return r;
  }
  uint32_t pte_addr = (uint32_t(pde) & 0xFFFFF000u) | ((laddr >> 9) & 0xFF8);
  uint64_t pte = read_entry64(pte_addr);
  if (!(pte & PTE_P)) page_fault(laddr, user, kind, PF_NOT_PRESENT);
  if (pae_high_reserved(pte)) page_fault(laddr, user, kind, PF_RESERVED);
  r.rights &= uint32_t(pte) & 6;
  check_rights(laddr, user, kind, r.rights);
  r.global = (c.CR4 & CR4_PGE) && (pte & PTE_G);
  mark_entry(pde_addr, uint32_t(pde), 0);
  mark_entry(pte_addr, uint32_t(pte), write);
  r.phys_page = uint32_t(pte) & 0xFFFFF000u;
  r.page_mask = 0xFFF;
  return r;
}

uint32_t translate_linear(uint32_t laddr, unsigned pl, unsigned kind) {
  qz_cpu_c& c = the_cpu;
  unsigned user = pl == 3, write = kind & 1, fetch = kind == ACCESS_EXECUTE;
  tlb_entry_t& e = c.tlb[(laddr >> 12) & (TLB_SIZE - 1)];
  uint32_t page = laddr & ~0xFFFu;
  if ((e.lin_page & ~0x800u) == page && !(e.access_bits & ((fetch << 2) | (write << 1) | user)))
    return e.phys_page | (laddr & 0xFFF);
  walk_result_t r;
  if (!(c.CR0 & CR0_PG))
    r = {page, 0xFFF, 6, false};
  else if (c.CR4 & CR4_PAE)
    r = translate_linear_pae(laddr, user, kind);
  else
    r = walk_legacy(laddr, user, kind);
  // The TLB keeps A20-masked pages; a change of the gate flushes it.
  uint32_t phys = r.phys_page & pc_system.a20_mask;
  if (r.page_mask > 0xFFF) c.tlb_large_pages = 1;
  e.lin_page = page | 0x800;
  e.page_mask = r.page_mask;
  e.phys_page = phys;
  // An entry filled by a read sends the first write through a new walk,
  // which sets the dirty bit.
  if (r.rights & 4)
    e.access_bits = (write && (r.rights & 2)) ? 0 : 2;
  else
    e.access_bits = write ? 1 : 3;
  if (r.global) e.access_bits |= 0x80000000u;
  e.host_page = 0;
  if (!c.local_apic.in_window(phys)) {
    // A read for a later write maps like a write: never a pointer into ROM.
    int mem_kind = fetch ? MEM_EXECUTE : write ? MEM_WRITE : MEM_READ;
    e.host_page = reinterpret_cast<uintptr_t>(physical_memory.getHostMemAddr(mem_kind, &c, phys));
  }
  if (e.host_page) e.lin_page = page;
  return phys | (laddr & 0xFFF);
}

bool check_pdptes(uint32_t cr3) {
  uint64_t entry[4];
  for (unsigned n = 0; n < 4; n++) {
    physical_memory.readPhysicalPage(&the_cpu, (cr3 & 0xFFFFFFE0u) + 8 * n, 8, &entry[n]);
    if ((entry[n] & PTE_P) && ((entry[n] & 0x1E6) || (entry[n] >> 32))) return false;
  }
  for (unsigned n = 0; n < 4; n++) the_cpu.pdptr_cache.entry[n] = entry[n];
  the_cpu.pdptr_cache.valid = true;
  return true;
}

void flush_tlb() {
  qz_cpu_c& c = the_cpu;
  for (tlb_entry_t& e : c.tlb) e.lin_page = 0xFFFFFFFF;
  c.tlb_large_pages = 0;
  invalidate_fetch_window();
  invalidate_access_caches();
}

void flush_tlb_non_global() {
  qz_cpu_c& c = the_cpu;
  c.tlb_large_pages = 0;
  for (tlb_entry_t& e : c.tlb) {
    if (!(e.access_bits & 0x80000000u))
      e.lin_page = 0xFFFFFFFF;
    else if (e.lin_page != 0xFFFFFFFF && e.page_mask > 0xFFF)
      c.tlb_large_pages = 1;
  }
  invalidate_fetch_window();
  invalidate_access_caches();
}

// Only while a large page has been entered can several entries belong to
// the mapping of one address.
void invalidate_tlb_page(uint32_t laddr) {
  qz_cpu_c& c = the_cpu;
  invalidate_fetch_window();
  invalidate_access_caches();
  if (c.tlb_large_pages) {
    c.tlb_large_pages = 0;
    for (tlb_entry_t& e : c.tlb) {
      if (e.lin_page == 0xFFFFFFFF) continue;
      if ((laddr & ~e.page_mask) == (e.lin_page & ~e.page_mask))
        e.lin_page = 0xFFFFFFFF;
      else if (e.page_mask > 0xFFF)
        c.tlb_large_pages = 1;
    }
    return;
  }
  tlb_entry_t& e = c.tlb[(laddr >> 12) & (TLB_SIZE - 1)];
  if ((e.lin_page & ~0x800u) == (laddr & ~0xFFFu)) e.lin_page = 0xFFFFFFFF;
}
