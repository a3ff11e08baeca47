// The configuration dialogs in real dialog boxes (the Windows build, under
// wine with a virtual X display): a helper thread plays the user, finding
// the dialogs by caption and their controls by id, typing, selecting and
// pressing buttons, while the test's thread runs the dialog as the
// simulation thread does; the options show what the user did.
#ifdef _WIN32
#include <windows.h>
#include <commctrl.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "framework/logging.h"
#include "framework/siminterface.h"
#include "support/test_env.h"
#include "ui/win32_config.h"
#include "ui/win32_params.h"

namespace {

// Carries the wanted caption into the window enumeration and the matching handle out of it.
struct search_t {
  std::string caption;
  HWND found;
};

// Takes visible dialogs of this process alone, since other programs may have windows with the same
// caption. "#32770" is the system's dialog class, which message boxes use as well. Returning FALSE
// stops the enumeration at the first match.
BOOL CALLBACK match_dialog(HWND w, LPARAM data) {
  auto* s = reinterpret_cast<search_t*>(data);
  DWORD pid = 0;
  GetWindowThreadProcessId(w, &pid);
  char cls[16] = "", text[256] = "";
  GetClassNameA(w, cls, sizeof cls);
  GetWindowTextA(w, text, sizeof text);
  if (pid == GetCurrentProcessId() && std::string(cls) == "#32770" && IsWindowVisible(w) &&
      s->caption == text) {
    s->found = w;
    return FALSE;
  }
  return TRUE;
}

// The open dialog with this caption; null after 10 s.
HWND wait_dialog(const std::string& caption) {
  // 500 tries 20 ms apart make up the 10 seconds.
  for (int i = 0; i < 500; i++) {
    search_t s{caption, nullptr};
    EnumWindows(match_dialog, LPARAM(&s));
    if (s.found) return s.found;
    Sleep(20);
  }
  return nullptr;
}

// Polls for up to about 10 seconds. Posted messages are handled later by the dialog's thread, so
// their effect has to be waited for before it can be checked.
bool wait_until(const std::function<bool()>& done) {
  for (int i = 0; i < 500; i++) {
    if (done()) return true;
    Sleep(20);
  }
  return false;
}

std::string text_of(HWND dialog, int id) {
  char text[512] = "";
  GetDlgItemTextA(dialog, id, text, sizeof text);
  return text;
}

// Posted, not sent: a button may open a dialog of its own, which runs
// until this thread closes it.
void press(HWND dialog, int id) {
  PostMessageA(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), LPARAM(GetDlgItem(dialog, id)));
}
// BM_SETCHECK changes the mark but does not tell the dialog, so the click notification is posted
// separately. By then the new state is in place, because the first message was sent and has
// returned.
void check(HWND dialog, int id, bool on) {
  SendDlgItemMessageA(dialog, id, BM_SETCHECK, on ? BST_CHECKED : BST_UNCHECKED, 0);
  press(dialog, id);
}
// LB_SETCURSEL does not notify the parent either, so LBN_SELCHANGE is posted by hand. The caller
// must wait for what follows from it.
void select_list(HWND dialog, int id, int index) {
  SendDlgItemMessageA(dialog, id, LB_SETCURSEL, WPARAM(index), 0);
  PostMessageA(dialog, WM_COMMAND, MAKEWPARAM(id, LBN_SELCHANGE), LPARAM(GetDlgItem(dialog, id)));
}
void select_combo(HWND dialog, int id, int index) {
  SendDlgItemMessageA(dialog, id, CB_SETCURSEL, WPARAM(index), 0);
  PostMessageA(dialog, WM_COMMAND, MAKEWPARAM(id, CBN_SELCHANGE), LPARAM(GetDlgItem(dialog, id)));
}
// Setting the text from code does not count as an edit by the user, so the modified flag is set
// explicitly.
void type_text(HWND dialog, int id, const char* text) {
  SetDlgItemTextA(dialog, id, text);
  SendDlgItemMessageA(dialog, id, EM_SETMODIFY, TRUE, 0);
}
// A control that does not exist also counts as disabled.
bool enabled(HWND dialog, int id) { return IsWindowEnabled(GetDlgItem(dialog, id)) != FALSE; }
bool closed(HWND w) { return IsWindow(w) == FALSE; }

