// Windows implementation of the platform layer.
#include "host/host.h"

#include <windows.h>

#include <sys/stat.h>

#include "version.h"

namespace host {

// Passes clock, calendar, console and file position requests straight to Windows and its run-time
// library, and reads the shared directory from the registry. No state is kept between calls.
void set_console_title(const char* title) { SetConsoleTitleA(title); }

uint32_t tick_count_ms() { return uint32_t(GetTickCount()); }

void sleep_ms(unsigned ms) { Sleep(ms); }

int64_t calendar_time() { return int64_t(_time64(nullptr)); }

bool local_time(int64_t t, std::tm* out) {
  __time64_t tt = t;
  // The _s conversions return an error code, so 0 is success.
  return _localtime64_s(out, &tt) == 0;
}

bool utc_time(int64_t t, std::tm* out) {
  __time64_t tt = t;
  return _gmtime64_s(out, &tt) == 0;
}

int64_t make_local_time(std::tm* tm) { return int64_t(_mktime64(tm)); }

// The default value of HKEY_LOCAL_MACHINE\Software\Tamvu <version>.
std::optional<std::string> share_dir() {
  HKEY key;
  std::string name = std::string("Software\\Tamvu ") + TAMVU_VERSION_TEXT;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, name.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
    return std::nullopt;
  char buf[260];
  // One byte is held back because a registry string may be stored without its terminating zero. At
  // most 259 bytes are read; a longer value makes the query fail and counts as not found.
  DWORD size = sizeof(buf) - 1;
  DWORD type = 0;
  LONG rc = RegQueryValueExA(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
  // Closing before the result is checked releases the key on both paths.
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return std::nullopt;
  // size counts a stored terminator too, so a four-character value may give 5; the extra zero then
  // changes nothing, as the string ends at the first one.
  buf[size < sizeof(buf) ? size : sizeof(buf) - 1] = 0;
  return std::string(buf);
}

int64_t file_size(const char* path) {
  struct _stat64 st{};
  if (_stat64(path, &st) != 0) return -1;
  return int64_t(st.st_size);
}

int seek64(std::FILE* f, int64_t offset, int whence) { return _fseeki64(f, offset, whence); }
int64_t tell64(std::FILE* f) { return int64_t(_ftelli64(f)); }

}  // namespace host
