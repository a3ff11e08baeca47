/*
 * Stores written sectors in a journal file that gains extents on demand, and builds the growing,
 * undoable and volatile images on it. The file holds a 512-byte header, a catalog mapping each
 * disk extent to a file extent, then the extents, each a sector bitmap followed by data.
 * redolog_t::lseek picks the catalog slot and sector that the next read or write uses. A journal
 * read returns 0 for a sector it does not hold, which the growing image turns into zeros and the
 * other two into a read of the base file.
 */
#include "devices/storage/images/redolog.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "devices/storage/images/bytes.h"
#include "framework/logging.h"

using namespace image_bytes;

namespace {
const char MAGIC[] = "Tamvu Virtual HD Image";
const char TYPE[] = "Redolog";
constexpr uint32_t VERSION = 0x00020000;
// Accepted when opening a journal; make_header writes VERSION.
constexpr uint32_t VERSION_1 = 0x00010000;
constexpr uint32_t HEADER_SIZE = 512;
// Keeps the extent (bitmap * 4096) a 32-bit number.
constexpr uint64_t MAX_BITMAP = 1u << 19;

// Byte offsets of the header fields, with numbers stored little-endian. The extent size ends at
// byte 84 and the disk size starts at 88, so the four bytes between stay zero in a new header.
enum {
  H_MAGIC = 0,
  H_TYPE = 32,
  H_SUBTYPE = 48,
  H_VERSION = 64,
  H_HEADER = 68,
  H_CATALOG = 72,
  H_BITMAP = 76,
  H_EXTENT = 80,
  H_DISK = 88
};

// Comparing n + 1 bytes includes the terminator, so a longer text that merely starts with the
// expected one does not match. The n < size test keeps the comparison inside the field.
bool field_is(const uint8_t* field, size_t size, const char* text) {
  size_t n = std::strlen(text);
  return n < size && std::memcmp(field, text, n + 1) == 0;
}
}  // namespace

// ------------------------------------------------------------------ redolog_t

bool redolog_t::make_header(const char* subtype, uint64_t size) {
  std::memset(header, 0, sizeof(header));
  std::memcpy(header + H_MAGIC, MAGIC, sizeof(MAGIC));
  std::memcpy(header + H_TYPE, TYPE, sizeof(TYPE));
  std::snprintf(reinterpret_cast<char*>(header + H_SUBTYPE), 16, "%s", subtype);
  put_le32(header + H_VERSION, VERSION);
  put_le32(header + H_HEADER, HEADER_SIZE);

  // Double the bitmap and the catalog in turn until their extents cover the
  // disk (in 64 bits: the product passes 4 GB for large disks).
  uint64_t entries = 512, bitmap_bytes = 1;
  // The start covers 512 * 1 * 4096 bytes, or 2 MB. A 10 MB disk goes to 4 MB (bitmap 2), 8 MB
  // (1024 entries) and 16 MB (bitmap 4), ending with 1024 extents of 16 KB.
  for (bool bitmap_next = true; entries * bitmap_bytes * 4096 < size; bitmap_next = !bitmap_next) {
    if (bitmap_next)
      bitmap_bytes *= 2;
    else
      entries *= 2;
  }
  // This must precede set_layout, which takes 32-bit values and multiplies the bitmap size by
  // 4096.
  if (bitmap_bytes > MAX_BITMAP) {
    log->panic("redolog : disk too large for a journal");
    return false;
  }
  set_layout(uint32_t(entries), uint32_t(bitmap_bytes), size);
  put_le32(header + H_CATALOG, catalog_entries);
  put_le32(header + H_BITMAP, bitmap_size);
  put_le32(header + H_EXTENT, extent_size);
  put_le64(header + H_DISK, disk);

  if (!try_assign(catalog, catalog_entries, ABSENT) ||
      !try_assign(bitmap, bitmap_size, uint8_t(0))) {
    log->panic("redolog : could not malloc catalog or bitmap");
    return false;
  }
  return true;
}

