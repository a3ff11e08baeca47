// Near branches and the real-mode far jump.
#include "cpu/cpu.h"

// A near target beyond the CS limit faults at the branch.
static inline void branch_near(uint32_t target) {
  if (target > the_cpu.sregs[SEG_CS].limit_scaled) exception(13, 0);
  the_cpu.gpr[REG_EIP] = target;
}

static inline uint32_t target16(const decoded_instr_t* i) {
  return uint16_t(the_cpu.gpr[REG_EIP] + i->imm);
}

template <unsigned c>
static void Jcc_Jw(const decoded_instr_t* i) {
  if (!condition(c)) return;
  branch_near(target16(i));
  the_cpu.async_event |= ASYNC_LEAVE_TRACE;
}

template <unsigned c>
static void Jcc_Jd(const decoded_instr_t* i) {
  if (!condition(c)) return;
  branch_near(the_cpu.gpr[REG_EIP] + i->imm);
  the_cpu.async_event |= ASYNC_LEAVE_TRACE;
}

static void JMP_Jw(const decoded_instr_t* i) { branch_near(target16(i)); }
static void JMP_Jd(const decoded_instr_t* i) { branch_near(the_cpu.gpr[REG_EIP] + i->imm); }

// The counter is CX or ECX by address size.
template <bool o32>
static void LOOP_Jb(const decoded_instr_t* i) {
  uint32_t& ecx = the_cpu.gpr[REG_ECX];
  bool more;
  if (i->mode_bits & MODE_AS32) {
    more = --ecx != 0;
  } else {
    uint16_t cx = uint16_t(ecx - 1);
    ecx = (ecx & 0xFFFF0000u) | cx;
    more = cx != 0;
  }
  if (more) branch_near(o32 ? the_cpu.gpr[REG_EIP] + i->imm : target16(i));
}

static void JMPF_Ap(const decoded_instr_t* i) {
  qz_cpu_c& c = the_cpu;
  uint32_t offset = (i->mode_bits & MODE_OS32) ? i->imm : (i->imm & 0xFFFF);
  uint16_t selector = uint16_t(i->disp);
  if (c.cpu_mode == QZ_MODE_IA32_PROTECTED) {
    c.logger.panic("JMPF_Ap: jump_protected not implemented");
    exception(13, 0);
  }
  if (offset > c.sregs[SEG_CS].limit_scaled) exception(13, 0);
  load_seg_reg(SEG_CS, selector);
  c.gpr[REG_EIP] = offset;
}

#define JCC(c, name) {HI_J##name##_Jw, Jcc_Jw<c>, 0}, {HI_J##name##_Jd, Jcc_Jd<c>, 0}
static const handler_registration_t ctrl_xfer_handlers[] = {
    JCC(0, O),   JCC(1, NO),  JCC(2, B),   JCC(3, NB),   JCC(4, Z),   JCC(5, NZ),
    JCC(6, BE),  JCC(7, NBE), JCC(8, S),   JCC(9, NS),   JCC(10, P),  JCC(11, NP),
    JCC(12, L),  JCC(13, NL), JCC(14, LE), JCC(15, NLE),
    {HI_JMP_Jw, JMP_Jw, 0},   {HI_JMP_Jd, JMP_Jd, 0},
    {HI_LOOP16_Jb, LOOP_Jb<false>, 0}, {HI_LOOP32_Jb, LOOP_Jb<true>, 0},
    {HI_JMPF_Ap, JMPF_Ap, 0},
};
#undef JCC
QZ_REGISTER_HANDLERS(ctrl_xfer_handlers);
