// Stack instructions: PUSH and POP of registers, memory and immediates,
// PUSHA and POPA, ENTER and LEAVE.
#include "cpu/stack.h"

// ----------------------------------------------------------------- PUSH

// The value is taken before the push: PUSH ESP stores the old ESP, and a
// memory operand based on ESP uses the old ESP.
static void PUSH_Rw(const decoded_instr_t* i) { push_16(get_reg16(i->rm)); }
static void PUSH_Rd(const decoded_instr_t* i) { push_32(the_cpu.gpr[i->rm]); }
static void PUSH_Mw(const decoded_instr_t* i) { push_16(read_virtual_word(i->seg, i->resolve_ea(i))); }
static void PUSH_Md(const decoded_instr_t* i) { push_32(read_virtual_dword(i->seg, i->resolve_ea(i))); }
static void PUSH_Iw(const decoded_instr_t* i) { push_16(uint16_t(i->imm)); }
static void PUSH_Id(const decoded_instr_t* i) { push_32(i->imm); }

// ------------------------------------------------------------------ POP

// The register is written after the stack pointer moved, so POP ESP (POP
// SP) keeps the popped value.
static void POP_Rw(const decoded_instr_t* i) {
  uint16_t v = pop_16();
  set_reg16(i->rm, v);
}
static void POP_Rd(const decoded_instr_t* i) {
  uint32_t v = pop_32();
  the_cpu.gpr[i->rm] = v;
}

// The address is formed with the incremented ESP; a faulting store puts ESP
// back.
static void POP_Mw(const decoded_instr_t* i) {
  save_esp_for_fault();
  uint16_t v = pop_16();
  write_virtual_word(i->seg, i->resolve_ea(i), v);
  the_cpu.speculative_esp = 0;
}
static void POP_Md(const decoded_instr_t* i) {
  save_esp_for_fault();
  uint32_t v = pop_32();
  write_virtual_dword(i->seg, i->resolve_ea(i), v);
  the_cpu.speculative_esp = 0;
}

// ---------------------------------------------------------- PUSHA, POPA

// All eight stores come before ESP moves; the stored ESP is the one of the
// instruction's start.
static void PUSHA16(const decoded_instr_t*) {
  const uint32_t* r = the_cpu.gpr;
  uint32_t m = stack_mask();
  uint32_t t = r[REG_ESP];
  for (unsigned n = 0; n < 8; n++) write_virtual_word(SEG_SS, (t - 2 * (n + 1)) & m, uint16_t(r[n]));
  set_stack_pointer(m, t - 16);
}
static void PUSHA32(const decoded_instr_t*) {
  const uint32_t* r = the_cpu.gpr;
  uint32_t m = stack_mask();
  uint32_t t = r[REG_ESP];
  for (unsigned n = 0; n < 8; n++) write_virtual_dword(SEG_SS, (t - 4 * (n + 1)) & m, r[n]);
  set_stack_pointer(m, t - 32);
}

// All eight reads (the stored ESP too) come before anything is written; the
// stored ESP is dropped.
static void POPA16(const decoded_instr_t*) {
  uint32_t* r = the_cpu.gpr;
  uint32_t m = stack_mask();
  uint32_t t = r[REG_ESP];
  uint16_t v[8];
  for (unsigned n = 0; n < 8; n++) v[7 - n] = read_virtual_word(SEG_SS, (t + 2 * n) & m);
  set_stack_pointer(m, t + 16);
  for (unsigned n = 0; n < 8; n++)
    if (n != REG_ESP) set_reg16(n, v[n]);
}
static void POPA32(const decoded_instr_t*) {
  uint32_t* r = the_cpu.gpr;
  uint32_t m = stack_mask();
  uint32_t t = r[REG_ESP];
  uint32_t v[8];
  for (unsigned n = 0; n < 8; n++) v[7 - n] = read_virtual_dword(SEG_SS, (t + 4 * n) & m);
  set_stack_pointer(m, t + 32);
  for (unsigned n = 0; n < 8; n++)
    if (n != REG_ESP) r[n] = v[n];
}

