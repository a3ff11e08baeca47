// x87 arithmetic: addition, subtraction, multiplication and division in
// their register, real-memory and integer-memory forms, FSQRT, FRNDINT,
// FSCALE, FXTRACT, FPREM and FPREM1.
#include <atomic>
#include <type_traits>

#include "fpu/fpu.h"
#include "fpu/softfloat128.h"

using fx80_op = fx80_t (*)(fx80_t, fx80_t, fp_status_t&);

// The six operations of a family; the reversed ones swap their operands.
static fx80_t op_add(fx80_t a, fx80_t b, fp_status_t& s) { return fx80_add(a, b, s); }
static fx80_t op_addr(fx80_t a, fx80_t b, fp_status_t& s) { return fx80_add(b, a, s); }
static fx80_t op_mul(fx80_t a, fx80_t b, fp_status_t& s) { return fx80_mul(a, b, s); }
static fx80_t op_mulr(fx80_t a, fx80_t b, fp_status_t& s) { return fx80_mul(b, a, s); }
static fx80_t op_sub(fx80_t a, fx80_t b, fp_status_t& s) { return fx80_sub(a, b, s); }
static fx80_t op_subr(fx80_t a, fx80_t b, fp_status_t& s) { return fx80_sub(b, a, s); }
static fx80_t op_div(fx80_t a, fx80_t b, fp_status_t& s) { return fx80_div(a, b, s); }
static fx80_t op_divr(fx80_t a, fx80_t b, fp_status_t& s) { return fx80_div(b, a, s); }

// The common cases of the same operations (softfloat80.h).
using fx80_fast_op = fx80_result_t (*)(const fx80_t&, const fx80_t&, uint64_t);
static fx80_result_t fast_add(const fx80_t& a, const fx80_t& b, uint64_t m) {
  return fx80_add_nearest(a, b, false, m);
}
static fx80_result_t fast_addr(const fx80_t& a, const fx80_t& b, uint64_t m) {
  return fx80_add_nearest(b, a, false, m);
}
static fx80_result_t fast_sub(const fx80_t& a, const fx80_t& b, uint64_t m) {
  return fx80_add_nearest(a, b, true, m);
}
static fx80_result_t fast_subr(const fx80_t& a, const fx80_t& b, uint64_t m) {
  return fx80_add_nearest(b, a, true, m);
}
static fx80_result_t fast_mul(const fx80_t& a, const fx80_t& b, uint64_t m) {
  return fx80_mul_nearest(a, b, m);
}
static fx80_result_t fast_mulr(const fx80_t& a, const fx80_t& b, uint64_t m) {
  return fx80_mul_nearest(b, a, m);
}
static fx80_result_t fast_div(const fx80_t& a, const fx80_t& b, uint64_t m) {
  return fx80_div_nearest(a, b, m);
}
static fx80_result_t fast_divr(const fx80_t& a, const fx80_t& b, uint64_t m) {
  return fx80_div_nearest(b, a, m);
}

// The rounding mask below the kept bits for each precision control.
static constexpr uint64_t PRECISION_MASKS[4] = {0x000000FFFFFFFFFFull, 0, 0x7FF, 0};

// ST(dest) = a op b through the engine, popped when asked: steps 7 to 9 of
// the common order.
template <fx80_op OP>
[[gnu::noinline]] static void write_engine_result(unsigned dest, fx80_t a, fx80_t b, bool pop) {
  fp_status_t s = fpu_status_from_cw(fpu().cwd);
  fx80_t r = OP(a, b, s);
  if (fpu_merge_exceptions(s.exception_flags, false)) return;
  fpu_write_st(dest, r);
  if (pop) fpu_pop();
}

