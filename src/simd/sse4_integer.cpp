// The integer and lane-moving instructions of SSE4.1, with PCMPGTQ of
// SSE4.2: blends, PTEST, sign and zero extension, the new compares,
// minimum, maximum and multiply forms, PACKUSDW, PHMINPOSUW, MPSADBW, the
// byte, word and dword inserts and extracts, INSERTPS and MOVNTDQA. The
// floating-point blends and INSERTPS move lanes as bit patterns; none of
// them touches MXCSR.
#include "simd/operands.h"
#include "simd/packed_int.h"

namespace {

using namespace packed;

// Lane k = b lane k when the top bit of lane k of XMM0 is set, else a lane
// k. XMM0 is copied before the source is fetched, so it may be V or W.
template <typename T>
void blend_variable(const decoded_instr_t* i) {
  sse_entry_checks();
  xmm_reg_t a = xmm_reg(i->nnn), mask = xmm_reg(0);
  xmm_reg_t b = xmm_source(i), r;
  const T *al = lanes<T>(a), *bl = lanes<T>(b), *ml = lanes<T>(mask);
  T* rl = lanes<T>(r);
  constexpr T top = T(T(1) << (8 * sizeof(T) - 1));
  for (unsigned k = 0; k < lane_count<T, xmm_reg_t>(); k++) rl[k] = (ml[k] & top) ? bl[k] : al[k];
  xmm_reg(i->nnn) = r;
}

// Lane k = b lane k when imm8 bit k is set.
template <typename T>
struct blend_immediate {
  static void apply(xmm_reg_t& r, const xmm_reg_t& a, const xmm_reg_t& b, unsigned imm) {
    const T *al = lanes<T>(a), *bl = lanes<T>(b);
    T* rl = lanes<T>(r);
    for (unsigned k = 0; k < lane_count<T, xmm_reg_t>(); k++) rl[k] = ((imm >> k) & 1) ? bl[k] : al[k];
  }
};

// ZF when V AND W is 0, CF when W AND NOT V is 0; the other arithmetic
// flags cleared. No register is written.
void PTEST_VdqWdq(const decoded_instr_t* i) {
  sse_entry_checks();
  xmm_reg_t s = xmm_source(i);
  const xmm_reg_t& d = xmm_reg(i->nnn);
  bool zf = ((d.q[0] & s.q[0]) | (d.q[1] & s.q[1])) == 0;
  bool cf = ((s.q[0] & ~d.q[0]) | (s.q[1] & ~d.q[1])) == 0;
  set_lazy_flags((zf ? EFLAGS_ZF : 0) | (cf ? EFLAGS_CF : 0));
}

// PMOVSX and PMOVZX: the low lanes of From of XMM rm, or exactly as many
// bytes of memory as they take (unaligned), widened to fill V.
template <typename From, typename To>
void extend(const decoded_instr_t* i) {
  sse_entry_checks();
  constexpr unsigned n = 16 / sizeof(To), bytes = n * sizeof(From);
  uint8_t src[8];
  if (i->mode_bits & MODE_REG_FORM) {
    std::memcpy(src, xmm_reg(i->rm).b, bytes);
  } else {
    uint32_t off = i->resolve_ea(i);
    uint64_t v = 0;
    if constexpr (bytes == 8) v = read_virtual_qword(i->seg, off);
    if constexpr (bytes == 4) v = read_virtual_dword(i->seg, off);
    if constexpr (bytes == 2) v = read_virtual_word(i->seg, off);
    std::memcpy(src, &v, bytes);
  }
  xmm_reg_t r;
  To* rl = lanes<To>(r);
  for (unsigned k = 0; k < n; k++) {
    From f;
    std::memcpy(&f, src + k * sizeof(From), sizeof(From));
    rl[k] = To(f);
  }
  xmm_reg(i->nnn) = r;
}

// Bits 0-15 the smallest unsigned word of W, bits 16-18 its index (the
// lowest on ties), the rest 0.
struct min_position {
  static void apply(xmm_reg_t& r, const xmm_reg_t& b) {
    unsigned at = 0;
    for (unsigned k = 1; k < 8; k++)
      if (b.w[k] < b.w[at]) at = k;
    r.q[1] = 0;
    r.q[0] = uint64_t(b.w[at]) | uint64_t(at) << 16;
  }
};

// Eight sums of absolute differences between a sliding four-byte window of
// V (from byte 0 or 4) and one four-byte block of W.
struct multiple_sad {
  static void apply(xmm_reg_t& r, const xmm_reg_t& a, const xmm_reg_t& b, unsigned imm) {
    unsigned off = (imm & 4) ? 4 : 0;
    const uint8_t* block = b.b + 4 * (imm & 3);
    for (unsigned k = 0; k < 8; k++) {
      unsigned sum = 0;
      for (unsigned j = 0; j < 4; j++) {
        unsigned x = a.b[off + k + j], y = block[j];
        sum += x > y ? x - y : y - x;
      }
      r.w[k] = uint16_t(sum);
    }
  }
};

// The extracts: element (imm8 modulo the element count) of V to the
// general register rm, zero-extended, or to memory of the element's width.
template <typename T>
void extract(const decoded_instr_t* i) {
  sse_entry_checks();
  T v = lanes<T>(xmm_reg(i->nnn))[i->imm & (16 / sizeof(T) - 1)];
  if (i->mode_bits & MODE_REG_FORM) {
    the_cpu.gpr[i->rm] = v;
    return;
  }
  uint32_t off = i->resolve_ea(i);
  if constexpr (sizeof(T) == 1) write_virtual_byte(i->seg, off, v);
  if constexpr (sizeof(T) == 2) write_virtual_word(i->seg, off, v);
  if constexpr (sizeof(T) == 4) write_virtual_dword(i->seg, off, v);
}

// The inserts: the low byte or dword of the general register rm, or a
// memory operand of that width, into element (imm8 modulo the count) of V.
template <typename T>
void insert(const decoded_instr_t* i) {
  sse_entry_checks();
  T v;
  if (i->mode_bits & MODE_REG_FORM) {
    v = T(the_cpu.gpr[i->rm]);
  } else {
    uint32_t off = i->resolve_ea(i);
    if constexpr (sizeof(T) == 1) v = read_virtual_byte(i->seg, off);
    if constexpr (sizeof(T) == 4) v = read_virtual_dword(i->seg, off);
  }
  lanes<T>(xmm_reg(i->nnn))[i->imm & (16 / sizeof(T) - 1)] = v;
}

// Dword (imm8 >> 6) of XMM rm, or the dword at the memory operand, into
// dword (imm8 >> 4) & 3 of V; then the dwords named by imm8 bits 0-3 are
// cleared.
void INSERTPS_VpsWssIb(const decoded_instr_t* i) {
  sse_entry_checks();
  unsigned imm = uint8_t(i->imm);
  uint32_t e = (i->mode_bits & MODE_REG_FORM) ? xmm_reg(i->rm).d[imm >> 6]
                                              : read_virtual_dword(i->seg, i->resolve_ea(i));
  xmm_reg_t r = xmm_reg(i->nnn);
  r.d[(imm >> 4) & 3] = e;
  for (unsigned k = 0; k < 4; k++)
    if ((imm >> k) & 1) r.d[k] = 0;
  xmm_reg(i->nnn) = r;
}

// Memory form only; its register form has no handler and raises #UD first.
void MOVNTDQA_VdqMdq(const decoded_instr_t* i) {
  sse_entry_checks();
  xmm_reg_t v;
  read_virtual_dqword_aligned(i->seg, i->resolve_ea(i), &v);
  xmm_reg(i->nnn) = v;
}

const handler_registration_t sse4_integer_handlers[] = {
    {HI_PBLENDVB_VdqWdq, blend_variable<uint8_t>, ISA_SSE4_1},
    {HI_BLENDVPS_VpsWps, blend_variable<uint32_t>, ISA_SSE4_1},
    {HI_BLENDVPD_VpdWpd, blend_variable<uint64_t>, ISA_SSE4_1},
    {HI_BLENDPS_VpsWpsIb, xmm_binary_ib<blend_immediate<uint32_t>>, ISA_SSE4_1},
    {HI_BLENDPD_VpdWpdIb, xmm_binary_ib<blend_immediate<uint64_t>>, ISA_SSE4_1},
    {HI_PBLENDW_VdqWdqIb, xmm_binary_ib<blend_immediate<uint16_t>>, ISA_SSE4_1},
    {HI_PTEST_VdqWdq, PTEST_VdqWdq, ISA_SSE4_1},
    {HI_PMOVSXBW_VdqWq, extend<int8_t, int16_t>, ISA_SSE4_1},
    {HI_PMOVSXBD_VdqWd, extend<int8_t, int32_t>, ISA_SSE4_1},
    {HI_PMOVSXBQ_VdqWw, extend<int8_t, int64_t>, ISA_SSE4_1},
    {HI_PMOVSXWD_VdqWq, extend<int16_t, int32_t>, ISA_SSE4_1},
    {HI_PMOVSXWQ_VdqWd, extend<int16_t, int64_t>, ISA_SSE4_1},
    {HI_PMOVSXDQ_VdqWq, extend<int32_t, int64_t>, ISA_SSE4_1},
    {HI_PMOVZXBW_VdqWq, extend<uint8_t, uint16_t>, ISA_SSE4_1},
    {HI_PMOVZXBD_VdqWd, extend<uint8_t, uint32_t>, ISA_SSE4_1},
    {HI_PMOVZXBQ_VdqWw, extend<uint8_t, uint64_t>, ISA_SSE4_1},
    {HI_PMOVZXWD_VdqWq, extend<uint16_t, uint32_t>, ISA_SSE4_1},
    {HI_PMOVZXWQ_VdqWd, extend<uint16_t, uint64_t>, ISA_SSE4_1},
    {HI_PMOVZXDQ_VdqWq, extend<uint32_t, uint64_t>, ISA_SSE4_1},
    {HI_PCMPEQQ_VdqWdq, xmm_binary<lanewise<uint64_t, cmp_eq<uint64_t>>>, ISA_SSE4_1},
    {HI_PCMPGTQ_VdqWdq, xmm_binary<lanewise<int64_t, cmp_gt<int64_t>>>, ISA_SSE4_2},
    {HI_PMINSB_VdqWdq, xmm_binary<lanewise<int8_t, min_of<int8_t>>>, ISA_SSE4_1},
    {HI_PMAXSB_VdqWdq, xmm_binary<lanewise<int8_t, max_of<int8_t>>>, ISA_SSE4_1},
    {HI_PMINSD_VdqWdq, xmm_binary<lanewise<int32_t, min_of<int32_t>>>, ISA_SSE4_1},
    {HI_PMAXSD_VdqWdq, xmm_binary<lanewise<int32_t, max_of<int32_t>>>, ISA_SSE4_1},
    {HI_PMINUW_VdqWdq, xmm_binary<lanewise<uint16_t, min_of<uint16_t>>>, ISA_SSE4_1},
    {HI_PMAXUW_VdqWdq, xmm_binary<lanewise<uint16_t, max_of<uint16_t>>>, ISA_SSE4_1},
    {HI_PMINUD_VdqWdq, xmm_binary<lanewise<uint32_t, min_of<uint32_t>>>, ISA_SSE4_1},
    {HI_PMAXUD_VdqWdq, xmm_binary<lanewise<uint32_t, max_of<uint32_t>>>, ISA_SSE4_1},
    {HI_PMULDQ_VdqWdq, xmm_binary<multiply_even_dwords<int32_t>>, ISA_SSE4_1},
    {HI_PMULLD_VdqWdq, xmm_binary<lanewise<uint32_t, mul_low32>>, ISA_SSE4_1},
    {HI_PACKUSDW_VdqWdq, xmm_binary<pack<int32_t, uint16_t>>, ISA_SSE4_1},
    {HI_PHMINPOSUW_VdqWdq, xmm_unary<min_position>, ISA_SSE4_1},
    {HI_MPSADBW_VdqWdqIb, xmm_binary_ib<multiple_sad>, ISA_SSE4_1},
    {HI_PEXTRB_EbVdqIb, extract<uint8_t>, ISA_SSE4_1},
    {HI_PEXTRW_EwVdqIb, extract<uint16_t>, ISA_SSE4_1},
    {HI_PEXTRD_EdVdqIb, extract<uint32_t>, ISA_SSE4_1},
    {HI_PINSRB_VdqEbIb, insert<uint8_t>, ISA_SSE4_1},
    {HI_PINSRD_VdqEdIb, insert<uint32_t>, ISA_SSE4_1},
    {HI_INSERTPS_VpsWssIb, INSERTPS_VpsWssIb, ISA_SSE4_1},
    {HI_MOVNTDQA_VdqMdq, MOVNTDQA_VdqMdq, ISA_SSE4_1},
};

}  // namespace

QZ_REGISTER_HANDLERS(sse4_integer_handlers);