// --------------------------------------------------------- ENTER, LEAVE

// size = Iw, level = Ib modulo 32 (in disp). Any fault restores ESP; EBP is
// written only at the end. The final probe makes sure the new top of stack
// is writable.
static void ENTER16_IwIb(const decoded_instr_t* i) {
  qz_cpu_c& c = the_cpu;
  uint32_t* r = c.gpr;
  uint32_t m = stack_mask();
  unsigned level = i->disp & 0x1F;
  save_esp_for_fault();
  push_16(uint16_t(r[REG_EBP]));
  uint16_t frame = uint16_t(r[REG_ESP]);
  if (level) {
    uint32_t p = r[REG_EBP] & m;
    for (unsigned n = 1; n < level; n++) {
      p -= 2;
      push_16(read_virtual_word(SEG_SS, p & m));
    }
    push_16(frame);
  }
  set_stack_pointer(m, r[REG_ESP] - (i->imm & 0xFFFF));
  read_rmw_virtual_word(SEG_SS, r[REG_ESP] & m);
  c.speculative_esp = 0;
  set_reg16(REG_EBP, frame);
}
static void ENTER32_IwIb(const decoded_instr_t* i) {
  qz_cpu_c& c = the_cpu;
  uint32_t* r = c.gpr;
  uint32_t m = stack_mask();
  unsigned level = i->disp & 0x1F;
  save_esp_for_fault();
  push_32(r[REG_EBP]);
  uint32_t frame = r[REG_ESP];
  if (level) {
    uint32_t p = r[REG_EBP] & m;
    for (unsigned n = 1; n < level; n++) {
      p -= 4;
      push_32(read_virtual_dword(SEG_SS, p & m));
    }
    push_32(frame);
  }
  set_stack_pointer(m, r[REG_ESP] - (i->imm & 0xFFFF));
  read_rmw_virtual_dword(SEG_SS, r[REG_ESP] & m);
  c.speculative_esp = 0;
  r[REG_EBP] = frame;
}

// The read comes first, so a faulting read changes nothing.
static void LEAVE16(const decoded_instr_t*) {
  uint32_t* r = the_cpu.gpr;
  uint32_t m = stack_mask();
  uint16_t v = read_virtual_word(SEG_SS, r[REG_EBP] & m);
  set_stack_pointer(m, r[REG_EBP] + 2);
  set_reg16(REG_EBP, v);
}
static void LEAVE32(const decoded_instr_t*) {
  uint32_t* r = the_cpu.gpr;
  uint32_t m = stack_mask();
  uint32_t v = read_virtual_dword(SEG_SS, r[REG_EBP] & m);
  set_stack_pointer(m, r[REG_EBP] + 4);
  r[REG_EBP] = v;
}

static const handler_registration_t stack_handlers[] = {
    {HI_PUSH_Rw, PUSH_Rw, 0},
    {HI_PUSH_Rd, PUSH_Rd, 0},
    {HI_PUSH_Mw, PUSH_Mw, 0},
    {HI_PUSH_Md, PUSH_Md, 0},
    {HI_PUSH_Iw, PUSH_Iw, 0},
    {HI_PUSH_Id, PUSH_Id, 0},
    {HI_POP_Rw, POP_Rw, 0},
    {HI_POP_Rd, POP_Rd, 0},
    {HI_POP_Mw, POP_Mw, 0},
    {HI_POP_Md, POP_Md, 0},
    {HI_PUSHA16, PUSHA16, 0},
    {HI_PUSHA32, PUSHA32, 0},
    {HI_POPA16, POPA16, 0},
    {HI_POPA32, POPA32, 0},
    {HI_ENTER16_IwIb, ENTER16_IwIb, 0},
    {HI_ENTER32_IwIb, ENTER32_IwIb, 0},
    {HI_LEAVE16, LEAVE16, 0},
    {HI_LEAVE32, LEAVE32, 0},
};
QZ_REGISTER_HANDLERS(stack_handlers);
