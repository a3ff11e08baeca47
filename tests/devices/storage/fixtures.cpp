/*
 * Builds disk image files in memory as strings, injects host file faults and drives sector access
 * and outside tools for tests. The four image builders share one scheme: a zeroed header is
 * patched through set_le32 and set_le64, then tables and data are appended. Those setters write
 * only into bytes that already exist, so a builder has to grow the string before it fills a table.
 * The offsets written into headers and tables are computed from the same sizes that grow the
 * string, so both must change together.
 */
#include "fixtures.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "support/test_env.h"

std::string sector_data(uint64_t sector, uint8_t tag) {
  std::string s(512, char(tag));
  // The number goes in low byte first: sector 0x0102 starts with 02 01, then six zero bytes.
  for (int i = 0; i < 8; i++) s[size_t(i)] = char(sector >> (8 * i));
  return s;
}

std::string zero_sector() { return std::string(512, '\0'); }

void set_le32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) s[at + size_t(i)] = char(v >> (8 * i));
}

void set_le64(std::string& s, size_t at, uint64_t v) {
  set_le32(s, at, uint32_t(v));
  set_le32(s, at + 4, uint32_t(v >> 32));
}

uint32_t get_le32(const std::string& s, size_t at) {
  uint32_t v = 0;
  // Goes from the highest byte down. The uint8_t cast keeps a char of 0x80 or more from being
  // sign-extended over the bytes already gathered.
  for (int i = 3; i >= 0; i--) v = v << 8 | uint8_t(s[at + size_t(i)]);
  return v;
}

std::string make_sparse(uint32_t version, uint32_t pagesize, uint32_t numpages, uint64_t disk,
                        const std::map<uint32_t, std::string>& pages) {
  std::string f(256, '\0');
  set_le32(f, 0, 0x02468ACE);
  set_le32(f, 4, version);
  set_le32(f, 8, pagesize);
  set_le32(f, 12, numpages);
  if (version == 2) set_le64(f, 16, disk);
  // An entry of 0xFFFFFFFF marks a page without storage; the loop below overwrites the entries of
  // the given pages, whose numbers must be below numpages.
  f.append(size_t(numpages) * 4, '\xff');
  // Rounds the end of the table up to a page: 10 pages of 4096 give 256 + 40 = 296, so data starts
  // at 4096.
  size_t data_start = (f.size() + pagesize - 1) / pagesize * pagesize;
  f.resize(data_start, '\0');
  uint32_t phys = 0;
  for (const auto& [vpage, data] : pages) {
    set_le32(f, 256 + 4 * size_t(vpage), phys++);
    std::string page = data;
    // Pads or cuts to a full page, because page n is found at data_start + n * pagesize.
    page.resize(pagesize, '\0');
    f += page;
  }
  return f;
}

std::string make_journal(const char* subtype, uint64_t disk,
                         const std::map<uint64_t, std::string>& sectors) {
  uint64_t catalog = 512, bitmap = 1;
  // Doubles bitmap and catalog in turn until they cover the disk. For 10 MiB: 2 MiB at first, then
  // bitmap 2, catalog 1024 and bitmap 4 reach 16 MiB, with extents of 16384 bytes.
  for (int i = 0; catalog * bitmap * 4096 < disk; i++) (i % 2 == 0 ? bitmap : catalog) *= 2;
  const uint64_t extent = bitmap * 4096;
  std::string f(512, '\0');
  std::memcpy(&f[0], "Tamvu Virtual HD Image", 22);
  std::memcpy(&f[32], "Redolog", 7);
  std::memcpy(&f[48], subtype, std::strlen(subtype));
  set_le32(f, 64, 0x00020000);
  set_le32(f, 68, 512);
  set_le32(f, 72, uint32_t(catalog));
  set_le32(f, 76, uint32_t(bitmap));
  set_le32(f, 80, uint32_t(extent));
  set_le64(f, 88, disk);
  f.append(size_t(catalog) * 4, '\xff');
  // An extent holds bitmap * 8 sectors at one bit each, so its bitmap takes exactly bitmap bytes,
  // rounded up here to whole sectors.
  const size_t bb = size_t((bitmap + 511) / 512), eb = size_t((extent + 511) / 512);
  std::map<uint64_t, uint32_t> extent_of;  // slot -> extent
  for (const auto& [sector, data] : sectors) {
    uint64_t slot = sector * 512 / extent;
    auto it = extent_of.find(slot);
    // The first sector in a slot appends a zeroed extent, so extents are numbered in order of
    // first use.
    if (it == extent_of.end()) {
      it = extent_of.emplace(slot, uint32_t(extent_of.size())).first;
      set_le32(f, 512 + 4 * size_t(slot), it->second);
      f.append((bb + eb) * 512, '\0');
    }
    size_t start = 512 + size_t(catalog) * 4 + it->second * (bb + eb) * 512;
    uint64_t in_extent = sector % (extent / 512);
    // Sector 40 with 32-sector extents is slot 1, in_extent 8: bit 0 of bitmap byte 1.
    f[start + in_extent / 8] = char(uint8_t(f[start + in_extent / 8]) | (1u << (in_extent % 8)));
    std::memcpy(&f[start + (bb + in_extent) * 512], data.data(), 512);
  }
  return f;
}

