/*
 * Keeps the time in two forms: timeval, a count of seconds, and the clock bytes in reg that the
 * guest reads. A one-second timer advances timeval and sets the update-in-progress bit; the timer
 * it arms then copies timeval into the bytes through update_clock(), checks the alarm and drops
 * the bit. Guest writes go the other way, through write_handler(), write_register() and
 * update_timeval(). The two mode flags mirror register B and must be right before either
 * conversion. init() has to run before reset(), which arms a timer that init() creates.
 */
#include "devices/board/cmos.h"

#include <cstdio>
#include <ctime>

#include "framework/devices.h"
#include "framework/param.h"
#include "framework/pc_system.h"
#include "framework/siminterface.h"
#include "framework/state_list.h"
#include "host/host.h"

qz_cmos_c* the_cmos = nullptr;

namespace {

qz_devmodel_c* create_cmos() { return new qz_cmos_c(); }
const device_factory_registration registration(DEV_CMOS, create_cmos);

enum : uint8_t {
  REG_SEC = 0x00,
  REG_SEC_ALARM = 0x01,
  REG_MIN = 0x02,
  REG_MIN_ALARM = 0x03,
  REG_HOUR = 0x04,
  REG_HOUR_ALARM = 0x05,
  REG_WEEK_DAY = 0x06,
  REG_MONTH_DAY = 0x07,
  REG_MONTH = 0x08,
  REG_YEAR = 0x09,
  REG_STAT_A = 0x0A,
  REG_STAT_B = 0x0B,
  REG_STAT_C = 0x0C,
  REG_STAT_D = 0x0D,
  REG_EQUIPMENT = 0x14,
  REG_CHECKSUM_HI = 0x2E,
  REG_CHECKSUM_LO = 0x2F,
  REG_CENTURY = 0x32,
  REG_CENTURY_ALT = 0x37,
};

// Register B bits.
enum : uint8_t { CRB_SET = 0x80, CRB_PIE = 0x40, CRB_AIE = 0x20, CRB_UIE = 0x10 };

// The fraction is cut off, and a result of zero becomes one tick so that no timer gets a zero
// period.
uint64_t usec_to_ticks(double usec) {
  uint64_t ticks = uint64_t(usec * pc_system.ticks_per_usec);
  return ticks ? ticks : 1;
}

bool option_set(const char* path) {
  qz_param_bool_c* p = sim_interface->lookup_param_bool(path);
  return p && p->get();
}

// An alarm byte from 0xC0 up matches any time. Otherwise the raw bytes are compared, so the guest
// must write the alarm in the same BCD or binary and 12- or 24-hour form as the clock.
bool alarm_matches(uint8_t alarm, uint8_t time) { return alarm >= 0xC0 || alarm == time; }

}  // namespace

qz_cmos_c::qz_cmos_c()
    : periodic_interval_usec(0xFFFFFFFF),
      timeval(0),
      mem_address(0),
      timeval_change(false),
      rtc_mode_12hour(false),
      rtc_mode_binary(false),
      reg(),
      periodic_timer_index(TIMER_NONE),
      one_second_timer_index(TIMER_NONE),
      uip_timer_index(TIMER_NONE) {
  set_prefix("CMOS");
  the_cmos = this;
}

qz_cmos_c::~qz_cmos_c() {
  save_image();
  // The timers hold this object as their owner, so one left running would call into freed memory.
  for (int index : {periodic_timer_index, one_second_timer_index, uip_timer_index})
    if (index != TIMER_NONE) pc_system.deactivate_timer(index);
  if (the_cmos == this) the_cmos = nullptr;
}

uint8_t qz_cmos_c::get_reg(unsigned index) { return reg[index & 0x7F]; }

// Stores the byte without the effects of write_register(): no timer is rearmed, timeval stays as
// it is and the checksum is not renewed.
void qz_cmos_c::set_reg(unsigned index, uint8_t value) { reg[index & 0x7F] = value; }

int64_t qz_cmos_c::get_rtc_time() { return timeval; }

