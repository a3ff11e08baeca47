// Model-specific registers: the user MSR file, the write rules of user
// MSRs, unknown registers with and without cpu.ignore_bad_msrs, and the
// APIC base that stays disabled.
#include <gtest/gtest.h>

#include <string>

#include "cpu/cpu.h"
#include "cpu/msr.h"
#include "framework/pc_system.h"
#include "support/test_env.h"

namespace {

// Can be called repeatedly, as the option tests do for each row. The options are set before
// init_isa_extensions() and the reset, so both run with the values the case asks for.
void start_cpu(bool sep, bool ignore_bad_msrs) {
  reset_option_tree_for_test();
  set_option("cpuid.sep", sep);
  set_option("cpu.ignore_bad_msrs", ignore_bad_msrs);
  pc_system.start(4000000);
  the_cpu.init_isa_extensions();
  the_cpu.reset(RESET_HARDWARE);
}

// After index and type come the reset value, the reserved mask and the ignored mask, each as two
// words. Here MSR 0x123 has type 0, reset value 5, bit 0 reserved and nothing ignored.
const char* const line_0x123 = "123 0 00000000 00000005 00000000 00000001 00000000 00000000\n";

TEST(MsrTest, UserMsrFile) {
  const struct {
    const char* name;
    std::string text;
    // Not a count of definitions: the rows that read to the end with at least one valid line
    // expect 8 whether or not another line was rejected, comments alone give 0, and a line that
    // cannot be parsed gives -1.
    int result;
    const char* report;  // "" none
    // Indexes that must be present or absent after loading; 0 skips the check.
    uint32_t defined, missing;
  } rows[] = {
      {"comments and blank lines", std::string("# a comment\n\n#123 0\n") + line_0x123, 8, "", 0x123, 0},
      {"nothing but comments", "# only this\n", 0, "", 0, 0x123},
      {"last line without an end", "124 1 00000000 00000000 00000000 00000000 00000000 00000000", 8, "",
       0x124, 0},
      {"duplicate index", std::string(line_0x123) + "123 1 00000000 00000007 00000000 00000000 00000000 00000000\n",
       8, "msrs:2 > MSR[0x123] is already defined!", 0x123, 0},
      {"index too big", std::string("1000 0 00000000 00000000 00000000 00000000 00000000 00000000\n") + line_0x123,
       8, "msrs:1 > MSR index is too big !", 0x123, 0},
      {"unknown type", std::string("124 3 00000000 00000000 00000000 00000000 00000000 00000000\n") + line_0x123,
       8, "msrs:1 > MSR[0x124] unknown type !", 0x123, 0x124},
      {"a line that cannot be parsed stops the reading",
       std::string(line_0x123) + "124 0 not hex\n125 0 00000000 00000000 00000000 00000000 00000000 00000000\n",
       -1, "msrs:2 > error parsing MSRs config file!", 0x123, 0x125},
      {"too few fields", "126 0 00000000 00000001\n", -1, "msrs:1 > error parsing MSRs config file!", 0, 0x126},
  };
  start_cpu(true, false);
  temp_dir dir;
  for (const auto& r : rows) {
    write_file(dir.file("msrs"), r.text);
    // The table is global, so without this a definition from the previous row would be reported as
    // a duplicate or break a check for absence.
    clear_user_msrs();
    log_capture log;
    EXPECT_EQ(load_user_msrs(dir.file("msrs").c_str()), r.result) << r.name;
    std::string text = log.text();
    if (*r.report) {
      EXPECT_NE(text.find(r.report), std::string::npos) << r.name << "\n" << text;
    } else {
      // Only a panic is ruled out here; other log text does not fail the row.
      EXPECT_EQ(text.find(">>PANIC<<"), std::string::npos) << r.name << "\n" << text;
    }
    if (r.defined) {
      EXPECT_NE(the_cpu.user_msrs[r.defined], nullptr) << r.name;
    }
    if (r.missing) {
      EXPECT_EQ(the_cpu.user_msrs[r.missing], nullptr) << r.name;
    }
  }
  // The first definition of a duplicate stays; values are two words, high
  // word first.
  write_file(dir.file("msrs"), std::string(line_0x123) +
                                   "123 2 00000000 00000007 00000000 00000000 00000000 00000000\n"
                                   "125 2 00000001 00000002 00000003 00000004 00000005 00000006\n");
  clear_user_msrs();
  load_user_msrs(dir.file("msrs").c_str());
  ASSERT_NE(the_cpu.user_msrs[0x123], nullptr);
  EXPECT_EQ(the_cpu.user_msrs[0x123]->type, 0u);
  EXPECT_EQ(the_cpu.user_msrs[0x123]->value, 5u);
  ASSERT_NE(the_cpu.user_msrs[0x125], nullptr);
  // The words 00000001 and 00000002 join as 1 << 32 | 2, which is 0x100000002.
  EXPECT_EQ(the_cpu.user_msrs[0x125]->reset, 0x100000002u);
  EXPECT_EQ(the_cpu.user_msrs[0x125]->reserved, 0x300000004u);
  EXPECT_EQ(the_cpu.user_msrs[0x125]->ignored, 0x500000006u);
  // A file that does not exist gives the same -1 as a parse error.
  EXPECT_EQ(load_user_msrs(dir.file("missing").c_str()), -1);
  clear_user_msrs();
}

TEST(MsrTest, UserMsrWriteRules) {
  start_cpu(true, false);
  temp_dir dir;
  // 0x120 type 0 and 0x121 type 1: bit 0 reserved, bit 4 ignored; 0x122
  // type 2 with the same masks.
  write_file(dir.file("msrs"), "120 0 00000000 00000001 00000000 00000001 00000000 00000010\n"
                               "121 1 00000000 00000001 00000000 00000001 00000000 00000010\n"
                               "122 2 00000000 00000001 00000000 00000001 00000000 00000010\n");
  clear_user_msrs();
  load_user_msrs(dir.file("msrs").c_str());
  const struct {
    uint32_t index, low, high;
    bool ok;
    // The value read back after the write, accepted or not. The rows run in order on the same
    // registers, so a refused write must still show what the row before left: 0x122 reads 0 after
    // its refused upper half because the previous row stored 0.
    uint64_t after;
  } rows[] = {
      {0x120, 0x0, 0, false, 1},            // clears reserved bit 0
      {0x120, 0x10001, 0, true, 0x10001},   // bit 4 ignored, keeps 0
      {0x120, 0x11, 0, true, 0x1},          // ignored bit 4 cannot be set
      {0x120, 0x3, 7, true, 0x700000003},   // upper half is fine for type 0
      {0x121, 0x0, 0, false, 1},
      {0x121, 0x101, 0, true, 0x101},
      {0x122, 0x0, 0, true, 0},             // type 2 ignores the reserved mask
      {0x122, 0x0, 1, false, 0},            // but takes no upper half
      {0x122, 0x12, 0, true, 0x2},
  };
  // For the last row, type 2 lets bit 0 stay clear although it is reserved, while ignored bit 4 of
  // 0x12 is dropped, which leaves 0x2.
  for (const auto& r : rows) {
    EXPECT_EQ(write_msr(r.index, r.low, r.high), r.ok) << std::hex << r.index << " " << r.low;
    uint64_t v = 0;
    ASSERT_TRUE(read_msr(r.index, &v));
    EXPECT_EQ(v, r.after) << std::hex << r.index << " " << r.low;
  }
  // A hardware reset gives them their reset values back.
  the_cpu.reset(RESET_HARDWARE);
  uint64_t v = 0;
  // The last accepted write left 0x700000003 here, so reading 1 shows that the reset restored the
  // value from the file.
  read_msr(0x120, &v);
  EXPECT_EQ(v, 1u);
  clear_user_msrs();
}

TEST(MsrTest, UnknownRegistersAndTheOption) {
  // The option turns a refused read into a successful one returning 0 for 0x124, 0x40000010 and,
  // without SEP, 0x174. It does not help 0x1000 or 0x80001000, which fail even with it set.
  const struct {
    bool sep, ignore;
    uint32_t index;
    bool ok;
  } rows[] = {
      {true, false, 0x124, false},       {true, true, 0x124, true},
      {true, true, 0x1000, false},       {true, true, 0x80001000, false},
      {true, false, 0x40000010, false},  {true, true, 0x40000010, true},
      {false, false, 0x174, false},      {false, true, 0x174, true},
      {true, false, 0x174, true},        {true, false, 0xFE, true},
  };
  for (const auto& r : rows) {
    start_cpu(r.sep, r.ignore);
    // Starts nonzero so that the later comparison with 0 proves read_msr() stored a value.
    uint64_t v = 1;
    EXPECT_EQ(read_msr(r.index, &v), r.ok) << std::hex << r.index << " ignore " << r.ignore;
    // 0xFE reports MTRR capabilities, so its value need not be 0.
    if (r.ok && r.index != 0xFE) {
      EXPECT_EQ(v, 0u) << std::hex << r.index;
    }
  }
  start_cpu(true, true);
  EXPECT_TRUE(write_msr(0x124, 1, 2)) << "ignored";
  EXPECT_FALSE(write_msr(0xFE, 0x508, 0)) << "MTRR capabilities are read-only, whatever the option";
}

// Variable-range MTRRs hold 36-bit physical addresses: SeaBIOS writes masks
// such as 0xF:80000800.
TEST(MsrTest, VariableRangeMtrrsTakeThirtySixBitAddresses) {
  start_cpu(true, false);
  // High word 0xF fills bits 32-35, the top of a 36-bit address, while 0x10 and 0x1F reach bit 36
  // and are refused. In the mask register 0x201, bit 0 is reserved; in the base register 0x200,
  // the low byte is the memory type, where 6 is write-back and 2 is a reserved encoding.
  const struct {
    uint32_t index, low, high;
    bool ok;
  } rows[] = {
      {0x201, 0x80000800, 0xF, true},   {0x201, 0x80000800, 0x10, false},
      {0x201, 0x80000801, 0x0, false},  {0x200, 0x00000006, 0xF, true},
      {0x200, 0x00000002, 0x0, false},  {0x20E, 0xFE000000, 0x1F, false},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(write_msr(r.index, r.low, r.high), r.ok) << std::hex << r.index << " " << r.high;
    if (!r.ok) continue;
    uint64_t v = 0;
    ASSERT_TRUE(read_msr(r.index, &v));
    EXPECT_EQ(v, uint64_t(r.high) << 32 | r.low);
  }
}

TEST(MsrTest, DisabledApicStaysDisabled) {
  start_cpu(true, false);
  // CPUID leaf 1 reports the APIC in EDX bit 9; seeing it set first makes the later clear bit
  // meaningful.
  EXPECT_TRUE(cpuid_lookup(1, 0).edx & (1u << 9));
  EXPECT_FALSE(write_msr(0x1B, 0xFEE00901, 0)) << "reserved bit";
  // Bit 11 is the global enable. 0xFEE00100 clears it but keeps the base and the bootstrap
  // processor flag, bit 8.
  EXPECT_TRUE(write_msr(0x1B, 0xFEE00100, 0));
  EXPECT_FALSE(the_cpu.local_apic.is_enabled());
  EXPECT_FALSE(cpuid_lookup(1, 0).edx & (1u << 9));
  // This write asks for two changes, setting bit 11 again and moving the base to 0xFED00000. It
  // reports success, yet the read below must find neither.
  EXPECT_TRUE(write_msr(0x1B, 0xFED00900, 0)) << "accepted";
  uint64_t v = 0;
  read_msr(0x1B, &v);
  EXPECT_EQ(v, 0xFEE00100u) << "but nothing changes until a reset";
  the_cpu.reset(RESET_HARDWARE);
  EXPECT_TRUE(the_cpu.local_apic.is_enabled());
}

}  // namespace