class Win32DialogsTest : public testing::Test {
 protected:
  void SetUp() override { reset_option_tree_for_test(); }
  void TearDown() override {
    // Destroying a std::thread that is still joinable ends the program. This covers tests that
    // leave the joining to the fixture.
    if (user.joinable()) user.join();
  }
  std::thread user;
};

// The position counted from 1, as the parameter dialog numbers a flat list: option n has its
// control at 1000 + n and its label at 100 + n. Gives -1 for an unknown name.
int number_in(const char* list_path, const char* name) {
  auto* list = static_cast<qz_list_c*>(sim_interface->lookup_param(list_path));
  for (int i = 0; i < list->get_size(); i++)
    if (std::string(list->get(i)->get_name()) == name) return i + 1;
  return -1;
}

TEST_F(Win32DialogsTest, StartMenuEditsTheCpuOptions) {
  int ips_edit = 1000 + number_in("cpu", "ips");
  std::string cpu_title =
      static_cast<qz_list_c*>(sim_interface->lookup_param("cpu"))->get_title()->getptr();
  std::atomic<bool> seen{false};
  // Started before the dialog, because run blocks this thread until the dialog ends; the helper
  // waits for the window to appear.
  user = std::thread([&] {
    HWND menu = wait_dialog("Tamvu Start Menu");
    if (!menu) return;
    EXPECT_EQ(text_of(menu, IDOK), "Sta&rt");
    EXPECT_EQ(text_of(menu, 1190), "Restore St&ate");
    EXPECT_FALSE(enabled(menu, 1140));
    EXPECT_EQ(SendDlgItemMessageA(menu, 1170, LB_GETCOUNT, 0, 0), 14);
    select_list(menu, 1170, 2);  // "CPU"
    EXPECT_TRUE(wait_until([&] { return enabled(menu, 1140); }));
    press(menu, 1140);
    HWND cpu = wait_dialog(cpu_title);
    // If the CPU dialog never opens, the helper still goes on to close the menu, as run would
    // otherwise not return.
    if (cpu) {
      EXPECT_TRUE(GetDlgItem(cpu, 100 + number_in("cpu", "ips")) != nullptr);
      type_text(cpu, ips_edit, "12345678");
      press(cpu, IDOK);
      // The nested dialog must be gone before OK is pressed in the menu beneath it.
      EXPECT_TRUE(wait_until([&] { return closed(cpu); }));
    }
    seen = true;
    press(menu, IDOK);
  });
  qz_start_menu_c menu(false);
  EXPECT_EQ(dialog_host()->run(menu, nullptr), IDOK);
  user.join();
  // Read after the join, so the helper has finished; false means that it gave up waiting for the
  // menu.
  EXPECT_TRUE(seen);
  EXPECT_EQ(sim_interface->lookup_param_num("cpu.ips")->get(), 12345678);
}

TEST_F(Win32DialogsTest, LogOptionsFromTheRuntimeMenuApplyToEveryLogger) {
  set_all_log_actions(LOGLEV_INFO, ACT_IGNORE);
  int saved_default = sim_interface->get_default_log_action(LOGLEV_INFO);
  user = std::thread([&] {
    HWND menu = wait_dialog("Tamvu Runtime Menu");
    if (!menu) return;
    EXPECT_EQ(text_of(menu, IDOK), "&Continue");
    EXPECT_FALSE(enabled(menu, 1120));
    SendDlgItemMessageA(menu, 1170, LB_SETCURSEL, 3, 0);  // "Log Options"
    // Posted, because the double click opens a dialog that runs until this same thread closes it.
    PostMessageA(menu, WM_COMMAND, MAKEWPARAM(1170, LBN_DBLCLK), LPARAM(GetDlgItem(menu, 1170)));
    HWND log = wait_dialog("Log Options");
    if (log) {
      EXPECT_FALSE(enabled(log, 1210));
      EXPECT_FALSE(enabled(log, 1250));
      EXPECT_EQ(SendDlgItemMessageA(log, 1232, CB_GETCOUNT, 0, 0), 3);
      EXPECT_EQ(SendDlgItemMessageA(log, 1232, CB_GETCURSEL, 0, 0), 0) << "all ignore";
      select_combo(log, 1232, 1);  // "log"
      // Both conditions belong to a pending change: Apply becomes available and the mode check box
      // is locked. After Apply they swap back.
      EXPECT_TRUE(wait_until([&] { return enabled(log, 1250) && !enabled(log, 1240); }));
      press(log, 1250);
      EXPECT_TRUE(wait_until([&] { return !enabled(log, 1250) && enabled(log, 1240); }));
      press(log, IDOK);
      EXPECT_TRUE(wait_until([&] { return closed(log); }));
    }
    press(menu, IDOK);
  });
  EXPECT_EQ(win32_config_interface(nullptr, 1), 0) << "Continue goes on";
  user.join();
  EXPECT_EQ(sim_interface->get_log_action(0, LOGLEV_INFO), ACT_REPORT);
  EXPECT_EQ(sim_interface->get_default_log_action(LOGLEV_INFO), ACT_REPORT);
  sim_interface->set_default_log_action(LOGLEV_INFO, saved_default);
  set_all_log_actions(LOGLEV_INFO, saved_default);
}

