// The dialogs of the Win32 configuration interface as plain objects: each
// dialog keeps the state of its controls (texts, checks, selections, enabled
// and shown flags) and reacts to commands on them. A dialog host shows a
// model: the Windows one in a real dialog box that it keeps in step with the
// model, the tests' one by driving the model directly.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

enum dlg_kind_t {
  DLG_BUTTON,
  DLG_CHECKBOX,
  DLG_GROUPBOX,
  DLG_LABEL,
  DLG_EDIT,
  DLG_LISTBOX,
  DLG_DROPDOWN,
  DLG_TAB,
  DLG_UPDOWN
};

// Notification codes of dialog_model_c::command.
enum { DLG_CLICKED = 0, DLG_SELCHANGE = 1, DLG_DBLCLK = 2, DLG_CHANGE = 3 };

// What an edit field accepts as typed characters.
enum { DLG_ANY_TEXT = 0, DLG_DIGITS = 1, DLG_HEX = 2 };

// Standard button ids, message-box styles and answers (the host's values).
enum { DLG_IDOK = 1, DLG_IDCANCEL = 2, DLG_IDYES = 6, DLG_IDNO = 7 };
enum : unsigned {
  DLG_MB_OK = 0x0,
  DLG_MB_YESNO = 0x4,
  DLG_MB_ICONERROR = 0x10,
  DLG_MB_ICONWARNING = 0x30,
  DLG_MB_DEFBUTTON2 = 0x100,
  DLG_MB_SETFOREGROUND = 0x10000
};

struct dlg_item_t {
  std::string text;
  int64_t data;
  bool operator==(const dlg_item_t&) const = default;
};

struct dlg_control_t {
  int id = 0;
  dlg_kind_t kind = DLG_BUTTON;
  std::string text;
  bool enabled = true;
  bool visible = true;
  bool checked = false;
  bool modified = false;  // edits: changed by the user since set
  std::vector<dlg_item_t> items;
  int selection = -1;
  // Controls the host creates itself (not in the dialog's resource), at
  // x, y, w, h in dialog units; resource controls move there when placed.
  bool created = false;
  bool placed = false;
  int x = 0, y = 0, w = 0, h = 0;
  // Edits.
  bool read_only = false;
  bool scrolling = false;
  int filter = DLG_ANY_TEXT;
  int max_chars = 0;  // 0: the host's default
  // Up-down controls: the edit they belong to and their range.
  int buddy = 0;
  int32_t min = 0, max = 0, pos = 0;
};

// True when an edit with this filter takes the typed character (backspace
// always passes).
bool dlg_filter_accepts(int filter, char c);

class dialog_model_c {
 public:
  virtual ~dialog_model_c() = default;

  // The dialog template in the program's resources.
  int template_id = 0;
  std::string caption;
  // The dialog's client size in dialog units, when the model sets it.
  int width = 0, height = 0;
  // A deque: a control added keeps the others where they are.
  std::deque<dlg_control_t> controls;
  // A control to give the focus when the host next looks (0: none).
  int focus_request = 0;
  // The host's window of the open dialog (the owner of what it opens).
  void* window = nullptr;
  bool ended = false;
  int result = 0;

  // Called once before the dialog shows.
  virtual void init() {}
  virtual void command(int id, int code) = 0;
  // The window's close box; by default the same as Cancel.
  virtual void close() { command(DLG_IDCANCEL, DLG_CLICKED); }
  virtual void tab_changed(int) {}

  void end(int r) {
    ended = true;
    result = r;
  }
  dlg_control_t* find(int id);
  dlg_control_t& add(int id, dlg_kind_t kind, const std::string& text = "");
  void enable(int id, bool on);
  void set_text(int id, const std::string& text);
  const std::string& text(int id);
  // The data of the selected item, or fallback when nothing is selected.
  int64_t selected_data(int id, int64_t fallback = -1);
  void select_data(int id, int64_t data);

  // What a user does, for the tests' host: each runs the command the
  // control sends.
  void user_click(int id);
  void user_check(int id, bool on);
  void user_select(int id, int index);
  void user_double_click(int id, int index);
  void user_type(int id, const std::string& text);
};

// Shows dialogs and asks questions on the host.
class dialog_host_c {
 public:
  virtual ~dialog_host_c() = default;
  // Runs the model modally (init first) and answers its result.
  virtual int run(dialog_model_c& model, void* owner) = 0;
  virtual int message_box(void* owner, const char* text, const char* title, unsigned style) = 0;
  // A file name into name (room for 260 characters): true when one was
  // chosen; otherwise *error is the dialog's error code, 0 when cancelled.
  struct file_request_t {
    void* owner;
    const char* title;
    const char* initial_dir;
    const char* default_ext;  // null for none
    std::string filter;       // pairs of NUL-terminated texts, ending in an empty one
    bool save;
  };
  virtual bool file_dialog(const file_request_t& request, char* name, unsigned* error) = 0;
  // A folder into path (room for 260 characters): true when one was chosen.
  virtual bool browse_folder(void* owner, const char* title, char* path) = 0;
  // The display's frame window (else the foreground window), and the
  // active window.
  virtual void* frame_window() = 0;
  virtual void* active_window() = 0;
};

// The host of the running program; tests put their own in its place.
dialog_host_c* dialog_host();
void set_dialog_host(dialog_host_c* host);
