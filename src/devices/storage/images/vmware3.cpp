/*
 * Serves a virtual disk from a chain of COW Disk files, each covering a contiguous slice of it and
 * storing only grains that were written. A directory entry leads to a table, and a table entry to
 * the sector of a grain; zero at either level means never written. open() loads the directories
 * and tables into memory, and from then on read() and write() go through lookup(), which picks the
 * chain file and brings one grain into that file's buffer. Writes change the buffer, and sync()
 * carries it to disk, so a dirty buffer must be synced before it is refilled or its file is
 * closed.
 */
#include "devices/storage/images/vmware3.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "devices/storage/images/bytes.h"
#include "framework/logging.h"

using namespace image_bytes;

namespace {
// Byte offsets of 32-bit header fields. Sizes are counted in 512-byte sectors, and H_DIRECTORY and
// H_NEXT_FREE are sector numbers within the file. H_CHAIN_COUNT and the H_DISK_ fields are taken
// from the first file only.
enum {
  H_MAGIC = 0,
  H_VERSION = 4,
  H_SECTORS = 12,
  H_GRAIN = 16,
  H_DIRECTORY = 20,
  H_DIRECTORY_ENTRIES = 24,
  H_NEXT_FREE = 28,
  H_CYLINDERS = 32,
  H_HEADS = 36,
  H_SPT = 40,
  H_CHAIN_COUNT = 1652,
  H_DISK_CYLINDERS = 1656,
  H_DISK_HEADS = 1660,
  H_DISK_SPT = 1664,
  H_DISK_SECTORS = 1668,
  H_MUST_BE_2 = 1680
};

uint32_t field(const uint8_t* header, int offset) { return le32(header + offset); }

bool valid_header(const uint8_t* h) {
  return std::memcmp(h + H_MAGIC, "COWD", 4) == 0 && field(h, H_VERSION) == 3 &&
         field(h, H_MUST_BE_2) == 2;
}

// Grains from one sector to one 32 MB slice, a power of two so that a
// table's entries cover the slice exactly.
bool valid_grain(uint32_t grain_sectors) {
  // Clearing the lowest set bit leaves zero only for a power of two: 128 & 127 is 0, while 96 & 95
  // is 64 and is refused.
  return grain_sectors != 0 && grain_sectors <= (1u << 16) &&
         (grain_sectors & (grain_sectors - 1)) == 0;
}

// "disk.dsk" is followed by "disk-02.dsk"; a name without an extension by
// "disk-02".
std::string chain_name(const std::string& path, unsigned i) {
  // i counts from 0 and names from 1, so i = 1 gives "-02". A dot before the last separator
  // belongs to a directory: "a.b/disk" becomes "a.b/disk-02".
  char number[16];
  std::snprintf(number, sizeof(number), "-%02u", i + 1);
  size_t dot = path.rfind('.');
  size_t sep = path.find_last_of("/\\");
  if (dot == std::string::npos || (sep != std::string::npos && dot < sep))
    return path + number;
  return path.substr(0, dot) + number + path.substr(dot);
}
}  // namespace

vmware3_image_t::~vmware3_image_t() { close(); }

int vmware3_image_t::open(const char* path) {
  close();
  uint8_t first[HEADER_SIZE];
  int fd = files.open(path, true);
  if (fd < 0) return -1;
  // The first file is opened here just for its header, then closed; the loop below opens it again
  // as chain member 0.
  bool read_ok = files.read_at(fd, first, HEADER_SIZE, 0) == int64_t(HEADER_SIZE);
  files.close(fd);
  if (!read_ok) {
    log->panic("unable to read vmware3 COW Disk header from file '%s'", path);
    return -1;
  }
  if (!valid_header(first) || !valid_grain(field(first, H_GRAIN))) {
    log->panic("invalid vmware3 COW Disk image");
    return -1;
  }
  // Both values must be set before open_chain_file(), which checks each file against them and
  // sizes its tables by them. With 128-sector grains, grain_bytes is 65536 and a table has 512
  // entries for its 32 MB.
  grain_bytes = field(first, H_GRAIN) * 512;
  tlb_entries = (1u << DIRECTORY_SHIFT) / grain_bytes;

  // A chain count of 0 is taken as a single file.
  uint32_t count = std::max<uint32_t>(field(first, H_CHAIN_COUNT), 1);
  uint64_t start = 0;
  for (uint32_t i = 0; i < count; i++) {
    std::string name = i == 0 ? std::string(path) : chain_name(path, i);
    chain.emplace_back();
    // The entry joins the chain before it is opened, so that close() also releases the descriptor
    // of a file that failed halfway.
    if (!open_chain_file(chain.back(), name, start)) {
      close();
      return -1;
    }
    // Each slice begins where the previous one ends, leaving no gap between files.
    start = chain.back().max_offset;
  }

  current = 0;
  position = 0;
  // Sizes in 64 bits: a 32-bit product would wrap for disks of 4 GB.
  if (field(first, H_DISK_SECTORS) != 0) {
    cylinders = field(first, H_DISK_CYLINDERS);
    heads = field(first, H_DISK_HEADS);
    sectors = field(first, H_DISK_SPT);
    hd_size = uint64_t(field(first, H_DISK_SECTORS)) * 512;
  } else {
    // Without a whole-disk sector count, the first file's own geometry and size stand for the
    // disk.
    cylinders = field(first, H_CYLINDERS);
    heads = field(first, H_HEADS);
    sectors = field(first, H_SPT);
    hd_size = uint64_t(field(first, H_SECTORS)) * 512;
  }
  return 1;
}

