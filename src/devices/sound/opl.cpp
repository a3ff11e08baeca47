// The FM part: two OPL2 register sets or one OPL3, decoded into operators
// and channels without synthesising any sound. A channel's F-number and
// block give its frequency and the nearest MIDI note; key-on and key-off become note-on
// and note-off messages on MIDI channels taken from a pool. The chips'
// timers and status registers run so that guest software finds the chip;
// their expiry sets status flags and raises no interrupt.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "devices/sound/sb16.h"
#include "framework/pc_system.h"

namespace {

// The partner is three channels further on: 0 pairs with 3, 11 with 14. Channels 6 to 8 and 15 to
// 17 take no part in pairs.
const int pair_first[6] = {0, 1, 2, 9, 10, 11};  // first channels of the 4-operator pairs

}  // namespace

// Going from mode 0 to 3 keeps registers and notes; any other change silences the channels and
// resets operators, channels and timers. A call with the current mode does nothing.
void qz_sb16_c::opl_entermode(int mode) {
  if (mode == opl.mode) return;
  if (opl.mode == 0 && mode == 3) {
    writelog(midi_level(4), "OPL3 mode enabled");
    opl.mode = 3;
    return;
  }
  writelog(midi_level(4), "Switching to OPL mode %d from %d", mode, opl.mode);
  // Has to come before the state is cleared, because the note-offs need the old mode, midinote and
  // midichan.
  for (int c = 0; c < 18; c++) opl_keyonoff(c, false);
  opl.mode = uint8_t(mode);
  if (opl.timer_running) pc_system.deactivate_timer(opl.timer_handle);
  opl.timer_running = 0;
  opl.drumchannel = 10;
  // One bit for each free MIDI channel. 0xFBFF lacks bit 10, which keeps the drum channel out of
  // the pool.
  opl.midichannels = 0xFBFF;
  for (sb16_opl_chip_t& chip : opl.chip) {
    chip.wsenable = chip.tmask = chip.tflag = chip.percmode = 0;
    chip.timer1 = chip.timer2 = chip.timerinit1 = chip.timerinit2 = 0;
  }
  std::memset(opl.oper, 0, sizeof(opl.oper));
  for (int c = 0; c < 18; c++) {
    sb16_opl_channel_t& ch = opl.chan[c];
    ch.opnum1 = ch.opnum2 = ch.opnum3 = ch.opnum4 = 0;
    ch.outputlevel1 = ch.outputlevel2 = ch.outputlevel3 = ch.outputlevel4 = 0;
    ch.freq = 0;
    ch.afreq = 0;
    ch.needprogch = ch.midion = false;
    ch.midinote = 0;
    ch.midibend = 0;
    ch.midivol = 0;
    ch.midichan = 0xFF;
    ch.nop = 2;
    // Operators lie in groups of three, and a channel's second one is three after its first.
    // Channel 4 gets 4 + 3 = 7 and 10; channel 9 gets 18 and 21, which are on the second chip.
    ch.opnum1 = uint32_t(c + 3 * (c / 3));
    ch.opnum2 = ch.opnum1 + 3;
  }
  // Channel 0 gets operators 6 and 9 from channel 3 in advance. It is nop, not these fields, that
  // tells whether a pair is joined.
  for (int first : pair_first) {
    opl.chan[first].opnum3 = opl.chan[first + 3].opnum1;
    opl.chan[first].opnum4 = opl.chan[first + 3].opnum2;
  }
}

