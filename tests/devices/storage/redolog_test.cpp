// Journal images: growing, undoable and volatile.
#include <gtest/gtest.h>

#include <filesystem>

#include "devices/storage/images/redolog.h"
#include "fixtures.h"
#include "host/host.h"
#include "support/test_env.h"

namespace {
// Exercises journal images, which keep written sectors in a separate structure of header, catalog
// and extents. A growing image is its own journal and reads zeros where nothing was written;
// undoable and volatile images lay a journal over a base file that must stay unchanged. The tests
// write sectors through an image, then inspect the raw journal bytes or reopen the files to see
// what was stored. This helper makes the base contents, with sector contents that depend on
// position and tag, so data from the base can be told from data from the journal.
std::string base_disk(uint64_t sectors, uint8_t tag) {
  std::string d;
  for (uint64_t s = 0; s < sectors; s++) d += sector_data(s, tag);
  return d;
}

// Counts the writes an image makes.
class counting_files : public host::file_ops {
 public:
  // Counts the call and then passes it on, so the data still reaches the file and the image
  // behaves as usual.
  int64_t write_at(int fd, const void* buf, size_t count, int64_t pos) override {
    writes++;
    return host::file_ops::write_at(fd, buf, count, pos);
  }
  int writes = 0;
};
}  // namespace

TEST(GrowingImage, ReadsWrittenSectorsAndZerosElsewhere) {
  temp_dir dir;
  std::string path = dir.file("grow.img");
  const uint64_t disk = 10321920;  // the journal of 1,024 extents of 16 KB
  write_file(path, make_journal("Growing", disk,
                                {{0, sector_data(0, 1)}, {5, sector_data(5, 2)},
                                 {9000, sector_data(9000, 3)}}));
  growing_image_t image(test_log());
  ASSERT_EQ(image.open(path.c_str()), 0);
  EXPECT_EQ(image.hd_size, disk);
  EXPECT_EQ(read_sector(image, 5), sector_data(5, 2));
  EXPECT_EQ(read_sector(image, 9000), sector_data(9000, 3));
  // An extent holds 32 sectors. Sector 6 shares extent 0 with the written sectors 0 and 5, so only
  // its bitmap bit marks it absent; sector 16000 is in extent 500, which has not been allocated at
  // all. Both must read as zeros.
  EXPECT_EQ(read_sector(image, 6), zero_sector());
  EXPECT_EQ(read_sector(image, 16000), zero_sector());
  ASSERT_TRUE(write_sector(image, 16000, sector_data(16000, 4)));
  image.close();
  // A fresh object has only the file to go by, so this read proves that the catalog and bitmap
  // were stored along with the data.
  growing_image_t again(test_log());
  ASSERT_EQ(again.open(path.c_str()), 0);
  EXPECT_EQ(read_sector(again, 16000), sector_data(16000, 4));
  again.close();
}

