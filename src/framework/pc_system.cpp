/*
 * Keeps emulated time and fires timers from a fixed table. A 32-bit countdown runs towards the
 * nearest due time; when it reaches zero, on_countdown_zero() adds the finished period to
 * ticksTotal, picks the due timers, reloads the countdown and then calls them. Adding or arming a
 * timer cuts the running countdown short if the new one is due sooner. Between those points the
 * current time is ticksTotal plus the part of the period already used. The A20 gate, the hold
 * request, resets, saved state and a number parser are handled here as well.
 */
#include "framework/pc_system.h"

#include <cctype>
#include <cstring>

#include "cpu/signals.h"
#include "framework/devices.h"
#include "framework/param.h"
#include "framework/siminterface.h"
#include "framework/startup.h"
#include "framework/state_list.h"
#include "host/host.h"

// Slot 0 belongs to the null timer from the start, so timer_count begins at 1 and devices get
// indexes from 1 up.
qz_pc_system_c::qz_pc_system_c()
    : currCountdown(NULL_TIMER_PERIOD),
      currCountdownPeriod(NULL_TIMER_PERIOD),
      ticksTotal(0),
      lastTimeUsec(0),
      usecSinceLast(0),
      ticks_per_usec(4.0),
      HRQ(false),
      enable_a20(true),
      a20_mask(0xFFFFFFFF),
      stop_request(false),
      timers{},
      timer_count(1),
      firing_timer(0) {
  set_prefix("SYS");
  // The null timer is always due within 0x7FFFFFFF ticks, so the distance to
  // the next due timer always fits the 32-bit countdown.
  pc_timer_t& t = timers[0];
  t.inUse = true;
  t.period = NULL_TIMER_PERIOD;
  t.timeToFire = NULL_TIMER_PERIOD;
  t.active = true;
  t.continuous = true;
  t.callback = null_timer_tick;
  t.owner = this;
}

// Both fields drop by the same amount, so now_ticks() does not jump. With a period of 1000 and 400
// left, 600 ticks have passed; a new timer in 100 makes them 700 and 100, still 600 apart. The
// unsigned difference wraps and the addition wraps it back.
void qz_pc_system_c::shorten_countdown(uint64_t period) {
  if (period < currCountdown) {
    currCountdownPeriod += uint32_t(period) - currCountdown;
    currCountdown = uint32_t(period);
  }
}

int qz_pc_system_c::add_timer_ticks(void* owner, timer_handler_t callback, uint64_t period,
                                    bool continuous, bool active, const char* id) {
  // A timer due at the current tick would never match the equality test at the next zero, so one
  // tick is the minimum.
  if (period == 0) period = 1;
  unsigned slot = 1;
  while (slot < timer_count && timers[slot].inUse) slot++;
  // The search stops at timer_count at the latest, so this is reached only when the whole table is
  // in use.
  if (slot == MAX_TIMERS) {
    panic("add_timer_ticks: no free timer for '%s', the table holds %u", id ? id : "",
          MAX_TIMERS);
    return TIMER_NONE;
  }
  pc_timer_t& t = timers[slot];
  t.inUse = true;
  t.period = period;
  // Based on now_ticks(), because ticksTotal stands still while a countdown is running.
  t.timeToFire = now_ticks() + period;
  t.active = active;
  t.continuous = continuous;
  t.callback = callback;
  t.owner = owner;
  // Names longer than 31 characters are cut, and a null id becomes empty.
  std::snprintf(t.id, sizeof(t.id), "%s", id ? id : "");
  if (active) shorten_countdown(period);
  if (slot == timer_count) timer_count++;
  return int(slot);
}

void qz_pc_system_c::arm_timer_ticks(int index, uint64_t period, bool continuous) {
  // Refuses the null timer at index 0, which must keep running, and TIMER_NONE, which lies beyond
  // the table.
  if (index <= 0 || unsigned(index) >= timer_count) return;
  if (period == 0) period = 1;
  pc_timer_t& t = timers[index];
  t.period = period;
  t.timeToFire = now_ticks() + period;
  t.active = true;
  t.continuous = continuous;
  shorten_countdown(period);
}

void qz_pc_system_c::arm_timer_usec(int index, uint32_t usec, bool continuous) {
  if (index <= 0 || unsigned(index) >= timer_count) return;
  // Zero means to run again with the period stored in the slot.
  if (usec == 0) {
    arm_timer_ticks(index, timers[index].period, continuous);
    return;
  }
  // Fractions are dropped: at 0.2 ticks per microsecond, 3 microseconds give 0.6 and so 0, which
  // is raised to 1 below.
  uint64_t ticks = uint64_t(ticks_per_usec * double(usec));
  if (ticks == 0) ticks = 1;
  arm_timer_ticks(index, ticks, continuous);
}

void qz_pc_system_c::on_countdown_zero() {
  ticksTotal += currCountdownPeriod;
  uint64_t min = UINT64_MAX;
  bool due[MAX_TIMERS];
  // Taken once, so that a timer added by a callback does not enter this pass, where its due flag
  // was never set.
  unsigned count = timer_count;
  for (unsigned i = 0; i < count; i++) {
    pc_timer_t& t = timers[i];
    due[i] = false;
    if (!t.active) continue;
    // Equality suffices because the countdown ends exactly at the earliest due time among the
    // active timers.
    if (t.timeToFire == ticksTotal) {
      due[i] = true;
      if (t.continuous) {
        t.timeToFire += t.period;
        if (t.timeToFire < min) min = t.timeToFire;
      } else {
        // Switched off before its callback runs, so that the callback can arm it again.
        t.active = false;
      }
    } else if (t.timeToFire < min) {
      min = t.timeToFire;
    }
  }
  // Must come before the callbacks: now_ticks() is right again from here, and a callback that arms
  // a timer can shorten the new countdown. The null timer keeps the distance within 32 bits.
  currCountdown = currCountdownPeriod = uint32_t(min - ticksTotal);
  for (unsigned i = 0; i < count; i++) {
    if (!due[i]) continue;
    firing_timer = i;
    // The due flags were settled above, so a timer marked due still fires if an earlier callback
    // deactivates it.
    timers[i].callback(timers[i].owner);
    firing_timer = 0;
  }
}

