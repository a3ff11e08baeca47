// RCPPS, RCPSS, RSQRTPS and RSQRTSS: 12-bit approximations of 1/x and
// 1/sqrt(x) looked up in two fixed tables. They use no engine status:
// MXCSR is neither read nor changed and nothing faults but the operand.
#include <array>

#include "cpu/decoder.h"
#include "simd/operands.h"

namespace {

constexpr uint64_t isqrt(uint64_t v) {
  uint64_t r = 0, bit = uint64_t(1) << 62;
  while (bit > v) bit >>= 2;
  while (bit) {
    if (v >= r + bit) {
      v -= r + bit;
      r = (r >> 1) + bit;
    } else {
      r >>= 1;
    }
    bit >>= 2;
  }
  return r;
}

// round(sqrt(num / d)) from the floor of sqrt(4 num / d).
constexpr uint64_t round_sqrt_ratio(uint64_t num4, uint64_t d) { return (isqrt(num4 / d) + 1) / 2; }

// Entry i, for the significands in [1 + i/2048, 1 + (i+1)/2048): 8 times
// 4096 (2/m - 1) rounded, m the interval's middle (4097 + 2i) / 4096.
constexpr std::array<uint16_t, 2048> make_rcp_table() {
  std::array<uint16_t, 2048> t{};
  for (uint64_t i = 0; i < 2048; i++) {
    uint64_t num = 4096 * (4095 - 2 * i), den = 4097 + 2 * i;
    t[i] = uint16_t(8 * ((2 * num + den) / (2 * den)));
  }
  return t;
}

// Index: the exponent's low bit, then fraction bits 22-13; m = (2049 + 2j)
// / 2048. Even exponents: 8 times 4096 (sqrt(2/m) - 1); odd: 8 times
// 4096 (2/sqrt(m) - 1), both rounded.
constexpr std::array<uint16_t, 2048> make_rsqrt_table() {
  std::array<uint16_t, 2048> t{};
  for (uint64_t i = 0; i < 2048; i++) {
    uint64_t d = 2049 + 2 * (i % 1024);
    uint64_t n = i < 1024 ? round_sqrt_ratio(uint64_t(1) << 38, d) : round_sqrt_ratio(uint64_t(1) << 39, d);
    t[i] = uint16_t(8 * (n - 4096));
  }
  return t;
}

constexpr std::array<uint16_t, 2048> RCP_APPROX_TABLE = make_rcp_table();
constexpr std::array<uint16_t, 2048> RSQRT_APPROX_TABLE = make_rsqrt_table();
static_assert(RCP_APPROX_TABLE[0] == 32752 && RCP_APPROX_TABLE[1] == 32720 && RCP_APPROX_TABLE[2047] == 8);
static_assert(RSQRT_APPROX_TABLE[0] == 13560 && RSQRT_APPROX_TABLE[1023] == 8 && RSQRT_APPROX_TABLE[1024] == 32752 &&
              RSQRT_APPROX_TABLE[2047] == 13576);

constexpr uint32_t SIGN = 0x80000000u, INF = 0x7F800000u, QUIET = 0x00400000u, DEFAULT_NAN = 0xFFC00000u;

uint32_t rcp_approx_f32(uint32_t a) {
  uint32_t s = a & SIGN, e = (a >> 23) & 0xFF, f = a & 0x7FFFFF;
  if (e == 0) return s | INF;
  if (e == 255) return f ? a | QUIET : s;
  int r = 253 - int(e);
  if (r <= 0) return s;
  return s | uint32_t(r) << 23 | uint32_t(RCP_APPROX_TABLE[(a >> 12) & 0x7FF]) << 8;
}

uint32_t rsqrt_approx_f32(uint32_t a) {
  uint32_t s = a & SIGN, e = (a >> 23) & 0xFF, f = a & 0x7FFFFF;
  if (e == 0) return s | INF;
  if (e == 255) return f ? a | QUIET : s ? DEFAULT_NAN : 0;
  if (s) return DEFAULT_NAN;
  int r = 126 - ((int(e) - 127) >> 1);
  return uint32_t(r) << 23 | uint32_t(RSQRT_APPROX_TABLE[(a >> 13) & 0x7FF]) << 8;
}

template <uint32_t (*F)(uint32_t)>
void approx_packed(const decoded_instr_t* i) {
  sse_entry_checks();
  xmm_reg_t b = xmm_source(i), r;
  for (unsigned k = 0; k < 4; k++) r.d[k] = F(b.d[k]);
  xmm_reg(i->nnn) = r;
}

template <uint32_t (*F)(uint32_t)>
void approx_scalar(const decoded_instr_t* i) {
  sse_entry_checks();
  uint32_t b = (i->mode_bits & MODE_REG_FORM) ? xmm_reg(i->rm).d[0] : read_virtual_dword(i->seg, i->resolve_ea(i));
  xmm_reg(i->nnn).d[0] = F(b);
}

const handler_registration_t approx_handlers[] = {
    {HI_RCPPS_VpsWps, approx_packed<rcp_approx_f32>, ISA_SSE},
    {HI_RCPSS_VssWss, approx_scalar<rcp_approx_f32>, ISA_SSE},
    {HI_RSQRTPS_VpsWps, approx_packed<rsqrt_approx_f32>, ISA_SSE},
    {HI_RSQRTSS_VssWss, approx_scalar<rsqrt_approx_f32>, ISA_SSE},
};

}  // namespace

QZ_REGISTER_HANDLERS(approx_handlers);
