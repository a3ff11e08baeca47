/*
 * Builds the configuration dialogs as models and answers the simulator interface's questions
 * through them. Each dialog class lists its controls in its constructor, loads the current values
 * in init, and reacts to control events in command, where end sets the result that run_dialog
 * hands back. Values travel between the controls and the parameters held by sim_interface.
 * win32_config_interface installs win32_notify before it starts a simulation or shows the start
 * menu, and win32_notify then picks a dialog by event and parameter type and reports through
 * event->retcode. Showing a dialog needs the host from dialog_host(); without one, run_dialog and
 * message return a refusal.
 */
#include "ui/win32_config.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <vector>

#include "framework/startup.h"
#include "ui/win32_params.h"

namespace {

// Start menu controls.
constexpr int ID_LOAD = 1120, ID_SAVE = 1130, ID_EDIT = 1140, ID_RESET = 1150,
              ID_SECTIONS = 1170, ID_RESTORE = 1190;
// Log options controls: the five drop-down lists follow ID_LEVEL_LIST.
constexpr int ID_MODULES = 1210, ID_LEVEL_LIST = 1231, ID_PER_DEVICE = 1240, ID_APPLY = 1250;
// Question, string and floppy controls.
constexpr int ID_DEVICE = 2020, ID_MESSAGE = 2040, ID_ANSWERS = 2050, ID_STRING = 2110;
constexpr int ID_DEVTYPE = 2210, ID_PATH = 2220, ID_BROWSE = 2230, ID_MEDIA = 2240,
              ID_INSERTED = 2250, ID_CREATE = 2260;

// One row of the menu's list: the text shown and the parameter path opened for it. The path "*"
// names no parameter; edit_section opens the log options dialog for it.
struct section_t {
  const char* label;
  const char* path;
};
// Row order is display order, and the row number is stored as the item's data, so rows can be
// added or moved without touching edit_section.
const section_t START_SECTIONS[] = {{"Logfile", "log"},
                                    {"Log Options", "*"},
                                    {"CPU", "cpu"},
                                    {"CPUID", "cpuid"},
                                    {"Memory", "memory"},
                                    {"Clock & CMOS", "clock_cmos"},
                                    {"PCI", "pci"},
                                    {"Display & Interface", "display"},
                                    {"Keyboard & Mouse", "keyboard_mouse"},
                                    {"Disk & Boot", "menu.disk_win32"},
                                    {"Serial / Parallel / USB", "ports"},
                                    {"Network card", "network"},
                                    {"Sound Blaster 16", "sound.sb16"},
                                    {"Other", "misc"}};
const section_t RUNTIME_SECTIONS[] = {{"CD-ROM", "menu.runtime.cdrom"},
                                      {"USB", "menu.runtime.usb"},
                                      {"Misc", "menu.runtime.misc"},
                                      {"Log Options", "*"}};

// Indexed directly by action number in fill_lists, so the order must follow the ACT_ constants.
// The last entry is not an action: apply skips it.
const char* const ACTION_NAMES[] = {"ignore", "log", "ask user", "end simulation", "no change"};
constexpr int NO_CHANGE = 4;

const char* const MEDIA_NAMES[] = {"none", "1.2M", "1.44M", "2.88M", "720K",
                                   "360K", "160K", "180K",  "320K",  "auto"};
// Runs parallel to MEDIA_NAMES: entry 2 is "1.44M" with 2880 sectors, which at 512 bytes each is
// 1474560 bytes. The -1 of "none" and "auto" marks a type with no fixed size, for which no image
// can be created.
const int MEDIA_SECTORS[] = {-1, 2400, 2880, 5760, 1440, 720, 320, 360, 640, -1};
constexpr int MEDIA_COUNT = 10;
constexpr int MEDIA_AUTO = 9;

// Indexed by the devtype value less its minimum, so the order must follow that enumeration.
const char* const DEVTYPE_NAMES[] = {"none",        "5.25\" 360K", "5.25\" 1.2M", "3.5\" 720K",
                                     "3.5\" 1.44M", "3.5\" 2.88M"};

qz_param_enum_c* start_mode() { return sim_interface->lookup_param_enum("general.start_mode"); }

// With no host the result is -1, the same value the dialogs give for Quit or Cancel, so callers
// need no separate case.
int run_dialog(dialog_model_c& model, void* owner) {
  dialog_host_c* host = dialog_host();
  return host ? host->run(model, owner) : -1;
}

// With no host the answer is No, so a reset or an overwrite is not carried out unasked.
int message(void* owner, const char* text, const char* title, unsigned style) {
  dialog_host_c* host = dialog_host();
  return host ? host->message_box(owner, text, title, style) : DLG_IDNO;
}

void* frame_window() {
  dialog_host_c* host = dialog_host();
  return host ? host->frame_window() : nullptr;
}

// An empty label counts as missing, so a caption falls back to the parameter's name instead of
// staying blank.
const char* label_or_name(qz_param_c* p) {
  return p->get_label() && *p->get_label() ? p->get_label() : p->get_name();
}

}  // namespace

