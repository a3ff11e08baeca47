// Exceptions and interrupt delivery: the double- and triple-fault rules,
// the real-mode vector table, the protected-mode IDT with its interrupt,
// trap and task gates, the software-interrupt instructions and IRET.
#include "cpu/descriptor.h"
#include "cpu/far_xfer.h"
#include "cpu/stack.h"
#include "cpu/tasking.h"
#include "cpu/vm8086.h"
#include "framework/devices.h"
#include "framework/param.h"
#include "framework/pc_system.h"
#include "framework/siminterface.h"

// Takes an event from where it is raised to the first instruction of its handler, and returns from
// handlers with IRET. exception() rewinds the instruction if needed, applies the nesting rules,
// delivers through real_mode_interrupt or protected_mode_interrupt and leaves by a longjmp, so its
// callers do not get control back. interrupt() and software_interrupt use the same delivery but
// return normally. A fault during an exception's delivery enters exception() again, which
// recognises it by exception_depth and judges it by curr_exception_type.
enum { EXC_BENIGN = 0, EXC_CONTRIBUTORY = 1, EXC_PAGE_FAULT = 2, EXC_DOUBLE_FAULT = 10 };
// Only CLASS_FAULT is acted on: it moves EIP back to the instruction. The other two leave EIP as
// it stands.
enum { CLASS_TRAP = 0, CLASS_FAULT = 1, CLASS_ABORT = 2 };

// type feeds the nesting rules, cls decides the rewind, and has_error tells protected-mode
// delivery to push an error code.
struct exception_info_t {
  uint32_t type, cls, has_error;
};

// Indexed by vector. Vectors 0 and 10 to 13 are contributory; 3 and 4 are traps, so their handlers
// return behind the instruction.
static const exception_info_t exception_info_table[20] = {
    {EXC_CONTRIBUTORY, CLASS_FAULT, 0}, {EXC_BENIGN, CLASS_FAULT, 0},
    {EXC_BENIGN, CLASS_FAULT, 0},       {EXC_BENIGN, CLASS_TRAP, 0},
    {EXC_BENIGN, CLASS_TRAP, 0},        {EXC_BENIGN, CLASS_FAULT, 0},
    {EXC_BENIGN, CLASS_FAULT, 0},       {EXC_BENIGN, CLASS_FAULT, 0},
    {EXC_DOUBLE_FAULT, CLASS_FAULT, 1}, {EXC_BENIGN, CLASS_FAULT, 0},
    {EXC_CONTRIBUTORY, CLASS_FAULT, 1}, {EXC_CONTRIBUTORY, CLASS_FAULT, 1},
    {EXC_CONTRIBUTORY, CLASS_FAULT, 1}, {EXC_CONTRIBUTORY, CLASS_FAULT, 1},
    {EXC_PAGE_FAULT, CLASS_FAULT, 1},   {EXC_BENIGN, CLASS_FAULT, 0},
    {EXC_BENIGN, CLASS_FAULT, 0},       {EXC_BENIGN, CLASS_FAULT, 1},
    {EXC_BENIGN, CLASS_ABORT, 0},       {EXC_BENIGN, CLASS_FAULT, 0},
};

// Indexed by new type + 3 x type being delivered: 0 gives a double fault.
static const uint32_t exception_nesting_table[9] = {1, 1, 1, 1, 0, 1, 1, 0, 0};

// Abandons all the handler and delivery frames in between. This is why checks can call exception()
// without a return after it.
[[noreturn]] static void leave_to_run_cpu() { __builtin_longjmp(the_cpu.exception_jmp_buf, 1); }

// Fetch window and the sixteen cache tags; debug traps and inhibitions end;
// ESP is kept for a fault during the delivery.
static void delivery_preamble() {
  qz_cpu_c& c = the_cpu;
  c.eip_window_size = 0;
  invalidate_access_caches();
  c.debug_trap = 0;
  c.inhibit_mask = 0;
  save_esp_for_fault();
}

[[noreturn]] static void triple_fault(unsigned vector) {
  qz_cpu_c& c = the_cpu;
  c.gpr[REG_EIP] = c.prev_eip;
  // ESP is put back only while a speculative change is open; otherwise prev_esp may be out of
  // date.
  if (c.speculative_esp) c.gpr[REG_ESP] = c.prev_esp;
  if (sim_interface->lookup_param_bool("cpu.reset_on_triple_fault")->get()) {
    pc_system.reset(RESET_HARDWARE);
    leave_to_run_cpu();
  }
  c.logger.panic("exception(): 3rd (%d) exception with no resolution", vector);
  enter_shutdown();
}

