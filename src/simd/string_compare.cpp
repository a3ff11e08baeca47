// The packed string compares of SSE4.2: PCMPESTRM, PCMPESTRI (lengths in
// EAX and EDX), PCMPISTRM, PCMPISTRI (lengths up to the first zero
// element). imm8 bits 0-1 choose the elements (unsigned or signed bytes or
// words), bits 2-3 the aggregation, bits 4-5 the polarity, bit 6 the
// output; the result goes to ECX or XMM0 and to the arithmetic flags.
#include <bit>

#include "simd/operands.h"

namespace {

enum { EQUAL_ANY = 0, RANGES = 1, EQUAL_EACH = 2, EQUAL_ORDERED = 3 };

// Element k of an operand, as a signed or unsigned number of its format.
inline int32_t element(const xmm_reg_t& v, unsigned k, unsigned imm) {
  switch (imm & 3) {
    case 0: return v.b[k];
    case 1: return v.w[k];
    case 2: return int8_t(v.b[k]);
    default: return int16_t(v.w[k]);
  }
}

// Entry (j, i): element j of the first operand against element i of the
// second, for all pairs whatever the lengths. With the ranges aggregation
// the first operand holds (lower, upper) pairs: even j tests i >= j, odd j
// tests i <= j; every other aggregation tests equality.
struct compare_matrix {
  uint16_t rows[16];  // bit i of rows[j] is entry (j, i)
};

inline compare_matrix pcmpstr_compare_matrix(const xmm_reg_t& a, const xmm_reg_t& b, unsigned imm,
                                             unsigned n) {
  compare_matrix m;
  int32_t ea[16], eb[16];
  for (unsigned k = 0; k < n; k++) {
    ea[k] = element(a, k, imm);
    eb[k] = element(b, k, imm);
  }
  bool ranges = ((imm >> 2) & 3) == RANGES;
  for (unsigned j = 0; j < n; j++) {
    uint16_t row = 0;
    for (unsigned i = 0; i < n; i++) {
      bool t = !ranges ? ea[j] == eb[i] : (j & 1) ? eb[i] <= ea[j] : eb[i] >= ea[j];
      row = uint16_t(row | (t ? 1u << i : 0));
    }
    m.rows[j] = row;
  }
  return m;
}

// The number of elements before the first zero element, or n.
inline unsigned pcmpstr_implicit_length(const xmm_reg_t& v, unsigned imm, unsigned n) {
  for (unsigned k = 0; k < n; k++)
    if (element(v, k, imm) == 0) return k;
  return n;
}

// |length| as a signed number, saturated to n; the comparison comes first,
// so the most negative value needs no negation.
inline unsigned explicit_length(uint32_t reg, unsigned n) {
  int32_t v = int32_t(reg);
  if (v >= int32_t(n) || v <= -int32_t(n)) return n;
  return unsigned(v < 0 ? -v : v);
}

// The n result bits after aggregation and polarity.
inline unsigned pcmpstr_aggregate(unsigned imm, const compare_matrix& m, unsigned l1, unsigned l2,
                                  unsigned n) {
  unsigned res = 0;
  for (unsigned i = 0; i < n; i++) {
    bool bit = false;
    switch ((imm >> 2) & 3) {
      case EQUAL_ANY:
        for (unsigned j = 0; j < l1 && !bit; j++) bit = (m.rows[j] >> i) & 1;
        bit = bit && i < l2;
        break;
      case RANGES:
        for (unsigned j = 0; j + 1 < l1 && !bit; j += 2) bit = ((m.rows[j] & m.rows[j + 1]) >> i) & 1;
        bit = bit && i < l2;
        break;
      case EQUAL_EACH:
        bit = i < l1 ? i < l2 && ((m.rows[i] >> i) & 1) : i >= l2;
        break;
      default:  // equal ordered: the first operand matches from element i on
        bit = true;
        for (unsigned k = 0; k < n - i && bit; k++)
          bit = k >= l1 || (i + k < l2 && ((m.rows[k] >> (i + k)) & 1));
        break;
    }
    res |= unsigned(bit) << i;
  }
  unsigned all = (1u << n) - 1;
  switch ((imm >> 4) & 3) {
    case 1: res ^= all; break;
    case 3: res ^= (1u << l2) - 1; break;
    default: break;
  }
  return res;
}

// The compare of V and W (16 bytes of memory, no alignment check) with the
// lengths of the explicit or implicit form; sets the flags and answers the
// result bits and the element count.
template <bool explicit_lengths>
inline unsigned string_compare(const decoded_instr_t* i, unsigned* count) {
  sse_entry_checks();
  xmm_reg_t b;
  if (i->mode_bits & MODE_REG_FORM)
    b = xmm_reg(i->rm);
  else
    read_virtual_dqword(i->seg, i->resolve_ea(i), &b);
  const xmm_reg_t a = xmm_reg(i->nnn);
  unsigned imm = uint8_t(i->imm), n = (imm & 1) ? 8 : 16;
  unsigned l1, l2;
  if (explicit_lengths) {
    l1 = explicit_length(the_cpu.gpr[REG_EAX], n);
    l2 = explicit_length(the_cpu.gpr[REG_EDX], n);
  } else {
    l1 = pcmpstr_implicit_length(a, imm, n);
    l2 = pcmpstr_implicit_length(b, imm, n);
  }
  unsigned res = pcmpstr_aggregate(imm, pcmpstr_compare_matrix(a, b, imm, n), l1, l2, n);
  set_lazy_flags((res ? EFLAGS_CF : 0) | (l2 < n ? EFLAGS_ZF : 0) | (l1 < n ? EFLAGS_SF : 0) |
                 ((res & 1) ? EFLAGS_OF : 0));
  *count = n;
  return res;
}

// ECX = the index of the lowest (imm8 bit 6 clear) or highest set result
// bit, n when none is set.
template <bool explicit_lengths>
void string_compare_index(const decoded_instr_t* i) {
  unsigned n;
  unsigned res = string_compare<explicit_lengths>(i, &n);
  unsigned index = n;
  if (res) index = (i->imm & 0x40) ? unsigned(std::bit_width(res)) - 1 : unsigned(std::countr_zero(res));
  the_cpu.gpr[REG_ECX] = index;
}

// XMM0 = the result bits, or (imm8 bit 6) all ones in every element whose
// bit is set.
template <bool explicit_lengths>
void string_compare_mask(const decoded_instr_t* i) {
  unsigned n;
  unsigned res = string_compare<explicit_lengths>(i, &n);
  xmm_reg_t r = {};
  if (!(i->imm & 0x40))
    r.w[0] = uint16_t(res);
  else if (n == 16)
    for (unsigned k = 0; k < 16; k++) r.b[k] = ((res >> k) & 1) ? 0xFF : 0;
  else
    for (unsigned k = 0; k < 8; k++) r.w[k] = ((res >> k) & 1) ? 0xFFFF : 0;
  xmm_reg(0) = r;
}

const handler_registration_t string_compare_handlers[] = {
    {HI_PCMPESTRM_VdqWdqIb, string_compare_mask<true>, ISA_SSE4_2},
    {HI_PCMPESTRI_VdqWdqIb, string_compare_index<true>, ISA_SSE4_2},
    {HI_PCMPISTRM_VdqWdqIb, string_compare_mask<false>, ISA_SSE4_2},
    {HI_PCMPISTRI_VdqWdqIb, string_compare_index<false>, ISA_SSE4_2},
};

}  // namespace

QZ_REGISTER_HANDLERS(string_compare_handlers);
