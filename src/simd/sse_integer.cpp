// SSE2 integer work on the XMM registers (the 66-prefixed twins of the MMX
// instructions, the 128-bit and byte shifts), the bitwise logic shared by
// the single, double and integer forms, the unpacks and shuffles of SSE and
// SSE2, and PINSRW and PEXTRW on XMM registers. None of them touches MXCSR
// or the x87 state.
#include "simd/operands.h"
#include "simd/packed_int.h"

namespace {

using namespace packed;

// Qword lanes: a0 b0, or a1 b1.
struct unpack_low_qwords {
  static void apply(xmm_reg_t& r, const xmm_reg_t& a, const xmm_reg_t& b) {
    r.q[0] = a.q[0];
    r.q[1] = b.q[0];
  }
};
struct unpack_high_qwords {
  static void apply(xmm_reg_t& r, const xmm_reg_t& a, const xmm_reg_t& b) {
    r.q[0] = a.q[1];
    r.q[1] = b.q[1];
  }
};

struct shuffle_dwords {
  static void apply(xmm_reg_t& r, const xmm_reg_t&, const xmm_reg_t& b, unsigned imm) {
    for (unsigned k = 0; k < 4; k++) r.d[k] = b.d[(imm >> (2 * k)) & 3];
  }
};

// Two dwords of the destination, then two of the source.
struct shuffle_ps {
  static void apply(xmm_reg_t& r, const xmm_reg_t& a, const xmm_reg_t& b, unsigned imm) {
    r.d[0] = a.d[imm & 3];
    r.d[1] = a.d[(imm >> 2) & 3];
    r.d[2] = b.d[(imm >> 4) & 3];
    r.d[3] = b.d[(imm >> 6) & 3];
  }
};

struct shuffle_pd {
  static void apply(xmm_reg_t& r, const xmm_reg_t& a, const xmm_reg_t& b, unsigned imm) {
    r.q[0] = a.q[imm & 1];
    r.q[1] = b.q[(imm >> 1) & 1];
  }
};

// The whole register shifted by count bytes; 16 or more gives 0.
struct shift_bytes_right {
  static void apply(xmm_reg_t& r, const xmm_reg_t& a, uint64_t count) {
    for (unsigned k = 0; k < 16; k++) r.b[k] = k + count < 16 ? a.b[k + count] : 0;
  }
};
struct shift_bytes_left {
  static void apply(xmm_reg_t& r, const xmm_reg_t& a, uint64_t count) {
    for (unsigned k = 0; k < 16; k++) r.b[k] = k >= count ? a.b[k - count] : 0;
  }
};

// PINSRW: word (imm8 & 7) of V = the low word of a general register or a
// 16-bit memory operand.
void PINSRW_VdqEwIb(const decoded_instr_t* i) {
  sse_entry_checks();
  uint16_t v = (i->mode_bits & MODE_REG_FORM) ? uint16_t(the_cpu.gpr[i->rm])
                                              : read_virtual_word(i->seg, i->resolve_ea(i));
  xmm_reg(i->nnn).w[i->imm & 7] = v;
}

void PEXTRW_GdUdqIb(const decoded_instr_t* i) {
  sse_entry_checks();
  the_cpu.gpr[i->nnn] = xmm_reg(i->rm).w[i->imm & 7];
}

const handler_registration_t sse_integer_handlers[] = {
    {HI_PADDB_VdqWdq, xmm_binary<paddb>, ISA_SSE2},
    {HI_PADDW_VdqWdq, xmm_binary<paddw>, ISA_SSE2},
    {HI_PADDD_VdqWdq, xmm_binary<paddd>, ISA_SSE2},
    {HI_PADDQ_VdqWdq, xmm_binary<paddq>, ISA_SSE2},
    {HI_PSUBB_VdqWdq, xmm_binary<psubb>, ISA_SSE2},
    {HI_PSUBW_VdqWdq, xmm_binary<psubw>, ISA_SSE2},
    {HI_PSUBD_VdqWdq, xmm_binary<psubd>, ISA_SSE2},
    {HI_PSUBQ_VdqWdq, xmm_binary<psubq>, ISA_SSE2},
    {HI_PADDSB_VdqWdq, xmm_binary<paddsb>, ISA_SSE2},
    {HI_PADDSW_VdqWdq, xmm_binary<paddsw>, ISA_SSE2},
    {HI_PADDUSB_VdqWdq, xmm_binary<paddusb>, ISA_SSE2},
    {HI_PADDUSW_VdqWdq, xmm_binary<paddusw>, ISA_SSE2},
    {HI_PSUBSB_VdqWdq, xmm_binary<psubsb>, ISA_SSE2},
    {HI_PSUBSW_VdqWdq, xmm_binary<psubsw>, ISA_SSE2},
    {HI_PSUBUSB_VdqWdq, xmm_binary<psubusb>, ISA_SSE2},
    {HI_PSUBUSW_VdqWdq, xmm_binary<psubusw>, ISA_SSE2},
    {HI_PCMPEQB_VdqWdq, xmm_binary<pcmpeqb>, ISA_SSE2},
    {HI_PCMPEQW_VdqWdq, xmm_binary<pcmpeqw>, ISA_SSE2},
    {HI_PCMPEQD_VdqWdq, xmm_binary<pcmpeqd>, ISA_SSE2},
    {HI_PCMPGTB_VdqWdq, xmm_binary<pcmpgtb>, ISA_SSE2},
    {HI_PCMPGTW_VdqWdq, xmm_binary<pcmpgtw>, ISA_SSE2},
    {HI_PCMPGTD_VdqWdq, xmm_binary<pcmpgtd>, ISA_SSE2},
    {HI_PACKSSWB_VdqWdq, xmm_binary<packsswb>, ISA_SSE2},
    {HI_PACKSSDW_VdqWdq, xmm_binary<packssdw>, ISA_SSE2},
    {HI_PACKUSWB_VdqWdq, xmm_binary<packuswb>, ISA_SSE2},
    {HI_PUNPCKLBW_VdqWdq, xmm_binary<punpcklbw>, ISA_SSE2},
    {HI_PUNPCKLWD_VdqWdq, xmm_binary<punpcklwd>, ISA_SSE2},
    {HI_PUNPCKLDQ_VdqWdq, xmm_binary<punpckldq>, ISA_SSE2},
    {HI_PUNPCKHBW_VdqWdq, xmm_binary<punpckhbw>, ISA_SSE2},
    {HI_PUNPCKHWD_VdqWdq, xmm_binary<punpckhwd>, ISA_SSE2},
    {HI_PUNPCKHDQ_VdqWdq, xmm_binary<punpckhdq>, ISA_SSE2},
    // The single-precision unpacks are the dword unpacks under SSE.
    {HI_UNPCKLPS_VpsWps, xmm_binary<punpckldq>, ISA_SSE},
    {HI_UNPCKHPS_VpsWps, xmm_binary<punpckhdq>, ISA_SSE},
    {HI_UNPCKLPD_VpdWpd, xmm_binary<unpack_low_qwords>, ISA_SSE2},
    {HI_UNPCKHPD_VpdWpd, xmm_binary<unpack_high_qwords>, ISA_SSE2},
    // One body for the single, double and integer forms; the PD indices
    // also serve PAND, PANDN, POR and PXOR.
    {HI_ANDPS_VpsWps, xmm_binary<pand>, ISA_SSE},
    {HI_ANDNPS_VpsWps, xmm_binary<pandn>, ISA_SSE},
    {HI_ORPS_VpsWps, xmm_binary<por>, ISA_SSE},
    {HI_XORPS_VpsWps, xmm_binary<pxor>, ISA_SSE},
    {HI_ANDPD_VpdWpd, xmm_binary<pand>, ISA_SSE2},
    {HI_ANDNPD_VpdWpd, xmm_binary<pandn>, ISA_SSE2},
    {HI_ORPD_VpdWpd, xmm_binary<por>, ISA_SSE2},
    {HI_XORPD_VpdWpd, xmm_binary<pxor>, ISA_SSE2},
    {HI_PMULLW_VdqWdq, xmm_binary<pmullw>, ISA_SSE2},
    {HI_PMULHW_VdqWdq, xmm_binary<pmulhw>, ISA_SSE2},
    {HI_PMULHUW_VdqWdq, xmm_binary<pmulhuw>, ISA_SSE2},
    {HI_PMADDWD_VdqWdq, xmm_binary<pmaddwd>, ISA_SSE2},
    {HI_PMULUDQ_VdqWdq, xmm_binary<pmuludq>, ISA_SSE2},
    {HI_PMINUB_VdqWdq, xmm_binary<pminub>, ISA_SSE2},
    {HI_PMAXUB_VdqWdq, xmm_binary<pmaxub>, ISA_SSE2},
    {HI_PMINSW_VdqWdq, xmm_binary<pminsw>, ISA_SSE2},
    {HI_PMAXSW_VdqWdq, xmm_binary<pmaxsw>, ISA_SSE2},
    {HI_PAVGB_VdqWdq, xmm_binary<pavgb>, ISA_SSE2},
    {HI_PAVGW_VdqWdq, xmm_binary<pavgw>, ISA_SSE2},
    {HI_PSADBW_VdqWdq, xmm_binary<psadbw>, ISA_SSE2},
    {HI_PSRLW_VdqWdq, xmm_shift<psrlw>, ISA_SSE2},
    {HI_PSRLD_VdqWdq, xmm_shift<psrld>, ISA_SSE2},
    {HI_PSRLQ_VdqWdq, xmm_shift<psrlq>, ISA_SSE2},
    {HI_PSRAW_VdqWdq, xmm_shift<psraw>, ISA_SSE2},
    {HI_PSRAD_VdqWdq, xmm_shift<psrad>, ISA_SSE2},
    {HI_PSLLW_VdqWdq, xmm_shift<psllw>, ISA_SSE2},
    {HI_PSLLD_VdqWdq, xmm_shift<pslld>, ISA_SSE2},
    {HI_PSLLQ_VdqWdq, xmm_shift<psllq>, ISA_SSE2},
    {HI_PSRLW_Udq, xmm_shift_ib<psrlw>, ISA_SSE2},
    {HI_PSRLD_Udq, xmm_shift_ib<psrld>, ISA_SSE2},
    {HI_PSRLQ_Udq, xmm_shift_ib<psrlq>, ISA_SSE2},
    {HI_PSRAW_Udq, xmm_shift_ib<psraw>, ISA_SSE2},
    {HI_PSRAD_Udq, xmm_shift_ib<psrad>, ISA_SSE2},
    {HI_PSLLW_Udq, xmm_shift_ib<psllw>, ISA_SSE2},
    {HI_PSLLD_Udq, xmm_shift_ib<pslld>, ISA_SSE2},
    {HI_PSLLQ_Udq, xmm_shift_ib<psllq>, ISA_SSE2},
    {HI_PSRLDQ_Udq, xmm_shift_ib<shift_bytes_right>, ISA_SSE2},
    {HI_PSLLDQ_Udq, xmm_shift_ib<shift_bytes_left>, ISA_SSE2},
    {HI_PSHUFD_VdqWdqIb, xmm_binary_ib<shuffle_dwords>, ISA_SSE2},
    {HI_PSHUFHW_VdqWdqIb, xmm_binary_ib<shuffle_words<4>>, ISA_SSE2},
    {HI_PSHUFLW_VdqWdqIb, xmm_binary_ib<shuffle_words<0>>, ISA_SSE2},
    {HI_SHUFPS_VpsWpsIb, xmm_binary_ib<shuffle_ps>, ISA_SSE},
    {HI_SHUFPD_VpdWpdIb, xmm_binary_ib<shuffle_pd>, ISA_SSE2},
    {HI_PINSRW_VdqEwIb, PINSRW_VdqEwIb, ISA_SSE2},
    {HI_PEXTRW_GdUdqIb, PEXTRW_GdUdqIb, ISA_SSE2},
};

}  // namespace

QZ_REGISTER_HANDLERS(sse_integer_handlers);
