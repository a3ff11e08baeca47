/*
 * Brings the processor to its starting state, describes that state to the save tree and repairs it
 * after a restore. reset() loads the architectural values, and a hardware reset also reinitialises
 * state that a software reset keeps, such as the MTRRs and the x87 and SSE registers.
 * register_state() binds plain fields by address, while packed or derived values go through
 * cpu_param_save() and cpu_param_restore(), which find their target in the_cpu by parameter and
 * list name. Once the values are loaded, after_restore() has to run: it recomputes the mode and
 * privilege, drops cached translations and has assert_checks() test the result.
 */
#include "cpu/cpu.h"

#include <cstring>

#include "framework/memory.h"
#include "framework/param.h"
#include "framework/pc_system.h"
#include "framework/siminterface.h"
#include "framework/state_list.h"

qz_cpu_c::qz_cpu_c() : local_apic(this) {
  id = 0;
  char prefix[8];
  std::snprintf(prefix, sizeof(prefix), "CPU%x", id);
  logger.set_prefix(prefix);
  sse_state.mxcsr = 0x1F80;
  // Until its first reset the processor waits like a halted one.
  activity_state = 1;
  async_event = 1;
  for (trace_entry_t& t : trace_cache.trace_entries) t.page_stamp = 0xFFFFFFFF;
  trace_cache.pool_used = 0;
  invalidate_code_page_hook = invalidate_code_page;
  log_eip_source = cpu_log_eip;
}

uint32_t cpu_log_eip() { return the_cpu.prev_eip; }

// The order is the x86 segment register encoding. register_state() uses these strings as list
// names and segment_of_list() matches them again, so changing one breaks the saved-state lookup.
const char* strseg(unsigned seg) {
  static const char* const names[6] = {"ES", "CS", "SS", "DS", "FS", "GS"};
  if (seg < 6) return names[seg];
  the_cpu.logger.panic("undefined segment passed to strseg()!");
  return "??";
}

void qz_cpu_c::init_registers_pattern() {
  static const uint32_t pattern[8] = {0xFFEEDDCC, 0xBBAA9988, 0x77665544, 0x332211FF,
                                      0xEEDDCCBB, 0xAA998877, 0x66554433, 0x2211FFEE};
  std::memcpy(gpr, pattern, sizeof(pattern));
}

// A data segment of the reset state: type 3, base 0, limit 0xFFFF.
static void reset_segment(segment_reg_t& s, uint16_t selector, uint32_t base) {
  // Clearing comes first, since it would otherwise erase the parsed selector; it also leaves
  // fields not set below, such as dpl and granularity, at zero.
  s = segment_reg_t{};
  parse_selector(selector, &s);
  s.valid_bits = 7;
  s.present = 1;
  s.is_segment = 1;
  s.desc_type = 3;
  s.base = base;
  s.limit_scaled = 0xFFFF;
}

