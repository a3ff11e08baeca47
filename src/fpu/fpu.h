// The x87 register file of the_cpu (fpu_state) and the routines every x87
// handler shares: register stack and tags, the status and control words,
// the entry checks, the last-instruction pointers, the stack-fault
// responses and the one place where engine flags reach the status word.
// The MMX and FXSAVE code of the SIMD unit use the same register file
// through this header.
//
// The common order of an x87 handler:
//   1. fpu_check_device(): #NM when CR0.EM or CR0.TS is set;
//   2. fpu_check_pending_exception(): #MF, or IRQ 13 with CR0.NE clear;
//   3. memory forms: the effective address into fpu_last_ea, a load reads
//      its operand (a fault here changes nothing of the x87 state);
//   4. fpu_save_last_instruction(i);
//   5. store forms remember swd; then C1 is cleared;
//   6. stack checks: an empty source takes the underflow response, a push
//      onto a full register fpu_stack_overflow(); both end the handler;
//   7. the engine operation on fpu_status_from_cw(cwd);
//   8. fpu_merge_exceptions(): nonzero forbids writing the result;
//   9. the result written with tag TAG_VALID, then the pop or push.
// Handlers only ever test a tag for TAG_EMPTY and write TAG_VALID; the
// exact tags are computed when a state image is stored or loaded.
#pragma once

#include <cstdint>

#include "cpu/cpu.h"
#include "fpu/softfloat80.h"

enum : unsigned { TAG_VALID = 0, TAG_ZERO = 1, TAG_SPECIAL = 2, TAG_EMPTY = 3 };

// Status word bits beyond the six exception flags and the stack fault.
enum : uint16_t {
  FPU_SW_SUMMARY = 0x0080,  // ES
  FPU_SW_C0 = 0x0100,
  FPU_SW_C1 = 0x0200,
  FPU_SW_C2 = 0x0400,
  FPU_SW_TOP = 0x3800,  // never kept in swd: tos holds it
  FPU_SW_C3 = 0x4000,
  FPU_SW_BUSY = 0x8000,  // B, set and cleared with ES
  FPU_SW_CC = FPU_SW_C0 | FPU_SW_C1 | FPU_SW_C2 | FPU_SW_C3,
};

// Control word: the exception masks in the flag positions.
constexpr uint16_t FPU_CW_EXCEPTION_MASKS = 0x3F;

// The control word, status word and tag word that FNINIT leaves.
constexpr uint16_t FPU_INIT_CWD = 0x037F;
constexpr uint16_t FPU_INIT_TWD = 0xFFFF;

inline fpu_state_t& fpu() { return the_cpu.fpu_state; }

// ---- the register stack ------------------------------------------------

// Physical register number of ST(i).
inline unsigned fpu_phys(unsigned i) { return (fpu().tos + i) & 7; }
inline fx80_t& fpu_st(unsigned i) { return fpu().st[fpu_phys(i)]; }
inline unsigned fpu_tag(unsigned phys) { return (fpu().twd >> (2 * phys)) & 3; }
inline void fpu_set_tag(unsigned phys, unsigned tag) {
  fpu().twd = uint16_t((fpu().twd & ~(3u << (2 * phys))) | (tag << (2 * phys)));
}
inline bool fpu_st_empty(unsigned i) { return fpu_tag(fpu_phys(i)) == TAG_EMPTY; }
// The push target, ST(7) before the push, is what a push overwrites.
inline bool fpu_push_target_full() { return !fpu_st_empty(7); }

inline void fpu_write_st(unsigned i, fx80_t v) {
  unsigned p = fpu_phys(i);
  fpu().st[p] = v;
  fpu_set_tag(p, TAG_VALID);
}
inline void fpu_push(fx80_t v) {
  fpu().tos = uint8_t((fpu().tos - 1) & 7);
  fpu_write_st(0, v);
}
// The popped register keeps its data.
inline void fpu_pop() {
  fpu_set_tag(fpu().tos, TAG_EMPTY);
  fpu().tos = uint8_t((fpu().tos + 1) & 7);
}

// ---- status and control words ------------------------------------------

// The status word as every store of it shows it: TOP from tos.
inline uint16_t fpu_status_word() {
  return uint16_t((fpu().swd & ~FPU_SW_TOP) | (fpu().tos << 11));
}
// A loaded status word: tos from its TOP field, the word kept as it is.
inline void fpu_load_status_word(uint16_t sw) {
  fpu().swd = sw;
  fpu().tos = uint8_t((sw >> 11) & 7);
}
// A loaded control word keeps bits 0-5 and 8-12 and reads bit 6 as 1.
inline uint16_t fpu_fix_control_word(uint16_t cw) { return uint16_t((cw & 0x1F3F) | 0x40); }
// ES and B follow the unmasked flags of swd after cwd or swd was loaded.
inline void fpu_update_summary() {
  if (fpu().swd & ~fpu().cwd & FPU_CW_EXCEPTION_MASKS)
    fpu().swd |= FPU_SW_SUMMARY | FPU_SW_BUSY;
  else
    fpu().swd &= uint16_t(~(FPU_SW_SUMMARY | FPU_SW_BUSY));
}

