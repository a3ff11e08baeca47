// POSIX implementation of the image file operations.
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/file.h"

namespace host {

// Works on plain descriptors that the caller opens, passes to each call and closes; nothing is
// kept here between calls. Transfers carry their own position and loop until the count is met, so
// short transfers and interruptions by signals stay hidden from the caller.
int file_ops::open(const char* path, bool writable) {
  int fd;
  do fd = ::open(path, (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  return fd;
}

int file_ops::create_new(const char* path) {
  int fd;
  // O_EXCL makes this fail when the path already exists, so an existing image is not overwritten.
  do fd = ::open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0660);
  while (fd < 0 && errno == EINTR);
  return fd;
}

int64_t file_ops::size(int fd) {
  struct stat st{};
  if (fstat(fd, &st) != 0) return -1;
  // st_size gives no capacity for a block device, so the end offset is used instead. This moves
  // the descriptor's offset, which pread and pwrite ignore.
  if (S_ISBLK(st.st_mode)) return int64_t(lseek(fd, 0, SEEK_END));
  return int64_t(st.st_size);
}

int64_t file_ops::read_at(int fd, void* buf, size_t count, int64_t pos) {
  size_t done = 0;
  while (done < count) {
    ssize_t r = pread(fd, static_cast<char*>(buf) + done, count - done, off_t(pos + int64_t(done)));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    done += size_t(r);
  }
  return int64_t(done);
}

int64_t file_ops::write_at(int fd, const void* buf, size_t count, int64_t pos) {
  size_t done = 0;
  while (done < count) {
    ssize_t r = pwrite(fd, static_cast<const char*>(buf) + done, count - done,
                       off_t(pos + int64_t(done)));
    if (r < 0 && errno == EINTR) continue;
    // An error after some progress returns the partial count, so callers must compare it with
    // count.
    if (r <= 0) return done ? int64_t(done) : -1;
    done += size_t(r);
  }
  return int64_t(done);
}

void file_ops::close(int fd) { ::close(fd); }

bool file_ops::remove(const char* path) { return ::unlink(path) == 0; }

bool file_ops::exists(const char* path) {
  struct stat st{};
  return ::stat(path, &st) == 0;
}

}  // namespace host
