// The Win32 configuration dialogs as models, driven through a scripted
// dialog host: the start and run-time menus, log options, the question,
// string and floppy dialogs with image creation, and the notify callback.
#include "ui/win32_config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "dialog_script.h"
#include "framework/logging.h"
#include "framework/siminterface.h"
#include "framework/startup.h"
#include "support/test_env.h"
#include "ui/win32_params.h"

namespace {

// Starts from a freshly reset option tree and a cleared quit flag. The host member is new for each
// test, so queued steps, answers and recorded boxes do not carry over.
class Win32ConfigTest : public testing::Test {
 protected:
  void SetUp() override {
    reset_option_tree_for_test();
    user_quit = 0;
  }
  // user_quit is global and outlives the test, so a test that pressed Quit must not leave it set
  // for the next one.
  void TearDown() override { user_quit = 0; }
  script_host host;
};

// The result of find is dereferenced unchecked, so the id must belong to a control of the model.
std::vector<std::string> item_texts(dialog_model_c& m, int id) {
  std::vector<std::string> out;
  for (const dlg_item_t& i : m.find(id)->items) out.push_back(i.text);
  return out;
}

// The text must match exactly, trailing blanks included. A missing item records a failure without
// stopping the test, and the caller goes on with -1 as its index.
int index_of(dialog_model_c& m, int id, const std::string& text) {
  std::vector<std::string> items = item_texts(m, id);
  for (size_t i = 0; i < items.size(); i++)
    if (items[i] == text) return int(i);
  ADD_FAILURE() << "no item " << text;
  return -1;
}

TEST_F(Win32ConfigTest, StartMenuOpensByModeAndStartMode) {
  // The first two rows differ in the start mode alone, and what moves is the focus, from OK to
  // 1120. The third row changes runtime instead: 1120, 1150 and 1190 are disabled and the sections
  // drop from 14 to 4.
  struct case_t {
    bool runtime;
    int start_mode;
    const char* caption;
    const char* ok_text;
    int focus;
    bool load_enabled;
    size_t sections;
  } cases[] = {
      {false, QZ_RUN_START, "Tamvu Start Menu", "Sta&rt", DLG_IDOK, true, 14},
      {false, QZ_LOAD_START, "Tamvu Start Menu", "Sta&rt", 1120, true, 14},
      {true, QZ_RUN_START, "Tamvu Runtime Menu", "&Continue", DLG_IDOK, false, 4},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.caption);
    // The option is set before the menu is built and initialised, so that the focus request can
    // follow it.
    sim_interface->lookup_param_enum("general.start_mode")->set(c.start_mode);
    qz_start_menu_c menu(c.runtime);
    // Called directly, without a host: the model can be inspected after init with no dialog
    // running.
    menu.init();
    EXPECT_EQ(menu.caption, c.caption);
    EXPECT_EQ(menu.text(DLG_IDOK), c.ok_text);
    EXPECT_EQ(menu.focus_request, c.focus);
    EXPECT_FALSE(menu.find(1140)->enabled) << "Edit waits for a selection";
    EXPECT_EQ(menu.find(1120)->enabled, c.load_enabled);
    EXPECT_EQ(menu.find(1150)->enabled, c.load_enabled);
    EXPECT_EQ(menu.find(1190)->enabled, c.load_enabled);
    EXPECT_EQ(menu.find(1170)->items.size(), c.sections);
  }
  // The order counts as well as the names, because a list selection is a position: "Log Options"
  // is index 3 here.
  qz_start_menu_c runtime(true);
  runtime.init();
  EXPECT_EQ(item_texts(runtime, 1170),
            (std::vector<std::string>{"CD-ROM", "USB", "Misc", "Log Options"}));
}

