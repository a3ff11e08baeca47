// The RFB front-end on loopback, spoken to byte by byte by a client of the
// test's own over the platform's sockets.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "fakes.h"
#include "framework/startup.h"
#include "host/host.h"
#include "host/socket.h"
#include "host/thread.h"
#include "ui/fonts.h"
#include "ui/header_pictures.h"
#include "ui/keys.h"
#include "ui/rfb.h"

namespace {

// Speaks the protocol with hand-built messages, so that framing, byte order and pixel values are
// checked exactly. The fixture runs the front-end's initialisation on a second thread while the
// raw client connects and shakes hands; afterwards the test's thread sends messages and calls
// poll_events to let their effects reach the fake machine. Because messages are handled in order,
// a key press sent last serves as a marker that the earlier ones have been dealt with. Multi-byte
// fields are big-endian, which the two readers here decode.
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }
unsigned be16(const uint8_t* p) { return unsigned(p[0]) << 8 | p[1]; }

// A viewer made of raw bytes.
class raw_client {
 public:
  ~raw_client() { close(); }
  bool connect(uint16_t port, const char* address = "127.0.0.1") {
    // Retries for about two seconds, as the server may not be listening yet. A socket that is
    // still open ends the loop at once, so close() has to come before a reconnect.
    for (int i = 0; i < 200 && s == host::NO_SOCKET; i++) {
      s = host::tcp_connect(address, port);
      if (s == host::NO_SOCKET) host::sleep_ms(10);
    }
    return s != host::NO_SOCKET;
  }
  void close() {
    host::close_socket(s);
    // Lets connect() start afresh, and keeps the destructor's second close from hitting a number
    // the system has since given to another socket.
    s = host::NO_SOCKET;
  }
  bool send(const std::vector<uint8_t>& bytes) { return host::send_all(s, bytes.data(), bytes.size()); }
  // n bytes, or fewer when the server closed or nothing came in time.
  std::vector<uint8_t> receive(size_t n, int timeout_ms = 5000) {
    std::vector<uint8_t> got;
    uint8_t buf[65536];
    // The timeout applies to each wait, not to the whole transfer, so a large frame may take
    // longer as long as bytes keep coming.
    while (got.size() < n && host::wait_readable(s, timeout_ms) == 1) {
      // Never asks for more than is missing, so the bytes of the next message stay in the socket.
      long r = host::receive_some(s, buf, std::min(sizeof(buf), n - got.size()));
      if (r <= 0) break;
      got.insert(got.end(), buf, buf + r);
    }
    return got;
  }
  // The three handshake steps; the ServerInit it answered.
  std::vector<uint8_t> handshake() {
    std::vector<uint8_t> version = receive(12);
    EXPECT_EQ(std::string(version.begin(), version.end()), "RFB 003.003\n");
    // The client claims 3.8, yet the server stays with the 3.3 form it offered: a single four-byte
    // security type instead of a list.
    send({'R', 'F', 'B', ' ', '0', '0', '3', '.', '0', '0', '8', '\n'});
    EXPECT_EQ(receive(4), (std::vector<uint8_t>{0, 0, 0, 1})) << "no authentication";
    send({1});
    // 24 fixed bytes and the nine letters of the desktop name.
    return receive(33);
  }
  void key(uint32_t keysym, bool down) {
    send({4, uint8_t(down), 0, 0, uint8_t(keysym >> 24), uint8_t(keysym >> 16), uint8_t(keysym >> 8),
          uint8_t(keysym)});
  }
  void pointer(uint8_t mask, unsigned x, unsigned y) {
    send({5, mask, uint8_t(x >> 8), uint8_t(x), uint8_t(y >> 8), uint8_t(y)});
  }
  // The rectangle is all zeros; a full request is nevertheless answered with the whole frame.
  void request(bool incremental) { send({3, uint8_t(incremental), 0, 0, 0, 0, 0, 0, 0, 0}); }
  void encodings(const std::vector<int32_t>& list) {
    // Type, padding and a two-byte count, then four bytes for each encoding: -223 goes out as FF
    // FF FF 21.
    std::vector<uint8_t> m{2, 0, uint8_t(list.size() >> 8), uint8_t(list.size())};
    for (int32_t e : list)
      for (int shift = 24; shift >= 0; shift -= 8) m.push_back(uint8_t(uint32_t(e) >> shift));
    send(m);
  }
  // One FramebufferUpdate with one rectangle: x, y, w, h, encoding, pixels.
  struct update {
    unsigned x = 0, y = 0, w = 0, h = 0;
    // Starts as neither raw (0) nor DesktopSize (-223), so an update that was not filled in cannot
    // pass for either.
    int32_t encoding = 1;
    std::vector<uint8_t> pixels;
  };
  bool read_update(update* u, int timeout_ms = 5000) {
    // Four bytes of message header and twelve of rectangle header. Coming up short, by timeout or
    // close, counts as no update.
    std::vector<uint8_t> head = receive(16, timeout_ms);
    if (head.size() < 16) return false;
    EXPECT_EQ(head[0], 0);
    EXPECT_EQ(be16(&head[2]), 1u);
    u->x = be16(&head[4]);
    u->y = be16(&head[6]);
    u->w = be16(&head[8]);
    u->h = be16(&head[10]);
    u->encoding = int32_t(be32(&head[12]));
    // Raw pixels are one byte each, so a 720 x 530 frame is 381600 bytes. Other encodings are
    // taken to have no data after the header, as is the case for DesktopSize.
    u->pixels = u->encoding == 0 ? receive(size_t(u->w) * u->h) : std::vector<uint8_t>{};
    return true;
  }
  bool closed_by_server() {
    // The end of the stream also makes a socket readable; the read that follows tells it from
    // data, and consumes one byte if there is some.
    if (host::wait_readable(s, 5000) != 1) return false;
    uint8_t c;
    return host::receive_some(s, &c, 1) <= 0;
  }
  host::socket_t s = host::NO_SOCKET;
};

