// The window front-end of the Windows program: a frame window with the
// header bar as its tool bar, a display child and a status bar, all owned
// by one window thread. The simulation thread draws text and tiles into an
// off-screen bitmap and drains the host input that the window thread
// queues (win32_input_c) in poll_events.
#pragma once

#include <atomic>
#include <cstdint>

#include "ui/gui.h"
#include "ui/win32_input.h"

class qz_win32_gui_c : public qz_gui_c {
 public:
  qz_win32_gui_c();
  ~qz_win32_gui_c() override;

  void open_frontend(int argc, char** argv, unsigned tile_width, unsigned tile_height,
                     unsigned header_bar_height) override;
  void draw_text_screen(const uint8_t* old_text, const uint8_t* new_text, unsigned cursor_x,
                        unsigned cursor_y, text_mode_info_t info) override;
  void draw_tile(const uint8_t* tile, unsigned x, unsigned y) override;
  void poll_events() override;
  void flush_display() override;
  void blank_display() override;
  int set_palette_entry(unsigned index, uint8_t red, uint8_t green, uint8_t blue) override;
  void dimension_update(unsigned width, unsigned height, unsigned font_height,
                        unsigned font_width, unsigned bpp) override;
  unsigned make_header_bitmap(const uint8_t* bits, unsigned width, unsigned height) override;
  unsigned add_header_button(unsigned picture, unsigned alignment,
                             header_handler_t handler) override;
  void swap_button_bitmap(unsigned button, unsigned picture) override;
  void draw_header_bar() override;
  int read_clipboard_text(std::unique_ptr<uint8_t[]>* bytes, uint32_t* length) override;
  int write_clipboard_text(const char* text, uint32_t length) override;
  void mouse_capture_changed(bool enabled) override;
  void set_status_item(int index, int active, int write) override;
  void set_button_tip(unsigned button, const char* tip) override;
  void exit() override;
  void show_speed(uint32_t ips) override;
  void query_host_screen(uint16_t* width, uint16_t* height, uint16_t* bpp) override;

  // The off-screen pixel at (x, y) as 0xRRGGBB, for checks of what was drawn.
  uint32_t read_pixel(unsigned x, unsigned y);
  // Whether the window thread has ended (the user closed the window).
  bool window_closed() const { return gui_thread_finished; }
  win32_input_c input;
  std::atomic<bool> gui_thread_finished{false};
};

// The frame window when one is open, else the foreground window (as a
// void* so that callers need no Windows headers).
void* find_frame_window();
