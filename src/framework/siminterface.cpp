/*
 * Implements the simulator's central interface: finding parameters by path, setting log actions,
 * exchanging events with a configuration interface, making disk images, keeping user options, and
 * saving and restoring machine state. qz_create_sim() has to run first, because methods here rely
 * on the globals it makes, such as sim_log and param_root. Settings are looked up in the option
 * tree at the moment of use. Questions and ticks go out through one notify callback, and answers
 * come back in the event's retcode. Saving puts configuration, log actions and state tree into one
 * directory; restoring takes them back through separate calls.
 */
#include "framework/siminterface.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "framework/config.h"
#include "framework/devices.h"
#include "framework/options.h"
#include "framework/saved_state.h"
#include "framework/startup.h"
#include "host/host.h"
#include "ui/gui.h"

qz_simulator_interface_c* sim_interface = nullptr;
logfunctions* sim_log = nullptr;

// Each object is made only if it is still missing, so a repeated call changes nothing.
void qz_create_sim() {
  if (!sim_log) {
    sim_log = new logfunctions();
    sim_log->set_prefix("CTRL");
  }
  if (!sim_interface) sim_interface = new qz_real_sim_c();
  if (!param_root) {
    param_root = new qz_list_c(nullptr, "tamvu", "list of top level tamvu parameters", 30);
  }
}

qz_real_sim_c::qz_real_sim_c() = default;

qz_real_sim_c::~qz_real_sim_c() {
  while (user_options) {
    user_option_t* next = user_options->next;
    delete user_options;
    user_options = next;
  }
}

void qz_real_sim_c::reset_all_options() { qz_reset_option_tree(); }

// ------------------------------------------------------------------ lookups

qz_param_c* qz_real_sim_c::lookup_param(const char* path, qz_param_c* base) {
  // A null base means the whole tree, and "." names the base itself; other paths are resolved by
  // find_param from there.
  if (!base) base = param_root;
  if (!base) return nullptr;
  if (std::strcmp(path, ".") == 0) return base;
  return find_param(path, path, base);
}

namespace {
// The type tag is tested before the static_cast, so a parameter of another type gives the same
// null as a missing one and is not viewed as the wrong class.
template <typename T>
T* lookup_typed(qz_param_c* p, bool (*accept)(int type)) {
  return p && accept(p->get_type()) ? static_cast<T*>(p) : nullptr;
}
}  // namespace

qz_param_num_c* qz_real_sim_c::lookup_param_num(const char* path, qz_param_c* base) {
  return lookup_typed<qz_param_num_c>(lookup_param(path, base), [](int t) {
    return t == PT_NUM || t == PT_BOOL || t == PT_ENUM;
  });
}

qz_param_string_c* qz_real_sim_c::lookup_param_string(const char* path, qz_param_c* base) {
  return lookup_typed<qz_param_string_c>(lookup_param(path, base),
                                         [](int t) { return t == PT_STRING; });
}

qz_param_bool_c* qz_real_sim_c::lookup_param_bool(const char* path, qz_param_c* base) {
  return lookup_typed<qz_param_bool_c>(lookup_param(path, base),
                                       [](int t) { return t == PT_BOOL; });
}

qz_param_enum_c* qz_real_sim_c::lookup_param_enum(const char* path, qz_param_c* base) {
  return lookup_typed<qz_param_enum_c>(lookup_param(path, base),
                                       [](int t) { return t == PT_ENUM; });
}

// -------------------------------------------------------------- log settings

int qz_real_sim_c::get_log_module_count() { return log_output->get_logger_count(); }

const char* qz_real_sim_c::get_log_module_prefix(int n) {
  logfunctions* l = log_output->get_logger(n);
  return l ? l->get_prefix() : nullptr;
}

int qz_real_sim_c::get_log_action(int n, int level) {
  logfunctions* l = log_output->get_logger(n);
  if (!l || level < 0 || level >= N_LOGLEV) return -1;
  return l->get_action(level);
}

