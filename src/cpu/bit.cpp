// Bit instructions: BT, BTS, BTR, BTC, BSF, BSR, POPCNT and SETcc.
#include <bit>

#include "cpu/cpu.h"
#include "cpu/operands.h"

namespace {

// ------------------------------------------------------ BT BTS BTR BTC

struct bt_op {
  // With writes false, bit_mem takes the plain read path, so BT works on memory that may not be
  // written.
  static constexpr bool writes = false;
  static uint32_t apply(uint32_t x, uint32_t) { return x; }
};
struct bts_op {
  static constexpr bool writes = true;
  static uint32_t apply(uint32_t x, uint32_t m) { return x | m; }
};
struct btr_op {
  static constexpr bool writes = true;
  static uint32_t apply(uint32_t x, uint32_t m) { return x & ~m; }
};
struct btc_op {
  static constexpr bool writes = true;
  static uint32_t apply(uint32_t x, uint32_t m) { return x ^ m; }
};

// CF = the old bit; OF and every other flag keep their values.
inline void set_flags_bit(uint32_t x, uint32_t m) { set_flags_cf_of((x & m) != 0, get_OF()); }

// k is the bit offset; only its low bits count for a register.
template <class W, class Op>
inline void bit_reg(const decoded_instr_t* i, uint32_t k) {
  // x is the value before the change, and CF is later taken from it. The mask reduces the offset
  // modulo the width: bit 35 of a dword register is bit 3.
  uint32_t x = W::reg(i->rm), m = 1u << (k & (W::bits - 1));
  if constexpr (Op::writes) W::set_reg(i->rm, Op::apply(x, m));
  set_flags_bit(x, m);
}

// The operand is written back even when the bit already had its value.
template <class W, class Op>
inline void bit_mem(const decoded_instr_t* i, uint32_t ea, uint32_t k) {
  // k picks a bit within the operand at ea. Register offsets that reach further have already moved
  // ea in bit_string_ea; for immediate offsets the higher bits are simply ignored.
  uint32_t x, m = 1u << (k & (W::bits - 1));
  if constexpr (Op::writes) {
    // The write below names no address and completes this access, so the two must stay paired. CF
    // is set after both, so a faulting access leaves it alone.
    x = W::read_rmw(i->seg, ea);
    W::write_rmw(Op::apply(x, m));
  } else {
    x = W::read(i->seg, ea);
  }
  set_flags_bit(x, m);
}

// A register bit offset into memory is signed and selects the word or dword
// that holds the bit, below the operand address when negative.
template <class W>
inline uint32_t bit_string_ea(const decoded_instr_t* i) {
  // log2 of the operand width, turning a bit offset into a count of words or dwords.
  constexpr unsigned shift = W::bits == 16 ? 4 : 5;
  int32_t k = int32_t(lf_sign_extend<W::bits>(the_cpu.gpr[i->nnn]));
  // The arithmetic shift rounds down, which matches the masking in bit_mem: for a dword, k = -1
  // gives -1, so ea moves back 4 bytes and bit 31 is used. Division would give 0 and select the
  // wrong dword. k = 35 moves 4 bytes forward to bit 3.
  uint32_t ea = i->resolve_ea(i) + uint32_t(k >> shift) * (W::bits / 8);
  // The displacement can carry the address out of 64 KB, so 16-bit addressing wraps it again after
  // the addition.
  return (i->mode_bits & MODE_AS32) ? ea : ea & 0xFFFF;
}

// Generates eight handlers per operation. Register-offset memory forms go through bit_string_ea,
// while immediate forms use the plain operand address, since an immediate offset stays inside the
// operand.
#define BIT_TEST_HANDLERS(NAME, OP)                                                               \
  void NAME##_RwGw(const decoded_instr_t* i) { bit_reg<word_op, OP>(i, the_cpu.gpr[i->nnn]); }   \
  void NAME##_MwGw(const decoded_instr_t* i) {                                                  \
    bit_mem<word_op, OP>(i, bit_string_ea<word_op>(i), the_cpu.gpr[i->nnn]);                    \
  }                                                                                               \
  void NAME##_RdGd(const decoded_instr_t* i) { bit_reg<dword_op, OP>(i, the_cpu.gpr[i->nnn]); }  \
  void NAME##_MdGd(const decoded_instr_t* i) {                                                  \
    bit_mem<dword_op, OP>(i, bit_string_ea<dword_op>(i), the_cpu.gpr[i->nnn]);                  \
  }                                                                                               \
  void NAME##_RwIb(const decoded_instr_t* i) { bit_reg<word_op, OP>(i, i->imm); }                \
  void NAME##_MwIb(const decoded_instr_t* i) { bit_mem<word_op, OP>(i, i->resolve_ea(i), i->imm); } \
  void NAME##_RdIb(const decoded_instr_t* i) { bit_reg<dword_op, OP>(i, i->imm); }               \
  void NAME##_MdIb(const decoded_instr_t* i) { bit_mem<dword_op, OP>(i, i->resolve_ea(i), i->imm); }