TEST_F(Win32ConfigTest, StartMenuEditsSectionsAndEnds) {
  qz_start_menu_c menu(false);
  // The CPU dialog takes its caption from the option list's title, so the expected text is read
  // from the tree instead of being spelled out.
  std::string cpu_title = static_cast<qz_list_c*>(sim_interface->lookup_param("cpu"))
                              ->get_title()
                              ->getptr();
  // No steps are queued for the two dialogs opened from here. The host closes them, control
  // returns to this step, and the menu is still open for the final OK.
  host.steps.push_back([&](dialog_model_c& m) {
    m.user_select(1170, index_of(m, 1170, "CPU"));
    EXPECT_TRUE(m.find(1140)->enabled);
    m.user_click(1140);  // the CPU options: closed by the host
    // A double click opens the section at once, without the Edit button.
    m.user_double_click(1170, index_of(m, 1170, "Log Options"));
    m.user_click(DLG_IDOK);
  });
  EXPECT_EQ(host.run(menu, nullptr), DLG_IDOK);
  // The captions are in order of opening, so the menu comes before the dialogs nested in it.
  EXPECT_EQ(host.opened,
            (std::vector<std::string>{"Tamvu Start Menu", cpu_title, "Log Options"}));
  EXPECT_EQ(user_quit, 0);

  qz_start_menu_c quit(false);
  host.steps.push_back([](dialog_model_c& m) { m.user_click(DLG_IDCANCEL); });
  // Quit and the close box both return -1; user_quit is what tells them apart.
  EXPECT_EQ(host.run(quit, nullptr), -1);
  EXPECT_EQ(user_quit, 1) << "Quit is the user's own";
  // Cleared so that a leftover 1 from Quit cannot be taken for the result of closing the window.
  user_quit = 0;
  qz_start_menu_c closed(false);
  EXPECT_EQ(host.run(closed, nullptr), -1);
  EXPECT_EQ(user_quit, 0) << "closing the window is not";
}

TEST_F(Win32ConfigTest, StartMenuResetLoadSaveAndRestore) {
  temp_dir dir;
  std::string rc = dir.file("saved.qzrc");
  qz_param_num_c* ips = sim_interface->lookup_param_num("cpu.ips");
  int64_t default_ips = ips->get();
  qz_start_menu_c menu(false);
  host.steps.push_back([&](dialog_model_c& m) {
    // An offset from the default makes the value differ from it whatever the default is, so a
    // reset can be seen.
    ips->set(default_ips + 5);
    // With no answer queued the host's reply counts as No, and the changed value stays.
    m.user_click(1150);  // answered No
    EXPECT_EQ(ips->get(), default_ips + 5);
    host.answers = {DLG_IDYES};
    m.user_click(1150);
    EXPECT_EQ(ips->get(), default_ips);
    ips->set(default_ips + 7);
    // Two entries, used in order: the first for the save through 1130, the second for the load
    // through 1120. Both name the same file.
    host.files = {{true, rc, 0}, {true, rc, 0}};
    m.user_click(1130);
    // Puts the default back between save and load, so that the +7 checked below can come from
    // nowhere but the file.
    ips->set(default_ips);
    m.user_click(1120);
    EXPECT_EQ(ips->get(), default_ips + 7) << "the saved file loads back";
    // The empty string stands for a cancelled folder choice and is used by the first click; the
    // second click gets the real directory.
    host.folders = {"", dir.path()};
    m.user_click(1190);
    EXPECT_FALSE(m.ended) << "a cancelled folder choice restores nothing";
    // A chosen folder ends the menu by itself: the step never presses OK, yet run returns
    // DLG_IDOK.
    m.user_click(1190);
  });
  EXPECT_EQ(host.run(menu, nullptr), DLG_IDOK);
  // The host records a message box as its caption, a colon and its text.
  EXPECT_EQ(host.boxes[0],
            "Reset Configuration: Reset all options back to their factory defaults ?");
  EXPECT_EQ(host.file_titles,
            (std::vector<std::string>{"Save Tamvu Config File", "Load Tamvu Config File"}));
  EXPECT_EQ(host.file_starts[0], "tamvurc.qzrc");
  // True marks a save dialog and false an open dialog, in the same order as the titles above.
  EXPECT_EQ(host.file_saves, (std::vector<bool>{true, false}));
  EXPECT_EQ(sim_interface->lookup_param_bool("general.restore")->get(), 1);
  EXPECT_STREQ(sim_interface->lookup_param_string("general.restore_path")->getptr(),
               dir.path().c_str());
}

TEST_F(Win32ConfigTest, EmptySectionIsReported) {
  // A list without options: the section has nothing to edit.
  qz_list_c* misc = static_cast<qz_list_c*>(sim_interface->lookup_param("misc"));
  // Empties the list in the shared tree itself; the reset in SetUp keeps this from reaching later
  // tests.
  misc->clear();
  qz_start_menu_c menu(false);
  host.steps.push_back([&](dialog_model_c& m) {
    // The "misc" list is shown as "Other" in the start menu, whereas the runtime menu has a
    // section called "Misc".
    m.user_double_click(1170, index_of(m, 1170, "Other"));
  });
  host.run(menu, nullptr);
  // An assertion that stops the test, because boxes[0] is read next and would be out of range if
  // no box had appeared.
  ASSERT_EQ(host.boxes.size(), 1u);
  EXPECT_EQ(host.boxes[0], "Warning: Nothing to configure in this section");
}

