// Moves that copy data without touching the flags: MOV in all its forms,
// MOVZX and MOVSX, LEA, XCHG, BSWAP, MOVBE, the NOP forms and CMOVcc.
#include "cpu/cpu.h"

// ------------------------------------------------------------------ MOV

static void MOV_GbRb(const decoded_instr_t* i) { set_reg8(i->nnn, get_reg8(i->rm)); }
// Byte and word forms go through the get_reg and set_reg helpers because they touch only part of a
// register.
static void MOV_GwRw(const decoded_instr_t* i) { set_reg16(i->nnn, get_reg16(i->rm)); }
// A dword move replaces the whole register, so it can assign the gpr entry directly.
static void MOV_GdRd(const decoded_instr_t* i) { the_cpu.gpr[i->nnn] = the_cpu.gpr[i->rm]; }

// The destination is written after the read, so a faulting read changes
// nothing.
static void MOV_GbMb(const decoded_instr_t* i) {
  set_reg8(i->nnn, read_virtual_byte(i->seg, i->resolve_ea(i)));
}
static void MOV_GwMw(const decoded_instr_t* i) {
  set_reg16(i->nnn, read_virtual_word(i->seg, i->resolve_ea(i)));
}
static void MOV_GdMd(const decoded_instr_t* i) {
  the_cpu.gpr[i->nnn] = read_virtual_dword(i->seg, i->resolve_ea(i));
}

// A store changes no register, so if the write faults the instruction can restart with its
// operands intact.
static void MOV_MbGb(const decoded_instr_t* i) {
  write_virtual_byte(i->seg, i->resolve_ea(i), get_reg8(i->nnn));
}
static void MOV_MwGw(const decoded_instr_t* i) {
  write_virtual_word(i->seg, i->resolve_ea(i), get_reg16(i->nnn));
}
static void MOV_MdGd(const decoded_instr_t* i) {
  write_virtual_dword(i->seg, i->resolve_ea(i), the_cpu.gpr[i->nnn]);
}

// For an opcode without a ModRM byte the decoder puts the low three opcode bits in rm. The same
// handler body therefore works whether the register was named by the opcode or by ModRM.
static void MOV_RbIb(const decoded_instr_t* i) { set_reg8(i->rm, uint8_t(i->imm)); }
// B4-B7: AH, CH, DH, BH, known from the opcode without the byte-register test.
static void MOV_RhIb(const decoded_instr_t* i) {
  // The low two opcode bits pick the register whose bits 8-15 are replaced: B6 gives 2, EDX. With
  // EDX = 0xAABBCCDD and an immediate of 0x12 the result is 0xAABB12DD.
  uint32_t& r = the_cpu.gpr[i->opcode_byte & 3];
  r = (r & 0xFFFF00FFu) | ((i->imm & 0xFF) << 8);
}
static void MOV_RwIw(const decoded_instr_t* i) { set_reg16(i->rm, uint16_t(i->imm)); }
static void MOV_RdId(const decoded_instr_t* i) { the_cpu.gpr[i->rm] = i->imm; }

// The address uses disp and the stored value uses imm. The decoder fills them separately, so both
// can be present in one instruction.
static void MOV_MbIb(const decoded_instr_t* i) {
  write_virtual_byte(i->seg, i->resolve_ea(i), uint8_t(i->imm));
}
static void MOV_MwIw(const decoded_instr_t* i) {
  write_virtual_word(i->seg, i->resolve_ea(i), uint16_t(i->imm));
}
static void MOV_MdId(const decoded_instr_t* i) { write_virtual_dword(i->seg, i->resolve_ea(i), i->imm); }

