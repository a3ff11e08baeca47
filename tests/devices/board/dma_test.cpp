// The DMA controllers: transfers of each kind through the processor's hold
// acknowledge, terminal count, autoinit, the cascade, the hold request with
// masks and several channels, registration and the registers.
#include "devices/board/dma.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/devices.h"
#include "framework/memory.h"
#include "framework/pc_system.h"
#include "framework/siminterface.h"
#include "support/test_env.h"

namespace {

// A device on one channel: it supplies 0, 1, 2, ... for writes to memory,
// records what it reads, and drops its request at terminal count.
struct fake_device {
  unsigned channel = 0;
  unsigned calls = 0;
  uint16_t next = 0;
  std::vector<uint16_t> received;
  std::vector<unsigned> tc_calls;  // calls on which get_TC was true
  void served() {
    calls++;
    if (the_dma->get_TC()) {
      tc_calls.push_back(calls);
      the_dma->set_DRQ(channel, false);
    }
  }
};

fake_device devices[2];

template <int N>
void supply8(uint8_t* data) {
  *data = uint8_t(devices[N].next++);
  devices[N].served();
}
template <int N>
void take8(uint8_t* data) {
  devices[N].received.push_back(*data);
  devices[N].served();
}
template <int N>
void supply16(uint16_t* data) {
  *data = uint16_t(0x1100 + devices[N].next++);
  devices[N].served();
}
template <int N>
void take16(uint16_t* data) {
  devices[N].received.push_back(*data);
  devices[N].served();
}

const uint16_t page_port[8] = {0x87, 0x83, 0x81, 0x82, 0x8F, 0x8B, 0x89, 0x8A};

class dma_test : public testing::Test {
 protected:
  void SetUp() override {
    reset_option_tree_for_test();
    set_option("pci.i440fx_support", false);
    sim_interface->init_state_root();
    physical_memory.setup_memory(4 << 20, 4 << 20);
    static const uint8_t zeros[4096] = {};
    for (uint32_t page = 0; page < (1u << 20); page += 4096)
      physical_memory.writePhysicalPage(page, 4096, zeros);
    device_hub.exit_devices();
    dma = new qz_dma_c();
    device_hub.dev_dma = dma;
    dma->init();
    dma->reset(RESET_HARDWARE);
    pc_system.HRQ = false;
    for (fake_device& d : devices) d = fake_device{};
    // As the firmware does: channel 4 in cascade mode and unmasked.
    out(0xD6, 0xC0);
    out(0xD4, 0x00);
  }
  void TearDown() override {
    device_hub.exit_devices();
    physical_memory.release_memory();
    pc_system.HRQ = false;
  }

  void out(uint16_t port, uint8_t value) { device_hub.outp(port, value, 1); }
  uint8_t in(uint16_t port) { return uint8_t(device_hub.inp(port, 1)); }

  // Registers device n on channel and programs the channel.
  void attach(int n, unsigned channel) {
    devices[n].channel = channel;
    if (channel < 4)
      ASSERT_TRUE(n == 0 ? dma->registerDMA8Channel(channel, take8<0>, supply8<0>, "a")
                         : dma->registerDMA8Channel(channel, take8<1>, supply8<1>, "b"));
    else
      ASSERT_TRUE(n == 0 ? dma->registerDMA16Channel(channel, take16<0>, supply16<0>, "a")
                         : dma->registerDMA16Channel(channel, take16<1>, supply16<1>, "b"));
  }
  void program(unsigned channel, uint8_t mode, uint8_t page, uint16_t address, uint16_t count) {
    bool wide = channel > 3;
    unsigned n = channel & 3;
    uint16_t base = wide ? uint16_t(0xC0 + 4 * n) : uint16_t(2 * n);
    uint16_t step = wide ? 2 : 1;
    out(wide ? 0xD4 : 0x0A, uint8_t(0x04 | n));  // mask while programming
    out(wide ? 0xD8 : 0x0C, 0);
    out(wide ? 0xD6 : 0x0B, uint8_t(mode | n));
    out(base, uint8_t(address));
    out(base, uint8_t(address >> 8));
    out(uint16_t(base + step), uint8_t(count));
    out(uint16_t(base + step), uint8_t(count >> 8));
    out(page_port[channel], page);
    out(wide ? 0xD4 : 0x0A, uint8_t(n));
  }
  // Hold acknowledges as the processor gives them, while the request lasts.
  unsigned run(unsigned limit = 100000) {
    unsigned calls = 0;
    while (pc_system.HRQ && calls < limit) {
      dma->raise_HLDA();
      calls++;
    }
    return calls;
  }
  uint8_t peek(uint32_t address) {
    uint8_t b = 0;
    physical_memory.readPhysicalPage(address, 1, &b);
    return b;
  }
  void poke(uint32_t address, uint8_t b) { physical_memory.writePhysicalPage(address, 1, &b); }

