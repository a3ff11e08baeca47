// Protected-mode far transfers: privilege checks, call gates with their
// stack switch and parameter copy, task gates and TSS targets, returns to
// outer levels, and IRET with its nested-task and virtual-8086 returns.
// Descriptors live in locals until the last check has passed.
#include "cpu/far_xfer.h"

#include "cpu/descriptor.h"
#include "cpu/tasking.h"
#include "cpu/vm8086.h"

// Moves CS:EIP, and where needed SS:ESP and EFLAGS, between protected-mode segments, privilege
// levels and tasks. An entry point fetches the target descriptor into a local, runs the check
// helpers on it and then commits through branch_far or load_cs and load_ss, or hands the change to
// task_switch or iret_to_v86. The helpers return no status: a failed check ends in exception(),
// which does not come back. Paths that use read_stack or new_stack_frame_t work on offsets in
// locals and write ESP after the stack accesses, so a fault there leaves the old stack pointer in
// place.
static uint32_t stack_top() { return stack_offset(the_cpu.sregs[SEG_SS], the_cpu.gpr[REG_ESP]); }

// ESP, or only SP with a 16-bit SS.
static void set_stack_pointer(const segment_reg_t& ss, uint32_t off) {
  uint32_t& esp = the_cpu.gpr[REG_ESP];
  // With a 16-bit SS the upper half of ESP survives: ESP 0x00120004 set to offset 0xFFFE becomes
  // 0x0012FFFE.
  esp = ss.d_b ? off : (esp & 0xFFFF0000u) | (off & 0xFFFF);
}

// Reads without moving ESP. The wrap is done here so that callers can add plain byte counts: with
// a 16-bit SS, top 0xFFFE plus 2 reads offset 0.
static uint32_t read_stack(uint32_t off, bool dword) {
  off = stack_offset(the_cpu.sregs[SEG_SS], off);
  return dword ? read_virtual_dword(SEG_SS, off) : read_virtual_word(SEG_SS, off);
}

// The order of the checks decides the fault: type, then privilege, then presence, so an absent
// segment gives #NP only if the access was otherwise allowed. Returns pass the selector's RPL as
// pl with rpl 0.
void check_code_segment(const segment_reg_t* d, uint16_t selector, unsigned pl, unsigned rpl) {
  unsigned code = selector & 0xFFFC;
  if (!is_valid(*d) || !d->is_segment || !is_code(*d)) exception(13, code);
  if (!is_conforming(*d)) {
    // Non-conforming code must sit exactly at pl: DPL 0 fails from level 3, and DPL 3 fails from
    // level 0.
    if (d->dpl != pl || rpl > pl) exception(13, code);
  } else if (d->dpl > pl) {
    // Conforming code may be more privileged than pl, and rpl plays no part. It then runs at the
    // caller's level, not at its own DPL.
    exception(13, code);
  }
  if (!d->present) exception(11, code);
}

// The low two bits of CS hold the current level, so the selector's RPL is replaced: 0x001B loaded
// at cpl 0 is stored as 0x0018. fetch_mode_mask and user_pl are derived from CS, and the fetch
// window and access caches were filled under the old segment and level, so they all have to follow
// a change of CS.
void load_cs(const segment_reg_t* d, uint16_t selector, unsigned cpl) {
  qz_cpu_c& c = the_cpu;
  segment_reg_t cs = *d;
  selector = uint16_t((selector & 0xFFFC) | cpl);
  mark_segment_accessed(&cs, selector);
  set_segment_register(&c.sregs[SEG_CS], &cs, selector);
  c.fetch_mode_mask = cs.d_b;
  c.user_pl = cpl == 3;
  invalidate_fetch_window();
  invalidate_access_caches();
}

void branch_far(const segment_reg_t* d, unsigned cpl, uint32_t offset, uint16_t selector) {
  // Tested before load_cs, so that a bad offset faults with the old CS still loaded. The limit is
  // the last valid offset, so an equal value passes.
  if (offset > d->limit_scaled) exception(13, 0);
  load_cs(d, selector, cpl);
  the_cpu.gpr[REG_EIP] = offset;
}