void exception(unsigned vector, unsigned error_code) {
  qz_cpu_c& c = the_cpu;
  exception_info_t info = {EXC_BENIGN, CLASS_FAULT, 0};
  if (vector <= 19)
    info = exception_info_table[vector];
  else
    c.logger.panic("exception(%u): bad vector", vector);
  // The page fault keeps its code as given, because bit 0 there tells whether the page was
  // present. Elsewhere bit 0 is the external-event bit: code 0x6A with exception_ext 1 becomes
  // 0x6B.
  if (vector != 8 && vector != 14) error_code = ((error_code & 0xFFFE) | c.exception_ext) & 0xFFFF;
  // This has to come before the nesting table is used: with a current type of 10 the index would
  // be at least 30, far beyond its nine entries.
  if (c.exception_depth > 2 || (c.exception_depth > 0 && c.curr_exception_type == EXC_DOUBLE_FAULT))
    triple_fault(vector);
  if (info.cls == CLASS_FAULT) {
    c.gpr[REG_EIP] = c.prev_eip;
    if (c.speculative_esp) c.gpr[REG_ESP] = c.prev_esp;
    if (vector != 1) {
      // Set before delivery pushes EFLAGS, so that the saved image carries RF and the restarted
      // instruction does not hit the same instruction breakpoint again.
      c.EFLAGS |= EFLAGS_RF;
      c.async_event = 1;
    }
  }
  if (vector == 1) {
    // Has to run before delivery_preamble clears debug_trap. The DR7 bit cleared next is GD, so
    // that the debug handler can reach the debug registers.
    c.DR6 = (c.DR6 & 0xFFFF0FF0u) | (c.debug_trap & 0xE00F);
    c.DR7 &= ~0x2000u;
  }
  // From here on, a fault met while delivering this exception reports the external-event bit in
  // its error code.
  c.exception_ext = 1;
  // A contributory fault during a page fault gives index 1 + 3 x 2 = 7, entry 0, and becomes a
  // double fault. A page fault during a contributory one gives 2 + 3 x 1 = 5, entry 1, and is
  // delivered itself.
  if (c.exception_depth != 0 && info.type != EXC_DOUBLE_FAULT &&
      exception_nesting_table[info.type + 3 * c.curr_exception_type] == 0)
    exception(8, 0);
  c.curr_exception_type = info.type;
  c.exception_depth++;
  delivery_preamble();
  if (c.cpu_mode == QZ_MODE_IA32_REAL)
    real_mode_interrupt(vector);
  else
    protected_mode_interrupt(vector, false, info.has_error, error_code);
  c.speculative_esp = 0;
  c.exception_depth = 0;
  leave_to_run_cpu();
}

void enter_shutdown() {
  qz_cpu_c& c = the_cpu;
  c.logger.panic("Entering to shutdown state still not implemented");
  c.EFLAGS &= ~EFLAGS_IF;
  c.activity_state = 1;
  c.async_event = 1;
  leave_to_run_cpu();
}

void interrupt(unsigned kind, unsigned vector, bool push_error, unsigned error_code) {
  qz_cpu_c& c = the_cpu;
  // Only these two kinds have the gate's DPL checked against the CPL in protected mode.
  bool soft = kind == 4 || kind == 6;
  if (kind == 1 || kind > 6) c.logger.panic("interrupt(): unknown exception type %d", kind);
  delivery_preamble();
  if (c.cpu_mode == QZ_MODE_IA32_REAL)
    real_mode_interrupt(vector);
  else
    protected_mode_interrupt(vector, soft, push_error, error_code);
  c.speculative_esp = 0;
}

void real_mode_interrupt(unsigned vector) {
  qz_cpu_c& c = the_cpu;
  // All four bytes of the entry must lie within the limit: vector 0x21 takes offsets 0x84 to 0x87.
  if (vector * 4 + 3 > c.IDTR.limit) exception(13, 0);
  push_16(uint16_t(read_eflags()));
  push_16(c.sregs[SEG_CS].sel_value);
  push_16(uint16_t(c.gpr[REG_EIP]));
  uint16_t ip = system_read_word(c.IDTR.base + vector * 4);
  uint16_t cs = system_read_word(c.IDTR.base + vector * 4 + 2);
  // ESP has already moved by six bytes, so a fault here relies on the value saved by
  // delivery_preamble.
  if (ip > c.sregs[SEG_CS].limit_scaled) exception(13, 0);
  load_seg_reg(SEG_CS, cs);
  c.EFLAGS &= 0xFFFAFCFFu;  // TF, IF, RF, AC
  c.gpr[REG_EIP] = ip;
}

