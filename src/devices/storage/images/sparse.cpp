#include "devices/storage/images/sparse.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "devices/storage/images/bytes.h"
#include "framework/logging.h"

using namespace image_bytes;

namespace {
// The 256-byte header, little-endian: magic 0x02468ACE, version 1 or 2,
// page size (a power of two), number of pages, and from version 2 on the
// disk size in bytes. The page table follows at 256: one 32-bit entry per
// page, the page's number in the data area or 0xFFFFFFFF when never written.
constexpr uint32_t MAGIC = 0x02468ACE;
constexpr size_t HEADER_SIZE = 256;

// Pages from one sector to 64 MB: larger pages would make every first write
// allocate a buffer of a size the file chose.
constexpr uint32_t MIN_PAGE = 512;
constexpr uint32_t MAX_PAGE = 1u << 26;
}  // namespace

sparse_image_t::~sparse_image_t() { close(); }

void sparse_image_t::report(const char* message) {
  log->panic("error with sparse disk image %s - %s", pathname.c_str(), message);
}

int sparse_image_t::open(const char* path) {
  close();
  pathname = path;
  fd = files.open(path, true);
  if (fd < 0) return -1;
  underlying_filesize = files.size(fd);
  if (underlying_filesize < 0) {
    report("fstat() returns error!");
    close();
    return -1;
  }
  uint64_t disk_size = 0;
  if (!read_header(disk_size)) {
    close();
    return -1;
  }
  if (underlying_filesize % pagesize != 0)
    report("size of sparse disk image is not multiple of page size");
  position = 0;

  // "disk2" has the parent "disk1"; "disk:" (after "disk9") has "disk9".
  char last = pathname.back();
  if ((last >= '1' && last <= '9') || last == ':') {
    std::string parent_path = pathname;
    parent_path.back()--;
    if (files.exists(parent_path.c_str())) {
      parent_image = std::make_unique<sparse_image_t>(log, files);
      int rc = parent_image->open(parent_path.c_str());
      if (rc < 0) {
        close();
        return rc;
      }
      if (parent_image->pagesize != pagesize || parent_image->total_size != total_size) {
        report("child drive image does not have same page count/page size configuration");
        close();
        return -1;
      }
    }
  }
  hd_size = disk_size;
  return 0;
}

bool sparse_image_t::read_header(uint64_t& disk_size) {
  uint8_t raw[HEADER_SIZE];
  int64_t n = files.read_at(fd, raw, sizeof(raw), 0);
  if (n != int64_t(sizeof(raw))) {
    if (n < 0) report(std::strerror(errno));
    report("could not read entire header");
    return false;
  }
  const uint32_t version = le32(raw + 4);
  const uint32_t numpages = le32(raw + 12);
  if (le32(raw) != MAGIC) {
    report("failed header magic check");
    return false;
  }
  if (version != 1 && version != 2) {
    report("unknown version in header");
    return false;
  }
  pagesize = le32(raw + 8);
  if ((pagesize & (pagesize - 1)) != 0 || pagesize < MIN_PAGE || pagesize > MAX_PAGE) {
    report("failed block size header check");
    return false;
  }
  pagesize_shift = 0;
  while ((1u << pagesize_shift) < pagesize) pagesize_shift++;
  total_size = uint64_t(numpages) << pagesize_shift;
  disk_size = version == 2 ? le64(raw + 16) : 0;
  if (disk_size > total_size) {
    report("failed disk size header check");
    return false;
  }
  int64_t table_end = int64_t(HEADER_SIZE) + 4 * int64_t(numpages);
  data_start = (table_end + pagesize - 1) / pagesize * int64_t(pagesize);

  // The table must lie in the file before its size is trusted for memory.
  std::vector<uint8_t> raw_table;
  if (table_end > underlying_filesize) {
    report("could not read entire block table");
    return false;
  }
  if (!try_assign(raw_table, size_t(4) * numpages, uint8_t(0)) ||
      !try_assign(pagetable, size_t(numpages), ABSENT)) {
    report("could not allocate memory for sparse disk block table");
    return false;
  }
  n = files.read_at(fd, raw_table.data(), raw_table.size(), int64_t(HEADER_SIZE));
  if (n != int64_t(raw_table.size())) {
    if (n < 0) report(std::strerror(errno));
    report("could not read entire block table");
    return false;
  }
  for (uint32_t i = 0; i < numpages; i++) pagetable[i] = le32(&raw_table[4 * size_t(i)]);
  return true;
}

void sparse_image_t::close() {
  if (fd >= 0) files.close(fd);
  fd = -1;
  pagetable.clear();
  parent_image.reset();
}

int64_t sparse_image_t::lseek(int64_t offset, int whence) {
  if (offset % 512 != 0) report("lseek HD with offset not multiple of 512");
  if (whence != SEEK_SET) {
    report("lseek HD with whence not SEEK_SET");
    return -1;
  }
  if (offset < 0 || uint64_t(offset) >= total_size) {
    char text[80];
    std::snprintf(text, sizeof(text), "sparse_image_t.lseek to byte %" PRId64 " failed", offset);
    report(text);
    return -1;
  }
  position = uint64_t(offset);
  return offset;
}

