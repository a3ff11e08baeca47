// The CD-ROM drive's packet commands through the ports as a guest sends
// them: replies in byte-count chunks with their interrupts, sense data,
// media changes and the tray, reads past the reply, failed host reads, and
// block reads by the bus master.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fixtures.h"
#include "framework/param.h"
#include "storage_bench.h"
#include "support/test_env.h"

namespace {

constexpr uint8_t ST_DRQ = 0x08, ST_ERR = 0x01;
constexpr uint32_t BLOCKS = 40;
constexpr uint8_t BM_IRQ = 0x04, BM_ERROR = 0x02, BM_ACTIVE = 0x01;

// Block b holds b in its first four bytes (big-endian), then b + 1.
std::string iso_block(uint32_t b) {
  std::string d(2048, char(b + 1));
  d[0] = char(b >> 24);
  d[1] = char(b >> 16);
  d[2] = char(b >> 8);
  d[3] = char(b);
  return d;
}

std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (int v : list) s += char(v);
  return s;
}

struct reply_t {
  std::string data;
  std::vector<unsigned> chunks;  // byte count of each data chunk
  unsigned irqs = 0;
  uint8_t status = 0;  // at the end, without the index pulse
  uint8_t reason = 0;  // interrupt reason at the end
  uint8_t error = 0;
};

class AtapiTest : public storage_test {
 protected:
  void start(bool inserted = true) {
    set_option("pci.i440fx_support", true);
    iso = dir.file("disc.iso");
    std::string image;
    for (uint32_t b = 0; b < BLOCKS; b++) image += iso_block(b);
    write_file(iso, image);
    configure_cdrom(0, 0, iso, inserted);
    start_pci_ide();
    start_hard_drive();
  }
  ata_drive_t& drive() { return hd->channels[0].drives[0]; }

  // The PACKET command with that byte count, then the 12 bytes.
  void send(const std::string& packet, uint16_t byte_count, bool dma = false) {
    std::string p = packet;
    p.resize(12, '\0');
    ata_out(6, 0xA0);
    ata_out(1, dma ? 1 : 0);
    ata_out(4, uint8_t(byte_count));
    ata_out(5, uint8_t(byte_count >> 8));
    ata_out(7, 0xA0);
    before = pic.raises[14];
    for (int i = 0; i < 12; i += 2)
      device_hub.outp(0x1F0, uint8_t(p[i]) | uint8_t(p[i + 1]) << 8, 2);
  }
  // Reads every chunk the drive offers, in accesses of `width` bytes.
  reply_t receive(unsigned width = 2, unsigned limit = 1 << 20) {
    reply_t r;
    while ((ata_in(7) & ST_DRQ) && r.data.size() < limit) {
      unsigned count = ata_in(4) | ata_in(5) << 8;
      r.chunks.push_back(count);
      for (unsigned got = 0; got < count && (ata_in(7) & ST_DRQ); got += width) {
        uint32_t v = device_hub.inp(0x1F0, width);
        for (unsigned i = 0; i < width && got + i < count; i++) r.data += char(v >> (8 * i));
      }
    }
    r.irqs = pic.raises[14] - before;
    r.status = ata_in(7) & ~0x02;
    r.reason = ata_in(2) & 7;
    r.error = ata_in(1);
    return r;
  }
  reply_t run(const std::string& packet, uint16_t byte_count = 0xFFFE) {
    send(packet, byte_count);
    return receive();
  }

  std::string iso;
  unsigned before = 0;
};

