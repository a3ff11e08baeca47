// The floppy controller through its ports and DMA channel 2: the media it
// takes, the commands with their result bytes and interrupts, reads,
// writes and formats by DMA and without, media changes, write protection,
// host file errors and saved state.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "fixtures.h"
#include "framework/options.h"
#include "framework/param.h"
#include "storage_bench.h"

namespace {

typedef std::vector<uint8_t> bytes_t;

// Drives the controller as a guest would. A test calls insert before the controller starts,
// because the options are read then, switches the motor on, programs the DMA channel if it is
// used, sends a command and drains its results. Only after that does the controller take the next
// command. path and image belong to the latest insert, so with two drives they describe the second
// one.
class FloppyTest : public storage_test {
 protected:
  // Drive 0 of devtype with a medium of that type in it; a file of the
  // given size unless it exists.
  void insert(int64_t devtype, int64_t type, uint64_t file_bytes, unsigned drive = 0) {
    path = dir.file(drive ? "b.img" : "a.img");
    // An existing file is kept along with its contents, and image is then left as it was.
    if (!std::filesystem::exists(path)) {
      image = make_disk_file(path, file_bytes / 512, 0x5D);
      // Sets the exact size when it is no multiple of 512: 1500000 bytes are 2929 sectors and 352
      // zero bytes.
      image.resize(size_t(file_bytes), '\0');
      write_file(path, image);
    }
    std::string base = drive ? "floppy.1" : "floppy.0";
    // The media type sets the drive type too, while the machine is not set
    // up: the drive type comes after it.
    set_option_text((base + ".path").c_str(), path.c_str());
    set_option((base + ".type").c_str(), type);
    set_option((base + ".devtype").c_str(), devtype);
    set_option((base + ".status").c_str(), true);
  }
  void start_144() {
    insert(FLOPPY_DRIVE_35_1_44M, FLOPPY_TYPE_1_44M, 1474560);
    start_floppy();
    motor_on();
  }
  static void out(uint16_t port, uint8_t value) { device_hub.outp(port, value, 1); }
  static uint8_t in(uint16_t port) { return uint8_t(device_hub.inp(port, 1)); }
  // 0x0C holds the controller out of reset and enables its DMA and interrupt; the motor bit is 4 +
  // drive, and the low bits select the drive. Drive 1 gives 0x2D.
  static void motor_on(unsigned drive = 0) { out(0x3F2, uint8_t(0x0C | (0x10 << drive) | drive)); }
  static uint8_t msr() { return in(0x3F4); }
  static void command(const bytes_t& bytes) {
    for (uint8_t b : bytes) {
      // Bit 7 says the data port is ready, bit 6 that the direction is towards the host. A command
      // byte needs ready with direction clear; a result byte needs both set.
      EXPECT_EQ(msr() & 0xC0, 0x80) << "the controller does not take a byte";
      out(0x3F5, b);
    }
  }
  // The result bytes, while the controller offers them.
  static bytes_t results() {
    // The limit of 16 ends the loop should the controller never leave the result phase.
    bytes_t r;
    while ((msr() & 0xC0) == 0xC0 && r.size() < 16) r.push_back(in(0x3F5));
    return r;
  }
  // Channel 2 for count bytes at address; to_memory for a disk read.
  static void program_dma(bool to_memory, uint32_t address, uint32_t count) {
    // Masks channel 2 while its registers change; the last write of this function unmasks it.
    out(0x0A, 0x06);
    // Resets the byte flip-flop, so that the next write to ports 0x04 and 0x05 is taken as the low
    // byte.
    out(0x0C, 0x00);
    // Single transfers on channel 2: 0x46 writes to memory, 0x4A reads from it.
    out(0x0B, to_memory ? 0x46 : 0x4A);
    out(0x04, uint8_t(address));
    out(0x04, uint8_t(address >> 8));
    // The page register supplies address bits 16 to 23 and does not count up, so a buffer must not
    // cross a 64 KiB boundary.
    out(0x81, uint8_t(address >> 16));
    // The DMA controller moves one byte more than its count register says: 1024 bytes are
    // programmed as 0x3FF.
    out(0x05, uint8_t(count - 1));
    out(0x05, uint8_t((count - 1) >> 8));
    out(0x0A, 0x02);
  }
  // READ DATA (0x46 | mt) or WRITE DATA (0x45 | mt) at C/H/S to eot.
  static void transfer(uint8_t opcode, uint8_t cylinder, uint8_t head, uint8_t sector, uint8_t eot,
                       unsigned drive = 0) {
    // The 2 is the size code, 128 << 2 = 512 bytes. The gap length 0x1B and the data length 0xFF
    // follow eot.
    command({opcode, uint8_t(head << 2 | drive), cylinder, head, sector, 2, eot, 0x1B, 0xFF});
  }
  bool irq() const { return pic.line(6); }
  // Lets the machine run until a result byte is offered; needed after DMA transfers, which take
  // emulated time.
  bool wait_results() {
    return run_until([] { return (msr() & 0xC0) == 0xC0; });
  }
  // The contents as insert made them. file_at reads the host file again and so shows what writes
  // have done to it.
  std::string image_at(uint32_t lba, uint32_t sectors) const {
    return image.substr(size_t(lba) * 512, size_t(sectors) * 512);
  }
  std::string file_at(uint32_t lba, uint32_t sectors) const {
    return read_file(path).substr(size_t(lba) * 512, size_t(sectors) * 512);
  }