// A0-A3: the offset is the immediate, already cut to the address size.
static void MOV_AL_Ob(const decoded_instr_t* i) {
  // These opcodes have no ModRM byte, so the decoder leaves resolve_ea without an address form and
  // imm must be used as the offset. The read comes first, so a fault leaves EAX as it was, and
  // only the low byte is merged in.
  uint8_t v = read_virtual_byte(i->seg, i->imm);
  the_cpu.gpr[REG_EAX] = (the_cpu.gpr[REG_EAX] & 0xFFFFFF00u) | v;
}
static void MOV_AX_Ow(const decoded_instr_t* i) { set_reg16(REG_EAX, read_virtual_word(i->seg, i->imm)); }
static void MOV_EAX_Od(const decoded_instr_t* i) { the_cpu.gpr[REG_EAX] = read_virtual_dword(i->seg, i->imm); }
// The stores use imm as the offset in the same way; the segment is DS unless a prefix replaced it.
static void MOV_Ob_AL(const decoded_instr_t* i) {
  write_virtual_byte(i->seg, i->imm, uint8_t(the_cpu.gpr[REG_EAX]));
}
static void MOV_Ow_AX(const decoded_instr_t* i) {
  write_virtual_word(i->seg, i->imm, uint16_t(the_cpu.gpr[REG_EAX]));
}
static void MOV_Od_EAX(const decoded_instr_t* i) { write_virtual_dword(i->seg, i->imm, the_cpu.gpr[REG_EAX]); }

// ------------------------------------------------------- MOVZX, MOVSX

static void MOVZX_GwRb(const decoded_instr_t* i) { set_reg16(i->nnn, get_reg8(i->rm)); }
// The byte arrives unsigned, so widening it fills the upper bits with zeros: 0x80 becomes 0x0080.
static void MOVZX_GwMb(const decoded_instr_t* i) {
  set_reg16(i->nnn, read_virtual_byte(i->seg, i->resolve_ea(i)));
}
// The assignment covers the whole register, so bits 8-31 become 0 whatever was there before.
static void MOVZX_GdRb(const decoded_instr_t* i) { the_cpu.gpr[i->nnn] = get_reg8(i->rm); }
static void MOVZX_GdMb(const decoded_instr_t* i) {
  the_cpu.gpr[i->nnn] = read_virtual_byte(i->seg, i->resolve_ea(i));
}
static void MOVZX_GdRw(const decoded_instr_t* i) { the_cpu.gpr[i->nnn] = get_reg16(i->rm); }
static void MOVZX_GdMw(const decoded_instr_t* i) {
  the_cpu.gpr[i->nnn] = read_virtual_word(i->seg, i->resolve_ea(i));
}

// The cast to int8_t makes bit 7 the sign before the value is widened: 0x80 is -128 and becomes
// 0xFF80, while 0x7F stays 0x007F. Without that cast this would be a zero extension.
static void MOVSX_GwRb(const decoded_instr_t* i) { set_reg16(i->nnn, uint16_t(int8_t(get_reg8(i->rm)))); }
static void MOVSX_GwMb(const decoded_instr_t* i) {
  set_reg16(i->nnn, uint16_t(int8_t(read_virtual_byte(i->seg, i->resolve_ea(i)))));
}
// Converting a negative int8_t to uint32_t copies the sign through bit 31, so 0x80 becomes
// 0xFFFFFF80.
static void MOVSX_GdRb(const decoded_instr_t* i) { the_cpu.gpr[i->nnn] = uint32_t(int8_t(get_reg8(i->rm))); }
static void MOVSX_GdMb(const decoded_instr_t* i) {
  the_cpu.gpr[i->nnn] = uint32_t(int8_t(read_virtual_byte(i->seg, i->resolve_ea(i))));
}
// Here bit 15 is the sign: 0x8000 becomes 0xFFFF8000.
static void MOVSX_GdRw(const decoded_instr_t* i) {
  the_cpu.gpr[i->nnn] = uint32_t(int16_t(get_reg16(i->rm)));
}
static void MOVSX_GdMw(const decoded_instr_t* i) {
  the_cpu.gpr[i->nnn] = uint32_t(int16_t(read_virtual_word(i->seg, i->resolve_ea(i))));
}

