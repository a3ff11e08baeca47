// Branches: Jcc, JMP, CALL and RET near, LOOP and JCXZ, and the far JMP,
// CALL and RET handlers, which do real and virtual-8086 mode themselves.
#include "cpu/far_xfer.h"
#include "cpu/stack.h"

// Every new EIP is checked against the CS limit before it is stored; the
// fault restarts the branch itself.
static inline void branch_near(uint32_t target) {
  if (target > the_cpu.sregs[SEG_CS].limit_scaled) exception(13, 0);
  the_cpu.gpr[REG_EIP] = target;
}

// With a 16-bit operand size the target wraps at 64 KB.
static inline uint32_t target16(const decoded_instr_t* i) { return uint16_t(the_cpu.gpr[REG_EIP] + i->imm); }
static inline uint32_t target32(const decoded_instr_t* i) { return the_cpu.gpr[REG_EIP] + i->imm; }

// ------------------------------------------------------------------ Jcc

// Jcc entries do not end the trace: a taken one leaves it here.
template <unsigned c>
static void Jcc_Jw(const decoded_instr_t* i) {
  if (!condition(c)) return;
  branch_near(target16(i));
  the_cpu.async_event |= ASYNC_LEAVE_TRACE;
}
template <unsigned c>
static void Jcc_Jd(const decoded_instr_t* i) {
  if (!condition(c)) return;
  branch_near(target32(i));
  the_cpu.async_event |= ASYNC_LEAVE_TRACE;
}

// The entries of the handlers below end their trace, so a taken branch
// needs nothing more to leave it.

// ------------------------------------------------------------------ JMP

static void JMP_Jw(const decoded_instr_t* i) { branch_near(target16(i)); }
static void JMP_Jd(const decoded_instr_t* i) { branch_near(target32(i)); }
static void JMP_Ew(const decoded_instr_t* i) { branch_near(get_reg16(i->rm)); }
static void JMP_Ed(const decoded_instr_t* i) { branch_near(the_cpu.gpr[i->rm]); }

// ----------------------------------------------------------------- CALL

// The return address is pushed before the limit check, which then puts ESP
// back if it fails.
static void CALL_Jw(const decoded_instr_t* i) {
  save_esp_for_fault();
  push_16(uint16_t(the_cpu.gpr[REG_EIP]));
  branch_near(target16(i));
  the_cpu.speculative_esp = 0;
}
static void CALL_Jd(const decoded_instr_t* i) {
  save_esp_for_fault();
  push_32(the_cpu.gpr[REG_EIP]);
  branch_near(target32(i));
  the_cpu.speculative_esp = 0;
}
// The target is read before ESP changes (CALL SP, CALL [ESP]).
static void CALL_Ew(const decoded_instr_t* i) {
  uint32_t target = get_reg16(i->rm);
  save_esp_for_fault();
  push_16(uint16_t(the_cpu.gpr[REG_EIP]));
  branch_near(target);
  the_cpu.speculative_esp = 0;
}
static void CALL_Ed(const decoded_instr_t* i) {
  uint32_t target = the_cpu.gpr[i->rm];
  save_esp_for_fault();
  push_32(the_cpu.gpr[REG_EIP]);
  branch_near(target);
  the_cpu.speculative_esp = 0;
}

// ------------------------------------------------------------------ RET

// Releases imm more bytes: ESP, or SP alone on a 16-bit stack.
static inline void release_stack(uint32_t bytes) {
  set_stack_pointer(stack_mask(), the_cpu.gpr[REG_ESP] + bytes);
}

static void RET16(const decoded_instr_t*) {
  save_esp_for_fault();
  branch_near(pop_16());
  the_cpu.speculative_esp = 0;
}
static void RET32(const decoded_instr_t*) {
  save_esp_for_fault();
  branch_near(pop_32());
  the_cpu.speculative_esp = 0;
}
static void RET16_Iw(const decoded_instr_t* i) {
  save_esp_for_fault();
  branch_near(pop_16());
  release_stack(i->imm & 0xFFFF);
  the_cpu.speculative_esp = 0;
}
static void RET32_Iw(const decoded_instr_t* i) {
  save_esp_for_fault();
  branch_near(pop_32());
  release_stack(i->imm & 0xFFFF);
  the_cpu.speculative_esp = 0;
}

// ---------------------------------------------------------- LOOP, JCXZ

// The address size chooses CX or ECX, the operand size the target's width.
// A taken branch that faults leaves the counter unchanged.
template <bool o32>
static inline uint32_t loop_target(const decoded_instr_t* i) {
  return o32 ? target32(i) : target16(i);
}

