/*
 * Serves a sparse disk image through a write-back buffer of one grain. Opening checks the header
 * and derives the grain size, directory size and geometry; reads and writes then walk the byte
 * position grain by grain and ask load_grain for the buffer that covers it. Writes touch only the
 * buffer and mark it dirty, and flush_grain stores it when another grain is needed or the image
 * closes. A grain with no place in the file is appended at its end.
 */
#include "devices/storage/images/vmware4.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "devices/storage/images/bytes.h"
#include "framework/logging.h"

using namespace image_bytes;

namespace {
// Offsets in sectors below 2^54 keep every byte offset in 64 bits; grains up
// to 16 MB bound the buffer a file can ask for.
constexpr uint64_t MAX_SECTORS = uint64_t(1) << 54;
constexpr uint64_t MAX_GRAIN = 1u << 15;
}  // namespace

vmware4_image_t::~vmware4_image_t() { close(); }

int vmware4_image_t::open(const char* path) {
  close();
  fd = files.open(path, true);
  if (fd < 0) return -1;
  uint8_t raw[HEADER_SIZE];
  if (files.read_at(fd, raw, HEADER_SIZE, 0) != int64_t(HEADER_SIZE)) {
    log->panic("unable to read vmware4 virtual disk header from file '%s'", path);
    close();
    return -1;
  }
  header.capacity = le64(raw + 12);
  header.grain = le64(raw + 20);
  header.gte_per_gt = le32(raw + 44);
  header.directory1 = le64(raw + 48);
  header.directory2 = le64(raw + 56);
  if (std::memcmp(raw, "KDMV", 4) != 0 || le32(raw + 4) != 1 || header.capacity >= MAX_SECTORS ||
      header.grain == 0 || header.grain > MAX_GRAIN || header.gte_per_gt == 0 ||
      header.directory1 >= MAX_SECTORS || header.directory2 >= MAX_SECTORS ||
      (header.directory1 == 0 && header.directory2 == 0)) {
    log->panic("invalid vmware4 virtual disk image");
    close();
    return -1;
  }
  // The limit of 32768 sectors keeps this product at 16777216 or less, so narrowing to 32 bits
  // loses nothing.
  grain_bytes = uint32_t(header.grain * 512);
  // Both divisions round up so that a partial last grain or table still counts: 65537 sectors with
  // grains of 128 and 512 entries per table give 513 grains and 2 directory entries.
  uint64_t grains = (header.capacity + header.grain - 1) / header.grain;
  directory_entries = (grains + header.gte_per_gt - 1) / header.gte_per_gt;
  if (!try_assign(tlb, grain_bytes, uint8_t(0))) {
    log->panic("unable to allocate %" PRId64 " bytes for vmware4 image's tlb",
               int64_t(grain_bytes));
    close();
    return -1;
  }
  tlb_offset = -1;
  hd_size = header.capacity * 512;
  position = 0;
  is_dirty = false;
  // From the whole size: the low 32 bits alone give 0 cylinders at 8 GB.
  heads = 16;
  sectors = 63;
  cylinders = uint32_t(std::min<uint64_t>(hd_size / (16 * 63 * 512), UINT32_MAX));
  return 1;
}

void vmware4_image_t::close() {
  if (fd < 0) return;
  // The write-back needs the open file, so it comes before files.close; a second close returns
  // above because fd is -1 by then.
  if (!flush_grain()) log->panic("unable to write back vmware4 grain at close");
  files.close(fd);
  fd = -1;
  tlb.clear();
  tlb_offset = -1;
}

int64_t vmware4_image_t::lseek(int64_t offset, int whence) {
  int64_t target = seek_target(offset, whence, int64_t(position), hd_size);
  // A refused seek comes back negative and leaves the position where it was.
  if (target >= 0) position = uint64_t(target);
  return target;
}

bool vmware4_image_t::read_u32(int64_t at, uint32_t* value) {
  uint8_t raw[4];
  if (files.read_at(fd, raw, 4, at) != 4) return false;
  *value = le32(raw);
  return true;
}

bool vmware4_image_t::write_u32(int64_t at, uint32_t value) {
  uint8_t raw[4];
  put_le32(raw, value);
  return files.write_at(fd, raw, 4, at) == 4;
}