struct mouse_motion {
  int dx, dy, dz;
  unsigned buttons;
};
// Global because the mouse hook is a plain function; SetUp empties it.
std::vector<mouse_motion> motions;
void record_motion(void*, int dx, int dy, int dz, unsigned buttons) {
  motions.push_back({dx, dy, dz, buttons});
}

class RfbTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(host::sockets_start());
    motions.clear();
  }
  void TearDown() override {
    client.close();  // the client closes first: the server's port stays free
    gui.exit();
    // The hook may point to this fixture's machine, which is about to be destroyed.
    device_hub.mouse_hook = {};
    device_hub.mouse_enabled = false;
    set_all_log_actions(LOGLEV_PANIC, ACT_REPORT);
    host::sockets_stop();
  }
  // Starts the front-end as the adapter does, with a client joining.
  std::vector<uint8_t> start(const char* options = "timeout=10", const char* address = "127.0.0.1") {
    host::thread sim([&] {
      char arg0[] = "tamvu";
      // A copy local to the thread, since argv needs writable strings that live as long as the
      // call.
      std::string opts = options;
      char* argv[] = {arg0, opts.data(), nullptr};
      gui.init_display(2, argv, 16, 24);
    });
    while (gui.get_port() == 0) host::sleep_ms(5);
    std::vector<uint8_t> init;
    // If the connection fails the result stays empty, so tests that check for 33 bytes fail there.
    if (client.connect(gui.get_port(), address)) init = client.handshake();
    sim.join();
    set_all_log_actions(LOGLEV_PANIC, ACT_REPORT);
    return init;
  }
  // Lets the simulation side run until pred holds (or a few seconds pass).
  template <typename P>
  bool poll_until(P pred) {
    // 500 rounds with 5 ms of sleep are about 2.5 seconds; the predicate is tested after each
    // poll.
    for (int i = 0; i < 500; i++) {
      gui.poll_events();
      if (pred()) return true;
      host::sleep_ms(5);
    }
    return false;
  }
  // A key press that follows the ones before it through the queue.
  void sync_key(uint32_t keysym) {
    client.key(keysym, true);
    uint32_t code = uint32_t(keysym_to_key(keysym));
    std::vector<uint32_t>& keys = machine.keyboard.keys;
    // Looks at the last code alone, so the key must differ from the one already at the end of the
    // list, or the wait is over before the new press arrives. The key is not released, and its
    // keysym must be one that maps to a key.
    ASSERT_TRUE(poll_until([&] { return !keys.empty() && keys.back() == code; })) << keysym;
  }

  fake_machine machine;
  qz_rfb_gui_c gui;
  raw_client client;
};

