// A guest writing to COM1 through the FIFO into a file back-end: guest
// bytes per host second. Each iteration runs one emulated second.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "devices/board/serial.h"
#include "framework/devices.h"
#include "framework/param.h"
#include "rom_machine.h"

namespace {

// Interrupt lines that go nowhere: the guest polls.
class quiet_pic_c : public qz_pic_stub_c {
 public:
  void raise_irq(unsigned) override {}
  void lower_irq(unsigned) override {}
};

void BM_com1_to_file(benchmark::State& state) {
  setup_rom_machine("serial_bench");
  std::string path = (std::filesystem::temp_directory_path() / "tamvu-serial-bench.out").string();
  sim_interface->lookup_param_bool("ports.serial.1.enabled")->set(1);
  sim_interface->lookup_param_enum("ports.serial.1.mode")->set_by_name("file");
  sim_interface->lookup_param_string("ports.serial.1.dev")->set(path.c_str());
  quiet_pic_c pic;
  device_hub.dev_pic = &pic;
  auto serial = std::make_unique<qz_serial_c>();
  serial->init();
  for (auto _ : state) run_rom_ticks(4000000);
  serial.reset();
  device_hub.dev_pic = &device_hub.pic_stub;
  device_hub.exit_devices();
  uint64_t bytes = std::filesystem::file_size(path);
  std::filesystem::remove(path);
  state.counters["guest_bytes"] = benchmark::Counter(double(bytes), benchmark::Counter::kIsRate);
  state.counters["emulated_bytes_per_s"] =
      benchmark::Counter(double(bytes) / double(state.iterations()));
}
BENCHMARK(BM_com1_to_file)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
