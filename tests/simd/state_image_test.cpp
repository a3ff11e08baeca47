// FXSAVE, FXRSTOR, XSAVE and XRSTOR against the host processor: images of
// random x87 and SSE states, restores of random images, the alignment
// faults. The save area is filled with random bytes first, so the bytes an
// image must not touch are compared too. The host helper's FXRSTOR loads
// the x87 last-instruction fields of the case's image, but this host's
// FXSAVE and XSAVE store them only with an exception pending, which the
// random states never have; the emulator side loads them as 0 (fx_state).
#include "simd_cases.h"

#include "cpu/cpu.h"
#include "cpu/decoder.h"

using namespace oracle;
using namespace simd_test;

namespace {

constexpr uint32_t AREA = 0x2000;

class state_image : public simd_oracle {
 protected:
  void SetUp() override {
    simd_oracle::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    the_cpu.isa_extensions_bitmask |= ISA_XSAVE;
    init_FetchDecodeTables();
    the_cpu.CR4 |= 0x40000;  // OSXSAVE, as on the host
    the_cpu.XCR0 = 3;
    // This AMD host's MXCSR_MASK has bit 17 too (its misaligned-access
    // mask); the images compare with the host's mask.
    the_cpu.sse_state.mxcsr_mask = 0x2FFFF;
  }
};

// A case of 0F AE /n on the area (plus misalign), with random state and a
// random area whose image part is a valid state when restore is set.
test_case image_case(rng& g, unsigned n, uint32_t eax, bool restore, uint32_t misalign = 0) {
  insn in{"0F AE", {0x0F, 0xAE}, XMM, XMM, 16, false, int(n)};
  case_options o;
  test_case k = make_case(in, g, o);
  k.code = {0x0F, 0xAE};
  k.code = k.code + mem_operand(n, AREA + misalign);
  k.regs[REG_EAX] = eax;
  k.regs[REG_EDX] = 0;
  std::vector<uint8_t> area(576);
  for (uint8_t& b : area) b = uint8_t(g.next());
  if (restore) {
    fx_image f = random_fx_image(g);
    std::memcpy(area.data(), f.bytes, 24);          // x87 control fields
    std::memcpy(area.data() + 24, f.bytes + 24, 4);  // MXCSR
    std::memcpy(area.data() + 32, f.bytes + 32, 256);
  }
  // XSTATE_BV of x87 and SSE bits only, the rest of the header zero: the
  // host clears the bit of a component in its initial state, which random
  // states never are.
  for (unsigned b = 512; b < 576; b++) area[b] = 0;
  area[512] = uint8_t(restore ? g.below(4) : 3);
  k.bytes(AREA, area);
  return k;
}

TEST_F(state_image, fxsave_and_fxrstor_match_the_host) {
  family f("fxsave");
  for (unsigned c = 0; c < 24; c++) {
    f.add_random(image_case(f.random(), 0, 0, false));
    f.add_random(image_case(f.random(), 1, 0, true));
  }
  // Misaligned images fault before anything is written or loaded.
  f.add(image_case(f.random(), 0, 0, false, 8));
  f.add(image_case(f.random(), 1, 0, true, 8));
  f.run();
}

TEST_F(state_image, xsave_and_xrstor_match_the_host) {
  family f("xsave");
  for (uint32_t eax : {1u, 2u, 3u})
    for (unsigned c = 0; c < 12; c++) {
      f.add_random(image_case(f.random(), 4, eax, false));
      f.add_random(image_case(f.random(), 5, eax, true));
    }
  f.add(image_case(f.random(), 4, 3, false, 16));
  f.add(image_case(f.random(), 5, 3, true, 32));
  f.run();
}

}  // namespace
