// Near and far branches: conditions against the host processor, the 64 KB
// wrap of 16-bit targets, CS-limit faults that restart the branch with ESP
// restored, LOOP and JCXZ counters by address size, near calls and
// returns, and the real-mode far transfers with their stack frames.
#include <utility>
#include <vector>

#include "instr_fixture.h"

namespace {

typedef std::vector<uint8_t> bytes_t;

class ctrl_xfer_test : public instr_fixture {};

#ifdef HAVE_HOST_CONDITION
// Every condition under every flag combination, in the short (70+c) and
// near (0F 80+c) forms of both operand sizes.
TEST_F(ctrl_xfer_test, JccFollowsTheHostConditions) {
  for (unsigned c = 0; c < 16; c++) {
    const std::pair<bytes_t, uint32_t> forms[] = {
        {{uint8_t(0x70 + c), 0x10}, 0x0112},
        {{0x0F, uint8_t(0x80 + c), 0x00, 0x01}, 0x0204},
        {{0x66, uint8_t(0x70 + c), 0xF0}, 0x00F3},
        {{0x66, 0x0F, uint8_t(0x80 + c), 0x00, 0x02, 0x00, 0x00}, 0x0307},
    };
    for (unsigned n = 0; n < 64; n++) {
      uint32_t flags = flag_combination(n);
      bool taken = host_condition(c, flags);
      for (const auto& [bytes, target] : forms) {
        eip() = 0x0100;
        set_lazy_flags(flags);
        the_cpu.async_event = 0;
        ASSERT_EQ(run(bytes), NO_FAULT);
        EXPECT_EQ(eip(), taken ? target : 0x0100 + last_ilen)
            << "condition " << c << " flags 0x" << std::hex << flags << " opcode " << unsigned(bytes[1]);
        // A Jcc does not end its trace: a taken one must leave it.
        EXPECT_EQ((the_cpu.async_event & ASYNC_LEAVE_TRACE) != 0, taken) << "condition " << c;
      }
    }
  }
}
#endif

TEST_F(ctrl_xfer_test, SixteenBitTargetsWrapAt64K) {
  struct case_t {
    const char* name;
    bytes_t bytes;
    int fault;
    uint32_t eip;
  };
  const case_t cases[] = {
      {"jmp short", {0xEB, 0x1E}, NO_FAULT, 0x0010},
      {"jmp near", {0xE9, 0x1E, 0x00}, NO_FAULT, 0x0011},
      {"jz near", {0x0F, 0x84, 0x1C, 0x00}, NO_FAULT, 0x0010},
      {"call near", {0xE8, 0x1D, 0x00}, NO_FAULT, 0x0010},
      {"loop", {0xE2, 0x1E}, NO_FAULT, 0x0010},
      {"jcxz", {0xE3, 0x1E}, NO_FAULT, 0x0010},
      // Without the wrap the target is beyond the 64 KB limit.
      {"o32 jmp near", {0x66, 0xE9, 0x18, 0x00, 0x00, 0x00}, 13, 0xFFF0},
  };
  for (const case_t& k : cases) {
    reset_cpu();
    eip() = 0xFFF0;
    reg(REG_ECX) = k.bytes[0] == 0xE2 ? 2 : 0;
    set_lazy_flags(EFLAGS_ZF);
    EXPECT_EQ(run(k.bytes), k.fault) << k.name;
    EXPECT_EQ(eip(), k.eip) << k.name;
  }
}

// Each branch below aims at 0x0F80 from 0x0F00 with a CS limit of 0x0F10:
// the fault names the branch, and ESP, ECX and CS are as before it.
TEST_F(ctrl_xfer_test, TargetBeyondTheCsLimitFaultsAtTheBranch) {
  struct case_t {
    const char* name;
    bytes_t bytes;
    int fault;
  };
  const case_t cases[] = {
      {"jmp short", {0xEB, 0x7E}, 13},
      {"jnz taken", {0x75, 0x7E}, 13},
      {"jz not taken", {0x74, 0x7E}, NO_FAULT},
      {"jmp near", {0xE9, 0x7D, 0x00}, 13},
      {"jmp ax", {0xFF, 0xE0}, 13},
      {"call near", {0xE8, 0x7D, 0x00}, 13},
      {"o32 call near", {0x66, 0xE8, 0x7A, 0x00, 0x00, 0x00}, 13},
      {"call ax", {0xFF, 0xD0}, 13},
      {"ret", {0xC3}, 13},
      {"ret 4", {0xC2, 0x04, 0x00}, 13},
      {"o32 ret", {0x66, 0xC3}, 13},
      {"loop", {0xE2, 0x7E}, 13},
      {"jcxz", {0xE3, 0x7E}, NO_FAULT},
      {"jmp far", {0xEA, 0x80, 0x0F, 0x00, 0x20}, 13},
      {"call far", {0x9A, 0x80, 0x0F, 0x00, 0x20}, 13},
      {"o32 call far", {0x66, 0x9A, 0x80, 0x0F, 0x00, 0x00, 0x00, 0x20}, 13},
      {"retf", {0xCB}, 13},
      {"o32 retf", {0x66, 0xCB}, 13},
  };
  for (const case_t& k : cases) {
    reset_cpu();
    set_limit(SEG_CS, 0x0F10);
    eip() = 0x0F00;
    reg(REG_EAX) = 0x0F80;
    reg(REG_ECX) = 5;
    reg(REG_ESP) = 0x00010100;  // bits 16-31 must survive too
    write32(lin(SEG_SS, 0x0100), 0x20000F80);
    write32(lin(SEG_SS, 0x0104), 0x00002000);
    set_lazy_flags(0);
    EXPECT_EQ(run(k.bytes), k.fault) << k.name;
    if (k.fault == NO_FAULT) continue;
    EXPECT_EQ(eip(), 0x0F00u) << k.name;
    EXPECT_EQ(reg(REG_ESP), 0x00010100u) << k.name;
    EXPECT_EQ(reg(REG_ECX), 5u) << k.name;
    EXPECT_EQ(the_cpu.sregs[SEG_CS].sel_value, CODE_SEG) << k.name;
  }
}

TEST_F(ctrl_xfer_test, LoopAndJcxzCountByTheAddressSize) {
  struct case_t {
    const char* name;
    bool code32;
    bytes_t bytes;
    uint32_t ecx;
    bool zf;
    uint32_t ecx_after;
    bool taken;
  };
  const case_t cases[] = {
      {"loop cx 1", false, {0xE2, 0x10}, 0x00050001, false, 0x00050000, false},
      {"loop cx 0", false, {0xE2, 0x10}, 0x00050000, false, 0x0005FFFF, true},
      {"a32 loop ecx 0", false, {0x67, 0xE2, 0x10}, 0, false, 0xFFFFFFFF, true},
      {"a32 loop ecx 1", false, {0x67, 0xE2, 0x10}, 1, false, 0, false},
      {"loope zf 0", false, {0xE1, 0x10}, 3, false, 2, false},
      {"loope zf 1", false, {0xE1, 0x10}, 3, true, 2, true},
      {"loopne zf 1", false, {0xE0, 0x10}, 3, true, 2, false},
      {"loopne zf 0", false, {0xE0, 0x10}, 3, false, 2, true},
      {"jcxz cx 0", false, {0xE3, 0x10}, 0x00010000, false, 0x00010000, true},
      {"jecxz ecx not 0", false, {0x67, 0xE3, 0x10}, 0x00010000, false, 0x00010000, false},
      {"a16 loop in 32-bit code", true, {0x67, 0xE2, 0x10}, 0x00010000, false, 0x0001FFFF, true},
      {"a16 jcxz in 32-bit code", true, {0x67, 0xE3, 0x10}, 0x00010000, false, 0x00010000, true},
      {"loop in 32-bit code", true, {0xE2, 0x10}, 0x00010000, false, 0x0000FFFF, true},
  };
  for (const case_t& k : cases) {
    reset_cpu();
    if (k.code32) set_big_segment(SEG_CS, true);
    reg(REG_ECX) = k.ecx;
    set_lazy_flags(k.zf ? uint32_t(EFLAGS_ZF) : 0u);
    ASSERT_EQ(run(k.bytes), NO_FAULT) << k.name;
    EXPECT_EQ(reg(REG_ECX), k.ecx_after) << k.name;
    EXPECT_EQ(eip(), 0x0100 + last_ilen + (k.taken ? 0x10 : 0)) << k.name;
  }
}

// Near calls push the address after the instruction; the indirect target
// is read before ESP moves.
TEST_F(ctrl_xfer_test, NearCallsJumpsAndReturns) {
  struct case_t {
    const char* name;
    bytes_t bytes;
    uint32_t eip;
    uint32_t esp;
    uint32_t pushed;  // the dword at SS:ESP afterwards
  };
  const uint32_t untouched = 0xA5A5A5A5;
  const case_t cases[] = {
      {"call rel16", {0xE8, 0x00, 0x01}, 0x0203, 0x7FFE, 0xA5A50103},
      {"o32 call rel32", {0x66, 0xE8, 0x00, 0x01, 0x00, 0x00}, 0x0206, 0x7FFC, 0x00000106},
      {"call sp", {0xFF, 0xD4}, 0x8000, 0x7FFE, 0xA5A50102},
      {"call [bx]", {0xFF, 0x17}, 0x0400, 0x7FFE, 0xA5A50102},
      {"o32 call [bx]", {0x66, 0xFF, 0x17}, 0x0400, 0x7FFC, 0x00000103},
      {"jmp ax", {0xFF, 0xE0}, 0x0200, 0x8000, untouched},
      {"jmp [bx]", {0xFF, 0x27}, 0x0400, 0x8000, untouched},
      {"o32 jmp eax", {0x66, 0xFF, 0xE0}, 0x0200, 0x8000, untouched},
  };
  for (const case_t& k : cases) {
    reset_cpu();
    for (uint32_t a = 0x7FF0; a < 0x8010; a += 4) write32(lin(SEG_SS, a), untouched);
    reg(REG_EAX) = 0x00000200;
    reg(REG_EBX) = 0x0010;
    write32(lin(SEG_DS, 0x0010), 0x00000400);
    ASSERT_EQ(run(k.bytes), NO_FAULT) << k.name;
    EXPECT_EQ(eip(), k.eip) << k.name;
    EXPECT_EQ(reg(REG_ESP), k.esp) << k.name;
    EXPECT_EQ(read32(lin(SEG_SS, reg(REG_ESP))), k.pushed) << k.name;
  }
}

// RET imm releases the bytes from SP alone on a 16-bit stack.
TEST_F(ctrl_xfer_test, ReturnsFollowTheStackWidth) {
  struct case_t {
    const char* name;
    bool stack32;
    bytes_t bytes;
    uint32_t esp, esp_after, eip_after;
  };
  const case_t cases[] = {
      {"ret", false, {0xC3}, 0xABCD0100, 0xABCD0102, 0x3412},
      {"ret 8", false, {0xC2, 0x08, 0x00}, 0xABCD0100, 0xABCD010A, 0x3412},
      {"ret at the top wraps", false, {0xC3}, 0xABCDFFFE, 0xABCD0000, 0x1234},
      {"ret 8 wraps", false, {0xC2, 0x08, 0x00}, 0xABCDFFF8, 0xABCD0002, 0x3412},
      {"o32 ret", false, {0x66, 0xC3}, 0xABCD0100, 0xABCD0104, 0x00003412},
      {"o32 ret 8, 32-bit stack", true, {0x66, 0xC2, 0x08, 0x00}, 0x00010100, 0x0001010C, 0x00003412},
      {"ret, 32-bit stack", true, {0xC3}, 0x00010100, 0x00010102, 0x3412},
  };
  for (const case_t& k : cases) {
    reset_cpu();
    if (k.stack32) set_big_segment(SEG_SS, true);
    reg(REG_ESP) = k.esp;
    uint32_t top = k.stack32 ? k.esp : uint16_t(k.esp);
    write32(lin(SEG_SS, top), 0x00003412);
    write16(lin(SEG_SS, 0xFFFE), 0x1234);
    write16(lin(SEG_SS, 0x0000), 0x0000);
    ASSERT_EQ(run(k.bytes), NO_FAULT) << k.name;
    EXPECT_EQ(reg(REG_ESP), k.esp_after) << k.name;
    EXPECT_EQ(eip(), k.eip_after) << k.name;
  }
}

// Real-mode far transfers: the new CS:EIP, ESP and the frame on the stack.
TEST_F(ctrl_xfer_test, FarTransfersInRealMode) {
  struct case_t {
    const char* name;
    bytes_t bytes;
    uint32_t eip, esp;
    std::vector<uint32_t> stack;  // dwords at SS:ESP afterwards
  };
  const uint32_t fill = 0xA5A5A5A5;
  const case_t cases[] = {
      {"jmp far", {0xEA, 0x34, 0x12, 0x00, 0x20}, 0x1234, 0x7FF0, {}},
      {"o32 jmp far", {0x66, 0xEA, 0x78, 0x56, 0x00, 0x00, 0x00, 0x20}, 0x5678, 0x7FF0, {}},
      {"jmp far [bx]", {0xFF, 0x2F}, 0x1234, 0x7FF0, {}},
      {"o32 jmp far [bx]", {0x66, 0xFF, 0x2F}, 0x00001234, 0x7FF0, {}},
      {"call far", {0x9A, 0x34, 0x12, 0x00, 0x20}, 0x1234, 0x7FEC, {0x10000105}},
      {"o32 call far", {0x66, 0x9A, 0x34, 0x12, 0x00, 0x00, 0x00, 0x20}, 0x1234, 0x7FE8, {0x00000108, 0x00001000}},
      {"call far [bx]", {0xFF, 0x1F}, 0x1234, 0x7FEC, {0x10000102}},
      {"o32 call far [bx]", {0x66, 0xFF, 0x1F}, 0x00001234, 0x7FE8, {0x00000103, 0x00001000}},
      {"retf", {0xCB}, 0x1234, 0x7FF4, {}},
      {"retf 4", {0xCA, 0x04, 0x00}, 0x1234, 0x7FF8, {}},
      {"o32 retf", {0x66, 0xCB}, 0x1234, 0x7FF8, {}},
      {"o32 retf 8", {0x66, 0xCA, 0x08, 0x00}, 0x1234, 0x8000, {}},
  };
  for (const case_t& k : cases) {
    reset_cpu();
    for (uint32_t a = 0x7FE0; a < 0x8000; a += 4) write32(lin(SEG_SS, a), fill);
    reg(REG_ESP) = 0x7FF0;
    reg(REG_EBX) = 0x0010;
    bool retf32 = k.bytes[0] == 0x66 && (k.bytes[1] == 0xCB || k.bytes[1] == 0xCA);
    if (retf32) {
      // The selector slot's upper half is ignored.
      write32(lin(SEG_SS, 0x7FF0), 0x00001234);
      write32(lin(SEG_SS, 0x7FF4), 0xDEAD2000);
    } else {
      write32(lin(SEG_SS, 0x7FF0), 0x20001234);
    }
    bool mem32 = k.bytes[0] == 0x66 && k.bytes[1] == 0xFF;
    write32(lin(SEG_DS, 0x0010), mem32 ? 0x00001234 : 0x20001234);
    write16(lin(SEG_DS, 0x0014), 0x2000);
    ASSERT_EQ(run(k.bytes), NO_FAULT) << k.name;
    EXPECT_EQ(the_cpu.sregs[SEG_CS].sel_value, 0x2000) << k.name;
    EXPECT_EQ(the_cpu.sregs[SEG_CS].base, 0x20000u) << k.name;
    EXPECT_EQ(eip(), k.eip) << k.name;
    EXPECT_EQ(reg(REG_ESP), k.esp) << k.name;
    for (size_t n = 0; n < k.stack.size(); n++)
      EXPECT_EQ(read32(lin(SEG_SS, k.esp + 4 * uint32_t(n))), k.stack[n]) << k.name << " slot " << n;
  }
}

}  // namespace
