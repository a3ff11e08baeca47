// The VGA adapter where guests spend their display time: dword writes into
// the VBE linear frame buffer (as a guest's string stores arrive), straight
// to its handler and through physical memory, and whole 4 KB pages of it;
// dword writes of a mode 0x13 screen through the window; a full refresh
// of a 1024 x 768 x 32 screen into a 32-bit
// host frame; an 80 x 25 text screen refreshed after one changed character.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "devices/display/vga.h"
#include "framework/devices.h"
#include "framework/memory.h"
#include "framework/options.h"
#include "framework/pc_system.h"
#include "framework/siminterface.h"
#include "ui/gui.h"

namespace {

// A front-end with a frame of the guest's size and depth, as the window
// front-end keeps; its text drawing compares cells as the real ones do.
class bench_gui_c : public qz_gui_c {
 public:
  void open_frontend(int, char**, unsigned, unsigned, unsigned) override {}
  void draw_text_screen(const uint8_t* old_text, const uint8_t* new_text, unsigned, unsigned,
                        text_mode_info_t info) override {
    for (unsigned i = 0; i < 25u * info.line_offset; i += 2)
      if (old_text[i] != new_text[i] || old_text[i + 1] != new_text[i + 1]) cells_drawn++;
  }
  void draw_tile(const uint8_t*, unsigned, unsigned) override { tiles_drawn++; }
  void poll_events() override {}
  void flush_display() override {}
  void blank_display() override {}
  int set_palette_entry(unsigned, uint8_t, uint8_t, uint8_t) override { return 0; }
  void dimension_update(unsigned w, unsigned h, unsigned, unsigned, unsigned bpp) override {
    guest_width = uint16_t(w);
    guest_height = uint16_t(h);
    frame_bpp = uint8_t(bpp);
  }
  unsigned make_header_bitmap(const uint8_t*, unsigned, unsigned) override { return 0; }
  unsigned add_header_button(unsigned, unsigned, header_handler_t) override { return 0; }
  void swap_button_bitmap(unsigned, unsigned) override {}
  void draw_header_bar() override {}
  int read_clipboard_text(std::unique_ptr<uint8_t[]>*, uint32_t*) override { return 0; }
  int write_clipboard_text(const char*, uint32_t) override { return 0; }
  void mouse_capture_changed(bool) override {}
  void set_status_item(int, int, int) override {}
  void exit() override {}
  uint64_t tiles_drawn = 0, cells_drawn = 0;
};

// The adapter clears the equipment byte's display bits at set-up.
class quiet_cmos : public qz_cmos_stub_c {
 public:
  uint8_t get_reg(unsigned) override { return 0; }
  void set_reg(unsigned, uint8_t) override {}
};

// One adapter in the "vbe" personality with its LFB at 0xE0000000.
struct adapter {
  adapter() {
    if (!sim_interface) {
      qz_create_sim();
      qz_define_options();
    }
    pc_system.start(100000000);
    sim_interface->lookup_param_string("display.vga_extension")->set("vbe");
    current_gui = &gui;
    device_hub.dev_cmos = new quiet_cmos();  // exit_devices deletes both
    vga = new qz_vga_c();
    device_hub.dev_vga = vga;
    vga->init();
    vga->reset(0);
    // Past the first 70 us of the frame, where the refresh waits.
    pc_system.tickn(100000);
  }
  ~adapter() {
    // The next adapter registers its own.
    physical_memory.remove_memory_handler(qz_vga_c::vga_mem_read_handler,
                                          qz_vga_c::vga_mem_write_handler, 0xA0000, 0xBFFFF);
    physical_memory.remove_memory_handler(qz_vga_c::vga_mem_read_handler,
                                          qz_vga_c::vga_mem_write_handler, 0xE0000000u,
                                          0xE0FFFFFFu);
    device_hub.exit_devices();
    current_gui = nullptr;
  }
  void vbe(uint16_t index, uint16_t value) {
    device_hub.outp(0x1CE, index, 2);
    device_hub.outp(0x1CF, value, 2);
  }
  void vbe_mode(uint16_t w, uint16_t h, uint16_t bpp) {
    vbe(4, 0);
    vbe(1, w);
    vbe(2, h);
    vbe(3, bpp);
    vbe(4, 0x41);
  }
  bench_gui_c gui;
  qz_vga_c* vga = nullptr;
};

void BM_LfbWrite(benchmark::State& state) {
  adapter a;
  a.vbe_mode(1024, 768, 32);
  const unsigned chunk = unsigned(state.range(0));
  const uint32_t size = 1024 * 768 * 4;
  std::vector<uint8_t> data(chunk, 0x5A);
  uint32_t offset = 0;
  for (auto _ : state) {
    for (int i = 0; i < 1024; i++) {
      qz_vga_c::vga_mem_write_handler(0xE0000000u + offset, chunk, data.data(), a.vga);
      offset = (offset + chunk) % size;
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * 1024 * chunk);
}
BENCHMARK(BM_LfbWrite)->Arg(4)->Arg(4096);

// The same dword stores through physical memory's handler lookup, the way
// a guest's stores reach the adapter.
void BM_LfbWriteThroughMemory(benchmark::State& state) {
  adapter a;
  a.vbe_mode(1024, 768, 32);
  const uint32_t size = 1024 * 768 * 4, value = 0x5A5A5A5A;
  uint32_t offset = 0;
  for (auto _ : state) {
    for (int i = 0; i < 1024; i++) {
      physical_memory.dma_write_block(0xE0000000u + offset, 4, &value);
      offset = (offset + 4) % size;
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * 1024 * 4);
}
BENCHMARK(BM_LfbWriteThroughMemory);

// Mode 0x13: 320 x 200 x 256, chain-4, through the 0xA0000 window.
void BM_Mode13Write(benchmark::State& state) {
  adapter a;
  auto out = [](uint16_t port, uint32_t v) { device_hub.outp(port, v, 2); };
  device_hub.outp(0x3C2, 0x63, 1);
  for (uint16_t v : {0x0101, 0x0F02, 0x0E04}) out(0x3C4, v);
  for (uint16_t v : {0x4005, 0x0506, 0xFF08}) out(0x3CE, v);
  for (uint16_t v : {0x0011, 0x4F01, 0x4109, 0x8F12, 0x1F07, 0x2813, 0x4014, 0xA317})
    out(0x3D4, v);
  const uint32_t value = 0x01020304;
  uint32_t offset = 0;
  for (auto _ : state) {
    for (int i = 0; i < 1024; i++) {
      uint32_t v = value;
      qz_vga_c::vga_mem_write_handler(0xA0000 + offset, 4, &v, a.vga);
      offset = (offset + 4) % 64000;
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * 1024 * 4);
}
BENCHMARK(BM_Mode13Write);

void BM_VbeFullRefresh(benchmark::State& state) {
  adapter a;
  a.vbe_mode(1024, 768, 32);
  for (uint32_t i = 0; i < 1024 * 768 * 4; i++) a.vga->memory[i] = uint8_t(i * 7);
  for (auto _ : state) {
    a.vga->redraw_area(0, 0, 1024, 768);
    a.vga->update();
  }
  state.counters["frames/s"] =
      benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(int64_t(state.iterations()) * 1024 * 768 * 4);
}
BENCHMARK(BM_VbeFullRefresh)->Unit(benchmark::kMillisecond);

void BM_TextOneCharRefresh(benchmark::State& state) {
  adapter a;
  // 80 x 25, 9-dot 16-line characters, odd/even text at 0xB8000.
  auto out = [](uint16_t port, uint32_t v) { device_hub.outp(port, v, 2); };
  device_hub.outp(0x3C2, 0x67, 1);
  out(0x3C4, 0x0001);
  out(0x3C4, 0x0204);
  out(0x3C4, 0x0302);
  out(0x3CE, 0x1005);
  out(0x3CE, 0x0E06);
  out(0x3CE, 0xFF08);
  for (uint16_t v : {0x0011, 0x4F01, 0x1F07, 0x4F09, 0x8F12, 0x2813, 0xA317}) out(0x3D4, v);
  for (uint32_t i = 0; i < 4000; i += 2) {
    a.vga->mem_write(0xB8000 + i, 'a');
    a.vga->mem_write(0xB8001 + i, 0x07);
  }
  a.vga->update();
  a.gui.cells_drawn = 0;
  uint8_t c = 0;
  for (auto _ : state) {
    a.vga->mem_write(0xB8000 + 2 * (12 * 80 + 40), c++);
    a.vga->update();
  }
  state.counters["cells/refresh"] = double(a.gui.cells_drawn) / double(state.iterations());
}
BENCHMARK(BM_TextOneCharRefresh);

}  // namespace
