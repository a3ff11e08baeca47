// Segment registers: selector parsing, the real and virtual-8086 loads, and
// the instructions that move segment selectors or load far pointers.
#include "cpu/cpu.h"

// Splits selectors, loads segment registers and implements the MOV, PUSH, POP and far-pointer
// instructions that use them. MOV, POP and LxS all go through load_seg_reg, which hands
// protected-mode loads to load_seg_reg_protected and otherwise computes the base from the
// selector; either way the access caches are dropped, because they may describe the old segment.
// Most handlers are templates on the segment number, and the table at the end names one instance
// per opcode.
void parse_selector(uint16_t selector, segment_reg_t* sreg) {
  sreg->sel_value = selector;
  sreg->sel_index = selector >> 3;
  sreg->sel_ti = (selector >> 2) & 1;
  sreg->sel_rpl = selector & 3;
}

void load_seg_reg(unsigned seg, uint16_t selector) {
  qz_cpu_c& c = the_cpu;
  if (c.cpu_mode == QZ_MODE_IA32_PROTECTED) {
    load_seg_reg_protected(seg, selector);
    invalidate_access_caches();
    return;
  }
  segment_reg_t& s = c.sregs[seg];
  s.sel_value = selector;
  // Virtual-8086 code runs at privilege 3, real-mode code at 0.
  s.sel_rpl = c.cpu_mode == QZ_MODE_IA32_V8086 ? 3 : 0;
  // Selector 0x1234 gives base 0x12340. 0xFFFF gives 0xFFFF0, so offsets from 0x10 up reach past 1
  // MB.
  s.base = uint32_t(selector) << 4;
  // Leaves bit 1 clear, so a test such as the one in CLFLUSH takes the full checks for this
  // segment.
  s.valid_bits = 1;
  s.is_segment = 1;
  s.present = 1;
  if (c.cpu_mode == QZ_MODE_IA32_V8086) {
    s.desc_type = 3;
    s.dpl = 3;
    s.limit_scaled = 0xFFFF;
    s.granularity = s.d_b = s.avl = 0;
  }
  // Real mode keeps type, DPL, limit, G, D/B and AVL of the last
  // protected-mode load.
  if (seg == SEG_CS) {
    // Fetch width and privilege follow CS, so they are refreshed after its fields are set. A
    // window size of 0 leaves nothing of the old code window usable.
    c.fetch_mode_mask = s.d_b;
    c.eip_window_size = 0;
    c.user_pl = CPL() == 3;
  }
  invalidate_access_caches();
}

// ------------------------------------------------------------- handlers

static void MOV_SwEw(const decoded_instr_t* i) {
  unsigned seg = i->nnn;
  // Only numbers 0 to 5 name segment registers, and MOV can't load CS. The test precedes the
  // operand read, so #UD wins over a memory fault.
  if (seg > 5 || seg == SEG_CS) exception(6, 0);
  uint16_t selector = (i->mode_bits & MODE_REG_FORM) ? get_reg16(i->rm)
                                                      : read_virtual_word(i->seg, i->resolve_ea(i));
  load_seg_reg(seg, selector);
  if (seg == SEG_SS) {
    // Holds off interrupts after a load of SS, so that the next instruction can load ESP before
    // anything uses the new stack.
    the_cpu.inhibit_mask |= 3;
    the_cpu.async_event = 1;
  }
}

static void MOV_MwSw(const decoded_instr_t* i) {
  if (i->nnn > 5) exception(6, 0);
  write_virtual_word(i->seg, i->resolve_ea(i), the_cpu.sregs[i->nnn].sel_value);
}

static void MOV_RvSw(const decoded_instr_t* i) {
  if (i->nnn > 5) exception(6, 0);
  uint16_t selector = the_cpu.sregs[i->nnn].sel_value;
  // A 32-bit destination is zero-extended; a 16-bit one keeps its upper half.
  if (i->mode_bits & MODE_OS32)
    the_cpu.gpr[i->rm] = selector;
  else
    set_reg16(i->rm, selector);
}

// A 32-bit push of a segment register moves ESP by 4 and writes only the
// selector's two bytes.
template <unsigned seg>
static void PUSH16_seg(const decoded_instr_t*) {
  push_16(the_cpu.sregs[seg].sel_value);
}

template <unsigned seg>
static void PUSH32_seg(const decoded_instr_t*) {
  uint32_t& esp = the_cpu.gpr[REG_ESP];
  uint16_t v = the_cpu.sregs[seg].sel_value;
  // The D/B bit of SS, not the operand size, chooses between ESP and SP. In both branches the
  // write comes first, so a fault leaves ESP unchanged.
  if (the_cpu.sregs[SEG_SS].d_b) {
    write_virtual_word(SEG_SS, esp - 4, v);
    esp -= 4;
  } else {
    // SP wraps within 64 KB: 2 becomes 0xFFFE, and the upper half of ESP is kept.
    uint16_t sp = uint16_t(esp - 4);
    write_virtual_word(SEG_SS, sp, v);
    esp = (esp & 0xFFFF0000u) | sp;
  }
}

