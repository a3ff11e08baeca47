// The PC speaker: tones play after they end, for their emulated length, one
// after another on one player thread that never holds more than a bounded
// queue.
#include "devices/board/speaker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "framework/devices.h"
#include "framework/pc_system.h"
#include "ui/nogui.h"

namespace {

// The thread id lets a test check that the same thread played every tone.
struct played_t {
  uint32_t frequency;
  uint32_t duration_ms;
  std::thread::id thread;
};

// The host side: records each tone and can hold the player inside one.
std::mutex lock;
std::condition_variable changed;
// The player thread writes these while the test thread reads them, so this list, hold and the two
// counters are accessed under lock.
std::vector<played_t> played;
bool hold = false;
int playing = 0, most_playing = 0;

// Stands in for the host's tone function. It records the tone and wakes the waiting test before it
// blocks on hold; the wait gives up the lock, so the test can inspect the list while the player is
// stuck here.
void fake_play(uint32_t frequency, uint32_t duration_ms) {
  std::unique_lock<std::mutex> guard(lock);
  playing++;
  // Two calls inside at the same time would raise this to 2, and it never goes down again within a
  // test.
  most_playing = std::max(most_playing, playing);
  played.push_back({frequency, duration_ms, std::this_thread::get_id()});
  changed.notify_all();
  changed.wait(guard, [] { return !hold; });
  playing--;
}

class fake_gui : public qz_nogui_gui_c {
 public:
  void poll_events() override {}
  void exit() override {}
  void begin_tone(float frequency) override { begun.push_back(frequency); }
  void end_tone() override { ended++; }
  std::vector<float> begun;
  int ended = 0;
};

class speaker_test : public testing::Test {
 protected:
  // At a million instructions a second, one tick is one emulated microsecond.
  static constexpr uint32_t IPS = 1000000;
  void SetUp() override {
    pc_system.start(IPS);
    saved_play = qz_speaker_c::play_tone;
    qz_speaker_c::play_tone = fake_play;
    std::lock_guard<std::mutex> guard(lock);
    played.clear();
    hold = false;
    playing = most_playing = 0;
  }
  // The order matters: hold is cleared so a blocked player can leave fake_play, the speaker is
  // destroyed while the fake is still installed, and only then does the real function return.
  void TearDown() override {
    release();
    speaker.reset();
    qz_speaker_c::play_tone = saved_play;
  }
  void advance_usec(uint64_t usec) { pc_system.tickn(usec * (IPS / 1000000)); }
  // Waits until the player has started n tones.
  bool wait_for(size_t n) {
    std::unique_lock<std::mutex> guard(lock);
    // Returns false after 20 seconds instead of hanging. More than n tones also satisfies it, so
    // callers check the exact count themselves.
    return changed.wait_for(guard, std::chrono::seconds(20), [n] { return played.size() >= n; });
  }
  void release() {
    std::lock_guard<std::mutex> guard(lock);
    hold = false;
    changed.notify_all();
  }
  // Returns a copy, so callers can examine it without holding the lock.
  std::vector<played_t> tones() {
    std::lock_guard<std::mutex> guard(lock);
    return played;
  }

  // Declared before the speaker, so it is constructed first and destroyed last.
  fake_gui gui;
  std::unique_ptr<qz_speaker_c> speaker = std::make_unique<qz_speaker_c>();
  void (*saved_play)(uint32_t, uint32_t) = nullptr;
};

TEST_F(speaker_test, a_tone_plays_for_its_emulated_length) {
  speaker->init();
  speaker->stop_beep();
  EXPECT_EQ(gui.ended, 0) << "no tone, no end";
  speaker->start_beep(880.0f);
  advance_usec(250000);
  speaker->stop_beep();
  speaker->start_beep(1500.7f);
  // 999 microseconds round down to 0 ms, but the tone is still handed to the player.
  advance_usec(999);  // under a millisecond
  speaker->stop_beep();
  ASSERT_TRUE(wait_for(2));
  std::vector<played_t> t = tones();
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0].frequency, 880u);
  EXPECT_EQ(t[0].duration_ms, 250u);
  EXPECT_EQ(t[1].frequency, 1500u);
  EXPECT_EQ(t[1].duration_ms, 0u);
  EXPECT_EQ(gui.begun, (std::vector<float>{880.0f, 1500.7f}));
  EXPECT_EQ(gui.ended, 2);
}