// Every size and sector number that the file gives is checked against the
// file before it indexes or sizes anything.
bool vmware3_image_t::open_chain_file(cow_file& f, const std::string& name, uint64_t start) {
  const char* fname = name.c_str();
  f.fd = files.open(fname, true);
  if (f.fd < 0) {
    log->panic("unable to open vmware3 COW Disk file '%s'", fname);
    return false;
  }
  if (files.read_at(f.fd, f.header, HEADER_SIZE, 0) != int64_t(HEADER_SIZE)) {
    log->panic("unable to read header or invalid header in vmware3 COW Disk file '%s'", fname);
    return false;
  }
  const int64_t file_size = files.size(f.fd);
  const uint64_t slice = uint64_t(field(f.header, H_SECTORS)) * 512;
  // Directory entries needed to cover the slice, rounded up: a 33 MB slice needs 2. Requiring at
  // least that many keeps each offset inside the slice within the directory.
  const uint64_t needed = (slice + (1u << DIRECTORY_SHIFT) - 1) >> DIRECTORY_SHIFT;
  const uint32_t entries = field(f.header, H_DIRECTORY_ENTRIES);
  const int64_t directory_at = int64_t(field(f.header, H_DIRECTORY)) * 512;
  const int64_t table_bytes = int64_t(tlb_entries) * 4;
  if (!valid_header(f.header) || field(f.header, H_GRAIN) * 512 != grain_bytes ||
      entries < needed || file_size < 0 || directory_at + 4 * int64_t(entries) > file_size) {
    log->panic("invalid vmware3 COW Disk file '%s'", fname);
    return false;
  }

  std::vector<uint8_t> raw;
  if (!try_assign(raw, 4 * size_t(entries), uint8_t(0)) ||
      !try_assign(f.directory, entries, 0u)) {
    log->panic("cannot allocate %d bytes for flb in vmware3 COW Disk '%s'", int(4 * entries),
               fname);
    return false;
  }
  if (files.read_at(f.fd, raw.data(), raw.size(), directory_at) != int64_t(raw.size())) {
    log->panic("unable to read flb from vmware3 COW Disk file '%s'", fname);
    return false;
  }
  int64_t tables_used = 0;
  for (uint32_t i = 0; i < entries; i++) {
    f.directory[i] = le32(&raw[4 * size_t(i)]);
    if (f.directory[i] != 0) tables_used++;
  }
  // Distinct tables each take their room in the file: more table bytes than
  // the file holds is a bad directory, not a reason to allocate them.
  if (tables_used * table_bytes > file_size) {
    log->panic("invalid vmware3 COW Disk file '%s'", fname);
    return false;
  }
  // Tables start out empty, and one whose directory entry is 0 stays so; lookup() and sync() take
  // an empty table to mean that nothing was written in that 32 MB.
  try {
    f.tables.resize(entries);
  } catch (const std::bad_alloc&) {
    log->panic("cannot allocate %d bytes for slb[] in vmware3 COW Disk '%s'",
               int(entries * sizeof(f.tables[0])), fname);
    return false;
  }
  std::vector<uint8_t> raw_table(size_t(table_bytes), 0);
  for (uint32_t i = 0; i < entries; i++) {
    if (f.directory[i] == 0) continue;
    if (!try_assign(f.tables[i], tlb_entries, 0u)) {
      log->panic("cannot allocate %d bytes for slb in vmware3 COW Disk '%s'", int(table_bytes),
                 fname);
      return false;
    }
    if (files.read_at(f.fd, raw_table.data(), raw_table.size(), int64_t(f.directory[i]) * 512) !=
        table_bytes) {
      log->panic("unable to read slb from vmware3 COW Disk file '%s'", fname);
      return false;
    }
    for (uint32_t j = 0; j < tlb_entries; j++) f.tables[i][j] = le32(&raw_table[4 * size_t(j)]);
  }
  if (!try_assign(f.grain, grain_bytes, uint8_t(0))) {
    log->panic("cannot allocate %d bytes for tlb in vmware3 COW Disk '%s'", int(grain_bytes),
               fname);
    return false;
  }
  // No grain is buffered yet, and there is nothing to write back.
  f.grain_offset = -1;
  f.synced = true;
  f.min_offset = start;
  f.max_offset = start + slice;
  // Nothing at or past the end of the file is in use, whatever the header
  // says.
  uint64_t end_sector = (uint64_t(file_size) + 511) / 512;
  // A file of 1,000,000 bytes ends in sector 1953, so allocation starts at 1954 even if the header
  // says 1900. The cap at UINT32_MAX makes sync() report a full file instead of wrapping to low
  // sectors.
  f.next_free = uint32_t(std::min<uint64_t>(
      std::max<uint64_t>(field(f.header, H_NEXT_FREE), end_sector), UINT32_MAX));
  return true;
}

