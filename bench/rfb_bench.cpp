// The RFB front-end sending whole frames to a connected viewer: every tile
// of a 1024 x 768 x 8 guest screen (the largest it takes) drawn and sent,
// with a viewer on loopback that reads and drops what it gets. Counters:
// frames per second and bytes per second.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "framework/devices.h"
#include "framework/logging.h"
#include "framework/options.h"
#include "framework/pc_system.h"
#include "framework/siminterface.h"
#include "host/host.h"
#include "host/socket.h"
#include "host/thread.h"
#include "ui/rfb.h"

namespace {

// No CD-ROM drive: the header bar asks for one.
class no_drives : public qz_hard_drive_stub_c {
 public:
  uint32_t get_first_cd_handle() override { return 0; }
};

// A viewer: the handshake, Raw and DesktopSize, then it reads everything.
class draining_viewer {
 public:
  bool connect(uint16_t port) {
    for (int i = 0; i < 200 && s == host::NO_SOCKET; i++) {
      s = host::tcp_connect("127.0.0.1", port);
      if (s == host::NO_SOCKET) host::sleep_ms(10);
    }
    if (s == host::NO_SOCKET) return false;
    uint8_t buf[64];
    if (!receive(buf, 12)) return false;
    host::send_all(s, "RFB 003.003\n", 12);
    if (!receive(buf, 4)) return false;
    const uint8_t shared = 1;
    host::send_all(s, &shared, 1);
    if (!receive(buf, 24)) return false;
    uint32_t name_length = uint32_t(buf[20]) << 24 | buf[21] << 16 | buf[22] << 8 | buf[23];
    if (name_length > sizeof(buf) || !receive(buf, name_length)) return false;
    const uint8_t encodings[] = {2, 0, 0, 2, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x21};
    host::send_all(s, encodings, sizeof(encodings));
    reader = host::thread([this] {
      std::vector<uint8_t> sink(1 << 16);
      while (host::wait_readable(s, 1000) >= 0 && !stop) {
        long n = host::receive_some(s, sink.data(), sink.size());
        if (n <= 0) break;
        received += uint64_t(n);
      }
    });
    return true;
  }
  ~draining_viewer() {
    stop = true;
    host::shutdown_socket(s);
    if (reader.joinable()) reader.join();
    host::close_socket(s);
  }
  std::atomic<uint64_t> received{0};

 private:
  bool receive(uint8_t* buf, size_t n) {
    size_t got = 0;
    while (got < n && host::wait_readable(s, 5000) == 1) {
      long r = host::receive_some(s, buf + got, n - got);
      if (r <= 0) return false;
      got += size_t(r);
    }
    return got == n;
  }
  host::socket_t s = host::NO_SOCKET;
  host::thread reader;
  std::atomic<bool> stop{false};
};

void BM_RfbFullFrame(benchmark::State& state) {
  if (!sim_interface) {
    qz_create_sim();
    qz_define_options();
  }
  pc_system.start(1000000);
  no_drives drives;
  device_hub.dev_hard_drive = &drives;
  qz_rfb_gui_c gui;
  draining_viewer viewer;
  bool connected = false;
  {
    host::thread sim([&] {
      char arg0[] = "tamvu", arg1[] = "timeout=10";
      char* argv[] = {arg0, arg1, nullptr};
      gui.init_display(2, argv, 16, 24);
    });
    while (gui.get_port() == 0) host::sleep_ms(5);
    connected = viewer.connect(gui.get_port());
    sim.join();
  }
  if (!connected) {
    state.SkipWithError("the viewer could not connect");
    return;
  }
  const unsigned width = 1024, height = 768;
  // Let the server read the encodings before the mode changes.
  for (int i = 0; i < 50; i++) {
    gui.poll_events();
    host::sleep_ms(2);
  }
  gui.dimension_update(width, height, 0, 0, 8);
  std::vector<uint8_t> tile(16 * 24);
  unsigned frame = 0;
  for (auto _ : state) {
    for (size_t i = 0; i < tile.size(); i++) tile[i] = uint8_t(i + frame);
    for (unsigned y = 0; y < height; y += 24)
      for (unsigned x = 0; x < width; x += 16) gui.draw_tile(tile.data(), x, y);
    gui.poll_events();
    frame++;
  }
  state.counters["frames/s"] =
      benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["bytes/s"] =
      benchmark::Counter(double(viewer.received.load()), benchmark::Counter::kIsRate);
  gui.exit();
  device_hub.use_stubs();
}
BENCHMARK(BM_RfbFullFrame)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
