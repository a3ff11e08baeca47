// The display front-end interface: the one object that shows the machine's
// screen and gathers host input (a window, an RFB server or nothing). The
// display adapter starts it with init_display and pushes text, tiles,
// palette and mode changes into it; devices light status items through it;
// the device hub's timer makes it drain host input. The base class carries
// the header bar's buttons and their handlers, the text snapshot and its
// automatic check, the mouse-capture toggle combination and the frame
// buffer that the window and no-display front-ends draw tiles into.
#pragma once

#include <cstdint>
#include <memory>

#include "framework/logging.h"

// Tile size the display adapter draws in, and the header bar's height.
constexpr unsigned VGA_TILE_WIDTH = 16;
constexpr unsigned VGA_TILE_HEIGHT = 24;
constexpr unsigned HEADER_BAR_HEIGHT = 32;

constexpr unsigned MAX_HEADER_BITMAPS = 17;
constexpr unsigned MAX_HEADER_BUTTONS = 12;
constexpr int MAX_STATUS_ITEMS = 10;
// The largest guest screen the shared frame buffer holds: 2560 x 1600 at 32
// bits per pixel.
constexpr unsigned FRAME_MAX_WIDTH = 2560;
constexpr unsigned FRAME_MAX_HEIGHT = 1600;
constexpr uint32_t FRAME_BUFFER_SIZE = 0xFA0000;

enum { BUTTON_ALIGN_LEFT = 10, BUTTON_ALIGN_RIGHT = 11 };

// What the configuration interface can ask interactively (dialog_caps).
enum {
  DIALOG_CAP_FLOPPY = 0x01,
  DIALOG_CAP_CDROM = 0x02,
  DIALOG_CAP_SNAPSHOT = 0x04,
  DIALOG_CAP_RUNTIME = 0x08,
  DIALOG_CAP_USER = 0x10,
  DIALOG_CAP_SAVE_STATE = 0x20
};

// Keys and buttons of the mouse-capture toggle combination (toggle_keys).
enum {
  TOGGLE_CTRL = 1,
  TOGGLE_ALT = 2,
  TOGGLE_F10 = 4,
  TOGGLE_F12 = 8,
  TOGGLE_MBUTTON = 16,
  TOGGLE_LBUTTON = 32,
  TOGGLE_RBUTTON = 64
};

// blink_flags of text_mode_info_t.
enum { TEXT_BLINK_MODE = 1, TEXT_BLINK_TOGGLE = 2, TEXT_BLINK_STATE = 4 };

// One status-bar item: its name, at most 7 characters.
struct status_item_t {
  char name[8];
};

// The pixel format of the frame the adapter writes tiles into. A shift is
// the bit position one above the top bit of that colour's field.
struct tile_format_t {
  uint16_t bpp;
  uint16_t pitch;
  uint8_t red_shift;
  uint8_t green_shift;
  uint8_t blue_shift;
  uint8_t is_indexed;
  uint8_t is_little_endian;
  uint32_t red_mask;
  uint32_t green_mask;
  uint32_t blue_mask;
};

// What the adapter tells the text drawing besides the text itself. Text
// cells are byte pairs, character then attribute.
struct text_mode_info_t {
  uint16_t start_address;  // byte offset of the first shown character
  uint8_t cs_start;        // first cursor scan line; bit 5: cursor hidden
  uint8_t cs_end;          // last cursor scan line
  uint16_t line_offset;    // bytes from one text row to the next
  uint16_t line_compare;   // scan line where the split screen begins
  uint8_t h_panning;       // 0-8 pixels
  uint8_t v_panning;       // 0-31 scan lines
  bool line_graphics;      // characters 0xC0-0xDF repeat column 8 in column 9
  bool split_hpanning;     // the split-screen part is panned too
  uint8_t blink_flags;     // TEXT_BLINK_*
};

// The attribute a text cell is drawn with. In blink mode bit 7 blinks the
// cell (while blinked off its foreground takes the background's colour) and
// no longer brightens the background.
inline uint8_t shown_text_attribute(uint8_t attribute, uint8_t blink_flags) {
  if (!(blink_flags & TEXT_BLINK_MODE)) return attribute;
  if ((attribute & 0x80) && !(blink_flags & TEXT_BLINK_STATE))
    attribute = uint8_t((attribute & 0x70) | ((attribute >> 4) & 0x07));
  return attribute & 0x7F;
}

class qz_gui_c;
// A header button's handler: a member of the base, run on the simulation
// thread.
using header_handler_t = void (qz_gui_c::*)();

class qz_gui_c : public logfunctions {
 public:
  qz_gui_c();
  virtual ~qz_gui_c();
  qz_gui_c(const qz_gui_c&) = delete;
  qz_gui_c& operator=(const qz_gui_c&) = delete;

