// x87 loads, stores and conversions: real, integer and packed-BCD memory
// operands, the constant loads, FST ST(i), FXCH, FCHS, FABS and FCMOVcc.
#include "fpu/fpu.h"
#include "fpu/fpu_trans.h"

// ---- loads ----------------------------------------------------------------

// Steps 4 and 5 of a load: the last-instruction pointers, C1 cleared, and
// the overflow test; false when the push target is full.
static bool load_prepare(const decoded_instr_t* i) {
  fpu_save_last_instruction(i);
  fpu().swd &= uint16_t(~FPU_SW_C1);
  if (!fpu_push_target_full()) return true;
  fpu_stack_overflow();
  return false;
}

// The two conversions that can raise: an unmasked invalid operation (a
// signalling NaN) pushes nothing; an unmasked denormal still pushes.
static void push_converted(fx80_t v, const fp_status_t& s) {
  if (fpu_merge_exceptions(s.exception_flags, false) & FP_EX_INVALID) return;
  fpu_push(v);
}

static void FLD_Md(const decoded_instr_t* i) {
  uint32_t ea = fpu_begin_memory(i);
  f32_t m = read_virtual_dword(i->seg, ea);
  if (!load_prepare(i)) return;
  fp_status_t s = fpu_status_from_cw(fpu().cwd);
  fx80_t v = f32_to_fx80(m, s);
  push_converted(v, s);
}

static void FLD_Mq(const decoded_instr_t* i) {
  uint32_t ea = fpu_begin_memory(i);
  f64_t m = read_virtual_qword(i->seg, ea);
  if (!load_prepare(i)) return;
  fp_status_t s = fpu_status_from_cw(fpu().cwd);
  fx80_t v = f64_to_fx80(m, s);
  push_converted(v, s);
}

// Pushed as stored: a signalling NaN or an unsupported encoding enters the
// stack unchanged.
static void FLD_Mt(const decoded_instr_t* i) {
  uint32_t ea = fpu_begin_memory(i);
  fx80_t v;
  v.fraction = read_virtual_qword(i->seg, ea);
  v.exp = read_virtual_word(i->seg, ea + 8);
  if (load_prepare(i)) fpu_push(v);
}

static void FILD_Mw(const decoded_instr_t* i) {
  uint32_t ea = fpu_begin_memory(i);
  int16_t m = int16_t(read_virtual_word(i->seg, ea));
  if (load_prepare(i)) fpu_push(int32_to_fx80(m));
}

static void FILD_Md(const decoded_instr_t* i) {
  uint32_t ea = fpu_begin_memory(i);
  int32_t m = int32_t(read_virtual_dword(i->seg, ea));
  if (load_prepare(i)) fpu_push(int32_to_fx80(m));
}

static void FILD_Mq(const decoded_instr_t* i) {
  uint32_t ea = fpu_begin_memory(i);
  int64_t m = int64_t(read_virtual_qword(i->seg, ea));
  if (load_prepare(i)) fpu_push(int64_to_fx80(m));
}

// Packed BCD: 18 digits, the lowest in the low nibble of byte 0, the sign
// in bit 15 of the top word. Nibbles above 9 count with their face value.
static void FBLD(const decoded_instr_t* i) {
  uint32_t ea = fpu_begin_memory(i);
  uint16_t top = read_virtual_word(i->seg, ea + 8);
  uint64_t low = read_virtual_qword(i->seg, ea);
  if (!load_prepare(i)) return;
  int64_t v = (top >> 4) & 0xF;
  v = v * 10 + (top & 0xF);
  for (int k = 15; k >= 0; k--) v = v * 10 + int64_t((low >> (4 * k)) & 0xF);
  fx80_t r = int64_to_fx80(v);
  if (top & 0x8000) r.exp ^= 0x8000;
  fpu_push(r);
}

static void FLD_STj(const decoded_instr_t* i) {
  fpu_begin(i);
  if (fpu_push_target_full()) {
    fpu_stack_overflow();
    return;
  }
  if (fpu_st_empty(i->rm)) {
    fpu_merge_exceptions(FP_EX_INVALID | FP_EX_STACK_FAULT, false);
    if (fpu().cwd & FP_EX_INVALID) fpu_push(FX80_DEFAULT_NAN);
    return;
  }
  fpu_push(fpu_st(i->rm));
}

// The constants; those that are not exact are rounded by the rounding
// control: down for ROUND_DOWN and ROUND_TO_ZERO, or up for ROUND_UP.
namespace {
enum constant_rounding { EXACT, DOWN_WHEN_TRUNCATING, UP_WHEN_ROUNDING_UP };
}

