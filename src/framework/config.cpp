// Stand-in until the configuration language exists: no file is ever read.
#include "framework/config.h"

#include "framework/logging.h"
#include "framework/options.h"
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

int floppy_type_from_size(const char* path) {
  switch (host::file_size(path)) {
    case -1: return FLOPPY_TYPE_NONE;
    case 163840: return FLOPPY_TYPE_160K;
    case 184320: return FLOPPY_TYPE_180K;
    case 327680: return FLOPPY_TYPE_320K;
    case 368640: return FLOPPY_TYPE_360K;
    case 737280: return FLOPPY_TYPE_720K;
    case 1228800: return FLOPPY_TYPE_1_2M;
    // Extended formats on 1.44M media count as 1.44M.
    case 1474560:
    case 1720320:
    case 1763328:
    case 1884160: return FLOPPY_TYPE_1_44M;
    case 2949120: return FLOPPY_TYPE_2_88M;
    default: return FLOPPY_TYPE_INVALID;
  }
}
