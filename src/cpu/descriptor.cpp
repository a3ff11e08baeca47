// Segment descriptors and the protected-mode loads of the stack and data
// segment registers.
#include "cpu/descriptor.h"

// True for system descriptors that carry a base and limit like a segment. Gates keep a selector
// and offset in the same bits, so base and limit mean nothing for them.
static bool has_segment_view(uint8_t system_type) {
  switch (system_type) {
    case DESC_TSS16_AVAIL: case DESC_LDT: case DESC_TSS16_BUSY: case DESC_TSS32_AVAIL:
    case DESC_TSS32_BUSY:
      return true;
    default:
      return false;
  }
}

static void parse_segment_view(segment_reg_t* d, uint32_t low, uint32_t high) {
  d->base = (high & 0xFF000000u) | ((high & 0xFF) << 16) | (low >> 16);
  d->limit_scaled = (high & 0xF0000) | (low & 0xFFFF);
  d->granularity = (high >> 23) & 1;
  d->d_b = (high >> 22) & 1;
  d->avl = (high >> 20) & 1;
  // The limit is kept in bytes, so later checks compare offsets without looking at granularity: a
  // raw limit of 0xFFFFF becomes 0xFFFFFFFF, and 0 becomes 0xFFF.
  if (d->granularity) d->limit_scaled = (d->limit_scaled << 12) | 0xFFF;
}

// valid_bits only says that the type is a known one. An absent segment still parses as valid, so
// callers test present themselves and pick the vector. For an unknown system type the base, limit
// and gate fields are not written.
void parse_descriptor(segment_reg_t* d, uint32_t low, uint32_t high) {
  d->present = (high >> 15) & 1;
  d->dpl = uint8_t((high >> 13) & 3);
  d->is_segment = (high >> 12) & 1;
  d->desc_type = uint8_t((high >> 8) & 0xF);
  d->valid_bits = 0;
  if (d->is_segment || has_segment_view(d->desc_type)) {
    parse_segment_view(d, low, high);
    d->valid_bits = 1;
    return;
  }
  switch (d->desc_type) {
    case DESC_CALL_GATE16: case DESC_INT_GATE16: case DESC_TRAP_GATE16:
      d->gate_param_count = uint8_t(high & 0x1F);
      d->gate_dest_selector = uint16_t(low >> 16);
      d->gate_dest_offset = low & 0xFFFF;
      d->valid_bits = 1;
      break;
    case DESC_TASK_GATE:
      d->tss_selector = uint16_t(low >> 16);
      d->valid_bits = 1;
      break;
    case DESC_CALL_GATE32: case DESC_INT_GATE32: case DESC_TRAP_GATE32:
      d->gate_param_count = uint8_t(high & 0x1F);
      d->gate_dest_selector = uint16_t(low >> 16);
      d->gate_dest_offset = (high & 0xFFFF0000u) | (low & 0xFFFF);
      d->valid_bits = 1;
      break;
    default:
      break;
  }
}

// The linear address of the selector's entry, or false outside its table.
static bool descriptor_address(uint16_t selector, uint32_t* laddr) {
  const qz_cpu_c& c = the_cpu;
  // Dropping the RPL and table bits leaves the index: selector 0x2B is entry 5 at offset 0x28, and
  // its last byte, 0x2F, must lie within the limit.
  uint32_t offset = uint32_t(selector >> 3) * 8;
  if (selector & 4) {
    if (!is_valid(c.LDTR) || offset + 7 > c.LDTR.limit_scaled) return false;
    *laddr = c.LDTR.base + offset;
  } else {
    if (offset + 7 > c.GDTR.limit) return false;
    *laddr = c.GDTR.base + offset;
  }
  return true;
}

bool try_fetch_descriptor(uint16_t selector, uint32_t* low, uint32_t* high) {
  uint32_t laddr;
  if (!descriptor_address(selector, &laddr)) return false;
  *low = system_read_dword(laddr);
  *high = system_read_dword(laddr + 4);
  return true;
}

void fetch_descriptor(unsigned vector, uint16_t selector, uint32_t* low, uint32_t* high) {
  // The error code keeps the table bit but loses the RPL, so 0x2B is reported as 0x28.
  // fetch_parsed_descriptor uses both dwords unchecked and relies on exception() not returning.
  if (!try_fetch_descriptor(selector, low, high)) exception(vector, selector & 0xFFFC);
}

segment_reg_t fetch_parsed_descriptor(unsigned vector, uint16_t selector) {
  uint32_t low, high;
  fetch_descriptor(vector, selector, &low, &high);
  segment_reg_t d;
  parse_descriptor(&d, low, high);
  return d;
}

void mark_segment_accessed(segment_reg_t* d, uint16_t selector) {
  if (d->desc_type & 1) return;
  d->desc_type |= 1;
  uint32_t base = (selector & 4) ? the_cpu.LDTR.base : the_cpu.GDTR.base;
  // Rebuilds byte 5 of the descriptor from the parsed fields: a present, writable data segment of
  // DPL 3 gives 0xF3 once accessed.
  uint8_t access = uint8_t(d->desc_type | (d->is_segment << 4) | (d->dpl << 5) | (d->present << 7));
  system_write_byte(base + uint32_t(selector >> 3) * 8 + 5, access);
}

