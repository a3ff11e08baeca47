// A real guest's boot and work: Debian's i386 Linux up to its /init's first
// word on port 0xE9, started by the 32-bit kernel loader (the kernel's
// decompression, its start-up and the initial RAM disk) and booted by
// SeaBIOS and syslinux from the ATA disk; then, on the disk, the x87 awk
// loop and the sha256sum of 16 MB that the guest tests run. Reports host
// seconds, emulated instructions and instructions per second. Needs the
// guests built first: scripts/guests/all (its cache folder is build/guests,
// or TAMVU_GUESTS).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "cpu/cpu.h"
#include "framework/devices.h"
#include "framework/kernel_loader.h"
#include "framework/pc_system.h"
#include "framework/siminterface.h"
#include "framework/startup.h"

namespace {

using host_clock = std::chrono::steady_clock;

constexpr uint64_t MAX_TICKS = 60000000000ull;

// The guest's lines on port 0xE9 that mark the steps, and when each came.
struct mark {
  std::string prefix;
  uint64_t ticks = 0;
  host_clock::time_point when;
};
std::vector<mark> marks;
size_t next_mark;
std::string e9_line;

void stop_run() {
  pc_system.stop_request = true;
  the_cpu.async_event |= 1;
}

void e9_write(void*, uint32_t, uint32_t value, unsigned) {
  char c = char(value & 0xFF);
  if (c != '\n') {
    e9_line += c;
    return;
  }
  if (next_mark < marks.size() && e9_line.rfind(marks[next_mark].prefix, 0) == 0) {
    marks[next_mark].ticks = pc_system.now_ticks();
    marks[next_mark].when = host_clock::now();
    if (++next_mark == marks.size()) stop_run();
  }
  e9_line.clear();
}

void bound_reached(void*) { stop_run(); }

std::string guests_dir() {
  const char* env = std::getenv("TAMVU_GUESTS");
  return env ? env : TAMVU_GUESTS_DIR;
}

// Runs the configuration text until every mark came (true) or the bound.
bool run_here(const std::string& config, const std::vector<std::string>& prefixes,
               host_clock::time_point* started) {
  std::string rc = (std::filesystem::temp_directory_path() / "tamvu-linux-bench.rc").string();
  if (std::FILE* f = std::fopen(rc.c_str(), "w")) {
    std::fputs(config.c_str(), f);
    std::fclose(f);
  }
  marks.clear();
  for (const std::string& p : prefixes) marks.push_back({p});
  next_mark = 0;
  e9_line.clear();
  qz_create_sim();
  qz_quit_point_t point;
  try {
    sim_interface->set_quit_point(&point);
    std::string program = "tamvu", flag = "-qf";
    char* argv[] = {program.data(), flag.data(), rc.data(), nullptr};
    if (qz_startup(3, argv) >= 0) {
      sim_interface->init_state_root();
      qz_select_display();
      qz_setup_hardware();
      device_hub.add_io_write_handler(nullptr, e9_write, 0xE9, "boot watch", 1);
      load_32bit_os_image();
      sim_interface->set_init_done(1);
      pc_system.add_timer_ticks(nullptr, bound_reached, MAX_TICKS, false, true, "bench bound");
      *started = host_clock::now();
      do {
        the_cpu.run_cpu();
      } while (!pc_system.stop_request);
    }
  } catch (const qz_quit_request&) {
  }
  std::remove(rc.c_str());
  return next_mark == marks.size();
}

double seconds(host_clock::time_point a, host_clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// One machine per process: the run happens in a child, which sends back the
// marks' ticks and host times.
bool run_guest(const std::string& config, const std::vector<std::string>& prefixes,
               host_clock::time_point* started) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    host_clock::time_point start;
    bool ok = run_here(config, prefixes, &start);
    for (const mark& m : marks) {
      double at[2] = {double(m.ticks), seconds(start, m.when)};
      if (write(fds[1], at, sizeof(at)) != ssize_t(sizeof(at))) break;
    }
    _exit(ok ? 0 : 1);
  }
  close(fds[1]);
  *started = host_clock::now();
  marks.clear();
  for (const std::string& p : prefixes) {
    double at[2];
    if (read(fds[0], at, sizeof(at)) != ssize_t(sizeof(at))) break;
    marks.push_back({p, uint64_t(at[0]),
                     *started + std::chrono::duration_cast<host_clock::duration>(
                                    std::chrono::duration<double>(at[1]))});
  }
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 && marks.size() == prefixes.size();
}

