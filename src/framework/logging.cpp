/*
 * Turns printf-style messages from many loggers into prefixed lines on one log stream, then
 * carries out the reaction configured for the message's level. A message goes from a level method
 * through write_level to the output object, which writes and flushes the line; only then may the
 * logger ask the user or end the run. Loggers register with their output on construction and leave
 * it on destruction, so the output must outlive them. Ending the run shuts the machine down first,
 * then prints the closing message and quits.
 */
#include "framework/logging.h"

#include <algorithm>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <string>

#include "framework/pc_system.h"
#include "framework/siminterface.h"
#include "framework/startup.h"
#include "version.h"

// Indexed by level, in the order of LEVEL_LETTERS. A logger copies this table when constructed, so
// a later change reaches only loggers created after it.
int default_log_actions[N_LOGLEV] = {ACT_IGNORE, ACT_REPORT, ACT_REPORT, ACT_ASK, ACT_FATAL};

qz_log_output_c* log_output = nullptr;
logfunctions* general_log = nullptr;
// While this is null, the %i prefix code prints 00000000.
uint32_t (*log_eip_source)() = nullptr;

namespace {
const char LEVEL_LETTERS[N_LOGLEV] = {'d', 'i', 'e', 'p', 's'};
// Set by the first output constructed and not cleared afterwards; it limits the creation on demand
// in the logfunctions constructor.
bool log_output_created = false;
bool ask_in_progress = false;
const char RULE[] = "========================================================================";
}  // namespace

// ----------------------------------------------------------- qz_log_output_c

qz_log_output_c::qz_log_output_c()
    : magic(MAGIC), logprefix("%t%e%d"), log_file(stderr), io_log(nullptr),
      log_file_name("/dev/stderr") {
  log_output_created = true;
  // Passing this keeps the inner logger from looking for, or creating, a shared output while this
  // one is still being built.
  io_log = new logfunctions(this);
  io_log->set_prefix("IO");
  io_log->debug("Init(log file: '%s').", log_file_name.c_str());
}

qz_log_output_c::qz_log_output_c(std::FILE* stream) : qz_log_output_c() {
  log_file = stream;
  log_file_name = stream == stderr ? "/dev/stderr" : stream == stdout ? "/dev/stdout" : "(unknown)";
}

qz_log_output_c::~qz_log_output_c() {
  // Must come before magic is cleared, because close_log does nothing once magic differs.
  close_log();
  delete io_log;
  magic = 0;
}

void qz_log_output_c::open_log(const char* name) {
  if (std::strcmp(name, "-") == 0) {
    log_file = stderr;
    log_file_name = "/dev/stderr";
    return;
  }
  std::FILE* f = std::fopen(name, "w");
  if (!f) {
    io_log->error("Couldn't open log file: %s, using stderr instead", name);
    return;
  }
  log_file = f;
  log_file_name = name;
  io_log->debug("Opened log file '%s'.", name);
}

void qz_log_output_c::close_log() {
  if (magic != MAGIC) return;
  std::fflush(log_file);
  if (log_file != stderr) {
    if (log_file != stdout) std::fclose(log_file);
    // Falling back to stderr keeps later messages writable after the file is closed.
    log_file = stderr;
    log_file_name = "/dev/stderr";
  }
}

void qz_log_output_c::set_log_prefix(const char* format) {
  std::snprintf(logprefix, sizeof(logprefix), "%s", format);
}

void qz_log_output_c::add_logger(logfunctions* l) { loggers.push_back(l); }

void qz_log_output_c::remove_logger(logfunctions* l) {
  auto it = std::find(loggers.begin(), loggers.end(), l);
  if (it != loggers.end()) loggers.erase(it);
}

// Indices are positions in registration order and shift down when an earlier logger is removed.
// Null past the end lets a caller count up from 0 until it gets null.
logfunctions* qz_log_output_c::get_logger(int n) const {
  return n >= 0 && n < int(loggers.size()) ? loggers[size_t(n)] : nullptr;
}

// Expands logprefix, then appends the message. With "%t%e%d", an error at tick 1234 from a logger
// named "IO" starts "00000001234e[IO   ] ". Unknown codes are copied with their percent sign. The
// flush on each line keeps the log complete up to the last message if the process dies abruptly.
void qz_log_output_c::write_log_line(int level, const char* prefix, const char* fmt,
                                     va_list ap) {
  std::FILE* f = log_file;
  for (const char* p = logprefix; *p; p++) {
    if (*p != '%') {
      std::fputc(*p, f);
      continue;
    }
    char code = *++p;
    switch (code) {
      // Stepping back lets the loop's increment land on the terminator instead of running past it.
      case 0: p--; break;  // a final "%" writes nothing
      case '%': std::fputc('%', f); break;
      case 'd': if (prefix) std::fputs(prefix, f); break;
      case 'e': std::fputc(level >= 0 && level < N_LOGLEV ? LEVEL_LETTERS[level] : ' ', f); break;
      case 'i': std::fprintf(f, "%08x", log_eip_source ? log_eip_source() : 0u); break;
      case 't': std::fprintf(f, "%011" PRIu64, pc_system.now_ticks()); break;
      default: std::fputc('%', f); std::fputc(code, f); break;
    }
  }
  std::fputc(' ', f);
  if (level == LOGLEV_PANIC) std::fputs(">>PANIC<< ", f);
  if (level == LOGLEV_PASS) std::fputs(">>PASS<< ", f);
  std::vfprintf(f, fmt, ap);
  std::fputc('\n', f);
  std::fflush(f);
}

// -------------------------------------------------------------- logfunctions

logfunctions::logfunctions() : logfunctions(nullptr) {}

