// The game port: axis bits fall after a time set by the stick's position,
// the buttons read as cleared bits, and without a joystick the port reads
// all ones after a write.
#include "devices/board/gameport.h"

#include <gtest/gtest.h>

#include "framework/devices.h"
#include "framework/pc_system.h"
#include "support/test_env.h"

namespace {

constexpr uint32_t IPS = 1000000;  // one tick per microsecond

host::joystick_state fake_stick;
bool fake_present;

bool read_fake(host::joystick_state* state) {
  if (fake_present) *state = fake_stick;
  return fake_present;
}

class gameport_test : public testing::Test {
 protected:
  void SetUp() override {
    device_hub.exit_devices();
    pc_system.start(IPS);
  }
  void TearDown() override {
    game.reset();
    device_hub.exit_devices();
  }
  void start(bool present) {
    fake_present = present;
    game = std::make_unique<qz_gameport_c>(read_fake);
    game->init();
  }
  static uint8_t in() { return uint8_t(device_hub.inp(0x201, 1)); }
  static void out() { device_hub.outp(0x201, 0, 1); }

  std::unique_ptr<qz_gameport_c> game;
};

TEST_F(gameport_test, axis_bits_fall_after_the_stick_positions_time) {
  struct stick_case {
    uint32_t x, y, buttons;
    uint64_t x_usec, y_usec;  // when each bit falls
    uint8_t buttons_bits;
  };
  const stick_case cases[] = {
      {32767, 32767, 0, 571, 571, 0x30},
      {0, 65535, 1, 25, 1117, 0x20},
      {65535, 0, 3, 1117, 25, 0x00},
  };
  start(true);
  for (const stick_case& c : cases) {
    SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y));
    fake_stick = {c.x, c.y, c.buttons};
    out();
    uint64_t start_usec = pc_system.now_usec();
    uint64_t fell[2] = {0, 0};
    for (uint64_t t = 0; t < 1200 && !(fell[0] && fell[1]); t++) {
      uint8_t value = in();
      EXPECT_EQ(value & 0xFC, 0xCC | c.buttons_bits) << "joystick B idle, buttons";
      for (unsigned axis = 0; axis < 2; axis++)
        if (!fell[axis] && !(value & (1 << axis))) fell[axis] = pc_system.now_usec() - start_usec;
      pc_system.tickn(1);
    }
    EXPECT_EQ(fell[0], c.x_usec);
    EXPECT_EQ(fell[1], c.y_usec);
  }
}

TEST_F(gameport_test, without_a_joystick_the_port_reads_idle) {
  start(false);
  EXPECT_EQ(in(), 0xF0);
  out();
  pc_system.tickn(5000);
  EXPECT_EQ(in(), 0xFF);
}

}  // namespace
