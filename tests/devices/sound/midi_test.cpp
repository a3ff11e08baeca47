// The MIDI side of the card: the MPU-401's commands and message assembly,
// the emulator port and its remapping, the OPL registers turned into notes,
// and the MIDI and raw files they are written to.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "sb16_fixture.h"

namespace {

// Adds writers for the MIDI, emulator and OPL ports to the bench. The fixture's midimode 3 writes
// messages to the file as raw bytes, which raw_midi() returns; since that ends the card, it must
// be a test's last use of it.
class midi_test : public sb16_test {
 protected:
  // Command 0x3F makes later bytes on 0x330 MIDI data. The read takes an acknowledge and lowers
  // the interrupt line.
  void uart() {
    out(0x331, 0x3F);
    in(0x330);
  }
  void mpu(std::initializer_list<uint8_t> values) {
    for (uint8_t v : values) out(0x330, v);
  }
  static void emul(std::initializer_list<uint8_t> values) {
    for (uint8_t v : values) out(0x333, v);
  }
  // Reads a fixed number of bytes without asking whether any wait, so the caller must know the
  // answer's length.
  static bytes emul_answers(size_t n) {
    bytes b;
    for (size_t i = 0; i < n; i++) b.push_back(in(0x333));
    return b;
  }
  // The raw MIDI file of the run, once the run has ended.
  bytes raw_midi() {
    finish();
    // The file is created with the first message, so a missing file means that nothing was sent.
    return std::filesystem::exists(midi_path()) ? file_bytes(midi_path()) : bytes{};
  }
  // Base 0x388 reaches the first bank, channels 0 to 8, and 0x38A the second, from channel 9 on.
  void opl(uint16_t base, uint8_t reg, uint8_t value) {
    out(base, reg);
    out(uint16_t(base + 1), value);
  }
};

TEST_F(midi_test, uart_mode_interrupt_and_acknowledge) {
  start();
  // Removes the start-up acknowledge, so that the 0xFE read later belongs to command 0x3F.
  in(0x330);
  ack_port = 0;
  out(0x331, 0x3F);
  run_usec(1);
  EXPECT_EQ(card_interrupts(), 1u);
  EXPECT_TRUE(line_raised());
  EXPECT_EQ(in(0x331), 0x00);
  EXPECT_EQ(in(0x330), 0xFE);
  EXPECT_FALSE(line_raised());
  EXPECT_EQ(in(0x331), 0x80);
}

TEST_F(midi_test, messages_are_assembled_without_running_status) {
  // A data byte without a status byte is dropped. A message cut short by a new status is written
  // as far as it came. Sysex gets its length after 0xF0, here 5 for the four data bytes and the
  // closing 0xF7.
  const struct {
    const char* name;
    std::vector<uint8_t> in;
    bytes out;
  } cases[] = {
      {"note on", {0x90, 0x3C, 0x40}, {0x90, 0x3C, 0x40}},
      {"no running status", {0x90, 0x3C, 0x40, 0x3C, 0x00}, {0x90, 0x3C, 0x40}},
      {"sysex with its end", {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7},
       {0xF0, 0x05, 0x7E, 0x7F, 0x09, 0x01, 0xF7}},
      {"incomplete message", {0x90, 0x3C, 0x80, 0x3C, 0x00}, {0x90, 0x3C, 0x80, 0x3C, 0x00}},
      {"program change", {0xC3, 0x05}, {0xC3, 0x05}},
  };
  for (const auto& c : cases) {
    // Each row needs a new card, because raw_midi() ends the one it reads from.
    start();
    uart();
    for (uint8_t b : c.in) out(0x330, b);
    EXPECT_EQ(raw_midi(), c.out) << c.name;
  }
}

TEST_F(midi_test, data_outside_uart_mode_is_a_command_unless_prefixed) {
  start();
  in(0x330);
  mpu({0x90});
  EXPECT_EQ(in(0x330), 0xFE) << "taken as a command and acknowledged";
  // 0xD0 announces one MIDI message on the data port. The three bytes from 0x90 use it up, so the
  // 0x80 after them is a command again.
  out(0x331, 0xD0);
  in(0x330);
  mpu({0x90, 0x3C, 0x40, 0x80});
  EXPECT_EQ(in(0x330), 0xFE) << "the prefix covered one message only";
  EXPECT_EQ(raw_midi(), (bytes{0x90, 0x3C, 0x40}));
}

TEST_F(midi_test, dsp_midi_bytes_are_midi_without_the_mpu_in_uart_mode) {
  start();
  in(0x330);
  dsp_write({0x38, 0x90, 0x38, 0x3C, 0x38, 0x40});  // one byte per command
  // After 0x34 the bytes written to the DSP are MIDI data themselves, with no 0x38 before each.
  dsp_write({0x34, 0xC1, 0x07});                    // the DSP's UART MIDI mode
  EXPECT_EQ(in(0x331), 0x80) << "nothing was taken as an MPU command";
  EXPECT_EQ(raw_midi(), (bytes{0x90, 0x3C, 0x40, 0xC1, 0x07}));
}

TEST_F(midi_test, standard_midi_file_of_one_note) {
  set_option("sound.sb16.midimode", 2);
  start();
  uart();
  mpu({0x90, 0x3C, 0x40});
  // The file has 384 ticks to a quarter note of 500000 microseconds, so a tick is about 1302
  // microseconds. The extra 100 get past tick 384 without reaching 385.
  run_usec(384 * 1302 + 100);
  mpu({0x80, 0x3C, 0x00});
  finish();
  bytes f = file_bytes(midi_path());
  // 0x0180 is the 384 ticks and 0x07A120 the tempo of 500000. The track length 0x1C is 28: 15
  // bytes of tempo and time signature here and the 13 added below.
  const uint8_t header[37] = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0x01, 0x80,
                              'M', 'T', 'r', 'k', 0, 0, 0, 0x1C, 0x00, 0xFF, 0x51, 0x03,
                              0x07, 0xA1, 0x20, 0x00, 0xFF, 0x58, 0x04, 0x04, 0x02, 0x18, 0x08};
  bytes expected(header, header + 37);
  // The second delta time is 384 as a variable-length number, 3 * 128 + 0, hence 0x83 0x00. The
  // last four bytes are the end of the track.
  for (uint8_t b : {0x00, 0x90, 0x3C, 0x40, 0x83, 0x00, 0x80, 0x3C, 0x00, 0x00, 0xFF, 0x2F, 0x00})
    expected.push_back(b);
  EXPECT_EQ(f, expected);
}

