// RCPSS and RSQRTSS against tables computed here in double precision from
// the definition (each entry the rounded approximation at the middle of its
// interval), one input in every interval, and the special inputs; on the
// emulator alone, since the host's approximations are its own.
#include <gtest/gtest.h>

#include <cmath>

#include "cpu/cpu.h"
#include "instr_fixture.h"

namespace {

class approx : public instr_fixture {
 protected:
  void SetUp() override {
    instr_fixture::SetUp();
    the_cpu.CR4 |= 0x600;
  }
  uint32_t lane0(const std::vector<uint8_t>& code, uint32_t in) {
    the_cpu.sse_state.xmm[1].d[0] = in;
    the_cpu.sse_state.xmm[0].q[1] = 0x0123456789ABCDEFull;
    EXPECT_EQ(run(code), NO_FAULT);
    EXPECT_EQ(the_cpu.sse_state.xmm[0].q[1], 0x0123456789ABCDEFull);  // lanes 1-3 kept
    return the_cpu.sse_state.xmm[0].d[0];
  }
};

const std::vector<uint8_t> RCPSS = {0xF3, 0x0F, 0x53, 0xC1}, RSQRTSS = {0xF3, 0x0F, 0x52, 0xC1};

uint32_t entry(double v) { return uint32_t(8 * std::lround(4096 * (v - 1))); }

TEST_F(approx, every_interval_matches_the_defining_tables) {
  for (uint32_t i = 0; i < 2048; i++) {
    double m = 1 + (i + 0.5) / 2048;
    uint32_t in = 0x3F800000u | i << 12 | (i * 37 & 0xFFF);  // in [1, 2)
    ASSERT_EQ(lane0(RCPSS, in), (126u << 23 | entry(2 / m) << 8)) << i;
  }
  for (uint32_t i = 0; i < 2048; i++) {
    uint32_t j = i % 1024;
    double m = 1 + (j + 0.5) / 1024;
    // Biased exponent 128 (even) for the first half, 127 (odd) for the second.
    uint32_t e = i < 1024 ? 128 : 127;
    uint32_t in = e << 23 | j << 13 | (i * 11 & 0x1FFF);
    uint32_t r = uint32_t(126 - ((int(e) - 127) >> 1));
    double v = i < 1024 ? std::sqrt(2 / m) : 2 / std::sqrt(m);
    ASSERT_EQ(lane0(RSQRTSS, in), r << 23 | entry(v) << 8) << i;
  }
}

TEST_F(approx, special_inputs_and_mxcsr_untouched) {
  the_cpu.sse_state.mxcsr = 0x0040;  // every exception unmasked, DAZ
  struct row {
    const std::vector<uint8_t>* code;
    uint32_t in, out;
  };
  const row rows[] = {
      {&RCPSS, 0x3F800000, 0x3F7FF000}, {&RCPSS, 0x40000000, 0x3EFFF000}, {&RCPSS, 0x40400000, 0x3EAAA000},
      {&RCPSS, 0x3F000000, 0x3FFFF000}, {&RCPSS, 0x00000000, 0x7F800000}, {&RCPSS, 0x80000000, 0xFF800000},
      {&RCPSS, 0x00000001, 0x7F800000}, {&RCPSS, 0x7E000000, 0x00FFF000}, {&RCPSS, 0x7E800000, 0x00000000},
      {&RCPSS, 0x7F800000, 0x00000000}, {&RCPSS, 0xFF800000, 0x80000000}, {&RCPSS, 0x7F800001, 0x7FC00001},
      {&RSQRTSS, 0x3F800000, 0x3F7FF000}, {&RSQRTSS, 0x40800000, 0x3EFFF000}, {&RSQRTSS, 0x40000000, 0x3F34F800},
      {&RSQRTSS, 0xBF800000, 0xFFC00000}, {&RSQRTSS, 0xFF800000, 0xFFC00000}, {&RSQRTSS, 0x7F800000, 0x00000000},
      {&RSQRTSS, 0x80000000, 0xFF800000}, {&RSQRTSS, 0x7F800001, 0x7FC00001},
  };
  for (const row& r : rows) EXPECT_EQ(lane0(*r.code, r.in), r.out) << std::hex << r.in;
  EXPECT_EQ(the_cpu.sse_state.mxcsr, 0x0040u);
}

}  // namespace