// Also run by open() and the destructor; with an empty chain it does nothing. A failed write-back
// is reported, but the file is closed all the same and that grain's changes are lost.
void vmware3_image_t::close() {
  for (cow_file& f : chain) {
    // A grain that was written in part is still only in memory.
    if (f.fd >= 0 && !sync(f))
      log->panic("unable to write back vmware3 COW Disk grain at close");
    if (f.fd >= 0) files.close(f.fd);
  }
  chain.clear();
  current = 0;
}

// Moves only the position; the buffer and the current file stay as they are until the next
// lookup(). A negative result from seek_target() leaves the position unchanged.
int64_t vmware3_image_t::lseek(int64_t offset, int whence) {
  int64_t target = seek_target(offset, whence, int64_t(position), hd_size);
  if (target >= 0) position = uint64_t(target);
  return target;
}

// The chain file covering the position, with the position's grain in its
// buffer; null when no file covers it or the grain cannot be had.
vmware3_image_t::cow_file* vmware3_image_t::lookup() {
  if (chain.empty()) return nullptr;
  // The file being left is synced before moving on, so at most the current file has unwritten
  // data. If that fails, current stays put and the grain remains buffered for another try.
  while (position < chain[current].min_offset) {
    if (!sync(chain[current]) || current == 0) return nullptr;
    current--;
  }
  while (position >= chain[current].max_offset) {
    if (!sync(chain[current]) || current + 1 == chain.size()) return nullptr;
    current++;
  }
  cow_file& f = chain[current];
  if (f.grain_offset >= 0 && position >= uint64_t(f.grain_offset) &&
      position < uint64_t(f.grain_offset) + grain_bytes)
    return &f;
  // The buffer is about to be overwritten, so its changes must reach the file first.
  if (!sync(f)) return nullptr;
  uint64_t rel = position - f.min_offset;
  uint64_t dir = rel >> DIRECTORY_SHIFT;
  // With 64 KB grains, byte 40,000,000 of a slice is in directory entry 1, 6,445,568 bytes into
  // its 32 MB, hence table entry 98.
  uint32_t index = uint32_t(rel & ((1u << DIRECTORY_SHIFT) - 1)) / grain_bytes;
  if (dir >= f.directory.size()) return nullptr;
  const std::vector<uint32_t>& table = f.tables[dir];
  uint32_t sector = table.empty() ? 0 : table[index];
  if (sector == 0) {
    std::fill(f.grain.begin(), f.grain.end(), uint8_t(0));
  } else if (files.read_at(f.fd, f.grain.data(), grain_bytes, int64_t(sector) * 512) !=
             int64_t(grain_bytes)) {
    // The failed read may have overwritten part of the buffer, so it must not count as a hit for
    // the old grain.
    f.grain_offset = -1;
    return nullptr;
  }
  // Rounded down relative to the start of the slice, since grains are counted from there and not
  // from the start of the disk.
  f.grain_offset = int64_t(f.min_offset + rel / grain_bytes * grain_bytes);
  return &f;
}

