// The slow paths of the memory accessors: segment checks, the TLB probe,
// page-crossing accesses, the local APIC window and the page caches.
#include "cpu/access.h"

#include <cstring>

#include "framework/memory.h"

// Carries out guest memory accesses that need full checks. A data access passes its segment check,
// becomes a linear address and probes the TLB; a hit copies through the host pointer and may fill
// the segment's page cache, while a miss is translated, split at the page boundary and sent to the
// local APIC or to memory. A read-modify-write is checked once, by its read half, which leaves the
// location in the_cpu.rmw_xlation for the write half. read_linear() and write_linear() overwrite
// that record, so neither may run between the halves. Faults leave through exception(), which does
// not return.
[[noreturn]] static void segment_fault(unsigned s) { exception(s == SEG_SS ? 12 : 13, 0); }

// ---------------------------------------------------------- segment checks

static bool is_expand_down(const segment_reg_t* seg) {
  // System descriptors use the same type numbers for other things, hence the test of is_segment
  // first.
  return seg->is_segment && seg->desc_type >= 4 && seg->desc_type <= 7;
}

static uint32_t expand_down_upper(const segment_reg_t* seg) { return seg->d_b ? 0xFFFFFFFFu : 0xFFFFu; }

static bool expand_up_ok(segment_reg_t* seg, uint32_t off, unsigned len, uint32_t valid_bits) {
  // The first test keeps the subtraction from wrapping: with limit 2 and len 4, 2 - 4 + 1 would be
  // 0xFFFFFFFF and let any offset pass. With limit 0xFFFF and len 4, the last valid offset is
  // 0xFFFC.
  if (len - 1 > seg->limit_scaled || off > seg->limit_scaled - len + 1) return false;
  // Remembers the pass so that later accesses need only the short limit test. That test computes
  // limit - (len - 1), which cannot wrap for up to 16 bytes once the limit is at least 15.
  if (seg->limit_scaled >= 15) seg->valid_bits |= valid_bits;
  return true;
}

static bool expand_down_ok(const segment_reg_t* seg, uint32_t off, unsigned len) {
  uint32_t upper = expand_down_upper(seg);
  // Valid offsets lie above the limit: a 16-bit segment with limit 0x0FFF takes a dword at 0x1000
  // to 0xFFFC. Testing off <= upper first keeps upper - off from wrapping. No valid bit is set,
  // because the short test only suits segments that grow upward.
  return off > seg->limit_scaled && off <= upper && upper - off >= len - 1;
}

// Only reports whether the access is allowed; the caller picks the exception. A pass may set valid
// bits in seg, so seg must be writable.
bool read_virtual_checks(segment_reg_t* seg, uint32_t off, unsigned len) {
  if (!(seg->valid_bits & 1) || !seg->present) return false;
  if (!seg->is_segment) return false;
  switch (seg->desc_type) {
    case 0: case 1: case 2: case 3: case 10: case 11: case 14: case 15:
      return expand_up_ok(seg, off, len, 2);
    case 4: case 5: case 6: case 7:
      return expand_down_ok(seg, off, len);
    // Code segments that can be executed but not read.
    case 8: case 9: case 12: case 13:
      return false;
    default:
      the_cpu.logger.panic("read_virtual_checks(): unknown descriptor type=%d", seg->desc_type);
      return true;
  }
}

bool write_virtual_checks(segment_reg_t* seg, uint32_t off, unsigned len) {
  if (!(seg->valid_bits & 1) || !seg->present) return false;
  if (!seg->is_segment) return false;
  switch (seg->desc_type) {
    case 2: case 3:
      // A writable data segment is readable too, so this sets both the read bit (2) and the write
      // bit (4).
      return expand_up_ok(seg, off, len, 6);
    case 6: case 7:
      return expand_down_ok(seg, off, len);
    case 0: case 1: case 4: case 5: case 8: case 9: case 10: case 11: case 12: case 13: case 14:
    case 15:
      return false;
    default:
      the_cpu.logger.panic("write_virtual_checks(): unknown descriptor type=%d", seg->desc_type);
      return true;
  }
}