  qz_dma_c* dma = nullptr;
};

TEST_F(dma_test, floppy_read_of_one_sector) {
  attach(0, 2);
  program(2, 0x44, 0x01, 0x2000, 0x01FF);  // single, write to memory
  dma->set_DRQ(2, true);
  EXPECT_TRUE(pc_system.HRQ);
  EXPECT_EQ(run(), 512u);
  EXPECT_EQ(devices[0].tc_calls, std::vector<unsigned>{512}) << "TC on the last byte only";
  for (uint32_t i = 0; i < 512; i += 97) EXPECT_EQ(peek(0x12000 + i), uint8_t(i)) << i;
  EXPECT_EQ(peek(0x12200), 0);
  EXPECT_EQ(in(0x0F) & 0x04, 0x04) << "channel 2 masked at terminal count";
  EXPECT_EQ(in(0x08) & 0x0F, 0x04);
  EXPECT_FALSE(pc_system.HRQ);
  EXPECT_FALSE(dma->s[0].DACK[2]);
  EXPECT_FALSE(dma->s[1].DACK[0]);
}

TEST_F(dma_test, transfer_kinds) {
  struct transfer_case {
    const char* what;
    unsigned channel;
    uint8_t mode;  // without the channel bits
    uint8_t page;
    uint16_t address, count;
    uint32_t first, last;  // physical bytes the units reach, in order
  };
  const transfer_case cases[] = {
      {"decrementing", 1, 0x64, 0x00, 0x0010, 3, 0x10, 0x0D},
      {"16-bit: address shifted", 5, 0x44, 0x02, 0x8000, 1, 0x30000, 0x30002},
      {"16-bit decrementing", 6, 0x64, 0x04, 0x0003, 2, 0x40006, 0x40002},
  };
  for (const transfer_case& c : cases) {
    SetUp();
    attach(0, c.channel);
    program(c.channel, c.mode, c.page, c.address, c.count);
    dma->set_DRQ(c.channel, true);
    EXPECT_EQ(run(), unsigned(c.count) + 1) << c.what;
    bool wide = c.channel > 3;
    int step = (c.last > c.first ? 1 : -1) * (wide ? 2 : 1);
    uint16_t value = 0;
    for (int64_t a = c.first; a != int64_t(c.last) + step; a += step, value++) {
      if (wide) {
        EXPECT_EQ(peek(uint32_t(a)) | peek(uint32_t(a) + 1) << 8, 0x1100 + value) << c.what;
      } else {
        EXPECT_EQ(peek(uint32_t(a)), value) << c.what;
      }
    }
    TearDown();
  }
}

TEST_F(dma_test, read_from_memory_and_verify) {
  for (uint32_t i = 0; i < 4; i++) poke(0x5000 + i, uint8_t(0xA0 + i));
  attach(0, 3);
  program(3, 0x48, 0x00, 0x5000, 3);  // read from memory
  dma->set_DRQ(3, true);
  run();
  EXPECT_EQ(devices[0].received, (std::vector<uint16_t>{0xA0, 0xA1, 0xA2, 0xA3}));

  attach(1, 1);
  program(1, 0x40, 0x00, 0x5000, 3);  // verify: the device supplies, memory stays
  dma->set_DRQ(1, true);
  run();
  EXPECT_EQ(devices[1].calls, 4u);
  EXPECT_EQ(peek(0x5000), 0xA0);
}

TEST_F(dma_test, autoinit_reloads_and_stays_unmasked) {
  attach(0, 2);
  program(2, 0x54, 0x00, 0x1000, 1);  // autoinit, write to memory
  dma->set_DRQ(2, true);
  dma->raise_HLDA();
  dma->raise_HLDA();
  EXPECT_EQ(devices[0].tc_calls, std::vector<unsigned>{2});
  EXPECT_EQ(in(0x0F) & 0x04, 0);
  out(0x0C, 0);
  EXPECT_EQ(in(0x04) | in(0x04) << 8, 0x1000) << "address reloaded";
  EXPECT_EQ(in(0x05) | in(0x05) << 8, 0x0001) << "count reloaded";
  // A device that keeps requesting goes on at the start of the buffer.
  dma->set_DRQ(2, true);
  dma->raise_HLDA();
  EXPECT_EQ(peek(0x1000), 2);
}

TEST_F(dma_test, terminal_count_leaves_other_requests_served) {
  attach(0, 1);
  attach(1, 2);
  program(1, 0x44, 0x00, 0x3000, 1);
  program(2, 0x44, 0x00, 0x4000, 3);
  dma->set_DRQ(2, true);
  dma->set_DRQ(1, true);
  // Channel 1 has priority and ends first; channel 2 still requests.
  EXPECT_EQ(run(), 6u);
  EXPECT_EQ(devices[0].calls, 2u);
  EXPECT_EQ(devices[1].calls, 4u);
  EXPECT_EQ(peek(0x4003), 3);
  EXPECT_FALSE(pc_system.HRQ);

  // The same across the two controllers: 16-bit channel 5 goes on after
  // 8-bit channel 3 ends.
  TearDown();
  SetUp();
  attach(0, 3);
  attach(1, 5);
  program(3, 0x44, 0x00, 0x3000, 0);
  program(5, 0x44, 0x00, 0x2000, 1);
  dma->set_DRQ(3, true);
  dma->set_DRQ(5, true);
  EXPECT_EQ(run(), 3u);
  EXPECT_EQ(devices[0].calls + devices[1].calls, 3u);
  EXPECT_EQ(peek(0x4002) | peek(0x4003) << 8, 0x1101);
}

TEST_F(dma_test, masks_and_disabled_controllers_gate_the_hold_request) {
  attach(0, 1);
  program(1, 0x44, 0x00, 0x3000, 5);
  out(0x0A, 0x05);  // mask channel 1
  dma->set_DRQ(1, true);
  EXPECT_FALSE(pc_system.HRQ) << "a masked request leaves HRQ alone";
  out(0x0A, 0x01);
  EXPECT_TRUE(pc_system.HRQ);

  out(0x08, 0x04);  // disable controller 0
  out(0x0F, 0x0F);
  EXPECT_TRUE(pc_system.HRQ) << "a disabled controller never changes HRQ";
  EXPECT_EQ(in(0x0F), 0xFF);
  out(0x08, 0x00);
  out(0x0E, 0x00);  // clear all masks
  EXPECT_EQ(in(0x0F), 0xF0);

  // The status register: reading clears terminal counts, not requests.
  dma->s[0].status_reg = 0x25;
  EXPECT_EQ(in(0x08), 0x25);
  EXPECT_EQ(in(0x08), 0x20);
  out(0x09, 0x04 | 3);  // software request on channel 3
  EXPECT_EQ(in(0x08), 0xA0);
  out(0x09, 3);
  EXPECT_EQ(in(0x08), 0x20);
}

TEST_F(dma_test, registration_and_requests_are_checked) {
  log_capture log;
  EXPECT_FALSE(dma->registerDMA8Channel(4, take8<0>, supply8<0>, "x"));
  EXPECT_FALSE(dma->registerDMA16Channel(3, take16<0>, supply16<0>, "x"));
  EXPECT_FALSE(dma->registerDMA16Channel(4, take16<0>, supply16<0>, "x"));
  EXPECT_TRUE(dma->registerDMA8Channel(0, take8<0>, supply8<0>, "x"));
  EXPECT_FALSE(dma->registerDMA8Channel(0, take8<1>, supply8<1>, "y"));
  EXPECT_TRUE(dma->unregisterDMAChannel(0));
  EXPECT_TRUE(dma->registerDMA8Channel(0, take8<1>, supply8<1>, "y"));
  dma->set_DRQ(8, true);
  dma->set_DRQ(6, true);
  program(0, 0x44, 0x01, 0xFF00, 0x0200);
  dma->set_DRQ(0, true);
  program(5, 0x44, 0x01, 0xFF00, 0x0200);
  dma->registerDMA16Channel(5, take16<0>, supply16<0>, "x");
  dma->set_DRQ(5, true);
  const char* lines[] = {
      "registerDMA8Channel: invalid channel number(4).",
      "registerDMA16Channel: invalid channel number(3).",
      "registerDMA16Channel: channel(4) already in use.",
      "registerDMA8Channel: channel(0) already in use.",
      "set_DRQ() channel > 7",
      "set_DRQ(): channel 6 not connected to device",
      "request outside 64k boundary",
      "request outside 128k boundary",
  };
  std::string text = log.text();
  for (const char* line : lines) EXPECT_NE(text.find(line), std::string::npos) << line;
}

TEST_F(dma_test, registers_through_the_ports) {
  // Page registers and the spare bytes between them.
  for (unsigned ch = 0; ch < 8; ch++) out(page_port[ch], uint8_t(0x10 + ch));
  out(0x80, 0x55);
  out(0x8E, 0x66);
  for (unsigned ch = 0; ch < 8; ch++) EXPECT_EQ(dma->s[ch > 3].chan[ch & 3].page_reg, 0x10 + ch);
  EXPECT_EQ(in(0x80), 0x55);
  EXPECT_EQ(in(0x8E), 0x66);
  EXPECT_EQ(dma->ext_page[0x0E], 0x66);
  EXPECT_EQ(in(0x89), 0x16);

  // Address and count through the flip-flop, base and current alike.
  out(0xD8, 0);
  out(0xC4, 0x34);
  out(0xC4, 0x12);
  out(0xC6, 0x78);
  out(0xC6, 0x56);
  EXPECT_EQ(dma->s[1].chan[1].base_address, 0x1234);
  EXPECT_EQ(dma->s[1].chan[1].base_count, 0x5678);
  EXPECT_EQ(in(0xC4), 0x34);
  EXPECT_EQ(in(0xC4), 0x12);

  // A word write to the mode register also clears the flip-flop.
  out(0x0C, 0);
  out(0x00, 0x11);  // flip-flop now 1
  device_hub.outp(0x0B, 0xFF5A, 2);
  EXPECT_EQ(dma->s[0].chan[2].mode_type, 1);
  EXPECT_TRUE(dma->s[0].chan[2].autoinit_enable);
  EXPECT_EQ(dma->s[0].chan[2].transfer_type, 2);
  EXPECT_FALSE(dma->s[0].flip_flop);
  device_hub.outp(0xD6, 0xFF5A, 2);  // other word writes do nothing
  EXPECT_EQ(dma->s[1].chan[2].mode_type, 0);

  // A master clear masks every channel.
  out(0x0E, 0);
  out(0x0D, 0);
  EXPECT_EQ(in(0x0F), 0xFF);
}

}  // namespace
