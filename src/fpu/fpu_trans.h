// Cores of the x87 transcendental instructions and the constants that they
// and the constant loads read. Each core works in the 128-bit format and
// rounds once to the x87 format.
#pragma once

#include "fpu/softfloat128.h"

constexpr fx80_t FX80_ZERO = {0, 0};
constexpr fx80_t FX80_ONE = {0x8000000000000000ull, 0x3FFF};
constexpr fx80_t FX80_LOG2_10 = {0xD49A784BCD1B8AFEull, 0x4000};
constexpr fx80_t FX80_LOG2_E = {0xB8AA3B295C17F0BCull, 0x3FFF};
constexpr fx80_t FX80_PI = {0xC90FDAA22168C235ull, 0x4000};
constexpr fx80_t FX80_LOG10_2 = {0x9A209A84FBCFF799ull, 0x3FFD};
constexpr fx80_t FX80_LN_2 = {0xB17217F7D1CF79ACull, 0x3FFE};
constexpr fx80_t FX80_NEG_ONE = {0x8000000000000000ull, 0xBFFF};
constexpr fx80_t FX80_NEG_HALF = {0x8000000000000000ull, 0xBFFE};

constexpr f128_t F128_ONE = {0, 0x3FFF000000000000ull};
constexpr f128_t F128_TWO = {0, 0x4000000000000000ull};
constexpr f128_t F128_SQRT3 = {0xA73B25742D7078B8ull, 0x3FFFBB67AE8584CAull};
constexpr f128_t F128_PI_2 = {0x8469898CC5170416ull, 0x3FFF921FB54442D1ull};
constexpr f128_t F128_PI_4 = {0x8469898CC5170416ull, 0x3FFE921FB54442D1ull};
constexpr f128_t F128_PI_6 = {0x58465BB32E0F580Full, 0x3FFE0C152382D736ull};
constexpr f128_t F128_LN_2 = {0xF35793C7673007E6ull, 0x3FFE62E42FEFA39Eull};
constexpr f128_t F128_2_OVER_LN_2 = {0xE1777D0FFDA0D23Aull, 0x400071547652B82Full};

// Series coefficients, entry k the nearest 128-bit value of its rational.
extern const f128_t LOG_SERIES_COEFFS[13];   // 1/(2k+1)
extern const f128_t EXP_SERIES_COEFFS[19];   // 1/(k+1)!
extern const f128_t ATAN_SERIES_COEFFS[18];  // (-1)^k/(2k+1)
extern const f128_t SIN_SERIES_COEFFS[11];   // (-1)^k/(2k+1)!
extern const f128_t COS_SERIES_COEFFS[11];   // (-1)^k/(2k)!

// Sum of table[j] x^j for j below n, in two interleaved chains.
f128_t eval_poly(f128_t x, const f128_t* table, int n, fp_status_t& status);
f128_t eval_even_poly(f128_t x, const f128_t* table, int n, fp_status_t& status);
f128_t eval_odd_poly(f128_t x, const f128_t* table, int n, fp_status_t& status);

// Returns -1 when |a| is at or beyond 2^63 (nothing written), else 0;
// either output may be null.
int fx80_sincos(fx80_t a, fx80_t* sine, fx80_t* cosine, fp_status_t& status);
// Returns -1 when |a| is at or beyond 2^63 (a unchanged), else 0.
int fx80_tan(fx80_t& a, fp_status_t& status);
// The arctangent of y/x in the quadrant of the point (x, y).
fx80_t fx80_atan(fx80_t x, fx80_t y, fp_status_t& status);
fx80_t fx80_exp2_minus_1(fx80_t a, fp_status_t& status);
fx80_t fx80_ylog2x(fx80_t x, fx80_t y, fp_status_t& status);
fx80_t fx80_ylog2xp1(fx80_t x, fx80_t y, fp_status_t& status);
