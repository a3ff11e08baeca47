// The no-display front-end: the machine runs with no screen and no host
// input. Tiles land in the shared frame buffer through the base operations;
// the text-snapshot check works, as it reads text through the adapter.
#pragma once

#include "ui/gui.h"

class qz_nogui_gui_c : public qz_gui_c {
 public:
  qz_nogui_gui_c() = default;

  void open_frontend(int argc, char** argv, unsigned tile_width, unsigned tile_height,
                     unsigned header_bar_height) override;
  void draw_text_screen(const uint8_t*, const uint8_t*, unsigned, unsigned,
                        text_mode_info_t) override {}
  void draw_tile(const uint8_t*, unsigned, unsigned) override {}
  void poll_events() override {}
  void flush_display() override {}
  void blank_display() override {}
  int set_palette_entry(unsigned, uint8_t, uint8_t, uint8_t) override { return 0; }
  // The geometry stays 640 x 480 x 8.
  void dimension_update(unsigned, unsigned, unsigned, unsigned, unsigned) override {}
  unsigned make_header_bitmap(const uint8_t*, unsigned, unsigned) override { return 0; }
  unsigned add_header_button(unsigned, unsigned, header_handler_t) override { return 0; }
  void swap_button_bitmap(unsigned, unsigned) override {}
  void draw_header_bar() override {}
  int read_clipboard_text(std::unique_ptr<uint8_t[]>*, uint32_t*) override { return 0; }
  int write_clipboard_text(const char*, uint32_t) override { return 0; }
  void mouse_capture_changed(bool) override {}
  void set_status_item(int, int, int) override {}
  void exit() override {}
};
