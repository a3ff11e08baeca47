/*
 * Turns an option list into a dialog and copies the edited values back. init() walks the list
 * through build(), which gives every child a number and derives control ids from it by adding a
 * fixed base per kind of control; later handlers go from id to number to parameter the same way.
 * While the dialog is open, edits live only in the controls, and dependents are enabled from what
 * the controls show. OK runs write_back() over the same tree, while Cancel just ends the dialog.
 * The file-name dialog at the end serves the Browse buttons and can also work directly on a
 * parameter.
 */
#include "ui/win32_params.h"

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "framework/siminterface.h"
#include "framework/startup.h"
#include "ui/textconfig.h"

namespace {

// Layout in dialog units.
constexpr int ROW_HEIGHT = 20;
constexpr int LABEL_WIDTH = 78;
constexpr int CONTROL_OFFSET = 80;
constexpr int EDIT_WIDTH = 100;
constexpr int CHECK_WIDTH = 20;
constexpr int BROWSE_FROM = 190, BROWSE_TO = 240;
// Widths count from the frame's left edge. Inset 5, offset 80, edit 100 and spin arrows 10 make
// 195; a Browse button ends at 5 + 240 = 245, which needs the wider minimum.
constexpr int MIN_WIDTH = 195, BROWSE_MIN_WIDTH = 255;
constexpr int CONTROL_HEIGHT = 14;
// Text of this length fits, with its terminator, in the 512-byte name buffers used for file names.
constexpr int TEXT_LIMIT = 510;

bool init_done() { return sim_interface->get_init_done() > 0; }

// The text an edit control starts with. Hex numbers show only their low 32 bits, so -1 reads
// 0xffffffff. Raw strings become two hex digits per byte over the full maxsize, joined by the
// separator if there is one: bytes 1, 171, 0 with ':' give 01:ab:00.
std::string value_text(qz_param_c* param) {
  char buf[1100];
  switch (param->get_type()) {
    case PT_NUM: {
      auto* num = static_cast<qz_param_num_c*>(param);
      if (num->get_base() == 16)
        std::snprintf(buf, sizeof buf, "0x%x", unsigned(uint32_t(num->get())));
      else
        std::snprintf(buf, sizeof buf, "%" PRId64, num->get());
      return buf;
    }
    case PT_STRING: {
      auto* s = static_cast<qz_param_string_c*>(param);
      if (!s->is_raw()) return s->getptr();
      std::string out;
      const uint8_t* raw = s->get_raw();
      for (int i = 0; i < s->get_maxsize(); i++) {
        if (i && s->get_separator()) out += s->get_separator();
        std::snprintf(buf, sizeof buf, "%02x", raw[i]);
        out += buf;
      }
      return out;
    }
    default:
      return "";
  }
}

// A decimal field's number: unsigned, 0 when it holds none.
uint32_t read_unsigned(const std::string& text) {
  // Parsing stops at the first character that is not a digit, so "12ab" gives 12.
  return uint32_t(std::strtoul(text.c_str(), nullptr, 10));
}

}  // namespace

qz_param_dialog_c::qz_param_dialog_c(qz_list_c* list) : top(list) { template_id = 2800; }

// Hands each list a block of consecutive numbers, one per child. If the top list has 5 children
// they get 1 to 5, and the next list registered starts at 6. Numbers must stay below 900, or label
// ids (100 + n) would run into the value ids that start at 1000.
int qz_param_dialog_c::register_dialog_list(qz_list_c* list, int own_number) {
  for (const registration_t& r : registrations)
    if (r.list == list) return 0;
  int first = running_total;
  registrations.push_back({list, own_number, first});
  running_total += list->get_size();
  return first;
}

// A nested list can be reached through its place in the parent's block or through its own number;
// both lead to the same object. The top list has only its own number, 0.
qz_param_c* qz_param_dialog_c::param_of(int number) const {
  for (const registration_t& r : registrations) {
    if (number >= r.first && number < r.first + r.list->get_size())
      return r.list->get(number - r.first);
    if (number == r.own) return r.list;
  }
  return nullptr;
}

// Gives -1 for a parameter in no registered list, such as the child of a nested list that was left
// out of the dialog.
int qz_param_dialog_c::number_of(qz_param_c* param) const {
  for (const registration_t& r : registrations) {
    if (param == r.list) return r.own;
    for (int i = 0; i < r.list->get_size(); i++)
      if (r.list->get(i) == param) return r.first + i;
  }
  return -1;
}

bool qz_param_dialog_c::shown_in_dialog(qz_param_c* param) const {
  // Before initialisation is done everything is listed; afterwards only enabled options that may
  // change at run time.
  return !init_done() || (param->get_enabled() && param->get_runtime_param());
}

