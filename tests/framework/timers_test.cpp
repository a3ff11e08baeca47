// The time base, the virtual timer and the slowdown timer, checked against
// tick-by-tick reference models over seeded random schedules.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "framework/pc_system.h"
#include "framework/siminterface.h"
#include "framework/slowdown_timer.h"
#include "framework/virt_timer.h"
#include "support/test_env.h"

namespace {

// Scrambles a number into a well-spread 64-bit word. It keeps no state, so model and system under
// test, given the same seed, time and timer, draw the same action without sharing a generator. The
// multiplications wrap, which is defined for unsigned types.
uint64_t mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// One schedule change, drawn from a random word, applied alike to the system
// under test and to its model.
struct action_t {
  // ARM_SELF makes sense only while a timer's callback runs; the test loops turn it into ADD
  // before applying it from outside.
  enum kind_t { NONE, ARM_SELF, ARM_OTHER, DEACTIVATE, ADD, ARM_USEC } kind;
  uint32_t period;
  bool continuous;
  bool active;
  uint64_t pick;  // chooses the target among the existing timers
};

// Cuts one random word into the fields of an action; the low four bits choose the kind. Inside a
// callback 9 of the 16 values do nothing, which keeps callbacks from setting off ever more work;
// outside, values 0 to 6 arm another timer instead and only 14 and 15 do nothing. For example, k =
// 12 adds a timer in both cases.
action_t draw_action(uint64_t r, bool in_callback) {
  action_t a{};
  unsigned k = unsigned(r % 16);
  a.period = uint32_t((r >> 8) % 300);  // 0 included: it counts as 1
  a.continuous = (r >> 20) & 1;
  // True for three of the four values, so one added timer in four starts inactive.
  a.active = ((r >> 21) & 3) != 0;
  a.pick = r >> 24;
  if (k < 7) a.kind = in_callback ? action_t::NONE : action_t::ARM_OTHER;
  else if (k < 9) a.kind = action_t::ARM_SELF;
  else if (k < 11) a.kind = action_t::ARM_OTHER;
  else if (k < 12) a.kind = action_t::DEACTIVATE;
  else if (k < 13) a.kind = action_t::ADD;
  else if (k < 14) a.kind = action_t::ARM_USEC;
  else a.kind = action_t::NONE;
  return a;
}

// Choices of clock_cmos.clock_sync.
enum { SYNC_NONE = 0, SYNC_REALTIME = 1, SYNC_SLOWDOWN = 2, SYNC_BOTH = 3 };

// Tests of the global time base: it holds timers registered at program
// start (the local APIC's), so a test drops only the timers it added, and
// leaves none whose owner it destroyed.
class global_timers : public testing::Test {
 public:
  // Static and public so that paced_run, which is no fixture, can call it as well. Loops that
  // build a new timer owner in each pass call it before time moves on, because the timers of the
  // last pass still point to an owner that is gone.
  static void drop_added_timers() { pc_system.set_timer_count(base); }

 protected:
  void SetUp() override { base = pc_system.get_timer_count(); }
  void TearDown() override { drop_added_timers(); }
  static inline unsigned base = 0;
};
class VirtualTimer : public global_timers {};
class SlowdownTimer : public global_timers {};

// The reset has to come first, since it would undo the two options set after it.
void define_test_options(uint32_t ips, int clock_sync) {
  reset_option_tree_for_test();
  set_option("cpu.ips", ips);
  set_option("clock_cmos.clock_sync", clock_sync);
}

// ------------------------------------------------------------ pc_system model

struct tick_model {
  struct timer {
    bool active, continuous;
    uint64_t period, next;
  };
  double ticks_per_usec;
  uint64_t now = 0;
  // Slot 0 is the null timer, present from the start, so that an index here equals the handle the
  // real system gives out.
  std::vector<timer> timers{{true, true, 0x7FFFFFFF, 0x7FFFFFFF}};
  std::vector<std::pair<uint64_t, unsigned>> fired;
  uint64_t seed = 0;

