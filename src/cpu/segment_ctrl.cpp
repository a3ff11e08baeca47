// The descriptor-table registers (LGDT, LIDT, LLDT, LTR and their stores)
// and the instructions that inspect descriptors without loading them: ARPL,
// LAR, LSL, VERR, VERW.
#include "cpu/descriptor.h"

// The 16-bit register or memory word of an Ew operand.
static uint16_t read_Ew(const decoded_instr_t* i) {
  if (i->mode_bits & MODE_REG_FORM) return get_reg16(i->rm);
  return read_virtual_word(i->seg, i->resolve_ea(i));
}

// A selector store: zero-extended into a 32-bit register, else a word.
static void write_Ew_selector(const decoded_instr_t* i, uint16_t selector) {
  if (!(i->mode_bits & MODE_REG_FORM))
    write_virtual_word(i->seg, i->resolve_ea(i), selector);
  else if (i->mode_bits & MODE_OS32)
    the_cpu.gpr[i->rm] = selector;
  else
    set_reg16(i->rm, selector);
}

// ------------------------------------------------- descriptor tables

static void load_table_register(const decoded_instr_t* i, descriptor_table_reg_t* reg) {
  qz_cpu_c& c = the_cpu;
  // Real mode is allowed, so the tables can be set up before protected mode is entered.
  if (c.cpu_mode == QZ_MODE_IA32_V8086 || (protected_mode() && CPL() != 0)) exception(13, 0);
  uint32_t ea = i->resolve_ea(i);
  uint16_t limit = read_virtual_word(i->seg, ea);
  // The operand is six bytes, limit first. Both reads come before the register changes, so a fault
  // in either leaves the old table in force.
  uint32_t base = read_virtual_dword(i->seg, ea + 2);
  // A 16-bit operand size loads a 24-bit base: 0x12345678 becomes 0x345678.
  if (!(i->mode_bits & MODE_OS32)) base &= 0xFFFFFF;
  reg->base = base;
  reg->limit = limit;
}

// Unlike the loads, the stores have no privilege test, and they write all 32 bits of the base
// whatever the operand size.
static void store_table_register(const decoded_instr_t* i, const descriptor_table_reg_t& reg) {
  uint32_t ea = i->resolve_ea(i);
  write_virtual_word(i->seg, ea, reg.limit);
  write_virtual_dword(i->seg, ea + 2, reg.base);
}

static void LGDT_Ms(const decoded_instr_t* i) { load_table_register(i, &the_cpu.GDTR); }
static void LIDT_Ms(const decoded_instr_t* i) { load_table_register(i, &the_cpu.IDTR); }
static void SGDT_Ms(const decoded_instr_t* i) { store_table_register(i, the_cpu.GDTR); }
static void SIDT_Ms(const decoded_instr_t* i) { store_table_register(i, the_cpu.IDTR); }

static void check_system_table_load() {
  // Outside protected mode these opcodes are undefined, so #UD comes before the privilege test.
  if (!protected_mode()) exception(6, 0);
  if (CPL() != 0) exception(13, 0);
}

static void LLDT_Ew(const decoded_instr_t* i) {
  qz_cpu_c& c = the_cpu;
  check_system_table_load();
  uint16_t selector = read_Ew(i);
  // A null selector is legal here and marks the LDT unusable; LTR refuses one with #GP(0).
  if (is_null(selector)) {
    c.LDTR.sel_value = selector;
    c.LDTR.valid_bits = 0;
    return;
  }
  unsigned code = selector & 0xFFFC;
  // Bit 2 selects the LDT, but an LDT descriptor must be in the GDT. Selector 0x2C therefore
  // raises #GP with error code 0x2C.
  if (selector & 4) exception(13, code);
  segment_reg_t d = fetch_parsed_descriptor(13, selector);
  // Type is tested before presence, so a wrong descriptor gives #GP even when it is also not
  // present.
  if (!is_valid(d) || d.is_segment || d.desc_type != DESC_LDT) exception(13, code);
  if (!d.present) exception(11, code);
  set_segment_register(&c.LDTR, &d, selector);
}

