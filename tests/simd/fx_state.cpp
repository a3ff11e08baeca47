/*
 * Moves x87 and SSE state between the_cpu and an FXSAVE-layout image, and generates random images
 * to start cases from. The load and the store mirror each other, so an image's tags, TOP and
 * registers survive a round trip. Both convert between the image's TOP-relative register slots and
 * the physical order of fpu_state.st.
 */
#include "fx_state.h"

#include "cpu/cpu.h"

namespace simd_test {

void load_fx_image(const uint8_t* image) {
  fx_image f;
  std::memcpy(f.bytes, image, sizeof f.bytes);
  fpu_state_t& x = the_cpu.fpu_state;
  x.cwd = f.fcw();
  x.swd = f.fsw();
  // Needed before the register loop below, which turns slot numbers into physical ones: with TOP
  // 5, slot 4 lands in st[1].
  x.tos = uint8_t((f.fsw() >> 11) & 7);
  // Tags go by physical register, not by slot. A clear abridged bit becomes 3 (empty), the rest 0,
  // so 0xFE gives 0x0003.
  x.twd = 0;
  for (unsigned r = 0; r < 8; r++)
    if (!((f.ftw() >> r) & 1)) x.twd = uint16_t(x.twd | 3u << (2 * r));
  for (unsigned slot = 0; slot < 8; slot++) {
    fx80_t& st = x.st[(x.tos + slot) & 7];
    st.fraction = f.significand(slot);
    st.exp = f.exponent(slot);
  }
  // The host's images of these states carry no last-instruction fields.
  x.foo = 0;
  x.fip = x.fdp = 0;
  x.fcs = x.fds = 0;
  the_cpu.sse_state.mxcsr = f.mxcsr();
  for (unsigned n = 0; n < 8; n++) std::memcpy(the_cpu.sse_state.xmm[n].b, f.xmm(n), 16);
}

void store_fx_image(uint8_t* image) {
  const fpu_state_t& x = the_cpu.fpu_state;
  fx_image f;
  // TOP comes from tos alone; bits 11-13 of swd are masked off first, so tos 5 contributes 0x2800.
  f.set_fcw(x.cwd).set_fsw(uint16_t((x.swd & 0xC7FF) | (x.tos & 7) << 11));
  uint8_t abridged = 0;
  for (unsigned r = 0; r < 8; r++)
    if (((x.twd >> (2 * r)) & 3) != 3) abridged = uint8_t(abridged | 1u << r);
  f.set_ftw(abridged).set_mxcsr(the_cpu.sse_state.mxcsr);
  for (unsigned slot = 0; slot < 8; slot++) {
    const fx80_t& st = x.st[(x.tos + slot) & 7];
    f.set_st(slot, st.fraction, st.exp);
  }
  for (unsigned n = 0; n < 8; n++) {
    const xmm_reg_t& v = the_cpu.sse_state.xmm[n];
    f.set_xmm(n, v.q[0], v.q[1]);
  }
  std::memcpy(image, f.bytes, sizeof f.bytes);
}

uint64_t lane_value(oracle::rng& g) {
  uint64_t v = g.next();
  switch (g.below(4)) {
    case 0:
      return v;
    case 1: {  // bytes from the edges
      static const uint8_t edges[] = {0x00, 0x01, 0x7F, 0x80, 0x81, 0xFE, 0xFF};
      // Each lane has an even chance of being replaced; it is cleared first because the edge is
      // ORed in.
      for (unsigned k = 0; k < 8; k++)
        if (g.below(2)) v = (v & ~(0xFFull << (8 * k))) | uint64_t(edges[g.below(7)]) << (8 * k);
      return v;
    }
    case 2: {  // words from the edges
      static const uint16_t edges[] = {0x0000, 0x0001, 0x7FFF, 0x8000, 0x8001, 0xFFFE, 0xFFFF, 0x00FF};
      for (unsigned k = 0; k < 4; k++)
        if (g.below(2)) v = (v & ~(0xFFFFull << (16 * k))) | uint64_t(edges[g.below(8)]) << (16 * k);
      return v;
    }
    default: {  // dwords from the edges, or small values
      static const uint32_t edges[] = {0, 1, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0xFFFF, 0x10000, 0x3F};
      for (unsigned k = 0; k < 2; k++)
        if (g.below(2)) v = (v & ~(0xFFFFFFFFull << (32 * k))) | uint64_t(edges[g.below(8)]) << (32 * k);
      return v;
    }
  }
}

fx_image random_fx_image(oracle::rng& g) {
  fx_image f;
  // Masked exceptions, any precision and rounding; flags without ES.
  f.set_fcw(uint16_t(0x007F | (g.next() & 0x0F00)));
  // The mask leaves out ES, B, the stack fault flag and TOP, which is drawn separately.
  f.set_fsw(uint16_t((g.next() & 0x473F) | g.below(8) << 11));
  f.set_ftw(uint8_t(g.next()));
  for (unsigned slot = 0; slot < 8; slot++) f.set_st(slot, lane_value(g), uint16_t(g.next()));
  for (unsigned n = 0; n < 8; n++) f.set_xmm(n, lane_value(g), lane_value(g));
  // Bits 16-31 stay clear, since FXRSTOR faults on reserved MXCSR bits.
  f.set_mxcsr(uint32_t(0x1F80 ^ (g.next() & 0xFFFF)));
  return f;
}

}  // namespace simd_test