// cond: 0 LOOP, 1 LOOPE (ZF = 1), 2 LOOPNE (ZF = 0).
template <bool o32, unsigned cond>
static void LOOP_Jb(const decoded_instr_t* i) {
  uint32_t& ecx = the_cpu.gpr[REG_ECX];
  uint32_t n = (i->mode_bits & MODE_AS32) ? ecx - 1 : uint16_t(ecx - 1);
  bool taken = n != 0;
  if constexpr (cond == 1) taken = taken && get_ZF();
  if constexpr (cond == 2) taken = taken && !get_ZF();
  if (taken) branch_near(loop_target<o32>(i));
  if (i->mode_bits & MODE_AS32)
    ecx = n;
  else
    set_reg16(REG_ECX, uint16_t(n));
}

template <bool o32>
static void JCXZ_Jb(const decoded_instr_t* i) {
  uint32_t ecx = the_cpu.gpr[REG_ECX];
  if ((i->mode_bits & MODE_AS32) ? ecx == 0 : uint16_t(ecx) == 0) branch_near(loop_target<o32>(i));
}

// ------------------------------------------------------------- far JMP

// A far transfer starts with an empty fetch window and empty access caches.
static inline void far_opening() {
  the_cpu.eip_window_size = 0;
  invalidate_access_caches();
}

// Real and virtual-8086 mode: the offset is checked against the current CS.
static void branch_far_real(uint16_t selector, uint32_t offset) {
  if (offset > the_cpu.sregs[SEG_CS].limit_scaled) exception(13, 0);
  load_seg_reg(SEG_CS, selector);
  the_cpu.gpr[REG_EIP] = offset;
}

static void jump_far(uint16_t selector, uint32_t offset) {
  if (protected_mode())
    jump_protected(selector, offset);
  else
    branch_far_real(selector, offset);
}

// EA serves both operand sizes; the selector follows the offset in disp.
static void JMPF_Ap(const decoded_instr_t* i) {
  far_opening();
  uint32_t offset = (i->mode_bits & MODE_OS32) ? i->imm : (i->imm & 0xFFFF);
  jump_far(uint16_t(i->disp), offset);
}
static void JMPF16_Mp(const decoded_instr_t* i) {
  far_opening();
  far_pointer_t p = read_far_pointer(i->seg, i->resolve_ea(i), false, i->mode_bits & MODE_AS32);
  jump_far(p.selector, p.offset);
}
static void JMPF32_Mp(const decoded_instr_t* i) {
  far_opening();
  far_pointer_t p = read_far_pointer(i->seg, i->resolve_ea(i), true, i->mode_bits & MODE_AS32);
  jump_far(p.selector, p.offset);
}

// ------------------------------------------------------------ far CALL

// The 16-bit form pushes both words before the limit check.
static void call_far16(uint16_t selector, uint32_t offset) {
  qz_cpu_c& c = the_cpu;
  save_esp_for_fault();
  if (protected_mode()) {
    call_protected(16, selector, offset);
  } else {
    push_16(c.sregs[SEG_CS].sel_value);
    push_16(uint16_t(c.gpr[REG_EIP]));
    branch_far_real(selector, offset);
  }
  c.speculative_esp = 0;
}

// The 32-bit form checks the limit first and pushes CS zero-extended into a
// four-byte slot.
static void call_far32(uint16_t selector, uint32_t offset) {
  qz_cpu_c& c = the_cpu;
  save_esp_for_fault();
  if (protected_mode()) {
    call_protected(32, selector, offset);
  } else {
    if (offset > c.sregs[SEG_CS].limit_scaled) exception(13, 0);
    push_32(c.sregs[SEG_CS].sel_value);
    push_32(c.gpr[REG_EIP]);
    load_seg_reg(SEG_CS, selector);
    c.gpr[REG_EIP] = offset;
  }
  c.speculative_esp = 0;
}

static void CALLF16_Ap(const decoded_instr_t* i) {
  far_opening();
  call_far16(uint16_t(i->disp), i->imm & 0xFFFF);
}
static void CALLF32_Ap(const decoded_instr_t* i) {
  far_opening();
  call_far32(uint16_t(i->disp), i->imm);
}
static void CALLF16_Mp(const decoded_instr_t* i) {
  far_opening();
  far_pointer_t p = read_far_pointer(i->seg, i->resolve_ea(i), false, i->mode_bits & MODE_AS32);
  call_far16(p.selector, p.offset);
}
static void CALLF32_Mp(const decoded_instr_t* i) {
  far_opening();
  far_pointer_t p = read_far_pointer(i->seg, i->resolve_ea(i), true, i->mode_bits & MODE_AS32);
  call_far32(p.selector, p.offset);
}

