// The host-independent part of the image file operations.
#include "host/file.h"

#include <cerrno>
#include <random>

namespace host {

// Built on the first call, so it can also be used while other static objects are being
// constructed.
file_ops& native_files() {
  static file_ops files;
  return files;
}

int file_ops::create_unique(std::string& path_template) {
  static const char LETTERS[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  const size_t n = path_template.size();
  if (n < 6 || path_template.compare(n - 6, 6, "XXXXXX") != 0) {
    errno = EINVAL;
    return -1;
  }
  std::random_device rd;
  std::mt19937_64 gen((uint64_t(rd()) << 32) ^ rd());
  for (int attempt = 0; attempt < 100; attempt++) {
    // The terminating zero is left out of the choice, which leaves 62 characters.
    for (size_t i = n - 6; i < n; i++) path_template[i] = LETTERS[gen() % (sizeof(LETTERS) - 1)];
    int fd = create_new(path_template.c_str());
    // Only a name already taken is worth another try; other failures go back at once with errno as
    // create_new set it.
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

}  // namespace host
