// VMware 3 images from the fixture writer; VMware 4 images made and checked
// by qemu-img and qemu-io.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include "devices/storage/images/vmware3.h"
#include "devices/storage/images/vmware4.h"
#include "fixtures.h"
#include "support/test_env.h"

// ------------------------------------------------------------------ VMware 3

TEST(Vmware3Image, ChainOfTwoFilesFormsOneDisk) {
  temp_dir dir;
  // 64 MB per file, 16-sector grains.
  write_file(dir.file("disk.dsk"), make_cowd(131072, 16, 0, 2, 262144));
  // Only disk.dsk is handed to open(); the second file has to be found from it, under this name.
  write_file(dir.file("disk-02.dsk"), make_cowd(131072, 16, 1, 2, 262144));
  vmware3_image_t image(test_log());
  ASSERT_EQ(image.open(dir.file("disk.dsk").c_str()), 1);
  EXPECT_EQ(image.hd_size, 262144u * 512);
  EXPECT_EQ(image.cylinders, 262144u / 1008);
  EXPECT_EQ(image.heads, 16u);
  EXPECT_EQ(image.sectors, 63u);
  // The sectors sit on the edges: 0 and 15 are the ends of grain 0, 16 starts grain 1, 131071 is
  // the last sector of the first file, 131072 the first of the second, and 262143 the last of the
  // disk.
  const uint64_t sectors[] = {0, 15, 16, 70000, 131071, 131072, 200000, 262143};
  for (uint64_t s : sectors) ASSERT_TRUE(write_sector(image, s, sector_data(s, 0x30))) << s;
  for (uint64_t s : sectors) EXPECT_EQ(read_sector(image, s), sector_data(s, 0x30)) << s;
  // Sector 1 shares a grain with the written sectors 0 and 15, so the untouched part of a new
  // grain must read as zeros. Sector 262144 is one past the end, where the read helper gives an
  // empty string.
  EXPECT_EQ(read_sector(image, 1), zero_sector());
  EXPECT_EQ(read_sector(image, 262144), "");
  image.close();
  EXPECT_GT(read_file(dir.file("disk-02.dsk")).size(), 2048u + 512);

  // A second object has nothing in memory from the first, so these reads show that the data
  // reached the files.
  vmware3_image_t again(test_log());
  ASSERT_EQ(again.open(dir.file("disk.dsk").c_str()), 1);
  for (uint64_t s : sectors) EXPECT_EQ(read_sector(again, s), sector_data(s, 0x30)) << s;
  again.close();
}

// A write that completes a grain goes to the file at once; a partial grain
// waits until another grain is looked up, or the image is closed.
TEST(Vmware3Image, GrainsAreWrittenWhenCompleteOrLeft) {
  temp_dir dir;
  std::string path = dir.file("disk.dsk");
  const std::string empty = make_cowd(65536, 16, 0, 1, 0);
  write_file(path, empty);
  vmware3_image_t image(test_log());
  ASSERT_EQ(image.open(path.c_str()), 1);
  EXPECT_EQ(image.hd_size, 65536u * 512);
  ASSERT_TRUE(write_sector(image, 31, sector_data(31, 0x31)));  // last sector of grain 1
  EXPECT_NE(read_file(path).find(sector_data(31, 0x31)), std::string::npos);
  // Sector 40 lies in grain 2, sectors 32 to 47, and does not end it. The search through the raw
  // file finds nothing until the read of sector 100, in grain 6, moves on to another grain.
  ASSERT_TRUE(write_sector(image, 40, sector_data(40, 0x40)));
  EXPECT_EQ(read_file(path).find(sector_data(40, 0x40)), std::string::npos);
  EXPECT_EQ(read_sector(image, 100), zero_sector());
  EXPECT_NE(read_file(path).find(sector_data(40, 0x40)), std::string::npos);
  // Sector 50 is inside grain 3 and no other grain is looked up after it, so close() has to write
  // it.
  ASSERT_TRUE(write_sector(image, 50, sector_data(50, 0x50)));
  image.close();
  EXPECT_NE(read_file(path).find(sector_data(50, 0x50)), std::string::npos);
}

