// The host's wave and MIDI output devices, for the sound card's host-device
// modes. Wave buffers play in the order written, from four slots; the
// caller polls whether a slot's buffer has finished. Nothing here blocks or
// calls back.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace host {

class wave_out {
 public:
  virtual ~wave_out() = default;
  // Queues len bytes as the buffer of slot (0-3); 0, or an error code for
  // wave_error_text.
  virtual int write(unsigned slot, const uint8_t* data, unsigned len) = 0;
  // Whether the buffer last written to slot has finished playing.
  virtual bool done(unsigned slot) = 0;
  // Stops at once; every buffer written counts as finished.
  virtual void reset() = 0;
};

// PCM of rate, bits (8: unsigned, 16: signed little-endian) and channels on
// device (empty: the host's default); none and *error on failure.
std::unique_ptr<wave_out> open_wave_out(const std::string& device, unsigned rate, unsigned bits,
                                        unsigned channels, int* error);
std::string wave_error_text(int error);
// False, with the reason, when the host has no such device to play on.
bool wave_device_present(const std::string& device, std::string* why);

class midi_out {
 public:
  virtual ~midi_out() = default;
  // A message of up to three bytes, status in bits 0-7; 0 on success.
  virtual int short_message(uint32_t message) = 0;
  // A longer or system-exclusive message, status byte first; 0 on success.
  virtual int long_message(const uint8_t* data, unsigned len) = 0;
  // Whether the last long message has gone out.
  virtual bool long_done() = 0;
  // Silences every note and drops what is queued.
  virtual void reset() = 0;
};

// The MIDI output named by device (empty: the host's default); none and the
// reason on failure.
std::unique_ptr<midi_out> open_midi_out(const std::string& device, std::string* why);

// Whether this build can reach the host's sound devices at all.
bool sound_devices_built();

}  // namespace host
