// The disk image interface behind every hard disk, the flat image, and the
// choice of image class by a drive's image mode.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/file.h"

class logfunctions;

// A disk's sectors as a seekable byte file over a 64-bit position, always
// used in whole 512-byte sectors (lseek to sector * 512, then read or write
// 512 bytes), plus the disk's geometry. Errors go to the owner's logger.
class device_image_t {
 public:
  explicit device_image_t(logfunctions* log, host::file_ops& files = host::native_files())
      : log(log), files(files) {}
  virtual ~device_image_t() = default;
  device_image_t(const device_image_t&) = delete;
  device_image_t& operator=(const device_image_t&) = delete;

  // Negative on failure; on success hd_size is set.
  virtual int open(const char* path) = 0;
  virtual void close() = 0;
  // Negative on failure, else the new position.
  virtual int64_t lseek(int64_t offset, int whence) = 0;
  // The bytes moved; fewer than count, or negative, is a failure.
  virtual int64_t read(void* buf, size_t count) = 0;
  virtual int64_t write(const void* buf, size_t count) = 0;

  // Written by the owner before open; the VMware images set them from their
  // own header.
  uint32_t cylinders = 0;
  uint32_t heads = 0;
  uint32_t sectors = 0;
  uint64_t hd_size = 0;

 protected:
  // The position that lseek(offset, whence) names, from the current one and
  // the disk size; -1 for another whence or a position before the start.
  static int64_t seek_target(int64_t offset, int whence, int64_t current, uint64_t size);

  logfunctions* log;
  host::file_ops& files;
};

// One raw file. The destructor leaves the file open: owners call close.
class default_image_t : public device_image_t {
 public:
  using device_image_t::device_image_t;
  int open(const char* path) override;
  int open(const char* path, bool writable);
  void close() override;
  int64_t lseek(int64_t offset, int whence) override;
  int64_t read(void* buf, size_t count) override;
  int64_t write(const void* buf, size_t count) override;

  int fd = -1;

 private:
  int64_t pos = 0;
};

// The drive option "mode": its choices in index order, ending with null.
enum {
  IMAGE_MODE_FLAT = 0,
  IMAGE_MODE_CONCAT = 1,
  IMAGE_MODE_EXTERNAL = 2,
  IMAGE_MODE_DLL = 3,
  IMAGE_MODE_SPARSE = 4,
  IMAGE_MODE_VMWARE3 = 5,
  IMAGE_MODE_VMWARE4 = 6,
  IMAGE_MODE_UNDOABLE = 7,
  IMAGE_MODE_GROWING = 8,
  IMAGE_MODE_VOLATILE = 9
};
extern const char* const image_mode_names[];

// The image object for a drive's mode (journal: the drive's "journal"
// option, may be empty), not yet opened; null after reporting an
// unsupported mode. channel, drive and path only name the drive in that
// report.
device_image_t* create_disk_image(int mode, const char* journal, logfunctions* log, int channel,
                                  int drive, const char* path,
                                  host::file_ops& files = host::native_files());
