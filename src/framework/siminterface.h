// The simulator interface: the one object through which the configuration
// interfaces and the rest of the system reach the parameter tree, the log
// settings, configuration files, the user, the display mode, saved state and
// the quit path.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "framework/logging.h"
#include "framework/param.h"

// Values for ci_event_t::type. CI_EVT_ASK_PARAM comes with param filled in, and CI_EVT_LOG_ASK
// with level, so a receiver has to look at the type before it reads those fields.
enum {
  CI_EVT_ASK_PARAM = 2002,
  CI_EVT_TICK = 2003,
  CI_EVT_LOG_ASK = 2004,
  CI_EVT_REFRESH = 2014
};

// Arguments for switch_display_mode(). qz_shutdown passes DISP_MODE_CONFIG before it releases
// guest memory and closes the devices.
enum { DISP_MODE_CONFIG = 100, DISP_MODE_SIM = 101 };

// A request from the simulator interface to the configuration interface.
struct ci_event_t {
  uint32_t type;
  int32_t retcode;
  qz_param_c* param;  // CI_EVT_ASK_PARAM
  uint8_t level;      // CI_EVT_LOG_ASK
  const char* prefix;
  const char* message;
};

typedef ci_event_t* (*ci_notify_callback_t)(void* data, ci_event_t* event);
typedef int (*ci_callback_t)(void* data, int mode);
// Neither this parser nor the saver below takes a user data pointer, so a module that needs its
// own state here has to reach it through a global or static object.
typedef int (*user_option_parser_t)(const char* context, int num_params, char* params[]);
typedef int (*user_option_saver_t)(std::FILE* fp);
class qz_simulator_interface_c;
typedef int (*thread_check_t)(qz_simulator_interface_c* sim);

// A configuration keyword that a module adds to the configuration language.
struct user_option_t {
  const char* keyword;
  user_option_parser_t parser;
  user_option_saver_t saver;
  // Links the entries into a singly linked list whose head is user_options in qz_real_sim_c; a
  // null pointer ends it.
  user_option_t* next;
};

// Where quit() returns to: qz_run holds one while it runs. quit() unwinds
// the stack to it with a qz_quit_request, so destructors run on the way; no
// code but qz_run catches it (never use catch (...) in device code).
struct qz_quit_point_t {};
// Thrown to unwind to qz_run. The handler there does not read exit_code and returns
// get_exit_code() instead, so the code must also have been recorded in the simulator interface
// before the throw.
struct qz_quit_request {
  int exit_code;
};