// ---------------------------------------------------- through the IDT

static uint16_t gate_code(unsigned vector) { return uint16_t(vector * 8 + 2); }

static void deliver_through_task_gate(const segment_reg_t& gate, bool push_error, unsigned error_code) {
  qz_cpu_c& c = the_cpu;
  segment_reg_t tss = fetch_gate_tss(gate.tss_selector);
  task_switch(gate.tss_selector, &tss, TASK_FROM_INT);
  // task_switch has loaded the new task's ESP. Without a new save, a fault in the pushes below
  // would bring back the pointer of the old task.
  save_esp_for_fault();
  if (push_error) {
    // tss is the copy fetched before the switch, so it still shows the available type. The width
    // of the new task's TSS, not the gate, sets the size of the error code.
    if (tss.desc_type == DESC_TSS32_AVAIL)
      push_32(error_code & 0xFFFF);
    else
      push_16(uint16_t(error_code));
  }
  if (c.gpr[REG_EIP] > c.sregs[SEG_CS].limit_scaled) exception(13, 0);
}

// What every interrupt and trap gate does to EFLAGS after the frame.
static void enter_handler_flags(const segment_reg_t& gate) {
  qz_cpu_c& c = the_cpu;
  // Trap gates leave IF as it was, which is the only difference between the two kinds here.
  if (gate.desc_type == DESC_INT_GATE16 || gate.desc_type == DESC_INT_GATE32) c.EFLAGS &= ~EFLAGS_IF;
  c.EFLAGS &= ~(EFLAGS_TF | EFLAGS_VM | EFLAGS_NT | EFLAGS_RF);
  update_cpu_mode();
}

