// The two cascaded 8259 interrupt controllers: the master at ports 0x20 and
// 0x21, the slave at 0xA0 and 0xA1 with its output on master line 2.
#pragma once

#include <cstdint>

#include "framework/devmodel.h"

struct pic_chip_t {
  uint8_t interrupt_offset;  // vector of line 0, a multiple of 8
  uint8_t auto_eoi;
  uint8_t imr;
  uint8_t isr;
  uint8_t irr;
  uint8_t read_reg_select;  // command port reads: 0 IRR, 1 ISR
  uint8_t irq;              // line chosen by the last service pass
  uint8_t lowest_priority;  // 0-7; the line after it has the highest
  bool INT;
  uint8_t IRQ_in;  // level of each input line
  bool in_init;
  bool requires_4;
  uint8_t byte_expected;  // 2, 3 or 4 during initialisation
  bool special_mask;
  bool polled;  // the next read of either port is the poll answer
  bool rotate_on_autoeoi;
  uint8_t edge_level;  // bit set: level-triggered
};

class qz_pic_c : public qz_pic_stub_c {
 public:
  qz_pic_c();

  void init() override;
  // reset: the chips keep their programming until the next ICW1.
  void register_state() override;
  void raise_irq(unsigned irq) override;
  void lower_irq(unsigned irq) override;
  void set_mode(bool master, uint8_t level_bits) override;
  uint8_t IAC() override;

  static uint32_t read_handler(void* owner, uint32_t port, unsigned len);
  static void write_handler(void* owner, uint32_t port, uint32_t value, unsigned len);

  pic_chip_t master;
  pic_chip_t slave;

 private:
  void service_master_pic();
  void service_slave_pic();
  void service_pic(pic_chip_t& chip);
  static void clear_highest_interrupt(pic_chip_t& chip);
  static void acknowledge(pic_chip_t& chip);
  void write_command(pic_chip_t& chip, uint8_t value);
  void write_data(pic_chip_t& chip, uint8_t value);
  uint8_t read_port(pic_chip_t& chip, bool data_port);
};