// The engine status of one instruction from a control word.
inline fp_status_t fpu_status_from_cw(uint16_t cw) {
  // Precision control 0: 24 bits, 2: 53 bits, 1 (reserved) and 3: 64 bits.
  static constexpr uint8_t precision[4] = {32, 80, 64, 80};
  fp_status_t s;
  s.rounding_precision = precision[(cw >> 8) & 3];
  s.rounding_mode = (cw >> 10) & 3;
  s.exception_flags = 0;
  s.exception_masks = cw & FPU_CW_EXCEPTION_MASKS;
  s.nan_mode = NAN_MODE_FIRST_OPERAND;
  s.flush_to_zero = 0;
  return s;
}

// The FNINIT values (the registers keep their contents).
void fpu_init_state();

// ---- tags of state images ------------------------------------------------

// TAG_ZERO, TAG_SPECIAL or TAG_VALID from a register's contents.
unsigned fpu_compute_tag(fx80_t v);
// twd with the exact tag of every register not tagged empty; stored back.
uint16_t fpu_exact_tag_word();
// One bit per physical register, set when it is not empty (FXSAVE).
uint8_t fpu_abridged_tag_word();
// twd rebuilt from an abridged tag word and the registers' contents.
void fpu_load_abridged_tag_word(uint8_t abridged);
// MMX instructions: every register valid, TOP 0.
inline void fpu_enter_mmx_state() {
  fpu().twd = 0;
  fpu().tos = 0;
}

// ---- the entry checks and the common steps -------------------------------

// #NM when CR0.EM or CR0.TS is set.
inline void fpu_check_device() {
  if (the_cpu.CR0 & 0xC) exception(7, 0);
}

[[gnu::cold]] void fpu_raise_pending_exception();
// At a waiting instruction with ES set: #MF when CR0.NE is set, else IRQ 13
// is raised and the instruction goes on.
inline void fpu_check_pending_exception() {
  if (fpu().swd & FPU_SW_SUMMARY) fpu_raise_pending_exception();
}

// foo, fip and fcs.
inline void fpu_save_last_opcode(const decoded_instr_t* i) {
  fpu_state_t& f = fpu();
  f.foo = uint16_t(((unsigned(i->opcode_byte) << 8) | i->modrm) & 0x7FF);
  f.fip = the_cpu.prev_eip;
  f.fcs = the_cpu.sregs[SEG_CS].sel_value;
}

// The same and, for a memory form, fds and fdp (from fpu_last_ea).
inline void fpu_save_last_instruction(const decoded_instr_t* i) {
  fpu_state_t& f = fpu();
  fpu_save_last_opcode(i);
  if (!(i->mode_bits & MODE_REG_FORM)) {
    f.fds = the_cpu.sregs[i->seg].sel_value;
    f.fdp = the_cpu.fpu_last_ea;
  }
}

// Steps 1, 2 and 4, and the clearing of C1, of a register-form handler.
inline void fpu_begin(const decoded_instr_t* i) {
  fpu_check_device();
  fpu_check_pending_exception();
  fpu_save_last_instruction(i);
  fpu().swd &= uint16_t(~FPU_SW_C1);
}

// Steps 1 to 3 of a memory form: the effective address, also in
// fpu_last_ea.
inline uint32_t fpu_begin_memory(const decoded_instr_t* i) {
  fpu_check_device();
  fpu_check_pending_exception();
  uint32_t ea = i->resolve_ea(i);
  the_cpu.fpu_last_ea = ea;
  return ea;
}

// fpu_merge_exceptions past its common cases.
unsigned fpu_merge_exceptions_slow(uint32_t flags, bool store);
// Merges an instruction's engine flags into swd; the result is the set of
// unmasked exceptions that forbid writing the result (0: write it). A store
// form (to memory) is also forbidden by an unmasked overflow or underflow.
inline unsigned fpu_merge_exceptions(uint32_t flags, bool store) {
  // Nothing raised, or a masked precision exception (C1 from the rounding).
  if (!(flags & ~uint32_t(FP_EX_INEXACT | FP_FLAG_ROUNDED_UP))) {
    if (!flags) return 0;
    if (fpu().cwd & FP_EX_INEXACT) {
      fpu().swd = uint16_t((fpu().swd & ~FPU_SW_C1) | flags);
      return 0;
    }
  }
  return fpu_merge_exceptions_slow(flags, store);
}

// A push onto a full register: the masked response pushes the default NaN.
unsigned fpu_stack_overflow();
// An empty source: the masked response writes the default NaN into ST(i)
// and pops when asked.
unsigned fpu_stack_underflow(unsigned i, bool pop);
// The underflow response of a handler that writes ST0 in place.
void fpu_underflow_st0();
// The stack faults of an instruction that replaces ST0 and pushes a second
// value (FXTRACT, FPTAN, FSINCOS): an empty ST0 or a full push target; the
// masked response writes the default NaN into both, even over a valid ST0.
// True when the instruction ends here.
bool fpu_two_result_stack_fault();

// The flags of a compare result through set_lazy_flags: ZF, PF and CF as
// the relation says, OF, SF and AF cleared (FCOMI, and the SSE compares).
void write_eflags(fp_relation relation);