void set_segment_register(segment_reg_t* reg, const segment_reg_t* d, uint16_t selector) {
  *reg = *d;
  // Must follow the structure copy, which overwrites the selector fields too.
  parse_selector(selector, reg);
  reg->valid_bits = 1;
}

static void load_stack_segment(uint16_t selector) {
  if (is_null(selector)) exception(13, 0);
  segment_reg_t d = fetch_parsed_descriptor(13, selector);
  unsigned code = selector & 0xFFFC;
  // RPL and DPL must both equal CPL; a more privileged stack is refused as well.
  if ((selector & 3) != CPL()) exception(13, code);
  if (!is_valid(d) || !d.is_segment || !is_writable_data(d)) exception(13, code);
  if (d.dpl != CPL()) exception(13, code);
  // Tested last, so a segment that is both unsuitable and absent raises 13, not 12.
  if (!d.present) exception(12, code);
  mark_segment_accessed(&d, selector);
  set_segment_register(&the_cpu.sregs[SEG_SS], &d, selector);
}

static void make_null(segment_reg_t* reg, uint16_t selector) {
  *reg = segment_reg_t{};
  // The selector stays as loaded, RPL included: null selector 3 is kept as 3, not 0.
  reg->sel_value = selector;
  reg->sel_rpl = selector & 3;
  reg->is_segment = 1;
}

static void load_data_segment(unsigned seg, uint16_t selector) {
  if (is_null(selector)) {
    make_null(&the_cpu.sregs[seg], selector);
    return;
  }
  segment_reg_t d = fetch_parsed_descriptor(13, selector);
  unsigned code = selector & 0xFFFC;
  if (!is_valid(d) || !d.is_segment) exception(13, code);
  if (is_code(d) && !is_readable_code(d)) exception(13, code);
  // Data segments never count as conforming, so they always take this test. With DPL 2, CPL 0 and
  // RPL 3 the load faults on the RPL alone.
  if (!is_conforming(d) && ((selector & 3u) > d.dpl || CPL() > d.dpl)) exception(13, code);
  if (!d.present) exception(11, code);
  mark_segment_accessed(&d, selector);
  set_segment_register(&the_cpu.sregs[seg], &d, selector);
}

void load_seg_reg_protected(unsigned seg, uint16_t selector) {
  switch (seg) {
    case SEG_SS:
      load_stack_segment(selector);
      break;
    case SEG_DS: case SEG_ES: case SEG_FS: case SEG_GS:
      load_data_segment(seg, selector);
      break;
    default:
      the_cpu.logger.panic("load_seg_reg(): invalid segment register passed!");
      break;
  }
}

void load_ss(const segment_reg_t* d, uint16_t selector, unsigned pl) {
  segment_reg_t ss = *d;
  selector = uint16_t((selector & 0xFFFC) | pl);
  // A null selector has no descriptor of its own to mark in the table.
  if (!is_null(selector)) mark_segment_accessed(&ss, selector);
  set_segment_register(&the_cpu.sregs[SEG_SS], &ss, selector);
  invalidate_access_caches();
}

void revalidate_data_segments() {
  for (unsigned seg : {SEG_ES, SEG_DS, SEG_FS, SEG_GS}) {
    segment_reg_t& s = the_cpu.sregs[seg];
    // CPL must already be the new level here. At CPL 3 a DPL 3 segment stays, while a DPL 0 one is
    // dropped unless it is conforming code.
    if (s.dpl >= CPL()) continue;
    if (is_valid(s) && s.is_segment && is_conforming(s)) continue;
    s.sel_value = 0;
    s.valid_bits = 0;
  }
  invalidate_access_caches();
}

uint32_t descriptor_to_ar(const segment_reg_t* d) {
  if (!d->is_segment && !has_segment_view(d->desc_type)) return 0;
  // Undoes the scaling of parse_segment_view. Only limit bits 16-19 belong in this dword; the low
  // 16 are masked off below.
  uint32_t limit = d->granularity ? d->limit_scaled >> 12 : d->limit_scaled;
  return ((d->base >> 16) & 0xFF) | (uint32_t(d->desc_type) << 8) | (d->is_segment << 12) |
         (uint32_t(d->dpl) << 13) | (d->present << 15) | (limit & 0xF0000) | (d->avl << 20) |
         (d->d_b << 22) | (d->granularity << 23) | (d->base & 0xFF000000u);
}

bool set_segment_from_ar(uint16_t ar, segment_reg_t* seg, uint16_t selector, uint32_t limit, bool valid,
                         uint32_t base) {
  // ar holds the high descriptor dword shifted right by 8: 0xC09B means type 0xB, a present
  // segment of DPL 0, with d_b and granularity set.
  parse_selector(selector, seg);
  seg->desc_type = uint8_t(ar & 0xF);
  seg->is_segment = (ar >> 4) & 1;
  seg->dpl = uint8_t((ar >> 5) & 3);
  seg->present = (ar >> 7) & 1;
  if (seg->is_segment || has_segment_view(seg->desc_type)) {
    seg->base = base;
    // Stored as given, even with granularity set, so the caller passes a limit already in bytes.
    seg->limit_scaled = limit;
    seg->avl = (ar >> 12) & 1;
    seg->d_b = (ar >> 14) & 1;
    seg->granularity = (ar >> 15) & 1;
  }
  seg->valid_bits = valid ? 1 : 0;
  return valid;
}