void qz_sb16_c::opl_data(uint32_t value, int chipid) {
  uint32_t r = opl.chip[chipid].index;
  uint8_t v = uint8_t(value);
  writelog(midi_level(4), "Write to OPL(%d) register %02x: %02x", chipid, r, v);

  int op = -1, channel = -1;
  bool op_register = (r >= 0x20 && r <= 0x95) || (r >= 0xE0 && r <= 0xF5);
  if (op_register) {
    int k = r & 7;
    if (k <= 5) {
      // Register offsets come in blocks of eight with six operators each. 0x2B has k = 3 and block
      // 1, so op is 9; on chip 1 it becomes 27.
      op = k + 6 * ((r / 8) & 3);
      if (op > 17)
        op = -1;
      else
        op += 18 * chipid;
    }
    if (op >= 0) {
      // Turns the operator back into its channel: op 9 is the second operator of channel 3. If
      // channel 0 has joined channel 3 to itself, the write then counts for channel 0.
      channel = op % 3 + 3 * (op / 6);
      int subop = (op % 6 >= 3) ? 1 : 0;
      if (channel >= 3 && opl.chan[channel - 3].nop == 4) {
        channel -= 3;
        subop += 2;
      }
      writelog(midi_level(5), "Is Channel %d, Oper %d, Subop %d", channel, op, subop);
    }
  } else if (r >= 0xA0 && r <= 0xC8) {
    if ((r & 0x0F) <= 8) channel = int(r & 0x0F) + 9 * chipid;
    // A channel with nop 0 has lent its operators to its partner, so writes to its own frequency,
    // key and connection registers are refused as unknown further down.
    if (channel >= 0 && opl.chan[channel].nop == 0) channel = -1;
    writelog(midi_level(5), "Is channel %d", channel);
  }

  auto unknown = [&] {
    writelog(midi_level(3), "Attempt to write %02x to unknown OPL(%d) register %02x", v, chipid, r);
  };
  sb16_opl_chip_t& chip = opl.chip[chipid];
  if (r == 0x01) {
    chip.wsenable = (v >> 5) & 1;
    if (v & 0x1F) writelog(midi_level(3), "Warning: Test Register set to %02x", v & 0x1F);
  } else if (r == 0x02) {
    chip.timer1 = chip.timerinit1 = v;
  } else if (r == 0x03) {
    // opl_timer() advances both timers every 80 microseconds; the factor 4 makes timer 2 count in
    // steps of 320. A value of 0x10 is stored as 64.
    chip.timer2 = chip.timerinit2 = uint16_t(4 * v);
  } else if (r == 0x04) {
    // In mode 2 the second chip's register 4 controls timers as on the first; in the other modes
    // it selects the joined pairs.
    if (chipid == 1 && opl.mode != 2)
      opl_set4opmode(v & 0x3F);
    else
      opl_settimermask(chipid, v);
  } else if (r == 0x05) {
    if (chipid == 1) {
      if (v & 1) {
        if (opl.mode == 0) {
          writelog(midi_level(4), "OPL3 mode enabled");
          opl.mode = 3;
        } else if (opl.mode != 3) {
          opl_entermode(3);
        }
      } else {
        opl_entermode(0);
      }
    }
  } else if (r == 0x08) {
    if (v) writelog(midi_level(3), "Warning: write of %02x to CSW/Note-sel ignored", v);
  } else if (op_register) {
    if (op < 0) return unknown();
    if (r >= 0x40 && r <= 0x55) {
      opl_changeop(op, v & 0xC0, channel, 1);
      // opl_entermode() leaves midivol at 0, so a channel's note-ons carry velocity 0 until a
      // write arrives here.
      opl.chan[channel].midivol = 127;
    } else if (r >= 0xE0) {
      opl_changeop(op, v & 7, channel, 5);
    } else if ((r >= 0x20 && r <= 0x35) || (r >= 0x60 && r <= 0x75) || (r >= 0x80 && r <= 0x95)) {
      // The register group picks the byte: 0x20 gives 0, 0x60 gives 2 and 0x80 gives 3.
      opl_changeop(op, v, channel, int(r / 32 - 1));
    } else {
      unknown();
    }
  } else if (r >= 0xA0 && r <= 0xA8) {
    if (channel < 0) return unknown();
    sb16_opl_channel_t& ch = opl.chan[channel];
    if (v != (ch.freq & 0xFF)) {
      ch.freq = uint16_t((ch.freq & 0xFF00) | v);
      opl_setfreq(channel);
    }
  } else if (r >= 0xB0 && r <= 0xB8) {
    if (channel < 0) return unknown();
    sb16_opl_channel_t& ch = opl.chan[channel];
    if ((v & 0x1F) != ((ch.freq >> 8) & 0x1F)) {
      ch.freq = uint16_t((ch.freq & 0x00FF) | (v & 0x1F) << 8);
      opl_setfreq(channel);
    }
    // Comes after opl_setfreq(), so that a note-on carries the note of the frequency just written.
    opl_keyonoff(channel, (v & 0x20) != 0);
  } else if (r == 0xBD) {
    // no rhythm mode
  } else if (r >= 0xC0 && r <= 0xC8) {
    if (channel < 0) return unknown();
    int first = int(opl.chan[channel].opnum1);
    // Read before opl_changeop() overwrites it, since only a change of bit 0 calls for
    // opl_setmodulation().
    uint8_t old = opl.oper[first][4];
    opl_changeop(first, v & 0x3F, channel, 4);
    if ((old ^ v) & 1) opl_setmodulation(channel);
  } else {
    unknown();
  }
}

