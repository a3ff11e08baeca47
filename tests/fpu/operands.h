// Seeded operand generators that favour the encodings where floating-point
// code goes wrong: zeros, denormals, the edges of the exponent range,
// infinities, NaNs, significands next to rounding boundaries, and pairs of
// nearly equal operands; and the text failure messages show x87 values in.
#pragma once

#include <cstdint>
#include <random>
#include <string>

#include "fpu/softfloat80.h"

// The seed of a sweep: TAMVU_FPU_SEED in the environment, else a fixed one.
uint64_t sweep_seed();

// sign and exponent, colon, significand, in hex
std::string hex80(fx80_t a);

class operand_source {
 public:
  explicit operand_source(uint64_t seed) : rng(seed) {}

  uint64_t bits(int n) { return n >= 64 ? rng() : rng() & ((uint64_t(1) << n) - 1); }
  bool chance(int one_in) { return rng() % one_in == 0; }
  uint64_t pick(std::initializer_list<uint64_t> list) {
    return *(list.begin() + rng() % list.size());
  }

  // A significand of `width` bits (without the integer bit).
  uint64_t fraction(int width) {
    uint64_t all = width >= 64 ? ~uint64_t(0) : (uint64_t(1) << width) - 1;
    switch (rng() % 10) {
      case 0: return 0;
      case 1: return all;
      case 2: return 1;
      case 3: return uint64_t(1) << (width - 1);
      case 4: return all >> (rng() % width);
      case 5: return (all << (rng() % width)) & all;
      case 6: {  // a few scattered bits
        uint64_t f = 0;
        for (int i = rng() % 4; i >= 0; --i) f |= uint64_t(1) << (rng() % width);
        return f;
      }
      default: return rng() & all;
    }
  }

  int exponent(int max, int bias) {
    switch (rng() % 8) {
      case 0: return int(pick({0, 1, 2}));
      case 1: return max - int(rng() % 3);
      case 2: return max;
      case 3: return bias + int(rng() % 9) - 4;
      case 4: return bias + int(rng() % 65) - 32;
      default: return int(rng() % (max + 1));
    }
  }

  f32_t f32() { return (uint32_t(bits(1)) << 31) | (uint32_t(exponent(0xFF, 0x7F)) << 23) | uint32_t(fraction(23)); }
  f64_t f64() { return (bits(1) << 63) | (uint64_t(exponent(0x7FF, 0x3FF)) << 52) | fraction(52); }

  fx80_t fx80() {
    int exp = exponent(0x7FFF, 0x3FFF);
    uint64_t f = fraction(63);
    // mostly supported encodings; sometimes unnormals and pseudo-denormals
    bool integer_bit = exp == 0 ? chance(8) : !chance(16);
    return pack_fx80(bits(1), exp, f | (uint64_t(integer_bit) << 63));
  }

  // b close to a: the same or a neighbouring exponent, a perturbed
  // significand, either sign. Gives cancellation and ties.
  f32_t near(f32_t a) {
    int32_t delta = int32_t(rng() % 5) - 2;
    if (chance(2)) delta <<= rng() % 24;
    return (a + uint32_t(delta)) ^ (uint32_t(bits(1)) << 31);
  }
  f64_t near(f64_t a) {
    int64_t delta = int64_t(rng() % 5) - 2;
    if (chance(2)) delta <<= rng() % 53;
    return (a + uint64_t(delta)) ^ (bits(1) << 63);
  }
  fx80_t near(fx80_t a) {
    int64_t delta = int64_t(rng() % 5) - 2;
    if (chance(2)) delta <<= rng() % 64;
    fx80_t b = a;
    b.fraction += uint64_t(delta);
    if (chance(2)) b.exp = uint16_t(b.exp + int(rng() % 3) - 1);
    if (chance(2)) b.exp ^= 0x8000;
    return b;
  }

 private:
  std::mt19937_64 rng;
};
