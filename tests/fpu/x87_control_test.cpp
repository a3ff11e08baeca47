// The x87 register file and the order every instruction follows: the
// merging of engine flags into the status word, the stack-fault responses,
// the device-not-available and pending-exception checks, the control
// instructions and the encodings that raise #UD.
#include <gtest/gtest.h>

#include "x87_machine.h"

namespace {

using x87_control = x87_machine;

const std::vector<uint8_t> FLD1 = {0xD9, 0xE8};
const std::vector<uint8_t> FNOP = {0xD9, 0xD0};
const std::vector<uint8_t> FWAIT = {0x9B};
const std::vector<uint8_t> FNINIT = {0xDB, 0xE3};
const std::vector<uint8_t> FNCLEX = {0xDB, 0xE2};
const std::vector<uint8_t> FNSTSW_AX = {0xDF, 0xE0};
const std::vector<uint8_t> FINCSTP = {0xD9, 0xF7};

TEST_F(x87_control, MergeOfEngineFlags) {
  const uint32_t IE = FP_EX_INVALID, DE = FP_EX_DENORMAL, ZE = FP_EX_DIVIDE_BY_ZERO,
                 OE = FP_EX_OVERFLOW, UE = FP_EX_UNDERFLOW, PE = FP_EX_INEXACT,
                 SF = FP_EX_STACK_FAULT, UP = FP_FLAG_ROUNDED_UP;
  const uint16_t ES = 0x8080, C1 = FPU_SW_C1;
  const struct {
    const char* what;
    uint16_t cw, swd;
    uint32_t flags;
    bool store;
    uint16_t swd_after;
    unsigned forbids;
  } cases[] = {
      {"masked ZE with PE records ZE only", 0x37F, 0, ZE | PE, false, ZE, 0},
      {"unmasked ZE forbids", 0x37B, 0, ZE | PE, false, uint16_t(ES | ZE), ZE},
      {"ZE outranks an unmasked PE", 0x35B, 0, ZE | PE, false, uint16_t(ES | ZE), ZE},
      {"unmasked PE sets ES, result written", 0x35F, 0, PE | UP, false, uint16_t(ES | PE | C1), 0},
      {"masked stack overflow sets C1", 0x37F, 0, IE | SF | UP, false, uint16_t(IE | SF | C1), 0},
      {"masked stack underflow clears C1", 0x37F, C1, IE | SF, false, uint16_t(IE | SF), 0},
      {"unmasked IE keeps the other flags", 0x37E, 0, IE | DE, false, uint16_t(ES | IE | DE), IE},
      {"unmasked DE alone is recorded", 0x37D, 0, DE | PE | UP, false, uint16_t(ES | DE), DE},
      {"masked DE goes on", 0x37F, 0, DE | PE | UP, false, uint16_t(DE | PE | C1), 0},
      {"PE without rounding up clears C1", 0x37F, C1, PE, false, PE, 0},
      {"unmasked OE still writes a register", 0x377, 0, OE | PE | UP, false, uint16_t(ES | OE | PE | C1),
       0},
      {"unmasked OE forbids a store, new PE undone", 0x377, 0, OE | PE | UP, true, uint16_t(ES | OE), OE},
      {"unmasked OE on a store keeps an old PE", 0x377, PE, OE | PE | UP, true, uint16_t(ES | OE | PE),
       OE},
      {"unmasked UE forbids a store", 0x36F, C1, UE | PE, true, uint16_t(ES | UE), UE},
      {"masked UE on a store is written", 0x37F, 0, UE | PE, true, uint16_t(UE | PE), 0},
      {"condition codes are kept", 0x37F, 0x4500, PE, false, uint16_t(0x4500 | PE), 0},
  };
  for (const auto& c : cases) {
    f().cwd = c.cw;
    f().swd = c.swd;
    EXPECT_EQ(fpu_merge_exceptions(c.flags, c.store), c.forbids) << c.what;
    EXPECT_EQ(f().swd, c.swd_after) << c.what;
  }
}

TEST_F(x87_control, HardwareResetStateOverflowsUntilFninit) {
  // Reset: every register tagged zero, every exception unmasked.
  EXPECT_EQ(f().cwd, 0x0040);
  EXPECT_EQ(f().twd, 0x5555);
  EXPECT_EQ(run(FLD1), NO_FAULT);
  EXPECT_EQ(f().swd, 0x8000 | 0x80 | 0x241);  // B, ES, C1, SF, IE
  EXPECT_EQ(f().tos, 0);
  EXPECT_EQ(f().twd, 0x5555);

  EXPECT_EQ(run(FNINIT), NO_FAULT);
  EXPECT_EQ(f().cwd, 0x037F);
  EXPECT_EQ(f().swd, 0);
  EXPECT_EQ(f().twd, 0xFFFF);
  EXPECT_EQ(run(FLD1), NO_FAULT);
  EXPECT_EQ(f().tos, 7);
  EXPECT_EQ(fpu_st(0), FX80_ONE);
  EXPECT_EQ(f().twd, 0x3FFF);
  EXPECT_EQ(f().swd, 0);
}

TEST_F(x87_control, MaskedStackFaults) {
  init();
  for (int n = 0; n < 8; n++) ASSERT_EQ(run(FLD1), NO_FAULT);
  f().swd = 0;
  ASSERT_EQ(run(FLD1), NO_FAULT);  // the ninth push
  EXPECT_EQ(fpu_st(0), FX80_DEFAULT_NAN);
  EXPECT_EQ(f().twd, 0x0000);
  EXPECT_EQ(f().swd & 0x3FFF, 0x241);  // C1, SF, IE

  init();
  f().swd = FPU_SW_C1;
  ASSERT_EQ(run({0xD8, 0xC1}), NO_FAULT);  // FADD ST0, ST1 on an empty stack
  EXPECT_EQ(fpu_st(0), FX80_DEFAULT_NAN);
  EXPECT_EQ(fpu_tag(0), TAG_VALID);
  EXPECT_EQ(f().swd, 0x41);  // C1 cleared
}

TEST_F(x87_control, StatusWordShowsTopFromTheStackIndex) {
  init();
  f().tos = 5;
  f().swd = 0x3800 | 0x4100;  // stale TOP bits, C3 and C0
  the_cpu.gpr[REG_EAX] = 0xDEAD0000;
  ASSERT_EQ(run(FNSTSW_AX), NO_FAULT);
  EXPECT_EQ(the_cpu.gpr[REG_EAX], 0xDEAD0000u | 0x4100 | (5 << 11));
  ASSERT_EQ(run(x87_mem(0xDD, 7, 0x600)), NO_FAULT);  // FNSTSW m16
  EXPECT_EQ(peek_value<uint16_t>(0x600), 0x4100 | (5 << 11));
}

TEST_F(x87_control, LoadControlWordRecomputesTheSummary) {
  init();
  f().swd = FP_EX_INVALID;
  poke_value<uint16_t>(0x600, 0x0000);
  ASSERT_EQ(run(x87_mem(0xD9, 5, 0x600)), NO_FAULT);  // FLDCW: every exception unmasked
  EXPECT_EQ(f().cwd, 0x0040);
  EXPECT_EQ(f().swd, 0x8081);
  poke_value<uint16_t>(0x600, 0xFFFF);
  // FLDCW is a waiting instruction: with NE clear the pending exception
  // raises IRQ 13, then the masks take effect.
  ASSERT_EQ(run(x87_mem(0xD9, 5, 0x600)), NO_FAULT);
  EXPECT_EQ(pic.raised[13], 1u);
  EXPECT_EQ(f().cwd, 0x1F7F);
  EXPECT_EQ(f().swd, 0x0001);
  ASSERT_EQ(run(x87_mem(0xD9, 7, 0x602)), NO_FAULT);  // FNSTCW
  EXPECT_EQ(peek_value<uint16_t>(0x602), 0x1F7F);
}

TEST_F(x87_control, FnclexKeepsTheConditionCodes) {
  init();
  f().swd = 0xFFFF;
  ASSERT_EQ(run(FNCLEX), NO_FAULT);
  EXPECT_EQ(f().swd, 0x7F00);
}

// With an exception pending, a waiting instruction raises #MF and changes
// nothing when CR0.NE is set; with NE clear it raises IRQ 13 and goes on.
// The no-wait forms do neither.
TEST_F(x87_control, PendingExceptionAtWaitingInstructions) {
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
    bool waits;
  } insns[] = {
      {"FWAIT", FWAIT, true},          {"FNOP", FNOP, true},
      {"FINCSTP", FINCSTP, true},      {"FLD1", FLD1, true},
      {"FADD", {0xD8, 0xC1}, true},    {"FLDCW", x87_mem(0xD9, 5, 0x600), true},
      {"FRSTOR", x87_mem(0xDD, 4, 0x600), true},
      {"FNSTSW AX", FNSTSW_AX, false}, {"FNSTCW", x87_mem(0xD9, 7, 0x600), false},
      {"FNCLEX", FNCLEX, false},       {"FNINIT", FNINIT, false},
      {"FNSTENV", x87_mem(0xD9, 6, 0x600), false},
      {"FNSAVE", x87_mem(0xDD, 6, 0x600), false},
      {"FENI", {0xDB, 0xE0}, false},
  };
  for (const auto& c : insns) {
    for (bool ne : {true, false}) {
      init(0x037E);  // IE unmasked
      f().swd = 0x8081;
      poke_value<uint16_t>(0x600, 0x037E);
      the_cpu.CR0 = ne ? (the_cpu.CR0 | 0x20) : (the_cpu.CR0 & ~0x20u);
      pic.raised[13] = 0;
      fpu_state_t before = f();
      int vector = run(c.bytes);
      if (c.waits && ne) {
        EXPECT_EQ(vector, 16) << c.name;
        EXPECT_EQ(std::memcmp(&before, &f(), sizeof before), 0) << c.name << " changed the state";
      } else {
        EXPECT_EQ(vector, NO_FAULT) << c.name << (ne ? " with NE" : " without NE");
      }
      EXPECT_EQ(pic.raised[13], c.waits && !ne ? 1u : 0u) << c.name << (ne ? " with NE" : " without NE");
    }
  }
  // FINCSTP went on after raising IRQ 13.
  init();
  f().swd = 0x8081;
  the_cpu.CR0 &= ~0x20u;
  ASSERT_EQ(run(FINCSTP), NO_FAULT);
  EXPECT_EQ(f().tos, 1);
}

