// The parameter dialog as a model: control ids and layout built from a
// list, tab pages, dependents enabled and disabled in the dialog only, the
// write-back on OK, and the file dialog's starting name, filter and errors.
#include "ui/win32_params.h"

#include <gtest/gtest.h>

#include <string>

#include "dialog_script.h"
#include "framework/siminterface.h"
#include "support/test_env.h"

namespace {

// Builds a small option list and checks the dialog made from it, without opening a window. Layout
// tests create a qz_param_dialog_c, call init() and inspect its controls; the others queue a step
// in the host, which plays the user while param_list_dialog runs. A control id is the option's
// number in list order plus a base: 100 for labels, 1000 for main controls, 2000 for Browse
// buttons, 3000 for up-down arrows. This helper gets that number from inside a step, where only
// the base model is at hand.
int d_number(dialog_model_c& m, qz_param_c* p) {
  return static_cast<qz_param_dialog_c&>(m).number_of(p);
}

class Win32ParamsTest : public testing::Test {
 protected:
  // Creation order fixes the numbers the tests rely on: flag 1, hex 2, count 3, colour 4, file 5,
  // raw 6, sub 7, inner 8. A new option placed between these shifts the ids after it.
  void SetUp() override {
    reset_option_tree_for_test();
    sim_interface->set_init_done(0);
    list = new qz_list_c(param_root, "test", "Test Options", 10);
    flag = new qz_param_bool_c(list, "flag", "A flag", "", 1);
    hex = new qz_param_num_c(list, "port", "Port", "", 0, 0xFFFF, 496);
    // Base 16 makes the edit show 496 as 0x1f0 and accept hex digits.
    hex->set_base(16);
    count = new qz_param_num_c(list, "count", "Count", "", -1000, 9, 5);
    count->set_options(NUM_SPIN_CONTROL);
    static const char* colours[] = {"red", "green", "blue", nullptr};
    colour = new qz_param_enum_c(list, "colour", "Colour", "", colours, 1, 0);
    file = new qz_param_filename_c(list, "file", "Image", "", "disk.img");
    raw = new qz_param_string_c(list, "mac", "MAC", "", "\1\2\3", 3);
    raw->set_options(STR_RAW_BYTES);
    raw->set_separator(':');
    const uint8_t mac[3] = {1, 2, 3};
    raw->set_raw(mac);
    sub = new qz_list_c(list, "sub", "Inner", 2);
    sub->set_options(LIST_BOX_TITLE);
    // With no label given, the dialog shows the option's name, "inner".
    inner = new qz_param_bool_c(sub, "inner", nullptr, "", 0);
    // This list has no parent and only names what flag switches; hex and file keep their places in
    // the main list.
    qz_list_c* deps = new qz_list_c(nullptr, "deps", 4);
    deps->add(hex);
    deps->add(file);
    flag->set_dependent_list(deps);
  }
  // One test sets init_done to 1, which would leave most options out of the dialogs of later
  // tests.
  void TearDown() override { sim_interface->set_init_done(0); }
  // Scripted user: steps act on an open dialog, files answer the file picker, and boxes,
  // file_starts and file_titles record what was shown.
  script_host host;
  qz_list_c* list = nullptr;
  qz_list_c* sub = nullptr;
  qz_param_bool_c* flag = nullptr;
  qz_param_bool_c* inner = nullptr;
  qz_param_num_c* hex = nullptr;
  qz_param_num_c* count = nullptr;
  qz_param_enum_c* colour = nullptr;
  qz_param_filename_c* file = nullptr;
  qz_param_string_c* raw = nullptr;
};

TEST_F(Win32ParamsTest, ControlsAndLayoutFollowTheList) {
  qz_param_dialog_c d(list);
  d.init();
  EXPECT_EQ(d.caption, "Test Options");
  // Rows are 20 apart from y 16, so count, the third, sits at 16 + 2 * 20 = 56. Its arrows start
  // where the edit ends, at 91 + 100 = 191.
  struct expect_t {
    int id;
    dlg_kind_t kind;
    const char* text;
    int x, y, w;
  } table[] = {
      {101, DLG_LABEL, "A flag", 11, 16, 78},  {1001, DLG_CHECKBOX, "", 91, 16, 20},
      {1002, DLG_EDIT, "0x1f0", 91, 36, 100},  {1003, DLG_EDIT, "5", 91, 56, 100},
      {3003, DLG_UPDOWN, "", 191, 56, 10},     {1004, DLG_DROPDOWN, "", 91, 76, 100},
      {1005, DLG_EDIT, "disk.img", 91, 96, 100}, {2005, DLG_BUTTON, "Browse...", 201, 96, 50},
      {1006, DLG_EDIT, "01:02:03", 91, 116, 100}, {1007, DLG_GROUPBOX, "Inner", 15, 137, 195},
      {108, DLG_LABEL, "inner", 20, 147, 78},  {1000, DLG_GROUPBOX, "", 6, 6, 255},
  };
  for (const expect_t& e : table) {
    SCOPED_TRACE(e.id);
    dlg_control_t* c = d.find(e.id);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->kind, e.kind);
    EXPECT_EQ(c->text, e.text);
    EXPECT_EQ(c->x, e.x);
    EXPECT_EQ(c->y, e.y);
    EXPECT_EQ(c->w, e.w);
  }
  EXPECT_EQ(d.find(1002)->filter, DLG_HEX);
  EXPECT_EQ(d.find(1003)->filter, DLG_DIGITS);
  EXPECT_EQ(d.find(3003)->buddy, 1003);
  EXPECT_EQ(d.find(3003)->min, -1000);
  EXPECT_EQ(d.find(1004)->selection, 1);
  // 6 rows of 20 and the inner box (13 + 20) + 6 below the first row's 10.
  int height = 13 + 6 * 20 + 33 + 6;
  // The height comes to 172, which puts the buttons at y 184 and makes the dialog 224 high.
  EXPECT_EQ(d.find(1000)->h, height);
  EXPECT_EQ(d.width, 255 + 18);
  EXPECT_EQ(d.height, height + 52);
  // Integer division makes 255 / 2 equal 127, so OK is at 77 and Cancel at 137.
  EXPECT_EQ(d.find(DLG_IDOK)->x, 255 / 2 - 50);
  EXPECT_EQ(d.find(DLG_IDCANCEL)->x, 255 / 2 + 10);
  EXPECT_EQ(d.find(DLG_IDOK)->y, height + 12);
  // param_of takes the bare option number, not the control id 1004.
  EXPECT_EQ(d.param_of(1 + 3), colour);
  EXPECT_EQ(d.param_of(8), inner);
  EXPECT_EQ(d.number_of(inner), 8);
  EXPECT_EQ(d.register_dialog_list(list, 0), 0) << "registered once";

