#include "devices/board/pit8254.h"

namespace {

// Modes 6 and 7 count as modes 2 and 3: bit 2 of the mode is don't-care
// there. The status byte still reports the mode as written.
unsigned counting_mode(const pit_counter_t& c) { return c.mode >= 6 ? c.mode - 4u : c.mode; }

// The number of clocks a count stands for: 0 is the full range.
uint32_t span(const pit_counter_t& c) {
  if (c.count_binary) return c.count_binary;
  return c.bcd_mode ? 10000 : 65536;
}

uint32_t at_least_1(uint32_t clocks) { return clocks ? clocks : 1; }

uint32_t to_bcd(uint32_t value) {
  return (value / 1000 % 10) << 12 | (value / 100 % 10) << 8 | (value / 10 % 10) << 4 | value % 10;
}

}  // namespace

qz_pit8254_c::qz_pit8254_c() : counter(), controlword(0) { set_prefix("PIT81"); }

void qz_pit8254_c::init() {
  for (pit_counter_t& c : counter) {
    c = pit_counter_t{};
    c.GATE = true;
    c.OUTpin = true;
    c.rw_mode = 1;
    c.mode = 4;
    c.count_written = true;
  }
  controlword = 0;
}

// ------------------------------------------------------------------- counts

void qz_pit8254_c::set_count(pit_counter_t& c, uint32_t value) {
  c.count = value & 0xFFFF;
  if (c.bcd_mode) {
    // Digits above 9 count as their value; the sum stays in the BCD range.
    c.count_binary = ((c.count >> 12 & 0xF) * 1000 + (c.count >> 8 & 0xF) * 100 +
                      (c.count >> 4 & 0xF) * 10 + (c.count & 0xF)) %
                     10000;
  } else {
    c.count_binary = c.count;
  }
}

void qz_pit8254_c::decrement(pit_counter_t& c) { decrement_multiple(c, 1); }

// A count of 0 wraps to 0xFFFF, or to 9999 in BCD.
void qz_pit8254_c::decrement_multiple(pit_counter_t& c, uint32_t n) {
  while (n > 0) {
    if (c.count_binary >= n) {
      c.count_binary -= n;
      c.count = c.bcd_mode ? to_bcd(c.count_binary) : c.count_binary;
      return;
    }
    n -= c.count_binary + 1;
    c.count_binary = c.bcd_mode ? 9999 : 0xFFFF;
    c.count = c.bcd_mode ? 0x9999 : 0xFFFF;
  }
}

void qz_pit8254_c::set_OUT(pit_counter_t& c, bool level) {
  if (c.OUTpin == level) return;
  c.OUTpin = level;
  if (c.out_handler) c.out_handler(level);
}

// ------------------------------------------------------------ control word

void qz_pit8254_c::latch(pit_counter_t& c) {
  if (c.count_LSB_latched || c.count_MSB_latched) return;
  c.outlatch = uint16_t(c.count);
  switch (c.read_state) {
    case 0: c.count_LSB_latched = true; break;
    case 1: c.count_MSB_latched = true; break;
    case 2:
      c.count_LSB_latched = true;
      c.count_MSB_latched = true;
      break;
    default:  // a half-read value restarts with the low byte
      c.count_LSB_latched = true;
      c.count_MSB_latched = true;
      c.read_state = 2;
      break;
  }
}

