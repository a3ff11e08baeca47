// The storage controllers on the bench: the chipset of the board tests
// (host bridge and PIIX3 over guest memory, with recording interrupt
// controllers and CMOS), the real DMA controller, and the ATA controller,
// the PCI IDE function and the floppy controller made from the options as
// start-up makes them. The helpers drive them through their ports as a
// guest does.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "devices/board/chipset.h"
#include "devices/board/dma.h"
#include "devices/storage/floppy.h"
#include "devices/storage/hard_drive.h"
#include "devices/storage/pci_ide.h"
#include "support/sim_env.h"

// A flat image of that many sectors, each sector_data(n, tag).
std::string make_disk_file(const std::string& path, uint64_t sectors, uint8_t tag);

class storage_test : public chipset_test {
 protected:
  static constexpr uint16_t BM_BASE = 0xC000;  // where the tests put BAR4

  void SetUp() override;
  void TearDown() override;

  // ata.N.master or ata.N.slave as a disk on path (cylinders 0: detected).
  void configure_disk(unsigned channel, unsigned drive, const std::string& path,
                      int64_t cylinders = 0, int64_t heads = 16, int64_t spt = 63,
                      int64_t mode = 0);
  void configure_cdrom(unsigned channel, unsigned drive, const std::string& path, bool inserted);
  // The devices, set up and reset as start-up does.
  void start_hard_drive();
  void start_pci_ide();  // also places its ports at BM_BASE
  void start_floppy();

  // Channel 0's registers by offset from 0x1F0 (0x16: device control).
  static void ata_out(unsigned reg, uint8_t value, unsigned channel = 0);
  static uint8_t ata_in(unsigned reg, unsigned channel = 0);
  // Selects the drive and loads the task file: LBA (28- or 48-bit) or
  // CHS, then writes the command.
  static void ata_lba(uint8_t command, uint64_t lba, uint16_t count, bool lba48 = false,
                      unsigned channel = 0, unsigned drive = 0);
  static void ata_chs(uint8_t command, uint16_t cylinder, uint8_t head, uint8_t sector,
                      uint8_t count, unsigned channel = 0, unsigned drive = 0);
  // Words read from or written to the data port, one access each or as
  // one repeated INSW/OUTSW offers them through the hub's bulk fields
  // (moving what the handler takes in each call).
  static std::string pio_read(unsigned bytes, bool bulk = false, unsigned channel = 0);
  static void pio_write(const std::string& data, bool bulk = false, unsigned channel = 0);

  // Guest memory as a device sees it.
  static std::string peek(uint32_t address, uint32_t length);
  static void poke(uint32_t address, const std::string& data);
  // A region table in guest memory: (address, byte count) pairs, the last
  // one marked.
  static void put_prd_table(uint32_t table, const std::vector<std::pair<uint32_t, uint32_t>>& regions);

  // Runs emulated time (timers fire) and the DMA controller's hold
  // acknowledges as a processor gives them, until done() or the time
  // limit.
  template <class F>
  bool run_until(F done, uint64_t max_usec = 2000000) {
    const uint64_t step = 50;
    for (uint64_t t = 0; t <= max_usec; t += step) {
      while (pc_system.HRQ) dma->raise_HLDA();
      if (done()) return true;
      advance_usec(step);
    }
    return done();
  }

  temp_dir dir;
  std::unique_ptr<qz_dma_c> dma;
  std::unique_ptr<qz_hard_drive_c> hd;
  std::unique_ptr<qz_pci_ide_c> ide;
  std::unique_ptr<qz_floppy_ctrl_c> fdc;
};