  std::string path;
  std::string image;
};

// --------------------------------------------------------------- media

TEST_F(FloppyTest, MediaTypesSizesAndDrives) {
  struct row {
    const char* name;
    int64_t devtype, type;
    uint64_t bytes;
    bool opens;
    unsigned tracks, heads, spt;
    uint8_t port_3f3;
  };
  // Accepted sizes equal tracks * heads * spt * 512, such as 82 * 2 * 21 * 512 = 1763328, except
  // for the short file, which still gets the full 1.44M geometry. The 1.44M type covers several
  // sizes, and there the file size picks the geometry. Refused rows fail on the size or on a drive
  // that cannot take the type.
  const row rows[] = {
      {"160K", FLOPPY_DRIVE_525_360K, FLOPPY_TYPE_160K, 163840, true, 40, 1, 8, 0x00},
      {"180K", FLOPPY_DRIVE_525_360K, FLOPPY_TYPE_180K, 184320, true, 40, 1, 9, 0x00},
      {"320K", FLOPPY_DRIVE_525_1_2M, FLOPPY_TYPE_320K, 327680, true, 40, 2, 8, 0x00},
      {"360K", FLOPPY_DRIVE_525_360K, FLOPPY_TYPE_360K, 368640, true, 40, 2, 9, 0x00},
      {"720K", FLOPPY_DRIVE_35_720K, FLOPPY_TYPE_720K, 737280, true, 80, 2, 9, 0xC0},
      {"1.2M", FLOPPY_DRIVE_525_1_2M, FLOPPY_TYPE_1_2M, 1228800, true, 80, 2, 15, 0x00},
      {"1.44M", FLOPPY_DRIVE_35_1_44M, FLOPPY_TYPE_1_44M, 1474560, true, 80, 2, 18, 0x80},
      {"1.72M", FLOPPY_DRIVE_35_1_44M, FLOPPY_TYPE_1_44M, 1720320, true, 80, 2, 21, 0x80},
      {"1.76M", FLOPPY_DRIVE_35_2_88M, FLOPPY_TYPE_1_44M, 1763328, true, 82, 2, 21, 0x80},
      {"1.84M", FLOPPY_DRIVE_35_1_44M, FLOPPY_TYPE_1_44M, 1884160, true, 80, 2, 23, 0x80},
      {"2.88M", FLOPPY_DRIVE_35_2_88M, FLOPPY_TYPE_2_88M, 2949120, true, 80, 2, 36, 0x40},
      {"720K in a 1.44M drive", FLOPPY_DRIVE_35_1_44M, FLOPPY_TYPE_720K, 737280, true, 80, 2, 9, 0xC0},
      {"short 1.44M file", FLOPPY_DRIVE_35_1_44M, FLOPPY_TYPE_1_44M, 102400, true, 80, 2, 18, 0x80},
      {"1.44M file as 720K", FLOPPY_DRIVE_35_720K, FLOPPY_TYPE_720K, 1474560, false, 0, 0, 0, 0x20},
      {"odd 1.44M size", FLOPPY_DRIVE_35_1_44M, FLOPPY_TYPE_1_44M, 1500000, false, 0, 0, 0, 0x20},
      {"1.2M in a 720K drive", FLOPPY_DRIVE_35_720K, FLOPPY_TYPE_1_2M, 1228800, false, 0, 0, 0, 0x20},
      {"2.88M in a 1.44M drive", FLOPPY_DRIVE_35_1_44M, FLOPPY_TYPE_2_88M, 2949120, false, 0, 0, 0, 0x20},
      {"160K in a 1.44M drive", FLOPPY_DRIVE_35_1_44M, FLOPPY_TYPE_160K, 163840, false, 0, 0, 0, 0x20},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // Each row needs a fresh machine, since the drive type is set up before the start.
    TearDown();
    SetUp();
    // insert would keep the previous row's file, with the wrong size.
    std::filesystem::remove(dir.file("a.img"));
    insert(r.devtype, r.type, r.bytes);
    start_floppy();
    EXPECT_EQ(fdc->get_media_status(0), r.opens ? 1u : 0u);
    // A medium that does not open also sets its status option back to 0.
    EXPECT_EQ(sim_interface->lookup_param_num("floppy.0.status")->get(), r.opens ? 1 : 0);
    EXPECT_EQ(in(0x3F3), r.port_3f3);
    // Drive 0's type is in the high nibble; the low one stays 0 as there is no drive 1. This holds
    // for refused media too.
    EXPECT_EQ(cmos.ram[0x10], uint8_t(r.devtype << 4));
    // Bit 0 says that floppy drives are present, bits 6 and 7 hold their number less one.
    EXPECT_EQ(cmos.ram[0x14] & 0xC1, 0x01);
    if (!r.opens) continue;
    const floppy_media_t& m = fdc->media[0];
    EXPECT_EQ(m.tracks, r.tracks);
    EXPECT_EQ(m.heads, r.heads);
    EXPECT_EQ(m.sectors_per_track, r.spt);
    EXPECT_EQ(m.sectors, r.tracks * r.heads * r.spt);
  }
}

TEST_F(FloppyTest, MediaChanges) {
  insert(FLOPPY_DRIVE_35_1_44M, FLOPPY_TYPE_1_44M, 1474560);
  insert(FLOPPY_DRIVE_35_1_44M, FLOPPY_TYPE_1_44M, 1474560, 1);
  start_floppy();
  EXPECT_EQ(cmos.ram[0x10], 0x44);
  // Two drives now, so bit 6 is set beside bit 0.
  EXPECT_EQ(cmos.ram[0x14] & 0xC1, 0x41);
  qz_param_num_c* status = sim_interface->lookup_param_num("floppy.1.status");
  qz_param_num_c* type = sim_interface->lookup_param_num("floppy.1.type");

  EXPECT_EQ(fdc->set_media_status(1, 1), 1u);  // no change
  // Cleared first, so that the set bit found below must come from taking the disk out.
  fdc->DIR[1] = 0;
  EXPECT_EQ(fdc->set_media_status(1, 0), 0u);
  EXPECT_EQ(status->get(), 0);
  EXPECT_EQ(fdc->DIR[1] & 0x80, 0x80);
  // Port 0x3F7 reports the selected drive, so drive 1 has to be selected before the read.
  motor_on(1);
  EXPECT_EQ(in(0x3F7) & 0x80, 0x80);  // the disk change line
  // Putting the disk back does not clear the change line; the seek below does.
  EXPECT_EQ(fdc->set_media_status(1, 1), 1u);
  EXPECT_EQ(status->get(), 1);

  // A seek that moves the heads ends the disk change.
  command({0x0F, 0x01, 5});
  ASSERT_TRUE(run_until([&] { return irq(); }));
  EXPECT_EQ(in(0x3F7) & 0x80, 0x00);

  // Another media type with the disk in: it is opened again as that.
  type->set(FLOPPY_TYPE_720K);
  // The file still has 1474560 bytes, which does not fit a 720K medium, so opening fails and both
  // status and type fall back.
  EXPECT_EQ(fdc->set_media_status(1, 1), 0u);
  EXPECT_EQ(status->get(), 0);
  EXPECT_EQ(type->get(), FLOPPY_TYPE_NONE);
  set_option_text("floppy.1.path", "none");
  type->set(FLOPPY_TYPE_1_44M);
  EXPECT_EQ(fdc->set_media_status(1, 1), 0u);
  // Drive number 2 has no medium to insert, so the answer is 0.
  EXPECT_EQ(fdc->set_media_status(2, 1), 0u);
}

// ------------------------------------------------------------- commands

TEST_F(FloppyTest, ResetOwesFourSenseInterrupts) {
  start_144();
  // Bit 2 clear holds the controller in reset; setting it again releases it, and the interrupt
  // follows after some emulated time.
  out(0x3F2, 0x08);  // into reset
  out(0x3F2, 0x1C);  // and out of it
  ASSERT_TRUE(run_until([&] { return irq(); }));
  for (uint8_t drive = 0; drive < 4; drive++) {
    command({0x08});
    // Status 0xC0 + drive reports a drive polled after reset, at cylinder 0. The first SENSE
    // INTERRUPT already drops the interrupt line.
    EXPECT_EQ(results(), (bytes_t{uint8_t(0xC0 | drive), 0})) << int(drive);
    EXPECT_FALSE(irq());
  }
  command({0x08});
  // With nothing left to report, SENSE INTERRUPT is answered like an invalid command.
  EXPECT_EQ(results(), bytes_t{0x80});
  // The data rate port resets as well.
  out(0x3F4, 0x80);
  ASSERT_TRUE(run_until([&] { return irq(); }));
  command({0x08});
  EXPECT_EQ(results(), (bytes_t{0xC0, 0}));
}

TEST_F(FloppyTest, CommandsAndTheirResults) {
  start_144();
  struct row {
    const char* name;
    bytes_t command;
    bytes_t results;
    bool irq;
  };
  // The rows run in order on one controller and build on each other. DUMPREG returns the SPECIFY
  // bytes 0xAF 0x02, then 0x85, which is the lock bit 0x80 with the PERPENDICULAR MODE value 0x05,
  // then the CONFIGURE bytes 0x57 0x03. The drive status 0x3C is 0x28 with track 0 (0x10) and head
  // 1 (0x04); 0x2A is 0x28 with drive 2.
  const row rows[] = {
      {"VERSION", {0x10}, {0x90}, false},
      {"invalid", {0x1F}, {0x80}, false},
      {"VERSION after an invalid command", {0x10}, {0x90}, false},
      {"SPECIFY", {0x03, 0xAF, 0x02}, {}, false},
      {"CONFIGURE", {0x13, 0x00, 0x57, 0x03}, {}, false},
      {"PERPENDICULAR MODE", {0x12, 0x05}, {}, false},
      {"LOCK", {0x94}, {0x10}, false},
      {"DUMPREG", {0x0E}, {0, 0, 0, 0, 0xAF, 0x02, 0, 0x85, 0x57, 0x03}, false},
      {"UNLOCK", {0x14}, {0x00}, false},
      {"SENSE DRIVE STATUS at cylinder 0", {0x04, 0x04}, {0x3C}, false},
      {"SENSE DRIVE STATUS of no drive", {0x04, 0x02}, {0x2A}, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    command(r.command);
    EXPECT_EQ(results(), r.results);
    EXPECT_EQ(irq(), r.irq);
    // Ready, direction from the host and no busy bit: all result bytes were taken and the next row
    // can start.
    EXPECT_EQ(msr() & 0xF0, 0x80) << "idle again";
  }
}

TEST_F(FloppyTest, SeekAndRecalibrate) {
  start_144();
  // The high nibble 0xD gives 16 - 13 = 3 ms; the rate itself is selected by the write to 0x3F7
  // that follows.
  command({0x03, 0xDF, 0x02});  // step rate 3 ms at 500 kbit/s
  out(0x3F7, 0x00);
  command({0x0F, 0x04, 30});  // SEEK head 1 to cylinder 30
  // Bit 0 marks drive 0 as seeking; the busy bit is not part of this check.
  EXPECT_EQ(msr() & 0x0F, 0x01);
  ASSERT_TRUE(run_until([&] { return irq(); }));
  command({0x08});
  // 0x20 is seek end and 0x04 is head 1, followed by the cylinder reached.
  EXPECT_EQ(results(), (bytes_t{0x24, 30}));
  command({0x07, 0x00});  // RECALIBRATE
  ASSERT_TRUE(run_until([&] { return irq(); }));
  command({0x08});
  // RECALIBRATE leaves head 0 selected, so only seek end remains.
  EXPECT_EQ(results(), (bytes_t{0x20, 0}));
  out(0x3F2, 0x0C);  // motor off
  command({0x07, 0x00});
  ASSERT_TRUE(run_until([&] { return irq(); }));
  command({0x08});
  // 0x70 is abnormal end (0x40), seek end (0x20) and equipment check (0x10): with the motor off,
  // track 0 is not found.
  EXPECT_EQ(results(), (bytes_t{0x70, 0}));
}

// ----------------------------------------------------------- transfers

TEST_F(FloppyTest, ReadDataByDma) {
  start_144();
  struct row {
    const char* name;
    uint8_t opcode, cylinder, head, sector, eot;
    std::vector<uint32_t> lbas;  // the sectors read, in order
    bytes_t chs_after;           // cylinder, head, sector of the results
  };
  // LBA is (cylinder * 2 + head) * 18 + sector - 1, so 2/1/16 is 5 * 18 + 15 = 105. Bit 7 of the
  // opcode, as in 0xC6, goes on from head 0 to head 1; without it the read moves to the next
  // cylinder on the same head. An eot of 4 makes that step after sector 4. chs_after names the
  // sector that would come next.
  const row rows[] = {
      {"one sector", 0x46, 0, 0, 1, 18, {0}, {0, 0, 2}},
      {"to the track's end", 0x46, 2, 1, 16, 18, {105, 106, 107}, {3, 1, 1}},
      {"multi-track across the heads", 0xC6, 5, 0, 18, 18, {197, 198}, {5, 1, 2}},
      {"without multi-track to the next cylinder", 0x46, 5, 0, 18, 18, {197, 216}, {6, 0, 2}},
      {"end of track before the track's end", 0x46, 1, 0, 3, 4, {38, 39, 72, 73}, {2, 0, 3}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // The DMA count ends the read, not eot: the controller stops once this many bytes have moved.
    uint32_t bytes = uint32_t(r.lbas.size()) * 512;
    // A filler unlike the image data, so bytes that the read did not deliver show up.
    poke(0x20000, std::string(bytes, '\xEE'));
    program_dma(true, 0x20000, bytes);
    transfer(r.opcode, r.cylinder, r.head, r.sector, r.eot);
    ASSERT_TRUE(wait_results());
    EXPECT_TRUE(irq());
    bytes_t res = results();
    ASSERT_EQ(res.size(), 7u);
    // The upper bits are 0 for a normal end, bit 2 is the head and the low bits are drive 0.
    EXPECT_EQ(res[0], r.chs_after[1] << 2);
    EXPECT_EQ(res[1], 0);
    EXPECT_EQ(res[2], 0);
    EXPECT_EQ(bytes_t(res.begin() + 3, res.begin() + 6), r.chs_after);
    // Taking the result bytes has lowered the interrupt line.
    EXPECT_FALSE(irq());
    std::string expected;
    for (uint32_t lba : r.lbas) expected += image_at(lba, 1);
    EXPECT_TRUE(peek(0x20000, bytes) == expected) << "the data differs";
  }
}

TEST_F(FloppyTest, WriteAndFormatByDma) {
  start_144();
  std::string data = sector_data(1000, 0x61) + sector_data(1001, 0x62);
  poke(0x30000, data);
  program_dma(false, 0x30000, 1024);
  transfer(0x45, 27, 1, 17, 18);  // LBA (27 * 2 + 1) * 18 + 16 = 1006
  ASSERT_TRUE(wait_results());
  bytes_t res = results();
  ASSERT_EQ(res.size(), 7u);
  // Normal end on head 1, drive 0.
  EXPECT_EQ(res[0], 0x04);
  EXPECT_EQ(file_at(1006, 2), data);

  // FORMAT TRACK: cylinder 3, head 0, 18 sectors of 0xF6.
  std::string ids;
  // FORMAT TRACK fetches four bytes per sector by DMA: cylinder, head, sector and size code, 72
  // bytes for the track.
  for (uint8_t s = 1; s <= 18; s++) ids += std::string{char(3), char(0), char(s), char(2)};
  poke(0x31000, ids);
  program_dma(false, 0x31000, uint32_t(ids.size()));
  command({0x4D, 0x00, 2, 18, 0x54, 0xF6});
  ASSERT_TRUE(wait_results());
  res = results();
  ASSERT_EQ(res.size(), 7u);
  EXPECT_EQ(res[0] & 0xC0, 0x00);
  EXPECT_EQ(file_at(3 * 36, 18), std::string(18 * 512, '\xF6'));
  // The next track, head 1 of the same cylinder, must keep its contents.
  EXPECT_EQ(file_at(3 * 36 + 18, 1), image_at(3 * 36 + 18, 1));
}

// Files that open only for reading, as a read-only image does.
struct read_only_files : host::file_ops {
  // Refusing the writable open leaves the controller only the read-only one, and that is what
  // makes the medium write protected.
  int open(const char* file, bool writable) override {
    if (writable) {
      errno = EACCES;
      return -1;
    }
    return host::file_ops::open(file, false);
  }
};

TEST_F(FloppyTest, WriteProtectedMedium) {
  insert(FLOPPY_DRIVE_35_1_44M, FLOPPY_TYPE_1_44M, 1474560);
  read_only_files files;
  // Built by hand because files must be set before init, which opens the media through it.
  fdc = std::make_unique<qz_floppy_ctrl_c>();
  fdc->files = &files;
  device_hub.dev_floppy = fdc.get();
  fdc->init();
  fdc->reset(RESET_HARDWARE);
  motor_on();
  EXPECT_TRUE(fdc->media[0].write_protected);
  command({0x04, 0x00});
  // Status 0x78 adds the write protect bit 0x40 to ready, track 0 and two sides (0x38).
  EXPECT_EQ(results(), (bytes_t{0x78}));
  program_dma(false, 0x30000, 512);
  transfer(0x45, 0, 0, 1, 18);
  ASSERT_TRUE(wait_results());
  bytes_t res = results();
  ASSERT_EQ(res.size(), 7u);
  // Abnormal end; the next byte, 0x27, includes bit 1, not writable.
  EXPECT_EQ(res[0], 0x40);
  EXPECT_EQ(res[1], 0x27);
  EXPECT_EQ(res[2], 0x31);
  EXPECT_EQ(read_file(path), image);
  command({0x4D, 0x00, 2, 18, 0x54, 0});
  // The refusal comes at once, so there is no wait for a transfer.
  res = results();
  ASSERT_EQ(res.size(), 7u);
  EXPECT_EQ(res[1], 0x27);
  fdc.reset();  // before the file layer goes
}

// Without DMA the bytes go through the data port; the result phase
// follows the last one.
TEST_F(FloppyTest, ReadAndWriteWithoutDma) {
  start_144();
  // Bit 0 of the last byte turns DMA off for the transfers that follow.
  command({0x03, 0xAF, 0x03});  // non-DMA
  transfer(0x46, 0, 1, 18, 18);  // the last sector of the track
  ASSERT_TRUE(run_until([&] { return (msr() & 0xF0) == 0xF0 || (msr() & 0xC0) == 0xC0; }));
  // Bit 5 is set only while data bytes move without DMA, which tells this phase from the result
  // phase.
  EXPECT_EQ(msr() & 0x20, 0x20);
  std::string got;
  for (int i = 0; i < 512; i++) got += char(in(0x3F5));
  // Head 1, sector 18 of cylinder 0 is LBA 18 + 17 = 35.
  EXPECT_EQ(got, image_at(35, 1));
  bytes_t res = results();
  ASSERT_EQ(res.size(), 7u);
  EXPECT_EQ(res[0], 0x04);

  std::string data = sector_data(9, 0x99);
  transfer(0x45, 0, 1, 18, 18);
  for (char c : data) out(0x3F5, uint8_t(c));
  res = results();
  ASSERT_EQ(res.size(), 7u);
  EXPECT_EQ(res[0], 0x04);
  EXPECT_EQ(file_at(35, 1), data);
}

// A host read or write that fails ends the command with an error status;
// only a file shorter than its geometry reads as zeros.
TEST_F(FloppyTest, HostFailuresAreErrors) {
  // Only 10 sectors exist in the file, although the geometry has 2880.
  insert(FLOPPY_DRIVE_35_1_44M, FLOPPY_TYPE_1_44M, 10 * 512);
  // Left unarmed through init and the first read, so those file accesses are not counted.
  fault_files faults;
  fdc = std::make_unique<qz_floppy_ctrl_c>();
  fdc->files = &faults;
  device_hub.dev_floppy = fdc.get();
  fdc->init();
  fdc->reset(RESET_HARDWARE);
  motor_on();

  program_dma(true, 0x20000, 512);
  transfer(0x46, 1, 0, 1, 18);  // beyond the file's end
  ASSERT_TRUE(wait_results());
  // LBA 36 lies past the file but inside the geometry, so this is a normal end.
  EXPECT_EQ(results()[0], 0x00);
  EXPECT_EQ(peek(0x20000, 512), std::string(512, '\0'));

  faults.armed = true;
  faults.fail_read = 1;
  program_dma(true, 0x20000, 512);
  transfer(0x46, 0, 0, 1, 18);
  bytes_t res = results();
  ASSERT_EQ(res.size(), 7u);
  // Abnormal end, with the data error bit 0x20 in the second status byte.
  EXPECT_EQ(res[0], 0x40);
  EXPECT_EQ(res[1], 0x20);

  // No write was counted so far, so the next one is number 1. The read fault has passed its number
  // and does not strike again.
  faults.fail_write = 1;
  program_dma(false, 0x20000, 512);
  transfer(0x45, 0, 0, 2, 18);
  ASSERT_TRUE(wait_results());
  res = results();
  ASSERT_EQ(res.size(), 7u);
  EXPECT_EQ(res[0], 0x40);
  EXPECT_EQ(res[1], 0x20);
  fdc.reset();  // before the file layer goes
}

TEST_F(FloppyTest, SectorsOutsideTheMedium) {
  start_144();
  // Has to exist before the command, whose message it collects.
  log_capture log;
  // Sector numbers start at 1, so 0 lies outside the track.
  transfer(0x46, 0, 0, 0, 18);  // sector 0
  EXPECT_NE(log.text().find("io: logical sector out of bounds"), std::string::npos);
  EXPECT_EQ(msr() & 0x10, 0x10) << "the controller stays busy";
  // The command offers no result phase, so only a reset frees the controller.
  out(0x3F2, 0x08);
  out(0x3F2, 0x1C);
  ASSERT_TRUE(run_until([&] { return irq(); }));
  // Takes the four interrupt reports owed after the reset, so that the next command starts with
  // the line low.
  for (int i = 0; i < 4; i++) {
    command({0x08});
    results();
  }
  transfer(0x46, 0, 0, 19, 18);  // past the track
  EXPECT_TRUE(irq());
  bytes_t res = results();
  ASSERT_EQ(res.size(), 7u);
  EXPECT_EQ(res[0], 0x40);
  // Bit 2 of the second status byte: the sector was not found.
  EXPECT_EQ(res[1], 0x04);
}

TEST_F(FloppyTest, SavedStateNamesAndIndices) {
  start_144();
  fdc->register_state();
  qz_list_c* root = sim_interface->get_state_root();
  // Set after register_state, so reading 42 below shows that the entry follows the live field and
  // is no copy.
  fdc->cylinder[1] = 42;
  qz_param_num_c* cylinder = sim_interface->lookup_param_num("floppy.drive1.cylinder", root);
  ASSERT_NE(cylinder, nullptr);
  EXPECT_EQ(cylinder->get(), 42);
  for (const char* name : {"floppy.data_rate", "floppy.command.9", "floppy.result.0",
                           "floppy.main_status_reg", "floppy.drive3.DIR", "floppy.SRT"})
    EXPECT_NE(sim_interface->lookup_param(name, root), nullptr) << name;
  // These values exceed their buffers, as a damaged state file could have them; after_restore has
  // to bring them back into range.
  sim_interface->lookup_param_num("floppy.floppy_buffer_index", root)->set(100000);
  sim_interface->lookup_param_num("floppy.result_size", root)->set(200);
  sim_interface->lookup_param_num("floppy.result_index", root)->set(0);
  fdc->after_restore();
  EXPECT_LE(fdc->floppy_buffer_index, 512u);
  // Ready, direction to the host and busy: puts the controller in the result phase so that
  // results() can drain it.
  fdc->main_status_reg = 0xD0;
  // The size of 200 was cut to 10. results() itself would stop at 16, so the 10 comes from the
  // controller.
  EXPECT_EQ(results().size(), 10u);
}

}  // namespace

namespace {

// On a running machine the media options reach the drives at once.
TEST_F(FloppyTest, OptionsChangeTheMediaOfARunningMachine) {
  insert(FLOPPY_DRIVE_35_1_44M, FLOPPY_TYPE_1_44M, 1474560);
  std::string iso = dir.file("disc.iso");
  make_disk_file(iso, 64, 0x42);
  configure_cdrom(0, 1, iso, false);
  start_floppy();
  start_hard_drive();
  // From here on, setting an option acts on the drives instead of only being stored for the start.
  sim_interface->set_init_done(1);

  set_option("floppy.0.status", false);
  EXPECT_EQ(fdc->get_media_status(0), 0u);
  set_option("floppy.0.status", true);
  EXPECT_EQ(fdc->get_media_status(0), 1u);
  // Another image at the path of an inserted disk is opened in its place.
  std::string other = dir.file("other.img");
  // 2880 sectors are 1474560 bytes, the size the configured 1.44M type accepts.
  make_disk_file(other, 2880, 0x77);
  set_option_text("floppy.0.path", other.c_str());
  EXPECT_EQ(fdc->get_media_status(0), 1u);
  motor_on();
  program_dma(true, 0x20000, 512);
  transfer(0x46, 0, 0, 1, 18);
  ASSERT_TRUE(wait_results());
  // Tag 0x77 exists only in the new image, so the old file, tagged 0x5D, is no longer being read.
  EXPECT_EQ(peek(0x20000, 512), sector_data(0, 0x77));
  set_option_text("floppy.0.path", "none");
  EXPECT_EQ(fdc->get_media_status(0), 0u);

  set_option("ata.0.slave.status", true);
  // Device 1 is the slave on the first ATA channel.
  EXPECT_EQ(hd->get_cd_media_status(1), 1u);
  set_option_text("ata.0.slave.path", "");
  EXPECT_EQ(hd->get_cd_media_status(1), 0u);
  sim_interface->set_init_done(0);
}

}  // namespace
