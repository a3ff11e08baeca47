// A disk made of up to eight raw files named alike: "disk1", "disk2", ...
// (each name is the previous one with its last character incremented).
#pragma once

#include <string>

#include "devices/storage/images/image.h"

class concat_image_t : public device_image_t {
 public:
  using device_image_t::device_image_t;
  int open(const char* path) override;
  void close() override;
  int64_t lseek(int64_t offset, int whence) override;
  int64_t read(void* buf, size_t count) override;
  int64_t write(const void* buf, size_t count) override;

 private:
  static constexpr int MAX_FILES = 8;
  struct part_file {
    int fd;
    int64_t start;   // disk offset of the file's first byte
    int64_t length;
  };
  part_file parts[MAX_FILES] = {};
  int count = 0;
  int current = 0;
  int64_t pos_in_file = 0;
  bool seek_done = false;
};
