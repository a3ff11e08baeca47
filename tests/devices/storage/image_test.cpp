// The flat and concatenated images and the choice of image class by mode.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "devices/storage/images/concat.h"
#include "devices/storage/images/image.h"
#include "fixtures.h"
#include "support/test_env.h"

// Checks disk image classes directly, with no emulated drive in between. Each test builds its
// files in a temporary directory, opens them through an image object, reads or writes single
// sectors, and compares the result with generated sector contents or with the file as it stands
// after close. The flat tests need one file, and the concatenated ones share a fixture that makes
// numbered parts and returns their joined bytes. The mode test goes through the factory and checks
// which mode numbers yield an object and which yield null and a log message.
TEST(FlatImage, OpensWithTheFileSizeAndReadsAndWritesSectors) {
  temp_dir dir;
  std::string path = dir.file("disk.img");
  std::string data;
  for (uint64_t s = 0; s < 20160; s++) data += sector_data(s, 0x5A);
  write_file(path, data);  // 10,321,920 bytes: 20 x 16 x 63 sectors
  default_image_t image(test_log());
  ASSERT_GE(image.open(path.c_str()), 0);
  EXPECT_EQ(image.hd_size, 10321920u);
  EXPECT_EQ(read_sector(image, 20159), sector_data(20159, 0x5A));
  EXPECT_TRUE(write_sector(image, 7, sector_data(7, 0x77)));
  // Past the end a read gives no bytes, which the drive takes as a failure.
  ASSERT_GE(image.lseek(int64_t(20160) * 512, SEEK_SET), 0);
  char buf[512];
  EXPECT_EQ(image.read(buf, 512), 0);
  image.close();
  EXPECT_EQ(read_file(path).substr(7 * 512, 512), sector_data(7, 0x77));
}

TEST(FlatImage, SizeNotMultipleOf512StillOpensWithAPanic) {
  temp_dir dir;
  // 1000 bytes is one whole sector and 488 bytes over. The odd size is reported, yet open succeeds
  // and hd_size keeps the exact byte count, not a rounded one.
  write_file(dir.file("odd.img"), std::string(1000, 'x'));
  log_capture capture;
  default_image_t image(test_log());
  EXPECT_GE(image.open(dir.file("odd.img").c_str()), 0);
  EXPECT_EQ(image.hd_size, 1000u);
  EXPECT_NE(capture.text().find("size of disk image must be multiple of 512 bytes"),
            std::string::npos);
  image.close();
  default_image_t missing(test_log());
  EXPECT_LT(missing.open(dir.file("none.img").c_str()), 0);
}

TEST(ImageModes, EveryModeHasItsClassAndTheOthersAreRefused) {
  EXPECT_STREQ(image_mode_names[IMAGE_MODE_FLAT], "flat");
  EXPECT_STREQ(image_mode_names[IMAGE_MODE_VOLATILE], "volatile");
  // The name table has a null entry at index 10, just after the modes 0 to 9.
  EXPECT_EQ(image_mode_names[10], nullptr);
  for (int mode : {0, 1, 4, 5, 6, 7, 8, 9}) {
    // No disk.img is made in this test, so creating the object must work without the file; only
    // open needs it.
    std::unique_ptr<device_image_t> image(
        create_disk_image(mode, "", test_log(), 0, 0, "disk.img"));
    EXPECT_NE(image, nullptr) << image_mode_names[mode];
  }
  for (int mode : {IMAGE_MODE_EXTERNAL, IMAGE_MODE_DLL}) {
    log_capture capture;
    // The two 1 arguments are the channel and drive that appear as "ata1-1" in the expected
    // message.
    EXPECT_EQ(create_disk_image(mode, "", test_log(), 1, 1, "disk.img"), nullptr);
    EXPECT_NE(capture.text().find(std::string("HD on ata1-1: 'disk.img' unsupported HD mode : ") +
                                  image_mode_names[mode]),
              std::string::npos);
  }
}

class ConcatImage : public testing::Test {
 protected:
  // Files name0, name1, ... with the given sizes in sectors; answers their
  // concatenation.
  std::string make_parts(const std::string& name, const std::vector<int>& sizes) {
    std::string all;
    uint64_t sector = 0;
    for (size_t i = 0; i < sizes.size(); i++) {
      std::string part;
      // The sector number runs on across the parts while the tag changes with each, so data from
      // the wrong file or offset shows up. Sizes {1, 2, 1} give sector 0 tag 0x10, sectors 1 and 2
      // tag 0x11, and sector 3 tag 0x12.
      for (int s = 0; s < sizes[i]; s++, sector++) part += sector_data(sector, uint8_t(0x10 + i));
      // The suffix is a single digit, so a list may have at most ten parts.
      write_file(dir.file(name + char('0' + i)), part);
      all += part;
    }
    return all;
  }
  temp_dir dir;
};

TEST_F(ConcatImage, ReadsAsTheFilesOneAfterAnother) {
  std::string all = make_parts("d", {1, 2, 1});
  concat_image_t image(test_log());
  ASSERT_EQ(image.open(dir.file("d0").c_str()), 0);
  EXPECT_EQ(image.hd_size, 2048u);
  EXPECT_EQ(image.lseek(1536, SEEK_SET), 1536);
  // Reading sectors 3, 1 and 0 in that order makes the image go back to earlier files, not just
  // forward.
  EXPECT_EQ(read_sector(image, 3), all.substr(1536, 512));
  EXPECT_EQ(read_sector(image, 1), all.substr(512, 512));
  EXPECT_EQ(read_sector(image, 0), all.substr(0, 512));
  {
    log_capture capture;
    // 2048 is the first byte past the four sectors. Here the seek itself fails, while the flat
    // image accepts a seek to its end and then reads 0 bytes.
    EXPECT_LT(image.lseek(2048, SEEK_SET), 0);
    EXPECT_NE(capture.text().find("concat_image_t.lseek to byte"), std::string::npos);
  }
  // A write lands in the file that holds the sector.
  EXPECT_TRUE(write_sector(image, 2, sector_data(2, 0xEE)));
  image.close();
  // d0 holds sector 0 and d1 holds sectors 1 and 2, so sector 2 starts at byte 512 of d1.
  EXPECT_EQ(read_file(dir.file("d1")).substr(512, 512), sector_data(2, 0xEE));
}

TEST_F(ConcatImage, TheListEndsAtTheFirstMissingFile) {
  make_parts("p", {1, 1, 1});
  concat_image_t image(test_log());
  ASSERT_EQ(image.open(dir.file("p0").c_str()), 0);
  EXPECT_EQ(image.hd_size, 3u * 512);
  image.close();
  concat_image_t none(test_log());
  EXPECT_LT(none.open(dir.file("q0").c_str()), 0);
}

#ifndef _WIN32
// The printing tool against cat of the parts, as split makes them.
TEST_F(ConcatImage, ImgcatPrintsWhatCatOfThePartsGives) {
  std::string all = make_parts("part", {3, 5, 2, 4});
  std::string cat, out;
  // With sh -c, the argument after the script becomes $0, so "$0"0 expands to the path of part0
  // without pasting the path into the script text.
  ASSERT_EQ(run_program({"sh", "-c", "cat \"$0\"0 \"$0\"1 \"$0\"2 \"$0\"3", dir.file("part")}, &cat,
                        nullptr),
            0);
  ASSERT_EQ(run_program({IMGCAT_PROGRAM, "concat", dir.file("part0")}, &out, nullptr), 0);
  EXPECT_EQ(cat, all);
  EXPECT_TRUE(out == cat);
}
#endif
