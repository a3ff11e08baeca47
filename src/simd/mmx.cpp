// The MMX instructions on the eight 64-bit MMX registers, which are the
// significands of the physical x87 registers: moves, wrapping and
// saturating arithmetic, compares, packs, unpacks, logic, multiplies,
// shifts and EMMS, with the SSE and SSE2 additions on MMX registers. Every
// one of them leaves the x87 unit with all tags valid and TOP 0; EMMS
// leaves every tag empty.
#include "simd/operands.h"
#include "simd/packed_int.h"

namespace {

using namespace packed;

// The SSE additions also answer to ISA_3DNOW, which is never offered.
constexpr uint32_t ISA_SSE_OR_3DNOW = ISA_SSE | ISA_3DNOW;

void MOVD_PqRd(const decoded_instr_t* i) {
  mmx_entry_checks();
  mmx_reg_t r;
  r.q[0] = the_cpu.gpr[i->rm];
  fpu_enter_mmx_state();
  mmx_write(i->nnn, r);
}

void MOVD_PqMd(const decoded_instr_t* i) {
  mmx_entry_checks();
  mmx_reg_t r;
  r.q[0] = read_virtual_dword(i->seg, i->resolve_ea(i));
  fpu_enter_mmx_state();
  mmx_write(i->nnn, r);
}

// Reads an MMX register only: its sign/exponent field stays.
void MOVD_RdPq(const decoded_instr_t* i) {
  mmx_entry_checks();
  uint32_t v = mmx_reg(i->nnn).d[0];
  fpu_enter_mmx_state();
  the_cpu.gpr[i->rm] = v;
}

// The stores write memory first, so a fault leaves the tags as they were.
void MOVD_MdPq(const decoded_instr_t* i) {
  mmx_entry_checks();
  write_virtual_dword(i->seg, i->resolve_ea(i), mmx_reg(i->nnn).d[0]);
  fpu_enter_mmx_state();
}

void MOVQ_MqPq(const decoded_instr_t* i) {
  mmx_entry_checks();
  write_virtual_qword(i->seg, i->resolve_ea(i), mmx_reg(i->nnn).q[0]);
  fpu_enter_mmx_state();
}

struct copy_source {
  static void apply(mmx_reg_t& r, const mmx_reg_t&, const mmx_reg_t& b) { r = b; }
};

// N = P: the destination is the register of ModRM.rm.
void MOVQ_NqPq(const decoded_instr_t* i) {
  mmx_entry_checks();
  mmx_reg_t v = mmx_reg(i->nnn);
  fpu_enter_mmx_state();
  mmx_write(i->rm, v);
}

void EMMS(const decoded_instr_t*) {
  mmx_entry_checks();
  fpu().twd = FPU_INIT_TWD;
  fpu().tos = 0;
}

void PINSRW_PqEwIb(const decoded_instr_t* i) {
  mmx_entry_checks();
  uint16_t v = (i->mode_bits & MODE_REG_FORM) ? uint16_t(the_cpu.gpr[i->rm])
                                              : read_virtual_word(i->seg, i->resolve_ea(i));
  mmx_reg_t r = mmx_reg(i->nnn);
  r.w[i->imm & 3] = v;
  fpu_enter_mmx_state();
  mmx_write(i->nnn, r);
}

void PEXTRW_GdNqIb(const decoded_instr_t* i) {
  mmx_entry_checks();
  uint16_t v = mmx_reg(i->rm).w[i->imm & 3];
  fpu_enter_mmx_state();
  the_cpu.gpr[i->nnn] = v;
}

void PMOVMSKB_GdNq(const decoded_instr_t* i) {
  mmx_entry_checks();
  mmx_reg_t v = mmx_reg(i->rm);
  uint32_t mask = 0;
  for (unsigned k = 0; k < 8; k++) mask |= uint32_t(v.b[k] >> 7) << k;
  fpu_enter_mmx_state();
  the_cpu.gpr[i->nnn] = mask;
}

// The bytes of P whose byte of N has bit 7 set, stored at DS:(E)DI (or the
// segment of an override). The tags change before the access; the 8 bytes
// are read for writing, so a mask of 0 may fault too, and written back.
void MASKMOVQ_PqNq(const decoded_instr_t* i) {
  mmx_entry_checks();
  uint32_t off = (i->mode_bits & MODE_AS32) ? the_cpu.gpr[REG_EDI] : uint16_t(the_cpu.gpr[REG_EDI]);
  fpu_enter_mmx_state();
  mmx_reg_t data = mmx_reg(i->nnn), mask = mmx_reg(i->rm), old;
  old.q[0] = read_rmw_virtual_qword(i->seg, off);
  if (mask.q[0] == 0) return;
  for (unsigned k = 0; k < 8; k++)
    if (mask.b[k] & 0x80) old.b[k] = data.b[k];
  write_rmw_virtual_qword(old.q[0]);
}

const handler_registration_t mmx_handlers[] = {
    {HI_MOVD_PqRd, MOVD_PqRd, ISA_MMX},
    {HI_MOVD_PqMd, MOVD_PqMd, ISA_MMX},
    {HI_MOVD_RdPq, MOVD_RdPq, ISA_MMX},
    {HI_MOVD_MdPq, MOVD_MdPq, ISA_MMX},
    {HI_MOVQ_PqNq, mmx_binary<copy_source>, ISA_MMX},
    {HI_MOVQ_PqMq, mmx_binary<copy_source>, ISA_MMX},
    {HI_MOVQ_NqPq, MOVQ_NqPq, ISA_MMX},
    {HI_MOVQ_MqPq, MOVQ_MqPq, ISA_MMX},
    {HI_MOVNTQ_MqPq, MOVQ_MqPq, ISA_SSE_OR_3DNOW},
    {HI_EMMS, EMMS, ISA_MMX},
    {HI_FEMMS, EMMS, ISA_3DNOW},
    {HI_PADDB_PqQq, mmx_binary<paddb>, ISA_MMX},
    {HI_PADDW_PqQq, mmx_binary<paddw>, ISA_MMX},
    {HI_PADDD_PqQq, mmx_binary<paddd>, ISA_MMX},
    {HI_PADDQ_PqQq, mmx_binary<paddq>, ISA_SSE2},
    {HI_PSUBB_PqQq, mmx_binary<psubb>, ISA_MMX},
    {HI_PSUBW_PqQq, mmx_binary<psubw>, ISA_MMX},
    {HI_PSUBD_PqQq, mmx_binary<psubd>, ISA_MMX},
    {HI_PSUBQ_PqQq, mmx_binary<psubq>, ISA_SSE2},
    {HI_PADDSB_PqQq, mmx_binary<paddsb>, ISA_MMX},
    {HI_PADDSW_PqQq, mmx_binary<paddsw>, ISA_MMX},
    {HI_PADDUSB_PqQq, mmx_binary<paddusb>, ISA_MMX},
    {HI_PADDUSW_PqQq, mmx_binary<paddusw>, ISA_MMX},
    {HI_PSUBSB_PqQq, mmx_binary<psubsb>, ISA_MMX},
    {HI_PSUBSW_PqQq, mmx_binary<psubsw>, ISA_MMX},
    {HI_PSUBUSB_PqQq, mmx_binary<psubusb>, ISA_MMX},
    {HI_PSUBUSW_PqQq, mmx_binary<psubusw>, ISA_MMX},
    {HI_PCMPEQB_PqQq, mmx_binary<pcmpeqb>, ISA_MMX},
    {HI_PCMPEQW_PqQq, mmx_binary<pcmpeqw>, ISA_MMX},
    {HI_PCMPEQD_PqQq, mmx_binary<pcmpeqd>, ISA_MMX},
    {HI_PCMPGTB_PqQq, mmx_binary<pcmpgtb>, ISA_MMX},
    {HI_PCMPGTW_PqQq, mmx_binary<pcmpgtw>, ISA_MMX},
    {HI_PCMPGTD_PqQq, mmx_binary<pcmpgtd>, ISA_MMX},
    {HI_PACKSSWB_PqQq, mmx_binary<packsswb>, ISA_MMX},
    {HI_PACKSSDW_PqQq, mmx_binary<packssdw>, ISA_MMX},
    {HI_PACKUSWB_PqQq, mmx_binary<packuswb>, ISA_MMX},
    {HI_PUNPCKLBW_PqQd, mmx_binary<punpcklbw, 4>, ISA_MMX},
    {HI_PUNPCKLWD_PqQd, mmx_binary<punpcklwd, 4>, ISA_MMX},
    {HI_PUNPCKLDQ_PqQd, mmx_binary<punpckldq, 4>, ISA_MMX},
    {HI_PUNPCKHBW_PqQq, mmx_binary<punpckhbw>, ISA_MMX},
    {HI_PUNPCKHWD_PqQq, mmx_binary<punpckhwd>, ISA_MMX},
    {HI_PUNPCKHDQ_PqQq, mmx_binary<punpckhdq>, ISA_MMX},
    {HI_PAND_PqQq, mmx_binary<pand>, ISA_MMX},
    {HI_PANDN_PqQq, mmx_binary<pandn>, ISA_MMX},
    {HI_POR_PqQq, mmx_binary<por>, ISA_MMX},
    {HI_PXOR_PqQq, mmx_binary<pxor>, ISA_MMX},
    {HI_PMULLW_PqQq, mmx_binary<pmullw>, ISA_MMX},
    {HI_PMULHW_PqQq, mmx_binary<pmulhw>, ISA_MMX},
    {HI_PMULHUW_PqQq, mmx_binary<pmulhuw>, ISA_SSE_OR_3DNOW},
    {HI_PMADDWD_PqQq, mmx_binary<pmaddwd>, ISA_MMX},
    {HI_PMULUDQ_PqQq, mmx_binary<pmuludq>, ISA_SSE2},
    {HI_PSRLW_PqQq, mmx_shift<psrlw>, ISA_MMX},
    {HI_PSRLD_PqQq, mmx_shift<psrld>, ISA_MMX},
    {HI_PSRLQ_PqQq, mmx_shift<psrlq>, ISA_MMX},
    {HI_PSRAW_PqQq, mmx_shift<psraw>, ISA_MMX},
    {HI_PSRAD_PqQq, mmx_shift<psrad>, ISA_MMX},
    {HI_PSLLW_PqQq, mmx_shift<psllw>, ISA_MMX},
    {HI_PSLLD_PqQq, mmx_shift<pslld>, ISA_MMX},
    {HI_PSLLQ_PqQq, mmx_shift<psllq>, ISA_MMX},
    {HI_PSRLW_Nq, mmx_shift_ib<psrlw>, ISA_MMX},
    {HI_PSRLD_Nq, mmx_shift_ib<psrld>, ISA_MMX},
    {HI_PSRLQ_Nq, mmx_shift_ib<psrlq>, ISA_MMX},
    {HI_PSRAW_Nq, mmx_shift_ib<psraw>, ISA_MMX},
    {HI_PSRAD_Nq, mmx_shift_ib<psrad>, ISA_MMX},
    {HI_PSLLW_Nq, mmx_shift_ib<psllw>, ISA_MMX},
    {HI_PSLLD_Nq, mmx_shift_ib<pslld>, ISA_MMX},
    {HI_PSLLQ_Nq, mmx_shift_ib<psllq>, ISA_MMX},
    {HI_PSHUFW_PqQqIb, mmx_binary_ib<shuffle_words<0>>, ISA_SSE_OR_3DNOW},
    {HI_PINSRW_PqEwIb, PINSRW_PqEwIb, ISA_SSE_OR_3DNOW},
    {HI_PEXTRW_GdNqIb, PEXTRW_GdNqIb, ISA_SSE_OR_3DNOW},
    {HI_PMOVMSKB_GdNq, PMOVMSKB_GdNq, ISA_SSE_OR_3DNOW},
    {HI_PMINUB_PqQq, mmx_binary<pminub>, ISA_SSE_OR_3DNOW},
    {HI_PMAXUB_PqQq, mmx_binary<pmaxub>, ISA_SSE_OR_3DNOW},
    {HI_PMINSW_PqQq, mmx_binary<pminsw>, ISA_SSE_OR_3DNOW},
    {HI_PMAXSW_PqQq, mmx_binary<pmaxsw>, ISA_SSE},
    {HI_PAVGB_PqQq, mmx_binary<pavgb>, ISA_SSE},
    {HI_PAVGW_PqQq, mmx_binary<pavgw>, ISA_SSE},
    {HI_PSADBW_PqQq, mmx_binary<psadbw>, ISA_SSE_OR_3DNOW},
    {HI_MASKMOVQ_PqNq, MASKMOVQ_PqNq, ISA_SSE_OR_3DNOW},
};

}  // namespace

QZ_REGISTER_HANDLERS(mmx_handlers);