// Any type other than RESET_HARDWARE is treated as a software reset, which leaves SMBASE, the
// time-stamp base, the MTRRs, PAT, user MSRs and x87/SSE state alone.
void qz_cpu_c::reset(unsigned type) {
  bool hard = type == RESET_HARDWARE;
  // 1-2
  for (unsigned r = 0; r < 8; r++) gpr[r] = 0;
  gpr[REG_NIL] = 0;
  gpr[REG_EDX] = cpu_signature();
  EFLAGS = 0x2;
  // The arithmetic flags are also tracked apart from EFLAGS, so both copies must be reset
  // together.
  set_lazy_flags(EFLAGS);
  inhibit_mask = activity_state = debug_trap = 0;
  // With the CS base of 0xFFFF0000 set below, the first fetch is at 0xFFFFFFF0. The base does not
  // follow from selector 0xF000, which would normally give 0xF0000 in real mode.
  gpr[REG_EIP] = prev_eip = 0xFFF0;
  // 3-5
  reset_segment(sregs[SEG_CS], 0xF000, 0xFFFF0000);
  fetch_mode_mask = 0;
  user_pl = 0;
  flush_trace_cache();
  for (unsigned s : {SEG_DS, SEG_SS, SEG_ES, SEG_FS, SEG_GS}) reset_segment(sregs[s], 0, 0);
  // 6-7
  GDTR = {0, 0xFFFF};
  IDTR = {0, 0xFFFF};
  LDTR = segment_reg_t{};
  LDTR.valid_bits = 1;
  LDTR.present = 1;
  // Type 2 is an LDT and type 11, given to TR below, a busy 32-bit TSS; assert_checks() accepts
  // these values.
  LDTR.desc_type = 2;
  LDTR.limit_scaled = 0xFFFF;
  TR = LDTR;
  TR.desc_type = 11;
  // 8-11
  DR0 = DR1 = DR2 = DR3 = 0;
  DR6 = 0xFFFF0FF0;
  DR7 = 0x400;
  in_smm = disable_SMI = pending_SMI = 0;
  disable_NMI = pending_NMI = disable_INIT = pending_INIT = 0;
  if (hard) smbase = 0x30000;
  // CD, NW and ET are set and PE is clear, so the processor starts in real mode with caching
  // disabled. NW without CD would fail assert_checks().
  CR0 = 0x60000010;
  CR2 = CR3 = CR4 = 0;
  XCR0 = 1;
  // 12
  apicbase = 0xFEE00000;
  local_apic.reset();
  // Sets bit 8, the bootstrap processor flag, and bit 11, the APIC enable. Shifted right by 10 and
  // masked, 0x900 gives mode 2, the value is_enabled() tests for. Mode and base are stored after
  // local_apic.reset() so that they hold whatever it leaves there.
  apicbase |= 0x900;
  local_apic.mode = uint32_t((apicbase >> 10) & 3);
  local_apic.base_addr = uint32_t(apicbase) & ~0xFFFu;
  // 13-16
  if (hard) tsc_last_reset = pc_system.now_ticks();
  sysenter_cs_msr = sysenter_esp_msr = sysenter_eip_msr = 0;
  if (hard) {
    for (uint64_t& m : mtrrphys) m = 0;
    for (uint64_t& m : mtrrfix) m = 0;
    mtrr_deftype = 0x806;
    pat = 0x0007040600070406ull;
    for (user_msr_t* m : user_msrs)
      if (m) m->value = m->reset;
  }
  exception_ext = exception_depth = 0;
  // 17-18
  flush_tlb();
  pdptr_cache.valid = false;
  eip_page_bias = eip_window_size = 0;
  eip_fetch_ptr = nullptr;
  // The mode depends on CR0 and EFLAGS, so this has to follow their assignment.
  update_cpu_mode();
  trace = 0;
  // 19
  if (hard) {
    fpu_state = fpu_state_t{};
    fpu_state.cwd = 0x0040;
    // Two tag bits per x87 register: 0x5555 marks the eight registers as holding zero, the state
    // after a hardware reset rather than after FNINIT.
    fpu_state.twd = 0x5555;
    for (xmm_reg_t& x : sse_state.xmm) x = xmm_reg_t{};
    sse_state.mxcsr = 0x1F80;
    // Without SSE2 the mask lacks bit 6, denormals-are-zero, so software can see that the bit is
    // unavailable.
    sse_state.mxcsr_mask = (isa_extensions_bitmask & ISA_SSE2) ? 0xFFFF : 0xFFBF;
  }
  // 20-21
  build_cpuid_leaves();
  ignore_bad_msrs = sim_interface->lookup_param_bool("cpu.ignore_bad_msrs")->get() != 0;
}

// ------------------------------------------------------------ saved state

static int64_t cpu_param_save(void* owner, qz_param_c* param);
static void cpu_param_restore(void* owner, qz_param_c* param, int64_t value);

// Maps a list name back to the live register. The names have to match those given to
// add_segment_list(); an unknown name yields null, which both callers check.
static segment_reg_t* segment_of_list(const char* name) {
  static const char* const names[8] = {"ES", "CS", "SS", "DS", "FS", "GS", "LDTR", "TR"};
  for (unsigned n = 0; n < 8; n++)
    if (std::strcmp(name, names[n]) == 0) return n < 6 ? &the_cpu.sregs[n] : n == 6 ? &the_cpu.LDTR : &the_cpu.TR;
  return nullptr;
}

static void add_computed(qz_list_c* list, const char* name, int64_t max) {
  // The parameter is bound to no field and gets a null owner, so the two handlers recognise the
  // value by its name alone. A new name therefore needs a branch in each handler, or it ends in
  // their panic.
  qz_param_num_c* p = new qz_param_num_c(list, name, "", "", 0, max, 0);
  p->set_base(16);
  p->set_sr_handlers(nullptr, cpu_param_save, cpu_param_restore);
}

static void add_segment_list(qz_state_list_c parent, const char* name, segment_reg_t& s) {
  qz_state_list_c l = parent.list(name);
  // The selector and the access byte are spread over several fields of segment_reg_t, so they are
  // packed and unpacked on the way; the other values map to one field each.
  add_computed(l.get(), "selector", 0xFFFF);
  l.hex("base", &s.base).hex("limit_scaled", &s.limit_scaled);
  add_computed(l.get(), "ar_byte", 0xFF);
  l.flag("granularity", &s.granularity).flag("d_b", &s.d_b).flag("avl", &s.avl);
}