logfunctions::logfunctions(qz_log_output_c* out) : prefix(), action(), output(out) {
  if (!output) {
    if (!log_output && !log_output_created) log_output = new qz_log_output_c();
    output = log_output;
  }
  set_prefix(" ");
  std::copy(default_log_actions, default_log_actions + N_LOGLEV, action);
  output->add_logger(this);
}

logfunctions::~logfunctions() { output->remove_logger(this); }

void logfunctions::set_prefix(const char* name) {
  // Pads or cuts the name to five characters so log columns line up: "IO" gives "[IO   ]", and
  // null gives five blanks.
  std::snprintf(prefix, sizeof(prefix), "[%-5.5s]", name ? name : "");
}

void logfunctions::write_level(int level, const char* fmt, va_list ap) {
  va_list copy;
  // Formatting consumes a va_list, so each use gets its own copy.
  va_copy(copy, ap);
  output->write_log_line(level, prefix, fmt, copy);
  va_end(copy);
  if (action[level] == ACT_ASK) {
    va_copy(copy, ap);
    ask(level, fmt, copy);
    va_end(copy);
  } else if (action[level] == ACT_FATAL) {
    va_copy(copy, ap);
    // A pass message that ends the run exits with 101, other levels with 1.
    fatal(prefix, fmt, copy, level == LOGLEV_PASS ? 101 : 1);
    va_end(copy);
  }
}

// Ignored debug, info and error messages return before any formatting. Panic and pass are written
// even when their action is ignore.
#define QZ_LOG_WRITER(fn, level, skip_ignored)             \
  void logfunctions::fn(const char* fmt, ...) {            \
    if (skip_ignored && action[level] == ACT_IGNORE) return; \
    va_list ap;                                            \
    va_start(ap, fmt);                                     \
    write_level(level, fmt, ap);                           \
    va_end(ap);                                            \
  }

QZ_LOG_WRITER(debug, LOGLEV_DEBUG, true)
QZ_LOG_WRITER(info, LOGLEV_INFO, true)
QZ_LOG_WRITER(error, LOGLEV_ERROR, true)
QZ_LOG_WRITER(panic, LOGLEV_PANIC, false)
QZ_LOG_WRITER(pass, LOGLEV_PASS, false)
#undef QZ_LOG_WRITER

void logfunctions::ask(int level, const char* fmt, va_list ap) {
  // A message raised while the user is being asked has already been logged by write_level, so only
  // the second question is dropped.
  if (ask_in_progress) {
    std::fprintf(stderr, "logfunctions::ask() should not reenter!!\n");
    return;
  }
  ask_in_progress = true;
  char message[1024];
  std::vsnprintf(message, sizeof(message), fmt, ap);
  if (sim_interface->get_init_done() > 0) sim_interface->refresh_display();
  sim_interface->switch_display_mode(DISP_MODE_CONFIG);
  int answer = sim_interface->ask_about_log_line(prefix, level, message);
  switch (answer) {
    case ASK_CONTINUE: break;
    // Changes this level for this logger alone; other loggers keep asking.
    case ASK_ALWAYS_CONTINUE: action[level] = ACT_REPORT; break;
    case ASK_DIE:
    case ASK_NO_ANSWER: {
      // Cleared first, because end_program runs the shutdown, whose own messages may need to ask.
      ask_in_progress = false;
      user_quit = answer == ASK_DIE;
      end_program(prefix, message, 1);
      general_log->panic("in ask(), fatal() should never return!");
      break;
    }
    case ASK_DUMP_CORE:
      std::fprintf(stderr, "User chose to dump core...\n");
      std::abort();
    default:
      std::fprintf(stderr, "WARNING: log_msg returned unexpected value %d\n", answer);
      break;
  }
  sim_interface->switch_display_mode(DISP_MODE_SIM);
  ask_in_progress = false;
}

void logfunctions::fatal(const char* pfx, const char* fmt, va_list ap, int exit_code) {
  char message[1024];
  // Formatted into a local buffer before the shutdown, since the arguments may point into objects
  // it deletes.
  std::vsnprintf(message, sizeof(message), fmt, ap);
  end_program(pfx, message, exit_code);
}

void logfunctions::end_program(const char* pfx, const char* message, int exit_code) {
  // The shutdown deletes the devices, and with them the logger that pfx
  // belongs to.
  const std::string prefix = pfx;
  qz_shutdown();
  // Goes straight to stderr, as the logger may no longer exist here.
  std::fprintf(stderr, "%s\nTamvu is exiting with the following message:\n%s %s\n%s\n", RULE,
               prefix.c_str(), message, RULE);
  sim_interface->quit(exit_code);
  std::fprintf(stderr, "fatal() should never return, but it just did\n");
}

// ------------------------------------------------------------------- banner

void qz_center_print(const char* line, std::FILE* stream) {
  size_t len = std::strlen(line);
  if (len > 72) {
    general_log->panic("qz_center_print: line is too long: '%s'", line);
    std::fputs(line, stream);
    return;
  }
  // Centres within 72 columns, rounding the margin down: 21 characters get 25 spaces. No newline
  // is added; the caller supplies it.
  for (size_t i = 0; i < (72 - len) / 2; i++) std::fputc(' ', stream);
  std::fputs(line, stream);
}

void print_banner() {
  std::printf("%s\n", RULE);
  qz_center_print("Tamvu x86 Emulator " TAMVU_VERSION_TEXT, stdout);
  std::printf("\n");
  qz_center_print("Build from CVS snapshot, after release " TAMVU_RELEASE_TEXT, stdout);
  std::printf("\n%s\n", RULE);
  std::fflush(stdout);
}