// Takes a position in the media list, not a type value. A position outside 0 to 9, such as -1 for
// no selection, gives -1 like a type without a size.
int floppy_media_sectors(int index) {
  return index >= 0 && index < MEDIA_COUNT ? MEDIA_SECTORS[index] : -1;
}

// ------------------------------------------------------------- start menu

qz_start_menu_c::qz_start_menu_c(bool rt) : runtime(rt) {
  template_id = 1100;
  caption = "Tamvu Start Menu";
  add(ID_LOAD, DLG_BUTTON, "L&oad");
  add(ID_SAVE, DLG_BUTTON, "&Save");
  add(ID_EDIT, DLG_BUTTON, "&Edit");
  add(ID_RESET, DLG_BUTTON, "Rese&t");
  add(ID_SECTIONS, DLG_LISTBOX);
  add(DLG_IDOK, DLG_BUTTON, "Sta&rt");
  add(ID_RESTORE, DLG_BUTTON, "Restore St&ate");
  add(DLG_IDCANCEL, DLG_BUTTON, "&Quit");
}

// Fills the list from the table that matches the mode. At run time loading, resetting and
// restoring are disabled, and the OK button becomes Continue.
void qz_start_menu_c::init() {
  // Edit stays disabled until command sees a selection change in the section list.
  enable(ID_EDIT, false);
  dlg_control_t* list = find(ID_SECTIONS);
  list->items.clear();
  if (runtime) {
    caption = "Tamvu Runtime Menu";
    enable(ID_LOAD, false);
    enable(ID_RESET, false);
    enable(ID_RESTORE, false);
    set_text(DLG_IDOK, "&Continue");
    for (const section_t& s : RUNTIME_SECTIONS) list->items.push_back({s.label, 0});
    focus_request = DLG_IDOK;
  } else {
    for (const section_t& s : START_SECTIONS) list->items.push_back({s.label, 0});
    // The focus decides what Enter does first: Load when the start mode asks for loading a
    // configuration, otherwise Start.
    focus_request = start_mode()->get() == QZ_LOAD_START ? ID_LOAD : DLG_IDOK;
  }
  for (size_t i = 0; i < list->items.size(); i++) list->items[i].data = int64_t(i);
}

// Maps the selected item back to its table row. The table must be chosen by the same runtime flag
// that init used, or the index would open another section.
void qz_start_menu_c::edit_section() {
  int64_t index = selected_data(ID_SECTIONS);
  const section_t* sections = runtime ? RUNTIME_SECTIONS : START_SECTIONS;
  size_t count = runtime ? std::size(RUNTIME_SECTIONS) : std::size(START_SECTIONS);
  // Covers the case of nothing selected as well as an index beyond the table.
  if (index < 0 || size_t(index) >= count) return;
  const char* path = sections[index].path;
  if (std::strcmp(path, "*") == 0) {
    qz_log_options_c log;
    run_dialog(log, window);
    return;
  }
  qz_param_c* p = sim_interface->lookup_param(path);
  // A missing parameter, one that is not a list and an empty list all end in the same warning,
  // since none has anything to edit. The type is tested before the cast to qz_list_c.
  if (!p || p->get_type() != PT_LIST || static_cast<qz_list_c*>(p)->get_size() < 1) {
    message(window, "Nothing to configure in this section", "Warning",
            DLG_MB_OK | DLG_MB_ICONWARNING);
    return;
  }
  param_list_dialog(window, path);
}

