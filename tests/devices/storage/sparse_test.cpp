// Sparse images, on files from the fixture writer.
#include <gtest/gtest.h>

#include "devices/storage/images/sparse.h"
#include "fixtures.h"
#include "host/host.h"
#include "support/test_env.h"

namespace {
// Tests images that store only the pages written, found through a table of 4-byte entries after a
// 256-byte header. Files are made with chosen pages present, then read and written by sector
// through the image, and the file size and table entries show where new pages went. Absent pages
// read as zeros, or from a parent image if there is one. This helper fills a page with sectors
// numbered by their place on the whole disk: page 9 of 4,096 bytes holds sectors 72 to 79.
std::string page_of(uint32_t vpage, uint32_t pagesize, uint8_t tag) {
  std::string page;
  for (uint32_t s = 0; s < pagesize / 512; s++)
    page += sector_data(uint64_t(vpage) * (pagesize / 512) + s, tag);
  return page;
}
}  // namespace

TEST(SparseImage, ReadsWrittenPagesAndZerosElsewhere) {
  temp_dir dir;
  std::string path = dir.file("disk");
  write_file(path, make_sparse(2, 4096, 64, 64 * 4096 - 1024,
                               {{9, page_of(9, 4096, 0xA9)}, {2, page_of(2, 4096, 0xA2)}}));
  sparse_image_t image(test_log());
  ASSERT_EQ(image.open(path.c_str()), 0);
  EXPECT_EQ(image.hd_size, 64u * 4096 - 1024);
  EXPECT_EQ(read_sector(image, 9 * 8 + 7), sector_data(9 * 8 + 7, 0xA9));
  EXPECT_EQ(read_sector(image, 2 * 8), sector_data(2 * 8, 0xA2));
  EXPECT_EQ(read_sector(image, 3 * 8), zero_sector());
  log_capture capture;
  EXPECT_LT(image.lseek(64 * 4096, SEEK_SET), 0);
  EXPECT_NE(capture.text().find("sparse_image_t.lseek to byte 262144 failed"), std::string::npos);
  image.close();
}

TEST(SparseImage, VersionOneLeavesTheSizeToTheDrive) {
  temp_dir dir;
  write_file(dir.file("v1"), make_sparse(1, 4096, 8, 0, {}));
  sparse_image_t image(test_log());
  ASSERT_EQ(image.open(dir.file("v1").c_str()), 0);
  // A size of 0 means the image does not know its size. Reads still work up to the end of the
  // table: 8 pages of 8 sectors, so 63 is the last sector.
  EXPECT_EQ(image.hd_size, 0u);
  EXPECT_EQ(read_sector(image, 63), zero_sector());
  image.close();
}

// 1,000 pages of 4,096 bytes: the table ends at 4,256, so the data start at
// 8,192, where the first page written goes, and the table entry is written.
TEST(SparseImage, FirstWriteAppendsOnePageAfterTheRoundedTable) {
  temp_dir dir;
  std::string path = dir.file("disk");
  write_file(path, make_sparse(2, 4096, 1000, 1000 * 4096, {}));
  ASSERT_EQ(host::file_size(path.c_str()), 8192);
  sparse_image_t image(test_log());
  ASSERT_EQ(image.open(path.c_str()), 0);
  // Sector 43 is sector 3 of page 5, so the write touches 512 bytes but must allocate a whole
  // page.
  ASSERT_TRUE(write_sector(image, 5 * 8 + 3, sector_data(43, 0x33)));
  EXPECT_EQ(host::file_size(path.c_str()), 8192 + 4096);
  std::string file = read_file(path);
  // The entry holds the page's position in the data area, counted from 0 in order of allocation,
  // so page 5 gets 0 and page 999, written next, gets 1.
  EXPECT_EQ(get_le32(file, 256 + 4 * 5), 0u);
  EXPECT_EQ(file.substr(8192 + 3 * 512, 512), sector_data(43, 0x33));
  // With no parent, the unwritten part of a new page must be zeros.
  EXPECT_EQ(file.substr(8192, 512), zero_sector());
  // A second page follows the first.
  ASSERT_TRUE(write_sector(image, 999 * 8, sector_data(999 * 8, 0x44)));
  EXPECT_EQ(host::file_size(path.c_str()), 8192 + 2 * 4096);
  EXPECT_EQ(get_le32(read_file(path), 256 + 4 * 999), 1u);
  EXPECT_EQ(read_sector(image, 43), sector_data(43, 0x33));
  image.close();
}

// "disk2" reads its absent pages from "disk1", and a first write into such a
// page keeps the parent's other sectors; the parent never changes.
TEST(SparseImage, ChildReadsAndMergesFromItsParent) {
  temp_dir dir;
  std::string parent = make_sparse(2, 4096, 16, 16 * 4096,
                                   {{1, page_of(1, 4096, 0x11)}, {4, page_of(4, 4096, 0x14)}});
  write_file(dir.file("disk1"), parent);
  write_file(dir.file("disk2"), make_sparse(2, 4096, 16, 16 * 4096, {{4, page_of(4, 4096, 0x24)}}));
  sparse_image_t image(test_log());
  ASSERT_EQ(image.open(dir.file("disk2").c_str()), 0);
  // Sector 10 is in page 1, which only the parent has. Sector 32 is in page 4, present in both,
  // and the child's copy wins. Sector 40 is in page 5, present in neither.
  EXPECT_EQ(read_sector(image, 8 + 2), sector_data(10, 0x11));
  EXPECT_EQ(read_sector(image, 32), sector_data(32, 0x24));
  EXPECT_EQ(read_sector(image, 40), zero_sector());
  ASSERT_TRUE(write_sector(image, 8 + 5, sector_data(13, 0x99)));
  image.close();

  // Sector 12 must now come from the child's own page 1, since a page present in the child hides
  // the parent's; it is right only if the write copied the rest of the page.
  sparse_image_t again(test_log());
  ASSERT_EQ(again.open(dir.file("disk2").c_str()), 0);
  EXPECT_EQ(read_sector(again, 13), sector_data(13, 0x99));
  EXPECT_EQ(read_sector(again, 12), sector_data(12, 0x11));
  again.close();
  EXPECT_EQ(read_file(dir.file("disk1")), parent);
}

TEST(SparseImage, ParentOfAnotherLayoutIsRefused) {
  temp_dir dir;
  // Both disks hold 65,536 bytes and differ only in how these are divided into pages, so comparing
  // total sizes would not catch the mismatch.
  write_file(dir.file("d1"), make_sparse(2, 8192, 8, 8 * 8192, {}));
  write_file(dir.file("d2"), make_sparse(2, 4096, 16, 16 * 4096, {}));
  log_capture capture;
  sparse_image_t image(test_log());
  EXPECT_LT(image.open(dir.file("d2").c_str()), 0);
  EXPECT_NE(capture.text().find(
                "child drive image does not have same page count/page size configuration"),
            std::string::npos);
}
