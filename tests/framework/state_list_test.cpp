// The saved-state list builder: each field it adds is the parameter that the
// direct construction made before (name, kind, base, format, range, bound
// variable), so saved files keep loading; and a list takes any number of
// fields.
#include "framework/state_list.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "framework/siminterface.h"
#include "support/test_env.h"

namespace {

// What a state file and a restore see of one parameter.
std::string describe(qz_param_c* p) {
  // The text starts with the name and a space, which lets the caller cut off the name and compare
  // the rest. Lists are described recursively, with the names of their children included.
  std::string d = std::string(p->get_name()) + " type " + std::to_string(p->get_type());
  if (p->get_type() == PT_NUM || p->get_type() == PT_BOOL) {
    auto* n = static_cast<qz_param_num_c*>(p);
    // A missing format is spelled out as "none", because adding a null char pointer to a string is
    // undefined.
    d += " base " + std::to_string(n->get_base()) + " format " +
         (n->get_format() ? n->get_format() : "none") + " range " + std::to_string(n->get_min()) +
         ".." + std::to_string(n->get_max());
  } else if (p->get_type() == PT_DATA) {
    d += " size " + std::to_string(static_cast<qz_shadow_data_c*>(p)->get_size());
  } else if (p->get_type() == PT_LIST) {
    auto* l = static_cast<qz_list_c*>(p);
    d += std::string(" title ") + l->get_title()->getptr();
    for (int i = 0; i < l->get_size(); i++) d += " {" + describe(l->get(i)) + "}";
  }
  return d;
}

// Each test starts with an empty state root, so lists left there by an earlier test cannot clash
// with names or turn up in lookups.
class state_list_test : public testing::Test {
 protected:
  void SetUp() override {
    reset_option_tree_for_test();
    sim_interface->init_state_root();
  }
};

// The unsigned values have their top bit set and the signed ones are negative, so a field bound
// with the wrong width or sign reads back differently: 0xA5 taken as a signed byte would be -91.
struct vars_t {
  uint8_t u8 = 0xA5;
  uint16_t u16 = 0xBEEF;
  uint32_t u32 = 0xDEADBEEF;
  uint64_t u64 = 0x123456789ABCDEF0ull;
  int8_t i8 = -5;
  int16_t i16 = -300;
  int32_t i32 = -70000;
  bool b = true;
  // Bit 4 is set, the one that the "flag bit" row binds.
  uint32_t bits = 0x10;
  uint8_t block[24] = {};
  // Compares all members, the block included, so a write that strays into a neighbouring variable
  // is noticed too.
  bool operator==(const vars_t&) const = default;
};

// Each row builds the same field twice, once by constructing the parameter and once through
// qz_state_list_c. The two are compared first as descriptions, then by reading and writing through
// them. A new kind of field needs a row here with both forms.
TEST_F(state_list_test, fields_match_the_direct_construction) {
  using old_form = std::function<void(qz_list_c*, vars_t&)>;
  using new_form = std::function<void(qz_state_list_c&, vars_t&)>;
  const struct {
    const char* what;
    old_form direct;
    new_form built;
  } rows[] = {
      {"dec u8", [](qz_list_c* l, vars_t& v) { new qz_shadow_num_c(l, "f", &v.u8); },
       [](qz_state_list_c& s, vars_t& v) { s.dec("f", &v.u8); }},
      {"dec u16", [](qz_list_c* l, vars_t& v) { new qz_shadow_num_c(l, "f", &v.u16); },
       [](qz_state_list_c& s, vars_t& v) { s.dec("f", &v.u16); }},
      {"dec u32", [](qz_list_c* l, vars_t& v) { new qz_shadow_num_c(l, "f", &v.u32); },
       [](qz_state_list_c& s, vars_t& v) { s.dec("f", &v.u32); }},
      {"dec u64", [](qz_list_c* l, vars_t& v) { new qz_shadow_num_c(l, "f", &v.u64); },
       [](qz_state_list_c& s, vars_t& v) { s.dec("f", &v.u64); }},
      {"dec i8", [](qz_list_c* l, vars_t& v) { new qz_shadow_num_c(l, "f", &v.i8); },
       [](qz_state_list_c& s, vars_t& v) { s.dec("f", &v.i8); }},
      {"dec i16", [](qz_list_c* l, vars_t& v) { new qz_shadow_num_c(l, "f", &v.i16); },
       [](qz_state_list_c& s, vars_t& v) { s.dec("f", &v.i16); }},
      {"dec i32", [](qz_list_c* l, vars_t& v) { new qz_shadow_num_c(l, "f", &v.i32); },
       [](qz_state_list_c& s, vars_t& v) { s.dec("f", &v.i32); }},
      // The width format that the hexadecimal fields were given by hand.
      {"hex u8",
       [](qz_list_c* l, vars_t& v) {
         (new qz_shadow_num_c(l, "f", &v.u8, 16))->set_format("0x%02x");
       },
       [](qz_state_list_c& s, vars_t& v) { s.hex("f", &v.u8); }},
      {"hex u16",
       [](qz_list_c* l, vars_t& v) {
         (new qz_shadow_num_c(l, "f", &v.u16, 16))->set_format("0x%04x");
       },
       [](qz_state_list_c& s, vars_t& v) { s.hex("f", &v.u16); }},
      {"hex u32 by width",
       [](qz_list_c* l, vars_t& v) { new qz_shadow_num_c(l, "f", &v.u32, 32, false, "0x%08x"); },
       [](qz_state_list_c& s, vars_t& v) { s.hex("f", &v.u32); }},
      {"hex u64", [](qz_list_c* l, vars_t& v) { new qz_shadow_num_c(l, "f", &v.u64, 16); },
       [](qz_state_list_c& s, vars_t& v) { s.hex("f", &v.u64); }},
      {"flag bool", [](qz_list_c* l, vars_t& v) { new qz_shadow_bool_c(l, "f", &v.b); },
       [](qz_state_list_c& s, vars_t& v) { s.flag("f", &v.b); }},
      {"flag bit", [](qz_list_c* l, vars_t& v) { new qz_shadow_bool_c(l, "f", &v.bits, 4); },
       [](qz_state_list_c& s, vars_t& v) { s.flag("f", &v.bits, 4); }},
      {"bytes", [](qz_list_c* l, vars_t& v) { new qz_shadow_data_c(l, "f", v.block, 24); },
       [](qz_state_list_c& s, vars_t& v) { s.bytes("f", v.block, 24); }},
      {"titled sub-list",
       [](qz_list_c* l, vars_t& v) {
         // The old form has to state the capacity of the sub-list, here 1; the builder takes none.
         new qz_shadow_num_c(new qz_list_c(l, "sub", "Sub State", 1), "g", &v.u8);
       },
       [](qz_state_list_c& s, vars_t& v) { s.list("sub", "Sub State").dec("g", &v.u8); }},
      {"fields named by index",
       [](qz_list_c* l, vars_t& v) {
         // Gives the names 0x80 to 0x97, one for each byte of the block; hex_each must derive the
         // same count from the array and start numbering at 0x80.
         for (unsigned i = 0; i < 24; i++) {
           char name[8];
           std::snprintf(name, sizeof(name), "0x%02x", 0x80 + i);
           (new qz_shadow_num_c(l, name, &v.block[i], 16))->set_format("0x%02x");
         }
       },
       [](qz_state_list_c& s, vars_t& v) { s.hex_each("0x%02x", v.block, 0x80); }},
  };
  qz_list_c* root = sim_interface->get_state_root();
  for (const auto& row : rows) {
    // Two separate sets with equal starting values, so that a difference after the writes can come
    // only from the fields.
    vars_t direct_vars, built_vars;
    // The capacity of 24 fits the largest row, the fields named by index. Both lists carry the
    // title "Direct", since the title is part of the description.
    qz_list_c* direct = new qz_list_c(root, "direct", "Direct", 24);
    row.direct(direct, direct_vars);
    qz_state_list_c built(root, "built", "Direct");
    row.built(built, built_vars);
    std::string want = describe(direct), got = describe(built.get());
    // The list names "direct" and "built" differ by design, so the comparison starts at the first
    // space, just after the name.
    EXPECT_EQ(got.substr(got.find(' ')), want.substr(want.find(' '))) << row.what;

    // Both read and write their own variables alike.
    qz_param_c* a = direct->get(0);
    qz_param_c* b = built.get()->get(0);
    // For the titled sub-list the number to test lies one level down.
    if (a->get_type() == PT_LIST) {
      a = static_cast<qz_list_c*>(a)->get(0);
      b = static_cast<qz_list_c*>(b)->get(0);
    }
    // The "bytes" row has no number to read or set, so it is checked by its description alone.
    if (a->get_type() == PT_NUM || a->get_type() == PT_BOOL) {
      auto* na = static_cast<qz_param_num_c*>(a);
      auto* nb = static_cast<qz_param_num_c*>(b);
      EXPECT_EQ(na->get64(), nb->get64()) << row.what;
      na->set(1);
      nb->set(1);
      EXPECT_TRUE(direct_vars == built_vars) << row.what;
    }
    // The parameters point into direct_vars and built_vars, which end with this pass, and the next
    // row uses the same two list names again.
    root->clear();
  }
}

TEST_F(state_list_test, a_list_takes_any_number_of_fields) {
  // Static, because the lists stay in the state root after the test returns and are still bound to
  // these words.
  static uint16_t words[1000];
  for (unsigned i = 0; i < 1000; i++) words[i] = uint16_t(i * 3);
  log_capture log;
  // With no parent given, the list goes directly under the state root, which is why the lookups
  // below start with "tamvu.".
  qz_state_list_c list("big", "Big State");
  list.hex_each("w%u", words);
  qz_state_list_c inner = list.list("inner");
  // Nests 300 lists of one field each inside "inner", so growth is tried on a sub-list as well as
  // on a top-level list.
  for (unsigned i = 0; i < 300; i++) inner.list(state_index_name("%u", i)).dec("v", &words[i]);
  EXPECT_EQ(log.text().find("capacity exceeded"), std::string::npos) << log.text();

  qz_list_c* big = static_cast<qz_list_c*>(sim_interface->lookup_param("tamvu.big"));
  ASSERT_NE(big, nullptr);
  // The 1000 words and the list "inner" make 1001 children; the words come first, so index 999 is
  // w999.
  EXPECT_EQ(big->get_size(), 1001);
  EXPECT_STREQ(big->get(999)->get_name(), "w999");
  // Values follow from words[i] = 3 * i: 999 gives 2997 and 299 gives 897.
  EXPECT_EQ(sim_interface->lookup_param_num("tamvu.big.w999")->get(), 2997);
  EXPECT_EQ(sim_interface->lookup_param_num("tamvu.big.inner.299.v")->get(), 897);
  EXPECT_STREQ(big->get_title()->getptr(), "Big State");

  // A new start empties the state root; the lists are built again.
  sim_interface->init_state_root();
  qz_state_list_c again("big", "Big State");
  again.hex_each("w%u", words);
  EXPECT_EQ(sim_interface->lookup_param_num("tamvu.big.w5")->get(), 15);
}

}  // namespace