// One bitmap bit stands for one 512-byte sector, so each bitmap byte covers 4096 bytes of disk.
// Bitmap and data are rounded up to whole sectors: a 4-byte bitmap takes 1 block and its 16384
// bytes of data take 32. A bitmap size of zero would wrap in the subtraction, so callers must pass
// at least 1.
void redolog_t::set_layout(uint32_t entries, uint32_t bitmap_bytes, uint64_t size) {
  catalog_entries = entries;
  bitmap_size = bitmap_bytes;
  extent_size = bitmap_bytes * 4096;
  disk = size;
  bitmap_blocks = ((bitmap_size - 1) >> 9) + 1;
  extent_blocks = ((extent_size - 1) >> 9) + 1;
  extent_next = 0;
}

int redolog_t::create(const char* path, const char* subtype, uint64_t size) {
  int new_fd = files.create_new(path);
  if (new_fd < 0) return -1;
  if (create(new_fd, subtype, size) < 0) {
    // The inner create has already closed the descriptor, so only the unfinished file is left to
    // remove.
    files.remove(path);
    return -1;
  }
  return 0;
}

// Takes over new_fd: it is closed on each failure path here and otherwise stays open as the
// journal. The first close releases a journal that this object still had open.
int redolog_t::create(int new_fd, const char* subtype, uint64_t size) {
  close();
  fd = new_fd;
  if (!make_header(subtype, size)) {
    close();
    return -1;
  }
  // Header and catalog go out in one write. With 512 entries that is 512 + 2048 = 2560 bytes, the
  // catalog part filled with 0xFF; extents are added later by write.
  std::vector<uint8_t> raw(HEADER_SIZE + 4 * size_t(catalog_entries), 0xFF);
  std::memcpy(raw.data(), header, HEADER_SIZE);
  if (files.write_at(fd, raw.data(), raw.size(), 0) != int64_t(raw.size())) {
    log->panic("redolog : could not write header and catalog");
    close();
    return -1;
  }
  return 0;
}

// The sizes come from the file: they must describe a disk the catalog
// covers, with a catalog the file holds, before they index or size anything.
bool redolog_t::check_header(const uint8_t* raw, const char* subtype, int64_t file_size) {
  if (!field_is(raw + H_MAGIC, 32, MAGIC)) {
    log->panic("redolog : Bad header magic");
    return false;
  }
  if (!field_is(raw + H_TYPE, 16, TYPE)) {
    log->panic("redolog : Bad header type");
    return false;
  }
  if (!field_is(raw + H_SUBTYPE, 16, subtype)) {
    log->panic("redolog : Bad header subtype");
    return false;
  }
  uint32_t version = le32(raw + H_VERSION);
  if (version != VERSION && version != VERSION_1) {
    log->panic("redolog : Bad header version");
    return false;
  }
  // Held in 64 bits so that the products below cannot wrap: at most 2^32 entries times a 2^31-byte
  // extent.
  uint64_t entries = le32(raw + H_CATALOG), bitmap_bytes = le32(raw + H_BITMAP);
  uint64_t extent = le32(raw + H_EXTENT), size = le64(raw + H_DISK);
  // A zero bitmap would give a zero extent size, by which lseek divides. The last test ensures
  // that an offset below the disk size has a catalog slot.
  if (le32(raw + H_HEADER) != HEADER_SIZE || entries == 0 || bitmap_bytes == 0 ||
      bitmap_bytes > MAX_BITMAP || extent != bitmap_bytes * 4096 || entries * extent < size) {
    log->panic("redolog : Bad header catalog, bitmap or extent size");
    return false;
  }
  // Bounding the entry count by the file's length keeps a bad header from causing a huge
  // allocation.
  if (int64_t(HEADER_SIZE + 4 * entries) > file_size) {
    log->panic("redolog : could not read catalog %d=%d", int(file_size - HEADER_SIZE),
               int(entries));
    return false;
  }
  return true;
}