void qz_param_dialog_c::add_param_controls(qz_param_c* param, int n, int x, int row, bool hidden,
                                           int* width) {
  std::string label = param->get_label() ? param->get_label() : param->get_name();
  qz_list_c* parent = param->get_parent();
  if (parent && (parent->get_options() & LIST_GROUP_LABEL) && param->get_group())
    label = std::string(param->get_group()) + " " + label;
  auto place = [&](dlg_control_t& c, int cx, int cw) {
    c.created = c.placed = true;
    c.x = cx;
    c.y = row;
    c.w = cw;
    c.h = CONTROL_HEIGHT;
    c.visible = !hidden;
    c.enabled = param->get_enabled();
  };
  place(add(n + PARAM_LABEL_ID, DLG_LABEL, label), x + 5, LABEL_WIDTH);
  int cx = x + 5 + CONTROL_OFFSET;
  switch (param->get_type()) {
    case PT_BOOL: {
      dlg_control_t& c = add(n + PARAM_CONTROL_ID, DLG_CHECKBOX);
      place(c, cx, CHECK_WIDTH);
      c.checked = static_cast<qz_param_bool_c*>(param)->get() != 0;
      break;
    }
    case PT_ENUM: {
      auto* e = static_cast<qz_param_enum_c*>(param);
      dlg_control_t& c = add(n + PARAM_CONTROL_ID, DLG_DROPDOWN);
      place(c, cx, EDIT_WIDTH);
      for (int i = 0; i < e->get_choice_count(); i++) c.items.push_back({e->get_choice(i), i});
      // Selections count from 0 while the value counts from get_min(): with a minimum of 1, value
      // 3 is selection 2. write_back() adds the minimum again.
      c.selection = int(e->get() - e->get_min());
      break;
    }
    case PT_NUM: {
      auto* num = static_cast<qz_param_num_c*>(param);
      dlg_control_t& c = add(n + PARAM_CONTROL_ID, DLG_EDIT, value_text(param));
      place(c, cx, EDIT_WIDTH);
      c.filter = num->get_base() == 16 ? DLG_HEX : DLG_DIGITS;
      c.max_chars = TEXT_LIMIT;
      if (num->get_options() & NUM_SPIN_CONTROL) {
        dlg_control_t& spin = add(n + PARAM_SPIN_ID, DLG_UPDOWN);
        place(spin, cx + EDIT_WIDTH, 10);
        spin.buddy = n + PARAM_CONTROL_ID;
        spin.min = int32_t(num->get_min());
        spin.max = int32_t(num->get_max());
        spin.pos = int32_t(num->get());
      }
      break;
    }
    case PT_STRING: {
      auto* s = static_cast<qz_param_string_c*>(param);
      dlg_control_t& c = add(n + PARAM_CONTROL_ID, DLG_EDIT, value_text(param));
      place(c, cx, EDIT_WIDTH);
      c.scrolling = !s->is_raw();
      c.max_chars = TEXT_LIMIT;
      if (s->get_options() & STR_FILE_NAME) {
        place(add(n + PARAM_BROWSE_ID, DLG_BUTTON, "Browse..."), x + 5 + BROWSE_FROM,
              BROWSE_TO - BROWSE_FROM);
        *width = std::max(*width, BROWSE_MIN_WIDTH);
      }
      break;
    }
    default:
      break;
  }
}

