// The processor's memory accessors. A data accessor takes a segment number
// (0-5) and an offset, does the segment checks and the translation, and
// raises #SS (through SS), #GP or #PF itself; it never returns on a fault.
// The common case, a hit in the segment's page cache, is inline here.
#pragma once

#include <cstdint>
#include <cstring>

#include "cpu/cpu.h"
#include "framework/memory.h"

// Out-of-line paths (segment checks, TLB, translation, split accesses).
uint8_t read_virtual_byte_slow(unsigned s, uint32_t off);
uint16_t read_virtual_word_slow(unsigned s, uint32_t off);
uint32_t read_virtual_dword_slow(unsigned s, uint32_t off);
void write_virtual_byte_slow(unsigned s, uint32_t off, uint8_t v);
void write_virtual_word_slow(unsigned s, uint32_t off, uint16_t v);
void write_virtual_dword_slow(unsigned s, uint32_t off, uint32_t v);

// Cache hit: the page is tagged and, for words and dwords, the access is
// aligned, so it cannot leave the page.
template <unsigned n>
inline uint8_t* seg_cache_hit(const seg_access_cache_t& c, unsigned s, uint32_t laddr) {
  if ((laddr & (0xFFFFF000u | (n - 1))) != c.tag[s]) return nullptr;
  return reinterpret_cast<uint8_t*>(c.bias[s] + laddr);
}

// Second chance before the slow path: a flat segment (base 0, 4 GB limit,
// already checked for this kind of access) holds every aligned access, so
// the TLB can serve it directly. Code that spreads its accesses over more
// pages than the one cached per segment (a decompressor's input, output and
// tables all in DS) then stays inline.
template <unsigned n>
inline uint8_t* flat_tlb_hit(unsigned s, uint32_t laddr, uint32_t valid_bit, uint32_t forbidden) {
  const segment_reg_t& seg = the_cpu.sregs[s];
  if ((seg.base | ~seg.limit_scaled) != 0 || !(seg.valid_bits & valid_bit)) return nullptr;
  const tlb_entry_t& e = the_cpu.tlb[(laddr >> 12) & (TLB_SIZE - 1)];
  if (e.lin_page != (laddr & (0xFFFFF000u | (n - 1))) || (e.access_bits & forbidden)) return nullptr;
  return reinterpret_cast<uint8_t*>(e.host_page) + (laddr & 0xFFF);
}
template <unsigned n>
inline uint8_t* flat_read_hit(unsigned s, uint32_t laddr) {
  return flat_tlb_hit<n>(s, laddr, 2, the_cpu.user_pl);
}
// Stores into a page with decoded code take the slow path, which
// invalidates it.
template <unsigned n>
inline uint8_t* flat_write_hit(unsigned s, uint32_t laddr) {
  uint8_t* p = flat_tlb_hit<n>(s, laddr, 4, 2 | the_cpu.user_pl);
  if (p && (page_write_stamps[the_cpu.tlb[(laddr >> 12) & (TLB_SIZE - 1)].phys_page >> 12] & 0x80000000u))
    return nullptr;
  return p;
}

inline uint8_t read_virtual_byte(unsigned s, uint32_t off) {
  uint32_t laddr = the_cpu.sregs[s].base + off;
  if (uint8_t* p = seg_cache_hit<1>(the_cpu.seg_read_cache, s, laddr)) return *p;
  if (uint8_t* p = flat_read_hit<1>(s, laddr)) return *p;
  return read_virtual_byte_slow(s, off);
}
inline uint16_t read_virtual_word(unsigned s, uint32_t off) {
  uint32_t laddr = the_cpu.sregs[s].base + off;
  uint8_t* p = seg_cache_hit<2>(the_cpu.seg_read_cache, s, laddr);
  if (p || (p = flat_read_hit<2>(s, laddr))) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
  }
  return read_virtual_word_slow(s, off);
}
inline uint32_t read_virtual_dword(unsigned s, uint32_t off) {
  uint32_t laddr = the_cpu.sregs[s].base + off;
  uint8_t* p = seg_cache_hit<4>(the_cpu.seg_read_cache, s, laddr);
  if (p || (p = flat_read_hit<4>(s, laddr))) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
  }
  return read_virtual_dword_slow(s, off);
}

// A far pointer in memory (m16:16, m16:32): the offset is read first, then
// the selector that follows it, whose offset wraps at 64 KB with 16-bit
// addressing.
struct far_pointer_t {
  uint32_t offset;
  uint16_t selector;
};
inline far_pointer_t read_far_pointer(unsigned s, uint32_t off, bool o32, bool a32) {
  uint32_t offset = o32 ? read_virtual_dword(s, off) : read_virtual_word(s, off);
  uint32_t sel_off = off + (o32 ? 4 : 2);
  if (!a32) sel_off &= 0xFFFF;
  return {offset, read_virtual_word(s, sel_off)};
}

