// Windows implementation of the image file operations, on the run-time
// library's low-level files.
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include "host/file.h"

namespace host {

// Works on run-time library descriptors held by the caller. Transfers first seek and then move
// data at the descriptor's one file position, so calls on the same descriptor must not overlap.
// Binary mode keeps line ends and Ctrl+Z bytes in an image from being translated.
int file_ops::open(const char* path, bool writable) {
  return _open(path, (writable ? _O_RDWR : _O_RDONLY) | _O_BINARY | _O_NOINHERIT);
}

int file_ops::create_new(const char* path) {
  return _open(path, _O_RDWR | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
               _S_IREAD | _S_IWRITE);
}

int64_t file_ops::size(int fd) { return _filelengthi64(fd); }

int64_t file_ops::read_at(int fd, void* buf, size_t count, int64_t pos) {
  if (_lseeki64(fd, pos, SEEK_SET) < 0) return -1;
  size_t done = 0;
  while (done < count) {
    // _read returns its count as an int, so a request is split at INT_MAX: 3221225472 bytes go as
    // 2147483647 and then 1073741825.
    size_t chunk = count - done < size_t(INT_MAX) ? count - done : size_t(INT_MAX);
    int r = _read(fd, static_cast<char*>(buf) + done, unsigned(chunk));
    if (r < 0) return -1;
    // At the end of the file the shorter count is returned, possibly 0.
    if (r == 0) break;
    done += size_t(r);
  }
  return int64_t(done);
}

int64_t file_ops::write_at(int fd, const void* buf, size_t count, int64_t pos) {
  if (_lseeki64(fd, pos, SEEK_SET) < 0) return -1;
  size_t done = 0;
  while (done < count) {
    size_t chunk = count - done < size_t(INT_MAX) ? count - done : size_t(INT_MAX);
    int r = _write(fd, static_cast<const char*>(buf) + done, unsigned(chunk));
    // Only a failure before the first byte gives -1; later ones give the partial count.
    if (r <= 0) return done ? int64_t(done) : -1;
    done += size_t(r);
  }
  return int64_t(done);
}

void file_ops::close(int fd) { _close(fd); }

bool file_ops::remove(const char* path) { return _unlink(path) == 0; }

bool file_ops::exists(const char* path) {
  struct _stat64 st{};
  return _stat64(path, &st) == 0;
}

}  // namespace host