TEST_F(speaker_test, a_replaced_tone_is_lost_and_reset_silences) {
  speaker->start_beep(440.0f);
  advance_usec(10000);
  // Starting 660 Hz discards the 440 Hz tone and its 10 ms. The reset then ends the new tone after
  // 20 ms, and the stop that follows finds nothing to end.
  speaker->start_beep(660.0f);
  advance_usec(20000);
  speaker->reset(RESET_HARDWARE);
  speaker->stop_beep();
  ASSERT_TRUE(wait_for(1));
  speaker->start_beep(1000.0f);  // a sentinel: nothing else was queued before it
  speaker->stop_beep();
  ASSERT_TRUE(wait_for(2));
  std::vector<played_t> t = tones();
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0].frequency, 660u);
  EXPECT_EQ(t[0].duration_ms, 20u);
  EXPECT_EQ(t[1].frequency, 1000u);
}

TEST_F(speaker_test, fast_toggling_stays_on_one_thread_and_a_bounded_queue) {
  {
    std::lock_guard<std::mutex> guard(lock);
    hold = true;
  }
  speaker->start_beep(100.0f);
  speaker->stop_beep();
  // Waiting until the player has taken the first tone leaves the queue empty, so the loop below
  // has its full capacity.
  ASSERT_TRUE(wait_for(1));
  // The player is busy: the simulation goes on and queues what fits.
  for (int i = 1; i <= 10000; i++) {
    speaker->start_beep(float(100 + i));
    advance_usec(1000);
    speaker->stop_beep();
  }
  release();
  // The held tone plus a full queue. Once the last of these has started, the queue has room again
  // for the 50 Hz tone.
  ASSERT_TRUE(wait_for(1 + qz_speaker_c::MAX_WAITING_TONES));
  speaker->start_beep(50.0f);
  speaker->stop_beep();
  ASSERT_TRUE(wait_for(2 + qz_speaker_c::MAX_WAITING_TONES));
  std::vector<played_t> t = tones();
  ASSERT_EQ(t.size(), 2 + qz_speaker_c::MAX_WAITING_TONES) << "the rest were dropped";
  // Index 0 is the held tone at 100 Hz, and the queued ones follow from 101 Hz. The earliest tones
  // are therefore kept and the later ones dropped.
  for (unsigned i = 0; i <= qz_speaker_c::MAX_WAITING_TONES; i++) {
    EXPECT_EQ(t[i].frequency, 100 + i) << "in order";
    EXPECT_EQ(t[i].thread, t[0].thread) << "one player thread";
  }
  EXPECT_EQ(t.back().frequency, 50u);
  EXPECT_EQ(t[1].duration_ms, 1u);
  std::lock_guard<std::mutex> guard(lock);
  EXPECT_EQ(most_playing, 1) << "tones never overlap";
}

TEST_F(speaker_test, out_of_range_frequencies_stay_defined) {
  // 1e12 and -5 do not fit a uint32_t, and converting such a float directly is undefined in C++;
  // both must come out as 0. 18.2 is in range and is cut to 18.
  for (float f : {1e12f, -5.0f, 18.2f}) {
    speaker->start_beep(f);
    speaker->stop_beep();
  }
  ASSERT_TRUE(wait_for(3));
  std::vector<played_t> t = tones();
  EXPECT_EQ(t[0].frequency, 0u);
  EXPECT_EQ(t[1].frequency, 0u);
  EXPECT_EQ(t[2].frequency, 18u);
}

}  // namespace
