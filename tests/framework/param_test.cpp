/*
 * Builds small trees of parameters below a private root list and checks their values, enabled
 * states, bound variables and log messages. Parameters are made with new and handed a parent list,
 * so deleting the root in TearDown releases the trees; the one parameter that a full list refuses
 * has to be deleted by hand. Out-of-range values and refused operations show up only as log text,
 * so a log_capture is set up before the calls whose messages matter.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>

#include "framework/param.h"
#include "framework/siminterface.h"
#include "support/test_env.h"

namespace {

// A private tree below its own list, so the tests do not touch the options.
class ParamTest : public ::testing::Test {
 protected:
  void SetUp() override { root = new qz_list_c(nullptr, "root", 40); }
  void TearDown() override { delete root; }

  // The list constructor gets a bare pointer without a count, so the array must end in a null
  // pointer. The vector dies on return, so the list must have read the pointers by then.
  qz_list_c* list_of(std::initializer_list<qz_param_c*> members) {
    std::vector<qz_param_c*> v(members);
    v.push_back(nullptr);
    return new qz_list_c(nullptr, "deps", "", v.data());
  }

  qz_list_c* root;
};

TEST_F(ParamTest, NumericRangeIsReportedButValueIsStored) {
  auto* n = new qz_param_num_c(root, "n", "N", "", 1, 10, 5);
  log_capture cap;
  // The range only triggers a message; 11 is stored unclamped, so code reading the value cannot
  // rely on 1 to 10.
  n->set(11);
  EXPECT_EQ(n->get(), 11);
  EXPECT_NE(cap.text().find("numerical parameter 'n' was set to 11, which is out of range 1 to 10"),
            std::string::npos);
  // A minimum of 0 above a maximum of -1 turns the range check off, so even INT64_MIN is accepted
  // silently.
  auto* any = new qz_param_num_c(root, "any", "", "", 0, -1, 0);
  log_capture cap2;
  any->set(INT64_MIN);
  EXPECT_EQ(cap2.text(), "");
  n->reset();
  EXPECT_EQ(n->get(), 5);
}

TEST_F(ParamTest, NumericHandlersSupplyGetAndObserveSet) {
  static int64_t seen = 0;
  auto* n = new qz_param_num_c(root, "h", "", "", 0, 100, 1);
  // One handler serves both directions, told apart by the set flag. set(7) passes 7 through and
  // records it, and get() then doubles the stored 7 to 14.
  n->set_handler([](qz_param_c*, int set, int64_t v) -> int64_t {
    if (set) seen = v;
    return set ? v : v * 2;
  });
  n->set(7);
  EXPECT_EQ(seen, 7);
  EXPECT_EQ(n->get(), 14);
}

TEST_F(ParamTest, BooleanEnablesDependentsUnlessItselfDisabled) {
  auto* b = new qz_param_bool_c(root, "b", "", "", 0);
  auto* d1 = new qz_param_num_c(root, "d1", "", "", 0, 9, 0);
  auto* d2 = new qz_param_string_c(root, "d2", "", "", "x", 8);
  // Attaching the list applies the current value at once: b is 0, so d1 is disabled without any
  // set call. b is in its own list and must be skipped, or it would switch itself off.
  b->set_dependent_list(list_of({b, d1, d2}));
  EXPECT_FALSE(d1->get_enabled());
  EXPECT_TRUE(b->get_enabled()) << "a parameter never disables itself";
  b->set(1);
  EXPECT_TRUE(d1->get_enabled());
  EXPECT_TRUE(d2->get_enabled());
  // The value of b is still 1 here, yet disabling b takes its dependents along, and setting 1
  // again must not bring them back.
  b->set_enabled(0);
  EXPECT_FALSE(d1->get_enabled());
  b->set(1);
  EXPECT_FALSE(d2->get_enabled()) << "a disabled boolean enables nothing";
}

TEST_F(ParamTest, StringDependentsFollowNoneAndEmpty) {
  auto* s = new qz_param_string_c(root, "s", "", "", "disk.img", 64);
  auto* d = new qz_param_num_c(root, "d", "", "", 0, 9, 0);
  s->set_dependent_list(list_of({d}));
  // Only the exact lower-case "none" and the empty string count as no value; "None" is ordinary
  // text and enables the dependent.
  const std::pair<const char*, bool> cases[] = {
      {"none", false}, {"", false}, {"None", true}, {"a", true}};
  for (auto& [value, enabled] : cases) {
    s->set(value);
    EXPECT_EQ(d->get_enabled(), enabled) << "value '" << value << "'";
  }
}

TEST_F(ParamTest, StringCapacityKeepsTheTerminator) {
  // The size of 8 includes the terminator, so ten characters are cut to seven. Copying out into a
  // 4-byte buffer likewise leaves three.
  auto* s = new qz_param_string_c(root, "s", "", "", "", 8);
  s->set("ABCDEFGHIJ");
  EXPECT_STREQ(s->getptr(), "ABCDEFG");
  char buf[4];
  s->get(buf, sizeof(buf));
  EXPECT_STREQ(buf, "ABC");
  EXPECT_TRUE(s->equals("ABCDEFG"));
  s->reset();
  EXPECT_STREQ(s->getptr(), "");
}

TEST_F(ParamTest, RawStringsHoldExactBytes) {
  auto* s = new qz_param_string_c(root, "mac", "", "", "", 6);
  s->set_options(STR_RAW_BYTES);
  s->set_separator(':');
  const uint8_t bytes[6] = {0x3A, 0x03, 0x12, 0, 0, 0};
  s->set_raw(bytes);
  // memcmp covers all six bytes, where a C string comparison would stop at the zero in the fourth.
  EXPECT_EQ(std::memcmp(s->get_raw(), bytes, 6), 0);
  EXPECT_TRUE(s->equals(reinterpret_cast<const char*>(bytes)));
}

TEST_F(ParamTest, EnumChoicesMasksAndSelfSkip) {
  static const char* choices[] = {"none", "one", "both", nullptr};
  // Values count from 10, so "none", "one" and "both" are 10, 11 and 12, while find_choice returns
  // the zero-based index, 1 for "one".
  auto* e = new qz_param_enum_c(root, "e", "", "", choices, 10, 10);
  auto* a = new qz_param_num_c(root, "a", "", "", 0, 1, 0);
  auto* b = new qz_param_num_c(root, "b", "", "", 0, 1, 0);
  e->set_dependent_list(list_of({a, e, b}));
  e->set_dependent_bitmap(10, 0);
  // Bit 0 stands for the first list member, so 0x1 enables a and leaves b off. Value 12 gets no
  // mask and enables both.
  e->set_dependent_bitmap(11, 0x1);
  struct Case {
    const char* choice;
    bool a, b;
  };
  const Case cases[] = {{"none", false, false}, {"one", true, false}, {"both", true, true}};
  for (const Case& c : cases) {
    ASSERT_TRUE(e->set_by_name(c.choice));
    EXPECT_STREQ(e->get_selected(), c.choice);
    EXPECT_EQ(a->get_enabled(), c.a) << c.choice;
    EXPECT_EQ(b->get_enabled(), c.b) << c.choice;
    EXPECT_TRUE(e->get_enabled());
  }
  EXPECT_FALSE(e->set_by_name("Both")) << "choice names are exact";
  EXPECT_EQ(e->get(), 12);
  EXPECT_EQ(e->find_choice("one"), 1);
}

TEST_F(ParamTest, ShadowNumbersReadAndWriteLiveVariables) {
  uint16_t word = 0x1234;
  auto* bits = new qz_shadow_num_c(root, "bits", &word);
  // Bits 4 to 7 of 0x1234 hold 3. Writing 0xA replaces just that nibble, giving 0x12A4.
  bits->select_bits(4, 0xF);
  EXPECT_EQ(bits->get(), 3);
  bits->set(0xA);
  EXPECT_EQ(word, 0x12A4);

  uint8_t byte = 0xFF;
  auto* hex = new qz_shadow_num_c(root, "hex", &byte, 16);
  EXPECT_EQ(hex->get(), 0xFF);
  EXPECT_STREQ(hex->get_format(), "0x%02x");

  uint64_t big = 0;
  auto* wide = new qz_shadow_num_c(root, "wide", &big);
  log_capture cap;
  wide->set(-1);
  EXPECT_EQ(big, ~uint64_t(0));
  EXPECT_EQ(cap.text(), "") << "64-bit shadows have no range check";
}

TEST_F(ParamTest, SignedShadowsKeepTheirSign) {
  int8_t s8 = 0;
  int16_t s16 = 0;
  // Starting at -1 tests a read before any set; without sign extension it would come back as
  // 4294967295.
  int32_t s32 = -1;
  auto* p8 = new qz_shadow_num_c(root, "s8", &s8);
  auto* p16 = new qz_shadow_num_c(root, "s16", &s16);
  auto* p32 = new qz_shadow_num_c(root, "s32", &s32);
  EXPECT_EQ(p32->get(), -1);
  log_capture cap;
  p8->set(-128);
  p16->set(-32768);
  p32->set(INT32_MIN);
  EXPECT_EQ(cap.text(), "") << "full two's-complement ranges";
  EXPECT_EQ(s8, -128);
  EXPECT_EQ(s16, -32768);
  EXPECT_EQ(s32, INT32_MIN);
  EXPECT_EQ(p8->get(), -128);
  EXPECT_EQ(p16->get(), -32768);
  EXPECT_EQ(p32->get(), INT32_MIN);

  int32_t by_width = 0;
  auto* pw = new qz_shadow_num_c(root, "w", &by_width, 32, true);
  pw->set(-5);
  EXPECT_EQ(by_width, -5);
  EXPECT_EQ(pw->get(), -5);
}

TEST_F(ParamTest, ShadowBooleans) {
  uint32_t flags = 0x08;
  auto* b3 = new qz_shadow_bool_c(root, "b3", &flags, 3);
  EXPECT_EQ(b3->get(), 1);
  b3->set(0);
  EXPECT_EQ(flags, 0u);
  bool live = false;
  auto* b = new qz_shadow_bool_c(root, "b", &live);
  b->set(1);
  EXPECT_TRUE(live);
  EXPECT_EQ(b->get(), 1);
}

TEST_F(ParamTest, ListCapacityOwnershipAndRemoval) {
  auto* small = new qz_list_c(root, "small", 2);
  new qz_param_num_c(small, "a", "", "", 0, 1, 0);
  new qz_param_num_c(small, "b", "", "", 0, 1, 0);
  log_capture cap;
  // A full list logs the refusal and leaves the parameter out, but its parent is still set, so
  // get_parent() does not prove membership.
  auto* refused = new qz_param_num_c(small, "c", "", "", 0, 1, 0);
  EXPECT_NE(cap.text().find("add param 'c' to qz_list_c 'small': list capacity exceeded"),
            std::string::npos);
  EXPECT_EQ(small->get_size(), 2);
  EXPECT_EQ(refused->get_parent(), small);
  delete refused;  // not listed, so nobody else owns it

  // A member of another list is only dropped, never deleted.
  auto* other = new qz_list_c(root, "other", 4);
  auto* foreign = new qz_param_num_c(other, "f", "", "", 0, 1, 0);
  auto* holder = new qz_list_c(root, "holder", 4);
  holder->add(foreign);
  holder->remove("F");
  EXPECT_EQ(holder->get_size(), 0);
  EXPECT_EQ(other->get_by_name("f"), foreign);
  holder->add(foreign);
  // The holder now mixes a foreign member with one of its own, and clear() must tell them apart.
  new qz_param_num_c(holder, "own", "", "", 0, 1, 0);
  holder->clear();
  EXPECT_EQ(holder->get_size(), 0);
  EXPECT_EQ(other->get_by_name("f"), foreign);

  // The clone shares the member pointers instead of copying the members, so deleting it must leave
  // foreign alive.
  qz_list_c* copy = other->clone();
  EXPECT_EQ(copy->get(0), foreign);
  EXPECT_STREQ(copy->get_name(), "other");
  delete copy;
  EXPECT_EQ(other->get_by_name("f"), foreign);
}

TEST_F(ParamTest, PathsAndLookups) {
  auto* cpu = new qz_list_c(root, "cpu", 4);
  auto* ips = new qz_param_num_c(cpu, "ips", "", "", 0, -1, 4000000);
  // Lookup ignores case and starts below root, so the path omits "root", whereas get_path()
  // includes it.
  for (const char* path : {"cpu.ips", "CPU.IPS", "Cpu.Ips"})
    EXPECT_EQ(find_param(path, path, root), ips) << path;
  EXPECT_EQ(find_param("cpu.x", "cpu.x", root), nullptr);
  log_capture cap;
  EXPECT_EQ(find_param("cpu..ips", "cpu..ips", root), nullptr);
  EXPECT_NE(cap.text().find("find_param: found empty component in parameter name 'cpu..ips'"),
            std::string::npos);
  EXPECT_EQ(find_param("cpu.ips.x", "cpu.ips.x", root), nullptr);
  EXPECT_NE(cap.text().find("find_param: base was not a list!"), std::string::npos);
  EXPECT_EQ(ips->get_path(), "root.cpu.ips");
  char buf[8];
  // The result is the length actually stored, 7, not the 12 characters of the full path as
  // snprintf would report.
  EXPECT_EQ(ips->get_param_path(buf, sizeof(buf)), 7);
  EXPECT_STREQ(buf, "root.cp");
}

TEST_F(ParamTest, ListTitlesDefaultToTheName) {
  auto* plain = new qz_list_c(root, "plain", 2);
  auto* titled = new qz_list_c(root, "titled", "A Title", 2);
  EXPECT_STREQ(plain->get_title()->getptr(), "plain");
  EXPECT_STREQ(titled->get_title()->getptr(), "A Title");
  EXPECT_EQ(plain->get_choice()->get(), 1);
}

}  // namespace
