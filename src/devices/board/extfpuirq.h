// Port 0xF0, through which the guest acknowledges the external FPU
// interrupt on IRQ 13.
#pragma once

#include <cstdint>

#include "framework/devmodel.h"

class qz_extfpuirq_c : public qz_devmodel_c {
 public:
  qz_extfpuirq_c();

  void init() override;
  void reset(unsigned type) override;

  static void write_handler(void* owner, uint32_t port, uint32_t value, unsigned len);
};