segment_reg_t fetch_gate_tss(uint16_t tss_selector) {
  unsigned code = tss_selector & 0xFFFC;
  // Bit 2 of a selector picks the LDT, while a TSS has to be in the GDT.
  if (tss_selector & 4) exception(13, code);
  segment_reg_t d = fetch_parsed_descriptor(13, tss_selector);
  if (!is_valid(d) || d.is_segment) exception(13, code);
  // A busy TSS is refused, since it belongs to a task that is running or waiting in a chain of
  // nested tasks.
  if (d.desc_type != DESC_TSS16_AVAIL && d.desc_type != DESC_TSS32_AVAIL) exception(13, code);
  if (!d.present) exception(11, code);
  return d;
}

// Used after task_switch, when CS and EIP are already those of the new task.
static void check_eip_in_cs() {
  if (the_cpu.gpr[REG_EIP] > the_cpu.sregs[SEG_CS].limit_scaled) exception(13, 0);
}

static void switch_through_task_gate(const segment_reg_t& gate, uint16_t gate_selector, unsigned source) {
  if (!gate.present) exception(11, gate_selector & 0xFFFC);
  // The caller has checked the gate's DPL. The DPL of the TSS itself is not consulted, so a gate
  // can open a TSS that the caller could not name directly.
  segment_reg_t tss = fetch_gate_tss(gate.tss_selector);
  task_switch(gate.tss_selector, &tss, source);
  // A 16-bit task's EIP counts only in its low half.
  uint32_t eip = the_cpu.gpr[REG_EIP];
  if (!the_cpu.sregs[SEG_CS].d_b) eip &= 0xFFFF;
  if (eip > the_cpu.sregs[SEG_CS].limit_scaled) exception(13, 0);
}

// A TSS named by the selector itself: source is the JMP or the CALL.
static void switch_to_tss(const segment_reg_t& tss, uint16_t selector, unsigned source) {
  if (selector & 4) exception(13, selector & 0xFFFC);
  if (!tss.present) exception(11, selector & 0xFFFC);
  task_switch(selector, &tss, source);
  check_eip_in_cs();
}

// ------------------------------------------------------------- far JMP

static void jump_through_call_gate(uint16_t gate_selector, const segment_reg_t& gate) {
  if (!gate.present) exception(11, gate_selector & 0xFFFC);
  uint16_t dest = gate.gate_dest_selector;
  if (is_null(dest)) exception(13, 0);
  segment_reg_t cs = fetch_parsed_descriptor(13, dest);
  // A JMP cannot change the privilege level, even through a gate: non-conforming code needs DPL
  // equal to CPL. Passing 0 as rpl leaves the RPL of the gate's selector out of account.
  check_code_segment(&cs, dest, CPL(), 0);
  branch_far(&cs, CPL(), gate.gate_dest_offset, dest);
}

void jump_protected(uint16_t selector, uint32_t offset) {
  if (is_null(selector)) exception(13, 0);
  segment_reg_t d = fetch_parsed_descriptor(13, selector);
  unsigned code = selector & 0xFFFC;
  if (d.is_segment) {
    check_code_segment(&d, selector, CPL(), selector & 3);
    branch_far(&d, CPL(), offset, selector);
    return;
  }
  // The DPL of a gate or TSS is the least privileged level that may use it, and both CPL and RPL
  // must meet it. With DPL 2, CPL 1 and RPL 3 the RPL causes the fault.
  if (d.dpl < CPL() || d.dpl < (selector & 3)) exception(13, code);
  switch (d.desc_type) {
    case DESC_TSS16_AVAIL: case DESC_TSS32_AVAIL:
      if (!is_valid(d)) exception(13, code);
      switch_to_tss(d, selector, TASK_FROM_JMP);
      break;
    case DESC_TASK_GATE:
      switch_through_task_gate(d, selector, TASK_FROM_JMP);
      break;
    case DESC_CALL_GATE16: case DESC_CALL_GATE32:
      jump_through_call_gate(selector, d);
      break;
    default:
      exception(13, code);
  }
}

