// The VMware version 3 copy-on-write disk ("COWD"), possibly split over a
// chain of files "disk.dsk", "disk-02.dsk", ... Each file holds a 2048-byte
// header, a grain directory of 32 MB slices and grain tables pointing at
// grains; one grain per file is buffered.
#pragma once

#include <string>
#include <vector>

#include "devices/storage/images/image.h"

class vmware3_image_t : public device_image_t {
 public:
  using device_image_t::device_image_t;
  ~vmware3_image_t() override;
  // 1 on success: the geometry and hd_size come from the first header.
  int open(const char* path) override;
  void close() override;
  int64_t lseek(int64_t offset, int whence) override;
  int64_t read(void* buf, size_t count) override;
  int64_t write(const void* buf, size_t count) override;

 private:
  static constexpr size_t HEADER_SIZE = 2048;
  static constexpr int DIRECTORY_SHIFT = 25;

  struct cow_file {
    int fd = -1;
    uint8_t header[HEADER_SIZE] = {};
    std::vector<uint32_t> directory;            // grain table sectors, 0 when absent
    std::vector<std::vector<uint32_t>> tables;  // per directory entry; empty when absent
    std::vector<uint8_t> grain;
    int64_t grain_offset = -1;  // disk offset of the buffered grain
    uint64_t min_offset = 0;    // the disk bytes this file covers
    uint64_t max_offset = 0;
    uint32_t next_free = 0;  // sector
    bool synced = true;
  };

  bool open_chain_file(cow_file& f, const std::string& name, uint64_t start);
  cow_file* lookup();
  bool sync(cow_file& f);

  std::vector<cow_file> chain;
  size_t current = 0;
  uint64_t position = 0;
  uint32_t tlb_entries = 0;  // entries per grain table
  uint32_t grain_bytes = 0;
};