void qz_real_sim_c::set_log_action(int n, int level, int action) {
  if (level < 0 || level >= N_LOGLEV) return;
  // A negative n sets the action for every registered logger; below, an n without a logger is
  // ignored.
  if (n < 0) {
    for (int i = 0; i < log_output->get_logger_count(); i++)
      log_output->get_logger(i)->set_action(level, action);
    return;
  }
  if (logfunctions* l = log_output->get_logger(n)) l->set_action(level, action);
}

int qz_real_sim_c::get_default_log_action(int level) {
  return level >= 0 && level < N_LOGLEV ? default_log_actions[level] : -1;
}

void qz_real_sim_c::set_default_log_action(int level, int action) {
  if (level >= 0 && level < N_LOGLEV) default_log_actions[level] = action;
}

const char* qz_real_sim_c::get_action_name(int action) {
  // Indexed by action number. save_machine_state writes these words and restore_log_actions
  // compares with them, so a changed word would no longer match states already saved.
  static const char* const names[N_ACT] = {"ignore", "report", "ask", "fatal"};
  return action >= 0 && action < N_ACT ? names[action] : nullptr;
}

const char* qz_real_sim_c::get_level_name(int level) {
  // The saved log settings use these words, and restore_log_actions has its own copy with "="
  // added; the two lists have to agree.
  static const char* const names[N_LOGLEV] = {"DEBUG", "INFO", "ERROR", "PANIC", "PASS"};
  return level >= 0 && level < N_LOGLEV ? names[level] : "?";
}

// ---------------------------------------------------------------------- quit

void qz_real_sim_c::quit(int code) {
  exit_code = code;
  if (log_output) log_output->close_log();
  // With a quit point set, the exception unwinds the stack and carries the code to its catcher;
  // otherwise the process ends below. Either way quit() does not return.
  if (quit_point) throw qz_quit_request{code};
  if (code == 0) sim_log->panic("Quit simulation command");
  std::exit(exit_code);
}

// ------------------------------------------------------ configuration files

namespace {
// Copies a string option into a caller's buffer, always terminated.
int copy_option(const char* path, char* buf, int len) {
  // -1 means that the option is missing or the buffer has no room even for the terminator; buf is
  // then untouched.
  qz_param_string_c* p = sim_interface->lookup_param_string(path);
  if (!p || len <= 0) return -1;
  p->get(buf, len);
  return 0;
}
}  // namespace

int qz_real_sim_c::get_default_config_path(char* buf, int len) {
  std::unique_ptr<char[]> name(find_config_file());
  if (!name || len <= 0) return -1;
  std::strncpy(buf, name.get(), size_t(len - 1));
  // strncpy writes no terminator when the name fills the space: with len 5 and a name of eight
  // characters it copies four, and this line ends the string.
  buf[len - 1] = 0;
  return 0;
}

int qz_real_sim_c::read_config(const char* path) { return read_config_file(path); }

int qz_real_sim_c::write_config(const char* path, int overwrite) {
  return write_config_file(path, overwrite);
}

int qz_real_sim_c::get_log_file(char* buf, int len) { return copy_option("log.filename", buf, len); }
int qz_real_sim_c::get_log_prefix(char* buf, int len) { return copy_option("log.prefix", buf, len); }
int qz_real_sim_c::get_debugger_log_file(char* buf, int len) {
  return copy_option("log.debugger_filename", buf, len);
}

int qz_real_sim_c::set_log_file(const char* path) {
  lookup_param_string("log.filename")->set(path);
  return 0;
}
int qz_real_sim_c::set_log_prefix(const char* prefix) {
  lookup_param_string("log.prefix")->set(prefix);
  return 0;
}
int qz_real_sim_c::set_debugger_log_file(const char* path) {
  lookup_param_string("log.debugger_filename")->set(path);
  return 0;
}

// -------------------------------------------------------------- ATA devices

