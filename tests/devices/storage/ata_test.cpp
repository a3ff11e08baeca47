// The ATA controller through its ports: set-up from the options (geometry,
// CMOS bytes, ports), PIO reads and writes in CHS, 28-bit and 48-bit LBA
// with single sectors, multiple mode and the hub's block transfers, the
// command rules and their errors, IDENTIFY data as hdparm decodes it, the
// CD-ROM drive's ATA side, media changes and saved state.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "devices/storage/cdrom.h"
#include "devices/storage/images/image.h"
#include "fixtures.h"
#include "framework/param.h"
#include "storage_bench.h"

namespace {

// Guest-style port accesses drive a disk and a CD-ROM drive, and the tests compare the registers,
// interrupt counts and data that come back. A test first writes its image file and sets the
// options, then starts the drive, which takes both in at that point. Data that was read is checked
// against the copy of the image kept in memory. Data that was written is checked by opening the
// host file again, so it must have left the drive's buffer. Reading the status register drops the
// interrupt line, so the order of status reads and interrupt checks counts.
std::string read_file_sector(const std::string& path, uint64_t n) {
  std::string data(512, '\0');
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return "";
  std::fseek(f, long(n * 512), SEEK_SET);
  size_t got = std::fread(&data[0], 1, 512, f);
  std::fclose(f);
  data.resize(got);
  return data;
}

// Status register bits. An idle, ready drive reads DRDY | DSC = 0x50, and one that waits for data
// to move reads 0x58.
constexpr uint8_t ST_BSY = 0x80, ST_DRDY = 0x40, ST_DSC = 0x10, ST_DRQ = 0x08, ST_ERR = 0x01;
constexpr uint8_t ABRT = 0x04;
// 0x51: the drive is ready again and offers no data, and the error register says why.
constexpr uint8_t ST_ABORTED = ST_DRDY | ST_DSC | ST_ERR;
// A 20-cylinder, 16-head, 63-sector disk.
constexpr uint64_t SMALL_DISK = 20 * 16 * 63;

// Fixture for one controller, whose helpers look at channel 0 unless told otherwise.
// image_sector() gives what the file held at the start, even after a test has written to it, while
// file_sector() gives what it holds now. Comparing the two shows whether a sector was touched.
class AtaTest : public storage_test {
 protected:
  // One flat disk as ata0-master of SMALL_DISK sectors, geometry detected.
  void start_with_disk(uint64_t sectors = SMALL_DISK) {
    path = dir.file("disk.img");
    // The returned contents are kept as the expected data; the third argument varies the pattern.
    image = make_disk_file(path, sectors, 0x11);
    configure_disk(0, 0, path);
    start_hard_drive();
  }
  std::string image_sector(uint64_t n) const { return image.substr(size_t(n) * 512, 512); }
  std::string file_sector(uint64_t n) const { return read_file_sector(path, n); }
  // The status without the index pulse, which comes every tenth read.
  uint8_t status() { return ata_in(7) & ~0x02; }
  ata_controller_t& ctrl(unsigned channel = 0, unsigned drive = 0) {
    return hd->channels[channel].drives[drive].controller;
  }
  unsigned irqs() const { return pic.raises[14]; }

