// The window front-end's input path without a window: what the window
// thread queues and what the simulation thread then takes.
#include <gtest/gtest.h>

#include <vector>

#include "ui/keys.h"
#include "ui/win32_input.h"

namespace {

// Feeds scripted scan codes and mouse positions to a win32_input_c and compares what take() hands
// back. Each input test builds its own object, so held keys and the pointer position do not carry
// over. Tests that also check motion deltas or the capture request call take() directly instead of
// taken_words().
constexpr uint32_t R = KEY_RELEASE_BIT;

// Empties the queue and keeps only the event words; motion deltas and the capture request are
// dropped.
std::vector<uint32_t> taken_words(win32_input_c& input) {
  std::vector<win32_input_event_t> events;
  int capture;
  input.take(&events, &capture);
  std::vector<uint32_t> words;
  for (const win32_input_event_t& e : events) words.push_back(e.event);
  return words;
}

TEST(Win32Input, ModifierFilterTable) {
  struct script {
    const char* what;
    std::vector<uint32_t> host, queued;
  };
  // For AltGr the host sends 0x1D before 0x138. The Ctrl press is already queued by then, so a
  // Ctrl release goes in ahead of 0x138, and the host's own later 0x1D release is swallowed.
  const script scripts[] = {
      {"held left Shift repeats once", {0x2A, 0x2A, 0x2A, 0x1E, 0x2A | R}, {0x2A, 0x1E, 0x2A | R}},
      {"AltGr drops the host's left Ctrl",
       {0x1D, 0x138, 0x10, 0x1D | R, 0x138 | R},
       {0x1D, 0x1D | R, 0x138, 0x10, 0x138 | R}},
      {"ordinary keys repeat", {0x1E, 0x1E, 0x1E | R}, {0x1E, 0x1E, 0x1E | R}},
      {"right Ctrl and right Alt are their own keys",
       {0x11D, 0x11D, 0x138, 0x11D | R, 0x138 | R},
       {0x11D, 0x138, 0x11D | R, 0x138 | R}},
  };
  for (const script& s : scripts) {
    win32_input_c input;
    for (uint32_t code : s.host) input.queue_key(code);
    EXPECT_EQ(taken_words(input), s.queued) << s.what;
  }
}

TEST(Win32Input, FullRingDropsPressesButKeepsReleasesAndMotion) {
  win32_input_c input;
  // Motion is measured from the middle of the 640 by 480 area, so 330,230 later reads as 10 right
  // and 10 up of 320,240.
  input.recentre(640, 480);
  input.queue_key(0x1E);  // A down
  for (unsigned i = 0; i < 18; i++) input.queue_key(0x30);
  input.queue_key(0x2E);          // 20th event: dropped
  input.mouse_moved(0, 330, 230, 0, 0);  // stays pending
  input.queue_key(0x1E | R);      // must still reach the guest
  std::vector<win32_input_event_t> events;
  int capture;
  input.take(&events, &capture);
  // One A press, 18 repeats, the A release and the pending motion, which is added last although
  // the mouse moved before the release.
  ASSERT_EQ(events.size(), 21u);
  EXPECT_EQ(events[0].event, 0x1Eu);
  for (unsigned i = 1; i < 19; i++) EXPECT_EQ(events[i].event, 0x30u);
  EXPECT_EQ(events[19].event, 0x1Eu | R);
  EXPECT_EQ(events[20].event, WIN32_EVENT_MOTION);
  EXPECT_EQ(int(events[20].dx), 10);
  EXPECT_EQ(int(events[20].dy), 10);  // up is positive
  EXPECT_EQ(capture, -1);
}

TEST(Win32Input, ButtonsAndMotionInHostOrder) {
  win32_input_c input;
  input.recentre(640, 480);
  input.mouse_moved(0, 325, 240, 0, 0);
  input.mouse_moved(1, 325, 240, 0, 1);     // left down
  // Deltas count from the previous position: 330 - 325 is 5 and 240 - 238 is 2. Host mask 0x11
  // becomes guest mask 5, middle being 4.
  input.mouse_moved(1 | 0x10, 330, 238, 0, 4);  // middle down while moving
  input.mouse_moved(0x10, 330, 238, 0, 1);  // left up
  input.request_capture(true);
  std::vector<win32_input_event_t> events;
  int capture;
  input.take(&events, &capture);
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0].event, WIN32_EVENT_MOTION);
  EXPECT_EQ(int(events[0].dx), 5);
  EXPECT_EQ(events[1].event, WIN32_EVENT_BUTTONS | 1);
  EXPECT_EQ(events[2].event, WIN32_EVENT_MOTION);
  EXPECT_EQ(int(events[2].dx), 5);
  EXPECT_EQ(int(events[2].dy), 2);
  EXPECT_EQ(events[3].event, WIN32_EVENT_BUTTONS | 5);
  EXPECT_EQ(events[4].event, WIN32_EVENT_BUTTONS | 4);
  EXPECT_EQ(capture, 1);
  // A second take finds nothing: the first used up the capture request, and the vector is emptied,
  // not appended to.
  input.take(&events, &capture);
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(capture, -1);
}

TEST(Win32Input, ScancodeTable) {
  struct row {
    unsigned scan;
    int key;
  };
  // Bit 0x100 marks an extended key, which separates Pause (0x045) from Num Lock (0x145). 512 is
  // just past the table and must give -1.
  const row rows[] = {{0x001, QZ_KEY_ESC},       {0x01E, QZ_KEY_A},       {0x045, QZ_KEY_PAUSE},
                      {0x145, QZ_KEY_NUM_LOCK},  {0x138, QZ_KEY_ALT_R},   {0x11C, QZ_KEY_KP_ENTER},
                      {0x16C, QZ_KEY_INT_MAIL},  {0x058, QZ_KEY_F12},     {0x054, -1},
                      {0x100, -1},               {0x1FF, -1},             {512, -1}};
  for (const row& r : rows) EXPECT_EQ(scancode_to_key(r.scan), r.key) << std::hex << r.scan;
  // Every key code appears at most once.
  std::vector<int> seen(QZ_KEY_NBKEYS, 0);
  for (unsigned s = 0; s < 512; s++)
    if (scancode_to_key(s) >= 0) seen[size_t(scancode_to_key(s))]++;
  for (int n : seen) EXPECT_LE(n, 1);
}

}  // namespace
