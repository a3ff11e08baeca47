// Shifts and rotates: ROL, ROR, RCL, RCR, SHL (SAL), SHR, SAR, SHLD, SHRD.
// A count of 0 (after masking to five bits) changes nothing, flags
// included; a memory operand is still read first, so it still faults.
#include "cpu/cpu.h"
#include "cpu/operands.h"

namespace {

// CL for D2 and D3; the decoder sets imm to 1 for D0 and D1.
inline unsigned shift_count(const decoded_instr_t* i) {
  return ((i->opcode_byte & 0xFE) == 0xD2 ? the_cpu.gpr[REG_ECX] : i->imm) & 0x1F;
}

// CL for A5 and AD, the immediate for A4 and AC.
inline unsigned double_shift_count(const decoded_instr_t* i) {
  return ((i->opcode_byte & 1) ? the_cpu.gpr[REG_ECX] : i->imm) & 0x1F;
}

inline uint32_t bit(uint32_t x, unsigned b) { return (x >> b) & 1; }

// OF of a result whose top two bits decide it (SHR, ROR, RCR, SHRD).
template <unsigned w>
inline uint32_t top_two_differ(uint32_t r) {
  return bit(r, w - 1) ^ bit(r, w - 2);
}

// ------------------------------------------------------ SHL SHR SAR
// Byte and word counts can reach past the width: the 64-bit shift and the
// sign-extended value give the defined results there without a test.

template <class W, template <class> class D>
inline void shl(const decoded_instr_t* i) {
  constexpr unsigned w = W::bits;
  D<W> d(i);
  uint32_t x = d.get();
  unsigned n = shift_count(i);
  if (n == 0) return;
  uint64_t t = uint64_t(x) << n;
  uint32_t r = uint32_t(t), cf = uint32_t(t >> w) & 1;
  d.set(r);
  set_flags_shift<w>(r, cf, cf ^ bit(r, w - 1));
}

template <class W, template <class> class D>
inline void shr(const decoded_instr_t* i) {
  constexpr unsigned w = W::bits;
  D<W> d(i);
  uint32_t x = d.get();
  unsigned n = shift_count(i);
  if (n == 0) return;
  uint32_t r = x >> n;
  d.set(r);
  set_flags_shift<w>(r, bit(x, n - 1), top_two_differ<w>(r));
}

template <class W, template <class> class D>
inline void sar(const decoded_instr_t* i) {
  constexpr unsigned w = W::bits;
  D<W> d(i);
  int32_t x = int32_t(lf_sign_extend<w>(d.get()));
  unsigned n = shift_count(i);
  if (n == 0) return;
  uint32_t r = uint32_t(x >> n);
  d.set(r);
  set_flags_shift<w>(r, uint32_t(x >> (n - 1)) & 1, 0);
}

// ------------------------------------------------------ ROL ROR RCL RCR
// Rotates change only CF and OF.

// Bytes and words rotate by the count modulo the width; a multiple of the
// width leaves the operand unwritten but still sets CF and OF from it.
template <bool left, class W, template <class> class D>
inline void rotate(const decoded_instr_t* i) {
  constexpr unsigned w = W::bits;
  D<W> d(i);
  uint32_t r = d.get();
  unsigned n = shift_count(i);
  if (n == 0) return;
  unsigned m = n & (w - 1);
  if (m != 0) {
    r = left ? (r << m) | (r >> (w - m)) : (r >> m) | (r << (w - m));
    d.set(r);
  }
  if constexpr (left)
    set_flags_cf_of(r & 1, (r & 1) ^ bit(r, w - 1));
  else
    set_flags_cf_of(bit(r, w - 1), top_two_differ<w>(r));
}

// RCL and RCR rotate the w + 1 bits CF:x, so bytes and words by the count
// modulo 9 and 17; a multiple changes nothing.
template <bool left, class W, template <class> class D>
inline void rotate_through_carry(const decoded_instr_t* i) {
  constexpr unsigned w = W::bits;
  D<W> d(i);
  uint32_t x = d.get();
  unsigned n = shift_count(i), m = w == 32 ? n : n % (w + 1);
  if (m == 0) return;
  uint64_t v = (uint64_t(get_CF()) << w) | x;
  uint64_t t = left ? (v << m) | (v >> (w + 1 - m)) : (v >> m) | (v << (w + 1 - m));
  uint32_t r = uint32_t(t), cf = uint32_t(t >> w) & 1;
  d.set(r);
  set_flags_cf_of(cf, left ? cf ^ bit(r, w - 1) : top_two_differ<w>(r));
}

template <class W, template <class> class D>
inline void rol(const decoded_instr_t* i) {
  rotate<true, W, D>(i);
}
template <class W, template <class> class D>
inline void ror(const decoded_instr_t* i) {
  rotate<false, W, D>(i);
}
template <class W, template <class> class D>
inline void rcl(const decoded_instr_t* i) {
  rotate_through_carry<true, W, D>(i);
}
template <class W, template <class> class D>
inline void rcr(const decoded_instr_t* i) {
  rotate_through_carry<false, W, D>(i);
}

#define SHIFT_HANDLERS(NAME, fn)                                                   \
  void NAME##_Rb(const decoded_instr_t* i) { fn<byte_op, reg_e>(i); }              \
  void NAME##_Mb(const decoded_instr_t* i) { fn<byte_op, mem_rmw>(i); }            \
  void NAME##_Rw(const decoded_instr_t* i) { fn<word_op, reg_e>(i); }              \
  void NAME##_Mw(const decoded_instr_t* i) { fn<word_op, mem_rmw>(i); }            \
  void NAME##_Rd(const decoded_instr_t* i) { fn<dword_op, reg_e>(i); }             \
  void NAME##_Md(const decoded_instr_t* i) { fn<dword_op, mem_rmw>(i); }

#define SHIFT_REGISTRATIONS(NAME)                                                         \
  {HI_##NAME##_Rb, NAME##_Rb, 0}, {HI_##NAME##_Mb, NAME##_Mb, 0},                         \
      {HI_##NAME##_Rw, NAME##_Rw, 0}, {HI_##NAME##_Mw, NAME##_Mw, 0},                     \
      {HI_##NAME##_Rd, NAME##_Rd, 0}, {HI_##NAME##_Md, NAME##_Md, 0}

SHIFT_HANDLERS(ROL, rol)
SHIFT_HANDLERS(ROR, ror)
SHIFT_HANDLERS(RCL, rcl)
SHIFT_HANDLERS(RCR, rcr)
SHIFT_HANDLERS(SHL, shl)
SHIFT_HANDLERS(SHR, shr)
SHIFT_HANDLERS(SAR, sar)

// ---------------------------------------------------------- SHLD SHRD
// The bits shifted in come from ModRM.reg.

template <template <class> class D>
inline void shld16(const decoded_instr_t* i) {
  D<word_op> d(i);
  uint32_t x = d.get();
  unsigned n = double_shift_count(i);
  if (n == 0) return;
  uint32_t both = (x << 16) | get_reg16(i->nnn), t = both << n;
  // Past 16 the destination's own bits come back in.
  if (n > 16) t |= x << (n - 16);
  uint32_t r = t >> 16, cf = bit(both, 32 - n);
  d.set(r);
  set_flags_shift<16>(r, cf, cf ^ bit(r, 15));
}

template <template <class> class D>
inline void shld32(const decoded_instr_t* i) {
  D<dword_op> d(i);
  uint32_t x = d.get();
  unsigned n = double_shift_count(i);
  if (n == 0) return;
  uint32_t r = (x << n) | (the_cpu.gpr[i->nnn] >> (32 - n)), cf = bit(x, 32 - n);
  d.set(r);
  set_flags_shift<32>(r, cf, cf ^ (r >> 31));
}

template <template <class> class D>
inline void shrd16(const decoded_instr_t* i) {
  D<word_op> d(i);
  uint32_t x = d.get();
  unsigned n = double_shift_count(i);
  if (n == 0) return;
  uint32_t t = ((uint32_t(get_reg16(i->nnn)) << 16) | x) >> n;
  if (n > 16) t |= x << (32 - n);
  uint32_t r = t & 0xFFFF, cf = n > 16 ? 0 : bit(x, n - 1);
  d.set(r);
  set_flags_shift<16>(r, cf, top_two_differ<16>(r));
}

template <template <class> class D>
inline void shrd32(const decoded_instr_t* i) {
  D<dword_op> d(i);
  uint32_t x = d.get();
  unsigned n = double_shift_count(i);
  if (n == 0) return;
  uint32_t r = (the_cpu.gpr[i->nnn] << (32 - n)) | (x >> n);
  d.set(r);
  set_flags_shift<32>(r, bit(x, n - 1), top_two_differ<32>(r));
}

void SHLD_RwGw(const decoded_instr_t* i) { shld16<reg_e>(i); }
void SHLD_MwGw(const decoded_instr_t* i) { shld16<mem_rmw>(i); }
void SHLD_RdGd(const decoded_instr_t* i) { shld32<reg_e>(i); }
void SHLD_MdGd(const decoded_instr_t* i) { shld32<mem_rmw>(i); }
void SHRD_RwGw(const decoded_instr_t* i) { shrd16<reg_e>(i); }
void SHRD_MwGw(const decoded_instr_t* i) { shrd16<mem_rmw>(i); }
void SHRD_RdGd(const decoded_instr_t* i) { shrd32<reg_e>(i); }
void SHRD_MdGd(const decoded_instr_t* i) { shrd32<mem_rmw>(i); }

const handler_registration_t shift_handlers[] = {
    SHIFT_REGISTRATIONS(ROL),      SHIFT_REGISTRATIONS(ROR),      SHIFT_REGISTRATIONS(RCL),
    SHIFT_REGISTRATIONS(RCR),      SHIFT_REGISTRATIONS(SHL),      SHIFT_REGISTRATIONS(SHR),
    SHIFT_REGISTRATIONS(SAR),      {HI_SHLD_RwGw, SHLD_RwGw, 0}, {HI_SHLD_MwGw, SHLD_MwGw, 0},
    {HI_SHLD_RdGd, SHLD_RdGd, 0}, {HI_SHLD_MdGd, SHLD_MdGd, 0}, {HI_SHRD_RwGw, SHRD_RwGw, 0},
    {HI_SHRD_MwGw, SHRD_MwGw, 0}, {HI_SHRD_RdGd, SHRD_RdGd, 0}, {HI_SHRD_MdGd, SHRD_MdGd, 0},
};

}  // namespace

QZ_REGISTER_HANDLERS(shift_handlers);