// Sums the 30 bytes 0x10-0x2D and stores the result high byte first; the largest sum, 30 * 255 =
// 7650, fits in 16 bits. The stored sum goes stale when one of these bytes changes, among them the
// size bytes 0x15-0x18 from write_memory_size().
void qz_cmos_c::checksum() {
  uint16_t sum = 0;
  for (unsigned i = 0x10; i <= 0x2D; i++) sum = uint16_t(sum + reg[i]);
  reg[REG_CHECKSUM_HI] = uint8_t(sum >> 8);
  reg[REG_CHECKSUM_LO] = uint8_t(sum);
}

void qz_cmos_c::save_image() {
  if (!option_set("clock_cmos.cmosimage.enabled")) return;
  const char* path = sim_interface->lookup_param_string("clock_cmos.cmosimage.path")->getptr();
  // The image is written into the existing file, never created.
  std::FILE* f = std::fopen(path, "r+b");
  if (!f || std::fwrite(reg, 1, sizeof(reg), f) != sizeof(reg))
    panic("CMOS: error writing cmos file.");
  if (f) std::fclose(f);
}

// ---------------------------------------------------------------- start-up

void qz_cmos_c::init() {
  device_hub.add_io_read_handler(this, read_handler, 0x70, "CMOS RAM", 1);
  device_hub.add_io_write_handler(this, write_handler, 0x70, "CMOS RAM", 1);
  device_hub.add_io_read_handler(this, read_handler, 0x71, "CMOS RAM", 1);
  device_hub.add_io_write_handler(this, write_handler, 0x71, "CMOS RAM", 1);
  device_hub.claim_irq(8, "CMOS RTC");

  // The index tests keep a second init() from creating the timers again. The one-second timer is
  // armed in reset(), the periodic one by CRA_change() or a write to register B, and the update
  // timer by the one-second handler.
  if (periodic_timer_index == TIMER_NONE)
    periodic_timer_index = pc_system.add_timer_ticks(this, cmos_periodic_timer, usec_to_ticks(1e6),
                                                     true, false, "cmos");
  if (one_second_timer_index == TIMER_NONE)
    one_second_timer_index = pc_system.add_timer_ticks(this, cmos_one_second_timer,
                                                       usec_to_ticks(1e6), true, false, "cmos");
  if (uip_timer_index == TIMER_NONE)
    uip_timer_index =
        pc_system.add_timer_ticks(this, cmos_uip_timer, usec_to_ticks(244), false, false, "cmos");

  int64_t time0 = sim_interface->lookup_param_num("clock_cmos.time0")->get();
  if (time0 == 1) {
    timeval = host::calendar_time();
  } else if (time0 == 2) {
    // The host's UTC read as if it were local time.
    std::tm tm{};
    host::utc_time(host::calendar_time(), &tm);
    tm.tm_isdst = -1;
    timeval = host::make_local_time(&tm);
  } else {
    timeval = time0;
  }

  if (option_set("clock_cmos.cmosimage.enabled")) {
    load_image(sim_interface->lookup_param_string("clock_cmos.cmosimage.path")->getptr());
    // The image brings its own register B, so the flags must follow it before the clock bytes are
    // converted below.
    rtc_mode_12hour = !(reg[REG_STAT_B] & 0x02);
    rtc_mode_binary = reg[REG_STAT_B] & 0x04;
    // With rtc_init the clock goes on from the date and time in the image; without it the image's
    // clock bytes are overwritten from the start time chosen above.
    if (option_set("clock_cmos.cmosimage.rtc_init"))
      update_timeval();
    else
      update_clock();
  } else {
    reg[REG_EQUIPMENT] |= 0x02;  // coprocessor present
    reg[REG_STAT_A] = 0x26;
    reg[REG_STAT_B] = 0x02;
    reg[REG_STAT_C] = 0x00;
    reg[REG_STAT_D] = 0x80;
    rtc_mode_12hour = false;
    rtc_mode_binary = false;
    update_clock();
  }
  timeval_change = false;
  // Comes after the image is loaded, so that the configured memory size replaces the one in the
  // file.
  write_memory_size();
}