// ------------------------------------------------------------- far RET

static void return_far16(uint16_t bytes) {
  qz_cpu_c& c = the_cpu;
  far_opening();
  save_esp_for_fault();
  if (protected_mode()) {
    return_protected(16, bytes);
  } else {
    uint16_t offset = pop_16();
    uint16_t selector = pop_16();
    branch_far_real(selector, offset);
    release_stack(bytes);
  }
  c.speculative_esp = 0;
}

// The selector is the low word of the second dword.
static void return_far32(uint16_t bytes) {
  qz_cpu_c& c = the_cpu;
  far_opening();
  save_esp_for_fault();
  if (protected_mode()) {
    return_protected(32, bytes);
  } else {
    uint32_t offset = pop_32();
    uint16_t selector = uint16_t(pop_32());
    branch_far_real(selector, offset);
    release_stack(bytes);
  }
  c.speculative_esp = 0;
}

static void RETF16(const decoded_instr_t*) { return_far16(0); }
static void RETF32(const decoded_instr_t*) { return_far32(0); }
static void RETF16_Iw(const decoded_instr_t* i) { return_far16(uint16_t(i->imm)); }
static void RETF32_Iw(const decoded_instr_t* i) { return_far32(uint16_t(i->imm)); }

#define JCC(c, cc) {HI_J##cc##_Jw, Jcc_Jw<c>, 0}, {HI_J##cc##_Jd, Jcc_Jd<c>, 0}
static const handler_registration_t ctrl_xfer_handlers[] = {
    JCC(0, O),
    JCC(1, NO),
    JCC(2, B),
    JCC(3, NB),
    JCC(4, Z),
    JCC(5, NZ),
    JCC(6, BE),
    JCC(7, NBE),
    JCC(8, S),
    JCC(9, NS),
    JCC(10, P),
    JCC(11, NP),
    JCC(12, L),
    JCC(13, NL),
    JCC(14, LE),
    JCC(15, NLE),
    {HI_JMP_Jw, JMP_Jw, 0},
    {HI_JMP_Jd, JMP_Jd, 0},
    {HI_JMP_Ew, JMP_Ew, 0},
    {HI_JMP_Ed, JMP_Ed, 0},
    {HI_CALL_Jw, CALL_Jw, 0},
    {HI_CALL_Jd, CALL_Jd, 0},
    {HI_CALL_Ew, CALL_Ew, 0},
    {HI_CALL_Ed, CALL_Ed, 0},
    {HI_RET16, RET16, 0},
    {HI_RET32, RET32, 0},
    {HI_RET16_Iw, RET16_Iw, 0},
    {HI_RET32_Iw, RET32_Iw, 0},
    {HI_LOOP16_Jb, LOOP_Jb<false, 0>, 0},
    {HI_LOOP32_Jb, LOOP_Jb<true, 0>, 0},
    {HI_LOOPE16_Jb, LOOP_Jb<false, 1>, 0},
    {HI_LOOPE32_Jb, LOOP_Jb<true, 1>, 0},
    {HI_LOOPNE16_Jb, LOOP_Jb<false, 2>, 0},
    {HI_LOOPNE32_Jb, LOOP_Jb<true, 2>, 0},
    {HI_JCXZ16_Jb, JCXZ_Jb<false>, 0},
    {HI_JCXZ32_Jb, JCXZ_Jb<true>, 0},
    {HI_JMPF_Ap, JMPF_Ap, 0},
    {HI_JMPF16_Mp, JMPF16_Mp, 0},
    {HI_JMPF32_Mp, JMPF32_Mp, 0},
    {HI_CALLF16_Ap, CALLF16_Ap, 0},
    {HI_CALLF32_Ap, CALLF32_Ap, 0},
    {HI_CALLF16_Mp, CALLF16_Mp, 0},
    {HI_CALLF32_Mp, CALLF32_Mp, 0},
    {HI_RETF16, RETF16, 0},
    {HI_RETF32, RETF32, 0},
    {HI_RETF16_Iw, RETF16_Iw, 0},
    {HI_RETF32_Iw, RETF32_Iw, 0},
};
#undef JCC
QZ_REGISTER_HANDLERS(ctrl_xfer_handlers);
