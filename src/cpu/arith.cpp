// Integer arithmetic: ADD, ADC, SUB, SBB, CMP, INC, DEC, NEG, MUL, IMUL,
// DIV, IDIV, XADD, CMPXCHG, CMPXCHG8B, the decimal adjustments, the sign
// extensions and XLAT.
#include "cpu/alu_forms.h"
#include "cpu/cpu.h"

namespace {

// ---------------------------------------------------- ADD ADC SUB SBB CMP

struct add_op {
  // ALU_HANDLERS gets both the arithmetic and this write-back switch from the op type; cmp_op
  // turns the switch off and inherits the rest from subtraction.
  static constexpr bool writes = true;
  template <unsigned w>
  static uint32_t result(uint32_t a, uint32_t b) {
    // The sum is not narrowed to w bits: a byte add of 0xFF and 1 returns 0x100, and the extra bit
    // is dropped when the value is used at its width.
    return a + b;
  }
  template <unsigned w>
  static void flags(uint32_t a, uint32_t b, uint32_t r) {
    set_flags_add<w>(a, b, r);
  }
};

// The carry comes in before anything is written; the vector formulas stay
// exact with it.
struct adc_op : add_op {
  // CF is read here, so result() has to run before flags() replaces it. The inherited flags() sees
  // a sum that includes the carry: 0xFF + 0xFF + 1 has low byte 0xFF, equal to a, so a carry test
  // of the form r < a would miss the carry out.
  template <unsigned w>
  static uint32_t result(uint32_t a, uint32_t b) {
    return a + b + get_CF();
  }
};

struct sub_op {
  static constexpr bool writes = true;
  template <unsigned w>
  static uint32_t result(uint32_t a, uint32_t b) {
    return a - b;
  }
  template <unsigned w>
  static void flags(uint32_t a, uint32_t b, uint32_t r) {
    set_flags_sub<w>(a, b, r);
  }
};

struct sbb_op : sub_op {
  // Hides the inherited result() while flags() stays that of subtraction. With a = b = 0 and CF
  // set the result is all ones and there is a borrow, although a < b is false, so the borrow
  // cannot be taken from comparing the operands.
  template <unsigned w>
  static uint32_t result(uint32_t a, uint32_t b) {
    return a - b - get_CF();
  }
};

struct cmp_op : sub_op {
  // The difference is computed for its flags and then dropped.
  static constexpr bool writes = false;
};

// The third argument is the accessor for a memory destination. CMP gets mem_read instead of
// mem_rmw, because comparing must not demand write access to the operand.
ALU_HANDLERS(ADD, add_op, mem_rmw)
ALU_HANDLERS(ADC, adc_op, mem_rmw)
ALU_HANDLERS(SBB, sbb_op, mem_rmw)
ALU_HANDLERS(SUB, sub_op, mem_rmw)
ALU_HANDLERS(CMP, cmp_op, mem_read)

// ------------------------------------------------------------ INC DEC NEG

template <class W, template <class> class D>
inline void inc(const decoded_instr_t* i) {
  // D supplies the destination, register or memory, so one body serves both. The flags come last:
  // a fault in get() leaves them untouched. INC keeps CF on x86, which is why this does not call
  // set_flags_add with b = 1.
  D<W> d(i);
  uint32_t a = d.get(), r = a + 1;
  d.set(r);
  set_flags_inc<W::bits>(a, r);
}

template <class W, template <class> class D>
inline void dec(const decoded_instr_t* i) {
  D<W> d(i);
  // DEC also keeps CF, so a borrow from 0 shows up in the result but not in the carry flag.
  uint32_t a = d.get(), r = a - 1;
  d.set(r);
  set_flags_dec<W::bits>(a, r);
}

template <class W, template <class> class D>
inline void neg(const decoded_instr_t* i) {
  D<W> d(i);
  // Negation is the subtraction 0 - b, so the subtract flags fit without a special case: CF is set
  // for a nonzero b, and a byte 0x80 gives 0x80 again with OF set.
  uint32_t b = d.get(), r = 0 - b;
  d.set(r);
  set_flags_sub<W::bits>(0, b, r);
}

// Each function fixes one width and one destination kind, and has its own row in arith_handlers.
void INC_Rb(const decoded_instr_t* i) { inc<byte_op, reg_e>(i); }
void INC_Mb(const decoded_instr_t* i) { inc<byte_op, mem_rmw>(i); }
void INC_Rw(const decoded_instr_t* i) { inc<word_op, reg_e>(i); }
void INC_Mw(const decoded_instr_t* i) { inc<word_op, mem_rmw>(i); }
void INC_Rd(const decoded_instr_t* i) { inc<dword_op, reg_e>(i); }
void INC_Md(const decoded_instr_t* i) { inc<dword_op, mem_rmw>(i); }
void DEC_Rb(const decoded_instr_t* i) { dec<byte_op, reg_e>(i); }
void DEC_Mb(const decoded_instr_t* i) { dec<byte_op, mem_rmw>(i); }
void DEC_Rw(const decoded_instr_t* i) { dec<word_op, reg_e>(i); }
void DEC_Mw(const decoded_instr_t* i) { dec<word_op, mem_rmw>(i); }
void DEC_Rd(const decoded_instr_t* i) { dec<dword_op, reg_e>(i); }
void DEC_Md(const decoded_instr_t* i) { dec<dword_op, mem_rmw>(i); }
void NEG_Rb(const decoded_instr_t* i) { neg<byte_op, reg_e>(i); }
void NEG_Mb(const decoded_instr_t* i) { neg<byte_op, mem_rmw>(i); }
void NEG_Rw(const decoded_instr_t* i) { neg<word_op, reg_e>(i); }
void NEG_Mw(const decoded_instr_t* i) { neg<word_op, mem_rmw>(i); }
void NEG_Rd(const decoded_instr_t* i) { neg<dword_op, reg_e>(i); }
void NEG_Md(const decoded_instr_t* i) { neg<dword_op, mem_rmw>(i); }

// --------------------------------------------------------------- MUL IMUL

uint32_t& reg32(unsigned r) { return the_cpu.gpr[r]; }

// The source is the register numbered i->rm, and nothing here reads memory. Both factors are
// fetched before AX is written, since the source may itself be AL or AH.
void MUL_Eb(const decoded_instr_t* i) {
  uint32_t p = uint32_t(get_reg8(0)) * get_reg8(i->rm);
  set_reg16(REG_EAX, uint16_t(p));
  // The flag argument says whether the upper half is in use: 0x0F * 0x11 = 0xFF leaves it false,
  // 0x10 * 0x10 = 0x100 makes it true.
  set_flags_mul<8>(p, p > 0xFF);
}

void MUL_Ew(const decoded_instr_t* i) {
  uint32_t p = uint32_t(get_reg16(REG_EAX)) * get_reg16(i->rm);
  set_reg16(REG_EAX, uint16_t(p));
  set_reg16(REG_EDX, uint16_t(p >> 16));
  set_flags_mul<16>(p, p > 0xFFFF);
}

void MUL_Ed(const decoded_instr_t* i) {
  // One factor is widened first, or the multiplication would wrap at 32 bits and lose the part
  // meant for EDX. The full product exists before EAX changes, so a source of EAX or EDX is read
  // intact.
  uint64_t p = uint64_t(reg32(REG_EAX)) * reg32(i->rm);
  reg32(REG_EAX) = uint32_t(p);
  reg32(REG_EDX) = uint32_t(p >> 32);
  set_flags_mul<32>(uint32_t(p), (p >> 32) != 0);
}

void IMUL_Eb(const decoded_instr_t* i) {
  int32_t p = int32_t(int8_t(get_reg8(0))) * int8_t(get_reg8(i->rm));
  set_reg16(REG_EAX, uint16_t(p));
  // Signed overflow means the product does not survive a round trip through the narrow type. -1 *
  // 1 fits although the upper byte is 0xFF; -128 * -1 = 128 does not, because int8_t(128) is -128.
  set_flags_mul<8>(uint32_t(p), p != int8_t(p));
}

void IMUL_Ew(const decoded_instr_t* i) {
  // Even the largest product, -32768 * -32768 = 0x40000000, fits in int32_t, so this
  // multiplication cannot overflow on the host.
  int32_t p = int32_t(int16_t(get_reg16(REG_EAX))) * int16_t(get_reg16(i->rm));
  set_reg16(REG_EAX, uint16_t(p));
  set_reg16(REG_EDX, uint16_t(uint32_t(p) >> 16));
  set_flags_mul<16>(uint32_t(p), p != int16_t(p));
}

void IMUL_Ed(const decoded_instr_t* i) {
  int64_t p = int64_t(int32_t(reg32(REG_EAX))) * int32_t(reg32(i->rm));
  reg32(REG_EAX) = uint32_t(p);
  reg32(REG_EDX) = uint32_t(uint64_t(p) >> 32);
  set_flags_mul<32>(uint32_t(p), p != int32_t(p));
}

// The two- and three-operand forms: the product of a and b into ModRM.reg.
void imul16_into_g(const decoded_instr_t* i, uint32_t a, uint32_t b) {
  // The casts discard the upper halves of a and b, which lets callers pass whole 32-bit registers.
  // The upper half of the product is stored nowhere; the flags alone report its loss, as for
  // 0x4000 * 2 = 0x8000, which reads back as -32768.
  int32_t p = int32_t(int16_t(a)) * int16_t(b);
  set_reg16(i->nnn, uint16_t(p));
  set_flags_mul<16>(uint32_t(p), p != int16_t(p));
}

void imul32_into_g(const decoded_instr_t* i, uint32_t a, uint32_t b) {
  int64_t p = int64_t(int32_t(a)) * int32_t(b);
  reg32(i->nnn) = uint32_t(p);
  set_flags_mul<32>(uint32_t(p), p != int32_t(p));
}

// In the two-operand forms the destination is also the first factor; the three-operand forms below
// take r/m and the immediate, and overwrite the destination without reading it.
void IMUL_GwEw(const decoded_instr_t* i) { imul16_into_g(i, reg32(i->nnn), reg32(i->rm)); }
void IMUL_GdEd(const decoded_instr_t* i) { imul32_into_g(i, reg32(i->nnn), reg32(i->rm)); }
void IMUL_GwEwIw(const decoded_instr_t* i) { imul16_into_g(i, reg32(i->rm), i->imm); }
void IMUL_GdEdId(const decoded_instr_t* i) { imul32_into_g(i, reg32(i->rm), i->imm); }

// --------------------------------------------------------------- DIV IDIV
// Every check comes before the first register write, so a divide error
// leaves the registers as they were.

[[noreturn]] void divide_error() { exception(0, 0); }

void DIV_Eb(const decoded_instr_t* i) {
  // divide_error() does not return, so the zero test protects the host division that follows.
  uint32_t d = get_reg8(i->rm);
  if (d == 0) divide_error();
  uint32_t n = get_reg16(REG_EAX), q = n / d;
  if (q > 0xFF) divide_error();
  // Remainder and quotient go out in one write: AX = 0x0105 divided by 2 gives quotient 0x82 and
  // remainder 1, so AX becomes 0x0182.
  set_reg16(REG_EAX, uint16_t(((n % d) << 8) | q));
}

void DIV_Ew(const decoded_instr_t* i) {
  uint32_t d = get_reg16(i->rm);
  if (d == 0) divide_error();
  // DX is widened to unsigned before the shift; as a promoted int, a set top bit would be shifted
  // into the sign. The quotient is too large exactly when DX >= d.
  uint32_t n = (uint32_t(get_reg16(REG_EDX)) << 16) | get_reg16(REG_EAX), q = n / d;
  if (q > 0xFFFF) divide_error();
  set_reg16(REG_EAX, uint16_t(q));
  set_reg16(REG_EDX, uint16_t(n % d));
}

void DIV_Ed(const decoded_instr_t* i) {
  uint64_t d = reg32(i->rm);
  if (d == 0) divide_error();
  // The 64-bit quotient is kept whole for the range test: EDX = 1, EAX = 0 and a divisor of 1 give
  // 0x100000000, which a 32-bit q would turn into 0.
  uint64_t n = (uint64_t(reg32(REG_EDX)) << 32) | reg32(REG_EAX), q = n / d;
  if (q > 0xFFFFFFFFu) divide_error();
  reg32(REG_EAX) = uint32_t(q);
  reg32(REG_EDX) = uint32_t(n % d);
}

// The most negative dividend overflows with every divisor; refusing it first
// also keeps the one trapping case away from the host division.
void IDIV_Eb(const decoded_instr_t* i) {
  int32_t n = int16_t(get_reg16(REG_EAX));
  // Even the divisor of largest magnitude, -128, gives 256 here, beyond the 0x7F limit.
  if (n == -0x8000) divide_error();
  int32_t d = int8_t(get_reg8(i->rm));
  if (d == 0) divide_error();
  // C++ truncates toward zero and gives the remainder the dividend's sign, as IDIV requires: -7 /
  // 2 is -3 with remainder -1, stored as AX = 0xFFFD.
  int32_t q = n / d;
  if (q < -0x80 || q > 0x7F) divide_error();
  // The mask keeps the sign bits of a negative quotient out of AH, where they would overwrite the
  // remainder.
  set_reg16(REG_EAX, uint16_t((uint32_t(n % d) << 8) | (uint32_t(q) & 0xFF)));
}

void IDIV_Ew(const decoded_instr_t* i) {
  int32_t n = int32_t((uint32_t(get_reg16(REG_EDX)) << 16) | get_reg16(REG_EAX));
  // INT32_MIN / -1 does not fit in int32_t and traps on x86 hosts, so the range test after the
  // division would come too late.
  if (n == INT32_MIN) divide_error();
  int32_t d = int16_t(get_reg16(i->rm));
  if (d == 0) divide_error();
  int32_t q = n / d;
  if (q < -0x8000 || q > 0x7FFF) divide_error();
  set_reg16(REG_EAX, uint16_t(q));
  set_reg16(REG_EDX, uint16_t(n % d));
}

void IDIV_Ed(const decoded_instr_t* i) {
  int64_t n = int64_t((uint64_t(reg32(REG_EDX)) << 32) | reg32(REG_EAX));
  if (n == INT64_MIN) divide_error();
  // Going through int32_t sign-extends the divisor to 64 bits; widening the unsigned register
  // directly would turn -1 into 4294967295.
  int64_t d = int32_t(reg32(i->rm));
  if (d == 0) divide_error();
  int64_t q = n / d;
  if (q < INT32_MIN || q > INT32_MAX) divide_error();
  reg32(REG_EAX) = uint32_t(q);
  reg32(REG_EDX) = uint32_t(n % d);
}

// ----------------------------------------------------------- XADD CMPXCHG

// The register is written before the destination, so XADD of a register
// with itself leaves the sum.
template <class W, template <class> class D>
inline void xadd(const decoded_instr_t* i) {
  D<W> d(i);
  reg_g<W> s(i);
  // Both operands are copied out before either is written. For a register holding 5 added to
  // itself, a = b = 5; the source write stores 5 and the destination write then stores 10.
  uint32_t a = d.get(), b = s.get(), r = a + b;
  s.set(a);
  d.set(r);
  set_flags_add<W::bits>(a, b, r);
}

// A memory destination is left unwritten when the compare fails; its write
// access was checked by the read.
template <class W, template <class> class D>
inline void cmpxchg(const decoded_instr_t* i) {
  D<W> d(i);
  acc<W> a(i);
  // Saved copies are needed because a failed compare overwrites the accumulator before the flags
  // are computed.
  uint32_t av = a.get(), dv = d.get();
  if (av == dv)
    d.set(reg_g<W>(i).get());
  else
    a.set(dv);
  // The flags are those of CMP accumulator, destination. With AL = 5 and a destination of 7, AL
  // becomes 7 while the flags describe 5 - 7: ZF clear, CF set.
  set_flags_sub<W::bits>(av, dv, av - dv);
}

void XADD_RbGb(const decoded_instr_t* i) { xadd<byte_op, reg_e>(i); }
void XADD_MbGb(const decoded_instr_t* i) { xadd<byte_op, mem_rmw>(i); }
void XADD_RwGw(const decoded_instr_t* i) { xadd<word_op, reg_e>(i); }
void XADD_MwGw(const decoded_instr_t* i) { xadd<word_op, mem_rmw>(i); }
void XADD_RdGd(const decoded_instr_t* i) { xadd<dword_op, reg_e>(i); }
void XADD_MdGd(const decoded_instr_t* i) { xadd<dword_op, mem_rmw>(i); }
void CMPXCHG_RbGb(const decoded_instr_t* i) { cmpxchg<byte_op, reg_e>(i); }
void CMPXCHG_MbGb(const decoded_instr_t* i) { cmpxchg<byte_op, mem_rmw>(i); }
void CMPXCHG_RwGw(const decoded_instr_t* i) { cmpxchg<word_op, reg_e>(i); }
void CMPXCHG_MwGw(const decoded_instr_t* i) { cmpxchg<word_op, mem_rmw>(i); }
void CMPXCHG_RdGd(const decoded_instr_t* i) { cmpxchg<dword_op, reg_e>(i); }
void CMPXCHG_MdGd(const decoded_instr_t* i) { cmpxchg<dword_op, mem_rmw>(i); }

// Only ZF changes.
void CMPXCHG8B_Mq(const decoded_instr_t* i) {
  // The read comes before any register changes, so a fault on the operand leaves EDX:EAX and ZF as
  // they were.
  uint64_t m = read_rmw_virtual_qword(i->seg, i->resolve_ea(i));
  uint64_t edx_eax = (uint64_t(reg32(REG_EDX)) << 32) | reg32(REG_EAX);
  if (m == edx_eax) {
    // The write takes no address: it completes the read_rmw access above, so no other
    // read-modify-write access may come between the two.
    write_rmw_virtual_qword((uint64_t(reg32(REG_ECX)) << 32) | reg32(REG_EBX));
    set_flags_zf(true);
  } else {
    set_flags_zf(false);
    reg32(REG_EAX) = uint32_t(m);
    reg32(REG_EDX) = uint32_t(m >> 32);
  }
}

// ---------------------------------------------------- decimal adjustments

void DAA(const decoded_instr_t*) {
  // a keeps the original AL for both tests while al collects the corrections. For 79 + 35 the
  // binary sum is 0xAE; adding 6 gives 0xB4 and 0x60 gives 0x114, so AL = 0x14 with CF set, which
  // is decimal 114.
  uint32_t a = get_reg8(0), al = a, cf = get_CF(), af = 0;
  if ((a & 0x0F) > 9 || get_AF()) {
    al += 6;
    af = 1;
  }
  // Testing al instead would go wrong when the first step carries it past 0x99: 0x94 with AF set
  // becomes 0x9A, yet must not get the 0x60.
  if (a > 0x99 || cf) {
    al += 0x60;
    cf = 1;
  }
  set_reg8(0, uint8_t(al));
  set_flags_adjust(lf_sign_extend<8>(al), cf, af);
}

void DAS(const decoded_instr_t*) {
  // The old carry is saved because it decides the second step, whatever the first step does to cf.
  // For 35 - 47 the binary result is 0xEE with CF set; taking off 6 and then 0x60 leaves 0x88,
  // with CF reporting the borrow.
  uint32_t a = get_reg8(0), al = a, old_cf = get_CF(), cf = 0, af = 0;
  if ((a & 0x0F) > 9 || get_AF()) {
    al -= 6;
    // Subtracting 6 can itself borrow: AL = 3 with AF set goes to 0xFD and sets CF, although the
    // second step does not run.
    cf = a < 6 || old_cf;
    af = 1;
  }
  if (a > 0x99 || old_cf) {
    al -= 0x60;
    cf = 1;
  }
  set_reg8(0, uint8_t(al));
  set_flags_adjust(lf_sign_extend<8>(al), cf, af);
}

// AAA and AAS adjust the whole of AX, so a carry out of AL reaches AH.
void AAA(const decoded_instr_t*) {
  uint32_t ax = get_reg16(REG_EAX), c = 0;
  if ((ax & 0x0F) > 9 || get_AF()) {
    // 0x106 adds 6 to AL and 1 to AH together. 7 + 5 gives AX = 0x000C, then 0x0112, and the mask
    // below leaves 0x0102, the digits 1 and 2. From 0x00FC the carry out of AL makes AH 2.
    ax += 0x106;
    c = 1;
  }
  // The upper nibble of AL is cleared even when no adjustment was made.
  ax &= 0xFF0F;
  set_reg16(REG_EAX, uint16_t(ax));
  set_flags_adjust(ax & 0x0F, c, c);
}

void AAS(const decoded_instr_t*) {
  uint32_t ax = get_reg16(REG_EAX), c = 0;
  if ((ax & 0x0F) > 9 || get_AF()) {
    // For 12 - 5 with AH = 1, AL holds 0xFD and AF is set: 0x01FD - 0x106 = 0x00F7, masked to 7
    // with AH = 0. When AX is below 0x106 the subtraction wraps, and the mask also drops the bits
    // above 16.
    ax -= 0x106;
    c = 1;
  }
  ax &= 0xFF0F;
  set_reg16(REG_EAX, uint16_t(ax));
  set_flags_adjust(ax & 0x0F, c, c);
}

void AAM_Ib(const decoded_instr_t* i) {
  uint32_t base = i->imm & 0xFF, al = get_reg8(0);
  // The base comes from the instruction and may be zero, which must fault before AX is written.
  if (base == 0) divide_error();
  uint32_t r = al % base;
  // With base 10, AL = 63 splits into AH = 6 and AL = 3; the flags then follow the new AL alone.
  set_reg16(REG_EAX, uint16_t(((al / base) << 8) | r));
  set_flags_logic<8>(r);
}

void AAD_Ib(const decoded_instr_t* i) {
  // The inverse of AAM: byte register 4 is AH, so digits 6 and 3 in base 10 give 63. The sum is
  // cut to eight bits, and storing it as a word clears AH.
  uint32_t r = (get_reg8(0) + get_reg8(4) * (i->imm & 0xFF)) & 0xFF;
  set_reg16(REG_EAX, uint16_t(r));
  set_flags_logic<8>(r);
}

// ------------------------------------------------- sign extensions, XLAT

void CBW(const decoded_instr_t*) { set_reg16(REG_EAX, uint16_t(int8_t(get_reg8(0)))); }
void CWDE(const decoded_instr_t*) { reg32(REG_EAX) = uint32_t(int32_t(int16_t(get_reg16(REG_EAX)))); }
// CWD and CDQ copy the accumulator's sign through the upper register, forming the double-width
// dividend that IDIV_Ew and IDIV_Ed read.
void CWD(const decoded_instr_t*) { set_reg16(REG_EDX, (get_reg16(REG_EAX) & 0x8000) ? 0xFFFF : 0); }
void CDQ(const decoded_instr_t*) { reg32(REG_EDX) = (reg32(REG_EAX) & 0x80000000u) ? 0xFFFFFFFFu : 0; }

void XLAT(const decoded_instr_t* i) {
  uint32_t off = reg32(REG_EBX) + get_reg8(0);
  // With 16-bit addressing the offset wraps within 64 KB and the upper half of EBX drops out: BX =
  // 0xFFFF and AL = 2 read offset 1.
  if (!(i->mode_bits & MODE_AS32)) off &= 0xFFFF;
  set_reg8(0, read_virtual_byte(i->seg, off));
}

// The handlers have internal linkage, so a new one is reachable from outside only through a row
// here. The third field is nonzero just for the instructions that came with the 486 and the
// Pentium.
const handler_registration_t arith_handlers[] = {
    ALU_REGISTRATIONS(ADD),
    ALU_REGISTRATIONS(ADC),
    ALU_REGISTRATIONS(SBB),
    ALU_REGISTRATIONS(SUB),
    ALU_REGISTRATIONS(CMP),
    {HI_INC_Rb, INC_Rb, 0},
    {HI_INC_Mb, INC_Mb, 0},
    {HI_INC_Rw, INC_Rw, 0},
    {HI_INC_Mw, INC_Mw, 0},
    {HI_INC_Rd, INC_Rd, 0},
    {HI_INC_Md, INC_Md, 0},
    {HI_DEC_Rb, DEC_Rb, 0},
    {HI_DEC_Mb, DEC_Mb, 0},
    {HI_DEC_Rw, DEC_Rw, 0},
    {HI_DEC_Mw, DEC_Mw, 0},
    {HI_DEC_Rd, DEC_Rd, 0},
    {HI_DEC_Md, DEC_Md, 0},
    {HI_NEG_Rb, NEG_Rb, 0},
    {HI_NEG_Mb, NEG_Mb, 0},
    {HI_NEG_Rw, NEG_Rw, 0},
    {HI_NEG_Mw, NEG_Mw, 0},
    {HI_NEG_Rd, NEG_Rd, 0},
    {HI_NEG_Md, NEG_Md, 0},
    {HI_MUL_Eb, MUL_Eb, 0},
    {HI_MUL_Ew, MUL_Ew, 0},
    {HI_MUL_Ed, MUL_Ed, 0},
    {HI_IMUL_Eb, IMUL_Eb, 0},
    {HI_IMUL_Ew, IMUL_Ew, 0},
    {HI_IMUL_Ed, IMUL_Ed, 0},
    {HI_DIV_Eb, DIV_Eb, 0},
    {HI_DIV_Ew, DIV_Ew, 0},
    {HI_DIV_Ed, DIV_Ed, 0},
    {HI_IDIV_Eb, IDIV_Eb, 0},
    {HI_IDIV_Ew, IDIV_Ew, 0},
    {HI_IDIV_Ed, IDIV_Ed, 0},
    {HI_IMUL_GwEw, IMUL_GwEw, 0},
    {HI_IMUL_GdEd, IMUL_GdEd, 0},
    {HI_IMUL_GwEwIw, IMUL_GwEwIw, 0},
    {HI_IMUL_GdEdId, IMUL_GdEdId, 0},
    {HI_XADD_RbGb, XADD_RbGb, ISA_486},
    {HI_XADD_MbGb, XADD_MbGb, ISA_486},
    {HI_XADD_RwGw, XADD_RwGw, ISA_486},
    {HI_XADD_MwGw, XADD_MwGw, ISA_486},
    {HI_XADD_RdGd, XADD_RdGd, ISA_486},
    {HI_XADD_MdGd, XADD_MdGd, ISA_486},
    {HI_CMPXCHG_RbGb, CMPXCHG_RbGb, ISA_486},
    {HI_CMPXCHG_MbGb, CMPXCHG_MbGb, ISA_486},
    {HI_CMPXCHG_RwGw, CMPXCHG_RwGw, ISA_486},
    {HI_CMPXCHG_MwGw, CMPXCHG_MwGw, ISA_486},
    {HI_CMPXCHG_RdGd, CMPXCHG_RdGd, ISA_486},
    {HI_CMPXCHG_MdGd, CMPXCHG_MdGd, ISA_486},
    {HI_CMPXCHG8B_Mq, CMPXCHG8B_Mq, ISA_PENTIUM},
    {HI_DAA, DAA, 0},
    {HI_DAS, DAS, 0},
    {HI_AAA, AAA, 0},
    {HI_AAS, AAS, 0},
    {HI_AAM_Ib, AAM_Ib, 0},
    {HI_AAD_Ib, AAD_Ib, 0},
    {HI_CBW, CBW, 0},
    {HI_CWDE, CWDE, 0},
    {HI_CWD, CWD, 0},
    {HI_CDQ, CDQ, 0},
    {HI_XLAT, XLAT, 0},
};

}  // namespace

QZ_REGISTER_HANDLERS(arith_handlers);