void qz_start_menu_c::command(int id, int code) {
  switch (id) {
    case DLG_IDOK:
      end(DLG_IDOK);
      break;
    case DLG_IDCANCEL:
      // Both steps matter: user_quit records that the user asked to leave, and the negative result
      // makes the run-time caller shut down.
      user_quit = 1;
      end(-1);
      break;
    case ID_LOAD:
    case ID_SAVE: {
      bool save = id == ID_SAVE;
      // A temporary parameter that only carries the file name between the file dialog and the read
      // or write below; it has no parent list.
      qz_param_filename_c file(nullptr, "rcfile",
                               save ? "Save Tamvu Config File" : "Load Tamvu Config File", "",
                               "tamvurc.qzrc", 512);
      file.set_extension("qzrc");
      if (save) file.set_options(STR_FILE_NAME | STR_SAVE_DIALOG);
      // Leaving the file dialog without a choice breaks out before the reset, so the current
      // options survive a cancelled Load.
      if (ask_filename_dialog(&file, window, nullptr) != 1) break;
      if (save) {
        sim_interface->write_config(file.getptr(), 1);
      } else {
        // The reset comes first so that options the file does not mention do not keep values from
        // earlier edits.
        sim_interface->reset_all_options();
        sim_interface->read_config(file.getptr());
      }
      break;
    }
    case ID_RESET:
      if (message(window, "Reset all options back to their factory defaults ?",
                  "Reset Configuration", DLG_MB_YESNO | DLG_MB_ICONWARNING) == DLG_IDYES)
        sim_interface->reset_all_options();
      break;
    case ID_SECTIONS:
      // A double click edits at once, while a single selection only enables Edit.
      if (code == DLG_SELCHANGE) enable(ID_EDIT, true);
      if (code == DLG_DBLCLK) edit_section();
      break;
    case ID_EDIT:
      edit_section();
      break;
    case ID_RESTORE: {
      char path[512];
      // Zero means a folder was chosen. The two restore parameters are set before the dialog ends
      // as if Start had been pressed, so the simulation starts with them in place.
      if (browse_for_folder("Restore Tamvu state from...", path) == 0) {
        sim_interface->lookup_param_bool("general.restore")->set(1);
        sim_interface->lookup_param_string("general.restore_path")->set(path);
        end(DLG_IDOK);
      }
      break;
    }
    default:
      break;
  }
}

// ------------------------------------------------------------ log options

qz_log_options_c::qz_log_options_c() {
  template_id = 1200;
  caption = "Log Options";
  add(ID_MODULES, DLG_LISTBOX);
  // The lists take consecutive ids from 1231, and command recovers them by range. ID_PER_DEVICE is
  // 1240, so more than nine levels would collide with it.
  for (int level = 0; level < N_LOGLEV; level++) add(ID_LEVEL_LIST + level, DLG_DROPDOWN);
  add(ID_PER_DEVICE, DLG_CHECKBOX, "Specify log options per device");
  add(DLG_IDOK, DLG_BUTTON, "OK");
  add(DLG_IDCANCEL, DLG_BUTTON, "Cancel");
  add(ID_APPLY, DLG_BUTTON, "Apply");
}