// The two failure codes matter to undoable_image_t::open, which creates a journal only for
// OPEN_NO_FILE; a journal that exists but fails a check is reported and left as it is.
int redolog_t::open(const char* path, const char* subtype) {
  close();
  fd = files.open(path, true);
  if (fd < 0) return OPEN_NO_FILE;
  int64_t file_size = files.size(fd);
  if (files.read_at(fd, header, HEADER_SIZE, 0) != HEADER_SIZE) {
    log->panic("redolog : could not read header");
    close();
    return OPEN_BAD_JOURNAL;
  }
  if (!check_header(header, subtype, file_size)) {
    close();
    return OPEN_BAD_JOURNAL;
  }
  // check_header has made the extent size bitmap * 4096.
  set_layout(le32(header + H_CATALOG), le32(header + H_BITMAP), le64(header + H_DISK));
  std::vector<uint8_t> raw;
  if (!try_assign(raw, 4 * size_t(catalog_entries), uint8_t(0)) ||
      !try_assign(catalog, catalog_entries, ABSENT) ||
      !try_assign(bitmap, bitmap_size, uint8_t(0))) {
    log->panic("redolog : could not malloc catalog or bitmap");
    close();
    return OPEN_BAD_JOURNAL;
  }
  int64_t n = files.read_at(fd, raw.data(), raw.size(), HEADER_SIZE);
  if (n != int64_t(raw.size())) {
    log->panic("redolog : could not read catalog %d=%d", int(n), int(catalog_entries));
    close();
    return OPEN_BAD_JOURNAL;
  }
  for (uint32_t i = 0; i < catalog_entries; i++) {
    catalog[i] = le32(&raw[4 * size_t(i)]);
    if (catalog[i] == ABSENT) continue;
    // Each slot has its own extent, so no extent number reaches the count.
    if (catalog[i] >= catalog_entries) {
      log->panic("redolog : Bad catalog entry %u=%u", i, catalog[i]);
      close();
      return OPEN_BAD_JOURNAL;
    }
    // New extents are numbered after the highest one in use: entries 0, 4 and 1 make the next
    // extent 5.
    extent_next = std::max(extent_next, catalog[i] + 1);
  }
  return 0;
}

void redolog_t::close() {
  if (fd >= 0) files.close(fd);
  fd = -1;
  catalog.clear();
  bitmap.clear();
}

// With 512 entries and a 1-byte bitmap, an extent takes 1 + 8 blocks, or 4608 bytes, so extent 2
// starts at 512 + 2048 + 9216 = 11776.
int64_t redolog_t::extent_start(uint32_t extent) const {
  return int64_t(HEADER_SIZE) + 4 * int64_t(catalog_entries) +
         int64_t(extent) * (bitmap_blocks + extent_blocks) * 512;
}

int64_t redolog_t::lseek(int64_t offset, int whence) {
  if (offset % 512 != 0) {
    log->panic("redolog : lseek HD with offset not multiple of 512");
    return -1;
  }
  if (whence != SEEK_SET) {
    log->panic("redolog : lseek HD with whence not SEEK_SET");
    return -1;
  }
  if (offset < 0 || uint64_t(offset) >= disk) {
    log->panic("redolog : lseek to byte %" PRId64 " failed", offset);
    return -1;
  }
  // With 4096-byte extents, offset 10240 gives slot 2 and sector 4. Nothing is read from the file
  // here, and a refused seek leaves the earlier position in place.
  extent_index = uint32_t(uint64_t(offset) / extent_size);
  extent_offset = uint32_t(uint64_t(offset) % extent_size / 512);
  return offset;
}

int64_t redolog_t::read(void* buf, size_t count) {
  if (count != 512) {
    log->panic("redolog : read HD with count not 512");
    return -1;
  }
  // close empties the catalog, so this test has to come before it is indexed.
  if (fd < 0) return -1;
  uint32_t extent = catalog[extent_index];
  // Zero means that the journal lacks the sector, and buf is left untouched; callers must tell
  // this apart from the negative failure.
  if (extent == ABSENT) return 0;
  int64_t start = extent_start(extent);
  if (files.read_at(fd, bitmap.data(), bitmap_size, start) != int64_t(bitmap_size)) {
    log->panic("redolog : failed to read bitmap for extent %d", int(extent_index));
    return -1;
  }
  // Sector 4 of an extent is bit 4 of byte 0, mask 0x10. An extent can exist while many of its
  // sectors were never written.
  if (!(bitmap[extent_offset / 8] & (1u << (extent_offset % 8)))) return 0;
  int64_t at = start + (int64_t(bitmap_blocks) + extent_offset) * 512;
  if (files.read_at(fd, buf, 512, at) != 512) {
    log->panic("redolog : failed to read sector of extent %d", int(extent_index));
    return -1;
  }
  return 512;
}