// Lays out one list and, by recursion, the lists inside it, and returns the frame's size so that
// the caller can grow around it. A group box starts at height 13 and adds 20 per option, so three
// options give 73. A nested frame sits 9 units in from the left, and 18 is added to its width to
// leave the same on the right.
qz_param_dialog_c::extent_t qz_param_dialog_c::build(qz_list_c* list, int x, int y, bool hidden,
                                                    int own) {
  // Comes before the loop because child numbers start from first, and nested build() calls then
  // take the blocks after this one.
  int first = register_dialog_list(list, own);
  bool tabs = (list->get_options() & LIST_TABS) != 0;
  int width = MIN_WIDTH;
  int height = tabs ? 18 : 13;
  int row = y + (tabs ? 15 : 10);
  std::vector<dlg_item_t> pages;
  for (int i = 0; i < list->get_size(); i++) {
    qz_param_c* child = list->get(i);
    int n = first + i;
    // A child left out still uses up its number, which keeps first + i valid for the others.
    if (!child || !shown_in_dialog(child)) continue;
    bool child_hidden = hidden || (tabs && i > 0);
    if (child->get_type() == PT_LIST) {
      auto* sub = static_cast<qz_list_c*>(child);
      extent_t s = build(sub, x + 9, row + 1, child_hidden, n);
      width = std::max(width, s.w + 18);
      if (tabs) {
        // Tab pages lie on top of each other, so the tallest decides and row does not advance:
        // pages of height 33 and 73 give 97. In a group box nested frames stack, and each adds its
        // height plus 6.
        height = std::max(height, s.h + 24);
      } else {
        height += s.h + 6;
        row += s.h + 6;
      }
      const char* title = sub->get_title()->getptr();
      // The item carries the child index rather than its position among the tabs, since children
      // left out make the two differ. tab_changed() compares against that index.
      pages.push_back({*title ? title : sub->get_name(), i});
      continue;
    }
    add_param_controls(child, n, x, row, child_hidden, &width);
    row += ROW_HEIGHT;
    height += ROW_HEIGHT;
  }
  // Added last because its size is known only after the children are laid out.
  dlg_control_t& frame = add(own + PARAM_CONTROL_ID, tabs ? DLG_TAB : DLG_GROUPBOX);
  frame.created = frame.placed = true;
  frame.x = x;
  frame.y = y;
  frame.w = width;
  frame.h = height;
  frame.visible = !hidden;
  if (tabs) {
    frame.items = pages;
    frame.selection = pages.empty() ? -1 : 0;
  } else if (list->get_options() & LIST_BOX_TITLE) {
    frame.text = list->get_title()->getptr();
  }
  return {width, height};
}

void qz_param_dialog_c::init() {
  caption = top->get_title()->getptr();
  registrations.clear();
  controls.clear();
  // Number 0 belongs to the top list, so children start at 1. The registrations must be cleared as
  // well, or register_dialog_list() would take the lists as known and return 0 instead of a block.
  running_total = 1;
  extent_t s = build(top, 6, 6, false, 0);
  dlg_control_t& ok = add(DLG_IDOK, DLG_BUTTON, "OK");
  dlg_control_t& cancel = add(DLG_IDCANCEL, DLG_BUTTON, "Cancel");
  ok.placed = cancel.placed = true;
  // OK ends at the middle of the frame and Cancel starts 10 units past it: for a width of 195 they
  // begin at 47 and 107.
  ok.x = s.w / 2 - 50;
  cancel.x = s.w / 2 + 10;
  ok.y = cancel.y = s.h + 12;
  ok.w = cancel.w = 50;
  ok.h = cancel.h = 14;
  width = s.w + 18;
  height = s.h + 52;
}

void qz_param_dialog_c::show_param(qz_param_c* param, int n, bool shown) {
  if (param->get_type() == PT_LIST) {
    show_list(static_cast<qz_list_c*>(param), n, shown);
    return;
  }
  // Not every option has all four controls; ids that were never added are skipped.
  for (int base : {PARAM_LABEL_ID, PARAM_CONTROL_ID, PARAM_BROWSE_ID, PARAM_SPIN_ID})
    if (dlg_control_t* c = find(n + base)) c->visible = shown;
}

void qz_param_dialog_c::show_list(qz_list_c* list, int own, bool shown) {
  if (dlg_control_t* frame = find(own + PARAM_CONTROL_ID)) frame->visible = shown;
  int first = -1;
  for (const registration_t& r : registrations)
    if (r.list == list) first = r.first;
  // An unregistered list was left out of the dialog, so its children have no controls.
  if (first < 0) return;
  bool tabs = (list->get_options() & LIST_TABS) != 0;
  for (int i = 0; i < list->get_size(); i++)
    if (qz_param_c* child = list->get(i)) show_param(child, first + i, shown && (!tabs || i == 0));
}

void qz_param_dialog_c::tab_changed(int id) {
  qz_param_c* p = param_of(id - PARAM_CONTROL_ID);
  if (!find(id) || !p || p->get_type() != PT_LIST) return;
  auto* list = static_cast<qz_list_c*>(p);
  int64_t page = selected_data(id);
  // Child 0 has the first number of the list's block, so child i is first + i.
  int first = number_of(list->get(0));
  if (first < 0) return;
  for (int i = 0; i < list->get_size(); i++)
    if (qz_param_c* child = list->get(i)) show_param(child, first + i, i == page);
}

void qz_param_dialog_c::set_controls_enabled(int n, bool on) {
  for (int base : {PARAM_LABEL_ID, PARAM_CONTROL_ID, PARAM_BROWSE_ID, PARAM_SPIN_ID})
    if (dlg_control_t* c = find(n + base)) c->enabled = on;
}