static void after_pop(unsigned seg) {
  if (seg == SEG_SS) {
    the_cpu.inhibit_mask |= 3;
    the_cpu.async_event = 1;
  }
}

// The load comes before the stack pointer moves, so a faulting load leaves
// ESP unchanged. The slot is 2 or 4 bytes; only its selector word is read.
template <unsigned seg, unsigned slot>
static void POP_seg(const decoded_instr_t*) {
  qz_cpu_c& c = the_cpu;
  uint32_t& esp = c.gpr[REG_ESP];
  // Must be read before load_seg_reg: POP SS replaces D/B, but the pointer still moves by the
  // width of the old stack.
  bool big = c.sregs[SEG_SS].d_b;
  uint16_t v = read_virtual_word(SEG_SS, big ? esp : uint16_t(esp));
  load_seg_reg(seg, v);
  // On a 16-bit stack, SP 0xFFFE with a 4-byte slot becomes 2, with no carry into the upper half.
  esp = big ? esp + slot : (esp & 0xFFFF0000u) | uint16_t(esp + slot);
  after_pop(seg);
}

// LxS: the selector is loaded first, so a faulting load leaves the offset
// register unchanged.
template <unsigned seg>
static void LxS_GwMp(const decoded_instr_t* i) {
  far_pointer_t p = read_far_pointer(i->seg, i->resolve_ea(i), false, i->mode_bits & MODE_AS32);
  load_seg_reg(seg, p.selector);
  set_reg16(i->nnn, uint16_t(p.offset));
}

template <unsigned seg>
static void LxS_GdMp(const decoded_instr_t* i) {
  far_pointer_t p = read_far_pointer(i->seg, i->resolve_ea(i), true, i->mode_bits & MODE_AS32);
  // LSS sets no interrupt inhibition, unlike MOV and POP to SS, since one instruction can load
  // both SS and ESP.
  load_seg_reg(seg, p.selector);
  the_cpu.gpr[i->nnn] = p.offset;
}

// CS has PUSH rows but no POP row, in line with the refusal in MOV_SwEw.
static const handler_registration_t segment_handlers[] = {
    {HI_MOV_SwEw, MOV_SwEw, 0},
    {HI_MOV_MwSw, MOV_MwSw, 0},
    {HI_MOV_RvSw, MOV_RvSw, 0},
    {HI_PUSH16_ES, PUSH16_seg<SEG_ES>, 0},
    {HI_PUSH32_ES, PUSH32_seg<SEG_ES>, 0},
    {HI_PUSH16_CS, PUSH16_seg<SEG_CS>, 0},
    {HI_PUSH32_CS, PUSH32_seg<SEG_CS>, 0},
    {HI_PUSH16_SS, PUSH16_seg<SEG_SS>, 0},
    {HI_PUSH32_SS, PUSH32_seg<SEG_SS>, 0},
    {HI_PUSH16_DS, PUSH16_seg<SEG_DS>, 0},
    {HI_PUSH32_DS, PUSH32_seg<SEG_DS>, 0},
    {HI_PUSH16_FS, PUSH16_seg<SEG_FS>, 0},
    {HI_PUSH32_FS, PUSH32_seg<SEG_FS>, 0},
    {HI_PUSH16_GS, PUSH16_seg<SEG_GS>, 0},
    {HI_PUSH32_GS, PUSH32_seg<SEG_GS>, 0},
    {HI_POP16_ES, POP_seg<SEG_ES, 2>, 0},
    {HI_POP32_ES, POP_seg<SEG_ES, 4>, 0},
    {HI_POP16_SS, POP_seg<SEG_SS, 2>, 0},
    {HI_POP32_SS, POP_seg<SEG_SS, 4>, 0},
    {HI_POP16_DS, POP_seg<SEG_DS, 2>, 0},
    {HI_POP32_DS, POP_seg<SEG_DS, 4>, 0},
    {HI_POP16_FS, POP_seg<SEG_FS, 2>, 0},
    {HI_POP32_FS, POP_seg<SEG_FS, 4>, 0},
    {HI_POP16_GS, POP_seg<SEG_GS, 2>, 0},
    {HI_POP32_GS, POP_seg<SEG_GS, 4>, 0},
    {HI_LES_GwMp, LxS_GwMp<SEG_ES>, 0},
    {HI_LES_GdMp, LxS_GdMp<SEG_ES>, 0},
    {HI_LDS_GwMp, LxS_GwMp<SEG_DS>, 0},
    {HI_LDS_GdMp, LxS_GdMp<SEG_DS>, 0},
    {HI_LFS_GwMp, LxS_GwMp<SEG_FS>, 0},
    {HI_LFS_GdMp, LxS_GdMp<SEG_FS>, 0},
    {HI_LGS_GwMp, LxS_GwMp<SEG_GS>, 0},
    {HI_LGS_GdMp, LxS_GdMp<SEG_GS>, 0},
    {HI_LSS_GwMp, LxS_GwMp<SEG_SS>, 0},
    {HI_LSS_GdMp, LxS_GdMp<SEG_SS>, 0},
};
QZ_REGISTER_HANDLERS(segment_handlers);