// The same through the common case when the control word rounds to
// nearest, the case applies and a precision exception, if raised, is
// masked; the rest goes to the engine, which gives the same flags.
template <fx80_op OP, fx80_fast_op FAST>
static inline void write_result(unsigned dest, const fx80_t& a, const fx80_t& b, bool pop) {
  uint16_t cw = fpu().cwd;
  if (cw & 0xC00) return write_engine_result<OP>(dest, a, b, pop);
  fx80_result_t r = FAST(a, b, PRECISION_MASKS[(cw >> 8) & 3]);
  if (r.flags && (r.flags == FX80_DECLINED || !(cw & FP_EX_INEXACT)))
    return write_engine_result<OP>(dest, a, b, pop);
  // PE and C1, which step 5 cleared, from the rounding.
  fpu().swd |= uint16_t(r.flags);
  fpu_write_st(dest, {r.fraction, uint16_t(r.exp)});
  if (pop) fpu_pop();
}

// ---- register forms ------------------------------------------------------------

// D8 C0-FF: ST0 = ST0 op ST(i).
template <fx80_op OP>
[[gnu::noinline]] static void arith_st0_sti_engine(const decoded_instr_t* i) {
  fpu_begin(i);
  if (fpu_st_empty(0) || fpu_st_empty(i->rm)) {
    fpu_underflow_st0();
    return;
  }
  write_engine_result<OP>(0, fpu_st(0), fpu_st(i->rm), false);
}

// DC and DE C0-FF: ST(i) = ST(i) op ST0, popped for DE. OP takes ST0
// first, so the reversed operations of the ST0 family serve here.
template <fx80_op OP>
[[gnu::noinline]] static void arith_sti_st0_engine(const decoded_instr_t* i) {
  fpu_begin(i);
  bool pop = i->opcode_byte & 2;
  if (fpu_st_empty(0) || fpu_st_empty(i->rm)) {
    fpu_stack_underflow(i->rm, pop);
    return;
  }
  write_engine_result<OP>(i->rm, fpu_st(0), fpu_st(i->rm), pop);
}

// The common case at any precision control: no fault or pending
// exception, both registers full, a control word that rounds to nearest,
// operands and result the common case takes, and no unmasked precision
// exception. The state changes only once the result is known; anything
// else runs the whole instruction through the engine.
template <fx80_op OP, fx80_fast_op FAST, bool reversed>
[[gnu::noinline]] static void arith_register_any_precision(const decoded_instr_t* i) {
  fpu_state_t& f = fpu();
  unsigned p0 = f.tos & 7, pj = (p0 + i->rm) & 7;
  uint16_t cw = f.cwd;
  auto engine = reversed ? arith_sti_st0_engine<OP> : arith_st0_sti_engine<OP>;
  if ((the_cpu.CR0 & 0xC) || (f.swd & FPU_SW_SUMMARY) || (cw & 0xC00) ||
      fpu_tag(p0) == TAG_EMPTY || fpu_tag(pj) == TAG_EMPTY)
    return engine(i);
  fx80_result_t r = FAST(f.st[p0], f.st[pj], PRECISION_MASKS[(cw >> 8) & 3]);
  if (r.flags && (r.flags == FX80_DECLINED || !(cw & FP_EX_INEXACT))) return engine(i);
  fpu_save_last_opcode(i);
  // PE and C1 from the rounding.
  f.swd = uint16_t((f.swd & ~FPU_SW_C1) | r.flags);
  unsigned dest = reversed ? pj : p0;
  f.st[dest] = {r.fraction, uint16_t(r.exp)};
  fpu_set_tag(dest, TAG_VALID);
  if (reversed && (i->opcode_byte & 2)) fpu_pop();
}

// The pointer in one register: left alone, the compiler rebuilds
// the_cpu + 16 * index at each use and runs short of registers.
template <class T>
static inline T* in_one_register(T* p) {
  asm("" : "+r"(p));
  return p;
}

