// Near and far branches: the 64 KB wrap of 16-bit targets, CS-limit faults
// that restart the branch with ESP restored, LOOP and JCXZ counters by
// address size, near calls and returns, and the real-mode far transfers
// with their stack frames; then all of them against the host processor.
#include <utility>
#include <vector>

#include "instr_fixture.h"
#include "oracle/oracle.h"

namespace {

typedef std::vector<uint8_t> bytes_t;

class ctrl_xfer_test : public instr_fixture {};

// A taken Jcc does not end its trace, so it leaves it itself.
TEST_F(ctrl_xfer_test, TakenJccLeavesTheTrace) {
  for (bool zf : {false, true})
    for (const bytes_t& bytes : {bytes_t{0x74, 0x10}, bytes_t{0x66, 0x0F, 0x84, 0, 2, 0, 0}}) {
      eip() = 0x0100;
      set_lazy_flags(zf ? uint32_t(EFLAGS_ZF) : 0u);
      the_cpu.async_event = 0;
      ASSERT_EQ(run(bytes), NO_FAULT);
      EXPECT_EQ((the_cpu.async_event & ASYNC_LEAVE_TRACE) != 0, zf);
    }
}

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

// ------------------------------------------------------ against the host

class ctrl_xfer_host : public oracle::oracle_test {};

using oracle::CODE_FLAT32;
using oracle::code_kind;
using oracle::CODE_LDT16;
using oracle::CODE_LDT32;
using oracle::family;
using oracle::segment;
using oracle::test_case;

// Branches run in code segments of the helper's LDT whose base is the code
// page and whose limit is CODE_LIMIT, 32-bit and 16-bit, so that 16-bit
// targets stay in the page and a target past the limit faults; 32-bit
// operand sizes run in flat code too.
constexpr uint32_t CODE_LIMIT = 0xFFF;

test_case in_code(code_kind cs, bool stack16) {
  using namespace oracle;
  test_case k = busy_registers(HOST32);
  k.cs = cs;
  k.code_limit = CODE_LIMIT;
  if (stack16) {
    k.ss = segment::data(0x1000, 0xFFFF);
    k.regs[REG_ESP] = 0x12348000;
  }
  return k;
}

// The operand-size prefix that gives size o in code cs.
std::vector<uint8_t> osize(code_kind cs, unsigned o) {
  return (o == 16) == (cs == CODE_LDT16) ? std::vector<uint8_t>{} : std::vector<uint8_t>{0x66};
}

// A random displacement, mostly within the page: whether a branch takes
// its low byte, its low word or all of it, it never lands back in the
// branch's own bytes (which the host would run again).
uint32_t branch_displacement(oracle::rng& r) {
  uint32_t d = r.below(8) ? r.below(0x7F0) - 0x3F8 : r.value(32);
  if (int8_t(d) >= -16 && int8_t(d) < 0) d ^= 0x80;
  if (int16_t(d) >= -16 && int16_t(d) < 0) d ^= 0x8000;
  if (int32_t(d) >= -16 && int32_t(d) < 0) d ^= 0x80000000;
  return d;
}

// Displacements: short hops both ways, the 64 KB wrap of 16-bit targets,
// and targets past the limit.
const uint32_t displacements[] = {0x10,  0xFFFFFFE0, 0x600,      0xFFFFF810,
                                  0x7F0, 0x0000FFF0, 0x00010000, 0xFFFF0010};

TEST_F(ctrl_xfer_host, conditional_branches_match_the_host) {
  using namespace oracle;
  family f("Jcc");
  for (code_kind cs : {CODE_FLAT32, CODE_LDT32, CODE_LDT16})
    for (unsigned o : {16u, 32u}) {
      if (cs == CODE_FLAT32 && o == 16) continue;  // a 16-bit target leaves the flat code page
      for (unsigned c = 0; c < 16; c++)
        for (uint32_t image : flag_images()) {
          test_case k = in_code(cs, false);
          k.eflags = image;
          uint32_t d = displacements[(image ^ c) % 8];
          if (image & 0x10)
            k.code = osize(cs, o) + std::vector<uint8_t>{uint8_t(0x70 + c), uint8_t(d & 0x80 ? 0xE0 : 0x10)};
          else
            k.code = osize(cs, o) + std::vector<uint8_t>{0x0F, uint8_t(0x80 + c)} + imm(d, o / 8);
          f.add(k);
        }
    }
  rng& r = f.random();
  for (unsigned t = 0; t < 1000; t++) {
    code_kind cs = code_kind(r.below(3));
    unsigned o = cs == CODE_FLAT32 || r.below(2) ? 32 : 16;
    test_case k = in_code(cs, false);
    k.eflags = r.flags();
    uint32_t d = branch_displacement(r);
    unsigned c = r.below(16);
    if (r.below(2))
      k.code = osize(cs, o) + std::vector<uint8_t>{uint8_t(0x70 + c), uint8_t(d)};
    else
      k.code = osize(cs, o) + std::vector<uint8_t>{0x0F, uint8_t(0x80 + c)} + imm(d, o / 8);
    f.add_random(k);
  }
  f.run();
}

// JMP, CALL and RET near: relative, through a register and through memory,
// on a 32-bit and on a 16-bit stack. The indirect targets lie in EBX, at
// window offset 0x200 and on the stack top (window offset top).
test_case make_near(code_kind cs, unsigned o, bool stack16, uint32_t target, uint32_t top,
                    const std::vector<uint8_t>& form) {
  using namespace oracle;
  // Memory operands need 32-bit addresses in 16-bit code.
  bool memory = form[0] == 0xFF && (form[1] & 0xC0) != 0xC0;
  test_case k = in_code(cs, stack16);
  k.regs[REG_EBX] = target;
  k.poke(0x200, target, 4);
  k.poke(top, target, 4);
  k.code = (memory && cs == CODE_LDT16 ? std::vector<uint8_t>{0x67} : std::vector<uint8_t>{}) + osize(cs, o) +
           form;
  return k;
}

TEST_F(ctrl_xfer_host, near_branches_match_the_host) {
  using namespace oracle;
  family f("JMP CALL RET near");
  for (code_kind cs : {CODE_FLAT32, CODE_LDT32, CODE_LDT16})
    for (unsigned o : {16u, 32u})
      for (bool stack16 : {false, true})
        for (uint32_t d : displacements) {
          if (cs == CODE_FLAT32 && o == 16) continue;
          uint32_t base = cs == CODE_FLAT32 ? CODE_ADDR : 0;
          uint32_t target = base + CODE_OFFSET + 0x40 + d;  // of the indirect forms, never the branch itself
          uint32_t top = stack16 ? 0x1000 + 0x8000 : 0x8000 + 0;
          std::vector<std::vector<uint8_t>> forms = {
              std::vector<uint8_t>{0xE9} + imm(d, o / 8),           // jmp rel
              std::vector<uint8_t>{0xEB, uint8_t(d)},               // jmp rel8
              std::vector<uint8_t>{0xE8} + imm(d, o / 8),           // call rel
              {0xFF, modrm(3, 4, REG_EBX)},                         // jmp ebx
              {0xFF, modrm(3, 2, REG_EBX)},                         // call ebx
              std::vector<uint8_t>{0xFF} + mem_disp(4, at(0x200)),  // jmp [m]
              std::vector<uint8_t>{0xFF} + mem_disp(2, at(0x200)),  // call [m]
              {0xC3},                                               // ret
              {0xC2, 0x08, 0x00},                                   // ret 8
              {0xC2, 0xFE, 0xFF},                                   // ret 0xFFFE
          };
          for (const std::vector<uint8_t>& form : forms) f.add(make_near(cs, o, stack16, target, top, form));
        }
  rng& r = f.random();
  for (unsigned t = 0; t < 1000; t++) {
    code_kind cs = code_kind(r.below(3));
    unsigned o = cs == CODE_FLAT32 || r.below(2) ? 32 : 16;
    bool stack16 = r.below(2);
    uint32_t base = cs == CODE_FLAT32 ? CODE_ADDR : 0;
    uint32_t target = base + CODE_OFFSET + 0x10 + branch_displacement(r);
    uint32_t sp = stack16 ? r.below(0x10000) & ~1u : 0x8000 + (r.below(0x1000) & ~3u);
    static const std::vector<uint8_t> forms[] = {
        {0xE9, 0x10, 0x00, 0x00, 0x00},
        {0xE8, 0xF0, 0xFF, 0xFF, 0xFF},
        {0xFF, modrm(3, 4, REG_EBX)},
        {0xFF, modrm(3, 2, REG_EBX)},
        {0xC3},
        {0xC2, 0x04, 0x00},
    };
    std::vector<uint8_t> form = forms[r.below(6)];
    if (form[0] == 0xE9 || form[0] == 0xE8) form.resize(o == 32 ? 5 : 3);
    test_case k = make_near(cs, o, stack16, target, stack16 ? 0x1000 + sp : sp, form);
    k.regs[REG_ESP] = stack16 ? 0x12340000 | sp : at(sp);
    f.add_random(k);
  }
  f.run();
}

// LOOP, LOOPE, LOOPNE and JCXZ in both address and operand sizes: CX or
// ECX counts, the operand size cuts the target.
TEST_F(ctrl_xfer_host, loops_match_the_host) {
  using namespace oracle;
  family f("LOOP LOOPE LOOPNE JCXZ");
  for (code_kind cs : {CODE_LDT32, CODE_LDT16})
    for (uint8_t op : {0xE0, 0xE1, 0xE2, 0xE3})
      for (bool a16 : {false, true})
        for (unsigned o : {16u, 32u})
          for (uint32_t ecx : {0u, 1u, 2u, 0x10000u, 0x10001u, 0xFFFFFFFFu, 0x1234FFFFu})
            for (uint32_t zf : {0u, uint32_t(EFLAGS_ZF)})
              for (uint8_t d : {0x10, 0xE0, 0x7F}) {
                test_case k = in_code(cs, false);
                k.regs[REG_ECX] = ecx;
                k.eflags = zf;
                std::vector<uint8_t> asize =
                    a16 == (cs == CODE_LDT16) ? std::vector<uint8_t>{} : std::vector<uint8_t>{0x67};
                k.code = asize + osize(cs, o) + std::vector<uint8_t>{op, d};
                f.add(k);
              }
  rng& r = f.random();
  for (unsigned t = 0; t < 600; t++) {
    code_kind cs = r.below(2) ? CODE_LDT16 : CODE_LDT32;
    test_case k = in_code(cs, false);
    k.regs[REG_ECX] = r.below(2) ? r.below(4) | (r.value(32) & 0xFFFF0000) : r.value(32);
    k.eflags = r.flags();
    k.code = (r.below(2) ? std::vector<uint8_t>{0x67} : std::vector<uint8_t>{}) +
             (r.below(2) ? std::vector<uint8_t>{0x66} : std::vector<uint8_t>{}) +
             std::vector<uint8_t>{uint8_t(0xE0 + r.below(4)), uint8_t(branch_displacement(r))};
    f.add_random(k);
  }
  f.run();
}

// Far JMP, CALL and RET between flat 32-bit code and the LDT's 32-bit and
// 16-bit code segments (a case's LDT has one): direct, through memory, in
// both operand sizes, on both stacks, to offsets inside and past the new
// segment's limit. The far pointer lies at window offset 0x200 and on the
// stack top.
test_case make_far(code_kind from, code_kind to, unsigned o, bool stack16, uint32_t off, uint32_t top,
                   const std::vector<uint8_t>& form, const oracle::wire_hello& h) {
  using namespace oracle;
  test_case k = in_code(from, stack16);
  if (from == CODE_FLAT32) k.ldt_code = to;
  uint16_t sel = to == CODE_FLAT32 ? h.flat_cs : ldt_selector(LDT_CS);
  uint32_t target = (to == CODE_FLAT32 ? CODE_ADDR : 0) + off;
  std::vector<uint8_t> ptr = imm(target, o / 8) + imm(sel, 2);
  k.bytes(0x200, ptr);
  k.bytes(top, imm(target, o / 8) + imm(sel, o / 8) + imm(0xABCD, 2));
  bool memory = form[0] == 0xFF;
  std::vector<uint8_t> code = form;
  if (form[0] == 0xEA || form[0] == 0x9A) code = code + ptr;
  k.code = (memory && from == CODE_LDT16 ? std::vector<uint8_t>{0x67} : std::vector<uint8_t>{}) +
           osize(from, o) + code;
  return k;
}

// The pairs of code kinds one case can have.
bool far_pair(code_kind from, code_kind to) { return from == to || from == CODE_FLAT32 || to == CODE_FLAT32; }

TEST_F(ctrl_xfer_host, far_branches_match_the_host) {
  using namespace oracle;
  family f("far JMP CALL RET");
  const std::vector<uint8_t> forms[] = {
      {0xEA},                                               // jmp far
      {0x9A},                                               // call far
      std::vector<uint8_t>{0xFF} + mem_disp(5, at(0x200)),  // jmp far [m]
      std::vector<uint8_t>{0xFF} + mem_disp(3, at(0x200)),  // call far [m]
      {0xCB},                                               // retf
      {0xCA, 0x04, 0x00},                                   // retf 4
  };
  for (code_kind from : {CODE_FLAT32, CODE_LDT32, CODE_LDT16})
    for (code_kind to : {CODE_FLAT32, CODE_LDT32, CODE_LDT16})
      for (unsigned o : {16u, 32u})
        for (bool stack16 : {false, true})
          for (uint32_t off : {0x900u, 0x200u, 0x1000u, 0xFFFu}) {
            if (!far_pair(from, to) || (from == CODE_FLAT32 && o == 16)) continue;
            uint32_t top = stack16 ? 0x1000 + 0x8000 : 0x8000;
            for (const std::vector<uint8_t>& form : forms)
              f.add(make_far(from, to, o, stack16, off, top, form, host));
          }
  rng& r = f.random();
  for (unsigned t = 0; t < 600; t++) {
    code_kind from = code_kind(r.below(3)), to = code_kind(r.below(3));
    if (!far_pair(from, to)) continue;
    unsigned o = from == CODE_FLAT32 || r.below(2) ? 32 : 16;
    bool stack16 = r.below(2);
    uint32_t off = CODE_OFFSET + 0x10 + branch_displacement(r);
    f.add_random(
        make_far(from, to, o, stack16, off, stack16 ? 0x1000 + 0x8000 : 0x8000, forms[r.below(6)], host));
  }
  f.run();
}

// INTO traps with OF set; BOUND faults outside its signed bounds.
TEST_F(ctrl_xfer_host, into_and_bound_match_the_host) {
  using namespace oracle;
  family f("INTO BOUND");
  for (uint32_t image : {0u, uint32_t(EFLAGS_OF), 0x8D5u}) {
    test_case k = busy_registers(HOST32);
    k.eflags = image;
    k.code = {0xCE};
    f.add(k);
  }
  for (unsigned w : {16u, 32u})
    for (uint32_t v : edge_values(w))
      for (uint32_t lower : {0u, 0x10u, 0x80u, 0xFFFFFFF0u, 0x80000000u})
        for (uint32_t upper : {0x7Fu, 0x10u, 0xFFFFFFFFu, 0x7FFFFFFFu}) {
          test_case k = busy_registers(HOST32);
          k.set(REG_ESI, w, v);
          k.poke(0x200, lower, w / 8);
          k.poke(0x200 + w / 8, upper, w / 8);
          k.code = size_prefix(w) + std::vector<uint8_t>{0x62} + mem_operand(REG_ESI, 0x200);
          f.add(k);
        }
  rng& r = f.random();
  for (unsigned t = 0; t < 300; t++) {
    unsigned w = r.below(2) ? 16 : 32;
    test_case k = busy_registers(HOST32);
    k.set(REG_ESI, w, r.value(w));
    k.poke(0x200, r.value(w), w / 8);
    k.poke(0x200 + w / 8, r.value(w), w / 8);
    k.eflags = r.flags();
    k.code = r.below(4) ? size_prefix(w) + std::vector<uint8_t>{0x62} + mem_operand(REG_ESI, 0x200)
                        : std::vector<uint8_t>{0xCE};
    f.add_random(k);
  }
  f.run();
}

}  // namespace
