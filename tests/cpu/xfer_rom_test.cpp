// The ROM of data movement, stack and branch cases, run from the reset
// vector through the execution loop; it checks each case itself.
#include <gtest/gtest.h>

#include <string>

#include "machine.h"

namespace {

// Compares the text the guest prints with one built here from the case names. The ROM reports its
// own verdicts, so the host side holds no expected register or memory values, and a failing case
// shows up as a difference in the text. The run must also return 1.
TEST(XferRomTest, EveryCasePasses) {
  const char* const cases[] = {
      "mov ah, imm",
      "mov ax, imm keeps bits 16-31",
      "movsx eax, byte",
      "movzx eax, word",
      "mov eax, [es:moffs]",
      "lea wraps at 64K",
      "xchg mem, eax: register",
      "xchg mem, eax: memory",
      "bswap eax",
      "bswap ax clears ax",
      "cmov false keeps",
      "cmov true moves",
      "push at sp 0 wraps",
      "push at sp 0 stores at ss:fffe",
      "pop at sp fffe wraps",
      "push sp pushes the old sp",
      "pop [esp+4]: esp",
      "pop [esp+4] uses the new esp",
      "pop [esp+4] leaves the slot below",
      "pusha stores the old sp",
      "popa ignores the stored sp",
      "enter 4, 3: sp",
      "enter 4, 3: bp",
      "enter 4, 3 copies the outer frames",
      "enter 4, 3 copies the outer frames in order",
      "enter 4, 3 pushes the frame pointer",
      "leave restores sp",
      "leave restores bp",
      "enter 0, 33 is level 1",
      "ret 4 on a 16-bit stack keeps bits 16-31",
      "jcc, no flags",
      "jcc, cf zf",
      "jcc, sf",
      "jcc, of pf",
      "loop counts cx",
      "loop keeps bits 16-31 of ecx",
      "a32 loop counts ecx",
      "loope falls through on zf 0 and counts",
      "jcxz tests cx",
      "ip wraps at 64K",
      "jmp far [mem]",
      "o32 call far pushes eip",
      "o32 call far pushes cs zero-extended",
      "o32 retf pops eight bytes",
      "o32 retf takes the low word of the selector slot",
      "o32 retf: esp",
  };
  // The comparison is exact, so the list must name the ROM's cases in the order it runs them. The
  // first line, for example, is "PASS mov ah, imm". A missing, extra, renamed or reordered case
  // fails the test, and so does a run that stops before DONE.
  std::string expected;
  for (const char* c : cases) expected += std::string("PASS ") + c + "\n";
  expected += "DONE\n";
  test_machine m(test_rom("xfer"));
  EXPECT_EQ(m.run(2000000), 1);
  EXPECT_EQ(m.e9_output(), expected);
}

}  // namespace
