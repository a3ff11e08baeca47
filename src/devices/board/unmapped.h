// The default handler of every I/O port that no other device claims, with
// the debug output port 0xE9 and the shutdown port 0x8900.
#pragma once

#include <cstdint>

#include "framework/devmodel.h"

class qz_unmapped_c : public qz_devmodel_c {
 public:
  qz_unmapped_c();

  void init() override;

  static uint32_t read_handler(void* owner, uint32_t port, unsigned len);
  static void write_handler(void* owner, uint32_t port, uint32_t value, unsigned len);

 private:
  bool port_e9_hack;
  uint8_t shutdown_state;  // letters of "Shutdown" seen in order, 0-8
};