// Gives the loggers a known state: levels below LOGLEV_ERROR are ignored and the rest reported,
// except that one extra logger is fatal on panic. That single difference is what the dialog has to
// show as disagreement.
class LogOptionsTest : public Win32ConfigTest {
 protected:
  void SetUp() override {
    Win32ConfigTest::SetUp();
    for (int level = 0; level < N_LOGLEV; level++) {
      // Read before the level is changed, so that TearDown can put the original default back.
      saved_defaults[level] = sim_interface->get_default_log_action(level);
      set_all_log_actions(level, level < LOGLEV_ERROR ? ACT_IGNORE : ACT_REPORT);
    }
    odd.set_prefix("ODD");
    // Set after the loop, since set_all_log_actions would otherwise level it with the other
    // loggers.
    odd.set_action(LOGLEV_PANIC, ACT_FATAL);
    for (int i = 0; i < sim_interface->get_log_module_count(); i++)
      if (std::string(sim_interface->get_log_module_prefix(i)) == "[ODD  ]") odd_index = i;
  }
  void TearDown() override {
    for (int level = 0; level < N_LOGLEV; level++)
      sim_interface->set_default_log_action(level, saved_defaults[level]);
    Win32ConfigTest::TearDown();
  }
  // The combo boxes are numbered by level from 1231, so LOGLEV_INFO is 1232. A box with nothing
  // selected gives an empty string instead of indexing with -1.
  std::string shown(dialog_model_c& m, int level) {
    dlg_control_t* c = m.find(1231 + level);
    return c->selection < 0 ? "" : c->items[size_t(c->selection)].text;
  }
  logfunctions odd;
  int odd_index = -1;
  int saved_defaults[N_LOGLEV] = {};
};

TEST_F(LogOptionsTest, AllDevicesShowCommonActionsAndApplyThem) {
  qz_log_options_c log;
  host.steps.push_back([&](dialog_model_c& m) {
    // The dialog opens in the mode for all devices with nothing changed, so neither the device
    // list nor Apply can be used.
    EXPECT_FALSE(m.find(1210)->enabled);
    EXPECT_FALSE(m.find(1250)->enabled);
    // The choices depend on the level: debug can be ignored but not made to ask or end the
    // simulation, while errors cannot be ignored. "no change" comes last in both lists.
    EXPECT_EQ(item_texts(m, 1231), (std::vector<std::string>{"ignore", "log", "no change"}));
    EXPECT_EQ(item_texts(m, 1233),
              (std::vector<std::string>{"log", "ask user", "end simulation", "no change"}));
    EXPECT_EQ(shown(m, LOGLEV_DEBUG), "ignore");
    EXPECT_EQ(shown(m, LOGLEV_ERROR), "log");
    EXPECT_EQ(shown(m, LOGLEV_PANIC), "no change") << "the loggers disagree";
    m.user_select(1232, index_of(m, 1232, "log"));
    EXPECT_FALSE(m.find(1240)->enabled) << "a change locks the mode";
    EXPECT_TRUE(m.find(1250)->enabled);
    m.user_click(1250);
    EXPECT_FALSE(m.find(1250)->enabled);
    EXPECT_TRUE(m.find(1240)->enabled);
    // This change is made after Apply and is still pending when Cancel is pressed, so the error
    // level must keep its old action.
    m.user_select(1233, index_of(m, 1233, "end simulation"));
    m.user_click(DLG_IDCANCEL);
  });
  // Cancel ends this dialog with 0, unlike the start menu, where it gives -1.
  EXPECT_EQ(host.run(log, nullptr), 0);
  EXPECT_EQ(odd.get_action(LOGLEV_INFO), ACT_REPORT) << "applied to every logger";
  EXPECT_EQ(sim_interface->get_default_log_action(LOGLEV_INFO), ACT_REPORT);
  EXPECT_EQ(odd.get_action(LOGLEV_ERROR), ACT_REPORT) << "Cancel drops what was not applied";
  EXPECT_EQ(odd.get_action(LOGLEV_PANIC), ACT_FATAL) << "'no change' keeps them apart";
  // The first logger still reports panics and the odd one still ends the simulation: applying the
  // info level did not level the panic actions.
  EXPECT_EQ(sim_interface->get_log_action(0, LOGLEV_PANIC), ACT_REPORT);
}

