// The PC speaker: the tones that the guest switches on and off through port
// 0x61 are played on the host once they have ended, for as long as they
// lasted in emulated time, one after another on one player thread.
#pragma once

#include <cstdint>
#include <memory>

#include "framework/devmodel.h"

struct tone_queue_t;

class qz_speaker_c : public qz_speaker_stub_c {
 public:
  // Tones waiting beyond this are dropped: a guest that toggles the speaker
  // quickly must not queue more sound than the host can play.
  static constexpr unsigned MAX_WAITING_TONES = 16;

  qz_speaker_c();
  ~qz_speaker_c() override;

  void init() override;
  void reset(unsigned type) override;
  void start_beep(float frequency) override;
  void stop_beep() override;

  // Plays one tone on the player thread; tests replace it.
  static void (*play_tone)(uint32_t frequency, uint32_t duration_ms);

 private:
  float frequency;  // of the sounding tone, 0 when silent
  uint64_t start_usec;
  std::shared_ptr<tone_queue_t> tones;
};
