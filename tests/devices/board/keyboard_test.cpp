// The keyboard controller and keyboard: the scancode sets and the set-2 to
// set-1 translation, the controller and keyboard command tables, the output
// buffer and its queue, timer pacing and paste; and the PS/2 mouse packets
// and modes.
#include "devices/board/keyboard.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "chipset.h"
#include "devices/board/scancodes.h"
#include "framework/devices.h"
#include "framework/pc_system.h"
#include "framework/siminterface.h"
#include "support/test_env.h"
#include "ui/keymap.h"
#include "ui/keys.h"

namespace {

// Drives the keyboard controller as a guest does, through ports 0x60 and 0x64, and as the host
// does, through key, paste and mouse motion calls, then compares the bytes, status bits and
// interrupt line that result. Keyboard and mouse output moves forward on the controller's timer,
// so the helpers mix status polls with steps of emulated time. A test calls start() to build the
// device; tables that need a fresh one for each row also call stop(). The interrupt controller and
// CMOS are fakes lent to the device hub.
constexpr uint32_t IPS = 1000000;  // one tick per microsecond
constexpr uint64_t TICK = 250;     // the controller's timer period

using bytes = std::vector<uint8_t>;

// Owns the device and both fakes; the hub merely points at the fakes. That is why the hub's
// pointers go back to its own stubs before exit_devices() runs, and why kbd is released
// separately.
class keyboard_test : public testing::Test {
 protected:
  void SetUp() override {
    reset_option_tree_for_test();
    device_hub.exit_devices();
    pc_system.start(IPS);
    // Remembered so that timers registered by a device can be dropped again, also between the rows
    // of one test.
    saved_timer_count = pc_system.get_timer_count();
    // Set after exit_devices(), which must not find the fakes in the hub.
    device_hub.dev_pic = &pic;
    device_hub.dev_cmos = &cmos;
    keymap_table.clear();
  }
  void TearDown() override {
    kbd.reset();
    device_hub.dev_pic = &device_hub.pic_stub;
    device_hub.dev_cmos = &device_hub.cmos_stub;
    device_hub.exit_devices();
    pc_system.set_timer_count(saved_timer_count);
    keymap_table.clear();
  }
  void start(const char* mouse_type = "ps2") {
    // The mouse type is chosen before the device is built, so a test that wants another type
    // passes it here rather than changing it later.
    ASSERT_TRUE(
        sim_interface->lookup_param_enum("keyboard_mouse.mouse.type")->set_by_name(mouse_type));
    kbd = std::make_unique<qz_keyb_c>();
    kbd->init();
  }
  // Deletes the device with its claims and timers, as at the end of a run.
  void stop() {
    kbd.reset();
    // The fakes are not the hub's to delete.
    device_hub.dev_pic = &device_hub.pic_stub;
    device_hub.dev_cmos = &device_hub.cmos_stub;
    device_hub.exit_devices();
    // The fakes go back in so that the next start() in the same test finds them.
    device_hub.dev_pic = &pic;
    device_hub.dev_cmos = &cmos;
    pc_system.set_timer_count(saved_timer_count);
  }
  static void command(uint8_t c) { device_hub.outp(0x64, c, 1); }
  static void data(uint8_t d) { device_hub.outp(0x60, d, 1); }
  static uint8_t status() { return uint8_t(device_hub.inp(0x64, 1)); }
  static uint8_t read_data() { return uint8_t(device_hub.inp(0x60, 1)); }
  static void ticks(unsigned n) { pc_system.tickn(n * TICK); }
  // Every byte that arrives within some timer ticks, in order.
  static bytes drain(unsigned limit = 200) {
    bytes got;
    // A pass either reads one byte or lets one timer period go by, so limit counts both: 200
    // passes that yield 4 bytes cover 196 periods. An empty buffer does not end the loop, because
    // later bytes may still need ticks to arrive.
    for (unsigned i = 0; i < limit; i++) {
      if (status() & 0x01)
        got.push_back(read_data());
      else
        ticks(1);
    }
    return got;
  }
  // The same, with the source of each byte: true for the auxiliary device.
  static std::vector<std::pair<uint8_t, bool>> drain_sources(unsigned limit = 200) {
    std::vector<std::pair<uint8_t, bool>> got;
    for (unsigned i = 0; i < limit; i++) {
      // Status is read once, before the data, since bit 0x20 describes the byte now in the buffer
      // and reading port 0x60 changes the status.
      uint8_t st = status();
      if (st & 0x01)
        got.push_back({read_data(), (st & 0x20) != 0});
      else
        ticks(1);
    }
    return got;
  }
  void key(unsigned code, bool release = false) {
    kbd->gen_scancode(code | (release ? KEY_RELEASE_BIT : 0));
  }
  void mouse_cmd(uint8_t c) {
    // 0xD4 sends just the next data byte to the mouse, so a command's parameter, such as a sample
    // rate, needs its own mouse_cmd().
    command(0xD4);
    data(c);
  }