TEST_F(LogOptionsTest, PerDeviceModeSetsOneLogger) {
  qz_log_options_c log;
  host.steps.push_back([&](dialog_model_c& m) {
    m.user_check(1240, true);
    dlg_control_t* modules = m.find(1210);
    EXPECT_TRUE(modules->enabled);
    EXPECT_EQ(modules->selection, 0);
    // Starts at 1 to compare neighbours, and allows equal texts, since two loggers may share a
    // prefix.
    for (size_t i = 1; i < modules->items.size(); i++)
      EXPECT_LE(modules->items[i - 1].text, modules->items[i].text) << "sorted";
    // The device list shows the prefix without its brackets but with its padding: "ODD" is stored
    // as "[ODD  ]" and listed with two trailing blanks.
    m.user_select(1210, index_of(m, 1210, "ODD  "));
    EXPECT_EQ(shown(m, LOGLEV_PANIC), "end simulation");
    EXPECT_EQ(item_texts(m, 1235), (std::vector<std::string>{"log", "ask user", "end simulation"}));
    m.user_select(1234, index_of(m, 1234, "ask user"));
    // A pending change locks the device list, so it cannot end up applied to another logger. OK
    // then applies it.
    EXPECT_FALSE(m.find(1210)->enabled);
    m.user_click(DLG_IDOK);
  });
  EXPECT_EQ(host.run(log, nullptr), DLG_IDOK);
  EXPECT_EQ(odd.get_action(LOGLEV_PANIC), ACT_ASK);
  EXPECT_EQ(sim_interface->get_log_action(0, LOGLEV_PANIC), ACT_REPORT);
}

TEST_F(Win32ConfigTest, QuestionAnswersTheChosenActionAndKillsWhenClosed) {
  ci_event_t event{};
  event.type = CI_EVT_LOG_ASK;
  event.level = LOGLEV_PANIC;
  event.prefix = "[HD   ]";
  event.message = "disk on fire";
  // Pairs what the user does with the expected answer. Pressing OK untouched gives ASK_DIE, item 0
  // gives ASK_CONTINUE, and Cancel gives ASK_DIE even though item 1 was selected.
  struct {
    std::function<void(dialog_model_c&)> step;
    int answer;
  } cases[] = {
      {[](dialog_model_c& m) { m.user_click(DLG_IDOK); }, ASK_DIE},
      {[](dialog_model_c& m) {
         m.user_select(2050, 0);
         m.user_click(DLG_IDOK);
       },
       ASK_CONTINUE},
      {[](dialog_model_c& m) {
         m.user_select(2050, 1);
         m.user_click(DLG_IDCANCEL);
       },
       ASK_DIE},
      {[](dialog_model_c&) {}, ASK_DIE},  // the close box
  };
  for (auto& c : cases) {
    // Capturing the case by reference works because win32_notify runs the step before this
    // iteration ends.
    host.steps.push_back([&](dialog_model_c& m) {
      EXPECT_EQ(m.text(2020), "[HD   ]");
      EXPECT_EQ(m.text(2040), "disk on fire");
      EXPECT_EQ(m.find(2050)->items[2].text, "Kill simulation");
      c.step(m);
    });
    // The answer comes back in the event's retcode; the same event is used again for the next
    // case.
    win32_notify(nullptr, &event);
    EXPECT_EQ(event.retcode, c.answer);
  }
  EXPECT_EQ(host.opened[0], sim_interface->get_level_name(LOGLEV_PANIC));
}

