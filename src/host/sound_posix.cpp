// Sound on Linux through ALSA: PCM playback for wave data, the sequencer
// for MIDI. A build without ALSA has no sound devices.
#include "host/sound.h"

#include <cstring>
#include <deque>
#include <vector>

#ifdef TAMVU_HAVE_ALSA
#include <alsa/asoundlib.h>
#endif

namespace host {

#ifdef TAMVU_HAVE_ALSA

namespace {

// Plays wave data through a non-blocking ALSA PCM and sends MIDI through the sequencer, or reports
// that there are no devices when built without ALSA. The open functions set up the handles and
// pass them to an object that closes them at its end. Wave bytes join a queue in write and move on
// to the device in push, which both write and done call, so once the device is full, progress
// depends on the caller polling done. MIDI bytes are encoded into events and sent on within the
// call.
const char* device_or_default(const std::string& device) {
  return device.empty() ? "default" : device.c_str();
}

// Playback through a non-blocking PCM. A slot has finished once the frames
// played (written minus still queued) pass its end; bytes the device had no
// room for wait here and go out at the next poll.
class alsa_wave_out : public wave_out {
 public:
  // Takes over pcm. frame_bytes must not be zero, since lengths are divided by it.
  alsa_wave_out(snd_pcm_t* pcm, unsigned frame_bytes) : pcm(pcm), frame_bytes(frame_bytes) {}
  ~alsa_wave_out() override {
    snd_pcm_close(pcm);
  }
  int write(unsigned slot, const uint8_t* data, unsigned len) override {
    // Only whole frames are queued, or later samples would land in the wrong channel. With 4-byte
    // frames, 1023 bytes give 1020, or 255 frames.
    waiting.insert(waiting.end(), data, data + len - len % frame_bytes);
    queued_frames += len / frame_bytes;
    // Ends are positions in the whole stream, not lengths: 1024 frames to slot 0 and then 1024 to
    // slot 1 give ends 1024 and 2048.
    slot_end[slot & 3] = queued_frames;
    return push();
  }
  bool done(unsigned slot) override {
    // Room may have opened since the last call, so waiting bytes go out before the position is
    // taken.
    push();
    snd_pcm_sframes_t delay = 0;
    // When the device cannot tell its delay, all frames handed to it count as played.
    if (snd_pcm_delay(pcm, &delay) < 0 || delay < 0) delay = 0;
    // With 3000 frames written and 500 still in the device, 2500 have played: a slot ending at
    // 2048 is finished, one ending at 3072 is not. A slot not yet written ends at 0 and is
    // finished.
    uint64_t played = written_frames - uint64_t(delay);
    return played >= slot_end[slot & 3];
  }
  void reset() override {
    snd_pcm_drop(pcm);
    // A dropped PCM takes no more data until it is prepared again.
    snd_pcm_prepare(pcm);
    waiting.clear();
    // The discarded frames are counted as written, so that no slot end stays out of reach and
    // slots written later keep their place in the count.
    written_frames = queued_frames;
  }

 private:
  // Hands waiting bytes to the device until none are left or it is full, both of which return 0; a
  // negative code means an error that recovery could not clear.
  int push() {
    while (!waiting.empty()) {
      // snd_pcm_writei needs contiguous memory, which a deque does not give.
      std::vector<uint8_t> block(waiting.begin(), waiting.end());
      snd_pcm_sframes_t n = snd_pcm_writei(pcm, block.data(), block.size() / frame_bytes);
      if (n == -EAGAIN) return 0;
      if (n < 0) {
        // Recovery readies the PCM again after an underrun or a suspend. Nothing has been erased
        // yet, so the loop offers the same bytes once more.
        if (snd_pcm_recover(pcm, int(n), 1) < 0) return int(n);
        continue;
      }
      // The device may take fewer frames than offered; the rest stays at the front for the next
      // round.
      waiting.erase(waiting.begin(), waiting.begin() + n * frame_bytes);
      written_frames += uint64_t(n);
      if (n == 0) return 0;
    }
    return 0;
  }

  snd_pcm_t* pcm;
  unsigned frame_bytes;
  std::deque<uint8_t> waiting;
  // Both only grow, and their difference is the number of frames in waiting.
  uint64_t queued_frames = 0, written_frames = 0;
  uint64_t slot_end[4] = {};
};

// The sequencer: a port of our own, connected to the client:port the
// device text names, or to whoever subscribes.
class alsa_midi_out : public midi_out {
 public:
  alsa_midi_out(snd_seq_t* seq, int port, snd_midi_event_t* encoder)
      : seq(seq), port(port), encoder(encoder) {}
  ~alsa_midi_out() override {
    snd_midi_event_free(encoder);
    snd_seq_close(seq);
  }
  int short_message(uint32_t message) override {
    // The status is the lowest byte: 0x7F3C90 is sent as 90 3C 7F, a note-on for note 60 at
    // velocity 127.
    uint8_t bytes[3] = {uint8_t(message), uint8_t(message >> 8), uint8_t(message >> 16)};
    // Length by the high half of the status: program change (0xC0) and channel pressure (0xD0)
    // have one data byte, so their entries are 2.
    static const unsigned lengths[16] = {1, 1, 1, 1, 1, 1, 1, 1, 3, 3, 3, 3, 2, 2, 3, 1};
    return send(bytes, lengths[bytes[0] >> 4]);
  }
  int long_message(const uint8_t* data, unsigned len) override { return send(data, len); }
  bool long_done() override { return true; }
  void reset() override {
    for (uint8_t ch = 0; ch < 16; ch++) {
      // Controller 123 turns all notes off and 121 resets the controllers, sent on each of the 16
      // channels.
      const uint8_t notes_off[3] = {uint8_t(0xB0 | ch), 123, 0};
      const uint8_t controllers[3] = {uint8_t(0xB0 | ch), 121, 0};
      send(notes_off, 3);
      send(controllers, 3);
    }
    snd_seq_drop_output(seq);
  }

