// SSE, SSE2 and SSE3 floating-point arithmetic, the predicate and flag
// compares, all lane by lane through the soft-float engine under the MXCSR
// rules of sse_float.h.
#include "cpu/decoder.h"
#include "simd/sse_float.h"

namespace {

// The scalar source: lane 0 of U, or 4 or 8 bytes of memory, unaligned.
template <typename T>
inline T scalar_source(const decoded_instr_t* i) {
  // The register form reads no memory at all. A memory operand is read at exactly the width of T,
  // so a scalar form never touches the bytes beyond its own 4 or 8.
  if (i->mode_bits & MODE_REG_FORM) return lanes<T>(xmm_reg(i->rm))[0];
  if constexpr (sizeof(T) == 4)
    return read_virtual_dword(i->seg, i->resolve_ea(i));
  else
    return read_virtual_qword(i->seg, i->resolve_ea(i));
}

// ---- lane operations: Op::lane(a, b, status)

// Op::fast(a, b, z, flags), where an operation has it, is its common case
// (softfloat.h), tried first when MXCSR rounds to nearest.
struct add_op {
  // Goes through sse_add rather than the bare engine add, so an exact denormal sum still gets the
  // FTZ and unmasked-underflow treatment of sse_result.
  template <typename T>
  static T lane(T a, T b, fp_status_t& s) { return sse_add(a, b, s); }
  template <typename T>
  static bool fast(T a, T b, T& z, uint32_t& f) { return fp_add_nearest(a, b, false, z, f); }
};
struct sub_op {
  template <typename T>
  static T lane(T a, T b, fp_status_t& s) { return sse_sub(a, b, s); }
  // The third argument is the only difference from add_op: true makes fp_add_nearest subtract b.
  template <typename T>
  static bool fast(T a, T b, T& z, uint32_t& f) { return fp_add_nearest(a, b, true, z, f); }
};
struct mul_op {
  template <typename T>
  static T lane(T a, T b, fp_status_t& s) { return fp_multiply(a, b, s); }
  template <typename T>
  static bool fast(T a, T b, T& z, uint32_t& f) { return fp_mul_nearest(a, b, z, f); }
};

// One lane through the whole engine, out of line so that the common case
// around it keeps its registers.
template <class Op, typename T>
[[gnu::noinline]] T engine_lane(T a, T b, bool daz, fp_status_t& s) {
  // fp_packed hands Op::fast the raw lanes, so for operations that have a fast path DAZ takes
  // effect only here.
  return Op::lane(daz_operand(a, daz), daz_operand(b, daz), s);
}
// With no fast member, division takes the plain loop of fp_packed, as do min, max and square root.
struct div_op {
  static f32_t lane(f32_t a, f32_t b, fp_status_t& s) { return f32_div(a, b, s); }
  static f64_t lane(f64_t a, f64_t b, fp_status_t& s) { return f64_div(a, b, s); }
};
// An unordered or equal pair gives the source, bit for bit.
struct min_op {
  // Only a strict less selects a, so the operation is not commutative: min(1, NaN) is NaN but
  // min(NaN, 1) is 1, and min(+0, -0) is the source's -0. Swapping the operands or testing for
  // greater instead would change these cases.
  static f32_t lane(f32_t a, f32_t b, fp_status_t& s) { return f32_compare(a, b, s) == fp_less ? a : b; }
  static f64_t lane(f64_t a, f64_t b, fp_status_t& s) { return f64_compare(a, b, s) == fp_less ? a : b; }
};
struct max_op {
  // The mirror of min_op: only a strict greater keeps a, so max(+0, -0) gives -0, the source.
  static f32_t lane(f32_t a, f32_t b, fp_status_t& s) { return f32_compare(a, b, s) == fp_greater ? a : b; }
  static f64_t lane(f64_t a, f64_t b, fp_status_t& s) { return f64_compare(a, b, s) == fp_greater ? a : b; }
};
struct sqrt_op {
  // Square root has one operand, the source b. The unnamed first one is the old destination lane,
  // passed only to fit the common signature; its DAZ step raises no flag, so it cannot affect the
  // outcome.
  static f32_t lane(f32_t, f32_t b, fp_status_t& s) { return f32_sqrt(b, s); }
  static f64_t lane(f64_t, f64_t b, fp_status_t& s) { return f64_sqrt(b, s); }
};

// V = Op(V, W) in every lane of type T.
template <class Op, typename T>
void fp_packed(const decoded_instr_t* i) {
  sse_entry_checks();
  // The source is copied and the result is built in r, so nothing is written to V until the end.
  // That keeps the lanes right when V and W are the same register, and lets a fault leave V as it
  // was.
  xmm_reg_t b = xmm_source(i);
  const xmm_reg_t& a = xmm_reg(i->nnn);
  fp_status_t s = fp_status_from_mxcsr();
  bool daz = mxcsr() & MXCSR_DAZ;
  xmm_reg_t r;
  // Decided at compile time: an Op without a matching fast member gets the plain loop below, with
  // no run-time test.
  if constexpr (requires(T x, uint32_t f) { Op::fast(x, x, x, f); }) {
    bool nearest = s.rounding_mode == ROUND_NEAREST_EVEN;
    // Flags from the fast path gather here, apart from those the engine puts in s. They are merged
    // whether or not fast succeeded, so a fast that returns false must leave them untouched.
    uint32_t flags = 0;
    for (unsigned k = 0; k < lane_count<T, xmm_reg_t>(); k++) {
      T x = lanes<T>(a)[k], y = lanes<T>(b)[k], z;
      // The test of nearest comes first because fast only knows round-to-nearest; in the other
      // modes every lane goes to the engine. When fast refuses a lane, the engine recomputes it
      // from the original x and y, and the other lanes are not affected.
      if (!nearest || !Op::fast(x, y, z, flags)) z = engine_lane<Op>(x, y, daz, s);
      lanes<T>(r)[k] = z;
    }
    // Must precede the merge below, or exceptions found on the fast path would neither reach MXCSR
    // nor trap.
    s.exception_flags |= flags;
  } else {
    for (unsigned k = 0; k < lane_count<T, xmm_reg_t>(); k++)
      lanes<T>(r)[k] =
          Op::lane(daz_operand(lanes<T>(a)[k], daz), daz_operand(lanes<T>(b)[k], daz), s);
  }
  // Does not return when a raised flag is unmasked. A divide by zero in one lane of DIVPS with ZM
  // clear therefore leaves all four lanes of V unwritten, though MXCSR already records the flag.
  mxcsr_merge_exceptions(s);
  xmm_reg(i->nnn) = r;
}

// Lane 0 of V = Op(lane 0 of V, the scalar source); the other lanes kept.
template <class Op, typename T>
void fp_scalar(const decoded_instr_t* i) {
  sse_entry_checks();
  T b = scalar_source<T>(i);
  T a = lanes<T>(xmm_reg(i->nnn))[0];
  fp_status_t s = fp_status_from_mxcsr();
  // Scalars go straight to the engine without trying Op::fast; the one-argument daz_operand looks
  // up the DAZ bit itself.
  T r = Op::lane(daz_operand(a), daz_operand(b), s);
  mxcsr_merge_exceptions(s);
  // Writes 4 or 8 bytes only: after ADDSS, dwords 1 to 3 of V still hold their old values.
  lanes<T>(xmm_reg(i->nnn))[0] = r;
}

// ---- SSE3: horizontal and alternating forms

template <typename T, bool subtract>
void fp_horizontal(const decoded_instr_t* i) {
  sse_entry_checks();
  xmm_reg_t b = xmm_source(i), a = xmm_reg(i->nnn), r;
  fp_status_t s = fp_status_from_mxcsr();
  constexpr unsigned n = lane_count<T, xmm_reg_t>(), half = n / 2;
  for (unsigned k = 0; k < n; k++) {
    // The low half of the result comes from pairs in V, the high half from pairs in W. For
    // singles, k = 3 gives src = b and j = 2, so lane 3 is b[2] op b[3]; for doubles, k = 1 gives
    // b[0] op b[1]. Subtraction takes the higher element from the lower.
    const T* src = lanes<T>(k < half ? a : b);
    unsigned j = 2 * (k % half);
    T x = daz_operand(src[j]), y = daz_operand(src[j + 1]);
    lanes<T>(r)[k] = subtract ? sse_sub(x, y, s) : sse_add(x, y, s);
  }
  mxcsr_merge_exceptions(s);
  xmm_reg(i->nnn) = r;
}

template <typename T>
void fp_addsub(const decoded_instr_t* i) {
  sse_entry_checks();
  xmm_reg_t b = xmm_source(i);
  const xmm_reg_t& a = xmm_reg(i->nnn);
  fp_status_t s = fp_status_from_mxcsr();
  xmm_reg_t r;
  for (unsigned k = 0; k < lane_count<T, xmm_reg_t>(); k++) {
    T x = daz_operand(lanes<T>(a)[k]), y = daz_operand(lanes<T>(b)[k]);
    // Even lanes subtract and odd lanes add: ADDSUBPS gives a0-b0, a1+b1, a2-b2, a3+b3.
    lanes<T>(r)[k] = (k & 1) ? sse_add(x, y, s) : sse_sub(x, y, s);
  }
  mxcsr_merge_exceptions(s);
  xmm_reg(i->nnn) = r;
}

// ---- SSE4.1: dot products

void DPPS_VpsWpsIb(const decoded_instr_t* i) {
  sse_entry_checks();
  xmm_reg_t b = xmm_source(i), a = xmm_reg(i->nnn), r;
  unsigned imm = uint8_t(i->imm);
  fp_status_t s = fp_status_from_mxcsr();
  f32_t p[4];
  // Bits 4 to 7 of the immediate select the products. An unselected pair contributes +0 and is
  // never multiplied, so its operands, even NaNs, raise no flag.
  for (unsigned k = 0; k < 4; k++)
    p[k] = ((imm >> (4 + k)) & 1) ? f32_mul(daz_operand(a.d[k]), daz_operand(b.d[k]), s) : 0;
  // DAZ applies to the products and partial sums too.
  for (f32_t& v : p) v = daz_operand(v);
  // The grouping (p0+p1)+(p2+p3) is part of the result, since each addition rounds; a running sum
  // over the four could differ in the last bits.
  f32_t t01 = sse_add(p[0], p[1], s), t23 = sse_add(p[2], p[3], s);
  f32_t sum = sse_add(daz_operand(t01), daz_operand(t23), s);
  // Bits 0 to 3 choose which lanes get the sum, the rest being zeroed. With imm = 0x71, products
  // 0, 1 and 2 are summed and only lane 0 receives the total.
  for (unsigned k = 0; k < 4; k++) r.d[k] = ((imm >> k) & 1) ? sum : 0;
  mxcsr_merge_exceptions(s);
  xmm_reg(i->nnn) = r;
}

void DPPD_VpdWpdIb(const decoded_instr_t* i) {
  sse_entry_checks();
  xmm_reg_t b = xmm_source(i), a = xmm_reg(i->nnn), r;
  unsigned imm = uint8_t(i->imm);
  fp_status_t s = fp_status_from_mxcsr();
  f64_t p[2];
  // As in DPPS, but only bits 4 and 5 select products and bits 0 and 1 select result lanes; the
  // other immediate bits are ignored. 0x31 adds both products into the low qword and clears the
  // high one.
  for (unsigned k = 0; k < 2; k++)
    p[k] = ((imm >> (4 + k)) & 1) ? f64_mul(daz_operand(a.q[k]), daz_operand(b.q[k]), s) : 0;
  f64_t sum = sse_add(daz_operand(p[0]), daz_operand(p[1]), s);
  for (unsigned k = 0; k < 2; k++) r.q[k] = ((imm >> k) & 1) ? sum : 0;
  mxcsr_merge_exceptions(s);
  xmm_reg(i->nnn) = r;
}

// ---- predicate compares

inline bool predicate(f32_t a, f32_t b, unsigned p, fp_status_t& s) {
  // The low two bits pick a table entry and bit 2 inverts its answer: p = 6 runs entry 2 and
  // negates it. Inverting is not the same as the opposite ordering, because an unordered pair that
  // fails entry 2 passes p = 6.
  return bool(F32_COMPARE_PREDICATES[p & 3](a, b, s)) != bool(p & 4);
}
inline bool predicate(f64_t a, f64_t b, unsigned p, fp_status_t& s) {
  return bool(F64_COMPARE_PREDICATES[p & 3](a, b, s)) != bool(p & 4);
}

template <typename T>
void cmp_packed(const decoded_instr_t* i) {
  sse_entry_checks();
  xmm_reg_t b = xmm_source(i);
  const xmm_reg_t& a = xmm_reg(i->nnn);
  unsigned p = i->imm & 7;
  fp_status_t s = fp_status_from_mxcsr();
  xmm_reg_t r;
  // A true lane becomes all ones (0xFFFFFFFF for a single) and a false one zero, stored as bit
  // patterns for later use as masks, not as numbers.
  for (unsigned k = 0; k < lane_count<T, xmm_reg_t>(); k++)
    lanes<T>(r)[k] = predicate(daz_operand(lanes<T>(a)[k]), daz_operand(lanes<T>(b)[k]), p, s) ? T(~T(0)) : T(0);
  mxcsr_merge_exceptions(s);
  xmm_reg(i->nnn) = r;
}

template <typename T>
void cmp_scalar(const decoded_instr_t* i) {
  sse_entry_checks();
  T b = scalar_source<T>(i);
  T a = lanes<T>(xmm_reg(i->nnn))[0];
  fp_status_t s = fp_status_from_mxcsr();
  // The mask fills lane 0 only; the upper lanes of V stay as they were.
  T r = predicate(daz_operand(a), daz_operand(b), i->imm & 7, s) ? T(~T(0)) : T(0);
  mxcsr_merge_exceptions(s);
  lanes<T>(xmm_reg(i->nnn))[0] = r;
}

// ---- flag compares

template <typename T, bool quiet>
void compare_flags(const decoded_instr_t* i) {
  sse_entry_checks();
  T b = scalar_source<T>(i);
  T a = lanes<T>(xmm_reg(i->nnn))[0];
  fp_status_t s = fp_status_from_mxcsr();
  // DAZ comes before the comparison, so with it set a denormal compares equal to zero.
  a = daz_operand(a);
  b = daz_operand(b);
  fp_relation rel;
  if constexpr (sizeof(T) == 4)
    rel = quiet ? f32_compare_quiet(a, b, s) : f32_compare(a, b, s);
  else
    rel = quiet ? f64_compare_quiet(a, b, s) : f64_compare(a, b, s);
  // Merged before the flags are written, so an unmasked exception leaves EFLAGS unchanged.
  mxcsr_merge_exceptions(s);
  write_eflags(rel);
}

// Lane type and ISA tag have to agree with the index in each row. The basic operations and
// compares are ISA_SSE for singles and ISA_SSE2 for doubles, while the horizontal and alternating
// forms are ISA_SSE3 in both widths. The UCOMIS rows take quiet = true, which keeps a quiet NaN
// from raising invalid; the COMIS rows take false.
const handler_registration_t sse_arith_handlers[] = {
    {HI_ADDPS_VpsWps, fp_packed<add_op, f32_t>, ISA_SSE},
    {HI_ADDPD_VpdWpd, fp_packed<add_op, f64_t>, ISA_SSE2},
    {HI_ADDSS_VssWss, fp_scalar<add_op, f32_t>, ISA_SSE},
    {HI_ADDSD_VsdWsd, fp_scalar<add_op, f64_t>, ISA_SSE2},
    {HI_MULPS_VpsWps, fp_packed<mul_op, f32_t>, ISA_SSE},
    {HI_MULPD_VpdWpd, fp_packed<mul_op, f64_t>, ISA_SSE2},
    {HI_MULSS_VssWss, fp_scalar<mul_op, f32_t>, ISA_SSE},
    {HI_MULSD_VsdWsd, fp_scalar<mul_op, f64_t>, ISA_SSE2},
    {HI_SUBPS_VpsWps, fp_packed<sub_op, f32_t>, ISA_SSE},
    {HI_SUBPD_VpdWpd, fp_packed<sub_op, f64_t>, ISA_SSE2},
    {HI_SUBSS_VssWss, fp_scalar<sub_op, f32_t>, ISA_SSE},
    {HI_SUBSD_VsdWsd, fp_scalar<sub_op, f64_t>, ISA_SSE2},
    {HI_MINPS_VpsWps, fp_packed<min_op, f32_t>, ISA_SSE},
    {HI_MINPD_VpdWpd, fp_packed<min_op, f64_t>, ISA_SSE2},
    {HI_MINSS_VssWss, fp_scalar<min_op, f32_t>, ISA_SSE},
    {HI_MINSD_VsdWsd, fp_scalar<min_op, f64_t>, ISA_SSE2},
    {HI_DIVPS_VpsWps, fp_packed<div_op, f32_t>, ISA_SSE},
    {HI_DIVPD_VpdWpd, fp_packed<div_op, f64_t>, ISA_SSE2},
    {HI_DIVSS_VssWss, fp_scalar<div_op, f32_t>, ISA_SSE},
    {HI_DIVSD_VsdWsd, fp_scalar<div_op, f64_t>, ISA_SSE2},
    {HI_MAXPS_VpsWps, fp_packed<max_op, f32_t>, ISA_SSE},
    {HI_MAXPD_VpdWpd, fp_packed<max_op, f64_t>, ISA_SSE2},
    {HI_MAXSS_VssWss, fp_scalar<max_op, f32_t>, ISA_SSE},
    {HI_MAXSD_VsdWsd, fp_scalar<max_op, f64_t>, ISA_SSE2},
    {HI_SQRTPS_VpsWps, fp_packed<sqrt_op, f32_t>, ISA_SSE},
    {HI_SQRTPD_VpdWpd, fp_packed<sqrt_op, f64_t>, ISA_SSE2},
    {HI_SQRTSS_VssWss, fp_scalar<sqrt_op, f32_t>, ISA_SSE},
    {HI_SQRTSD_VsdWsd, fp_scalar<sqrt_op, f64_t>, ISA_SSE2},
    {HI_HADDPS_VpsWps, fp_horizontal<f32_t, false>, ISA_SSE3},
    {HI_HADDPD_VpdWpd, fp_horizontal<f64_t, false>, ISA_SSE3},
    {HI_HSUBPS_VpsWps, fp_horizontal<f32_t, true>, ISA_SSE3},
    {HI_HSUBPD_VpdWpd, fp_horizontal<f64_t, true>, ISA_SSE3},
    {HI_ADDSUBPS_VpsWps, fp_addsub<f32_t>, ISA_SSE3},
    {HI_ADDSUBPD_VpdWpd, fp_addsub<f64_t>, ISA_SSE3},
    {HI_DPPS_VpsWpsIb, DPPS_VpsWpsIb, ISA_SSE4_1},
    {HI_DPPD_VpdWpdIb, DPPD_VpdWpdIb, ISA_SSE4_1},
    {HI_CMPPS_VpsWpsIb, cmp_packed<f32_t>, ISA_SSE},
    {HI_CMPPD_VpdWpdIb, cmp_packed<f64_t>, ISA_SSE2},
    {HI_CMPSS_VssWssIb, cmp_scalar<f32_t>, ISA_SSE},
    {HI_CMPSD_VsdWsdIb, cmp_scalar<f64_t>, ISA_SSE2},
    {HI_UCOMISS_VssWss, compare_flags<f32_t, true>, ISA_SSE},
    {HI_UCOMISD_VsdWsd, compare_flags<f64_t, true>, ISA_SSE2},
    {HI_COMISS_VssWss, compare_flags<f32_t, false>, ISA_SSE},
    {HI_COMISD_VsdWsd, compare_flags<f64_t, false>, ISA_SSE2},
};

}  // namespace

QZ_REGISTER_HANDLERS(sse_arith_handlers);