  // While the machine runs, options that are not run-time ones are left
  // out but keep their numbers.
  sim_interface->set_init_done(1);
  colour->set_runtime_param(1);
  qz_param_dialog_c running(list);
  running.init();
  EXPECT_EQ(running.find(1001), nullptr);
  ASSERT_NE(running.find(1004), nullptr);
  // Colour moves up to the first row, as the skipped options take no space, yet its id stays 1004.
  EXPECT_EQ(running.find(1004)->y, 16);
}

TEST_F(Win32ParamsTest, TabsShowOnePageAtATime) {
  qz_list_c* disks = static_cast<qz_list_c*>(sim_interface->lookup_param("menu.disk_win32"));
  qz_param_dialog_c d(disks);
  d.init();
  dlg_control_t* tabs = d.find(1000);
  ASSERT_EQ(tabs->kind, DLG_TAB);
  ASSERT_EQ(tabs->items.size(), 6u);
  for (int i = 0; i < 6; i++)
    EXPECT_EQ(tabs->items[size_t(i)].text,
              static_cast<qz_list_c*>(disks->get(i))->get_title()->getptr());
  // A control that does not exist counts as not shown, the same as a hidden one.
  auto shown = [&](qz_param_c* p) {
    dlg_control_t* c = d.find(d.number_of(p) + PARAM_CONTROL_ID);
    return c && c->visible;
  };
  qz_param_c* floppy_path = sim_interface->lookup_param("floppy.0.path");
  qz_param_c* ata1_enabled = sim_interface->lookup_param("ata.1.resources.enabled");
  qz_param_c* ata1_present = sim_interface->lookup_param("ata.1.master.present");
  EXPECT_TRUE(shown(floppy_path));
  EXPECT_FALSE(shown(ata1_enabled));
  // Pages count from 0, so this opens the third one, which holds the ata.1 options.
  d.user_select(1000, 2);
  EXPECT_FALSE(shown(floppy_path));
  EXPECT_TRUE(shown(ata1_enabled));
  // Tab controls nest: opening the outer page must not reveal the inner pages that are not
  // selected.
  EXPECT_FALSE(shown(ata1_present)) << "the channel's own tabs show their first page";
  EXPECT_TRUE(tabs->visible);
}

