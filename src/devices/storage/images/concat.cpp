/*
 * Joins up to eight raw files into one disk by giving each a start offset, the sum of the sizes
 * before it. lseek turns a disk position into a file and an offset within it; read and write then
 * move bytes at that place and advance it, so both refuse to run until a lseek has succeeded.
 */
#include "devices/storage/images/concat.h"

#include <cinttypes>
#include <cstdio>

#include "framework/logging.h"

int concat_image_t::open(const char* path) {
  std::string name = path;
  int64_t total = 0;
  count = 0;
  while (count < MAX_FILES && !name.empty()) {
    int fd = files.open(name.c_str(), true);
    if (fd < 0) break;
    int64_t size = files.size(fd);
    if (size < 0) {
      log->panic("fstat() returns error!");
      files.close(fd);
      break;
    }
    if (size % 512 != 0) log->panic("size of disk image must be multiple of 512 bytes");
    parts[count++] = {fd, total, size};
    total += size;
    // After "disk1" comes "disk2"; the first name that does not open ends the disk, so a gap in
    // the numbering hides later files.
    name.back()++;
  }
  if (count == 0) return -1;
  hd_size = uint64_t(total);
  current = 0;
  pos_in_file = 0;
  seek_done = false;
  return 0;
}

// Every file, not only the current one: the others would stay open.
void concat_image_t::close() {
  for (int i = 0; i < count; i++) files.close(parts[i].fd);
  count = 0;
  seek_done = false;
}

int64_t concat_image_t::lseek(int64_t offset, int whence) {
  if (count == 0) return -1;
  if (whence == SEEK_CUR)
    offset += parts[current].start + pos_in_file;
  else if (whence == SEEK_END)
    offset += int64_t(hd_size);
  if (offset % 512 != 0) log->panic("lseek HD with offset not multiple of 512");
  // Sequential access stays in the current file; search only on leaving it.
  while (current > 0 && offset < parts[current].start) current--;
  while (current + 1 < count && offset >= parts[current].start + parts[current].length) current++;
  // With two files of 1048576 bytes, offset 1049088 selects the second and gives rel 512. The
  // disk's end stays in the last file and fails here.
  int64_t rel = offset - parts[current].start;
  if (rel < 0 || rel >= parts[current].length) {
    log->panic("concat_image_t.lseek to byte %" PRId64 " failed", rel);
    return -1;
  }
  seek_done = true;
  pos_in_file = rel;
  return offset;
}

int64_t concat_image_t::read(void* buf, size_t n) {
  if (!seek_done) {
    log->panic("no seek before read");
    return -1;
  }
  int64_t r = files.read_at(parts[current].fd, buf, n, pos_in_file);
  if (r > 0) pos_in_file += r;
  return r;
}

int64_t concat_image_t::write(const void* buf, size_t n) {
  if (!seek_done) {
    log->panic("no seek before write");
    return -1;
  }
  int64_t r = files.write_at(parts[current].fd, buf, n, pos_in_file);
  if (r > 0) pos_in_file += r;
  return r;
}
