// The control and debug registers: the write rules of CR0, CR3 and CR4 and
// the instructions that move them (MOV CRn/DRn, CLTS, LMSW, SMSW).
#include "cpu/crregs.h"

#include "cpu/paging.h"

// Moves values between the general registers and the control and debug registers. MOV to CR0, CR3
// or CR4, and LMSW, check privilege and pass the value to the matching setter, which tests it
// before storing anything; on a false result the register is unchanged and the handler raises
// exception 13. Setters flush the TLB when translation may change, and the MOV handlers that write
// also drop the fetch window and segment access caches.
constexpr uint32_t CR0_PE = 0x1, CR0_TS = 0x8, CR0_WP = 0x10000, CR0_NW = 0x20000000u,
                   CR0_CD = 0x40000000u, CR0_PG = 0x80000000u;
constexpr uint32_t CR4_DE = 0x8, CR4_PAE = 0x20, CR4_PGE = 0x80;

bool set_cr0(uint32_t value) {
  qz_cpu_c& c = the_cpu;
  if ((value & CR0_PG) && !(value & CR0_PE)) return false;
  if ((value & CR0_NW) && !(value & CR0_CD)) return false;
  if ((value & CR0_PG) && (c.CR4 & CR4_PAE) && !check_pdptes(c.CR3)) return false;
  uint32_t old = c.CR0;
  // Undefined bits are dropped, not refused: 0x80000001 is stored as 0x80000011.
  c.CR0 = (value & 0xE005003Fu) | 0x10;  // ET reads 1
  update_cpu_mode();
  // Cached translations depend on these bits; a change of TS or CD alone keeps the TLB.
  if ((old ^ c.CR0) & (CR0_PG | CR0_WP | CR0_PE)) flush_tlb();
  return true;
}

// Does not check the PDPTEs: with PAE paging on, the caller must do so first, as MOV_CdRd does
// with the new value. Global entries survive the flush when PGE is set.
bool set_cr3(uint32_t value) {
  qz_cpu_c& c = the_cpu;
  c.CR3 = value;
  if (c.CR4 & CR4_PGE)
    flush_tlb_non_global();
  else
    flush_tlb();
  return true;
}

bool set_cr4(uint32_t value) {
  qz_cpu_c& c = the_cpu;
  if (value & ~cr4_allowed_mask()) return false;
  if ((c.CR4 ^ value) & 0x200B0) {  // PSE, PAE, PGE, bit 17
    // PAE is tested in value because CR4 still holds the old bits here.
    if ((c.CR0 & CR0_PG) && (value & CR4_PAE) && !check_pdptes(c.CR3)) return false;
    flush_tlb();
  }
  c.CR4 = value;
  return true;
}

// These instructions have no memory form; like the processor, a memory
// encoding is taken as the register that ModRM.rm names.
static unsigned register_operand(const decoded_instr_t* i, const char* name) {
  if (i->mode_bits & MODE_REG_FORM) return i->rm;
  the_cpu.logger.panic("%s(): rm field not a register!", name);
  return i->modrm & 7;
}

static void check_cr_number(unsigned n) {
  // Callers run this before check_privileged, so CR1 and CR5-CR7 give #UD first. It also keeps the
  // regs index in MOV_RdCd within bounds and off its null entry.
  if (n > 4 || n == 1) exception(6, 0);
}

static void MOV_CdRd(const decoded_instr_t* i) {
  qz_cpu_c& c = the_cpu;
  check_cr_number(i->nnn);
  check_privileged();
  invalidate_fetch_window();
  invalidate_access_caches();
  uint32_t v = c.gpr[register_operand(i, "MOV_CdRd")];
  switch (i->nnn) {
    case 0:
      if (!set_cr0(v)) exception(13, 0);
      break;
    case 2:
      c.CR2 = v;
      break;
    case 3:
      if ((c.CR0 & CR0_PG) && (c.CR4 & CR4_PAE) && !check_pdptes(v)) exception(13, 0);
      set_cr3(v);
      break;
    default:
      if (!set_cr4(v)) exception(13, 0);
      break;
  }
}

