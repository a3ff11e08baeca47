/*
 * Keeps a table of timers in virtual microseconds and runs it from a single pc_system timer. When
 * that timer ticks, or a client asks for the time, sync_virtual_time works out how far virtual
 * time may move, advance_virtual_time moves it and fire_virtual_timers calls what is due; the
 * driving timer is then armed again. current_timers_time and current_virtual_time are running
 * totals, while the two next-event fields are distances from them. Timers may be registered before
 * init_virtual_timers, since init_done holds back the arming until the driving timer exists.
 */
#include "framework/virt_timer.h"

#include <cinttypes>
#include <cstdio>

#include "framework/param.h"
#include "framework/siminterface.h"
#include "framework/state_list.h"

namespace {
// Choices of clock_cmos.clock_sync.
enum { CLOCK_SYNC_NONE = 0, CLOCK_SYNC_REALTIME = 1, CLOCK_SYNC_SLOWDOWN = 2, CLOCK_SYNC_BOTH = 3 };
}  // namespace

qz_virt_timer_c::qz_virt_timer_c() : timers{} {
  set_prefix("VTIME");
  reset_virtual_timers();
}

qz_virt_timer_c::~qz_virt_timer_c() = default;

// The table itself is not cleared: with timer_count at 0 no slot is looked at, and registration
// fills each slot anew.
void qz_virt_timer_c::reset_virtual_timers() {
  timer_count = 0;
  current_timers_time = 0;
  timers_next_event_time = NULL_TIMER_PERIOD;
  last_sequential_time = 0;
  in_timer_handler = false;
  virtual_next_event_time = NULL_TIMER_PERIOD;
  current_virtual_time = 0;
  use_virtual_timers = true;
  init_done = false;
}

void qz_virt_timer_c::init_virtual_timers() {
  int64_t sync = sim_interface->lookup_param_enum("clock_cmos.clock_sync")->get();
  virtual_timers_realtime = sync == CLOCK_SYNC_REALTIME || sync == CLOCK_SYNC_BOTH;
  ips = uint64_t(sim_interface->lookup_param_num("cpu.ips")->get());
  // The pacing divides by the rate; the time base runs at its slowest then.
  if (ips == 0) ips = qz_pc_system_c::MIN_IPS;
  // Bounds the distance to the next event, as timer 0 does in pc_system.
  register_virtual_timer(this, null_timer_tick, uint32_t(NULL_TIMER_PERIOD), "Null Timer");
  // Must exist before init_done is set, because arm_system_timer uses its id. The first distance
  // already reflects timers registered earlier, and is turned from microseconds into ticks.
  system_timer_id = pc_system.add_timer_ticks(
      this, virtual_timer_tick,
      uint64_t(double(virtual_next_event_time) * pc_system.ticks_per_usec), false, true,
      "Virtual Timer");
  last_real_time = host_usec();
  total_real_usec = last_realtime_delta = last_usec = stored_delta = 0;
  last_system_usec = em_last_realtime = total_ticks = last_realtime_ticks = 0;
  usec_per_second = ticks_per_second = 1000000;
  init_done = true;
}

int qz_virt_timer_c::register_virtual_timer(void* owner, timer_handler_t callback,
                                            uint32_t period, const char* id) {
  // A period of 0 would stop virtual time at the timer's due time.
  if (period == 0) period = 1;
  unsigned slot = 0;
  while (slot < timer_count && timers[slot].inUse) slot++;
  if (slot == MAX_TIMERS) {
    panic("register_virtual_timer: no free timer for '%s', the table holds %u", id ? id : "",
          MAX_TIMERS);
    return TIMER_NONE;
  }
  if (slot == timer_count) timer_count++;
  pc_timer_t& t = timers[slot];
  t.inUse = true;
  t.period = period;
  t.timeToFire = current_timers_time + period;
  t.callback = callback;
  t.owner = owner;
  t.active = true;
  t.continuous = true;
  std::snprintf(t.id, sizeof(t.id), "%s", id ? id : "");
  // Both values count from current_timers_time, so they compare directly. A timer added inside a
  // callback is picked up when fire_virtual_timers searches for the next event after its pass.
  if (period < timers_next_event_time) {
    timers_next_event_time = period;
    schedule_virtual_event();
  }
  return int(slot);
}

