// The serial ports: UART registers, FIFO levels and interrupt causes, the
// character timing, loopback, the serial mouse and the host back-ends.
#include "devices/board/serial.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "chipset.h"
#include "framework/devices.h"
#include "framework/param.h"
#include "framework/pc_system.h"
#include "framework/siminterface.h"
#include "host/pipe.h"
#include "host/tcp.h"
#include "support/test_env.h"

namespace {

constexpr uint32_t IPS = 1000000;  // one tick per microsecond
constexpr uint16_t COM1 = 0x3F8;
// Offsets from the port's base address. Two offsets serve two registers each: at 0 a read gives
// RBR and a write goes to THR, at 2 a read gives IIR and a write goes to FCR. While bit 7 of LCR
// is set, offsets 0 and 1 reach the divisor latch instead.
enum : unsigned { RBR = 0, THR = 0, IER = 1, IIR = 2, FCR = 2, LCR = 3, MCR = 4, LSR = 5, MSR = 6 };

using bytes = std::vector<uint8_t>;

// A name for a pipe that no other test uses.
std::string pipe_name(const temp_dir& dir) {
#ifdef _WIN32
  (void)dir;
  // Windows pipe names live in one namespace for the whole machine, so a random number keeps
  // parallel runs apart.
  return "\\\\.\\pipe\\tamvu-test-" + std::to_string(std::random_device()());
#else
  // On other hosts the name is a path, and the test's own directory already makes it unique.
  return dir.file("com.sock");
#endif
}

// Waits, within reason, until the peer's end has taken count bytes.
std::string read_peer(host::byte_stream& peer, size_t count) {
  // The limit runs on host time, since the peer's end is outside the emulated machine. On a
  // time-out the short text is returned, so the caller's comparison fails and shows what did
  // arrive.
  std::string got;
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (got.size() < count && std::chrono::steady_clock::now() < give_up) {
    uint8_t byte;
    if (peer.receive(&byte) == host::STREAM_DONE)
      got += char(byte);
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return got;
}

// A failed ASSERT leaves only this helper, not the test that called it; the missing byte then
// shows up in the caller's next comparison.
void send_peer(host::byte_stream& peer, const std::string& text) {
  for (char c : text) ASSERT_EQ(peer.send(uint8_t(c)), host::STREAM_DONE);
}

// A loopback TCP port that is most likely free.
uint16_t some_tcp_port() { return uint16_t(20000 + std::random_device()() % 40000); }

// Fixture for one serial device on a board with a fake interrupt controller. A test sets its
// options, calls start(), acts as the guest through out() and in(), and moves emulated time with
// advance_usec(); characters and polls make progress only while that time moves.
class serial_test : public testing::Test {
 protected:
  void SetUp() override {
    reset_option_tree_for_test();
    device_hub.exit_devices();
    pc_system.start(IPS);
    // Taken before the device adds its timers, so that setting the count back later drops them.
    saved_timer_count = pc_system.get_timer_count();
    // Put in after exit_devices() and before start(), so the device under test raises its
    // interrupts here, where a test can read the line.
    device_hub.dev_pic = &pic;
  }
  void TearDown() override {
    serial.reset();
    // The fake is a member of the fixture, so it must be out of the hub before exit_devices()
    // runs.
    device_hub.dev_pic = &device_hub.pic_stub;
    device_hub.exit_devices();
    pc_system.set_timer_count(saved_timer_count);
  }

  // Options have to be set before this call. In the server modes init() does not return until a
  // client has connected.
  void start() {
    serial = std::make_unique<qz_serial_c>();
    serial->init();
  }
  // Deletes the device with its timers, as at the end of a run.
  void stop() {
    serial.reset();
    device_hub.dev_pic = &device_hub.pic_stub;  // the fake is not the hub's to delete
    device_hub.exit_devices();
    // The fake goes back in so that a test can call start() again after stop().
    device_hub.dev_pic = &pic;
    pc_system.set_timer_count(saved_timer_count);
  }
  // The meaning of dev depends on the mode: a file path, a pipe name or host:port. It must be
  // called before start().
  static void set_port(int n, const char* mode, const std::string& dev) {
    std::string base = "ports.serial." + std::to_string(n);
    set_option((base + ".enabled").c_str(), true);
    ASSERT_TRUE(sim_interface->lookup_param_enum((base + ".mode").c_str())->set_by_name(mode));
    set_option_text((base + ".dev").c_str(), dev.c_str());
  }
  // Goes through the hub's port dispatch as a guest instruction would, so the device's port
  // registration is tested too: LCR, for example, is port 0x3F8 + 3 = 0x3FB.
  static void out(unsigned reg, uint8_t value, uint16_t base = COM1) {
    device_hub.outp(uint16_t(base + reg), value, 1);
  }
  static uint8_t in(unsigned reg, uint16_t base = COM1) {
    return uint8_t(device_hub.inp(uint16_t(base + reg), 1));
  }
  static void advance_usec(uint64_t usec) { pc_system.tickn(usec); }
  // 8 data bits at the rate of the divisor; the receive poll starts.
  static void set_divisor(unsigned divisor, uint8_t line = 0x03) {
    // Bit 7 opens the divisor latch at offsets 0 and 1. The last write closes it again and sets
    // the word length, without which later accesses to RBR, THR and IER would hit the latch.
    // Divisor 0x180 goes out as 0x80, then 0x01, and gives 115200 / 384 = 300 baud.
    out(LCR, 0x80);
    out(0, uint8_t(divisor));
    out(1, uint8_t(divisor >> 8));
    out(LCR, line);
  }
  // The guest sends text as fast as the transmitter takes it.
  static void send(const std::string& text) {
    // Bit 5 of LSR says that the transmitter can take more. On return the last characters may
    // still be under way, so callers advance the time before they check the result.
    for (char c : text) {
      while (!(in(LSR) & 0x20)) advance_usec(10);
      out(THR, uint8_t(c));
    }
  }
  // The guest reads count bytes as they arrive.
  static std::string receive(size_t count, uint64_t limit_usec = 2000000) {
    std::string got;
    // Each pass counts 10 toward the limit, also one that reads a byte and lets no time pass, so
    // the default allows 200000 passes. A time-out returns the short text.
    for (uint64_t waited = 0; got.size() < count && waited < limit_usec; waited += 10) {
      if (in(LSR) & 0x01)
        got += char(in(RBR));
      else
        advance_usec(10);
    }
    return got;
  }

  fake_pic_c pic;
  std::unique_ptr<qz_serial_c> serial;
  unsigned saved_timer_count = 0;
};

TEST_F(serial_test, registers_after_start_and_the_divisor_latch) {
  start();
  struct reg_case {
    unsigned reg;
    uint8_t value;
  };
  // IIR 0x01 means no interrupt pending, LSR 0x60 both transmitter registers empty, and MSR 0x30
  // CTS and DSR up.
  for (const reg_case& c : {reg_case{IER, 0x00}, {IIR, 0x01}, {LCR, 0x00}, {MCR, 0x00},
                            {LSR, 0x60}, {MSR, 0x30}, {7, 0x00}})
    EXPECT_EQ(in(c.reg), c.value) << "register " << c.reg;
  out(LCR, 0x80);
  EXPECT_EQ(in(0), 0x01);
  EXPECT_EQ(in(1), 0x00);
  EXPECT_EQ(in(LCR), 0x80);

  struct rate_case {
    unsigned divisor;
    uint32_t baudrate;
  };
  // A divisor of 0 leaves the rate as it was.
  for (const rate_case& c : {rate_case{12, 9600}, {1, 115200}, {0, 115200}, {0x180, 300},
                             {0xFFFF, 1}, {3, 38400}}) {
    // The order of the cases matters: divisor 0 comes after 1 and must leave 115200 standing.
    // Rates are rounded down, so 115200 / 65535 gives 1.
    set_divisor(c.divisor);
    EXPECT_EQ(serial->s[0].baudrate, c.baudrate) << "divisor " << c.divisor;
  }
  out(LCR, 0x1B);
  EXPECT_EQ(in(LCR), 0x1B);
  out(7, 0x5A);
  EXPECT_EQ(in(7), 0x5A);
  out(IER, 0xFF);
  EXPECT_EQ(in(IER), 0x0F) << "only the four enable bits exist";
  out(IER, 0);
  out(FCR, 0x01);
  // With the FIFO on, the top two bits of IIR are set: 0xC0 plus 0x01 for nothing pending.
  EXPECT_EQ(in(IIR), 0xC1);
  out(FCR, 0x00);
  EXPECT_EQ(in(IIR), 0x01);
}

TEST_F(serial_test, transmitter_empty_interrupt_ends_with_one_identification_read) {
  start();
  out(IER, 0x02);
  EXPECT_FALSE(pic.line(4)) << "OUT2 gates the line";
  // The enable bit is taken away and set again after OUT2 is up, so the empty holding register
  // raises its interrupt afresh with the line open.
  out(IER, 0x00);
  out(MCR, 0x08);
  out(IER, 0x02);
  EXPECT_TRUE(pic.line(4));
  EXPECT_EQ(in(IIR), 0x02);
  EXPECT_FALSE(pic.line(4));
  EXPECT_EQ(in(IIR), 0x01);
  // The next interrupt comes when the holding register empties again.
  out(THR, 'a');
  EXPECT_TRUE(pic.line(4)) << "the byte moved straight on to the shift register";
  EXPECT_EQ(in(IIR), 0x02);
  out(THR, 'b');
  // Both transmitter bits are off: 'a' is in the shift register and 'b' in the holding register.
  EXPECT_EQ(in(LSR), 0x00);
  EXPECT_EQ(in(IIR), 0x01);
  advance_usec(70);
  EXPECT_EQ(in(IIR), 0x02) << "'b' went on to the shift register";
}

TEST_F(serial_test, output_file_gets_the_bytes_at_the_character_rate) {
  temp_dir dir;
  std::string path = dir.file("serial.out");  // "com1.*" names a device on Windows
  // Old contents show whether opening the port truncates the file or appends to it.
  write_file(path, "from an earlier run");
  set_port(1, "file", path);
  start();
  EXPECT_EQ(read_file(path), "") << "the file is made anew";
  set_divisor(12);  // 9600 baud, 833 microseconds a character
  // Turns the FIFO on and clears both directions. The twelve bytes then fit into its 16 places, so
  // the loop need not wait for the transmitter.
  out(FCR, 0x07);
  for (char c : std::string("hello world!")) out(THR, uint8_t(c));
  EXPECT_EQ(in(LSR) & 0x60, 0x00);
  // 4175 microseconds: five characters need about 4167 and the sixth is complete only near 5000.
  // The next step brings the total to 10006, just past the 10000 that twelve need.
  advance_usec(5 * 833 + 10);
  EXPECT_EQ(read_file(path), "hello");
  advance_usec(7 * 833);
  EXPECT_EQ(read_file(path), "hello world!");
  EXPECT_EQ(in(LSR), 0x60);

  // Without the FIFO a third byte finds both registers full and is lost.
  out(FCR, 0x00);
  out(THR, 'a');
  out(THR, 'b');
  out(THR, 'c');
  // Time enough for three characters, so a missing 'c' was dropped and is not merely late.
  advance_usec(3 * 833);
  EXPECT_EQ(read_file(path), "hello world!ab");

  // Five data bits: the bytes are cut to the word length.
  set_divisor(12, 0x00);
  // Five bits at 9600 baud take about 521 microseconds, so 600 are enough. 0xFF cut to five bits
  // is 0x1F.
  out(THR, 0xFF);
  advance_usec(600);
  EXPECT_EQ(read_file(path), "hello world!ab\x1F");
}

TEST_F(serial_test, receive_fifo_trigger_level_and_character_timeout) {
  start();
  set_divisor(1);               // 69 microseconds a character
  out(MCR, 0x18);               // loopback, OUT2
  out(FCR, 0xC7);               // FIFO on, trigger 14
  out(IER, 0x01);
  const std::string first = "thirteen byte";
  send(first);
  // Two character times let the last byte leave the transmitter's FIFO and then the shift
  // register, and so arrive in the receive FIFO.
  advance_usec(2 * 69);
  EXPECT_EQ(serial->s[0].rx_fifo_end, 13);
  EXPECT_EQ(in(IIR), 0xC1) << "below the trigger level";
  // Data ready stays off as well while the FIFO is below its trigger level, so receive() would
  // find nothing before the timeout.
  EXPECT_EQ(in(LSR) & 0x01, 0);
  // 1260 microseconds with no new character, long enough for the timeout to report the 13 waiting
  // bytes.
  advance_usec(18 * 70);
  EXPECT_EQ(in(IIR), 0xCC) << "character timeout";
  EXPECT_TRUE(pic.line(4));
  EXPECT_EQ(receive(13), first);
  EXPECT_EQ(in(IIR), 0xC1);
  EXPECT_FALSE(pic.line(4));

  send("fourteen bytes");
  advance_usec(2 * 69);
  EXPECT_EQ(in(IIR), 0xC4) << "trigger level reached";
  EXPECT_EQ(receive(14), "fourteen bytes");

  // Trigger 1: every byte at once.
  out(FCR, 0x01);
  send("x");
  advance_usec(2 * 69);
  EXPECT_EQ(in(IIR), 0xC4);
  EXPECT_EQ(in(RBR), 'x');
}

TEST_F(serial_test, overrun_and_held_back_conditions) {
  start();
  set_divisor(1);
  out(MCR, 0x18);
  send("x");
  advance_usec(140);
  EXPECT_EQ(in(IIR), 0x01) << "held back while the enable bit is off";
  out(IER, 0x01);
  EXPECT_EQ(in(IIR), 0x04);
  EXPECT_TRUE(pic.line(4));
  // Disabling hides the condition and drops the line but does not forget it: the byte is still
  // unread, and enabling again brings 0x04 back.
  out(IER, 0x00);
  EXPECT_EQ(in(IIR), 0x01);
  EXPECT_FALSE(pic.line(4));
  out(IER, 0x05);
  EXPECT_EQ(in(IIR), 0x04);
  // 'x' has not been read, so without a FIFO this byte overruns it.
  send("y");
  advance_usec(140);
  EXPECT_EQ(in(IIR), 0x06) << "overrun: line status first";
  // 0x60 for the empty transmitter, 0x02 for the overrun and 0x01 for data ready. The read clears
  // the overrun bit, which leaves received data as the next cause.
  EXPECT_EQ(in(LSR), 0x63);
  EXPECT_EQ(in(IIR), 0x04) << "reading the status ends it";
  EXPECT_EQ(in(RBR), 'y') << "the newer byte replaced the old one";
  EXPECT_EQ(in(IIR), 0x01);
}

TEST_F(serial_test, loopback_modem_lines_and_break) {
  start();
  out(IER, 0x08);
  struct line_case {
    uint8_t mcr;
    uint8_t msr;
    bool irq;
  };
  // MSR read twice: with the deltas, then without.
  const line_case cases[] = {
      {0x10, 0x03, false},  // CTS and DSR drop; OUT2 is off
      {0x1F, 0xFB, true},   // all four up
      {0x1A, 0x96, true},   // DSR drops, RI's trailing edge
      {0x00, 0x30, false},  // loopback off: the lines of a present modem
  };
  for (const line_case& c : cases) {
    out(MCR, c.mcr);
    EXPECT_EQ(pic.line(4), c.irq) << std::hex << int(c.mcr);
    if (c.irq) {
      EXPECT_EQ(in(IIR), 0x00) << "modem status";
    }
    EXPECT_EQ(in(MSR), c.msr) << std::hex << int(c.mcr);
    // The first read cleared the four change bits and with them the interrupt; the line states
    // stay.
    EXPECT_EQ(in(MSR), c.msr & 0xF0);
    EXPECT_FALSE(pic.line(4));
  }
  // A break in loopback receives a zero with break and framing error.
  out(MCR, 0x10);
  out(LCR, 0x43);
  // 0x60 for the empty transmitter, 0x10 for break, 0x08 for framing error and 0x01 for data
  // ready. Reading clears the two errors, but the zero byte waits until RBR is read.
  EXPECT_EQ(in(LSR), 0x79);
  EXPECT_EQ(in(LSR), 0x61);
  EXPECT_EQ(in(RBR), 0x00);
  EXPECT_EQ(in(LSR), 0x60);
}

TEST_F(serial_test, receive_poll_of_a_slow_rate_never_divides_by_zero) {
  start();
  const serial_port_t& p = serial->s[0];
  // The rates are 1, 3 and 7 baud. In whole numbers 1 / 5 and 3 / 5 are 0 characters a second,
  // which must not end up as a divisor.
  for (unsigned divisor : {0xFFFFu, 0x8000u, 0x4000u}) {
    set_divisor(divisor, 0x00);  // five data bits: under five characters a second
    for (bool fifo : {false, true}) {
      out(FCR, fifo);
      // Thirty seconds cover six of the longest characters, 5 seconds each at 1 baud, so the poll
      // has been armed again in the mode just set.
      advance_usec(30000000);
      ASSERT_TRUE(pc_system.timer_active(p.rx_timer_index));
      uint64_t period = pc_system.timer(p.rx_timer_index).period;
      uint64_t char_usec = 1000000ull * 5 / p.baudrate;
      // With the FIFO the poll runs once per character; without it the period is held to a tenth
      // of a second at these rates. Ticks compare directly with microseconds at this IPS.
      EXPECT_EQ(period, fifo ? char_usec : 100000u) << "divisor " << divisor;
    }
  }
}

TEST_F(serial_test, serial_mouse_identifies_itself_and_sends_packets) {
  struct mouse_case {
    const char* type;
    bytes identification;
    // Motion as the host reports it. In buttons, bit 0 is left, bit 1 right and bit 2 middle.
    int dx, dy, dz;
    unsigned buttons;
    bytes packet;
  };
  // Motion larger than 1 is halved. In the first row 10 becomes 5 and 4 becomes 2, sent as -2: its
  // top two bits go into the first byte, 0x40 + 0x20 (left) + 0x0C, and the low six are 0x3E. In
  // the second, -300 halves to -150 and is limited to -128, while -1 stays whole. The wheel's
  // fourth byte is 0x10 for the middle button plus -1 in four bits. The msys rows halve twice,
  // keep the sign of dy and send buttons inverted: 0x87 is none pressed.
  const mouse_case cases[] = {
      {"serial", {'M'}, 10, 4, 0, 1, {0x6C, 0x05, 0x3E}},
      {"serial", {'M'}, -300, -1, 0, 2, {0x52, 0x00, 0x01}},
      {"serial_wheel", {'M', 'Z', '@', 0, 0, 0}, 2, 0, 1, 4, {0x40, 0x01, 0x00, 0x1F}},
      {"serial_msys", {'M'}, 10, 4, 0, 0, {0x87, 0x02, 0x01, 0x00, 0x00}},
      {"serial_msys", {'M'}, 0, 0, 0, 5, {0x81, 0x00, 0x00, 0x00, 0x00}},
  };
  for (const mouse_case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + std::to_string(c.dx));
    ASSERT_TRUE(sim_interface->lookup_param_enum("keyboard_mouse.mouse.type")->set_by_name(c.type));
    set_port(1, "mouse", "");
    start();
    ASSERT_EQ(device_hub.mouse_hook.device, serial.get());
    set_divisor(96, 0x02);  // 1200 baud, 7 data bits
    // A copy of the hook, called as the host's input code would call it. It is valid only while
    // this case's device exists.
    mouse_hook_t hook = device_hub.mouse_hook;
    hook.motion(hook.device, c.dx, c.dy, c.dz, c.buttons);
    EXPECT_EQ(serial->mouse_internal_buffer.num_elements, 0u) << "no packets before DTR and RTS";
    // DTR goes up first and RTS after it; with both up the mouse sends its identification, and
    // only then does motion produce packets.
    out(MCR, 0x01);
    out(MCR, 0x03);
    std::string id = receive(c.identification.size());
    EXPECT_EQ(bytes(id.begin(), id.end()), c.identification);
    hook.motion(hook.device, c.dx, c.dy, c.dz, c.buttons);
    std::string packet = receive(c.packet.size());
    EXPECT_EQ(bytes(packet.begin(), packet.end()), c.packet);
    // The device is deleted alone first, to see that it takes itself out of the hub's hook; stop()
    // then clears up the rest.
    serial.reset();
    EXPECT_EQ(device_hub.mouse_hook.device, nullptr);
    stop();
  }
}

// The state list keeps the names, formats and field counts that state files
// use; a restored FIFO count is brought into range.
TEST_F(serial_test, saved_state_names_formats_and_restored_counts) {
  // The state root has to exist before the device can register its fields in it.
  sim_interface->init_state_root();
  start();
  serial->register_state();
  qz_list_c* root = sim_interface->get_state_root();
  auto list_size = [&](const char* path) {
    qz_param_c* p = sim_interface->lookup_param(path, root);
    // A missing path and a path that is not a list both give -1, which no expected size matches.
    return p && p->get_type() == PT_LIST ? static_cast<qz_list_c*>(p)->get_size() : -1;
  };
  EXPECT_EQ(list_size("serial"), 9);
  EXPECT_EQ(list_size("serial.3"), 28);
  EXPECT_EQ(list_size("serial.0.line_status"), 8);
  EXPECT_EQ(list_size("serial.mouse_internal_buffer.buffer"), 48);
  // The byte-wide fields carry a hexadecimal format and the numbers in the next loop none. Indexes
  // 15 and 47 are the last elements of their arrays.
  for (const char* path : {"serial.0.rx_fifo.15", "serial.3.tx_fifo.0", "serial.1.rxbuffer",
                           "serial.2.divisor_msb", "serial.mouse_internal_buffer.buffer.47"}) {
    qz_param_num_c* p = sim_interface->lookup_param_num(path, root);
    ASSERT_NE(p, nullptr) << path;
    EXPECT_STREQ(p->get_format(), "0x%02x") << path;
  }
  for (const char* path : {"serial.0.baudrate", "serial.mouse_delayed_dz", "serial.1.int_ident.int_ID"}) {
    qz_param_num_c* p = sim_interface->lookup_param_num(path, root);
    ASSERT_NE(p, nullptr) << path;
    EXPECT_EQ(p->get_format(), nullptr) << path;
  }
  EXPECT_NE(sim_interface->lookup_param_bool("serial.3.modem_status.dcd", root), nullptr);
  EXPECT_NE(sim_interface->lookup_param_bool("serial.0.line_cntl.dlab", root), nullptr);
  // A state file can hold any number here; 200 lies far outside the 16 places of the FIFO.
  sim_interface->lookup_param_num("serial.0.rx_fifo_end", root)->set(200);
  serial->after_restore();
  EXPECT_LE(serial->s[0].rx_fifo_end, 16u);
}

TEST_F(serial_test, refused_modes_say_why) {
  struct mode_case {
    const char* mode;
    const char* message;
  };
  for (const mode_case& c : {mode_case{"term", "serial terminal support not available"},
                             {"raw", "raw serial support not present"}}) {
    set_port(1, c.mode, "/dev/ttyS0");
    log_capture log;
    start();
    EXPECT_NE(log.text().find(c.message), std::string::npos) << log.text();
    // The port still works, without a back-end.
    out(THR, 'x');
    advance_usec(100);
    EXPECT_EQ(in(LSR), 0x60);
    stop();
  }
}

TEST_F(serial_test, pipe_server_waits_for_its_client_then_carries_bytes_both_ways) {
  temp_dir dir;
  std::string name = pipe_name(dir);
  set_port(1, "pipe-server", name);
  std::unique_ptr<host::pipe_stream> peer;
  // start() blocks until a client is there, so the client needs its own thread. It retries for
  // about 10 seconds because the pipe does not exist until the port serves it. The main thread
  // touches peer only after the join.
  std::thread client([&] {
    for (int tries = 0; !peer && tries < 2000; tries++) {
      peer = host::pipe_stream::connect(name.c_str());
      if (!peer) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  start();  // returns once the client is there
  client.join();
  ASSERT_TRUE(peer);
  set_divisor(1);
  out(FCR, 0x07);
  send("ping");
  advance_usec(5 * 69);
  EXPECT_EQ(read_peer(*peer, 4), "ping");
  send_peer(*peer, "pong");
  EXPECT_EQ(receive(4), "pong");

  // The peer goes away in the middle of the output: the port runs on and
  // says so once.
  log_capture log;
  send("lost ");
  peer.reset();
  // Written with the peer gone: the transmitter must go on emptying, or send() would wait without
  // end.
  send(std::string(64, 'x'));
  advance_usec(100 * 69);
  std::string text = log.text();
  size_t first = text.find("com1: the peer");
  EXPECT_NE(first, std::string::npos) << text;
  EXPECT_EQ(text.find("com1: the peer", first + 1), std::string::npos) << text;
  EXPECT_EQ(in(LSR), 0x60);
}

TEST_F(serial_test, pipe_client_connects_to_a_served_pipe) {
  temp_dir dir;
  std::string name = pipe_name(dir);
  set_port(1, "pipe-client", name);
  {
    log_capture log;
    start();
    EXPECT_NE(log.text().find("com1: nobody serves the pipe"), std::string::npos) << log.text();
    stop();
  }
  std::unique_ptr<host::pipe_stream> server;
  // serve() waits for its client, so it runs beside the loop that starts the port.
  std::thread serving([&] {
    host::pipe_stream::serve_step failed;
    server = host::pipe_stream::serve(name.c_str(), &failed);
  });
  for (int tries = 0; tries < 2000; tries++) {
    // A client port tries to connect once, in start(), so every attempt needs a new device. The
    // one that succeeds is kept for the rest of the test.
    start();
    if (serial->s[0].stream) break;
    stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  serving.join();
  ASSERT_TRUE(server);
  ASSERT_TRUE(serial->s[0].stream);
  set_divisor(1);
  send("hi");
  advance_usec(3 * 69);
  EXPECT_EQ(read_peer(*server, 2), "hi");
  send_peer(*server, "yo");
  EXPECT_EQ(receive(2), "yo");
}

// A peer that reads nothing holds up neither the guest nor the emulator;
// what it had no room for reaches it once it reads again.
TEST_F(serial_test, a_peer_that_stops_reading_gets_its_bytes_later) {
  temp_dir dir;
  std::string name = pipe_name(dir);
  set_port(1, "pipe-server", name);
  std::unique_ptr<host::pipe_stream> peer;
  std::thread client([&] {
    for (int tries = 0; !peer && tries < 2000; tries++) {
      peer = host::pipe_stream::connect(name.c_str());
      if (!peer) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  start();
  client.join();
  ASSERT_TRUE(peer);
  set_divisor(1);
  out(FCR, 0x07);
  // More than the host buffers of the stream hold.
#ifdef _WIN32
  constexpr size_t TEXT_SIZE = 10000;
#else
  constexpr size_t TEXT_SIZE = 100000;
#endif
  std::string text;
  // A fixed seed gives the same text in every run, and mixed letters make lost or swapped bytes
  // show in the comparison.
  std::mt19937 random(7);
  for (size_t i = 0; i < TEXT_SIZE; i++) text += char('a' + random() % 26);
  for (size_t i = 0; i < text.size(); i += 16) {
    while (!(in(LSR) & 0x20)) advance_usec(69);
    // Sixteen bytes fill the empty transmit FIFO exactly, so one look at LSR serves the whole
    // batch.
    for (size_t j = i; j < i + 16 && j < text.size(); j++) out(THR, uint8_t(text[j]));
  }
  advance_usec(20 * 69);
  // Makes sure the case was reached at all: the stream refused bytes and the port kept them.
  EXPECT_GT(serial->s[0].pending_output.size(), 0u) << "the host buffer never filled";
  std::string got;
  std::thread reader([&] { got = read_peer(*peer, text.size()); });
  // The receive poll hands the waiting bytes on.
  while (!serial->s[0].pending_output.empty()) {
    advance_usec(69 * 100);
    // Emulated time runs the poll, but the reader drains the stream in host time and needs a
    // chance to run.
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  reader.join();
  // Compared inside EXPECT_TRUE so that a failure prints two sizes instead of two very long texts.
  EXPECT_TRUE(got == text) << got.size() << " of " << text.size() << " bytes arrived";
}

TEST_F(serial_test, socket_server_waits_for_its_client_then_carries_bytes_both_ways) {
  uint16_t port = some_tcp_port();
  set_port(1, "socket-server", "127.0.0.1:" + std::to_string(port));
  std::unique_ptr<host::tcp_stream> peer;
  std::thread client([&] {
    host::tcp_stream::open_step failed;
    for (int tries = 0; !peer && tries < 2000; tries++) {
      peer = host::tcp_stream::connect("127.0.0.1", port, &failed);
      if (!peer) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  start();  // returns once the client is there
  client.join();
  ASSERT_TRUE(peer);
  set_divisor(1);
  out(FCR, 0x07);
  send("ping");
  advance_usec(5 * 69);
  EXPECT_EQ(read_peer(*peer, 4), "ping");
  send_peer(*peer, "pong");
  EXPECT_EQ(receive(4), "pong");

  // The peer closes in the middle of a transfer: the port runs on, output
  // is dropped, and the loss is logged once.
  log_capture log;
  send("lost ");
  peer.reset();
  // TCP can accept writes for a while after the peer has closed, until the peer's host answers
  // with a reset. Several rounds with host time in between let the port notice the loss.
  for (int i = 0; i < 20; i++) {
    send(std::string(64, 'x'));
    advance_usec(100 * 69);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::string text = log.text();
  size_t first = text.find("com1: the peer");
  EXPECT_NE(first, std::string::npos) << text;
  EXPECT_EQ(text.find("com1: the peer", first + 1), std::string::npos) << text;
  EXPECT_FALSE(serial->s[0].stream);
  EXPECT_EQ(in(LSR), 0x60);
}

TEST_F(serial_test, socket_client_connects_when_someone_listens) {
  uint16_t port = some_tcp_port();
  std::string dev = "localhost:" + std::to_string(port);
  set_port(1, "socket-client", dev);
  {
    log_capture log;
    start();
    EXPECT_NE(log.text().find("com1: nobody answers at " + dev), std::string::npos) << log.text();
    EXPECT_FALSE(serial->s[0].stream);
    stop();
  }
  std::unique_ptr<host::tcp_stream> server;
  std::thread serving([&] {
    host::tcp_stream::open_step failed;
    server = host::tcp_stream::serve("127.0.0.1", port, &failed);
  });
  for (int tries = 0; tries < 2000; tries++) {
    start();
    if (serial->s[0].stream) break;
    stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  serving.join();
  ASSERT_TRUE(server);
  ASSERT_TRUE(serial->s[0].stream);
  set_divisor(1);
  send("hi");
  advance_usec(3 * 69);
  EXPECT_EQ(read_peer(*server, 2), "hi");
  send_peer(*server, "yo");
  EXPECT_EQ(receive(2), "yo");
  server.reset();
  log_capture log;
  // The guest sends nothing here, so only the receive side can find out that the peer has gone.
  for (int i = 0; i < 100 && serial->s[0].stream; i++) {
    advance_usec(10 * 69);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_FALSE(serial->s[0].stream) << "the receive poll sees the end of the stream";
  EXPECT_NE(log.text().find("com1: the peer has closed"), std::string::npos) << log.text();
}

TEST_F(serial_test, socket_addresses_that_cannot_work_say_why) {
  struct address_case {
    const char* dev;
    const char* message;
  };
  // In turn: no port, an empty port, no host, a port above 65535, and a name under .invalid, a
  // domain reserved so that it does not resolve.
  const address_case cases[] = {
      {"127.0.0.1", "com1: inet address is wrong (127.0.0.1)"},
      {"127.0.0.1:", "com1: inet address is wrong (127.0.0.1:)"},
      {":4000", "com1: inet address is wrong (:4000)"},
      {"127.0.0.1:99999", "com1: inet address is wrong (127.0.0.1:99999)"},
      {"no-such-host.invalid:4000", "com1: gethostbyname failed (no-such-host.invalid)"},
  };
  for (const address_case& c : cases) {
    SCOPED_TRACE(c.dev);
    set_port(1, "socket-server", c.dev);
    log_capture log;
    // A usable address would make this call wait for a client; a refused one lets it return with
    // no stream.
    start();
    EXPECT_NE(log.text().find(c.message), std::string::npos) << log.text();
    EXPECT_FALSE(serial->s[0].stream);
    stop();
  }
}

}  // namespace
