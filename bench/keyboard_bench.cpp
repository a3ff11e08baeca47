// The keyboard controller's status port as firmware and kernels poll it.
#include <benchmark/benchmark.h>

#include <memory>

#include "devices/board/keyboard.h"
#include "framework/devices.h"
#include "framework/options.h"
#include "framework/pc_system.h"
#include "framework/siminterface.h"

namespace {

class quiet_pic_c : public qz_pic_stub_c {
 public:
  void raise_irq(unsigned) override {}
  void lower_irq(unsigned) override {}
};

class plain_cmos_c : public qz_cmos_stub_c {
 public:
  uint8_t get_reg(unsigned) override { return 0; }
  void set_reg(unsigned, uint8_t) override {}
};

void BM_status_poll(benchmark::State& state) {
  // The library may call this function several times while it settles the iteration count, so the
  // simulator is created only once.
  if (!sim_interface) {
    qz_create_sim();
    qz_define_options();
  }
  device_hub.exit_devices();
  pc_system.start(50000000);
  quiet_pic_c pic;
  plain_cmos_c cmos;
  device_hub.dev_pic = &pic;
  device_hub.dev_cmos = &cmos;
  auto kbd = std::make_unique<qz_keyb_c>();
  kbd->init();
  for (auto _ : state) benchmark::DoNotOptimize(device_hub.inp(0x64, 1));
  kbd.reset();
  device_hub.dev_pic = &device_hub.pic_stub;
  device_hub.dev_cmos = &device_hub.cmos_stub;
  device_hub.exit_devices();
}
BENCHMARK(BM_status_poll);

}  // namespace
