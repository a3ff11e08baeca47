// Journal images: a journal file (redolog_t) that keeps the written sectors,
// alone ("growing": unwritten sectors read as zeros) or over a read-only flat
// base ("undoable": the journal persists; "volatile": a temporary journal
// deleted on close).
#pragma once

#include <string>
#include <vector>

#include "devices/storage/images/image.h"

// The journal file, little-endian. A 512-byte header (magic "Tamvu Virtual
// HD Image", type "Redolog", subtype, version 0x00020000, header size 512,
// catalog entries, bitmap bytes, extent bytes = bitmap * 4096, disk size at
// 88), then the catalog at 512: one 32-bit entry per extent-sized slot of
// the disk, the extent in the file that holds it or 0xFFFFFFFF. Extents
// follow the catalog in the order their slots were first written, each a
// bitmap of its written sectors and then the sectors.
class redolog_t {
 public:
  redolog_t(logfunctions* log, host::file_ops& files) : log(log), files(files) {}
  ~redolog_t() { close(); }
  redolog_t(const redolog_t&) = delete;
  redolog_t& operator=(const redolog_t&) = delete;

  // A new journal at path, where nothing may exist yet (an existing file is
  // never truncated). 0, or -1.
  int create(const char* path, const char* subtype, uint64_t size);
  // The same in a file opened (empty) by the caller, which the journal owns.
  int create(int fd, const char* subtype, uint64_t size);
  enum { OPEN_NO_FILE = -1, OPEN_BAD_JOURNAL = -2 };
  // 0; OPEN_NO_FILE, without a message, when the file cannot be opened;
  // OPEN_BAD_JOURNAL after reporting what is wrong with it.
  int open(const char* path, const char* subtype);
  void close();
  uint64_t get_size() const { return disk; }

  int64_t lseek(int64_t offset, int whence);
  // 512; 0 for a sector never written; -1 on failure.
  int64_t read(void* buf, size_t count);
  // 512, or -1 unless every write of the sector and its records succeeded.
  int64_t write(const void* buf, size_t count);

 private:
  static constexpr uint32_t ABSENT = 0xFFFFFFFF;
  bool make_header(const char* subtype, uint64_t size);
  // The sizes of a new or opened journal and the extent layout they give;
  // no extent in use yet.
  void set_layout(uint32_t entries, uint32_t bitmap_bytes, uint64_t size);
  bool check_header(const uint8_t* raw, const char* subtype, int64_t file_size);
  int64_t extent_start(uint32_t extent) const;
  bool write_zeros(int64_t at, int64_t bytes);

  logfunctions* log;
  host::file_ops& files;
  int fd = -1;
  uint8_t header[512] = {};
  uint32_t catalog_entries = 0;
  uint32_t bitmap_size = 0;
  uint32_t extent_size = 0;
  uint64_t disk = 0;
  std::vector<uint32_t> catalog;
  std::vector<uint8_t> bitmap;
  uint32_t extent_index = 0;
  uint32_t extent_offset = 0;  // sector within the extent
  uint32_t extent_next = 0;
  uint32_t bitmap_blocks = 0;
  uint32_t extent_blocks = 0;
};

class growing_image_t : public device_image_t {
 public:
  explicit growing_image_t(logfunctions* log, host::file_ops& files = host::native_files())
      : device_image_t(log, files), redolog(log, files) {}
  int open(const char* path) override;
  void close() override;
  int64_t lseek(int64_t offset, int whence) override;
  int64_t read(void* buf, size_t count) override;
  int64_t write(const void* buf, size_t count) override;

 private:
  redolog_t redolog;
};

class undoable_image_t : public device_image_t {
 public:
  // journal: the drive's "journal" option; null or empty names
  // "<path>.redolog".
  undoable_image_t(const char* journal, logfunctions* log,
                   host::file_ops& files = host::native_files());
  int open(const char* path) override;
  void close() override;
  int64_t lseek(int64_t offset, int whence) override;
  int64_t read(void* buf, size_t count) override;
  int64_t write(const void* buf, size_t count) override;

 protected:
  int open_base(const char* path);

  redolog_t redolog;
  default_image_t base;
  std::string journal;
};

class volatile_image_t : public undoable_image_t {
 public:
  // The temporary journal is named after journal (or the image's path when
  // empty) with a unique ".XXXXXX" suffix.
  using undoable_image_t::undoable_image_t;
  int open(const char* path) override;
  void close() override;

 private:
  std::string redolog_temp;
};
