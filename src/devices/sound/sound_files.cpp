// The card's file outputs: a Standard MIDI file of format 0 (midimode 2) or
// raw MIDI bytes (3), and a VOC file (wavemode 2) or raw sample bytes (3).
// Files open with their first data and are finished and closed at the end
// of the run or by emulator command 6.
#include <cstring>

#include "devices/sound/sb16.h"
#include "framework/siminterface.h"

namespace {

const uint8_t midi_header[37] = {
    'M', 'T', 'h', 'd', 0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x01, 0x01, 0x80,
    'M', 'T', 'r', 'k', 0x7F, 0xFF, 0xFF, 0xFF,
    0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20,              // tempo 500000 us per quarter
    0x00, 0xFF, 0x58, 0x04, 0x04, 0x02, 0x18, 0x08};       // 4/4, 24 clocks, 8 32nds
// The track's length field sits at 18, after the 14 bytes of the first chunk and the four letters
// MTrk; the track's data starts behind that field, at 22. finishmidifile relies on both matching
// midi_header.
constexpr long TRACK_LENGTH_AT = 18, TRACK_START = 22;

const char voc_header[27] = "Creative Voice File\x1A\x1A\x00\x14\x01\x1F\x11";

const char* option_file(const char* path) {
  return sim_interface->lookup_param_string(path)->getptr();
}

}  // namespace

void qz_sb16_c::writemidifile(int delta, int command, int length, const uint8_t* data) {
  if (!midifile) {
    const char* name = option_file("sound.sb16.midifile");
    midifile = std::fopen(name, "wb");
    if (!midifile) {
      // The message has to come before midimode is cleared: midi_level answers SB16_LEVEL_NONE for
      // mode 0 and would drop it.
      writelog(midi_level(2), "Error opening file %s. Midimode disabled.", name);
      midimode = 0;
      return;
    }
    if (midimode == 2) initmidifile();
  }
  if (midimode == 2) writedeltatime(uint32_t(delta));
  std::fputc(command, midifile);
  // A system-exclusive event carries its length in front of its data, in the same variable-length
  // form as a delta time.
  if (command == 0xF0 || command == 0xF7) writedeltatime(uint32_t(length));
  if (length > 0) std::fwrite(data, 1, size_t(length), midifile);
}

void qz_sb16_c::initmidifile() { std::fwrite(midi_header, 1, sizeof(midi_header), midifile); }

void qz_sb16_c::writedeltatime(uint32_t value) {
  // Four groups of seven bits hold 28 bits, so higher ones are cut off. The groups are collected
  // lowest first and written highest first, each but the last with bit 7 set: 200 is collected as
  // 0x48, 0x01 and written as 0x81 0x48. A value of 0 still gives one zero byte.
  value &= 0x0FFFFFFF;
  uint8_t groups[4];
  int n = 0;
  do {
    groups[n++] = uint8_t(value & 0x7F);
    value >>= 7;
  } while (value && n < 4);
  for (int i = n - 1; i >= 0; i--) std::fputc(groups[i] | (i ? 0x80 : 0), midifile);
}

void qz_sb16_c::finishmidifile() {
  static const uint8_t end_of_track[4] = {0x00, 0xFF, 0x2F, 0x00};
  // The end marker goes in before the position is taken, since the track length counts it. With no
  // events after the header the file ends at 41 and the length is 19.
  std::fwrite(end_of_track, 1, sizeof(end_of_track), midifile);
  long p = std::ftell(midifile);
  if (p < TRACK_START) {
    panic("finishmidifile with track length too short");
    return;
  }
  uint32_t length = uint32_t(p - TRACK_START);
  const uint8_t bytes[4] = {uint8_t(length >> 24), uint8_t(length >> 16), uint8_t(length >> 8),
                            uint8_t(length)};
  std::fseek(midifile, TRACK_LENGTH_AT, SEEK_SET);
  std::fwrite(bytes, 1, sizeof(bytes), midifile);
  std::fseek(midifile, 0, SEEK_END);
}

bool qz_sb16_c::openwavefile() {
  if (wavefile) return true;
  const char* name = option_file("sound.sb16.wavefile");
  wavefile = std::fopen(name, "wb");
  if (!wavefile) {
    writelog(wave_level(2), "Error opening file %s. Wavemode disabled.", name);
    wavemode = 0;
    return false;
  }
  if (wavemode == 2) initvocfile();
  return true;
}

// 26 of the array's 27 bytes: the string's closing zero is not part of the header.
void qz_sb16_c::initvocfile() { std::fwrite(voc_header, 1, 26, wavefile); }

void qz_sb16_c::writevocblock(int block, uint32_t headerlen, const uint8_t* header,
                              uint32_t datalen, const uint8_t* data) {
  // The length is stored in 24 bits, low byte first, and counts header and data but not the four
  // starting bytes.
  uint32_t length = headerlen + datalen;
  const uint8_t start[4] = {uint8_t(block), uint8_t(length), uint8_t(length >> 8),
                            uint8_t(length >> 16)};
  std::fwrite(start, 1, sizeof(start), wavefile);
  writelog(wave_level(5), "Voc block %d; Headerlen %d; Datalen %d", block, headerlen, datalen);
  std::fwrite(header, 1, headerlen, wavefile);
  if (datalen) std::fwrite(data, 1, datalen, wavefile);
}

void qz_sb16_c::finishvocfile() { std::fputc(0x00, wavefile); }

// A finished file is closed at once, so that it is whole on disk whatever
// ends the process afterwards.
void qz_sb16_c::closemidifile() {
  if (!midifile) return;
  if (midimode == 2) finishmidifile();
  std::fclose(midifile);
  midifile = nullptr;
}

void qz_sb16_c::closewavefile() {
  if (!wavefile) return;
  if (wavemode == 2) finishvocfile();
  std::fclose(wavefile);
  wavefile = nullptr;
}