// #NM: CR0.EM or TS for every x87 instruction; FWAIT only with TS and MP.
TEST_F(x87_control, DeviceNotAvailable) {
  const uint32_t MP = 2, EM = 4, TS = 8;
  const struct {
    uint32_t cr0;
    bool fwait_faults, others_fault;
  } cases[] = {
      {0, false, false},  {MP, false, false},  {EM, false, true},      {TS, false, true},
      {TS | MP, true, true}, {EM | MP, false, true}, {EM | TS | MP, true, true},
  };
  const std::vector<uint8_t> others[] = {FNINIT, FNSTSW_AX, FLD1, FNOP, x87_mem(0xDD, 6, 0x600),
                                         x87_mem(0xD9, 7, 0x600), {0xD9, 0xFE}};
  for (const auto& c : cases) {
    init();
    the_cpu.CR0 = (the_cpu.CR0 & ~0xEu) | c.cr0;
    EXPECT_EQ(run(FWAIT), c.fwait_faults ? 7 : NO_FAULT) << "CR0 bits " << c.cr0;
    for (const auto& b : others) {
      fpu_state_t before = f();
      EXPECT_EQ(run(b), c.others_fault ? 7 : NO_FAULT) << "CR0 bits " << c.cr0 << ", " << int(b[1]);
      if (c.others_fault) {
        EXPECT_EQ(std::memcmp(&before, &f(), sizeof before), 0);
      }
    }
  }
}

