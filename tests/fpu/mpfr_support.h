// MPFR as the oracle of the transcendental functions: x87 values in MPFR,
// errors in units of the last place of a 64-bit significand, the argument
// the x87 trigonometric reduction evaluates at, and a sweep's worst error.
// Native build only (no MPFR for mingw).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
// after <cstdint>, for the intmax_t functions
#include <mpfr.h>

#include "fpu/fpu_trans.h"
#include "operands.h"

constexpr mpfr_prec_t WORKING = 1024;

struct big {
  mpfr_t v;
  explicit big(mpfr_prec_t prec = WORKING) { mpfr_init2(v, prec); }
  ~big() { mpfr_clear(v); }
  big(const big&) = delete;
  big& operator=(const big&) = delete;
};

void set_fx80(mpfr_t r, fx80_t a);
void set_f128(mpfr_t r, f128_t a);
// |result - exact| in units of the last place of a 64-bit significand.
double ulp_error(fx80_t result, const mpfr_t exact);
// Round to nearest at full precision, every exception masked.
fp_status_t transcendental_status();
// A random value with a biased exponent in [lo, hi] and either sign.
fx80_t random_in(operand_source& src, int lo, int hi, bool allow_negative = true);
// The 66-bit pi/2 that the reduction uses.
void set_reduction_pi_2(mpfr_t r);
// The argument the x87 evaluates at: x reduced by its nearest multiple q of
// the 66-bit pi/2, plus q times the true pi/2.
void x87_trig_argument(mpfr_t r, fx80_t x);
// An argument of the trigonometric functions, often next to a multiple of
// pi/2.
fx80_t trig_argument(operand_source& src);

// The worst error of a sweep, checked and shown when the sweep ends.
struct sweep_report {
  const char* name;
  uint64_t seed;
  double worst = 0;
  fx80_t worst_x{}, worst_y{};
  void check(double err, fx80_t x, fx80_t y = {}) {
    if (err > worst) {
      worst = err;
      worst_x = x;
      worst_y = y;
    }
  }
  ~sweep_report() {
    EXPECT_LE(worst, 1.0) << name << ": worst " << worst << " ulp at x=" << hex80(worst_x)
                          << " y=" << hex80(worst_y) << " (seed 0x" << std::hex << seed << ")";
    std::printf("%s: worst error %.3f ulp at %s %s\n", name, worst, hex80(worst_x).c_str(), hex80(worst_y).c_str());
  }
};