static void push_constant(const decoded_instr_t* i, fx80_t c, constant_rounding rounding) {
  fpu_begin(i);
  if (fpu_push_target_full()) {
    fpu_stack_overflow();
    return;
  }
  unsigned rc = (fpu().cwd >> 10) & 3;
  if (rounding == DOWN_WHEN_TRUNCATING && (rc & 1)) c.fraction--;
  if (rounding == UP_WHEN_ROUNDING_UP && rc == ROUND_UP) c.fraction++;
  fpu_push(c);
}

static void FLD1(const decoded_instr_t* i) { push_constant(i, FX80_ONE, EXACT); }
static void FLDL2T(const decoded_instr_t* i) { push_constant(i, FX80_LOG2_10, UP_WHEN_ROUNDING_UP); }
static void FLDL2E(const decoded_instr_t* i) { push_constant(i, FX80_LOG2_E, DOWN_WHEN_TRUNCATING); }
static void FLDPI(const decoded_instr_t* i) { push_constant(i, FX80_PI, DOWN_WHEN_TRUNCATING); }
static void FLDLG2(const decoded_instr_t* i) { push_constant(i, FX80_LOG10_2, DOWN_WHEN_TRUNCATING); }
static void FLDLN2(const decoded_instr_t* i) { push_constant(i, FX80_LN_2, DOWN_WHEN_TRUNCATING); }
static void FLDZ(const decoded_instr_t* i) { push_constant(i, FX80_ZERO, EXACT); }

// ---- stores to memory ---------------------------------------------------------

// A store in the making: where it goes and the status word to put back
// around the write.
namespace {
struct pending_store {
  uint32_t ea;
  uint16_t old_swd;
};
}  // namespace

static pending_store store_begin(const decoded_instr_t* i) {
  pending_store p;
  p.ea = fpu_begin_memory(i);
  fpu_save_last_instruction(i);
  p.old_swd = fpu().swd;
  fpu().swd &= uint16_t(~FPU_SW_C1);
  return p;
}

// An empty ST0: the masked response stores the format's indefinite.
static bool store_empty_st0() {
  fpu_merge_exceptions(FP_EX_INVALID | FP_EX_STACK_FAULT, false);
  return fpu().cwd & FP_EX_INVALID;
}

// A fault in the write leaves swd as it was before the instruction.
template <class Write>
static void store_write(const pending_store& p, bool pop, Write write) {
  uint16_t produced = fpu().swd;
  fpu().swd = p.old_swd;
  write();
  fpu().swd = produced;
  if (pop) fpu_pop();
}

// The stores that convert ST0 through the engine: T the memory type,
// convert the conversion, indefinite the masked invalid response.
template <class T, T (*convert)(fx80_t, fp_status_t&), void (*write)(unsigned, uint32_t, T)>
static void store_converted(const decoded_instr_t* i, bool pop, T indefinite) {
  pending_store p = store_begin(i);
  T v = indefinite;
  if (fpu_st_empty(0)) {
    if (!store_empty_st0()) return;
  } else {
    fp_status_t s = fpu_status_from_cw(fpu().cwd);
    v = convert(fpu_st(0), s);
    if (fpu_merge_exceptions(s.exception_flags, true)) return;
  }
  store_write(p, pop, [&] { write(i->seg, p.ea, v); });
}

static uint16_t to_int16(fx80_t a, fp_status_t& s) { return uint16_t(fx80_to_int16(a, s)); }
static uint16_t to_int16_trunc(fx80_t a, fp_status_t& s) {
  return uint16_t(fx80_to_int16_round_to_zero(a, s));
}
static uint32_t to_int32(fx80_t a, fp_status_t& s) { return uint32_t(fx80_to_int32(a, s)); }
static uint32_t to_int32_trunc(fx80_t a, fp_status_t& s) {
  return uint32_t(fx80_to_int32_round_to_zero(a, s));
}
static uint64_t to_int64(fx80_t a, fp_status_t& s) { return uint64_t(fx80_to_int64(a, s)); }
static uint64_t to_int64_trunc(fx80_t a, fp_status_t& s) {
  return uint64_t(fx80_to_int64_round_to_zero(a, s));
}
static void write_word(unsigned seg, uint32_t ea, uint16_t v) { write_virtual_word(seg, ea, v); }
static void write_dword(unsigned seg, uint32_t ea, uint32_t v) { write_virtual_dword(seg, ea, v); }
static void write_qword(unsigned seg, uint32_t ea, uint64_t v) { write_virtual_qword(seg, ea, v); }

