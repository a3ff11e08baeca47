// The sound card's output on the host's wave and MIDI devices. Wave packets
// go into a ring of four slots of which at most two wait at a time, so the
// guest's DMA runs at the pace the host plays; MIDI goes out message by
// message, with one long message in flight at most. The device opens with
// the first packet and again when the format changes, trying the rate,
// then a nearby standard rate, then 11025 Hz mono 8-bit.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "devices/sound/sound_output.h"
#include "host/sound.h"

class qz_sound_host_c : public qz_sound_output_c {
 public:
  static constexpr unsigned SLOTS = 4, SLOT_BYTES = 8256;

  explicit qz_sound_host_c(qz_sb16_c* card);
  ~qz_sound_host_c() override;

  int waveready() override;
  int midiready() override;
  int openmidioutput(const char* device) override;
  int sendmidicommand(int delta, int command, int length, const uint8_t* data) override;
  int closemidioutput() override;
  int openwaveoutput(const char* device) override;
  int startwaveplayback(int rate, int bits, int stereo, int format) override;
  int sendwavepacket(int length, const uint8_t* data) override;
  int stopwaveplayback() override;
  int closewaveoutput() override;

  unsigned head = 0, tailfull = 0, tailplay = 0;
  bool iswaveready = true, ismidiready = true, needreopen = false;

 protected:
  // The host's devices; a test puts its own in their place.
  virtual std::unique_ptr<host::wave_out> open_wave(unsigned rate, unsigned bits,
                                                    unsigned channels, int* error);
  virtual std::unique_ptr<host::midi_out> open_midi(const std::string& name, std::string* why);
  virtual bool wave_present(std::string* why);

 private:
  void checkwaveready();
  void checkmidiready();
  int playnextbuffer();

  std::unique_ptr<host::midi_out> midi;
  std::unique_ptr<host::wave_out> wave;
  std::string wave_device;
  uint8_t slot_data[SLOTS][SLOT_BYTES];
  unsigned slot_length[SLOTS] = {};
  int samplerate = 0, bits = 0, stereo = 0, format = 0;
};
