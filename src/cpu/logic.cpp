// Bitwise logic: AND, OR, XOR, TEST and NOT.
#include "cpu/alu_forms.h"
#include "cpu/cpu.h"

namespace {

// Computes the bitwise instructions and sets their flags from the result. logic_op wraps a plain
// function object in the result and flags interface that ALU_HANDLERS is given for OR, AND and
// XOR. TEST and NOT have their own bodies, since the first stores no result and the second sets no
// flags. The handlers reach the decoder's ids through the table at the end.
template <class Fn>
struct logic_op {
  static constexpr bool writes = true;
  template <unsigned w>
  static uint32_t result(uint32_t a, uint32_t b) {
    return Fn()(a, b);
  }
  // The operands go unused because x86 logic flags depend on the result alone: CF and OF become 0
  // whatever the inputs were.
  template <unsigned w>
  static void flags(uint32_t, uint32_t, uint32_t r) {
    set_flags_logic<w>(r);
  }
};

struct and_fn {
  uint32_t operator()(uint32_t a, uint32_t b) const { return a & b; }
};
struct or_fn {
  uint32_t operator()(uint32_t a, uint32_t b) const { return a | b; }
};
struct xor_fn {
  uint32_t operator()(uint32_t a, uint32_t b) const { return a ^ b; }
};

using and_op = logic_op<and_fn>;
using or_op = logic_op<or_fn>;
using xor_op = logic_op<xor_fn>;

ALU_HANDLERS(OR, or_op, mem_rmw)
ALU_HANDLERS(AND, and_op, mem_rmw)
ALU_HANDLERS(XOR, xor_op, mem_rmw)

// TEST: every memory form arrives loaded into REG_TMP.
template <class W, template <class> class A, template <class> class B>
inline void test(const decoded_instr_t* i) {
  set_flags_logic<W::bits>(A<W>(i).get() & B<W>(i).get());
}

void TEST_EbGb(const decoded_instr_t* i) { test<byte_op, reg_e, reg_g>(i); }
void TEST_EwGw(const decoded_instr_t* i) { test<word_op, reg_e, reg_g>(i); }
void TEST_EdGd(const decoded_instr_t* i) { test<dword_op, reg_e, reg_g>(i); }
void TEST_AL_Ib(const decoded_instr_t* i) { test<byte_op, acc, imm_src>(i); }
void TEST_AX_Iw(const decoded_instr_t* i) { test<word_op, acc, imm_src>(i); }
void TEST_EAX_Id(const decoded_instr_t* i) { test<dword_op, acc, imm_src>(i); }
void TEST_EbIb(const decoded_instr_t* i) { test<byte_op, reg_e, imm_src>(i); }
void TEST_EwIw(const decoded_instr_t* i) { test<word_op, reg_e, imm_src>(i); }
void TEST_EdId(const decoded_instr_t* i) { test<dword_op, reg_e, imm_src>(i); }

// NOT changes no flag.
template <class W, template <class> class D>
inline void not_(const decoded_instr_t* i) {
  D<W> d(i);
  // The complement also sets the bits above the width, which set() cuts off: byte 0x0F becomes
  // 0xFFFFFFF0 and is stored as 0xF0. For mem_rmw, get() must run first, as set() has no address
  // and completes the access that get() began.
  d.set(~d.get());
}

void NOT_Rb(const decoded_instr_t* i) { not_<byte_op, reg_e>(i); }
// Memory forms need mem_rmw here: reg_e would leave the result in REG_TMP and never reach memory.
void NOT_Mb(const decoded_instr_t* i) { not_<byte_op, mem_rmw>(i); }
void NOT_Rw(const decoded_instr_t* i) { not_<word_op, reg_e>(i); }
void NOT_Mw(const decoded_instr_t* i) { not_<word_op, mem_rmw>(i); }
void NOT_Rd(const decoded_instr_t* i) { not_<dword_op, reg_e>(i); }
void NOT_Md(const decoded_instr_t* i) { not_<dword_op, mem_rmw>(i); }

const handler_registration_t logic_handlers[] = {
    ALU_REGISTRATIONS(OR),
    ALU_REGISTRATIONS(AND),
    ALU_REGISTRATIONS(XOR),
    {HI_TEST_EbGb, TEST_EbGb, 0},
    {HI_TEST_EwGw, TEST_EwGw, 0},
    {HI_TEST_EdGd, TEST_EdGd, 0},
    {HI_TEST_AL_Ib, TEST_AL_Ib, 0},
    {HI_TEST_AX_Iw, TEST_AX_Iw, 0},
    {HI_TEST_EAX_Id, TEST_EAX_Id, 0},
    {HI_TEST_EbIb, TEST_EbIb, 0},
    {HI_TEST_EwIw, TEST_EwIw, 0},
    {HI_TEST_EdId, TEST_EdId, 0},
    {HI_NOT_Rb, NOT_Rb, 0},
    {HI_NOT_Mb, NOT_Mb, 0},
    {HI_NOT_Rw, NOT_Rw, 0},
    {HI_NOT_Mw, NOT_Mw, 0},
    {HI_NOT_Rd, NOT_Rd, 0},
    {HI_NOT_Md, NOT_Md, 0},
};

}  // namespace

QZ_REGISTER_HANDLERS(logic_handlers);
