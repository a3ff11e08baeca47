// The two cascaded 8237 DMA controllers with their page registers:
// controller 0 serves the 8-bit channels 0-3 at ports 0x00-0x0F, controller
// 1 the 16-bit channels 4-7 at the even ports 0xC0-0xDE; channel 4 carries
// the cascade. Each hold acknowledge of the processor moves one byte or
// word between guest memory and the device of the channel served.
#pragma once

#include <cstdint>

#include "framework/devmodel.h"

struct dma_channel_t {
  uint8_t mode_type;  // 0 demand, 1 single, 2 block, 3 cascade
  bool address_decrement;
  bool autoinit_enable;
  uint8_t transfer_type;  // 0 verify, 1 write to memory, 2 read from memory
  uint16_t base_address;
  uint16_t current_address;
  uint16_t base_count;
  uint16_t current_count;
  uint8_t page_reg;
  bool used;  // a device has registered the channel
};

struct dma_controller_t {
  bool DRQ[4];
  bool DACK[4];
  bool mask[4];
  bool flip_flop;      // 0: the low byte of an address or count comes next
  uint8_t status_reg;  // bits 0-3 terminal count reached, 4-7 request pending
  uint8_t command_reg;
  bool ctrl_disabled;
  dma_channel_t chan[4];
};

class qz_dma_c : public qz_dma_stub_c {
 public:
  qz_dma_c();
  ~qz_dma_c() override;

  void init() override;
  void reset(unsigned type) override;
  void register_state() override;
  bool registerDMA8Channel(unsigned channel, dma8_handler_t dma_read, dma8_handler_t dma_write,
                           const char* name) override;
  bool registerDMA16Channel(unsigned channel, dma16_handler_t dma_read, dma16_handler_t dma_write,
                            const char* name) override;
  bool unregisterDMAChannel(unsigned channel) override;
  bool get_TC() override;
  void set_DRQ(unsigned channel, bool level) override;
  void raise_HLDA() override;

  static uint32_t read_handler(void* owner, uint32_t port, unsigned len);
  static void write_handler(void* owner, uint32_t port, uint32_t value, unsigned len);

  dma_controller_t s[2];
  bool HLDA;
  bool TC;               // the unit being moved is the last of the count
  uint8_t ext_page[16];  // ports 0x80-0x8F that are no channel's page register

 private:
  struct handlers_t {
    dma8_handler_t dmaRead8;
    dma8_handler_t dmaWrite8;
    dma16_handler_t dmaRead16;
    dma16_handler_t dmaWrite16;
  };

  void reset_controller(unsigned c);
  void control_hrq(unsigned c);
  void write_register(unsigned c, unsigned reg, uint8_t value);
  void transfer(unsigned c, unsigned n, uint32_t address);

  handlers_t h[4];  // by channel number within its controller
};

extern qz_dma_c* the_dma;