// Works in pieces of at most 64 KB, since an extent can be far larger than a buffer worth holding
// in memory.
bool redolog_t::write_zeros(int64_t at, int64_t bytes) {
  static const uint8_t zeros[65536] = {};
  while (bytes > 0) {
    int64_t n = std::min<int64_t>(bytes, sizeof(zeros));
    if (files.write_at(fd, zeros, size_t(n), at) != n) return false;
    at += n;
    bytes -= n;
  }
  return true;
}

// The data goes first, then the bitmap, then a new extent's catalog entry:
// an interrupted write leaves the sector reading old or new, never another
// sector's data. Any failed step fails the write.
int64_t redolog_t::write(const void* buf, size_t count) {
  if (count != 512) {
    log->panic("redolog : write HD with count not 512");
    return -1;
  }
  if (fd < 0) return -1;
  uint32_t extent = catalog[extent_index];
  bool new_extent = extent == ABSENT;
  if (new_extent) {
    // Each extent belongs to one slot, so their number is capped at the catalog size; open rejects
    // entries beyond that.
    if (extent_next >= catalog_entries) {
      log->panic("redolog : can't allocate new extent... catalog is full");
      return -1;
    }
    extent = extent_next++;
    // The bitmap must start out clear. After an interrupted write the file may already hold bytes
    // here, because open counts only extents that reached the catalog.
    if (!write_zeros(extent_start(extent), int64_t(bitmap_blocks + extent_blocks) * 512)) {
      log->panic("redolog : failed to write new extent %d", int(extent_index));
      return -1;
    }
  }
  int64_t start = extent_start(extent);
  int64_t at = start + (int64_t(bitmap_blocks) + extent_offset) * 512;
  if (files.write_at(fd, buf, 512, at) != 512) {
    log->panic("redolog : failed to write sector of extent %d", int(extent_index));
    return -1;
  }
  // The bitmap buffer is shared by all extents and may hold another one's bits, so it is reloaded
  // before a bit is added. For a new extent this reads back the zeros just written.
  if (files.read_at(fd, bitmap.data(), bitmap_size, start) != int64_t(bitmap_size)) {
    log->panic("redolog : failed to read bitmap for extent %d", int(extent_index));
    return -1;
  }
  uint8_t bit = uint8_t(1u << (extent_offset % 8));
  // Rewriting a sector that is already marked needs only the data write.
  if (!(bitmap[extent_offset / 8] & bit)) {
    bitmap[extent_offset / 8] |= bit;
    if (files.write_at(fd, bitmap.data(), bitmap_size, start) != int64_t(bitmap_size)) {
      log->panic("redolog : failed to write bitmap for extent %d", int(extent_index));
      return -1;
    }
  }
  // The entry in memory changes only after the one in the file, so a failed step leaves the slot
  // absent. Slot 3 is stored at byte 512 + 12 = 524.
  if (new_extent) {
    uint8_t entry[4];
    put_le32(entry, extent);
    if (files.write_at(fd, entry, 4, HEADER_SIZE + 4 * int64_t(extent_index)) != 4) {
      log->panic("redolog : failed to write catalog for extent %d", int(extent_index));
      return -1;
    }
    catalog[extent_index] = extent;
  }
  return 512;
}

// ----------------------------------------------------------- growing_image_t

int growing_image_t::open(const char* path) {
  if (redolog.open(path, "Growing") < 0) return -1;
  // There is no base file to measure, so the disk size comes from the journal's header.
  hd_size = redolog.get_size();
  return 0;
}