// Sizes in 64 bits: a disk of 8 GB keeps its size.
TEST(Vmware3Image, DiskOfEightGigabytes) {
  temp_dir dir;
  const uint32_t sectors = 16777216;
  write_file(dir.file("big.dsk"), make_cowd(sectors, 128, 0, 1, sectors));
  vmware3_image_t image(test_log());
  ASSERT_EQ(image.open(dir.file("big.dsk").c_str()), 1);
  // 16777216 sectors of 512 bytes are 2^33 bytes. The same product in 32 bits would wrap to 0, so
  // the expected size is widened before it is multiplied.
  EXPECT_EQ(image.hd_size, uint64_t(sectors) * 512);
  ASSERT_TRUE(write_sector(image, sectors - 1, sector_data(sectors - 1, 0x77)));
  EXPECT_EQ(read_sector(image, sectors - 1), sector_data(sectors - 1, 0x77));
  image.close();
}

// ------------------------------------------------------------------ VMware 4

class Vmware4Qemu : public testing::Test {
 protected:
  // Skips the tests on Windows; elsewhere a missing tool is a failure, so that the comparison with
  // qemu cannot drop out unnoticed. Either way the test body does not run.
  void SetUp() override {
#ifdef _WIN32
    GTEST_SKIP() << "qemu-img and qemu-io run on the Linux build's host";
#else
    ASSERT_TRUE(tool_available("qemu-img") && tool_available("qemu-io"))
        << "qemu-img or qemu-io is missing (Debian qemu-utils, scripts/setup): no VMware 4 oracle";
#endif
  }
  // Each option gets its own -o. The result is checked with EXPECT because gtest's ASSERT macros
  // need a function that returns void.
  std::string create(const std::string& name, const std::string& size,
                     const std::vector<std::string>& options = {}) {
    std::string path = dir.file(name);
    std::vector<std::string> args = {"qemu-img", "create", "-q", "-f", "vmdk"};
    for (const auto& o : options) args.insert(args.end(), {"-o", o});
    args.insert(args.end(), {path, size});
    EXPECT_EQ(run_tool(args), 0);
    return path;
  }
  void qemu_write(const std::string& path, const std::vector<std::string>& commands) {
    std::vector<std::string> args = {"qemu-io", "-f", "vmdk"};
    for (const auto& c : commands) args.insert(args.end(), {"-c", c});
    args.push_back(path);
    ASSERT_EQ(run_tool(args), 0);
  }
  std::string to_raw(const std::string& path) {
    std::string raw = path + ".raw";
    EXPECT_EQ(run_tool({"qemu-img", "convert", "-f", "vmdk", "-O", "raw", path, raw}), 0);
    return raw;
  }
  // Compares count bytes at offset through the image with the raw file.
  void expect_same(vmware4_image_t& image, std::ifstream& raw, uint64_t offset, size_t count) {
    std::string want(count, '\0'), got(count, '\0');
    // A read that ran into the end of the file leaves the stream failed, and seekg would then do
    // nothing, so the state is cleared first.
    raw.clear();
    raw.seekg(std::streamoff(offset));
    raw.read(&want[0], std::streamsize(count));
    ASSERT_EQ(image.lseek(int64_t(offset), SEEK_SET), int64_t(offset));
    ASSERT_EQ(image.read(&got[0], count), int64_t(count)) << offset;
    // Compared as a bool, since EXPECT_EQ would print both strings, up to 1 MB each, on a
    // difference.
    EXPECT_TRUE(got == want) << "differs at byte " << offset;
  }
  temp_dir dir;
};

TEST_F(Vmware4Qemu, OneGigabyteImageReadsAsItsRawConversion) {
  std::string path = create("one.vmdk", "1G");
  qemu_write(path, {"write -P 0xcd 300M 64k", "write -P 0x5a 1048064 1024",
                    "write -P 0x11 1073676288 65536"});
  std::string raw_path = to_raw(path);
  vmware4_image_t image(test_log());
  ASSERT_EQ(image.open(path.c_str()), 1);
  EXPECT_EQ(image.hd_size, uint64_t(1) << 30);
  EXPECT_EQ(image.cylinders, 2080u);
  EXPECT_EQ(image.heads, 16u);
  EXPECT_EQ(image.sectors, 63u);
  std::ifstream raw(raw_path, std::ios::binary);
  for (uint64_t at = 0; at < image.hd_size; at += 1 << 20) expect_same(image, raw, at, 1 << 20);
  image.close();
}