void qz_virt_timer_c::arm_virtual_timer(uint32_t period, int slot) {
  if (slot < 0 || unsigned(slot) >= timer_count) return;
  if (period == 0) period = 1;
  pc_timer_t& t = timers[slot];
  t.period = period;
  t.timeToFire = current_timers_time + period;
  t.active = true;
  t.continuous = false;
  // Only an earlier event needs a new arming. After a move to a later time the old event still
  // arrives, finds nothing due, and the pass then works out the next one.
  if (period < timers_next_event_time) {
    timers_next_event_time = period;
    schedule_virtual_event();
  }
}

uint64_t qz_virt_timer_c::virtual_time_usec() {
  // A callback asking for the time must not start a nested firing pass.
  if (!in_timer_handler) sync_virtual_time();
  return current_timers_time;
}

// delta must not exceed virtual_next_event_time: the distance is unsigned and would wrap, and a
// due time that was stepped over would not match in fire_virtual_timers.
void qz_virt_timer_c::advance_virtual_time(uint64_t delta) {
  current_virtual_time += delta;
  virtual_next_event_time -= delta;
  if (current_virtual_time > current_timers_time)
    fire_virtual_timers(current_virtual_time - current_timers_time);
}

void qz_virt_timer_c::fire_virtual_timers(uint64_t delta) {
  timers_next_event_time -= delta;
  current_timers_time += delta;
  // Compares with the distance left after the subtraction. At distance 0 the pass always runs;
  // with 10 to go and a delta of 6, 4 are left and the pass runs too, but finds no timer due.
  if (delta < timers_next_event_time) return;
  in_timer_handler = true;
  for (unsigned i = 0; i < timer_count; i++) {
    pc_timer_t& t = timers[i];
    if (!t.inUse || !t.active || t.timeToFire != current_timers_time) continue;
    // The timer's state is settled before its callback runs, so that a callback which re-arms its
    // own slot is not overwritten afterwards.
    if (t.continuous)
      t.timeToFire += t.period;
    else
      t.active = false;
    t.callback(t.owner);
  }
  in_timer_handler = false;
  // Searches all active timers again, as callbacks may have added, moved or stopped some. With
  // none active the distance stays at NULL_TIMER_PERIOD.
  uint64_t next = current_timers_time + NULL_TIMER_PERIOD;
  for (unsigned i = 0; i < timer_count; i++)
    if (timers[i].inUse && timers[i].active && timers[i].timeToFire < next)
      next = timers[i].timeToFire;
  timers_next_event_time = next - current_timers_time;
  schedule_virtual_event();
}

void qz_virt_timer_c::schedule_virtual_event() {
  virtual_next_event_time = timers_next_event_time + current_timers_time - current_virtual_time;
  if (init_done) arm_system_timer();
}

// Arms the driving timer for the next event, scaled by the pacing rate.
void qz_virt_timer_c::arm_system_timer() {
  pc_system.deactivate_timer(system_timer_id);
  // With 1000 virtual microseconds to go, usec_per_second at 2000000 and ticks_per_second at
  // 1000000, the timer is armed for 2000 emulated microseconds. The result is kept from 1 to
  // NULL_TIMER_PERIOD, which also fits the 32-bit argument.
  uint64_t n = virtual_next_event_time * usec_per_second / ticks_per_second;
  if (n == 0) n = 1;
  if (n >= NULL_TIMER_PERIOD) n = NULL_TIMER_PERIOD;
  pc_system.arm_timer_usec(system_timer_id, uint32_t(n), false);
}