// A piece of one virtual page: from this file when it holds the page, else
// from the first parent that does, else zeros.
bool sparse_image_t::read_piece(uint32_t vpage, uint32_t offset, void* buf, uint32_t n) {
  uint32_t phys = pagetable[vpage];
  if (phys == ABSENT) {
    if (parent_image) return parent_image->read_piece(vpage, offset, buf, n);
    std::memset(buf, 0, n);
    return true;
  }
  int64_t at = data_start + (int64_t(phys) << pagesize_shift) + offset;
  if (files.read_at(fd, buf, n, at) != int64_t(n)) {
    report("could not read block contents from file");
    return false;
  }
  return true;
}

int64_t sparse_image_t::read(void* buf, size_t count) {
  if (fd < 0 || position + count > total_size) return -1;
  auto* p = static_cast<uint8_t*>(buf);
  for (size_t left = count; left > 0;) {
    uint32_t vpage = uint32_t(position >> pagesize_shift);
    uint32_t offset = uint32_t(position) & (pagesize - 1);
    uint32_t piece = uint32_t(std::min<size_t>(left, pagesize - offset));
    if (!read_piece(vpage, offset, p, piece)) return -1;
    p += piece;
    left -= piece;
    position += piece;
  }
  return int64_t(count);
}

// New pages are written whole (or extended to their end) before the table
// points at them, so an interrupted write never leaves an entry to missing
// data.
int64_t sparse_image_t::write(const void* buf, size_t count) {
  if (fd < 0 || position + count > total_size) return -1;
  const auto* p = static_cast<const uint8_t*>(buf);
  const uint32_t first_vpage = uint32_t(position >> pagesize_shift);
  std::vector<uint32_t> allocated;
  // Pages this write added are not in the file's table: forget them too, so
  // that a later write allocates them again instead of writing into pages
  // that a reopen would not see.
  auto fail = [&] {
    for (uint32_t v : allocated) pagetable[v] = ABSENT;
    return int64_t(-1);
  };
  for (size_t left = count; left > 0;) {
    uint32_t vpage = uint32_t(position >> pagesize_shift);
    uint32_t offset = uint32_t(position) & (pagesize - 1);
    uint32_t piece = uint32_t(std::min<size_t>(left, pagesize - offset));
    if (pagetable[vpage] != ABSENT) {
      int64_t at = data_start + (int64_t(pagetable[vpage]) << pagesize_shift) + offset;
      if (files.write_at(fd, p, piece, at) != int64_t(piece)) {
        report("could not write block contents to file");
        return fail();
      }
    } else {
      if (!write_new_page(vpage, offset, p, piece)) return fail();
      allocated.push_back(vpage);
    }
    p += piece;
    left -= piece;
    position += piece;
  }
  if (!allocated.empty()) {
    size_t entries = size_t(allocated.back() - first_vpage + 1);
    std::vector<uint8_t> raw(4 * entries);
    for (size_t i = 0; i < entries; i++) put_le32(&raw[4 * i], pagetable[first_vpage + i]);
    int64_t at = int64_t(HEADER_SIZE) + 4 * int64_t(first_vpage);
    if (files.write_at(fd, raw.data(), raw.size(), at) != int64_t(raw.size())) {
      report("could not write entire updated block header");
      return fail();
    }
  }
  return int64_t(count);
}

// A page at the end of the data area for vpage, holding the piece and,
// over a parent, the parent's data around it; only the table in memory
// points at it yet.
bool sparse_image_t::write_new_page(uint32_t vpage, uint32_t offset, const uint8_t* p,
                                    uint32_t piece) {
  int64_t used = std::max<int64_t>(underlying_filesize - data_start, 0);
  int64_t phys = (used + pagesize - 1) >> pagesize_shift;
  if (phys >= int64_t(ABSENT)) {
    report("no page number left for a new page");
    return false;
  }
  int64_t page_start = data_start + (phys << pagesize_shift);
  if (parent_image) {
    const uint8_t* page = p;
    std::vector<uint8_t> merge;
    if (piece != pagesize) {
      if (!try_assign(merge, pagesize, uint8_t(0))) {
        report("Cannot allocate sufficient memory for page-merge in write");
        return false;
      }
      if (!parent_image->read_piece(vpage, 0, merge.data(), pagesize)) return false;
      std::memcpy(&merge[offset], p, piece);
      page = merge.data();
    }
    if (files.write_at(fd, page, pagesize, page_start) != int64_t(pagesize)) {
      report("failed to write entire merged page to disk");
      return false;
    }
  } else {
    static const uint8_t zeros[4] = {};
    if (files.write_at(fd, zeros, 4, page_start + pagesize - 4) != 4) {
      report("failed to write entire blank page to disk");
      return false;
    }
    if (files.write_at(fd, p, piece, page_start + offset) != int64_t(piece)) {
      report("could not write block contents to file");
      return false;
    }
  }
  underlying_filesize = std::max(underlying_filesize, page_start + pagesize);
  pagetable[vpage] = uint32_t(phys);
  return true;
}
