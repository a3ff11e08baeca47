// x87 comparisons into the condition codes (FCOM, FUCOM, FICOM, FCOMPP,
// FUCOMPP, FTST) or into EFLAGS (FCOMI, FUCOMI), and FXAM.
#include <type_traits>

#include "fpu/fpu.h"
#include "fpu/fpu_trans.h"

using fx80_compare_fn = fp_relation (*)(fx80_t, fx80_t, fp_status_t&);

// C3 C2 C0 of each relation; C1 ends 0.
static uint16_t condition_codes(fp_relation r) {
  switch (r) {
    case fp_less: return FPU_SW_C0;
    case fp_equal: return FPU_SW_C3;
    case fp_greater: return 0;
    default: return FPU_SW_C3 | FPU_SW_C2 | FPU_SW_C0;
  }
}

static void set_condition_codes(fp_relation r) {
  fpu().swd = uint16_t((fpu().swd & ~FPU_SW_CC) | condition_codes(r));
}

static void pop_times(unsigned pops) {
  for (unsigned n = 0; n < pops; n++) fpu_pop();
}

// The codes are written even when the exception is unmasked; the pops
// only when nothing unmasked was raised.
static void compare_finish(fp_relation r, const fp_status_t& s, unsigned pops) {
  set_condition_codes(r);
  if (!fpu_merge_exceptions(s.exception_flags, false)) pop_times(pops);
}

// An empty operand: unordered, IE and SF; the pops only when masked.
static void compare_empty(unsigned pops) {
  fpu_merge_exceptions(FP_EX_INVALID | FP_EX_STACK_FAULT, false);
  set_condition_codes(fp_unordered);
  if (fpu().cwd & FP_EX_INVALID) pop_times(pops);
}

// ST0 with a register; pops is 0, 1 or 2.
template <fx80_compare_fn COMPARE>
static void compare_registers(const decoded_instr_t* i, unsigned reg, unsigned pops) {
  fpu_begin(i);
  if (fpu_st_empty(0) || fpu_st_empty(reg)) {
    compare_empty(pops);
    return;
  }
  fp_status_t s = fpu_status_from_cw(fpu().cwd);
  fp_relation r = COMPARE(fpu_st(0), fpu_st(reg), s);
  compare_finish(r, s, pops);
}

// D8 D0+i, DC D0+i (FCOM); D8 D8+i, DC D8+i, DE D0+i (FCOMP).
static void FCOM_STj(const decoded_instr_t* i) {
  compare_registers<fx80_compare>(i, i->rm, (i->nnn & 1) || i->opcode_byte == 0xDE);
}
static void FUCOM_STj(const decoded_instr_t* i) {
  compare_registers<fx80_compare_quiet>(i, i->rm, i->nnn & 1);
}
static void FCOMPP(const decoded_instr_t* i) { compare_registers<fx80_compare>(i, 1, 2); }
static void FUCOMPP(const decoded_instr_t* i) { compare_registers<fx80_compare_quiet>(i, 1, 2); }

// ST0 with a memory operand, /3 popping.
template <class T>
static void compare_memory(const decoded_instr_t* i, T m) {
  fpu_save_last_instruction(i);
  fpu().swd &= uint16_t(~FPU_SW_C1);
  unsigned pops = i->nnn & 1;
  if (fpu_st_empty(0)) {
    compare_empty(pops);
    return;
  }
  fp_status_t s = fpu_status_from_cw(fpu().cwd);
  fx80_t a = fpu_st(0);
  fp_relation r;
  if constexpr (std::is_same_v<T, f32_t> || std::is_same_v<T, f64_t>) {
    // A NaN or an unsupported ST0, or a NaN operand, is unordered and
    // invalid without a compare.
    if (fx80_is_nan(a) || fx80_is_unsupported(a) || fp_is_nan(m)) {
      s.exception_flags |= FP_EX_INVALID;
      r = fp_unordered;
    } else if constexpr (sizeof(T) == 4) {
      r = fx80_compare(a, f32_to_fx80(m, s), s);
    } else {
      r = fx80_compare(a, f64_to_fx80(m, s), s);
    }
  } else {
    r = fx80_compare(a, int32_to_fx80(m), s);
  }
  compare_finish(r, s, pops);
}