// The register forms take the usual setting first, all 64 bits to nearest
// with the precision exception masked, in as few host instructions as it
// allows; every other control word goes to the function above.
template <fx80_op OP, fx80_fast_op FAST, bool reversed>
static void arith_register(const decoded_instr_t* i) {
  fpu_state_t& f = fpu();
  // Apart: one wide read of cwd and swd would wait on the narrow store of
  // swd by the instruction before.
  constexpr uint16_t usual = 0x100 | FP_EX_INEXACT;  // precision control 1 and 3 keep 64 bits
  if ((the_cpu.CR0 & 0xC) || (f.swd & FPU_SW_SUMMARY) || (f.cwd & (0xC00 | usual)) != usual)
    return arith_register_any_precision<OP, FAST, reversed>(i);
  auto engine = reversed ? arith_sti_st0_engine<OP> : arith_st0_sti_engine<OP>;
  size_t p0 = f.tos & 7u, pj = (p0 + i->rm) & 7u;
  // Bit 2p set when register p is empty.
  uint32_t twd = f.twd, empty = twd & (twd >> 1);
  if (((empty >> (2 * p0)) & 1) || ((empty >> (2 * pj)) & 1)) return engine(i);
  // Recorded first: should the common case decline, the engine records
  // the same. D8 leaves no opcode bits in foo.
  if (reversed) {
    fpu_save_last_opcode(i);
  } else {
    f.foo = i->modrm;
    f.fip = the_cpu.prev_eip;
    f.fcs = the_cpu.sregs[SEG_CS].sel_value;
  }
  fx80_t& dest = *in_one_register(&f.st[reversed ? pj : p0]);
  fx80_result_t r = reversed ? FAST(f.st[p0], dest, 0) : FAST(dest, f.st[pj], 0);
  if (r.flags == FX80_DECLINED) return engine(i);
  // swd read again: kept from the first read it would hold a register
  // through the operation.
  std::atomic_signal_fence(std::memory_order_seq_cst);
  // PE and C1 from the rounding.
  f.swd = uint16_t((f.swd & ~FPU_SW_C1) | r.flags);
  // Handlers test tags only for empty, and dest is not: its tag stays.
  dest = {r.fraction, uint16_t(r.exp)};
  if (reversed && (i->opcode_byte & 2)) fpu_pop();
}

// ---- memory forms ----------------------------------------------------------------

// The NaN of a mixed-format operation, by the rule of the larger
// significand with the memory operand widened.
static fx80_t propagate_nan_mixed(fx80_t a, bool b_nan, bool b_snan, fx80_t b_wide, fp_status_t& s) {
  bool a_nan = fx80_is_nan(a), a_snan = fx80_is_signaling_nan(a);
  if (a_snan || b_snan) s.exception_flags |= FP_EX_INVALID;
  fx80_t qa = a;
  qa.fraction |= 0xC000000000000000ull;
  if (a_nan && !b_nan) return qa;
  if (a_snan) {
    if (!b_snan) return b_wide;
  } else if (!a_nan) {
    return b_wide;
  } else if (b_snan) {
    return qa;
  }
  if (qa.fraction != b_wide.fraction) return qa.fraction > b_wide.fraction ? qa : b_wide;
  return qa.exp < b_wide.exp ? qa : b_wide;
}

// The pre-check of the real-memory forms: an unsupported ST0, or a NaN on
// either side, settles the result before the operand is widened.
template <class T>
static bool special_operands(fx80_t a, T b, fx80_t& result, fp_status_t& s) {
  if (fx80_is_unsupported(a)) {
    result = invalid_fx80(s);
    return true;
  }
  bool b_nan = fp_is_nan(b);
  if (!fx80_is_nan(a) && !b_nan) return false;
  fp_status_t widen = s;
  fx80_t b_wide = sizeof(T) == 4 ? f32_to_fx80(f32_t(b), widen) : f64_to_fx80(f64_t(b), widen);
  result = propagate_nan_mixed(a, b_nan, fp_is_signaling_nan(b), b_wide, s);
  return true;
}

static fx80_t widen(f32_t b, fp_status_t& s) { return f32_to_fx80(b, s); }
static fx80_t widen(f64_t b, fp_status_t& s) { return f64_to_fx80(b, s); }

// ST0 = ST0 op m, m read as T and widened exactly.
template <class T>
static T read_operand(const decoded_instr_t* i, uint32_t ea);
template <>
uint32_t read_operand<uint32_t>(const decoded_instr_t* i, uint32_t ea) {
  return read_virtual_dword(i->seg, ea);
}
template <>
uint64_t read_operand<uint64_t>(const decoded_instr_t* i, uint32_t ea) {
  return read_virtual_qword(i->seg, ea);
}
template <>
int16_t read_operand<int16_t>(const decoded_instr_t* i, uint32_t ea) {
  return int16_t(read_virtual_word(i->seg, ea));
}
template <>
int32_t read_operand<int32_t>(const decoded_instr_t* i, uint32_t ea) {
  return int32_t(read_virtual_dword(i->seg, ea));
}

