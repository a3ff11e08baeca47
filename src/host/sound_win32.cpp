// Sound on Windows through the multimedia library: waveOut on the wave
// mapper and midiOut on the MIDI mapper, both opened without callbacks.
// Headers and data sit in one global memory block; finished buffers are
// found by polling their done flags.
#include "host/sound.h"

#include <windows.h>
#include <mmsystem.h>

#include <cstring>

namespace host {

namespace {

// Plays wave buffers and MIDI messages through the Windows mappers, whatever device name is given.
// Each output object owns its device handle and one locked memory block holding headers and data.
// Sending copies the caller's bytes into that block, prepares the header and queues it; the driver
// later sets the done flag, which done and long_done poll before they unprepare the header. A
// header must stay in place from preparing to unpreparing, so destructors reset the device,
// unprepare, close it, and only then let the block go.
constexpr unsigned SLOTS = 4, SLOT_BYTES = 8256, SYSEX_BYTES = 256;

// One movable block, locked for its lifetime.
class global_block {
 public:
  explicit global_block(size_t size) {
    // If either the allocation or the lock fails, pointer stays null, which is what usable() in
    // the owners tests.
    handle = GlobalAlloc(GMEM_MOVEABLE | GMEM_SHARE, size);
    if (handle) pointer = static_cast<uint8_t*>(GlobalLock(handle));
    if (pointer) std::memset(pointer, 0, size);
  }
  ~global_block() {
    if (pointer) GlobalUnlock(handle);
    if (handle) GlobalFree(handle);
  }
  uint8_t* get() const { return pointer; }

 private:
  HGLOBAL handle = nullptr;
  uint8_t* pointer = nullptr;
};

class win32_wave_out : public wave_out {
 public:
  win32_wave_out(HWAVEOUT out)
      : out(out), block(SLOTS * (sizeof(WAVEHDR) + SLOT_BYTES)) {
    for (unsigned k = 0; k < SLOTS; k++) {
      // Each slot is a header followed directly by its data. With a 32-byte header, slot 1 starts
      // at 8288 and its data at 8320.
      uint8_t* base = block.get() + k * (sizeof(WAVEHDR) + SLOT_BYTES);
      header[k] = reinterpret_cast<WAVEHDR*>(base);
      data[k] = base + sizeof(WAVEHDR);
      // A slot that has not been written yet must read as finished, or a caller polling before its
      // first write would wait forever.
      if (block.get()) header[k]->dwFlags = WHDR_DONE;
    }
  }
  ~win32_wave_out() override {
    // The reset hands queued buffers back; the driver refuses to unprepare a header that is still
    // queued, and to close with buffers outstanding.
    waveOutReset(out);
    for (unsigned k = 0; k < SLOTS; k++) unprepare(k);
    waveOutClose(out);
  }
  bool usable() const { return block.get() != nullptr; }
  int write(unsigned slot, const uint8_t* bytes, unsigned len) override {
    slot &= 3;
    // The previous use of the header is ended before it is overwritten. The slot's old buffer must
    // have finished by now, since its data is replaced too.
    unprepare(slot);
    if (len > SLOT_BYTES) len = SLOT_BYTES;
    std::memcpy(data[slot], bytes, len);
    WAVEHDR* h = header[slot];
    std::memset(h, 0, sizeof(*h));
    h->lpData = reinterpret_cast<LPSTR>(data[slot]);
    h->dwBufferLength = len;
    h->dwBytesRecorded = len;
    h->dwLoops = 1;
    MMRESULT r = waveOutPrepareHeader(out, h, sizeof(*h));
    if (r != MMSYSERR_NOERROR) {
      // The header was just zeroed and will not reach the driver, so the flag is set here;
      // otherwise done would wait for a buffer that is not playing.
      h->dwFlags = WHDR_DONE;
      return int(r);
    }
    prepared[slot] = true;
    r = waveOutWrite(out, h, sizeof(*h));
    return r == MMSYSERR_NOERROR ? 0 : int(r);
  }
  bool done(unsigned slot) override {
    slot &= 3;
    if (!(header[slot]->dwFlags & WHDR_DONE)) return false;
    unprepare(slot);
    return true;
  }
  // The driver marks the returned buffers done; their headers are unprepared at the next done or
  // write of the slot.
  void reset() override { waveOutReset(out); }

 private:
  void unprepare(unsigned slot) {
    // Makes repeated calls harmless, so write, done and the destructor need not know whether the
    // slot is in use.
    if (!prepared[slot]) return;
    waveOutUnprepareHeader(out, header[slot], sizeof(WAVEHDR));
    prepared[slot] = false;
  }

