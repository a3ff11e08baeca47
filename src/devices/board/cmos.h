// CMOS memory and the real-time clock: 128 bytes behind the index port 0x70
// and the data port 0x71, with the periodic, alarm and update interrupts on
// IRQ 8. The clock keeps its own time in host seconds since 1970 and shows
// it through the host's local-time conversion.
#pragma once

#include <cstdint>

#include "framework/devmodel.h"

class qz_cmos_c : public qz_cmos_stub_c {
 public:
  qz_cmos_c();
  ~qz_cmos_c() override;

  void init() override;
  void reset(unsigned type) override;
  void register_state() override;
  void after_restore() override;
  uint8_t get_reg(unsigned reg) override;
  void set_reg(unsigned reg, uint8_t value) override;
  int64_t get_rtc_time() override;
  void checksum() override;
  // Writes the memory back into the image file when one is in use.
  virtual void save_image();

  static uint32_t read_handler(void* owner, uint32_t port, unsigned len);
  static void write_handler(void* owner, uint32_t port, uint32_t value, unsigned len);
  static void cmos_periodic_timer(void* owner);
  static void cmos_one_second_timer(void* owner);
  static void cmos_uip_timer(void* owner);

  uint32_t periodic_interval_usec;  // 0xFFFFFFFF when off
  int64_t timeval;
  uint8_t mem_address;
  bool timeval_change;  // a clock register was written while SET was on
  bool rtc_mode_12hour;
  bool rtc_mode_binary;
  uint8_t reg[128];

 private:
  void load_image(const char* path);
  void write_memory_size();
  void update_clock();
  void update_timeval();
  void CRA_change();
  void write_register(uint8_t value);
  uint8_t to_clock(unsigned value) const;
  unsigned from_clock(uint8_t value) const;

  int periodic_timer_index;
  int one_second_timer_index;
  int uip_timer_index;
};

extern qz_cmos_c* the_cmos;