void qz_log_options_c::init() {
  dlg_control_t* modules = find(ID_MODULES);
  modules->items.clear();
  for (int i = 0; i < sim_interface->get_log_module_count(); i++) {
    const char* prefix = sim_interface->get_log_module_prefix(i);
    // The usable form is a bracket, five characters and a bracket, seven in all; shorter and blank
    // prefixes are left out. For example "[CPU0 ]" is listed as "CPU0 ". The item's data keeps the
    // module number, because sorting changes the positions.
    if (!prefix || std::strlen(prefix) < 7 || std::strcmp(prefix, "[     ]") == 0) continue;
    std::string inside = std::string(prefix).substr(1, 5);
    modules->items.push_back({inside, i});
  }
  // The list box sorts its entries.
  std::stable_sort(modules->items.begin(), modules->items.end(),
                   [](const dlg_item_t& a, const dlg_item_t& b) {
                     return std::lexicographical_compare(
                         a.text.begin(), a.text.end(), b.text.begin(), b.text.end(),
                         [](char x, char y) {
                           // The cast is needed because tolower is undefined for negative char
                           // values other than EOF.
                           return std::tolower(static_cast<unsigned char>(x)) <
                                  std::tolower(static_cast<unsigned char>(y));
                         });
                   });
  // Must be set before fill_lists, which reads per_device to decide whether the lists show one
  // module or a summary of all listed ones.
  per_device = changed = false;
  fill_lists();
  modules->enabled = false;
  enable(ID_APPLY, false);
}

// Rebuilds every level's choices and selects the present action. It discards selections not yet
// applied, which is why command locks the module controls while a change is pending.
void qz_log_options_c::fill_lists() {
  dlg_control_t* modules = find(ID_MODULES);
  int64_t module = selected_data(ID_MODULES);
  for (int level = 0; level < N_LOGLEV; level++) {
    dlg_control_t* list = find(ID_LEVEL_LIST + level);
    list->items.clear();
    // Levels up to LOGLEV_INFO offer ignore to report; the levels above it offer report to fatal,
    // so ignoring them cannot be chosen here.
    int lowest = level <= LOGLEV_INFO ? ACT_IGNORE : ACT_REPORT;
    int highest = level <= LOGLEV_INFO ? ACT_REPORT : ACT_FATAL;
    for (int a = lowest; a <= highest; a++) list->items.push_back({ACTION_NAMES[a], a});
    int current;
    if (per_device) {
      // With no module selected nothing is looked up, and -1 stands for no action.
      current = module >= 0 ? sim_interface->get_log_action(int(module), level) : -1;
    } else {
      list->items.push_back({ACTION_NAMES[NO_CHANGE], NO_CHANGE});
      // Here -1 means that no module has been read yet. The first module sets the value and the
      // first different one turns it into "no change": actions 1, 1, 0 stop at the third module
      // with NO_CHANGE.
      current = -1;
      for (const dlg_item_t& m : modules->items) {
        int a = sim_interface->get_log_action(int(m.data), level);
        if (current == -1) {
          current = a;
        } else if (a != current) {
          current = NO_CHANGE;
          break;
        }
      }
      // Reached when no module is listed; "no change" then keeps apply from altering anything.
      if (current == -1) current = NO_CHANGE;
    }
    select_data(ID_LEVEL_LIST + level, current);
  }
}

// Writes the lists' selections to the simulator, then unlocks the controls that command disabled
// at the first change.
void qz_log_options_c::apply() {
  for (int level = 0; level < N_LOGLEV; level++) {
    // A level whose action its list does not offer keeps it.
    int64_t action = selected_data(ID_LEVEL_LIST + level);
    // "No change" must be filtered out here, since 4 is a list marker and not an action the
    // simulator should receive.
    if (action < 0 || action == NO_CHANGE) continue;
    if (per_device) {
      int64_t module = selected_data(ID_MODULES);
      if (module >= 0) sim_interface->set_log_action(int(module), level, int(action));
    } else {
      // In the mode for all modules the default is set together with the action for module number
      // -1, which is used in place of a single module.
      sim_interface->set_default_log_action(level, int(action));
      sim_interface->set_log_action(-1, level, int(action));
    }
  }
  // The module list is enabled only in per-device mode; otherwise it has no part in the choice.
  if (per_device) enable(ID_MODULES, true);
  enable(ID_PER_DEVICE, true);
}