int qz_real_sim_c::get_cdrom_options(int n, qz_list_c** out, int* where) {
  char path[32];
  // Counts n down over the type 1 devices, channel by channel and master before slave. With such
  // devices at ata.0.slave and ata.1.master, n = 1 passes the first, making n 0, and answers the
  // second with *where = 1 * 2 + 0 = 2. The channel's enabled and the device's present options are
  // not looked at, unlike in first_ata_device.
  for (int channel = 0; channel < 4; channel++) {
    for (int slave = 0; slave < 2; slave++) {
      std::snprintf(path, sizeof(path), "ata.%d.%s", channel, slave ? "slave" : "master");
      qz_param_c* dev = lookup_param(path);
      if (!dev || dev->get_type() != PT_LIST) continue;
      qz_param_enum_c* type = lookup_param_enum("type", dev);
      if (!type || type->get() != 1) continue;
      if (n-- > 0) continue;
      *out = static_cast<qz_list_c*>(dev);
      if (where) *where = channel * 2 + slave;
      return 1;
    }
  }
  return 0;
}

// Searches channels in order, master before slave, for the first device that is present on an
// enabled channel and whose type equals wanted. A missing option counts as a mismatch, and null
// means that no device fits.
qz_list_c* qz_real_sim_c::first_ata_device(int wanted) {
  char path[48];
  for (int channel = 0; channel < 4; channel++) {
    std::snprintf(path, sizeof(path), "ata.%d.resources.enabled", channel);
    qz_param_bool_c* enabled = lookup_param_bool(path);
    if (!enabled || !enabled->get()) continue;
    for (int slave = 0; slave < 2; slave++) {
      const char* dev = slave ? "slave" : "master";
      std::snprintf(path, sizeof(path), "ata.%d.%s.present", channel, dev);
      qz_param_bool_c* present = lookup_param_bool(path);
      if (!present || !present->get()) continue;
      std::snprintf(path, sizeof(path), "ata.%d.%s.type", channel, dev);
      qz_param_enum_c* type = lookup_param_enum(path);
      if (!type || type->get() != wanted) continue;
      std::snprintf(path, sizeof(path), "ata.%d.%s", channel, dev);
      return static_cast<qz_list_c*>(lookup_param(path));
    }
  }
  return nullptr;
}

qz_list_c* qz_real_sim_c::get_first_cdrom() { return first_ata_device(1); }
qz_list_c* qz_real_sim_c::get_first_hard_disk() { return first_ata_device(0); }

// ------------------------------------------------- configuration interface

void qz_real_sim_c::set_notify_callback(ci_notify_callback_t cb, void* data) {
  notify_callback = cb;
  notify_data = data;
}

void qz_real_sim_c::get_notify_callback(ci_notify_callback_t* cb, void** data) {
  *cb = notify_callback;
  *data = notify_data;
}

ci_event_t* qz_real_sim_c::send_event(ci_event_t* event) {
  // Null also stands for no interface at all. Callers that want an answer therefore put a default
  // into retcode first; it survives when nobody handles the event.
  if (!notify_callback) return nullptr;
  return notify_callback(notify_data, event);
}

int qz_real_sim_c::ask_about_log_line(const char* prefix, int level, const char* message) {
  // The event lives on the stack and only borrows prefix and message, so a handler must not keep
  // it after returning.
  ci_event_t event{};
  event.type = CI_EVT_LOG_ASK;
  event.retcode = ASK_NO_ANSWER;
  event.level = uint8_t(level);
  event.prefix = prefix;
  event.message = message;
  send_event(&event);
  return event.retcode;
}

// Without a configuration interface nobody answers a question: it counts as
// cancelled.
int qz_real_sim_c::ask_param(qz_param_c* param) {
  ci_event_t event{};
  event.type = CI_EVT_ASK_PARAM;
  event.retcode = -1;
  event.param = param;
  send_event(&event);
  return event.retcode;
}

int qz_real_sim_c::ask_param(const char* path) { return ask_param(lookup_param(path)); }

int qz_real_sim_c::ask_filename(char* buf, int len, const char* prompt, const char* initial,
                                int flags) {
  // The temporary has no parent, so it stays outside the option tree and is gone on return. Its
  // size is len, matching the caller's buffer, and buf is written only when the answer is not
  // negative.
  qz_param_string_c temp(nullptr, "filename", prompt, "", initial, len);
  temp.set_options(uint32_t(flags) | STR_FILE_NAME);
  int rc = ask_param(&temp);
  if (rc >= 0 && len > 0) temp.get(buf, len);
  return rc;
}

