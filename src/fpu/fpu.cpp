// The x87 register file's shared routines and the control instructions:
// FWAIT, FNSTSW, FNSTCW, FLDCW, FNCLEX, FNINIT, FENI/FDISI/FSETPM, FNOP,
// FFREE, FFREEP, FINCSTP and FDECSTP.
#include "fpu/fpu.h"

#include "framework/devices.h"

void fpu_init_state() {
  fpu_state_t& f = fpu();
  f.cwd = FPU_INIT_CWD;
  f.swd = 0;
  // All ones puts tag 3, empty, on each of the eight registers. The control word 0x037F masks all
  // six exceptions and selects 64-bit precision with rounding mode 0.
  f.twd = FPU_INIT_TWD;
  f.tos = 0;
  f.foo = 0;
  f.fip = f.fdp = 0;
  f.fcs = f.fds = 0;
}

// ---- tags of state images --------------------------------------------------

unsigned fpu_compute_tag(fx80_t v) {
  int e = fx80_exp(v);
  if (e == 0) return v.fraction == 0 ? TAG_ZERO : TAG_SPECIAL;
  if (e == 0x7FFF) return TAG_SPECIAL;
  // Bit 63 is the explicit integer bit, which a normal number must have: 1.0 has exponent 0x3FFF
  // and fraction 1 << 63 and is valid. With the bit clear the encoding is special.
  return v.fraction >> 63 ? TAG_VALID : TAG_SPECIAL;
}

uint16_t fpu_exact_tag_word() {
  for (unsigned p = 0; p < 8; p++)
    if (fpu_tag(p) != TAG_EMPTY) fpu_set_tag(p, fpu_compute_tag(fpu().st[p]));
  return fpu().twd;
}

// With twd at 0xFFFC only register 0 is not empty, and the result is 0x01.
uint8_t fpu_abridged_tag_word() {
  uint8_t a = 0;
  for (unsigned p = 0; p < 8; p++)
    if (fpu_tag(p) != TAG_EMPTY) a |= uint8_t(1u << p);
  return a;
}

// The register contents must be loaded before this call, because the tags are computed from them.
void fpu_load_abridged_tag_word(uint8_t abridged) {
  for (unsigned p = 0; p < 8; p++)
    fpu_set_tag(p, (abridged >> p) & 1 ? fpu_compute_tag(fpu().st[p]) : TAG_EMPTY);
}

// ---- the common steps --------------------------------------------------------

void fpu_raise_pending_exception() {
  // With CR0.NE set, exception() has to leave the handler, or the interrupt line below would be
  // raised as well.
  if (the_cpu.CR0 & 0x20) exception(16, 0);
  // The line stays raised until the guest writes port 0xF0.
  device_hub.dev_pic->raise_irq(13);
}

unsigned fpu_merge_exceptions_slow(uint32_t flags, bool store) {
  fpu_state_t& f = fpu();
  // Needed at the end, to tell a precision flag set by this instruction from one that was already
  // there.
  uint16_t old = f.swd;
  uint32_t unmasked = flags & ~uint32_t(f.cwd) & FPU_CW_EXCEPTION_MASKS;
  // Invalid operation and division by zero outrank the others.
  if (flags & (FP_EX_INVALID | FP_EX_DIVIDE_BY_ZERO))
    unmasked &= FP_EX_INVALID | FP_EX_DIVIDE_BY_ZERO;
  if (unmasked) f.swd |= FPU_SW_SUMMARY | FPU_SW_BUSY;
  if (flags & FP_EX_INVALID) {
    // The mask 0x27F lets through the six exception flags, the stack fault and C1. On a stack
    // fault C1 gives the direction: overflow passes FP_FLAG_ROUNDED_UP and keeps it set, underflow
    // clears it.
    f.swd |= uint16_t(flags & 0x27F);
    if ((flags & FP_EX_STACK_FAULT) && !(flags & FP_FLAG_ROUNDED_UP)) f.swd &= uint16_t(~FPU_SW_C1);
    return unmasked;
  }
  if (flags & FP_EX_DIVIDE_BY_ZERO) {
    f.swd |= FP_EX_DIVIDE_BY_ZERO;
    return unmasked;
  }
  if (flags & FP_EX_DENORMAL) {
    f.swd |= FP_EX_DENORMAL;
    // An unmasked denormal stops the instruction before its operation, so flags of the result,
    // such as overflow, are not recorded.
    if (unmasked & FP_EX_DENORMAL) return FP_EX_DENORMAL;
  }
  f.swd |= uint16_t(flags & 0x27F);
  if ((flags & FP_EX_INEXACT) && !(flags & FP_FLAG_ROUNDED_UP)) f.swd &= uint16_t(~FPU_SW_C1);
  // An unmasked precision exception never forbids a result, and a register
  // result of an unmasked overflow or underflow comes re-biased.
  unmasked &= FP_EX_OVERFLOW | FP_EX_UNDERFLOW;
  if (!unmasked || !store) return 0;
  f.swd &= uint16_t(~FPU_SW_C1);
  // A forbidden store produced no rounded result, so its precision flag is withdrawn unless an
  // earlier instruction had set it.
  if (!(old & FP_EX_INEXACT)) f.swd &= uint16_t(~FP_EX_INEXACT);
  return unmasked;
}