TEST_F(Win32ConfigTest, NotifyRoutesQuestionsByKind) {
  // Room for 8 characters includes the terminating null, so 7 of the typed ones remain: "a much
  // longer name" becomes "a much ".
  qz_param_string_c text(nullptr, "name", "Your name", "", "old", 8);
  qz_param_bool_c yes_no(nullptr, "yes_no", "Sure?", "Really do it?", 0);
  qz_param_string_c file(nullptr, "file", "Pick a file", "", "a.txt", 512);
  file.set_options(STR_FILE_NAME);
  qz_param_string_c folder(nullptr, "folder", "Pick a folder", "", "", 512);
  folder.set_options(STR_FILE_NAME | STR_FOLDER_DIALOG);
  // Sends an option through the notify callback as a question and returns its retcode. The kinds
  // differ on success: 1 for a string or file, 0 for a yes/no or folder question. Closing or
  // cancelling gives -1.
  auto ask = [](qz_param_c* p) {
    ci_event_t e{};
    e.type = CI_EVT_ASK_PARAM;
    e.param = p;
    win32_notify(nullptr, &e);
    return e.retcode;
  };
  host.steps.push_back([](dialog_model_c& m) {
    EXPECT_EQ(m.find(2110)->max_chars, 8);
    m.user_type(2110, "a much longer name");
    m.user_click(DLG_IDOK);
  });
  EXPECT_EQ(ask(&text), 1);
  EXPECT_STREQ(text.getptr(), "a much ") << "bounded to the option's room";
  EXPECT_EQ(host.opened.back(), "Your name");
  EXPECT_EQ(ask(&text), -1) << "closed";

  host.answers = {DLG_IDYES};
  EXPECT_EQ(ask(&yes_no), 0);
  EXPECT_EQ(yes_no.get(), 1);
  EXPECT_EQ(host.boxes.back(), "Sure?: Really do it?");
  // The default button follows the current value. The option is 0 here, so the second button, No,
  // is the default; once it is 1 the flag is absent.
  EXPECT_EQ(host.styles.back(), DLG_MB_YESNO | DLG_MB_SETFOREGROUND | DLG_MB_DEFBUTTON2);
  // No answer is queued, which counts as No. That is still an answer, so the result is 0 and the
  // option is cleared, not -1.
  EXPECT_EQ(ask(&yes_no), 0);
  EXPECT_EQ(yes_no.get(), 0);
  EXPECT_EQ(host.styles.back(), DLG_MB_YESNO | DLG_MB_SETFOREGROUND);

  host.files = {{true, "b.txt", 0}};
  EXPECT_EQ(ask(&file), 1);
  EXPECT_STREQ(file.getptr(), "b.txt");
  host.folders = {"/some/where"};
  EXPECT_EQ(ask(&folder), 0);
  EXPECT_STREQ(folder.getptr(), "/some/where");
  // The one queued folder has been used, so this choice counts as cancelled.
  EXPECT_EQ(ask(&folder), -1);

  ci_event_t tick{};
  tick.type = CI_EVT_TICK;
  EXPECT_EQ(win32_notify(nullptr, &tick)->retcode, 0);
  ci_event_t other{};
  // A type the callback does not handle gives -1, while a tick is accepted with 0.
  other.type = 1234;
  EXPECT_EQ(win32_notify(nullptr, &other)->retcode, -1);
}

class FloppyDialogTest : public Win32ConfigTest {
 protected:
  void SetUp() override {
    Win32ConfigTest::SetUp();
    // Must follow the base SetUp, whose reset would undo it. The path pointer is looked up after
    // the reset too, so that it belongs to the current tree.
    set_option("floppy.0.devtype", 4);  // 3.5" 1.44M
    path = sim_interface->lookup_param_string("floppy.0.path");
  }
  // The path option arrives by the same event as other strings, but it opens the floppy dialog
  // with its media controls.
  int ask() {
    ci_event_t e{};
    e.type = CI_EVT_ASK_PARAM;
    e.param = path;
    win32_notify(nullptr, &e);
    return e.retcode;
  }
  qz_param_string_c* path = nullptr;
  temp_dir dir;
};