// ------------------------------------------------------------ far CALL

segment_reg_t check_inner_stack(uint16_t ss_selector, unsigned dpl) {
  if (is_null(ss_selector)) exception(10, 0);
  segment_reg_t ss = fetch_parsed_descriptor(10, ss_selector);
  unsigned code = ss_selector & 0xFFFC;
  if ((ss_selector & 3u) != dpl) exception(10, code);
  if (ss.dpl != dpl) exception(10, code);
  if (!is_valid(ss) || !ss.is_segment || !is_writable_data(ss)) exception(10, code);
  if (!ss.present) exception(12, code);
  parse_selector(ss_selector, &ss);
  return ss;
}

// Unlike check_code_segment, this lets non-conforming code have a DPL below CPL: a gate may lead
// inward or stay level, but not outward. Callers compare the DPL afterwards to decide on a stack
// switch.
segment_reg_t fetch_gate_code_segment(uint16_t selector) {
  if (is_null(selector)) exception(13, 0);
  segment_reg_t cs = fetch_parsed_descriptor(13, selector);
  unsigned code = selector & 0xFFFC;
  if (!is_valid(cs) || !cs.is_segment || !is_code(cs) || cs.dpl > CPL()) exception(13, code);
  if (!cs.present) exception(11, code);
  return cs;
}

static void call_through_call_gate(const segment_reg_t& gate) {
  qz_cpu_c& c = the_cpu;
  uint16_t dest = gate.gate_dest_selector;
  segment_reg_t cs = fetch_gate_code_segment(dest);
  bool dwords = gate.desc_type == DESC_CALL_GATE32;
  // fetch_gate_code_segment has ruled out a DPL above CPL, so >= means equal here. A conforming
  // target keeps the caller's level and needs no new stack, whatever its DPL.
  if (is_conforming(cs) || cs.dpl >= CPL()) {
    // Same privilege: CS and EIP on the current stack.
    if (dwords) {
      push_32(c.sregs[SEG_CS].sel_value);
      push_32(c.gpr[REG_EIP]);
    } else {
      push_16(c.sregs[SEG_CS].sel_value);
      push_16(uint16_t(c.gpr[REG_EIP]));
    }
    // The pushes have already moved ESP, so a limit fault in here depends on the prev_esp and
    // speculative_esp set before call_protected.
    branch_far(&cs, CPL(), gate.gate_dest_offset, dest);
    return;
  }
  uint16_t ss_selector;
  uint32_t esp;
  get_SS_ESP_from_TSS(cs.dpl, &ss_selector, &esp);
  segment_reg_t ss = check_inner_stack(ss_selector, cs.dpl);
  const segment_reg_t& old_ss = c.sregs[SEG_SS];
  unsigned count = gate.gate_param_count & 0x1F;
  uint32_t old_esp = stack_top();
  uint32_t old_eip = cs.d_b ? c.gpr[REG_EIP] : c.gpr[REG_EIP] & 0xFFFF;
  // The frame goes through the local ss while SS still names the old stack, because read_stack
  // needs the old one to fetch the parameters.
  new_stack_frame_t frame = {&ss, stack_offset(ss, esp), cs.dpl, dwords};
  frame.push(old_ss.sel_value);
  frame.push(old_esp);
  unsigned size = dwords ? 4 : 2;
  // Copies from the highest parameter down, which keeps their order in memory. With count 2 and
  // dwords it reads old_esp + 4 and then old_esp + 0, and the last one pushed ends up lowest, as
  // on the old stack.
  for (unsigned n = count; n-- > 0;) frame.push(read_stack(old_esp + size * n, dwords));
  frame.push(c.sregs[SEG_CS].sel_value);
  frame.push(old_eip);
  // Up to this last check CS, SS, EIP and ESP are unchanged, so a fault still belongs wholly to
  // the caller.
  if (gate.gate_dest_offset > cs.limit_scaled) exception(13, 0);
  load_ss(&ss, ss_selector, cs.dpl);
  load_cs(&cs, dest, cs.dpl);
  c.gpr[REG_EIP] = gate.gate_dest_offset;
  set_stack_pointer(ss, frame.off);
}