TEST_F(Win32DialogsTest, ParamDialogFiltersHexAndFollowsDependents) {
  // Placed under param_root so that param_list_dialog can find it by the name "test".
  qz_list_c* list = new qz_list_c(param_root, "test", "Test Options", 4);
  qz_param_bool_c* flag = new qz_param_bool_c(list, "flag", "A flag", "", 1);
  // Second in the list, hence edit 1002 and label 102. Its value 496 is shown in base 16 as 0x1f0.
  qz_param_num_c* port = new qz_param_num_c(list, "port", "Port", "", 0, 0xFFFF, 496);
  port->set_base(16);
  // Has no parent: it only groups the options that follow the flag and is not a section of the
  // tree.
  qz_list_c* deps = new qz_list_c(nullptr, "deps", 2);
  deps->add(port);
  flag->set_dependent_list(deps);
  user = std::thread([&] {
    HWND d = wait_dialog("Test Options");
    if (!d) return;
    EXPECT_EQ(text_of(d, 1002), "0x1f0");
    HWND edit = GetDlgItem(d, 1002);
    SetWindowTextA(edit, "");
    // Characters are sent one by one so that they pass the edit's key filter, which setting the
    // whole text would bypass.
    for (char c : std::string("2gA")) SendMessageA(edit, WM_CHAR, WPARAM(c), 0);
    EXPECT_EQ(text_of(d, 1002), "2A") << "the g is refused";
    check(d, 1001, false);
    // The label is disabled together with its edit.
    EXPECT_TRUE(wait_until([&] { return !enabled(d, 1002) && !enabled(d, 102); }));
    check(d, 1001, true);
    EXPECT_TRUE(wait_until([&] { return enabled(d, 1002); }));
    press(d, IDOK);
  });
  EXPECT_EQ(param_list_dialog(nullptr, "test"), IDOK);
  user.join();
  // The text is read as hexadecimal even without a 0x prefix: "2A" is 42.
  EXPECT_EQ(port->get(), 0x2A);
  EXPECT_EQ(flag->get(), 1);
}

TEST_F(Win32DialogsTest, DiskTabsShowOnePageAtATime) {
  auto* disks = static_cast<qz_list_c*>(sim_interface->lookup_param("menu.disk_win32"));
  // The same numbering as the dialog's own.
  qz_param_dialog_c plan(disks);
  plan.init();
  int floppy_path = 1000 + plan.number_of(sim_interface->lookup_param("floppy.0.path"));
  int ata1_enabled = 1000 + plan.number_of(sim_interface->lookup_param("ata.1.resources.enabled"));
  user = std::thread([&] {
    HWND d = wait_dialog(disks->get_title()->getptr());
    if (!d) return;
    HWND tabs = GetDlgItem(d, 1000);
    EXPECT_EQ(SendMessageA(tabs, TCM_GETITEMCOUNT, 0, 0), 6);
    EXPECT_TRUE(IsWindowVisible(GetDlgItem(d, floppy_path)));
    EXPECT_FALSE(IsWindowVisible(GetDlgItem(d, ata1_enabled)));
    SendMessageA(tabs, TCM_SETCURSEL, 2, 0);
    // TCM_SETCURSEL does not raise TCN_SELCHANGE, so the notification is built by hand. It is
    // sent, not posted, since it points to a local variable; on return the page has already
    // changed and no waiting is needed.
    NMHDR change = {tabs, 1000, UINT(TCN_SELCHANGE)};
    SendMessageA(d, WM_NOTIFY, 1000, LPARAM(&change));
    EXPECT_FALSE(IsWindowVisible(GetDlgItem(d, floppy_path)));
    EXPECT_TRUE(IsWindowVisible(GetDlgItem(d, ata1_enabled)));
    press(d, IDCANCEL);
  });
  // Cancel gives -1. The helper thread is joined in TearDown.
  EXPECT_EQ(param_list_dialog(nullptr, "menu.disk_win32"), -1);
}

