// Hardware task switching: the current task's registers saved into its
// TSS, the new task's loaded from its TSS, the busy bits, the back link and
// NT, and every selector of the new task checked with its own fault.
#include "cpu/tasking.h"

#include "cpu/crregs.h"
#include "cpu/descriptor.h"
#include "cpu/paging.h"

// Bit 3 separates the 32-bit TSS types from the 16-bit ones; the busy bit plays no part.
static bool is_tss32(const segment_reg_t& tss) { return tss.desc_type & 8; }

// The busy bit (bit 9 of the high dword) of a TSS descriptor in the GDT.
static void set_busy_bit(uint16_t selector, bool busy) {
  // The shift drops the RPL and the table bit, so the GDT is used in every case. Selector 0x28
  // gives index 5 and address base + 5 * 8 + 4 = base + 44.
  uint32_t laddr = the_cpu.GDTR.base + uint32_t(selector >> 3) * 8 + 4;
  uint32_t high = system_read_dword(laddr);
  system_write_dword(laddr, busy ? high | 0x200 : high & ~0x200u);
}

// With paging on, the pages are translated before anything is written, so
// that a page fault leaves the old state.
static void translate_ahead(uint32_t laddr, unsigned kind) {
  if (the_cpu.CR0 & 0x80000000u) translate_linear(laddr, 0, kind);
}

struct task_state_t {
  uint32_t cr3, eip, eflags;
  uint32_t regs[8];
  uint16_t sel[6];  // in segment-register order ES, CS, SS, DS, FS, GS
  uint16_t ldt;
  bool trap;
};

static void save_current_task(uint32_t eflags) {
  qz_cpu_c& c = the_cpu;
  uint32_t base = c.TR.base;
  if (is_tss32(c.TR)) {
    // Offsets 32 and 93 are the first and last bytes written below, the last selector word
    // starting at 72 + 4 * 5 = 92. The span is shorter than a page, so probing both ends covers
    // every page it touches.
    translate_ahead(base + 32, ACCESS_WRITE);
    translate_ahead(base + 93, ACCESS_WRITE);
    system_write_dword(base + 32, c.gpr[REG_EIP]);
    system_write_dword(base + 36, eflags);
    for (unsigned r = 0; r < 8; r++) system_write_dword(base + 40 + 4 * r, c.gpr[r]);
    for (unsigned s = 0; s < 6; s++) system_write_word(base + 72 + 4 * s, c.sregs[s].sel_value);
  } else {
    translate_ahead(base + 14, ACCESS_WRITE);
    translate_ahead(base + 41, ACCESS_WRITE);
    system_write_word(base + 14, uint16_t(c.gpr[REG_EIP]));
    system_write_word(base + 16, uint16_t(eflags));
    for (unsigned r = 0; r < 8; r++) system_write_word(base + 18 + 2 * r, uint16_t(c.gpr[r]));
    for (unsigned s = 0; s < 4; s++) system_write_word(base + 34 + 2 * s, c.sregs[s].sel_value);
  }
}

static task_state_t read_new_task(const segment_reg_t& tss) {
  task_state_t t;
  uint32_t base = tss.base;
  if (is_tss32(tss)) {
    // Without paging the current CR3 stands in, so that the comparison in task_switch() finds no
    // change.
    t.cr3 = (the_cpu.CR0 & 0x80000000u) ? system_read_dword(base + 28) : the_cpu.CR3;
    t.eip = system_read_dword(base + 32);
    t.eflags = system_read_dword(base + 36);
    for (unsigned r = 0; r < 8; r++) t.regs[r] = system_read_dword(base + 40 + 4 * r);
    for (unsigned s = 0; s < 6; s++) t.sel[s] = system_read_word(base + 72 + 4 * s);
    t.ldt = system_read_word(base + 96);
    t.trap = system_read_word(base + 100) & 1;
  } else {
    t.cr3 = the_cpu.CR3;
    t.eip = system_read_word(base + 14);
    t.eflags = system_read_word(base + 16);
    // The upper halves of a 16-bit task's registers read as ones.
    for (unsigned r = 0; r < 8; r++) t.regs[r] = 0xFFFF0000u | system_read_word(base + 18 + 2 * r);
    for (unsigned s = 0; s < 4; s++) t.sel[s] = system_read_word(base + 34 + 2 * s);
    t.sel[SEG_FS] = t.sel[SEG_GS] = 0;
    t.ldt = system_read_word(base + 42);
    t.trap = false;
  }
  return t;
}

