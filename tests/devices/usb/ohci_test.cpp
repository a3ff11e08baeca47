// The OHCI function driven as a driver drives it: its configuration space
// and registers, the root hub's power and reset, and endpoint and transfer
// descriptors in guest memory that enumerate each kind of device, with NAK,
// stall, short-packet and overrun cases and lists that never end.
#include "devices/usb/ohci.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "devices/board/chipset.h"
#include "devices/usb/hub.h"
#include "framework/param.h"
#include "usb_fixture.h"

namespace {

constexpr uint8_t OHCI = 0x10;  // slot 1
constexpr uint32_t BAR = 0xF0000000, HCCA = 0x10000, EDS = 0x20000, TDS = 0x21000,
                   DATA = 0x40000;
constexpr uint32_t CC_NOTACCESSED = 15u << 28;
enum { DP_SETUP = 0, DP_OUT = 1, DP_IN = 2 };

uint32_t cc(uint32_t td_ctrl) { return td_ctrl >> 28; }

class OhciTest : public chipset_test {
 protected:
  void TearDown() override {
    ohci.reset();
    chipset_test::TearDown();
  }
  void start(const std::string& port1, const std::string& port2 = "", bool slot = true) {
    if (slot) set_option_text("pci.slot.1", "usb_ohci");
    set_option("ports.usb.ohci.enabled", true);
    set_option_text("ports.usb.ohci.port1", port1.c_str());
    set_option_text("ports.usb.ohci.port2", port2.c_str());
    ohci = std::make_unique<qz_usb_ohci_c>();
    ohci->init();
    ohci->register_state();
    ohci->reset(RESET_HARDWARE);
    if (!slot) return;
    conf_write(OHCI, 0x10, BAR, 4);
    for (uint32_t i = 0; i < 256; i += 4) poke32(HCCA + i, 0);
    reg(0x18, HCCA);
    next_td = TDS;
  }
  static uint32_t reg(unsigned offset) {
    uint32_t v = 0;
    physical_memory.readPhysicalPage(BAR + offset, 4, &v);
    return v;
  }
  static void reg(unsigned offset, uint32_t v) {
    physical_memory.writePhysicalPage(BAR + offset, 4, &v);
  }
  void frames(int n) {
    for (int i = 0; i < n; i++) qz_usb_ohci_c::frame_timer(ohci.get());
  }
  // Power, reset and enable a port as a driver does; run the schedule.
  void operational(int port) {
    reg(0x54 + 4u * unsigned(port), 0x100);  // SetPortPower
    reg(0x54 + 4u * unsigned(port), 0x10);   // SetPortReset
    reg(0x04, 0x80 | 0x3C);                  // operational, all lists
  }
  uint32_t td(uint32_t ctrl, uint32_t cbp, uint32_t length, uint32_t next) {
    uint32_t a = next_td;
    next_td += 16;
    poke32(a, ctrl);
    poke32(a + 4, length ? cbp : 0);
    poke32(a + 8, next);
    poke32(a + 12, length ? cbp + length - 1 : 0);
    return a;
  }
  static uint32_t td_ctrl(int dp, int toggle, bool rounding = true, int di = 0) {
    return CC_NOTACCESSED | uint32_t(toggle | 2) << 24 | uint32_t(di) << 21 | uint32_t(dp) << 19 |
           (rounding ? 1u << 18 : 0);
  }
  static void ed(uint32_t a, uint8_t addr, int ep, int mps, uint32_t head, uint32_t tail,
                 uint32_t next = 0, int dir = 0) {
    poke32(a, uint32_t(addr) | uint32_t(ep) << 7 | uint32_t(dir) << 11 | uint32_t(mps) << 16);
    poke32(a + 4, tail);
    poke32(a + 8, head);
    poke32(a + 12, next);
  }
  // A control transfer on the control list; the reply of a read, the
  // condition code of the last descriptor that completed in *code.
  bytes control(uint8_t addr, const bytes& setup, int mps, int* code = nullptr,
                const bytes& out_data = {}) {
    next_td = TDS;
    bool read = setup[0] & 0x80;
    uint32_t length = uint32_t(setup[6] | setup[7] << 8);
    poke(DATA, setup);
    poke(DATA + 0x100, out_data);
    uint32_t tail = TDS + 0x3F0;
    uint32_t status = TDS + 0x20;
    uint32_t data = TDS + 0x10;
    uint32_t setup_td = td(td_ctrl(DP_SETUP, 0), DATA, 8, length ? data : status);
    if (length) td(td_ctrl(read ? DP_IN : DP_OUT, 1), DATA + 0x100, length, status);
    else next_td += 16;
    td(td_ctrl(read ? DP_OUT : DP_IN, 1), 0, 0, tail);
    (void)setup_td;
    ed(EDS, addr, 0, mps, TDS, tail);
    reg(0x20, EDS);
    reg(0x08, 2);  // control list filled
    for (int i = 0; i < 20 && (peek32(EDS + 8) & ~0xFu) != tail && !(peek32(EDS + 8) & 1); i++)
      frames(1);
    uint32_t last = (peek32(EDS + 8) & 1) ? 0 : status;
    if (code) {
      *code = 15;
      for (uint32_t t : {TDS, data, status})
        if (cc(peek32(t)) != 15) *code = int(cc(peek32(t)));
      if (last) *code = int(cc(peek32(last)));
    }
    if (!read || !length) return {};
    uint32_t cbp = peek32(data + 4);
    uint32_t got = cbp ? cbp - (DATA + 0x100) : length;
    if (cc(peek32(data)) != 0) return {};
    return peek(DATA + 0x100, got);
  }
  bytes get_descriptor(uint8_t addr, uint16_t value, uint16_t length, int mps) {
    return control(addr,
                   {0x80, 0x06, uint8_t(value), uint8_t(value >> 8), 0, 0, uint8_t(length),
                    uint8_t(length >> 8)},
                   mps);
  }
  bool set_address(uint8_t addr) {
    int code = -1;
    control(0, {0x00, 0x05, addr, 0, 0, 0, 0, 0}, 8, &code);
    return code == 0;
  }
  // One interrupt IN descriptor of `length` bytes on the periodic list of
  // every frame; answers the descriptor's address.
  uint32_t periodic_in(uint8_t addr, int ep, uint32_t length, bool rounding = true) {
    next_td = TDS + 0x800;
    uint32_t tail = TDS + 0xBF0;
    uint32_t t = td(td_ctrl(DP_IN, 0, rounding), DATA + 0x800, length, tail);
    ed(EDS + 0x100, addr, ep, 64, t, tail, 0, 2);
    for (uint32_t i = 0; i < 32; i++) poke32(HCCA + 4 * i, EDS + 0x100);
    return t;
  }

