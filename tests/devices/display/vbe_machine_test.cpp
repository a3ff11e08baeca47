// The whole machine in this process: Debian's SeaBIOS runs SeaVGABIOS from
// the PCI VGA function's ROM and boots the project's VBE floppy, which sets
// 1024 x 768 x 32 through 4F02 and writes one pixel into the linear frame
// buffer; the pixel reaches a recording front-end of that depth, converted
// to its format.
#include <gtest/gtest.h>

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
  int set_palette_entry(unsigned, uint8_t, uint8_t, uint8_t) override { return 0; }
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

  // The 32-bit pixel at (x, y), or 0 when the screen is another one.
  uint32_t pixel(unsigned x, unsigned y) const {
    if (frame_bpp != 32 || x >= guest_width || y >= guest_height) return 0;
    const uint8_t* p = &frame[(size_t(y) * guest_width + x) * 4];
    return p[0] | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16;
  }
  std::vector<uint8_t> frame;
  std::vector<std::vector<unsigned>> sizes;
};

void watch_pixel(void* owner) {
  if (static_cast<frame_gui_c*>(owner)->pixel(200, 100) == 0x123456) {
    pc_system.stop_request = true;
    the_cpu.async_event |= 1;
  }
}

TEST(VbeMachineTest, TrueColourPixelThroughTheVgaBiosReachesTheFrontEnd) {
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
                 "floppya: 1_44=\"" + DISPLAY_ROMS + "/vbe_deep.img\", status=inserted\n"
                 "boot: floppy\n");
  ASSERT_GE(read_config_file(dir.file("vbe.rc").c_str()), 0);
  device_hub.exit_devices();
  // Timers of earlier tests in this process, whose owners are gone.
  for (unsigned i = 1; i < pc_system.get_timer_count(); i++) pc_system.deactivate_timer(int(i));
  unsigned saved_timer_count = pc_system.get_timer_count();
  frame_gui_c* gui = new frame_gui_c();
  log_capture log;
  start_rom_machine(IPS, 32, SEABIOS);
  pc_system.add_timer_ticks(gui, watch_pixel, IPS / 1000, true, true, "pixel_watch");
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
  EXPECT_EQ(gui->pixel(200, 100), 0x123456u) << tail;
  EXPECT_EQ(gui->pixel(201, 100), 0u);
  ASSERT_FALSE(gui->sizes.empty());
  EXPECT_EQ(gui->sizes.back(), (std::vector<unsigned>{1024, 768, 32}));
  EXPECT_TRUE(run_log_is_clean(text)) << tail;

  device_hub.exit_devices();
  virtual_timer.reset_virtual_timers();
  pc_system.set_timer_count(saved_timer_count);
  physical_memory.release_memory();
  pc_system.stop_request = false;
  delete gui;
}

}  // namespace