TEST_F(midi_test, emulator_port_commands) {
  start();
  in(0x333);
  emul({10});
  EXPECT_EQ(emul_answers(2), (bytes{0xFE, 0x55}));
  emul({5, 0});
  std::string text = "SB16 Emulator for Tamvu\n";
  bytes expected{0xFE};
  expected.insert(expected.end(), text.begin(), text.end());
  EXPECT_EQ(emul_answers(expected.size()), expected);
  emul({12});
  EXPECT_EQ(in(0x333), 0x00) << "an unknown command answers nothing";
  emul({5, 5});
  // The acknowledge, the 21 characters up to the mode, and 28 for the mode with its line end.
  bytes mode = emul_answers(1 + 21 + 28);
  EXPECT_EQ(std::string(mode.begin() + 1, mode.end()), "Current OPL2/3 mode: single OPL2 (OPL3 disabled)\n");
  emul({3, 0, 40});
  EXPECT_EQ(emul_answers(2), (bytes{0xFE, 0x02}));
  // Bank 1/0 is mapped to LSB 5. The 255 leaves the MSB alone: the expected bytes below contain
  // controller 0x20 but no new controller 0.
  emul({2, 1, 0, 255, 5});
  EXPECT_EQ(card->emuldata.remaps, 2);
  const sb16_remap_t& bank = card->emuldata.remaplist[1];
  EXPECT_EQ(bank.oldbankmsb, 1);
  EXPECT_EQ(bank.oldbanklsb, 0);
  EXPECT_EQ(bank.oldprogch, 255);
  EXPECT_EQ(bank.newbankmsb, 255);
  EXPECT_EQ(bank.newbanklsb, 5);

  // Forced UART mode outlives the MPU's reset.
  emul({8, 1});
  // 0xFF resets the MPU, which would otherwise leave UART mode.
  out(0x331, 0xFF);
  EXPECT_TRUE(card->mpu401.uartmode);
  // A program change to 0 is followed by one to 40; bank 1/0 by LSB 5.
  mpu({0xC2, 0x00, 0xB1, 0x00, 0x01});
  EXPECT_EQ(raw_midi(),
            (bytes{0xC2, 0x00, 0xC2, 40, 0xB1, 0x00, 0x01, 0xC1, 40, 0xB1, 0x20, 0x05}));
}

