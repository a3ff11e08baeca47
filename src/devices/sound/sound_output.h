// Where the sound card's host-device modes send their sound: wave packets
// and MIDI messages. The base plays nothing and accepts everything;
// qz_sound_host_c plays through the host's wave and MIDI devices. All
// operations answer 0 on success; the ready tests answer non-zero while the
// output is busy, which is how the guest's DMA and MPU writes are paced.
#pragma once

#include <cstdint>
#include <memory>

#include "framework/logging.h"

class qz_sb16_c;

class qz_sound_output_c : public logfunctions {
 public:
  explicit qz_sound_output_c(qz_sb16_c* card);
  virtual ~qz_sound_output_c() = default;

  virtual int waveready() { return 0; }
  virtual int midiready() { return 0; }
  virtual int openmidioutput(const char* /*device*/) { return 0; }
  virtual int sendmidicommand(int /*delta*/, int /*command*/, int /*length*/,
                              const uint8_t* /*data*/) {
    return 0;
  }
  virtual int closemidioutput() { return 0; }
  virtual int openwaveoutput(const char* /*device*/) { return 0; }
  virtual int startwaveplayback(int /*rate*/, int /*bits*/, int /*stereo*/, int /*format*/) {
    return 0;
  }
  virtual int sendwavepacket(int /*length*/, const uint8_t* /*data*/) { return 0; }
  virtual int stopwaveplayback() { return 0; }
  virtual int closewaveoutput() { return 0; }

 protected:
  qz_sb16_c* device;
};

// The output of this host: qz_sound_host_c where the host has sound
// devices, else the base.
std::unique_ptr<qz_sound_output_c> create_sound_output(qz_sb16_c* card);
