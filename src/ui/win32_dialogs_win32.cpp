// The dialog host of the Windows program: a model is shown in a modal
// dialog box from the program's resources (controls the model builds
// itself are created in it), and after every command the model and the
// controls are brought in step: what the user changed goes into the model,
// what the model changed goes onto the screen.
#include <windows.h>
#include <commctrl.h>
#include <commdlg.h>
#include <objbase.h>
#include <shlobj.h>

#include <map>
#include <string>
#include <vector>

#include "ui/dialog_model.h"
#include "ui/win32_gui.h"

namespace {

// A drop-down list's room for its entries, in dialog units.
constexpr int DROPDOWN_ROOM = 100;
// Window property that keeps an edit's previous window procedure from open_dialog, where the edit
// is subclassed, until WM_NCDESTROY.
constexpr const char* OLD_PROC = "tamvu_edit_proc";

// State of one open dialog. It lives on the stack of run, and the dialog window finds it through
// DWLP_USER.
struct session_t {
  dialog_model_c* model;
  HWND dialog = nullptr;
  // What the controls show, as last read or written.
  std::map<int, dlg_control_t> shown;
  std::string shown_caption;
  // Set while the code itself changes controls. The notifications this causes are dropped in
  // WM_COMMAND, so a half-written screen is not read back into the model.
  bool writing = false;
};

// Turns dialog units into pixels. The scale depends on the dialog's font, so the dialog window
// must exist first.
RECT dialog_rect(HWND dialog, int x, int y, int w, int h) {
  RECT r = {x, y, x + w, y + h};
  MapDialogRect(dialog, &r);
  return r;
}

LRESULT CALLBACK filtered_edit_proc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  auto old = reinterpret_cast<WNDPROC>(GetPropA(w, OLD_PROC));
  if (msg == WM_CHAR && !dlg_filter_accepts(DLG_HEX, char(wp))) {
    MessageBeep(0);
    return 0;
  }
  // This is the window's last message. The saved procedure was fetched above, so it can still be
  // called after the property is gone.
  if (msg == WM_NCDESTROY) {
    SetWindowLongPtrA(w, GWLP_WNDPROC, LONG_PTR(old));
    RemovePropA(w, OLD_PROC);
  }
  return CallWindowProcA(old, w, msg, wp, lp);
}