  // The first firing is counted from now and lies at least one tick ahead, so a timer armed inside
  // a callback cannot fire again in the same tick.
  void arm(unsigned i, uint64_t period, bool continuous) {
    if (period == 0) period = 1;
    timers[i] = {true, continuous, period, now + period};
  }
  void apply(const action_t& a, unsigned self) {
    unsigned others = unsigned(timers.size()) - 1;
    // Picks one of the slots from 1 up, leaving out the null timer: with three timers besides it,
    // a pick of 7 gives 1 + 7 % 3 = 2. With none, target stays 0 and the actions that need a
    // target do nothing. The harness has to use the same formula.
    unsigned target = others ? 1 + unsigned(a.pick % others) : 0;
    switch (a.kind) {
      case action_t::NONE: break;
      case action_t::ARM_SELF: arm(self, a.period, a.continuous); break;
      case action_t::ARM_OTHER: if (target) arm(target, a.period, a.continuous); break;
      case action_t::DEACTIVATE: if (target) timers[target].active = false; break;
      case action_t::ADD:
        if (timers.size() < qz_pc_system_c::MAX_TIMERS) {
          uint64_t p = a.period ? a.period : 1;
          timers.push_back({a.active, a.continuous, p, now + p});
        }
        break;
      // A period of 0 arms the timer with the period it already has. Others are converted to ticks
      // and cut off, but to no less than one: at 0.2 ticks per microsecond, 7 gives 1.4 and so 1.
      case action_t::ARM_USEC:
        if (target) {
          uint64_t p = timers[target].period;
          if (a.period) {
            p = uint64_t(ticks_per_usec * double(a.period));
            if (p == 0) p = 1;
          }
          arm(target, p, a.continuous);
        }
        break;
    }
  }
  // Works in two passes for each tick. The first collects the due timers and moves on or switches
  // off each one; the second runs their actions in index order. So an action that deactivates or
  // re-arms another timer due at the same tick does not stop that one from firing, and a timer
  // that arms itself overrides the new deadline set in the first pass.
  void step(uint64_t n) {
    while (n--) {
      now++;
      std::vector<unsigned> due;
      for (unsigned i = 0; i < timers.size(); i++) {
        timer& t = timers[i];
        if (!t.active || t.next != now) continue;
        due.push_back(i);
        if (t.continuous)
          t.next += t.period;
        else
          t.active = false;
      }
      for (unsigned i : due) {
        if (i == 0) continue;  // the null timer records nothing
        fired.emplace_back(now, i);
        // The seed formula must stay the same as in tick_harness::on_fire, or model and system
        // would draw different actions from then on. An added timer can move the vector's storage,
        // so no reference into it is held across this call.
        apply(draw_action(mix(seed ^ (now * 131) ^ i), true), i);
      }
    }
  }
};

// Drives a real qz_pc_system_c with the actions that tick_model gets, and records the firings in
// the same form of time and timer index.
struct tick_harness {
  qz_pc_system_c sys;
  uint64_t seed = 0;
  // Starts at 1 because the null timer takes slot 0.
  unsigned count = 1;
  std::vector<std::pair<uint64_t, unsigned>> fired;
  // The callback argument: it leads back to the harness and states which timer should be firing.
  // Its address is handed to the timer system, so it sits in a fixed array, and the harness must
  // not be copied or moved once timers exist.
  struct owner_t {
    tick_harness* h;
    unsigned index;
  } owners[qz_pc_system_c::MAX_TIMERS];
  bool owner_mismatch = false;