// A normal real operand widened (exact, no flags).
static bool widen_normal(uint32_t m, fx80_t& wide) {
  if (uint32_t(f32_exp(m) - 1) >= 0xFE) return false;
  wide = pack_fx80(f32_sign(m), f32_exp(m) + 0x3F80, uint64_t(f32_frac(m) | 0x00800000) << 40);
  return true;
}
static bool widen_normal(uint64_t m, fx80_t& wide) {
  if (uint32_t(f64_exp(m) - 1) >= 0x7FE) return false;
  wide = pack_fx80(f64_sign(m), f64_exp(m) + 0x3C00,
                   (f64_frac(m) | 0x0010000000000000ull) << 11);
  return true;
}

template <class T, fx80_op OP, fx80_fast_op FAST>
static void arith_memory(const decoded_instr_t* i) {
  uint32_t ea = fpu_begin_memory(i);
  T m = read_operand<T>(i, ea);
  fpu_save_last_instruction(i);
  fpu().swd &= uint16_t(~FPU_SW_C1);
  if (fpu_st_empty(0)) {
    fpu_underflow_st0();
    return;
  }
  fx80_t a = fpu_st(0), b;
  if constexpr (std::is_same_v<T, uint32_t> || std::is_same_v<T, uint64_t>) {
    if (!fx80_is_normal(a) || !widen_normal(m, b)) {
      fp_status_t s = fpu_status_from_cw(fpu().cwd);
      fx80_t r;
      if (!special_operands(a, m, r, s)) r = OP(a, widen(m, s), s);
      if (fpu_merge_exceptions(s.exception_flags, false)) return;
      fpu_write_st(0, r);
      return;
    }
  } else {
    b = int32_to_fx80(m);
  }
  write_result<OP, FAST>(0, a, b, false);
}

// ---- one-register and stack operations ----------------------------------------

template <fx80_t (*OP)(fx80_t, fp_status_t&)>
static void arith_unary(const decoded_instr_t* i) {
  fpu_begin(i);
  if (fpu_st_empty(0)) {
    fpu_underflow_st0();
    return;
  }
  fp_status_t s = fpu_status_from_cw(fpu().cwd);
  fx80_t r = OP(fpu_st(0), s);
  if (fpu_merge_exceptions(s.exception_flags, false)) return;
  fpu_write_st(0, r);
}

static void FSCALE(const decoded_instr_t* i) {
  fpu_begin(i);
  if (fpu_st_empty(0) || fpu_st_empty(1)) {
    fpu_underflow_st0();
    return;
  }
  fp_status_t s = fpu_status_from_cw(fpu().cwd);
  fx80_t r = fx80_scale(fpu_st(0), fpu_st(1), s);
  if (fpu_merge_exceptions(s.exception_flags, false)) return;
  fpu_write_st(0, r);
}

bool fpu_two_result_stack_fault() {
  uint32_t f = 0;
  if (fpu_st_empty(0))
    f = FP_EX_INVALID | FP_EX_STACK_FAULT;
  else if (fpu_push_target_full())
    f = FP_EX_INVALID | FP_EX_STACK_FAULT | FP_FLAG_ROUNDED_UP;
  if (!f) return false;
  fpu_merge_exceptions(f, false);
  if (fpu().cwd & FP_EX_INVALID) {
    fpu_write_st(0, FX80_DEFAULT_NAN);
    fpu_push(FX80_DEFAULT_NAN);
  }
  return true;
}

// ST1 = the exponent, ST0 = the significand.
static void FXTRACT(const decoded_instr_t* i) {
  fpu_begin(i);
  if (fpu_two_result_stack_fault()) return;
  fp_status_t s = fpu_status_from_cw(fpu().cwd);
  fx80_t significand = fpu_st(0);
  fx80_t exponent = fx80_extract(significand, s);
  if (fpu_merge_exceptions(s.exception_flags, false)) return;
  fpu_write_st(0, exponent);
  fpu_push(significand);
}

