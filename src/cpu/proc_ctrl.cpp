// The processor mode, the writable CR4 bits, and the system instructions
// that the engine itself needs: HLT, CPUID, the ordering hints and the
// opcodes that always raise #UD.
#include "cpu/cpu.h"

void update_cpu_mode() {
  qz_cpu_c& c = the_cpu;
  if (c.CR0 & 1) {
    c.cpu_mode = (c.EFLAGS & EFLAGS_VM) ? QZ_MODE_IA32_V8086 : QZ_MODE_IA32_PROTECTED;
  } else {
    c.cpu_mode = QZ_MODE_IA32_REAL;
    segment_reg_t& cs = c.sregs[SEG_CS];
    cs.present = 1;
    cs.is_segment = 1;
    cs.desc_type = 3;
  }
  c.fetch_mode_mask = c.sregs[SEG_CS].d_b;
  c.user_pl = CPL() == 3;
}

uint32_t cr4_allowed_mask() {
  uint32_t edx = the_cpu.cpuid_std_leaves[1].edx, isa = the_cpu.isa_extensions_bitmask;
  uint32_t mask = 0x4 | 0x40 | 0x100;  // TSD, MCE, PCE
  if (edx & (1u << 1)) mask |= 0x3;
  if (edx & (1u << 2)) mask |= 0x8;
  if (edx & (1u << 3)) mask |= 0x10;
  if (edx & (1u << 6)) mask |= 0x20;
  if (edx & (1u << 13)) mask |= 0x80;
  if (isa & ISA_FXSAVE) mask |= 0x200;
  if (isa & ISA_SSE) mask |= 0x400;
  if (isa & ISA_XSAVE) mask |= 0x40000;
  return mask;
}

// Real mode or CPL 0; virtual-8086 mode always faults.
static void check_privileged() {
  if (the_cpu.cpu_mode != QZ_MODE_IA32_REAL && CPL() != 0) exception(13, 0);
}

static void HLT(const decoded_instr_t*) {
  check_privileged();
  the_cpu.activity_state = 1;
  the_cpu.async_event = 1;
}

static void CPUID(const decoded_instr_t*) {
  uint32_t* r = the_cpu.gpr;
  cpuid_leaf_t l = cpuid_lookup(r[REG_EAX], r[REG_ECX]);
  r[REG_EAX] = l.eax;
  r[REG_EBX] = l.ebx;
  r[REG_ECX] = l.ecx;
  r[REG_EDX] = l.edx;
}

// One processor and no write-combining: stores are already in order and
// visible, so the fences have nothing to wait for and MOVNTI is a store.
static void FENCE(const decoded_instr_t*) {}

static void MOVNTI_MdGd(const decoded_instr_t* i) {
  write_virtual_dword(i->seg, i->resolve_ea(i), the_cpu.gpr[i->nnn]);
}

static const handler_registration_t proc_ctrl_handlers[] = {
    {HI_HLT, HLT, 0},
    {HI_CPUID, CPUID, ISA_486},
    {HI_SFENCE, FENCE, ISA_SSE},
    {HI_LFENCE, FENCE, ISA_SSE2},
    {HI_MFENCE, FENCE, ISA_SSE2},
    {HI_MOVNTI_MdGd, MOVNTI_MdGd, ISA_SSE2},
    {HI_UD2, invalid_opcode, 0},
    {HI_MONITOR, invalid_opcode, ISA_MONITOR},
    {HI_VMX, invalid_opcode, ISA_VMX},
    {HI_INVEPT, invalid_opcode, 0x2020000},
};
QZ_REGISTER_HANDLERS(proc_ctrl_handlers);
