// POSIX implementation of the platform layer.
#include "host/host.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "version.h"

namespace host {

// Serves clock, calendar and file position requests with direct C library calls and keeps no state
// between them. The 64-bit times and offsets of the interface are converted to the host's time_t
// and off_t on the way.
void set_console_title(const char*) {}

uint32_t tick_count_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  uint64_t ms = uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
  // Dropping the high bits makes the count wrap at 2^32 ms, about 49.7 days.
  return uint32_t(ms);
}

void sleep_ms(unsigned ms) {
  // The nanosecond part must stay below one second: 1500 ms becomes 1 s and 500000000 ns.
  timespec ts{time_t(ms / 1000), long(ms % 1000) * 1000000L};
  // When a signal interrupts the sleep, nanosleep leaves the remaining time in ts, so the next
  // round sleeps only the rest.
  while (nanosleep(&ts, &ts) != 0) {
  }
}

int64_t calendar_time() { return int64_t(time(nullptr)); }

bool local_time(int64_t t, std::tm* out) {
  time_t tt = time_t(t);
  return localtime_r(&tt, out) != nullptr;
}

bool utc_time(int64_t t, std::tm* out) {
  time_t tt = time_t(t);
  return gmtime_r(&tt, out) != nullptr;
}

int64_t make_local_time(std::tm* tm) { return int64_t(mktime(tm)); }

std::optional<std::string> share_dir() {
  std::string dir = TAMVU_SHARE_DIR;
  if (dir.empty()) return std::nullopt;
  return dir;
}

int64_t file_size(const char* path) {
  struct stat st{};
  if (stat(path, &st) != 0) return -1;
  return int64_t(st.st_size);
}

int seek64(std::FILE* f, int64_t offset, int whence) { return fseeko(f, off_t(offset), whence); }
int64_t tell64(std::FILE* f) { return int64_t(ftello(f)); }

}  // namespace host