static void LTR_Ew(const decoded_instr_t* i) {
  qz_cpu_c& c = the_cpu;
  check_system_table_load();
  uint16_t selector = read_Ew(i);
  if (is_null(selector)) exception(13, 0);
  unsigned code = selector & 0xFFFC;
  if (selector & 4) exception(13, code);
  uint32_t low, high;
  // The raw dwords are kept because the high one is written back below with the busy bit added.
  fetch_descriptor(13, selector, &low, &high);
  segment_reg_t d;
  parse_descriptor(&d, low, high);
  // A busy TSS is refused, so a task can't be loaded while it is already marked in use.
  if (!is_valid(d) || d.is_segment || (d.desc_type != DESC_TSS16_AVAIL && d.desc_type != DESC_TSS32_AVAIL))
    exception(13, code);
  if (!d.present) exception(11, code);
  set_segment_register(&c.TR, &d, selector);
  c.TR.desc_type |= 2;  // busy
  // Marks the descriptor in the GDT busy as well as the cached copy. Selector 0x28 is index 5, so
  // the dword at GDTR.base + 44 is written.
  if (!(high & 0x200)) system_write_dword(c.GDTR.base + uint32_t(selector >> 3) * 8 + 4, high | 0x200);
}

static void SLDT_Ew(const decoded_instr_t* i) {
  if (!protected_mode()) exception(6, 0);
  write_Ew_selector(i, the_cpu.LDTR.sel_value);
}

static void STR_Ew(const decoded_instr_t* i) {
  if (!protected_mode()) exception(6, 0);
  write_Ew_selector(i, the_cpu.TR.sel_value);
}

// ----------------------------------------------- descriptor inspection

static void ARPL_EwGw(const decoded_instr_t* i) {
  if (!protected_mode()) exception(6, 0);
  // Only the RPL of the source counts. Destination 0x08 with source 0x1B becomes 0x0B and sets ZF;
  // destination 0x0B with source 0x08 stays and clears ZF.
  uint16_t src_rpl = get_reg16(i->nnn) & 3;
  if (i->mode_bits & MODE_REG_FORM) {
    uint16_t dst = get_reg16(i->rm);
    bool adjust = (dst & 3) < src_rpl;
    if (adjust) set_reg16(i->rm, uint16_t((dst & ~3) | src_rpl));
    set_flags_zf(adjust);
    return;
  }
  uint16_t dst = read_rmw_virtual_word(i->seg, i->resolve_ea(i));
  bool adjust = (dst & 3) < src_rpl;
  // The write takes no address: it completes the read_rmw_virtual_word above, so no other memory
  // access may come between them.
  if (adjust) write_rmw_virtual_word(uint16_t((dst & ~3) | src_rpl));
  set_flags_zf(adjust);
}

// The descriptor of an inspected selector, if it can be read and parses.
static bool inspect_descriptor(uint16_t selector, segment_reg_t* d, uint32_t* low, uint32_t* high) {
  // Uses the fetch that returns false instead of raising a fault, because a bad selector must only
  // clear ZF. On false, the outputs may be unset.
  if (is_null(selector) || !try_fetch_descriptor(selector, low, high)) return false;
  parse_descriptor(d, *low, *high);
  return is_valid(*d);
}

static bool privilege_allows(const segment_reg_t& d, uint16_t selector) {
  // Both CPL and RPL must be numerically no higher than DPL: with DPL 2, CPL 0 and RPL 3 the
  // answer is no.
  return d.dpl >= CPL() && d.dpl >= (selector & 3);
}

// Which descriptors LAR (lsl false) or LSL (lsl true) may report.
static bool visible(const segment_reg_t& d, uint16_t selector, bool lsl) {
  // Conforming code can be reached from any privilege level, so it skips the comparison.
  if (d.is_segment) return is_conforming(d) || privilege_allows(d, selector);
  switch (d.desc_type) {
    case DESC_TSS16_AVAIL: case DESC_LDT: case DESC_TSS16_BUSY: case DESC_TSS32_AVAIL:
    case DESC_TSS32_BUSY:
      break;
    case DESC_CALL_GATE16: case DESC_TASK_GATE: case DESC_CALL_GATE32:
      // Gates hold no segment limit, so LSL has nothing to report, while LAR can still return
      // their access rights.
      if (lsl) return false;
      break;
    default:
      return false;
  }
  return privilege_allows(d, selector);
}