  static void on_fire(void* p) {
    owner_t* o = static_cast<owner_t*>(p);
    tick_harness* h = o->h;
    uint64_t now = h->sys.now_ticks();
    unsigned firing = h->sys.get_firing_timer();
    // Recorded in a flag and checked at the end of the seed, beside the comparison of the firings.
    if (firing != o->index) h->owner_mismatch = true;
    h->fired.emplace_back(now, firing);
    h->apply(draw_action(mix(h->seed ^ (now * 131) ^ firing), true), firing);
  }
  void apply(const action_t& a, unsigned self) {
    unsigned others = count - 1;
    int target = others ? 1 + int(a.pick % others) : 0;
    switch (a.kind) {
      case action_t::NONE: break;
      case action_t::ARM_SELF: sys.arm_timer_ticks(int(self), a.period, a.continuous); break;
      case action_t::ARM_OTHER: if (target) sys.arm_timer_ticks(target, a.period, a.continuous); break;
      case action_t::DEACTIVATE: if (target) sys.deactivate_timer(target); break;
      case action_t::ADD:
        // Stops at the limit as the model does; one more call would be refused with a panic and
        // the handles would no longer match.
        if (count < qz_pc_system_c::MAX_TIMERS) {
          owners[count] = {this, count};
          int slot = sys.add_timer_ticks(&owners[count], on_fire, a.period, a.continuous,
                                         a.active, "random");
          EXPECT_EQ(slot, int(count));
          count++;
        }
        break;
      case action_t::ARM_USEC: if (target) sys.arm_timer_usec(target, a.period, a.continuous); break;
    }
  }
};

// Runs 30 seeds through a system and its model in step. About a third of the steps change the
// schedule and the others let time pass; after each step the clock and the full list of firings
// must agree, including the order of timers due at the same tick.
TEST(PcSystemTimers, FiringMatchesTickByTickModelOverRandomSchedules) {
  const uint32_t ips_choices[] = {200000, 1000000, 3333333, 4000000};
  for (uint64_t seed = 1; seed <= 30; seed++) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    tick_harness h;
    h.seed = seed;
    h.sys.start(ips_choices[seed % 4]);
    tick_model m;
    m.seed = seed;
    // The model takes the factor from the system, so both round the microsecond periods from the
    // same double.
    m.ticks_per_usec = h.sys.ticks_per_usec;
    for (int step = 0; step < 250; step++) {
      uint64_t r = rng();
      if (r % 3 == 0) {
        action_t a = draw_action(rng(), false);
        // No callback is running here, so there is no timer to re-arm; applied with self = 0 it
        // would change the null timer.
        if (a.kind == action_t::ARM_SELF) a.kind = action_t::ADD;
        h.apply(a, 0);
        m.apply(a, 0);
      } else {
        // Mostly short steps of up to 700 ticks, with one in eight as long as 40000, so that both
        // crowded and distant deadlines are met.
        uint64_t n = (r >> 8) % 8 == 0 ? 1 + (r >> 16) % 40000 : 1 + (r >> 16) % 700;
        // Advancing by a block or tick by tick has to give the same firings, so both ways are
        // mixed at random.
        if ((r >> 4) & 1) {
          h.sys.tickn(n);
        } else {
          for (uint64_t i = 0; i < n; i++) h.sys.tick1();
        }
        m.step(n);
      }
      ASSERT_EQ(h.sys.now_ticks(), m.now) << "after step " << step;
      ASSERT_EQ(h.fired, m.fired) << "after step " << step;
    }
    EXPECT_FALSE(h.owner_mismatch) << "firing_timer named another timer than the one running";
    // Guards against a run that passes because hardly anything fired.
    EXPECT_GT(h.fired.size(), 100u);
  }
}

TEST(PcSystemTimers, SixtyFifthTimerIsRefusedWithPanic) {
  qz_pc_system_c sys;
  sys.start(1000000);
  log_capture log;
  auto nothing = [](void*) {};
  // The null timer already has slot 0, so handles run from 1 and MAX_TIMERS - 1 timers can be
  // added.
  for (unsigned i = 1; i < qz_pc_system_c::MAX_TIMERS; i++)
    ASSERT_EQ(sys.add_timer_ticks(nullptr, nothing, 10, true, true, "t"), int(i));
  EXPECT_EQ(log.text(), "");
  EXPECT_EQ(sys.add_timer_ticks(nullptr, nothing, 10, true, true, "one too many"), TIMER_NONE);
  EXPECT_NE(log.text().find("no free timer for 'one too many'"), std::string::npos) << log.text();
  EXPECT_EQ(sys.get_timer_count(), qz_pc_system_c::MAX_TIMERS);
  // The refused handle is harmless wherever a device passes it on.
  sys.arm_timer_ticks(TIMER_NONE, 5, false);
  sys.arm_timer_usec(TIMER_NONE, 5, false);
  sys.deactivate_timer(TIMER_NONE);
  EXPECT_FALSE(sys.timer_active(TIMER_NONE));
  // The timers that were accepted still run, and the refused one has not upset the clock.
  sys.tickn(100);
  EXPECT_EQ(sys.now_ticks(), 100u);
}