// The tree depends on the configuration: XCR0 and the SSE list appear only with their extensions,
// and user MSRs only where an entry exists. isa_extensions_bitmask and user_msrs must be final
// before this runs.
void qz_cpu_c::register_state() {
  char name[16];
  std::snprintf(name, sizeof(name), "cpu%u", id);
  qz_state_list_c list(name, "CPU State");
  add_computed(list.get(), "cpu_version", 0xFFFFFFFFll);
  add_computed(list.get(), "cpuid_std", 0xFFFFFFFFll);
  add_computed(list.get(), "cpuid_ext", 0xFFFFFFFFll);
  list.hex("isa_extensions_bitmask", &isa_extensions_bitmask)
      .dec("cpu_mode", &cpu_mode)
      .hex("activity_state", &activity_state)
      .hex("inhibit_mask", &inhibit_mask)
      .hex("debug_trap", &debug_trap);
  static const char* const regs[9] = {"EAX", "EBX", "ECX", "EDX", "ESP", "EBP", "ESI", "EDI", "EIP"};
  // The saved order is not the register encoding order, so this table must stay parallel to the
  // names above.
  static const unsigned reg_index[9] = {REG_EAX, REG_EBX, REG_ECX, REG_EDX, REG_ESP,
                                        REG_EBP, REG_ESI, REG_EDI, REG_EIP};
  for (unsigned n = 0; n < 9; n++) list.hex(regs[n], &gpr[reg_index[n]]);
  add_computed(list.get(), "EFLAGS", 0xFFFFFFFFll);
  struct {
    const char* name;
    uint32_t* field;
  } sys[] = {{"DR0", &DR0}, {"DR1", &DR1}, {"DR2", &DR2}, {"DR3", &DR3}, {"DR6", &DR6},
             {"DR7", &DR7}, {"CR0", &CR0}, {"CR2", &CR2}, {"CR3", &CR3}, {"CR4", &CR4}};
  for (const auto& r : sys) list.hex(r.name, r.field);
  if (isa_extensions_bitmask & ISA_XSAVE) list.hex("XCR0", &XCR0);
  for (unsigned s = 0; s < 6; s++) add_segment_list(list, strseg(s), sregs[s]);
  for (auto t : {std::make_pair("GDTR", &GDTR), std::make_pair("IDTR", &IDTR)})
    list.list(t.first).hex("base", &t.second->base).hex("limit", &t.second->limit);
  add_segment_list(list, "LDTR", LDTR);
  add_segment_list(list, "TR", TR);
  list.hex("smbase", &smbase);
  qz_state_list_c pdptr = list.list("PDPTR_CACHE");
  pdptr.flag("valid", &pdptr_cache.valid);
  for (unsigned n = 0; n < 4; n++)
    pdptr.hex(state_index_name("entry%u", n), &pdptr_cache.entry[n]);
  qz_state_list_c msr = list.list("MSR");
  new qz_shadow_num_c(msr.get(), "apicbase", &apicbase, 32, false, "0x%08x");  // the low half
  msr.hex("tsc_last_reset", &tsc_last_reset)
      .hex("sysenter_cs_msr", &sysenter_cs_msr)
      .hex("sysenter_esp_msr", &sysenter_esp_msr)
      .hex("sysenter_eip_msr", &sysenter_eip_msr);
  for (unsigned n = 0; n < 8; n++) {
    // Base and mask registers alternate in mtrrphys: range 3 uses entries 6 and 7.
    msr.hex(state_index_name("mtrrphysbase%u", n), &mtrrphys[2 * n]);
    msr.hex(state_index_name("mtrrphysmask%u", n), &mtrrphys[2 * n + 1]);
  }
  static const char* const fixed[11] = {
      "mtrrfix64k_00000", "mtrrfix16k_80000", "mtrrfix16k_a0000", "mtrrfix4k_c0000",
      "mtrrfix4k_c8000",  "mtrrfix4k_d0000",  "mtrrfix4k_d8000",  "mtrrfix4k_e0000",
      "mtrrfix4k_e8000",  "mtrrfix4k_f0000",  "mtrrfix4k_f8000"};
  for (unsigned n = 0; n < 11; n++) msr.hex(fixed[n], &mtrrfix[n]);
  msr.hex("pat", &pat).hex("mtrr_deftype", &mtrr_deftype);
  qz_state_list_c user = list.list("USER_MSR");
  for (user_msr_t* m : user_msrs) {
    if (!m) continue;
    user.list(state_index_name("msr_0x%03x", m->index))
        .dec("index", &m->index)
        .dec("type", &m->type)
        .hex("val64", &m->value)
        .hex("reset", &m->reset)
        .hex("reserved", &m->reserved)
        .hex("ignored", &m->ignored);
  }
  qz_state_list_c fpu = list.list("FPU");
  fpu.hex("cwd", &fpu_state.cwd)
      .hex("swd", &fpu_state.swd)
      .hex("twd", &fpu_state.twd)
      .hex("foo", &fpu_state.foo)
      .hex("fcs", &fpu_state.fcs)
      .hex("fip", &fpu_state.fip)
      .hex("fds", &fpu_state.fds)
      .hex("fdp", &fpu_state.fdp);
  for (unsigned n = 0; n < 8; n++) {
    fpu.list(state_index_name("st%u", n))
        .hex("exp", &fpu_state.st[n].exp)
        .hex("fraction", &fpu_state.st[n].fraction);
  }
  fpu.dec("tos", &fpu_state.tos);
  if (isa_extensions_bitmask & ISA_SSE) {
    qz_state_list_c sse = list.list("SSE");
    sse.hex("mxcsr", &sse_state.mxcsr);
    for (unsigned n = 0; n < 8; n++) {
      sse.hex(state_index_name("xmm%02u_hi", n), &sse_state.xmm[n].q[1]);
      sse.hex(state_index_name("xmm%02u_lo", n), &sse_state.xmm[n].q[0]);
    }
  }
  local_apic.register_state(list);
  list.hex("async_event", &async_event);
  struct {
    const char* name;
    uint32_t* field;
  } events[] = {{"INTR", &INTR},
                {"in_smm", &in_smm},
                {"disable_SMI", &disable_SMI},
                {"pending_SMI", &pending_SMI},
                {"disable_NMI", &disable_NMI},
                {"pending_NMI", &pending_NMI},
                {"disable_INIT", &disable_INIT},
                {"pending_INIT", &pending_INIT},
                {"trace", &trace},
                {"ignore_bad_msrs", &ignore_bad_msrs}};
  for (const auto& e : events) list.flag(e.name, e.field);
}

