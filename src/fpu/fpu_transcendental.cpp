// The x87 transcendental instructions: F2XM1, FYL2X, FYL2XP1, FPATAN, FPTAN,
// FSIN, FCOS and FSINCOS. Their results are rounded at full precision
// whatever the precision control says; an argument out of the range of the
// trigonometric reduction sets C2 and changes nothing else.
#include "fpu/fpu.h"
#include "fpu/fpu_trans.h"

static fp_status_t full_precision_status() { return fpu_status_from_cw(fpu().cwd | 0x300); }

// With underflow unmasked a tiny result reaches the register re-biased by
// 0x6000, as the engine's rounding delivers it; the results that the cores
// return unrounded (a denormal argument given back) are re-biased here.
static fx80_t rebias_tiny(fx80_t v, const fp_status_t& s) {
  if ((s.exception_flags & FP_EX_UNDERFLOW) && !(fpu().cwd & FP_EX_UNDERFLOW) && fx80_exp(v) == 0 &&
      v.fraction) {
    int shift = clz64(v.fraction);
    v = pack_fx80(fx80_sign(v), 1 - shift + 0x6000, v.fraction << shift);
  }
  return v;
}

// The unit reports every inexact result below the normal range as an
// underflow, even one that the rounding left exact (the cores compute
// beyond the result's precision and raise the precision exception).
static void report_tiny(fx80_t v, fp_status_t& s) {
  if ((s.exception_flags & FP_EX_INEXACT) && fx80_exp(v) == 0 && v.fraction) s.exception_flags |= FP_EX_UNDERFLOW;
}

static void F2XM1(const decoded_instr_t* i) {
  fpu_begin(i);
  if (fpu_st_empty(0)) {
    fpu_underflow_st0();
    return;
  }
  fp_status_t s = full_precision_status();
  fx80_t r = fx80_exp2_minus_1(fpu_st(0), s);
  report_tiny(r, s);
  if (fpu_merge_exceptions(s.exception_flags, false)) return;
  fpu_write_st(0, rebias_tiny(r, s));
}

// ST0 = x, ST1 = y: pop, then ST0 = core(x, y).
template <fx80_t (*CORE)(fx80_t, fx80_t, fp_status_t&)>
static void two_operands(const decoded_instr_t* i) {
  fpu_begin(i);
  if (fpu_st_empty(0) || fpu_st_empty(1)) {
    fpu_stack_underflow(1, true);
    return;
  }
  fp_status_t s = full_precision_status();
  fx80_t r = CORE(fpu_st(0), fpu_st(1), s);
  report_tiny(r, s);
  if (fpu_merge_exceptions(s.exception_flags, false)) return;
  fpu_pop();
  fpu_write_st(0, rebias_tiny(r, s));
}

// The trigonometric ones clear C2 with C1.
static void trig_begin(const decoded_instr_t* i) {
  fpu_check_device();
  fpu_check_pending_exception();
  fpu_save_last_instruction(i);
  fpu().swd &= uint16_t(~(FPU_SW_C1 | FPU_SW_C2));
}

// Out of range: C2, and the core's flags are dropped.
static void out_of_range() { fpu().swd |= FPU_SW_C2; }

template <bool SINE>
static void sine_or_cosine(const decoded_instr_t* i) {
  trig_begin(i);
  if (fpu_st_empty(0)) {
    fpu_underflow_st0();
    return;
  }
  fp_status_t s = full_precision_status();
  fx80_t r;
  if (fx80_sincos(fpu_st(0), SINE ? &r : nullptr, SINE ? nullptr : &r, s) < 0) {
    out_of_range();
    return;
  }
  report_tiny(r, s);
  if (fpu_merge_exceptions(s.exception_flags, false)) return;
  fpu_write_st(0, rebias_tiny(r, s));
}

// ST0 = tan, then 1.0 pushed; a NaN goes into both.
static void FPTAN(const decoded_instr_t* i) {
  trig_begin(i);
  if (fpu_two_result_stack_fault()) return;
  fp_status_t s = full_precision_status();
  fx80_t r = fpu_st(0);
  if (fx80_tan(r, s) < 0) {
    out_of_range();
    return;
  }
  report_tiny(r, s);
  if (fpu_merge_exceptions(s.exception_flags, false)) return;
  r = rebias_tiny(r, s);
  fpu_write_st(0, r);
  fpu_push(fx80_is_nan(r) ? r : FX80_ONE);
}

// ST0's register = sin, then cos pushed: ST0 = cos, ST1 = sin.
static void FSINCOS(const decoded_instr_t* i) {
  trig_begin(i);
  if (fpu_two_result_stack_fault()) return;
  fp_status_t s = full_precision_status();
  fx80_t sine, cosine;
  if (fx80_sincos(fpu_st(0), &sine, &cosine, s) < 0) {
    out_of_range();
    return;
  }
  report_tiny(sine, s);
  if (fpu_merge_exceptions(s.exception_flags, false)) return;
  fpu_write_st(0, rebias_tiny(sine, s));
  fpu_push(cosine);
}

static const handler_registration_t transcendental_handlers[] = {
    {HI_F2XM1, F2XM1, ISA_X87},
    {HI_FYL2X, two_operands<fx80_ylog2x>, ISA_X87},
    {HI_FYL2XP1, two_operands<fx80_ylog2xp1>, ISA_X87},
    {HI_FPATAN, two_operands<fx80_atan>, ISA_X87},
    {HI_FPTAN, FPTAN, ISA_X87},
    {HI_FSIN, sine_or_cosine<true>, ISA_X87},
    {HI_FCOS, sine_or_cosine<false>, ISA_X87},
    {HI_FSINCOS, FSINCOS, ISA_X87},
};
QZ_REGISTER_HANDLERS(transcendental_handlers);