TEST_F(Win32DialogsTest, FloppyDialogCreatesAnImageAndInsertsIt) {
  temp_dir dir;
  std::string image = dir.file("new.img");
  set_option("floppy.0.devtype", 4);
  user = std::thread([&] {
    HWND d = wait_dialog("First floppy image/device");
    if (!d) return;
    EXPECT_EQ(text_of(d, 2210), "3.5\" 1.44M");
    EXPECT_EQ(text_of(d, 2265), "Clicking OK signals a media change for this drive.");
    SetDlgItemTextA(d, 2220, image.c_str());
    select_combo(d, 2240, 2);  // "1.44M"
    EXPECT_TRUE(wait_until([&] { return enabled(d, 2260); }));
    press(d, 2260);
    // The message box is found by its caption like any other dialog, and must be closed before the
    // floppy dialog takes input again.
    HWND done = wait_dialog("Image created");
    if (done) PostMessageA(done, WM_COMMAND, IDOK, 0);
    EXPECT_TRUE(wait_until([&] { return !done || closed(done); }));
    check(d, 2250, true);
    press(d, IDOK);
  });
  ci_event_t event{};
  event.type = CI_EVT_ASK_PARAM;
  event.param = sim_interface->lookup_param("floppy.0.path");
  // Blocks until the helper presses OK; the options are checked after that.
  win32_notify(nullptr, &event);
  user.join();
  EXPECT_EQ(event.retcode, 1);
  ASSERT_TRUE(std::filesystem::exists(image));
  EXPECT_EQ(std::filesystem::file_size(image), 1474560u);
  EXPECT_EQ(sim_interface->lookup_param_string("floppy.0.path")->getptr(), image);
  EXPECT_EQ(sim_interface->lookup_param_bool("floppy.0.status")->get(), 1);
  EXPECT_STREQ(sim_interface->lookup_param_enum("floppy.0.type")->get_selected(), "1.44M");
}

TEST_F(Win32DialogsTest, AskLogLineIsAnsweredInTheQuestionDialog) {
  ci_notify_callback_t saved;
  void* saved_data;
  // The callback is shared by the whole program, so the previous one is kept and put back at the
  // end.
  sim_interface->get_notify_callback(&saved, &saved_data);
  sim_interface->set_notify_callback(win32_notify, nullptr);
  logfunctions disk;
  disk.set_prefix("DISK");
  disk.set_action(LOGLEV_ERROR, ACT_ASK);
  std::string caption = sim_interface->get_level_name(LOGLEV_ERROR);
  user = std::thread([&] {
    HWND q = wait_dialog(caption);
    if (!q) return;
    EXPECT_EQ(text_of(q, 2040), "sector 7 unreadable");
    EXPECT_EQ(SendDlgItemMessageA(q, 2050, LB_GETCURSEL, 0, 0), 2) << "Kill is preselected";
    select_list(q, 2050, 1);  // continue and don't ask again
    press(q, IDOK);
    // The next question is closed with the close box: kill.
    HWND again = nullptr;
    // The first dialog may still be closing and has the same caption, so the search repeats until
    // it finds a different window.
    wait_until([&] { return (again = wait_dialog(caption)) != q && again; });
    if (again) PostMessageA(again, WM_CLOSE, 0, 0);
  });
  {
    log_capture log;
    // The action is ACT_ASK, so this call opens the question and returns once the helper has
    // answered it.
    disk.error("sector 7 unreadable");
  }
  EXPECT_EQ(disk.get_action(LOGLEV_ERROR), ACT_REPORT) << "not asked again";
  // Asks directly, whatever the logger's action now is, so a second question appears even though
  // the first answer stopped further asking.
  EXPECT_EQ(sim_interface->ask_about_log_line("[DISK ]", LOGLEV_ERROR, "again"), ASK_DIE);
  // Joined before the callback is restored, so the helper has finished with both questions by
  // then.
  user.join();
  sim_interface->set_notify_callback(saved, saved_data);
}

}  // namespace
#endif