// The descriptor of a selector of the new task, or #TS when it cannot be
// read; the error codes name the selector.
static segment_reg_t task_descriptor(uint16_t selector) {
  uint32_t low, high;
  if (!try_fetch_descriptor(selector, &low, &high)) exception(10, selector & 0xFFFC);
  segment_reg_t d;
  parse_descriptor(&d, low, high);
  return d;
}

// A null selector is accepted and leaves the register as task_switch() prepared it, with
// valid_bits 0. Unless the segment is conforming, DPL must be at least both RPL and CPL: with CPL
// 3, a data segment of DPL 0 gives #TS. Absence is tested last and gives #NP.
static void task_switch_load_selector(uint16_t selector, unsigned seg, unsigned cpl) {
  if (is_null(selector)) return;
  unsigned code = selector & 0xFFFC;
  segment_reg_t d = task_descriptor(selector);
  if (!d.is_segment || (is_code(d) && !is_readable_code(d))) exception(10, code);
  if (!is_conforming(d) && (d.dpl < (selector & 3u) || d.dpl < cpl)) exception(10, code);
  if (!d.present) exception(11, code);
  mark_segment_accessed(&d, selector);
  set_segment_register(&the_cpu.sregs[seg], &d, selector);
}

static void load_task_ldt(uint16_t selector) {
  qz_cpu_c& c = the_cpu;
  unsigned code = selector & 0xFFFC;
  // The LDT descriptor must itself lie in the GDT, so the table bit is refused first. A null
  // selector is legal and leaves LDTR invalid.
  if (selector & 4) exception(10, code);
  if (is_null(selector)) return;
  segment_reg_t d = task_descriptor(selector);
  if (!is_valid(d) || d.is_segment || d.desc_type != DESC_LDT || !d.present) exception(10, code);
  set_segment_register(&c.LDTR, &d, selector);
}

// Unlike the data registers, SS may not be null, and its DPL must equal both the new CPL and the
// selector's RPL. An absent stack segment raises #SS, before privilege is compared.
static void load_task_stack(uint16_t selector, unsigned cpl) {
  if (is_null(selector)) exception(10, 0);
  unsigned code = selector & 0xFFFC;
  segment_reg_t d = task_descriptor(selector);
  if (!is_valid(d) || !d.is_segment || !is_writable_data(d)) exception(10, code);
  if (!d.present) exception(12, code);
  if (d.dpl != cpl || d.dpl != (selector & 3u)) exception(10, code);
  mark_segment_accessed(&d, selector);
  set_segment_register(&the_cpu.sregs[SEG_SS], &d, selector);
}

static void load_task_code(uint16_t selector) {
  qz_cpu_c& c = the_cpu;
  if (is_null(selector)) exception(10, 0);
  unsigned code = selector & 0xFFFC, rpl = selector & 3;
  segment_reg_t d = task_descriptor(selector);
  if (!is_valid(d) || !d.is_segment || !is_code(d)) exception(10, code);
  // With RPL 3, a conforming segment of DPL 0 passes, while a nonconforming one needs DPL 3
  // exactly.
  if (is_conforming(d) ? d.dpl > rpl : d.dpl != rpl) exception(10, code);
  if (!d.present) exception(11, code);
  mark_segment_accessed(&d, selector);
  set_segment_register(&c.sregs[SEG_CS], &d, selector);
  c.fetch_mode_mask = d.d_b;
  c.user_pl = rpl == 3;
}