TEST(PcSystemTimers, MicrosecondPeriodsTruncateToAtLeastOneTick) {
  struct {
    uint32_t ips, usec;
    uint64_t ticks;
  } const cases[] = {
      {200000, 1, 1},      // 0.2 ticks
      {200000, 7, 1},      // 1.4 ticks
      {200000, 10, 2},
      {3333333, 3, 9},     // 9.999999 ticks
      {4000000, 1000, 4000},
  };
  for (const auto& c : cases) {
    qz_pc_system_c sys;
    sys.start(c.ips);
    int fired = 0;
    int t = sys.add_timer_ticks(&fired, [](void* p) { ++*static_cast<int*>(p); }, 1000, false,
                                false, "usec");
    sys.arm_timer_usec(t, c.usec, false);
    EXPECT_EQ(sys.timer(t).period, c.ticks) << c.ips << " ips, " << c.usec << " usec";
    // Stops one tick short and then takes the last one alone, which pins the firing to the exact
    // tick. For a period of 1 this is tickn(0), which must fire nothing.
    sys.tickn(c.ticks - 1);
    EXPECT_EQ(fired, 0);
    sys.tick1();
    EXPECT_EQ(fired, 1);
    // 0 keeps the stored period.
    sys.arm_timer_usec(t, 0, false);
    EXPECT_EQ(sys.timer(t).period, c.ticks);
  }
}

TEST(PcSystemTimers, NowUsecFollowsTicks) {
  qz_pc_system_c sys;
  sys.start(3000000);
  sys.tickn(2999);
  // At 3 ticks per microsecond, 2999 ticks are 999.67 microseconds and are cut to 999; the next
  // tick makes it 1000.
  EXPECT_EQ(sys.now_usec(), 999u);
  sys.tick1();
  EXPECT_EQ(sys.now_usec(), 1000u);
}

// Covers leading blanks, a sign and the 0x prefix in either case. Reading stops at the first
// character that is no digit, and no digits at all give 0. Values too large wrap modulo 2^64, so
// 2^64 + 1 reads as 1.
TEST(PcSystemTimers, ParseNumber) {
  struct {
    const char* text;
    int64_t value;
  } const cases[] = {
      {"  -0x1F", -31}, {"12ab", 12}, {"x12", 0}, {"0", 0}, {"007", 7}, {"+42", 42},
      {"0x", 0}, {"-", 0}, {"0xffffffffffffffff", -1}, {"18446744073709551617", 1},
      {"-0x8000000000000000", INT64_MIN}, {"\t0XaB", 171},
  };
  for (const auto& c : cases) EXPECT_EQ(qz_pc_system_c::parse_number(c.text), c.value) << c.text;
}

// -------------------------------------------------------- virtual timer model

struct usec_model {
  struct timer {
    bool active, continuous;
    uint64_t period, next;
  };
  uint64_t now = 0;
  std::vector<timer> timers{{true, true, 0x7FFFFFFF, 0x7FFFFFFF}};
  std::vector<std::pair<uint64_t, unsigned>> fired;
  uint64_t seed = 0;