  fake_pic_c pic;
  fake_cmos_c cmos;
  std::unique_ptr<qz_keyb_c> kbd;
  unsigned saved_timer_count = 0;
};

// Compares the tables alone; no device is started.
TEST_F(keyboard_test, translated_set_2_agrees_with_set_1_for_every_key) {
  for (unsigned code = 0; code < QZ_KEY_NBKEYS; code++) {
    SCOPED_TRACE(key_name_table[code]);
    const scancode_entry_t& set1 = scancode_table(code, 0);
    const scancode_entry_t& set2 = scancode_table(code, 1);
    // Without this, a key with empty entries in both sets would pass the comparisons below.
    EXPECT_FALSE(set1.make.empty());
    // What the controller's translation makes of the set-2 bytes.
    auto translate = [](const std::string& in) {
      std::string out;
      uint8_t release = 0;
      for (char c : in) {
        // The prefix 0xF0 yields no byte of its own but sets bit 7 of the next one: F0 1C becomes
        // 1E | 80 = 9E. The cast matters because a plain char may be signed and would then not
        // equal 0xF0.
        if (uint8_t(c) == 0xF0) {
          release = 0x80;
          continue;
        }
        out += char(set2_to_set1_table[uint8_t(c)] | release);
        release = 0;
      }
      return out;
    };
    EXPECT_EQ(translate(set2.make), set1.make);
    EXPECT_EQ(translate(set2.brk), set1.brk);
  }
}

TEST_F(keyboard_test, keys_reach_the_guest_in_the_current_set) {
  start();
  EXPECT_EQ(cmos.ram[0x14] & 0x04, 0x04) << "the keyboard is listed in the CMOS";
  // No byte waits and the system flag 0x04 is still clear; the self test sets it later.
  EXPECT_EQ(status(), 0x18);
  struct key_case {
    uint8_t set;  // 1-3
    bool translate;
    unsigned key;
    bytes press, release;
  };
  // With set 1 and translation on, the make byte 0x1E of A passes through the table again and
  // becomes 0x03, while the break byte 0x9E comes out unchanged. Pause sends nothing on release,
  // and the power key has no set 3 code.
  const key_case cases[] = {
      {2, true, QZ_KEY_A, {0x1E}, {0x9E}},
      {2, false, QZ_KEY_A, {0x1C}, {0xF0, 0x1C}},
      {1, true, QZ_KEY_A, {0x03}, {0x9E}},  // set 1 still passes the table
      {1, false, QZ_KEY_PAUSE, {0xE1, 0x1D, 0x45, 0xE1, 0x9D, 0xC5}, {}},
      {1, false, QZ_KEY_PRINT, {0xE0, 0x2A, 0xE0, 0x37}, {0xE0, 0xB7, 0xE0, 0xAA}},
      {2, false, QZ_KEY_PRINT, {0xE0, 0x12, 0xE0, 0x7C}, {0xE0, 0xF0, 0x7C, 0xE0, 0xF0, 0x12}},
      {2, true, QZ_KEY_PRINT, {0xE0, 0x2A, 0xE0, 0x37}, {0xE0, 0xB7, 0xE0, 0xAA}},
      {2, false, QZ_KEY_RIGHT, {0xE0, 0x74}, {0xE0, 0xF0, 0x74}},
      {3, false, QZ_KEY_CTRL_R, {0x58}, {0xF0, 0x58}},
      {3, false, QZ_KEY_POWER_POWER, {}, {}},
  };
  for (const key_case& c : cases) {
    SCOPED_TRACE(std::string(key_name_table[c.key]) + " set " + std::to_string(c.set) +
                 (c.translate ? " translated" : ""));
    // Command byte 0x41 is translation (0x40) plus the keyboard interrupt (0x01); 0x01 leaves
    // translation off. The two bytes that pick the set go to the keyboard, which acknowledges
    // both, and the replies are drained so they don't mix with the key's bytes.
    command(0x60);
    data(c.translate ? 0x41 : 0x01);
    data(0xF0);
    data(c.set);
    EXPECT_EQ(drain(), bytes({0xFA, 0xFA}));
    key(c.key);
    EXPECT_EQ(drain(), c.press);
    key(c.key, true);
    EXPECT_EQ(drain(), c.release);
  }
}

TEST_F(keyboard_test, controller_commands) {
  // C: a byte for port 0x64, D: one for port 0x60.
  struct write_t {
    char port;
    uint8_t value;
  };
  struct command_case {
    const char* what;
    std::vector<write_t> writes;
    bytes answer;
  };
  // The initial command byte 0x63 is translation 0x40, mouse off 0x20 and both interrupt enables
  // 0x03. Keyboard off adds 0x10, giving 0x73, and mouse on removes 0x20, giving 0x43. In the
  // output port, bit 1 is the A20 gate, hence 0x01 against 0x03.
  const command_case cases[] = {
      {"read command byte", {{'C', 0x20}}, {0x63}},
      {"write command byte", {{'C', 0x60}, {'D', 0x21}, {'C', 0x20}}, {0x21}},
      {"self test", {{'C', 0xAA}}, {0x55}},
      {"keyboard interface test", {{'C', 0xAB}}, {0x00}},
      {"mouse interface test", {{'C', 0xA9}}, {0x00}},
      {"read input port", {{'C', 0xC0}}, {0x80}},
      {"read mode", {{'C', 0xCA}}, {0x01}},
      {"A20 off, read output port", {{'C', 0xDD}, {'C', 0xD0}}, {0x01}},
      {"A20 on, read output port", {{'C', 0xDF}, {'C', 0xD0}}, {0x03}},
      {"write output port", {{'C', 0xD1}, {'D', 0x01}, {'C', 0xD0}}, {0x01}},
      {"keyboard byte", {{'C', 0xD2}, {'D', 0x5A}}, {0x5A}},
      {"ignored parameter", {{'C', 0xCB}, {'D', 0x77}}, {}},
      {"keyboard off", {{'C', 0xAD}, {'C', 0x20}}, {0x73}},
      {"mouse on", {{'C', 0xA8}, {'C', 0x20}}, {0x43}},
  };
  for (const command_case& c : cases) {
    SCOPED_TRACE(c.what);
    start();
    // Picks one of the two static helpers by port letter, then calls it with the value.
    for (const write_t& w : c.writes) (w.port == 'C' ? command : data)(w.value);
    EXPECT_EQ(drain(), c.answer);
    stop();
  }
  start();
  command(0xAA);
  drain();
  EXPECT_EQ(status() & 0x04, 0x04) << "the self test sets the system flag";
  command(0xD3);
  data(0x42);
  // No tick has passed since the write: a byte from 0xD3 enters an empty output buffer at once.
  // 0x21 is buffer full plus the mouse bit.
  EXPECT_EQ(status() & 0x21, 0x21) << "a byte as from the mouse";
  EXPECT_EQ(read_data(), 0x42);
  // Some rows switched the A20 gate off, and pc_system outlives this test.
  pc_system.set_a20(true);
}

TEST_F(keyboard_test, keyboard_commands) {
  struct command_case {
    const char* what;
    bytes writes;
    bytes answer;
  };
  // The second identity byte 0x41 is the translated form of the usual 0x83, as translation is on
  // after start(). A bad set number is answered with 0xFF and leaves set 2 in force.
  const command_case cases[] = {
      {"reset", {0xFF}, {0xFA, 0xAA}},
      {"identify", {0xF2}, {0xFA, 0xAB, 0x41}},
      {"get set", {0xF0, 0x00}, {0xFA, 0xFA, 0x02}},
      {"set 3, get set", {0xF0, 0x03, 0xF0, 0x00}, {0xFA, 0xFA, 0xFA, 0xFA, 0x03}},
      {"bad set", {0xF0, 0x05, 0xF0, 0x00}, {0xFA, 0xFF, 0xFA, 0xFA, 0x02}},
      {"echo", {0xEE}, {0xEE}},
      {"LEDs", {0xED, 0x07}, {0xFA, 0xFA}},
      {"typematic", {0xF3, 0x7F}, {0xFA, 0xFA}},
      {"enable, disable", {0xF4, 0xF5}, {0xFA, 0xFA}},
      {"unknown", {0x77}, {0xFE}},
  };
  for (const command_case& c : cases) {
    SCOPED_TRACE(c.what);
    start();
    bytes got;
    for (uint8_t w : c.writes) {
      data(w);
      // Collecting after each write keeps one byte's reply ahead of the next command.
      bytes part = drain(20);
      got.insert(got.end(), part.begin(), part.end());
    }
    EXPECT_EQ(got, c.answer);
    stop();
  }
  start();
  data(0xF3);
  data(0x7F);
  // 0x7F splits into delay 3 in bits 5-6 and rate 0x1F in bits 0-4.
  EXPECT_EQ(kbd->kbd_internal_buffer.delay, 3);
  EXPECT_EQ(kbd->kbd_internal_buffer.repeat_rate, 0x1F);
  data(0xED);
  data(0x05);
  EXPECT_EQ(kbd->kbd_internal_buffer.led_status, 0x05);
  drain();
  // Disabled scanning drops keys; a keyboard command re-enables the clock.
  data(0xF5);
  drain();
  key(QZ_KEY_A);
  EXPECT_EQ(drain(), bytes());
  data(0xF4);
  drain();
  command(0xAD);
  key(QZ_KEY_A);
  EXPECT_EQ(drain(), bytes()) << "the keyboard clock is off";
  // This write turns the keyboard clock on again. The echo comes out alone, so the key pressed
  // while the clock was off was dropped rather than held.
  data(0xEE);
  EXPECT_EQ(drain(), bytes({0xEE}));
  key(QZ_KEY_A);
  EXPECT_EQ(drain(), bytes({0x1E}));
}

TEST_F(keyboard_test, output_buffer_interrupts_and_queue) {
  start();
  // The byte takes two timer ticks to be announced: the first moves it into the output buffer, the
  // second raises IRQ 1. Reading port 0x60 lowers the line and clears the full bit but leaves the
  // byte in place.
  key(QZ_KEY_A);
  EXPECT_EQ(status() & 0x01, 0) << "nothing before the timer ticks";
  ticks(1);
  EXPECT_EQ(status() & 0x01, 1);
  EXPECT_EQ(pic.raises[1], 0u) << "the interrupt goes out on the next tick";
  ticks(1);
  EXPECT_EQ(pic.raises[1], 1u);
  EXPECT_TRUE(pic.line(1));
  EXPECT_EQ(read_data(), 0x1E);
  EXPECT_FALSE(pic.line(1));
  EXPECT_EQ(read_data(), 0x1E) << "a second read gives the byte again";
  EXPECT_EQ(status() & 0x01, 0);

  // Bytes queued behind a full output buffer keep their own source.
  command(0xD2);
  data(0x11);
  command(0xD3);
  data(0x22);
  command(0xD2);
  data(0x33);
  command(0xD3);
  data(0x44);
  std::vector<std::pair<uint8_t, bool>> expected = {
      {0x11, false}, {0x22, true}, {0x33, false}, {0x44, true}};
  EXPECT_EQ(drain_sources(), expected);
  EXPECT_EQ(kbd->controller_Qsize, 0u);

  // A sixth byte for the queue is refused with a message.
  log_capture log;
  // Byte 1 takes the output buffer, 2 to 6 fill the five queue places, and 7 is refused, so the
  // drain below yields six bytes.
  for (uint8_t b = 1; b <= 7; b++) {
    command(0xD2);
    data(b);
  }
  EXPECT_NE(log.text().find("controller_Q full"), std::string::npos) << log.text();
  EXPECT_EQ(drain(), bytes({1, 2, 3, 4, 5, 6}));
}

TEST_F(keyboard_test, refused_controller_commands_say_why) {
  start();
  log_capture log;
  command(0xD2);
  data(0x01);
  command(0x20);  // with the buffer full: nothing, silently
  EXPECT_EQ(log.text(), "");
  command(0xD0);
  EXPECT_NE(log.text().find("kbd: OUTB set and command 0xd0 encountered"), std::string::npos);
  command(0xC1);
  EXPECT_NE(log.text().find("io write 0x64: command = c1h"), std::string::npos);
  // None of the refused commands left an answer behind the first byte.
  EXPECT_EQ(drain(), bytes({0x01}));
  data(0xFE);
  EXPECT_NE(log.text().find("got 0xFE (resend)"), std::string::npos);
}

TEST_F(keyboard_test, paste_types_through_the_keymap) {
  // An entry holds the key, a modifier or -1 for none, and the character it types. The '?' in the
  // text has no entry and is skipped.
  keymap_table = {{QZ_KEY_A, -1, 'a', 0}, {QZ_KEY_B, -1, 'b', 0}, {QZ_KEY_A, QZ_KEY_SHIFT_L, 'A', 0}};
  start();
  const char text[] = "a?bA";
  auto buffer = std::make_unique<uint8_t[]>(sizeof(text) - 1);
  // Copies the text without its terminating zero; paste_bytes() then takes over the buffer.
  std::memcpy(buffer.get(), text, sizeof(text) - 1);
  kbd->paste_bytes(std::move(buffer), sizeof(text) - 1);
  // The first run stops once 8 bytes wait; the rest comes at the paste pace
  // (every 1000 timer ticks).
  EXPECT_EQ(drain(100), bytes({0x1E, 0x9E, 0x30, 0xB0, 0x2A, 0x1E, 0x9E, 0xAA}));

  buffer = std::make_unique<uint8_t[]>(64);
  std::memset(buffer.get(), 'a', 64);
  kbd->paste_bytes(std::move(buffer), 64);
  // Eight reads leave 32 ticks, well short of the 1000 before the next run of the paste.
  EXPECT_EQ(drain(40).size(), 8u);
  key(QZ_KEY_B);  // a host key ends the paste
  // 3000 passes without a byte would span further runs, so the paste is over; the key that ended
  // it is swallowed too. The next press arrives as usual.
  EXPECT_EQ(drain(3000).size(), 0u);
  key(QZ_KEY_B);
  EXPECT_EQ(drain(), bytes({0x30}));
}

TEST_F(keyboard_test, mouse_packets_and_modes) {
  start("imps2");
  ASSERT_EQ(device_hub.mouse_hook.device, kbd.get());
  command(0xA8);
  mouse_cmd(0xFF);
  EXPECT_EQ(drain(), bytes({0xFA, 0xAA, 0x00}));
  mouse_cmd(0xF4);
  EXPECT_EQ(drain(), bytes({0xFA}));
  mouse_hook_t hook = device_hub.mouse_hook;
  struct motion_case {
    int dx, dy, dz;
    unsigned buttons;
    bytes packets;
  };
  // Motion is halved towards zero, except for steps of 1: 10 gives 5, -3 gives -1 (0xFF) and -1
  // stays -1. In the first byte 0x08 is constant, 0x10 and 0x20 are the x and y signs, and the low
  // bits are the buttons. 600 halves to 300, but the two packets add up to 254 + 1 = 255, so the
  // excess is lost.
  const motion_case cases[] = {
      {10, -3, 0, 0, {0x28, 0x05, 0xFF}},
      {0, 0, 0, 1, {0x09, 0x00, 0x00}},  // a button alone
      {0, 0, 0, 1, {}},                  // nothing changed
      {600, 0, 0, 0, {0x08, 0xFE, 0x00, 0x08, 0x01, 0x00}},  // the rest comes later
      {-1, 1, 0, 2, {0x1A, 0xFF, 0x01}},
  };
  for (const motion_case& c : cases) {
    SCOPED_TRACE(std::to_string(c.dx) + "," + std::to_string(c.dy));
    hook.motion(hook.device, c.dx, c.dy, c.dz, c.buttons);
    EXPECT_EQ(drain(), c.packets);
  }
  // The wheel: rates 200, 100, 80 switch to 4-byte packets.
  for (uint8_t rate : {200, 100, 80}) {
    mouse_cmd(0xF3);
    mouse_cmd(rate);
  }
  EXPECT_EQ(drain(), bytes({0xFA, 0xFA, 0xFA, 0xFA, 0xFA, 0xFA}));
  mouse_cmd(0xF2);
  EXPECT_EQ(drain(), bytes({0xFA, 0x03}));
  // Four becomes 2 after halving, and the wheel step is sent with its sign reversed, 1 as 0xFF.
  hook.motion(hook.device, 4, 0, 1, 0);
  EXPECT_EQ(drain(), bytes({0x08, 0x02, 0x00, 0xFF}));
  mouse_cmd(0xE9);
  // After the acknowledge come 0x20 for reporting enabled, resolution code 2 and the last rate
  // set, 80.
  EXPECT_EQ(drain(), bytes({0xFA, 0x20, 0x02, 80}));

  // Wrap mode echoes; 0xEC outside it gets no answer.
  mouse_cmd(0xEE);
  mouse_cmd(0x12);
  mouse_cmd(0xEC);
  mouse_cmd(0xEC);
  EXPECT_EQ(drain(), bytes({0xFA, 0x12, 0xFA}));
  // Remote mode ignores motion; a read gives the buttons only.
  mouse_cmd(0xF0);
  hook.motion(hook.device, 50, 50, 0, 0);
  mouse_cmd(0xEB);
  EXPECT_EQ(drain(), bytes({0xFA, 0xFA, 0x08, 0x00, 0x00, 0x00}));
  // The motion of 50 was discarded, not saved for a later packet.
  EXPECT_EQ(kbd->mouse.delayed_dx, 0);
}

TEST_F(keyboard_test, mouse_of_another_type_refuses_to_report) {
  struct type_case {
    const char* type;
    bytes reset, enable, identify;
  };
  const type_case cases[] = {
      {"ps2", {0xFA, 0xAA, 0x00}, {0xFA}, {0xFA, 0x00}},
      {"none", {0xFE}, {0xFE}, {0xFA, 0x00}},
  };
  for (const type_case& c : cases) {
    SCOPED_TRACE(c.type);
    start(c.type);
    command(0xA8);
    mouse_cmd(0xFF);
    EXPECT_EQ(drain(), c.reset);
    mouse_cmd(0xF4);
    uint8_t st = 0;
    // Stops at the first status that shows a waiting byte and keeps it: the time-out bit has to be
    // seen before drain() reads the answer.
    for (int i = 0; i < 4 && !(st & 0x01); i++) {
      ticks(1);
      st = status();
    }
    EXPECT_EQ((st & 0x40) != 0, c.enable[0] == 0xFE) << "the time-out bit";
    EXPECT_EQ(drain(), c.enable);
    // The same rate sequence that turns on the wheel for "imps2" must leave the id at 0 here.
    for (uint8_t rate : {200, 100, 80}) {
      mouse_cmd(0xF3);
      mouse_cmd(rate);
    }
    drain();
    mouse_cmd(0xF2);
    EXPECT_EQ(drain(), c.identify) << "no wheel on this type";
    stop();
  }
}

// The mouse-capture option reaches the hub and the mouse only once the
// machine runs; the mouse then sends the motion it still held back.
TEST_F(keyboard_test, mouse_capture_changes_reach_the_mouse_once_the_machine_runs) {
  start("ps2");
  command(0xA8);
  mouse_cmd(0xF4);
  drain();
  mouse_hook_t hook = device_hub.mouse_hook;
  // 10 is halved to 5 and forms the first packet; the following 4 leaves 2 held in delayed_dx.
  hook.motion(hook.device, 10, 0, 0, 0);
  hook.motion(hook.device, 4, 0, 0, 0);  // waits behind the first packet
  EXPECT_EQ(kbd->mouse.delayed_dx, 2);
  set_option("keyboard_mouse.mouse.enabled", true);
  EXPECT_FALSE(device_hub.mouse_enabled) << "before set-up only the option changes";
  EXPECT_EQ(kbd->mouse.delayed_dx, 2);
  sim_interface->set_init_done(1);
  // The hub's flag was already false, yet the change still reaches the mouse and pushes out the
  // held 2.
  set_option("keyboard_mouse.mouse.enabled", false);
  EXPECT_FALSE(device_hub.mouse_enabled);
  EXPECT_EQ(kbd->mouse.delayed_dx, 0);
  set_option("keyboard_mouse.mouse.enabled", true);
  // Returns the shared simulator interface to its state before set-up ended, as other tests
  // expect.
  sim_interface->set_init_done(0);
  EXPECT_TRUE(device_hub.mouse_enabled);
  EXPECT_EQ(drain(), bytes({0x08, 0x05, 0x00, 0x08, 0x02, 0x00}));
  // The hub outlives the test, so its flag is cleared by hand.
  device_hub.mouse_enabled = false;
}

}  // namespace
