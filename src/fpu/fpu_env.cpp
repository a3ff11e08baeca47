// The x87 environment and state images: FNSTENV, FLDENV, FNSAVE and FRSTOR.
// The environment has four layouts: 28 bytes with a 32-bit operand size,
// 14 with a 16-bit one, each with offset-and-selector pointers in protected
// mode and linear pointers in real and virtual-8086 mode. The state image
// adds the eight registers in stack order, 10 bytes each.
#include "fpu/fpu.h"

namespace {

struct env_layout {
  bool big;         // 28 bytes
  bool protected_;  // offset and selector pointers
  unsigned size() const { return big ? 28 : 14; }
};

env_layout layout_of(const decoded_instr_t* i) {
  return {(i->mode_bits & MODE_OS32) != 0, the_cpu.cpu_mode == QZ_MODE_IA32_PROTECTED};
}

// Field k of the layout: a dword at 4k or a word at 2k.
struct env_writer {
  unsigned seg;
  uint32_t ea;
  bool big;
  void put(unsigned k, uint32_t v) const {
    if (big)
      write_virtual_dword(seg, ea + 4 * k, v);
    else
      write_virtual_word(seg, ea + 2 * k, uint16_t(v));
  }
};

struct env_reader {
  unsigned seg;
  uint32_t ea;
  bool big;
  uint32_t get(unsigned k) const {
    return big ? read_virtual_dword(seg, ea + 4 * k) : read_virtual_word(seg, ea + 2 * k);
  }
};

}  // namespace

static constexpr uint32_t HIGH_ONES = 0xFFFF0000u;

// The exact tags stay in twd afterwards, also when a write faults.
static uint32_t store_environment(const decoded_instr_t* i) {
  fpu_exact_tag_word();
  fpu_state_t& f = fpu();
  env_layout l = layout_of(i);
  env_writer w = {i->seg, i->resolve_ea(i), l.big};
  w.put(0, HIGH_ONES | f.cwd);
  w.put(1, HIGH_ONES | fpu_status_word());
  w.put(2, HIGH_ONES | f.twd);
  if (l.protected_) {
    w.put(3, f.fip);
    w.put(4, l.big ? f.fcs | uint32_t(f.foo & 0x7FF) << 16 : f.fcs);
    w.put(5, f.fdp);
    w.put(6, HIGH_ONES | f.fds);
  } else {
    uint32_t lip = (uint32_t(f.fcs) << 4) + f.fip;
    uint32_t ldp = (uint32_t(f.fds) << 4) + f.fdp;
    uint32_t high_mask = l.big ? 0x0FFFF000u : 0xF000u;
    w.put(3, HIGH_ONES | (lip & 0xFFFF));
    w.put(4, (f.foo & 0x7FFu) | ((lip >> 4) & high_mask));
    w.put(5, HIGH_ONES | (ldp & 0xFFFF));
    w.put(6, (ldp >> 4) & high_mask);
  }
  return w.ea + l.size();
}

// The fields from the last to the first, each stored as it is read: a
// fault part-way leaves the later ones loaded, which the restart rewrites.
static uint32_t load_environment(const decoded_instr_t* i) {
  fpu_state_t& f = fpu();
  env_layout l = layout_of(i);
  env_reader r = {i->seg, i->resolve_ea(i), l.big};
  if (l.protected_) {
    f.fds = uint16_t(r.get(6));
    f.fdp = r.get(5);
    uint32_t cs_op = r.get(4);
    f.fcs = uint16_t(cs_op);
    f.foo = l.big ? uint16_t((cs_op >> 16) & 0x7FF) : 0;
    f.fip = r.get(3);
  } else {
    uint32_t high_mask = l.big ? 0xFFFFF000u : 0xF000u;
    uint32_t dp_high = r.get(6);
    f.fdp = (r.get(5) & 0xFFFF) | ((dp_high & high_mask) << 4);
    f.fds = 0;
    uint32_t ip_high = r.get(4);
    f.foo = uint16_t(ip_high & 0x7FF);
    f.fip = (r.get(3) & 0xFFFF) | ((ip_high & high_mask) << 4 & 0xFFFF0000u);
    f.fcs = 0;
  }
  f.twd = uint16_t(r.get(2));
  fpu_load_status_word(uint16_t(r.get(1)));
  f.cwd = fpu_fix_control_word(uint16_t(r.get(0)));
  fpu_update_summary();
  return r.ea + l.size();
}

// All exceptions masked afterwards, so that a handler may run x87 code.
static void FNSTENV(const decoded_instr_t* i) {
  fpu_check_device();
  store_environment(i);
  fpu().cwd |= FPU_CW_EXCEPTION_MASKS;
  fpu().swd &= uint16_t(~(FPU_SW_SUMMARY | FPU_SW_BUSY));
}

static void FLDENV(const decoded_instr_t* i) {
  fpu_check_device();
  fpu_check_pending_exception();
  load_environment(i);
  fpu_exact_tag_word();
}

static void FNSAVE(const decoded_instr_t* i) {
  fpu_check_device();
  uint32_t ea = store_environment(i);
  for (unsigned k = 0; k < 8; k++, ea += 10) {
    write_virtual_qword(i->seg, ea, fpu_st(k).fraction);
    write_virtual_word(i->seg, ea + 8, fpu_st(k).exp);
  }
  fpu_init_state();
}

static void FRSTOR(const decoded_instr_t* i) {
  fpu_check_device();
  fpu_check_pending_exception();
  uint32_t ea = load_environment(i);
  for (unsigned k = 0; k < 8; k++, ea += 10) {
    fx80_t v;
    v.fraction = read_virtual_qword(i->seg, ea);
    v.exp = read_virtual_word(i->seg, ea + 8);
    unsigned p = fpu_phys(k);
    fpu().st[p] = v;
    if (fpu_tag(p) != TAG_EMPTY) fpu_set_tag(p, fpu_compute_tag(v));
  }
}

static const handler_registration_t env_handlers[] = {
    {HI_FNSTENV, FNSTENV, ISA_X87},
    {HI_FLDENV, FLDENV, ISA_X87},
    {HI_FNSAVE, FNSAVE, ISA_X87},
    {HI_FRSTOR, FRSTOR, ISA_X87},
};
QZ_REGISTER_HANDLERS(env_handlers);
