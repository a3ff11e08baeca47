// The game port at 0x200-0x207, fed by the host's joystick 0: a write
// starts one one-shot per axis, and each axis bit stays up for a time that
// grows with the stick's position (in emulated microseconds). Joystick B
// reads as idle.
#pragma once

#include <cstdint>

#include "framework/devmodel.h"
#include "host/joystick.h"

class qz_gameport_c : public qz_devmodel_c {
 public:
  typedef bool (*joystick_reader_t)(host::joystick_state* state);

  explicit qz_gameport_c(joystick_reader_t reader = host::read_joystick);
  ~qz_gameport_c() override;

  void init() override;
  void register_state() override;

  static uint32_t read(void* owner, uint32_t port, unsigned len);
  static void write(void* owner, uint32_t port, uint32_t value, unsigned len);

  uint8_t port;
  uint16_t delay_x, delay_y;
  bool timer_x, timer_y;
  uint64_t write_usec;

 private:
  joystick_reader_t reader;
  bool joystick_present;
};

extern qz_gameport_c* the_gameport;
