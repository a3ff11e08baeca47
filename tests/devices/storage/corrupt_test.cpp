// Image files with damaged headers or tables: each fails to open with a
// message, or opens and fails the read that meets the damage; none reads
// outside its buffers (the tests run under ASan and UBSan).
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "devices/storage/images/redolog.h"
#include "devices/storage/images/sparse.h"
#include "devices/storage/images/vmware3.h"
#include "devices/storage/images/vmware4.h"
#include "fixtures.h"
#include "support/test_env.h"

namespace {

// Runs a table of single damages against four image formats. For each row a valid file is built in
// memory, opened and read once as a control, then damaged, written again and opened by a new image
// object. The row decides what must follow: with a message, the open fails and logs that text;
// without one, the open succeeds and reading bad_sector yields nothing. The byte offsets in the
// rows rely on the exact layouts the builder produces, so the two must change together.
struct damage {
  const char* format;
  const char* what;
  std::function<void(std::string&)> apply;
  const char* message;  // in the log when the open fails; null: it opens
  uint64_t bad_sector;  // with message null: the sector whose read fails
};

// Builds the undamaged file for a format name. A name that matches no branch gets the vmware4
// file, and make_image falls through in the same way, so a new format needs a branch in both.
std::string valid_file(const std::string& format) {
  if (format == "sparse")
    return make_sparse(2, 4096, 64, 64 * 4096, {{3, std::string(4096, 'a')}});
  if (format == "growing") return make_journal("Growing", 1 << 20, {{9, sector_data(9, 9)}});
  if (format == "vmware3") {
    std::string f = make_cowd(65536, 16, 0, 1, 65536);
    // One grain table at the end of the file, grain 0 after it.
    const uint32_t table = uint32_t(f.size() / 512);
    set_le32(f, 4 * 512, table);
    // 65536 sectors in grains of 16 make 4096 grains; at 4 bytes an entry the table takes 16384
    // bytes, or 32 sectors. Zero entries leave the other grains unallocated.
    f.resize(f.size() + 65536 * 4 / 16, '\0');  // 4096 entries of grain table
    set_le32(f, table * 512, table + 32);
    // Grain 0 fills the 16 sectors after the table, so the file ends at sector table + 48, the
    // value then stored in the header at byte 28.
    f.resize(size_t(table + 32 + 16) * 512, 'g');
    set_le32(f, 28, table + 48);
    return f;
  }
  return make_kdmv(65536, 128, 512);
}

std::unique_ptr<device_image_t> make_image(const std::string& format) {
  if (format == "sparse") return std::make_unique<sparse_image_t>(test_log());
  if (format == "growing") return std::make_unique<growing_image_t>(test_log());
  if (format == "vmware3") return std::make_unique<vmware3_image_t>(test_log());
  return std::make_unique<vmware4_image_t>(test_log());
}

// The grain table entry of a grain in the valid VMware 3 file.
size_t le_table_entry(const std::string& f, uint32_t grain) {
  // The directory is at sector 4 and its first entry holds the table's sector. Only that first
  // table is followed, so grain must be below 4096; grain 1 lies 4 bytes into it.
  return size_t(get_le32(f, 4 * 512)) * 512 + 4 * grain;
}

// The lambda captures by value because it runs long after this call has returned, when the table
// row is applied.
auto set32(size_t at, uint32_t v) {
  return [=](std::string& f) { set_le32(f, at, v); };
}
auto set64(size_t at, uint64_t v) {
  return [=](std::string& f) { set_le64(f, at, v); };
}
// Shortens the file only if n is below its length; a larger n would pad it with zeros. For sparse,
// 256 + 40 keeps the header and ten of the 64 table entries.
auto cut(size_t n) {
  return [=](std::string& f) { f.resize(n); };
}

// A row that opens must name a sector served by the entry it damages. In sparse, entry 5 at byte
// 256 + 4 * 5 maps a 4096-byte page of 8 sectors, so the bad sector is 5 * 8 = 40.
const damage DAMAGES[] = {
    {"sparse", "magic", set32(0, 0x12345678), "failed header magic check", 0},
    {"sparse", "version 3", set32(4, 3), "unknown version in header", 0},
    {"sparse", "page size 3", set32(8, 3), "failed block size header check", 0},
    {"sparse", "page size 0", set32(8, 0), "failed block size header check", 0},
    {"sparse", "page size 2^31", set32(8, 0x80000000), "failed block size header check", 0},
    {"sparse", "page count 0xFFFFFFFF", set32(12, 0xFFFFFFFF), "could not read entire block table", 0},
    {"sparse", "disk past its pages", set64(16, 65 * 4096), "failed disk size header check", 0},
    {"sparse", "short header", cut(100), "could not read entire header", 0},
    {"sparse", "short table", cut(256 + 40), "could not read entire block table", 0},
    {"sparse", "page past the end", set32(256 + 4 * 5, 70), nullptr, 5 * 8},

    {"growing", "magic", set32(0, 0), "redolog : Bad header magic", 0},
    {"growing", "type", set32(32, 0x41414141), "redolog : Bad header type", 0},
    {"growing", "subtype", set32(48, 0x41414141), "redolog : Bad header subtype", 0},
    {"growing", "version 3", set32(64, 0x00030000), "redolog : Bad header version", 0},
    {"growing", "header size 1024", set32(68, 1024), "Bad header catalog, bitmap or extent size", 0},
    {"growing", "catalog 0", set32(72, 0), "Bad header catalog, bitmap or extent size", 0},
    {"growing", "bitmap 0", set32(76, 0), "Bad header catalog, bitmap or extent size", 0},
    {"growing", "extent 0", set32(80, 0), "Bad header catalog, bitmap or extent size", 0},
    {"growing", "extent not bitmap x 4096", set32(80, 8192), "Bad header catalog, bitmap or extent size", 0},
    {"growing", "catalog short of the disk", set64(88, uint64_t(1) << 40),
     "Bad header catalog, bitmap or extent size", 0},
    {"growing", "bitmap 2^30", [](std::string& f) { set_le32(f, 76, 1u << 30); set_le32(f, 80, 0); },
     "Bad header catalog, bitmap or extent size", 0},
    {"growing", "catalog past the file", set32(72, 0x40000000), "redolog : could not read catalog", 0},
    {"growing", "catalog entry 0xFFFFFFFE", set32(512 + 4 * 3, 0xFFFFFFFE), "Bad catalog entry", 0},
    {"growing", "short header", cut(300), "redolog : could not read header", 0},
    {"growing", "short catalog", cut(512 + 100), "redolog : could not read catalog", 0},
    {"growing", "extent past the end", set32(512 + 4 * 100, 7), nullptr, 100 * 8},

    {"vmware3", "magic", set32(0, 0), "invalid vmware3 COW Disk image", 0},
    {"vmware3", "version 2", set32(4, 2), "invalid vmware3 COW Disk image", 0},
    {"vmware3", "word 1680", set32(1680, 1), "invalid vmware3 COW Disk image", 0},
    {"vmware3", "grain 0", set32(16, 0), "invalid vmware3 COW Disk image", 0},
    {"vmware3", "grain 3", set32(16, 3), "invalid vmware3 COW Disk image", 0},
    {"vmware3", "grain 2^17", set32(16, 1u << 17), "invalid vmware3 COW Disk image", 0},
    {"vmware3", "directory short of the file", set32(24, 0), "invalid vmware3 COW Disk file", 0},
    {"vmware3", "directory 0xFFFFFFFF entries", set32(24, 0xFFFFFFFF), "invalid vmware3 COW Disk file", 0},
    {"vmware3", "directory past the end", set32(20, 0x00100000), "invalid vmware3 COW Disk file", 0},
    {"vmware3", "table past the end", set32(4 * 512, 0x00100000), "unable to read slb", 0},
    {"vmware3", "chain file missing", set32(1652, 2), "unable to open vmware3 COW Disk file", 0},
    {"vmware3", "short header", cut(1000), "unable to read vmware3 COW Disk header", 0},
    {"vmware3", "grain past the end", [](std::string& f) {
       // Grain 1 covers sectors 16 to 31, hence bad sector 16. Its entry now points 512 MiB into a
       // much smaller file.
       set_le32(f, le_table_entry(f, 1), 0x00100000);
     }, nullptr, 16},

    {"vmware4", "magic", set32(0, 0), "invalid vmware4 virtual disk image", 0},
    {"vmware4", "version 2", set32(4, 2), "invalid vmware4 virtual disk image", 0},
    {"vmware4", "version 3", set32(4, 3), "invalid vmware4 virtual disk image", 0},
    {"vmware4", "grain 0", set64(20, 0), "invalid vmware4 virtual disk image", 0},
    {"vmware4", "grain 2^40", set64(20, uint64_t(1) << 40), "invalid vmware4 virtual disk image", 0},
    {"vmware4", "table entries 0", set32(44, 0), "invalid vmware4 virtual disk image", 0},
    {"vmware4", "capacity 2^60", set64(12, uint64_t(1) << 60), "invalid vmware4 virtual disk image", 0},
    {"vmware4", "no directory", [](std::string& f) { set_le64(f, 48, 0); set_le64(f, 56, 0); },
     "invalid vmware4 virtual disk image", 0},
    {"vmware4", "directory at 2^60", set64(48, uint64_t(1) << 60), "invalid vmware4 virtual disk image", 0},
    {"vmware4", "short header", cut(40), "unable to read vmware4 virtual disk header", 0},
    {"vmware4", "directory past the end", [](std::string& f) { set_le64(f, 48, 1 << 20); set_le64(f, 56, 1 << 20); },
     nullptr, 0},
    {"vmware4", "table past the end", [](std::string& f) {
       // Two directories are damaged, one at byte 512 and one at the sector held in header byte
       // 56, so neither still leads to a usable table for sector 0.
       set_le32(f, 512, 1 << 20);
       set_le32(f, size_t(get_le32(f, 56)) * 512, 1 << 20);
     }, nullptr, 0},
};

}  // namespace