unsigned fpu_stack_overflow() {
  // With the exception unmasked neither the stack nor its registers change, and the nonzero return
  // value tells the handler to stop.
  if (fpu().cwd & FP_EX_INVALID) fpu_push(FX80_DEFAULT_NAN);
  return fpu_merge_exceptions(FP_EX_INVALID | FP_EX_STACK_FAULT | FP_FLAG_ROUNDED_UP, false);
}

unsigned fpu_stack_underflow(unsigned i, bool pop) {
  if (fpu().cwd & FP_EX_INVALID) {
    // The write comes before the pop, so for i = 1 with pop the NaN lands in ST(1) and is the new
    // ST(0) afterwards.
    fpu_write_st(i, FX80_DEFAULT_NAN);
    if (pop) fpu_pop();
  }
  return fpu_merge_exceptions(FP_EX_INVALID | FP_EX_STACK_FAULT, false);
}

void fpu_underflow_st0() { fpu_stack_underflow(0, false); }

void write_eflags(fp_relation relation) {
  switch (relation) {
    case fp_less: set_lazy_flags(EFLAGS_CF); break;
    case fp_equal: set_lazy_flags(EFLAGS_ZF); break;
    case fp_greater: set_lazy_flags(0); break;
    case fp_unordered: set_lazy_flags(EFLAGS_ZF | EFLAGS_PF | EFLAGS_CF); break;
    default: the_cpu.logger.panic("write_eflags: unknown floating point compare relation"); break;
  }
}

// ---- control instructions -----------------------------------------------------

static void FWAIT(const decoded_instr_t*) {
  // The mask 0xA is CR0.MP and CR0.TS, and both must be set to fault here. fpu_check_device
  // instead faults on either EM or TS.
  if ((the_cpu.CR0 & 0xA) == 0xA) exception(7, 0);
  fpu_check_pending_exception();
}

// There is no check for a pending exception, so a guest's error handler can read the status while
// the summary bit is still set.
static void FNSTSW_AX(const decoded_instr_t*) {
  fpu_check_device();
  set_reg16(REG_EAX, fpu_status_word());
}

static void FNSTSW_Mw(const decoded_instr_t* i) {
  fpu_check_device();
  write_virtual_word(i->seg, i->resolve_ea(i), fpu_status_word());
}

static void FNSTCW(const decoded_instr_t* i) {
  fpu_check_device();
  write_virtual_word(i->seg, i->resolve_ea(i), fpu().cwd);
}

static void FLDCW(const decoded_instr_t* i) {
  fpu_check_device();
  fpu_check_pending_exception();
  uint16_t cw = read_virtual_word(i->seg, i->resolve_ea(i));
  fpu().cwd = fpu_fix_control_word(cw);
  // Unmasking a flag that is already set makes it pending for the next waiting instruction. With
  // swd at 0x0004, loading 0x037B turns swd into 0x8084.
  fpu_update_summary();
}

static void FNCLEX(const decoded_instr_t*) {
  fpu_check_device();
  // Clears the exception flags, the stack fault, ES and B, and keeps the condition codes. It does
  // not check for pending exceptions, since it is the means to clear them.
  fpu().swd &= 0x7F00;
}

static void FNINIT(const decoded_instr_t*) {
  fpu_check_device();
  fpu_init_state();
}

// FENI, FDISI and FSETPM do nothing on this unit.
static void FENI(const decoded_instr_t*) { fpu_check_device(); }

// Does the same checks as fpu_begin but leaves C1 as it was.
static void FNOP(const decoded_instr_t* i) {
  fpu_check_device();
  fpu_check_pending_exception();
  fpu_save_last_instruction(i);
}

static void FFREE_STj(const decoded_instr_t* i) {
  fpu_begin(i);
  // Only the tag changes; the register's data and the stack top stay.
  fpu_set_tag(fpu_phys(i->rm), TAG_EMPTY);
}

static void FFREEP_STj(const decoded_instr_t* i) {
  FFREE_STj(i);
  fpu_pop();
}

static void FINCSTP(const decoded_instr_t* i) {
  fpu_begin(i);
  // Unlike fpu_pop, this leaves the tag of the old top alone, so the register is not freed.
  fpu().tos = uint8_t((fpu().tos + 1) & 7);
}

static void FDECSTP(const decoded_instr_t* i) {
  fpu_begin(i);
  // The mask wraps the top from 0 to 7.
  fpu().tos = uint8_t((fpu().tos - 1) & 7);
}

static const handler_registration_t control_handlers[] = {
    {HI_FWAIT, FWAIT, ISA_X87},         {HI_FNSTSW_AX, FNSTSW_AX, ISA_X87},
    {HI_FNSTSW_Mw, FNSTSW_Mw, ISA_X87}, {HI_FNSTCW, FNSTCW, ISA_X87},
    {HI_FLDCW, FLDCW, ISA_X87},         {HI_FNCLEX, FNCLEX, ISA_X87},
    {HI_FNINIT, FNINIT, ISA_X87},       {HI_FENI, FENI, ISA_X87},
    {HI_FNOP, FNOP, ISA_X87},           {HI_FFREE_STj, FFREE_STj, ISA_X87},
    {HI_FFREEP_STj, FFREEP_STj, ISA_X87}, {HI_FINCSTP, FINCSTP, ISA_X87},
    {HI_FDECSTP, FDECSTP, ISA_X87},
};
QZ_REGISTER_HANDLERS(control_handlers);
