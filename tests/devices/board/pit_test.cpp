// The interval timer: the counting core clocked in bulk against one clock at
// a time, the waveforms of the counter modes, latches and read-back, and the
// device's IRQ 0, port 0x61 and speaker tone.
#include "devices/board/pit.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "devices/board/pit8254.h"
#include "framework/devices.h"
#include "framework/pc_system.h"
#include "framework/siminterface.h"
#include "framework/virt_timer.h"
#include "support/test_env.h"

namespace {

struct transition {
  uint64_t clock;
  bool level;
  bool operator==(const transition&) const = default;
};

void PrintTo(const transition& t, std::ostream* os) {
  *os << (t.level ? "up@" : "down@") << t.clock;
}

// Output handlers take no context: each core under test logs into its own.
// A core clocked in bulk knows only the clocks its step spans.
struct span_transition {
  uint64_t first, last;
  bool level;
};
std::vector<transition> step_log, bounded_log;
std::vector<span_transition> bulk_log;
uint64_t step_now, bounded_now, bulk_first, bulk_last;
void step_out(bool level) { step_log.push_back({step_now, level}); }
void bounded_out(bool level) { bounded_log.push_back({bounded_now, level}); }
void bulk_out(bool level) { bulk_log.push_back({bulk_first, bulk_last, level}); }

// One random program step applied to all three cores.
struct op_t {
  enum { CONTROL, DATA, GATE, READ, WAIT } kind;
  uint8_t value;
  uint32_t clocks;
};

std::string describe(const std::vector<op_t>& ops, size_t done) {
  std::string text;
  char buf[32];
  for (size_t i = 0; i < ops.size() && i <= done; i++) {
    const op_t& op = ops[i];
    switch (op.kind) {
      case op_t::CONTROL: std::snprintf(buf, sizeof(buf), " ctl %02x", op.value); break;
      case op_t::DATA: std::snprintf(buf, sizeof(buf), " data %02x", op.value); break;
      case op_t::GATE: std::snprintf(buf, sizeof(buf), " gate %u", op.value); break;
      case op_t::READ: std::snprintf(buf, sizeof(buf), " read"); break;
      case op_t::WAIT: std::snprintf(buf, sizeof(buf), " wait %u", unsigned(op.clocks)); break;
    }
    text += buf;
  }
  return text;
}

uint8_t random_count_byte(std::mt19937& rng) {
  static const uint8_t special[] = {0, 1, 2, 3, 4, 5, 0x10, 0x99, 0xFF};
  if (rng() % 3 == 0) return special[rng() % std::size(special)];
  return uint8_t(rng() % 8);
}

std::vector<op_t> random_program(std::mt19937& rng, unsigned counter) {
  std::vector<op_t> ops;
  unsigned n = 10 + rng() % 40;
  for (unsigned i = 0; i < n; i++) {
    switch (rng() % 8) {
      case 0: {
        unsigned rw = rng() % 4;  // 0 is the counter-latch command
        ops.push_back({op_t::CONTROL,
                       uint8_t(counter << 6 | rw << 4 | (rng() % 8) << 1 | (rng() % 4 == 0)), 0});
        if (rw != 0) {
          ops.push_back({op_t::DATA, random_count_byte(rng), 0});
          if (rw == 3) ops.push_back({op_t::DATA, random_count_byte(rng), 0});
        }
        break;
      }
      case 1: ops.push_back({op_t::DATA, random_count_byte(rng), 0}); break;
      case 2: ops.push_back({op_t::GATE, uint8_t(rng() % 2), 0}); break;
      case 3:
        // read-back of count and/or status for this counter
        ops.push_back({op_t::CONTROL, uint8_t(0xC0 | (rng() % 4) << 4 | 2u << counter), 0});
        break;
      case 4: ops.push_back({op_t::READ, 0, 0}); break;
      default: {
        uint32_t clocks = rng() % 5 == 0 ? rng() % 140000 : rng() % 300;
        ops.push_back({op_t::WAIT, 0, clocks});
      }
    }
  }
  ops.push_back({op_t::WAIT, 0, 70000});
  return ops;
}

std::string dump(const pit_counter_t& c) {
  char buf[160];
  std::snprintf(buf, sizeof(buf),
                "mode %u count %04x gate %d out %d null %d trigger %d ws %u written %d first %d "
                "bits %d%d next %u",
                c.mode, unsigned(c.count), c.GATE, c.OUTpin, c.null_count, c.triggerGATE,
                c.write_state, c.count_written, c.first_pass, c.state_bit_1, c.state_bit_2,
                unsigned(c.next_change_time));
  return buf;
}

// Counters whose visible state must agree after every step.
void expect_same(const pit_counter_t& a, const pit_counter_t& b, const char* what) {
  if (a.OUTpin == b.OUTpin && a.count == b.count && a.null_count == b.null_count) return;
  ADD_FAILURE() << what << "\n  " << dump(a) << "\n  one clock at a time: " << dump(b);
}

// Each transition of the core clocked in bulk has the level of the one
// clocked one at a time, and came in the step that spans its clock.
testing::AssertionResult same_in_bulk(const std::vector<span_transition>& bulk,
                                      const std::vector<transition>& step) {
  if (bulk.size() != step.size())
    return testing::AssertionFailure() << bulk.size() << " transitions in bulk, " << step.size()
                                       << " one clock at a time";
  for (size_t i = 0; i < step.size(); i++) {
    const span_transition& b = bulk[i];
    if (b.level != step[i].level || step[i].clock < b.first || step[i].clock > b.last)
      return testing::AssertionFailure()
             << "transition " << i << ": " << (b.level ? "up" : "down") << " in the step of clocks "
             << b.first << ".." << b.last << ", one clock at a time "
             << testing::PrintToString(step[i]);
  }
  return testing::AssertionSuccess();
}

// Runs one random program on the three cores; a difference fails the test.
void run_program(unsigned seed) {
  std::mt19937 rng(seed);
  unsigned n = rng() % 3;
  std::vector<op_t> ops = random_program(rng, n);

  qz_pit8254_c step, bounded, bulk;
  for (qz_pit8254_c* core : {&step, &bounded, &bulk}) core->init();
  step.counter[n].out_handler = step_out;
  bounded.counter[n].out_handler = bounded_out;
  bulk.counter[n].out_handler = bulk_out;
  step_log.clear();
  bounded_log.clear();
  bulk_log.clear();
  uint64_t now = 0;
  for (size_t index = 0; index < ops.size(); index++) {
    const op_t& op = ops[index];
    SCOPED_TRACE("program:" + describe(ops, index));
    step_now = bounded_now = bulk_first = bulk_last = now;
    switch (op.kind) {
      case op_t::CONTROL:
        step.write(3, op.value);
        bounded.write(3, op.value);
        bulk.write(3, op.value);
        break;
      case op_t::DATA:
        step.write(n, op.value);
        bounded.write(n, op.value);
        bulk.write(n, op.value);
        break;
      case op_t::GATE:
        step.set_GATE(n, op.value);
        bounded.set_GATE(n, op.value);
        bulk.set_GATE(n, op.value);
        break;
      case op_t::READ: {
        uint8_t expected = step.read(n);
        ASSERT_EQ(bounded.read(n), expected);
        ASSERT_EQ(bulk.read(n), expected);
        break;
      }
      case op_t::WAIT: {
        for (uint32_t i = 1; i <= op.clocks; i++) {
          step_now = now + i;
          step.clock(n);
        }
        // Steps that end at each event give every transition its clock.
        for (uint32_t left = op.clocks; left > 0;) {
          uint32_t k = bounded.counter[n].next_change_time;
          uint32_t part = k != 0 && k <= left ? k : left;
          bounded_now += part;
          bounded.clock_multiple(n, part);
          left -= part;
        }
        // Arbitrary steps that may span many events.
        for (uint32_t left = op.clocks; left > 0;) {
          uint32_t part = 1 + rng() % (left < 5000 ? left : 5000);
          if (rng() % 4 == 0) part = left;
          bulk_first = bulk_last + 1;
          bulk_last += part;
          bulk.clock_multiple(n, part);
          left -= part;
        }
        now += op.clocks;
        break;
      }
    }
    expect_same(bounded.counter[n], step.counter[n], "clocked to each event");
    expect_same(bulk.counter[n], step.counter[n], "clocked in bulk");
    ASSERT_EQ(bounded_log, step_log);
    ASSERT_TRUE(same_in_bulk(bulk_log, step_log));
    if (testing::Test::HasFailure()) return;
  }
}

// The same programs every run, then a fresh set whose seed the output
// names, so that a failure of either repeats.
TEST(pit8254_test, bulk_clocking_matches_clocking_one_at_a_time) {
  for (unsigned seed = 0; seed < 400; seed++) {
    SCOPED_TRACE("fixed program " + std::to_string(seed));
    run_program(seed);
    if (HasFailure()) return;
  }
  unsigned fresh = std::random_device()();
  if (const char* s = std::getenv("TAMVU_PIT_SEED")) fresh = unsigned(std::strtoul(s, nullptr, 0));
  std::printf("fresh programs from seed %u (TAMVU_PIT_SEED=%u repeats them)\n", fresh, fresh);
  std::mt19937 seeds(fresh);
  for (unsigned program = 0; program < 100; program++) {
    SCOPED_TRACE("fresh program " + std::to_string(program) + " of TAMVU_PIT_SEED=" +
                 std::to_string(fresh));
    run_program(unsigned(seeds()));
    if (HasFailure()) return;
  }
}

// ------------------------------------------------------------- waveforms

// The output level of counter n after each of the next clocks, one
// character per clock.
std::string clock_out(qz_pit8254_c& core, unsigned n, unsigned clocks) {
  std::string out;
  for (unsigned i = 0; i < clocks; i++) {
    core.clock(n);
    out += core.counter[n].OUTpin ? '1' : '0';
  }
  return out;
}

// The output level after each of the first clocks following the writes, one
// character per clock.
std::string waveform(uint8_t control, std::vector<uint8_t> count, unsigned clocks,
                     bool gate = true) {
  qz_pit8254_c core;
  core.init();
  core.set_GATE(0, gate);
  core.write(3, control);
  for (uint8_t b : count) core.write(0, b);
  return clock_out(core, 0, clocks);
}

TEST(pit8254_test, counter_modes_shape_the_output) {
  struct wave_case {
    const char* what;
    uint8_t control;
    std::vector<uint8_t> count;
    std::string expected;
  };
  const wave_case cases[] = {
      // The first clock loads the count; terminal count 3 clocks later.
      {"mode 0 count 3", 0x30, {3, 0}, "0001111111"},
      {"mode 2 count 3", 0x34, {3, 0}, "1101101101"},
      {"mode 2 count 2", 0x34, {2, 0}, "1010101010"},
      {"mode 3 count 2", 0x36, {2, 0}, "1010101010"},
      {"mode 3 count 3", 0x36, {3, 0}, "1101101101"},
      {"mode 3 count 4", 0x36, {4, 0}, "1100110011"},
      {"mode 3 count 5", 0x36, {5, 0}, "1110011100"},
      {"mode 4 count 3", 0x38, {3, 0}, "1110111111"},
      {"mode 6 counts as mode 2", 0x3C, {3, 0}, "1101101101"},
      {"mode 7 counts as mode 3", 0x3E, {4, 0}, "1100110011"},
      {"BCD 10 counts ten clocks", 0x31, {0x10, 0x00}, "000000000011"},
      {"LSB only", 0x14, {2}, "1010101010"},
  };
  for (const wave_case& c : cases)
    EXPECT_EQ(waveform(c.control, c.count, unsigned(c.expected.size())), c.expected) << c.what;
}

TEST(pit8254_test, a_new_square_wave_count_keeps_the_wave) {
  // Counter 2 as music plays it: one control word, then a count per note.
  qz_pit8254_c core;
  core.init();
  core.write(3, 0xB6);
  core.write(2, 4);
  core.write(2, 0);
  for (int i = 0; i < 7; i++) core.clock(2);
  core.write(2, 7);
  core.write(2, 0);
  // The low half period ends, then 4 clocks high and 3 low.
  EXPECT_EQ(clock_out(core, 2, 14), "00111100011110");
}

TEST(pit8254_test, count_zero_is_the_full_range) {
  // Mode 2 with count 0: one low clock every 65,536; in BCD every 10,000.
  for (auto [control, period] : {std::pair{0x34, 65536u}, std::pair{0x35, 10000u}}) {
    qz_pit8254_c core;
    core.init();
    core.write(3, uint8_t(control));
    core.write(0, 0);
    core.write(0, 0);
    std::vector<unsigned> lows;
    for (unsigned i = 1; i <= 3 * period + 1; i++) {
      core.clock(0);
      if (!core.counter[0].OUTpin) lows.push_back(i);
    }
    EXPECT_EQ(lows, (std::vector<unsigned>{period, 2 * period, 3 * period})) << control;
  }
  qz_pit8254_c core;
  core.init();
  core.write(3, 0x31);  // BCD: the wrap from 0 is 0x9999
  core.write(0, 0);
  core.write(0, 0);
  core.clock(0);
  core.clock(0);
  core.write(3, 0x00);
  EXPECT_EQ(core.read(0) | core.read(0) << 8, 0x9999);
}

TEST(pit8254_test, first_byte_of_a_mode_0_count_drops_the_output) {
  qz_pit8254_c core;
  core.init();
  core.write(3, 0x30);
  core.write(0, 2);
  core.write(0, 0);
  for (int i = 0; i < 4; i++) core.clock(0);
  ASSERT_TRUE(core.counter[0].OUTpin);
  core.write(0, 5);
  EXPECT_FALSE(core.counter[0].OUTpin) << "the first byte drops the output at once";
  for (int i = 0; i < 10; i++) core.clock(0);
  EXPECT_FALSE(core.counter[0].OUTpin) << "no counting before the second byte";
  core.write(0, 0);
  EXPECT_EQ(clock_out(core, 0, 7), "0000011");
}

TEST(pit8254_test, gate_triggers_the_hardware_modes) {
  // Mode 1: a rising gate starts a one-shot; mode 5: a strobe.
  qz_pit8254_c core;
  core.init();
  core.set_GATE(2, false);
  core.write(3, 0xB2);
  core.write(2, 3);
  core.write(2, 0);
  std::string out;
  for (int i = 0; i < 3; i++, core.clock(2)) out += core.counter[2].OUTpin ? '1' : '0';
  core.set_GATE(2, true);
  out += clock_out(core, 2, 6);
  EXPECT_EQ(out, "111000111");
  core.set_GATE(2, false);
  core.write(3, 0xBA);
  core.write(2, 2);
  core.write(2, 0);
  core.set_GATE(2, true);
  EXPECT_EQ(clock_out(core, 2, 6), "110111");
}

TEST(pit8254_test, latches_and_read_back) {
  struct latch_case {
    const char* what;
    std::vector<uint8_t> controls;  // written to port 0x43 after counting started
    unsigned clocks_between;        // clocks between the controls and the reads
    std::vector<uint8_t> reads;
  };
  // Counter 0 in mode 2 (LSB then MSB) with count 0x1234, clocked 0x34 times
  // after loading: count 0x1200.
  const latch_case cases[] = {
      {"latch holds while counting", {0x00}, 5, {0x00, 0x12, 0xFB, 0x11}},
      {"second latch is ignored", {0x00, 0x00}, 5, {0x00, 0x12}},
      {"status only", {0xE2}, 0, {0xB4, 0x00, 0x12}},
      {"status and count: status first", {0xC2}, 3, {0xB4, 0x00, 0x12, 0xFD}},
      {"read-back of another counter", {0xC4}, 0, {0x00, 0x12}},
  };
  for (const latch_case& c : cases) {
    qz_pit8254_c core;
    core.init();
    core.write(3, 0x34);
    core.write(0, 0x34);
    core.write(0, 0x12);
    for (int i = 0; i < 0x35; i++) core.clock(0);
    for (uint8_t control : c.controls) core.write(3, control);
    for (unsigned i = 0; i < c.clocks_between; i++) core.clock(0);
    std::vector<uint8_t> got;
    for (size_t i = 0; i < c.reads.size(); i++) got.push_back(core.read(0));
    EXPECT_EQ(got, c.reads) << c.what;
  }
  // NULL COUNT (bit 6 of the status) stays set from the control word until
  // a clock loads a whole count into the counter.
  struct null_count_case {
    const char* what;
    uint8_t control;
    std::vector<uint8_t> count;
    unsigned clocks;
    uint8_t status;
  };
  const null_count_case null_cases[] = {
      {"mode set, no count", 0x34, {}, 0, 0xF4},
      {"count written, not loaded", 0x34, {0x34, 0x12}, 0, 0xF4},
      {"half a count, clocked", 0x34, {0x34}, 3, 0xF4},
      {"count loaded by a clock", 0x34, {0x34, 0x12}, 1, 0xB4},
      {"mode 0, count written", 0x10, {0x05}, 0, 0x50},
      {"mode 0, count loaded", 0x10, {0x05}, 1, 0x10},
  };
  for (const null_count_case& c : null_cases) {
    qz_pit8254_c core;
    core.init();
    core.write(3, c.control);
    for (uint8_t b : c.count) core.write(0, b);
    for (unsigned i = 0; i < c.clocks; i++) core.clock(0);
    core.write(3, 0xE2);
    EXPECT_EQ(core.read(0), c.status) << c.what;
  }

  // A latch in the middle of a two-byte read restarts with the low byte.
  qz_pit8254_c core;
  core.init();
  core.write(3, 0x34);
  core.write(0, 0x34);
  core.write(0, 0x12);
  core.clock(0);
  EXPECT_EQ(core.read(0), 0x34);
  core.write(3, 0x00);
  EXPECT_EQ(core.read(0), 0x34);
  EXPECT_EQ(core.read(0), 0x12);
  EXPECT_EQ(core.read(0), 0x34);

  // A status latched between the two bytes of a latched count is read
  // first; the count's high byte follows.
  core.write(3, 0x00);
  EXPECT_EQ(core.read(0), 0x34);
  core.write(3, 0xE2);
  EXPECT_EQ(core.read(0), 0xB4);
  EXPECT_EQ(core.read(0), 0x12);
}

// ---------------------------------------------------------------- device

class fake_pic : public qz_pic_stub_c {
 public:
  void raise_irq(unsigned irq) override {
    if (irq == 0) raised++;
  }
  void lower_irq(unsigned) override {}
  unsigned raised = 0;
};

class fake_speaker : public qz_speaker_stub_c {
 public:
  void start_beep(float frequency) override { started.push_back(frequency); }
  void stop_beep() override { stops++; }
  std::vector<float> started;
  unsigned stops = 0;
};

class pit_device_test : public testing::Test {
 protected:
  static constexpr uint32_t IPS = 10000000;
  void SetUp() override {
    reset_option_tree_for_test();
    set_option("cpu.ips", IPS);
    set_option("clock_cmos.clock_sync", 0);
    device_hub.exit_devices();
    pc_system.start(IPS);
    saved_timer_count = pc_system.get_timer_count();
    virtual_timer.reset_virtual_timers();
    virtual_timer.init_virtual_timers();
    device_hub.dev_pic = &pic;
    device_hub.dev_speaker = &speaker;
    pit = new qz_pit_c();
    device_hub.dev_pit = pit;
    pit->init();
  }
  void TearDown() override {
    device_hub.dev_pic = &device_hub.pic_stub;  // the fakes are not the hub's to delete
    device_hub.exit_devices();
    virtual_timer.reset_virtual_timers();
    pc_system.set_timer_count(saved_timer_count);
  }
  void advance_usec(uint64_t usec) { pc_system.tickn(usec * (IPS / 1000000)); }
  void out(uint16_t port, uint8_t value) { device_hub.outp(port, value, 1); }
  uint8_t in(uint16_t port) { return uint8_t(device_hub.inp(port, 1)); }