TEST_F(RfbTest, HandshakeBytes) {
  std::vector<uint8_t> init = start();
  // 0x02D0 is 720 and 0x0212 is 530. Then come 8 bits per pixel, depth 8, big-endian, true colour,
  // maxima 7, 7 and 3, shifts 0, 3 and 6, and three bytes of padding.
  const uint8_t format[20] = {0x02, 0xD0, 0x02, 0x12,  // 720 x 530
                              8, 8, 1, 1, 0, 7, 0, 7, 0, 3, 0, 3, 6, 0, 0, 0};
  ASSERT_EQ(init.size(), 33u);
  EXPECT_EQ(std::vector<uint8_t>(init.begin(), init.begin() + 20),
            std::vector<uint8_t>(format, format + 20));
  // The length of the name, which follows without a terminating null.
  EXPECT_EQ(std::vector<uint8_t>(init.begin() + 20, init.begin() + 24),
            (std::vector<uint8_t>{0, 0, 0, 9}));
  EXPECT_EQ(std::string(init.begin() + 24, init.end()), "Tamvu-RFB");
  EXPECT_STREQ(gui.get_prefix(), "[RFB  ]");
  EXPECT_EQ(gui.dialog_caps, 0u);
  EXPECT_FALSE(gui.frame_buffer) << "the front-end keeps its own frame";
}

// The server listens on the one loopback address unless told otherwise
// (all of 127.0.0.0/8 is loopback; no test listens on 127.0.0.4 or .5, while
// servers of tests running beside this one may hold 127.0.0.1).
TEST_F(RfbTest, ListensOnLoopbackByDefault) {
  ASSERT_EQ(start().size(), 33u);
  EXPECT_GE(gui.get_port(), qz_rfb_gui_c::FIRST_PORT);
  EXPECT_LE(gui.get_port(), qz_rfb_gui_c::LAST_PORT);
  EXPECT_EQ(host::tcp_connect("127.0.0.5", gui.get_port()), host::NO_SOCKET);
}

TEST_F(RfbTest, ListenOptionChoosesTheAddress) {
  ASSERT_EQ(start("listen=127.0.0.3", "127.0.0.3").size(), 33u);
  // A server bound to all addresses would answer here too.
  EXPECT_EQ(host::tcp_connect("127.0.0.4", gui.get_port()), host::NO_SOCKET);
}

TEST_F(RfbTest, MessagesOfEveryKindAreFramedAndKeysArrive) {
  start();
  std::vector<uint8_t> cut{6, 0, 0, 0, 0, 0, 0, 100};
  // Keeps the eight header bytes, whose last four announce a length of 100, and appends that many
  // letters.
  cut.resize(8 + 100, 'x');
  client.send(cut);
  client.send(std::vector<uint8_t>(20, 0));  // SetPixelFormat
  client.send({1, 0, 0, 0, 0, 2, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});  // 2 colours
  client.encodings({0, 1, 5});
  // Had the length of any message before this been misjudged, leftover bytes would be read as
  // messages and the single 'a' expected next would not come out.
  sync_key('a');
  EXPECT_EQ(machine.keyboard.keys, std::vector<uint32_t>{QZ_KEY_A});
  uint16_t w, h, bpp;
  gui.query_host_screen(&w, &h, &bpp);
  EXPECT_EQ(w, 720);
  // The frame's 530 rows less the 50 taken by the bars.
  EXPECT_EQ(h, 480);
  EXPECT_EQ(bpp, 8);
  client.encodings({0, -223});
  sync_key('b');
  gui.query_host_screen(&w, &h, &bpp);
  EXPECT_EQ(w, 1024) << "DesktopSize announced";
  EXPECT_EQ(h, 768);
}

