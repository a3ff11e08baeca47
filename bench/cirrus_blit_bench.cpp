// The Cirrus blit engine as guest drivers use it: a 1024 x 768 screen-to-
// screen copy (a scroll by one line) at 8 and 32 bits, and text drawn as
// CPU-fed colour-expanded 8 x 16 glyphs, each programmed through the
// graphics-controller ports and fed through the memory window. Counter:
// pixels per second.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>

#include "devices/display/cirrus.h"
#include "framework/devices.h"
#include "framework/logging.h"
#include "framework/options.h"
#include "framework/pc_system.h"
#include "framework/siminterface.h"
#include "ui/nogui.h"

namespace {

// The adapter clears the equipment byte's display bits at set-up.
class quiet_cmos : public qz_cmos_stub_c {
 public:
  uint8_t get_reg(unsigned) override { return 0; }
  void set_reg(unsigned, uint8_t) override {}
};

qz_svga_cirrus_c* adapter() {
  static qz_svga_cirrus_c* svga = [] {
    qz_create_sim();
    qz_define_options();
    if (!general_log) general_log = new logfunctions();
    log_output->log_file = std::fopen("/dev/null", "w");
    pc_system.start(100000000);
    sim_interface->lookup_param_string("display.vga_extension")->set("cirrus");
    new qz_nogui_gui_c();
    device_hub.dev_cmos = new quiet_cmos();
    qz_svga_cirrus_c* s = new qz_svga_cirrus_c();
    device_hub.dev_vga = s;
    s->init();
    return s;
  }();
  return svga;
}

void gr(uint8_t index, uint8_t value) { device_hub.outp(0x3CE, uint32_t(value) << 8 | index, 2); }

void gr16(uint8_t index, uint32_t value) {
  gr(index, uint8_t(value));
  gr(uint8_t(index + 1), uint8_t(value >> 8));
}

void gr24(uint8_t index, uint32_t value) {
  gr16(index, value);
  gr(uint8_t(index + 2), uint8_t(value >> 16));
}

// Unlocked, in 8-bit extended mode, bank 0 at offset 0.
void unlock_8bit_window() {
  device_hub.outp(0x3C4, 0x1206, 2);
  device_hub.outp(0x3C4, 0x0107, 2);
  gr(0x0B, 0x00);
  gr(0x09, 0x00);
}

void BM_ScreenToScreenBlit(benchmark::State& state) {
  qz_svga_cirrus_c* svga = adapter();
  unlock_8bit_window();
  const unsigned bytes_per_pixel = unsigned(state.range(0)) / 8;
  const unsigned width = 1024 * bytes_per_pixel, lines = 767;
  gr16(0x20, width - 1);
  gr16(0x22, lines - 1);
  gr16(0x24, width);
  gr16(0x26, width);
  gr(0x30, uint8_t((bytes_per_pixel - 1) << 4));
  gr(0x32, 0x0D);
  for (auto _ : state) {
    gr24(0x28, 0);
    gr24(0x2C, width);
    gr(0x31, 0x02);
  }
  benchmark::DoNotOptimize(svga->memory[0]);
  state.counters["pixels/s"] = benchmark::Counter(double(state.iterations()) * 1024 * lines,
                                                 benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ScreenToScreenBlit)->Arg(8)->Arg(32);

// One 128-column line of 8 x 16 glyphs at 8 bits, each its own blit.
void BM_ColourExpandedTextBlit(benchmark::State& state) {
  qz_svga_cirrus_c* svga = adapter();
  unlock_8bit_window();
  gr16(0x20, 8 - 1);
  gr16(0x22, 16 - 1);
  gr16(0x24, 1024);
  gr(0x30, 0x84);  // colour expansion, source from the CPU
  gr(0x32, 0x0D);
  gr(0x01, 0x0F);
  gr(0x00, 0x01);
  static const uint8_t glyph[16] = {0x00, 0x00, 0x10, 0x38, 0x6C, 0xC6, 0xC6, 0xFE,
                                    0xC6, 0xC6, 0xC6, 0xC6, 0x00, 0x00, 0x00, 0x00};
  for (auto _ : state) {
    for (uint32_t column = 0; column < 128; column++) {
      gr24(0x28, column * 8);
      gr(0x31, 0x02);
      for (uint8_t bits : glyph) svga->mem_write(0xA0000, bits);
    }
  }
  state.counters["pixels/s"] = benchmark::Counter(double(state.iterations()) * 128 * 8 * 16,
                                                 benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ColourExpandedTextBlit);

}  // namespace
