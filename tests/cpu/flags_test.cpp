// The flag instructions against the host processor: SAHF, LAHF, CLC, STC,
// CMC, CLD, STD and SALC from every image of the arithmetic flags, and
// PUSHF and POPF on 32-bit and 16-bit stacks.
#include "oracle/oracle.h"

using namespace oracle;

namespace {

class flag_instructions : public oracle_test {};

TEST_F(flag_instructions, flag_instructions_match_the_host) {
  family f("SAHF LAHF CLC STC CMC CLD STD SALC");
  const std::vector<uint8_t> ops[] = {{0x9E}, {0x9F}, {0xF8}, {0xF9}, {0xF5}, {0xFC}, {0xFD}, {0xD6}};
  for (const std::vector<uint8_t>& op : ops)
    for (uint32_t image : flag_images(0xCD5)) {  // with DF
      test_case k = busy_registers(op[0] == 0xD6 ? HOST32 : HOST64);
      k.eflags = image;
      k.regs[REG_EAX] = 0x1234FF00 ^ (image << 6);  // AH for SAHF
      k.code = op;
      f.add(k);
    }
  rng& r = f.random();
  for (unsigned t = 0; t < 300; t++) {
    const std::vector<uint8_t>& op = ops[r.below(8)];
    test_case k = busy_registers(op[0] == 0xD6 ? HOST32 : HOST64);
    k.eflags = r.flags() | (r.below(2) ? EFLAGS_DF : 0);
    k.regs[REG_EAX] = r.value(32);
    k.code = op;
    f.add_random(k);
  }
  f.run();
}

// PUSHF and POPF in both operand sizes, on a flat stack and on a 16-bit
// stack whose SP wraps; at CPL 3 below IOPL, POPF keeps IF and IOPL.
test_case make_pushf_popf(bool pop, bool o16, bool stack16, uint32_t sp, uint32_t image, uint32_t flags) {
  test_case k = busy_registers(HOST32);
  k.eflags = flags;
  uint32_t top = sp;
  if (stack16) {
    k.ss = segment::data(0x1000, 0xFFFF);
    k.regs[REG_ESP] = 0xABCD0000 | sp;
    top = 0x1000 + sp;
  } else {
    k.regs[REG_ESP] = at(sp);
  }
  // No TF (it would trap) and no AC (alignment checks in user mode).
  image &= ~uint32_t(EFLAGS_TF | EFLAGS_AC);
  k.poke(top, image, 4);
  if (stack16 && sp == 0xFFFE) k.poke(0x1000, image >> 16, 2);
  k.code = o16 ? std::vector<uint8_t>{0x66, uint8_t(pop ? 0x9D : 0x9C)}
               : std::vector<uint8_t>{uint8_t(pop ? 0x9D : 0x9C)};
  return k;
}

TEST_F(flag_instructions, pushf_and_popf_match_the_host) {
  family f("PUSHF POPF");
  for (bool pop : {false, true})
    for (bool o16 : {false, true})
      for (bool stack16 : {false, true})
        for (uint32_t sp : {0x8000u, 0xFFFEu, 0x0000u, 0x0002u})
          for (uint32_t image : {0x00000000u, 0xFFFFFFFFu, 0x00004CD5u, 0x00200002u, 0x00007202u})
            f.add(make_pushf_popf(pop, o16, stack16, stack16 ? sp : sp | 0x8000, image, image & 0xCD5));
  rng& r = f.random();
  for (unsigned t = 0; t < 600; t++) {
    bool stack16 = r.below(2);
    uint32_t sp = stack16 ? r.below(0x10000) & ~1u : 0x8000 + (r.below(0x1000) & ~3u);
    f.add_random(make_pushf_popf(r.below(2), r.below(2), stack16, sp, uint32_t(r.next()), r.flags()));
  }
  f.run();
}

}  // namespace