// Each row: the packet, the medium, the byte count; the reply (its head
// when `whole` is false), the chunks, the interrupts and the sense.
TEST_F(AtapiTest, PacketCommandTable) {
  struct row {
    const char* name;
    std::string packet;
    bool medium;
    uint16_t byte_count;
    std::string reply;
    bool whole;
    std::vector<unsigned> chunks;
    unsigned irqs;
    uint8_t key, asc;
  };
  const std::string inquiry = bytes({5, 0x80, 0, 0x21, 31, 0, 0, 0}) + "TAMVU   Generic CD-ROM  1.0 ";
  const std::string caps = bytes({0, 26, 0x12, 0, 0, 0, 0, 0, 0x2A, 0x12, 0, 0, 0x70, 0x60, 0x29,
                                  0, 0x02, 0xC2, 0, 2, 2, 0, 0x02, 0xC2, 0, 0, 0, 0});
  const row rows[] = {
      {"test unit ready", bytes({0x00}), true, 0, "", true, {}, 1, 0, 0},
      {"test unit ready, no medium", bytes({0x00}), false, 0, "", true, {}, 1, 2, 0x3A},
      {"inquiry", bytes({0x12, 0, 0, 0, 36}), true, 0xFFFE, inquiry, true, {36}, 2, 0, 0},
      {"inquiry of 5 bytes", bytes({0x12, 0, 0, 0, 5}), true, 0xFFFE, inquiry.substr(0, 5), true,
       {5}, 2, 0, 0},
      {"inquiry, byte count 0xFFFF", bytes({0x12, 0, 0, 0, 36}), true, 0xFFFF, inquiry, true, {36},
       2, 0, 0},
      {"read capacity", bytes({0x25}), true, 0xFFFE, bytes({0, 0, 0, BLOCKS - 1, 0, 0, 8, 0}),
       true, {8}, 2, 0, 0},
      {"read capacity, no medium", bytes({0x25}), false, 0xFFFE, "", true, {}, 1, 2, 0x3A},
      {"read (10) of 3 blocks in 2048-byte chunks", bytes({0x28, 0, 0, 0, 0, 5, 0, 0, 3}), true,
       2048, iso_block(5) + iso_block(6) + iso_block(7), true, {2048, 2048, 2048}, 4, 0, 0},
      {"read (10), odd byte count", bytes({0x28, 0, 0, 0, 0, 1, 0, 0, 2}), true, 2047,
       iso_block(1) + iso_block(2), true, {2046, 2046, 4}, 4, 0, 0},
      {"read (10) at the end", bytes({0x28, 0, 0, 0, 0, BLOCKS, 0, 0, 1}), true, 2048, "", true,
       {}, 1, 0, 0},
      {"read (10) past the end", bytes({0x28, 0, 0, 0, 0, BLOCKS + 1, 0, 0, 1}), true, 2048, "",
       true, {}, 1, 5, 0x21},
      {"read (10) cut at the end", bytes({0x28, 0, 0, 0, 0, BLOCKS - 1, 0, 0, 9}), true, 0xFFFE,
       iso_block(BLOCKS - 1), true, {2048}, 2, 0, 0},
      {"read (10), no medium", bytes({0x28, 0, 0, 0, 0, 0, 0, 0, 1}), false, 2048, "", true, {}, 1,
       2, 0x3A},
      {"read (12) of 2^32-1 blocks", bytes({0xA8, 0, 0, 0, 0, 38, 0xFF, 0xFF, 0xFF, 0xFF}), true,
       0xFFFE, iso_block(38) + iso_block(39), true, {4096}, 2, 0, 0},
      {"read cd, user data", bytes({0xBE, 0, 0, 0, 0, 3, 0, 0, 1, 0x10}), true, 0xFFFE,
       iso_block(3), true, {2048}, 2, 0, 0},
      {"read cd, raw block 0", bytes({0xBE, 0, 0, 0, 0, 0, 0, 0, 1, 0xF8}), true, 0xFFFE,
       bytes({0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 2, 0, 1}) +
           iso_block(0),
       false, {2352}, 2, 0, 0},
      {"read cd, huge length", bytes({0xBE, 0, 0, 0, 0, 39, 0xFF, 0xFF, 0xFF, 0x10}), true, 0xFFFE,
       iso_block(39), true, {2048}, 2, 0, 0},
      {"read cd, bad flags", bytes({0xBE, 0, 0, 0, 0, 0, 0, 0, 1, 0x30}), true, 0xFFFE, "", true,
       {}, 1, 5, 0x24},
      {"read cd, no fields", bytes({0xBE, 0, 0, 0, 0, 0, 0, 0, 1, 0x00}), true, 0xFFFE, "", true,
       {}, 1, 0, 0},
      {"mode sense (10) capabilities", bytes({0x5A, 0, 0x2A, 0, 0, 0, 0, 0, 28}), true, 0xFFFE,
       caps, true, {28}, 2, 0, 0},
      {"mode sense (6) default capabilities", bytes({0x1A, 0, 0xAA, 0, 28}), true, 0xFFFE, caps,
       true, {28}, 2, 0, 0},
      {"mode sense (10) error recovery", bytes({0x5A, 0, 0x01, 0, 0, 0, 0, 0, 16}), true, 0xFFFE,
       bytes({0, 14, 0x12, 0, 0, 0, 0, 0, 1, 6, 0, 5, 0, 0, 0, 0}), true, {16}, 2, 0, 0},
      {"mode sense, no medium", bytes({0x5A, 0, 0x01, 0, 0, 0, 0, 0, 16}), false, 0xFFFE,
       bytes({0, 14, 0x70}), false, {16}, 2, 0, 0},
      {"mode sense, changeable", bytes({0x1A, 0, 0x6A, 0, 28}), true, 0xFFFE, "", true, {}, 1, 5,
       0x24},
      {"mode sense, saved", bytes({0x1A, 0, 0xEA, 0, 28}), true, 0xFFFE, "", true, {}, 1, 5, 0x39},
      {"mode sense, unknown page", bytes({0x5A, 0, 0x3F, 0, 0, 0, 0, 0, 255}), true, 0xFFFE, "",
       true, {}, 1, 5, 0x24},
      {"read toc, format 0", bytes({0x43, 0, 0, 0, 0, 0, 1, 0, 100, 0}), true, 0xFFFE,
       bytes({0, 18, 1, 1, 0, 0x14, 1, 0, 0, 0, 0, 0, 0, 0x16, 0xAA, 0, 0, 0, 0, BLOCKS}), true,
       {20}, 2, 0, 0},
      {"read toc, format 1", bytes({0x43, 0, 0, 0, 0, 0, 0, 0, 12, 0x40}), true, 0xFFFE,
       bytes({0, 10, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0}), true, {12}, 2, 0, 0},
      {"read toc, format 2, cut to 4", bytes({0x43, 2, 0, 0, 0, 0, 0, 0, 4, 0x80}), true, 0xFFFE,
       bytes({0, 46, 1, 1}), true, {4}, 2, 0, 0},
      {"read toc, no such track", bytes({0x43, 0, 0, 0, 0, 0, 2, 0, 100, 0}), true, 0xFFFE, "",
       true, {}, 1, 5, 0x24},
      {"read toc, no medium", bytes({0x43, 0, 0, 0, 0, 0, 1, 0, 100, 0}), false, 0xFFFE, "", true,
       {}, 1, 2, 0x3A},
      {"read sub-channel", bytes({0x42, 0, 0x40, 3, 0, 0, 0, 0, 24}), true, 0xFFFE,
       bytes({0, 0, 0, 0, 3, 0x14, 1, 0, 0}), false, {24}, 2, 0, 0},
      {"mechanism status", bytes({0xBD, 0, 0, 0, 0, 0, 0, 0, 0, 8}), true, 0xFFFE,
       bytes({0, 0, 0, 0, 0, 1, 0, 0}), true, {8}, 2, 0, 0},
      {"seek", bytes({0x2B, 0, 0, 0, 0, 7}), true, 0, "", true, {}, 1, 0, 0},
      {"seek past the end", bytes({0x2B, 0, 0, 0, 0, BLOCKS + 1}), true, 0, "", true, {}, 1, 5,
       0x21},
      {"read disc information", bytes({0x51}), true, 0xFFFE, "", true, {}, 1, 5, 0x24},
      {"get configuration", bytes({0x46, 0, 0, 0, 0, 0, 0, 0, 8}), true, 0xFFFE, "", true, {}, 1,
       5, 0x20},
      {"unknown opcode", bytes({0xFF}), true, 0xFFFE, "", true, {}, 1, 5, 0x20},
  };
  start();
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    if (hd->get_cd_media_status(0) != unsigned(r.medium)) hd->set_cd_media_status(0, r.medium);
    drive().sense.sense_key = 0;
    drive().sense.asc = 0;
    reply_t got = run(r.packet, r.byte_count);
    if (r.whole)
      EXPECT_EQ(got.data, r.reply);
    else
      EXPECT_EQ(got.data.substr(0, r.reply.size()), r.reply);
    EXPECT_EQ(got.chunks, r.chunks);
    EXPECT_EQ(got.irqs, r.irqs);
    EXPECT_EQ(got.reason, 3);  // I/O and C/D at the end
    EXPECT_EQ(got.status & (ST_ERR | ST_DRQ | 0x80), r.key ? ST_ERR : 0);
    if (r.key) {
      EXPECT_EQ(got.error, r.key << 4);
    }
    EXPECT_EQ(drive().sense.sense_key, r.key);
    EXPECT_EQ(drive().sense.asc, r.asc);
  }
}

