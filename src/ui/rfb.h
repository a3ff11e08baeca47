// The RFB server front-end: the whole picture (header bar, guest screen,
// status line) in an 8-bit r3g3b2 frame of its own, served to one viewer at
// a time over TCP with version 3.3 of the remote-framebuffer protocol and no
// authentication. A server thread accepts the viewer and reads its
// messages; keys and pointer events reach the simulation thread through a
// queue, and the simulation thread sends the changed part of the frame.
//
// Without authentication the server listens on the loopback address; the
// display-library option "listen=ADDRESS" opens it to another address.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "host/socket.h"
#include "host/thread.h"
#include "ui/gui.h"

// The bytes a client sends, as the server reads them.
class rfb_byte_source {
 public:
  virtual ~rfb_byte_source() = default;
  // 1 when all n bytes arrived, 0 when the stream ended, negative on an error.
  virtual int read_exact(uint8_t* buffer, size_t n) = 0;
};

// The key code that an X keysym stands for, or -1.
int keysym_to_key(uint32_t keysym);
// The value of an X keysym name ("XK_..."), or -1: the keymap converter.
int32_t rfb_keysym_by_name(const char* name);

class qz_rfb_gui_c : public qz_gui_c {
 public:
  static constexpr uint16_t FIRST_PORT = 5900;
  static constexpr uint16_t LAST_PORT = 5949;
  static constexpr unsigned STATUS_LINE_HEIGHT = 18;
  static constexpr unsigned QUEUE_SIZE = 512;

  qz_rfb_gui_c();
  ~qz_rfb_gui_c() override;

  void open_frontend(int argc, char** argv, unsigned tile_width, unsigned tile_height,
                     unsigned header_bar_height) override;
  void draw_text_screen(const uint8_t* old_text, const uint8_t* new_text, unsigned cursor_x,
                        unsigned cursor_y, text_mode_info_t info) override;
  void draw_tile(const uint8_t* tile, unsigned x, unsigned y) override;
  tile_format_t* describe_tile_format(tile_format_t* info) override;
  uint8_t* locate_tile(unsigned x, unsigned y, unsigned* width, unsigned* height) override;
  void commit_region(unsigned x, unsigned y, unsigned width, unsigned height) override;
  void poll_events() override;
  void flush_display() override {}
  void blank_display() override;
  int set_palette_entry(unsigned index, uint8_t red, uint8_t green, uint8_t blue) override;
  void dimension_update(unsigned width, unsigned height, unsigned font_height,
                        unsigned font_width, unsigned bpp) override;
  unsigned make_header_bitmap(const uint8_t* bits, unsigned width, unsigned height) override;
  unsigned add_header_button(unsigned picture, unsigned alignment,
                             header_handler_t handler) override;
  void swap_button_bitmap(unsigned button, unsigned picture) override;
  void draw_header_bar() override;
  int read_clipboard_text(std::unique_ptr<uint8_t[]>*, uint32_t*) override { return 0; }
  int write_clipboard_text(const char*, uint32_t) override { return 0; }
  void mouse_capture_changed(bool) override {}
  void set_status_item(int index, int active, int write) override;
  void exit() override;
  void show_speed(uint32_t ips) override;
  void query_host_screen(uint16_t* width, uint16_t* height, uint16_t* bpp) override;

  // Reads one connection's messages until it ends, fails or sends
  // something unknown (server thread).
  void serve_messages(rfb_byte_source& in);

  // The port the server listens on, 0 when it does not.
  uint16_t get_port() const { return port; }
  const uint8_t* frame_pixels() const { return frame.data(); }
  unsigned frame_width() const { return frame_w; }
  unsigned frame_height() const { return frame_h; }

 private:
  struct input_event {
    uint8_t kind;  // INPUT_KEY or INPUT_POINTER
    uint32_t a, b, c;  // keysym, down, - / buttons, x, y
  };
  enum { INPUT_POINTER = 0, INPUT_KEY = 1 };
  struct header_bitmap {
    std::vector<uint8_t> bits;
    unsigned width, height;
  };
  struct header_button {
    unsigned picture, x_offset, alignment;
    header_handler_t handler;
  };
  struct rect {
    unsigned x0, y0, x1, y1;  // empty when x1 <= x0
  };

  // Server thread.
  void server_thread();
  void serve_client(host::socket_t s);
  void client_key(uint32_t keysym, bool down);
  void client_pointer(uint8_t mask, uint16_t x, uint16_t y);
  void queue_event(const input_event& e);

  // Simulation thread.
  void key_event(uint32_t keysym, bool down);
  void pointer_event(uint32_t buttons, unsigned x, unsigned y);
  void report_speed();
  void send_update(unsigned x, unsigned y, unsigned w, unsigned h, int32_t encoding);
  void mark_dirty(unsigned x, unsigned y, unsigned w, unsigned h);
  void fill(unsigned x, unsigned y, unsigned w, unsigned h, uint8_t colour);
  void put_pixels(const uint8_t* colours, unsigned x, unsigned y, unsigned w, unsigned h);
  void draw_mono_bitmap(uint8_t attribute, const uint8_t* bits, unsigned x, unsigned y,
                        unsigned w, unsigned h, bool send);
  void draw_char(uint8_t attribute, unsigned width, unsigned x, unsigned y, unsigned height,
                 unsigned first_row, const uint8_t* glyph, bool line_graphics);
  void draw_status_item(unsigned slot, const char* text, bool active, bool write);
  unsigned button_x(const header_button& b) const;
  uint8_t text_colour(unsigned nibble) const;
  void resize_frame(unsigned width, unsigned height);

  // The frame and the geometry (simulation thread).
  std::vector<uint8_t> frame;
  unsigned frame_w, frame_h;
  unsigned bar_height, tile_w, tile_h;
  unsigned mode_w, mode_h;  // the guest's mode
  unsigned draw_w, draw_h;  // the part of it the frame shows
  unsigned text_rows, text_columns, font_height, font_width;
  uint8_t colour_map[256];
  rect dirty;
  std::vector<uint8_t> send_buffer;
  std::vector<header_bitmap> bar_pictures;
  std::vector<header_button> bar_buttons;
  bool status_active[MAX_STATUS_ITEMS + 1];
  unsigned cursor_prev_x, cursor_prev_y;
  bool pointer_seen;
  uint32_t last_buttons;
  unsigned last_x, last_y;
  uint32_t speed_ms;
  uint64_t speed_ticks;

  // Shared with the server thread.
  host::mutex queue_lock;  // queue, capture_toggles
  std::vector<input_event> queue;
  unsigned capture_toggles;
  host::mutex send_lock;  // connection, and every send on it
  host::socket_t connection;
  std::atomic<bool> running, client_seen, desktop_resize_ok, full_update;
  std::atomic<unsigned> shared_frame_w, shared_frame_h;
  std::vector<int32_t> encodings;  // server thread only

  // Server start-up.
  host::thread server;
  std::string listen_address;
  std::atomic<bool> server_ready;
  std::string server_failure;  // a message for the simulation thread's log
  std::atomic<uint16_t> port;
};
