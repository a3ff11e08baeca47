// SSE, SSE2 and SSE3 data movement: whole, scalar and half-register moves,
// the duplicating loads, the moves to and from general and MMX registers,
// the byte-masked store, the sign masks, and LDMXCSR and STMXCSR. Nothing
// here converts a value or raises a floating-point exception.
#include "cpu/decoder.h"
#include "simd/sse_float.h"

namespace {

inline uint32_t ea(const decoded_instr_t* i) { return i->resolve_ea(i); }

void MOVUPS_VpsUps(const decoded_instr_t* i) {
  sse_entry_checks();
  xmm_reg(i->nnn) = xmm_reg(i->rm);
}
void MOVUPS_UpsVps(const decoded_instr_t* i) {
  sse_entry_checks();
  // The store encoding of a register move: rm is the destination here, not nnn.
  xmm_reg(i->rm) = xmm_reg(i->nnn);
}
void MOVUPS_VpsMps(const decoded_instr_t* i) {
  sse_entry_checks();
  // Loaded into a temporary first, so a fault during the read leaves V unchanged.
  xmm_reg_t v;
  read_virtual_dqword(i->seg, ea(i), &v);
  xmm_reg(i->nnn) = v;
}
void MOVUPS_MpsVps(const decoded_instr_t* i) {
  sse_entry_checks();
  xmm_reg_t v = xmm_reg(i->nnn);
  write_virtual_dqword(i->seg, ea(i), &v);
}
void MOVAPS_VpsMps(const decoded_instr_t* i) {
  sse_entry_checks();
  xmm_reg_t v;
  // Differs from MOVUPS_VpsMps only in using the aligned access; the two must not be merged, as
  // MOVAPS requires a 16-byte aligned address.
  read_virtual_dqword_aligned(i->seg, ea(i), &v);
  xmm_reg(i->nnn) = v;
}
void MOVAPS_MpsVps(const decoded_instr_t* i) {
  sse_entry_checks();
  xmm_reg_t v = xmm_reg(i->nnn);
  write_virtual_dqword_aligned(i->seg, ea(i), &v);
}

// The register forms of MOVSS and MOVSD serve both directions: the store
// rows swap nnn and rm.
void MOVSS_VssUss(const decoded_instr_t* i) {
  sse_entry_checks();
  // Between registers only dword 0 moves and the upper 96 bits of V are kept, unlike the load
  // below.
  xmm_reg(i->nnn).d[0] = xmm_reg(i->rm).d[0];
}
void MOVSS_VssMss(const decoded_instr_t* i) {
  sse_entry_checks();
  uint32_t v = read_virtual_dword(i->seg, ea(i));
  xmm_reg_t& d = xmm_reg(i->nnn);
  // A load clears the rest of the register: assigning the dword to the qword zeroes dword 1, and
  // the next line zeroes the high half.
  d.q[0] = v;
  d.q[1] = 0;
}
void MOVSS_MssVss(const decoded_instr_t* i) {
  sse_entry_checks();
  uint32_t v = xmm_reg(i->nnn).d[0];
  write_virtual_dword(i->seg, ea(i), v);
}
void MOVSD_VsdUsd(const decoded_instr_t* i) {
  sse_entry_checks();
  // Keeps the high qword, where the load form of MOVSD zeroes it.
  xmm_reg(i->nnn).q[0] = xmm_reg(i->rm).q[0];
}
void MOVSD_VsdMsd(const decoded_instr_t* i) {
  sse_entry_checks();
  uint64_t v = read_virtual_qword(i->seg, ea(i));
  xmm_reg_t& d = xmm_reg(i->nnn);
  d.q[0] = v;
  d.q[1] = 0;
}
void MOVLPS_MqVq(const decoded_instr_t* i) {
  sse_entry_checks();
  uint64_t v = xmm_reg(i->nnn).q[0];
  write_virtual_qword(i->seg, ea(i), v);
}
void MOVLPS_VqMq(const decoded_instr_t* i) {
  sse_entry_checks();
  // Unlike the MOVSD load, this replaces the low qword and keeps the high one, so a MOVLPS and
  // MOVHPS pair can fill a register from two addresses.
  xmm_reg(i->nnn).q[0] = read_virtual_qword(i->seg, ea(i));
}
void MOVHLPS_VqUq(const decoded_instr_t* i) {
  sse_entry_checks();
  // High half of the source into the low half of V; the high half of V is kept.
  xmm_reg(i->nnn).q[0] = xmm_reg(i->rm).q[1];
}
void MOVLHPS_VqUq(const decoded_instr_t* i) {
  sse_entry_checks();
  // With V and U the same register this copies the low qword over the high one, leaving both
  // halves equal.
  xmm_reg(i->nnn).q[1] = xmm_reg(i->rm).q[0];
}
void MOVHPS_VqMq(const decoded_instr_t* i) {
  sse_entry_checks();
  xmm_reg(i->nnn).q[1] = read_virtual_qword(i->seg, ea(i));
}
void MOVHPS_MqVq(const decoded_instr_t* i) {
  sse_entry_checks();
  uint64_t v = xmm_reg(i->nnn).q[1];
  write_virtual_qword(i->seg, ea(i), v);
}

void MOVDDUP_VdqWq(const decoded_instr_t* i) {
  sse_entry_checks();
  // Memory is read for 8 bytes only, and q holds the value before V is written, so V may also be
  // the source.
  uint64_t q = (i->mode_bits & MODE_REG_FORM) ? xmm_reg(i->rm).q[0] : read_virtual_qword(i->seg, ea(i));
  xmm_reg_t& d = xmm_reg(i->nnn);
  d.q[0] = q;
  d.q[1] = q;
}
template <unsigned odd>
void move_duplicate_dwords(const decoded_instr_t* i) {
  sse_entry_checks();
  xmm_reg_t s = xmm_source(i), r;
  // odd picks which dword of each pair is doubled: 0 gives s0 s0 s2 s2 and 1 gives s1 s1 s3 s3.
  r.d[0] = r.d[1] = s.d[odd];
  r.d[2] = r.d[3] = s.d[2 + odd];
  xmm_reg(i->nnn) = r;
}

void MOVD_VdqRd(const decoded_instr_t* i) {
  sse_entry_checks();
  xmm_reg_t& d = xmm_reg(i->nnn);
  // Zero-extends the 32-bit register through all 128 bits; no old contents of V survive.
  d.q[0] = the_cpu.gpr[i->rm];
  d.q[1] = 0;
}
void MOVD_RdVdq(const decoded_instr_t* i) {
  sse_entry_checks();
  the_cpu.gpr[i->rm] = xmm_reg(i->nnn).d[0];
}
void MOVQ_VqUq(const decoded_instr_t* i) {
  sse_entry_checks();
  xmm_reg_t& d = xmm_reg(i->nnn);
  d.q[0] = xmm_reg(i->rm).q[0];
  // Clears the high half even when source and destination are the same register, so such a move is
  // not a no-op.
  d.q[1] = 0;
}
void MOVQ_UqVq(const decoded_instr_t* i) {
  sse_entry_checks();
  // The opposite direction of MOVQ_VqUq: rm is written, and its high half is cleared in the same
  // way.
  xmm_reg_t& d = xmm_reg(i->rm);
  d.q[0] = xmm_reg(i->nnn).q[0];
  d.q[1] = 0;
}
void MOVQ2DQ_VdqNq(const decoded_instr_t* i) {
  sse_entry_checks();
  // Checked before the MMX state is entered and before V is written, so a pending x87 exception is
  // taken with both still unchanged.
  fpu_check_pending_exception();
  fpu_enter_mmx_state();
  xmm_reg_t& d = xmm_reg(i->nnn);
  d.q[0] = mmx_reg(i->rm).q[0];
  d.q[1] = 0;
}
void MOVDQ2Q_PqUq(const decoded_instr_t* i) {
  sse_entry_checks();
  fpu_check_pending_exception();
  fpu_enter_mmx_state();
  mmx_reg_t r;
  r.q[0] = xmm_reg(i->rm).q[0];
  mmx_write(i->nnn, r);
}

// Reads the 16 bytes first, whatever the mask, and rewrites them only when
// some mask bit is set.
void MASKMOVDQU_VdqUdq(const decoded_instr_t* i) {
  sse_entry_checks();
  xmm_reg_t data = xmm_reg(i->nnn), mask = xmm_reg(i->rm), mem;
  // The destination is implicit, in EDI. Without 32-bit addressing only the low 16 bits count: EDI
  // = 0x12345678 addresses offset 0x5678.
  uint32_t addr = (i->mode_bits & MODE_AS32) ? the_cpu.gpr[REG_EDI] : (the_cpu.gpr[REG_EDI] & 0xFFFF);
  read_virtual_dqword(i->seg, addr, &mem);
  // Comes after the read so that an access fault is still taken with an empty mask. It tests all
  // the mask bits, so a mask of 0x01 bytes selects nothing below yet still causes the write.
  if ((mask.q[0] | mask.q[1]) == 0) return;
  // Only bit 7 of each mask byte selects. Unselected bytes are written back with the value just
  // read, so the store covers all 16 bytes.
  for (unsigned k = 0; k < 16; k++)
    if (mask.b[k] & 0x80) mem.b[k] = data.b[k];
  write_virtual_dqword(i->seg, addr, &mem);
}

void MOVMSKPS_GdUps(const decoded_instr_t* i) {
  sse_entry_checks();
  const xmm_reg_t& u = xmm_reg(i->rm);
  uint32_t r = 0;
  // The sign of dword k lands in bit k: negative lanes 0 and 3 give 9. Only the raw sign bit
  // counts, so -0 and NaNs with the sign set are included. Bits 4 to 31 of the result are zero.
  for (unsigned k = 0; k < 4; k++) r |= (u.d[k] >> 31) << k;
  the_cpu.gpr[i->nnn] = r;
}
void MOVMSKPD_GdUpd(const decoded_instr_t* i) {
  sse_entry_checks();
  const xmm_reg_t& u = xmm_reg(i->rm);
  // The sign of the low double goes to bit 0 and that of the high one to bit 1, so a negative high
  // lane alone gives 2.
  the_cpu.gpr[i->nnn] = uint32_t((u.q[0] >> 63) | ((u.q[1] >> 63) << 1));
}
void PMOVMSKB_GdUdq(const decoded_instr_t* i) {
  sse_entry_checks();
  const xmm_reg_t& u = xmm_reg(i->rm);
  uint32_t r = 0;
  // One bit per byte, so the result never exceeds 0xFFFF.
  for (unsigned k = 0; k < 16; k++) r |= uint32_t(u.b[k] >> 7) << k;
  the_cpu.gpr[i->nnn] = r;
}

void LDMXCSR_Md(const decoded_instr_t* i) {
  sse_entry_checks();
  uint32_t v = read_virtual_dword(i->seg, ea(i));
  // Bits outside the supported mask raise #GP before MXCSR is assigned, leaving the old value in
  // force. Loading a flag together with a clear mask bit raises nothing here; the merge acts only
  // on flags raised by its own instruction.
  if (v & ~the_cpu.sse_state.mxcsr_mask) exception(13, 0);
  mxcsr() = v;
}
void STMXCSR_Md(const decoded_instr_t* i) {
  sse_entry_checks();
  // Masked on the way out, so a stored value always passes the check in LDMXCSR while the mask
  // stays the same.
  write_virtual_dword(i->seg, ea(i), mxcsr() & the_cpu.sse_state.mxcsr_mask);
}

// MOVNTPS shares the aligned store of MOVAPS, so its non-temporal hint has no separate effect
// here.
const handler_registration_t sse_move_handlers[] = {
    {HI_MOVUPS_VpsUps, MOVUPS_VpsUps, ISA_SSE},
    {HI_MOVUPS_UpsVps, MOVUPS_UpsVps, ISA_SSE},
    {HI_MOVUPS_VpsMps, MOVUPS_VpsMps, ISA_SSE},
    {HI_MOVUPS_MpsVps, MOVUPS_MpsVps, ISA_SSE},
    {HI_MOVAPS_VpsMps, MOVAPS_VpsMps, ISA_SSE},
    {HI_MOVAPS_MpsVps, MOVAPS_MpsVps, ISA_SSE},
    {HI_MOVNTPS_MpsVps, MOVAPS_MpsVps, ISA_SSE},
    {HI_MOVSS_VssUss, MOVSS_VssUss, ISA_SSE},
    {HI_MOVSS_VssMss, MOVSS_VssMss, ISA_SSE},
    {HI_MOVSS_MssVss, MOVSS_MssVss, ISA_SSE},
    {HI_MOVSD_VsdUsd, MOVSD_VsdUsd, ISA_SSE2},
    {HI_MOVSD_VsdMsd, MOVSD_VsdMsd, ISA_SSE2},
    {HI_MOVLPS_MqVq, MOVLPS_MqVq, ISA_SSE},
    {HI_MOVLPS_VqMq, MOVLPS_VqMq, ISA_SSE},
    {HI_MOVHLPS_VqUq, MOVHLPS_VqUq, ISA_SSE},
    {HI_MOVLHPS_VqUq, MOVLHPS_VqUq, ISA_SSE},
    {HI_MOVHPS_VqMq, MOVHPS_VqMq, ISA_SSE},
    {HI_MOVHPS_MqVq, MOVHPS_MqVq, ISA_SSE},
    {HI_MOVDDUP_VdqWq, MOVDDUP_VdqWq, ISA_SSE3},
    {HI_MOVSLDUP_VpsWps, move_duplicate_dwords<0>, ISA_SSE3},
    {HI_MOVSHDUP_VpsWps, move_duplicate_dwords<1>, ISA_SSE3},
    {HI_MOVD_VdqRd, MOVD_VdqRd, ISA_SSE2},
    {HI_MOVD_RdVdq, MOVD_RdVdq, ISA_SSE2},
    {HI_MOVQ_VqUq, MOVQ_VqUq, ISA_SSE2},
    {HI_MOVQ_UqVq, MOVQ_UqVq, ISA_SSE2},
    {HI_MOVQ2DQ_VdqNq, MOVQ2DQ_VdqNq, ISA_SSE2},
    {HI_MOVDQ2Q_PqUq, MOVDQ2Q_PqUq, ISA_SSE2},
    {HI_MASKMOVDQU_VdqUdq, MASKMOVDQU_VdqUdq, ISA_SSE2},
    {HI_MOVMSKPS_GdUps, MOVMSKPS_GdUps, ISA_SSE},
    {HI_MOVMSKPD_GdUpd, MOVMSKPD_GdUpd, ISA_SSE2},
    {HI_PMOVMSKB_GdUdq, PMOVMSKB_GdUdq, ISA_SSE2},
    {HI_LDMXCSR_Md, LDMXCSR_Md, ISA_SSE},
    {HI_STMXCSR_Md, STMXCSR_Md, ISA_SSE},
};

}  // namespace

QZ_REGISTER_HANDLERS(sse_move_handlers);