static void FST_Md(const decoded_instr_t* i) {
  store_converted<f32_t, fx80_to_f32, write_dword>(i, i->nnn & 1, F32_DEFAULT_NAN);
}
static void FST_Mq(const decoded_instr_t* i) {
  store_converted<f64_t, fx80_to_f64, write_qword>(i, i->nnn & 1, F64_DEFAULT_NAN);
}
static void FIST_Mw(const decoded_instr_t* i) {
  store_converted<uint16_t, to_int16, write_word>(i, i->nnn & 1, 0x8000);
}
static void FIST_Md(const decoded_instr_t* i) {
  store_converted<uint32_t, to_int32, write_dword>(i, i->nnn & 1, 0x80000000u);
}
static void FISTP_Mq(const decoded_instr_t* i) {
  store_converted<uint64_t, to_int64, write_qword>(i, true, 0x8000000000000000ull);
}
static void FISTTP_Mw(const decoded_instr_t* i) {
  store_converted<uint16_t, to_int16_trunc, write_word>(i, true, 0x8000);
}
static void FISTTP_Md(const decoded_instr_t* i) {
  store_converted<uint32_t, to_int32_trunc, write_dword>(i, true, 0x80000000u);
}
static void FISTTP_Mq(const decoded_instr_t* i) {
  store_converted<uint64_t, to_int64_trunc, write_qword>(i, true, 0x8000000000000000ull);
}

// ST0 as stored, without a conversion; swd is not put back around the write.
static void FSTP_Mt(const decoded_instr_t* i) {
  uint32_t ea = fpu_begin_memory(i);
  fpu_save_last_instruction(i);
  fpu().swd &= uint16_t(~FPU_SW_C1);
  fx80_t v = FX80_DEFAULT_NAN;
  if (fpu_st_empty(0)) {
    if (!store_empty_st0()) return;
  } else {
    v = fpu_st(0);
  }
  write_virtual_qword(i->seg, ea, v.fraction);
  write_virtual_word(i->seg, ea + 8, v.exp);
  fpu_pop();
}

// Packed BCD of ST0 rounded to an integer. A magnitude beyond 18 digits,
// -2^63 included, is invalid and stores the indefinite.
namespace {
struct bcd_t {
  uint64_t low;
  uint16_t top;
};
}  // namespace
constexpr bcd_t BCD_INDEFINITE = {0xC000000000000000ull, 0xFFFF};
constexpr uint64_t BCD_MAX = 999999999999999999ull;

static bcd_t fx80_to_bcd(fx80_t a, fp_status_t& s) {
  uint64_t magnitude = uint64_t(fx80_to_int64(a, s));
  if (fx80_sign(a)) magnitude = 0 - magnitude;
  if (magnitude > BCD_MAX) s.exception_flags = FP_EX_INVALID;
  if (s.exception_flags & FP_EX_INVALID) return BCD_INDEFINITE;
  bcd_t r = {0, uint16_t(fx80_sign(a) ? 0x8000 : 0)};
  for (int k = 0; k < 16; k++, magnitude /= 10) r.low |= (magnitude % 10) << (4 * k);
  r.top |= uint16_t(magnitude % 10);
  r.top |= uint16_t((magnitude / 10) << 4);
  return r;
}

static void FBSTP(const decoded_instr_t* i) {
  pending_store p = store_begin(i);
  bcd_t v = BCD_INDEFINITE;
  if (fpu_st_empty(0)) {
    if (!store_empty_st0()) return;
  } else {
    fp_status_t s = fpu_status_from_cw(fpu().cwd);
    v = fx80_to_bcd(fpu_st(0), s);
    if (fpu_merge_exceptions(s.exception_flags, true)) return;
  }
  store_write(p, true, [&] {
    write_virtual_qword(i->seg, p.ea, v.low);
    write_virtual_word(i->seg, p.ea + 8, v.top);
  });
}

// ---- register moves --------------------------------------------------------

// DD D0+i is FST; DD D8+i, D9 D8+i and both DF rows pop.
static void FST_STj(const decoded_instr_t* i) {
  fpu_begin(i);
  bool pop = (i->nnn & 1) || i->opcode_byte == 0xDF;
  if (fpu_st_empty(0)) {
    fpu_stack_underflow(i->rm, pop);
    return;
  }
  fpu_write_st(i->rm, fpu_st(0));
  if (pop) fpu_pop();
}