// Base memory is always 640 KB; extended memory is counted in KB above
// 1 MB (at most 63 MB) and in 64 KB blocks above 16 MB.
void qz_cmos_c::write_memory_size() {
  // With 32 MB, kb is 32768: extended is 31744 (0x7C00), stored as 0x00 and 0x7C, and above16 is
  // 16384 / 64 = 256, stored as 0x00 and 0x01. The tests for small sizes keep the unsigned
  // subtractions from wrapping.
  uint64_t kb = uint64_t(sim_interface->lookup_param_num("memory.standard.ram.size")->get()) * 1024;
  uint64_t extended = kb <= 1024 ? 0 : kb - 1024;
  if (extended > 0xFC00) extended = 0xFC00;
  uint64_t above16 = kb <= 16384 ? 0 : (kb - 16384) / 64;
  if (above16 > 0xFFFF) above16 = 0xFFFF;
  reg[0x15] = 0x80;
  reg[0x16] = 0x02;
  reg[0x17] = reg[0x30] = uint8_t(extended);
  reg[0x18] = reg[0x31] = uint8_t(extended >> 8);
  reg[0x34] = uint8_t(above16);
  reg[0x35] = uint8_t(above16 >> 8);
}

void qz_cmos_c::load_image(const char* path) {
  std::FILE* f = std::fopen(path, "rb");
  if (!f) {
    panic("trying to open cmos image file '%s'", path);
    return;
  }
  int64_t size = host::file_size(path);
  if (size < 0) panic("CMOS: could not fstat() image file.");
  if (size != 64 && size != 128) panic("CMOS: image file size must be 64 or 128");
  // A 64-byte image leaves bytes 0x40-0x7F as they were.
  size_t wanted = size == 64 ? 64 : sizeof(reg);
  if (std::fread(reg, 1, wanted, f) != wanted) panic("CMOS: error reading cmos file.");
  std::fclose(f);
}

void qz_cmos_c::reset(unsigned) {
  // Clears the periodic, alarm and update interrupt enables but keeps SET and the mode bits, so
  // the clock bytes keep their form across a reset.
  reg[REG_STAT_B] &= 0x8F;
  mem_address = 0;
  reg[REG_STAT_C] = 0;
  pc_system.arm_timer_ticks(one_second_timer_index, usec_to_ticks(1e6), true);
  // With PIE just cleared this stops the periodic timer, yet still works out the interval that a
  // later write to register B will use.
  CRA_change();
}

// Only the index and the memory are saved; after_restore() derives the mode flags, timeval and the
// periodic timer from them.
void qz_cmos_c::register_state() {
  qz_state_list_c list("cmos", "CMOS State");
  list.hex("mem_address", &mem_address);
  list.list("ram").hex_each("0x%02x", reg);
}

void qz_cmos_c::after_restore() {
  // A saved index past the 128 bytes would reach outside the memory.
  if (mem_address > 0x7F) {
    error("restored index 0x%02x lies beyond the memory; using 0x%02x", mem_address,
          mem_address & 0x7F);
    mem_address &= 0x7F;
  }
  rtc_mode_12hour = !(reg[REG_STAT_B] & 0x02);
  rtc_mode_binary = reg[REG_STAT_B] & 0x04;
  update_timeval();
  CRA_change();
}

// -------------------------------------------------------------------- clock

uint8_t qz_cmos_c::to_clock(unsigned value) const {
  return uint8_t(rtc_mode_binary ? value : value / 10 * 16 + value % 10);
}

unsigned qz_cmos_c::from_clock(uint8_t value) const {
  return rtc_mode_binary ? value : (value >> 4) * 10u + (value & 0x0F);
}

void qz_cmos_c::update_clock() {
  std::tm tm{};
  // If the conversion fails, a zeroed time is shown: midnight on day 0 of month 1, 1900.
  if (!host::local_time(timeval, &tm)) tm = std::tm{};
  reg[REG_SEC] = to_clock(unsigned(tm.tm_sec));
  reg[REG_MIN] = to_clock(unsigned(tm.tm_min));
  unsigned hour = unsigned(tm.tm_hour);
  if (rtc_mode_12hour) {
    // Bit 7 marks the afternoon and hour 0 is written as 12. In BCD, midnight is 0x12, noon 0x92
    // and 13:00 0x81.
    bool pm = hour >= 12;
    if (hour == 0)
      hour = 12;
    else if (hour > 12)
      hour -= 12;
    reg[REG_HOUR] = uint8_t(to_clock(hour) | (pm ? 0x80 : 0));
  } else {
    reg[REG_HOUR] = to_clock(hour);
  }
  reg[REG_WEEK_DAY] = to_clock(unsigned(tm.tm_wday + 1));
  reg[REG_MONTH_DAY] = to_clock(unsigned(tm.tm_mday));
  reg[REG_MONTH] = to_clock(unsigned(tm.tm_mon + 1));
  reg[REG_YEAR] = to_clock(unsigned(tm.tm_year % 100));
  // tm_year counts from 1900, so 2024 is 124: the year byte gets 24 and the century bytes 1 + 19 =
  // 20.
  reg[REG_CENTURY] = reg[REG_CENTURY_ALT] = to_clock(unsigned(tm.tm_year / 100 + 19));
}

