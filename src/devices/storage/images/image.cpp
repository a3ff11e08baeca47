/*
 * Implements the flat image, which maps disk positions one to one onto a single file, and picks
 * the image class for a drive's mode. The flat image keeps its own position: lseek sets it, and
 * read and write pass it to the file layer and advance it by the bytes moved. create_disk_image
 * only constructs an object, so the caller must still open it.
 */
#include "devices/storage/images/image.h"

#include <cstdio>

#include "devices/storage/images/concat.h"
#include "devices/storage/images/redolog.h"
#include "devices/storage/images/sparse.h"
#include "devices/storage/images/vmware3.h"
#include "devices/storage/images/vmware4.h"
#include "framework/logging.h"

// Only the lower bound is checked here. With size 1024, SEEK_END and -512 give 512, while SEEK_END
// and -2048 give -1.
int64_t device_image_t::seek_target(int64_t offset, int whence, int64_t current, uint64_t size) {
  int64_t base;
  switch (whence) {
    case SEEK_SET: base = 0; break;
    case SEEK_CUR: base = current; break;
    case SEEK_END: base = int64_t(size); break;
    default: return -1;
  }
  return base + offset < 0 ? -1 : base + offset;
}

// ----------------------------------------------------------- default_image_t

int default_image_t::open(const char* path) { return open(path, true); }

int default_image_t::open(const char* path, bool writable) {
  fd = files.open(path, writable);
  if (fd < 0) return -1;
  int64_t size = files.size(fd);
  if (size < 0) {
    // Resetting fd after closing keeps a later close from closing the same descriptor twice.
    files.close(fd);
    fd = -1;
    return -1;
  }
  hd_size = uint64_t(size);
  pos = 0;
  if (hd_size % 512 != 0) log->panic("size of disk image must be multiple of 512 bytes");
  return fd;
}

void default_image_t::close() {
  if (fd >= 0) files.close(fd);
  fd = -1;
}

int64_t default_image_t::lseek(int64_t offset, int whence) {
  int64_t target = seek_target(offset, whence, pos, hd_size);
  if (fd < 0 || target < 0) return -1;
  pos = target;
  return pos;
}

int64_t default_image_t::read(void* buf, size_t count) {
  // A short read advances the position by what arrived, and a failed one leaves it where it was.
  int64_t n = files.read_at(fd, buf, count, pos);
  if (n > 0) pos += n;
  return n;
}

int64_t default_image_t::write(const void* buf, size_t count) {
  int64_t n = files.write_at(fd, buf, count, pos);
  if (n > 0) pos += n;
  return n;
}

// ------------------------------------------------------------- image modes

const char* const image_mode_names[] = {"flat",    "concat",   "external", "dll",
                                        "sparse",  "vmware3",  "vmware4",  "undoable",
                                        "growing", "volatile", nullptr};

// The caller owns the returned object. The journal name reaches just the undoable and volatile
// images.
device_image_t* create_disk_image(int mode, const char* journal, logfunctions* log, int channel,
                                  int drive, const char* path, host::file_ops& files) {
  switch (mode) {
    case IMAGE_MODE_FLAT: return new default_image_t(log, files);
    case IMAGE_MODE_CONCAT: return new concat_image_t(log, files);
    case IMAGE_MODE_SPARSE: return new sparse_image_t(log, files);
    case IMAGE_MODE_VMWARE3: return new vmware3_image_t(log, files);
    case IMAGE_MODE_VMWARE4: return new vmware4_image_t(log, files);
    case IMAGE_MODE_UNDOABLE: return new undoable_image_t(journal, log, files);
    case IMAGE_MODE_GROWING: return new growing_image_t(log, files);
    case IMAGE_MODE_VOLATILE: return new volatile_image_t(journal, log, files);
    default: break;
  }
  // The external and dll modes have names but no class, so they end here; the range check keeps a
  // bad mode from indexing past the table.
  const char* name = mode >= 0 && mode <= IMAGE_MODE_VOLATILE ? image_mode_names[mode] : "?";
  log->panic("HD on ata%d-%d: '%s' unsupported HD mode : %s", channel, drive, path ? path : "",
             name);
  return nullptr;
}
