// The counting logic of the 8254 interval timer: three counters that are
// clocked by their owner and know nothing of time.
#pragma once

#include <cstdint>

#include "framework/logging.h"

// Called with the new level whenever a counter's output changes.
typedef void (*pit_out_handler_t)(bool level);

struct pit_counter_t {
  bool GATE;
  bool OUTpin;
  uint32_t count;  // as the register holds it: BCD digits in BCD mode
  uint16_t outlatch;
  uint16_t inlatch;
  uint8_t status_latch;
  uint8_t rw_mode;  // 1 LSB, 2 MSB, 3 LSB then MSB
  uint8_t mode;     // 0-7 as written
  bool bcd_mode;
  bool null_count;
  bool count_LSB_latched;
  bool count_MSB_latched;
  bool status_latched;
  uint32_t count_binary;  // 0-65535, 0-9999 in BCD mode
  bool triggerGATE;
  uint8_t write_state;  // next byte written: 0 LSB, 1 MSB, 2 LSB of two, 3 MSB of two
  uint8_t read_state;   // next byte read, same coding
  bool count_written;
  bool first_pass;
  bool state_bit_1;
  bool state_bit_2;
  // Input clocks until the next clock that changes something visible;
  // 0 when none is pending.
  uint32_t next_change_time;
  pit_out_handler_t out_handler;
};

class qz_pit8254_c : public logfunctions {
 public:
  qz_pit8254_c();

  void init();
  uint8_t read(unsigned counter);
  // address 0-2 a counter's data port, 3 the control word.
  void write(unsigned address, uint8_t value);
  void set_GATE(unsigned counter, bool level);
  void clock_multiple(unsigned counter, uint32_t clocks);
  // One input clock; clock_multiple gives the same result in bulk.
  void clock(unsigned counter);

  pit_counter_t counter[3];
  uint8_t controlword;

 private:
  static void set_count(pit_counter_t& c, uint32_t value);
  static void decrement(pit_counter_t& c);
  static void decrement_multiple(pit_counter_t& c, uint32_t n);
  static void set_OUT(pit_counter_t& c, bool level);
  void latch(pit_counter_t& c);
  void strobe_step(pit_counter_t& c);
};