// ------------------------------------------------------------------ LEA

// The effective address already has the address size applied.
static void LEA_GwM(const decoded_instr_t* i) { set_reg16(i->nnn, uint16_t(i->resolve_ea(i))); }
// Only the address is computed. Memory is not read and the segment is not consulted, so an address
// outside the segment limit raises no fault here.
static void LEA_GdM(const decoded_instr_t* i) { the_cpu.gpr[i->nnn] = i->resolve_ea(i); }

// ----------------------------------------------------------------- XCHG

// nnn is written first and rm second, so an exchange with itself is a no-op.
static void XCHG_RbGb(const decoded_instr_t* i) {
  // Both values are read before either is written, because the two operands can be halves of one
  // register. For XCHG AL,AH with AX = 0x1234, a is 0x34 and b is 0x12, and AX ends as 0x3412.
  uint8_t a = get_reg8(i->rm), b = get_reg8(i->nnn);
  set_reg8(i->nnn, a);
  set_reg8(i->rm, b);
}
static void XCHG_RwGw(const decoded_instr_t* i) {
  uint16_t a = get_reg16(i->rm), b = get_reg16(i->nnn);
  set_reg16(i->nnn, a);
  set_reg16(i->rm, b);
}
static void XCHG_RdGd(const decoded_instr_t* i) {
  uint32_t a = the_cpu.gpr[i->rm], b = the_cpu.gpr[i->nnn];
  the_cpu.gpr[i->nnn] = a;
  the_cpu.gpr[i->rm] = b;
}

// The register takes the memory value only after the write-back succeeded.
static void XCHG_MbGb(const decoded_instr_t* i) {
  // The write-back call takes no address: it completes the access that this read opened. The two
  // must stay paired, with no other read-modify-write access between them.
  uint8_t m = read_rmw_virtual_byte(i->seg, i->resolve_ea(i));
  write_rmw_virtual_byte(get_reg8(i->nnn));
  set_reg8(i->nnn, m);
}
static void XCHG_MwGw(const decoded_instr_t* i) {
  uint16_t m = read_rmw_virtual_word(i->seg, i->resolve_ea(i));
  write_rmw_virtual_word(get_reg16(i->nnn));
  set_reg16(i->nnn, m);
}
// The old memory value waits in m, since nnn still supplies the value to be stored. Loading the
// register earlier would write the old value back to memory and lose the register's value on a
// fault.
static void XCHG_MdGd(const decoded_instr_t* i) {
  uint32_t m = read_rmw_virtual_dword(i->seg, i->resolve_ea(i));
  write_rmw_virtual_dword(the_cpu.gpr[i->nnn]);
  the_cpu.gpr[i->nnn] = m;
}

// 91-97 (90 with EAX itself is NOP).
static void XCHG_Rw_AX(const decoded_instr_t* i) {
  // There is no ModRM byte here, so rm holds the low three opcode bits: 93 exchanges with register
  // 3, BX.
  uint16_t a = get_reg16(REG_EAX);
  set_reg16(REG_EAX, get_reg16(i->rm));
  set_reg16(i->rm, a);
}
static void XCHG_Rd_EAX(const decoded_instr_t* i) {
  uint32_t a = the_cpu.gpr[REG_EAX];
  the_cpu.gpr[REG_EAX] = the_cpu.gpr[i->rm];
  the_cpu.gpr[i->rm] = a;
}

// ------------------------------------------------------- BSWAP, MOVBE

// With a 16-bit operand size the register reads back as 0.
static void BSWAP_Rw(const decoded_instr_t* i) { set_reg16(i->rm, 0); }
// Reverses all four bytes: 0x12345678 becomes 0x78563412.
static void BSWAP_Rd(const decoded_instr_t* i) { the_cpu.gpr[i->rm] = __builtin_bswap32(the_cpu.gpr[i->rm]); }

