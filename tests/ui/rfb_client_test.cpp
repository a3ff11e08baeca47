// The RFB front-end seen by a real viewer: libvncclient (Debian's
// libvncserver-dev) on loopback.
#include <gtest/gtest.h>

#ifdef _WIN32

// Drives the RFB front-end through libvncclient, or reports a skip on Windows. The fixture starts
// the front-end on a second thread, connects the viewer, and from then on plays both sides on the
// test's thread by alternating the front-end's poll with the viewer's message handling. Results
// are read from the viewer's own frame buffer and size, the fake machine's keyboard, or the quit
// request that is thrown.
TEST(RfbClientTest, NeedsLibvncclient) {
  GTEST_SKIP() << "libvncclient is a Linux library; the Windows build has the byte-level tests";
}

#else

#include <string>
#include <vector>

#include "fakes.h"
#include "framework/startup.h"
#include "host/host.h"
#include "host/socket.h"
#include "host/thread.h"
#include "support/rfb_viewer.h"
#include "ui/header_pictures.h"
#include "ui/keys.h"
#include "ui/rfb.h"

namespace {

// A global, because the library's callback is a plain function; SetUp resets it for each test.
int updates_finished = 0;
void count_update(rfbClient*) { updates_finished++; }

class RfbClientTest : public testing::Test {
 protected:
  void SetUp() override {
    updates_finished = 0;
    // Initialisation gets its own thread so that this one can connect meanwhile, as soon as
    // get_port stops returning 0.
    host::thread sim([&] {
      char arg0[] = "tamvu", arg1[] = "timeout=10";
      char* argv[] = {arg0, arg1, nullptr};
      gui.init_display(2, argv, 16, 24);
    });
    while (gui.get_port() == 0) host::sleep_ms(5);
    client = new_rfb_viewer(gui.get_port());
    // Set before the handshake so that the very first update is counted.
    client->FinishedFrameBufferUpdate = count_update;
    connected = rfbInitClient(client, nullptr, nullptr);
    sim.join();
    set_all_log_actions(LOGLEV_PANIC, ACT_REPORT);
  }
  void TearDown() override {
    // A failed rfbInitClient has already freed the client. After a success the frame buffer is the
    // caller's to free, and that must come first, since the pointer lives in the client.
    if (connected) {
      free(client->frameBuffer);
      rfbClientCleanup(client);
    }
    gui.exit();
  }
  // Runs both sides until pred holds: the simulation thread's poll and the
  // viewer's message handling, taking turns.
  template <typename P>
  bool run_until(P pred) {
    // The wait is in microseconds, so 400 idle rounds of 5 ms give up after about two seconds.
    for (int i = 0; i < 400; i++) {
      gui.poll_events();
      if (WaitForMessage(client, 5000) > 0 && !HandleRFBServerMessage(client)) return false;
      if (pred()) return true;
    }
    return false;
  }
  uint8_t pixel(unsigned x, unsigned y) const {
    return client->frameBuffer[size_t(y) * unsigned(client->width) + x];
  }