TEST_F(midi_test, closing_the_outputs_before_any_data_is_safe) {
  // Off, host devices never opened, files never opened.
  for (int mode : {0, 1, 2, 3}) {
    set_option("sound.sb16.midimode", mode);
    set_option("sound.sb16.wavemode", mode);
    start();
    // Emulator command 6 closes both outputs and sets both modes to 0.
    emul({6});
    EXPECT_EQ(card->midimode, 0u);
    EXPECT_EQ(card->wavemode, 0u);
    finish();
    EXPECT_FALSE(std::filesystem::exists(midi_path()));
    EXPECT_FALSE(std::filesystem::exists(wave_path()));
  }
  // And after data: the files are finished and closed at once.
  set_option("sound.sb16.midimode", 2);
  start();
  uart();
  mpu({0x90, 0x3C, 0x40});
  emul({6});
  // Read while the card still exists, so command 6 itself must have written the end of the track
  // and its length: 45 - 22 = 23, or 0x17.
  bytes f = file_bytes(midi_path());
  ASSERT_EQ(f.size(), 45u);
  EXPECT_EQ(bytes(f.begin() + 18, f.begin() + 22), (bytes{0, 0, 0, 0x17}));
}

// A channel's frequency in millihertz and its note, the nearest one of the
// equal-tempered scale.
TEST_F(midi_test, opl_notes_from_frequencies) {
  // The frequency is fnum * 49716 / 2^(20 - block) Hz: 580 in block 4 gives 439.991 Hz, note 69.
  // The last two rows are the extremes, where 0.047 Hz is held at note 0.
  const struct {
    uint16_t fnum;
    uint8_t block;
    uint32_t afreq;
    uint8_t note;
  } cases[] = {
      {580, 4, 439991, 69}, {363, 4, 275373, 61}, {343, 4, 260201, 60},
      {1, 0, 47, 0},        {1023, 7, 6208431, 115},
  };
  start();
  // The low eight bits go first, since the write to 0xB0 carries the key-on bit and starts the
  // note. For 580, or 0x244, in block 4 the two values are 0x44 and 0x32.
  auto play = [this](uint16_t fnum, uint8_t block) {
    opl(0x388, 0xA0, uint8_t(fnum));
    opl(0x388, 0xB0, uint8_t(0x20 | block << 2 | fnum >> 8));
  };
  for (const auto& c : cases) {
    play(c.fnum, c.block);
    EXPECT_EQ(card->opl.chan[0].afreq, c.afreq) << c.fnum;
    EXPECT_EQ(card->opl.chan[0].midinote, c.note) << c.fnum;
    // Releases the key, so that the next row starts a new note.
    opl(0x388, 0xB0, 0x00);
  }
  // The F-numbers that tune block 4 to the notes of two octaves give back
  // every one of them.
  for (int n = 48; n <= 72; n++) {
    double hz = 440.0 * std::pow(2.0, (n - 69) / 12.0);
    // The inverse of the card's formula for block 4: 440 Hz gives 580, and note 72 about 690,
    // still within ten bits.
    play(uint16_t(std::lround(hz * 4096 / 3107.25)), 4);
    EXPECT_EQ(card->opl.chan[0].midinote, n);
    opl(0x388, 0xB0, 0x00);
  }
  bytes m = raw_midi();
  ASSERT_GE(m.size(), 3u);
  EXPECT_EQ(bytes(m.begin(), m.begin() + 3), (bytes{0x90, 69, 0})) << "no level written yet";
}