// Writes the buffered grain. A new grain goes to fresh sectors first; the
// header then records the sectors as taken, and only then do its table and
// the directory point at them: a crash at any point leaves a readable file
// whose free sectors hold nothing in use.
bool vmware3_image_t::sync(cow_file& f) {
  if (f.synced) return true;
  uint64_t rel = uint64_t(f.grain_offset) - f.min_offset;
  uint64_t dir = rel >> DIRECTORY_SHIFT;
  uint32_t index = uint32_t(rel & ((1u << DIRECTORY_SHIFT) - 1)) / grain_bytes;
  std::vector<uint32_t>& table = f.tables[dir];
  const bool new_table = table.empty();
  uint32_t grain_sector = new_table ? 0 : table[index];
  // A grain that already has sectors is rewritten in place; no header, table or directory changes.
  if (grain_sector != 0) {
    if (files.write_at(f.fd, f.grain.data(), grain_bytes, int64_t(grain_sector) * 512) !=
        int64_t(grain_bytes))
      return false;
    f.synced = true;
    return true;
  }

  const uint32_t table_sectors = (tlb_entries * 4 + 511) / 512;
  // A new table goes first and its grain right after. With 64 KB grains and next_free at 1000, the
  // 4-sector table takes 1000, the grain 1004, and next becomes 1132. The sum is kept in 64 bits
  // so that passing the 32-bit limit is noticed.
  uint64_t next = f.next_free;
  uint32_t table_sector = new_table ? uint32_t(next) : f.directory[dir];
  if (new_table) next += table_sectors;
  grain_sector = uint32_t(next);
  next += grain_bytes / 512;
  if (next > UINT32_MAX) {
    log->panic("vmware3 COW Disk file is full");
    return false;
  }
  if (files.write_at(f.fd, f.grain.data(), grain_bytes, int64_t(grain_sector) * 512) !=
      int64_t(grain_bytes))
    return false;
  put_le32(f.header + H_NEXT_FREE, uint32_t(next));
  if (files.write_at(f.fd, f.header, HEADER_SIZE, 0) != int64_t(HEADER_SIZE)) return false;
  // Advanced only once the header is on disk: a failure before this reuses the same sectors on the
  // next try, and one after it takes fresh ones.
  f.next_free = uint32_t(next);

  // The change is made in a copy, so a failed write leaves the table in memory without the new
  // grain and synced still false; the next sync() then allocates again.
  std::vector<uint32_t> updated = new_table ? std::vector<uint32_t>(tlb_entries, 0) : table;
  updated[index] = grain_sector;
  std::vector<uint8_t> raw(size_t(tlb_entries) * 4);
  for (uint32_t j = 0; j < tlb_entries; j++) put_le32(&raw[4 * size_t(j)], updated[j]);
  if (files.write_at(f.fd, raw.data(), raw.size(), int64_t(table_sector) * 512) !=
      int64_t(raw.size()))
    return false;
  if (new_table) {
    std::vector<uint8_t> raw_dir(f.directory.size() * 4);
    for (size_t j = 0; j < f.directory.size(); j++)
      put_le32(&raw_dir[4 * j], j == dir ? table_sector : f.directory[j]);
    if (files.write_at(f.fd, raw_dir.data(), raw_dir.size(),
                       int64_t(field(f.header, H_DIRECTORY)) * 512) != int64_t(raw_dir.size()))
      return false;
    f.directory[dir] = table_sector;
  }
  table = std::move(updated);
  f.synced = true;
  return true;
}

int64_t vmware3_image_t::read(void* buf, size_t count) {
  auto* p = static_cast<uint8_t*>(buf);
  for (size_t left = count; left > 0;) {
    cow_file* f = lookup();
    if (!f) return -1;
    // A grain can reach past the end of the slice when the slice is not a multiple of the grain
    // size; bytes from max_offset on belong to the next file.
    uint64_t end = std::min<uint64_t>(uint64_t(f->grain_offset) + grain_bytes, f->max_offset);
    size_t piece = size_t(std::min<uint64_t>(left, end - position));
    std::memcpy(p, &f->grain[size_t(position - uint64_t(f->grain_offset))], piece);
    p += piece;
    left -= piece;
    position += piece;
  }
  return int64_t(count);
}

int64_t vmware3_image_t::write(const void* buf, size_t count) {
  const auto* p = static_cast<const uint8_t*>(buf);
  for (size_t left = count; left > 0;) {
    // lookup() loads the grain's old contents first, so a write that covers only part of it keeps
    // the rest.
    cow_file* f = lookup();
    if (!f) return -1;
    uint64_t end = std::min<uint64_t>(uint64_t(f->grain_offset) + grain_bytes, f->max_offset);
    size_t piece = size_t(std::min<uint64_t>(left, end - position));
    std::memcpy(&f->grain[size_t(position - uint64_t(f->grain_offset))], p, piece);
    f->synced = false;
    p += piece;
    left -= piece;
    position += piece;
    // Reaching the end of the grain writes it out at once, so sequential writes cost one
    // write-back per grain. A grain left short of its end waits for lookup() to need the buffer or
    // for close(), and a write error then shows up there.
    if (position == end && !sync(*f)) return -1;
  }
  return int64_t(count);
}
