// Moves between registers, memory and immediates.
#include "cpu/cpu.h"

static void MOV_RbIb(const decoded_instr_t* i) { set_reg8(i->rm, uint8_t(i->imm)); }
static void MOV_RhIb(const decoded_instr_t* i) { set_reg8(4 + (i->opcode_byte & 3), uint8_t(i->imm)); }
static void MOV_RwIw(const decoded_instr_t* i) { set_reg16(i->rm, uint16_t(i->imm)); }
static void MOV_RdId(const decoded_instr_t* i) { the_cpu.gpr[i->rm] = i->imm; }
static void MOV_GbRb(const decoded_instr_t* i) { set_reg8(i->nnn, get_reg8(i->rm)); }
static void MOV_GwRw(const decoded_instr_t* i) { set_reg16(i->nnn, get_reg16(i->rm)); }
static void MOV_GdRd(const decoded_instr_t* i) { the_cpu.gpr[i->nnn] = the_cpu.gpr[i->rm]; }
static void MOV_GbMb(const decoded_instr_t* i) {
  set_reg8(i->nnn, read_virtual_byte(i->seg, i->resolve_ea(i)));
}
static void MOV_GwMw(const decoded_instr_t* i) {
  set_reg16(i->nnn, read_virtual_word(i->seg, i->resolve_ea(i)));
}
static void MOV_GdMd(const decoded_instr_t* i) {
  the_cpu.gpr[i->nnn] = read_virtual_dword(i->seg, i->resolve_ea(i));
}
static void MOV_MbGb(const decoded_instr_t* i) {
  write_virtual_byte(i->seg, i->resolve_ea(i), get_reg8(i->nnn));
}
static void MOV_MwGw(const decoded_instr_t* i) {
  write_virtual_word(i->seg, i->resolve_ea(i), get_reg16(i->nnn));
}
static void MOV_MdGd(const decoded_instr_t* i) {
  write_virtual_dword(i->seg, i->resolve_ea(i), the_cpu.gpr[i->nnn]);
}
static void MOV_MbIb(const decoded_instr_t* i) {
  write_virtual_byte(i->seg, i->resolve_ea(i), uint8_t(i->imm));
}
static void MOV_MwIw(const decoded_instr_t* i) {
  write_virtual_word(i->seg, i->resolve_ea(i), uint16_t(i->imm));
}
static void MOV_MdId(const decoded_instr_t* i) { write_virtual_dword(i->seg, i->resolve_ea(i), i->imm); }
static void MOV_AL_Ob(const decoded_instr_t* i) { set_reg8(0, read_virtual_byte(i->seg, i->imm)); }
static void MOV_AX_Ow(const decoded_instr_t* i) { set_reg16(0, read_virtual_word(i->seg, i->imm)); }
static void MOV_EAX_Od(const decoded_instr_t* i) { the_cpu.gpr[REG_EAX] = read_virtual_dword(i->seg, i->imm); }
static void MOV_Ob_AL(const decoded_instr_t* i) { write_virtual_byte(i->seg, i->imm, get_reg8(0)); }
static void MOV_Ow_AX(const decoded_instr_t* i) { write_virtual_word(i->seg, i->imm, get_reg16(0)); }
static void MOV_Od_EAX(const decoded_instr_t* i) { write_virtual_dword(i->seg, i->imm, the_cpu.gpr[REG_EAX]); }
static void NOP(const decoded_instr_t*) {}

static const handler_registration_t data_xfer_handlers[] = {
    {HI_MOV_RbIb, MOV_RbIb, 0}, {HI_MOV_RhIb, MOV_RhIb, 0}, {HI_MOV_RwIw, MOV_RwIw, 0},
    {HI_MOV_RdId, MOV_RdId, 0}, {HI_MOV_GbRb, MOV_GbRb, 0}, {HI_MOV_GwRw, MOV_GwRw, 0},
    {HI_MOV_GdRd, MOV_GdRd, 0}, {HI_MOV_GbMb, MOV_GbMb, 0}, {HI_MOV_GwMw, MOV_GwMw, 0},
    {HI_MOV_GdMd, MOV_GdMd, 0}, {HI_MOV_MbGb, MOV_MbGb, 0}, {HI_MOV_MwGw, MOV_MwGw, 0},
    {HI_MOV_MdGd, MOV_MdGd, 0}, {HI_MOV_MbIb, MOV_MbIb, 0}, {HI_MOV_MwIw, MOV_MwIw, 0},
    {HI_MOV_MdId, MOV_MdId, 0}, {HI_MOV_AL_Ob, MOV_AL_Ob, 0}, {HI_MOV_AX_Ow, MOV_AX_Ow, 0},
    {HI_MOV_EAX_Od, MOV_EAX_Od, 0}, {HI_MOV_Ob_AL, MOV_Ob_AL, 0}, {HI_MOV_Ow_AX, MOV_Ow_AX, 0},
    {HI_MOV_Od_EAX, MOV_Od_EAX, 0}, {HI_NOP, NOP, 0},           {HI_PREFETCH, NOP, ISA_SSE},
    {HI_PREFETCHW, NOP, 0x2000020},
};
QZ_REGISTER_HANDLERS(data_xfer_handlers);
