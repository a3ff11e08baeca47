// PCMPESTRM, PCMPESTRI, PCMPISTRM and PCMPISTRI against the host
// processor for every imm8, with strings that share characters and hold
// zero elements, explicit lengths around the element counts and beyond
// (the most negative value included), and unaligned memory operands; and
// CRC32 in its byte, word and dword forms.
#include "simd_cases.h"

using namespace oracle;
using namespace simd_test;

namespace {

class string_compare : public simd_oracle {};

// 16 bytes from a small alphabet with some zeros, so that matches, ranges
// and early ends all happen.
std::vector<uint8_t> string_bytes(rng& g) {
  static const uint8_t alphabet[] = {0x00, 0x41, 0x42, 0x43, 0x61, 0x62, 0x7F, 0x80, 0xFF, 0x01};
  std::vector<uint8_t> s(16);
  for (uint8_t& c : s) c = g.below(3) ? alphabet[g.below(10)] : uint8_t(g.next());
  if (g.below(3) == 0)  // no zero element at all
    for (uint8_t& c : s)
      if (!c) c = 0x41;
  return s;
}

uint32_t length(rng& g) {
  static const uint32_t lengths[] = {0x80000000, 0xFFFFFFEF, 0xFFFFFFF0, 0xFFFFFFF7, 0xFFFFFFF8, 0xFFFFFFFF,
                                     0, 1, 2, 5, 7, 8, 9, 15, 16, 17, 0x7FFFFFFF};
  return lengths[g.below(sizeof lengths / sizeof lengths[0])];
}

TEST_F(string_compare, every_mode_byte_matches_the_host) {
  family f("pcmpstr");
  for (uint8_t op : {0x60, 0x61, 0x62, 0x63}) {
    insn in{"PCMPxSTRx", {0x66, 0x0F, 0x3A, op}, XMM, XMM, 16, true};
    for (int imm = 0; imm < 256; imm++)
      for (unsigned n = 0; n < 6; n++) {
        rng& g = f.random();
        case_options o;
        o.imm = imm;
        o.memory = n % 2;
        o.aligned = n != 3;  // no alignment is required
        test_case k = make_case(in, g, o);
        fx_image img;
        std::memcpy(img.bytes, k.memory[0].bytes.data(), sizeof img.bytes);
        for (unsigned r = 0; r < 8; r++) {
          std::vector<uint8_t> s = string_bytes(g);
          uint64_t lo, hi;
          std::memcpy(&lo, s.data(), 8);
          std::memcpy(&hi, s.data() + 8, 8);
          img.set_xmm(r, lo, hi);
        }
        set_state(k, img);
        if (o.memory) k.bytes(k.memory.back().offset, string_bytes(g));
        k.regs[REG_EAX] = length(g);
        k.regs[REG_EDX] = length(g);
        f.add(k);
      }
  }
  f.run();
}

TEST_F(string_compare, crc32_matches_the_host) {
  family f("crc32");
  const std::vector<insn> rows = {
      {"CRC32 r32, r/m8", {0xF2, 0x0F, 0x38, 0xF0}, GPR, GPR8, 1},
      {"CRC32 r32, r/m8 (66)", {0x66, 0xF2, 0x0F, 0x38, 0xF0}, GPR, GPR8, 1},
      {"CRC32 r32, r/m16", {0x66, 0xF2, 0x0F, 0x38, 0xF1}, GPR, GPR, 2},
      {"CRC32 r32, r/m16 (F2 66)", {0xF2, 0x66, 0x0F, 0x38, 0xF1}, GPR, GPR, 2},
      {"CRC32 r32, r/m32", {0xF2, 0x0F, 0x38, 0xF1}, GPR, GPR, 4},
  };
  add_random_cases(f, rows, 64);
  f.run();
}

}  // namespace