// An insertion reports UNIT ATTENTION once; the guest's lock and eject.
TEST_F(AtapiTest, MediaChangeSenseLockAndTray) {
  start(false);
  qz_param_num_c* status = sim_interface->lookup_param_num("ata.0.master.status");
  ASSERT_EQ(hd->set_cd_media_status(0, 1), 1u);
  for (int key : {6, 0}) {
    reply_t sense = run(bytes({0x03, 0, 0, 0, 18}));
    ASSERT_EQ(sense.data.size(), 18u);
    EXPECT_EQ(uint8_t(sense.data[0]), 0xF0);
    EXPECT_EQ(sense.data[2], key);
    EXPECT_EQ(sense.data[7], 10);
    EXPECT_EQ(uint8_t(sense.data[12]), 0x28);  // the code stays, only the key clears
  }
  // Locked, the host's eject leaves it in and the capabilities say so.
  run(bytes({0x1E, 0, 0, 0, 1}));
  EXPECT_TRUE(drive().cdrom_locked);
  EXPECT_EQ(hd->set_cd_media_status(0, 0), 1u);
  EXPECT_EQ(uint8_t(run(bytes({0x5A, 0, 0x2A, 0, 0, 0, 0, 0, 28})).data[14]), 0x2B);
  // The guest's eject takes it out even locked.
  reply_t eject = run(bytes({0x1B, 0, 0, 0, 0x02}));
  EXPECT_EQ(eject.irqs, 1u);
  EXPECT_FALSE(drive().media_present);
  EXPECT_EQ(status->get(), 0);
  EXPECT_EQ(run(bytes({0x00})).error, 2 << 4);
  // Load (LoEj with Start) of an empty tray only ends well.
  EXPECT_EQ(run(bytes({0x1B, 0, 0, 0, 0x03})).status & ST_ERR, 0);
}

