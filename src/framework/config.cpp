// Stand-in until the configuration language exists: no file is ever read.
#include "framework/config.h"

#include "framework/logging.h"
#include "host/host.h"

char* find_config_file() { return nullptr; }

int read_config_file(const char* path) {
  general_log->panic("reading from %s failed", path);
  return -1;
}

int parse_cmdline_options(char*[], int start, int argc) { return start < argc ? -1 : 0; }

int write_config_file(const char*, int) { return -1; }

std::optional<std::string> builtin_variable(const char* name) {
  if (std::string(name) == "QZSHARE") return host::share_dir();
  return std::nullopt;
}