void qz_cmos_c::update_timeval() {
  std::tm tm{};
  tm.tm_sec = int(from_clock(reg[REG_SEC]));
  tm.tm_min = int(from_clock(reg[REG_MIN]));
  if (rtc_mode_12hour) {
    int hour = int(from_clock(reg[REG_HOUR] & 0x7F));
    bool pm = reg[REG_HOUR] & 0x80;
    if (pm && hour < 12)
      hour += 12;
    else if (!pm && hour == 12)
      hour = 0;
    tm.tm_hour = hour;
  } else {
    tm.tm_hour = int(from_clock(reg[REG_HOUR]));
  }
  tm.tm_mday = int(from_clock(reg[REG_MONTH_DAY]));
  tm.tm_mon = int(from_clock(reg[REG_MONTH])) - 1;
  int century = int(from_clock(reg[REG_CENTURY]));
  tm.tm_year = ((century - 19) * 100 + int(from_clock(reg[REG_YEAR]))) & 0xFF;
  tm.tm_isdst = -1;
  timeval = host::make_local_time(&tm);
}

// The periodic rate: rates 3-15 divide 32768 Hz by 2^(rate-1); rates 1 and
// 2 repeat the slow end of rates 8 and 9.
void qz_cmos_c::CRA_change() {
  unsigned rate = reg[REG_STAT_A] & 0x0F;
  if (rate && (reg[REG_STAT_A] & 0x60)) {
    unsigned shift = rate <= 2 ? rate + 6 : rate - 1;
    // Rate 6 gives 32768 >> 5 = 1024 Hz, or 976 microseconds with the fraction dropped. Rate 1
    // shifts by 7, as rate 8 does, for 256 Hz and 3906 microseconds.
    periodic_interval_usec = 1000000u / (32768u >> shift);
    if (reg[REG_STAT_B] & CRB_PIE)
      pc_system.arm_timer_usec(periodic_timer_index, periodic_interval_usec, true);
    else
      pc_system.deactivate_timer(periodic_timer_index);
  } else {
    pc_system.deactivate_timer(periodic_timer_index);
    periodic_interval_usec = 0xFFFFFFFF;
  }
}

void qz_cmos_c::cmos_periodic_timer(void* owner) {
  qz_cmos_c* cmos = static_cast<qz_cmos_c*>(owner);
  if (!(cmos->reg[REG_STAT_B] & CRB_PIE)) return;
  cmos->reg[REG_STAT_C] |= 0xC0;
  device_hub.dev_pic->raise_irq(8);
}

void qz_cmos_c::cmos_one_second_timer(void* owner) {
  qz_cmos_c* cmos = static_cast<qz_cmos_c*>(owner);
  if ((cmos->reg[REG_STAT_A] & 0x60) == 0x60) return;  // divider held in reset
  // While SET is on the count goes on, but the clock bytes stand still so that the guest can write
  // them undisturbed.
  cmos->timeval++;
  if (cmos->reg[REG_STAT_B] & CRB_SET) return;
  cmos->reg[REG_STAT_A] |= 0x80;  // update in progress
  pc_system.arm_timer_ticks(cmos->uip_timer_index, usec_to_ticks(244), false);
}