void qz_pit8254_c::write(unsigned address, uint8_t value) {
  if (address == 3) {
    controlword = value;
    unsigned sc = value >> 6, rw = value >> 4 & 3;
    if (sc == 3) {  // read-back
      for (unsigned i = 0; i < 3; i++) {
        if (!(value & (2u << i))) continue;
        pit_counter_t& c = counter[i];
        if (!(value & 0x20)) latch(c);
        if (!(value & 0x10) && !c.status_latched) {
          c.status_latch = uint8_t(c.OUTpin << 7 | c.null_count << 6 | c.rw_mode << 4 |
                                   c.mode << 1 | c.bcd_mode);
          c.status_latched = true;
        }
      }
      return;
    }
    pit_counter_t& c = counter[sc];
    if (rw == 0) {
      latch(c);
      return;
    }
    c.count_LSB_latched = false;
    c.count_MSB_latched = false;
    c.status_latched = false;
    c.count_written = false;
    c.bcd_mode = value & 1;
    c.rw_mode = uint8_t(rw);
    c.inlatch = 0;
    c.null_count = true;
    c.first_pass = true;
    c.mode = value >> 1 & 7;
    c.read_state = c.write_state = uint8_t(rw == 1 ? 0 : rw == 2 ? 1 : 2);
    set_OUT(c, c.mode != 0);
    c.next_change_time = 0;
    return;
  }

  pit_counter_t& c = counter[address];
  switch (c.write_state) {
    case 0:
      c.inlatch = value;
      c.count_written = true;
      break;
    case 1:
      c.inlatch = uint16_t(value << 8);
      c.count_written = true;
      break;
    case 2:
      c.inlatch = value;
      c.write_state = 3;
      break;
    default:
      c.inlatch = uint16_t((c.inlatch & 0xFF) | value << 8);
      c.write_state = 2;
      c.count_written = true;
      break;
  }
  if (c.count_written && c.write_state != 3) {
    c.null_count = true;
    // A square wave counts in steps of 2: an odd count would never meet the
    // ends of its half periods.
    set_count(c, counting_mode(c) == 3 ? c.inlatch & 0xFFFE : c.inlatch);
  }
  if (c.mode == 0 && c.write_state == 3) set_OUT(c, false);
  // The next clock takes the new state into account in every mode, so that
  // counting in bulk stays exact.
  c.next_change_time = 1;
}

uint8_t qz_pit8254_c::read(unsigned index) {
  pit_counter_t& c = counter[index];
  // A latched status comes first, even between the two bytes of a latched
  // count.
  if (c.status_latched) {
    c.status_latched = false;
    return c.status_latch;
  }
  if (c.count_LSB_latched) {
    if (c.read_state == 2) c.read_state = 3;
    c.count_LSB_latched = false;
    return uint8_t(c.outlatch);
  }
  if (c.count_MSB_latched) {
    if (c.read_state == 3) c.read_state = 2;
    c.count_MSB_latched = false;
    return uint8_t(c.outlatch >> 8);
  }
  if (c.read_state == 1 || c.read_state == 3) {
    if (c.read_state == 3) c.read_state = 2;
    return uint8_t(c.count >> 8);
  }
  if (c.read_state == 2) c.read_state = 3;
  return uint8_t(c.count);
}

// ----------------------------------------------------------------- clocking

void qz_pit8254_c::strobe_step(pit_counter_t& c) {
  decrement(c);
  if (!c.first_pass) return;
  c.next_change_time = c.count_binary;
  if (c.count_binary == 0) {
    set_OUT(c, false);
    c.first_pass = false;
    c.next_change_time = 1;  // the next clock raises it again
  }
}

void qz_pit8254_c::clock(unsigned index) {
  pit_counter_t& c = counter[index];
  bool trigger = c.triggerGATE;
  c.triggerGATE = false;
  c.next_change_time = 0;
  if (!c.count_written) return;
  switch (counting_mode(c)) {
    case 0:
      if (c.null_count) {
        set_count(c, c.inlatch);
        c.null_count = false;
        // Half a new count holds the counter, as a low gate does.
        c.next_change_time = c.GATE && c.write_state != 3 ? at_least_1(c.count_binary) : 0;
      } else if (c.GATE && c.write_state != 3) {
        decrement(c);
        if (!c.OUTpin) {
          c.next_change_time = c.count_binary;
          if (c.count_binary == 0) set_OUT(c, true);
        }
      }
      break;
    case 1:
      if (trigger) {
        set_count(c, c.inlatch);
        c.next_change_time = at_least_1(c.count_binary);
        c.null_count = false;
        set_OUT(c, false);
      } else {
        decrement(c);
        if (!c.OUTpin) {
          c.next_change_time = at_least_1(c.count_binary);
          if (c.count_binary == 0) set_OUT(c, true);
        }
      }
      break;
    case 2:
      if (trigger || c.first_pass) {
        set_count(c, c.inlatch);
        // With the gate low the counter holds until the gate rises again.
        c.next_change_time = c.GATE ? at_least_1(span(c) - 1) : 0;
        c.null_count = false;
        set_OUT(c, true);
        c.first_pass = false;
      } else if (c.GATE) {
        decrement(c);
        c.next_change_time = span(c) - 1;
        if (c.count_binary == 1) {
          c.next_change_time = 1;
          set_OUT(c, false);
          c.first_pass = true;  // the next clock reloads and raises it again
        }
      }
      break;
    case 3:
      if (!c.GATE) break;
      if (trigger || c.first_pass || c.state_bit_2) {
        set_count(c, c.inlatch & 0xFFFE);
        c.state_bit_1 = c.inlatch & 1;
        c.null_count = false;
        if (!c.OUTpin)
          set_OUT(c, true);
        else if (!c.first_pass)
          set_OUT(c, false);
        c.state_bit_2 = false;
        c.first_pass = false;
        // An odd count keeps the output high one clock longer; a count of
        // 2 ends the half period at the next clock.
        bool long_half = c.OUTpin && c.state_bit_1;
        c.next_change_time = at_least_1(span(c) / 2 - (long_half ? 0 : 1));
        if (c.count_binary == 2 && !long_half) c.state_bit_2 = true;
      } else {
        decrement(c);
        decrement(c);
        bool long_half = c.OUTpin && c.state_bit_1;
        c.next_change_time = (span(c) / 2 - (long_half ? 0 : 1)) & 0xFFFF;
        if (c.count_binary == 0 || (c.count_binary == 2 && !long_half)) {
          c.state_bit_2 = true;
          c.next_change_time = 1;
        }
      }
      break;
    case 4:
      set_OUT(c, true);
      if (c.null_count) {
        set_count(c, c.inlatch);
        c.null_count = false;
        c.first_pass = true;
        c.next_change_time = c.GATE ? at_least_1(c.count_binary) : 0;
      } else if (c.GATE) {
        strobe_step(c);
      }
      break;
    case 5:
      set_OUT(c, true);
      if (trigger) {
        set_count(c, c.inlatch);
        c.null_count = false;
        c.first_pass = true;
        c.next_change_time = at_least_1(c.count_binary);
      } else {
        strobe_step(c);
      }
      break;
  }
}