void qz_virt_timer_c::sync_virtual_time() {
  if (!virtual_timers_realtime) {
    uint64_t d = pc_system.now_usec() - current_virtual_time;
    // Goes from event to event, so each timer meets its exact due time even when emulated time has
    // jumped past several. Firing renews virtual_next_event_time for the next step.
    while (d != 0) {
      uint64_t step = d <= virtual_next_event_time ? d : virtual_next_event_time;
      d -= step;
      advance_virtual_time(step);
    }
    // Wake a little early, so that the event is met at its own microsecond.
    uint64_t n = virtual_next_event_time > 2 ? virtual_next_event_time - 2 : 1;
    // An event 100 away is armed at 98; the wake-ups there and at 99 each arm 1 more, and the
    // timer fires at 100.
    if (n > NULL_TIMER_PERIOD) n = NULL_TIMER_PERIOD;
    pc_system.deactivate_timer(system_timer_id);
    pc_system.arm_timer_usec(system_timer_id, uint32_t(n), false);
    return;
  }
  uint64_t usec_delta = pc_system.now_usec() - last_usec;
  if (usec_delta != 0) {
    uint64_t real = host_usec();
    uint64_t real_delta = real - last_real_time;
    uint64_t real_total = total_real_usec + real_delta;
    uint64_t system_delta = usec_delta + stored_delta;
    if (real_delta != 0) {
      last_realtime_delta = real_delta;
      last_realtime_ticks = total_ticks;
    }
    ticks_per_second = 1000000;
    // Virtual time aims at the total host time since start. If it is already level or ahead it
    // stands still until the host catches up.
    uint64_t ticks_delta = real_total > total_ticks ? real_total - total_ticks : 0;
    // Running ahead of the last host step: slow the next arming down.
    if (total_ticks + ticks_delta - last_realtime_ticks > uint64_t(double(last_realtime_delta) * 1.25))
      ticks_per_second = 1250000;
    // No faster than emulated time allows at the configured speed, and never
    // past the next event.
    uint64_t limit = system_delta * 1000000 / (200000000000ull / ips + 1);
    // With ips at 4000000 the divisor is 50001, so 1000 emulated microseconds allow at most 19999
    // virtual ones. What the two limits cut off is not lost: total_ticks stays behind and later
    // calls catch up.
    if (ticks_delta > limit) ticks_delta = limit;
    if (ticks_delta > virtual_next_event_time) ticks_delta = virtual_next_event_time;
    if (ticks_delta != 0) {
      last_real_time = real;
      total_real_usec = real_total;
      last_system_usec += system_delta;
      stored_delta = 0;
      total_ticks += ticks_delta;
    } else {
      // No virtual time passed, so the emulated time is carried over to the next call.
      // last_real_time also stays, letting the host interval grow until it yields a step.
      stored_delta = system_delta;
    }
    // The emulated microseconds that passed per host second. Without host progress the old rate
    // stands in, and the averaging below leaves it unchanged.
    uint64_t measured = usec_per_second;
    if (real_delta != 0) {
      measured = (last_system_usec + stored_delta - em_last_realtime) * 1000000 / real_delta;
      em_last_realtime = last_system_usec + stored_delta;
    }
    // A rise is taken up slowly and a fall quickly: from 1000000, a measured 2000000 gives
    // 1200000, while a measured 500000 gives 750000.
    if (real_delta != 0 && measured > usec_per_second)
      usec_per_second = uint64_t(double(measured) * 0.2 + double(usec_per_second) * 0.8);
    else
      usec_per_second = uint64_t(double(usec_per_second + measured) * 0.5);
    advance_virtual_time(ticks_delta);
  }
  last_usec += usec_delta;
  // Arms again even if a firing pass has just done so, because the rates may have changed and a
  // call without an event arms nothing itself.
  arm_system_timer();
}

void qz_virt_timer_c::virtual_timer_tick(void* owner) {
  static_cast<qz_virt_timer_c*>(owner)->sync_virtual_time();
}

void qz_virt_timer_c::null_timer_tick(void*) {}

// Binds the live fields under their state file names, so a renamed entry no longer matches older
// states. ips and the realtime choice are left out, as init_virtual_timers takes them from the
// parameters.
void qz_virt_timer_c::register_virtual_timer_state() {
  qz_state_list_c list("virt_timer", "Virtual Timer State");
  register_timer_table_state(list, timers, timer_count);
  struct {
    const char* name;
    uint64_t* field;
  } const numbers[] = {
      {"current_timers_time", &current_timers_time},
      {"timers_next_event_time", &timers_next_event_time},
      {"last_sequential_time", &last_sequential_time},
      {"virtual_next_event_time", &virtual_next_event_time},
      {"current_virtual_time", &current_virtual_time},
      {"last_real_time", &last_real_time},
      {"total_real_usec", &total_real_usec},
      {"last_realtime_delta", &last_realtime_delta},
      {"last_usec", &last_usec},
      {"usec_per_second", &usec_per_second},
      {"stored_delta", &stored_delta},
      {"last_system_usec", &last_system_usec},
      {"em_last_realtime", &em_last_realtime},
      {"total_ticks", &total_ticks},
      {"last_realtime_ticks", &last_realtime_ticks},
      {"ticks_per_second", &ticks_per_second},
  };
  for (const auto& n : numbers) list.dec(n.name, n.field);
}

void qz_virt_timer_c::after_restore() {
  // The host clock of this process has its own origin; pacing goes on from
  // the current reading.
  last_real_time = host_usec();
  // Only the two values that sync_virtual_time sets are accepted. arm_system_timer divides by this
  // field, so a restored 0 must not get through.
  if (ticks_per_second != 1000000 && ticks_per_second != 1250000) {
    panic("virtual timer: restored rate divisor %" PRIu64 " is invalid, using 1000000",
          ticks_per_second);
    ticks_per_second = 1000000;
  }
}