  fake_pic pic;
  fake_speaker speaker;
  qz_pit_c* pit = nullptr;
  unsigned saved_timer_count = 0;
};

TEST_F(pit_device_test, irq0_rate_follows_counter_0) {
  struct rate_case {
    uint8_t lsb, msb;
    unsigned per_second;
  };
  // 1,193,181 / 65,536 = 18.2; 1,193,181 / 1,193 = 1000.2.
  for (const rate_case& c : {rate_case{0, 0, 18}, rate_case{0xA9, 0x04, 1000}}) {
    pic.raised = 0;
    out(0x43, 0x34);
    out(0x40, c.lsb);
    out(0x40, c.msb);
    unsigned before = pic.raised;
    advance_usec(10000000);
    // Without any port access: the timer alone produces the edges.
    EXPECT_NEAR(double(pic.raised - before) / 10.0, c.per_second, 0.5) << unsigned(c.msb);
  }
}

TEST_F(pit_device_test, port_61_shows_refresh_output_and_gate) {
  std::vector<int> toggles;
  uint8_t last = in(0x61) & 0x10;
  for (int usec = 1; usec <= 60; usec++) {
    advance_usec(1);
    uint8_t now = in(0x61) & 0x10;
    if (now != last) toggles.push_back(usec);
    last = now;
  }
  ASSERT_EQ(toggles.size(), 4u);
  for (size_t i = 1; i < toggles.size(); i++) EXPECT_EQ(toggles[i] - toggles[i - 1], 15);

  // Counter 2 in mode 0 with the gate open: bit 5 rises at terminal count.
  out(0x61, 0x01);
  out(0x43, 0xB0);
  out(0x42, 0x00);
  out(0x42, 0x08);  // 2048 clocks, about 1.7 ms
  EXPECT_EQ(in(0x61) & 0x21, 0x01);
  advance_usec(1800);
  EXPECT_EQ(in(0x61) & 0x21, 0x21);
}

TEST_F(pit_device_test, speaker_tone_from_counter_2) {
  out(0x43, 0xB6);
  out(0x42, 0x9A);
  out(0x42, 0x02);  // 666 -> 1,791.6 Hz
  out(0x61, 0x03);
  out(0x61, 0x00);
  out(0x42, 0x00);  // a count of 0 stands for 65,536
  out(0x42, 0x00);
  out(0x61, 0x02);
  ASSERT_EQ(speaker.started.size(), 2u);
  EXPECT_FLOAT_EQ(speaker.started[0], 1193180.0f / 666.0f);
  EXPECT_FLOAT_EQ(speaker.started[1], 1193180.0f / 65536.0f);
  EXPECT_EQ(speaker.stops, 1u);
  EXPECT_EQ(in(0x61) & 0x03, 0x02) << "speaker on, gate closed";
}

TEST_F(pit_device_test, quiet_counter_0_leaves_the_timer_off) {
  int wrap = -1;
  for (int slot = 0; slot < int(qz_virt_timer_c::MAX_TIMERS); slot++)
    if (std::string(virtual_timer.timer(slot).id) == "pit_wrap") wrap = slot;
  ASSERT_GE(wrap, 0);
  EXPECT_FALSE(virtual_timer.timer(wrap).active);
  // Counter 2 as a square wave does not arm it while counter 0 is idle ...
  out(0x61, 0x03);
  out(0x43, 0xB6);
  out(0x42, 0x10);
  out(0x42, 0x00);
  EXPECT_FALSE(virtual_timer.timer(wrap).active);
  // ... yet port 0x61 still sees counter 2's output change.
  std::vector<int> levels;
  for (int i = 0; i < 8; i++) {
    advance_usec(4);
    levels.push_back(in(0x61) >> 5 & 1);
  }
  EXPECT_NE(std::count(levels.begin(), levels.end(), 0), 0);
  EXPECT_NE(std::count(levels.begin(), levels.end(), 1), 0);
  out(0x43, 0x34);
  out(0x40, 0x00);
  out(0x40, 0x10);
  EXPECT_TRUE(virtual_timer.timer(wrap).active);
}

TEST_F(pit_device_test, state_list_covers_the_counters) {
  sim_interface->init_state_root();
  pit->register_state();
  out(0x43, 0x34);
  out(0x40, 0x21);
  out(0x40, 0x43);
  EXPECT_EQ(sim_interface->lookup_param_num("tamvu.pit.counter.0.inlatch")->get(), 0x4321);
  EXPECT_EQ(sim_interface->lookup_param_num("tamvu.pit.counter.0.mode")->get(), 2);
  EXPECT_EQ(sim_interface->lookup_param_bool("tamvu.pit.counter.2.GATE")->get(), 1);
  qz_list_c* counter = static_cast<qz_list_c*>(sim_interface->lookup_param("tamvu.pit.counter.1"));
  EXPECT_EQ(counter->get_size(), 22);
}

}  // namespace
