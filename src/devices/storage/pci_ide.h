// The IDE function of the PIIX3 (PCI 8086:7010, device 1 function 1): the
// bus-master DMA engine of ATA channels 0 and 1. The guest points it at a
// table of physical regions and starts it; a timer per channel then moves
// one region per expiry between guest memory and a staging buffer, taking
// sectors from the ATA controller or giving them to it.
#pragma once

#include <cstdint>
#include <memory>

#include "framework/devmodel.h"

class qz_pci_ide_c : public qz_pci_ide_stub_c {
 public:
  static constexpr uint32_t STAGING_SIZE = 0x20000;

  qz_pci_ide_c();
  ~qz_pci_ide_c() override;

  void init() override;
  void reset(unsigned type) override;
  void register_state() override;
  void after_restore() override;
  bool bmdma_present() override { return bmdma_addr != 0; }
  void bmdma_set_irq(uint8_t channel) override;

  uint32_t pci_read_handler(uint8_t address, unsigned len) override;
  void pci_write_handler(uint8_t address, uint32_t value, unsigned len) override;

  static uint32_t read_handler(void* owner, uint32_t port, unsigned len);
  static void write_handler(void* owner, uint32_t port, uint32_t value, unsigned len);
  static void timer_handler(void* owner);

  struct bmdma_channel_t {
    bool cmd_ssbm;   // start/stop, command bit 0
    bool cmd_rwcon;  // command bit 3: the device writes guest memory
    uint8_t status;  // bit 0 active, 1 error, 2 interrupt, 5-6 drive DMA capable
    uint32_t dtpr;         // the region table
    uint32_t prd_current;  // the entry in progress, 0 = none
    int timer_index;
    std::unique_ptr<uint8_t[]> buffer;
    uint32_t buffer_top;  // end of the staged bytes
    uint32_t buffer_idx;  // next staged byte to consume
  };

  uint8_t pci_conf[256];
  uint32_t bmdma_addr;  // the bus-master ports, 0 until the guest sets BAR4
  bmdma_channel_t bmdma[2];

 private:
  void move_region(unsigned channel);
  void stop_with_error(bmdma_channel_t& ch);
  void set_bmdma_ports();
};

extern qz_pci_ide_c* the_pci_ide;