  HWAVEOUT out;
  global_block block;
  WAVEHDR* header[SLOTS] = {};
  uint8_t* data[SLOTS] = {};
  bool prepared[SLOTS] = {};
};

class win32_midi_out : public midi_out {
 public:
  explicit win32_midi_out(HMIDIOUT out) : out(out), block(sizeof(MIDIHDR) + SYSEX_BYTES) {
    // With no block these pointers are meaningless, so usable() must be checked before any message
    // is sent.
    header = reinterpret_cast<MIDIHDR*>(block.get());
    sysex = block.get() + sizeof(MIDIHDR);
  }
  ~win32_midi_out() override {
    midiOutReset(out);
    // After the reset a pending long message is marked done, so this call unprepares it before the
    // device closes.
    long_done();
    midiOutClose(out);
  }
  bool usable() const { return block.get() != nullptr; }
  int short_message(uint32_t message) override {
    return midiOutShortMsg(out, message) == MMSYSERR_NOERROR ? 0 : 1;
  }
  int long_message(const uint8_t* bytes, unsigned len) override {
    // There is one buffer for long messages, so a second is refused until long_done has returned
    // true; nothing else clears in_flight.
    if (in_flight) return 1;
    if (len > SYSEX_BYTES) len = SYSEX_BYTES;
    std::memcpy(sysex, bytes, len);
    std::memset(header, 0, sizeof(*header));
    header->lpData = reinterpret_cast<LPSTR>(sysex);
    header->dwBufferLength = len;
    if (midiOutPrepareHeader(out, header, sizeof(*header)) != MMSYSERR_NOERROR) return 1;
    // Set only once the header is prepared, so that long_done unprepares just what was prepared.
    in_flight = true;
    return midiOutLongMsg(out, header, sizeof(*header)) == MMSYSERR_NOERROR ? 0 : 1;
  }
  bool long_done() override {
    if (!in_flight) return true;
    if (!(header->dwFlags & MHDR_DONE)) return false;
    midiOutUnprepareHeader(out, header, sizeof(*header));
    in_flight = false;
    return true;
  }
  void reset() override { midiOutReset(out); }

 private:
  HMIDIOUT out;
  global_block block;
  MIDIHDR* header;
  uint8_t* sysex;
  bool in_flight = false;
};

}  // namespace

namespace {

WAVEFORMATEX pcm_format(unsigned rate, unsigned bits, unsigned channels) {
  WAVEFORMATEX format = {};
  format.wFormatTag = WAVE_FORMAT_PCM;
  format.nChannels = WORD(channels);
  format.nSamplesPerSec = rate;
  // The derived fields must agree with the rest of the format: 44100 Hz, 16 bits and 2 channels
  // give 176400 bytes a second and blocks of 4.
  format.nAvgBytesPerSec = rate * (bits / 8) * channels;
  format.nBlockAlign = WORD((bits / 8) * channels);
  format.wBitsPerSample = WORD(bits);
  return format;
}

}  // namespace

std::unique_ptr<wave_out> open_wave_out(const std::string&, unsigned rate, unsigned bits,
                                        unsigned channels, int* error) {
  WAVEFORMATEX format = pcm_format(rate, bits, channels);
  HWAVEOUT out = nullptr;
  MMRESULT r = waveOutOpen(&out, WAVE_MAPPER, &format, 0, 0, CALLBACK_NULL);
  if (r != MMSYSERR_NOERROR) {
    *error = int(r);
    return nullptr;
  }
  // The object owns the device from here on, so the failure return below closes it through the
  // destructor.
  auto wave = std::make_unique<win32_wave_out>(out);
  if (!wave->usable()) {
    *error = int(MMSYSERR_NOMEM);
    return nullptr;
  }
  *error = 0;
  return wave;
}

std::string wave_error_text(int error) {
  char text[1025] = {};
  if (waveOutGetErrorTextA(MMRESULT(error), text, sizeof(text)) != MMSYSERR_NOERROR)
    return "unknown error " + std::to_string(error);
  return text;
}


// The wave mapper opens when the first sound plays; here it is only asked
// whether it could play the plainest format at all.
bool wave_device_present(const std::string&, std::string* why) {
  WAVEFORMATEX format = pcm_format(11025, 8, 1);
  // A query opens nothing, so there is no handle to receive or close.
  MMRESULT r = waveOutOpen(nullptr, WAVE_MAPPER, &format, 0, 0, WAVE_FORMAT_QUERY);
  if (r == MMSYSERR_NOERROR) return true;
  *why = wave_error_text(int(r));
  return false;
}

std::unique_ptr<midi_out> open_midi_out(const std::string&, std::string* why) {
  HMIDIOUT out = nullptr;
  MMRESULT r = midiOutOpen(&out, MIDI_MAPPER, 0, 0, CALLBACK_NULL);
  if (r != MMSYSERR_NOERROR) {
    *why = "midiOutOpen() = " + std::to_string(r);
    return nullptr;
  }
  auto midi = std::make_unique<win32_midi_out>(out);
  // As with the wave device, returning early here destroys midi, which closes the handle.
  if (!midi->usable()) {
    *why = "GlobalLock returned NULL-pointer";
    return nullptr;
  }
  return midi;
}

bool sound_devices_built() { return true; }

}  // namespace host