bool execute_virtual_checks(segment_reg_t* seg, uint32_t off) {
  if (!(seg->valid_bits & 1) || !seg->present) return false;
  switch (seg->desc_type) {
    case 0: case 1: case 2: case 3: case 10: case 11: case 14: case 15:
      if (off > seg->limit_scaled) return false;
      // These are the types that read_virtual_checks() accepts, so the read bit may be set here as
      // well.
      if (seg->limit_scaled >= 15) seg->valid_bits |= 2;
      return true;
    case 4: case 5: case 6: case 7:
      return off > seg->limit_scaled && off <= expand_down_upper(seg);
    case 8: case 9: case 12: case 13:
      // Execute-only code passes without setting the read bit, which would let check_read() skip
      // its type test.
      return off <= seg->limit_scaled;
    default:
      the_cpu.logger.panic("execute_virtual_checks(): unknown descriptor type=%d", seg->desc_type);
      return true;
  }
}

// The segment test of a data access: the fast limit test once the segment
// has passed a full check, otherwise the full check.
static void check_read(unsigned s, uint32_t off, unsigned len) {
  segment_reg_t* seg = &the_cpu.sregs[s];
  if (seg->valid_bits & 2) {
    // Does not wrap: the checks above set bit 2 only for limits of 15 or more, and the longest
    // access here is 16 bytes.
    if (off > seg->limit_scaled - (len - 1)) segment_fault(s);
  } else if (!read_virtual_checks(seg, off, len)) {
    segment_fault(s);
  }
}

static void check_write(unsigned s, uint32_t off, unsigned len) {
  segment_reg_t* seg = &the_cpu.sregs[s];
  // Tests the write bit, not the read bit, since a read-only segment can have the latter set.
  if (seg->valid_bits & 4) {
    if (off > seg->limit_scaled - (len - 1)) segment_fault(s);
  } else if (!write_virtual_checks(seg, off, len)) {
    segment_fault(s);
  }
}

// A page may enter a segment's cache only when all its bytes lie at valid
// offsets of the segment, so that a hit needs no limit test.
static bool page_within_segment(const segment_reg_t* seg, uint32_t lin_page) {
  uint64_t first = uint32_t(lin_page - seg->base);
  // Summed in 64 bits so that a page starting below the base is caught: base 0x1800 and page
  // 0x1000 give first = 0xFFFFF800 and last = 0x1000007FF, which the next line rejects.
  uint64_t last = first + 4095;
  if (last > 0xFFFFFFFFu) return false;
  if (is_expand_down(seg)) return first > seg->limit_scaled && last <= expand_down_upper(seg);
  return last <= seg->limit_scaled;
}

// ------------------------------------------------------------ TLB lookups

// The TLB entry that serves [laddr, laddr + len) through a host pointer for
// the given forbidden access bits, or none. It is indexed by the page of the
// last byte, so an access that crosses a page never hits.
static tlb_entry_t* tlb_hit(uint32_t laddr, unsigned len, uint32_t forbidden) {
  // For 4 bytes at 0x1FFE the last byte is at 0x2001, so the slot of page 2 is probed, and its tag
  // cannot equal 0x1000.
  tlb_entry_t& e = the_cpu.tlb[((laddr + len - 1) >> 12) & (TLB_SIZE - 1)];
  // A set access bit forbids something: callers pass 2 for writes and the user bit for user-level
  // accesses, and 0 accepts any entry whose tag matches.
  if (e.lin_page != (laddr & ~0xFFFu) || (e.access_bits & forbidden)) return nullptr;
  return &e;
}

static uint8_t* host_address(const tlb_entry_t* e, uint32_t laddr) {
  return reinterpret_cast<uint8_t*>(e->host_page) + (laddr & 0xFFF);
}

// Returns null on a miss, and the caller then needs another path. The probe covers one page, so
// the pointer must not be followed past that page's end.
uint8_t* tlb_read_host_ptr(uint32_t laddr, uint32_t forbidden_bits) {
  tlb_entry_t* e = tlb_hit(laddr, 1, forbidden_bits);
  return e ? host_address(e, laddr) : nullptr;
}

uint8_t* tlb_write_host_ptr(uint32_t laddr, unsigned user) {
  tlb_entry_t* e = tlb_hit(laddr, 1, 2 | user);
  if (!e) return nullptr;
  // The write is noted before the pointer is handed out, since the caller's store through it is
  // not seen here.
  note_ram_write(e->phys_page);
  return host_address(e, laddr);
}

// --------------------------------------------------- physical and linear

