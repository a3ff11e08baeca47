// The x87 and SSE state of an instruction-oracle case as a FXSAVE image:
// the host's helper loads it with FXRSTOR and stores what the instruction
// left with FXSAVE; the emulator's side reads and writes the_cpu's
// fpu_state and sse_state in the same layout. MMX register i is the
// significand of physical x87 register i, so a case that sets TOP to 0
// sees the slots of the image as MM0-MM7.
#pragma once

#include <cstdint>
#include <cstring>

#include "oracle/oracle.h"

namespace simd_test {

struct fx_image {
  uint8_t bytes[oracle::FX_BYTES] = {};

  uint16_t fcw() const { return get16(0); }
  uint16_t fsw() const { return get16(2); }  // TOP in bits 11-13
  uint8_t ftw() const { return bytes[4]; }   // abridged: bit i set, register i not empty
  uint32_t mxcsr() const { return get32(24); }
  uint64_t significand(unsigned slot) const { return get64(32 + 16 * slot); }  // ST(slot)
  uint16_t exponent(unsigned slot) const { return get16(40 + 16 * slot); }
  const uint8_t* xmm(unsigned n) const { return bytes + 160 + 16 * n; }

  fx_image& set_fcw(uint16_t v) { return put(0, v, 2); }
  fx_image& set_fsw(uint16_t v) { return put(2, v, 2); }
  fx_image& set_ftw(uint8_t v) { return put(4, v, 1); }
  fx_image& set_mxcsr(uint32_t v) { return put(24, v, 4); }
  fx_image& set_st(unsigned slot, uint64_t significand, uint16_t exponent) {
    put(32 + 16 * slot, significand, 8);
    return put(40 + 16 * slot, exponent, 2);
  }
  fx_image& set_xmm(unsigned n, uint64_t lo, uint64_t hi) {
    put(160 + 16 * n, lo, 8);
    return put(168 + 16 * n, hi, 8);
  }

  // The image as a case's patch at FX_IN.
  oracle::patch as_patch() const {
    return {oracle::FX_IN, std::vector<uint8_t>(bytes, bytes + sizeof bytes)};
  }

 private:
  fx_image& put(unsigned off, uint64_t v, unsigned len) {
    std::memcpy(bytes + off, &v, len);
    return *this;
  }
  uint16_t get16(unsigned off) const {
    uint16_t v;
    std::memcpy(&v, bytes + off, 2);
    return v;
  }
  uint32_t get32(unsigned off) const {
    uint32_t v;
    std::memcpy(&v, bytes + off, 4);
    return v;
  }
  uint64_t get64(unsigned off) const {
    uint64_t v;
    std::memcpy(&v, bytes + off, 8);
    return v;
  }
};

// The emulator's side: the processor's state from an image, as FXRSTOR
// loads it, and the image of the processor's state, as FXSAVE stores it
// (with the fields the host's helper stores as 0 left 0).
void load_fx_image(const uint8_t* image);
void store_fx_image(uint8_t* image);

// A state with random registers: x87 control and status words with every
// exception masked and none pending, a random TOP and tag byte, random
// significands and exponents, random XMM registers and MXCSR bits that
// integer work must leave alone.
fx_image random_fx_image(oracle::rng& g);

// A 64-bit value whose lanes lean towards the edges of their type.
uint64_t lane_value(oracle::rng& g);

}  // namespace simd_test