  std::unique_ptr<qz_usb_ohci_c> ohci;
  temp_dir dir;
  uint32_t next_td = TDS;
};

TEST_F(OhciTest, ConfigurationSpaceAndRegisters) {
  start("mouse");
  EXPECT_EQ(conf_read(OHCI, 0x00, 4), 0x580311C1u);
  EXPECT_EQ(conf_read(OHCI, 0x08, 4), 0x0C031011u);
  EXPECT_EQ(conf_read(OHCI, 0x3D, 1), 0x04u);
  EXPECT_EQ(conf_read(OHCI, 0x50, 4), 0x76020001u);
  EXPECT_EQ(reg(0x00), 0x110u);
  EXPECT_EQ(reg(0x10), 0x80000000u);
  EXPECT_EQ(reg(0x34), 0x2EDFu);
  EXPECT_EQ(reg(0x48), 0x10000802u);
  EXPECT_EQ(reg(0x4C), 0x00060000u);
  // A 2-byte access changes nothing.
  uint16_t half = 0xFFFF;
  physical_memory.writePhysicalPage(BAR + 0x18, 2, &half);
  EXPECT_EQ(reg(0x18), HCCA);
  // Firmware powers the ports with set-global-power and then a PPCM write
  // of all ones, never with a port's own power bit: both ports come up.
  EXPECT_EQ(reg(0x54), 0u);
  reg(0x50, 1u << 16);
  reg(0x4C, 0xFFFF0000u);
  EXPECT_EQ(reg(0x54) & 0x301, 0x301u);  // powered, connected, low speed
  EXPECT_EQ(reg(0x58), 0x100u);          // powered, empty
  // With per-port switching for both ports, global power reaches neither.
  reg(0x50, 1u);
  reg(0x48, 0x10000902u);
  reg(0x4C, 0x00060000u);
  reg(0x50, 1u << 16);
  EXPECT_EQ(reg(0x54), 0u);
  reg(0x54, 0x100);
  EXPECT_EQ(reg(0x54) & 0x301, 0x301u);
  // No frames before the controller is operational.
  frames(3);
  EXPECT_EQ(reg(0x3C), 0u);
  reg(0x04, 0x80);
  frames(1);
  EXPECT_EQ(peek32(HCCA + 0x80), 1u);
  EXPECT_TRUE(reg(0x0C) & 0x04);  // SF
}

TEST_F(OhciTest, WithoutASlotItSaysSo) {
  log_capture capture;
  start("", "", false);
  EXPECT_NE(capture.text().find("pci.slot"), std::string::npos);
}

class OhciKindTest : public OhciTest, public testing::WithParamInterface<device_kind_row> {};

TEST_P(OhciKindTest, Enumerates) {
  const device_kind_row& kind = GetParam();
  start("", kind_device_string(kind, dir));
  operational(1);
  EXPECT_EQ((reg(0x58) >> 9) & 1, kind.low_speed ? 1u : 0u);
  EXPECT_EQ(reg(0x58) & 0x100003, 0x100003u);  // connected, enabled, reset change
  expect_enumerates(
      kind, 5,
      [&](uint8_t addr, uint16_t value, uint16_t length, int mps) {
        return get_descriptor(addr, value, length, mps);
      },
      [&](uint8_t addr) { return set_address(addr); });
}

INSTANTIATE_TEST_SUITE_P(Kinds, OhciKindTest, testing::ValuesIn(device_kinds), kind_test_name);

TEST_F(OhciTest, HubStatusNakLeavesTheDescriptorPending) {
  start("hub");
  operational(0);
  ASSERT_TRUE(set_address(1));
  int code = -1;
  control(1, {0x00, 0x09, 1, 0, 0, 0, 0, 0}, 64, &code);
  ASSERT_EQ(code, 0);
  uint32_t poll = periodic_in(1, 1, 1);
  frames(4);
  EXPECT_EQ(cc(peek32(poll)), 15u);
  EXPECT_EQ(peek32(EDS + 0x100 + 8) & 1, 0u);  // not halted
  EXPECT_EQ(peek32(EDS + 0x100 + 8) & ~0xFu, poll);
  auto* hub = static_cast<usb_hub_device_c*>(ohci->ports[0].device);
  hub->create_port_device(2, "keypad");
  frames(1);
  EXPECT_EQ(cc(peek32(poll)), 0u);
  EXPECT_EQ(peek(DATA + 0x800, 1), (bytes{0x04}));
}

TEST_F(OhciTest, StallHaltsTheEndpoint) {
  start("mouse");
  operational(0);
  ASSERT_TRUE(set_address(1));
  int code = -1;
  control(1, {0x80, 0x06, 0, 0x07, 0, 0, 8, 0}, 8, &code);
  EXPECT_EQ(code, 4);
  EXPECT_EQ(peek32(EDS + 8) & 1, 1u);
  EXPECT_EQ(peek32(EDS + 8) & ~0xFu, TDS + 0x10);  // the data stage waits behind the halt
  // The next transfer, after the driver restarts the endpoint, works.
  EXPECT_EQ(get_descriptor(1, 0x0100, 18, 8).size(), 18u);
}

TEST_F(OhciTest, InAnswersStayInsideTheDescriptor) {
  start("mouse");
  operational(0);
  ASSERT_TRUE(set_address(1));
  poke(DATA + 0x800, bytes(16, 0xEE));
  // A 2-byte IN: the mouse answers its 3-byte report.
  uint32_t t = periodic_in(1, 1, 2);
  frames(1);
  EXPECT_EQ(cc(peek32(t)), 8u);  // data overrun
  EXPECT_EQ(peek32(EDS + 0x100 + 8) & 1, 1u);
  EXPECT_EQ(peek(DATA + 0x802, 14), bytes(14, 0xEE));
  // A short answer without rounding halts; with rounding it completes.
  t = periodic_in(1, 1, 13, false);
  frames(1);
  EXPECT_EQ(cc(peek32(t)), 9u);
  t = periodic_in(1, 1, 13, true);
  frames(1);
  EXPECT_EQ(cc(peek32(t)), 0u);
  EXPECT_EQ(peek32(t + 4), DATA + 0x800 + 4);
}

TEST_F(OhciTest, OutDescriptorsSplitIntoPacketsAndEndWithoutProgress) {
  std::string lp = dir.file("lp.out");
  start("printer:" + lp, "keypad");
  operational(0);
  ASSERT_TRUE(set_address(1));
  int code = -1;
  control(1, {0x00, 0x09, 1, 0, 0, 0, 0, 0}, 8, &code);
  // 200 bytes on an endpoint of 64: packets of 64, 64, 64 and 8 in one frame.
  bytes data(200);
  for (size_t i = 0; i < data.size(); i++) data[i] = uint8_t(i * 3);
  poke(DATA + 0x800, data);
  next_td = TDS + 0x800;
  uint32_t tail = TDS + 0xBF0;
  uint32_t t = td(td_ctrl(DP_OUT, 0), DATA + 0x800, 200, tail);
  ed(EDS + 0x40, 1, 2, 64, t, tail, 0, 0);
  reg(0x28, EDS + 0x40);
  reg(0x08, 4);  // bulk list filled
  frames(1);
  EXPECT_EQ(cc(peek32(t)), 0u);
  std::string text = read_file(lp);
  EXPECT_EQ(bytes(text.begin(), text.end()), data);

  // A control write whose data descriptor is longer than the request: the
  // device takes 2 bytes and then nothing; the descriptor ends in an error.
  operational(1);
  ASSERT_TRUE(set_address(2));
  control(2, {0x21, 0x09, 0, 2, 0, 0, 2, 0}, 8, &code, bytes(2, 1));
  EXPECT_EQ(code, 0);
  next_td = TDS;
  uint32_t ctail = TDS + 0x3F0;
  td(td_ctrl(DP_SETUP, 0), DATA, 8, TDS + 0x10);
  poke(DATA, {0x21, 0x09, 0, 2, 0, 0, 2, 0});
  uint32_t long_td = td(td_ctrl(DP_OUT, 1), DATA + 0x100, 64, ctail);
  ed(EDS, 2, 0, 8, TDS, ctail);
  reg(0x20, EDS);
  reg(0x08, 2);
  frames(1);
  EXPECT_EQ(cc(peek32(long_td)), 9u);
  EXPECT_EQ(peek32(EDS + 8) & 1, 1u);
}

TEST_F(OhciTest, EndlessListsEndWithinTheFrame) {
  start("mouse");
  operational(0);
  // A control list whose descriptor links to itself, with work on it for
  // a device that is not there; and a periodic list that loops.
  next_td = TDS;
  uint32_t tail = TDS + 0x3F0;
  uint32_t t = td(td_ctrl(DP_IN, 0), DATA, 8, tail);
  ed(EDS, 77, 1, 8, t, tail, EDS);
  ed(EDS + 0x40, 0, 0, 8, 0, 0, EDS + 0x40);
  reg(0x20, EDS);
  reg(0x28, EDS + 0x40);
  reg(0x08, 6);
  for (uint32_t i = 0; i < 32; i++) poke32(HCCA + 4 * i, EDS + 0x40);
  frames(2);
  EXPECT_EQ(cc(peek32(t)), 5u);  // device not responding
  EXPECT_EQ(reg(0x3C), 2u);
}

TEST_F(OhciTest, DoneQueueWaitsForItsDelay) {
  start("keypad");
  operational(0);
  ASSERT_TRUE(set_address(1));
  frames(2);  // the set-up's descriptors reach the done head
  reg(0x0C, 0xFFFFFFFF);
  poke32(HCCA + 0x84, 0);
  next_td = TDS + 0x800;
  uint32_t tail = TDS + 0xBF0;
  uint32_t t = td(td_ctrl(DP_IN, 0, true, 7), DATA + 0x800, 8, tail);
  ed(EDS + 0x100, 1, 1, 8, t, tail, 0, 2);
  for (uint32_t i = 0; i < 32; i++) poke32(HCCA + 4 * i, EDS + 0x100);
  frames(3);
  EXPECT_EQ(cc(peek32(t)), 0u);
  EXPECT_EQ(peek32(HCCA + 0x84), 0u);  // DI 7: no write-back yet
  uint32_t t2 = td(td_ctrl(DP_IN, 0, true, 0), DATA + 0x800, 8, tail + 0x100);
  poke32(EDS + 0x100 + 4, tail + 0x100);
  poke32(EDS + 0x100 + 8, t2);
  frames(1);
  frames(1);
  EXPECT_EQ(peek32(HCCA + 0x84) & ~1u, t2);
  EXPECT_EQ(peek32(t2 + 8), t);  // the earlier one behind it
  EXPECT_TRUE(reg(0x0C) & 0x02);
}

}  // namespace