void call_protected(unsigned operand_size, uint16_t selector, uint32_t offset) {
  qz_cpu_c& c = the_cpu;
  if (is_null(selector)) exception(13, 0);
  segment_reg_t d = fetch_parsed_descriptor(13, selector);
  unsigned code = selector & 0xFFFC;
  if (!is_valid(d)) exception(13, code);
  if (d.is_segment) {
    check_code_segment(&d, selector, CPL(), selector & 3);
    const segment_reg_t& ss = c.sregs[SEG_SS];
    // A frame on the current stack instead of push_32 or push_16 keeps ESP unchanged until
    // branch_far has passed its limit check.
    new_stack_frame_t frame = {&ss, stack_top(), CPL(), operand_size == 32};
    frame.push(c.sregs[SEG_CS].sel_value);
    frame.push(c.gpr[REG_EIP]);
    branch_far(&d, CPL(), offset, selector);
    set_stack_pointer(ss, frame.off);
    return;
  }
  if (d.dpl < CPL() || d.dpl < (selector & 3)) exception(13, code);
  switch (d.desc_type) {
    case DESC_TSS16_AVAIL: case DESC_TSS32_AVAIL:
      switch_to_tss(d, selector, TASK_FROM_CALL);
      break;
    case DESC_TASK_GATE:
      switch_through_task_gate(d, selector, TASK_FROM_CALL);
      break;
    case DESC_CALL_GATE16: case DESC_CALL_GATE32:
      if (!d.present) exception(11, code);
      call_through_call_gate(d);
      break;
    default:
      exception(13, code);
  }
}

// ------------------------------------------------------------- far RET

// The stack segment of an outer level; error codes name the selector.
static segment_reg_t outer_stack(uint16_t ss_selector, unsigned rpl) {
  if (is_null(ss_selector)) exception(13, 0);
  unsigned code = ss_selector & 0xFFFC;
  if ((ss_selector & 3u) != rpl) exception(13, code);
  segment_reg_t ss = fetch_parsed_descriptor(13, ss_selector);
  if (!is_valid(ss) || !ss.is_segment || !is_writable_data(ss)) exception(13, code);
  if (ss.dpl != rpl) exception(13, code);
  if (!ss.present) exception(12, code);
  return ss;
}

// The code segment a return goes to; its RPL is the new CPL.
static segment_reg_t return_code_segment(uint16_t cs_selector) {
  if (is_null(cs_selector)) exception(13, 0);
  segment_reg_t cs = fetch_parsed_descriptor(13, cs_selector);
  // A return may stay level or go outward, never inward: RPL 0 at CPL 3 faults.
  if ((cs_selector & 3u) < CPL()) exception(13, cs_selector & 0xFFFC);
  check_code_segment(&cs, cs_selector, cs_selector & 3, 0);
  return cs;
}

// The frame holds EIP, CS, bytes_to_pop bytes of parameters and, for an outer level, ESP and SS. A
// 32-bit return that pops 8 bytes finds ESP at top + 16 and SS at top + 20.
void return_protected(unsigned operand_size, uint16_t bytes_to_pop) {
  qz_cpu_c& c = the_cpu;
  bool dwords = operand_size == 32;
  uint32_t size = dwords ? 4 : 2;
  uint32_t top = stack_top();
  uint32_t eip = read_stack(top, dwords);
  uint16_t cs_selector = uint16_t(read_stack(top + size, dwords));
  segment_reg_t cs = return_code_segment(cs_selector);
  unsigned rpl = cs_selector & 3;
  if (rpl == CPL()) {
    branch_far(&cs, CPL(), eip, cs_selector);
    set_stack_pointer(c.sregs[SEG_SS], top + 2 * size + bytes_to_pop);
    return;
  }
  uint32_t new_esp = read_stack(top + bytes_to_pop + 2 * size, dwords);
  uint16_t ss_selector = uint16_t(read_stack(top + bytes_to_pop + 3 * size, dwords));
  segment_reg_t ss = outer_stack(ss_selector, rpl);
  branch_far(&cs, rpl, eip, cs_selector);
  load_ss(&ss, ss_selector, rpl);
  // The call gate copied the parameters, so they lie on both stacks. bytes_to_pop skips them on
  // the inner stack above and is added to the outer ESP here.
  set_stack_pointer(ss, new_esp + bytes_to_pop);
  // DS, ES, FS and GS may still hold segments meant for the inner level, so this waits until the
  // new CPL is in place.
  revalidate_data_segments();
}