  // Arming makes the timer one-shot, even one that was registered as continuous.
  void arm(unsigned i, uint64_t period) {
    if (period == 0) period = 1;
    timers[i] = {true, false, period, now + period};
  }
  void apply(const action_t& a, unsigned self) {
    unsigned others = unsigned(timers.size()) - 1;
    unsigned target = others ? 1 + unsigned(a.pick % others) : 0;
    switch (a.kind) {
      case action_t::NONE: break;
      case action_t::ARM_SELF: arm(self, a.period); break;
      case action_t::ARM_OTHER:
      case action_t::ARM_USEC: if (target) arm(target, a.period); break;
      case action_t::DEACTIVATE: if (target) timers[target].active = false; break;
      // A registered timer is active and continuous from the start; the active and continuous
      // fields of the action go unused in this model.
      case action_t::ADD:
        if (timers.size() < qz_virt_timer_c::MAX_TIMERS) {
          uint64_t p = a.period ? a.period : 1;
          timers.push_back({true, true, p, now + p});
        }
        break;
    }
  }
  // Unlike tick_model::step, this runs each due timer's action at once, before looking at the next
  // slot. An action can therefore still deactivate or postpone a timer with a higher index that is
  // due in the same microsecond. Timers added on the way are visited by the loop but are due one
  // microsecond later at the earliest.
  void advance_to(uint64_t target) {
    while (now < target) {
      now++;
      for (unsigned i = 0; i < timers.size(); i++) {
        timer& t = timers[i];
        if (!t.active || t.next != now) continue;
        if (t.continuous)
          t.next += t.period;
        else
          t.active = false;
        if (i == 0) continue;
        fired.emplace_back(now, i);
        // Adding a timer may move the vector, so t must not be used after this call; the next pass
        // takes a new reference.
        apply(draw_action(mix(seed ^ (now * 131) ^ i), true), i);
      }
    }
  }
};

struct usec_harness {
  qz_virt_timer_c vt;
  uint64_t seed = 0;
  unsigned count = 1;
  bool exact_ticks = true;
  std::vector<std::pair<uint64_t, unsigned>> fired;
  // The callback collects mismatches as text, and the test loop asserts that there are none after
  // each step.
  std::vector<std::string> faults;
  struct owner_t {
    usec_harness* h;
    unsigned index;
  } owners[qz_virt_timer_c::MAX_TIMERS];

  // Has to read the virtual time before it draws the action, because that time is part of the
  // seed, exactly as in usec_model::advance_to.
  static void on_fire(void* p) {
    owner_t* o = static_cast<owner_t*>(p);
    usec_harness* h = o->h;
    // Inside a callback the time is that of the event, with no resync.
    uint64_t now = h->vt.virtual_time_usec();
    if (h->exact_ticks && pc_system.now_usec() != now)
      h->faults.push_back("timer " + std::to_string(o->index) + " due at " +
                          std::to_string(now) + " ran at emulated " +
                          std::to_string(pc_system.now_usec()));
    h->fired.emplace_back(now, o->index);
    h->apply(draw_action(mix(h->seed ^ (now * 131) ^ o->index), true), o->index);
  }
  void apply(const action_t& a, unsigned self) {
    unsigned others = count - 1;
    int target = others ? 1 + int(a.pick % others) : 0;
    switch (a.kind) {
      case action_t::NONE: break;
      case action_t::ARM_SELF: vt.arm_virtual_timer(a.period, int(self)); break;
      // The virtual timer has one way of arming, in microseconds, so ARM_OTHER and ARM_USEC come
      // to the same call.
      case action_t::ARM_OTHER:
      case action_t::ARM_USEC: if (target) vt.arm_virtual_timer(a.period, target); break;
      case action_t::DEACTIVATE: if (target) vt.deactivate_virtual_timer(target); break;
      case action_t::ADD:
        if (count < qz_virt_timer_c::MAX_TIMERS) {
          owners[count] = {this, count};
          EXPECT_EQ(vt.register_virtual_timer(&owners[count], on_fire, a.period, "random"),
                    int(count));
          count++;
        }
        break;
    }
  }
};