// A guest that keeps reading past the reply gets zeros and never leaves
// the buffer; a zero byte count still ends its chunks.
TEST_F(AtapiTest, ReadsPastTheReplyStayInTheBuffer) {
  start();
  log_capture capture;
  for (uint16_t count : {uint16_t(5), uint16_t(0)}) {
    SCOPED_TRACE(count);
    send(bytes({0x12, 0, 0, 0, 5}), count);
    reply_t r = receive(2);
    EXPECT_EQ(r.data.substr(0, 5), std::string("\x05\x80\x00\x21\x1F", 5));
    EXPECT_EQ(r.reason, 3);
    EXPECT_EQ(r.irqs, 2u);
    for (int i = 0; i < 100; i++) EXPECT_EQ(device_hub.inp(0x1F0, 2), 0u);
  }
  EXPECT_NE(capture.text().find("ATAPI command 0x12 with zero byte count"), std::string::npos);
  // A 64 KB chunk of a 2048-byte reply, read in dwords.
  send(bytes({0x43, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0x80}), 0xFFFE);
  reply_t r = receive(4);
  EXPECT_EQ(r.data.size(), 48u);
}

// A host read that fails ends the command with MEDIUM ERROR, at the
// failed block, by PIO and by the bus master.
TEST_F(AtapiTest, FailedHostReadIsAMediumError) {
  start();
  // The drive believes in a longer medium: blocks from BLOCKS on fail.
  drive().capacity_blocks = BLOCKS + 8;
  log_capture capture;
  send(bytes({0x28, 0, 0, 0, 0, BLOCKS - 2, 0, 0, 4}), 2048);
  reply_t r = receive();
  // The word that met the failure reads as zero; nothing follows it.
  EXPECT_EQ(r.data, iso_block(BLOCKS - 2) + iso_block(BLOCKS - 1) + std::string(2, '\0'));
  EXPECT_EQ(r.status & ST_ERR, ST_ERR);
  EXPECT_EQ(r.error, 3 << 4);
  EXPECT_EQ(drive().sense.asc, 0x11);
  EXPECT_EQ(r.reason, 3);
  EXPECT_NE(capture.text().find("CDROM: read block 40 failed"), std::string::npos);

  poke(0x20000, std::string(4096, 'x'));
  put_prd_table(0x10000, {{0x20000, 2048}, {0x20800, 2048}});
  send(bytes({0x28, 0, 0, 0, 0, BLOCKS - 1, 0, 0, 2}), 0, true);
  device_hub.outp(BM_BASE + 4, 0x10000, 4);
  device_hub.outp(BM_BASE, 0x09, 1);
  ASSERT_TRUE(run_until([&] { return (device_hub.inp(BM_BASE + 2, 1) & BM_ACTIVE) == 0; }));
  EXPECT_EQ(device_hub.inp(BM_BASE + 2, 1) & BM_ERROR, BM_ERROR);
  EXPECT_EQ(ata_in(1), 3 << 4);
  EXPECT_EQ(ata_in(7) & ST_ERR, ST_ERR);
  EXPECT_EQ(peek(0x20000, 2048), iso_block(BLOCKS - 1));
  EXPECT_EQ(peek(0x20800, 16), std::string(16, 'x'));
}