// Every method has a default body, so a partial implementation overrides only what it needs. The
// defaults mostly report failure or do nothing: lookups give nullptr and many int methods give -1.
// Code such as option_num() dereferences a lookup result without testing it, so an implementation
// used with that code must supply real lookups.
class qz_simulator_interface_c {
 public:
  virtual ~qz_simulator_interface_c() = default;
  virtual void set_quit_point(qz_quit_point_t*) {}
  // The negative default counts as not initialized: qz_shutdown returns at once for any value of 0
  // or less.
  virtual int get_init_done() { return -1; }
  virtual int set_init_done(int) { return -1; }
  virtual void reset_all_options() {}
  virtual qz_param_c* lookup_param(const char*, qz_param_c* = nullptr) { return nullptr; }
  virtual qz_param_num_c* lookup_param_num(const char*, qz_param_c* = nullptr) { return nullptr; }
  virtual qz_param_string_c* lookup_param_string(const char*, qz_param_c* = nullptr) {
    return nullptr;
  }
  virtual qz_param_bool_c* lookup_param_bool(const char*, qz_param_c* = nullptr) {
    return nullptr;
  }
  virtual qz_param_enum_c* lookup_param_enum(const char*, qz_param_c* = nullptr) {
    return nullptr;
  }
  virtual int next_param_id() { return 0; }
  virtual int get_log_module_count() { return -1; }
  virtual const char* get_log_module_prefix(int) { return nullptr; }
  virtual int get_log_action(int, int) { return -1; }
  virtual void set_log_action(int, int, int) {}
  virtual int get_default_log_action(int) { return -1; }
  virtual void set_default_log_action(int, int) {}
  virtual const char* get_action_name(int) { return nullptr; }
  virtual const char* get_level_name(int) { return nullptr; }
  virtual int get_level_count() { return -1; }
  virtual void quit(int) {}
  virtual int get_exit_code() { return 0; }
  virtual int get_default_config_path(char*, int) { return -1; }
  virtual int read_config(const char*) { return -1; }
  virtual int write_config(const char*, int) { return -1; }
  virtual int get_log_file(char*, int) { return -1; }
  virtual int get_log_prefix(char*, int) { return -1; }
  virtual int get_debugger_log_file(char*, int) { return -1; }
  virtual int get_cdrom_options(int, qz_list_c**, int* = nullptr) { return -1; }
  virtual void set_notify_callback(ci_notify_callback_t, void*) {}
  virtual void get_notify_callback(ci_notify_callback_t*, void**) {}
  virtual ci_event_t* send_event(ci_event_t*) { return nullptr; }
  virtual int ask_about_log_line(const char*, int, const char*) { return -1; }
  virtual int ask_param(const char*) { return -1; }
  virtual int ask_param(qz_param_c*) { return -1; }
  virtual int ask_filename(char*, int, const char*, const char*, int) { return -1; }
  virtual int query_yes_no(const char*, const char*, bool) { return -1; }
  virtual void periodic_tick() {}
  virtual int make_disk_image(const char*, uint64_t, int) { return -3; }
  virtual void refresh_config_interface() {}
  virtual void refresh_display() {}
  virtual void poll_display_events() {}
  virtual qz_list_c* get_first_cdrom() { return nullptr; }
  virtual qz_list_c* get_first_hard_disk() { return nullptr; }
  virtual void register_config_interface(const char*, ci_callback_t, void*) {}
  virtual int run_config_interface(const char*, int) { return -1; }
  virtual int start_simulation(int, char**) { return -1; }
  virtual void set_thread_check(thread_check_t cb) { thread_check = cb; }
  // With no check installed every caller counts as the simulation thread, so qz_on_signal then
  // acts on whatever thread it runs. qz_real_sim_c overrides neither this method nor
  // set_thread_check(), so the same holds there.
  virtual int is_sim_thread() { return thread_check ? thread_check(this) : 1; }
  virtual void set_refresh_flag(int) {}
  virtual int get_refresh_flag() { return 0; }
  virtual void switch_display_mode(int) {}
  virtual int has_text_console() { return 1; }
  virtual int register_user_option(const char*, user_option_parser_t, user_option_saver_t) {
    return 0;
  }
  virtual int unregister_user_option(const char*) { return 0; }
  virtual int is_user_option(const char*) { return 0; }
  virtual int parse_user_option(const char*, int, char*[]) { return -1; }
  virtual int save_user_options(std::FILE*) { return -1; }
  virtual void init_state_root() {}
  virtual int save_machine_state(const char*) { return 0; }
  // The restore methods report success as nonzero and failure as 0, unlike the methods here that
  // return -1. Startup tests them with the ! operator, so a -1 returned for an error would pass as
  // success.
  virtual int restore_config_file() { return 0; }
  virtual int restore_log_actions() { return 0; }
  virtual int restore_machine_state() { return 0; }
  virtual qz_list_c* get_state_root() { return nullptr; }
  virtual int restore_state_file(qz_list_c*, const char*, const char*) { return 0; }

 protected:
  thread_check_t thread_check = nullptr;
};

// The implementation behind a running program. Its fields hold the state that outlives single
// calls: the callbacks of the configuration interface, the list of added keywords, the quit point,
// the exit code and the initialization flag.
class qz_real_sim_c : public qz_simulator_interface_c {
 public:
  qz_real_sim_c();
  ~qz_real_sim_c() override;