 private:
  int send(const uint8_t* data, unsigned len) {
    // Clears any message an earlier call left incomplete, so its bytes cannot mix with these.
    snd_midi_event_reset_encode(encoder);
    for (unsigned i = 0; i < len; i++) {
      snd_seq_event_t ev;
      snd_seq_ev_clear(&ev);
      // The encoder returns 1 once a byte completes an event; until then there is nothing to send.
      if (snd_midi_event_encode_byte(encoder, data[i], &ev) != 1) continue;
      snd_seq_ev_set_source(&ev, port);
      snd_seq_ev_set_subs(&ev);
      // Direct events skip the sequencer's queues and are delivered without scheduling.
      snd_seq_ev_set_direct(&ev);
      int err = snd_seq_event_output_direct(seq, &ev);
      if (err < 0) return err;
    }
    return 0;
  }

  snd_seq_t* seq;
  int port;
  snd_midi_event_t* encoder;
};

// ALSA reports through its error handler as well; its text here would
// duplicate ours.
void quiet_alsa_errors(const char*, int, const char*, int, const char*, ...) {}

void silence_alsa() {
  static bool done = false;
  if (!done) snd_lib_error_set_handler(quiet_alsa_errors);
  done = true;
}

}  // namespace

std::unique_ptr<wave_out> open_wave_out(const std::string& device, unsigned rate, unsigned bits,
                                        unsigned channels, int* error) {
  silence_alsa();
  snd_pcm_t* pcm = nullptr;
  // Non-blocking mode is also what makes a full device answer -EAGAIN, on which push relies.
  int err = snd_pcm_open(&pcm, device_or_default(device), SND_PCM_STREAM_PLAYBACK,
                         SND_PCM_NONBLOCK);
  // Room for the buffers the caller may have waiting (its four slots of up
  // to 8256 bytes), so that none waits here for a poll that may not come.
  unsigned frame_bytes = channels * (bits / 8);
  // Microseconds to play 33024 bytes: about 3 s at 11025 Hz, 8-bit mono. At 44100 Hz, 16-bit
  // stereo, it is about 187 ms, which the floor below raises to 500 ms. The product exceeds 32
  // bits, hence the 64-bit constant.
  uint64_t latency = 4ull * 8256 * 1000000 / (uint64_t(rate ? rate : 1) * frame_bytes);
  if (latency < 500000) latency = 500000;
  if (err >= 0) {
    // The 1 after the rate lets ALSA resample when the hardware lacks that rate.
    err = snd_pcm_set_params(pcm, bits == 16 ? SND_PCM_FORMAT_S16_LE : SND_PCM_FORMAT_U8,
                             SND_PCM_ACCESS_RW_INTERLEAVED, channels, rate, 1,
                             unsigned(latency));
    if (err < 0) snd_pcm_close(pcm);
  }
  if (err < 0) {
    *error = err;
    return nullptr;
  }
  *error = 0;
  return std::make_unique<alsa_wave_out>(pcm, frame_bytes);
}

std::string wave_error_text(int error) { return snd_strerror(error); }

bool wave_device_present(const std::string& device, std::string* why) {
  silence_alsa();
  snd_pcm_t* pcm = nullptr;
  int err = snd_pcm_open(&pcm, device_or_default(device), SND_PCM_STREAM_PLAYBACK,
                         SND_PCM_NONBLOCK);
  if (err < 0) {
    *why = snd_strerror(err);
    return false;
  }
  snd_pcm_close(pcm);
  return true;
}

std::unique_ptr<midi_out> open_midi_out(const std::string& device, std::string* why) {
  silence_alsa();
  snd_seq_t* seq = nullptr;
  // The sequencer itself is opened by its fixed name; device only selects what the port connects
  // to.
  int err = snd_seq_open(&seq, "default", SND_SEQ_OPEN_OUTPUT, SND_SEQ_NONBLOCK);
  if (err < 0) {
    *why = snd_strerror(err);
    return nullptr;
  }
  snd_seq_set_client_name(seq, "Tamvu");
  int port = snd_seq_create_simple_port(
      seq, "MIDI out", SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ,
      SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
  snd_midi_event_t* encoder = nullptr;
  if (port >= 0) err = snd_midi_event_new(256, &encoder);
  if (port < 0 || err < 0) {
    *why = snd_strerror(port < 0 ? port : err);
    snd_seq_close(seq);
    return nullptr;
  }
  if (!device.empty()) {
    snd_seq_addr_t to;
    err = snd_seq_parse_address(seq, &to, device.c_str());
    if (err >= 0) err = snd_seq_connect_to(seq, port, to.client, to.port);
    if (err < 0) {
      *why = device + ": " + snd_strerror(err);
      // No object owns the encoder and the sequencer yet, so each failure here has to release them
      // by hand.
      snd_midi_event_free(encoder);
      snd_seq_close(seq);
      return nullptr;
    }
  }
  return std::make_unique<alsa_midi_out>(seq, port, encoder);
}

bool sound_devices_built() { return true; }

#else

std::unique_ptr<wave_out> open_wave_out(const std::string&, unsigned, unsigned, unsigned,
                                        int* error) {
  *error = -1;
  return nullptr;
}

std::string wave_error_text(int) { return "this build has no sound devices"; }

bool wave_device_present(const std::string&, std::string* why) {
  *why = wave_error_text(-1);
  return false;
}

std::unique_ptr<midi_out> open_midi_out(const std::string&, std::string* why) {
  *why = wave_error_text(-1);
  return nullptr;
}

bool sound_devices_built() { return false; }

#endif

}  // namespace host