struct KeyCase {
  uint32_t keysym;
  int key;  // -1: dropped
};

TEST_F(RfbTest, KeysymsBecomeKeyCodes) {
  start();
  const KeyCase cases[] = {
      {'a', QZ_KEY_A},          {'Z', QZ_KEY_Z},          {'!', QZ_KEY_1},
      {'@', QZ_KEY_2},          {'~', QZ_KEY_GRAVE},      {'"', QZ_KEY_SINGLE_QUOTE},
      {' ', QZ_KEY_SPACE},      {'|', QZ_KEY_BACKSLASH},  {0xFF0D, QZ_KEY_ENTER},
      {0xFE20, QZ_KEY_TAB},     {0xFFB7, QZ_KEY_KP_HOME}, {0xFF9D, QZ_KEY_KP_5},
      {0xFFAE, QZ_KEY_KP_DELETE}, {0xFFC9, QZ_KEY_F12},   {0xFFEA, QZ_KEY_ALT_R},
      {0xFFFF, QZ_KEY_DELETE},  {0x1234, -1},             {0xFFEB, -1},
      {0x7F, -1},               {0x00E9, -1},
  };
  for (const KeyCase& c : cases) {
    // Also removes the Escape of the previous case, which would otherwise satisfy sync_key at
    // once.
    machine.keyboard.keys.clear();
    client.key(c.keysym, true);
    client.key(c.keysym, false);
    sync_key(0xFF1B);  // Escape: everything before it has arrived
    std::vector<uint32_t> expected;
    // A dropped keysym must leave no trace, neither press nor release, so the Escape stands alone.
    if (c.key >= 0) expected = {uint32_t(c.key), uint32_t(c.key) | KEY_RELEASE_BIT};
    expected.push_back(QZ_KEY_ESC);
    EXPECT_EQ(machine.keyboard.keys, expected) << std::hex << c.keysym;
  }
}

TEST_F(RfbTest, CtrlAltTogglesCaptureWithoutSendingAlt) {
  set_option("keyboard_mouse.mouse.toggle", 2);
  set_option("keyboard_mouse.mouse.enabled", 0);
  start();
  client.key(0xFFE3, true);
  client.key(0xFFE9, true);
  sync_key('a');
  // Control has gone through before the combination is complete; the Alt that completes it is
  // swallowed and switches the option from 0 to 1.
  EXPECT_EQ(machine.keyboard.keys, (std::vector<uint32_t>{QZ_KEY_CTRL_L, QZ_KEY_A}));
  EXPECT_EQ(sim_interface->lookup_param_bool("keyboard_mouse.mouse.enabled")->get(), 1);
}

TEST_F(RfbTest, FullRequestsSendTheFrameIncrementalOnesNothing) {
  start();
  client.request(true);
  // Makes sure the incremental request has been handled before the silence is measured.
  sync_key('a');
  raw_client::update u;
  EXPECT_FALSE(client.read_update(&u, 100)) << "an incremental request alone sends nothing";
  client.request(false);
  // A wait of 0 ms merely asks whether bytes are there, so the simulation side keeps being polled
  // until the frame arrives.
  ASSERT_TRUE(poll_until([&] { return host::wait_readable(client.s, 0) == 1; }));
  ASSERT_TRUE(client.read_update(&u));
  EXPECT_EQ(u.encoding, 0);
  EXPECT_EQ(u.x, 0u);
  EXPECT_EQ(u.y, 0u);
  EXPECT_EQ(u.w, 720u);
  EXPECT_EQ(u.h, 530u);
  // Must stop the test on a mismatch, because the loops below index the pixels directly.
  ASSERT_EQ(u.pixels.size(), 720u * 530);
  // The power button's picture sits at the right end of the bar: set bits
  // black on white.
  const uint8_t* power = header_picture(PIC_POWER);
  for (unsigned y = 0; y < 32; y++)
    for (unsigned x = 0; x < 32; x++) {
      // The lowest bit is the leftmost pixel, four bytes to a row.
      uint8_t expected = (power[y * 4 + x / 8] >> (x % 8)) & 1 ? 0x00 : 0xFF;
      ASSERT_EQ(u.pixels[y * 720 + 688 + x], expected) << x << "," << y;
    }
  // The status line: white, with the separators black.
  EXPECT_EQ(u.pixels[(530 - 10) * 720 + 100], 0xFF);
  // Row 520 lies in the status line; column 170 is the separator, while column 100 is background.
  EXPECT_EQ(u.pixels[(530 - 10) * 720 + 170], 0x00);
}

