// DPPS and DPPD with tiny values, on the emulator alone (the host replay
// keeps to operands whose products and sums stay normal). DAZ turns a
// denormal input, a denormal product and a denormal partial sum into zero,
// but not the final sum, which FTZ flushes; without DAZ a denormal product
// or partial sum raises DE where the sum takes it; lanes left out of the
// products raise nothing. Each row was run on a host processor too.
#include <gtest/gtest.h>

#include "cpu/cpu.h"
#include "instr_fixture.h"

namespace {

class dot_product : public instr_fixture {
 protected:
  void SetUp() override {
    instr_fixture::SetUp();
    the_cpu.isa_extensions_bitmask |= ISA_SSE3 | ISA_SSSE3 | ISA_SSE4_1;
    init_FetchDecodeTables();
    the_cpu.CR4 |= 0x600;
  }
};

constexpr uint32_t DAZ = 0x1FC0, PLAIN = 0x1F80, FTZ = 0x9F80;
constexpr uint32_t ONE = 0x3F800000;
constexpr uint64_t ONE_D = 0x3FF0000000000000;

TEST_F(dot_product, dpps_daz_applies_to_inputs_products_and_partial_sums) {
  struct row {
    const char* what;
    uint32_t mxcsr;
    uint8_t imm;
    uint32_t a[4], b[4];
    uint32_t sum, mxcsr_after;
  };
  // 2^-100 * 2^-30 is an exact denormal; 2^-120 (1 + 2^-23) - 2^-120 is 2^-143.
  const uint32_t SMALL = 0x0D800000, SCALE = 0x30800000, P = 0x03800001, M = 0x83800000;
  const row rows[] = {
      {"denormal input", PLAIN, 0x1F, {1, 0, 0, 0}, {ONE, 0, 0, 0}, 0x00000001, 0x1F82},
      {"denormal input, DAZ", DAZ, 0x1F, {1, 0, 0, 0}, {ONE, 0, 0, 0}, 0, DAZ},
      {"denormal product", PLAIN, 0x1F, {SMALL, 0, 0, 0}, {SCALE, 0, 0, 0}, 0x00080000, 0x1F82},
      {"denormal product, DAZ", DAZ, 0x1F, {SMALL, 0, 0, 0}, {SCALE, 0, 0, 0}, 0, DAZ},
      {"denormal product, FTZ", FTZ, 0x1F, {SMALL, 0, 0, 0}, {SCALE, 0, 0, 0}, 0, 0x9FB0},
      {"denormal partial sum", PLAIN, 0x3F, {P, M, 0, 0}, {ONE, ONE, 0, 0}, 0x00000040, 0x1F82},
      {"denormal partial sum, DAZ", DAZ, 0x3F, {P, M, 0, 0}, {ONE, ONE, 0, 0}, 0, DAZ},
      {"denormal final sum, DAZ", DAZ, 0x5F, {P, 0, M, 0}, {ONE, 0, ONE, 0}, 0x00000040, DAZ},
      {"denormal final sum, FTZ", FTZ, 0x5F, {P, 0, M, 0}, {ONE, 0, ONE, 0}, 0, 0x9FB0},
      {"SNaN and denormal left out", PLAIN, 0x3F, {ONE, 0, 0x7F800001, 1}, {ONE, 0, ONE, ONE}, ONE, PLAIN},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    the_cpu.sse_state.mxcsr = r.mxcsr;
    for (unsigned k = 0; k < 4; k++) {
      the_cpu.sse_state.xmm[0].d[k] = r.a[k];
      the_cpu.sse_state.xmm[1].d[k] = r.b[k];
    }
    ASSERT_EQ(run({0x66, 0x0F, 0x3A, 0x40, 0xC1, r.imm}), NO_FAULT);
    for (unsigned k = 0; k < 4; k++) EXPECT_EQ(the_cpu.sse_state.xmm[0].d[k], (r.imm >> k) & 1 ? r.sum : 0) << k;
    EXPECT_EQ(the_cpu.sse_state.mxcsr, r.mxcsr_after);
  }
}

TEST_F(dot_product, dppd_daz_applies_to_inputs_and_products) {
  struct row {
    const char* what;
    uint32_t mxcsr;
    uint8_t imm;
    uint64_t a[2], b[2];
    uint64_t sum;
    uint32_t mxcsr_after;
  };
  // 2^-1000 * 2^-30 is an exact denormal.
  const uint64_t SMALL = 0x0170000000000000, SCALE = 0x3E10000000000000;
  const row rows[] = {
      {"denormal product", PLAIN, 0x31, {SMALL, ONE_D}, {SCALE, 0}, 0x0000100000000000, 0x1F82},
      {"denormal product, DAZ", DAZ, 0x31, {SMALL, ONE_D}, {SCALE, 0}, 0, DAZ},
      {"denormal input, DAZ", DAZ, 0x32, {1, ONE_D}, {ONE_D, 0}, 0, DAZ},
      {"denormal sum, DAZ", DAZ, 0x33, {0x0010000000000001, 0x8010000000000000}, {ONE_D, ONE_D}, 1, DAZ},
      {"SNaN left out", PLAIN, 0x13, {ONE_D, 0x7FF0000000000001}, {ONE_D, ONE_D}, ONE_D, PLAIN},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    the_cpu.sse_state.mxcsr = r.mxcsr;
    for (unsigned k = 0; k < 2; k++) {
      the_cpu.sse_state.xmm[0].q[k] = r.a[k];
      the_cpu.sse_state.xmm[1].q[k] = r.b[k];
    }
    ASSERT_EQ(run({0x66, 0x0F, 0x3A, 0x41, 0xC1, r.imm}), NO_FAULT);
    for (unsigned k = 0; k < 2; k++) EXPECT_EQ(the_cpu.sse_state.xmm[0].q[k], (r.imm >> k) & 1 ? r.sum : 0) << k;
    EXPECT_EQ(the_cpu.sse_state.mxcsr, r.mxcsr_after);
  }
}

}  // namespace
