// Keeps emulated time from running ahead of host time: with
// clock_cmos.clock_sync "slowdown" or "both", the simulation thread sleeps
// while the emulation is more than a host second ahead.
#pragma once

#include <cstdint>

#include "framework/logging.h"
#include "framework/pc_system.h"

class qz_slowdown_timer_c : public logfunctions {
 public:
  qz_slowdown_timer_c();

  void init_slowdown();
  // After a restore the budget counts from the current emulated time.
  void after_restore();
  // Back to the state of program start, for the next simulation.
  void reset_slowdown() { timer_handle = TIMER_NONE; }
  int get_timer_handle() const { return timer_handle; }

  // Host calendar seconds and sleep; tests replace them.
  int64_t (*calendar_seconds)();
  void (*sleep_ms)(unsigned ms);

 private:
  static void slowdown_tick(void* owner);
  void slowdown_adjust();

  uint64_t start_time;
  uint64_t start_emulated_time;
  uint64_t lasttime;
  int timer_handle;
  float max_multiplier;
  uint64_t quantum;
};

extern qz_slowdown_timer_c slowdown_timer;