TEST_F(RfbTest, GarbageOrAnEarlyCloseDropsTheClientAndTheServerGoesOn) {
  start();
  client.send({7});
  EXPECT_TRUE(client.closed_by_server()) << "an unknown message ends the connection";
  // Our side has to let go of the dead socket too, or connect() would take it for a live one.
  client.close();

  ASSERT_TRUE(client.connect(gui.get_port()));
  EXPECT_EQ(client.handshake().size(), 33u);
  // A huge cut text, then the end of the stream in the middle of it.
  client.send({6, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF});
  // Far less than the announced length of 0xFFFFFFFF, so the close finds the server still in the
  // middle of the text.
  client.send(std::vector<uint8_t>(100000, 'y'));
  client.close();

  ASSERT_TRUE(client.connect(gui.get_port()));
  EXPECT_EQ(client.handshake().size(), 33u) << "the next viewer is served";
  // A handshake alone would not show that the new viewer's messages reach the machine.
  sync_key('q');
}

TEST_F(RfbTest, ClickOnTheRightmostButtonPowersOff) {
  start();
  qz_quit_point_t point;
  sim_interface->set_quit_point(&point);
  client.pointer(0, 10, 100);  // the first event only records the position
  client.pointer(4, 710, 20);  // the right button does nothing
  client.pointer(0, 710, 20);
  // Polls through the events so far; had one of them powered off, the exception would leave the
  // test here, outside the try block.
  sync_key('a');
  client.pointer(1, 710, 20);
  int code = -1;
  testing::internal::CaptureStderr();
  try {
    // Runs until the quit request is thrown; if none comes, code remains -1 after the last round.
    poll_until([] { return false; });
  } catch (const qz_quit_request& q) {
    code = q.exit_code;
  }
  std::string err = testing::internal::GetCapturedStderr();
  sim_interface->set_quit_point(nullptr);
  user_quit = 0;
  EXPECT_EQ(code, 1);
  EXPECT_NE(err.find("Tamvu is exiting because you pressed the power button."), std::string::npos);
}

TEST_F(RfbTest, MotionBelowTheBarReachesTheMouse) {
  start();
  device_hub.mouse_hook = {&machine, record_motion, nullptr};
  device_hub.mouse_enabled = true;
  client.pointer(0, 100, 100);
  client.pointer(1, 110, 90);
  client.pointer(4, 105, 95);
  // Clamped to 719, 529, the last pixel of the frame, so the motion is 614 to the right and 434
  // down.
  client.pointer(0, 9999, 9999);  // kept inside the frame
  sync_key('a');
  // Four events make three motions, since the first has no earlier position to be compared with.
  ASSERT_EQ(motions.size(), 3u);
  EXPECT_EQ(motions[0].dx, 10);
  EXPECT_EQ(motions[0].dy, 10) << "up is positive";
  EXPECT_EQ(motions[0].buttons, 1u);
  EXPECT_EQ(motions[1].buttons, 2u) << "the client's right button is bit 1";
  EXPECT_EQ(motions[2].dx, 719 - 105);
  EXPECT_EQ(motions[2].dy, 95 - 529);
}