void qz_log_options_c::command(int id, int code) {
  if (id == ID_PER_DEVICE) {
    per_device = find(ID_PER_DEVICE)->checked;
    dlg_control_t* modules = find(ID_MODULES);
    modules->enabled = per_device;
    // Switching to per-device mode selects the first module so that fill_lists has one to show;
    // switching back clears the selection.
    modules->selection = per_device && !modules->items.empty() ? 0 : -1;
    fill_lists();
  } else if (id == ID_MODULES && code == DLG_SELCHANGE) {
    fill_lists();
  } else if (id >= ID_LEVEL_LIST && id < ID_LEVEL_LIST + N_LOGLEV && code == DLG_SELCHANGE) {
    // The first change locks the mode box and the module list until Apply. Moving to another
    // module would call fill_lists and overwrite the pending selections.
    if (!changed) {
      enable(ID_PER_DEVICE, false);
      if (per_device) enable(ID_MODULES, false);
      changed = true;
      enable(ID_APPLY, true);
    }
  } else if (id == ID_APPLY) {
    apply();
    enable(ID_APPLY, false);
    changed = false;
  } else if (id == DLG_IDOK) {
    // OK writes only pending changes. Cancel drops those, but whatever Apply has already written
    // stays.
    if (changed) apply();
    end(DLG_IDOK);
  } else if (id == DLG_IDCANCEL) {
    end(0);
  }
}

// ---------------------------------------------------------------- question

qz_question_c::qz_question_c(const ci_event_t& event) {
  template_id = 2000;
  // A level without a name, a null prefix and a null message all get substitute text, so init can
  // use them without further tests.
  const char* name = sim_interface->get_level_name(event.level);
  level = name ? name : "Event";
  prefix = event.prefix ? event.prefix : "";
  message = event.message ? event.message : "";
  add(ID_DEVICE, DLG_EDIT).read_only = true;
  add(ID_MESSAGE, DLG_EDIT).read_only = true;
  add(ID_ANSWERS, DLG_LISTBOX);
  add(DLG_IDOK, DLG_BUTTON, "OK");
  add(DLG_IDCANCEL, DLG_BUTTON, "Cancel");
}

void qz_question_c::init() {
  caption = level;
  set_text(ID_DEVICE, prefix);
  set_text(ID_MESSAGE, message);
  dlg_control_t* answers = find(ID_ANSWERS);
  // The data of each answer is the code that ends up in the event's retcode.
  answers->items = {{"Continue", ASK_CONTINUE},
                    {"Continue and don't ask again", ASK_ALWAYS_CONTINUE},
                    {"Kill simulation", ASK_DIE},
                    {"Abort (dump core)", ASK_DUMP_CORE}};
  // The selection is a row number while ASK_DIE is an answer code. "Kill simulation" is row 2, so
  // the codes and the rows must stay in step for it to be preselected.
  answers->selection = ASK_DIE;
  focus_request = ID_ANSWERS;
}

void qz_question_c::command(int id, int) {
  // Pressing OK with nothing selected counts as ASK_DIE, the same as Cancel.
  if (id == DLG_IDOK) end(int(selected_data(ID_ANSWERS, ASK_DIE)));
  if (id == DLG_IDCANCEL) end(ASK_DIE);
}

// ------------------------------------------------------------------ string

qz_string_dialog_c::qz_string_dialog_c(qz_param_string_c* p) : param(p) {
  template_id = 2100;
  add(ID_STRING, DLG_EDIT);
  add(DLG_IDOK, DLG_BUTTON, "OK");
  add(DLG_IDCANCEL, DLG_BUTTON, "Cancel");
}

void qz_string_dialog_c::init() {
  caption = label_or_name(param);
  dlg_control_t* edit = find(ID_STRING);
  edit->text = param->getptr();
  // The field accepts at least one character even for a maximum size of 0; the OK branch cuts the
  // text to the real size, so in that case an empty string is stored.
  edit->max_chars = std::max(param->get_maxsize(), 1);
  focus_request = ID_STRING;
}

