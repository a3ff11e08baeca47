// Host files behind the disk images: descriptors with 64-bit positional
// reads and writes. The operations are virtual so that tests can stand
// between an image and its files (to inject faults or simulate a crash);
// everything else uses native_files().
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace host {

class file_ops {
 public:
  virtual ~file_ops() = default;

  // A descriptor, or -1 with errno set.
  virtual int open(const char* path, bool writable);
  // Creates a file that must not exist yet, read-write with permission 0660;
  // -1 with errno set (EEXIST when something is at the path).
  virtual int create_new(const char* path);
  virtual int64_t size(int fd);  // -1 on failure
  // Bytes transferred; a read answers fewer at the end of the file. -1 on
  // failure, with errno set.
  virtual int64_t read_at(int fd, void* buf, size_t count, int64_t pos);
  virtual int64_t write_at(int fd, const void* buf, size_t count, int64_t pos);
  virtual void close(int fd);
  virtual bool remove(const char* path);
  virtual bool exists(const char* path);

  // Creates a new file whose name is path_template with its final "XXXXXX"
  // replaced by a name that nothing else holds (create_new, so nothing that
  // appears at the name meanwhile is ever opened); stores the name back.
  int create_unique(std::string& path_template);
};

file_ops& native_files();

}  // namespace host