// The bus master moves blocks of a read and a reply of another command.
TEST_F(AtapiTest, DmaMovesBlocksAndReplies) {
  start();
  struct row {
    const char* name;
    std::string packet;
    uint32_t region;
    uint32_t offset;  // of `want` in the region
    std::string want;
  };
  const row rows[] = {
      {"read (10)", bytes({0x28, 0, 0, 0, 0, 9, 0, 0, 3}), 3 * 2048,
       0,
       iso_block(9) + iso_block(10) + iso_block(11)},
      {"read cd raw", bytes({0xBE, 0, 0, 0, 0, 2, 0, 0, 1, 0xF8}), 2352, 16, iso_block(2)},
      {"inquiry", bytes({0x12, 0, 0, 0, 36}), 36, 8, "TAMVU   Generic CD-ROM  1.0 "},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    put_prd_table(0x10000, {{0x20000, r.region}});
    send(r.packet, 0, true);
    EXPECT_EQ(pic.raises[14], before);  // no interrupt before the data moved
    device_hub.outp(BM_BASE + 4, 0x10000, 4);
    device_hub.outp(BM_BASE, 0x09, 1);
    ASSERT_TRUE(run_until([&] { return (device_hub.inp(BM_BASE + 2, 1) & BM_ACTIVE) == 0; }));
    EXPECT_EQ(device_hub.inp(BM_BASE + 2, 1), BM_IRQ);
    EXPECT_EQ(pic.raises[14], before + 1);
    EXPECT_EQ(ata_in(2) & 3, 3);
    EXPECT_EQ(ata_in(7) & (ST_ERR | ST_DRQ), 0);
    EXPECT_EQ(peek(0x20000 + r.offset, uint32_t(r.want.size())), r.want);
    device_hub.outp(BM_BASE + 2, BM_IRQ, 1);
    device_hub.outp(BM_BASE, 0, 1);
  }
}

}  // namespace