uint32_t qz_sb16_c::opl_status(int chipid) {
  uint32_t result = opl.chip[chipid].tflag;
  writelog(midi_level(5), "OPL status of chip %d is %02x", chipid, result);
  return result;
}

void qz_sb16_c::opl_changeop(int op, uint8_t value, int channel, int byte) {
  if (opl.oper[op][byte] == value) return;
  opl.oper[op][byte] = value;
  opl.chan[channel].needprogch = true;
}

// Bit 7 clears the status flags, and the other bits of such a write are ignored. Otherwise 0x63
// keeps the start bits 0 and 1 and the mask bits 5 and 6.
void qz_sb16_c::opl_settimermask(int chipid, uint8_t value) {
  sb16_opl_chip_t& chip = opl.chip[chipid];
  if (value & 0x80) {
    writelog(midi_level(5), "IRQ Reset called");
    chip.tflag = 0;
    return;
  }
  chip.tmask = value & 0x63;
  writelog(midi_level(5), "New timer mask for chip %d is %02x", chipid, chip.tmask);
  bool started = (value & 3) != 0;
  if (started == (opl.timer_running != 0)) return;
  if (started) {
    writelog(midi_level(5), "Starting timers");
    uint64_t ticks = uint64_t(80 * pc_system.ticks_per_usec);
    pc_system.arm_timer_ticks(opl.timer_handle, ticks ? ticks : 1, true);
    opl.timer_running = 1;
  } else {
    writelog(midi_level(5), "Stopping timers");
    pc_system.deactivate_timer(opl.timer_handle);
    opl.timer_running = 0;
  }
}

void qz_sb16_c::opl_timer(void* owner) {
  qz_sb16_c* c = static_cast<qz_sb16_c*>(owner);
  for (int chipid = 0; chipid < 2; chipid++) {
    sb16_opl_chip_t& chip = c->opl.chip[chipid];
    for (int t = 1; t <= 2; t++) {
      if (!(chip.tmask & (t == 1 ? 0x01 : 0x02))) continue;
      uint16_t& counter = t == 1 ? chip.timer1 : chip.timer2;
      uint16_t v = counter++;
      if ((v & (t == 1 ? 0xFF : 0x3FF)) != 0) continue;
      counter = t == 1 ? chip.timerinit1 : chip.timerinit2;
      // A masked timer has been reloaded by now and goes on counting, but it leaves the status
      // flags alone.
      if (chip.tmask & (t == 1 ? 0x40 : 0x20)) continue;
      c->writelog(c->midi_level(5), "OPL Timer Interrupt: Chip %d, Timer %d", chipid, t);
      chip.tflag |= 0x80 | (t == 1 ? 0x40 : 0x20);
    }
  }
}