// Makes a control that the resource template lacks. It is created without WS_VISIBLE and shown by
// the first write_controls, which also fills in its text, items and state.
void create_control(session_t& s, const dlg_control_t& c) {
  const char* cls = "STATIC";
  DWORD style = WS_CHILD, ex = 0;
  int h = c.h;
  switch (c.kind) {
    case DLG_LABEL: style |= SS_LEFT; break;
    case DLG_BUTTON: cls = "BUTTON"; style |= BS_PUSHBUTTON | WS_TABSTOP; break;
    case DLG_CHECKBOX: cls = "BUTTON"; style |= BS_AUTOCHECKBOX | WS_TABSTOP; break;
    case DLG_GROUPBOX: cls = "BUTTON"; style |= BS_GROUPBOX; break;
    case DLG_EDIT:
      cls = "EDIT";
      style |= WS_BORDER | WS_TABSTOP;
      if (c.scrolling) style |= ES_AUTOHSCROLL;
      if (c.filter == DLG_DIGITS) style |= ES_NUMBER;
      if (c.read_only) style |= ES_READONLY;
      break;
    case DLG_LISTBOX: cls = "LISTBOX"; style |= LBS_NOTIFY | WS_BORDER | WS_VSCROLL; break;
    case DLG_DROPDOWN:
      cls = "COMBOBOX";
      style |= CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP;
      // A combo box's height includes its opened list, so a height of 12 units becomes 112.
      h += DROPDOWN_ROOM;
      break;
    case DLG_TAB: cls = WC_TABCONTROLA; style |= WS_CLIPSIBLINGS | WS_TABSTOP; break;
    case DLG_UPDOWN:
      cls = UPDOWN_CLASSA;
      style |= UDS_SETBUDDYINT | UDS_ALIGNRIGHT | UDS_ARROWKEYS | UDS_NOTHOUSANDS;
      break;
  }
  RECT r = dialog_rect(s.dialog, c.x, c.y, c.w, h);
  HWND w = CreateWindowExA(ex, cls, "", style, r.left, r.top, r.right - r.left, r.bottom - r.top,
                           s.dialog, HMENU(INT_PTR(c.id)), GetModuleHandleA(nullptr), nullptr);
  if (!w) return;
  SendMessageA(w, WM_SETFONT, WPARAM(SendMessageA(s.dialog, WM_GETFONT, 0, 0)), FALSE);
  if (c.kind == DLG_GROUPBOX || c.kind == DLG_TAB)
    SetWindowPos(w, HWND_BOTTOM, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  // The buddy is looked up by id, so its edit must already exist: in the model's list it has to
  // come before the up-down. The range goes before the position because a position outside the
  // current range is clamped.
  if (c.kind == DLG_UPDOWN) {
    SendMessageA(w, UDM_SETBUDDY, WPARAM(GetDlgItem(s.dialog, c.buddy)), 0);
    SendMessageA(w, UDM_SETRANGE32, WPARAM(c.min), LPARAM(c.max));
    SendMessageA(w, UDM_SETPOS32, 0, LPARAM(c.pos));
  }
}

int64_t item_data(HWND w, dlg_kind_t kind, LRESULT index) {
  return int64_t(SendMessageA(w, kind == DLG_LISTBOX ? LB_GETITEMDATA : CB_GETITEMDATA,
                              WPARAM(index), 0));
}

// Copies what the user may have changed into the model and records it in shown. A later
// write_controls then finds only the differences that the model's own command made.
void read_controls(session_t& s) {
  for (dlg_control_t& c : s.model->controls) {
    HWND w = GetDlgItem(s.dialog, c.id);
    if (!w) continue;
    switch (c.kind) {
      case DLG_EDIT: {
        int length = GetWindowTextLengthA(w);
        // Longer text is cut: with max_chars 10 and 25 characters in the edit, the buffer has 11
        // bytes and takes 10 characters and the terminator.
        int limit = c.max_chars > 0 ? c.max_chars : 4096;
        std::vector<char> text(size_t(std::min(length, limit)) + 1, 0);
        GetWindowTextA(w, text.data(), int(text.size()));
        c.text = text.data();
        c.modified = SendMessageA(w, EM_GETMODIFY, 0, 0) != 0;
        break;
      }
      case DLG_CHECKBOX:
        c.checked = SendMessageA(w, BM_GETCHECK, 0, 0) == BST_CHECKED;
        break;
      case DLG_LISTBOX:
      case DLG_DROPDOWN: {
        // With nothing selected the control answers -1, and the model's selection stays -1.
        // Otherwise the row is matched by item data, since a sorting list may order its rows
        // differently from items.
        LRESULT i = SendMessageA(w, c.kind == DLG_LISTBOX ? LB_GETCURSEL : CB_GETCURSEL, 0, 0);
        c.selection = -1;
        if (i >= 0) {
          int64_t data = item_data(w, c.kind, i);
          for (size_t k = 0; k < c.items.size(); k++)
            if (c.items[k].data == data) c.selection = int(k);
        }
        break;
      }
      case DLG_TAB:
        c.selection = int(SendMessageA(w, TCM_GETCURSEL, 0, 0));
        break;
      default:
        break;
    }
    s.shown[c.id] = c;
  }
}

void write_items(HWND w, const dlg_control_t& c) {
  if (c.kind == DLG_TAB) {
    SendMessageA(w, TCM_DELETEALLITEMS, 0, 0);
    for (size_t i = 0; i < c.items.size(); i++) {
      TCITEMA item = {};
      item.mask = TCIF_TEXT;
      item.pszText = const_cast<char*>(c.items[i].text.c_str());
      SendMessageA(w, TCM_INSERTITEMA, WPARAM(i), LPARAM(&item));
    }
    return;
  }
  bool list = c.kind == DLG_LISTBOX;
  SendMessageA(w, list ? LB_RESETCONTENT : CB_RESETCONTENT, 0, 0);
  for (const dlg_item_t& item : c.items) {
    // The returned row is where the entry really landed, which in a sorting list need not be the
    // end, so the data is attached to that row.
    LRESULT at = SendMessageA(w, list ? LB_ADDSTRING : CB_ADDSTRING, 0, LPARAM(item.text.c_str()));
    if (at >= 0)
      SendMessageA(w, list ? LB_SETITEMDATA : CB_SETITEMDATA, WPARAM(at), LPARAM(item.data));
  }
}

// Selects the row whose data equals that of the model's selected item. With items B (data 7) and A
// (data 3) in a sorting list, selection 0 looks for 7 and finds it in row 1. A selection out of
// range leaves at at -1, which clears the control's selection.
void write_selection(HWND w, const dlg_control_t& c) {
  if (c.kind == DLG_TAB) {
    SendMessageA(w, TCM_SETCURSEL, WPARAM(c.selection), 0);
    return;
  }
  bool list = c.kind == DLG_LISTBOX;
  LRESULT at = -1;
  if (c.selection >= 0 && c.selection < int(c.items.size())) {
    LRESULT count = SendMessageA(w, list ? LB_GETCOUNT : CB_GETCOUNT, 0, 0);
    for (LRESULT i = 0; i < count; i++)
      if (item_data(w, c.kind, i) == c.items[size_t(c.selection)].data) at = i;
  }
  SendMessageA(w, list ? LB_SETCURSEL : CB_SETCURSEL, WPARAM(at), 0);
}

// Writes only what differs from shown; a control without an entry there is written in full.
// Leaving unchanged text alone matters in edits, where setting it would move the caret while the
// user types.
void write_controls(session_t& s) {
  s.writing = true;
  dialog_model_c& m = *s.model;
  if (m.caption != s.shown_caption) {
    SetWindowTextA(s.dialog, m.caption.c_str());
    s.shown_caption = m.caption;
  }
  for (const dlg_control_t& c : m.controls) {
    HWND w = GetDlgItem(s.dialog, c.id);
    if (!w) continue;
    auto known = s.shown.find(c.id);
    const dlg_control_t* was = known == s.shown.end() ? nullptr : &known->second;
    bool has_items = c.kind == DLG_LISTBOX || c.kind == DLG_DROPDOWN || c.kind == DLG_TAB;
    if (!has_items && c.kind != DLG_UPDOWN && (!was || was->text != c.text)) {
      if (c.kind == DLG_EDIT && c.max_chars > 0)
        SendMessageA(w, EM_LIMITTEXT, WPARAM(c.max_chars), 0);
      SetWindowTextA(w, c.text.c_str());
    }
    // Setting the text clears the edit's modify flag, so this comes after the text and is repeated
    // whenever the text was written, even if the flag in the model stayed the same.
    if (c.kind == DLG_EDIT && (!was || was->modified != c.modified || was->text != c.text))
      SendMessageA(w, EM_SETMODIFY, c.modified, 0);
    if (!was || was->enabled != c.enabled) EnableWindow(w, c.enabled);
    if (!was || was->visible != c.visible) ShowWindow(w, c.visible ? SW_SHOWNA : SW_HIDE);
    if (c.kind == DLG_CHECKBOX && (!was || was->checked != c.checked))
      SendMessageA(w, BM_SETCHECK, c.checked ? BST_CHECKED : BST_UNCHECKED, 0);
    bool new_items = has_items && (!was || was->items != c.items);
    if (new_items) write_items(w, c);
    // Refilling a list loses its selection, so new items force it to be written again. Without a
    // previous state new_items is true, so was is not dereferenced when null.
    if (has_items && (new_items || was->selection != c.selection)) write_selection(w, c);
    s.shown[c.id] = c;
  }
  // Done after the loop because a control that is still disabled or hidden cannot take the focus.
  // The request is cleared so that it works once.
  if (m.focus_request) {
    if (HWND w = GetDlgItem(s.dialog, m.focus_request)) SetFocus(w);
    m.focus_request = 0;
  }
  s.writing = false;
}

// Brings the fresh dialog window into the model's shape: creates or moves controls, installs the
// hex filter, sizes the window and then writes the whole state. The closing write_controls also
// resets writing.
void open_dialog(session_t& s) {
  dialog_model_c& m = *s.model;
  m.window = s.dialog;
  // Controls being made notify the dialog (an up-down sets its edit's
  // text): nothing is read back before the model's state is on screen.
  s.writing = true;
  for (const dlg_control_t& c : m.controls) {
    if (c.created) {
      create_control(s, c);
    } else if (HWND w = GetDlgItem(s.dialog, c.id)) {
      if (c.placed) {
        RECT r = dialog_rect(s.dialog, c.x, c.y, c.w, c.h);
        MoveWindow(w, r.left, r.top, r.right - r.left, r.bottom - r.top, FALSE);
      } else if (c.kind == DLG_DROPDOWN) {
        // A drop-down from the template keeps its place and width and only gains room for its
        // list. The screen coordinates serve just to compute the size.
        RECT r;
        GetWindowRect(w, &r);
        RECT room = dialog_rect(s.dialog, 0, 0, 0, DROPDOWN_ROOM);
        SetWindowPos(w, nullptr, 0, 0, r.right - r.left, r.bottom - r.top + room.bottom,
                     SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
      }
    }
    if (c.kind == DLG_EDIT && c.filter == DLG_HEX) {
      HWND w = GetDlgItem(s.dialog, c.id);
      // The old procedure is stored before the new one is installed, because filtered_edit_proc
      // needs the property from its first message on.
      SetPropA(w, OLD_PROC, reinterpret_cast<HANDLE>(GetWindowLongPtrA(w, GWLP_WNDPROC)));
      SetWindowLongPtrA(w, GWLP_WNDPROC, LONG_PTR(filtered_edit_proc));
    }
  }
  // The model's size is that of the client area, so the frame and caption are added to it. With a
  // zero width or height the template's size stays.
  if (m.width > 0 && m.height > 0) {
    RECT r = dialog_rect(s.dialog, 0, 0, m.width, m.height);
    AdjustWindowRectEx(&r, DWORD(GetWindowLongPtrA(s.dialog, GWL_STYLE)), FALSE,
                       DWORD(GetWindowLongPtrA(s.dialog, GWL_EXSTYLE)));
    SetWindowPos(s.dialog, nullptr, 0, 0, r.right - r.left, r.bottom - r.top,
                 SWP_NOMOVE | SWP_NOZORDER);
  }
  write_controls(s);
}

// Translates a Windows notification code into the model's, or -1 to ignore it. The control's kind
// is needed because the numbers overlap between classes: 1 is a selection change in a list box but
// not in a button.
int notification(const dlg_control_t* c, int code) {
  // Ids the model does not list still count as clicks. Enter and Esc arrive this way, as IDOK and
  // IDCANCEL with code 0, which equals BN_CLICKED.
  if (!c) return code == BN_CLICKED ? DLG_CLICKED : -1;
  switch (c->kind) {
    case DLG_BUTTON:
    case DLG_CHECKBOX:
      return code == BN_CLICKED ? DLG_CLICKED : -1;
    case DLG_LISTBOX:
      return code == LBN_SELCHANGE ? DLG_SELCHANGE : code == LBN_DBLCLK ? DLG_DBLCLK : -1;
    case DLG_DROPDOWN:
      return code == CBN_SELCHANGE ? DLG_SELCHANGE : -1;
    case DLG_EDIT:
      return code == EN_CHANGE ? DLG_CHANGE : -1;
    default:
      return -1;
  }
}

// Last step of each handled event: shows what the model changed, then closes the dialog if the
// model has set ended.
void finish(session_t& s) {
  write_controls(s);
  if (s.model->ended) EndDialog(s.dialog, s.model->result);
}

INT_PTR CALLBACK model_dialog_proc(HWND dialog, UINT msg, WPARAM wp, LPARAM lp) {
  // Null for messages that arrive before WM_INITDIALOG has stored the session, hence the checks
  // below.
  auto* s = reinterpret_cast<session_t*>(GetWindowLongPtrA(dialog, DWLP_USER));
  switch (msg) {
    case WM_INITDIALOG: {
      s = reinterpret_cast<session_t*>(lp);
      SetWindowLongPtrA(dialog, DWLP_USER, LONG_PTR(s));
      s->dialog = dialog;
      // Read before open_dialog, which clears the request. Returning FALSE keeps the dialog
      // manager from moving the focus to its default control.
      bool focus = s->model->focus_request != 0;
      open_dialog(*s);
      return focus ? FALSE : TRUE;
    }
    case WM_COMMAND: {
      if (!s || s->writing) return FALSE;
      int id = LOWORD(wp);
      int code = notification(s->model->find(id), HIWORD(wp));
      if (code < 0) return FALSE;
      // The model must see the current contents of the controls before its command runs, and
      // finish must follow to show the outcome.
      read_controls(*s);
      s->model->command(id, code);
      finish(*s);
      return TRUE;
    }
    case WM_NOTIFY: {
      auto* n = reinterpret_cast<NMHDR*>(lp);
      if (!s || n->code != TCN_SELCHANGE) return FALSE;
      read_controls(*s);
      s->model->tab_changed(int(n->idFrom));
      finish(*s);
      return TRUE;
    }
    case WM_VSCROLL:
      // A turn of an up-down control changes its edit as typing would.
      if (lp) {
        HWND buddy = HWND(SendMessageA(HWND(lp), UDM_GETBUDDY, 0, 0));
        // Text set by the up-down does not count as a user's edit, so the flag is set by hand for
        // the next read_controls to pick up.
        if (buddy) SendMessageA(buddy, EM_SETMODIFY, TRUE, 0);
      }
      return FALSE;
    case WM_CLOSE:
      if (!s) return FALSE;
      read_controls(*s);
      // The model decides: unless its close sets ended, the dialog stays open. TRUE suppresses the
      // default handling, which would send IDCANCEL as a command as well.
      s->model->close();
      finish(*s);
      return TRUE;
  }
  return FALSE;
}

// Starts the folder browser in the current directory. TRUE says that the last argument is a path
// string and not an item list.
int CALLBACK folder_callback(HWND w, UINT msg, LPARAM, LPARAM) {
  if (msg == BFFM_INITIALIZED) {
    char here[MAX_PATH];
    if (GetCurrentDirectoryA(sizeof here, here))
      SendMessageA(w, BFFM_SETSELECTIONA, TRUE, LPARAM(here));
  }
  return 0;
}

class win32_dialog_host_c : public dialog_host_c {
 public:
  // Shows the model and blocks until the dialog ends, so the session on the stack outlives the
  // window. The model's init runs before any window exists. If the dialog cannot be created, ended
  // stays false unless the model set it, and the value of DialogBoxParamA is returned.
  int run(dialog_model_c& model, void* owner) override {
    static bool controls_ready = false;
    if (!controls_ready) {
      // The tab and up-down classes must be registered before a dialog that uses them is created.
      INITCOMMONCONTROLSEX icc = {sizeof icc, ICC_TAB_CLASSES | ICC_UPDOWN_CLASS};
      InitCommonControlsEx(&icc);
      controls_ready = true;
    }
    model.ended = false;
    model.init();
    session_t s{&model};
    INT_PTR r = DialogBoxParamA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(model.template_id),
                                HWND(owner), model_dialog_proc, LPARAM(&s));
    model.window = nullptr;
    return model.ended ? model.result : int(r);
  }

  int message_box(void* owner, const char* text, const char* title, unsigned style) override {
    return MessageBoxA(HWND(owner), text, title, style);
  }

  // The name buffer needs room for MAX_PATH characters and must hold a terminated string on entry,
  // as it also supplies the suggested name. False with an error of 0 means that the user
  // cancelled.
  bool file_dialog(const file_request_t& request, char* name, unsigned* error) override {
    OPENFILENAMEA ofn = {};
    ofn.lStructSize = sizeof ofn;
    ofn.hwndOwner = HWND(request.owner);
    ofn.lpstrFilter = request.filter.c_str();
    ofn.lpstrFile = name;
    ofn.nMaxFile = MAX_PATH;
    ofn.lpstrTitle = request.title;
    ofn.lpstrInitialDir =
        request.initial_dir && *request.initial_dir ? request.initial_dir : nullptr;
    ofn.lpstrDefExt = request.default_ext;
    ofn.Flags = OFN_EXPLORER | OFN_HIDEREADONLY |
                (request.save ? OFN_OVERWRITEPROMPT : OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST);
    BOOL ok = request.save ? GetSaveFileNameA(&ofn) : GetOpenFileNameA(&ofn);
    *error = ok ? 0 : unsigned(CommDlgExtendedError());
    return ok != FALSE;
  }

  bool browse_folder(void* owner, const char* title, char* path) override {
    // The new dialog style needs COM on the calling thread.
    static bool com_ready = false;
    if (!com_ready) com_ready = SUCCEEDED(CoInitialize(nullptr));
    BROWSEINFOA info = {};
    info.hwndOwner = HWND(owner);
    info.lpszTitle = title;
    info.ulFlags = BIF_RETURNONLYFSDIRS | BIF_NEWDIALOGSTYLE;
    info.lpfn = folder_callback;
    LPITEMIDLIST chosen = SHBrowseForFolderA(&info);
    if (!chosen) return false;
    // Fails for a chosen item that has no file system path. The item list belongs to the caller
    // and is freed in either case.
    bool ok = SHGetPathFromIDListA(chosen, path) != FALSE;
    CoTaskMemFree(chosen);
    return ok;
  }

  void* frame_window() override { return find_frame_window(); }
  void* active_window() override { return GetActiveWindow(); }
};

}  // namespace

// The one host is created on first use and keeps ownership of itself, so callers must not delete
// it.
dialog_host_c* native_dialog_host() {
  static win32_dialog_host_c host;
  return &host;
}
