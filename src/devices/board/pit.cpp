/*
 * Keeps the timer counters in step with virtual time and connects them to IRQ 0, the speaker and
 * port 0x61. Each port access and timer callback first runs catch_up, which turns the microseconds
 * since last_usec into input clocks for core, so that the access then acts on current counters.
 * rearm sets the virtual timer for the next event, and a write does this last because it may move
 * that event.
 */
#include "devices/board/pit.h"

#include <cstdio>

#include "framework/devices.h"
#include "framework/param.h"
#include "framework/siminterface.h"
#include "framework/state_list.h"
#include "framework/virt_timer.h"

namespace {

qz_devmodel_c* create_pit_device() { return new qz_pit_c(); }
const device_factory_registration registration(DEV_PIT, create_pit_device);

void register_counter_state(qz_state_list_c list, pit_counter_t& c) {
  list.flag("GATE", &c.GATE)
      .flag("OUTpin", &c.OUTpin)
      .dec("count", &c.count)
      .dec("outlatch", &c.outlatch)
      .dec("inlatch", &c.inlatch)
      .dec("status_latch", &c.status_latch)
      .dec("rw_mode", &c.rw_mode)
      .dec("mode", &c.mode)
      .flag("bcd_mode", &c.bcd_mode)
      .flag("null_count", &c.null_count)
      .flag("count_LSB_latched", &c.count_LSB_latched)
      .flag("count_MSB_latched", &c.count_MSB_latched)
      .flag("status_latched", &c.status_latched)
      .dec("count_binary", &c.count_binary)
      .flag("triggerGATE", &c.triggerGATE)
      .dec("write_state", &c.write_state)
      .dec("read_state", &c.read_state)
      .flag("count_written", &c.count_written)
      .flag("first_pass", &c.first_pass)
      .flag("state_bit_1", &c.state_bit_1)
      .flag("state_bit_2", &c.state_bit_2)
      .dec("next_change_time", &c.next_change_time);
}

}  // namespace

qz_pit_c::qz_pit_c()
    : speaker_data_on(0),
      refresh_clock_div2(false),
      last_usec(0),
      last_next_event_time(0),
      total_ticks(0),
      total_usec(0),
      timer_handle(TIMER_NONE) {
  set_prefix("PIT");
}

qz_pit_c::~qz_pit_c() {
  // A timer left armed would call back into a destroyed object.
  if (timer_handle != TIMER_NONE) virtual_timer.deactivate_virtual_timer(timer_handle);
}

void qz_pit_c::init() {
  device_hub.claim_irq(0, "8254 PIT");
  for (uint32_t port : {0x40u, 0x41u, 0x42u, 0x43u, 0x61u}) {
    device_hub.add_io_read_handler(this, read_handler, port, "8254 PIT", 1);
    device_hub.add_io_write_handler(this, write_handler, port, "8254 PIT", 1);
  }
  speaker_data_on = 0;
  refresh_clock_div2 = false;
  core.init();
  // Set after core.init(), which resets the whole counter including its handler.
  core.counter[0].out_handler = pit_irq0_handler;
  uint64_t now = virtual_timer.virtual_time_usec();
  if (timer_handle == TIMER_NONE)
    timer_handle = virtual_timer.register_virtual_timer(this, pit_handle_time, 100, "pit_wrap");
  rearm(1);  // as after elapsed time: arms for counter 0's next event
  last_usec = now;
  total_ticks = 0;
  total_usec = 0;
}

void qz_pit_c::register_state() {
  qz_state_list_c list("pit", "8254 PIT State");
  list.hex("speaker_data_on", &speaker_data_on)
      .flag("refresh_clock_div2", &refresh_clock_div2)
      .dec("last_usec", &last_usec)
      .dec("last_next_event_time", &last_next_event_time)
      .dec("total_ticks", &total_ticks)
      .dec("total_usec", &total_usec);
  qz_state_list_c counters = list.list("counter");
  for (unsigned n = 0; n < 3; n++)
    register_counter_state(counters.list(state_index_name("%u", n)), core.counter[n]);
}

void qz_pit_c::pit_irq0_handler(bool level) {
  // Called by core only when counter 0's output changes, so IRQ 0 follows its level and the fall
  // prepares the next edge.
  if (level)
    device_hub.dev_pic->raise_irq(0);
  else
    device_hub.dev_pic->lower_irq(0);
}

// ------------------------------------------------------------------- time