// The descriptor that LAR (lsl false) or LSL reports; ZF says whether
// there is one.
static bool reported_descriptor(const decoded_instr_t* i, bool lsl, uint32_t* low, uint32_t* high) {
  if (!protected_mode()) exception(6, 0);
  uint16_t selector = read_Ew(i);
  segment_reg_t d;
  // The order matters: visible reads d, which is filled only when inspect_descriptor succeeds.
  bool ok = inspect_descriptor(selector, &d, low, high) && visible(d, selector, lsl);
  set_flags_zf(ok);
  return ok;
}

static void write_Gv(const decoded_instr_t* i, uint32_t v) {
  if (i->mode_bits & MODE_OS32)
    the_cpu.gpr[i->nnn] = v;
  else
    set_reg16(i->nnn, uint16_t(v));
}

static void LAR_GvEw(const decoded_instr_t* i) {
  uint32_t low, high;
  // Keeps bits 8 to 23 of the high dword: 0x00CF9A00 is returned whole to a 32-bit register and as
  // 0x9A00 to a 16-bit one. With ZF clear the destination is left alone.
  if (reported_descriptor(i, false, &low, &high)) write_Gv(i, high & 0x00FFFF00u);
}

static void LSL_GvEw(const decoded_instr_t* i) {
  uint32_t low, high;
  if (!reported_descriptor(i, true, &low, &high)) return;
  uint32_t limit = (high & 0xF0000) | (low & 0xFFFF);
  // With G set, the limit counts 4 KB pages and the low 12 bits are ones: 0 becomes 0xFFF and
  // 0xFFFFF becomes 0xFFFFFFFF.
  if (high & 0x800000) limit = (limit << 12) | 0xFFF;
  write_Gv(i, limit);
}

static void VERR_Ew(const decoded_instr_t* i) {
  if (!protected_mode()) exception(6, 0);
  uint16_t selector = read_Ew(i);
  segment_reg_t d;
  uint32_t low, high;
  // Data segments are always readable, so only code needs the readable test. The inspection must
  // come first, since the later terms use d.
  bool ok = inspect_descriptor(selector, &d, &low, &high) && d.is_segment &&
            (!is_code(d) || is_readable_code(d)) && (is_conforming(d) || privilege_allows(d, selector));
  set_flags_zf(ok);
}

static void VERW_Ew(const decoded_instr_t* i) {
  if (!protected_mode()) exception(6, 0);
  uint16_t selector = read_Ew(i);
  segment_reg_t d;
  uint32_t low, high;
  // Code segments are never writable, so there is no exception for conforming ones as in VERR.
  bool ok = inspect_descriptor(selector, &d, &low, &high) && d.is_segment && is_writable_data(d) &&
            privilege_allows(d, selector);
  set_flags_zf(ok);
}

// The rows carry no ISA bits; handlers that need protected mode raise #UD themselves.
static const handler_registration_t segment_ctrl_handlers[] = {
    {HI_LGDT_Ms, LGDT_Ms, 0}, {HI_LIDT_Ms, LIDT_Ms, 0},     {HI_SGDT_Ms, SGDT_Ms, 0},
    {HI_SIDT_Ms, SIDT_Ms, 0}, {HI_LLDT_Ew, LLDT_Ew, 0},     {HI_LTR_Ew, LTR_Ew, 0},
    {HI_SLDT_Ew, SLDT_Ew, 0}, {HI_STR_Ew, STR_Ew, 0},       {HI_ARPL_EwGw, ARPL_EwGw, 0},
    {HI_LAR_GvEw, LAR_GvEw, 0}, {HI_LSL_GvEw, LSL_GvEw, 0}, {HI_VERR_Ew, VERR_Ew, 0},
    {HI_VERW_Ew, VERW_Ew, 0},
};
QZ_REGISTER_HANDLERS(segment_ctrl_handlers);
