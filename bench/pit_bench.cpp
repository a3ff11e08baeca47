// The interval timer as firmware and kernels poll it: port 0x61 reads with
// and without time passing in between, latched counter reads, and the cost
// of one emulated second of IRQ 0 at 1 kHz.
#include <benchmark/benchmark.h>

#include "cpu/cpu.h"
#include "devices/board/pic.h"
#include "devices/board/pit.h"
#include "framework/devices.h"
#include "framework/options.h"
#include "framework/param.h"
#include "framework/pc_system.h"
#include "framework/siminterface.h"
#include "framework/virt_timer.h"

namespace {

constexpr uint32_t IPS = 50000000;

// Timer and interrupt controllers on a fresh time base, with the virtual
// timer driven by it as in a run.
struct machine {
  machine() {
    if (!sim_interface) {
      qz_create_sim();
      qz_define_options();
    }
    sim_interface->lookup_param_num("cpu.ips")->set(IPS);
    device_hub.exit_devices();
    pc_system.start(IPS);
    saved_timer_count = pc_system.get_timer_count();
    virtual_timer.reset_virtual_timers();
    virtual_timer.init_virtual_timers();
    pic = new qz_pic_c();
    device_hub.dev_pic = pic;
    pic->init();
    pit = new qz_pit_c();
    device_hub.dev_pit = pit;
    pit->init();
  }
  ~machine() {
    device_hub.exit_devices();
    virtual_timer.reset_virtual_timers();
    pc_system.set_timer_count(saved_timer_count);
  }
  void out(uint16_t port, uint8_t value) { device_hub.outp(port, value, 1); }
  // Counter 2 as the firmware's calibration uses it: gate open, mode 0.
  void counter2_running() {
    out(0x61, 0x01);
    out(0x43, 0xB0);
    out(0x42, 0xFF);
    out(0x42, 0xFF);
  }
  qz_pic_c* pic;
  qz_pit_c* pit;
  unsigned saved_timer_count;
};

void BM_port61_same_instant(benchmark::State& state) {
  machine m;
  m.counter2_running();
  for (auto _ : state) benchmark::DoNotOptimize(device_hub.inp(0x61, 1));
}
BENCHMARK(BM_port61_same_instant);

// A polling loop of a few instructions per read.
void BM_port61_polling_loop(benchmark::State& state) {
  machine m;
  m.counter2_running();
  for (auto _ : state) {
    pc_system.tickn(5);
    benchmark::DoNotOptimize(device_hub.inp(0x61, 1));
  }
}
BENCHMARK(BM_port61_polling_loop);

void BM_counter0_latched_read(benchmark::State& state) {
  machine m;
  m.out(0x43, 0x34);
  m.out(0x40, 0x00);
  m.out(0x40, 0x00);
  for (auto _ : state) {
    pc_system.tickn(20);
    m.out(0x43, 0x00);
    benchmark::DoNotOptimize(device_hub.inp(0x40, 1));
    benchmark::DoNotOptimize(device_hub.inp(0x40, 1));
  }
}
BENCHMARK(BM_counter0_latched_read);

// IRQ 0 at 1 kHz acknowledged as it comes, in steps of a halted processor.
void BM_emulated_second_of_irq0_at_1khz(benchmark::State& state) {
  machine m;
  for (auto [port, value] : {std::pair{0x20, 0x11}, {0x21, 0x08}, {0x21, 0x04}, {0x21, 0x01},
                             {0x21, 0xFE}, {0x43, 0x34}, {0x40, 0xA9}, {0x40, 0x04}})
    m.out(uint16_t(port), uint8_t(value));
  for (auto _ : state) {
    for (uint32_t t = 0; t < IPS; t += 10) {
      pc_system.tickn(10);
      if (the_cpu.INTR) {
        m.pic->IAC();
        m.out(0x20, 0x20);
      }
    }
  }
}
BENCHMARK(BM_emulated_second_of_irq0_at_1khz)->Unit(benchmark::kMillisecond);

}  // namespace
