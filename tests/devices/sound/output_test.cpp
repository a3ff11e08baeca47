// The output on the host's devices, with stand-ins for the host's wave and
// MIDI devices: at most two wave packets wait, the device opens with the
// first packet and falls back to other formats, and MIDI messages are
// packed as the host takes them. Without a host device the card says so and
// the guest's transfers go on without sound.
#include "devices/sound/sound_host.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sb16_fixture.h"

namespace {

// What the output asked of the host, and how the host should behave. It lives in the test and not
// in the fake devices, so the record outlasts a device that is closed or opened again.
struct fake_host {
  std::vector<std::string> opens;  // "rate/bits/channels" of each attempt
  unsigned refuse = 0;             // attempts to refuse
  // One flag for each buffer slot: a write clears it, and a test sets it to play the part of the
  // host finishing a buffer.
  bool finished[4] = {};
  std::vector<unsigned> written;   // slot and length of each buffer
  std::vector<uint32_t> shorts;
  std::vector<bytes> longs;
  bool present = true;
};

class fake_wave : public host::wave_out {
 public:
  explicit fake_wave(fake_host* h) : h(h) {}
  int write(unsigned slot, const uint8_t*, unsigned len) override {
    h->finished[slot] = false;
    // Slot and length in one number: 100200 is slot 1 with 200 bytes. Packets are far shorter than
    // 100000, so the two cannot mix.
    h->written.push_back(slot * 100000 + len);
    return 0;
  }
  bool done(unsigned slot) override { return h->finished[slot]; }
  // Hands all buffers back as finished, as a reset of the host's device does.
  void reset() override {
    for (bool& f : h->finished) f = true;
  }
  fake_host* h;
};

class fake_midi : public host::midi_out {
 public:
  explicit fake_midi(fake_host* h) : h(h) {}
  int short_message(uint32_t m) override {
    h->shorts.push_back(m);
    return 0;
  }
  int long_message(const uint8_t* data, unsigned len) override {
    h->longs.emplace_back(data, data + len);
    return 0;
  }
  // No long message is ever outstanding, so midiready() can report ready straight after one.
  bool long_done() override { return true; }
  void reset() override {}
  fake_host* h;
};

// Replaces just the opening of the devices and the check for one. The queue of packets, the choice
// of formats and the packing of messages are those of the real class, and they are what the tests
// examine.
class fake_output : public qz_sound_host_c {
 public:
  fake_output(qz_sb16_c* card, fake_host* h) : qz_sound_host_c(card), h(h) {}