// The register form is accepted and swaps between registers.
static void MOVBE_GwMw(const decoded_instr_t* i) {
  // The address may be resolved only in the memory form, because for a register operand the
  // decoder sets up no address. The conditional operator evaluates just the chosen side, so the
  // register form never touches memory.
  uint16_t v = (i->mode_bits & MODE_REG_FORM) ? get_reg16(i->rm) : read_virtual_word(i->seg, i->resolve_ea(i));
  set_reg16(i->nnn, __builtin_bswap16(v));
}
static void MOVBE_GdMd(const decoded_instr_t* i) {
  uint32_t v = (i->mode_bits & MODE_REG_FORM) ? the_cpu.gpr[i->rm] : read_virtual_dword(i->seg, i->resolve_ea(i));
  the_cpu.gpr[i->nnn] = __builtin_bswap32(v);
}
static void MOVBE_MwGw(const decoded_instr_t* i) {
  // The value is swapped in a local, so the source register keeps its contents: 0x1234 in nnn is
  // stored as 0x3412.
  uint16_t v = __builtin_bswap16(get_reg16(i->nnn));
  if (i->mode_bits & MODE_REG_FORM)
    set_reg16(i->rm, v);
  else
    write_virtual_word(i->seg, i->resolve_ea(i), v);
}
static void MOVBE_MdGd(const decoded_instr_t* i) {
  uint32_t v = __builtin_bswap32(the_cpu.gpr[i->nnn]);
  if (i->mode_bits & MODE_REG_FORM)
    the_cpu.gpr[i->rm] = v;
  else
    write_virtual_dword(i->seg, i->resolve_ea(i), v);
}

// ------------------------------------------------------------------ NOP

static void NOP(const decoded_instr_t*) {}

// --------------------------------------------------------------- CMOVcc

// A memory operand has already been loaded into REG_TMP, so it faults
// whether or not the condition holds.
template <unsigned c>
static void CMOV_GwEw(const decoded_instr_t* i) {
  // In the memory form rm is REG_TMP, which the loader has just filled, so one body serves both
  // forms. A false condition leaves the destination untouched.
  if (condition(c)) set_reg16(i->nnn, get_reg16(i->rm));
}
// c is the condition number, fixed at compile time, so each condition gets its own handler and
// decodes nothing at run time.
template <unsigned c>
static void CMOV_GdEd(const decoded_instr_t* i) {
  if (condition(c)) the_cpu.gpr[i->nnn] = the_cpu.gpr[i->rm];
}

// The 0F 0D entry needs a bit that no configuration offers.
constexpr uint32_t ISA_NEVER = 0x2000000;