TEST(DamagedImages, FailCleanly) {
  for (const damage& d : DAMAGES) {
    SCOPED_TRACE(std::string(d.format) + ": " + d.what);
    temp_dir dir;
    std::string path = dir.file("disk");
    std::string file = valid_file(d.format);
    {
      // The control run shows that the file opens and that bad_sector is readable before the
      // damage; without it, a mistake in valid_file could pass for a detected fault.
      auto image = make_image(d.format);
      write_file(path, file);
      ASSERT_GE(image->open(path.c_str()), 0);
      ASSERT_NE(read_sector(*image, d.bad_sector), "");
      image->close();
    }
    // The damage goes into the copy in memory and the whole file is rewritten, so nothing the
    // control run left on disk carries over.
    d.apply(file);
    write_file(path, file);
    log_capture capture;
    // A new object keeps tables loaded by the control run from hiding the damage.
    auto image = make_image(d.format);
    int rc = image->open(path.c_str());
    if (d.message) {
      EXPECT_LT(rc, 0);
      EXPECT_NE(capture.text().find(d.message), std::string::npos) << capture.text();
    } else {
      // Stops here on a failed open, since an empty read from an unopened image would prove
      // nothing.
      ASSERT_GE(rc, 0);
      EXPECT_EQ(read_sector(*image, d.bad_sector), "");
      image->close();
    }
  }
}