 protected:
  std::unique_ptr<host::wave_out> open_wave(unsigned rate, unsigned bits, unsigned channels,
                                            int* error) override {
    // Recorded before the refusal, so that the list contains the failed attempts too.
    h->opens.push_back(std::to_string(rate) + "/" + std::to_string(bits) + "/" +
                       std::to_string(channels));
    if (h->refuse > 0) {
      h->refuse--;
      *error = 32;
      return nullptr;
    }
    return std::make_unique<fake_wave>(h);
  }
  std::unique_ptr<host::midi_out> open_midi(const std::string&, std::string*) override {
    return std::make_unique<fake_midi>(h);
  }
  bool wave_present(std::string* why) override {
    *why = "none here";
    return h->present;
  }
  fake_host* h;
};

class output_test : public sb16_test {
 protected:
  void SetUp() override {
    sb16_test::SetUp();
    start();
    out = new fake_output(card, &h);
    // The card owns the output from here on; the plain pointer is valid until finish() deletes the
    // card.
    card->output.reset(out);
  }
  fake_host h;
  // This name hides the fixture's port writer out() in these tests, so ports are reached through
  // helpers such as dsp_write().
  fake_output* out = nullptr;
  uint8_t packet[8192] = {};
};

TEST_F(output_test, two_packets_wait_at_most) {
  ASSERT_EQ(out->openwaveoutput(""), 0);
  out->startwaveplayback(22050, 8, 0, 0);
  EXPECT_EQ(out->sendwavepacket(100, packet), 0);
  EXPECT_EQ(out->waveready(), 0);
  EXPECT_EQ(out->sendwavepacket(200, packet), 0);
  EXPECT_NE(out->waveready(), 0) << "two packets pending";
  EXPECT_EQ(out->sendwavepacket(300, packet), 1) << "a third is dropped";
  EXPECT_EQ(h.written, (std::vector<unsigned>{100, 100200}));
  h.finished[0] = true;
  EXPECT_EQ(out->waveready(), 0);
  // Round the ring: head 1 with tailfull 3 holds two packets too.
  for (int i = 0; i < 6; i++) {
    for (bool& f : h.finished) f = true;
    out->waveready();
    out->sendwavepacket(10, packet);
  }
  h.finished[0] = h.finished[1] = h.finished[2] = h.finished[3] = false;
  out->sendwavepacket(10, packet);
  EXPECT_NE(out->waveready(), 0);
  EXPECT_EQ(h.opens, (std::vector<std::string>{"22050/8/1"}));
}

TEST_F(output_test, refused_formats_fall_back) {
  // A refused format is followed by a second attempt at a rate of 11025, 22050 or 44100: 8000
  // becomes 11025, 32000 becomes 44100, and the others are repeated. The last resort is 11025/8/1,
  // and after a third refusal nothing is written.
  const struct {
    int rate, bits, stereo;
    unsigned refuse;
    std::vector<std::string> opens;
  } cases[] = {
      {22050, 16, 1, 1, {"22050/16/2", "22050/16/2"}},
      {44100, 16, 1, 2, {"44100/16/2", "44100/16/2", "11025/8/1"}},
      {8000, 8, 0, 1, {"8000/8/1", "11025/8/1"}},
      {32000, 8, 0, 1, {"32000/8/1", "44100/8/1"}},
      {22050, 8, 0, 3, {"22050/8/1", "22050/8/1", "11025/8/1"}},
  };
  for (const auto& c : cases) {
    // Assigning a new value keeps h at its address, so the pointers held by the output and its
    // devices stay valid.
    h = fake_host();
    h.refuse = c.refuse;
    // Without this the device of the previous row would stay open and no new attempt would be
    // recorded.
    out->closewaveoutput();
    out->openwaveoutput("");
    out->startwaveplayback(c.rate, c.bits, c.stereo, 0);
    out->sendwavepacket(64, packet);
    EXPECT_EQ(h.opens, c.opens) << c.rate;
    EXPECT_EQ(h.written.size(), c.refuse < 3 ? 1u : 0u) << c.rate;
  }
}

TEST_F(output_test, midi_messages_as_the_host_takes_them) {
  ASSERT_EQ(out->openmidioutput(""), 0);
  const uint8_t note[2] = {0x3C, 0x40}, program[1] = {0x10}, four[4] = {1, 2, 3, 4};
  out->sendmidicommand(0, 0x90, 2, note);
  out->sendmidicommand(0, 0xC5, 1, program);
  out->sendmidicommand(0, 0xB0, 4, four);
  // The status is the lowest byte and the data follow upwards: 0x90, 0x3C, 0x40 become 0x00403C90.
  // Four data bytes do not fit into the 32 bits, so that message goes out as a long one with its
  // status in front.
  EXPECT_EQ(h.shorts, (std::vector<uint32_t>{0x00403C90, 0x000010C5}));
  ASSERT_EQ(h.longs.size(), 1u);
  EXPECT_EQ(h.longs[0], (bytes{0xB0, 1, 2, 3, 4}));
  EXPECT_EQ(out->midiready(), 0);
}

TEST_F(output_test, no_host_device_turns_wave_output_off_and_the_guest_goes_on) {
  h.present = false;
  // Set directly, because start() has already run with the fixture's wave mode.
  card->wavemode = 1;
  poke(0x10000, bytes(100, 0x80));
  program_dma(1, false, 0x10000, 99);
  // Must exist before the command, as starting the transfer is what looks for the device and logs
  // the message.
  log_capture log;
  dsp_write({0x41, 0x56, 0x22, 0x14, 99, 0});
  EXPECT_EQ(card->wavemode, 0u);
  // The DMA transfer must keep its normal pace of 45 microseconds a byte and still interrupt,
  // though nothing is played.
  run_usec(100 * 45 + 100);
  EXPECT_EQ(card_interrupts(), 1u);
  EXPECT_NE(log.text().find("no host wave output (none here): sound is not played"),
            std::string::npos);
}

}  // namespace
