/*
 * Compares emulated time with the host calendar at regular ticks and puts the thread to sleep when
 * the emulation has run ahead. init_slowdown records both starting points and arms a timer; each
 * tick reaches slowdown_adjust, which arms the timer again for the next one. Times are in
 * microseconds.
 */
#include "framework/slowdown_timer.h"

#include "framework/param.h"
#include "framework/siminterface.h"
#include "host/host.h"

namespace {
// Choices of clock_cmos.clock_sync that ask for the slowdown.
enum { CLOCK_SYNC_SLOWDOWN = 2, CLOCK_SYNC_BOTH = 3 };

uint64_t host_usec(int64_t seconds) { return uint64_t(seconds) * 1000000u; }
}  // namespace

qz_slowdown_timer_c::qz_slowdown_timer_c()
    : calendar_seconds(host::calendar_time),
      sleep_ms(host::sleep_ms),
      start_time(0),
      start_emulated_time(0),
      lasttime(0),
      timer_handle(TIMER_NONE),
      max_multiplier(0),
      quantum(0) {
  set_prefix("STIME");
}

void qz_slowdown_timer_c::init_slowdown() {
  int64_t sync = sim_interface->lookup_param_enum("clock_cmos.clock_sync")->get();
  if (sync != CLOCK_SYNC_SLOWDOWN && sync != CLOCK_SYNC_BOTH) return;
  max_multiplier = 1.5f;
  quantum = 1000;
  start_time = host_usec(calendar_seconds());
  start_emulated_time = pc_system.now_usec();
  lasttime = 0;
  // The timer is registered once, and a later call reuses its handle. reset_slowdown() clears the
  // handle so that the next simulation registers a new one.
  if (timer_handle == TIMER_NONE)
    timer_handle = pc_system.add_timer_ticks(this, slowdown_tick,
                                             uint64_t(pc_system.ticks_per_usec * 100), true,
                                             true, "slowdown_timer");
  pc_system.deactivate_timer(timer_handle);
  pc_system.arm_timer_usec(timer_handle, uint32_t(quantum), false);
}

void qz_slowdown_timer_c::after_restore() { start_emulated_time = pc_system.now_usec(); }

void qz_slowdown_timer_c::slowdown_tick(void* owner) {
  static_cast<qz_slowdown_timer_c*>(owner)->slowdown_adjust();
}

void qz_slowdown_timer_c::slowdown_adjust() {
  // n is the emulated time elapsed, r the host time elapsed, and t the budget after one more
  // quantum.
  uint64_t n = pc_system.now_usec() - start_emulated_time;
  uint64_t t = lasttime + quantum;
  // Host time moves in whole seconds here.
  uint64_t r = host_usec(calendar_seconds()) - start_time;
  pc_system.deactivate_timer(timer_handle);
  // A lagging emulation gets a longer quantum, so it sleeps less often.
  uint64_t period = r > n ? uint64_t(max_multiplier * float(quantum)) : quantum;
  pc_system.arm_timer_usec(timer_handle, uint32_t(period), false);
  // The full second of tolerance covers the coarse host clock. With r at 5000000, a t of 6001000
  // sleeps for 1 ms, while 6000000 does not.
  if (t > r + 1000000) sleep_ms(unsigned(quantum / 1000));
  // Taking the larger value drops any lag, so the emulation does not build up credit to run ahead
  // later.
  lasttime = t > r ? t : r;
}
