/*
 * Keeps the state of a dialog's controls and imitates what a user does to them. The user_ methods
 * look a control up by id, change its state first and then call command or tab_changed, so the
 * dialog's handler already sees the new value. The plain setters change state without sending a
 * command.
 */
#include "ui/dialog_model.h"

#include <cctype>

namespace {
dialog_host_c* current_host = nullptr;
}

#ifdef _WIN32
dialog_host_c* native_dialog_host();
#endif

dialog_host_c* dialog_host() {
#ifdef _WIN32
  if (!current_host) current_host = native_dialog_host();
#endif
  return current_host;
}

void set_dialog_host(dialog_host_c* host) { current_host = host; }

bool dlg_filter_accepts(int filter, char c) {
  if (c == '\b') return true;
  unsigned char u = static_cast<unsigned char>(c);
  switch (filter) {
    case DLG_DIGITS:
      return std::isdigit(u) != 0;
    case DLG_HEX:
      return std::isxdigit(u) != 0 || c == 'x';
    default:
      return true;
  }
}

dlg_control_t* dialog_model_c::find(int id) {
  for (dlg_control_t& c : controls)
    if (c.id == id) return &c;
  return nullptr;
}

dlg_control_t& dialog_model_c::add(int id, dlg_kind_t kind, const std::string& text) {
  controls.emplace_back();
  dlg_control_t& c = controls.back();
  c.id = id;
  c.kind = kind;
  c.text = text;
  return c;
}

void dialog_model_c::enable(int id, bool on) {
  if (dlg_control_t* c = find(id)) c->enabled = on;
}

void dialog_model_c::set_text(int id, const std::string& t) {
  if (dlg_control_t* c = find(id)) c->text = t;
}

// Returns a reference, so an unknown id needs a string that outlives the call; hence the static
// one.
const std::string& dialog_model_c::text(int id) {
  static const std::string none;
  dlg_control_t* c = find(id);
  return c ? c->text : none;
}

int64_t dialog_model_c::selected_data(int id, int64_t fallback) {
  dlg_control_t* c = find(id);
  if (!c || c->selection < 0 || c->selection >= int(c->items.size())) return fallback;
  return c->items[size_t(c->selection)].data;
}

void dialog_model_c::select_data(int id, int64_t data) {
  dlg_control_t* c = find(id);
  if (!c) return;
  // Clearing first leaves nothing selected when no item matches; among items with equal data the
  // last one wins.
  c->selection = -1;
  for (size_t i = 0; i < c->items.size(); i++)
    if (c->items[i].data == data) c->selection = int(i);
}

void dialog_model_c::user_click(int id) {
  dlg_control_t* c = find(id);
  // An id without a control still sends its command; only a disabled control blocks it.
  if (c && !c->enabled) return;
  if (c && c->kind == DLG_CHECKBOX) c->checked = !c->checked;
  command(id, DLG_CLICKED);
}

void dialog_model_c::user_check(int id, bool on) {
  dlg_control_t* c = find(id);
  if (!c || !c->enabled) return;
  c->checked = on;
  command(id, DLG_CLICKED);
}

void dialog_model_c::user_select(int id, int index) {
  dlg_control_t* c = find(id);
  if (!c || !c->enabled) return;
  if (c->kind == DLG_TAB) {
    c->selection = index;
    tab_changed(id);
    return;
  }
  c->selection = index;
  command(id, DLG_SELCHANGE);
}

void dialog_model_c::user_double_click(int id, int index) {
  user_select(id, index);
  command(id, DLG_DBLCLK);
}

void dialog_model_c::user_type(int id, const std::string& t) {
  dlg_control_t* c = find(id);
  if (!c || !c->enabled || c->read_only) return;
  std::string kept;
  for (char ch : t)
    if (dlg_filter_accepts(c->filter, ch)) kept += ch;
  // The limit applies after filtering, so rejected characters do not count: with DLG_DIGITS and
  // max_chars 2, "a123" becomes "12".
  if (c->max_chars > 0 && int(kept.size()) > c->max_chars) kept.resize(size_t(c->max_chars));
  c->text = kept;
  c->modified = true;
  command(id, DLG_CHANGE);
}