TEST_F(x87_control, FreeAndStackPointerMoves) {
  init();
  run(FLD1);
  run(FLD1);  // tos 6, physical 6 and 7 valid
  f().swd = FPU_SW_C1;
  ASSERT_EQ(run({0xDD, 0xC1}), NO_FAULT);  // FFREE ST(1)
  EXPECT_EQ(f().twd, 0xCFFF);  // physical 7 freed, 6 still valid
  EXPECT_EQ(f().swd, 0);
  ASSERT_EQ(run({0xDF, 0xC0}), NO_FAULT);  // FFREEP ST(0)
  EXPECT_EQ(f().twd, 0xFFFF);
  EXPECT_EQ(f().tos, 7);
  f().swd = FPU_SW_C1;
  ASSERT_EQ(run({0xD9, 0xF6}), NO_FAULT);  // FDECSTP
  EXPECT_EQ(f().tos, 6);
  EXPECT_EQ(f().swd, 0);
  ASSERT_EQ(run(FINCSTP), NO_FAULT);
  ASSERT_EQ(run(FINCSTP), NO_FAULT);
  EXPECT_EQ(f().tos, 0);
  // FNOP keeps C1 and records itself as the last instruction.
  f().swd = FPU_SW_C1;
  the_cpu.sregs[SEG_CS].sel_value = 0x1234;
  ASSERT_EQ(run(FNOP), NO_FAULT);
  EXPECT_EQ(f().swd, FPU_SW_C1);
  EXPECT_EQ(f().foo, 0x1D0);
  EXPECT_EQ(f().fip, CODE);
  EXPECT_EQ(f().fcs, 0x1234);
}