int qz_real_sim_c::query_yes_no(const char* title, const char* question, bool dflt) {
  qz_param_bool_c temp(nullptr, "yes_no", title, question, dflt);
  std::string format = std::string(title) + "\n\n" + question + " [%s] ";
  temp.set_ask_format(format.c_str());
  int rc = ask_param(&temp);
  return rc >= 0 ? int(temp.get()) : rc;
}

void qz_real_sim_c::periodic_tick() {
  static int tick_count = 0;
  ci_event_t event{};
  event.type = CI_EVT_TICK;
  event.retcode = 0;  // no interface: go on
  send_event(&event);
  // A negative retcode is the interface's request to end; qz_shutdown() has to come first because
  // quit() does not return.
  if (event.retcode < 0) {
    qz_shutdown();
    quit(0);
  }
  // The counter is static and runs on between calls: the 50th call refreshes and starts again from
  // 0.
  if (++tick_count == 50) {
    refresh_config_interface();
    tick_count = 0;
  }
}

void qz_real_sim_c::refresh_config_interface() {
  if (!refresh_flag) return;
  // Allocated on the heap because ownership can pass: a callback that answers non-null has to
  // dispose of the event. Null, which also comes when no callback is set, leaves it to be deleted
  // here.
  ci_event_t* event = new ci_event_t{};
  event->type = CI_EVT_REFRESH;
  if (!send_event(event)) delete event;
}

void qz_real_sim_c::register_config_interface(const char* name, ci_callback_t cb, void* data) {
  ci_name = name ? name : "";
  ci_callback = cb;
  ci_data = data;
}

int qz_real_sim_c::run_config_interface(const char*, int mode) {
  qz_param_enum_c* choice = lookup_param_enum("general.config_interface");
  const char* name = choice ? choice->get_selected() : "";
  if (!ci_callback) {
    sim_log->panic("no configuration interface was loaded");
    return -1;
  }
  // There is one registration slot, so the interface chosen in the options has to be the
  // registered one; ci_name is a std::string, and the comparison is by content.
  if (ci_name != name) {
    sim_log->panic(
        "siminterface does not support loading one configuration interface and then calling "
        "another");
    return -1;
  }
  // For other interfaces the flag stays false, and refresh_config_interface returns without
  // sending anything.
  refresh_flag = std::strcmp(name, "wx") == 0;
  switch_display_mode(DISP_MODE_CONFIG);
  int result = ci_callback(ci_data, mode);
  switch_display_mode(DISP_MODE_SIM);
  return result;
}

int qz_real_sim_c::start_simulation(int, char**) { return qz_start_simulation(); }

// ------------------------------------------------------------------ display

void qz_real_sim_c::switch_display_mode(int mode) {
  if (current_gui) current_gui->set_screen_mode(mode);
}

void qz_real_sim_c::refresh_display() {
  // Without a display adapter there is no screen to bring up to date.
  if (device_hub.dev_vga != &device_hub.vga_stub) device_hub.dev_vga->trigger_timer(device_hub.dev_vga);
}

void qz_real_sim_c::poll_display_events() {
  if (current_gui) current_gui->poll_events();
}

// ------------------------------------------------------------- disk images

int qz_real_sim_c::make_disk_image(const char* path, uint64_t sectors, int overwrite) {
  // Answers 0 on success, -1 when the file exists and may not be replaced, -2 when it cannot be
  // created and -3 when sizing or closing it fails.
  if (!overwrite) {
    if (std::FILE* f = std::fopen(path, "rb")) {
      std::fclose(f);
      return -1;
    }
  }
  std::FILE* f = std::fopen(path, "wb");
  if (!f) return -2;
  // Step by at most 0x3FFFFF sectors so that each seek stays below 2 GB.
  uint64_t left = sectors;
  bool ok = true;
  while (left > 0 && ok) {
    // 0x3FFFFF sectors are 2,147,483,136 bytes, 512 short of 2 GB.
    uint64_t step = left > 0x3FFFFF ? 0x3FFFFF : left;
    ok = host::seek64(f, int64_t(step * 512), SEEK_CUR) == 0;
    left -= step;
  }
  // Seeking writes nothing, so one zero byte at the last position fixes the size: for 2 sectors
  // the position goes to 1024, back to 1023, and the byte makes the file 1024 long.
  ok = ok && host::seek64(f, -1, SEEK_CUR) == 0 && std::fputc(0, f) != EOF;
  // fclose stands first so that the file is closed even when ok is already false.
  ok = (std::fclose(f) == 0) && ok;
  return ok ? 0 : -3;
}