TEST_F(Win32ParamsTest, DependentsFollowTheDialogAndCancelKeepsEverything) {
  host.steps.push_back([&](dialog_model_c& m) {
    m.user_check(1001, false);
    // Labels and the Browse button go grey along with the edits of hex and file.
    for (int id : {102, 1002, 105, 1005, 2005}) EXPECT_FALSE(m.find(id)->enabled) << id;
    EXPECT_TRUE(m.find(1003)->enabled);
    m.user_check(1001, true);
    EXPECT_TRUE(m.find(2005)->enabled);
    // Leaves flag off and count at 7, so that Cancel has real changes to throw away.
    m.user_check(1001, false);
    m.user_type(1003, "7");
    m.user_click(DLG_IDCANCEL);
  });
  EXPECT_EQ(param_list_dialog(nullptr, "test"), -1);
  EXPECT_EQ(flag->get(), 1);
  EXPECT_EQ(count->get(), 5);
  EXPECT_EQ(hex->get_enabled(), 1) << "the dialog never touches the options";
}

TEST_F(Win32ParamsTest, OkWritesTheControlsBack) {
  // Added after SetUp, so its number is looked up in the step rather than written out.
  qz_param_num_c* wide = new qz_param_num_c(sub, "wide", "Wide", "", -5, 100, 3);
  host.steps.push_back([&](dialog_model_c& m) {
    m.user_type(1002, "0x2gA");  // the g is refused
    EXPECT_EQ(m.text(1002), "0x2A");
    m.user_select(1004, 2);
    // Only two of the three bytes are typed; the third must become 0, not keep its old 3.
    m.user_type(1006, "aa:bb");
    // The largest unsigned 32-bit value wraps to -1, which lies within the range -5 to 100.
    m.user_type(1000 + d_number(m, wide), "4294967295");
    m.user_click(DLG_IDOK);
  });
  file->set("kept.img");
  EXPECT_EQ(param_list_dialog(nullptr, "test"), DLG_IDOK);
  EXPECT_EQ(hex->get(), 0x2A);
  EXPECT_STREQ(colour->get_selected(), "blue");
  EXPECT_EQ(raw->get_raw()[0], 0xAA);
  EXPECT_EQ(raw->get_raw()[1], 0xBB);
  EXPECT_EQ(raw->get_raw()[2], 0) << "missing bytes are 0";
  EXPECT_EQ(wide->get(), -1) << "0xFFFFFFFF is -1";
  EXPECT_STREQ(file->getptr(), "kept.img") << "an untouched edit is not written";
  EXPECT_EQ(count->get(), 5);
}

TEST_F(Win32ParamsTest, FileDialogStartsFiltersAndReports) {
  static const char img[] = "Disk image files (*.img)\0*.img\0All files (*.*)\0*.*\0";
  static const char all[] = "All files (*.*)\0*.*\0";
  // sizeof counts the literal's own closing NUL, so the expected string ends in the two NULs that
  // finish a Windows filter list.
  EXPECT_EQ(file_dialog_filter("img"), std::string(img, sizeof img));
  EXPECT_EQ(file_dialog_filter(nullptr), std::string(all, sizeof all));
  EXPECT_EQ(file_dialog_filter("xyz"), file_dialog_filter(nullptr));

  file->set("A:");
  // With no title given, the option's label is used; with no buffer, the option itself supplies
  // and receives the name.
  EXPECT_EQ(ask_filename_dialog(file, nullptr, nullptr), -1);
  EXPECT_EQ(host.file_starts.back(), "") << "a bare drive starts empty";
  EXPECT_STREQ(file->getptr(), "") << "and the cancelled name is stored";
  EXPECT_EQ(host.file_titles.back(), "Image");

  char buffer[512] = "start.img";
  // Answers are used up in order, one a call: two failures with error codes, then a picked name. A
  // failure returns 0, a pick 1 and a cancel -1.
  host.files = {{false, "", 0x3002}, {false, "", 0x3003}, {true, "picked.img", 0}};
  EXPECT_EQ(ask_filename_dialog(file, nullptr, buffer), 0);
  EXPECT_EQ(host.file_starts.back(), "start.img");
  EXPECT_EQ(ask_filename_dialog(file, nullptr, buffer), 0);
  EXPECT_EQ(host.boxes, (std::vector<std::string>{"Error: CommDlgExtendedError: invalid filename",
                                                  "Error: CommDlgExtendedError returns 0x3003"}));
  EXPECT_EQ(ask_filename_dialog(file, nullptr, buffer), 1);
  EXPECT_STREQ(buffer, "picked.img");
  EXPECT_STREQ(file->getptr(), "") << "a buffer keeps the option out of it";
}

}  // namespace