static void FXCH_STj(const decoded_instr_t* i) {
  fpu_begin(i);
  fx80_t a = fpu_st(0), b = fpu_st(i->rm);
  bool a_empty = fpu_st_empty(0), b_empty = fpu_st_empty(i->rm);
  if (a_empty || b_empty) {
    fpu_merge_exceptions(FP_EX_INVALID | FP_EX_STACK_FAULT, false);
    if (!(fpu().cwd & FP_EX_INVALID)) return;
    if (a_empty) a = FX80_DEFAULT_NAN;
    if (b_empty) b = FX80_DEFAULT_NAN;
  }
  fpu_write_st(i->rm, a);
  fpu_write_st(0, b);
}

static void FCHS(const decoded_instr_t* i) {
  fpu_begin(i);
  if (fpu_st_empty(0)) {
    fpu_underflow_st0();
    return;
  }
  fx80_t v = fpu_st(0);
  v.exp ^= 0x8000;
  fpu_write_st(0, v);
}

static void FABS(const decoded_instr_t* i) {
  fpu_begin(i);
  if (fpu_st_empty(0)) {
    fpu_underflow_st0();
    return;
  }
  fx80_t v = fpu_st(0);
  v.exp &= 0x7FFF;
  fpu_write_st(0, v);
}

// nnn picks B, E, BE or U; escape byte DB negates it. C1 is not touched.
static void FCMOV_ST0_STj(const decoded_instr_t* i) {
  fpu_check_device();
  fpu_check_pending_exception();
  fpu_save_last_instruction(i);
  if (fpu_st_empty(0) || fpu_st_empty(i->rm)) {
    fpu_underflow_st0();
    return;
  }
  bool condition;
  switch (i->nnn) {
    case 0: condition = get_CF(); break;
    case 1: condition = get_ZF(); break;
    case 2: condition = get_CF() || get_ZF(); break;
    case 3: condition = get_pf(); break;
    default:
      the_cpu.logger.panic("FCMOV_ST0_STj: default case");
      return;
  }
  if (i->opcode_byte & 1) condition = !condition;
  if (condition) fpu_write_st(0, fpu_st(i->rm));
}

static const handler_registration_t load_store_handlers[] = {
    {HI_FLD_Md, FLD_Md, ISA_X87},
    {HI_FLD_Mq, FLD_Mq, ISA_X87},
    {HI_FLD_Mt, FLD_Mt, ISA_X87},
    {HI_FLD_STj, FLD_STj, ISA_X87},
    {HI_FILD_Mw, FILD_Mw, ISA_X87},
    {HI_FILD_Md, FILD_Md, ISA_X87},
    {HI_FILD_Mq, FILD_Mq, ISA_X87},
    {HI_FBLD, FBLD, ISA_X87},
    {HI_FLD1, FLD1, ISA_X87},
    {HI_FLDL2T, FLDL2T, ISA_X87},
    {HI_FLDL2E, FLDL2E, ISA_X87},
    {HI_FLDPI, FLDPI, ISA_X87},
    {HI_FLDLG2, FLDLG2, ISA_X87},
    {HI_FLDLN2, FLDLN2, ISA_X87},
    {HI_FLDZ, FLDZ, ISA_X87},
    {HI_FST_Md, FST_Md, ISA_X87},
    {HI_FST_Mq, FST_Mq, ISA_X87},
    {HI_FSTP_Mt, FSTP_Mt, ISA_X87},
    {HI_FIST_Mw, FIST_Mw, ISA_X87},
    {HI_FIST_Md, FIST_Md, ISA_X87},
    {HI_FISTP_Mq, FISTP_Mq, ISA_X87},
    {HI_FISTTP_Mw, FISTTP_Mw, ISA_X87 | ISA_SSE3},
    {HI_FISTTP_Md, FISTTP_Md, ISA_X87 | ISA_SSE3},
    {HI_FISTTP_Mq, FISTTP_Mq, ISA_X87 | ISA_SSE3},
    {HI_FBSTP, FBSTP, ISA_X87},
    {HI_FST_STj, FST_STj, ISA_X87},
    {HI_FXCH_STj, FXCH_STj, ISA_X87},
    {HI_FCHS, FCHS, ISA_X87},
    {HI_FABS, FABS, ISA_X87},
    {HI_FCMOV_ST0_STj, FCMOV_ST0_STj, ISA_X87 | ISA_P6},
};
QZ_REGISTER_HANDLERS(load_store_handlers);