// ------------------------------------------------------------- user options

int qz_real_sim_c::register_user_option(const char* keyword, user_option_parser_t parser,
                                        user_option_saver_t saver) {
  // tail points at the link to be filled, so an empty list needs no special case. A known keyword
  // answers 0 and changes nothing; new ones go to the end, so options are saved in order of
  // registration.
  user_option_t** tail = &user_options;
  for (; *tail; tail = &(*tail)->next)
    if (std::strcmp((*tail)->keyword, keyword) == 0) return 0;
  *tail = new user_option_t{keyword, parser, saver, nullptr};
  return 1;
}

int qz_real_sim_c::unregister_user_option(const char* keyword) {
  // Walking the links rather than the nodes lets the first entry be unlinked in the same way as
  // later ones.
  for (user_option_t** link = &user_options; *link; link = &(*link)->next) {
    if (std::strcmp((*link)->keyword, keyword) == 0) {
      user_option_t* gone = *link;
      *link = gone->next;
      delete gone;
      return 1;
    }
  }
  return 0;
}

int qz_real_sim_c::is_user_option(const char* keyword) {
  for (user_option_t* o = user_options; o; o = o->next)
    if (std::strcmp(o->keyword, keyword) == 0) return 1;
  return 0;
}

// params[0] is the keyword, so the array needs at least one entry. -1 means an unknown keyword or
// one without a parser; otherwise the parser's own result is returned.
int qz_real_sim_c::parse_user_option(const char* context, int num_params, char* params[]) {
  for (user_option_t* o = user_options; o; o = o->next)
    if (std::strcmp(o->keyword, params[0]) == 0)
      return o->parser ? o->parser(context, num_params, params) : -1;
  return -1;
}

int qz_real_sim_c::save_user_options(std::FILE* fp) {
  for (user_option_t* o = user_options; o; o = o->next)
    if (o->saver) o->saver(fp);
  return 0;
}

// -------------------------------------------------------------- saved state

void qz_real_sim_c::init_state_root() {
  // An existing root is emptied and reused, so a repeated call makes no second one.
  if (qz_list_c* root = get_state_root()) {
    root->clear();
    return;
  }
  new qz_list_c(param_root, "tamvu", "subtree for save/restore", 284);
}

qz_list_c* qz_real_sim_c::get_state_root() {
  qz_param_c* p = lookup_param("tamvu", param_root);
  return p && p->get_type() == PT_LIST ? static_cast<qz_list_c*>(p) : nullptr;
}

// Writes config, logopts and then one file per child of the state root, and answers 0 at the first
// failure. Files written until then stay in the directory.
int qz_real_sim_c::save_machine_state(const char* dir) {
  std::string d = dir;
  auto failed = [](const std::string& file) {
    sim_log->error("cannot save the machine state: '%s' cannot be written", file.c_str());
    return 0;
  };
  if (write_config((d + "/config").c_str(), 1) < 0) return failed(d + "/config");
  std::FILE* fp = std::fopen((d + "/logopts").c_str(), "w");
  if (!fp) return failed(d + "/logopts");
  for (int i = 0; i < get_log_module_count(); i++) {
    // The prefix without its brackets and padding.
    std::string name = get_log_module_prefix(i);
    // Takes "[CTRL ]" to "CTRL ", and the loop below makes it "CTRL"; restore_log_actions rebuilds
    // the padded form.
    name = name.size() >= 2 ? name.substr(1, name.size() - 2) : "";
    while (!name.empty() && name.back() == ' ') name.pop_back();
    if (name.empty()) continue;
    std::fprintf(fp, "%s: ", name.c_str());
    for (int level = 0; level < get_level_count(); level++)
      std::fprintf(fp, "%s%s=%s", level ? ", " : "", get_level_name(level),
                   get_action_name(get_log_action(i, level)));
    std::fputc('\n', fp);
  }
  std::fclose(fp);
  qz_list_c* root = get_state_root();
  // One record serves all files of the save, so blocks from different files do not share a name
  // either.
  state_save_t save;
  for (int i = 0; root && i < root->get_size(); i++) {
    qz_param_c* sub = root->get(i);
    std::string file = d + "/" + sub->get_name();
    // Line ends are LF on every host, so a state moves between them as it is.
    fp = std::fopen(file.c_str(), "wb");
    if (!fp) return failed(file);
    write_state_node(fp, sub, dir, 0, &save);
    // ferror has to be asked before fclose ends the stream. It gathers the failures of the text
    // writes, which write_state_node does not test one by one.
    bool ok = !std::ferror(fp) && save.blocks_written;
    if (std::fclose(fp) != 0 || !ok) return failed(file);
  }
  return 1;
}

