// The message ports of the system BIOS (0x400-0x403) and of the VGA BIOS
// (0x500-0x503): the firmware's text becomes lines of the loggers "BIOS" and
// "VBIOS".
#pragma once

#include <cstdint>

#include "framework/devmodel.h"

class qz_biosdev_c : public qz_devmodel_c {
 public:
  qz_biosdev_c();
  ~qz_biosdev_c() override;

  void init() override;

  static uint32_t read_handler(void* owner, uint32_t port, unsigned len);
  static void write_handler(void* owner, uint32_t port, uint32_t value, unsigned len);

 private:
  // One firmware's line being collected.
  struct message_t {
    char text[80];
    unsigned index;
    bool panic_flag;  // the next completed line is a panic
  };

  static void panic_port_1(logfunctions& log, const char* what, uint32_t value);
  static void panic_port_2(logfunctions& log, message_t& message, const char* what, uint32_t value);
  static void text_port(logfunctions& log, message_t& message, int level, uint8_t c);

  message_t bios_message;
  message_t vga_bios_message;
  logfunctions bios_log;
  logfunctions vga_bios_log;
};