std::string make_cowd(uint32_t file_sectors, uint32_t grain_sectors, uint32_t chain_index,
                      uint32_t chain_count, uint32_t disk_sectors) {
  // One entry per 32 MiB, rounded up: 100000 sectors give 2. The 64-bit product keeps files of 4
  // GiB and more from wrapping.
  const uint32_t entries = uint32_t((uint64_t(file_sectors) * 512 + (1u << 25) - 1) >> 25);
  const uint32_t directory_sector = 4;
  const uint32_t directory_sectors = (entries * 4 + 511) / 512;
  std::string f(2048, '\0');
  std::memcpy(&f[0], "COWD", 4);
  set_le32(f, 4, 3);
  set_le32(f, 12, file_sectors);
  set_le32(f, 16, grain_sectors);
  set_le32(f, 20, directory_sector);
  set_le32(f, 24, entries);
  set_le32(f, 28, directory_sector + directory_sectors);
  set_le32(f, 32, file_sectors / (16 * 63));
  set_le32(f, 36, 16);
  set_le32(f, 40, 63);
  set_le32(f, 1648, chain_index);
  set_le32(f, 1652, chain_count);
  set_le32(f, 1656, disk_sectors / (16 * 63));
  set_le32(f, 1660, 16);
  set_le32(f, 1664, 63);
  set_le32(f, 1668, disk_sectors);
  set_le32(f, 1680, 2);
  f.resize(size_t(directory_sector + directory_sectors) * 512, '\0');
  return f;
}

// Sizes are in sectors. Capacity 131072 with grain 128 and 512 entries gives 1024 grains and 2
// tables of 4 sectors: directories at 1 and 10, tables at 2, 6, 11 and 15, and overhead 128.
std::string make_kdmv(uint64_t capacity, uint32_t grain, uint32_t gte_per_gt) {
  const uint64_t grains = (capacity + grain - 1) / grain;
  const uint64_t tables = (grains + gte_per_gt - 1) / gte_per_gt;
  const uint64_t dir_sectors = (tables * 4 + 511) / 512;
  const uint64_t table_sectors = (uint64_t(gte_per_gt) * 4 + 511) / 512;
  std::string f(512, '\0');
  std::memcpy(&f[0], "KDMV", 4);
  set_le32(f, 4, 1);
  set_le32(f, 8, 3);
  set_le64(f, 12, capacity);
  set_le64(f, 20, grain);
  set_le32(f, 44, gte_per_gt);
  // Directory read first, then its tables; the copy and its tables after.
  uint64_t next = 1;
  for (size_t copy = 0; copy < 2; copy++) {
    uint64_t dir = next;
    set_le64(f, copy == 0 ? 48 : 56, dir);
    next += dir_sectors;
    f.resize(size_t(next * 512), '\0');
    for (uint64_t t = 0; t < tables; t++) {
      set_le32(f, size_t(dir * 512 + 4 * t), uint32_t(next));
      next += table_sectors;
    }
    f.resize(size_t(next * 512), '\0');
  }
  uint64_t overhead = (next + grain - 1) / grain * grain;
  set_le64(f, 64, overhead);
  f.resize(size_t(overhead * 512), '\0');
  return f;
}

logfunctions* test_log() {
  static logfunctions* log = [] {
    auto* l = new logfunctions();
    l->set_prefix("HD");
    l->set_action(LOGLEV_PANIC, ACT_REPORT);
    return l;
  }();
  return log;
}

int64_t fault_files::read_at(int fd, void* buf, size_t count, int64_t pos) {
  // Unarmed reads are not counted, and the count starts at 1, so a fail_read of 0 never matches.
  if (armed && ++reads == fail_read) {
    errno = EIO;
    return -1;
  }
  return host::file_ops::read_at(fd, buf, count, pos);
}

int64_t fault_files::write_at(int fd, const void* buf, size_t count, int64_t pos) {
  if (!armed) return host::file_ops::write_at(fd, buf, count, pos);
  int n = ++writes;
  // Tested before fail_write, so a crash wins. With crash_after 2, writes 1 and 2 reach the file
  // and each later one fails.
  if (crash_after >= 0 && n > crash_after) {
    errno = EIO;
    return -1;
  }
  if (n == fail_write) {
    // A single byte cannot be halved, so it fails with EIO instead.
    if (short_write && count > 1) return host::file_ops::write_at(fd, buf, count / 2, pos);
    errno = EIO;
    return -1;
  }
  return host::file_ops::write_at(fd, buf, count, pos);
}

bool write_sector(device_image_t& image, uint64_t sector, const std::string& data) {
  return image.lseek(int64_t(sector * 512), SEEK_SET) >= 0 && image.write(data.data(), 512) == 512;
}

std::string read_sector(device_image_t& image, uint64_t sector) {
  std::string s(512, '\0');
  if (image.lseek(int64_t(sector * 512), SEEK_SET) < 0 || image.read(&s[0], 512) != 512) return "";
  return s;
}

bool tool_available(const char* name) {
#ifdef _WIN32
  (void)name;
  return false;
#else
  return run_program({"sh", "-c", std::string("command -v ") + name}, nullptr, nullptr) == 0;
#endif
}

int run_tool(const std::vector<std::string>& args, std::string* out) {
  std::string err;
  int rc = run_program(args, out, &err);
  if (rc != 0) std::fprintf(stderr, "%s failed (%d): %s\n", args[0].c_str(), rc, err.c_str());
  return rc;
}
