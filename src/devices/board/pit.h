// The 8254 interval timer at ports 0x40-0x43 with the system control port
// 0x61. Counter 0 drives IRQ 0, counter 2 the PC speaker. The counters are
// clocked lazily: on a port access and when the virtual timer "pit_wrap"
// fires at the next moment counter 0's output can change.
#pragma once

#include <cstdint>

#include "devices/board/pit8254.h"
#include "framework/devmodel.h"

constexpr uint32_t PIT_CLOCK_HZ = 1193181;

class qz_pit_c : public qz_devmodel_c {
 public:
  qz_pit_c();
  ~qz_pit_c() override;

  void init() override;
  // reset: the counters run on; the guest's firmware reprograms them.
  void register_state() override;

  static uint32_t read_handler(void* owner, uint32_t port, unsigned len);
  static void write_handler(void* owner, uint32_t port, uint32_t value, unsigned len);
  static void pit_handle_time(void* owner);
  static void pit_irq0_handler(bool level);

  qz_pit8254_c core;
  uint8_t speaker_data_on;
  bool refresh_clock_div2;
  uint64_t last_usec;  // virtual time up to which the counters are clocked
  uint32_t last_next_event_time;
  uint64_t total_ticks;  // input clocks within the current second
  uint64_t total_usec;   // microseconds within the current second

 private:
  // Clocks the counters up to now; answers the elapsed microseconds.
  uint64_t catch_up(uint64_t now);
  void rearm(uint64_t elapsed);
  void pit_advance_usec(uint64_t usec);
  uint32_t nearest_event() const;

  int timer_handle;
};