static int64_t cpu_param_save(void*, qz_param_c* param) {
  const char* name = param->get_name();
  if (std::strcmp(name, "cpu_version") == 0) return the_cpu.cpu_signature();
  if (std::strcmp(name, "cpuid_std") == 0) return the_cpu.cpuid_1_edx_features();
  if (std::strcmp(name, "cpuid_ext") == 0) return the_cpu.cpuid_1_ecx_features();
  // EFLAGS is read through the helper because the arithmetic flags may be newer in their lazy form
  // than in the stored field.
  if (std::strcmp(name, "EFLAGS") == 0) return read_eflags();
  bool ar = std::strcmp(name, "ar_byte") == 0, sel = std::strcmp(name, "selector") == 0;
  if (ar || sel) {
    // All segment lists share the parameter names, so the parent list tells which register is
    // meant.
    const segment_reg_t* s = segment_of_list(param->get_parent()->get_name());
    if (!s) return 0;
    if (sel) return s->sel_value;
    // Packs the descriptor's access byte: present in bit 7, dpl in bits 5 and 6, is_segment in bit
    // 4, type in the low four. A segment fresh from reset_segment() gives 0x93.
    return (s->present << 7) | (s->dpl << 5) | (s->is_segment << 4) | s->desc_type;
  }
  the_cpu.logger.panic("Unknown param %s in param_save handler !", name);
  return 0;
}

