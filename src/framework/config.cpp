// Reading configuration files and the configuration lines of the command
// line: finding the file, splitting lines into directives and parameters,
// expanding variables, and handing each line to the directives.
#include "framework/config.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "framework/directives.h"
#include "framework/logging.h"
#include "framework/options.h"
#include "framework/siminterface.h"
#include "host/host.h"

int include_depth = 0;

namespace {

constexpr int MAX_PARAMS_LINE = 40;

bool is_blank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }
bool is_name_char(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// Appends the value of the variable $name to out.
void expand_variable(const std::string& name, std::string& out) {
  const char* env = name.empty() ? nullptr : std::getenv(name.c_str());
  if (env) {
    out += env;
  } else if (std::optional<std::string> value = builtin_variable(name.c_str())) {
    out += *value;
  } else {
    general_log->panic("could not look up environment variable '%s'", name.c_str());
  }
}

// Keeps the nesting count right on every way out, also when a fatal log
// line unwinds through the reader.
struct depth_guard {
  depth_guard() { include_depth++; }
  ~depth_guard() { include_depth--; }
  depth_guard(const depth_guard&) = delete;
  depth_guard& operator=(const depth_guard&) = delete;
};

struct file_closer {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

// ------------------------------------------------------------ default file

char* find_config_file() {
  static const char* const names[] = {".tamvurc", "tamvurc", "tamvurc.txt", "tamvurc.qzrc"};
  for (const char* name : names) {
    if (std::FILE* f = std::fopen(name, "r")) {
      std::fclose(f);
      char* copy = new char[std::strlen(name) + 1];
      std::strcpy(copy, name);
      return copy;
    }
  }
  return nullptr;
}

// ------------------------------------------------------------------ files

int read_config_file(const char* path) {
  if (parse_config_file(path) < 0) {
    general_log->panic("reading from %s failed", path);
    return -1;
  }
  apply_default_log_actions();
  return 0;
}

int parse_config_file(const char* path) {
  depth_guard depth;
  std::unique_ptr<std::FILE, file_closer> f(std::fopen(path, "r"));
  if (!f) return -1;
  char line[MAX_CONFIG_LINE + 2];
  for (unsigned line_no = 1; std::fgets(line, int(MAX_CONFIG_LINE) + 1, f.get()); line_no++) {
    size_t len = std::strlen(line);
    if (len > 0 && static_cast<unsigned char>(line[len - 1]) < 32) line[--len] = 0;
    if (len == 0) continue;
    std::string context = std::string(path) + ":" + std::to_string(line_no);
    if (split_config_line(context.c_str(), line) < 0) return -1;
  }
  // A read that fails (a directory, a device error) is no end of the file.
  return std::ferror(f.get()) ? -1 : 0;
}

void apply_default_log_actions() {
  for (int level = 0; level < N_LOGLEV; level++)
    sim_interface->set_log_action(-1, level, sim_interface->get_default_log_action(level));
}

// ------------------------------------------------------------- splitting

// Pieces end at separators, and a run of separators makes no empty piece.
// Quotes keep blanks and commas, "#" outside quotes starts a comment, and
// "$name" takes the value of a variable.
int split_config_line(const char* context, const char* line) {
  while (is_blank(*line)) line++;
  if (!*line) return 0;
  const bool include = std::strncmp(line, "#include", 8) == 0;

  std::vector<std::string> params;
  std::string param;
  bool in_quotes = false;
  bool comment = false;
  bool continued = false;  // the last piece ended inside quotes
  const char* separators = include ? " \t" : ":";
  const char* p = line;
  bool first_piece = true;
  while (!comment) {
    p += std::strspn(p, separators);
    if (!*p) break;
    std::string_view piece(p, std::strcspn(p, separators));
    p += piece.size();
    if (*p) p++;
    if (continued) param += ',';
    for (size_t i = 0; i < piece.size(); i++) {
      char c = piece[i];
      if (c == '"') {
        in_quotes = !in_quotes;
      } else if (c == '#' && !in_quotes && !(include && first_piece && i == 0)) {
        comment = true;
        break;
      } else if (c == '$') {
        size_t end = i + 1;
        while (end < piece.size() && is_name_char(piece[end])) end++;
        expand_variable(std::string(piece.substr(i + 1, end - i - 1)), param);
        i = end;
        // The character that ends the name is taken as it stands.
        if (i < piece.size() && !(is_blank(piece[i]) && !in_quotes)) param += piece[i];
      } else if (!is_blank(c) || in_quotes) {
        param += c;
      }
    }
    first_piece = false;
    separators = ",";
    continued = in_quotes;
    if (continued) continue;
    if (param.empty()) break;
    if (int(params.size()) >= MAX_PARAMS_LINE)
      general_log->panic("too many parameters, max is %d\n", MAX_PARAMS_LINE);
    else
      params.push_back(param);
    param.clear();
  }

  std::vector<char*> argv;
  for (std::string& s : params) argv.push_back(s.data());
  argv.push_back(nullptr);
  return apply_config_directive(context, int(params.size()), argv.data());
}

// ----------------------------------------------------------- command line

int parse_cmdline_options(char* argv[], int start, int argc) {
  int result = 0;
  for (int i = start; i < argc; i++)
    if (split_config_line("cmdline args", argv[i]) < 0) result = -1;
  apply_default_log_actions();
  return result;
}

// -------------------------------------------------------------- variables

std::optional<std::string> builtin_variable(const char* name) {
  if (std::strcmp(name, "QZSHARE") == 0) return host::share_dir();
  return std::nullopt;
}

// ---------------------------------------------------------- floppy images

int floppy_type_from_size(const char* path) {
  int64_t size = host::file_size(path);
  switch (size) {
    case -1:
      return FLOPPY_TYPE_NONE;
    case 163840:
      return FLOPPY_TYPE_160K;
    case 184320:
      return FLOPPY_TYPE_180K;
    case 327680:
      return FLOPPY_TYPE_320K;
    case 368640:
      return FLOPPY_TYPE_360K;
    case 737280:
      return FLOPPY_TYPE_720K;
    case 1228800:
      return FLOPPY_TYPE_1_2M;
    // Extended formats on 1.44M media count as 1.44M.
    case 1474560:
    case 1720320:
    case 1763328:
    case 1884160:
      return FLOPPY_TYPE_1_44M;
    case 2949120:
      return FLOPPY_TYPE_2_88M;
    default:
      return FLOPPY_TYPE_INVALID;
  }
}