void qz_pit8254_c::clock_multiple(unsigned index, uint32_t clocks) {
  pit_counter_t& c = counter[index];
  unsigned mode = counting_mode(c);
  uint32_t per_clock = mode == 3 ? 2 : 1;
  while (clocks > 0) {
    uint32_t k = c.next_change_time;
    if (k == 0) break;
    // A clock that passes without an event still ends a gate trigger.
    if (k > 1) c.triggerGATE = false;
    if (clocks < k) {
      decrement_multiple(c, clocks * per_clock);
      c.next_change_time -= clocks;
      return;
    }
    decrement_multiple(c, (k - 1) * per_clock);
    clock(index);
    clocks -= k;
  }
  if (clocks == 0) return;
  c.triggerGATE = false;
  if (!c.count_written) return;
  bool runs = false;
  switch (mode) {
    case 0: runs = c.GATE && c.write_state != 3; break;
    case 1:
    case 5: runs = true; break;
    case 2: runs = c.GATE && !c.first_pass; break;
    case 3: runs = c.GATE && !c.first_pass; break;
    case 4: runs = c.GATE; break;
  }
  if (runs) decrement_multiple(c, clocks * per_clock);
}

void qz_pit8254_c::set_GATE(unsigned index, bool level) {
  pit_counter_t& c = counter[index];
  if (c.GATE == level) return;
  c.GATE = level;
  if (level) c.triggerGATE = true;
  switch (counting_mode(c)) {
    case 0:
      if (level && c.count_written) {
        if (c.null_count)
          c.next_change_time = 1;
        else if (c.OUTpin || c.write_state == 3)
          c.next_change_time = 0;
        else
          c.next_change_time = at_least_1(c.count_binary);
      } else {
        c.next_change_time = c.null_count ? 1 : 0;
      }
      break;
    case 1:
    case 5:
      if (level && c.count_written) c.next_change_time = 1;
      break;
    case 2:
      if (level) {
        c.next_change_time = c.count_written;
      } else {
        set_OUT(c, true);
        // A reload that is due happens even with the gate low.
        c.next_change_time = c.count_written && (c.first_pass || c.triggerGATE);
      }
      break;
    case 3:
      if (level) {
        c.next_change_time = c.count_written;
      } else {
        set_OUT(c, true);
        c.first_pass = true;
        c.next_change_time = 0;
      }
      break;
    case 4:
      if (!c.OUTpin || c.null_count)
        c.next_change_time = 1;
      else if (!level || !c.count_written || !c.first_pass)
        c.next_change_time = 0;
      else
        c.next_change_time = at_least_1(c.count_binary);
      break;
  }
}
