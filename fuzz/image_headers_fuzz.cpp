// Fuzzes the disk image readers: the input is an image file (sparse,
// growing journal, VMware 3, VMware 4, or an undoable journal over a small
// base) that is opened, read and written in memory. Byte 0 picks the format;
// its bit 3 stamps the format's magic and version over the input, so that
// runs reach the fields behind them.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "devices/storage/images/image.h"
#include "devices/storage/images/redolog.h"
#include "devices/storage/images/sparse.h"
#include "devices/storage/images/vmware3.h"
#include "devices/storage/images/vmware4.h"
#include "framework/logging.h"
#include "host/file.h"

namespace {

// Files in memory; writes past 64 MB fail as a full disk would.
class memory_files : public host::file_ops {
 public:
  // The descriptor is an index into handles, and each open appends a new one, so two opens of one
  // file get different numbers but share its bytes. The bool is ignored: every handle can be read
  // and written.
  int open(const char* path, bool) override {
    auto it = files.find(path);
    if (it == files.end()) {
      errno = ENOENT;
      return -1;
    }
    handles.push_back(&it->second);
    return int(handles.size() - 1);
  }
  // Creation is exclusive: an existing name fails with EEXIST and keeps its contents.
  int create_new(const char* path) override {
    if (files.count(path)) {
      errno = EEXIST;
      return -1;
    }
    files[path];
    return open(path, true);
  }
  int64_t size(int fd) override { return int64_t(handles[size_t(fd)]->size()); }
  // Reads stop at the end of the file: 512 bytes asked at position 60 of a 100-byte file return
  // 40, and a read at or past the end returns 0. The negative check must come before the cast,
  // which would turn -1 into a huge position and report end of file.
  int64_t read_at(int fd, void* buf, size_t count, int64_t pos) override {
    const std::vector<uint8_t>& f = *handles[size_t(fd)];
    if (pos < 0) return -1;
    if (count == 0 || uint64_t(pos) >= f.size()) return 0;
    size_t n = std::min(count, f.size() - size_t(pos));
    std::memcpy(buf, f.data() + pos, n);
    return int64_t(n);
  }
  // A write past the end grows the file and fills the gap with zeros. One that would end beyond
  // the limit changes nothing, while one ending exactly on it succeeds.
  int64_t write_at(int fd, const void* buf, size_t count, int64_t pos) override {
    std::vector<uint8_t>& f = *handles[size_t(fd)];
    if (count == 0) return 0;
    if (pos < 0 || uint64_t(pos) + count > (64u << 20)) {
      errno = ENOSPC;
      return -1;
    }
    if (f.size() < size_t(pos) + count) f.resize(size_t(pos) + count);
    std::memcpy(f.data() + pos, buf, count);
    return int64_t(count);
  }
  void close(int) override {}
  bool remove(const char* path) override { return files.erase(path) > 0; }
  bool exists(const char* path) override { return files.count(path) > 0; }

  std::map<std::string, std::vector<uint8_t>> files;
  // Points into the values of files; adding entries to a std::map does not move the others, so
  // open handles survive later creations.
  std::vector<std::vector<uint8_t>*> handles;
};

// Stores v low byte first and lengthens a file that is too short: a write at 1680 leaves at least
// 1684 bytes.
void put32(std::vector<uint8_t>& f, size_t at, uint32_t v) {
  if (f.size() < at + 4) f.resize(at + 4);
  for (int i = 0; i < 4; i++) f[at + size_t(i)] = uint8_t(v >> (8 * i));
}

// The case numbers must match the formats chosen in LLVMFuzzerTestOneInput. Bytes not stamped keep
// the input's values.
void stamp(std::vector<uint8_t>& f, int format) {
  switch (format) {
    case 0:
      put32(f, 0, 0x02468ACE);
      put32(f, 4, 2);
      break;
    case 1:
    case 4: {
      if (f.size() < 64) f.resize(64);
      // Clearing first leaves zeros behind each name, since the copies below bring no terminator.
      std::memset(f.data(), 0, 64);
      std::memcpy(f.data(), "Tamvu Virtual HD Image", 22);
      std::memcpy(f.data() + 32, "Redolog", 7);
      std::memcpy(f.data() + 48, format == 1 ? "Growing" : "Undoable", format == 1 ? 7 : 8);
      put32(f, 64, 0x00020000);
      break;
    }
    case 2:
      put32(f, 0, 0x44574F43);
      put32(f, 4, 3);
      put32(f, 1680, 2);
      break;
    case 3:
      put32(f, 0, 0x564D444B);
      put32(f, 4, 1);
      break;
  }
}

// Setup runs on the first call only; later inputs share the same log. Panics are only reported, so
// a rejected image does not end the run.
logfunctions* quiet_log() {
  static logfunctions* log = [] {
    default_log_actions[LOGLEV_PANIC] = ACT_REPORT;
    auto* l = new logfunctions();
    l->set_prefix("HD");
    l->set_action(LOGLEV_PANIC, ACT_REPORT);
    log_output->log_file = std::fopen("/dev/null", "w");
    return l;
  }();
  return log;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  logfunctions* log = quiet_log();
  // The stamp bit is part of the number divided: 3 gives format 3 unstamped, 8 gives format 3
  // stamped, and 9 gives format 4 stamped.
  const int format = data[0] % 5;
  memory_files files;
  std::vector<uint8_t> file(data + 1, data + size);
  if (data[0] & 8) stamp(file, format);

  // Declared after files, so it is destroyed before the storage it was given.
  std::unique_ptr<device_image_t> image;
  std::string path = "disk";
  switch (format) {
    case 0: image = std::make_unique<sparse_image_t>(log, files); break;
    case 1: image = std::make_unique<growing_image_t>(log, files); break;
    case 2: image = std::make_unique<vmware3_image_t>(log, files); break;
    case 3: image = std::make_unique<vmware4_image_t>(log, files); break;
    default:
      image = std::make_unique<undoable_image_t>("journal", log, files);
      // Here the input is the journal, copied before file is refilled as a 1 MB base of zeros.
      files.files["journal"] = file;
      file.assign(1 << 20, 0);
      break;
  }
  files.files[path] = std::move(file);
  if (image->open(path.c_str()) < 0) return 0;

  // A few sectors spread over the disk, read and written.
  const uint64_t sectors = image->hd_size ? image->hd_size / 512 : 2048;
  uint8_t sector[512];
  // A disk of 1 to 511 bytes has zero sectors; the loop must then not run, as sectors - 1 would
  // wrap and the remainder divide by zero.
  for (uint64_t i = 0; i < 8 && sectors > 0; i++) {
    // First sector, last sector, then places chosen by the input: with 2048 sectors, i = 2 and a
    // byte of 5, 5 * 7919 * 2 = 79190 gives sector 1366.
    uint64_t s = i < 2 ? (i == 0 ? 0 : sectors - 1) : (uint64_t(data[i % size]) * 7919 * i) % sectors;
    if (image->lseek(int64_t(s * 512), SEEK_SET) >= 0) image->read(sector, 512);
    std::memset(sector, int(i), sizeof(sector));
    // Odd steps write, so the last sector is always tried; the second seek returns to the sector
    // after the read.
    if (i % 2 && image->lseek(int64_t(s * 512), SEEK_SET) >= 0) image->write(sector, 512);
  }
  image->close();
  return 0;
}