// The partial remainder: C2 set while the reduction is incomplete;
// otherwise quotient bits 0, 1 and 2 in C1, C3 and C0.
static void remainder(const decoded_instr_t* i, bool nearest) {
  fpu_check_device();
  fpu_check_pending_exception();
  fpu_save_last_instruction(i);
  fpu().swd &= uint16_t(~(FPU_SW_C1 | FPU_SW_C2));
  if (fpu_st_empty(0) || fpu_st_empty(1)) {
    fpu_underflow_st0();
    return;
  }
  fp_status_t s = fpu_status_from_cw(fpu().cwd);
  uint64_t q = 0;
  fx80_t rem;
  int ret = nearest ? fx80_remainder_nearest(fpu_st(0), fpu_st(1), q, rem, s)
                    : fx80_remainder_truncate(fpu_st(0), fpu_st(1), q, rem, s);
  if (fpu_merge_exceptions(s.exception_flags, false)) return;
  uint16_t& sw = fpu().swd;
  if (ret > 0) {
    sw = uint16_t((sw & ~FPU_SW_CC) | FPU_SW_C2);
  } else if (ret == 0) {
    sw &= uint16_t(~FPU_SW_CC);
    if (q & 1) sw |= FPU_SW_C1;
    if (q & 2) sw |= FPU_SW_C3;
    if (q & 4) sw |= FPU_SW_C0;
  }
  fpu_write_st(0, rem);
}

static void FPREM(const decoded_instr_t* i) { remainder(i, false); }
static void FPREM1(const decoded_instr_t* i) { remainder(i, true); }

// One family: F<name> with ST(i), m32 and m64 real, FI<name> with m16 and
// m32 integer.
#define FAMILY(name, op, fast)                                      \
  {HI_F##name##_ST0_STj, arith_register<op, fast, false>, ISA_X87}, \
      {HI_F##name##_Md, arith_memory<uint32_t, op, fast>, ISA_X87}, \
      {HI_F##name##_Mq, arith_memory<uint64_t, op, fast>, ISA_X87}, \
      {HI_FI##name##_Mw, arith_memory<int16_t, op, fast>, ISA_X87}, \
      {HI_FI##name##_Md, arith_memory<int32_t, op, fast>, ISA_X87}
#define FAMILY_STJ(name, op, fast) {HI_F##name##_STj_ST0, arith_register<op, fast, true>, ISA_X87}

static const handler_registration_t arith_handlers[] = {
    FAMILY(ADD, op_add, fast_add),
    FAMILY(MUL, op_mul, fast_mul),
    FAMILY(SUB, op_sub, fast_sub),
    FAMILY(SUBR, op_subr, fast_subr),
    FAMILY(DIV, op_div, fast_div),
    FAMILY(DIVR, op_divr, fast_divr),
    // ST(i) op ST0: the operation with ST(i) first is the reversed one
    // seen from ST0.
    FAMILY_STJ(ADD, op_addr, fast_addr),
    FAMILY_STJ(MUL, op_mulr, fast_mulr),
    FAMILY_STJ(SUB, op_subr, fast_subr),
    FAMILY_STJ(SUBR, op_sub, fast_sub),
    FAMILY_STJ(DIV, op_divr, fast_divr),
    FAMILY_STJ(DIVR, op_div, fast_div),
    {HI_FSQRT, arith_unary<fx80_sqrt>, ISA_X87},
    {HI_FRNDINT, arith_unary<fx80_round_to_int>, ISA_X87},
    {HI_FSCALE, FSCALE, ISA_X87},
    {HI_FXTRACT, FXTRACT, ISA_X87},
    {HI_FPREM, FPREM, ISA_X87},
    {HI_FPREM1, FPREM1, ISA_X87},
};
#undef FAMILY
#undef FAMILY_STJ
QZ_REGISTER_HANDLERS(arith_handlers);
