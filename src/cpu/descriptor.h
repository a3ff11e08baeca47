// Segment descriptors: parsing the 8-byte format into a segment_reg_t
// cache, fetching from the GDT and LDT, the accessed bit, and the loads of
// protected-mode stack and data segments that far transfers, interrupts and
// task switches share.
#pragma once

#include <cstdint>

#include "cpu/cpu.h"

// System descriptor types.
enum : uint8_t {
  DESC_TSS16_AVAIL = 1,
  DESC_LDT = 2,
  DESC_TSS16_BUSY = 3,
  DESC_CALL_GATE16 = 4,
  DESC_TASK_GATE = 5,
  DESC_INT_GATE16 = 6,
  DESC_TRAP_GATE16 = 7,
  DESC_TSS32_AVAIL = 9,
  DESC_TSS32_BUSY = 11,
  DESC_CALL_GATE32 = 12,
  DESC_INT_GATE32 = 14,
  DESC_TRAP_GATE32 = 15,
};

// Type bits of code and data segments.
inline bool is_code(const segment_reg_t& d) { return d.desc_type & 8; }
inline bool is_conforming(const segment_reg_t& d) { return (d.desc_type & 0xC) == 0xC; }
inline bool is_readable_code(const segment_reg_t& d) { return (d.desc_type & 0xA) == 0xA; }
inline bool is_writable_data(const segment_reg_t& d) { return (d.desc_type & 0xA) == 0x2; }
inline bool is_valid(const segment_reg_t& d) { return d.valid_bits & 1; }
inline bool is_null(uint16_t selector) { return (selector & 0xFFFC) == 0; }

// Fills the descriptor part of d (valid_bits 1 or 0) from the two dwords.
void parse_descriptor(segment_reg_t* d, uint32_t low, uint32_t high);
// The selector's descriptor, read with supervisor rights; outside its
// table, or in an LDT that is not loaded, it raises vector with the
// selector as error code.
void fetch_descriptor(unsigned vector, uint16_t selector, uint32_t* low, uint32_t* high);
// fetch_descriptor, parsed.
segment_reg_t fetch_parsed_descriptor(unsigned vector, uint16_t selector);
// The same without faults: false where fetch_descriptor would fault.
bool try_fetch_descriptor(uint16_t selector, uint32_t* low, uint32_t* high);
// Sets the accessed bit in d and, when it was clear, in the table.
void mark_segment_accessed(segment_reg_t* d, uint16_t selector);
// A segment register (or LDTR, TR) takes a descriptor that passed its
// checks, with the selector.
void set_segment_register(segment_reg_t* reg, const segment_reg_t* d, uint16_t selector);
// SS takes a checked descriptor at privilege level pl.
void load_ss(const segment_reg_t* d, uint16_t selector, unsigned pl);
// After a return to an outer level: data segments the new CPL may not use
// become null.
void revalidate_data_segments();
// The high descriptor dword rebuilt from a cache, and the reverse from an
// access-rights word, for the SMM save area.
uint32_t descriptor_to_ar(const segment_reg_t* d);
bool set_segment_from_ar(uint16_t ar, segment_reg_t* seg, uint16_t selector, uint32_t limit, bool valid,
                         uint32_t base);
