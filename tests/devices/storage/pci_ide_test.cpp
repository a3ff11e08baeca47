// The PIIX3 IDE function: its configuration space and bus-master ports,
// and DMA transfers through region tables between disk images and guest
// memory, including tables longer than the staging buffer, regions that
// split sectors, errors, and code that a DMA read replaces.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cpu/cpu.h"
#include "cpu/decoder.h"
#include "cpu/smm.h"
#include "fixtures.h"
#include "storage_bench.h"

namespace {

constexpr uint8_t IDE = 0x09;  // device 1, function 1
constexpr uint8_t BM_ACTIVE = 0x01, BM_ERROR = 0x02, BM_IRQ = 0x04;

class PciIdeTest : public storage_test {
 protected:
  void start(uint64_t sectors = 4096) {
    set_option("pci.i440fx_support", true);
    path = dir.file("disk.img");
    image = make_disk_file(path, sectors, 0x3C);
    configure_disk(0, 0, path, 0, 16, 16);
    start_pci_ide();
    start_hard_drive();
  }
  static void bm_out(unsigned reg, uint32_t value, unsigned len = 1) {
    device_hub.outp(uint16_t(BM_BASE + reg), value, len);
  }
  static uint32_t bm_in(unsigned reg, unsigned len = 1) {
    return device_hub.inp(uint16_t(BM_BASE + reg), len);
  }
  // Starts the engine on the table at `table` in the given direction.
  static void bm_start(uint32_t table, bool to_memory) {
    bm_out(4, table, 4);
    bm_out(0, to_memory ? 0x08 : 0x00);
    bm_out(0, to_memory ? 0x09 : 0x01);
  }
  bool engine_done() { return (bm_in(2) & BM_ACTIVE) == 0; }
  std::string image_sectors(uint64_t first, uint64_t count) const {
    return image.substr(size_t(first) * 512, size_t(count) * 512);
  }

