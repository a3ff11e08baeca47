/*
 * Builds a small machine around the storage controllers and drives it the way guest software
 * would, through I/O ports and physical memory. A test first sets drive options, then starts the
 * devices, which the fixture owns and registers in the global device hub. The ATA helpers turn a
 * register number and channel into a port, and the PIO helpers move sector data through the data
 * port singly or in bulk. The memory helpers place buffers and region tables for DMA. Teardown
 * destroys the devices before the base fixture cleans up.
 */
#include "storage_bench.h"

#include <cstdio>

#include "fixtures.h"

// Returns the same bytes it wrote, so a test can compare transfers with them without reading the
// file back.
std::string make_disk_file(const std::string& path, uint64_t sectors, uint8_t tag) {
  std::string data;
  data.reserve(size_t(sectors) * 512);
  for (uint64_t s = 0; s < sectors; s++) data += sector_data(s, tag);
  write_file(path, data);
  return data;
}

void storage_test::SetUp() {
  chipset_test::SetUp();
  set_all_log_actions(LOGLEV_PANIC, ACT_REPORT);
  // Every channel off unless a test turns it on.
  for (int c = 0; c < 4; c++) {
    char path[40];
    std::snprintf(path, sizeof(path), "ata.%d.resources.enabled", c);
    // Channel 0 starts enabled; configure_disk and configure_cdrom enable whichever channel they
    // are given.
    set_option(path, c == 0);
  }
  dma = std::make_unique<qz_dma_c>();
  device_hub.dev_dma = dma.get();
  dma->init();
  dma->reset(RESET_HARDWARE);
  // As the firmware does: channel 4 cascades and is unmasked.
  device_hub.outp(0xD6, 0xC0, 1);
  // On the single-mask port a value with bit 2 clear unmasks the channel in the low two bits;
  // channel 0 of the second controller is channel 4.
  device_hub.outp(0xD4, 0x00, 1);
}

void storage_test::TearDown() {
  // The devices close their images here: a test that starts over removes them.
  fdc.reset();
  ide.reset();
  hd.reset();
  dma.reset();
  // pc_system is global and outlives the test, so a hold request left pending would carry over
  // into the next one.
  pc_system.HRQ = false;
  chipset_test::TearDown();
}

// Only sets options, so it belongs before start_hard_drive. Channel 1 with drive 0 gives names
// such as "ata.1.master.present"; a nonzero drive selects the slave.
void storage_test::configure_disk(unsigned channel, unsigned drive, const std::string& path,
                                  int64_t cylinders, int64_t heads, int64_t spt, int64_t mode) {
  char base[40];
  std::snprintf(base, sizeof(base), "ata.%u.%s", channel, drive ? "slave" : "master");
  std::string b = base;
  set_option((b + ".present").c_str(), true);
  set_option((b + ".type").c_str(), 0);
  set_option_text((b + ".path").c_str(), path.c_str());
  set_option((b + ".mode").c_str(), mode);
  set_option((b + ".cylinders").c_str(), cylinders);
  set_option((b + ".heads").c_str(), heads);
  set_option((b + ".spt").c_str(), spt);
  std::snprintf(base, sizeof(base), "ata.%u.resources.enabled", channel);
  set_option(base, true);
}

void storage_test::configure_cdrom(unsigned channel, unsigned drive, const std::string& path,
                                   bool inserted) {
  char base[40];
  std::snprintf(base, sizeof(base), "ata.%u.%s", channel, drive ? "slave" : "master");
  std::string b = base;
  set_option((b + ".present").c_str(), true);
  set_option((b + ".type").c_str(), 1);
  set_option_text((b + ".path").c_str(), path.c_str());
  set_option((b + ".status").c_str(), inserted);
  std::snprintf(base, sizeof(base), "ata.%u.resources.enabled", channel);
  set_option(base, true);
}

// The floppy controller, which every machine has, owns 0x3F6 and 0x3F7 for
// channel 0.
void storage_test::start_hard_drive() {
  // A controller the test has already started is kept, since start_floppy would replace it with a
  // new one.
  if (!fdc) start_floppy();
  hd = std::make_unique<qz_hard_drive_c>();
  device_hub.dev_hard_drive = hd.get();
  hd->init();
  hd->reset(RESET_HARDWARE);
}

void storage_test::start_pci_ide() {
  ide = std::make_unique<qz_pci_ide_c>();
  device_hub.dev_pci_ide = ide.get();
  ide->init();
  ide->reset(RESET_HARDWARE);
  conf_write(0x09, 0x20, BM_BASE, 4);
  // Bits 0 and 2 of the command register enable I/O decoding and bus mastering. The base address
  // is set first, so the ports are in place when decoding is turned on.
  conf_write(0x09, 0x04, 0x05, 1);
}

void storage_test::start_floppy() {
  fdc = std::make_unique<qz_floppy_ctrl_c>();
  device_hub.dev_floppy = fdc.get();
  fdc->init();
  fdc->reset(RESET_HARDWARE);
}

// ------------------------------------------------------------------ ATA

namespace {
uint16_t ata_port(unsigned reg, unsigned channel) {
  static const uint16_t command_block[4] = {0x1F0, 0x170, 0x1E8, 0x168};
  static const uint16_t control_block[4] = {0x3F0, 0x370, 0x3E0, 0x360};
  // Registers 0 to 7 are in the command block, and 0x10 upwards count from the control base: 7 on
  // channel 1 is 0x177, and 0x16 on channel 0 is 0x3F6.
  return reg >= 0x10 ? uint16_t(control_block[channel] + reg - 0x10)
                     : uint16_t(command_block[channel] + reg);
}
}  // namespace