TEST_F(FloppyDialogTest, OkSetsPathTypeAndStatus) {
  host.steps.push_back([&](dialog_model_c& m) {
    EXPECT_EQ(m.text(2210), "3.5\" 1.44M");
    EXPECT_EQ(m.text(2220), "") << "'none' is not shown";
    EXPECT_EQ(item_texts(m, 2240).size(), 10u);
    m.user_type(2220, "disk.img");
    m.user_check(2250, true);
    m.user_select(2240, index_of(m, 2240, "720K"));
    m.user_click(DLG_IDOK);
  });
  EXPECT_EQ(ask(), 1);
  EXPECT_STREQ(path->getptr(), "disk.img");
  EXPECT_EQ(sim_interface->lookup_param_bool("floppy.0.status")->get(), 1);
  EXPECT_STREQ(sim_interface->lookup_param_enum("floppy.0.type")->get_selected(), "720K");

  // The second visit starts from what the first one stored. Clearing the check box ejects the
  // disk: the path goes back to "none" although the edit still held "disk.img".
  host.steps.push_back([&](dialog_model_c& m) {
    EXPECT_EQ(m.text(2220), "disk.img");
    EXPECT_TRUE(m.find(2250)->checked);
    m.user_check(2250, false);
    m.user_click(DLG_IDOK);
  });
  EXPECT_EQ(ask(), 1);
  EXPECT_STREQ(path->getptr(), "none");
  EXPECT_EQ(sim_interface->lookup_param_bool("floppy.0.status")->get(), 0);
  EXPECT_EQ(ask(), -1);
}

TEST_F(FloppyDialogTest, CreateImageMakesTheMediaSizeAndAsksBeforeOverwriting) {
  std::string image = dir.file("new.img");
  host.steps.push_back([&](dialog_model_c& m) {
    // Neither choice names a size, so there is nothing to create and the button stays disabled.
    for (const char* media : {"none", "auto"}) {
      m.user_select(2240, index_of(m, 2240, media));
      EXPECT_FALSE(m.find(2260)->enabled) << media;
    }
    m.user_select(2240, index_of(m, 2240, "1.44M"));
    EXPECT_TRUE(m.find(2260)->enabled);
    m.user_type(2220, image);
    m.user_click(2260);
    // 2880 sectors of 512 bytes; the 720K image below has half as many, 1440 sectors or 737280
    // bytes.
    EXPECT_EQ(std::filesystem::file_size(image), 1474560u);
    m.user_select(2240, index_of(m, 2240, "720K"));
    m.user_click(2260);  // exists: answered No
    EXPECT_EQ(std::filesystem::file_size(image), 1474560u);
    host.answers = {DLG_IDYES};
    m.user_click(2260);
    EXPECT_EQ(std::filesystem::file_size(image), 737280u);
    host.files = {{true, dir.file("chosen.img"), 0}};
    // Browsing fills in the name, checks the box and sets the type to "auto", which in turn
    // disables image creation again.
    m.user_click(2230);
    EXPECT_EQ(m.text(2220), dir.file("chosen.img"));
    EXPECT_TRUE(m.find(2250)->checked);
    EXPECT_EQ(m.find(2240)->items[size_t(m.find(2240)->selection)].text, "auto");
    EXPECT_FALSE(m.find(2260)->enabled);
  });
  // The step ends without pressing OK, so the host closes the dialog.
  EXPECT_EQ(ask(), -1);
  // At least three boxes: the creation message, then the overwrite question twice, answered No and
  // Yes.
  ASSERT_GE(host.boxes.size(), 3u);
  std::string shown = image;
#ifdef _WIN32
  std::replace(shown.begin(), shown.end(), '/', '\\');  // the Windows form of the name
#endif
  EXPECT_EQ(host.boxes[0], "Image created: Created a 1.44M disk image called " + shown);
  EXPECT_EQ(host.boxes[1], "File exists: File exists.  Do you want to overwrite it?");
  EXPECT_EQ(host.file_starts[0], image) << "Browse starts from the edit's text";
  EXPECT_STREQ(path->getptr(), "none") << "Cancel keeps the option";
}

TEST_F(Win32ConfigTest, ImageCreationRefusals) {
  temp_dir dir;
  // The size is a count of sectors. A refusal returns 0 and shows one box, so the three calls
  // match the three messages below in order.
  EXPECT_EQ(create_disk_image_checked(0, dir.file("x.img").c_str(), nullptr), 0);
  EXPECT_EQ(create_disk_image_checked(2880, "", nullptr), 0);
  EXPECT_EQ(create_disk_image_checked(2880, dir.file("no/such/dir/x.img").c_str(), nullptr), 0);
  EXPECT_EQ(host.boxes, (std::vector<std::string>{
                            "Invalid size: The disk size is invalid.",
                            "Bad filename: You must type a file name for the new disk image.",
                            "Failed: I could not create the disk image. Check for permission "
                            "problems or available disk space."}));
  EXPECT_FALSE(std::filesystem::exists(dir.file("x.img")));
}

}  // namespace