namespace {
std::string restore_dir() {
  return sim_interface->lookup_param_string("general.restore_path")->getptr();
}

std::string trimmed(const std::string& s) {
  size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return "";
  return s.substr(a, s.find_last_not_of(" \t\r\n") - a + 1);
}
}  // namespace

int qz_real_sim_c::restore_config_file() {
  return read_config((restore_dir() + "/config").c_str()) >= 0;
}

int qz_real_sim_c::restore_log_actions() {
  std::FILE* fp = std::fopen((restore_dir() + "/logopts").c_str(), "r");
  if (!fp) return 0;
  static const char* const levels[N_LOGLEV] = {"DEBUG=", "INFO=", "ERROR=", "PANIC=", "PASS="};
  int level = 0, action = 0;
  char buf[512];
  while (std::fgets(buf, sizeof(buf), fp)) {
    std::string line = buf;
    while (!line.empty() && (static_cast<unsigned char>(line.back()) < 0x20 ||
                             static_cast<unsigned char>(line.back()) >= 0x80))
      line.pop_back();
    size_t colon = line.find(':');
    if (line.empty() || colon == std::string::npos) continue;
    std::string module = trimmed(line.substr(0, colon));
    char prefix[16];
    // Rebuilds the form in which the prefixes are compared, a name padded to five between
    // brackets: "CTRL" becomes "[CTRL ]".
    std::snprintf(prefix, sizeof(prefix), "[%-5s]", module.c_str());
    int target = -1;
    for (int i = 0; i < get_log_module_count(); i++)
      if (std::strcmp(get_log_module_prefix(i), prefix) == 0) target = i;
    if (target < 0) continue;
    std::stringstream rest(line.substr(colon + 1));
    std::string token;
    while (std::getline(rest, token, ',')) {
      token = trimmed(token);
      std::string word;
      bool known = false;
      for (int l = 0; l < N_LOGLEV; l++) {
        // "INFO=report" matches at l = 1, which gives level 1 and the word "report".
        if (token.compare(0, std::strlen(levels[l]), levels[l]) == 0) {
          level = l;
          word = token.substr(std::strlen(levels[l]));
          known = true;
        }
      }
      if (!known) word = token.size() > 6 ? token.substr(6) : "";
      for (int a = 0; a < N_ACT; a++)
        if (word == get_action_name(a)) action = a;
      set_log_action(target, level, action);
    }
  }
  std::fclose(fp);
  return 1;
}

int qz_real_sim_c::restore_machine_state() {
  // Every file is read and checked before any value is set, so a state that
  // is refused leaves the machine as it was reset.
  qz_list_c* root = get_state_root();
  if (!root) return 0;
  std::string dir = restore_dir();
  qz_state_reader_c reader;
  // File names come from the tree, not from the directory: other files there are not looked at,
  // and a child without its file fails the whole restore.
  for (int i = 0; i < root->get_size(); i++)
    if (!reader.read_file(root, dir.c_str(), root->get(i)->get_name())) return 0;
  reader.apply();
  return 1;
}

// Restores a single child of base from its own file, with the same full check before a value is
// set; a refused file answers 0.
int qz_real_sim_c::restore_state_file(qz_list_c* base, const char* dir, const char* name) {
  qz_state_reader_c reader;
  if (!reader.read_file(base, dir, name)) return 0;
  reader.apply();
  return 1;
}