static void MOV_RdCd(const decoded_instr_t* i) {
  qz_cpu_c& c = the_cpu;
  check_cr_number(i->nnn);
  check_privileged();
  unsigned r = register_operand(i, "MOV_RdCd");
  const uint32_t* regs[5] = {&c.CR0, nullptr, &c.CR2, &c.CR3, &c.CR4};
  c.gpr[r] = *regs[i->nnn];
}

// DR7.GD makes any debug-register access a #DB with DR6.BD.
static void check_debug_access(unsigned n) {
  qz_cpu_c& c = the_cpu;
  if ((c.CR4 & CR4_DE) && (n == 4 || n == 5)) exception(6, 0);
  if (c.DR7 & 0x2000) {
    // Recorded before exception(), which does not return.
    c.debug_trap |= 0x2000;
    exception(1, 0);
  }
  check_privileged();
}

static void MOV_DdRd(const decoded_instr_t* i) {
  qz_cpu_c& c = the_cpu;
  check_debug_access(i->nnn);
  invalidate_fetch_window();
  invalidate_access_caches();
  uint32_t v = c.gpr[register_operand(i, "MOV_DdRd")];
  uint32_t* breakpoints[4] = {&c.DR0, &c.DR1, &c.DR2, &c.DR3};
  switch (i->nnn) {
    case 0: case 1: case 2: case 3:
      invalidate_tlb_page(v);
      *breakpoints[i->nnn] = v;
      break;
    case 4: case 6:
      // Only bits 0-3 and 13-15 come from v and bit 12 becomes 0; writing 0 over 0xFFFF4FF1 leaves
      // 0xFFFF0FF0.
      c.DR6 = (c.DR6 & 0xFFFF0FF0u) | (v & 0xE00F);
      break;
    default:
      c.DR7 = (v & 0xFFFF2FFFu) | 0x400;
      break;
  }
}

static void MOV_RdDd(const decoded_instr_t* i) {
  qz_cpu_c& c = the_cpu;
  check_debug_access(i->nnn);
  unsigned r = register_operand(i, "MOV_RdDd");
  const uint32_t* regs[8] = {&c.DR0, &c.DR1, &c.DR2, &c.DR3, &c.DR6, &c.DR7, &c.DR6, &c.DR7};
  c.gpr[r] = *regs[i->nnn];
}

static void CLTS(const decoded_instr_t*) {
  check_privileged();
  // Bypasses set_cr0, since TS needs neither a mode update nor a TLB flush.
  the_cpu.CR0 &= ~CR0_TS;
}

// LMSW can set PE but never clear it.
static void LMSW_Ew(const decoded_instr_t* i) {
  qz_cpu_c& c = the_cpu;
  check_privileged();
  uint16_t msw;
  if (i->mode_bits & MODE_REG_FORM) {
    msw = get_reg16(i->rm);
  } else {
    uint32_t ea = i->resolve_ea(i);
    c.fpu_last_ea = ea;
    msw = read_virtual_word(i->seg, ea);
  }
  // The old PE is ORed in: CR0 0x80000011 with an operand of 8 gives 0x80000019.
  uint32_t cr0 = (c.CR0 & ~0xFu) | ((msw | (c.CR0 & CR0_PE)) & 0xF);
  if (!set_cr0(cr0)) exception(13, 0);
}

// SMSW has no privilege check, in either form. A 16-bit operand size keeps the register's upper
// half.
static void SMSW_Rv(const decoded_instr_t* i) {
  if (i->mode_bits & MODE_OS32)
    the_cpu.gpr[i->rm] = the_cpu.CR0;
  else
    set_reg16(i->rm, uint16_t(the_cpu.CR0));
}

static void SMSW_Mw(const decoded_instr_t* i) {
  write_virtual_word(i->seg, i->resolve_ea(i), uint16_t(the_cpu.CR0));
}

static const handler_registration_t crregs_handlers[] = {
    {HI_MOV_CdRd, MOV_CdRd, 0}, {HI_MOV_RdCd, MOV_RdCd, 0}, {HI_MOV_DdRd, MOV_DdRd, 0},
    {HI_MOV_RdDd, MOV_RdDd, 0}, {HI_CLTS, CLTS, 0},         {HI_LMSW_Ew, LMSW_Ew, 0},
    {HI_SMSW_Rv, SMSW_Rv, 0},   {HI_SMSW_Mw, SMSW_Mw, 0},
};
QZ_REGISTER_HANDLERS(crregs_handlers);
