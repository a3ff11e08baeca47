// CD-ROM media: ISO images (checked against xorriso's view of an image it
// made), the table of contents built for an image, raw blocks, host drives.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>

#include "devices/storage/cdrom.h"
#include "fixtures.h"
#include "support/test_env.h"

namespace {
// Checks cdrom_interface against images with known contents, then against one that xorriso built.
// The synthetic images fill block b with the byte b % 250 + 1, so no block is zero and neighbours
// differ. A test writes an image into a temp_dir, inserts it, and only then asks for capacity,
// blocks or a table of contents. Ejecting, or failing to insert another medium, must make the
// table unavailable until an insertion succeeds.
std::string blocks(uint32_t n) {
  std::string d;
  for (uint32_t b = 0; b < n; b++) d += std::string(2048, char(b % 250 + 1));
  return d;
}
}  // namespace

TEST(CdromImage, CapacityBlocksAndFloppySizedToc) {
  temp_dir dir;
  std::string path = dir.file("disk.iso");
  write_file(path, blocks(720));  // 1,474,560 bytes
  cdrom_interface cd(path.c_str());
  ASSERT_TRUE(cd.insert_cdrom());
  EXPECT_EQ(cd.capacity(), 720u);

  uint8_t buf[2352];
  ASSERT_TRUE(cd.read_block(buf, 719, 2048));
  EXPECT_EQ(buf[0], 719 % 250 + 1);
  ASSERT_TRUE(cd.read_block(buf, 0, 2352));
  // A 2352-byte read wraps the data in a raw frame: 12 sync bytes, a three-byte address, the mode,
  // then data from byte 16 to 2063 and a tail. Block 0 has address 00:02:00 because disc time runs
  // 150 frames ahead of block numbers.
  const uint8_t raw_header[16] = {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                  0xFF, 0xFF, 0xFF, 0, 0x00, 0x02, 0x00, 0x01};
  EXPECT_EQ(std::memcmp(buf, raw_header, 16), 0);
  EXPECT_EQ(buf[16], 1);
  EXPECT_EQ(buf[16 + 2047], 1);
  EXPECT_EQ(buf[2351], 0);
  EXPECT_FALSE(cd.read_block(buf, 720, 2048));

  uint8_t toc[804];
  int len = 0;
  // The first two bytes of a reply count what follows them, so 20 bytes announce 18. The lead-out,
  // track 0xAA, is at block 720: 0x02D0 as a block number, 11:45 as a time, since 720 + 150 = 870
  // = 11 * 75 + 45.
  struct {
    bool msf;
    int track, format;
    std::vector<uint8_t> want;
  } cases[] = {
      {false, 1, 0, {0, 18, 1, 1, 0, 0x14, 1, 0, 0, 0, 0, 0, 0, 0x16, 0xAA, 0, 0, 0, 0x02, 0xD0}},
      {true, 0, 0, {0, 18, 1, 1, 0, 0x14, 1, 0, 0, 0, 2, 0, 0, 0x16, 0xAA, 0, 0, 0, 11, 45}},
      {true, 0xAA, 0, {0, 10, 1, 1, 0, 0x16, 0xAA, 0, 0, 0, 11, 45}},
      {false, 0, 1, {0, 10, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(cd.read_toc(toc, &len, c.msf, c.track, c.format));
    EXPECT_EQ(std::vector<uint8_t>(toc, toc + len), c.want) << c.format << " " << c.track;
  }
  ASSERT_TRUE(cd.read_toc(toc, &len, true, 0, 2));
  // A 4-byte header and four 11-byte descriptors make 48. The third descriptor starts at 4 + 2 *
  // 11 = 26, and its last three bytes hold the lead-out time.
  ASSERT_EQ(len, 48);
  EXPECT_EQ(toc[1], 46);
  EXPECT_EQ(toc[4 + 2 * 11 + 3], 0xA2);
  EXPECT_EQ(toc[4 + 2 * 11 + 8], 0);
  EXPECT_EQ(toc[4 + 2 * 11 + 9], 11);
  EXPECT_EQ(toc[4 + 2 * 11 + 10], 45);
  EXPECT_FALSE(cd.read_toc(toc, &len, false, 2, 0));
  log_capture capture;
  EXPECT_FALSE(cd.read_toc(toc, &len, false, 0, 5));
  EXPECT_NE(capture.text().find("cdrom: read_toc: unknown format"), std::string::npos);

  cd.eject_cdrom();
  EXPECT_FALSE(cd.read_block(buf, 0, 2048));
  EXPECT_FALSE(cd.read_toc(toc, &len, false, 0, 0));
  ASSERT_TRUE(cd.insert_cdrom());
  EXPECT_EQ(cd.capacity(), 720u);
}

// Drive letters name host drives: on Linux there are none, so insertion
// fails and says why; a letter with more after it is an image file name.
TEST(CdromImage, HostDrivesAndMissingFiles) {
  temp_dir dir;
  for (const char* path : {"Q:", "/nonexistent/cdrom.iso"}) {
    log_capture capture;
    cdrom_interface cd(path);
#ifdef _WIN32
    // A Windows host may really have a drive Q, so neither outcome can be required there.
    if (std::string(path) == "Q:") continue;
#endif
    EXPECT_FALSE(cd.insert_cdrom()) << path;
    EXPECT_NE(capture.text().find(std::string("cdrom: could not open '") + path), std::string::npos);
  }
#ifndef _WIN32
  write_file(dir.file("Q:x"), blocks(2));
  cdrom_interface file(dir.file("Q:x").c_str());
  EXPECT_TRUE(file.insert_cdrom());
  EXPECT_EQ(file.capacity(), 2u);
#endif
}

// Inserting a medium that cannot be opened over one that was in leaves the
// drive empty, not answering for a medium it no longer holds.
TEST(CdromImage, FailedInsertionOverAMediumLeavesNone) {
  temp_dir dir;
  write_file(dir.file("a.iso"), blocks(4));
  cdrom_interface cd(dir.file("a.iso").c_str());
  ASSERT_TRUE(cd.insert_cdrom());
  log_capture capture;
  EXPECT_FALSE(cd.insert_cdrom(dir.file("missing.iso").c_str()));
  uint8_t toc[804];
  int len = 0;
  EXPECT_FALSE(cd.read_toc(toc, &len, false, 0, 0));
  EXPECT_EQ(cd.capacity(), 0u);
  // The same object must recover: a failed insertion may not block a later good one.
  ASSERT_TRUE(cd.insert_cdrom(dir.file("a.iso").c_str()));
  EXPECT_EQ(cd.capacity(), 4u);
}

#ifndef _WIN32
TEST(CdromImage, IsoMadeByXorrisoMatchesItsReport) {
  ASSERT_TRUE(tool_available("xorriso")) << "xorriso is missing (scripts/setup installs it): no ISO oracle";
  temp_dir dir;
  std::filesystem::create_directory(dir.file("tree"));
  write_file(dir.file("tree/a.bin"), std::string(300000, 'a'));
  write_file(dir.file("tree/b.txt"), "hello\n");
  std::string iso = dir.file("x.iso");
  ASSERT_EQ(run_tool({"xorriso", "-as", "mkisofs", "-quiet", "-V", "TAMVU", "-o", iso,
                      dir.file("tree")}),
            0);
  std::string report;
  // The shell receives the path as $0, so spaces or quotes in it need no escaping; 2>&1 merges the
  // error stream into the output.
  ASSERT_EQ(run_tool({"sh", "-c", "xorriso -indev \"$0\" -toc 2>&1", iso}, &report), 0);
  // "ISO session  :   1 ,         0 ,       232s , ..." and
  // "Media blocks : 232 readable , ..."
  unsigned session = 0, start = 0, size = 0, readable = 0;
  size_t at = report.find("ISO session");
  ASSERT_NE(at, std::string::npos) << report;
  // A space in the format matches any run of blanks, which absorbs the report's column padding.
  ASSERT_EQ(std::sscanf(report.c_str() + at, "ISO session : %u , %u , %us", &session, &start, &size), 3);
  at = report.find("Media blocks");
  ASSERT_NE(at, std::string::npos) << report;
  ASSERT_EQ(std::sscanf(report.c_str() + at, "Media blocks : %u readable", &readable), 1);
  EXPECT_EQ(session, 1u);

  cdrom_interface cd(iso.c_str());
  ASSERT_TRUE(cd.insert_cdrom());
  EXPECT_EQ(cd.capacity(), readable);
  EXPECT_EQ(cd.capacity(), start + size);
  uint8_t toc[804];
  int len = 0;
  ASSERT_TRUE(cd.read_toc(toc, &len, false, 1, 0));
  ASSERT_EQ(len, 20);
  // Block addresses are big-endian: track 1 starts at byte 8, the lead-out at byte 16.
  EXPECT_EQ(uint32_t(toc[8] << 24 | toc[9] << 16 | toc[10] << 8 | toc[11]), start);
  EXPECT_EQ(uint32_t(toc[16] << 24 | toc[17] << 16 | toc[18] << 8 | toc[19]), start + size);
  // The primary volume descriptor at block 16 names the volume.
  uint8_t block[2048];
  ASSERT_TRUE(cd.read_block(block, 16, 2048));
  // The identifier follows a type byte; the volume name at byte 40 is padded, so only its first
  // five characters are compared.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(block + 1), 5), "CD001");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(block + 40), 5), "TAMVU");
}
#endif