// Input clocks are counted within the current second, so that the
// fraction of a clock is never lost.
void qz_pit_c::pit_advance_usec(uint64_t usec) {
  total_usec += usec;
  // The target comes from the running total, not from each slice: 300 microseconds give 357 clocks
  // and 400 give 477, so the last 100 are worth 120.
  uint64_t target =
      total_usec / 1000000 * PIT_CLOCK_HZ + total_usec % 1000000 * PIT_CLOCK_HZ / 1000000;
  uint64_t ticks = target - total_ticks;
  total_ticks = target;
  // Whole seconds are taken off both totals at once, which leaves the next difference unchanged
  // and keeps the totals small.
  while (total_ticks > PIT_CLOCK_HZ - 1 && total_usec >= 1000000) {
    total_ticks -= PIT_CLOCK_HZ;
    total_usec -= 1000000;
  }
  while (ticks > 0) {
    uint64_t m = nearest_event();
    // Without an event all remaining clocks go in one step, split only where they exceed the 32
    // bits that clock_multiple takes.
    uint64_t step = m == 0 || ticks < m ? ticks : m;
    if (step > UINT32_MAX) step = UINT32_MAX;
    for (unsigned n = 0; n < 3; n++) core.clock_multiple(n, uint32_t(step));
    ticks -= step;
  }
}

// Only counter 0 arms the timer: the others are caught up by the next port
// access.
uint32_t qz_pit_c::nearest_event() const {
  // A 0 here means counter 0 has no event and is returned whatever the others hold; otherwise a
  // sooner event of theirs shortens it: 500, 0 and 20 give 20.
  uint32_t m = core.counter[0].next_change_time;
  for (unsigned n = 1; n < 3; n++) {
    uint32_t t = core.counter[n].next_change_time;
    if (t != 0 && t < m) m = t;
  }
  return m;
}

uint64_t qz_pit_c::catch_up(uint64_t now) {
  uint64_t elapsed = now - last_usec;
  if (elapsed) pit_advance_usec(elapsed);
  last_usec = now;
  return elapsed;
}

void qz_pit_c::rearm(uint64_t elapsed) {
  uint32_t m = nearest_event();
  // With no time passed and the same event, the armed timer is still right. After elapsed time it
  // is set anew, since m now counts from a later moment.
  if (elapsed == 0 && m == last_next_event_time) return;
  virtual_timer.deactivate_virtual_timer(timer_handle);
  if (m != 0) {
    // 65536 clocks become 54925 microseconds, a fraction short; a callback that comes a clock
    // early finds the rest still due and arms again.
    uint64_t period = uint64_t(m) * 1000000 / PIT_CLOCK_HZ;
    virtual_timer.arm_virtual_timer(uint32_t(period ? period : 1), timer_handle);
  }
  last_next_event_time = m;
}

void qz_pit_c::pit_handle_time(void* owner) {
  qz_pit_c* pit = static_cast<qz_pit_c*>(owner);
  pit->rearm(pit->catch_up(virtual_timer.virtual_time_usec()));
}

// -------------------------------------------------------------------- ports

uint32_t qz_pit_c::read_handler(void* owner, uint32_t port, unsigned) {
  qz_pit_c* pit = static_cast<qz_pit_c*>(owner);
  uint64_t now = virtual_timer.virtual_time_usec();
  pit->rearm(pit->catch_up(now));
  switch (port) {
    case 0x40:
    case 0x41:
    case 0x42: return pit->core.read(port - 0x40);
    case 0x61: {
      const pit_counter_t& c2 = pit->core.counter[2];
      // Bit 4 is derived from virtual time, changing every 15 microseconds, not from counter 1.
      pit->refresh_clock_div2 = (now / 15) & 1;
      return uint32_t(c2.OUTpin << 5 | pit->refresh_clock_div2 << 4 | pit->speaker_data_on << 1 |
                      c2.GATE);
    }
    default: return 0;
  }
}

void qz_pit_c::write_handler(void* owner, uint32_t port, uint32_t value, unsigned) {
  qz_pit_c* pit = static_cast<qz_pit_c*>(owner);
  // Time already passed is clocked under the old settings before the write changes them.
  uint64_t elapsed = pit->catch_up(virtual_timer.virtual_time_usec());
  if (port == 0x61) {
    pit->speaker_data_on = (value >> 1) & 1;
    if (pit->speaker_data_on) {
      // A count of 0 stands for 65536.
      uint32_t count = pit->core.counter[2].inlatch;
      device_hub.dev_speaker->start_beep(1193180.0f / float(count ? count : 65536));
    } else {
      device_hub.dev_speaker->stop_beep();
    }
    pit->core.set_GATE(2, value & 1);
  } else {
    pit->core.write(port - 0x40, uint8_t(value));
  }
  pit->rearm(elapsed);
}