// Enables or disables the options that depend on this one, judging by the control's present
// content, because the parameter itself changes only on OK. A control that is itself disabled
// turns all its dependents off, whatever it holds.
void qz_param_dialog_c::update_dependents(qz_param_c* param, int n) {
  qz_list_c* deps = param->get_dependent_list();
  dlg_control_t* c = find(n + PARAM_CONTROL_ID);
  if (!deps || !c) return;
  bool own = c->enabled;
  bool on = false;
  uint64_t mask = 0;
  switch (param->get_type()) {
    case PT_BOOL:
      on = c->checked;
      break;
    case PT_NUM:
      on = static_cast<qz_param_num_c*>(param)->get_base() == 16
               ? std::strtoul(c->text.c_str(), nullptr, 16) != 0
               : read_unsigned(c->text) != 0;
      break;
    case PT_STRING:
      on = !c->text.empty() && c->text != "none";
      break;
    case PT_ENUM: {
      auto* e = static_cast<qz_param_enum_c*>(param);
      // Bit i stands for dependent i: a mask of 5 enables dependents 0 and 2 and disables 1. With
      // no selection the mask stays 0 and all are disabled.
      if (c->selection >= 0) mask = e->get_dependent_bitmap(c->selection + e->get_min());
      break;
    }
    default:
      return;
  }
  for (int i = 0; i < deps->get_size(); i++) {
    qz_param_c* d = deps->get(i);
    if (!d || d == param) continue;
    int dn = number_of(d);
    dlg_control_t* dc = dn < 0 ? nullptr : find(dn + PARAM_CONTROL_ID);
    if (!dc) continue;
    bool wanted = (param->get_type() == PT_ENUM ? ((mask >> i) & 1) != 0 : on) && own;
    // A dependent already in the wanted state ends the chain here; one that changes passes the
    // change on to its own dependents.
    if (wanted == dc->enabled) continue;
    set_controls_enabled(dn, wanted);
    update_dependents(d, dn);
  }
}

void qz_param_dialog_c::write_back(qz_list_c* list) {
  for (int i = 0; i < list->get_size(); i++) {
    qz_param_c* child = list->get(i);
    // Skipping a nested list here skips everything inside it too.
    if (!child || !child->get_enabled() || (init_done() && !child->get_runtime_param())) continue;
    int n = number_of(child);
    dlg_control_t* c = find(n + PARAM_CONTROL_ID);
    switch (child->get_type()) {
      case PT_LIST:
        write_back(static_cast<qz_list_c*>(child));
        break;
      case PT_BOOL:
        if (c) static_cast<qz_param_bool_c*>(child)->set(c->checked ? 1 : 0);
        break;
      case PT_ENUM:
        if (c && c->selection >= 0) {
          auto* e = static_cast<qz_param_enum_c*>(child);
          e->set(c->selection + e->get_min());
        }
        break;
      case PT_NUM: {
        // Untouched text is not parsed back, so a value wider than the 32 bits handled here
        // survives OK unless the user edits it.
        if (!c || !c->modified) break;
        auto* num = static_cast<qz_param_num_c*>(child);
        std::string t = c->text.substr(0, TEXT_LIMIT);
        uint32_t v = 0;
        if (num->get_base() == 16) {
          // A text that holds no number leaves the option as it was.
          unsigned parsed = 0;
          if (std::sscanf(t.c_str(), "%x", &parsed) != 1) break;
          v = parsed;
        } else {
          // An emptied decimal field stores 0, unlike the hex branch above.
          v = read_unsigned(t);
        }
        // The 32-bit pattern is sign-extended: 0xffffffff is passed on as -1, which value_text()
        // shows as 0xffffffff again.
        num->set(int64_t(int32_t(v)));
        break;
      }
      case PT_STRING: {
        if (!c || !c->modified) break;
        auto* s = static_cast<qz_param_string_c*>(child);
        std::string t = c->text.substr(0, TEXT_LIMIT);
        if (s->is_raw()) {
          // Zero-filled, so bytes the parser does not write are 0, and at least one byte long even
          // when maxsize is 0.
          std::vector<uint8_t> bytes(size_t(std::max(s->get_maxsize(), 1)), 0);
          parse_raw_bytes(bytes.data(), s->get_maxsize(), t.c_str(), s->get_separator());
          s->set_raw(bytes.data());
        } else {
          s->set(t.c_str());
        }
        break;
      }
      default:
        break;
    }
  }
}