void cpu_read_physical(uint32_t paddr, unsigned len, void* dst) {
  // The APIC window is tested first, so it hides any memory at the same addresses.
  if (the_cpu.local_apic.in_window(paddr))
    the_cpu.local_apic.read(paddr, len, dst);
  else
    physical_memory.readPhysicalPage(&the_cpu, paddr, len, dst);
}

// Only aligned dword writes reach the APIC's registers.
[[gnu::noinline]] static void apic_window_write(uint32_t paddr, unsigned len, const void* src) {
  qz_local_apic_c& apic = the_cpu.local_apic;
  // A write of the wrong size or alignment is reported and does not reach write_aligned().
  if (len != 4) {
    apic.logger.panic("APIC write with len=%d (should be 4)", int(len));
  } else if (paddr & 0xF) {
    apic.logger.panic("APIC write at unaligned address 0x%08x", paddr);
  } else {
    uint32_t v;
    std::memcpy(&v, src, 4);
    apic.write_aligned(paddr, v);
  }
}

void cpu_write_physical(uint32_t paddr, unsigned len, const void* src) {
  if (the_cpu.local_apic.in_window(paddr))
    apic_window_write(paddr, len, src);
  else
    physical_memory.writePhysicalPage(&the_cpu, paddr, len, src);
}

void read_linear(uint32_t laddr, unsigned len, unsigned pl, unsigned kind, void* dst) {
  rmw_xlation_t& x = the_cpu.rmw_xlation;
  // Clears the pointer of an earlier TLB hit; otherwise write_rmw() would store to that old place.
  x.host = nullptr;
  // Bytes left in the page: at 0x1FFE this is 2, so a dword splits into 2 bytes there and 2 at
  // 0x2000.
  unsigned first = 4096 - (laddr & 0xFFF);
  if (len <= first) {
    x.paddr1 = translate_linear(laddr, pl, kind);
    x.len1 = len;
    x.pages = 1;
    cpu_read_physical(x.paddr1, len, dst);
    return;
  }
  x.paddr1 = translate_linear(laddr, pl, kind);
  // Both pages are translated before any byte is read, so a fault on the second page leaves no
  // device read half done.
  x.paddr2 = translate_linear(laddr + first, pl, kind);
  x.len1 = first;
  x.len2 = len - first;
  x.pages = 2;
  cpu_read_physical(x.paddr1, first, dst);
  cpu_read_physical(x.paddr2, len - first, static_cast<uint8_t*>(dst) + first);
}

void write_linear(uint32_t laddr, unsigned len, unsigned pl, const void* src) {
  rmw_xlation_t& x = the_cpu.rmw_xlation;
  x.host = nullptr;
  unsigned first = 4096 - (laddr & 0xFFF);
  if (len <= first) {
    x.paddr1 = translate_linear(laddr, pl, ACCESS_WRITE);
    x.len1 = len;
    x.pages = 1;
    cpu_write_physical(x.paddr1, len, src);
    return;
  }
  x.paddr1 = translate_linear(laddr, pl, ACCESS_WRITE);
  // Translated before the first store, so a fault on the second page cannot leave a half-written
  // value.
  x.paddr2 = translate_linear(laddr + first, pl, ACCESS_WRITE);
  x.len1 = first;
  x.len2 = len - first;
  x.pages = 2;
  cpu_write_physical(x.paddr1, first, src);
  cpu_write_physical(x.paddr2, len - first, static_cast<const uint8_t*>(src) + first);
}

// ------------------------------------------------------- data accessors

template <unsigned n>
static void read_slow(unsigned s, uint32_t off, void* dst) {
  qz_cpu_c& c = the_cpu;
  // Comes before the TLB probe and the translation, so a segment fault takes precedence over a
  // page fault.
  check_read(s, off, n);
  uint32_t laddr = c.sregs[s].base + off;
  if (tlb_entry_t* e = tlb_hit(laddr, n, c.user_pl)) {
    std::memcpy(dst, host_address(e, laddr), n);
    uint32_t page = laddr & ~0xFFFu;
    // Only the 1, 2 and 4 byte reads fill the cache; the longer ones leave it as it is.
    if (n <= 4 && page_within_segment(&c.sregs[s], page)) {
      c.seg_read_cache.tag[s] = page;
      // The bias turns a linear address into a host address by one addition: page 0x3000 at host
      // page 0x903000 gives 0x900000, and 0x3010 then maps to 0x903010.
      c.seg_read_cache.bias[s] = e->host_page - page;
    }
    return;
  }
  read_linear(laddr, n, CPL(), ACCESS_READ, dst);
}

