/*
 * Picks the card's sound output and plays packets and MIDI messages on the host. A packet is
 * copied into the slot at head; playnextbuffer opens the device if need be and writes the slots
 * from tailplay up to head, and checkwaveready moves tailfull over those the device has finished.
 * So tailfull, tailplay and head follow each other round the ring, and iswaveready tells the card
 * whether to send more. startwaveplayback only notes a format, which takes effect with the next
 * packet played. A long MIDI message clears ismidiready until midiready finds it done.
 */
#include "devices/sound/sound_output.h"

#include <cstring>

#include "devices/sound/sb16.h"
#include "devices/sound/sound_host.h"

qz_sound_output_c::qz_sound_output_c(qz_sb16_c* card) : device(card) { set_prefix("SOUND"); }

std::unique_ptr<qz_sound_output_c> create_sound_output(qz_sb16_c* card) {
  if (host::sound_devices_built()) return std::make_unique<qz_sound_host_c>(card);
  return std::make_unique<qz_sound_output_c>(card);
}

// ------------------------------------------------------------- host output

namespace {

// The rate to try when the device refuses the guest's one.
int fallback_rate(int rate) {
  // Takes a standard rate near the guest's: 8000 becomes 11025, 22222 becomes 22050 and 32000
  // becomes 44100.
  if (rate < 15600) return 11025;
  if (rate >= 31200) return 44100;
  return 22050;
}

}  // namespace

qz_sound_host_c::qz_sound_host_c(qz_sb16_c* card) : qz_sound_output_c(card), slot_data() {}

qz_sound_host_c::~qz_sound_host_c() = default;

std::unique_ptr<host::wave_out> qz_sound_host_c::open_wave(unsigned rate, unsigned bits_,
                                                           unsigned channels, int* error) {
  return host::open_wave_out(wave_device, rate, bits_, channels, error);
}

std::unique_ptr<host::midi_out> qz_sound_host_c::open_midi(const std::string& name,
                                                           std::string* why) {
  return host::open_midi_out(name, why);
}

bool qz_sound_host_c::wave_present(std::string* why) {
  return host::wave_device_present(wave_device, why);
}

// ---- MIDI

int qz_sound_host_c::openmidioutput(const char* name) {
  std::string why;
  midi = open_midi(name ? name : "", &why);
  device->writelog(device->midi_level(4), "midiOutOpen() = %d, MidiOpen: %d", midi ? 0 : 1,
                   midi != nullptr);
  if (!midi) {
    info("no host MIDI output (%s): MIDI is not played", why.c_str());
    return 1;
  }
  ismidiready = true;
  return 0;
}

int qz_sound_host_c::sendmidicommand(int, int command, int length, const uint8_t* data) {
  if (!midi) return 1;
  // System-exclusive messages, and data too long for the packed form below, go out as one long
  // message with the command as its first byte. ismidiready falls before the call and comes back
  // when checkmidiready sees the message done.
  if (command == 0xF0 || command == 0xF7 || length > 3) {
    device->writelog(device->midi_level(5), "SYSEX started, length %d", length);
    ismidiready = false;
    uint8_t message[256];
    message[0] = uint8_t(command);
    unsigned n = 1;
    for (int i = 0; i < length && n < sizeof(message); i++) message[n++] = data[i];
    int r = midi->long_message(message, n);
    if (r != 0) device->writelog(device->midi_level(2), "midiOutLongMsg() = %d", r);
    return r;
  }
  // The command is the lowest byte and the data follow upwards: command 0x90 with 0x3C and 0x7F
  // gives 0x007F3C90.
  uint32_t message = uint32_t(command);
  for (int i = 0; i < length; i++) message |= uint32_t(data[i]) << (8 * (i + 1));
  int r = midi->short_message(message);
  device->writelog(device->midi_level(4), "midiOutShortMsg(%x) = %d", message, r);
  return r;
}

int qz_sound_host_c::midiready() {
  if (!ismidiready) checkmidiready();
  return ismidiready ? 0 : 1;
}

void qz_sound_host_c::checkmidiready() {
  if (midi && midi->long_done()) {
    device->writelog(device->midi_level(5), "SYSEX message done, midi ready again.");
    ismidiready = true;
  }
}

int qz_sound_host_c::closemidioutput() {
  if (!midi) return 1;
  // The device is reset while it still exists, so that checkmidiready can ask it about a long
  // message that was in flight.
  midi->reset();
  if (!ismidiready) checkmidiready();
  midi.reset();
  device->writelog(device->midi_level(4), "midiOutClose() = %d", 0);
  return 0;
}

// ---- wave

int qz_sound_host_c::openwaveoutput(const char* name) {
  device->writelog(device->wave_level(4), "openwaveoutput(%s)", name ? name : "");
  wave_device = name ? name : "";
  std::string why;
  // Only the presence of a device is tested here; playnextbuffer opens it, once the format is
  // known.
  if (!wave_present(&why)) {
    info("no host wave output (%s): sound is not played", why.c_str());
    return 1;
  }
  head = tailfull = tailplay = 0;
  needreopen = false;
  return 0;
}