  // The slots, in their fixed order; the abstract ones every front-end fills.
  virtual void open_frontend(int argc, char** argv, unsigned tile_width, unsigned tile_height,
                             unsigned header_bar_height) = 0;
  // cursor_x and cursor_y are 0xFFFF when there is no cursor.
  virtual void draw_text_screen(const uint8_t* old_text, const uint8_t* new_text,
                                unsigned cursor_x, unsigned cursor_y, text_mode_info_t info) = 0;
  // tile: tile-height rows of tile-width pixels, packed.
  virtual void draw_tile(const uint8_t* tile, unsigned x, unsigned y) = 0;
  // Fills info (a new record when null, which the caller then owns); null
  // only when that allocation fails.
  virtual tile_format_t* describe_tile_format(tile_format_t* info);
  // Where the adapter writes the tile at (x, y), and how much of it fits.
  virtual uint8_t* locate_tile(unsigned x, unsigned y, unsigned* width, unsigned* height);
  // The region written through locate_tile is ready to be shown.
  virtual void commit_region(unsigned x, unsigned y, unsigned width, unsigned height);
  virtual void poll_events() = 0;
  virtual void flush_display() = 0;
  virtual void blank_display() = 0;
  // Non-zero when the screen must be redrawn.
  virtual int set_palette_entry(unsigned index, uint8_t red, uint8_t green, uint8_t blue) = 0;
  // font_height and font_width are 0 in graphics modes.
  virtual void dimension_update(unsigned width, unsigned height, unsigned font_height,
                                unsigned font_width, unsigned bpp) = 0;
  // bits: one bit per pixel, 4 bytes per 32-pixel row, bit 0 leftmost.
  virtual unsigned make_header_bitmap(const uint8_t* bits, unsigned width, unsigned height) = 0;
  virtual unsigned add_header_button(unsigned picture, unsigned alignment,
                                     header_handler_t handler) = 0;
  virtual void swap_button_bitmap(unsigned button, unsigned picture) = 0;
  virtual void draw_header_bar() = 0;
  // 1 when host text was read into *bytes, which the caller then owns.
  virtual int read_clipboard_text(std::unique_ptr<uint8_t[]>* bytes, uint32_t* length) = 0;
  // 1 when the host clipboard took the text (length bytes before its 0).
  virtual int write_clipboard_text(const char* text, uint32_t length) = 0;
  virtual void mouse_capture_changed(bool enabled) = 0;
  // index -1: every item; write: the activity is a write.
  virtual void set_status_item(int index, int active, int write);
  virtual void set_button_tip(unsigned button, const char* tip);
  virtual void exit() = 0;
  // DISP_MODE_CONFIG or DISP_MODE_SIM.
  virtual void set_screen_mode(int mode);
  virtual int spare_query();
  virtual void spare_notify(uint32_t value);
  // Instructions per second of the last second.
  virtual void show_speed(uint32_t ips);
  virtual void begin_tone(float frequency);
  virtual void end_tone();
  // The largest guest screen this front-end takes.
  virtual void query_host_screen(uint16_t* width, uint16_t* height, uint16_t* bpp);

  // Called once by the display adapter's init: argv[0] is "tamvu", the rest
  // the words of display.displaylib_options.
  void init_display(int argc, char** argv, unsigned tile_width, unsigned tile_height);

  // Devices add their items themselves; -1 when the bar is full.
  int add_status_item(const char* name);
  int get_status_count() const { return status_count; }
  void clear_status_items() { status_count = 0; }

  // Shows the drives' media states on their buttons.
  void refresh_drive_buttons();
  void update_mouse_button(bool enabled);
  // 1 when bits complete the capture-toggle combination.
  int check_toggle_combo(uint32_t bits);
  // The text screen as plain text: 0, or -1 in graphics modes.
  int build_text_snapshot(std::unique_ptr<char[]>* text, uint32_t* length);
  // The "snap_chk" timer: compares the screen with "snapchk.txt".
  static void snapshot_check(void* owner);

  // The header buttons' handlers.
  void floppy_a_button();
  void floppy_b_button();
  void cdrom_button();
  void flip_mouse_capture();
  void reset_button();
  void power_button();
  void copy_button();
  void paste_button();
  void snapshot_button();
  void config_button();
  void user_shortcut_button();
  void save_state_button();

  // Media state last shown on the drive buttons.
  bool floppy_a_inserted;
  bool floppy_b_inserted;
  bool cdrom_inserted;
  // Header pictures and buttons.
  unsigned floppy_a_inserted_bitmap, floppy_a_ejected_bitmap, floppy_a_button_id;
  unsigned floppy_b_inserted_bitmap, floppy_b_ejected_bitmap, floppy_b_button_id;
  unsigned cdrom_inserted_bitmap, cdrom_ejected_bitmap, cdrom_button_id;
  unsigned power_bitmap, power_button_id;
  unsigned reset_bitmap, reset_button_id;
  unsigned copy_bitmap, copy_button_id;
  unsigned paste_bitmap, paste_button_id;
  unsigned snapshot_bitmap, snapshot_button_id;
  unsigned config_bitmap, config_button_id;
  unsigned mouse_captured_bitmap, mouse_released_bitmap, mouse_button_id;
  unsigned user_bitmap, user_button_id;
  unsigned save_state_bitmap, save_state_button_id;

  // The current text font: 256 glyphs of 32 scan lines, bit 7 leftmost;
  // the display adapter writes it and marks what changed.
  uint8_t glyph_table[256][32];
  bool glyphs_dirty;
  bool glyph_dirty[256];

  int status_count;
  status_item_t status_items[MAX_STATUS_ITEMS];

  // The front-end keeps its own frame: no shared frame buffer.
  bool own_frame_buffer;
  uint16_t guest_width;
  uint16_t guest_height;
  uint16_t frame_pitch;
  uint8_t frame_bpp;
  std::unique_ptr<uint8_t[]> frame_buffer;
  uint32_t dialog_caps;  // DIALOG_CAP_*

  uint8_t toggle_method;  // 0 ctrl+mbutton, 1 ctrl+f10, 2 ctrl+alt, 3 f12
  uint32_t toggle_keys;   // TOGGLE_* now held
  char toggle_text[18];

 private:
  void floppy_button(unsigned drive);
  bool floppy_media_present(unsigned drive);
  bool cdrom_media_present();
  void save_snapshot_file(const char* name, const char* text, uint32_t length, const char* mode);
};

extern qz_gui_c* current_gui;