template <unsigned n>
static void write_slow(unsigned s, uint32_t off, const void* src) {
  qz_cpu_c& c = the_cpu;
  check_write(s, off, n);
  uint32_t laddr = c.sregs[s].base + off;
  // Bit 2 turns away entries that do not allow writing, so those writes go through a full
  // translation.
  if (tlb_entry_t* e = tlb_hit(laddr, n, 2 | c.user_pl)) {
    note_ram_write(e->phys_page);
    std::memcpy(host_address(e, laddr), src, n);
    uint32_t page = laddr & ~0xFFFu;
    if (n <= 4 && page_within_segment(&c.sregs[s], page)) {
      c.seg_write_cache.tag[s] = page;
      c.seg_write_cache.bias[s] = e->host_page - page;
      // Keeps the address of the page's stamp, so that a cache hit can reach it without the TLB
      // entry; physical page 0x5000 has stamp 5.
      c.seg_write_cache.stamp[s] = &page_write_stamps[e->phys_page >> 12];
    }
    return;
  }
  write_linear(laddr, n, CPL(), src);
}

uint8_t read_virtual_byte_slow(unsigned s, uint32_t off) {
  uint8_t v;
  read_slow<1>(s, off, &v);
  return v;
}
uint16_t read_virtual_word_slow(unsigned s, uint32_t off) {
  uint16_t v;
  read_slow<2>(s, off, &v);
  return v;
}
uint32_t read_virtual_dword_slow(unsigned s, uint32_t off) {
  uint32_t v;
  read_slow<4>(s, off, &v);
  return v;
}
uint64_t read_virtual_qword(unsigned s, uint32_t off) {
  uint64_t v;
  read_slow<8>(s, off, &v);
  return v;
}
void read_virtual_dqword(unsigned s, uint32_t off, void* dst) { read_slow<16>(s, off, dst); }
void read_virtual_dqword_aligned(unsigned s, uint32_t off, void* dst) {
  // Alignment is judged on the linear address, so base 8 with offset 8 passes. It is tested before
  // the segment, and a failure is exception 13 even for the stack segment.
  if ((the_cpu.sregs[s].base + off) & 15) exception(13, 0);
  read_slow<16>(s, off, dst);
}

void write_virtual_byte_slow(unsigned s, uint32_t off, uint8_t v) { write_slow<1>(s, off, &v); }
void write_virtual_word_slow(unsigned s, uint32_t off, uint16_t v) { write_slow<2>(s, off, &v); }
void write_virtual_dword_slow(unsigned s, uint32_t off, uint32_t v) { write_slow<4>(s, off, &v); }
void write_virtual_qword(unsigned s, uint32_t off, uint64_t v) { write_slow<8>(s, off, &v); }
void write_virtual_dqword(unsigned s, uint32_t off, const void* src) { write_slow<16>(s, off, src); }
void write_virtual_dqword_aligned(unsigned s, uint32_t off, const void* src) {
  if ((the_cpu.sregs[s].base + off) & 15) exception(13, 0);
  write_slow<16>(s, off, src);
}

// ------------------------------------------------------ read-modify-write

template <unsigned n>
static void read_rmw(unsigned s, uint32_t off, void* dst) {
  qz_cpu_c& c = the_cpu;
  // Demands write access already for the read, so the write half needs no checks of its own.
  check_write(s, off, n);
  uint32_t laddr = c.sregs[s].base + off;
  if (tlb_entry_t* e = tlb_hit(laddr, n, 2 | c.user_pl)) {
    // Noted here because write_rmw() has only the host pointer and no physical page.
    note_ram_write(e->phys_page);
    c.rmw_xlation.host = host_address(e, laddr);
    std::memcpy(dst, c.rmw_xlation.host, n);
    return;
  }
  // ACCESS_RW has the translation cover the coming write too, and read_linear() records the
  // physical addresses for it.
  read_linear(laddr, n, CPL(), ACCESS_RW, dst);
}

template <unsigned n>
static void write_rmw(const void* src) {
  // Takes no address, so it must follow a read_rmw() of the same size: n has to equal the recorded
  // length, or len1 + len2 for a split access.
  const rmw_xlation_t& x = the_cpu.rmw_xlation;
  if (x.host) {
    std::memcpy(x.host, src, n);
  } else if (x.pages == 1) {
    cpu_write_physical(x.paddr1, n, src);
  } else {
    cpu_write_physical(x.paddr1, x.len1, src);
    cpu_write_physical(x.paddr2, x.len2, static_cast<const uint8_t*>(src) + x.len1);
  }
}

