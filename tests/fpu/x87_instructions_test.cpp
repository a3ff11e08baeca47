// x87 instructions where the replay against the host cannot decide: the
// packed-BCD store of values beyond 18 digits, and the rows where this
// host's processor behaves otherwise than the emulated one (the replay
// follows the host there, x87_replay_test.cpp); and faults in the middle
// of a store.
#include <gtest/gtest.h>

#include <cstring>

#include "x87_machine.h"

namespace {

using x87_instructions = x87_machine;

constexpr uint16_t AT = 0x600;  // the memory operand
const std::vector<uint8_t> FBSTP = x87_mem(0xDF, 6, AT);

struct bcd_bytes {
  uint8_t b[10];
};

fx80_t int_fx80(int64_t v) { return int64_to_fx80(v); }

TEST_F(x87_instructions, PackedBcdStoreOfEighteenDigitsAtMost) {
  const fx80_t two_to_63 = fx80(0xC03E, 0x8000000000000000ull);  // -2^63, exact
  const fx80_t ten_to_18 = int_fx80(1000000000000000000ll);
  // 999999999999999999.5, which rounds to 10^18 to nearest and to the
  // eighteen nines toward zero
  const fx80_t nines_and_half = fx80(0x403A, 0xDE0B6B3A763FFFF8ull);
  const struct {
    const char* what;
    fx80_t v;
    uint16_t cw;
    const char* bytes;  // 10 bytes, low first
    uint16_t flags;
  } cases[] = {
      {"-2^63", two_to_63, 0x037F, "000000000000 00c0 ffff", 0x01},
      {"10^18", ten_to_18, 0x037F, "000000000000 00c0 ffff", 0x01},
      {"10^18 - 1/2 to nearest", nines_and_half, 0x037F, "000000000000 00c0 ffff", 0x01},
      {"10^18 - 1/2 toward zero", nines_and_half, 0x0F7F, "999999999999 9999 9900", 0x20},
      {"-(10^18 - 1)", int_fx80(-999999999999999999ll), 0x037F, "999999999999 9999 9980", 0x00},
      {"-0", fx80(0x8000, 0), 0x037F, "000000000000 0000 0080", 0x00},
      {"2.5 to nearest", fx80(0x4000, 0xA000000000000000ull), 0x037F, "020000000000 0000 0000", 0x20},
      {"a NaN", fx80(0x7FFF, 0xC000000000000001ull), 0x037F, "000000000000 00c0 ffff", 0x01},
  };
  for (const auto& c : cases) {
    init(c.cw);
    push(c.v);
    f().swd = 0;
    ASSERT_EQ(run(FBSTP), NO_FAULT);
    bcd_bytes got;
    peek(AT, got.b, 10);
    std::string text;
    for (int k = 0; k < 10; k++) {
      char t[3];
      std::snprintf(t, sizeof t, "%02x", got.b[k]);
      text += t;
      if (k == 5 || k == 7) text += ' ';
    }
    EXPECT_EQ(text, c.bytes) << c.what;
    EXPECT_EQ(f().swd & 0x3F, c.flags) << c.what;
    EXPECT_EQ(f().tos, 0) << c.what;
  }
  // Unmasked, the invalid operation stores nothing and keeps the stack.
  init(0x037E);
  push(two_to_63);
  poke_value<uint64_t>(AT, 0x1122334455667788ull);
  ASSERT_EQ(run(FBSTP), NO_FAULT);
  EXPECT_EQ(peek_value<uint64_t>(AT), 0x1122334455667788ull);
  EXPECT_EQ(f().tos, 7);
  EXPECT_EQ(f().swd, 0x8081);
}

// Nibbles above 9 count with their face value (the host reads them
// otherwise; undefined there).
TEST_F(x87_instructions, PackedBcdLoadTakesNibblesAtFaceValue) {
  const uint8_t negative[10] = {0x12, 0x34, 0, 0, 0, 0, 0, 0, 0, 0x80};
  const uint8_t ten[10] = {0x0A, 0, 0, 0, 0, 0, 0, 0, 0, 0x7F};  // unused top bits ignored
  const uint8_t all_f[10] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
  const struct {
    const uint8_t* bytes;
    int64_t value;
  } cases[] = {{negative, -3412}, {ten, 10}, {all_f, 1666666666666666665ll}};
  for (const auto& c : cases) {
    init();
    poke(AT, c.bytes, 10);
    ASSERT_EQ(run(x87_mem(0xDF, 4, AT)), NO_FAULT);
    EXPECT_EQ(fpu_st(0), int_fx80(c.value));
    EXPECT_EQ(f().swd, 0);
  }
}

// D9 D8+i is FSTP ST(i): with ST0 empty, the underflow response (the host
// pops without a stack fault).
TEST_F(x87_instructions, FstpAliasTakesTheUnderflowResponse) {
  init();
  push(FX80_ONE);
  push(FX80_ONE);
  push(FX80_ZERO);
  fpu_set_tag(fpu_phys(0), TAG_EMPTY);
  ASSERT_EQ(run({0xD9, 0xDA}), NO_FAULT);  // FSTP ST(2)
  EXPECT_EQ(f().tos, 6);
  EXPECT_EQ(fpu_st(1), FX80_DEFAULT_NAN);
  EXPECT_EQ(f().swd, 0x41);
}

// FCOMI and FUCOMI clear C1 (the host keeps it when no register is empty).
TEST_F(x87_instructions, FcomiClearsC1) {
  for (uint8_t modrm : {0xF1, 0xE9}) {
    init();
    push(FX80_ONE);
    push(FX80_ZERO);
    f().swd = FPU_SW_C1 | FPU_SW_C3;
    ASSERT_EQ(run({0xDB, modrm}), NO_FAULT);
    EXPECT_EQ(f().swd, FPU_SW_C3) << int(modrm);
    EXPECT_EQ(read_eflags() & 0x8D5, EFLAGS_CF) << int(modrm);  // 0 < 1
  }
}

// FLD ST(i) tests the push target first: a full one is an overflow (C1 1)
// even when ST(i) is empty (the host reports the underflow).
TEST_F(x87_instructions, FldOfAnEmptyRegisterOntoAFullStack) {
  init();
  for (int k = 0; k < 8; k++) push(FX80_ONE);
  fpu_set_tag(fpu_phys(3), TAG_EMPTY);
  ASSERT_EQ(run({0xD9, 0xC3}), NO_FAULT);
  EXPECT_EQ(fpu_st(0), FX80_DEFAULT_NAN);
  EXPECT_EQ(f().swd, 0x241);
}

// A store whose write faults leaves the status word as it was before the
// instruction; FSTP m80 alone has changed it already (C1 cleared). Real
// mode: an operand past the segment's limit of 0xFFFF faults.
TEST_F(x87_instructions, FaultInTheWriteOfAStore) {
  init();
  push(FX80_ONE);
  f().swd = unsigned(FPU_SW_C1) | FP_EX_INEXACT;
  ASSERT_EQ(run(x87_mem(0xDD, 2, 0xFFFC)), 13);  // FST m64
  EXPECT_EQ(f().swd, unsigned(FPU_SW_C1) | FP_EX_INEXACT);
  EXPECT_EQ(f().tos, 7);
  EXPECT_EQ(f().foo, 0x516);  // the pointers are already recorded
  EXPECT_EQ(f().fdp, 0xFFFCu);

  init();
  push(FX80_ONE);
  f().swd = FPU_SW_C1;
  ASSERT_EQ(run(x87_mem(0xDB, 7, 0xFFFC)), 13);  // FSTP m80
  EXPECT_EQ(f().swd, 0);
  EXPECT_EQ(f().tos, 7);
}

// A store that an unmasked exception cancels never writes, so a segment it
// may not write does not fault (the host faults first). The pending
// exception is taken by the next waiting instruction.
TEST_F(x87_instructions, CancelledStoreDoesNotTouchMemory) {
  init(0x037E);
  // An operand past the segment's limit stands for a write the segment
  // forbids.
  ASSERT_EQ(run(x87_mem(0xD9, 2, 0xFFFE)), NO_FAULT);  // FST m32, ST0 empty, IE unmasked
  EXPECT_EQ(f().swd, 0x80C1);
  the_cpu.CR0 |= 0x20;
  EXPECT_EQ(run({0x9B}), 16);
}

}  // namespace
