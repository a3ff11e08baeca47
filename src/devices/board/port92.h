// Port 0x92, the system control port: bit 1 gates A20, a write with bit 0
// set resets the processor alone.
#pragma once

#include <cstdint>

#include "framework/devmodel.h"

class qz_port92_c : public qz_devmodel_c {
 public:
  qz_port92_c();

  void init() override;

  static uint32_t read_handler(void* owner, uint32_t port, unsigned len);
  static void write_handler(void* owner, uint32_t port, uint32_t value, unsigned len);
};
