// A guest port access through the device hub's tables: a claimed port, an
// unclaimed one, and an access that the width mask refuses.
#include <benchmark/benchmark.h>

#include "framework/devices.h"

namespace {

uint32_t counter_read(void* owner, uint32_t port, unsigned) {
  return ++*static_cast<uint32_t*>(owner) + port;
}

void BM_claimed_port(benchmark::State& state) {
  uint32_t count = 0;
  device_hub.exit_devices();
  device_hub.add_io_read_handler(&count, counter_read, 0x60, "bench", 1);
  for (auto _ : state) benchmark::DoNotOptimize(device_hub.inp(0x60, 1));
  device_hub.exit_devices();
}
BENCHMARK(BM_claimed_port);

void BM_unclaimed_port(benchmark::State& state) {
  device_hub.exit_devices();
  for (auto _ : state) benchmark::DoNotOptimize(device_hub.inp(0x1234, 2));
}
BENCHMARK(BM_unclaimed_port);

void BM_refused_width(benchmark::State& state) {
  uint32_t count = 0;
  device_hub.exit_devices();
  device_hub.add_io_read_handler(&count, counter_read, 0x60, "bench", 1);
  for (auto _ : state) benchmark::DoNotOptimize(device_hub.inp(0x60, 4));
  device_hub.exit_devices();
}
BENCHMARK(BM_refused_width);

}  // namespace