void protected_mode_interrupt(unsigned vector, bool soft, bool push_error, unsigned error_code) {
  qz_cpu_c& c = the_cpu;
  // The whole 8-byte entry must fit: vector 14 needs a limit of at least 119. The error code is
  // the entry's offset with bit 1 set to mark the IDT, here 114.
  if (vector * 8 + 7 > c.IDTR.limit) exception(13, gate_code(vector));
  segment_reg_t gate;
  parse_descriptor(&gate, system_read_dword(c.IDTR.base + vector * 8),
                   system_read_dword(c.IDTR.base + vector * 8 + 4));
  if (!is_valid(gate) || gate.is_segment) exception(13, gate_code(vector));
  switch (gate.desc_type) {
    case DESC_TASK_GATE: case DESC_INT_GATE16: case DESC_TRAP_GATE16: case DESC_INT_GATE32:
    case DESC_TRAP_GATE32:
      break;
    default:
      exception(13, gate_code(vector));
  }
  // Only software interrupts are held to the gate's DPL, which keeps level 3 code from calling
  // handlers meant for other events. Exceptions and hardware events must get through at any CPL.
  if (soft && gate.dpl < CPL()) exception(13, gate_code(vector));
  if (!gate.present) exception(11, gate_code(vector));
  if (gate.desc_type == DESC_TASK_GATE) {
    deliver_through_task_gate(gate, push_error, error_code);
    return;
  }
  uint16_t cs_selector = gate.gate_dest_selector;
  segment_reg_t cs = fetch_gate_code_segment(cs_selector);
  unsigned cs_code = cs_selector & 0xFFFC;
  bool v86 = c.cpu_mode == QZ_MODE_IA32_V8086;
  // Relies on both 32-bit gate types being numbered above the 16-bit ones; the task gate has
  // already been dealt with.
  bool dwords = gate.desc_type >= DESC_INT_GATE32;
  uint32_t offset = gate.gate_dest_offset;
  if (!is_conforming(cs) && cs.dpl < CPL()) {
    // Inner privilege: a stack of level DPL from the TSS.
    uint16_t ss_selector;
    uint32_t esp;
    get_SS_ESP_from_TSS(cs.dpl, &ss_selector, &esp);
    if (v86 && cs.dpl != 0) exception(13, cs_code);
    segment_reg_t ss = check_inner_stack(ss_selector, cs.dpl);
    if (offset > cs.limit_scaled) exception(13, 0);
    // The frame is written through the local ss while the registers still describe the interrupted
    // code, so the pushes save its SS, ESP, CS and EIP, and a fault in them leaves those registers
    // alone.
    new_stack_frame_t frame = {&ss, stack_offset(ss, esp), cs.dpl, dwords};
    // The data segments go first and so lie highest, with ES just above SS. A 32-bit frame with an
    // error code then takes 4 + 5 + 1 = 10 dwords, or 40 bytes.
    if (v86)
      for (unsigned s : {SEG_GS, SEG_FS, SEG_DS, SEG_ES}) frame.push(c.sregs[s].sel_value);
    frame.push(c.sregs[SEG_SS].sel_value);
    frame.push(c.gpr[REG_ESP]);
    frame.push(read_eflags());
    frame.push(c.sregs[SEG_CS].sel_value);
    frame.push(c.gpr[REG_EIP]);
    if (push_error) frame.push(error_code & 0xFFFF);
    uint32_t& esp_reg = c.gpr[REG_ESP];
    // push has already cut frame.off to 16 bits for a 16-bit SS, so it can be combined with the
    // old upper half directly.
    esp_reg = ss.d_b ? frame.off : (esp_reg & 0xFFFF0000u) | frame.off;
    load_cs(&cs, cs_selector, cs.dpl);
    load_ss(&ss, ss_selector, cs.dpl);
    c.gpr[REG_EIP] = offset;
    enter_handler_flags(gate);
    if (v86) {
      // Virtual-8086 selectors are paragraph numbers and mean nothing to a protected-mode handler.
      // They are saved in the frame, so the registers are emptied and the handler has to load its
      // own.
      for (unsigned s : {SEG_ES, SEG_DS, SEG_FS, SEG_GS}) {
        c.sregs[s].sel_value = 0;
        c.sregs[s].valid_bits = 0;
      }
    }
    return;
  }
  // Virtual-8086 code runs at CPL 3, so arriving here means the target is conforming or at level
  // 3, and neither would enter level 0.
  if (v86) exception(13, cs_code);
  if (offset > cs.limit_scaled) exception(13, 0);
  // At the same level each push moves ESP itself; a fault midway is undone through the ESP saved
  // by delivery_preamble.
  if (dwords) {
    push_32(read_eflags());
    push_32(c.sregs[SEG_CS].sel_value);
    push_32(c.gpr[REG_EIP]);
    if (push_error) push_32(error_code & 0xFFFF);
  } else {
    push_16(uint16_t(read_eflags()));
    push_16(c.sregs[SEG_CS].sel_value);
    push_16(uint16_t(c.gpr[REG_EIP]));
    if (push_error) push_16(uint16_t(error_code));
  }
  // A conforming handler keeps the interrupted level, hence CPL() and not cs.dpl.
  load_cs(&cs, cs_selector, CPL());
  c.gpr[REG_EIP] = offset;
  enter_handler_flags(gate);
}

void end_nmi_block() {
  qz_cpu_c& c = the_cpu;
  c.disable_NMI = 0;
  // Events that arrived during the block are only noted as pending, so async_event has to be
  // raised for them to be looked at.
  if (c.pending_NMI || c.pending_SMI || c.pending_INIT) c.async_event = 1;
}

// ------------------------------------------------------------- handlers

// A software interrupt through the vector table or the IDT.
static void software_interrupt(unsigned vector) {
  qz_cpu_c& c = the_cpu;
  delivery_preamble();
  if (c.cpu_mode == QZ_MODE_IA32_REAL)
    real_mode_interrupt(vector);
  else
    protected_mode_interrupt(vector, true, false, 0);
  c.speculative_esp = 0;
}

static void INT_Ib(const decoded_instr_t* i) {
  qz_cpu_c& c = the_cpu;
  unsigned vector = i->imm & 0xFF;
  // Saved ahead of the redirection, so that a fault inside it can be undone too. If it declines
  // the vector, the normal delivery follows.
  save_esp_for_fault();
  if (c.cpu_mode == QZ_MODE_IA32_V8086 && v86_redirect_interrupt(vector)) {
    c.speculative_esp = 0;
    return;
  }
  software_interrupt(vector);
}

static void INT1(const decoded_instr_t*) {
  qz_cpu_c& c = the_cpu;
  delivery_preamble();
  // INT1 is delivered like a hardware event: the external-event bit is set for faults on the way,
  // and soft is false, so the gate's DPL is not checked.
  c.exception_ext = 1;
  if (c.cpu_mode == QZ_MODE_IA32_REAL)
    real_mode_interrupt(1);
  else
    protected_mode_interrupt(1, false, false, 0);
  c.exception_ext = 0;
  c.speculative_esp = 0;
}