// c must be the number that condition() expects for the suffix cc, because nothing checks that the
// two agree. Each use yields the word and the dword entry.
#define CMOV(c, cc) {HI_CMOV##cc##_GwEw, CMOV_GwEw<c>, ISA_P6}, {HI_CMOV##cc##_GdEd, CMOV_GdEd<c>, ISA_P6}
// Each entry gives the handler index, the function and a feature mask. A mask of 0 means the
// instruction is always available. The order of entries does not matter, as they are stored by
// index.
static const handler_registration_t data_xfer_handlers[] = {
    {HI_MOV_GbRb, MOV_GbRb, 0},
    {HI_MOV_GwRw, MOV_GwRw, 0},
    {HI_MOV_GdRd, MOV_GdRd, 0},
    {HI_MOV_GbMb, MOV_GbMb, 0},
    {HI_MOV_GwMw, MOV_GwMw, 0},
    {HI_MOV_GdMd, MOV_GdMd, 0},
    {HI_MOV_MbGb, MOV_MbGb, 0},
    {HI_MOV_MwGw, MOV_MwGw, 0},
    {HI_MOV_MdGd, MOV_MdGd, 0},
    {HI_MOV_RbIb, MOV_RbIb, 0},
    {HI_MOV_RhIb, MOV_RhIb, 0},
    {HI_MOV_RwIw, MOV_RwIw, 0},
    {HI_MOV_RdId, MOV_RdId, 0},
    {HI_MOV_MbIb, MOV_MbIb, 0},
    {HI_MOV_MwIw, MOV_MwIw, 0},
    {HI_MOV_MdId, MOV_MdId, 0},
    {HI_MOV_AL_Ob, MOV_AL_Ob, 0},
    {HI_MOV_AX_Ow, MOV_AX_Ow, 0},
    {HI_MOV_EAX_Od, MOV_EAX_Od, 0},
    {HI_MOV_Ob_AL, MOV_Ob_AL, 0},
    {HI_MOV_Ow_AX, MOV_Ow_AX, 0},
    {HI_MOV_Od_EAX, MOV_Od_EAX, 0},
    {HI_MOVZX_GwRb, MOVZX_GwRb, 0},
    {HI_MOVZX_GwMb, MOVZX_GwMb, 0},
    {HI_MOVZX_GdRb, MOVZX_GdRb, 0},
    {HI_MOVZX_GdMb, MOVZX_GdMb, 0},
    {HI_MOVZX_GdRw, MOVZX_GdRw, 0},
    {HI_MOVZX_GdMw, MOVZX_GdMw, 0},
    {HI_MOVSX_GwRb, MOVSX_GwRb, 0},
    {HI_MOVSX_GwMb, MOVSX_GwMb, 0},
    {HI_MOVSX_GdRb, MOVSX_GdRb, 0},
    {HI_MOVSX_GdMb, MOVSX_GdMb, 0},
    {HI_MOVSX_GdRw, MOVSX_GdRw, 0},
    {HI_MOVSX_GdMw, MOVSX_GdMw, 0},
    {HI_LEA_GwM, LEA_GwM, 0},
    {HI_LEA_GdM, LEA_GdM, 0},
    {HI_XCHG_RbGb, XCHG_RbGb, 0},
    {HI_XCHG_MbGb, XCHG_MbGb, 0},
    {HI_XCHG_RwGw, XCHG_RwGw, 0},
    {HI_XCHG_MwGw, XCHG_MwGw, 0},
    {HI_XCHG_RdGd, XCHG_RdGd, 0},
    {HI_XCHG_MdGd, XCHG_MdGd, 0},
    {HI_XCHG_Rw_AX, XCHG_Rw_AX, 0},
    {HI_XCHG_Rd_EAX, XCHG_Rd_EAX, 0},
    {HI_BSWAP_Rw, BSWAP_Rw, ISA_486},
    {HI_BSWAP_Rd, BSWAP_Rd, ISA_486},
    {HI_MOVBE_GwMw, MOVBE_GwMw, ISA_MOVBE},
    {HI_MOVBE_GdMd, MOVBE_GdMd, ISA_MOVBE},
    {HI_MOVBE_MwGw, MOVBE_MwGw, ISA_MOVBE},
    {HI_MOVBE_MdGd, MOVBE_MdGd, ISA_MOVBE},
    {HI_NOP, NOP, 0},
    {HI_PREFETCH, NOP, ISA_SSE},
    {HI_PREFETCHW, NOP, ISA_3DNOW | ISA_NEVER},
    CMOV(0, O),
    CMOV(1, NO),
    CMOV(2, B),
    CMOV(3, NB),
    CMOV(4, Z),
    CMOV(5, NZ),
    CMOV(6, BE),
    CMOV(7, NBE),
    CMOV(8, S),
    CMOV(9, NS),
    CMOV(10, P),
    CMOV(11, NP),
    CMOV(12, L),
    CMOV(13, NL),
    CMOV(14, LE),
    CMOV(15, NLE),
};
#undef CMOV
// Registration only records the entries; they take effect when init_FetchDecodeTables copies them
// into the active table.
QZ_REGISTER_HANDLERS(data_xfer_handlers);