TEST_F(midi_test, opl_channels_take_midi_channels_but_not_the_drums) {
  start();
  opl(0x388, 0x40, 0x10);  // a level: velocity 127
  // 0x20 is key-on with block 0 and no frequency bits, which is why the first message holds note
  // 0.
  for (int c = 0; c < 9; c++) opl(0x388, uint8_t(0xB0 + c), 0x20);
  for (int c = 0; c < 3; c++) opl(0x38A, uint8_t(0xB0 + c), 0x20);
  EXPECT_EQ(card->opl.chan[0].midichan, 0);
  EXPECT_EQ(card->opl.chan[1].midichan, 1);
  EXPECT_EQ(card->opl.chan[8].midichan, 8);
  EXPECT_EQ(card->opl.chan[9].midichan, 9);
  EXPECT_EQ(card->opl.chan[10].midichan, 11) << "channel 10 is the drums'";
  bytes m = raw_midi();
  EXPECT_EQ(bytes(m.begin(), m.begin() + 3), (bytes{0x90, 0, 127}));
}

TEST_F(midi_test, opl_timers_set_their_status_flags) {
  start();
  // 0x60 masks both timers and 0x80 clears the flags, so the test starts from a known status.
  opl(0x388, 0x04, 0x60);
  opl(0x388, 0x04, 0x80);
  EXPECT_EQ(in(0x388) & 0xE0, 0);
  opl(0x388, 0x02, 0xFF);
  // Starts timer 1 with timer 2 masked. Its expiry sets bit 6 together with the common bit 7,
  // hence 0xC0; timer 2 sets bit 5 instead, hence 0xA0.
  opl(0x388, 0x04, 0x21);
  run_usec(159);
  EXPECT_EQ(in(0x388), 0x00);
  run_usec(2);
  EXPECT_EQ(in(0x388), 0xC0);
  opl(0x388, 0x04, 0x80);
  EXPECT_EQ(in(0x388), 0x00);
  opl(0x388, 0x04, 0x00);
  opl(0x388, 0x03, 0xFF);
  opl(0x388, 0x04, 0x42);
  run_usec(401);
  EXPECT_EQ(in(0x388), 0xA0);
}

TEST_F(midi_test, opl3_mode_switch_ends_the_notes) {
  start();
  opl(0x388, 0xA0, 0x44);
  opl(0x388, 0xB0, 0x32);
  opl(0x38A, 0x05, 0x01);
  EXPECT_EQ(card->opl.mode, 3);
  EXPECT_TRUE(card->opl.chan[0].midion) << "0 to 3 resets nothing";
  // Register 0xA3 of the second bank is channel 9 + 3 = 12.
  opl(0x38A, 0xA3, 0x10);
  EXPECT_EQ(card->opl.chan[12].freq & 0xFF, 0x10);
  opl(0x38A, 0x05, 0x00);
  EXPECT_EQ(card->opl.mode, 0);
  EXPECT_FALSE(card->opl.chan[0].midion);
  bytes m = raw_midi();
  ASSERT_EQ(m.size(), 6u);
  // The switch back must send a note-off for the very note that was started; a note missed here
  // would go on sounding.
  EXPECT_EQ(bytes(m.begin() + 3, m.end()), (bytes{0x80, m[1], 0}));
}

}  // namespace
