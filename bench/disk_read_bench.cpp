// Sequential guest reads of a 32 MB flat disk on ata0-master, by PIO (one
// REP INSW a sector, through the hub's block transfer) and by bus-master
// DMA (256 sectors a command into two 64 KB regions): MB/s of guest data
// per host second, and the emulated instructions the guest spends a
// sector (with DMA mostly its polling while the bus master is paced).
#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "cpu/cpu.h"
#include "cpu/decoder.h"
#include "cpu/smm.h"
#include "framework/devices.h"
#include "framework/logging.h"
#include "framework/memory.h"
#include "framework/options.h"
#include "framework/pc_system.h"
#include "framework/siminterface.h"

namespace {

constexpr uint32_t IPS = 50000000;
constexpr uint64_t SECTORS = 65536;  // 64 cylinders, 16 heads, 64 sectors
constexpr uint32_t COUNT = 0x500;    // the guest's count of sectors read
constexpr uint64_t TICKS = 20000000;  // emulated instructions an iteration

std::string scratch(const char* name) {
  return (std::filesystem::temp_directory_path() / (std::string("tamvu-bench-") + name)).string();
}

int stop_timer;

void stop(void*) {
  pc_system.stop_request = true;
  the_cpu.async_event |= 1;
}

void conf_write(uint8_t reg, uint32_t value, unsigned len) {
  device_hub.outp(0xCF8, 0x80000000u | 0x09u << 8 | (reg & 0xFCu), 4);
  device_hub.outp(uint16_t(0xCFC + (reg & 3)), value, len);
}

// The machine of every benchmark here: the whole device set as start-up
// makes it, the disk, and the bus master's ports at 0xC000.
void setup_machine() {
  static bool done = false;
  if (done) return;
  done = true;
  qz_create_sim();
  qz_define_options();
  sim_interface->init_state_root();
  log_output->open_log(scratch("disk-read.log").c_str());
  std::string disk = scratch("disk-read.img");
  std::ofstream(disk, std::ios::binary).close();
  std::filesystem::resize_file(disk, SECTORS * 512);
  sim_interface->lookup_param_num("cpu.ips")->set(IPS);
  sim_interface->lookup_param_bool("pci.i440fx_support")->set(1);
  sim_interface->lookup_param_bool("ata.0.master.present")->set(1);
  sim_interface->lookup_param_string("ata.0.master.path")->set(disk.c_str());
  sim_interface->lookup_param_num("ata.0.master.heads")->set(16);
  sim_interface->lookup_param_num("ata.0.master.spt")->set(64);
  pc_system.start(IPS);
  physical_memory.setup_memory(32u << 20, 32u << 20);
  the_cpu.INTR = 0;
  the_cpu.async_event = 1;
  the_cpu.init_isa_extensions();
  init_FetchDecodeTables();
  init_smram_map();
  device_hub.init_devices();
  pc_system.set_a20(true);
  stop_timer = pc_system.add_timer_ticks(nullptr, stop, 1, false, false, "bench.stop");
}

// Starts the guest program of that name afresh on reset devices.
void start_guest(const char* name) {
  setup_machine();
  the_cpu.reset(RESET_HARDWARE);
  device_hub.reset_devices(RESET_HARDWARE);
  conf_write(0x20, 0xC000, 4);
  conf_write(0x04, 0x05, 1);
  std::string path = std::string(TAMVU_BENCH_ROMS) + "/" + name + ".bin";
  std::ifstream file(path, std::ios::binary);
  std::string code((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  physical_memory.dma_write_block(0x1000, uint32_t(code.size()), code.data());
  // The count of an earlier guest would make the first difference negative.
  uint32_t zero = 0;
  physical_memory.dma_write_block(COUNT, 4, &zero);
  load_seg_reg(SEG_CS, 0);
  the_cpu.gpr[REG_EIP] = 0x1000;
}

uint32_t sectors_read() {
  uint32_t n;
  physical_memory.dma_read_block(COUNT, 4, &n);
  return n;
}

void run(benchmark::State& state, const char* guest) {
  start_guest(guest);
  uint64_t sectors = 0, ticks = 0;
  for (auto _ : state) {
    uint32_t before = sectors_read();
    uint64_t start = pc_system.now_ticks();
    pc_system.arm_timer_ticks(stop_timer, TICKS, false);
    pc_system.stop_request = false;
    do {
      the_cpu.run_cpu();
    } while (!pc_system.stop_request);
    sectors += sectors_read() - before;
    ticks += pc_system.now_ticks() - start;
  }
  if (sectors == 0) {
    state.SkipWithError("the guest read nothing");
    return;
  }
  state.counters["MB/s"] = benchmark::Counter(double(sectors) * 512 / 1e6,
                                              benchmark::Counter::kIsRate);
  state.counters["insns/sector"] = double(ticks) / double(sectors);
}

void BM_pio_sequential_read(benchmark::State& state) { run(state, "disk_read_pio"); }
BENCHMARK(BM_pio_sequential_read)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_dma_sequential_read(benchmark::State& state) { run(state, "disk_read_dma"); }
BENCHMARK(BM_dma_sequential_read)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