void qz_sb16_c::opl_set4opmode(int bits) {
  writelog(midi_level(4), "Switching to 4-op mode %02x", bits);
  for (int i = 0; i < 6; i++) {
    int c = pair_first[i], p = c + 3;
    sb16_opl_channel_t& first = opl.chan[c];
    if (bits & (1 << i)) {
      if (opl.mode != 4 && first.midion) {
        first.midion = false;
        if (first.midichan == 0xFF) {
          for (int m = 0; m < 16; m++) {
            if (opl.midichannels & (1u << m)) {
              opl.midichannels &= uint16_t(~(1u << m));
              first.midichan = uint8_t(m);
              first.needprogch = true;
              break;
            }
          }
        }
        if (first.midichan != 0xFF) {
          const uint8_t data[2] = {first.midinote, 0};
          writemidicommand(0x80 + first.midichan, 2, data);
        }
      }
      // The second channel must be silenced before its nop becomes 0, because from then on
      // opl_data() refuses its key-off.
      opl_keyonoff(p, false);
      first.nop = 4;
      opl.chan[p].nop = 0;
      first.needprogch = true;
    } else {
      opl_keyonoff(c, false);
      first.nop = opl.chan[p].nop = 2;
      first.needprogch = opl.chan[p].needprogch = true;
    }
  }
}

void qz_sb16_c::opl_setmodulation(int channel) {
  sb16_opl_channel_t& ch = opl.chan[channel];
  if (ch.nop != 2 && ch.nop != 4) return;
  ch.ncarr = (opl.oper[ch.opnum1][4] & 1) + 1;
  ch.needprogch = true;
}

void qz_sb16_c::opl_setfreq(int channel) {
  sb16_opl_channel_t& ch = opl.chan[channel];
  uint32_t fnum = ch.freq & 0x3FF, block = (ch.freq >> 10) & 7;
  writelog(midi_level(5), "F-Num is %d, block is %d", fnum, block);
  // afreq is in millihertz. F-number 580 in block 4 gives 580 * 3107250 >> 12 = 439991, or 439.991
  // Hz, which rounds to note 69. An F-number of 0 skips the logarithm and gives note 0.
  ch.afreq = uint32_t((uint64_t(fnum) * 3107250u) >> (16 - block));

  // The nearest equal-tempered note, A4 (440 Hz) being note 69.
  int note = 0;
  if (ch.afreq > 0) {
    note = int(std::lround(69.0 + 12.0 * std::log2(ch.afreq / 440000.0)));
    note = std::clamp(note, 0, 127);
  }
  int octave = note / 12 - 6, key = note % 12;
  ch.midinote = uint8_t(note);
  writelog(midi_level(5), "New frequency %.3f is key %d in octave %d; midi note %d",
           ch.afreq / 1000.0, key, octave, ch.midinote);
}

// Acts only on a change of the key state, so repeated key-on writes send nothing. The first note
// takes the lowest free MIDI channel, which the FM channel then keeps until opl_entermode()
// refills the pool.
void qz_sb16_c::opl_keyonoff(int channel, bool on) {
  sb16_opl_channel_t& ch = opl.chan[channel];
  if (opl.mode == 4 || ch.midion == on) return;
  ch.midion = on;
  if (ch.midichan == 0xFF) {
    for (int m = 0; m < 16; m++) {
      if (opl.midichannels & (1u << m)) {
        opl.midichannels &= uint16_t(~(1u << m));
        ch.midichan = uint8_t(m);
        ch.needprogch = true;
        break;
      }
    }
  }
  // The pool has 15 MIDI channels for 18 FM channels, so a late one may find none and then sends
  // nothing.
  if (ch.midichan == 0xFF) return;
  if (on) {
    const uint8_t data[2] = {ch.midinote, ch.midivol};
    writemidicommand(0x90 + ch.midichan, 2, data);
  } else {
    const uint8_t data[2] = {ch.midinote, 0};
    writemidicommand(0x80 + ch.midichan, 2, data);
  }
}