static void cpu_param_restore(void*, qz_param_c* param, int64_t value) {
  const char* name = param->get_name();
  uint32_t v = uint32_t(value);
  if (std::strcmp(name, "cpu_version") == 0) {
    // Signature and feature words are compared, not loaded: a state saved under a different
    // processor configuration is refused.
    if (v != the_cpu.cpu_signature()) the_cpu.logger.panic("save/restore: CPU version mismatch");
  } else if (std::strcmp(name, "cpuid_std") == 0) {
    if (v != the_cpu.cpuid_1_edx_features()) the_cpu.logger.panic("save/restore: CPUID mismatch");
  } else if (std::strcmp(name, "cpuid_ext") == 0) {
    if (v != the_cpu.cpuid_1_ecx_features()) the_cpu.logger.panic("save/restore: CPUID mismatch");
  } else if (std::strcmp(name, "EFLAGS") == 0) {
    set_eflags(v);
  } else if (std::strcmp(name, "ar_byte") == 0 || std::strcmp(name, "selector") == 0) {
    segment_reg_t* s = segment_of_list(param->get_parent()->get_name());
    if (!s) return;
    // The first letter separates ar_byte from selector, the two names that reach this branch.
    if (name[0] == 'a') {
      s->present = (v >> 7) & 1;
      s->dpl = uint8_t((v >> 5) & 3);
      s->is_segment = (v >> 4) & 1;
      s->desc_type = uint8_t(v & 0xF);
    } else {
      parse_selector(uint16_t(v), s);
      // Selectors 0 to 3 are null whatever their RPL, so they leave the register unusable; 4 is
      // the first non-null value. after_restore() overrides this for the six segment registers
      // outside protected mode.
      s->valid_bits = (v & 0xFFFF) > 3 ? 1 : 0;
    }
  } else {
    the_cpu.logger.panic("Unknown param %s in param_restore handler !", name);
  }
}

void qz_cpu_c::after_restore() {
  flush_tlb();
  // Comes before the tests below, which depend on cpu_mode.
  update_cpu_mode();
  // A real-mode selector's low bits are part of an address, not a privilege level, so CS is given
  // level 0 here and level 3 in virtual-8086 mode.
  if (cpu_mode == QZ_MODE_IA32_REAL) sregs[SEG_CS].sel_rpl = 0;
  if (cpu_mode == QZ_MODE_IA32_V8086) sregs[SEG_CS].sel_rpl = 3;
  // Outside protected mode no selector is null: a segment register is
  // usable whatever value it holds (DS = 0 in real mode).
  if (cpu_mode != QZ_MODE_IA32_PROTECTED)
    for (segment_reg_t& s : sregs) s.valid_bits = 1;
  // Taken after CS's sel_rpl is settled, since the current privilege level belongs to CS.
  user_pl = CPL() == 3;
  // Handlers mask the stack top, but the status word shows it whole.
  if (fpu_state.tos > 7) {
    logger.error("restored x87 stack top %u is out of range, using %u", unsigned(fpu_state.tos),
                 unsigned(fpu_state.tos & 7));
    // Keeps the low three bits, so a restored 9 becomes 1.
    fpu_state.tos &= 7;
  }
  assert_checks();
  local_apic.after_restore();
  // An empty fetch window forces a new lookup at the restored EIP instead of using bytes cached
  // from before.
  eip_window_size = 0;
  invalidate_access_caches();
}

void qz_cpu_c::assert_checks() {
  // EFLAGS.VM counts only while CR0.PE is set. The result also indexes the name table below, so
  // the table must follow the numbering of the mode constants; the message names the implied mode,
  // not the stored one.
  unsigned implied = !(CR0 & 1) ? QZ_MODE_IA32_REAL
                     : (EFLAGS & EFLAGS_VM) ? QZ_MODE_IA32_V8086
                                            : QZ_MODE_IA32_PROTECTED;
  if (implied != cpu_mode) {
    static const char* const names[3] = {"QZ_MODE_IA32_REAL", "QZ_MODE_IA32_V8086",
                                         "QZ_MODE_IA32_PROTECTED"};
    logger.panic("assert_checks: unconsistent cpu_mode %s !", names[implied]);
  }
  // Paging requires protected mode, and NW requires CD: 0x60000010 passes, while 0x20000010 does
  // not.
  if (((CR0 & 0x80000000u) && !(CR0 & 1)) || ((CR0 & 0x20000000u) && !(CR0 & 0x40000000u)))
    logger.panic("assert_checks: CR0 consistency checks failed !");
  if (CR4 & ~cr4_allowed_mask()) logger.panic("assert_checks: CR4 consistency checks failed !");
  if ((LDTR.valid_bits & 1) && LDTR.desc_type != 2) logger.panic("assert_checks: LDTR is not LDT type !");
  if (TR.valid_bits & 1) {
    switch (TR.desc_type) {
      // Types 1 and 3 are the available and busy 16-bit TSS, 9 and 11 the 32-bit ones. The
      // granularity and avl tests apply to the 16-bit kind alone.
      case 1:
      case 3:
        if (TR.granularity) logger.panic("assert_checks: tss286.g != 0 !");
        if (TR.avl) logger.panic("assert_checks: tss286.avl != 0 !");
        break;
      case 9:
      case 11:
        break;
      default:
        logger.panic("assert_checks: TR is not TSS type !");
    }
  }
}