void growing_image_t::close() { redolog.close(); }

int64_t growing_image_t::lseek(int64_t offset, int whence) {
  return redolog.lseek(offset, whence);
}

// Sectors never written read as zeros; a failed read stays a failure.
int64_t growing_image_t::read(void* buf, size_t count) {
  // Clearing comes first because the journal leaves the buffer alone for an absent sector; its
  // result of 0 is then reported as a full read.
  std::memset(buf, 0, count);
  return redolog.read(buf, count) < 0 ? -1 : int64_t(count);
}

int64_t growing_image_t::write(const void* buf, size_t count) {
  return redolog.write(buf, count);
}

// ---------------------------------------------------------- undoable_image_t

undoable_image_t::undoable_image_t(const char* journal, logfunctions* log, host::file_ops& files)
    : device_image_t(log, files), redolog(log, files), base(log, files),
      journal(journal ? journal : "") {}

int undoable_image_t::open_base(const char* path) {
  // Opened read-only: guest writes go to the journal, and this file supplies the sectors missing
  // there.
  if (base.open(path, false) < 0) return -1;
  hd_size = base.hd_size;
  return 0;
}

int undoable_image_t::open(const char* path) {
  if (open_base(path) < 0) return -1;
  std::string name = journal.empty() ? std::string(path) + ".redolog" : journal;
  int rc = redolog.open(name.c_str(), "Undoable");
  // The new journal takes the base's size, so the comparison below can fail only for one that
  // already existed.
  if (rc == redolog_t::OPEN_NO_FILE) rc = redolog.create(name.c_str(), "Undoable", hd_size);
  if (rc < 0) {
    log->panic("Can't open or create redolog '%s'", name.c_str());
    base.close();
    return -1;
  }
  // Journal sectors are placed by disk offset, so a journal made for a disk of another size cannot
  // be laid over this base.
  if (redolog.get_size() != hd_size) {
    log->panic("size reported by redolog doesn't match r/o disk size");
    close();
    return -1;
  }
  return 0;
}

void undoable_image_t::close() {
  redolog.close();
  base.close();
}

int64_t undoable_image_t::lseek(int64_t offset, int whence) {
  // Both positions must move together, as read learns only afterwards which file holds the sector.
  // The journal goes first and also rejects offsets past the end and any whence but SEEK_SET.
  if (redolog.lseek(offset, whence) < 0) return -1;
  return base.lseek(offset, whence);
}

// A journal read error is a failure: the base holds older data.
int64_t undoable_image_t::read(void* buf, size_t count) {
  int64_t r = redolog.read(buf, count);
  if (r < 0) return -1;
  // A full count means that the journal holds the newer copy; 0 falls through to the base, already
  // positioned by lseek.
  if (r == int64_t(count)) return r;
  return base.read(buf, count);
}

int64_t undoable_image_t::write(const void* buf, size_t count) {
  return redolog.write(buf, count);
}

// ---------------------------------------------------------- volatile_image_t

int volatile_image_t::open(const char* path) {
  if (open_base(path) < 0) return -1;
  // Without a journal option, "disk.img" gives the pattern "disk.img.XXXXXX". The name is kept so
  // that close can remove the file.
  redolog_temp = (journal.empty() ? std::string(path) : journal) + ".XXXXXX";
  int fd = files.create_unique(redolog_temp);
  if (fd < 0 || redolog.create(fd, "Volatile", hd_size) < 0) {
    log->panic("Can't create volatile redolog '%s'", redolog_temp.c_str());
    // With a valid fd, redolog.create has closed it on failure, leaving only the file to delete.
    // Clearing the name keeps a later close from trying again.
    if (fd >= 0) files.remove(redolog_temp.c_str());
    redolog_temp.clear();
    base.close();
    return -1;
  }
  return 0;
}

void volatile_image_t::close() {
  // The journal is closed before its file is removed, since some hosts refuse to delete an open
  // file. Removing it discards the session's writes.
  undoable_image_t::close();
  if (!redolog_temp.empty()) files.remove(redolog_temp.c_str());
  redolog_temp.clear();
}
