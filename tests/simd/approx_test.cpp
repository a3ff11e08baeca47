// RCPPS, RCPSS, RSQRTPS and RSQRTSS against tables computed here in double
// precision from the definition (each entry the rounded approximation at
// the middle of its interval), one input in every interval, and the special
// inputs, through each form (packed and scalar, register and memory
// sources); on the emulator alone, since the host's approximations are its
// own.
#include <gtest/gtest.h>

#include <array>
#include <cmath>

#include "cpu/cpu.h"
#include "instr_fixture.h"

namespace {

struct form {
  const char* name;
  std::vector<uint8_t> code;  // xmm0, xmm1 or xmm0, [bx]
  bool rsqrt, packed, memory;
  unsigned lanes() const { return packed ? 4 : 1; }
};

const form FORMS[] = {
    {"RCPSS xmm", {0xF3, 0x0F, 0x53, 0xC1}, false, false, false},
    {"RCPSS m32", {0xF3, 0x0F, 0x53, 0x07}, false, false, true},
    {"RCPPS xmm", {0x0F, 0x53, 0xC1}, false, true, false},
    {"RCPPS m128", {0x0F, 0x53, 0x07}, false, true, true},
    {"RSQRTSS xmm", {0xF3, 0x0F, 0x52, 0xC1}, true, false, false},
    {"RSQRTSS m32", {0xF3, 0x0F, 0x52, 0x07}, true, false, true},
    {"RSQRTPS xmm", {0x0F, 0x52, 0xC1}, true, true, false},
    {"RSQRTPS m128", {0x0F, 0x52, 0x07}, true, true, true},
};

struct pair {
  uint32_t in, out;
};

class approx : public instr_fixture {
 protected:
  static constexpr uint32_t AREA = 0x200;  // DS:AREA, 16-byte aligned
  static constexpr uint64_t KEPT = 0x0123456789ABCDEFull;

  void SetUp() override {
    instr_fixture::SetUp();
    the_cpu.CR4 |= 0x600;
  }

  // Runs the form with lane k of the source holding in[k] (lanes past the
  // form's own hold other values) and returns the destination's lanes;
  // checks that a scalar form keeps lanes 1-3.
  std::array<uint32_t, 4> apply(const form& f, const uint32_t* in) {
    const uint32_t filler[4] = {0x3F800000, 0x7F800001, 0x00000001, 0xC0000000};
    xmm_reg_t src;
    for (unsigned k = 0; k < 4; k++) src.d[k] = k < f.lanes() ? in[k] : filler[k];
    if (f.memory) {
      reg(REG_EBX) = AREA;
      for (unsigned k = 0; k < 4; k++) write32(lin(SEG_DS, AREA + 4 * k), src.d[k]);
      the_cpu.sse_state.xmm[1].q[0] = the_cpu.sse_state.xmm[1].q[1] = 0;
    } else {
      the_cpu.sse_state.xmm[1] = src;
    }
    the_cpu.sse_state.xmm[0].q[0] = the_cpu.sse_state.xmm[0].q[1] = KEPT;
    EXPECT_EQ(run(f.code), NO_FAULT) << f.name;
    const xmm_reg_t& d = the_cpu.sse_state.xmm[0];
    if (!f.packed) {
      EXPECT_EQ(d.d[1], uint32_t(KEPT >> 32)) << f.name;
      EXPECT_EQ(d.q[1], KEPT) << f.name;
    }
    return {d.d[0], d.d[1], d.d[2], d.d[3]};
  }

  // Every pair through every form of its function, as many lanes at a time
  // as the form takes.
  void check(bool rsqrt, const std::vector<pair>& pairs) {
    for (const form& f : FORMS) {
      if (f.rsqrt != rsqrt) continue;
      for (size_t n = 0; n < pairs.size(); n += f.lanes()) {
        uint32_t in[4];
        for (unsigned k = 0; k < f.lanes(); k++) in[k] = pairs[(n + k) % pairs.size()].in;
        std::array<uint32_t, 4> out = apply(f, in);
        for (unsigned k = 0; k < f.lanes(); k++) {
          const pair& p = pairs[(n + k) % pairs.size()];
          ASSERT_EQ(out[k], p.out) << f.name << " lane " << k << " input " << std::hex << p.in;
        }
      }
    }
  }
};

uint32_t entry(double v) { return uint32_t(8 * std::lround(4096 * (v - 1))); }

TEST_F(approx, every_interval_matches_the_defining_tables) {
  std::vector<pair> rcp, rsqrt;
  for (uint32_t i = 0; i < 2048; i++) {
    double m = 1 + (i + 0.5) / 2048;
    uint32_t in = 0x3F800000u | i << 12 | (i * 37 & 0xFFF);  // in [1, 2)
    rcp.push_back({in, 126u << 23 | entry(2 / m) << 8});
  }
  for (uint32_t i = 0; i < 2048; i++) {
    uint32_t j = i % 1024;
    double m = 1 + (j + 0.5) / 1024;
    // Biased exponent 128 (even) for the first half, 127 (odd) for the second.
    uint32_t e = i < 1024 ? 128 : 127;
    uint32_t in = e << 23 | j << 13 | (i * 11 & 0x1FFF);
    uint32_t r = uint32_t(126 - ((int(e) - 127) >> 1));
    double v = i < 1024 ? std::sqrt(2 / m) : 2 / std::sqrt(m);
    rsqrt.push_back({in, r << 23 | entry(v) << 8});
  }
  check(false, rcp);
  check(true, rsqrt);
}

TEST_F(approx, special_inputs_and_mxcsr_untouched) {
  the_cpu.sse_state.mxcsr = 0x0040;  // every exception unmasked, DAZ
  check(false, {{0x3F800000, 0x3F7FF000}, {0x40000000, 0x3EFFF000}, {0x40400000, 0x3EAAA000},
                {0x3F000000, 0x3FFFF000}, {0x00000000, 0x7F800000}, {0x80000000, 0xFF800000},
                {0x00000001, 0x7F800000}, {0x7E000000, 0x00FFF000}, {0x7E800000, 0x00000000},
                {0x7F800000, 0x00000000}, {0xFF800000, 0x80000000}, {0x7F800001, 0x7FC00001}});
  check(true, {{0x3F800000, 0x3F7FF000}, {0x40800000, 0x3EFFF000}, {0x40000000, 0x3F34F800},
               {0xBF800000, 0xFFC00000}, {0xFF800000, 0xFFC00000}, {0x7F800000, 0x00000000},
               {0x80000000, 0xFF800000}, {0x7F800001, 0x7FC00001}});
  EXPECT_EQ(the_cpu.sse_state.mxcsr, 0x0040u);
}

}  // namespace
