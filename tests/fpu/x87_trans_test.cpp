// The transcendental instructions on the emulated processor: their results
// against MPFR (within one ulp, at full precision whatever the precision
// control), which registers they land in, and the stack, C2 and exception
// behaviour of the Parts' edge cases. Their agreement with the host apart
// from the rounded results is in x87_replay_test.cpp.
#include <gtest/gtest.h>

#include "mpfr_support.h"
#include "x87_machine.h"

namespace {

using x87_trans = x87_machine;

const std::vector<uint8_t> F2XM1 = {0xD9, 0xF0}, FYL2X = {0xD9, 0xF1}, FPTAN = {0xD9, 0xF2},
                           FPATAN = {0xD9, 0xF3}, FYL2XP1 = {0xD9, 0xF9}, FSINCOS = {0xD9, 0xFB},
                           FSIN = {0xD9, 0xFE}, FCOS = {0xD9, 0xFF};

constexpr int SWEEP = 2000;

// Round to nearest, every exception masked, a random precision control:
// the transcendental instructions ignore it.
uint16_t sweep_control_word(operand_source& src) {
  static const uint16_t pc[] = {0x000, 0x200, 0x300};
  return uint16_t(0x007F | pc[src.bits(8) % 3]);
}

TEST_F(x87_trans, TrigonometricResultsWithinOneUlp) {
  operand_source src(sweep_seed());
  sweep_report sine{"FSIN", sweep_seed()}, cosine{"FCOS", sweep_seed()}, both{"FSINCOS", sweep_seed()},
      tangent{"FPTAN", sweep_seed()};
  big arg, exact_sin, exact_cos, exact_tan;
  for (int n = 0; n < SWEEP; n++) {
    fx80_t x = trig_argument(src);
    uint16_t cw = sweep_control_word(src);
    x87_trig_argument(arg.v, x);
    mpfr_sin(exact_sin.v, arg.v, MPFR_RNDN);
    mpfr_cos(exact_cos.v, arg.v, MPFR_RNDN);
    mpfr_tan(exact_tan.v, arg.v, MPFR_RNDN);

    init(cw);
    push(x);
    ASSERT_EQ(run(FSIN), NO_FAULT);
    sine.check(ulp_error(fpu_st(0), exact_sin.v), x);
    init(cw);
    push(x);
    ASSERT_EQ(run(FCOS), NO_FAULT);
    cosine.check(ulp_error(fpu_st(0), exact_cos.v), x);
    init(cw);
    push(x);
    ASSERT_EQ(run(FSINCOS), NO_FAULT);
    ASSERT_EQ(f().tos, 6);
    both.check(std::max(ulp_error(fpu_st(0), exact_cos.v), ulp_error(fpu_st(1), exact_sin.v)), x);
    init(cw);
    push(x);
    ASSERT_EQ(run(FPTAN), NO_FAULT);
    ASSERT_EQ(fpu_st(0), FX80_ONE);
    tangent.check(ulp_error(fpu_st(1), exact_tan.v), x);
    ASSERT_EQ(f().swd & FPU_SW_C2, 0) << hex80(x);
  }
}

TEST_F(x87_trans, TwoOperandAndExponentialResultsWithinOneUlp) {
  operand_source src(sweep_seed());
  sweep_report atan{"FPATAN", sweep_seed()}, log{"FYL2X", sweep_seed()}, logp1{"FYL2XP1", sweep_seed()},
      exp{"F2XM1", sweep_seed()};
  big mx, my, exact;
  // ST0 = x, ST1 = y; the result replaces both.
  auto two = [&](const std::vector<uint8_t>& insn, fx80_t x, fx80_t y, uint16_t cw) {
    init(cw);
    push(y);
    push(x);
    EXPECT_EQ(run(insn), NO_FAULT);
    EXPECT_EQ(f().tos, 7);
    set_fx80(mx.v, x);
    set_fx80(my.v, y);
    return fpu_st(0);
  };
  for (int n = 0; n < SWEEP; n++) {
    uint16_t cw = sweep_control_word(src);
    fx80_t x = random_in(src, 0x3FFF - 70, 0x3FFF + 70), y = random_in(src, 0x3FFF - 3, 0x3FFF + 3);
    fx80_t r = two(FPATAN, x, y, cw);
    mpfr_atan2(exact.v, my.v, mx.v, MPFR_RNDN);
    atan.check(ulp_error(r, exact.v), x, y);

    x = random_in(src, 0x3FFF - 200, 0x3FFF + 200, false);
    y = random_in(src, 0x3FFF - 30, 0x3FFF + 30);
    r = two(FYL2X, x, y, cw);
    mpfr_log2(exact.v, mx.v, MPFR_RNDN);
    mpfr_mul(exact.v, exact.v, my.v, MPFR_RNDN);
    log.check(ulp_error(r, exact.v), x, y);

    x = random_in(src, 0x3FFF - 90, 0x3FFC);
    if (fx80_exp(x) == 0x3FFC) x.fraction = 0x8000000000000000ull | (src.bits(63) >> 1);
    r = two(FYL2XP1, x, y, cw);
    mpfr_log2p1(exact.v, mx.v, MPFR_RNDN);
    mpfr_mul(exact.v, exact.v, my.v, MPFR_RNDN);
    logp1.check(ulp_error(r, exact.v), x, y);

    x = random_in(src, 0x3FFF - 80, 0x3FFE);
    init(cw);
    push(x);
    ASSERT_EQ(run(F2XM1), NO_FAULT);
    set_fx80(mx.v, x);
    mpfr_exp2(exact.v, mx.v, MPFR_RNDN);
    mpfr_sub_ui(exact.v, exact.v, 1, MPFR_RNDN);
    exp.check(ulp_error(fpu_st(0), exact.v), x);
  }
}

const fx80_t TWO_TO_63 = fx80(0x403E, 0x8000000000000000ull);
const fx80_t QUIET_NAN = fx80(0x7FFF, 0xC000000000000123ull);
const fx80_t SMALLEST_DENORMAL = fx80(0x0000, 1);
// The smallest denormal re-biased by 0x6000, as the unit delivers a tiny
// result to an unmasked underflow handler.
const fx80_t SMALLEST_DENORMAL_REBIASED = fx80(0x5FC2, 0x8000000000000000ull);

TEST_F(x87_trans, OutOfRangeArgumentsSetC2AndChangeNothing) {
  for (const auto& insn : {FSIN, FCOS, FSINCOS, FPTAN}) {
    init(0x037F);
    push(TWO_TO_63);
    fpu_state_t before = f();
    ASSERT_EQ(run(insn), NO_FAULT);
    EXPECT_EQ(f().swd, FPU_SW_C2) << int(insn[1]);
    EXPECT_EQ(f().tos, before.tos);
    EXPECT_EQ(fpu_st(0), TWO_TO_63);
    EXPECT_EQ(f().twd, before.twd);
    // An argument in range clears it again.
    push(FX80_ONE);
    f().swd = FPU_SW_C2;
    ASSERT_EQ(run(insn), NO_FAULT);
    EXPECT_EQ(f().swd & FPU_SW_C2, 0) << int(insn[1]);
  }
}

TEST_F(x87_trans, PushingInstructionsOnFullAndEmptyStacks) {
  // FPTAN of +0 leaves ST1 = +0 and ST0 = 1; of a quiet NaN the NaN twice.
  init();
  push(FX80_ZERO);
  ASSERT_EQ(run(FPTAN), NO_FAULT);
  EXPECT_EQ(fpu_st(0), FX80_ONE);
  EXPECT_EQ(fpu_st(1), FX80_ZERO);
  init();
  push(QUIET_NAN);
  ASSERT_EQ(run(FPTAN), NO_FAULT);
  EXPECT_EQ(fpu_st(0), QUIET_NAN);
  EXPECT_EQ(fpu_st(1), QUIET_NAN);
  EXPECT_EQ(f().swd & 0x3F, 0);

  // A full push target: masked, ST0 is overwritten with the default NaN and
  // another is pushed; unmasked, only the status word changes (C1 = 1).
  for (const auto& insn : {FSINCOS, FPTAN}) {
    init(0x037F);
    for (int k = 0; k < 8; k++) push(FX80_ONE);
    ASSERT_EQ(run(insn), NO_FAULT);
    EXPECT_EQ(fpu_st(0), FX80_DEFAULT_NAN);
    EXPECT_EQ(fpu_st(1), FX80_DEFAULT_NAN);
    EXPECT_EQ(f().swd & 0x3FFF, 0x0241);
    init(0x037E);
    for (int k = 0; k < 8; k++) push(FX80_ONE);
    fpu_state_t before = f();
    ASSERT_EQ(run(insn), NO_FAULT);
    EXPECT_EQ(f().swd, 0x82C1);  // B, C1, ES, SF, IE
    EXPECT_EQ(std::memcmp(f().st, before.st, sizeof before.st), 0);
    EXPECT_EQ(f().tos, before.tos);
  }

  // FYL2X with ST1 empty: the default NaN lands in ST0, one register fewer.
  init();
  push(FX80_ONE);
  ASSERT_EQ(run(FYL2X), NO_FAULT);
  EXPECT_EQ(f().tos, 0);
  EXPECT_EQ(fpu_st(0), FX80_DEFAULT_NAN);
  EXPECT_EQ(f().twd, 0xFFFC);
  EXPECT_EQ(f().swd & 0x3FFF, 0x41);
  // With the invalid operation unmasked nothing is popped.
  init(0x037E);
  push(FX80_ONE);
  ASSERT_EQ(run(FPATAN), NO_FAULT);
  EXPECT_EQ(f().tos, 7);
  EXPECT_EQ(fpu_st(0), FX80_ONE);
}

// With underflow unmasked a tiny result reaches the register re-biased,
// even the argument that FSIN and FPTAN give back unrounded.
TEST_F(x87_trans, UnmaskedUnderflowRebiasesTinyResults) {
  init(0x036F);
  push(SMALLEST_DENORMAL);
  ASSERT_EQ(run(FSIN), NO_FAULT);
  EXPECT_EQ(fpu_st(0), SMALLEST_DENORMAL_REBIASED);
  EXPECT_EQ(f().swd & 0xFF, 0x80 | 0x32);  // ES, PE, UE, DE
  init(0x036F);
  push(SMALLEST_DENORMAL);
  ASSERT_EQ(run(FPTAN), NO_FAULT);
  EXPECT_EQ(fpu_st(0), FX80_ONE);
  EXPECT_EQ(fpu_st(1), SMALLEST_DENORMAL_REBIASED);
  // F2XM1 rounds its tiny product, re-biased by the engine.
  init(0x036F);
  push(SMALLEST_DENORMAL);
  ASSERT_EQ(run(F2XM1), NO_FAULT);
  EXPECT_EQ(fx80_exp(fpu_st(0)), 0x5FC1);
  // Masked, the denormal stays.
  init(0x037F);
  push(SMALLEST_DENORMAL);
  ASSERT_EQ(run(FSIN), NO_FAULT);
  EXPECT_EQ(fpu_st(0), SMALLEST_DENORMAL);
  EXPECT_EQ(f().swd & 0xFF, 0x32);
  // A denormal operand with the denormal exception unmasked leaves the
  // register alone.
  init(0x037D);
  push(SMALLEST_DENORMAL);
  ASSERT_EQ(run(FCOS), NO_FAULT);
  EXPECT_EQ(fpu_st(0), SMALLEST_DENORMAL);
  EXPECT_EQ(f().swd & 0xFF, 0x82);
}

// Results just below the normal range and the rounding mode: the sine and
// tangent of a tiny argument lie a hair below and above it; FPATAN's tiny
// quotient keeps its 64 bits when re-biased; a tiny result the rounding
// left exact is still an underflow (the unit reports one with every
// inexact tiny result); FPREM gives a denormal dividend back as a tiny
// result. Values as the host gives them.
fx80_t neg(fx80_t v) { return fx80(uint16_t(v.exp ^ 0x8000), v.fraction); }

TEST_F(x87_trans, TinyResultsAndTheRoundingMode) {
  const fx80_t MIN_NORMAL = fx80(0x0001, 0x8000000000000000ull);
  const fx80_t JUST_BELOW = fx80(0x0000, 0x7FFFFFFFFFFFFFFFull);
  const fx80_t TINY = fx80(0x3F00, 0x8000000000000000ull);
  const struct {
    const char* what;
    uint16_t cw;
    std::vector<fx80_t> stack;  // pushed in order: the last is ST0
    std::vector<uint8_t> insn;
    fx80_t result;
    uint16_t flags;  // swd bits 0-7
    unsigned at = 0;  // where the result is: FPTAN pushes 1.0 on it
  } cases[] = {
      {"FSIN of the smallest normal toward zero", 0x0F7F, {MIN_NORMAL}, FSIN, JUST_BELOW, 0x30},
      {"FSIN of the smallest normal to nearest", 0x037F, {MIN_NORMAL}, FSIN, MIN_NORMAL, 0x20},
      {"FSIN of minus the smallest normal upward", 0x0B7F, {neg(MIN_NORMAL)}, FSIN, neg(JUST_BELOW), 0x30},
      {"FSIN, toward zero, underflow unmasked", 0x0F6F, {MIN_NORMAL}, FSIN,
       fx80(0x6000, 0xFFFFFFFFFFFFFFFFull), 0xB0},
      {"FSIN of a tiny normal toward zero", 0x0F7F, {TINY}, FSIN, fx80(0x3EFF, 0xFFFFFFFFFFFFFFFFull), 0x20},
      {"FSIN of a tiny normal downward", 0x077F, {neg(TINY)}, FSIN, neg(TINY), 0x20},
      {"FPTAN of a tiny normal upward", 0x0B7F, {TINY}, FPTAN, fx80(0x3F00, 0x8000000000000001ull), 0x20, 1},
      {"FPATAN of a quotient below the 128-bit normal range", 0x0463,
       {fx80(0xBFBF, 0xF7FEF1489D1A7B55ull), fx80(0x7FFE, 0xC000000000000000ull)}, FPATAN,
       fx80(0xDFC0, 0xA554A0DB1366FCE4ull), 0xB0},
      {"FYL2X of an exact denormal", 0x0B7F,
       {fx80(0x8000, 0x0000000000000001ull), fx80(0x0000, 0x8000000000000000ull)}, FYL2X,
       fx80(0x0000, 0x0000000000003FFEull), 0x32},
      {"FPREM of a denormal below the divisor, underflow unmasked", 0x0B67,
       {fx80(0x6AC9, 0x8000000000000000ull), fx80(0x8000, 0x00000000001FFFFFull)}, {0xD9, 0xF8},
       fx80(0xDFD6, 0xFFFFF80000000000ull), 0x92},
  };
  for (const auto& c : cases) {
    init(c.cw);
    for (fx80_t v : c.stack) push(v);
    ASSERT_EQ(run(c.insn), NO_FAULT) << c.what;
    EXPECT_EQ(fpu_st(c.at), c.result) << c.what;
    EXPECT_EQ(f().swd & 0xFF, c.flags) << c.what;
  }
}

}  // namespace