  fake_machine machine;
  qz_rfb_gui_c gui;
  rfbClient* client = nullptr;
  bool connected = false;
};

TEST_F(RfbClientTest, ViewerGetsTheHeaderBarAndTheStatusLine) {
  ASSERT_TRUE(connected);
  EXPECT_EQ(client->width, 720);
  EXPECT_EQ(client->height, 530);
  EXPECT_STREQ(client->desktopName, "Tamvu-RFB");
  // Full green is 7 in three bits, and 7 << 3 gives the 0x38 expected in the pixel below.
  gui.set_palette_entry(0x12, 0x00, 0xFF, 0x00);  // the active item's green
  gui.add_status_item("NUM");
  gui.set_status_item(0, 1, 0);
  gui.show_speed(12345678);
  ASSERT_TRUE(run_until([] { return updates_finished > 0; }));
  ASSERT_TRUE(run_until([&] { return pixel(200, 530 - 16) == 0x38; })) << "the NUM item lit green";

  const uint8_t* power = header_picture(PIC_POWER);
  const uint8_t* floppy = header_picture(PIC_FLOPPY_A_EJECTED);
  // The header bar can come in an update of its own after the status line.
  auto header_drawn = [&] {
    for (unsigned y = 0; y < 32; y++)
      for (unsigned x = 0; x < 32; x++)
        if (pixel(688 + x, y) != ((power[y * 4 + x / 8] >> (x % 8)) & 1 ? 0x00 : 0xFF) ||
            pixel(x, y) != ((floppy[y * 4 + x / 8] >> (x % 8)) & 1 ? 0x00 : 0xFF))
          return false;
    return true;
  };
  ASSERT_TRUE(header_drawn() || run_until(header_drawn)) << "the power and floppy pictures";
  // The speed text: black letters on white in slot 0.
  unsigned dark = 0;
  // Rows 517 to 524 and columns 4 to 167 lie inside slot 0, clear of the separator at 170.
  for (unsigned y = 530 - 13; y < 530 - 5; y++)
    for (unsigned x = 4; x < 168; x++) dark += pixel(x, y) == 0;
  EXPECT_GT(dark, 40u);
  EXPECT_EQ(pixel(170, 530 - 10), 0x00) << "a separator";
}

TEST_F(RfbClientTest, KeysReachTheKeyboardAsKeyCodes) {
  ASSERT_TRUE(connected);
  for (uint32_t keysym : {XK_h, XK_i, XK_Return}) {
    SendKeyEvent(client, keysym, TRUE);
    SendKeyEvent(client, keysym, FALSE);
  }
  const std::vector<uint32_t> expected = {QZ_KEY_H, QZ_KEY_H | KEY_RELEASE_BIT,
                                          QZ_KEY_I, QZ_KEY_I | KEY_RELEASE_BIT,
                                          QZ_KEY_ENTER, QZ_KEY_ENTER | KEY_RELEASE_BIT};
  // Waits for at least six codes; the exact comparison afterwards also catches surplus ones.
  ASSERT_TRUE(run_until([&] { return machine.keyboard.keys.size() >= expected.size(); }));
  EXPECT_EQ(machine.keyboard.keys, expected);
}

TEST_F(RfbClientTest, DesktopSizeFollowsTheGuestMode) {
  ASSERT_TRUE(connected);
  ASSERT_TRUE(run_until([] { return updates_finished > 0; }));
  // The bars add 50 rows to the guest's height: 480 became 530, and 600 becomes 650.
  gui.dimension_update(800, 600, 0, 0, 8);
  ASSERT_TRUE(run_until([&] { return client->width == 800; }));
  EXPECT_EQ(client->height, 650);
}

TEST_F(RfbClientTest, ClickOnThePowerButtonEndsTheRunWithExitCode1) {
  ASSERT_TRUE(connected);
  // The first pointer event just sets the position, so the click needs one before it.
  SendPointerEvent(client, 100, 100, 0);
  SendPointerEvent(client, 710, 20, 1);
  qz_quit_point_t point;
  sim_interface->set_quit_point(&point);
  int code = -1;
  testing::internal::CaptureStderr();
  try {
    // The predicate never holds, so the intended way out is the quit exception; otherwise code
    // stays -1 and the check fails.
    run_until([] { return false; });
  } catch (const qz_quit_request& q) {
    code = q.exit_code;
  }
  std::string err = testing::internal::GetCapturedStderr();
  // The quit point is a local variable and must be unhooked before it goes out of scope.
  sim_interface->set_quit_point(nullptr);
  user_quit = 0;
  EXPECT_EQ(code, 1);
  EXPECT_NE(err.find("Tamvu is exiting because you pressed the power button."), std::string::npos)
      << err;
}

}  // namespace

#endif