// Stores through the write cache test the page's write stamp first, so that
// a store into cached code invalidates it every time.
inline uint8_t* seg_write_hit_n(unsigned s, uint32_t laddr, unsigned mask) {
  seg_access_cache_t& c = the_cpu.seg_write_cache;
  if ((laddr & (0xFFFFF000u | mask)) != c.tag[s]) return nullptr;
  if (*c.stamp[s] & 0x80000000u) return nullptr;  // code page: slow path
  return reinterpret_cast<uint8_t*>(c.bias[s] + laddr);
}
inline void write_virtual_byte(unsigned s, uint32_t off, uint8_t v) {
  uint32_t laddr = the_cpu.sregs[s].base + off;
  uint8_t* p = seg_write_hit_n(s, laddr, 0);
  if (p || (p = flat_write_hit<1>(s, laddr))) {
    *p = v;
    return;
  }
  write_virtual_byte_slow(s, off, v);
}
inline void write_virtual_word(unsigned s, uint32_t off, uint16_t v) {
  uint32_t laddr = the_cpu.sregs[s].base + off;
  uint8_t* p = seg_write_hit_n(s, laddr, 1);
  if (p || (p = flat_write_hit<2>(s, laddr))) {
    std::memcpy(p, &v, 2);
    return;
  }
  write_virtual_word_slow(s, off, v);
}
inline void write_virtual_dword(unsigned s, uint32_t off, uint32_t v) {
  uint32_t laddr = the_cpu.sregs[s].base + off;
  uint8_t* p = seg_write_hit_n(s, laddr, 3);
  if (p || (p = flat_write_hit<4>(s, laddr))) {
    std::memcpy(p, &v, 4);
    return;
  }
  write_virtual_dword_slow(s, off, v);
}

uint64_t read_virtual_qword(unsigned s, uint32_t off);
void write_virtual_qword(unsigned s, uint32_t off, uint64_t v);
// 16 bytes; the aligned forms raise #GP(0) first unless the linear address
// is a multiple of 16.
void read_virtual_dqword(unsigned s, uint32_t off, void* dst);
void write_virtual_dqword(unsigned s, uint32_t off, const void* src);
void read_virtual_dqword_aligned(unsigned s, uint32_t off, void* dst);
void write_virtual_dqword_aligned(unsigned s, uint32_t off, const void* src);

// Read-modify-write: the read half checks for writing and keeps the
// translation; the write half, called next with no other access between,
// stores to the same place.
uint8_t read_rmw_virtual_byte(unsigned s, uint32_t off);
uint16_t read_rmw_virtual_word(unsigned s, uint32_t off);
uint32_t read_rmw_virtual_dword(unsigned s, uint32_t off);
uint64_t read_rmw_virtual_qword(unsigned s, uint32_t off);
void write_rmw_virtual_byte(uint8_t v);
void write_rmw_virtual_word(uint16_t v);
void write_rmw_virtual_dword(uint32_t v);
void write_rmw_virtual_qword(uint64_t v);

// Supervisor accesses by linear address (task-state segment, bitmaps).
uint8_t system_read_byte(uint32_t laddr);
uint16_t system_read_word(uint32_t laddr);
uint32_t system_read_dword(uint32_t laddr);
void system_write_byte(uint32_t laddr, uint8_t v);
void system_write_word(uint32_t laddr, uint16_t v);
void system_write_dword(uint32_t laddr, uint32_t v);
// Pushes onto the stack of another privilege level.
void write_new_stack_word(const segment_reg_t* ss, uint32_t off, unsigned pl, uint16_t v);
void write_new_stack_dword(const segment_reg_t* ss, uint32_t off, unsigned pl, uint32_t v);

// Linear and physical operations.
void read_linear(uint32_t laddr, unsigned len, unsigned pl, unsigned kind, void* dst);
void write_linear(uint32_t laddr, unsigned len, unsigned pl, const void* src);
void cpu_read_physical(uint32_t paddr, unsigned len, void* dst);
void cpu_write_physical(uint32_t paddr, unsigned len, const void* src);

// Host pointers for block transfers; null when the TLB cannot serve the page
// for that access.
uint8_t* tlb_read_host_ptr(uint32_t laddr, uint32_t forbidden_bits);
uint8_t* tlb_write_host_ptr(uint32_t laddr, unsigned user);

bool read_virtual_checks(segment_reg_t* seg, uint32_t off, unsigned len);
bool write_virtual_checks(segment_reg_t* seg, uint32_t off, unsigned len);
bool execute_virtual_checks(segment_reg_t* seg, uint32_t off);

// The stack rule: SS.d_b chooses ESP or SP; the access comes before the
// stack pointer moves, so a fault leaves it unchanged.
inline void push_16(uint16_t v) {
  uint32_t& esp = the_cpu.gpr[REG_ESP];
  if (the_cpu.sregs[SEG_SS].d_b) {
    write_virtual_word(SEG_SS, esp - 2, v);
    esp -= 2;
  } else {
    uint16_t sp = uint16_t(esp - 2);
    write_virtual_word(SEG_SS, sp, v);
    esp = (esp & 0xFFFF0000u) | sp;
  }
}
inline void push_32(uint32_t v) {
  uint32_t& esp = the_cpu.gpr[REG_ESP];
  if (the_cpu.sregs[SEG_SS].d_b) {
    write_virtual_dword(SEG_SS, esp - 4, v);
    esp -= 4;
  } else {
    uint16_t sp = uint16_t(esp - 4);
    write_virtual_dword(SEG_SS, sp, v);
    esp = (esp & 0xFFFF0000u) | sp;
  }
}
inline uint16_t pop_16() {
  uint32_t& esp = the_cpu.gpr[REG_ESP];
  if (the_cpu.sregs[SEG_SS].d_b) {
    uint16_t v = read_virtual_word(SEG_SS, esp);
    esp += 2;
    return v;
  }
  uint16_t v = read_virtual_word(SEG_SS, uint16_t(esp));
  esp = (esp & 0xFFFF0000u) | uint16_t(esp + 2);
  return v;
}
inline uint32_t pop_32() {
  uint32_t& esp = the_cpu.gpr[REG_ESP];
  if (the_cpu.sregs[SEG_SS].d_b) {
    uint32_t v = read_virtual_dword(SEG_SS, esp);
    esp += 4;
    return v;
  }
  uint32_t v = read_virtual_dword(SEG_SS, uint16_t(esp));
  esp = (esp & 0xFFFF0000u) | uint16_t(esp + 4);
  return v;
}