uint8_t read_rmw_virtual_byte(unsigned s, uint32_t off) {
  uint8_t v;
  read_rmw<1>(s, off, &v);
  return v;
}
uint16_t read_rmw_virtual_word(unsigned s, uint32_t off) {
  uint16_t v;
  read_rmw<2>(s, off, &v);
  return v;
}
uint32_t read_rmw_virtual_dword(unsigned s, uint32_t off) {
  uint32_t v;
  read_rmw<4>(s, off, &v);
  return v;
}
uint64_t read_rmw_virtual_qword(unsigned s, uint32_t off) {
  uint64_t v;
  read_rmw<8>(s, off, &v);
  return v;
}
void write_rmw_virtual_byte(uint8_t v) { write_rmw<1>(&v); }
void write_rmw_virtual_word(uint16_t v) { write_rmw<2>(&v); }
void write_rmw_virtual_dword(uint32_t v) { write_rmw<4>(&v); }
void write_rmw_virtual_qword(uint64_t v) { write_rmw<8>(&v); }

// ------------------------------------------------- supervisor and stacks

template <unsigned n>
static void system_read(uint32_t laddr, void* dst) {
  // Supervisor accesses use linear addresses with no segment check, and no access bit is
  // forbidden, so user and supervisor pages both hit at any CPL.
  if (tlb_entry_t* e = tlb_hit(laddr, n, 0)) {
    std::memcpy(dst, host_address(e, laddr), n);
    return;
  }
  read_linear(laddr, n, 0, ACCESS_READ, dst);
}

template <unsigned n>
static void system_write(uint32_t laddr, const void* src) {
  if (tlb_entry_t* e = tlb_hit(laddr, n, 2)) {
    note_ram_write(e->phys_page);
    std::memcpy(host_address(e, laddr), src, n);
    return;
  }
  // Passes level 0 rather than CPL(), so the access counts as the processor's own even while user
  // code runs.
  write_linear(laddr, n, 0, src);
}

uint8_t system_read_byte(uint32_t laddr) {
  uint8_t v;
  system_read<1>(laddr, &v);
  return v;
}
uint16_t system_read_word(uint32_t laddr) {
  uint16_t v;
  system_read<2>(laddr, &v);
  return v;
}
uint32_t system_read_dword(uint32_t laddr) {
  uint32_t v;
  system_read<4>(laddr, &v);
  return v;
}
void system_write_byte(uint32_t laddr, uint8_t v) { system_write<1>(laddr, &v); }
void system_write_word(uint32_t laddr, uint16_t v) { system_write<2>(laddr, &v); }
void system_write_dword(uint32_t laddr, uint32_t v) { system_write<4>(laddr, &v); }

template <unsigned n>
static void write_new_stack(const segment_reg_t* ss, uint32_t off, unsigned pl, const void* src) {
  // Checks a copy, because a successful check may set valid bits and the caller's segment is
  // const.
  segment_reg_t copy = *ss;
  if (!write_virtual_checks(&copy, off, n)) {
    // The error code names the new stack's selector, without its two low bits, when its RPL
    // differs from the current level: 0x11 at CPL 3 gives 0x10. Otherwise it is 0.
    unsigned code = (ss->sel_rpl != CPL()) ? (ss->sel_value & 0xFFFC) : 0;
    exception(12, code);
  }
  uint32_t laddr = ss->base + off;
  // Uses the level given for the new stack, not the current one, to decide whether supervisor
  // pages are forbidden.
  if (tlb_entry_t* e = tlb_hit(laddr, n, 2 | (pl == 3))) {
    note_ram_write(e->phys_page);
    std::memcpy(host_address(e, laddr), src, n);
    return;
  }
  write_linear(laddr, n, pl, src);
}

void write_new_stack_word(const segment_reg_t* ss, uint32_t off, unsigned pl, uint16_t v) {
  write_new_stack<2>(ss, off, pl, &v);
}
void write_new_stack_dword(const segment_reg_t* ss, uint32_t off, unsigned pl, uint32_t v) {
  write_new_stack<4>(ss, off, pl, &v);
}
