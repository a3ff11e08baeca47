// The parallel (printer) ports LPT1 at 0x378 (IRQ 7) and LPT2 at 0x278
// (IRQ 5). Every byte the guest strobes out goes to the port's output file,
// and the port acknowledges it at once, as a printer that took it.
#pragma once

#include <cstdint>
#include <cstdio>

#include "framework/devmodel.h"

struct parport_t {
  uint8_t data;
  bool error, slct, paper_end, ack, busy;                  // status
  bool strobe, autofeed, init, slct_in, irq, input;        // control
  uint8_t irq_number;
  std::FILE* output;
  bool initmode;  // an init pulse ends at the next status read
  bool installed;
};

class qz_parallel_c : public qz_devmodel_c {
 public:
  static constexpr unsigned N_PORTS = 2;

  qz_parallel_c();
  ~qz_parallel_c() override;

  void init() override;
  void register_state() override;

  static uint32_t read(void* owner, uint32_t address, unsigned len);
  static void write(void* owner, uint32_t address, uint32_t value, unsigned len);

  parport_t s[N_PORTS];

 private:
  void write_control(unsigned n, uint8_t value);
  void send_byte(unsigned n);
};

extern qz_parallel_c* the_parallel;