// Processor features both boots use until the processor saves SSE state
// (FXSAVE): the kernel then keeps to FNSAVE.
const char* const COMMON =
    "megs: 128\ncpu: ips=100000000\ncpuid: mmx=0, sse=none\n"
    "clock: sync=none, time0=946684800\ndisplay_library: nogui\n"
    "log: -\npanic: action=report\n";

void BM_linux_loader_boot_to_init(benchmark::State& state) {
  std::string linux = guests_dir() + "/linux";
  if (!std::filesystem::exists(linux + "/kernel.bin")) {
    state.SkipWithError("the guest is missing: run scripts/guests/linux first");
    return;
  }
  std::string config = std::string(COMMON) + "load32bitOSImage: os=linux, path=\"" + linux +
                       "/kernel.bin\", iolog=\"\", initrd=\"" + linux + "/initrd.img\"\n";
  host_clock::time_point started;
  bool ok = false;
  for (auto _ : state) ok = run_guest(config, {"TAMVU-INIT"}, &started);
  if (!ok) {
    state.SkipWithError("/init did not speak within the bound");
    return;
  }
  state.counters["instructions"] = double(marks[0].ticks);
  state.counters["instructions/s"] = double(marks[0].ticks) / seconds(started, marks[0].when);
}

// The disk boots with the guest tests' command; the marks: /init, the
// command's start, awk's sum, sha256sum's line, the command's end.
void BM_linux_disk_boot_and_work(benchmark::State& state) {
  std::string guests = guests_dir();
  std::string disk = (std::filesystem::temp_directory_path() / "tamvu-linux-bench.img").string();
  // awk 'BEGIN{for(i=1;i<=200000;i++)s+=i*0.5;print s}'; yes tamvu | head -c 16777216 | sha256sum
  std::string make = "TAMVU_GUESTS='" + guests + "' '" TAMVU_SOURCE_DIR "/scripts/guests/linux-disk' -o '" +
                     disk +
                     "' -a tamvu.cmd64=YXdrICdCRUdJTntmb3IoaT0xO2k8PTIwMDAwMDtpKyspcys9aSowLjU7cHJpbnQgc30nOyB5"
                     "ZXMgdGFtdnUgfCBoZWFkIC1jIDE2Nzc3MjE2IHwgc2hhMjU2c3Vt >/dev/null";
  if (std::system(make.c_str()) != 0) {
    state.SkipWithError("the guest is missing: run scripts/guests/all first");
    return;
  }
  std::string config = std::string(COMMON) +
                       "romimage: file=\"/usr/share/seabios/bios.bin\"\n"
                       "ata0-master: type=disk, path=\"" + disk +
                       "\", mode=flat, cylinders=128, heads=16, spt=32\nboot: disk\n";
  host_clock::time_point started;
  bool ok = false;
  for (auto _ : state)
    ok = run_guest(config, {"TAMVU-INIT", "TAMVU-CMD-BEGIN", "10000050000", "c7a0c72549caa1a8", "TAMVU-CMD-END"},
                   &started);
  std::remove(disk.c_str());
  if (!ok) {
    state.SkipWithError("the guest did not finish its command within the bound");
    return;
  }
  state.counters["boot_instructions"] = double(marks[0].ticks);
  state.counters["boot_seconds"] = seconds(started, marks[0].when);
  state.counters["boot_instructions/s"] = double(marks[0].ticks) / seconds(started, marks[0].when);
  state.counters["awk_seconds"] = seconds(marks[1].when, marks[2].when);
  state.counters["sha256_seconds"] = seconds(marks[2].when, marks[3].when);
  state.counters["work_instructions/s"] =
      double(marks[4].ticks - marks[1].ticks) / seconds(marks[1].when, marks[4].when);
}

}  // namespace

BENCHMARK(BM_linux_loader_boot_to_init)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_linux_disk_boot_and_work)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