void qz_cmos_c::cmos_uip_timer(void* owner) {
  qz_cmos_c* cmos = static_cast<qz_cmos_c*>(owner);
  uint8_t* r = cmos->reg;
  // The bytes are renewed first because the alarm is compared with them; the update bit drops
  // last, once they have settled.
  cmos->update_clock();
  if (r[REG_STAT_B] & CRB_UIE) {
    r[REG_STAT_C] |= 0x90;
    device_hub.dev_pic->raise_irq(8);
  }
  if ((r[REG_STAT_B] & CRB_AIE) && alarm_matches(r[REG_SEC_ALARM], r[REG_SEC]) &&
      alarm_matches(r[REG_MIN_ALARM], r[REG_MIN]) &&
      alarm_matches(r[REG_HOUR_ALARM], r[REG_HOUR])) {
    r[REG_STAT_C] |= 0xA0;
    device_hub.dev_pic->raise_irq(8);
  }
  r[REG_STAT_A] &= 0x7F;
}

// -------------------------------------------------------------------- ports

uint32_t qz_cmos_c::read_handler(void* owner, uint32_t port, unsigned) {
  qz_cmos_c* cmos = static_cast<qz_cmos_c*>(owner);
  if (port == 0x70) return 0xFF;
  // The index is used unmasked, so it must stay below 0x80; write_handler() and after_restore()
  // see to that.
  uint8_t value = cmos->reg[cmos->mem_address];
  if (cmos->mem_address == REG_STAT_C) {
    // Reading register C acknowledges the interrupt: all its flags are cleared at once, so the
    // guest must act on each one set in the value it gets.
    cmos->reg[REG_STAT_C] = 0;
    device_hub.dev_pic->lower_irq(8);
  }
  return value;
}

void qz_cmos_c::write_handler(void* owner, uint32_t port, uint32_t value, unsigned) {
  qz_cmos_c* cmos = static_cast<qz_cmos_c*>(owner);
  if (port == 0x70)
    cmos->mem_address = value & 0x7F;  // bit 7 is the NMI mask
  else
    cmos->write_register(uint8_t(value));
}

void qz_cmos_c::write_register(uint8_t value) {
  switch (mem_address) {
    case REG_STAT_A:
      if ((value & 0x60) != 0x60 && ((value >> 4) & 7) > 2)
        panic("CRA: divider chain control 0x%02x", (value >> 4) & 7);
      // Bit 7 belongs to the update timers, so the guest's value for it is dropped.
      reg[REG_STAT_A] = uint8_t((value & 0x7F) | (reg[REG_STAT_A] & 0x80));
      CRA_change();
      return;
    case REG_STAT_B: {
      value &= uint8_t(~0x08);  // no square-wave output
      if (value & CRB_SET) value &= uint8_t(~CRB_UIE);
      // Compared after the masking, so that a bit refused above does not count as changed.
      uint8_t changed = reg[REG_STAT_B] ^ value;
      reg[REG_STAT_B] = value;
      // The clock bytes are still in the former format, so they are written afresh from timeval
      // once the flag has changed.
      if (changed & 0x02) {
        rtc_mode_12hour = !(value & 0x02);
        update_clock();
      }
      if (changed & 0x04) {
        rtc_mode_binary = value & 0x04;
        update_clock();
      }
      if (changed & CRB_PIE) {
        if (!(value & CRB_PIE))
          pc_system.deactivate_timer(periodic_timer_index);
        else if (reg[REG_STAT_A] & 0x0F)
          pc_system.arm_timer_usec(periodic_timer_index, periodic_interval_usec, true);
      }
      // Writes made under SET are converted together, so a half-entered date, such as day 31 still
      // standing when the month becomes 2, does not reach timeval.
      if ((changed & CRB_SET) && !(value & CRB_SET) && timeval_change) {
        update_timeval();
        timeval_change = false;
      }
      return;
    }
    case REG_STAT_C:
    case REG_STAT_D: return;
    case REG_SEC:
    case REG_MIN:
    case REG_HOUR:
    case REG_WEEK_DAY:
    case REG_MONTH_DAY:
    case REG_MONTH:
    case REG_YEAR:
    case REG_CENTURY:
    case REG_CENTURY_ALT:
      reg[mem_address] = value;
      // update_timeval() takes the century from 0x32 alone, so a write to the other copy must be
      // passed on before it runs.
      if (mem_address == REG_CENTURY_ALT) reg[REG_CENTURY] = value;
      if (reg[REG_STAT_B] & CRB_SET)
        timeval_change = true;
      else
        update_timeval();
      return;
    default: reg[mem_address] = value; return;
  }
}
