// The whole machine in this process: Debian's SeaBIOS runs SeaVGABIOS from
// the PCI VGA function's ROM and boots the project's VBE floppy, which sets
// 1024 x 768 x 32 through 4F02 and writes one pixel into the linear frame
// buffer, then sets modes 0x13 and 0x12 through INT 10h AH=00h and writes
// pixels at A000 (chained; write mode 2 and the map mask). Each mode's
// pixels must reach a recording front-end at their places and in their
// colours (8-bit tiles through the palette the adapter sent) before the
// floppy goes on to the next mode.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "cpu/cpu.h"
#include "framework/config.h"
#include "framework/devices.h"
#include "framework/memory.h"
#include "framework/pc_system.h"
#include "framework/siminterface.h"
#include "framework/virt_timer.h"
#include "support/test_env.h"
#include "ui/gui.h"

namespace {

const char SEABIOS[] = "/usr/share/seabios/bios.bin";
constexpr uint32_t IPS = 4000000;
constexpr uint64_t MAX_SECONDS = 60;

// Keeps the whole guest screen as the tiles arrive, at the guest's depth.
class frame_gui_c : public qz_gui_c {
 public:
  void open_frontend(int, char**, unsigned, unsigned, unsigned) override {}
  void draw_text_screen(const uint8_t*, const uint8_t*, unsigned, unsigned,
                        text_mode_info_t) override {}
  void draw_tile(const uint8_t* tile, unsigned x, unsigned y) override {
    unsigned bytes = (frame_bpp + 1u) / 8;
    for (unsigned row = 0; row < VGA_TILE_HEIGHT && y + row < guest_height; row++)
      for (unsigned col = 0; col < VGA_TILE_WIDTH && x + col < guest_width; col++)
        for (unsigned b = 0; b < bytes; b++)
          frame[(size_t(y + row) * guest_width + x + col) * bytes + b] =
              tile[(row * VGA_TILE_WIDTH + col) * bytes + b];
  }
  void poll_events() override {}
  void flush_display() override {}
  void blank_display() override {}
  int set_palette_entry(unsigned index, uint8_t r, uint8_t g, uint8_t b) override {
    if (index < 256) palette[index] = uint32_t(r) << 16 | uint32_t(g) << 8 | b;
    return 1;
  }
  void dimension_update(unsigned w, unsigned h, unsigned, unsigned, unsigned bpp) override {
    guest_width = uint16_t(w);
    guest_height = uint16_t(h);
    frame_bpp = uint8_t(bpp);
    frame.assign(size_t(w) * h * ((bpp + 1u) / 8), 0);
    sizes.push_back({w, h, bpp});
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

  // The pixel at (x, y) as 0xRRGGBB: 32-bit tiles as they are, 8-bit ones
  // through the palette; 0xFF000000 outside the screen.
  uint32_t pixel(unsigned x, unsigned y) const {
    if (x >= guest_width || y >= guest_height) return 0xFF000000;
    size_t at = size_t(y) * guest_width + x;
    if (frame_bpp == 8) return palette[frame[at]];
    if (frame_bpp != 32) return 0xFF000000;
    const uint8_t* p = &frame[at * 4];
    return p[0] | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16;
  }
  std::vector<uint8_t> frame;
  std::array<uint32_t, 256> palette{};
  std::vector<std::vector<unsigned>> sizes;
};

struct shown_pixel_t {
  unsigned x, y;
  uint32_t rgb;
};

// What the front-end must show at each step the floppy reports: the screen
// size and depth, and pixels at front-end coordinates (mode 0x13's pixels
// are two by two). The colours are the BIOS's 6-bit DAC values times four.
struct step_t {
  const char* name;
  std::vector<unsigned> size;
  std::vector<shown_pixel_t> pixels;
};

std::vector<shown_pixel_t> doubled(std::vector<shown_pixel_t> pixels) {
  std::vector<shown_pixel_t> shown;
  for (const shown_pixel_t& p : pixels)
    for (unsigned dy = 0; dy < 2; dy++)
      for (unsigned dx = 0; dx < 2; dx++) shown.push_back({p.x * 2 + dx, p.y * 2 + dy, p.rgb});
  return shown;
}

const uint32_t BLACK = 0x000000, BLUE = 0x0000A8, GREEN = 0x00A800, RED = 0xA80000,
               LIGHT_BLUE = 0x5454FC, LIGHT_RED = 0xFC5454, YELLOW = 0xFCFC54, WHITE = 0xFCFCFC;

const std::vector<step_t> STEPS = {
    {"1024 x 768 x 32 through the LFB", {1024, 768, 32}, {{200, 100, 0x123456}, {201, 100, 0}}},
    {"mode 0x13",
     {640, 400, 8},
     doubled({{0, 0, WHITE},
              {1, 0, BLACK},
              {7, 3, YELLOW},
              {160, 100, BLUE},
              {161, 100, GREEN},
              {162, 100, BLACK},
              {33, 150, LIGHT_RED},
              {319, 199, RED},
              {318, 199, BLACK}})},
    {"mode 0x12",
     {640, 480, 8},
     {{100, 50, LIGHT_RED},
      {101, 50, BLACK},
      {102, 50, BLACK},
      {103, 50, YELLOW},
      {99, 50, BLACK},
      {0, 0, WHITE},
      {1, 0, BLACK},
      {639, 479, GREEN},
      {638, 479, BLACK},
      {319, 240, BLACK},
      {320, 240, LIGHT_BLUE},
      {327, 240, LIGHT_BLUE},
      {328, 240, BLACK},
      {320, 239, BLACK}}},
};

std::string hex(uint32_t rgb) {
  char text[16];
  std::snprintf(text, sizeof(text), "%06x", rgb);
  return text;
}

const uint32_t STEP_ADDRESS = 0x4F0, SEEN_ADDRESS = 0x4F1;

bool shows(const frame_gui_c& gui, const step_t& step) {
  if (gui.sizes.empty() || gui.sizes.back() != step.size) return false;
  for (const shown_pixel_t& p : step.pixels)
    if (gui.pixel(p.x, p.y) != p.rgb) return false;
  return true;
}

// The floppy's step that the front-end shows is passed back to it; the run
// stops after the last one.
struct watcher_t {
  frame_gui_c* gui;
  unsigned seen = 0;
};

void watch_steps(void* owner) {
  watcher_t* w = static_cast<watcher_t*>(owner);
  uint8_t step = 0;
  physical_memory.dma_read_block(STEP_ADDRESS, 1, &step);
  if (step != w->seen + 1 || step > STEPS.size() || !shows(*w->gui, STEPS[step - 1])) return;
  w->seen = step;
  physical_memory.dma_write_block(SEEN_ADDRESS, 1, &step);
  if (w->seen == STEPS.size()) {
    pc_system.stop_request = true;
    the_cpu.async_event |= 1;
  }
}

TEST(VbeMachineTest, PixelsOfModesSetThroughTheVgaBiosReachTheFrontEnd) {
#ifdef _WIN32
  GTEST_SKIP() << "the boot floppy is assembled on native builds";
#endif
  ASSERT_TRUE(std::filesystem::exists(SEABIOS)) << "needs Debian's seabios package (scripts/setup)";
  temp_dir dir;
  reset_option_tree_for_test();
  sim_interface->init_state_root();
  write_file(dir.file("vbe.rc"),
             std::string("romimage: file=\"") + SEABIOS + "\"\n" +
                 "vgaromimage: file=\"/usr/share/seabios/vgabios-stdvga.bin\"\n"
                 "megs: 32\n"
                 "cpu: ips=" + std::to_string(IPS) + "\n"
                 "clock: sync=none, time0=946684800\n"
                 "vga: extension=vbe\n"
                 "i440fxsupport: enabled=1, slot1=pcivga\n"
                 "floppya: 1_44=\"" + DISPLAY_ROMS + "/vbe_modes.img\", status=inserted\n"
                 "boot: floppy\n");
  ASSERT_GE(read_config_file(dir.file("vbe.rc").c_str()), 0);
  device_hub.exit_devices();
  // Timers of earlier tests in this process, whose owners are gone.
  for (unsigned i = 1; i < pc_system.get_timer_count(); i++) pc_system.deactivate_timer(int(i));
  unsigned saved_timer_count = pc_system.get_timer_count();
  frame_gui_c* gui = new frame_gui_c();
  log_capture log;
  start_rom_machine(IPS, 32, SEABIOS);
  watcher_t watcher{gui};
  pc_system.add_timer_ticks(&watcher, watch_steps, IPS / 1000, true, true, "pixel_watch");
  pc_system.add_timer_ticks(&pc_system, qz_pc_system_c::benchmark_expired, MAX_SECONDS * IPS,
                            false, true, "time_limit");
  qz_quit_point_t point;
  sim_interface->set_quit_point(&point);
  int exit_code = -1;
  try {
    do {
      the_cpu.run_cpu();
    } while (!pc_system.stop_request);
  } catch (const qz_quit_request& q) {
    exit_code = q.exit_code;
  }
  sim_interface->set_quit_point(nullptr);
  std::string text = log.text();
  std::string tail = text.substr(text.size() > 3000 ? text.size() - 3000 : 0);
  EXPECT_EQ(exit_code, -1) << tail;
  EXPECT_EQ(watcher.seen, STEPS.size()) << tail;
  if (watcher.seen < STEPS.size()) {
    // What the step the run stopped at lacks.
    const step_t& step = STEPS[watcher.seen];
    ASSERT_FALSE(gui->sizes.empty()) << step.name;
    EXPECT_EQ(gui->sizes.back(), step.size) << step.name;
    for (const shown_pixel_t& p : step.pixels)
      EXPECT_EQ(hex(gui->pixel(p.x, p.y)), hex(p.rgb))
          << step.name << " at (" << p.x << ", " << p.y << ")";
  }
  EXPECT_TRUE(run_log_is_clean(text)) << tail;

  device_hub.exit_devices();
  virtual_timer.reset_virtual_timers();
  pc_system.set_timer_count(saved_timer_count);
  physical_memory.release_memory();
  pc_system.stop_request = false;
  delete gui;
}

}  // namespace
