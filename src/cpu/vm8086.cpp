// Virtual-8086 mode: real-mode code inside a protected-mode task, at CPL 3
// with 64 KB segments.
#include "cpu/vm8086.h"

#include "cpu/far_xfer.h"

// Everything is derived from sel_value, which must be set beforehand: 0xF000 gives base 0xF0000.
// EFLAGS must be loaded first too, since the CPU mode is recomputed here.
void load_v86_segments() {
  qz_cpu_c& c = the_cpu;
  for (segment_reg_t& s : c.sregs) {
    s.base = uint32_t(s.sel_value) << 4;
    s.limit_scaled = 0xFFFF;
    s.valid_bits = 7;
    s.present = 1;
    s.dpl = 3;
    s.is_segment = 1;
    s.desc_type = 3;
    s.granularity = s.d_b = s.avl = 0;
    s.sel_rpl = 3;
  }
  c.fetch_mode_mask = 0;
  c.user_pl = 1;
  update_cpu_mode();
  invalidate_fetch_window();
  invalidate_access_caches();
}

// No privilege, type or limit check: CPL 0 asked for this frame.
void iret_to_v86(uint32_t eip, uint16_t cs, uint32_t eflags) {
  qz_cpu_c& c = the_cpu;
  const segment_reg_t& ss = c.sregs[SEG_SS];
  // Offsets count from the EIP word, so ESP lies at 12 and GS at 32. All slots are read before any
  // register changes, because a fault in a read must leave the old stack and flags in place.
  uint32_t top = stack_offset(ss, c.gpr[REG_ESP]);
  auto slot = [&](uint32_t n) { return read_virtual_dword(SEG_SS, stack_offset(ss, top + n)); };
  uint32_t esp = slot(12);
  uint16_t sel[6];
  sel[SEG_SS] = uint16_t(slot(16));
  sel[SEG_ES] = uint16_t(slot(20));
  sel[SEG_DS] = uint16_t(slot(24));
  sel[SEG_FS] = uint16_t(slot(28));
  sel[SEG_GS] = uint16_t(slot(32));
  sel[SEG_CS] = cs;
  set_eflags((read_eflags() & 0xFFC0802Au) | (eflags & 0x3F7FD5));
  for (unsigned s = 0; s < 6; s++) c.sregs[s].sel_value = sel[s];
  c.gpr[REG_EIP] = eip & 0xFFFF;
  c.gpr[REG_ESP] = esp;
  load_v86_segments();
}

void iret16_in_v86() {
  qz_cpu_c& c = the_cpu;
  if (iopl() < 3 && !cr4_vme()) exception(13, 0);
  uint16_t ip = pop_16();
  uint16_t cs = pop_16();
  uint32_t flags = pop_16();
  if (iopl() < 3) {
    // VME: IF and IOPL stay; the popped IF becomes VIF.
    if ((flags & EFLAGS_TF) || ((flags & EFLAGS_IF) && (c.EFLAGS & EFLAGS_VIP))) exception(13, 0);
    load_seg_reg(SEG_CS, cs);
    c.gpr[REG_EIP] = ip;
    if (flags & EFLAGS_IF) flags |= EFLAGS_VIF;
    // The mask takes in VIF but neither IF nor IOPL. A popped image with IF clear therefore clears
    // VIF.
    set_eflags_masked(0x84DD5, flags);
    return;
  }
  load_seg_reg(SEG_CS, cs);
  c.gpr[REG_EIP] = ip;
  set_eflags((read_eflags() & ~0x4FD5u) | (flags & 0x4FD5));
}

void iret32_in_v86() {
  qz_cpu_c& c = the_cpu;
  if (iopl() < 3) exception(13, 0);
  uint32_t eip = pop_32();
  uint16_t cs = uint16_t(pop_32());
  uint32_t flags = pop_32();
  load_seg_reg(SEG_CS, cs);
  c.gpr[REG_EIP] = eip;
  // RF, AC and ID are loaded besides the low flags; VM, IOPL, VIF and VIP keep their values.
  set_eflags_masked(0x254FD5, flags);
}

// The bit of the interrupt redirection bitmap, the 32 bytes just below the
// I/O permission bitmap of the TSS: set means through the IDT.
static bool redirection_bit(unsigned vector) {
  const segment_reg_t& tr = the_cpu.TR;
  if (tr.limit_scaled < 0x67) exception(13, 0);
  // With a bitmap base of 0x88, vector 0x21 gives 0x88 + 4 - 32 = 0x6C, bit 1.
  uint32_t offset = uint32_t(system_read_word(tr.base + 0x66)) + (vector >> 3) - 32;
  if (offset > tr.limit_scaled) exception(13, 0);
  return (system_read_byte(tr.base + offset) >> (vector & 7)) & 1;
}

bool v86_redirect_interrupt(unsigned vector) {
  qz_cpu_c& c = the_cpu;
  if (cr4_vme() && !redirection_bit(vector)) {
    uint32_t image = read_eflags() & 0xFFFF;
    // Below IOPL 3 the guest sees a virtual image: IOPL reads as 3 and IF shows VIF.
    if (iopl() < 3) image = (image & ~EFLAGS_IF) | EFLAGS_IOPL | ((c.EFLAGS & EFLAGS_VIF) ? EFLAGS_IF : 0);
    // The vector is fetched before the pushes, so a fault on the table leaves the stack alone.
    // Vector 0x21 has its IP at 0x84 and its CS at 0x86.
    uint16_t ip = system_read_word(vector * 4);
    uint16_t cs = system_read_word(vector * 4 + 2);
    push_16(uint16_t(image));
    push_16(c.sregs[SEG_CS].sel_value);
    push_16(uint16_t(c.gpr[REG_EIP]));
    load_seg_reg(SEG_CS, cs);
    c.gpr[REG_EIP] = ip;
    c.EFLAGS &= ~(EFLAGS_TF | EFLAGS_RF | (iopl() == 3 ? EFLAGS_IF : EFLAGS_VIF));
    return true;
  }
  if (iopl() < 3) exception(13, 0);
  return false;
}