  std::string path;
  std::string image;
};

// ----------------------------------------------------------------- set-up

TEST_F(AtaTest, GeometryFromTheImageAndItsErrors) {
  // One start of the drive: the file's real size, the geometry asked for (0 cylinders means
  // detect), and what must come of it.
  struct row {
    const char* name;
    uint64_t file_bytes;
    int64_t cylinders, heads, spt, mode;
    const char* message;  // a panic line that must appear, or none
    bool present;
    uint64_t hd_size;
    int64_t cylinders_after;
  };
  // 20 x 16 x 63 sectors of 512 bytes are 10321920 bytes. Where 21 cylinders are specified,
  // hd_size follows the geometry and not the file: 21 x 16 x 63 x 512 = 10838016. One sector too
  // many still detects 20 cylinders, but with a panic line.
  const row rows[] = {
      {"detected", 10321920, 0, 16, 63, IMAGE_MODE_FLAT, nullptr, true, 10321920, 20},
      {"specified", 10321920, 20, 16, 63, IMAGE_MODE_FLAT, nullptr, true, 10321920, 20},
      {"mismatch", 10321920, 21, 16, 63, IMAGE_MODE_FLAT,
       "ata0-0 disk size doesn't match specified geometry", true, 10838016, 21},
      {"not whole cylinders", 10321920 + 512, 0, 16, 63, IMAGE_MODE_FLAT,
       "ata0-0: geometry autodetection failed", true, 10322432, 20},
      {"zero heads", 10321920, 20, 0, 63, IMAGE_MODE_FLAT,
       "ata0-0 cannot have zero heads, or sectors/track", true, 0, 20},
      {"unsupported mode", 10321920, 0, 16, 63, IMAGE_MODE_EXTERNAL,
       "HD on ata0-0: '%s' unsupported HD mode : external", false, 0, 0},
      {"missing file", 0, 0, 16, 63, IMAGE_MODE_FLAT,
       "ata0-0: could not open hard drive image file '%s'", false, 0, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // Each row needs a drive that has not been started, so the fixture is rebuilt by hand within
    // the one test.
    TearDown();
    SetUp();
    std::string file = dir.file("geometry.img");
    // A file from the row before must not stand in for the missing one.
    std::filesystem::remove(file);
    // A size of 0 creates no file at all, which is the "missing file" row.
    if (r.file_bytes) {
      write_file(file, "");
      std::filesystem::resize_file(file, r.file_bytes);
    }
    configure_disk(0, 0, file, r.cylinders, r.heads, r.spt, r.mode);
    // The messages come while the drive starts, so capturing has to begin before that.
    log_capture log;
    start_hard_drive();
    std::string text = log.text();
    if (r.message) {
      char expected[256];
      // Messages with %s get the file's path; the others ignore the extra argument.
      std::snprintf(expected, sizeof(expected), r.message, file.c_str());
      EXPECT_NE(text.find(expected), std::string::npos) << text;
    } else {
      EXPECT_EQ(text.find("PANIC"), std::string::npos) << text;
    }
    const ata_drive_t& drive = hd->channels[0].drives[0];
    EXPECT_EQ(drive.device_kind, r.present ? DEVICE_DISK : DEVICE_NONE);
    // A drive that was refused has no image to examine.
    if (!r.present) continue;
    EXPECT_EQ(drive.image->hd_size, r.hd_size);
    // Detection writes its result back to the option: 0 before the start becomes 20.
    EXPECT_EQ(sim_interface->lookup_param_num("ata.0.master.cylinders")->get(),
              r.cylinders_after);
  }
}

// Disks given by growing journals, so that large geometries need no large
// files.
TEST_F(AtaTest, CmosDiskBytesAndTranslation) {
  struct disk {
    unsigned channel, drive;
    uint32_t cylinders, heads, spt;
    int64_t translation;  // 4: auto
    unsigned code;
  };
  // With auto translation the product of cylinders and heads decides: 2048 x 16 = 32768 stays
  // within 0x20000 (131072), while 16383 x 16 = 262128 exceeds it. The disks with an explicit
  // translation are all the same small size, so their code can come only from the option.
  const disk disks[] = {
      {0, 0, 1024, 16, 63, 4, 0},   // fits CHS: none
      {0, 1, 2048, 16, 63, 4, 2},   // cylinders x heads <= 0x20000: large
      {1, 0, 16383, 16, 63, 4, 1},  // beyond: lba
      {1, 1, 20, 16, 63, 3, 3},     // as given
      {2, 1, 20, 16, 63, 1, 1},
      {3, 0, 20, 16, 63, 2, 2},
  };
  for (const disk& d : disks) {
    char name[32];
    std::snprintf(name, sizeof(name), "disk%u%u.img", d.channel, d.drive);
    uint64_t bytes = uint64_t(d.cylinders) * d.heads * d.spt * 512;
    write_file(dir.file(name), make_journal("Growing", bytes, {}));
    // Cylinders are left at 0, so they must be worked out from the size the journal declares.
    configure_disk(d.channel, d.drive, dir.file(name), 0, d.heads, d.spt, IMAGE_MODE_GROWING);
    char option[40];
    std::snprintf(option, sizeof(option), "ata.%u.%s.translation", d.channel,
                  d.drive ? "slave" : "master");
    set_option(option, d.translation);
  }
  set_option("boot_params.boot_drive1", 1);  // floppy, disk, cdrom
  set_option("boot_params.boot_drive2", 2);
  set_option("boot_params.boot_drive3", 3);
  set_option("boot_params.floppy_sig_check", true);
  // Preset bits show that the register is updated and not overwritten: 0x0F must become 0x2F, with
  // bit 5 added and the low four bits kept.
  cmos.ram[0x2D] = 0x0F;
  log_capture log;
  start_hard_drive();
  EXPECT_EQ(log.text().find("PANIC"), std::string::npos) << log.text();

  // Cylinder counts are stored low byte first: 0x1B and 0x1C hold 0x0400 = 1024 for the first
  // disk, 0x24 and 0x25 hold 0x0800 = 2048 for the second. Register 0x3D packs the first boot
  // choice in its low nibble and the second in its high one; 0x38 has the third in its high nibble
  // and the signature option in bit 0.
  const std::map<uint8_t, uint8_t> expected = {
      {0x12, 0xFF}, {0x19, 0x2F}, {0x1A, 0x2F}, {0x1B, 0x00}, {0x1C, 0x04}, {0x1D, 16},
      {0x1E, 0xFF}, {0x1F, 0xFF}, {0x20, 0xC8}, {0x21, 0x00}, {0x22, 0x04}, {0x23, 63},
      {0x24, 0x00}, {0x25, 0x08}, {0x26, 16},   {0x27, 0xFF}, {0x28, 0xFF}, {0x29, 0x80},
      {0x2A, 0x00}, {0x2B, 0x08}, {0x2C, 63},   {0x2D, 0x2F}, {0x3D, 0x21}, {0x38, 0x31},
  };
  for (auto [reg, value] : expected) EXPECT_EQ(cmos.ram[reg], value) << "register " << int(reg);
  uint8_t bits[2] = {0, 0};
  // Two bits per disk and two channels per register. For 0x39 the codes 0, 2, 1 and 3 move to bits
  // 0, 2, 4 and 6, giving 0x08 | 0x10 | 0xC0 = 0xD8. For 0x3A the slave of channel 2 gives 0x04
  // and the master of channel 3 gives 0x20, together 0x24.
  for (const disk& d : disks) bits[d.channel / 2] |= uint8_t(d.code << ((d.channel % 2) * 4 + d.drive * 2));
  EXPECT_EQ(cmos.ram[0x39], bits[0]);
  EXPECT_EQ(cmos.ram[0x3A], bits[1]);
}

TEST_F(AtaTest, PortsOfTheControlBlock) {
  // With a base of 0x3F0 the ports 0x3F6 and 0x3F7 must stay with another owner; with 0x3E0 the
  // drive owns both.
  for (auto [ioaddr2, owned] : {std::pair{0x3F0u, false}, {0x3E0u, true}}) {
    SCOPED_TRACE(ioaddr2);
    TearDown();
    SetUp();
    set_option("ata.0.resources.ioaddr2", ioaddr2);
    start_with_disk();
    for (uint32_t port : {ioaddr2 + 6, ioaddr2 + 7}) {
      EXPECT_EQ(device_hub.port_read_table[port]->owner == hd.get(), owned);
      EXPECT_EQ(device_hub.port_write_table[port]->owner == hd.get(), owned);
    }
    // The mask adds up the access widths in bytes: the data port takes words and dwords (2 + 4),
    // the command port single bytes.
    EXPECT_EQ(device_hub.port_read_table[0x1F0]->width_mask, 6);
    EXPECT_EQ(device_hub.port_read_table[0x1F7]->width_mask, 1);
  }
}

// ------------------------------------------------------------- PIO reads

TEST_F(AtaTest, SectorReadsAddressTheImage) {
  start_with_disk();
  struct row {
    const char* name;
    bool lba;
    uint16_t cylinder;
    uint8_t head, sector;
    uint64_t lba_address;
    uint64_t expected;
  };
  // CHS sectors count from 1, LBA from 0. Cylinder 3, head 5, sector 7 is (3 x 16 + 5) x 63 + 6 =
  // 3345.
  const row rows[] = {
      {"CHS first sector", false, 0, 0, 1, 0, 0},
      {"CHS inside", false, 3, 5, 7, 0, (3 * 16 + 5) * 63 + 6},
      {"CHS last sector", false, 19, 15, 63, 0, SMALL_DISK - 1},
      {"LBA first", true, 0, 0, 0, 0, 0},
      {"LBA with head bits", true, 0, 0, 0, 0x1234, 0x1234},
      {"LBA last", true, 0, 0, 0, SMALL_DISK - 1, SMALL_DISK - 1},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    if (r.lba)
      ata_lba(0x20, r.lba_address, 1);
    else
      ata_chs(0x20, r.cylinder, r.head, r.sector, 1);
    ASSERT_EQ(status(), ST_DRDY | ST_DSC | ST_DRQ);
    EXPECT_EQ(pio_read(512), image_sector(r.expected));
    // Taking the last word ends the transfer, so DRQ must be gone without a further command.
    EXPECT_EQ(status(), ST_DRDY | ST_DSC);
  }
}

TEST_F(AtaTest, AddressesPastTheDiskAbort) {
  start_with_disk();
  struct row {
    const char* name;
    bool lba;
    uint16_t cylinder;
    uint8_t head, sector;
    uint64_t lba_address;
  };
  // Each row is just outside a limit: sectors run from 1 to 63, cylinders from 0 to 19 and LBA
  // from 0 to 20159. The last row is the highest address 28 bits can hold.
  const row rows[] = {
      {"CHS sector 0", false, 0, 0, 0, 0},
      {"CHS sector past the track", false, 0, 0, 64, 0},
      {"CHS cylinder past the disk", false, 20, 0, 1, 0},
      {"LBA at the disk's end", true, 0, 0, 0, SMALL_DISK},
      {"LBA far beyond", true, 0, 0, 0, 0x0FFFFFFF},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    unsigned before = irqs();
    if (r.lba)
      ata_lba(0x20, r.lba_address, 1);
    else
      ata_chs(0x20, r.cylinder, r.head, r.sector, 1);
    EXPECT_EQ(status(), ST_ABORTED);
    EXPECT_EQ(ata_in(1), ABRT);
    // An aborted command still interrupts, since a guest waiting for it would otherwise hang.
    EXPECT_EQ(irqs(), before + 1);
  }
}

// A transfer that runs off the disk delivers what lies on it, then aborts
// instead of reading the last cylinder again.
TEST_F(AtaTest, TransfersRunningOffTheDiskAbortAtTheEnd) {
  start_with_disk();
  for (bool lba : {false, true}) {
    SCOPED_TRACE(lba ? "LBA" : "CHS");
    if (lba)
      ata_lba(0x20, SMALL_DISK - 1, 2);
    else
      ata_chs(0x20, 19, 15, 63, 2);
    // The first of the two sectors exists and must arrive whole. The error shows once it has been
    // read and the drive turns to the next one.
    EXPECT_EQ(pio_read(512), image_sector(SMALL_DISK - 1));
    EXPECT_EQ(status(), ST_ABORTED);
    EXPECT_EQ(ata_in(1), ABRT);
    // With DRQ clear the data port gives zeros, not what is left in the buffer.
    EXPECT_EQ(pio_read(2), std::string(2, '\0'));
  }
}

TEST_F(AtaTest, MultiSectorReadsBlockByBlock) {
  start_with_disk();
  struct row {
    const char* name;
    uint8_t command;
    uint8_t multiple;  // SET MULTIPLE MODE first, 0 = none
    uint16_t count;
    std::vector<unsigned> blocks;  // sectors per interrupt
  };
  // The block size splits the count: 20 sectors in blocks of 8 come as 8, 8 and 4. A 28-bit count
  // of 0 stands for 256 sectors.
  const row rows[] = {
      {"READ SECTORS", 0x20, 0, 3, {1, 1, 1}},
      {"READ MULTIPLE", 0xC4, 8, 20, {8, 8, 4}},
      {"READ MULTIPLE of 16", 0xC4, 16, 16, {16}},
      {"READ SECTORS count 0", 0x20, 0, 0, std::vector<unsigned>(256, 1)},
  };
  for (bool bulk : {false, true}) {
    for (const row& r : rows) {
      SCOPED_TRACE(std::string(r.name) + (bulk ? " (block transfer)" : ""));
      if (r.multiple) {
        ata_out(2, r.multiple);
        ata_out(7, 0xC6);
        ASSERT_EQ(status(), ST_DRDY | ST_DSC);
      }
      const uint64_t first = 100;
      unsigned before = irqs();
      ata_lba(r.command, first, r.count);
      uint64_t sector = first;
      for (size_t b = 0; b < r.blocks.size(); b++) {
        // On reads the interrupt says a block is ready, so the first comes before any data is
        // taken. Reading block b makes the drive fetch the next one and interrupt again.
        EXPECT_EQ(irqs(), before + b + 1);
        ASSERT_EQ(status(), ST_DRDY | ST_DSC | ST_DRQ) << "block " << b;
        std::string data = pio_read(r.blocks[b] * 512, bulk);
        for (unsigned s = 0; s < r.blocks[b]; s++, sector++)
          ASSERT_EQ(data.substr(s * 512, 512), image_sector(sector)) << "sector " << sector;
      }
      EXPECT_EQ(status(), ST_DRDY | ST_DSC);
      // Taking the last block raises nothing more, so there are as many interrupts as blocks.
      EXPECT_EQ(irqs(), before + r.blocks.size());
    }
  }
}

// A repeated INSW longer than the block takes only the block; the rest of
// its words come from the next block.
TEST_F(AtaTest, BlockTransferStopsAtTheBlock) {
  start_with_disk();
  ata_lba(0x20, 7, 2);
  std::string data(600, '\0');
  qz_devices_c& hub = device_hub;
  hub.bulk_io_addr = reinterpret_cast<uint8_t*>(&data[0]);
  // The hub's transfer fields are set by hand in order to ask for more than a block holds: 300
  // words, where a sector has 256.
  hub.bulk_io_requested = 300;
  hub.bulk_io_done = 0;
  device_hub.inp(0x1F0, 2);
  // Cleared so that later accesses to the port are no longer taken for part of this transfer.
  hub.bulk_io_requested = 0;
  EXPECT_EQ(hub.bulk_io_done, 256u);
  EXPECT_EQ(data.substr(0, 512), image_sector(7));
  // The second sector must come from its first word, so the cut transfer has lost none of it.
  EXPECT_EQ(pio_read(512, true), image_sector(8));
}

TEST_F(AtaTest, Lba48AddressesAboveTwentyEightBits) {
  // 16711 x 255 x 63 sectors: just over 2^28.
  path = dir.file("big.img");
  write_file(path, make_journal("Growing", uint64_t(16711) * 255 * 63 * 512, {}));
  configure_disk(0, 0, path, 0, 255, 63, IMAGE_MODE_GROWING);
  start_hard_drive();
  // The low 28 bits of this address are 5. If the upper bits got lost, it would land on sector 5,
  // which is written with different data so that a mix-up shows.
  const uint64_t high = 0x10000005;
  std::string a = sector_data(high, 0xA1), b = sector_data(5, 0xB2);
  ata_lba(0x34, high, 1, true);  // WRITE SECTORS EXT
  ASSERT_EQ(status(), ST_DRDY | ST_DSC | ST_DRQ);
  pio_write(a);
  ata_lba(0x30, 5, 1);  // WRITE SECTORS, 28-bit
  pio_write(b);
  ata_lba(0x24, high, 1, true);  // READ SECTORS EXT
  EXPECT_EQ(pio_read(512), a);
  ata_lba(0x20, 5, 1);
  EXPECT_EQ(pio_read(512), b);
  // The registers advanced past the 48-bit address.
  ata_lba(0x29, high, 0, true);  // READ MULTIPLE EXT without multiple mode
  EXPECT_EQ(status(), ST_ABORTED);
  ata_out(2, 16);
  ata_out(7, 0xC6);
  ata_lba(0x29, high, 0, true);  // count 0: 65536 sectors
  // The first block of 16 sectors is already in the buffer when the command returns, which leaves
  // 65520 to fetch.
  EXPECT_EQ(ctrl().num_sectors, 65536u - 16);
  EXPECT_EQ(pio_read(512, true), a);
}

// -------------------------------------------------------------- PIO writes

TEST_F(AtaTest, SectorWritesReachTheImage) {
  start_with_disk();
  struct row {
    const char* name;
    uint8_t command;
    uint8_t multiple;
    uint16_t count;
    bool bulk;
    std::vector<unsigned> blocks;
  };
  const row rows[] = {
      {"WRITE SECTORS", 0x30, 0, 2, false, {1, 1}},
      {"WRITE SECTORS block transfer", 0x30, 0, 3, true, {1, 1, 1}},
      {"WRITE MULTIPLE", 0xC5, 4, 10, true, {4, 4, 2}},
  };
  uint64_t first = 40;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    if (r.multiple) {
      ata_out(2, r.multiple);
      ata_out(7, 0xC6);
    }
    unsigned before = irqs();
    ata_lba(r.command, first, r.count);
    uint64_t sector = first;
    for (size_t b = 0; b < r.blocks.size(); b++) {
      // On writes the drive asks for the first block without an interrupt and raises one after
      // each block it has taken. Block b therefore starts with b interrupts, where a read has b +
      // 1.
      EXPECT_EQ(irqs(), before + b);
      ASSERT_EQ(status(), ST_DRDY | ST_DSC | ST_DRQ);
      std::string data;
      // The fill byte changes with the block, so a block written twice or out of place is noticed.
      for (unsigned s = 0; s < r.blocks[b]; s++) data += sector_data(sector + s, 0xC0 + uint8_t(b));
      pio_write(data, r.bulk);
      // The file is checked before the next block is sent: a block has to reach the host as soon
      // as its last word is in.
      for (unsigned s = 0; s < r.blocks[b]; s++, sector++)
        EXPECT_EQ(file_sector(sector), sector_data(sector, 0xC0 + uint8_t(b)));
    }
    EXPECT_EQ(irqs(), before + r.blocks.size());
    EXPECT_EQ(status(), ST_DRDY | ST_DSC);
    // Leaves ten untouched sectors between rows, which then start at 40, 52 and 65, so none can
    // pass on data written by another.
    first = sector + 10;
  }
}

// Data written when the drive asks for none is dropped, not written into
// the sector after the command's last one.
TEST_F(AtaTest, DataWithoutATransferIsIgnored) {
  start_with_disk();
  ata_lba(0x30, 50, 1);
  pio_write(sector_data(50, 0xD0));
  ASSERT_EQ(status(), ST_DRDY | ST_DSC);
  pio_write(sector_data(51, 0xD1));
  pio_write(sector_data(51, 0xD1), true);
  // Sector 51 must still hold its first contents after both the word-by-word and the block
  // attempt.
  EXPECT_EQ(file_sector(51), image_sector(51));
  EXPECT_EQ(file_sector(50), sector_data(50, 0xD0));
}

// A host read or write that fails aborts the command: the guest never
// takes the buffer's old contents for the sector.
TEST_F(AtaTest, HostFailuresAbortTheCommand) {
  start_with_disk();
  // Sector 0 once, to leave its data in the buffer.
  ata_lba(0x20, 0, 1);
  pio_read(512);
  fault_files faults;
  ata_drive_t& drive = hd->channels[0].drives[0];
  drive.image->close();
  // The drive gets a new image that works through the fault layer. The layer is a local of this
  // test while the drive belongs to the fixture, so the image has to be destroyed before the test
  // ends. The new object knows no geometry, hence the values set by hand.
  drive.image = std::make_unique<default_image_t>(hd.get(), faults);
  drive.image->cylinders = 20;
  drive.image->heads = 16;
  drive.image->sectors = 63;
  ASSERT_GE(drive.image->open(path.c_str()), 0);
  // Armed after the open, so that the faults hit the commands below and not the opening.
  faults.armed = true;

  // The fault is given as the number of the read that fails, so the count so far plus 1 picks the
  // next one.
  faults.fail_read = faults.reads + 1;
  ata_lba(0x20, 1, 1);
  EXPECT_EQ(status(), ST_ABORTED);
  EXPECT_EQ(ata_in(1), ABRT);
  EXPECT_EQ(pio_read(2), std::string(2, '\0'));

  faults.fail_read = faults.reads + 2;  // the second sector of a READ MULTIPLE block
  ata_out(2, 4);
  ata_out(7, 0xC6);
  ata_lba(0xC4, 8, 4);
  // Sector 8 was read and sector 9 failed: the block is refused as a whole, without offering the
  // good part.
  EXPECT_EQ(status(), ST_ABORTED);

  faults.fail_write = faults.writes + 1;
  ata_lba(0x30, 2, 1);
  pio_write(sector_data(2, 0xEE));
  EXPECT_EQ(status(), ST_ABORTED);
  EXPECT_EQ(ata_in(1), ABRT);
  EXPECT_EQ(file_sector(2), image_sector(2));
  drive.image->close();
  drive.image.reset();  // before the file layer goes
}

// ---------------------------------------------------------------- commands

TEST_F(AtaTest, CommandRules) {
  start_with_disk();
  struct row {
    const char* name;
    uint8_t features, count, sector, head_register, command;
    uint8_t status;
    bool irq;
  };
  // The rows run in order on one drive and may depend on what went before. Head register 0xA0
  // selects CHS and 0xE0 LBA, so sector 64 is past the track in the SEEK row. In 0xAF the low
  // nibble is the highest head, 15, which with a count of 63 matches the disk.
  const row rows[] = {
      {"SET MULTIPLE 8", 0, 8, 0, 0xA0, 0xC6, ST_DRDY | ST_DSC, true},
      {"SET MULTIPLE 3 aborts", 0, 3, 0, 0xA0, 0xC6, ST_ABORTED, true},
      {"INITIALIZE DEVICE PARAMETERS", 0, 63, 0, 0xAF, 0x91, ST_DRDY | ST_DSC, true},
      {"INITIALIZE with another spt aborts", 0, 17, 0, 0xAF, 0x91, ST_ABORTED, true},
      {"READ VERIFY", 0, 4, 1, 0xE0, 0x40, ST_DRDY | ST_DSC, true},
      {"SEEK", 0, 0, 1, 0xA0, 0x70, ST_DRDY | ST_DSC, true},
      {"SEEK past the disk aborts", 0, 0, 64, 0xA0, 0x70, ST_ABORTED, true},
      {"RECALIBRATE", 0, 0, 1, 0xA0, 0x1F, ST_DRDY | ST_DSC, true},
      {"FLUSH CACHE", 0, 0, 0, 0xA0, 0xE7, ST_DRDY | ST_DSC, true},
      {"SET FEATURES write cache", 0x02, 0, 0, 0xA0, 0xEF, ST_DRDY | ST_DSC, true},
      {"SET FEATURES unknown aborts", 0x99, 0, 0, 0xA0, 0xEF, ST_ABORTED, true},
      {"PACKET on a disk aborts", 0, 0, 0, 0xA0, 0xA0, ST_ABORTED, true},
      {"READ DMA without the bus master aborts", 0, 1, 1, 0xE0, 0xC8,
       ST_ABORTED, true},
      {"unknown command aborts", 0, 0, 0, 0xA0, 0x50 + 0x0B, ST_ABORTED, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    ata_out(1, r.features);
    ata_out(2, r.count);
    ata_out(3, r.sector);
    ata_out(4, 0);
    ata_out(5, 0);
    ata_out(6, r.head_register);
    unsigned before = irqs();
    // Writing the command register starts the command, so the other registers have to be filled
    // first.
    ata_out(7, r.command);
    EXPECT_EQ(irqs(), before + (r.irq ? 1 : 0));
    EXPECT_EQ(status(), r.status);
    if (r.status & ST_ERR) {
      EXPECT_EQ(ata_in(1), ABRT);
    }
  }
  // Still 8: the later SET MULTIPLE with 3 was refused and must not have changed the mode.
  EXPECT_EQ(ctrl().multiple_sectors, 8);
  // Zeroed first, so that the 0xFF read back must come from the command.
  ata_out(2, 0);
  ata_out(7, 0xE5);  // CHECK POWER MODE
  EXPECT_EQ(ata_in(2), 0xFF);
}

TEST_F(AtaTest, InterruptLineAndAbsentSlave) {
  start_with_disk();
  ata_lba(0x20, 0, 1);
  EXPECT_TRUE(pic.line(14));
  ata_in(0x16);  // alternate status
  EXPECT_TRUE(pic.line(14));
  // Called for its side effect: reading the status acknowledges the interrupt, which the alternate
  // status above must not do.
  status();
  EXPECT_FALSE(pic.line(14));

  // nIEN: no interrupt, until it is cleared.
  pio_read(512);
  ata_out(0x16, 0x02);
  ata_lba(0x20, 0, 1);
  EXPECT_FALSE(pic.line(14));
  ata_out(0x16, 0x00);
  // Takes the pending sector, so that no transfer is open when the other drive is selected.
  pio_read(512);

  // The absent slave: the command does nothing, the registers stay.
  ata_out(2, 9);
  // Bit 4 selects the slave; the command that follows goes to a drive that does not exist.
  ata_out(6, 0xB0);
  unsigned before = irqs();
  ata_out(7, 0xEC);
  EXPECT_EQ(irqs(), before);
  EXPECT_EQ(status(), 0x00);
  EXPECT_EQ(ata_in(2), 9);
  EXPECT_EQ(ata_in(6), 0xB0);
  // Asks the handler directly, because the hub need not route port 0x3F7 to this drive.
  EXPECT_EQ(hd->virt_read_handler(0x3F7, 1), 0xFFu);
}

TEST_F(AtaTest, SoftwareResetLeavesSignatures) {
  // The comma expression creates the file first and then passes its path on.
  configure_disk(0, 0, (make_disk_file(dir.file("d.img"), SMALL_DISK, 1), dir.file("d.img")));
  configure_cdrom(0, 1, dir.file("none.iso"), false);
  start_hard_drive();
  // Leftover values that differ from both signatures, so a reset that changes nothing is noticed.
  ata_out(2, 0x55);
  ata_out(3, 0x66);
  ata_out(4, 0x77);
  ata_out(6, 0xB3);
  // Bit 2 holds both drives in reset, and they read busy until it is cleared again.
  ata_out(0x16, 0x04);
  EXPECT_EQ(status() & ST_BSY, ST_BSY);
  ata_out(0x16, 0x00);
  struct expected_t {
    unsigned drive;
    uint8_t count, sector, low, high;
  };
  // The cylinder registers tell the kinds of drive apart: 0 and 0 for a disk, 0x14 and 0xEB for a
  // packet device.
  for (auto e : {expected_t{0, 1, 1, 0x00, 0x00}, expected_t{1, 1, 1, 0x14, 0xEB}}) {
    SCOPED_TRACE(e.drive);
    ata_out(6, uint8_t(0xA0 | e.drive << 4));
    EXPECT_EQ(ata_in(2), e.count);
    EXPECT_EQ(ata_in(3), e.sector);
    EXPECT_EQ(ata_in(4), e.low);
    EXPECT_EQ(ata_in(5), e.high);
    EXPECT_EQ(status(), ST_DRDY | ST_DSC);
  }
}

// ---------------------------------------------------------- IDENTIFY data

// The 256 words of IDENTIFY as the drive sends them, in the text layout
// that hdparm reads back.
std::string identify_as_text(const std::string& block) {
  std::string text;
  for (unsigned i = 0; i < 256; i++) {
    char word[8];
    // The low byte comes first in the block: bytes 0x34, 0x12 are printed as "1234". Eight words
    // make a line.
    std::snprintf(word, sizeof(word), "%04x%c", unsigned(uint8_t(block[2 * i])) |
                                                    unsigned(uint8_t(block[2 * i + 1])) << 8,
                  i % 8 == 7 ? '\n' : ' ');
    text += word;
  }
  return text;
}

std::string hdparm_decode(temp_dir& dir, const std::string& block) {
  std::string file = dir.file("identify.txt");
  write_file(file, identify_as_text(block));
  std::string out;
  // A shell is needed for the redirection, since hdparm reads the words from standard input with
  // this option.
  EXPECT_EQ(run_program({"sh", "-c", "hdparm --Istdin < " + file}, &out, nullptr), 0);
  return out;
}

TEST_F(AtaTest, IdentifyDeviceAsHdparmDecodesIt) {
#ifdef _WIN32
  GTEST_SKIP() << "hdparm runs on the Linux build's host";
#endif
  ASSERT_TRUE(tool_available("hdparm")) << "needs Debian's hdparm (scripts/setup)";
  start_with_disk();
  start_pci_ide();
  set_option("pci.i440fx_support", true);
  ata_out(6, 0xA0);
  ata_out(7, 0xEC);
  ASSERT_EQ(status(), ST_DRDY | ST_DSC | ST_DRQ);
  std::string plain = hdparm_decode(dir, pio_read(512));
  EXPECT_EQ(status(), ST_DRDY | ST_DSC);
  // The sector counts must agree with the geometry: 20 x 16 x 63 = 20160. The current multiple
  // count is still unknown here, because no SET MULTIPLE has been sent.
  for (const char* line : {"Model Number:       Generic 1234", "Serial Number:      QZHD00011",
                           "cylinders\t20\t20", "heads\t\t16\t16", "sectors/track\t63\t63",
                           "LBA    user addressable sectors:       20160",
                           "LBA48  user addressable sectors:       20160",
                           "DMA: mdma0 mdma1 mdma2 udma0 udma1 udma2 udma3 udma4 udma5",
                           "48-bit Address feature set", "R/W multiple sector transfer: Max = 16\tCurrent = ?"}) {
    EXPECT_NE(plain.find(line), std::string::npos) << line << "\n" << plain;
  }

  // The multiple mode and the DMA modes chosen show in the next IDENTIFY.
  ata_out(2, 8);
  ata_out(7, 0xC6);
  // Feature 0x03 sets the transfer mode, which it takes from the sector count register.
  ata_out(1, 0x03);
  ata_out(2, 0x22);  // multiword DMA mode 2
  ata_out(7, 0xEF);
  ata_out(7, 0xEC);
  std::string block = pio_read(512);
  // Bytes 126 and 127 are word 63. Its bits 0 to 2 list the supported multiword modes, and bit 10
  // (8 + 2) marks mode 2 as chosen, giving 0x0407.
  EXPECT_EQ(uint8_t(block[126]) | uint8_t(block[127]) << 8, 0x0407);
  std::string chosen = hdparm_decode(dir, block);
  EXPECT_NE(chosen.find("Current = 8"), std::string::npos) << chosen;
  EXPECT_NE(chosen.find("*mdma2"), std::string::npos) << chosen;
}

// ----------------------------------------------------------------- CD-ROM

TEST_F(AtaTest, CdromDriveAtaSide) {
  std::string iso = dir.file("disc.iso");
  make_disk_file(iso, 4 * 300, 0x42);  // 300 blocks of 2048 bytes
  configure_cdrom(1, 0, iso, true);
  // The second drive names the same file but starts with its tray empty, so presence must be kept
  // per drive.
  configure_cdrom(1, 1, iso, false);
  start_hard_drive();
  const ata_drive_t& first = hd->channels[1].drives[0];
  EXPECT_TRUE(first.media_present);
  EXPECT_EQ(first.capacity_blocks, 300u);
  // Handles count two drives per channel, so the master of channel 1 is 1 x 2 + 0 = 2.
  EXPECT_EQ(hd->get_first_cd_handle(), 2u);
  EXPECT_EQ(hd->get_cd_media_status(2), 1u);
  EXPECT_EQ(hd->get_cd_media_status(3), 0u);

  // IDENTIFY DEVICE aborts with the packet signature; IDENTIFY PACKET
  // DEVICE gives the drive's words, its ordinal in the serial number.
  for (unsigned drive : {0u, 1u}) {
    SCOPED_TRACE(drive);
    ata_out(6, uint8_t(0xA0 | drive << 4), 1);
    ata_out(7, 0xEC, 1);
    // The index bit is masked by hand, as the status() helper reads channel 0.
    EXPECT_EQ(ata_in(7, 1) & ~0x02, ST_ABORTED);
    EXPECT_EQ(ata_in(4, 1), 0x14);
    EXPECT_EQ(ata_in(5, 1), 0xEB);
    ata_out(7, 0xA1, 1);
    std::string words = pio_read(512, false, 1);
    EXPECT_EQ(uint8_t(words[0]) | uint8_t(words[1]) << 8, 0x85C0);
    // IDENTIFY strings have the two bytes of each word swapped: "ZQDC0000 1" reads as "QZCD00001"
    // with a space after it.
    EXPECT_EQ(words.substr(20, 10), std::string(drive ? "ZQDC0000 2" : "ZQDC0000 1"));
  }

  // PACKET takes 12 bytes; the command comes back as one the drive does
  // not know, in sense data and the error register.
  ata_out(6, 0xA0, 1);
  ata_out(1, 0, 1);
  ata_out(7, 0xA0, 1);
  EXPECT_EQ(ata_in(7, 1) & (ST_DRQ | ST_BSY), ST_DRQ);
  EXPECT_EQ(ata_in(2, 1) & 3, 1);  // C/D, to the drive
  unsigned before = pic.raises[15];
  // Six words make the 12 bytes. The low byte goes first, so 0x00FF puts 0xFF in the opcode and
  // zeros after it.
  for (int i = 0; i < 6; i++) device_hub.outp(0x170, i == 0 ? 0x00FF : 0, 2);
  EXPECT_EQ(pic.raises[15], before + 1);
  EXPECT_EQ(ata_in(7, 1) & ~0x02, ST_ABORTED);
  // The error register carries the sense key in its upper nibble; 5 is ILLEGAL REQUEST.
  EXPECT_EQ(ata_in(1, 1), 5 << 4);
  // I/O and C/D both set mark the end of the command, with no data phase in between.
  EXPECT_EQ(ata_in(2, 1) & 3, 3);
  EXPECT_EQ(first.sense.asc, 0x20);
}

TEST_F(AtaTest, CdromMediaChanges) {
  std::string iso = dir.file("disc.iso");
  make_disk_file(iso, 4 * 16, 0x42);
  configure_cdrom(0, 0, iso, false);
  start_hard_drive();
  // Hides the fixture's status() in this test: here the name means the option that shows whether a
  // medium is in.
  qz_param_num_c* status = sim_interface->lookup_param_num("ata.0.master.status");
  ata_drive_t& drive = hd->channels[0].drives[0];

  unsigned before = irqs();
  EXPECT_EQ(hd->set_cd_media_status(0, 1), 1u);
  EXPECT_TRUE(drive.media_present);
  EXPECT_EQ(drive.capacity_blocks, 16u);
  EXPECT_EQ(status->get(), 1);
  // Key 6 with code 0x28 is UNIT ATTENTION for a changed medium, and the interrupt lets the guest
  // notice it.
  EXPECT_EQ(drive.sense.sense_key, 6u);
  EXPECT_EQ(drive.sense.asc, 0x28);
  EXPECT_EQ(irqs(), before + 1);
  EXPECT_EQ(hd->set_cd_media_status(0, 1), 1u);  // no change
  EXPECT_EQ(irqs(), before + 1);

  // A locked medium stays in, and its status says so.
  drive.cdrom_locked = true;
  // Sets the option as a user asking for an eject would, so the refusal has something to put back.
  status->set(0);
  EXPECT_EQ(hd->set_cd_media_status(0, 0), 1u);
  EXPECT_TRUE(drive.media_present);
  EXPECT_EQ(status->get(), 1);
  drive.cdrom_locked = false;
  EXPECT_EQ(hd->set_cd_media_status(0, 0), 0u);
  EXPECT_FALSE(drive.media_present);
  EXPECT_EQ(status->get(), 0);

  std::filesystem::remove(iso);
  // With the file gone the insertion fails, and the option must fall back to 0 instead of claiming
  // a medium.
  EXPECT_EQ(hd->set_cd_media_status(0, 1), 0u);
  EXPECT_EQ(status->get(), 0);
  EXPECT_EQ(hd->set_cd_media_status(8, 1), 0u);
  // 3 x 2 + 1 = 7 is the slave of channel 3. Handle 8 lies beyond it, and a media change for it
  // was answered with 0 above.
  EXPECT_EQ(hd->get_device_handle(3, 1), 7u);
  EXPECT_EQ(hd->get_device_handle(4, 0), 8u);
}

// ------------------------------------------------------------ saved state

TEST_F(AtaTest, DrivesOfOneChannelSaveApart) {
  std::string file = dir.file("d.img");
  make_disk_file(file, SMALL_DISK, 1);
  configure_disk(0, 0, file);
  configure_disk(0, 1, file);
  configure_disk(1, 1, file);
  start_hard_drive();
  hd->register_state();
  // Three different values, so that drives sharing one entry in the state tree would show up as a
  // wrong number.
  ctrl(0, 0).sector_count = 0x12;
  ctrl(0, 1).sector_count = 0x34;
  ctrl(1, 1).sector_count = 0x56;
  // The slave's node has its own suffix; without it both drives of channel 0 would have the same
  // path.
  for (auto [path, value] : {std::pair{"hard_drive.0.drive0.sector_count", 0x12},
                             {"hard_drive.0.drive0_slave.sector_count", 0x34},
                             {"hard_drive.1.drive1.sector_count", 0x56}}) {
    qz_param_num_c* p = sim_interface->lookup_param_num(path, sim_interface->get_state_root());
    ASSERT_NE(p, nullptr) << path;
    EXPECT_EQ(p->get(), value) << path;
  }

  // Indices from a state file stay inside the buffer.
  ata_lba(0x20, 0, 1);
  qz_list_c* root = sim_interface->get_state_root();
  // The read command before this has left a transfer open, so the accesses below really go to the
  // buffer with the restored indices.
  sim_interface->lookup_param_num("hard_drive.0.drive0.buffer_size", root)->set(0x7FFFFFFF);
  sim_interface->lookup_param_num("hard_drive.0.drive0.buffer_index", root)->set(0x7FFFFFF0);
  hd->after_restore();
  EXPECT_LE(ctrl().buffer_size, ATA_BUFFER_SIZE);
  // Tries both ways out of the buffer, the block transfer and the single word. The values do not
  // matter, only that the accesses return.
  pio_read(2, true);
  pio_read(2);
}

}  // namespace
