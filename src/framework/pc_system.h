// The time base of the emulated machine: one tick per executed instruction,
// a table of timers counted in ticks, the A20 gate, the DMA hold request and
// the main loop's stop request.
#pragma once

#include <cstdint>

#include "framework/logging.h"

typedef void (*timer_handler_t)(void* owner);

// A device keeps this as the handle of a timer it has not registered.
constexpr int TIMER_NONE = 10000;

struct pc_timer_t {
  bool inUse;
  uint64_t period;
  uint64_t timeToFire;
  bool active;
  bool continuous;
  timer_handler_t callback;
  void* owner;
  char id[32];
};

class qz_pc_system_c : public logfunctions {
 public:
  static constexpr unsigned MAX_TIMERS = 64;
  static constexpr uint32_t NULL_TIMER_PERIOD = 0x7FFFFFFF;
  static constexpr uint32_t MIN_IPS = 200000;  // the slowest rate cpu.ips allows

  qz_pc_system_c();

  int add_timer_ticks(void* owner, timer_handler_t callback, uint64_t period, bool continuous,
                      bool active, const char* id);
  void arm_timer_ticks(int index, uint64_t period, bool continuous);
  void arm_timer_usec(int index, uint32_t usec, bool continuous);
  // A handle that names no timer (TIMER_NONE) is ignored.
  void deactivate_timer(int index) {
    if (is_timer(index)) timers[index].active = false;
  }
  bool timer_active(int index) const { return is_timer(index) && timers[index].active; }
  const pc_timer_t& timer(int index) const { return timers[index]; }
  unsigned get_timer_count() const { return timer_count; }
  unsigned get_firing_timer() const { return firing_timer; }
  // Drops every slot from count upwards without touching the records.
  void set_timer_count(unsigned count) { timer_count = count; }

  void tick1() {
    if (--currCountdown == 0) on_countdown_zero();
  }
  void tickn(uint64_t n) {
    while (n >= currCountdown) {
      n -= currCountdown;
      currCountdown = 0;
      on_countdown_zero();
    }
    currCountdown -= uint32_t(n);
  }
  uint64_t now_ticks() const { return ticksTotal + (currCountdownPeriod - currCountdown); }
  uint64_t now_usec() const { return uint64_t(double(now_ticks()) / ticks_per_usec); }

  // Resets the count at the start of a simulation.
  void start(uint32_t ips);
  void set_a20(bool enabled);
  // The hold request of the DMA controllers: while raised, the processor
  // grants the bus (raise_HLDA) between instructions.
  void set_HRQ(bool level);
  // A20 on, then the processor, and on a hardware reset every device.
  void reset(unsigned type);
  void register_pc_state();

  static void benchmark_expired(void* owner);
  static uint64_t realtime_usec();
  static int64_t parse_number(const char* text);

  uint32_t currCountdown;
  uint32_t currCountdownPeriod;
  uint64_t ticksTotal;
  uint64_t lastTimeUsec;
  uint64_t usecSinceLast;
  double ticks_per_usec;
  bool HRQ;
  bool enable_a20;
  uint32_t a20_mask;
  bool stop_request;

 private:
  // timer_count never exceeds the table; the second test lets the compiler
  // see that too.
  bool is_timer(int index) const {
    return unsigned(index) < timer_count && unsigned(index) < MAX_TIMERS;
  }
  void on_countdown_zero();
  void shorten_countdown(uint64_t period);
  static void null_timer_tick(void* owner);

  pc_timer_t timers[MAX_TIMERS];
  unsigned timer_count;
  unsigned firing_timer;
};

class qz_state_list_c;
// Saves the fields of a table of timers below parent, as the list "timer".
void register_timer_table_state(qz_state_list_c parent, pc_timer_t* timers, unsigned count);

extern qz_pc_system_c pc_system;
