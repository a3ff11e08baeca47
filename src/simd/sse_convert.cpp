// SSE and SSE2 conversions between int32, single and double lanes in XMM,
// MMX, general registers and memory, and the SSE4.1 rounding forms.
#include "cpu/decoder.h"
#include "simd/sse_float.h"

namespace {

// Converts by normalizing the magnitude and letting the engine round it. An int32 can carry up to
// 31 significant bits here while a single holds 24, so this conversion needs a status, which
// int32_to_f64 does not.
f32_t int32_to_f32(int32_t x, fp_status_t& s) {
  // Zero has no leading one to normalize on, so it is answered directly as +0 without flags.
  if (x == 0) return 0;
  // The magnitude 2^31 occupies bit 31, which would make the shift below -1. The value is a power
  // of two, so the constant is exact: sign set, biased exponent 0x9E.
  if (x == INT32_MIN) return 0xCF000000u;
  bool sign = x < 0;
  uint32_t m = sign ? uint32_t(-int64_t(x)) : uint32_t(x);
  // Moves the leading one to bit 30. For x = 1, clz32 is 31, shift is 30, m becomes 0x40000000 and
  // the exponent passed is 0x9C - 30 = 0x7E, one below the biased 0x7F of 1.0; the packing step
  // makes up the difference from the leading one.
  int shift = clz32(m) - 1;
  return round_pack_f32(sign, int16_t(0x9C - shift), m << shift, s);
}

inline uint64_t qword_source(const decoded_instr_t* i) {
  // Serves both a double and a pair of singles or int32s; only 8 bytes of memory are read, not 16.
  if (i->mode_bits & MODE_REG_FORM) return xmm_reg(i->rm).q[0];
  return read_virtual_qword(i->seg, i->resolve_ea(i));
}
inline uint32_t dword_source(const decoded_instr_t* i) {
  if (i->mode_bits & MODE_REG_FORM) return xmm_reg(i->rm).d[0];
  return read_virtual_dword(i->seg, i->resolve_ea(i));
}
inline uint32_t gpr_or_dword(const decoded_instr_t* i) {
  // Here rm names a general register, unlike dword_source, where the same field names an XMM
  // register.
  if (i->mode_bits & MODE_REG_FORM) return the_cpu.gpr[i->rm];
  return read_virtual_dword(i->seg, i->resolve_ea(i));
}

// The MMX register forms test for a pending x87 exception first.
inline bool mmx_register_form(const decoded_instr_t* i) { return i->mode_bits & MODE_REG_FORM; }

void write_mmx_result(unsigned n, uint32_t lo, uint32_t hi) {
  mmx_reg_t r;
  r.d[0] = lo;
  r.d[1] = hi;
  mmx_write(n, r);
}

// ---- int32 to floating point

void CVTPI2PS_VpsQq(const decoded_instr_t* i) {
  sse_entry_checks();
  bool reg = mmx_register_form(i);
  uint64_t v;
  if (reg) {
    // Only the register form touches the x87 and MMX state, so only it checks for a pending
    // exception; the check comes before the register is read. The memory form leaves that state
    // alone.
    fpu_check_pending_exception();
    v = mmx_reg(i->rm).q[0];
  } else {
    v = read_virtual_qword(i->seg, i->resolve_ea(i));
  }
  fp_status_t s = fp_status_from_mxcsr();
  // Both lanes are converted into one status before anything is merged, so the flags of both are
  // recorded together.
  f32_t lo = int32_to_f32(int32_t(v), s), hi = int32_to_f32(int32_t(v >> 32), s);
  // The processor enters the MMX state also when the conversion faults.
  if (reg) fpu_enter_mmx_state();
  mxcsr_merge_exceptions(s);
  // Reached only if the merge did not fault. Dwords 2 and 3 of V are kept.
  xmm_reg_t& d = xmm_reg(i->nnn);
  d.d[0] = lo;
  d.d[1] = hi;
}

void CVTPI2PD_VpdQq(const decoded_instr_t* i) {
  sse_entry_checks();
  uint64_t v;
  if (mmx_register_form(i)) {
    fpu_check_pending_exception();
    // The state can be entered at once, unlike in CVTPI2PS, because no conversion fault can
    // follow: every int32 fits the 53-bit significand of a double exactly.
    fpu_enter_mmx_state();
    v = mmx_reg(i->rm).q[0];
  } else {
    v = read_virtual_qword(i->seg, i->resolve_ea(i));
  }
  xmm_reg_t& d = xmm_reg(i->nnn);
  d.q[0] = int32_to_f64(int32_t(v));
  d.q[1] = int32_to_f64(int32_t(v >> 32));
}

void CVTSI2SD_VsdEd(const decoded_instr_t* i) {
  sse_entry_checks();
  uint32_t v = gpr_or_dword(i);
  // Exact, so MXCSR is neither read nor merged; the high qword of V is kept.
  xmm_reg(i->nnn).q[0] = int32_to_f64(int32_t(v));
}

void CVTSI2SS_VssEd(const decoded_instr_t* i) {
  sse_entry_checks();
  uint32_t v = gpr_or_dword(i);
  fp_status_t s = fp_status_from_mxcsr();
  // May be inexact: 16777217 (2^24 + 1) needs 25 bits and becomes 16777216 when rounding to
  // nearest.
  f32_t r = int32_to_f32(int32_t(v), s);
  mxcsr_merge_exceptions(s);
  xmm_reg(i->nnn).d[0] = r;
}

void CVTDQ2PS_VpsWdq(const decoded_instr_t* i) {
  sse_entry_checks();
  xmm_reg_t b = xmm_source(i), r;
  fp_status_t s = fp_status_from_mxcsr();
  for (unsigned k = 0; k < 4; k++) r.d[k] = int32_to_f32(int32_t(b.d[k]), s);
  mxcsr_merge_exceptions(s);
  xmm_reg(i->nnn) = r;
}

void CVTDQ2PD_VpdWq(const decoded_instr_t* i) {
  sse_entry_checks();
  // Taken by value before V is written. When V and W are the same register, storing the first
  // double overwrites the dword the second one comes from.
  uint64_t v = qword_source(i);
  xmm_reg_t& d = xmm_reg(i->nnn);
  d.q[0] = int32_to_f64(int32_t(v));
  d.q[1] = int32_to_f64(int32_t(v >> 32));
}

// ---- floating point to int32

inline int32_t to_int32(f32_t v, bool truncate, fp_status_t& s) {
  // With DAZ set a denormal turns into zero first and so converts to 0 in any rounding mode. The
  // truncating forms then ignore the MXCSR mode: 2.7 gives 2, where round-to-nearest gives 3.
  v = daz_operand(v);
  return truncate ? f32_to_int32_round_to_zero(v, s) : f32_to_int32(v, s);
}
inline int32_t to_int32(f64_t v, bool truncate, fp_status_t& s) {
  v = daz_operand(v);
  return truncate ? f64_to_int32_round_to_zero(v, s) : f64_to_int32(v, s);
}

template <bool truncate>
void CVTPS2PI_PqWps(const decoded_instr_t* i) {
  sse_entry_checks();
  // Unconditional, even for a memory source, because the destination is an MMX register.
  fpu_check_pending_exception();
  uint64_t v = qword_source(i);
  fp_status_t s = fp_status_from_mxcsr();
  uint32_t lo = uint32_t(to_int32(f32_t(v), truncate, s)), hi = uint32_t(to_int32(f32_t(v >> 32), truncate, s));
  fpu_enter_mmx_state();  // also when the conversion faults
  mxcsr_merge_exceptions(s);
  // After a fault in the merge the MMX state has been entered but the destination register has not
  // been written.
  write_mmx_result(i->nnn, lo, hi);
}

template <bool truncate>
void CVTPD2PI_PqWpd(const decoded_instr_t* i) {
  sse_entry_checks();
  fpu_check_pending_exception();
  // Two doubles need the full 16-byte operand, where CVTPS2PI reads only 8 bytes from memory.
  xmm_reg_t b = xmm_source(i);
  fp_status_t s = fp_status_from_mxcsr();
  uint32_t lo = uint32_t(to_int32(b.q[0], truncate, s)), hi = uint32_t(to_int32(b.q[1], truncate, s));
  fpu_enter_mmx_state();  // also when the conversion faults
  mxcsr_merge_exceptions(s);
  write_mmx_result(i->nnn, lo, hi);
}

template <bool truncate>
void CVTSS2SI_GdWss(const decoded_instr_t* i) {
  sse_entry_checks();
  f32_t v = dword_source(i);
  fp_status_t s = fp_status_from_mxcsr();
  int32_t r = to_int32(v, truncate, s);
  // Before the register write, so an unmasked invalid or inexact leaves the general register
  // unchanged.
  mxcsr_merge_exceptions(s);
  the_cpu.gpr[i->nnn] = uint32_t(r);
}

template <bool truncate>
void CVTSD2SI_GdWsd(const decoded_instr_t* i) {
  sse_entry_checks();
  f64_t v = qword_source(i);
  fp_status_t s = fp_status_from_mxcsr();
  int32_t r = to_int32(v, truncate, s);
  mxcsr_merge_exceptions(s);
  the_cpu.gpr[i->nnn] = uint32_t(r);
}

template <bool truncate>
void CVTPS2DQ_VdqWps(const decoded_instr_t* i) {
  sse_entry_checks();
  xmm_reg_t b = xmm_source(i), r;
  fp_status_t s = fp_status_from_mxcsr();
  // All four lanes share s, and r stays separate from V, so a fault caused by any lane discards
  // the whole result.
  for (unsigned k = 0; k < 4; k++) r.d[k] = uint32_t(to_int32(f32_t(b.d[k]), truncate, s));
  mxcsr_merge_exceptions(s);
  xmm_reg(i->nnn) = r;
}

template <bool truncate>
void CVTPD2DQ_VdqWpd(const decoded_instr_t* i) {
  sse_entry_checks();
  xmm_reg_t b = xmm_source(i), r;
  fp_status_t s = fp_status_from_mxcsr();
  r.d[0] = uint32_t(to_int32(b.q[0], truncate, s));
  r.d[1] = uint32_t(to_int32(b.q[1], truncate, s));
  // Two int32 results fill only the low half; the high half is cleared, not preserved as in the
  // conversions from MMX to singles.
  r.q[1] = 0;
  mxcsr_merge_exceptions(s);
  xmm_reg(i->nnn) = r;
}

// ---- single and double

void CVTPS2PD_VpdWps(const decoded_instr_t* i) {
  sse_entry_checks();
  uint64_t v = qword_source(i);
  fp_status_t s = fp_status_from_mxcsr();
  xmm_reg_t r;
  // Widening is exact, but it still needs the status: a signaling NaN raises invalid.
  r.q[0] = f32_to_f64(daz_operand(f32_t(v)), s);
  r.q[1] = f32_to_f64(daz_operand(f32_t(v >> 32)), s);
  mxcsr_merge_exceptions(s);
  xmm_reg(i->nnn) = r;
}

void CVTPD2PS_VpsWpd(const decoded_instr_t* i) {
  sse_entry_checks();
  xmm_reg_t b = xmm_source(i), r;
  fp_status_t s = fp_status_from_mxcsr();
  // Narrowing can round, overflow or underflow, so the rounding mode and FTZ setting in s matter
  // here.
  r.d[0] = f64_to_f32(daz_operand(b.q[0]), s);
  r.d[1] = f64_to_f32(daz_operand(b.q[1]), s);
  r.q[1] = 0;
  mxcsr_merge_exceptions(s);
  xmm_reg(i->nnn) = r;
}

void CVTSD2SS_VssWsd(const decoded_instr_t* i) {
  sse_entry_checks();
  f64_t v = qword_source(i);
  fp_status_t s = fp_status_from_mxcsr();
  f32_t r = f64_to_f32(daz_operand(v), s);
  mxcsr_merge_exceptions(s);
  // Replaces dword 0 alone; the remaining 96 bits of V are kept, whereas CVTPD2PS clears its upper
  // half.
  xmm_reg(i->nnn).d[0] = r;
}

void CVTSS2SD_VsdWss(const decoded_instr_t* i) {
  sse_entry_checks();
  f32_t v = dword_source(i);
  fp_status_t s = fp_status_from_mxcsr();
  f64_t r = f32_to_f64(daz_operand(v), s);
  mxcsr_merge_exceptions(s);
  // The result is twice as wide as the source, so dword 1 of V is overwritten too; the high qword
  // is kept.
  xmm_reg(i->nnn).q[0] = r;
}

// ---- SSE4.1 rounding

inline fp_status_t round_status(unsigned imm) {
  fp_status_t s = fp_status_from_mxcsr();
  // Bit 2 of the immediate keeps the MXCSR mode; when it is clear, bits 0 and 1 give the mode. So
  // imm = 3 truncates whatever MXCSR says, and imm = 4 follows MXCSR. Only the local status
  // changes, never MXCSR's rounding field.
  if (!(imm & 4)) s.rounding_mode = imm & 3;
  return s;
}
inline void round_merge(fp_status_t& s, unsigned imm) {
  // Bit 3 drops the inexact flag before the merge, so it is neither recorded nor able to trap.
  // With imm = 0x0B, 2.5 becomes 2 and leaves no trace in MXCSR.
  if (imm & 8) s.exception_flags &= ~uint32_t(FP_EX_INEXACT);
  mxcsr_merge_exceptions(s);
}
inline f32_t round_lane(f32_t v, fp_status_t& s) { return f32_round_to_int(daz_operand(v), s); }
inline f64_t round_lane(f64_t v, fp_status_t& s) { return f64_round_to_int(daz_operand(v), s); }

template <typename T>
void round_packed(const decoded_instr_t* i) {
  sse_entry_checks();
  xmm_reg_t b = xmm_source(i), r;
  unsigned imm = uint8_t(i->imm);
  fp_status_t s = round_status(imm);
  for (unsigned k = 0; k < lane_count<T, xmm_reg_t>(); k++) lanes<T>(r)[k] = round_lane(lanes<T>(b)[k], s);
  // Has to get the same imm as round_status, since one byte carries both the mode and the inexact
  // suppression.
  round_merge(s, imm);
  xmm_reg(i->nnn) = r;
}

template <typename T>
void round_scalar(const decoded_instr_t* i) {
  sse_entry_checks();
  T v;
  if constexpr (sizeof(T) == 4)
    v = dword_source(i);
  else
    v = qword_source(i);
  unsigned imm = uint8_t(i->imm);
  fp_status_t s = round_status(imm);
  T r = round_lane(v, s);
  round_merge(s, imm);
  // Only the low lane is replaced; the rest of V is kept.
  lanes<T>(xmm_reg(i->nnn))[0] = r;
}

// The CVTT rows take the true instantiation, which truncates, and the plain CVT rows take false,
// which follows the MXCSR rounding mode.
const handler_registration_t sse_convert_handlers[] = {
    {HI_CVTPI2PS_VpsQq, CVTPI2PS_VpsQq, ISA_SSE},
    {HI_CVTPI2PD_VpdQq, CVTPI2PD_VpdQq, ISA_SSE2},
    {HI_CVTSI2SD_VsdEd, CVTSI2SD_VsdEd, ISA_SSE2},
    {HI_CVTSI2SS_VssEd, CVTSI2SS_VssEd, ISA_SSE},
    {HI_CVTTPS2PI_PqWps, CVTPS2PI_PqWps<true>, ISA_SSE},
    {HI_CVTPS2PI_PqWps, CVTPS2PI_PqWps<false>, ISA_SSE},
    {HI_CVTTPD2PI_PqWpd, CVTPD2PI_PqWpd<true>, ISA_SSE2},
    {HI_CVTPD2PI_PqWpd, CVTPD2PI_PqWpd<false>, ISA_SSE2},
    {HI_CVTTSS2SI_GdWss, CVTSS2SI_GdWss<true>, ISA_SSE},
    {HI_CVTSS2SI_GdWss, CVTSS2SI_GdWss<false>, ISA_SSE},
    {HI_CVTTSD2SI_GdWsd, CVTSD2SI_GdWsd<true>, ISA_SSE2},
    {HI_CVTSD2SI_GdWsd, CVTSD2SI_GdWsd<false>, ISA_SSE2},
    {HI_CVTPS2PD_VpdWps, CVTPS2PD_VpdWps, ISA_SSE2},
    {HI_CVTPD2PS_VpsWpd, CVTPD2PS_VpsWpd, ISA_SSE2},
    {HI_CVTSD2SS_VssWsd, CVTSD2SS_VssWsd, ISA_SSE2},
    {HI_CVTSS2SD_VsdWss, CVTSS2SD_VsdWss, ISA_SSE2},
    {HI_CVTDQ2PS_VpsWdq, CVTDQ2PS_VpsWdq, ISA_SSE2},
    {HI_CVTPS2DQ_VdqWps, CVTPS2DQ_VdqWps<false>, ISA_SSE2},
    {HI_CVTTPS2DQ_VdqWps, CVTPS2DQ_VdqWps<true>, ISA_SSE2},
    {HI_CVTTPD2DQ_VdqWpd, CVTPD2DQ_VdqWpd<true>, ISA_SSE2},
    {HI_CVTPD2DQ_VdqWpd, CVTPD2DQ_VdqWpd<false>, ISA_SSE2},
    {HI_CVTDQ2PD_VpdWq, CVTDQ2PD_VpdWq, ISA_SSE2},
    {HI_ROUNDPS_VpsWpsIb, round_packed<f32_t>, ISA_SSE4_1},
    {HI_ROUNDPD_VpdWpdIb, round_packed<f64_t>, ISA_SSE4_1},
    {HI_ROUNDSS_VssWssIb, round_scalar<f32_t>, ISA_SSE4_1},
    {HI_ROUNDSD_VsdWsdIb, round_scalar<f64_t>, ISA_SSE4_1},
};

}  // namespace

QZ_REGISTER_HANDLERS(sse_convert_handlers);