// The last-instruction pointers: register forms keep the data pointer;
// control instructions record nothing.
TEST_F(x87_control, LastInstructionPointers) {
  init();
  load_seg_reg(SEG_ES, 0x0050);
  poke_value<uint32_t>(0x500 + 0x10, 0x3F800000);  // 1.0f at ES:0x10
  ASSERT_EQ(run({0x26, 0xD9, 0x06, 0x10, 0x00}), NO_FAULT);  // FLD dword [es:0x10]
  EXPECT_EQ(f().foo, 0x106);
  EXPECT_EQ(f().fdp, 0x10u);
  EXPECT_EQ(f().fds, 0x50);
  EXPECT_EQ(the_cpu.fpu_last_ea, 0x10u);
  ASSERT_EQ(run({0xD9, 0xC0}), NO_FAULT);  // FLD ST(0)
  EXPECT_EQ(f().foo, 0x1C0);
  EXPECT_EQ(f().fdp, 0x10u);
  EXPECT_EQ(f().fds, 0x50);
  ASSERT_EQ(run(x87_mem(0xD9, 7, 0x700)), NO_FAULT);  // FNSTCW
  EXPECT_EQ(f().foo, 0x1C0);
  EXPECT_EQ(the_cpu.fpu_last_ea, 0x10u);
}

TEST_F(x87_control, EncodingsWithoutAHandlerRaiseInvalidOpcode) {
  std::vector<std::vector<uint8_t>> invalid = {
      x87_mem(0xD9, 1, 0x600), x87_mem(0xDB, 4, 0x600), x87_mem(0xDB, 6, 0x600),
      x87_mem(0xDD, 5, 0x600),
      {0xF0, 0xD8, 0xC1},  // LOCK
      {0xF0, 0xD9, 0x06, 0x00, 0x06},
  };
  auto add_range = [&](uint8_t escape, unsigned first, unsigned last) {
    for (unsigned m = first; m <= last; m++) invalid.push_back({escape, uint8_t(m)});
  };
  add_range(0xD9, 0xD1, 0xD7);
  for (unsigned m : {0xE2, 0xE3, 0xE6, 0xE7, 0xEF}) add_range(0xD9, m, m);
  add_range(0xDA, 0xE0, 0xE8);
  add_range(0xDA, 0xEA, 0xFF);
  add_range(0xDB, 0xE5, 0xE7);
  add_range(0xDB, 0xF8, 0xFF);
  add_range(0xDD, 0xF0, 0xFF);
  add_range(0xDE, 0xD8, 0xD8);
  add_range(0xDE, 0xDA, 0xDF);
  add_range(0xDF, 0xE1, 0xE7);
  add_range(0xDF, 0xF8, 0xFF);
  for (const auto& b : invalid) {
    init();
    for (bool o32 : {false, true}) {
      std::vector<uint8_t> code = b;
      if (o32) code.insert(code.begin(), 0x66);
      EXPECT_EQ(run(code), 6) << std::hex << int(b[0]) << " " << int(b[1]);
    }
  }
}

}  // namespace