void qz_param_dialog_c::command(int id, int) {
  if (id == DLG_IDOK) {
    write_back(top);
    end(DLG_IDOK);
  } else if (id == DLG_IDCANCEL) {
    end(-1);
  } else if (id >= PARAM_BROWSE_ID && id < PARAM_SPIN_ID) {
    int n = id - PARAM_BROWSE_ID;
    qz_param_c* p = param_of(n);
    dlg_control_t* edit = find(n + PARAM_CONTROL_ID);
    if (!p || p->get_type() != PT_STRING || !edit) return;
    char name[512];
    std::snprintf(name, sizeof name, "%s", edit->text.c_str());
    // The name goes only into the edit control, so Cancel still leaves the parameter alone.
    // Setting modified by hand is needed, as write_back() passes over strings without it.
    if (ask_filename_dialog(static_cast<qz_param_string_c*>(p), window, name) == 1) {
      edit->text = name;
      edit->modified = true;
      focus_request = edit->id;
    }
  } else if (id >= PARAM_CONTROL_ID && id < PARAM_BROWSE_ID) {
    int n = id - PARAM_CONTROL_ID;
    if (qz_param_c* p = param_of(n); p && p->get_type() != PT_LIST) update_dependents(p, n);
  }
}

int param_list_dialog(void* owner, const char* path) {
  qz_param_c* p = sim_interface->lookup_param(path);
  dialog_host_c* host = dialog_host();
  // A path that names no list, or a missing dialog host, gives the same -1 as a cancelled dialog.
  if (!p || p->get_type() != PT_LIST || !host) return -1;
  qz_param_dialog_c dialog(static_cast<qz_list_c*>(p));
  return host->run(dialog, owner);
}

// Builds the Win32 filter format: description and pattern pairs, each string ended by a null, with
// one more null closing the list. For "img" that is the disk image pair and then the pair for all
// files; an unknown or null extension gives only the latter. The result holds embedded nulls, so
// copying it as a plain C string would cut it after the first description.
std::string file_dialog_filter(const char* extension) {
  static const struct {
    const char* ext;
    const char* text;
  } kinds[] = {{"qzrc", "Tamvu config files (*.qzrc)"}, {"img", "Disk image files (*.img)"},
               {"iso", "CD-ROM image files (*.iso)"},   {"log", "Log files (*.log)"},
               {"map", "Keymap files (*.map)"},         {"txt", "Text files (*.txt)"}};
  std::string filter;
  auto pair = [&](const std::string& text, const std::string& pattern) {
    filter += text;
    filter += '\0';
    filter += pattern;
    filter += '\0';
  };
  for (const auto& k : kinds)
    if (extension && std::strcmp(extension, k.ext) == 0) pair(k.text, std::string("*.") + k.ext);
  pair("All files (*.*)", "*.*");
  filter += '\0';
  return filter;
}

int ask_filename_dialog(qz_param_string_c* param, void* owner, char* buffer) {
  dialog_host_c* host = dialog_host();
  if (!host) return -1;
  char name[512];
  if (buffer) {
    std::snprintf(name, sizeof name, "%s", buffer);
  } else {
    param->get(name, sizeof name);
    name[sizeof name - 1] = 0;
  }
  // A bare drive such as "a:" is not a file name to start from, so the dialog opens with an empty
  // one.
  if (std::strlen(name) == 2 && std::isalpha(static_cast<unsigned char>(name[0])) &&
      name[1] == ':')
    name[0] = 0;
  // The dialog's name buffer holds 260 characters.
  name[259] = 0;
  const char* ext = nullptr;
  if (auto* f = dynamic_cast<qz_param_filename_c*>(param)) ext = f->get_extension();
  const char* title = param->get_label() && *param->get_label() ? param->get_label()
                                                                : param->get_name();
  dialog_host_c::file_request_t request{owner,
                                        title,
                                        config_file_dir.c_str(),
                                        ext,
                                        file_dialog_filter(ext),
                                        (param->get_options() & STR_SAVE_DIALOG) != 0};
  unsigned error = 0;
  bool chosen = host->file_dialog(request, name, &error);
  name[259] = 0;
  // The name is stored whether or not a file was chosen, so a caller has to go by the return
  // value, as command() does.
  if (buffer)
    std::snprintf(buffer, 512, "%s", name);
  else
    param->set(name);
  if (chosen) return 1;
  // No file and no error code means that the user cancelled, which needs no message.
  if (error == 0) return -1;
  char text[64];
  if (error == 0x3002)  // the dialog's "invalid file name"
    std::snprintf(text, sizeof text, "CommDlgExtendedError: invalid filename");
  else
    std::snprintf(text, sizeof text, "CommDlgExtendedError returns 0x%04x", error);
  host->message_box(owner, text, "Error", DLG_MB_OK | DLG_MB_ICONERROR);
  return 0;
}