void qz_string_dialog_c::command(int id, int) {
  if (id == DLG_IDOK) {
    std::string value = text(ID_STRING).substr(0, size_t(std::max(param->get_maxsize(), 0)));
    param->set(value.c_str());
    end(1);
  }
  if (id == DLG_IDCANCEL) end(-1);
}

// ------------------------------------------------------------------ floppy

qz_floppy_dialog_c::qz_floppy_dialog_c(qz_param_string_c* p) : path(p) {
  template_id = 2200;
  add(ID_DEVTYPE, DLG_EDIT).read_only = true;
  add(ID_PATH, DLG_EDIT).scrolling = true;
  add(ID_BROWSE, DLG_BUTTON, "Browse...");
  add(ID_MEDIA, DLG_DROPDOWN);
  add(ID_INSERTED, DLG_CHECKBOX, "Inserted");
  add(ID_CREATE, DLG_BUTTON, "Create Image");
  add(DLG_IDOK, DLG_BUTTON, "OK");
  add(DLG_IDCANCEL, DLG_BUTTON, "Cancel");
}

// Finds the drive's list from the path parameter: "floppy.0.path" means the first drive and
// anything else the second. Its status, devtype and type may be missing, so each is tested before
// use.
void qz_floppy_dialog_c::init() {
  const char* drive = path->get_path() == "floppy.0.path" ? "floppy.0" : "floppy.1";
  qz_param_c* list = sim_interface->lookup_param(drive);
  status = sim_interface->lookup_param_bool("status", list);
  devtype = sim_interface->lookup_param_enum("devtype", list);
  type = sim_interface->lookup_param_enum("type", list);
  caption = label_or_name(path);
  if (devtype) {
    // Enumerations need not start at 0, so the minimum is subtracted to get a table index; a value
    // beyond the table shows as empty text.
    int64_t d = devtype->get() - devtype->get_min();
    set_text(ID_DEVTYPE, d >= 0 && d < int64_t(std::size(DEVTYPE_NAMES)) ? DEVTYPE_NAMES[d] : "");
  }
  dlg_control_t* media = find(ID_MEDIA);
  media->items.clear();
  int64_t type_min = type ? type->get_min() : 0;
  // The data is the value for the type parameter, while the position still indexes the media
  // tables. With a minimum of 10, row 2 ("1.44M") would carry 12.
  for (int i = 0; i < MEDIA_COUNT; i++) media->items.push_back({MEDIA_NAMES[i], i + type_min});
  if (type) select_data(ID_MEDIA, type->get());
  find(ID_INSERTED)->checked = status && status->get();
  // "none" is the stored form of no disk and is shown as an empty field; the OK branch turns an
  // empty field back into it.
  if (!path->is_empty() && !path->equals("none")) set_text(ID_PATH, path->getptr());
  // Depends on the media selection made above, so it has to come after it.
  enable(ID_CREATE, sectors_of_selection() > 0);
}

int qz_floppy_dialog_c::sectors_of_selection() {
  return floppy_media_sectors(find(ID_MEDIA)->selection);
}