static void INT3(const decoded_instr_t*) { software_interrupt(3); }

static void INTO(const decoded_instr_t*) {
  if (get_OF()) software_interrupt(4);
}

// The upper bound's offset wraps at 64 KB with 16-bit addressing, as the
// selector of a far pointer does.
static uint32_t upper_bound_offset(const decoded_instr_t* i, uint32_t ea, uint32_t size) {
  // With 16-bit addressing, ea 0xFFFE and size 2 give offset 0.
  return i->mode_bits & MODE_AS32 ? ea + size : (ea + size) & 0xFFFF;
}

static void BOUND_GwMa(const decoded_instr_t* i) {
  uint32_t ea = i->resolve_ea(i);
  int16_t lower = int16_t(read_virtual_word(i->seg, ea));
  int16_t upper = int16_t(read_virtual_word(i->seg, upper_bound_offset(i, ea, 2)));
  int16_t v = int16_t(get_reg16(i->nnn));
  // The comparison is signed and both bounds are allowed values. Vector 5 is a fault, so the
  // handler sees the address of the BOUND itself.
  if (v < lower || v > upper) exception(5, 0);
}

static void BOUND_GdMa(const decoded_instr_t* i) {
  uint32_t ea = i->resolve_ea(i);
  int32_t lower = int32_t(read_virtual_dword(i->seg, ea));
  int32_t upper = int32_t(read_virtual_dword(i->seg, upper_bound_offset(i, ea, 4)));
  int32_t v = int32_t(the_cpu.gpr[i->nnn]);
  if (v < lower || v > upper) exception(5, 0);
}

// IRET always unblocks NMI; a pending NMI is then looked at again.
static void iret_common() {
  invalidate_access_caches();
  invalidate_fetch_window();
  end_nmi_block();
}

static void IRET16(const decoded_instr_t*) {
  qz_cpu_c& c = the_cpu;
  iret_common();
  if (c.cpu_mode == QZ_MODE_IA32_PROTECTED) {
    iret_protected(16);
    return;
  }
  // The pops below move ESP before the limit check and the load of CS, either of which can fault;
  // the saved value lets exception() undo them.
  save_esp_for_fault();
  if (c.cpu_mode == QZ_MODE_IA32_V8086) {
    iret16_in_v86();
  } else {
    uint16_t ip = pop_16();
    uint16_t cs = pop_16();
    uint16_t flags = pop_16();
    if (ip > c.sregs[SEG_CS].limit_scaled) exception(13, 0);
    load_seg_reg(SEG_CS, cs);
    c.gpr[REG_EIP] = ip;
    // Only a word was popped, so the upper half of EFLAGS is carried over from the current value.
    set_eflags((read_eflags() & ~0x7FD5u) | (flags & 0x7FD5u));
  }
  c.speculative_esp = 0;
}

static void IRET32(const decoded_instr_t*) {
  qz_cpu_c& c = the_cpu;
  iret_common();
  if (c.cpu_mode == QZ_MODE_IA32_PROTECTED) {
    iret_protected(32);
    return;
  }
  save_esp_for_fault();
  if (c.cpu_mode == QZ_MODE_IA32_V8086) {
    iret32_in_v86();
  } else {
    uint32_t eip = pop_32();
    uint16_t cs = uint16_t(pop_32());
    uint32_t flags = pop_32();
    if (eip > c.sregs[SEG_CS].limit_scaled) exception(13, 0);
    load_seg_reg(SEG_CS, cs);
    c.gpr[REG_EIP] = eip;
    // The mask leaves out VM, VIF and VIP, so an image popped in real mode cannot switch to
    // virtual-8086 mode.
    set_eflags_masked(0x257FD5, flags);
  }
  c.speculative_esp = 0;
}

static const handler_registration_t interrupt_handlers[] = {
    {HI_INT_Ib, INT_Ib, 0},         {HI_INT1, INT1, 0},   {HI_INT3, INT3, 0},
    {HI_INTO, INTO, 0},             {HI_BOUND_GwMa, BOUND_GwMa, 0},
    {HI_BOUND_GdMa, BOUND_GdMa, 0}, {HI_IRET16, IRET16, 0}, {HI_IRET32, IRET32, 0},
};
QZ_REGISTER_HANDLERS(interrupt_handlers);
