// A disk that stores only the pages that were written, in a file with a page
// table, optionally over a chain of parent sparse files ("disk2" over
// "disk1" over "disk0") that supply the pages the child lacks.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "devices/storage/images/image.h"

class sparse_image_t : public device_image_t {
 public:
  using device_image_t::device_image_t;
  ~sparse_image_t() override;
  int open(const char* path) override;
  void close() override;
  int64_t lseek(int64_t offset, int whence) override;
  int64_t read(void* buf, size_t count) override;
  int64_t write(const void* buf, size_t count) override;

 private:
  static constexpr uint32_t ABSENT = 0xFFFFFFFF;
  // disk_size: the header's disk size, 0 in version 1.
  bool read_header(uint64_t& disk_size);
  bool read_piece(uint32_t vpage, uint32_t offset, void* buf, uint32_t n);
  bool write_new_page(uint32_t vpage, uint32_t offset, const uint8_t* p, uint32_t piece);
  void report(const char* message);

  int fd = -1;
  std::string pathname;
  uint32_t pagesize = 0;
  int pagesize_shift = 0;
  int64_t data_start = 0;
  int64_t underlying_filesize = 0;
  std::vector<uint32_t> pagetable;
  uint64_t total_size = 0;
  uint64_t position = 0;
  std::unique_ptr<sparse_image_t> parent_image;
};
