// The card's ports, the DSP's commands and its DMA transfers through the
// board's DMA and interrupt controllers, and the mixer with the resources
// it selects.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "sb16_fixture.h"

namespace {

// A new card starts with acknowledge bytes waiting: 0xAA from the DSP and 0xFE from both the MPU
// and the emulator port. Tests that compare answers must therefore drain these first.
TEST_F(sb16_test, set_up_answers_on_every_unit_and_owns_its_resources) {
  start();
  EXPECT_EQ(in(0x22A), 0xAA);
  // Bit 7 of the MPU status is clear while a byte waits, so 0x00 means data and 0x80, after the
  // read of 0x330, means none.
  EXPECT_EQ(in(0x331), 0x00) << "the MPU holds its reset acknowledge";
  EXPECT_EQ(in(0x330), 0xFE);
  EXPECT_EQ(in(0x331), 0x80);
  EXPECT_EQ(in(0x333), 0xFE);
  EXPECT_STREQ(device_hub.get_irq_owner(5), "SB16");
  EXPECT_TRUE(dma->s[0].chan[1].used);
  EXPECT_FALSE(dma->s[1].chan[1].used) << "no 16-bit channel by default";
  EXPECT_EQ(in(0x221), 0xFF);
  EXPECT_EQ(in(0x224), 0xFF);
  EXPECT_EQ(device_hub.inp(0x220, 2), 0xFFFFu) << "byte access only";
  // Reading an empty FIFO repeats the byte read last.
  EXPECT_EQ(in(0x22A), 0xAA);
  EXPECT_EQ(in(0x22A), 0xAA);
}

TEST_F(sb16_test, reset_pulse_answers_once) {
  start();
  // Takes away the 0xAA left from start-up, so that the one compared below can come from the pulse
  // alone.
  dsp_answers();
  out(0x226, 1);
  out(0x226, 0);
  EXPECT_EQ(dsp_answers(), bytes{0xAA});
  out(0x226, 0);
  EXPECT_EQ(dsp_answers(), bytes{}) << "a second 0 is no pulse";
}

TEST_F(sb16_test, commands_answer_as_a_sound_blaster_16) {
  start();
  dsp_answers();
  const char copyright[] = "COPYRIGHT (C) CREATIVE TECHNOLOGY LTD, 1992.";
  bytes text(copyright, copyright + std::strlen(copyright));
  // The DSP sends the string's closing zero as well, and strlen() does not count it.
  text.push_back(0);
  // Each row is a byte sequence for port 0x22C and what must then be waiting at 0x22A. Some rows
  // hold two commands, because a stored value is proved by reading it back: 0xE4 stores 0x3C and
  // 0xE8 returns it.
  const struct {
    std::vector<uint8_t> command;
    bytes answer;
  } cases[] = {
      {{0xE1}, {0x04, 0x05}},
      {{0xE0, 0x5A}, {0xA5}},
      {{0xF9, 0x37}, {0x38}},
      {{0xF9, 0x0E}, {0xFF}},
      {{0xF9, 0x99}, {0x00}},
      {{0xE3}, text},
      {{0xE4, 0x3C, 0xE8}, {0x3C}},
      {{0xD1, 0xD8}, {0xFF}},
      {{0xD3, 0xD8}, {0x00}},
      {{0x0F, 0x05}, {0x01}},
      {{0x0E, 0x07, 0x33, 0x0F, 0x07}, {0x33}},
      {{0x20}, {0x80}},
      {{0x04, 0x01, 0x05, 0x01, 0x02}, {}},  // arguments taken and dropped
      {{0x6B}, {}},                          // unknown
  };
  // The rows share one card, so dsp_answers() has to empty the FIFO each time. A byte left over
  // would show up in the next row's answer.
  for (const auto& c : cases) {
    for (uint8_t b : c.command) out(0x22C, b);
    EXPECT_EQ(dsp_answers(), c.answer) << "command " << int(c.command[0]);
  }
}

TEST_F(sb16_test, sample_rates_and_time_constants) {
  start();
  const sb16_dma_t& d = card->dsp.dma;
  // The rate is 1000000 / (256 - constant): 0xA6 is 166, and 1000000 / 90 gives 11111.
  dsp_write({0x40, 0xA6});
  EXPECT_EQ(d.samplerate, 11111);
  // Command 0x41 takes the high byte first, 0x5622 being 22050. The 16-bit time constant is 65536
  // - 256000000 / 22050, that is 65536 - 11609 = 53927 or 0xD2A7.
  dsp_write({0x41, 0x56, 0x22});
  EXPECT_EQ(d.samplerate, 22050);
  EXPECT_EQ(d.timeconstant, 0xD2A7);
  // A rate of 0 has no time constant; the transfer then runs at 10752 Hz.
  dsp_write({0x42, 0x00, 0x00});
  EXPECT_EQ(d.samplerate, 0);
  EXPECT_EQ(d.timeconstant, 0xD2A7);
  // Starting a transfer is what replaces the rate of 0, so the fallback rate and its period of 93
  // ticks can be seen only after this command.
  dsp_write({0xC0, 0x00, 0x0F, 0x00});
  EXPECT_EQ(d.samplerate, 10752);
  EXPECT_EQ(d.timer, 1000000u / 10752);
  // The highest time constant gives the fastest rate the 16 bits hold.
  dsp_write({0x40, 0xFF});
  // 256 - 0xFF is 1, so the rate would be 1000000; kept in 16 bits it becomes 16960.
  EXPECT_EQ(d.samplerate, uint16_t(1000000));
}

TEST_F(sb16_test, transfer_periods_follow_rate_width_and_channel) {
  // The period is dmatimer / (rate * units per frame), rounded down, and the count is the number
  // of DMA units minus one. For 256 stereo frames of 16 bits, the wide channel moves 512 words at
  // 88200 a second, giving 11 and 511. The 8-bit channel moves 1024 bytes at 176400 a second,
  // giving 5 and 1023. With a dmatimer of 100000 the quotient is 0.
  const struct {
    uint32_t dmatimer;
    uint16_t rate;
    std::vector<uint8_t> command;
    bool dma16;
    uint32_t timer;
    uint16_t count;
  } cases[] = {
      {1000000, 22050, {0xC0, 0x00, 0xFF, 0x00}, false, 45, 255},
      {1000000, 44100, {0xB0, 0x30, 0xFF, 0x00}, true, 11, 511},   // stereo words
      {1000000, 44100, {0xB0, 0x30, 0xFF, 0x00}, false, 5, 1023},  // words as bytes
      {100000, 44100, {0xB0, 0x30, 0xFF, 0x00}, false, 0, 1023},
  };
  for (const auto& c : cases) {
    // The option is set before start(), so that the row's card is built with it.
    set_option("sound.sb16.dmatimer", c.dmatimer);
    start();
    // Value 0x22 in mixer register 0x81 selects channels 1 and 5. Without it the card has no
    // 16-bit channel and moves words as bytes, which is what the last two rows expect.
    if (c.dma16) {
      out(0x224, 0x81);
      out(0x225, 0x22);
    }
    dsp_write({0x41, uint8_t(c.rate >> 8), uint8_t(c.rate)});
    for (uint8_t b : c.command) out(0x22C, b);
    EXPECT_EQ(card->dsp.dma.timer, c.timer) << c.rate << (c.dma16 ? " on DMA 5" : "");
    EXPECT_EQ(card->dsp.dma.count, c.count);
    // This holds for the row with a period of 0 too: the timer must run even though the division
    // gave nothing.
    EXPECT_TRUE(pc_system.timer_active(card->dsp.timer_handle));
    finish();
  }
}

// The VOC file's sound-data blocks after its 26-byte header: the header of
// each, then its data appended.
struct voc_t {
  std::vector<bytes> headers;
  // Data bytes per block, without the block's own header: a type 9 block of length 8204 counts as
  // 8192.
  std::vector<size_t> sizes;
  bytes samples;
  // True only if the type 0 block is the last byte of the file; it stays false if the data ends
  // without such a block.
  bool terminated = false;
};

// Walks the chain of blocks, each a type byte, a 24-bit length with the low byte first, and that
// many bytes. The length includes the block's header, so the header size is taken off to get the
// sample data.
voc_t parse_voc(const bytes& f) {
  voc_t v;
  size_t at = 26;
  while (at < f.size()) {
    uint8_t type = f[at];
    // The terminator is a single byte without a length field, so it has to be recognised before
    // the length is read.
    if (type == 0) {
      v.terminated = at + 1 == f.size();
      break;
    }
    size_t len = f[at + 1] | f[at + 2] << 8 | f[at + 3] << 16;
    size_t header = type == 9 ? 12 : type == 3 ? 3 : 0;
    v.headers.emplace_back(f.begin() + long(at + 4), f.begin() + long(at + 4 + header));
    v.sizes.push_back(len - header);
    v.samples.insert(v.samples.end(), f.begin() + long(at + 4 + header),
                     f.begin() + long(at + 4 + len));
    at += 4 + len;
  }
  return v;
}

TEST_F(sb16_test, single_cycle_block_plays_into_a_voc_file_with_one_interrupt) {
  set_option("sound.sb16.wavemode", 2);
  start();
  bytes sound(20000);
  // i * 7 alone repeats every 256 bytes. Adding i / 256 makes neighbouring pages differ, so a page
  // that is skipped or played twice shows in the comparison.
  for (size_t i = 0; i < sound.size(); i++) sound[i] = uint8_t(i * 7 + i / 256);
  poke(0x20000, sound);
  program_dma(1, false, 0x20000, uint16_t(sound.size() - 1));
  // The last two bytes start command 0xC0; the transfer begins when the next line supplies its
  // length, 19999, low byte first.
  dsp_write({0x41, 0x56, 0x22, 0xC0, 0x00});
  dsp_write({uint8_t((sound.size() - 1) & 0xFF), uint8_t((sound.size() - 1) >> 8)});
  // 20000 bytes at 45 microseconds each, with a millisecond to spare for the interrupt.
  run_usec(20000 * 45 + 1000);
  EXPECT_EQ(card_interrupts(), 1u);
  EXPECT_FALSE(line_raised()) << "reading 0x22E ended the request";
  // The low bits of mixer register 0x82 are the pending interrupt flags; the handler's read of
  // 0x22E has to clear them as well as the line.
  EXPECT_EQ(card->mixer_reg[0x82] & 0x07, 0);
  EXPECT_EQ(card->dsp.dma.mode, 0u);
  EXPECT_FALSE(pc_system.timer_active(card->dsp.timer_handle));
  // The file is complete only after the card has ended, so this must come before it is read.
  finish();

  bytes f = file_bytes(wave_path());
  const char magic[] = "Creative Voice File\x1A\x1A\x00\x14\x01\x1F\x11";
  // The header contains a zero byte, so it is compared over a fixed 26 bytes and not as a C
  // string.
  ASSERT_GE(f.size(), 26u);
  EXPECT_EQ(bytes(f.begin(), f.begin() + 26), bytes(magic, magic + 26));
  voc_t v = parse_voc(f);
  EXPECT_TRUE(v.terminated);
  // Samples are written in blocks of up to 8192 bytes: 20000 = 8192 + 8192 + 3616.
  EXPECT_EQ(v.sizes, (std::vector<size_t>{8192, 8192, 3616}));
  // The rate 22050 in four bytes with the low byte first, 8 bits, one channel, then format 0 for
  // unsigned 8-bit samples.
  EXPECT_EQ(v.headers[0], (bytes{0x22, 0x56, 0, 0, 8, 1, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(v.samples, sound);
}

TEST_F(sb16_test, sixteen_bit_stereo_on_the_wide_channel) {
  set_option("sound.sb16.wavemode", 2);
  start();
  out(0x224, 0x81);
  out(0x225, 0x22);
  ASSERT_TRUE(dma->s[1].chan[1].used);
  bytes sound(4000);
  for (size_t i = 0; i < sound.size(); i++) sound[i] = uint8_t(i ^ (i >> 3));
  poke(0x40000, sound);
  // 16-bit transfers are acknowledged at 0x22F, not at the fixture's default of 0x22E.
  ack_port = 0x22F;
  // The two sides count in different units. The controller gets words minus one, 4000 / 2 - 1 =
  // 1999, while the DSP command below gets stereo frames minus one, 4000 / 4 - 1 = 999.
  program_dma(5, false, 0x40000, uint16_t(sound.size() / 2 - 1));
  dsp_write({0x41, 0xAC, 0x44, 0xB0, 0x30});  // signed stereo
  uint16_t frames = uint16_t(sound.size() / 4 - 1);
  dsp_write({uint8_t(frames), uint8_t(frames >> 8)});
  run_usec(2000 * 11 + 1000);
  EXPECT_EQ(card_interrupts(), 1u);
  EXPECT_FALSE(line_raised());
  finish();
  voc_t v = parse_voc(file_bytes(wave_path()));
  ASSERT_EQ(v.headers.size(), 1u);
  // 0xAC44 is 44100; then 16 bits, two channels, and format 4 for signed 16-bit samples.
  EXPECT_EQ(v.headers[0], (bytes{0x44, 0xAC, 0, 0, 16, 2, 4, 0, 0, 0, 0, 0}));
  EXPECT_EQ(v.samples, sound);
}

TEST_F(sb16_test, auto_init_interrupts_every_block_until_exit) {
  start();
  bytes sound(400, 0x80);
  poke(0x10000, sound);
  program_dma(1, true, 0x10000, uint16_t(sound.size() - 1));
  // 0x48 stores the block length minus one and 0x1C starts the auto-init transfer with it. The DMA
  // buffer holds four such blocks and wraps by itself.
  dsp_write({0x41, 0x56, 0x22, 0x48, 99, 0, 0x1C});  // blocks of 100 bytes
  run_usec(100 * 45 * 3 + 50);
  EXPECT_EQ(card_interrupts(), 3u);
  EXPECT_EQ(card->dsp.dma.mode, 2u);
  // Leaving auto-init ends the transfer at once and raises an interrupt. The handler runs only
  // inside run_usec(), so the count stays at 3 until time passes.
  dsp_write({0xDA});
  EXPECT_EQ(card->dsp.dma.mode, 0u);
  EXPECT_EQ(card_interrupts(), 3u) << "the last block's interrupt waits for the handler";
  // 100 microseconds are far less than the 4500 of a block, so the fourth interrupt must come from
  // the exit command.
  run_usec(100);
  EXPECT_EQ(card_interrupts(), 4u);
  run_usec(100 * 45);
  EXPECT_EQ(card_interrupts(), 4u) << "the transfer has ended";
}

TEST_F(sb16_test, reset_during_a_transfer_keeps_later_interrupts_coming) {
  start();
  poke(0x10000, bytes(1000, 0x80));
  ack_port = 0;  // the guest resets instead of acknowledging
  program_dma(1, true, 0x10000, 999);
  dsp_write({0x41, 0x56, 0x22, 0x48, 199, 0, 0x1C});
  // Half of a block of 200 bytes, so the reset arrives while the transfer is running.
  run_usec(100 * 45);
  out(0x226, 1);
  out(0x226, 0);
  run_usec(10);
  EXPECT_EQ(card_interrupts(), 0u) << "the reset ends the aborted block's request";
  EXPECT_FALSE(line_raised());
  EXPECT_EQ(card->mixer_reg[0x82] & 0x03, 0);
  ack_port = 0x22E;
  // Drops the 0xAA of the reset.
  dsp_answers();
  // The DMA channel is still programmed with auto-init, so a new block of 100 bytes can start
  // without setting up the controller again.
  dsp_write({0x14, 99, 0});
  run_usec(100 * 45 + 100);
  EXPECT_EQ(card_interrupts(), 1u) << "the next block's interrupt reaches the guest";
}

TEST_F(sb16_test, pause_and_continue_hold_the_transfer) {
  start();
  poke(0x10000, bytes(200, 0x40));
  program_dma(1, false, 0x10000, 199);
  dsp_write({0x41, 0x56, 0x22, 0x14, 199, 0});
  run_usec(50 * 45);
  dsp_write({0xD0});
  uint16_t left = card->dsp.dma.count;
  // Longer than the whole transfer would take, so a transfer that went on despite the pause would
  // have finished and interrupted.
  run_usec(200 * 45);
  EXPECT_EQ(card->dsp.dma.count, left);
  EXPECT_EQ(card_interrupts(), 0u);
  dsp_write({0xD4});
  // About 150 of the 200 bytes are left; time for 160 is enough.
  run_usec(160 * 45);
  EXPECT_EQ(card_interrupts(), 1u);
}

// Recording takes its block length as its arguments, as the other
// single-cycle commands do.
TEST_F(sb16_test, recording_delivers_silence) {
  start();
  // Filled with a value other than 0x80, the middle level of unsigned 8-bit sound, so that the
  // silence can be told from untouched memory.
  poke(0x30000, bytes(64, 0x11));
  program_dma(1, false, 0x30000, 63);
  // program_dma() sets the channel up for reading from memory. This mode byte turns the direction
  // round and has to be written before the DSP command starts the transfer.
  out(0x0B, 0x45);  // write to memory on channel 1
  dsp_write({0x41, 0x56, 0x22, 0x24, 63, 0});
  run_usec(64 * 45 + 100);
  EXPECT_EQ(card_interrupts(), 1u);
  uint8_t got[64];
  physical_memory.readPhysicalPage(0x30000, 64, got);
  for (int i = 0; i < 64; i++) EXPECT_EQ(got[i], 0x80) << i;
}

TEST_F(sb16_test, direct_interrupt_and_its_acknowledge) {
  start();
  // The handler must leave the card alone here, as its read of 0x22E would drop the line before
  // the test can look at it.
  ack_port = 0;
  dsp_write({0xF2});
  run_usec(2);
  EXPECT_EQ(card_interrupts(), 1u);
  EXPECT_TRUE(line_raised());
  // The MPU's interrupt keeps the shared line up after the DSP's is taken.
  out(0x331, 0x3F);
  // Read for its effect: it takes back the DSP's request and leaves the MPU's, which the read of
  // 0x330 below ends.
  in(0x22E);
  EXPECT_TRUE(line_raised());
  in(0x330);
  EXPECT_FALSE(line_raised());
}

TEST_F(sb16_test, mixer_mirrors_and_resources) {
  start();
  auto write = [](uint8_t reg, uint8_t value) {
    out(0x224, reg);
    out(0x225, value);
  };
  auto read = [](uint8_t reg) {
    out(0x224, reg);
    return in(0x225);
  };
  // Register 0x22 holds left and right in one byte. Each half becomes the upper four bits of 0x30
  // or 0x31, with 8 in the lower four: 0x08 gives 0x08 on the left and 0x88 on the right.
  write(0x22, 0x08);
  EXPECT_EQ(read(0x22), 0x08);
  EXPECT_EQ(read(0x30), 0x08);
  EXPECT_EQ(read(0x31), 0x88);
  write(0x00, 0);
  // The F comes from this write and the C from what the mixer reset left in 0x31.
  write(0x30, 0xF0);
  EXPECT_EQ(read(0x22), 0xFC);
  // The older register keeps the top three bits: 0x80 >> 5 is 4.
  write(0x3A, 0x80);
  EXPECT_EQ(read(0x0A), 0x04);
  write(0x82, 0x07);
  write(0xFF, 0x12);
  EXPECT_EQ(read(0x82), 0x40);
  EXPECT_EQ(read(0xFF), 0xFF);
  EXPECT_EQ(read(0xFD), 0x10);
  write(0x10, 0x55);
  EXPECT_EQ(read(0x10), 0xFF) << "no register there";

  // Two lines are asked for at once; the card stays on 5 and the register reads back as that
  // choice.
  write(0x80, 0x03);
  EXPECT_EQ(card->irq, 5);
  EXPECT_EQ(read(0x80), 0x02);
  write(0x80, 0x04);
  EXPECT_EQ(card->irq, 7);
  EXPECT_STREQ(device_hub.get_irq_owner(7), "SB16");
  EXPECT_EQ(device_hub.get_irq_owner(5), nullptr);
  // One bit per channel: 0x28 is bit 3 for channel 3 and bit 5 for channel 5. The channels no
  // longer selected must be released.
  write(0x81, 0x28);
  EXPECT_EQ(card->dma8, 3u);
  EXPECT_EQ(card->dma16, 5u);
  EXPECT_FALSE(dma->s[0].chan[1].used);
  EXPECT_TRUE(dma->s[0].chan[3].used);
  EXPECT_TRUE(dma->s[1].chan[1].used);
  // Bit 1 selects channel 1; bit 4 stands for no usable channel, so the card is left without a
  // 16-bit one and the bit does not read back.
  write(0x81, 0x12);
  EXPECT_EQ(card->dma16, 0u);
  EXPECT_EQ(read(0x81), 0x02);
  EXPECT_FALSE(dma->s[1].chan[1].used);
  // A mixer reset must not move the card to other resources.
  write(0x00, 0);
  EXPECT_EQ(read(0x80), 0x04);
  EXPECT_EQ(read(0x81), 0x02);
}

TEST_F(sb16_test, restored_mixer_registers_give_the_resources) {
  start();
  card->register_state();
  qz_list_c* root = sim_interface->get_state_root();
  qz_param_num_c* reg81 = sim_interface->lookup_param_num("sb16.mixer_reg.0x81", root);
  ASSERT_NE(reg81, nullptr);
  EXPECT_NE(sim_interface->lookup_param("sb16.mpu.patchtable.0x3ff.program", root), nullptr);
  EXPECT_NE(sim_interface->lookup_param("sb16.opl.chan.17.midivol", root), nullptr);
  // Setting the parameter changes just the stored register. after_restore() is what claims the
  // channel it names.
  reg81->set(0x22);  // as a restore writes it
  card->after_restore();
  EXPECT_EQ(card->dma16, 5u);
  EXPECT_TRUE(dma->s[1].chan[1].used);
}

TEST_F(sb16_test, state_files_bring_the_card_back) {
  start();
  card->register_state();  // at start-up, as a run does
  out(0x224, 0x81);
  out(0x225, 0x22);
  // Three commands in a row: the rate 22050, the test register 0x5A, and block length 0x0210 with
  // its low byte first.
  dsp_write({0x41, 0x56, 0x22, 0xE4, 0x5A, 0x48, 0x10, 0x02});
  // Emulator command 3 maps program 7 to 9, which makes one entry in the remap list.
  out(0x333, 3);
  out(0x333, 7);
  out(0x333, 9);
  out(0x331, 0x3F);
  out(0x388, 0xA0);
  out(0x389, 0x44);
  card->mpu401.program[0x3FF] = 77;
  std::string state = dir.file("state");
  std::filesystem::create_directory(state);
  ASSERT_EQ(sim_interface->save_machine_state(state.c_str()), 1);
  finish();

  // The first card is gone, so the state tree is set up anew before the second card registers its
  // own fields in it.
  sim_interface->init_state_root();
  start();
  card->register_state();
  ASSERT_EQ(sim_interface->restore_state_file(sim_interface->get_state_root(), state.c_str(), "sb16"), 1);
  card->after_restore();
  EXPECT_EQ(card->dsp.dma.samplerate, 22050);
  EXPECT_EQ(card->dsp.dma.blocklength, 0x0210);
  EXPECT_EQ(card->dsp.testreg, 0x5A);
  EXPECT_EQ(card->mpu401.program[0x3FF], 77u);
  EXPECT_TRUE(card->mpu401.uartmode);
  EXPECT_EQ(card->opl.chan[0].freq & 0xFF, 0x44);
  EXPECT_EQ(card->emuldata.remaps, 1) << "the count comes back; the entries listed at start-up";
  EXPECT_EQ(card->dma16, 5u);
  EXPECT_TRUE(dma->s[1].chan[1].used);
}

TEST_F(sb16_test, card_log_keeps_the_levels_and_the_sides) {
  set_option("sound.sb16.loglevel", 5);
  start();
  EXPECT_EQ(sim_interface->lookup_param_num("sound.sb16.loglevel")->get(), 0)
      << "no log file: no log";
  finish();

  std::string path = dir.file("sb16.log");
  set_option_text("sound.sb16.logfile", path.c_str());
  set_option("sound.sb16.loglevel", 3);
  set_option("sound.sb16.wavemode", 0);
  start();
  in(0x221);
  dsp_write({0x6B});  // an unknown command, a wave-side message
  out(0x224, 0x80);
  out(0x225, 0x07);
  // The level 4 line for register 0x22 can appear only if the card follows this change without a
  // restart.
  set_option("sound.sb16.loglevel", 4);  // changed while running
  out(0x224, 0x22);
  out(0x225, 0x11);
  finish();
  std::string log = read_file(path);
  std::erase(log, '\r');  // a text file: CR LF line ends on Windows
  EXPECT_NE(log.find(" (3) Read access to 0x0221: unsupported port!\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" (3) Bad value 07 in mixer register 0x80. IRQ set to 5\n"), std::string::npos);
  EXPECT_NE(log.find(" (4) mixer register 22 set to 11\n"), std::string::npos);
  EXPECT_EQ(log.find("unknown DSP command"), std::string::npos) << "wave mode 0 writes nothing";
  // The first entry starts with 11 digits, then a space, the level in brackets and another space:
  // 11 + 5 = 16.
  EXPECT_EQ(log.find("SB16 emulation initialised"), 16u) << "an 11-digit tick count, then the level";
}

}  // namespace
