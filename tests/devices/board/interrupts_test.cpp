// The timer, the clock and both interrupt controllers together, driven as
// the test ROM drives them, with the processor's part played here: one
// emulated second of IRQ 0 and IRQ 8, acknowledged and ended by EOI.
#include <gtest/gtest.h>

#include "cpu/cpu.h"
#include "devices/board/cmos.h"
#include "devices/board/pic.h"
#include "devices/board/pit.h"
#include "framework/devices.h"
#include "framework/pc_system.h"
#include "framework/virt_timer.h"
#include "support/test_env.h"

namespace {

// Runs the timer, the clock and the interrupt controllers against emulated time and counts the
// interrupts that come out. The fixture hands new devices to the hub and initialises them once
// time has restarted. The test programs them through their ports, then advances time in small
// steps, polls INTR, takes the vector from IAC() and sends EOI. The clock's update flag ends the
// loop.
class interrupts_test : public testing::Test {
 protected:
  static constexpr uint32_t IPS = 4000000;
  void SetUp() override {
    reset_option_tree_for_test();
    set_option("cpu.ips", IPS);
    set_option("clock_cmos.clock_sync", 0);
    set_option("clock_cmos.time0", 946684800);
    device_hub.exit_devices();
    pc_system.start(IPS);
    saved_timer_count = pc_system.get_timer_count();
    virtual_timer.reset_virtual_timers();
    virtual_timer.init_virtual_timers();
    qz_cmos_c* cmos = new qz_cmos_c();
    qz_pic_c* pic = new qz_pic_c();
    device_hub.dev_cmos = cmos;
    device_hub.dev_pic = pic;
    device_hub.dev_pit = new qz_pit_c();
    cmos->init();
    pic->init();
    device_hub.dev_pit->init();
    cmos->reset(RESET_HARDWARE);
    the_cpu.INTR = 0;
  }
  void TearDown() override {
    device_hub.exit_devices();
    virtual_timer.reset_virtual_timers();
    // Gives back the timers the devices registered, once the devices themselves are gone.
    pc_system.set_timer_count(saved_timer_count);
  }
  void out(uint16_t port, uint8_t value) { device_hub.outp(port, value, 1); }
  uint8_t in(uint16_t port) { return uint8_t(device_hub.inp(port, 1)); }

  unsigned saved_timer_count = 0;
};

TEST_F(interrupts_test, one_second_of_timer_and_clock_interrupts) {
  // The vector bases are 0x08 and 0x70. Mask 0xFA opens IRQ 0 and the cascade on IRQ 2, and 0xFE
  // opens IRQ 8. A timer count of 0 means 65536, and 0x26 in clock register A selects 1024
  // periodic interrupts a second.
  for (auto [port, value] : {std::pair{0x20, 0x11},
                             {0xA0, 0x11},
                             {0x21, 0x08},
                             {0xA1, 0x70},
                             {0x21, 0x04},
                             {0xA1, 0x02},
                             {0x21, 0x01},
                             {0xA1, 0x01},
                             {0x21, 0xFA},
                             {0xA1, 0xFE},
                             {0x43, 0x34},
                             {0x40, 0x00},
                             {0x40, 0x00},
                             {0x70, 0x0A},
                             {0x71, 0x26},
                             {0x70, 0x0B}})
    out(uint16_t(port), uint8_t(value));
  uint8_t b = in(0x71);
  out(0x70, 0x0B);
  out(0x71, uint8_t(b | 0x50));  // periodic and update interrupts
  // Reading register C clears flags already pending, which would otherwise hold back the next
  // clock interrupt.
  out(0x70, 0x0C);
  in(0x71);

  unsigned irq0 = 0, irq8 = 0, spurious = 0;
  bool second_over = false;
  while (!second_over && pc_system.now_usec() < 2000000) {
    pc_system.tickn(10);  // a halted processor
    if (!the_cpu.INTR) continue;
    switch (device_hub.dev_pic->IAC()) {
      case 0x08:
        irq0++;
        out(0x20, 0x20);
        break;
      case 0x70: {
        out(0x70, 0x0C);
        uint8_t c = in(0x71);
        // The read cleared the flags, so both tests use the one value: a periodic tick and the
        // update can arrive together.
        if (c & 0x40) irq8++;
        if (c & 0x10) second_over = true;
        // IRQ 8 comes in through IRQ 2 of the first controller, so both need an EOI.
        out(0xA0, 0x20);
        out(0x20, 0x20);
        break;
      }
      default: spurious++;
    }
  }
  EXPECT_TRUE(second_over);
  // 1193182 Hz / 65536 is about 18.2 a second.
  EXPECT_EQ(irq0, 18u);
  EXPECT_EQ(irq8, 1024u);
  EXPECT_EQ(spurious, 0u);
  EXPECT_NEAR(double(pc_system.now_usec()), 1000244.0, 10.0) << "the clock's first update";
}

}  // namespace