  // Only the address is kept, and the object lives on the stack of qz_run. qz_run therefore sets
  // this back to nullptr before it returns; otherwise the pointer would dangle.
  void set_quit_point(qz_quit_point_t* point) override { quit_point = point; }
  int get_init_done() override { return init_done; }
  // qz_start_simulation sets 1 once the hardware is set up, and qz_shutdown sets 0 at its end. The
  // result is 0 for any n.
  int set_init_done(int n) override {
    init_done = n;
    return 0;
  }
  void reset_all_options() override;
  // Default arguments are chosen by the static type of the object in the call, so the lookups
  // repeat the nullptr default of the base class. A different default here would make the same
  // call behave differently through sim_interface.
  qz_param_c* lookup_param(const char* path, qz_param_c* base = nullptr) override;
  qz_param_num_c* lookup_param_num(const char* path, qz_param_c* base = nullptr) override;
  qz_param_string_c* lookup_param_string(const char* path, qz_param_c* base = nullptr) override;
  qz_param_bool_c* lookup_param_bool(const char* path, qz_param_c* base = nullptr) override;
  qz_param_enum_c* lookup_param_enum(const char* path, qz_param_c* base = nullptr) override;
  // Returns the current number and then advances it, so the first call gives 1001 and the second
  // 1002.
  int next_param_id() override { return next_id++; }
  int get_log_module_count() override;
  const char* get_log_module_prefix(int n) override;
  int get_log_action(int n, int level) override;
  void set_log_action(int n, int level, int action) override;
  int get_default_log_action(int level) override;
  void set_default_log_action(int level, int action) override;
  const char* get_action_name(int action) override;
  const char* get_level_name(int level) override;
  int get_level_count() override { return N_LOGLEV; }
  void quit(int code) override;
  int get_exit_code() override { return exit_code; }
  int get_default_config_path(char* buf, int len) override;
  int read_config(const char* path) override;
  int write_config(const char* path, int overwrite) override;
  int get_log_file(char* buf, int len) override;
  int get_log_prefix(char* buf, int len) override;
  int get_debugger_log_file(char* buf, int len) override;
  int get_cdrom_options(int n, qz_list_c** out, int* where = nullptr) override;
  void set_notify_callback(ci_notify_callback_t cb, void* data) override;
  void get_notify_callback(ci_notify_callback_t* cb, void** data) override;
  ci_event_t* send_event(ci_event_t* event) override;
  int ask_about_log_line(const char* prefix, int level, const char* message) override;
  // Both overloads are overridden together, because overriding one alone would hide the other for
  // calls made through this class. A bare nullptr argument is ambiguous between them and does not
  // compile.
  int ask_param(const char* path) override;
  int ask_param(qz_param_c* param) override;
  int ask_filename(char* buf, int len, const char* prompt, const char* initial,
                   int flags) override;
  int query_yes_no(const char* title, const char* question, bool dflt) override;
  void periodic_tick() override;
  int make_disk_image(const char* path, uint64_t sectors, int overwrite) override;
  void refresh_config_interface() override;
  void refresh_display() override;
  void poll_display_events() override;
  qz_list_c* get_first_cdrom() override;
  qz_list_c* get_first_hard_disk() override;
  void register_config_interface(const char* name, ci_callback_t cb, void* data) override;
  int run_config_interface(const char* name, int mode) override;
  int start_simulation(int argc, char** argv) override;
  void set_refresh_flag(int flag) override { refresh_flag = flag; }
  int get_refresh_flag() override { return refresh_flag; }
  void switch_display_mode(int mode) override;
  int register_user_option(const char* keyword, user_option_parser_t parser,
                           user_option_saver_t saver) override;
  int unregister_user_option(const char* keyword) override;
  int is_user_option(const char* keyword) override;
  int parse_user_option(const char* context, int num_params, char* params[]) override;
  int save_user_options(std::FILE* fp) override;
  void init_state_root() override;
  int save_machine_state(const char* dir) override;
  int restore_config_file() override;
  int restore_log_actions() override;
  int restore_machine_state() override;
  qz_list_c* get_state_root() override;
  int restore_state_file(qz_list_c* base, const char* dir, const char* name) override;

  // These setters are not part of the base class, so they cannot be called through sim_interface;
  // the caller needs a qz_real_sim_c.
  int set_log_file(const char* path);
  int set_log_prefix(const char* prefix);
  int set_debugger_log_file(const char* path);

 private:
  qz_list_c* first_ata_device(int type);

  // The callback and its data pointer belong together and are set and read as a pair. Both are
  // null until a configuration interface installs them.
  ci_notify_callback_t notify_callback = nullptr;
  void* notify_data = nullptr;
  // There is room for one configuration interface: its name, its entry point and the data for it.
  // qz_run registers the entry and then runs it under the same name.
  std::string ci_name;
  ci_callback_t ci_callback = nullptr;
  void* ci_data = nullptr;
  // Head of the list of added keywords, null while there are none.
  user_option_t* user_options = nullptr;
  int init_done = 0;
  qz_quit_point_t* quit_point = nullptr;
  // Becomes the return value of qz_run, so a run in which nothing changes it ends with 0.
  int exit_code = 0;
  int next_id = 1001;
  int refresh_flag = 0;
};

// Typed as the base class so that another implementation can take its place. Callers do not test
// it for null, so qz_create_sim() must run first; qz_run does this before qz_startup.
extern qz_simulator_interface_c* sim_interface;
extern logfunctions* sim_log;

// Creates sim_interface, its logger and param_root when they do not exist.
void qz_create_sim();
