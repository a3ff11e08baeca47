// The VMware version 4 sparse extent ("KDMV"): a 72-byte header, two grain
// directories (the second a copy of the first) pointing at grain tables,
// and grains appended to the file as they are first written. One grain is
// buffered.
#pragma once

#include <vector>

#include "devices/storage/images/image.h"

class vmware4_image_t : public device_image_t {
 public:
  using device_image_t::device_image_t;
  ~vmware4_image_t() override;
  // 1 on success, with a geometry of 16 heads and 63 sectors per track.
  int open(const char* path) override;
  void close() override;
  int64_t lseek(int64_t offset, int whence) override;
  int64_t read(void* buf, size_t count) override;
  int64_t write(const void* buf, size_t count) override;

 private:
  static constexpr size_t HEADER_SIZE = 72;
  struct header_t {
    uint64_t capacity;     // sectors
    uint64_t grain;        // sectors
    uint32_t gte_per_gt;   // entries per grain table
    uint64_t directory1;   // sector of the directory read first (offset 48), 0 none
    uint64_t directory2;   // sector of the other (offset 56), 0 none
  };
  bool read_u32(int64_t at, uint32_t* value);
  bool write_u32(int64_t at, uint32_t value);
  bool load_grain();
  bool flush_grain();

  int fd = -1;
  header_t header = {};
  uint64_t directory_entries = 0;
  uint32_t grain_bytes = 0;
  std::vector<uint8_t> tlb;  // the buffered grain
  int64_t tlb_offset = -1;   // its disk offset, -1 none
  uint32_t tlb_sector = 0;   // its sector in the file, 0 not yet allocated
  uint32_t table1 = 0;       // sectors of the grain tables that hold its entry
  uint32_t table2 = 0;
  uint32_t table_index = 0;
  uint64_t position = 0;
  bool is_dirty = false;
};