void qz_floppy_dialog_c::command(int id, int code) {
  switch (id) {
    case DLG_IDOK: {
      // The order mimics a disk change: the drive is marked empty, path and type are replaced, and
      // only then is it marked inserted again.
      if (status) status->set(0);
      std::string value = text(ID_PATH).substr(0, 259);
      // An unticked box wins over the typed path: "a.img" with Inserted off stores "none", and the
      // status stays 0.
      if (!find(ID_INSERTED)->checked || value.empty()) value = "none";
      path->set(value.c_str());
      if (type && find(ID_MEDIA)->selection >= 0) type->set(selected_data(ID_MEDIA));
      if (status && value != "none") status->set(1);
      end(1);
      break;
    }
    case DLG_IDCANCEL:
      end(-1);
      break;
    case ID_BROWSE: {
      char name[512];
      // The buffer carries the field's present text into the file dialog and the chosen name back
      // out of it.
      std::snprintf(name, sizeof name, "%s", text(ID_PATH).c_str());
      if (ask_filename_dialog(path, window, name) == 1) {
        set_text(ID_PATH, name);
        find(ID_INSERTED)->checked = true;
        // A browsed image gets the type "auto". That type has no fixed size, so Create Image is
        // disabled with it.
        find(ID_MEDIA)->selection = MEDIA_AUTO;
        enable(ID_CREATE, false);
      }
      break;
    }
    case ID_MEDIA:
      // For example "1.44M" enables the button, while "none" and "auto" disable it.
      if (code == DLG_SELCHANGE) enable(ID_CREATE, sectors_of_selection() > 0);
      break;
    case ID_CREATE: {
      std::string file = text(ID_PATH);
#ifdef _WIN32
      // Converts to the platform's separator before the name is used for the file and shown in the
      // message.
      std::replace(file.begin(), file.end(), '/', '\\');
#endif
      int media = find(ID_MEDIA)->selection;
      if (create_disk_image_checked(sectors_of_selection(), file.c_str(), window)) {
        char done[600];
        std::snprintf(done, sizeof done, "Created a %s disk image called %s",
                      media >= 0 && media < MEDIA_COUNT ? MEDIA_NAMES[media] : "",
                      file.c_str());
        message(window, done, "Image created", DLG_MB_OK);
      }
      break;
    }
    default:
      break;
  }
}

// -------------------------------------------------------------- utilities

int create_disk_image_checked(int64_t sectors, const char* path, void* owner) {
  // Returns 1 only when the image was made. The size and the name are checked first, so neither
  // error reaches make_disk_image.
  if (sectors <= 0) {
    message(owner, "The disk size is invalid.", "Invalid size", DLG_MB_OK | DLG_MB_ICONERROR);
    return 0;
  }
  if (!path || !*path) {
    message(owner, "You must type a file name for the new disk image.", "Bad filename",
            DLG_MB_OK);
    return 0;
  }
  int rc = sim_interface->make_disk_image(path, uint64_t(sectors), 0);
  // The first attempt passes 0 to refuse overwriting, and -1 is taken to mean that the file
  // exists. Only after a Yes is the call repeated with 1; other negative results go straight to
  // the failure message.
  if (rc == -1) {
    if (message(owner, "File exists.  Do you want to overwrite it?", "File exists",
                DLG_MB_YESNO) != DLG_IDYES)
      return 0;
    rc = sim_interface->make_disk_image(path, uint64_t(sectors), 1);
  }
  // Every failure, a failed write as well as a refused creation, is one.
  if (rc < 0) {
    message(owner,
            "I could not create the disk image. Check for permission problems or available disk "
            "space.",
            "Failed", DLG_MB_OK | DLG_MB_ICONERROR);
    return 0;
  }
  return 1;
}

// Returns 0 with the folder in path, which must have room for 512 bytes, or -1. A cancelled dialog
// leaves path as it was, while an empty choice sets it to an empty string.
int browse_for_folder(const char* title, char* path) {
  dialog_host_c* host = dialog_host();
  if (!host) return -1;
  char chosen[512] = "";
  if (!host->browse_folder(host->frame_window(), title, chosen)) return -1;
  // Limits the folder to 259 characters; a longer one is cut, not refused.
  chosen[259] = 0;
  path[0] = 0;
  if (!chosen[0]) return -1;
  std::snprintf(path, 512, "%s", chosen);
  return 0;
}

// ------------------------------------------------------------ entry points

