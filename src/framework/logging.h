// Module loggers and the single log output.
//
// Every device and module embeds a logfunctions; every logger writes
// through log_output. A level's action decides what follows a line:
// nothing, a question to the user, or an orderly end of the program.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#define QZ_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))

enum {
  LOGLEV_DEBUG = 0,
  LOGLEV_INFO = 1,
  LOGLEV_ERROR = 2,
  LOGLEV_PANIC = 3,
  LOGLEV_PASS = 4,
  N_LOGLEV = 5
};

enum { ACT_IGNORE = 0, ACT_REPORT = 1, ACT_ASK = 2, ACT_FATAL = 3, N_ACT = 4 };

// Answers of the configuration interface to a log-line question.
enum {
  ASK_CONTINUE = 0,
  ASK_ALWAYS_CONTINUE = 1,
  ASK_DIE = 2,
  ASK_DUMP_CORE = 3,
  ASK_NO_ANSWER = 6
};

extern int default_log_actions[N_LOGLEV];

class logfunctions;

class qz_log_output_c {
 public:
  qz_log_output_c();
  explicit qz_log_output_c(std::FILE* stream);
  ~qz_log_output_c();
  qz_log_output_c(const qz_log_output_c&) = delete;
  qz_log_output_c& operator=(const qz_log_output_c&) = delete;

  void open_log(const char* name);
  void close_log();
  void write_log_line(int level, const char* prefix, const char* fmt, va_list ap);
  void set_log_prefix(const char* format);
  const char* get_log_file_name() const { return log_file_name.c_str(); }

  void add_logger(logfunctions* l);
  void remove_logger(logfunctions* l);
  int get_logger_count() const { return int(loggers.size()); }
  logfunctions* get_logger(int n) const;

  static constexpr uint32_t MAGIC = 0x12345678;
  uint32_t magic;
  char logprefix[52];
  std::FILE* log_file;
  logfunctions* io_log;

 private:
  std::vector<logfunctions*> loggers;  // in order of construction
  std::string log_file_name;
};

extern qz_log_output_c* log_output;

class logfunctions {
 public:
  logfunctions();
  explicit logfunctions(qz_log_output_c* out);
  ~logfunctions();
  logfunctions(const logfunctions&) = delete;
  logfunctions& operator=(const logfunctions&) = delete;

  void set_prefix(const char* name);
  const char* get_prefix() const { return prefix; }
  void set_action(int level, int act) { action[level] = act; }
  int get_action(int level) const { return action[level]; }

  void debug(const char* fmt, ...) QZ_PRINTF(2, 3);
  void info(const char* fmt, ...) QZ_PRINTF(2, 3);
  void error(const char* fmt, ...) QZ_PRINTF(2, 3);
  void panic(const char* fmt, ...) QZ_PRINTF(2, 3);
  void pass(const char* fmt, ...) QZ_PRINTF(2, 3);

  void ask(int level, const char* fmt, va_list ap);
  void fatal(const char* pfx, const char* fmt, va_list ap, int exit_code);

 private:
  void write_level(int level, const char* fmt, va_list ap);
  static void end_program(const char* pfx, const char* message, int exit_code);

  char prefix[8];
  int action[N_LOGLEV];
  qz_log_output_c* output;
};

// The logger with the blank prefix used by start-up and the main loop.
extern logfunctions* general_log;

// Supplies the instruction pointer for the "%i" prefix code; set by the
// processor when it exists.
extern uint32_t (*log_eip_source)();

void print_banner();
void qz_center_print(const char* line, std::FILE* stream);
