// The processor mode, the writable CR4 bits, and the system instructions
// beside the control registers: HLT, CPUID, TLB and cache control, the
// counters, the MSRs, SYSENTER/SYSEXIT, the ordering hints and the opcodes
// that always raise #UD.
#include "cpu/crregs.h"
#include "cpu/msr.h"
#include "cpu/paging.h"

// Keeps the fields derived from CR0, EFLAGS and CS (processor mode, fetch width, user privilege)
// in step, and runs the system instructions as handlers on the shared the_cpu. SYSENTER depends on
// update_cpu_mode after it clears VM, and both fast transitions build CS and SS through
// set_flat_segment. Handlers test mode and privilege before they change registers, and they rely
// on exception() not returning. The table at the end ties each opcode to its handler and ISA bits.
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
  // These three are granted whatever CPUID says; each later bit needs its own feature. With only
  // EDX bits 3 and 6 set and no ISA extensions, the mask is 0x144 | 0x10 | 0x20 = 0x174.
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

static void HLT(const decoded_instr_t*) {
  check_privileged();
  // The halt is only recorded here, and the handler returns without waiting.
  the_cpu.activity_state = 1;
  the_cpu.async_event = 1;
}

static void CPUID(const decoded_instr_t*) {
  uint32_t* r = the_cpu.gpr;
  // EAX and ECX are both inputs and outputs, so the lookup must finish before any register is
  // overwritten.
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

static void INVLPG_M(const decoded_instr_t* i) {
  check_privileged();
  // The operand is never accessed: only its linear address counts, so no limit check applies.
  invalidate_tlb_page(the_cpu.sregs[i->seg].base + i->resolve_ea(i));
}

// No cache to flush: only the checks and the translation of a read remain.
static void CLFLUSH_Mb(const decoded_instr_t* i) {
  qz_cpu_c& c = the_cpu;
  uint32_t off = i->resolve_ea(i);
  segment_reg_t* seg = &c.sregs[i->seg];
  // With bit 1 of valid_bits set, the limit test alone decides. One byte is touched, so an offset
  // equal to the limit still passes.
  bool ok = (seg->valid_bits & 2) ? off <= seg->limit_scaled : execute_virtual_checks(seg, off);
  if (!ok) exception(i->seg == SEG_SS ? 12 : 13, 0);
  translate_linear(seg->base + off, CPL(), ACCESS_READ);
}

static void INVD(const decoded_instr_t*) {
  check_privileged();
  invalidate_fetch_window();
  invalidate_access_caches();
  flush_trace_cache();
}

static void RDTSC(const decoded_instr_t*) {
  qz_cpu_c& c = the_cpu;
  // With TSD set, only CPL 0 may read the counter.
  if ((c.CR4 & 0x4) && CPL() != 0) exception(13, 0);
  uint64_t tsc = read_tsc();
  c.gpr[REG_EAX] = uint32_t(tsc);
  c.gpr[REG_EDX] = uint32_t(tsc >> 32);
}

// Every performance counter reads 0.
static void RDPMC(const decoded_instr_t*) {
  qz_cpu_c& c = the_cpu;
  if (!(c.CR4 & 0x100) && CPL() != 0 && c.cpu_mode != QZ_MODE_IA32_REAL) exception(13, 0);
  uint32_t ecx = c.gpr[REG_ECX];
  // With SSE2, bit 31 of ECX is ignored and indexes 0 to 17 pass, so 0x80000011 is accepted;
  // otherwise only 0 and 1 are.
  if ((c.isa_extensions_bitmask & ISA_SSE2) ? (ecx & 0x7FFFFFFF) > 17 : ecx > 1) exception(13, 0);
  c.gpr[REG_EAX] = c.gpr[REG_EDX] = 0;
}

static void RDMSR(const decoded_instr_t*) {
  qz_cpu_c& c = the_cpu;
  check_privileged();
  uint64_t v;
  // An MSR that can't be read raises #GP before EAX and EDX are written.
  if (!read_msr(c.gpr[REG_ECX], &v)) exception(13, 0);
  c.gpr[REG_EAX] = uint32_t(v);
  c.gpr[REG_EDX] = uint32_t(v >> 32);
}

static void WRMSR(const decoded_instr_t*) {
  qz_cpu_c& c = the_cpu;
  check_privileged();
  if (!write_msr(c.gpr[REG_ECX], c.gpr[REG_EAX], c.gpr[REG_EDX])) exception(13, 0);
}

// SYSENTER and SYSEXIT load flat 4 GB segments without reading the GDT.
static void set_flat_segment(unsigned seg, uint16_t selector, uint8_t type, unsigned dpl) {
  segment_reg_t& s = the_cpu.sregs[seg];
  parse_selector(selector, &s);
  // parse_selector fills only the selector fields, so the cached descriptor is set by hand from
  // here on.
  s.valid_bits = 7;
  s.present = 1;
  s.is_segment = 1;
  s.dpl = uint8_t(dpl);
  s.desc_type = type;
  s.base = 0;
  s.limit_scaled = 0xFFFFFFFF;
  s.granularity = 1;
  s.d_b = 1;
  s.avl = 0;
}

static void SYSENTER(const decoded_instr_t*) {
  qz_cpu_c& c = the_cpu;
  if (c.cpu_mode == QZ_MODE_IA32_REAL) exception(13, 0);
  // Dropping the RPL bits gives a ring 0 selector and makes values 0 to 3 count as null.
  uint16_t cs = uint16_t(c.sysenter_cs_msr & 0xFFFC);
  if (cs == 0) exception(13, 0);
  // VM must be clear before update_cpu_mode, which would otherwise choose virtual-8086 mode again.
  c.EFLAGS &= ~EFLAGS_VM;
  invalidate_fetch_window();
  invalidate_access_caches();
  update_cpu_mode();
  c.EFLAGS &= ~(EFLAGS_RF | EFLAGS_IF);
  set_flat_segment(SEG_CS, cs, 11, 0);
  set_flat_segment(SEG_SS, uint16_t(cs + 8), 3, 0);
  // Replaces what update_cpu_mode derived from the old CS.
  c.user_pl = 0;
  c.fetch_mode_mask = 1;
  c.gpr[REG_ESP] = c.sysenter_esp_msr;
  c.gpr[REG_EIP] = c.sysenter_eip_msr;
}

static void SYSEXIT(const decoded_instr_t*) {
  qz_cpu_c& c = the_cpu;
  if (c.cpu_mode == QZ_MODE_IA32_REAL || CPL() != 0) exception(13, 0);
  uint16_t cs = uint16_t(c.sysenter_cs_msr & 0xFFFC);
  if (cs == 0) exception(13, 0);
  // All four selectors come from one MSR: with 8 in it, SYSENTER loads CS 0x08 and SS 0x10, and
  // SYSEXIT loads CS 0x1B and SS 0x23.
  set_flat_segment(SEG_CS, uint16_t((c.sysenter_cs_msr + 16) | 3), 11, 3);
  set_flat_segment(SEG_SS, uint16_t((c.sysenter_cs_msr + 24) | 3), 3, 3);
  c.user_pl = 1;
  c.fetch_mode_mask = 1;
  c.gpr[REG_ESP] = c.gpr[REG_ECX];
  c.gpr[REG_EIP] = c.gpr[REG_EDX];
  invalidate_fetch_window();
  invalidate_access_caches();
}

static const handler_registration_t proc_ctrl_handlers[] = {
    {HI_HLT, HLT, 0},
    {HI_CPUID, CPUID, ISA_486},
    {HI_INVLPG_M, INVLPG_M, 0},
    {HI_CLFLUSH_Mb, CLFLUSH_Mb, ISA_CLFLUSH},
    {HI_INVD, INVD, ISA_486},
    {HI_RDTSC, RDTSC, ISA_PENTIUM},
    {HI_RDPMC, RDPMC, ISA_P6},
    {HI_RDMSR, RDMSR, ISA_PENTIUM},
    {HI_WRMSR, WRMSR, ISA_PENTIUM},
    {HI_SYSENTER, SYSENTER, ISA_SYSENTER},
    {HI_SYSEXIT, SYSEXIT, ISA_SYSENTER},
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