TEST_F(VirtualTimer, FiringMatchesMicrosecondModelWithoutClockSync) {
  const uint32_t ips_choices[] = {200000, 1000000, 3333333, 4000000};
  for (uint64_t seed = 1; seed <= 30; seed++) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    uint32_t ips = ips_choices[seed % 4];
    // The options are set before init_virtual_timers, and pc_system is started and cleared of the
    // last pass's timers before the new ones are registered.
    define_test_options(ips, SYNC_NONE);
    pc_system.start(ips);
    global_timers::drop_added_timers();
    std::mt19937_64 rng(seed);
    usec_harness h;
    h.seed = seed;
    // Below one tick per microsecond an event is served at its own virtual
    // time, but emulated time has already moved on.
    h.exact_ticks = pc_system.ticks_per_usec >= 1.0;
    h.vt.init_virtual_timers();
    usec_model m;
    m.seed = seed;
    for (int step = 0; step < 200; step++) {
      uint64_t r = rng();
      if (r % 3 == 0) {
        ASSERT_EQ(h.vt.virtual_time_usec(), m.now);
        action_t a = draw_action(rng(), false);
        if (a.kind == action_t::ARM_SELF) a.kind = action_t::ADD;
        h.apply(a, 0);
        m.apply(a, 0);
      } else {
        // One step in eight may run up to 60000 ticks, the others up to 1500.
        pc_system.tickn(1 + (r >> 8) % ((r >> 4) % 8 == 0 ? 60000 : 1500));
        uint64_t now = pc_system.now_usec();
        m.advance_to(now);
        ASSERT_EQ(h.vt.virtual_time_usec(), now) << "after step " << step;
      }
      ASSERT_EQ(h.fired, m.fired) << "after step " << step;
      // The message is built only when the check fails, so front() is not called on an empty
      // vector.
      ASSERT_TRUE(h.faults.empty()) << h.faults.front();
    }
    EXPECT_GT(h.fired.size(), 50u);
  }
}

TEST_F(VirtualTimer, ThirtyThirdTimerIsRefusedWithPanic) {
  define_test_options(1000000, SYNC_NONE);
  pc_system.start(1000000);
  global_timers::drop_added_timers();
  qz_virt_timer_c vt;
  vt.init_virtual_timers();
  auto nothing = [](void*) {};
  log_capture log;
  for (unsigned i = 1; i < qz_virt_timer_c::MAX_TIMERS; i++)
    ASSERT_EQ(vt.register_virtual_timer(nullptr, nothing, 100, "t"), int(i));
  EXPECT_EQ(vt.register_virtual_timer(nullptr, nothing, 100, "pit_wrap"), TIMER_NONE);
  EXPECT_NE(log.text().find("[VTIME] >>PANIC<< register_virtual_timer: no free timer for 'pit_wrap'"),
            std::string::npos)
      << log.text();
  vt.arm_virtual_timer(5, TIMER_NONE);
  vt.deactivate_virtual_timer(TIMER_NONE);
  pc_system.tickn(1000);
  EXPECT_EQ(vt.virtual_time_usec(), 1000u);
}

// ---------------------------------------------------- real-time pacing

// A host clock that runs at a fixed ratio to emulated time, from a base.
struct fake_host_clock {
  // Static members, because the timer's host clock hook is set to a plain function that has no
  // object to refer to.
  static inline uint64_t base = 0;
  static inline double ratio = 1.0;
  static uint64_t read() {
    // Whole milliseconds only: with a ratio of 0.5, 3500 emulated microseconds are 1.75 ms and
    // read as base + 1000.
    uint64_t ms = uint64_t(double(pc_system.now_usec()) * ratio / 1000.0);
    return base + ms * 1000;  // a millisecond counter, as the host has
  }
};

// One machine with a paced virtual timer and a 1 ms timer on it. The object is itself the callback
// argument, so it must stay where it was built, and emulated time must not run on after it is gone
// until its timers are dropped.
struct paced_run {
  qz_virt_timer_c vt;
  int fired = 0;
  uint64_t last_fire = 0;
  bool backwards = false;

  explicit paced_run(double ratio) {
    define_test_options(4000000, SYNC_REALTIME);
    pc_system.start(4000000);
    global_timers::drop_added_timers();
    fake_host_clock::base = 5000000000ull;
    fake_host_clock::ratio = ratio;
    // The fake clock has to be in place before init_virtual_timers, so that pacing uses it from
    // the start.
    vt.host_usec = fake_host_clock::read;
    vt.init_virtual_timers();
    vt.register_virtual_timer(this, on_fire, 1000, "pit_wrap");
  }
  static void on_fire(void* p) {
    paced_run* r = static_cast<paced_run*>(p);
    uint64_t now = r->vt.virtual_time_usec();
    // Two firings of a continuous 1 ms timer must lie at least 1000 microseconds apart; the first
    // has no predecessor and is left out.
    if (now < r->last_fire + 1000 && r->fired) r->backwards = true;
    r->last_fire = now;
    r->fired++;
  }
  // Runs emulated time on, reading the clock as a guest would.
  void run_usec(uint64_t usec) {
    uint64_t end = pc_system.now_usec() + usec;
    while (pc_system.now_usec() < end) {
      // At 4 ticks per microsecond this is 250 microseconds, so the clock is read four times in
      // each period of the 1 ms timer. The loop can run past the end by less than one such slice.
      pc_system.tickn(4 * 250);
      vt.virtual_time_usec();
    }
  }
};