TEST_F(RfbTest, ModeChangesWithAndWithoutDesktopSize) {
  start();
  // This client has not announced DesktopSize, so the frame keeps its 720 x 530.
  gui.dimension_update(800, 600, 0, 0, 8);
  EXPECT_EQ(gui.frame_width(), 720u) << "the viewer cannot resize";
  EXPECT_EQ(gui.frame_height(), 530u);
  unsigned w, h;
  // The last full tile: 704 + 16 is 720 and 464 + 16 is 480, the guest area's right and lower
  // edges.
  gui.locate_tile(704, 464, &w, &h);
  EXPECT_EQ(w, 16u);
  EXPECT_EQ(h, 16u);
  gui.locate_tile(720, 0, &w, &h);
  EXPECT_EQ(w, 0u) << "only what fits is drawn";

  client.encodings({-223});
  sync_key('a');
  raw_client::update u;
  // Empties the socket until nothing comes for 200 ms; an update still waiting there would be
  // taken for the DesktopSize message below.
  while (client.read_update(&u, 200)) {
  }
  gui.dimension_update(640, 400, 0, 0, 8);
  ASSERT_TRUE(client.read_update(&u));
  EXPECT_EQ(u.encoding, -223);
  EXPECT_EQ(u.w, 640u);
  EXPECT_EQ(u.h, 450u);
  EXPECT_EQ(gui.frame_height(), 450u);
  // A 40-column text screen is narrower than the status line: every write
  // stays inside the frame.
  gui.add_status_item("NUM");
  // 320 / 8 gives the 40 columns and 200 / 8 the 25 rows that size the text buffers.
  gui.dimension_update(320, 200, 8, 8, 8);
  EXPECT_EQ(gui.frame_width(), 320u);
  gui.set_status_item(-1, 1, 1);
  gui.show_speed(123456789);
  gui.draw_header_bar();
  // Two bytes a cell; old and new differ everywhere, so no cell counts as unchanged.
  std::vector<uint8_t> text(40 * 25 * 2, 0x41), old(40 * 25 * 2, 0);
  gui.draw_text_screen(old.data(), text.data(), 0, 0, text_mode_info_t{0, 14, 15, 80, 0xFFFF, 0, 0, false, false, 0});
  gui.poll_events();
}

TEST_F(RfbTest, PaletteTilesAndText) {
  start();
  EXPECT_EQ(gui.set_palette_entry(5, 255, 0, 0), 1);
  std::vector<uint8_t> tile(16 * 24, 5);
  gui.draw_tile(tile.data(), 16, 24);
  // Guest row 24 lies below the 32 rows of the header bar. Full red is 7 with a shift of 0.
  EXPECT_EQ(gui.frame_pixels()[(32 + 24) * 720 + 16], 0x07) << "red is r3g3b2 0x07";
  tile_format_t info;
  gui.describe_tile_format(&info);
  EXPECT_EQ(info.pitch, 720);
  EXPECT_EQ(info.is_indexed, 0);
  // Two bits of blue above three of red and three of green: 3 << 6.
  EXPECT_EQ(info.blue_mask, 0xC0u);
  unsigned w, h;
  uint8_t* p = gui.locate_tile(32, 48, &w, &h);
  EXPECT_EQ(p, gui.frame_pixels() + (32 + 48) * 720 + 32);

  // One cell 'H' in light grey on black, with the built-in font.
  gui.dimension_update(720, 400, 16, 9, 8);
  std::vector<uint8_t> text(80 * 25 * 2, 0), old(80 * 25 * 2, 0);
  // The one cell that differs from the old text, with attribute 0x07.
  text[0] = 'H';
  text[1] = 0x07;
  gui.draw_text_screen(old.data(), text.data(), 0xFFFF, 0xFFFF,
                       text_mode_info_t{0, 0x20, 0, 160, 0xFFFF, 0, 0, false, false, 0});
  const uint8_t* glyph = gui.glyph_table['H'];
  for (unsigned row = 0; row < 16; row++)
    for (unsigned col = 0; col < 9; col++) {
      // Font rows have their highest bit leftmost, the reverse of the header pictures. The glyph
      // is eight wide, so the ninth column stays background.
      bool on = col < 8 && (glyph[row] & (0x80 >> col));
      // Light grey is red 5, green 5 and blue 2: 5 + (5 << 3) + (2 << 6) = 0xAD.
      ASSERT_EQ(gui.frame_pixels()[(32 + row) * 720 + col], on ? 0xAD : 0x00) << row << "," << col;
    }
}

}  // namespace