// A 10,321,920-byte disk: (512, 1) -> (512, 2) -> (1024, 2) -> (1024, 4)
// covers it, so 1,024 catalog entries, 4-byte bitmaps, 16,384-byte extents
// (bitmap 1 block, data 32 blocks). The first write puts extent 0 right after
// the catalog; a second write of that sector writes only the data.
TEST(UndoableImage, SizesItsJournalAndAppendsExtents) {
  temp_dir dir;
  std::string base = dir.file("base.img");
  std::string base_data = base_disk(20160, 0xBB);
  write_file(base, base_data);
  // Declared before the image that writes through it, so that it is destroyed after the image.
  counting_files files;
  undoable_image_t image(nullptr, test_log(), files);
  ASSERT_EQ(image.open(base.c_str()), 0);
  std::string journal = base + ".redolog";
  std::string j = read_file(journal);
  // A new journal is the 512-byte header and 1,024 catalog entries of 4 bytes; no extent is
  // allocated until a write.
  ASSERT_EQ(j.size(), 512u + 4096);
  EXPECT_EQ(std::string(j.c_str()), "Tamvu Virtual HD Image");
  EXPECT_EQ(std::string(j.c_str() + 48), "Undoable");
  EXPECT_EQ(get_le32(j, 64), 0x00020000u);
  // These fields must agree: a 4-byte bitmap has 32 bits, one for each 512-byte sector of a
  // 16,384-byte extent, and 1,024 such extents cover 16,777,216 bytes. Half as many would cover
  // 8,388,608, less than the disk.
  EXPECT_EQ(get_le32(j, 72), 1024u);
  EXPECT_EQ(get_le32(j, 76), 4u);
  EXPECT_EQ(get_le32(j, 80), 16384u);
  EXPECT_EQ(get_le32(j, 88), 10321920u);

  EXPECT_EQ(read_sector(image, 35), sector_data(35, 0xBB));
  ASSERT_TRUE(write_sector(image, 35, sector_data(35, 0x01)));  // slot 1, sector 3
  j = read_file(journal);
  // One extent was added: a bitmap block and 32 data blocks.
  ASSERT_EQ(j.size(), 512u + 4096 + 33 * 512);
  // Catalog entries hold the extent's place in the file, in order of first write. Slot 1 was
  // written first, so it gets extent 0.
  EXPECT_EQ(get_le32(j, 512 + 4 * 1), 0u);
  // The bitmap starts at 512 + 4096 = 4608, and sector 3 of the extent is bit 3, 0x08. The data
  // follow one block later.
  EXPECT_EQ(uint8_t(j[4608]), 0x08);
  EXPECT_EQ(j.substr(4608 + 512 + 3 * 512, 512), sector_data(35, 0x01));
  files.writes = 0;
  ASSERT_TRUE(write_sector(image, 35, sector_data(35, 0x02)));
  // The sector's bit is already set and its extent is in the catalog, so neither is written again.
  EXPECT_EQ(files.writes, 1);
  EXPECT_EQ(read_sector(image, 35), sector_data(35, 0x02));
  // Sector 36 lies in the same extent but its bit is clear, so it must come from the base and not
  // from the extent's unused space.
  EXPECT_EQ(read_sector(image, 36), sector_data(36, 0xBB));
  image.close();
  EXPECT_EQ(read_file(base), base_data);

  undoable_image_t again(nullptr, test_log());
  ASSERT_EQ(again.open(base.c_str()), 0);
  EXPECT_EQ(read_sector(again, 35), sector_data(35, 0x02));
  again.close();
}

// The sizing runs in 64 bits: a disk past 4 GB gets a journal that covers it.
TEST(UndoableImage, JournalOverAnEightGigabyteBase) {
  temp_dir dir;
  std::string base = dir.file("big.img");
  write_file(base, "");
  // Extending the file makes it read as zeros, which the check of the sector before the last
  // relies on.
  std::filesystem::resize_file(base, uint64_t(8) << 30);
  undoable_image_t image(dir.file("big.journal").c_str(), test_log());
  ASSERT_EQ(image.open(base.c_str()), 0);
  std::string j = read_file(dir.file("big.journal"));
  // A 64-byte bitmap has 512 bits, so an extent is 262,144 bytes, and 32,768 of them make exactly
  // 8 GB.
  EXPECT_EQ(get_le32(j, 72), 32768u);
  EXPECT_EQ(get_le32(j, 76), 64u);
  // 8 GB is 16,777,216 sectors, so the last is 16,777,215. Its byte offset does not fit in 32
  // bits.
  const uint64_t last = (uint64_t(8) << 21) - 1;
  ASSERT_TRUE(write_sector(image, last, sector_data(last, 0x42)));
  EXPECT_EQ(read_sector(image, last), sector_data(last, 0x42));
  EXPECT_EQ(read_sector(image, last - 1), zero_sector());
  image.close();
}