void storage_test::ata_out(unsigned reg, uint8_t value, unsigned channel) {
  device_hub.outp(ata_port(reg, channel), value, 1);
}

uint8_t storage_test::ata_in(unsigned reg, unsigned channel) {
  return uint8_t(device_hub.inp(ata_port(reg, channel), 1));
}

void storage_test::ata_lba(uint8_t command, uint64_t lba, uint16_t count, bool lba48,
                           unsigned channel, unsigned drive) {
  // 0xE0 selects LBA addressing and bit 4 the drive. The low four bits carry LBA bits 24 to 27
  // only in the 28-bit form.
  ata_out(6, uint8_t(0xE0 | drive << 4 | (lba48 ? 0 : (lba >> 24) & 0x0F)), channel);
  // In the 48-bit form each register is written twice and the drive keeps the earlier value as the
  // high byte, so the high bytes go first. A count of 2048 is sent as 8, then 0.
  if (lba48) {
    ata_out(2, uint8_t(count >> 8), channel);
    ata_out(3, uint8_t(lba >> 24), channel);
    ata_out(4, uint8_t(lba >> 32), channel);
    ata_out(5, uint8_t(lba >> 40), channel);
  }
  ata_out(2, uint8_t(count), channel);
  ata_out(3, uint8_t(lba), channel);
  ata_out(4, uint8_t(lba >> 8), channel);
  ata_out(5, uint8_t(lba >> 16), channel);
  // The command goes last, because writing it starts execution with whatever the other registers
  // hold.
  ata_out(7, command, channel);
}

void storage_test::ata_chs(uint8_t command, uint16_t cylinder, uint8_t head, uint8_t sector,
                           uint8_t count, unsigned channel, unsigned drive) {
  // 0xA0 leaves the LBA bit clear, so the drive takes the next registers as sector and cylinder.
  ata_out(6, uint8_t(0xA0 | drive << 4 | (head & 0x0F)), channel);
  ata_out(2, count, channel);
  ata_out(3, sector, channel);
  ata_out(4, uint8_t(cylinder), channel);
  ata_out(5, uint8_t(cylinder >> 8), channel);
  ata_out(7, command, channel);
}

// Reads 16-bit words, low byte first, so the byte count must be even. In bulk mode each read
// offers the device the rest of the buffer, and the loop goes on by what the device reports as
// done.
std::string storage_test::pio_read(unsigned bytes, bool bulk, unsigned channel) {
  std::string data(bytes, '\0');
  uint16_t port = ata_port(0, channel);
  qz_devices_c& hub = device_hub;
  for (unsigned done = 0; done < bytes;) {
    if (bulk) {
      uint8_t* p = reinterpret_cast<uint8_t*>(&data[done]);
      hub.bulk_io_addr = p;
      hub.bulk_io_requested = (bytes - done) / 2;
      hub.bulk_io_done = 0;
      uint32_t v = hub.inp(port, 2);
      uint32_t taken = hub.bulk_io_done;
      // Withdrawn after each access, so that a later plain read is not taken as a bulk request.
      hub.bulk_io_requested = 0;
      // A nonzero count means the device has put the words in the buffer itself and moved the
      // address on by 2 bytes for each, so v is not stored. With 0, v is the one word read.
      if (taken) {
        EXPECT_EQ(hub.bulk_io_addr, p + 2 * taken);
        done += 2 * taken;
        continue;
      }
      data[done] = char(v);
      data[done + 1] = char(v >> 8);
      done += 2;
    } else {
      uint32_t v = hub.inp(port, 2);
      data[done] = char(v);
      data[done + 1] = char(v >> 8);
      done += 2;
    }
  }
  return data;
}

void storage_test::pio_write(const std::string& data, bool bulk, unsigned channel) {
  uint16_t port = ata_port(0, channel);
  qz_devices_c& hub = device_hub;
  // The bulk address is a non-const pointer, so the transfer runs on a private copy of the
  // caller's data.
  std::string copy = data;
  for (size_t done = 0; done < copy.size();) {
    uint8_t* p = reinterpret_cast<uint8_t*>(&copy[done]);
    uint16_t v = uint16_t(p[0] | p[1] << 8);
    if (bulk) {
      hub.bulk_io_addr = p;
      hub.bulk_io_requested = uint32_t((copy.size() - done) / 2);
      hub.bulk_io_done = 0;
      hub.outp(port, v, 2);
      uint32_t taken = hub.bulk_io_done;
      hub.bulk_io_requested = 0;
      // A bulk count includes the word passed to outp, so 256 words taken advance by 512 bytes.
      // With 0, only that word went out.
      done += taken ? 2 * size_t(taken) : 2;
    } else {
      hub.outp(port, v, 2);
      done += 2;
    }
  }
}

// --------------------------------------------------------------- memory

std::string storage_test::peek(uint32_t address, uint32_t length) {
  std::string data(length, '\0');
  physical_memory.dma_read_block(address, length, &data[0]);
  return data;
}

void storage_test::poke(uint32_t address, const std::string& data) {
  physical_memory.dma_write_block(address, uint32_t(data.size()), data.data());
}

void storage_test::put_prd_table(uint32_t table,
                                 const std::vector<std::pair<uint32_t, uint32_t>>& regions) {
  std::string t;
  for (size_t i = 0; i < regions.size(); i++) {
    // An entry is an address and a word with the byte count in its low 16 bits; bit 31 marks the
    // last region. A size of 0x10000 is masked to 0, which the controller takes as 64 KB.
    uint32_t words[2] = {regions[i].first, (regions[i].second & 0xFFFF) |
                                               (i + 1 == regions.size() ? 0x80000000u : 0)};
    for (uint32_t w : words)
      for (int b = 0; b < 4; b++) t += char(w >> (8 * b));
  }
  poke(table, t);
}
