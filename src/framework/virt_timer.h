// Timers counted in microseconds of virtual time. Virtual time follows
// emulated time, or, with clock_cmos.clock_sync "realtime" or "both", is
// paced by host time so that a guest clock driven by it keeps wall-clock
// time. One pc_system timer drives the whole table; the interval timer is
// its client.
#pragma once

#include <cstdint>

#include "framework/logging.h"
#include "framework/pc_system.h"

class qz_virt_timer_c : public logfunctions {
 public:
  static constexpr unsigned MAX_TIMERS = 32;
  static constexpr uint64_t NULL_TIMER_PERIOD = 0x7FFFFFFF;

  qz_virt_timer_c();
  virtual ~qz_virt_timer_c();

  void init_virtual_timers();
  // The timer is active and continuous from the start.
  int register_virtual_timer(void* owner, timer_handler_t callback, uint32_t period,
                             const char* id);
  // Re-arms a timer as one-shot.
  void arm_virtual_timer(uint32_t period, int slot);
  void deactivate_virtual_timer(int slot) {
    // timer_count never exceeds the table; the second test shows it.
    if (unsigned(slot) < timer_count && unsigned(slot) < MAX_TIMERS) timers[slot].active = false;
  }
  const pc_timer_t& timer(int slot) const { return timers[slot]; }
  uint64_t virtual_time_usec();
  void register_virtual_timer_state();
  // A restored state carries the old process's host-clock reading.
  void after_restore();
  // Back to the state of program start, for the next simulation.
  void reset_virtual_timers();

  // The host clock in microseconds; tests replace it.
  uint64_t (*host_usec)() = qz_pc_system_c::realtime_usec;

 private:
  void advance_virtual_time(uint64_t delta);
  void fire_virtual_timers(uint64_t delta);
  void schedule_virtual_event();
  void sync_virtual_time();
  void arm_system_timer();
  static void virtual_timer_tick(void* owner);
  static void null_timer_tick(void* owner);

  pc_timer_t timers[MAX_TIMERS];
  unsigned timer_count;
  uint64_t current_timers_time;
  uint64_t timers_next_event_time;
  uint64_t last_sequential_time;
  bool in_timer_handler;
  uint64_t virtual_next_event_time;
  uint64_t current_virtual_time;
  uint64_t last_real_time;
  uint64_t total_real_usec;
  uint64_t last_realtime_delta;
  uint64_t last_usec;
  uint64_t usec_per_second;
  uint64_t stored_delta;
  uint64_t last_system_usec;
  uint64_t em_last_realtime;
  uint64_t total_ticks;
  uint64_t last_realtime_ticks;
  uint64_t ticks_per_second;
  uint64_t ips;
  bool init_done;
  int system_timer_id;
  bool use_virtual_timers;
  bool virtual_timers_realtime;
};

extern qz_virt_timer_c virtual_timer;