TEST_F(VirtualTimer, RealTimePacingFollowsTheHostClock) {
  struct {
    double ratio;  // host microseconds per emulated microsecond
  } const cases[] = {{1.0}, {2.0}, {0.5}};
  for (const auto& c : cases) {
    SCOPED_TRACE("host runs at " + std::to_string(c.ratio) + "x emulated time");
    paced_run run(c.ratio);
    // Both clocks are compared as differences from here, since the host clock starts at a large
    // base and the virtual one does not.
    uint64_t host0 = fake_host_clock::read(), virt0 = run.vt.virtual_time_usec();
    run.run_usec(20000000);
    double host = double(fake_host_clock::read() - host0);
    double virt = double(run.vt.virtual_time_usec() - virt0);
    // Over 20 emulated seconds the virtual clock must stay within 5 percent of the host's: about
    // 40 s at a ratio of 2.0 and 10 s at 0.5.
    EXPECT_NEAR(virt / host, 1.0, 0.05) << "virtual " << virt << " host " << host;
    // A 1 ms continuous timer is met at every one of its periods, in order.
    EXPECT_FALSE(run.backwards);
    EXPECT_NEAR(double(run.fired), virt / 1000.0, 2.0);
  }
}

TEST_F(VirtualTimer, RestoreTakesAFreshHostClockBase) {
  paced_run run(1.0);
  run.run_usec(3000000);
  // A restored state carries the host clock reading of another process,
  // whose millisecond counter has a different origin.
  fake_host_clock::base = 1000000;
  // The host clock has just jumped from a base of 5000000000 back to 1000000. After this call
  // virtual time must follow the new clock from its present value, so the starting readings are
  // taken only afterwards.
  run.vt.after_restore();
  uint64_t host0 = fake_host_clock::read(), virt0 = run.vt.virtual_time_usec();
  run.run_usec(2000000);
  double host = double(fake_host_clock::read() - host0);
  double virt = double(run.vt.virtual_time_usec() - virt0);
  EXPECT_NEAR(virt / host, 1.0, 0.05) << "virtual " << virt << " host " << host;
}

// A rate of 0 is stored after its range report; the machine then runs at the
// slowest rate the option allows, paced or not.
TEST_F(VirtualTimer, ZeroInstructionRateRunsAtTheSlowestRate) {
  for (int sync : {SYNC_NONE, SYNC_REALTIME}) {
    SCOPED_TRACE(sync);
    define_test_options(200000, sync);
    // Opened before the option is set to 0, so that the range report is captured along with the
    // panic from start().
    log_capture log;
    set_option("cpu.ips", 0);
    pc_system.start(0);
    global_timers::drop_added_timers();
    EXPECT_EQ(pc_system.ticks_per_usec, 0.2);
    EXPECT_NE(log.text().find("[SYS  ] >>PANIC<< cannot run at 0 instructions per second, using "
                              "200000"),
              std::string::npos)
        << log.text();
    fake_host_clock::base = 5000000000ull;
    fake_host_clock::ratio = 1.0;
    qz_virt_timer_c vt;
    vt.host_usec = fake_host_clock::read;
    vt.init_virtual_timers();
    int fired = 0;
    vt.register_virtual_timer(&fired, [](void* p) { ++*static_cast<int*>(p); }, 1000, "pit_wrap");
    while (pc_system.now_usec() < 100000) {
      // At 0.2 ticks per microsecond, 200 ticks are 1000 microseconds, one period of the timer;
      // 100000 microseconds thus give about 100 firings.
      pc_system.tickn(200);
      vt.virtual_time_usec();
    }
    EXPECT_NEAR(fired, 100, 2);
  }
}