// The whole size gives the geometry: 8 GB has cylinders, and its last
// sector reads.
TEST_F(Vmware4Qemu, EightGigabyteImageHasCylindersAndItsLastSector) {
  std::string path = create("eight.vmdk", "8G");
  // 8589934080 is 512 bytes below 8 GB, the last sector; the 1024 bytes at 4294966784 cross 4 GB,
  // where a 32-bit offset would wrap.
  qemu_write(path, {"write -P 0xcd 7G 64k", "write -P 0x22 8589934080 512",
                    "write -P 0x33 4294966784 1024"});
  EXPECT_LT(std::filesystem::file_size(path), uint64_t(16) << 20);
  std::string raw_path = to_raw(path);
  vmware4_image_t image(test_log());
  ASSERT_EQ(image.open(path.c_str()), 1);
  EXPECT_EQ(image.hd_size, uint64_t(8) << 30);
  // 16777216 / 1008 gives 16644 whole cylinders, which cover 16777152 sectors. The last 64 sectors
  // lie beyond that geometry, and the disk's last sector, read below, is one of them.
  EXPECT_EQ(image.cylinders, 16644u);
  std::ifstream raw(raw_path, std::ios::binary);
  expect_same(image, raw, (uint64_t(8) << 30) - 512, 512);
  // Takes 64 KB before the written range, the range itself and 64 KB after it, so both changes
  // between written and unwritten data are read.
  expect_same(image, raw, (uint64_t(7) << 30) - 65536, 3 * 65536);
  expect_same(image, raw, (uint64_t(4) << 30) - 65536, 2 * 65536);
  std::mt19937_64 rng(8);
  for (int i = 0; i < 64; i++) expect_same(image, raw, rng() % (uint64_t(8) << 21) * 512, 4096);
  image.close();
}

// What the image writes passes qemu-img check and converts to what was
// written: new grains, a grain written in part, the last sector.
TEST_F(Vmware4Qemu, WritesPassQemuImgCheckAndConvertTheSame) {
  std::string path = create("w.vmdk", "1G");
  qemu_write(path, {"write -P 0x77 0 64k"});
  std::map<uint64_t, std::string> written;
  vmware4_image_t image(test_log());
  ASSERT_EQ(image.open(path.c_str()), 1);
  const uint64_t last = (uint64_t(1) << 21) - 1;
  for (uint64_t s : {uint64_t(3), uint64_t(128), uint64_t(129), uint64_t(600000),
                     uint64_t(300) * 2048 + 7, last, uint64_t(130)}) {
    written[s] = sector_data(s, uint8_t(s % 251 + 1));
    ASSERT_TRUE(write_sector(image, s, written[s]));
  }
  image.close();

  std::string out;
  EXPECT_EQ(run_tool({"qemu-img", "check", "-f", "vmdk", path}, &out), 0);
  EXPECT_NE(out.find("No errors were found on the image."), std::string::npos) << out;
  std::string raw_path = to_raw(path);
  EXPECT_EQ(std::filesystem::file_size(raw_path), uint64_t(1) << 30);
  std::ifstream raw(raw_path, std::ios::binary);
  auto raw_sector = [&](uint64_t s) {
    std::string data(512, '\0');
    raw.clear();
    raw.seekg(std::streamoff(s * 512));
    raw.read(&data[0], 512);
    return data;
  };
  // Sectors next to the written ones must be unchanged: 0 to 127 keep 0x77 except sector 3, and
  // 131 stays zero behind 128, 129 and 130.
  for (uint64_t s = 0; s < 132; s++) {
    std::string want = written.count(s) ? written[s] : std::string(512, s < 128 ? '\x77' : '\0');
    EXPECT_TRUE(raw_sector(s) == want) << s;
  }
  for (const auto& [s, data] : written) EXPECT_TRUE(raw_sector(s) == data) << s;
}

TEST_F(Vmware4Qemu, OtherVersionsAreRefused) {
  for (auto [name, option] : {std::pair{"zeroed.vmdk", "zeroed_grain=on"},
                              std::pair{"stream.vmdk", "subformat=streamOptimized"}}) {
    std::string path = create(name, "64M", {option});
    // Started before open() so that it catches the message; the text shows that the refusal came
    // from the format check and not from, say, a missing file.
    log_capture capture;
    vmware4_image_t image(test_log());
    EXPECT_LT(image.open(path.c_str()), 0) << name;
    EXPECT_NE(capture.text().find("invalid vmware4 virtual disk image"), std::string::npos);
  }
}