ci_event_t* win32_notify(void*, ci_event_t* event) {
  // The failure value is set first, so a null parameter, a list request without a CD-ROM and an
  // unknown event type all return -1 without code of their own.
  event->retcode = -1;
  switch (event->type) {
    case CI_EVT_ASK_PARAM: {
      qz_param_c* param = event->param;
      if (!param) break;
      switch (param->get_type()) {
        case PT_STRING: {
          auto* s = static_cast<qz_param_string_c*>(param);
          uint32_t options = s->get_options();
          // The tests run from general to special: a string that is no file name gets the text
          // dialog, then come folders. A file name inside a parent list is treated as a floppy
          // path, and one without a parent gets the plain file dialog.
          if (!(options & STR_FILE_NAME)) {
            qz_string_dialog_c dialog(s);
            event->retcode = run_dialog(dialog, frame_window());
          } else if (options & STR_FOLDER_DIALOG) {
            char folder[512];
            s->get(folder, sizeof folder);
            event->retcode = browse_for_folder(label_or_name(s), folder);
            // Stored only on 0, because browse_for_folder may have emptied the buffer when it
            // fails.
            if (event->retcode == 0) s->set(folder);
          } else if (s->get_parent()) {
            qz_floppy_dialog_c dialog(s);
            event->retcode = run_dialog(dialog, frame_window());
          } else {
            event->retcode = ask_filename_dialog(s, frame_window(), nullptr);
          }
          break;
        }
        case PT_LIST:
          // The header bar asks for a list only while a CD-ROM exists.
          if (qz_list_c* cdrom = sim_interface->get_first_cdrom())
            event->retcode = param_list_dialog(frame_window(), cdrom->get_path().c_str());
          break;
        case PT_BOOL: {
          auto* b = static_cast<qz_param_bool_c*>(param);
          unsigned style = DLG_MB_YESNO | DLG_MB_SETFOREGROUND;
          // Makes No the default button when the value is already false, so that pressing Enter
          // keeps the current setting.
          if (b->get() == 0) style |= DLG_MB_DEFBUTTON2;
          int answer = message(frame_window(), b->get_description() ? b->get_description() : "",
                               label_or_name(b), style);
          // Anything but Yes stores false, including the No that message returns without a host.
          b->set(answer == DLG_IDYES);
          event->retcode = 0;
          break;
        }
        default:
          // Other parameter types are reported as handled without asking anything.
          event->retcode = 0;
          break;
      }
      break;
    }
    case CI_EVT_TICK:
      // A tick needs no work here, but it must not return the -1 set at the top.
      event->retcode = 0;
      break;
    case CI_EVT_LOG_ASK: {
      qz_question_c dialog(*event);
      // The result is one of the ASK_ codes, or -1 when there is no host to show the question.
      event->retcode = run_dialog(dialog, frame_window());
      break;
    }
    default:
      break;
  }
  return event;
}

// Mode 0 runs the whole start-up, mode 1 the run-time menu, and other modes do nothing. The result
// is -1 only when the user quits from the run-time menu.
int win32_config_interface(void*, int mode) {
  dialog_host_c* host = dialog_host();
  switch (mode) {
    case 0: {
      // Installed before either path can start the simulation, so that questions raised while it
      // runs find their handler.
      sim_interface->set_notify_callback(win32_notify, nullptr);
      if (start_mode()->get() == QZ_QUICK_START) {
        sim_interface->start_simulation(qz_argc, qz_argv);
        sim_interface->quit(1);
      }
      qz_start_menu_c menu(false);
      // Start and Restore State both end with DLG_IDOK and start the simulation; every other
      // result goes directly to quit.
      if (run_dialog(menu, host ? host->active_window() : nullptr) == DLG_IDOK)
        sim_interface->start_simulation(qz_argc, qz_argv);
      sim_interface->quit(1);
      return 0;
    }
    case 1: {
      qz_start_menu_c menu(true);
      // Continue ends with DLG_IDOK, which is not negative, so the simulation resumes. Quit and a
      // missing host both give -1 and lead to the shutdown.
      if (run_dialog(menu, frame_window()) < 0) {
        user_quit = 1;
        qz_shutdown();
        sim_interface->quit(1);
        return -1;
      }
      return 0;
    }
    default:
      return 0;
  }
}