static void FCOM_Md(const decoded_instr_t* i) {
  uint32_t ea = fpu_begin_memory(i);
  compare_memory<f32_t>(i, read_virtual_dword(i->seg, ea));
}
static void FCOM_Mq(const decoded_instr_t* i) {
  uint32_t ea = fpu_begin_memory(i);
  compare_memory<f64_t>(i, read_virtual_qword(i->seg, ea));
}
static void FICOM_Mw(const decoded_instr_t* i) {
  uint32_t ea = fpu_begin_memory(i);
  compare_memory<int32_t>(i, int16_t(read_virtual_word(i->seg, ea)));
}
static void FICOM_Md(const decoded_instr_t* i) {
  uint32_t ea = fpu_begin_memory(i);
  compare_memory<int32_t>(i, int32_t(read_virtual_dword(i->seg, ea)));
}

static void FTST(const decoded_instr_t* i) {
  fpu_begin(i);
  if (fpu_st_empty(0)) {
    compare_empty(0);
    return;
  }
  fp_status_t s = fpu_status_from_cw(fpu().cwd);
  fp_relation r = fx80_compare(fpu_st(0), FX80_ZERO, s);
  compare_finish(r, s, 0);
}

// Into ZF, PF and CF; C0, C2 and C3 stay. DF pops.
template <fx80_compare_fn COMPARE>
static void compare_into_eflags(const decoded_instr_t* i) {
  fpu_begin(i);
  bool pop = i->opcode_byte & 4;
  if (fpu_st_empty(0) || fpu_st_empty(i->rm)) {
    fpu_merge_exceptions(FP_EX_INVALID | FP_EX_STACK_FAULT, false);
    write_eflags(fp_unordered);
    if (pop && (fpu().cwd & FP_EX_INVALID)) fpu_pop();
    return;
  }
  fp_status_t s = fpu_status_from_cw(fpu().cwd);
  fp_relation r = COMPARE(fpu_st(0), fpu_st(i->rm), s);
  write_eflags(r);
  if (!fpu_merge_exceptions(s.exception_flags, false) && pop) fpu_pop();
}

// The class of ST0 in C3 C2 C0 and its sign in C1, without any flag.
static void FXAM(const decoded_instr_t* i) {
  fpu_check_device();
  fpu_check_pending_exception();
  fpu_save_last_instruction(i);
  fx80_t a = fpu_st(0);
  uint16_t cc;
  if (fpu_st_empty(0)) {
    cc = FPU_SW_C3 | FPU_SW_C0;
  } else {
    switch (fx80_class(a)) {
      case fp_zero: cc = FPU_SW_C3; break;
      case fp_nan: cc = fx80_is_unsupported(a) ? 0 : FPU_SW_C0; break;
      case fp_negative_inf:
      case fp_positive_inf: cc = FPU_SW_C2 | FPU_SW_C0; break;
      case fp_denormal: cc = FPU_SW_C3 | FPU_SW_C2; break;
      default: cc = FPU_SW_C2; break;
    }
  }
  if (fx80_sign(a)) cc |= FPU_SW_C1;
  fpu().swd = uint16_t((fpu().swd & ~FPU_SW_CC) | cc);
}

static const handler_registration_t compare_handlers[] = {
    {HI_FCOM_STj, FCOM_STj, ISA_X87},
    {HI_FUCOM_STj, FUCOM_STj, ISA_X87},
    {HI_FCOM_Md, FCOM_Md, ISA_X87},
    {HI_FCOM_Mq, FCOM_Mq, ISA_X87},
    {HI_FICOM_Mw, FICOM_Mw, ISA_X87},
    {HI_FICOM_Md, FICOM_Md, ISA_X87},
    {HI_FCOMPP, FCOMPP, ISA_X87},
    {HI_FUCOMPP, FUCOMPP, ISA_X87},
    {HI_FCOMI_ST0_STj, compare_into_eflags<fx80_compare>, ISA_X87 | ISA_P6},
    {HI_FUCOMI_ST0_STj, compare_into_eflags<fx80_compare_quiet>, ISA_X87 | ISA_P6},
    {HI_FTST, FTST, ISA_X87},
    {HI_FXAM, FXAM, ISA_X87},
};
QZ_REGISTER_HANDLERS(compare_handlers);
