/*
 * Times each tone from start_beep to stop_beep and passes the finished one to a detached thread
 * that sounds it. The device and that thread share the queue under its lock, and each holds a
 * reference to it, so the thread can outlive the device. Setting closed ends the thread.
 */
#include "devices/board/speaker.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "framework/devices.h"
#include "framework/pc_system.h"
#include "host/beep.h"
#include "ui/gui.h"

void (*qz_speaker_c::play_tone)(uint32_t frequency, uint32_t duration_ms) = host::beep;

struct tone_t {
  uint32_t frequency;
  uint32_t duration_ms;
};

// Shared with the player thread, which may still be playing a tone when the
// device is deleted.
struct tone_queue_t {
  std::mutex lock;
  std::condition_variable wake;
  std::deque<tone_t> waiting;
  bool closed = false;
};

namespace {

qz_devmodel_c* create_speaker() { return new qz_speaker_c(); }
const device_factory_registration registration(DEV_SPEAKER, create_speaker);

void beep_thread(std::shared_ptr<tone_queue_t> tones) {
  std::unique_lock<std::mutex> guard(tones->lock);
  for (;;) {
    // The condition is tested under the lock before sleeping, so a notify sent while a tone was
    // playing is not lost.
    tones->wake.wait(guard, [&] { return tones->closed || !tones->waiting.empty(); });
    if (tones->closed) return;
    tone_t tone = tones->waiting.front();
    tones->waiting.pop_front();
    // Unlocked while playing, so stop_beep and the destructor need not wait for the tone to
    // finish.
    guard.unlock();
    qz_speaker_c::play_tone(tone.frequency, tone.duration_ms);
    guard.lock();
  }
}

}  // namespace

qz_speaker_c::qz_speaker_c()
    : frequency(0.0f), start_usec(0), tones(std::make_shared<tone_queue_t>()) {
  set_prefix("SPEAK");
  std::thread(beep_thread, tones).detach();
}

qz_speaker_c::~qz_speaker_c() {
  {
    std::lock_guard<std::mutex> guard(tones->lock);
    tones->closed = true;
    tones->waiting.clear();
  }
  tones->wake.notify_one();
}

void qz_speaker_c::init() { stop_beep(); }

void qz_speaker_c::reset(unsigned) { stop_beep(); }

void qz_speaker_c::start_beep(float f) {
  frequency = f;
  start_usec = pc_system.now_usec();
  if (current_gui) current_gui->begin_tone(f);
}

void qz_speaker_c::stop_beep() {
  // Zero means silent, so a repeated stop queues nothing.
  if (frequency == 0.0f) return;
  // Whole milliseconds, rounded down: 2999 usec gives 2, and under 1000 usec gives 0.
  uint64_t ms = (pc_system.now_usec() - start_usec) / 1000;
  tone_t tone;
  tone.duration_ms = ms < UINT32_MAX ? uint32_t(ms) : UINT32_MAX;
  // Truncated as the host call takes it; out-of-range values stay defined.
  tone.frequency = frequency > 0.0f && frequency < 4294967040.0f ? uint32_t(frequency) : 0;
  bool queued = false;
  {
    std::lock_guard<std::mutex> guard(tones->lock);
    // The tone being played has already left the queue and does not count towards the limit.
    if (tones->waiting.size() < MAX_WAITING_TONES) {
      tones->waiting.push_back(tone);
      queued = true;
    }
  }
  if (queued)
    tones->wake.notify_one();
  else
    debug("tone of %u Hz for %u ms dropped: %u tones wait already", tone.frequency,
          tone.duration_ms, MAX_WAITING_TONES);
  if (current_gui) current_gui->end_tone();
  frequency = 0.0f;
}