TEST(UndoableImage, RefusesAJournalOfAnotherKindOrSizeAndLeavesItAlone) {
  temp_dir dir;
  std::string base = dir.file("base.img");
  write_file(base, base_disk(64, 0xBB));
  struct {
    std::string journal;
    const char* message;
  } cases[] = {
      {make_journal("Growing", 64 * 512, {}), "redolog : Bad header subtype"},
      {make_journal("Undoable", 128 * 512, {}),
       "size reported by redolog doesn't match r/o disk size"},
      {"not a journal at all", "redolog : could not read header"},
  };
  for (const auto& c : cases) {
    std::string journal = dir.file("j");
    write_file(journal, c.journal);
    log_capture capture;
    undoable_image_t image(journal.c_str(), test_log());
    EXPECT_LT(image.open(base.c_str()), 0) << c.message;
    EXPECT_NE(capture.text().find(c.message), std::string::npos) << capture.text();
    // Only messages that begin with "redolog" come from a journal that could not be opened. The
    // size mismatch is found by comparing an opened journal with the base, so the second message
    // is not expected there.
    if (std::string(c.message).rfind("redolog", 0) == 0) {
      EXPECT_NE(capture.text().find("Can't open or create redolog '" + journal + "'"),
                std::string::npos);
    }
    EXPECT_EQ(read_file(journal), c.journal);
  }
}

// The temporary journal exists, named after the image, only while open; the
// base is never written.
TEST(VolatileImage, KeepsWritesInATemporaryJournal) {
  temp_dir dir;
  std::string base = dir.file("base.img");
  std::string base_data = base_disk(256, 0xBB);
  write_file(base, base_data);
  volatile_image_t image(nullptr, test_log());
  ASSERT_EQ(image.open(base.c_str()), 0);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    names.push_back(e.path().filename().string());
  ASSERT_EQ(names.size(), 2u);
  // Directory order is unspecified, so the journal is whichever of the two names is not the base.
  std::string journal = names[0] == "base.img" ? names[1] : names[0];
  EXPECT_EQ(journal.size(), std::string("base.img.XXXXXX").size());
  EXPECT_EQ(journal.rfind("base.img.", 0), 0u);
  ASSERT_TRUE(write_sector(image, 100, sector_data(100, 0x01)));
  EXPECT_EQ(read_sector(image, 100), sector_data(100, 0x01));
  EXPECT_EQ(read_sector(image, 101), sector_data(101, 0xBB));
  image.close();
  EXPECT_FALSE(std::filesystem::exists(dir.file(journal)));
  EXPECT_EQ(read_file(base), base_data);
}

// Unique names are created exclusively: a name that is taken (even by a
// dangling link) is never opened, and the next name is tried.
TEST(VolatileImage, TemporaryNamesAreCreatedExclusively) {
  temp_dir dir;
  std::string taken = dir.file("taken");
  write_file(taken, "keep");
  EXPECT_LT(host::native_files().create_new(taken.c_str()), 0);
  EXPECT_EQ(read_file(taken), "keep");
#ifndef _WIN32
  std::filesystem::create_symlink(dir.file("target"), dir.file("link"));
  // An open that creates without exclusivity would follow the link and make its target; the check
  // below shows that none appeared.
  EXPECT_LT(host::native_files().create_new(dir.file("link").c_str()), 0);
  EXPECT_FALSE(std::filesystem::exists(dir.file("target")));
#endif
  class colliding_files : public host::file_ops {
   public:
    // The name is recorded before the count is tested, so attempts 1 and 2 fail as taken and
    // attempt 3 really creates the file.
    int create_new(const char* path) override {
      tried.push_back(path);
      if (tried.size() < 3) {
        errno = EEXIST;
        return -1;
      }
      return host::file_ops::create_new(path);
    }
    std::vector<std::string> tried;
  } files;
  std::string name = dir.file("j.XXXXXX");
  // The name is both input and output: the template goes in, and the name that was finally created
  // comes back in its place.
  int fd = files.create_unique(name);
  ASSERT_GE(fd, 0);
  files.close(fd);
  EXPECT_EQ(files.tried.size(), 3u);
  EXPECT_EQ(files.tried.back(), name);
  EXPECT_NE(name, dir.file("j.XXXXXX"));
  EXPECT_TRUE(std::filesystem::exists(name));
}