  std::string path;
  std::string image;
};

TEST_F(PciIdeTest, ConfigurationSpace) {
  start();
  EXPECT_EQ(conf_read(IDE, 0x00, 4), 0x70108086u);
  EXPECT_EQ(conf_read(IDE, 0x08, 4), 0x01018000u);
  EXPECT_EQ(conf_read(IDE, 0x40, 4), 0x00008000u);  // channel 0 timing on, channel 1 off
  EXPECT_EQ(conf_read(IDE, 0x06, 2), 0x0280u);
  struct row {
    const char* name;
    uint8_t reg;
    uint32_t value;
    unsigned len;
    uint8_t read_reg;
    uint32_t expected;
  };
  const row rows[] = {
      {"command keeps I/O and bus master", 0x04, 0xFFFF, 2, 0x04, 0x0005},
      {"status low byte is read-only", 0x06, 0x00, 1, 0x06, 0x80},
      {"BAR0 ignored", 0x10, 0x1F0, 4, 0x10, 0},
      {"BAR5 ignored", 0x24, 0x1234, 4, 0x24, 0},
      {"BAR4 probe", 0x20, 0xFFFFFFFF, 4, 0x20, 0xFFFFFFF1},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    conf_write(IDE, r.reg, r.value, r.len);
    EXPECT_EQ(conf_read(IDE, r.read_reg, r.len), r.expected);
  }
  // The probe left the ports where they were.
  EXPECT_EQ(ide->bmdma_addr, BM_BASE);
  conf_write(IDE, 0x20, 0xD000, 4);
  EXPECT_EQ(ide->bmdma_addr, 0xD000u);
  EXPECT_EQ(device_hub.inp(BM_BASE + 2, 1), 0xFFu);
  EXPECT_EQ(device_hub.inp(0xD000 + 2, 1), 0x00u);
}

TEST_F(PciIdeTest, BusMasterRegisters) {
  start();
  bm_out(4, 0x12345677, 4);
  EXPECT_EQ(bm_in(4, 4), 0x12345674u);
  EXPECT_EQ(bm_in(4, 1), 0xFFu);  // the table pointer takes dwords only
  ide->bmdma[0].status = BM_ACTIVE | BM_ERROR | BM_IRQ;
  bm_out(2, 0x06);
  EXPECT_EQ(bm_in(2), BM_ACTIVE);
  bm_out(2, 0x60);
  EXPECT_EQ(bm_in(2), BM_ACTIVE | 0x60);
  bm_out(2 + 8, 0x20);  // channel 1 has its own
  EXPECT_EQ(bm_in(2 + 8), 0x20u);
  EXPECT_EQ(bm_in(0), 0x00u);
  bm_out(0, 0x08);
  EXPECT_EQ(bm_in(0), 0x08u);
}

TEST_F(PciIdeTest, ReadDmaOfThreeSectorsIntoOneRegion) {
  start();
  put_prd_table(0x10000, {{0x20000, 1536}});
  ata_lba(0xC8, 10, 3);
  EXPECT_EQ(ata_in(7) & 0x08, 0x08);
  unsigned before = pic.raises[14];
  bm_start(0x10000, true);
  ASSERT_TRUE(run_until([&] { return engine_done(); }));
  EXPECT_EQ(bm_in(2), BM_IRQ);
  EXPECT_EQ(peek(0x20000, 1536), image_sectors(10, 3));
  EXPECT_EQ(pic.raises[14], before + 1);
  EXPECT_EQ(ata_in(7) & ~0x02, 0x50);
}

// A table far longer than the staging buffer, with regions of every size:
// 64 KB ones (count 0), and small ones that end inside a sector.
TEST_F(PciIdeTest, LongTablesAndSplitSectorsMatchTheImage) {
  start();
  struct row {
    const char* name;
    std::vector<uint32_t> sizes;
  };
  const row rows[] = {
      {"1 MB in 64 KB regions", std::vector<uint32_t>(16, 0x10000)},
      {"regions that split sectors", {1000, 24, 1536, 2, 510, 60000, 0x10000, 4000}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<std::pair<uint32_t, uint32_t>> regions;
    uint32_t address = 0x100000, total = 0;
    for (uint32_t size : r.sizes) {
      regions.push_back({address, size & 0xFFFF});
      address += size + 0x1000;  // a gap between regions
      total += size;
    }
    ASSERT_EQ(total % 512, 0u);
    put_prd_table(0x10000, regions);
    ata_lba(0x25, 100, uint16_t(total / 512), true);  // READ DMA EXT
    bm_start(0x10000, true);
    ASSERT_TRUE(run_until([&] { return engine_done(); }, 4000000));
    EXPECT_EQ(bm_in(2), BM_IRQ);
    std::string got;
    for (size_t i = 0; i < regions.size(); i++) got += peek(regions[i].first, r.sizes[i]);
    EXPECT_TRUE(got == image_sectors(100, total / 512)) << "the data differs";
    bm_out(2, BM_IRQ);
  }
}

TEST_F(PciIdeTest, WriteDmaThroughSplitRegions) {
  start();
  std::string data = sector_data(7, 0x71) + sector_data(8, 0x72) + sector_data(9, 0x73);
  poke(0x30000, data.substr(0, 700));
  poke(0x40000, data.substr(700, 324));
  poke(0x50000, data.substr(1024, 512));
  put_prd_table(0x10000, {{0x30000, 700}, {0x40000, 324}, {0x50000, 512}});
  ata_lba(0xCA, 7, 3);
  bm_start(0x10000, false);
  ASSERT_TRUE(run_until([&] { return engine_done(); }));
  EXPECT_EQ(bm_in(2), BM_IRQ);
  EXPECT_EQ(read_file(path).substr(7 * 512, 1536), data);
}

TEST_F(PciIdeTest, RefusedSectorsStopTheEngineWithAnError) {
  start();
  struct row {
    const char* name;
    uint8_t command;
    uint16_t count;
    bool to_memory;
  };
  const row rows[] = {
      {"more regions than sectors", 0xC8, 1, true},
      {"no DMA command", 0x20, 4, true},
      {"a write with a read command", 0xC8, 4, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    put_prd_table(0x10000, {{0x20000, 2048}});
    ata_lba(r.command, 0, r.count);
    bm_start(0x10000, r.to_memory);
    ASSERT_TRUE(run_until([&] { return engine_done(); }));
    EXPECT_EQ(bm_in(2), BM_ERROR | BM_IRQ);
    EXPECT_EQ(ata_in(7) & 0x01, 0x01);  // the ATA command was aborted
    bm_out(2, BM_ERROR | BM_IRQ);
    bm_out(0, 0);
  }
}

TEST_F(PciIdeTest, StoppedEngineMovesNothing) {
  start();
  poke(0x20000, std::string(512, 'x'));
  put_prd_table(0x10000, {{0x20000, 512}});
  ata_lba(0xC8, 0, 1);
  bm_start(0x10000, true);
  bm_out(0, 0x08);  // stop before the first region
  run_until([] { return false; }, 5000);
  EXPECT_EQ(peek(0x20000, 512), std::string(512, 'x'));
  EXPECT_EQ(bm_in(2), 0u);
}

// A guest runs a function, reads a sector by DMA over it, and runs it
// again: it must run the new code, not what the processor decoded before.
class DmaOverCodeTest : public PciIdeTest {
 protected:
  static void stop_timer(void*) {
    pc_system.stop_request = true;
    the_cpu.async_event |= 1;
  }
  static void stop(void*, uint32_t, uint32_t, unsigned) { stop_timer(nullptr); }
};

TEST_F(DmaOverCodeTest, RunsTheCodeThatDmaBroughtIn) {
  set_option("pci.i440fx_support", true);
  path = dir.file("code.img");
  std::string sector(512, '\0');
  sector[0] = char(0xB0);  // mov al, 0x22 ; ret
  sector[1] = 0x22;
  sector[2] = char(0xC3);
  write_file(path, sector + std::string(16 * 16 * 512 - 512, '\0'));
  configure_disk(0, 0, path, 0, 16, 16);
  start_pci_ide();
  start_hard_drive();

  the_cpu.init_isa_extensions();
  init_FetchDecodeTables();
  init_smram_map();
  the_cpu.reset(RESET_HARDWARE);
  device_hub.add_io_write_handler(this, stop, 0xE0, "test stop", 1);
  std::string program = read_file(std::string(TAMVU_BINARY_DIR) +
                                  "/tests/devices/storage/roms/dma_code.bin");
  ASSERT_FALSE(program.empty());
  poke(0x1000, program);
  poke(0x3000, std::string("\xB0\x11\xC3", 3));  // mov al, 0x11 ; ret
  load_seg_reg(SEG_CS, 0);
  the_cpu.gpr[REG_EIP] = 0x1000;
  the_cpu.async_event = 1;
  pc_system.stop_request = false;
  int limit = pc_system.add_timer_ticks(this, stop_timer, 40000000, false, true, "test limit");
  do {
    the_cpu.run_cpu();
  } while (!pc_system.stop_request);
  pc_system.deactivate_timer(limit);
  EXPECT_EQ(the_cpu.gpr[REG_EAX] & 0xFFFF, 0x1122u) << "AH: the first run, AL: the second";
}

}  // namespace