void qz_pc_system_c::start(uint32_t ips) {
  // A rate of 0 (out of the option's range, reported when it was set) would
  // leave no microseconds to count.
  if (ips == 0) {
    panic("cannot run at 0 instructions per second, using %u", MIN_IPS);
    ips = MIN_IPS;
  }
  ticksTotal = 0;
  // Only the null timer is moved to the new origin, and the countdown is reloaded without looking
  // at the others, so they must be armed after this call.
  timers[0].timeToFire = NULL_TIMER_PERIOD;
  currCountdown = currCountdownPeriod = NULL_TIMER_PERIOD;
  lastTimeUsec = usecSinceLast = 0;
  firing_timer = 0;
  HRQ = false;
  stop_request = false;
  ticks_per_usec = double(ips) / 1000000.0;
}

void qz_pc_system_c::set_a20(bool enabled) {
  bool changed = enabled != enable_a20;
  enable_a20 = enabled;
  // The closed gate clears bit 20, so 0x100010 becomes 0x10.
  a20_mask = enabled ? 0xFFFFFFFF : 0xFFEFFFFF;
  // The TLB holds A20-masked pages.
  if (changed) flush_tlb();
}

void qz_pc_system_c::set_HRQ(bool level) {
  HRQ = level;
  // Only a raised request needs the processor's attention; lowering it takes effect through the
  // flag alone.
  if (level) cpu_check_events();
}

void qz_pc_system_c::reset(unsigned type) {
  set_a20(true);
  cpu_reset(type);
  if (type == RESET_HARDWARE) device_hub.reset_devices(type);
}

void qz_pc_system_c::register_pc_state() {
  qz_state_list_c list("pc_system", "PC System State");
  list.flag("enable_a20", &enable_a20)
      .hex("a20_mask", &a20_mask)
      .dec("currCountdown", &currCountdown)
      .dec("currCountdownPeriod", &currCountdownPeriod)
      .dec("ticksTotal", &ticksTotal)
      .dec("lastTimeUsec", &lastTimeUsec)
      .dec("usecSinceLast", &usecSinceLast)
      .flag("HRQ", &HRQ);
  register_timer_table_state(list, timers, timer_count);
}

// Callback, owner and name are not saved, so timers must be registered in the same slots before a
// restore. Only the slots below count at the time of the call are listed.
void register_timer_table_state(qz_state_list_c parent, pc_timer_t* timers, unsigned count) {
  qz_state_list_c table = parent.list("timer");
  for (unsigned i = 0; i < count; i++) {
    table.list(state_index_name("%u", i))
        .flag("inUse", &timers[i].inUse)
        .dec("period", &timers[i].period)
        .dec("timeToFire", &timers[i].timeToFire)
        .flag("active", &timers[i].active)
        .flag("continuous", &timers[i].continuous);
  }
}

void qz_pc_system_c::benchmark_expired(void* owner) {
  static_cast<qz_pc_system_c*>(owner)->stop_request = true;
  user_quit = 1;
  // The processor looks at the stop request at its next event check, also
  // while it is halted or spinning with interrupts off.
  cpu_check_events();
}

// Decoded traces are dropped now and then so that the trace pool and the
// page versions start afresh.
void qz_pc_system_c::null_timer_tick(void*) { flush_trace_cache(); }

uint64_t qz_pc_system_c::realtime_usec() {
  static uint32_t last_reading = 0;
  static uint64_t wrap_offset = 0;
  uint32_t reading = host::tick_count_ms();
  // The millisecond count wraps after about 49.7 days. A smaller reading than the last adds 2^32,
  // so this must be called at least once per wrap.
  if (reading < last_reading) wrap_offset += uint64_t(1) << 32;
  last_reading = reading;
  return (wrap_offset + reading) * 1000;
}

// Reads an optional sign, then decimal or 0x digits, and stops at the first other character:
// "-0x10" gives -16 and "12abc" gives 12. The text must not be null.
int64_t qz_pc_system_c::parse_number(const char* text) {
  const char* p = text;
  while (std::isspace(static_cast<unsigned char>(*p))) p++;
  bool negative = false;
  if (*p == '-' || *p == '+') negative = *p++ == '-';
  if (!std::isdigit(static_cast<unsigned char>(*p))) return 0;
  unsigned base = 10;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    base = 16;
    p += 2;
  }
  uint64_t value = 0;
  bool any = false;
  for (;; p++) {
    unsigned c = static_cast<unsigned char>(*p), digit;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F')
      digit = c - 'A' + 10;
    else
      break;
    value = value * base + digit;
    any = true;
  }
  // Catches a prefix without digits, such as "0x".
  if (!any) return 0;
  // Negated in unsigned arithmetic: the value wraps like the digits do.
  return int64_t(negative ? 0 - value : value);
}