// Limits and pages are checked before either TSS is written; then the old state is saved and the
// new one read; registers and selectors are loaded last. The save works through TR, so it must
// come before TR is replaced.
void task_switch(uint16_t selector, const segment_reg_t* tss, unsigned source) {
  qz_cpu_c& c = the_cpu;
  invalidate_access_caches();
  invalidate_fetch_window();
  c.debug_trap = 0;
  c.inhibit_mask = 0;
  // The new TSS must hold a whole state; the old one, the part written.
  uint32_t new_min = is_tss32(*tss) ? 0x67 : 0x2B;
  if (tss->limit_scaled < new_min) exception(10, selector & 0xFFFC);
  // Limit 0x5F (95) reaches the end of the GS slot at 92, and 0x29 (41) the end of the DS word at
  // 40.
  if (c.TR.limit_scaled < (is_tss32(c.TR) ? 0x5Fu : 0x29u)) exception(10, c.TR.sel_value & 0xFFFC);
  translate_ahead(tss->base, ACCESS_READ);
  translate_ahead(tss->base + new_min, ACCESS_READ);
  bool links = source == TASK_FROM_CALL || source == TASK_FROM_INT;
  if (links) {
    // The back link is two bytes and may straddle a page boundary, so each byte is translated for
    // writing.
    translate_ahead(tss->base, ACCESS_WRITE);
    translate_ahead(tss->base + 1, ACCESS_WRITE);
  }
  // A task left by JMP or IRET becomes available again. After a CALL or an interrupt it stays
  // busy, because the back link of the new task leads to it.
  if (source == TASK_FROM_JMP || source == TASK_FROM_IRET) set_busy_bit(c.TR.sel_value, false);
  uint32_t eflags = read_eflags();
  if (tss->desc_type == DESC_TSS16_BUSY || tss->desc_type == DESC_TSS32_BUSY) eflags &= ~EFLAGS_NT;
  save_current_task(eflags);
  if (links) system_write_word(tss->base, c.TR.sel_value);
  task_state_t t = read_new_task(*tss);
  if (source != TASK_FROM_IRET) set_busy_bit(selector, true);
  set_segment_register(&c.TR, tss, selector);
  c.TR.desc_type |= 2;
  c.CR0 |= 0x8;       // TS
  c.DR7 &= ~0x155u;   // the local breakpoint enables
  if (links) t.eflags |= EFLAGS_NT;
  // From here on, faults belong to the new task.
  c.gpr[REG_EIP] = c.prev_eip = t.eip;
  for (unsigned r = 0; r < 8; r++) c.gpr[r] = t.regs[r];
  c.speculative_esp = 0;
  // The masks are complements: the bits of 0x3F7FD5, VM among them, come from the new task and the
  // others stay. The mode test further down depends on this.
  set_eflags((read_eflags() & 0xFFC0802Au) | (t.eflags & 0x3F7FD5));
  // All six selectors are stored and marked invalid before any descriptor is loaded, so a fault
  // midway finds no segment of the old task still usable.
  for (unsigned s = 0; s < 6; s++) {
    parse_selector(t.sel[s], &c.sregs[s]);
    c.sregs[s].valid_bits = 0;
  }
  parse_selector(t.ldt, &c.LDTR);
  c.LDTR.valid_bits = 0;
  if (is_tss32(*tss) && (c.CR0 & 0x80000000u) && t.cr3 != c.CR3) {
    if ((c.CR4 & 0x20) && !check_pdptes(t.cr3)) exception(13, 0);
    set_cr3(t.cr3);
  }
  // The LDT comes after CR3, since its descriptor is read in the new address space, and before the
  // segments, whose selectors may refer to it.
  load_task_ldt(t.ldt);
  if (c.cpu_mode == QZ_MODE_IA32_V8086) {
    for (unsigned s : {SEG_SS, SEG_DS, SEG_ES, SEG_FS, SEG_GS, SEG_CS}) load_seg_reg(s, t.sel[s]);
  } else {
    unsigned cpl = t.sel[SEG_CS] & 3;
    load_task_stack(t.sel[SEG_SS], cpl);
    for (unsigned s : {SEG_DS, SEG_ES, SEG_FS, SEG_GS}) task_switch_load_selector(t.sel[s], s, cpl);
    load_task_code(t.sel[SEG_CS]);
  }
  if (t.trap) {
    c.debug_trap |= 0x8000;
    c.async_event = 1;
  }
  invalidate_access_caches();
}

// For level 1, a 32-bit TSS holds ESP at 12 and SS at 16 and needs a limit of at least 19; a
// 16-bit one holds SP at 6 and SS at 8 and needs 9. A shorter limit raises #TS with the TR
// selector.
void get_SS_ESP_from_TSS(unsigned pl, uint16_t* ss, uint32_t* esp) {
  qz_cpu_c& c = the_cpu;
  if (!is_valid(c.TR)) c.logger.panic("get_SS_ESP_from_TSS: TR.cache invalid");
  unsigned code = c.TR.sel_value & 0xFFFC;
  switch (c.TR.desc_type) {
    case DESC_TSS16_AVAIL: case DESC_TSS16_BUSY:
      if (c.TR.limit_scaled < 4 * pl + 5) exception(10, code);
      *ss = system_read_word(c.TR.base + 4 * pl + 4);
      *esp = system_read_word(c.TR.base + 4 * pl + 2);
      break;
    case DESC_TSS32_AVAIL: case DESC_TSS32_BUSY:
      if (c.TR.limit_scaled < 8 * pl + 11) exception(10, code);
      *ss = system_read_word(c.TR.base + 8 * pl + 8);
      *esp = system_read_dword(c.TR.base + 8 * pl + 4);
      break;
    default:
      c.logger.panic("get_SS_ESP_from_TSS: TR is bogus type (%u)", unsigned(c.TR.desc_type));
      *ss = 0;
      *esp = 0;
      break;
  }
}