int qz_sound_host_c::startwaveplayback(int rate, int bits_, int stereo_, int format_) {
  device->writelog(device->wave_level(4), "startwaveplayback(%d, %d, %d, %x)", rate, bits_,
                   stereo_, format_);
  if (rate != samplerate || bits_ != bits || stereo_ != stereo || format_ != format) {
    samplerate = rate;
    bits = bits_;
    stereo = stereo_;
    format = format_;
    // A device still playing the old format is left alone until the next packet, when
    // playnextbuffer replaces it.
    needreopen = true;
  }
  return 0;
}

int qz_sound_host_c::sendwavepacket(int length, const uint8_t* data) {
  device->writelog(device->wave_level(4), "sendwavepacket(%d, %p)", length,
                   static_cast<const void*>(data));
  unsigned n = length < 0 ? 0 : unsigned(length) > SLOT_BYTES ? SLOT_BYTES : unsigned(length);
  std::memcpy(slot_data[head], data, n);
  slot_length[head] = n;
  unsigned next = (head + 1) % SLOTS;
  // With tailfull at 0, two packets fill slots 0 and 1 and move head to 2; a third would move it
  // to 3, one step behind tailfull, and is refused. head then stays, so the next packet overwrites
  // the copy made above.
  if ((next + 1) % SLOTS == tailfull) {
    device->writelog(device->wave_level(2), "Output buffer overflow! Not played. Iswaveready was %d",
                     iswaveready);
    iswaveready = false;
    return 1;
  }
  head = next;
  if ((head + SLOTS - 2) % SLOTS == tailfull) {
    device->writelog(device->wave_level(5), "Buffer status: Head %d, TailFull %d, TailPlay %d. Stall.",
                     head, tailfull, tailplay);
    // Two slots are taken, so the card has to pause. This must precede playnextbuffer, whose
    // checkwaveready can raise the flag again if a slot has finished meanwhile.
    iswaveready = false;
  }
  playnextbuffer();
  return 0;
}

int qz_sound_host_c::waveready() {
  if (!iswaveready) checkwaveready();
  return iswaveready ? 0 : 1;
}

void qz_sound_host_c::checkwaveready() {
  // Slots are freed in the order they were written, stopping at the first one not yet done; slots
  // from tailplay on have not been handed to the device, so the loop ends there.
  while (wave && tailfull != tailplay && wave->done(tailfull)) {
    device->writelog(device->wave_level(5), "Buffer %d done.", tailfull);
    tailfull = (tailfull + 1) % SLOTS;
  }
  if ((head + SLOTS - 2) % SLOTS != tailfull) {
    device->writelog(device->wave_level(5), "Buffer status: Head %d, TailFull %d, TailPlay %d. Ready.",
                     head, tailfull, tailplay);
    iswaveready = true;
  }
}

int qz_sound_host_c::stopwaveplayback() {
  device->writelog(device->wave_level(4), "stopwaveplayback()");
  return 0;
}

int qz_sound_host_c::closewaveoutput() {
  device->writelog(device->wave_level(4), "closewaveoutput");
  if (wave) {
    wave->reset();
    checkwaveready();
    wave.reset();
    head = tailfull = tailplay = 0;
    needreopen = false;
  }
  return 0;
}

int qz_sound_host_c::playnextbuffer() {
  // When the format has changed the old device is reset first, so that checkwaveready can free the
  // slots it reports done before the device is replaced.
  if (needreopen && wave) wave->reset();
  checkwaveready();
  if (tailplay == head) return 0;
  if (needreopen || !wave) {
    wave.reset();
    struct attempt_t {
      int rate, bits, channels;
    } attempts[3] = {{samplerate, bits, stereo + 1},
                     {fallback_rate(samplerate), bits, stereo + 1},
                     {11025, 8, 1}};
    for (int i = 0; i < 3 && !wave; i++) {
      const attempt_t& a = attempts[i];
      int error = 0;
      wave = open_wave(unsigned(a.rate), unsigned(a.bits), unsigned(a.channels), &error);
      if (wave) break;
      device->writelog(device->wave_level(5), "waveOutOpen: %s",
                       host::wave_error_text(error).c_str());
      if (i == 0)
        device->writelog(device->wave_level(4),
                         "Couldn't open wave device (error %d), trying frequency %d", error,
                         fallback_rate(samplerate));
      else if (i == 1)
        device->writelog(device->wave_level(4),
                         "Couldn't open wave device again (error %d), trying 11KHz, mono, 8bit",
                         error);
      if (i < 2) {
        int block = (a.bits / 8) * a.channels;
        device->writelog(device->wave_level(5),
                         "The format was: wFormatTag=%d, nChannels=%d, nSamplesPerSec=%d,", 1,
                         a.channels, a.rate);
        device->writelog(device->wave_level(5),
                         "                nAvgBytesPerSec=%d, nBlockAlign=%d, wBitsPerSample=%d",
                         a.rate * block, block, a.bits);
      } else {
        device->writelog(device->wave_level(2), "Couldn't open wave device (error %d)!", error);
        return 1;
      }
    }
    needreopen = false;
  }
  while (tailplay != head) {
    device->writelog(device->wave_level(5), "Playing buffer %d", tailplay);
    int r = wave->write(tailplay, slot_data[tailplay], slot_length[tailplay]);
    if (r != 0)
      device->writelog(device->wave_level(5), "waveOutWrite: %s", host::wave_error_text(r).c_str());
    // tailplay moves on even when the write failed, which is only logged, so the loop ends and a
    // bad slot does not hold up the one behind it.
    tailplay = (tailplay + 1) % SLOTS;
  }
  return 0;
}