// ----------------------------------------------------------- slowdown timer

struct fake_calendar {
  static inline double ratio = 1.0;
  static inline uint64_t slept_ms = 0;
  static inline int sleeps = 0;
  static inline uint64_t first_sleep_usec = 0;
  static int64_t seconds() {
    // Time slept counts as host time, so sleeping lets the host catch up with the emulation. At a
    // ratio of 0.5, 3 emulated seconds and 500 ms of sleep make 1.5 + 0.5 = 2 host seconds.
    double host_usec = double(pc_system.now_usec()) * ratio + double(slept_ms) * 1000.0;
    return 1700000000 + int64_t(host_usec / 1000000.0);
  }
  static void sleep(unsigned ms) {
    // Must come before the count goes up. It also means that setting sleeps to 0 is enough to make
    // first_sleep_usec valid again for the next case.
    if (!sleeps) first_sleep_usec = pc_system.now_usec();
    sleeps++;
    slept_ms += ms;
    EXPECT_EQ(ms, 1u);
  }
};

// Runs 6 emulated seconds against a host clock that is slower, faster or equal. When the emulation
// is ahead the timer sleeps and keeps its period of 1000; when it lags, the timer does not sleep
// and its period grows to 1500.
TEST_F(SlowdownTimer, SleepsOnlyWhenMoreThanASecondAheadAndStretchesWhenLagging) {
  struct {
    int sync;
    double ratio;  // host seconds per emulated second
    bool sleeps;
    uint64_t final_period_usec;
  } const cases[] = {
      {SYNC_SLOWDOWN, 0.5, true, 1000},  // emulation twice as fast as the host
      {SYNC_BOTH, 0.5, true, 1000},
      {SYNC_SLOWDOWN, 2.0, false, 1500},  // emulation lags behind the host
      {SYNC_SLOWDOWN, 1.0, false, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("sync " + std::to_string(c.sync) + " at host ratio " + std::to_string(c.ratio));
    // One million instructions per second make one tick a microsecond, so the periods read in
    // ticks below are microseconds as well.
    define_test_options(1000000, c.sync);
    pc_system.start(1000000);
    global_timers::drop_added_timers();
    fake_calendar::ratio = c.ratio;
    fake_calendar::slept_ms = 0;
    fake_calendar::sleeps = 0;
    qz_slowdown_timer_c st;
    // Both hooks are replaced before init_slowdown, so that the real calendar and a real sleep
    // stay out of the test.
    st.calendar_seconds = fake_calendar::seconds;
    st.sleep_ms = fake_calendar::sleep;
    st.init_slowdown();
    ASSERT_NE(st.get_timer_handle(), TIMER_NONE);
    EXPECT_EQ(pc_system.timer(st.get_timer_handle()).period, 1000u);
    pc_system.tickn(6000000);
    EXPECT_EQ(fake_calendar::sleeps > 0, c.sleeps);
    if (c.sleeps) {
      // Host time is read in whole seconds: the budget is a second ahead of
      // it from 1 s of emulated time on, and at the latest after 2 s.
      EXPECT_GE(fake_calendar::first_sleep_usec, 1000000u);
      EXPECT_LE(fake_calendar::first_sleep_usec, 3000000u);
    }
    EXPECT_EQ(pc_system.timer(st.get_timer_handle()).period, c.final_period_usec);
    EXPECT_TRUE(pc_system.timer_active(st.get_timer_handle()));
  }
}

TEST_F(SlowdownTimer, OffWithoutSlowdownSync) {
  for (int sync : {SYNC_NONE, SYNC_REALTIME}) {
    define_test_options(1000000, sync);
    pc_system.start(1000000);
    global_timers::drop_added_timers();
    qz_slowdown_timer_c st;
    st.init_slowdown();
    EXPECT_EQ(st.get_timer_handle(), TIMER_NONE) << sync;
    // Being off also means that no slot in the global time base is taken, so the count is still
    // the one the fixture recorded.
    EXPECT_EQ(pc_system.get_timer_count(), base);
  }
}

}  // namespace