// ---------------------------------------------------------------- IRET

// NT set: back to the task named by the current TSS's back link.
static void iret_nested_task() {
  qz_cpu_c& c = the_cpu;
  if (c.EFLAGS & EFLAGS_VM) c.logger.panic("iret_protected: VM sholdn't be set here !");
  if (!is_valid(c.TR)) c.logger.panic("IRET: TR not valid");
  uint16_t link = system_read_word(c.TR.base);
  unsigned code = link & 0xFFFC;
  if (link & 4) exception(10, code);
  segment_reg_t tss = fetch_parsed_descriptor(10, link);
  // The reverse of fetch_gate_tss: a task that called another stays busy while it waits, so only a
  // busy TSS is a valid way back.
  if (!is_valid(tss) || tss.is_segment ||
      (tss.desc_type != DESC_TSS16_BUSY && tss.desc_type != DESC_TSS32_BUSY))
    exception(10, code);
  if (!tss.present) exception(11, code);
  task_switch(link, &tss, TASK_FROM_IRET);
  check_eip_in_cs();
}

void iret_protected(unsigned operand_size) {
  qz_cpu_c& c = the_cpu;
  if (c.EFLAGS & EFLAGS_NT) {
    iret_nested_task();
    return;
  }
  bool dwords = operand_size == 32;
  uint32_t size = dwords ? 4 : 2;
  uint32_t top = stack_top();
  uint32_t eip = read_stack(top, dwords);
  uint16_t cs_selector = uint16_t(read_stack(top + size, dwords));
  uint32_t flags = read_stack(top + 2 * size, dwords);
  // In other cases a VM bit in the image has no effect, because the masks below do not contain it.
  if (dwords && (flags & EFLAGS_VM) && CPL() == 0) {
    iret_to_v86(eip, cs_selector, flags);
    return;
  }
  segment_reg_t cs = return_code_segment(cs_selector);
  unsigned rpl = cs_selector & 3;
  // The change mask comes from the privilege the IRET runs at.
  uint32_t mask = CPL() <= iopl() ? 0x254FD5 : 0x254DD5;
  // Level 0 may also change IOPL (0x3000), VIF and VIP. The two base masks above differ only in IF
  // (0x200).
  if (CPL() == 0) mask |= 0x183000;
  if (rpl == CPL()) {
    bool cpl0 = CPL() == 0, if_may_change = CPL() <= iopl();
    branch_far(&cs, CPL(), eip, cs_selector);
    if (dwords)
      set_eflags_masked(mask, flags);
    else
      set_flags_checked(flags, cpl0, if_may_change);
    set_stack_pointer(c.sregs[SEG_SS], top + 3 * size);
    return;
  }
  uint16_t ss_selector = uint16_t(read_stack(top + 4 * size, dwords));
  segment_reg_t ss = outer_stack(ss_selector, rpl);
  uint32_t new_esp = read_stack(top + 3 * size, dwords);
  branch_far(&cs, rpl, eip, cs_selector);
  // mask was fixed before branch_far changed the CPL, so a return from level 0 to level 3 can
  // still restore IOPL. A 16-bit frame carries no upper half of EFLAGS, hence the cut to the low
  // word.
  set_eflags_masked(dwords ? mask : mask & 0xFFFF, flags);
  load_ss(&ss, ss_selector, rpl);
  set_stack_pointer(ss, new_esp);
  revalidate_data_segments();
}