// Brings the position's grain into the buffer. A grain never written reads
// as zeros and takes no room in the file until it is written back.
bool vmware4_image_t::load_grain() {
  if (tlb_offset >= 0 && position >= uint64_t(tlb_offset) &&
      position < uint64_t(tlb_offset) + grain_bytes)
    return true;
  // The old grain has to leave first: tlb_sector, the table numbers and table_index still describe
  // it and are replaced below.
  if (!flush_grain()) return false;
  // From here until the last step the buffer counts as empty, so a failed read cannot leave
  // partial bytes that a later call takes for a hit.
  tlb_offset = -1;
  // With grains of 65536 bytes and 512 entries per table, position 40000000 lies in grain 610,
  // which is directory entry 1, table entry 98.
  uint64_t grain_index = position / grain_bytes;
  uint64_t dir_index = grain_index / header.gte_per_gt;
  uint32_t index = uint32_t(grain_index % header.gte_per_gt);
  if (position >= hd_size || dir_index >= directory_entries) return false;
  uint32_t t1 = 0, t2 = 0;
  if (header.directory1 && !read_u32(int64_t(header.directory1 * 512 + 4 * dir_index), &t1))
    return false;
  if (header.directory2 && !read_u32(int64_t(header.directory2 * 512 + 4 * dir_index), &t2))
    return false;
  uint32_t table = t1 ? t1 : t2;
  if (table == 0) return false;
  uint32_t grain = 0;
  if (!read_u32(int64_t(table) * 512 + 4 * int64_t(index), &grain)) return false;
  if (grain == 0)
    std::fill(tlb.begin(), tlb.end(), uint8_t(0));
  else if (files.read_at(fd, tlb.data(), grain_bytes, int64_t(grain) * 512) !=
           int64_t(grain_bytes))
    return false;
  table1 = t1;
  table2 = t2;
  table_index = index;
  // A zero is kept here as the mark that tells flush_grain to append the grain instead of
  // overwriting it.
  tlb_sector = grain;
  tlb_offset = int64_t(grain_index * grain_bytes);
  return true;
}

// A new grain is appended whole before any table points at it; the table
// that reads use is updated last.
bool vmware4_image_t::flush_grain() {
  if (!is_dirty) return true;
  if (tlb_sector != 0) {
    if (files.write_at(fd, tlb.data(), grain_bytes, int64_t(tlb_sector) * 512) !=
        int64_t(grain_bytes))
      return false;
    is_dirty = false;
    return true;
  }
  int64_t size = files.size(fd);
  if (size < 0) return false;
  // Rounds the end of the file up to a whole sector: 1000 bytes give sector 2.
  uint64_t sector = (uint64_t(size) + 511) / 512;
  // Table entries are 32-bit sector numbers, so a grain reaching beyond them is refused before
  // anything is written.
  if (sector + header.grain > UINT32_MAX) {
    log->panic("vmware4 image is full");
    return false;
  }
  if (files.write_at(fd, tlb.data(), grain_bytes, int64_t(sector) * 512) != int64_t(grain_bytes))
    return false;
  uint32_t primary = table1 ? table1 : table2;
  // The second table is skipped when it is absent or is the same table as the first.
  uint32_t secondary = table1 && table2 != table1 ? table2 : 0;
  if (secondary && !write_u32(int64_t(secondary) * 512 + 4 * int64_t(table_index), uint32_t(sector)))
    return false;
  if (!write_u32(int64_t(primary) * 512 + 4 * int64_t(table_index), uint32_t(sector)))
    return false;
  // Now that the grain has a sector, later flushes overwrite it in place rather than append
  // another copy.
  tlb_sector = uint32_t(sector);
  is_dirty = false;
  return true;
}

int64_t vmware4_image_t::read(void* buf, size_t count) {
  if (fd < 0 || position + count > hd_size) return -1;
  auto* p = static_cast<uint8_t*>(buf);
  for (size_t left = count; left > 0;) {
    if (!load_grain()) return -1;
    size_t offset = size_t(position - uint64_t(tlb_offset));
    // A piece stops at the grain's end: with grains of 65536 bytes, 1024 bytes at position 65024
    // go as 512 and 512. If a later grain fails, the position stays after the pieces already
    // copied.
    size_t piece = std::min<size_t>(left, grain_bytes - offset);
    std::memcpy(p, &tlb[offset], piece);
    p += piece;
    left -= piece;
    position += piece;
  }
  return int64_t(count);
}

int64_t vmware4_image_t::write(const void* buf, size_t count) {
  if (fd < 0 || position + count > hd_size) return -1;
  const auto* p = static_cast<const uint8_t*>(buf);
  for (size_t left = count; left > 0;) {
    // Even a write that covers a whole grain loads it first, because loading also finds the table
    // entry that flush_grain updates.
    if (!load_grain()) return -1;
    size_t offset = size_t(position - uint64_t(tlb_offset));
    size_t piece = std::min<size_t>(left, grain_bytes - offset);
    std::memcpy(&tlb[offset], p, piece);
    is_dirty = true;
    p += piece;
    left -= piece;
    position += piece;
  }
  return int64_t(count);
}