// Lists the same eight forms as BIT_TEST_HANDLERS; a form added to one macro needs its counterpart
// in the other.
#define BIT_TEST_REGISTRATIONS(NAME)                                                           \
  {HI_##NAME##_RwGw, NAME##_RwGw, 0}, {HI_##NAME##_MwGw, NAME##_MwGw, 0},                      \
      {HI_##NAME##_RdGd, NAME##_RdGd, 0}, {HI_##NAME##_MdGd, NAME##_MdGd, 0},                  \
      {HI_##NAME##_RwIb, NAME##_RwIb, 0}, {HI_##NAME##_MwIb, NAME##_MwIb, 0},                  \
      {HI_##NAME##_RdIb, NAME##_RdIb, 0}, {HI_##NAME##_MdIb, NAME##_MdIb, 0}

BIT_TEST_HANDLERS(BT, bt_op)
BIT_TEST_HANDLERS(BTS, bts_op)
BIT_TEST_HANDLERS(BTR, btr_op)
BIT_TEST_HANDLERS(BTC, btc_op)

// ---------------------------------------------------- BSF BSR POPCNT
// The source is a register or the loaded REG_TMP.

// A found index: ZF, CF, OF, AF and SF 0, PF from the index.
template <class W>
inline void set_found_index(const decoded_instr_t* i, uint32_t index) {
  reg_g<W>(i).set(index);
  // Bit 8 keeps the value nonzero, so ZF stays clear even for index 0, and PF is unaffected
  // because it looks at the low byte. Width 32 keeps SF clear.
  set_flags_logic<32>(index | 0x100);
}

// A zero source sets ZF and leaves the destination and the other flags.
template <class W>
inline void bsf(const decoded_instr_t* i) {
  uint32_t s = W::reg(i->rm);
  if (s == 0)
    set_flags_zf(true);
  else
    set_found_index<W>(i, uint32_t(std::countr_zero(s)));
}

template <class W>
inline void bsr(const decoded_instr_t* i) {
  // The scan counts from bit 31 for words too, which relies on the word being zero-extended:
  // 0x0010 has 27 leading zeros, giving index 4.
  uint32_t s = W::reg(i->rm);
  if (s == 0)
    set_flags_zf(true);
  else
    set_found_index<W>(i, 31u - uint32_t(std::countl_zero(s)));
}

template <class W>
inline void popcnt(const decoded_instr_t* i) {
  uint32_t n = uint32_t(std::popcount(W::reg(i->rm)));
  // Replaces the whole set of arithmetic flags, unlike BSF and BSR, which touch just ZF when the
  // source is zero.
  set_lazy_flags(n == 0 ? EFLAGS_ZF : 0);
  reg_g<W>(i).set(n);
}

void BSF_GwEw(const decoded_instr_t* i) { bsf<word_op>(i); }
void BSF_GdEd(const decoded_instr_t* i) { bsf<dword_op>(i); }
void BSR_GwEw(const decoded_instr_t* i) { bsr<word_op>(i); }
void BSR_GdEd(const decoded_instr_t* i) { bsr<dword_op>(i); }
void POPCNT_GwEw(const decoded_instr_t* i) { popcnt<word_op>(i); }
void POPCNT_GdEd(const decoded_instr_t* i) { popcnt<dword_op>(i); }

// ------------------------------------------------------------------ SETcc
// The memory forms write the byte without reading it.

#define SETCC_HANDLERS(CC, c)                                                              \
  void SET##CC##_Rb(const decoded_instr_t* i) { set_reg8(i->rm, condition(c)); }           \
  void SET##CC##_Mb(const decoded_instr_t* i) {                                            \
    write_virtual_byte(i->seg, i->resolve_ea(i), condition(c));                            \
  }

// The number is the x86 condition code. Codes come in pairs, the odd one being the negation of the
// even one before it.
SETCC_HANDLERS(O, 0x0)
SETCC_HANDLERS(NO, 0x1)
SETCC_HANDLERS(B, 0x2)
SETCC_HANDLERS(NB, 0x3)
SETCC_HANDLERS(Z, 0x4)
SETCC_HANDLERS(NZ, 0x5)
SETCC_HANDLERS(BE, 0x6)
SETCC_HANDLERS(NBE, 0x7)
SETCC_HANDLERS(S, 0x8)
SETCC_HANDLERS(NS, 0x9)
SETCC_HANDLERS(P, 0xA)
SETCC_HANDLERS(NP, 0xB)
SETCC_HANDLERS(L, 0xC)
SETCC_HANDLERS(NL, 0xD)
SETCC_HANDLERS(LE, 0xE)
SETCC_HANDLERS(NLE, 0xF)

#define SETCC_REGISTRATIONS(CC) {HI_SET##CC##_Rb, SET##CC##_Rb, 0}, {HI_SET##CC##_Mb, SET##CC##_Mb, 0}

const handler_registration_t bit_handlers[] = {
    BIT_TEST_REGISTRATIONS(BT),
    BIT_TEST_REGISTRATIONS(BTS),
    BIT_TEST_REGISTRATIONS(BTR),
    BIT_TEST_REGISTRATIONS(BTC),
    {HI_BSF_GwEw, BSF_GwEw, 0},
    {HI_BSF_GdEd, BSF_GdEd, 0},
    {HI_BSR_GwEw, BSR_GwEw, 0},
    {HI_BSR_GdEd, BSR_GdEd, 0},
    {HI_POPCNT_GwEw, POPCNT_GwEw, ISA_SSE4_2},
    {HI_POPCNT_GdEd, POPCNT_GdEd, ISA_SSE4_2},
    SETCC_REGISTRATIONS(O),
    SETCC_REGISTRATIONS(NO),
    SETCC_REGISTRATIONS(B),
    SETCC_REGISTRATIONS(NB),
    SETCC_REGISTRATIONS(Z),
    SETCC_REGISTRATIONS(NZ),
    SETCC_REGISTRATIONS(BE),
    SETCC_REGISTRATIONS(NBE),
    SETCC_REGISTRATIONS(S),
    SETCC_REGISTRATIONS(NS),
    SETCC_REGISTRATIONS(P),
    SETCC_REGISTRATIONS(NP),
    SETCC_REGISTRATIONS(L),
    SETCC_REGISTRATIONS(NL),
    SETCC_REGISTRATIONS(LE),
    SETCC_REGISTRATIONS(NLE),
};

}  // namespace

QZ_REGISTER_HANDLERS(bit_handlers);
