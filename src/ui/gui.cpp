/*
 * Runs the display work that is common to the front-ends: the guest frame buffer, the header bar
 * and its buttons, the mouse-capture key combination and text-mode snapshots. init_display has to
 * come before the rest, since it opens the front-end, makes the bitmaps and creates the buttons
 * whose ids later refreshes use. Button handlers act on device_hub, pc_system or the parameters of
 * sim_interface, and the drive buttons finish by rereading the media state to choose their
 * pictures. The bits of dialog_caps decide which handlers may open a dialog. Pixels go from the
 * frame buffer to draw_tile one tile at a time.
 */
#include "ui/gui.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "framework/devices.h"
#include "framework/param.h"
#include "framework/pc_system.h"
#include "framework/siminterface.h"
#include "framework/startup.h"
#include "ui/header_pictures.h"
#include "ui/keymap.h"
#include "ui/keys.h"

qz_gui_c* current_gui = nullptr;

namespace {

// A parameter that cannot be found counts as off, so callers need no null check.
bool option_flag(const char* path) {
  qz_param_bool_c* p = sim_interface->lookup_param_bool(path);
  return p && p->get() != 0;
}

// A missing parameter reads as 0, which selects toggle method 0 in init_display and makes
// floppy_button do nothing.
int64_t option_number(const char* path) {
  qz_param_num_c* p = sim_interface->lookup_param_num(path);
  return p ? p->get() : 0;
}

// A drive device that is still its stub has no media and is not asked.
bool have_floppy() { return device_hub.dev_floppy != &device_hub.floppy_stub; }
bool have_hard_drive() { return device_hub.dev_hard_drive != &device_hub.hard_drive_stub; }

// Indexed by toggle_method, so the order has to match the cases of check_toggle_combo.
const char* const TOGGLE_TEXTS[] = {"CTRL + 3rd button", "CTRL + F10", "CTRL + ALT", "F12"};

// The key names a user shortcut is written in, searched in this order.
const struct {
  const char* name;
  int key;
} SHORTCUT_KEY_NAMES[] = {
    {"f1", QZ_KEY_F1},         {"f2", QZ_KEY_F2},         {"f3", QZ_KEY_F3},
    {"f4", QZ_KEY_F4},         {"f5", QZ_KEY_F5},         {"f6", QZ_KEY_F6},
    {"f7", QZ_KEY_F7},         {"f8", QZ_KEY_F8},         {"f9", QZ_KEY_F9},
    {"f10", QZ_KEY_F10},       {"f11", QZ_KEY_F11},       {"f12", QZ_KEY_F12},
    {"alt", QZ_KEY_ALT_L},     {"bksl", QZ_KEY_BACKSLASH}, {"bksp", QZ_KEY_BACKSPACE},
    {"ctrl", QZ_KEY_CTRL_L},   {"del", QZ_KEY_DELETE},    {"down", QZ_KEY_DOWN},
    {"end", QZ_KEY_END},       {"enter", QZ_KEY_ENTER},   {"esc", QZ_KEY_ESC},
    {"home", QZ_KEY_HOME},     {"ins", QZ_KEY_INSERT},    {"left", QZ_KEY_LEFT},
    {"menu", QZ_KEY_MENU},     {"minus", QZ_KEY_MINUS},   {"pgdwn", QZ_KEY_PAGE_DOWN},
    {"pgup", QZ_KEY_PAGE_UP},  {"plus", QZ_KEY_KP_ADD},   {"right", QZ_KEY_RIGHT},
    {"shift", QZ_KEY_SHIFT_L}, {"space", QZ_KEY_SPACE},   {"tab", QZ_KEY_TAB},
    {"up", QZ_KEY_UP},         {"win", QZ_KEY_WIN_L},     {"print", QZ_KEY_PRINT},
    {"power", QZ_KEY_POWER_POWER},
};

// The match is exact and case-sensitive: "f1" is found, "F1" is not. Codes in the table must not
// be negative, because user_shortcut_button takes a result below 0 as an unknown name.
int shortcut_key_code(const char* name) {
  for (const auto& k : SHORTCUT_KEY_NAMES)
    if (std::strcmp(k.name, name) == 0) return k.key;
  return -1;
}

constexpr unsigned MAX_SHORTCUT_KEYS = 4;
constexpr size_t MAX_SHORTCUT_TEXT = 20;

}  // namespace

qz_gui_c::qz_gui_c()
    : floppy_a_inserted(false), floppy_b_inserted(false), cdrom_inserted(false),
      floppy_a_inserted_bitmap(0), floppy_a_ejected_bitmap(0), floppy_a_button_id(0),
      floppy_b_inserted_bitmap(0), floppy_b_ejected_bitmap(0), floppy_b_button_id(0),
      cdrom_inserted_bitmap(0), cdrom_ejected_bitmap(0), cdrom_button_id(0), power_bitmap(0),
      power_button_id(0), reset_bitmap(0), reset_button_id(0), copy_bitmap(0), copy_button_id(0),
      paste_bitmap(0), paste_button_id(0), snapshot_bitmap(0), snapshot_button_id(0),
      config_bitmap(0), config_button_id(0), mouse_captured_bitmap(0), mouse_released_bitmap(0),
      mouse_button_id(0), user_bitmap(0), user_button_id(0), save_state_bitmap(0),
      save_state_button_id(0), glyph_table(), glyphs_dirty(false), glyph_dirty(), status_count(0),
      status_items(), own_frame_buffer(false), guest_width(640), guest_height(480),
      frame_pitch(640), frame_bpp(8), dialog_caps(0), toggle_method(0), toggle_keys(0),
      toggle_text() {
  set_prefix("GUI");
  current_gui = this;
}

qz_gui_c::~qz_gui_c() {
  // Another object may have been constructed since and taken the pointer over; it must not be
  // cleared then.
  if (current_gui == this) current_gui = nullptr;
}

// ------------------------------------------------------------ base slots

void qz_gui_c::set_status_item(int, int, int) {}
void qz_gui_c::set_button_tip(unsigned, const char*) {}
void qz_gui_c::set_screen_mode(int) {}
int qz_gui_c::spare_query() { return 0; }
void qz_gui_c::spare_notify(uint32_t) {}
void qz_gui_c::show_speed(uint32_t) {}
void qz_gui_c::begin_tone(float) {}
void qz_gui_c::end_tone() {}

// A fixed answer, not measured from the host.
void qz_gui_c::query_host_screen(uint16_t* width, uint16_t* height, uint16_t* bpp) {
  *width = 1024;
  *height = 768;
  *bpp = 32;
}

// With a null argument the structure is allocated here, and the caller has to free it because no
// pointer to it is kept. Null comes back only when that allocation fails. The call also refreshes
// frame_pitch from the current depth and width.
tile_format_t* qz_gui_c::describe_tile_format(tile_format_t* info) {
  if (!info) info = new (std::nothrow) tile_format_t{};
  if (!info) return nullptr;
  // Adding 1 before the shift gives 15-bit pixels two bytes, (15 + 1) >> 3 = 2, while 8, 16, 24
  // and 32 bits still give 1, 2, 3 and 4. A row of 640 pixels at 15 bits thus takes 1280 bytes.
  frame_pitch = uint16_t(((frame_bpp + 1) >> 3) * guest_width);
  info->bpp = frame_bpp;
  info->pitch = frame_pitch;
  info->is_indexed = frame_bpp == 8;
  info->is_little_endian = 1;
  // Each shift is one past the top bit of its colour mask: at 16 bits, red 0xF800 ends at bit 15
  // and has 16, green 0x07E0 ends at bit 10 and has 11, blue 0x001F ends at bit 4 and has 5.
  // Depths without a case, such as 8, leave the masks and shifts as they were.
  switch (frame_bpp) {
    case 15:
      *info = {info->bpp, info->pitch, 15, 10, 5, 0, 1, 0x7C00, 0x03E0, 0x001F};
      break;
    case 16:
      *info = {info->bpp, info->pitch, 16, 11, 5, 0, 1, 0xF800, 0x07E0, 0x001F};
      break;
    case 24:
    case 32:
      *info = {info->bpp, info->pitch, 24, 16, 8, 0, 1, 0xFF0000, 0x00FF00, 0x0000FF};
      break;
    default:
      break;
  }
  return info;
}

// The frame's rows never reach past the shared buffer, whatever guest size
// a front-end recorded.
uint8_t* qz_gui_c::locate_tile(unsigned x, unsigned y, unsigned* width, unsigned* height) {
  unsigned bytes = (frame_bpp + 1u) >> 3;
  unsigned pitch = bytes * guest_width;
  // Counts the whole rows that fit in the buffer; a pitch of 0 gives no rows instead of a division
  // by zero.
  unsigned rows = pitch ? std::min<unsigned>(guest_height, FRAME_BUFFER_SIZE / pitch) : 0;
  *width = x >= guest_width ? 0 : std::min(VGA_TILE_WIDTH, guest_width - x);
  *height = y >= rows ? 0 : std::min(VGA_TILE_HEIGHT, rows - y);
  // Callers have to test the sizes, not the pointer: outside the screen both sizes are 0 while the
  // start of the buffer is still returned.
  if (!frame_buffer || *width == 0 || *height == 0) {
    *width = *height = 0;
    return frame_buffer.get();
  }
  return frame_buffer.get() + size_t(y) * pitch + size_t(x) * bytes;
}

// Each tile gets at most one tile's rows, and only what lies inside the
// guest screen is copied.
void qz_gui_c::commit_region(unsigned x, unsigned y, unsigned width, unsigned height) {
  if (!frame_buffer) return;
  unsigned bytes = (frame_bpp + 1u) >> 3;
  unsigned pitch = bytes * guest_width;
  unsigned rows_in_frame = pitch ? std::min<unsigned>(guest_height, FRAME_BUFFER_SIZE / pitch) : 0;
  // The region grows left and up to tile edges. The size is widened before the origin moves,
  // because both steps need the old remainder: with tiles 16 wide, x = 20 and width = 5 become
  // width = 9 and x = 16, so the right edge stays at 25.
  width += x % VGA_TILE_WIDTH;
  x -= x % VGA_TILE_WIDTH;
  height += y % VGA_TILE_HEIGHT;
  y -= y % VGA_TILE_HEIGHT;
  uint8_t tile[VGA_TILE_WIDTH * VGA_TILE_HEIGHT * 4];
  for (unsigned ty = y; ty < y + height && ty < rows_in_frame; ty += VGA_TILE_HEIGHT) {
    unsigned rows = std::min({VGA_TILE_HEIGHT, y + height - ty, rows_in_frame - ty});
    for (unsigned tx = x; tx < x + width && tx < guest_width; tx += VGA_TILE_WIDTH) {
      // Columns run to the edge of the tile or of the screen, even where the region ends sooner;
      // rows do stop at the region's bottom edge.
      unsigned row_bytes = std::min(VGA_TILE_WIDTH, guest_width - tx) * bytes;
      const uint8_t* src = frame_buffer.get() + size_t(ty) * pitch + size_t(tx) * bytes;
      // Rows in the tile buffer are always a full tile width apart, also at the right border,
      // where fewer bytes are copied.
      for (unsigned r = 0; r < rows; r++)
        std::memcpy(tile + r * VGA_TILE_WIDTH * bytes, src + size_t(r) * pitch, row_bytes);
      draw_tile(tile, tx, ty);
    }
  }
}

// ---------------------------------------------------------- init_display

void qz_gui_c::init_display(int argc, char** argv, unsigned tile_width, unsigned tile_height) {
  // These defaults are stored before open_frontend runs, so whatever a front-end sets there is not
  // overwritten.
  own_frame_buffer = false;
  guest_width = 640;
  guest_height = 480;
  frame_bpp = 8;
  dialog_caps = DIALOG_CAP_RUNTIME | DIALOG_CAP_SAVE_STATE;

  toggle_method = uint8_t(option_number("keyboard_mouse.mouse.toggle"));
  // Keeps the index inside the four entries of TOGGLE_TEXTS.
  if (toggle_method > 3) toggle_method = 0;
  toggle_keys = 0;
  std::snprintf(toggle_text, sizeof(toggle_text), "%s", TOGGLE_TEXTS[toggle_method]);

  open_frontend(argc, argv, tile_width, tile_height, HEADER_BAR_HEIGHT);

  // Filled in picture order, so the PIC_ constants used below serve directly as indexes.
  unsigned pictures[N_HEADER_PICTURES];
  for (unsigned p = 0; p < N_HEADER_PICTURES; p++)
    pictures[p] = make_header_bitmap(header_picture(p), HEADER_PICTURE_SIZE, HEADER_PICTURE_SIZE);
  floppy_a_inserted_bitmap = pictures[PIC_FLOPPY_A_INSERTED];
  floppy_a_ejected_bitmap = pictures[PIC_FLOPPY_A_EJECTED];
  floppy_b_inserted_bitmap = pictures[PIC_FLOPPY_B_INSERTED];
  floppy_b_ejected_bitmap = pictures[PIC_FLOPPY_B_EJECTED];
  cdrom_inserted_bitmap = pictures[PIC_CDROM_INSERTED];
  cdrom_ejected_bitmap = pictures[PIC_CDROM_EJECTED];
  mouse_captured_bitmap = pictures[PIC_MOUSE_CAPTURED];
  mouse_released_bitmap = pictures[PIC_MOUSE_RELEASED];
  power_bitmap = pictures[PIC_POWER];
  reset_bitmap = pictures[PIC_RESET];
  snapshot_bitmap = pictures[PIC_SNAPSHOT];
  copy_bitmap = pictures[PIC_COPY];
  paste_bitmap = pictures[PIC_PASTE];
  config_bitmap = pictures[PIC_CONFIG];
  user_bitmap = pictures[PIC_USER];
  save_state_bitmap = pictures[PIC_SAVE_STATE];

  // Creates a button and gives it its tip in one step; the id it returns must be kept, as
  // swap_button_bitmap needs it later.
  auto button = [this](unsigned picture, unsigned align, header_handler_t handler,
                       const char* tip) {
    unsigned id = add_header_button(picture, align, handler);
    set_button_tip(id, tip);
    return id;
  };
  floppy_a_inserted = have_floppy() && device_hub.dev_floppy->get_media_status(0);
  floppy_a_button_id =
      button(floppy_a_inserted ? floppy_a_inserted_bitmap : floppy_a_ejected_bitmap,
             BUTTON_ALIGN_LEFT, &qz_gui_c::floppy_a_button, "Change floppy A: media");
  floppy_b_inserted = have_floppy() && device_hub.dev_floppy->get_media_status(1);
  floppy_b_button_id =
      button(floppy_b_inserted ? floppy_b_inserted_bitmap : floppy_b_ejected_bitmap,
             BUTTON_ALIGN_LEFT, &qz_gui_c::floppy_b_button, "Change floppy B: media");
  cdrom_button_id = button(cdrom_ejected_bitmap, BUTTON_ALIGN_LEFT, &qz_gui_c::cdrom_button,
                           "Change first CDROM media");
  mouse_button_id = button(
      option_flag("keyboard_mouse.mouse.enabled") ? mouse_captured_bitmap : mouse_released_bitmap,
      BUTTON_ALIGN_LEFT, &qz_gui_c::flip_mouse_capture, "Enable mouse capture");
  power_button_id =
      button(power_bitmap, BUTTON_ALIGN_RIGHT, &qz_gui_c::power_button, "Turn power off");
  save_state_button_id = button(save_state_bitmap, BUTTON_ALIGN_RIGHT,
                                &qz_gui_c::save_state_button, "Save simulation state");
  reset_button_id =
      button(reset_bitmap, BUTTON_ALIGN_RIGHT, &qz_gui_c::reset_button, "Reset the system");
  config_button_id = button(config_bitmap, BUTTON_ALIGN_RIGHT, &qz_gui_c::config_button,
                            "Runtime config dialog");
  snapshot_button_id = button(snapshot_bitmap, BUTTON_ALIGN_RIGHT, &qz_gui_c::snapshot_button,
                              "Save snapshot of the text mode screen");
  paste_button_id = button(paste_bitmap, BUTTON_ALIGN_RIGHT, &qz_gui_c::paste_button,
                           "Paste clipboard text as emulated keystrokes");
  copy_button_id = button(copy_bitmap, BUTTON_ALIGN_RIGHT, &qz_gui_c::copy_button,
                          "Copy text mode screen to the clipboard");
  user_button_id = button(user_bitmap, BUTTON_ALIGN_RIGHT, &qz_gui_c::user_shortcut_button,
                          "Send keyboard shortcut");

  // The period is 1000000 microseconds, so the screen is compared with the expected file once a
  // second.
  if (option_flag("misc.text_snapshot_check"))
    pc_system.add_timer_ticks(this, snapshot_check, uint64_t(pc_system.ticks_per_usec * 1000000.0),
                              true, true, "snap_chk");

  glyphs_dirty = false;
  // Allocated only when the front-end has not declared a buffer of its own and none is left from
  // an earlier call; the trailing parentheses make it start as zeros.
  if (!own_frame_buffer && !frame_buffer)
    frame_buffer.reset(new uint8_t[FRAME_BUFFER_SIZE]());
  draw_header_bar();
}

// ------------------------------------------------------- status items

int qz_gui_c::add_status_item(const char* name) {
  // The result is the index of the new item, or -1 when the table is full. A name that is too long
  // is cut to leave room for its terminator.
  if (status_count >= MAX_STATUS_ITEMS) return -1;
  status_item_t& item = status_items[status_count];
  std::strncpy(item.name, name, sizeof(item.name) - 1);
  item.name[sizeof(item.name) - 1] = 0;
  return status_count++;
}

// --------------------------------------------------- drive and mouse buttons

bool qz_gui_c::floppy_media_present(unsigned drive) {
  char path[32];
  std::snprintf(path, sizeof(path), "floppy.%u.status", drive);
  // The drive must be real, report media and have its status parameter on; the order keeps the
  // stub from being queried.
  return have_floppy() && device_hub.dev_floppy->get_media_status(drive) && option_flag(path);
}

bool qz_gui_c::cdrom_media_present() {
  if (!have_hard_drive()) return false;
  uint32_t handle = device_hub.dev_hard_drive->get_first_cd_handle();
  return device_hub.dev_hard_drive->get_cd_media_status(handle) != 0;
}

// Overwrites the three flags with what the devices report, so a flag that floppy_button flipped
// does not last if the device disagrees.
void qz_gui_c::refresh_drive_buttons() {
  floppy_a_inserted = floppy_media_present(0);
  floppy_b_inserted = floppy_media_present(1);
  cdrom_inserted = cdrom_media_present();
  swap_button_bitmap(floppy_a_button_id,
                     floppy_a_inserted ? floppy_a_inserted_bitmap : floppy_a_ejected_bitmap);
  swap_button_bitmap(floppy_b_button_id,
                     floppy_b_inserted ? floppy_b_inserted_bitmap : floppy_b_ejected_bitmap);
  swap_button_bitmap(cdrom_button_id, cdrom_inserted ? cdrom_inserted_bitmap : cdrom_ejected_bitmap);
}

void qz_gui_c::update_mouse_button(bool enabled) {
  swap_button_bitmap(mouse_button_id, enabled ? mouse_captured_bitmap : mouse_released_bitmap);
  mouse_capture_changed(enabled);
}

// Adds newly pressed keys to toggle_keys and answers nonzero when the configured combination is
// complete. Bits are only added here; clearing them on release is up to the caller.
int qz_gui_c::check_toggle_combo(uint32_t bits) {
  uint32_t held = toggle_keys | bits;
  // A key that is already recorded, for example one that repeats while held, must not trigger the
  // toggle again.
  if (held == toggle_keys) return 0;
  toggle_keys = held;
  switch (toggle_method) {
    case 0:
      return (held & 0x11) == 0x11 || (held & 0x61) == 0x61;
    case 1:
      // Both bits must be set, in whichever order they arrive: 1 and then 4 give held = 5 and a
      // match on the second call. Other held keys do not matter.
      return (held & 5) == 5;
    case 2:
      return (held & 3) == 3;
    case 3:
      // Unlike the masked cases this needs equality, so another recorded key prevents the match.
      return held == TOGGLE_F12;
    default:
      return 0;
  }
}

// ------------------------------------------------------------ text snapshot

int qz_gui_c::build_text_snapshot(std::unique_ptr<char[]>* text, uint32_t* length) {
  // On -1 neither text nor length has been changed.
  if (device_hub.dev_vga == &device_hub.vga_stub) return -1;
  uint8_t* cells = nullptr;
  unsigned rows = 0, columns = 0;
  device_hub.dev_vga->get_text_snapshot(&cells, &rows, &columns);
  if (rows == 0 || !cells) return -1;
  bool check = option_flag("misc.text_snapshot_check");
  // Room for each full row plus carriage return and line feed, and one terminator at the end: 25
  // rows of 80 columns need 25 * 82 + 1 = 2051 bytes.
  text->reset(new char[size_t(rows) * (columns + 2) + 1]);
  char* out = text->get();
  size_t n = 0;
  for (unsigned row = 0; row < rows; row++) {
    // Trailing spaces are trimmed back to this point at most. Without the limit, a blank first row
    // would make the loop read before the start of the buffer.
    size_t row_start = n;
    for (unsigned col = 0; col < columns; col++) {
      // A cell is two bytes, the character first and its attribute second, so the attribute is
      // skipped.
      uint8_t& c = cells[(size_t(row) * columns + col) * 2];
      if (c == 0) c = ' ';
      out[n++] = char(c);
    }
    while (n > row_start && out[n - 1] == ' ') n--;
    // In check mode lines end in a line feed alone. The option is read here, so it also changes
    // what the copy and snapshot buttons produce.
    if (!check) out[n++] = '\r';
    out[n++] = '\n';
  }
  out[n] = 0;
  *length = uint32_t(n);
  return 0;
}

// Timer callback; owner is the object that init_display passed when it added the timer. A screen
// that does not match yet is no failure: the function just returns and the next tick compares
// again.
void qz_gui_c::snapshot_check(void* owner) {
  qz_gui_c* gui = static_cast<qz_gui_c*>(owner);
  std::FILE* expected_file = std::fopen("snapchk.txt", "rb");
  if (!expected_file) return;
  std::unique_ptr<char[]> screen;
  uint32_t length = 0;
  if (gui->build_text_snapshot(&screen, &length) < 0) {
    std::fclose(expected_file);
    return;
  }
  std::unique_ptr<char[]> expected(new char[length + 1]());
  size_t got = std::fread(expected.get(), 1, length, expected_file);
  (void)got;  // a shorter file leaves the rest 0
  std::fclose(expected_file);
  // Only the screen's length is compared, so extra bytes at the end of the expected file have no
  // effect.
  bool equal = std::memcmp(screen.get(), expected.get(), length) == 0;
  if (std::FILE* mask_file = std::fopen("snapmask.txt", "rb")) {
    std::unique_ptr<char[]> mask(new char[length + 1]());
    got = std::fread(mask.get(), 1, length, mask_file);
    std::fclose(mask_file);
    // A mask position holding the expected byte must match; any other byte
    // there marks the position as one to ignore.
    for (uint32_t i = 0; i < length; i++)
      if (screen[i] != expected[i] && mask[i] == expected[i]) return;
    // Reached when each difference was masked out: where 'A' is expected and 'B' is shown, a mask
    // byte 'A' stops the check and a mask byte 'X' lets it go on.
    gui->pass(equal ? "Test Passed." : "Test Passed with Mask.");
  } else if (equal) {
    gui->pass("Test Passed.");
  }
}

void qz_gui_c::save_snapshot_file(const char* name, const char* text, uint32_t length,
                                  const char* mode) {
  std::FILE* f = std::fopen(name, mode);
  if (!f) return;
  std::fwrite(text, 1, length, f);
  std::fclose(f);
}

// ------------------------------------------------------- header buttons

void qz_gui_c::floppy_button(unsigned drive) {
  char path[32];
  std::snprintf(path, sizeof(path), "floppy.%u.devtype", drive);
  // Device type 0 leaves nothing to change, so the click is ignored.
  if (option_number(path) == 0) return;
  if (dialog_caps & DIALOG_CAP_FLOPPY) {
    std::snprintf(path, sizeof(path), "floppy.%u.path", drive);
    // An answer below 1 ends the click without touching the buttons.
    if (sim_interface->ask_param(path) < 1) return;
  } else {
    bool& inserted = drive == 0 ? floppy_a_inserted : floppy_b_inserted;
    // Without a dialog the click acts as a switch: it inserts the media if the flag says ejected,
    // and ejects it otherwise.
    inserted = !inserted;
    if (have_floppy()) device_hub.dev_floppy->set_media_status(drive, inserted);
  }
  refresh_drive_buttons();
}

void qz_gui_c::floppy_a_button() { floppy_button(0); }
void qz_gui_c::floppy_b_button() { floppy_button(1); }

void qz_gui_c::cdrom_button() {
  if (!have_hard_drive()) return;
  uint32_t handle = device_hub.dev_hard_drive->get_first_cd_handle();
  if (dialog_caps & DIALOG_CAP_CDROM) {
    qz_list_c* cdrom = sim_interface->get_first_cdrom();
    if (!cdrom || sim_interface->ask_param(cdrom) < 1) return;
  } else {
    // Stores the state the drive answers, which need not be the one requested.
    cdrom_inserted = device_hub.dev_hard_drive->set_cd_media_status(handle, !cdrom_inserted) != 0;
  }
  refresh_drive_buttons();
}

void qz_gui_c::flip_mouse_capture() {
  qz_param_bool_c* enabled = sim_interface->lookup_param_bool("keyboard_mouse.mouse.enabled");
  // Changes the parameter only; the button's picture is swapped by update_mouse_button.
  if (enabled) enabled->set(!enabled->get());
}

void qz_gui_c::reset_button() { pc_system.reset(RESET_HARDWARE); }

// The farewell goes out first: the panic ends the run.
void qz_gui_c::power_button() {
  // Must precede the panic call, so that an action set earlier for panics does not apply to this
  // one.
  set_action(LOGLEV_PANIC, ACT_FATAL);
  user_quit = 1;
  std::fputs("Tamvu is exiting because you pressed the power button.\n", stderr);
  panic("POWER button turned off.");
  // Matters only if panic returns.
  sim_interface->quit(1);
}

void qz_gui_c::copy_button() {
  std::unique_ptr<char[]> text;
  uint32_t length = 0;
  if (build_text_snapshot(&text, &length) < 0) return;
  // When the clipboard does not take the text, it goes to copy.txt instead.
  if (!write_clipboard_text(text.get(), length))
    save_snapshot_file("copy.txt", text.get(), length, "w");
}

void qz_gui_c::paste_button() {
  // Without a loaded key map the text is not even read from the clipboard.
  if (keymap_table.empty()) return;
  std::unique_ptr<uint8_t[]> bytes;
  uint32_t length = 0;
  // The buffer is handed on with std::move, so it must not be used here afterwards.
  if (read_clipboard_text(&bytes, &length) == 1)
    device_hub.dev_keyboard->paste_bytes(std::move(bytes), length);
}

void qz_gui_c::snapshot_button() {
  std::unique_ptr<char[]> text;
  uint32_t length = 0;
  if (build_text_snapshot(&text, &length) < 0) return;
  char name[512] = "snapshot.txt";
  // Without the dialog capability the question is skipped and the preset name snapshot.txt is
  // used.
  if ((dialog_caps & DIALOG_CAP_SNAPSHOT) &&
      sim_interface->ask_filename(name, sizeof(name), "Save snapshot as...", "snapshot.txt",
                                  STR_SAVE_DIALOG) < 0)
    return;
  save_snapshot_file(name, text.get(), length, "wb");
}

void qz_gui_c::config_button() {
  if (dialog_caps & DIALOG_CAP_RUNTIME) sim_interface->run_config_interface("", 1);
}

void qz_gui_c::user_shortcut_button() {
  // Starts at 1 so that a front-end without the dialog goes straight on to send the stored
  // shortcut.
  int answer = 1;
  if (dialog_caps & DIALOG_CAP_USER)
    answer = sim_interface->ask_param("keyboard_mouse.keyboard.user_shortcut");
  qz_param_string_c* option =
      sim_interface->lookup_param_string("keyboard_mouse.keyboard.user_shortcut");
  if (answer < 1 || !option) return;
  char value[MAX_SHORTCUT_TEXT + 1];
  option->get(value, sizeof(value));
  if (value[0] == 0 || std::strcmp(value, "none") == 0) return;
  // The longest names in SHORTCUT_KEY_NAMES have five letters, so a longer text without a dash
  // cannot be a single key.
  if (!std::strchr(value, '-') && std::strlen(value) >= 6) return;
  int keys[MAX_SHORTCUT_KEYS];
  unsigned count = 0;
  // All names are looked up before the first key is sent, so an unknown one leaves no key pressed
  // in the guest. strtok writes into value, which is a local copy.
  for (char* part = std::strtok(value, "-"); part; part = std::strtok(nullptr, "-")) {
    int key = shortcut_key_code(part);
    // Past four keys the shortcut is not sent either.
    if (key < 0 || count == MAX_SHORTCUT_KEYS) return;
    keys[count++] = key;
  }
  // Keys go down in the written order and come up in reverse: "ctrl-alt-del" presses ctrl, alt,
  // del and releases del, alt, ctrl.
  for (unsigned i = 0; i < count; i++) device_hub.dev_keyboard->gen_scancode(uint32_t(keys[i]));
  for (unsigned i = count; i-- > 0;)
    device_hub.dev_keyboard->gen_scancode(uint32_t(keys[i]) | KEY_RELEASE_BIT);
}

void qz_gui_c::save_state_button() {
  if (!(dialog_caps & DIALOG_CAP_SAVE_STATE)) return;
  char folder[512] = "";
  // A cancelled dialog and the preset name "none" both mean that nothing is saved.
  if (sim_interface->ask_filename(folder, sizeof(folder), "Save Tamvu state to folder...", "none",
                                  STR_FOLDER_DIALOG) < 0 ||
      std::strcmp(folder, "none") == 0)
    return;
  if (!sim_interface->save_machine_state(folder)) return;
  int answer = sim_interface->query_yes_no(
      "WARNING",
      "The save function currently doesn't handle the state of hard drive images,\nso we don't "
      "recommend to continue, unless you are running a read-only\nguest system (e.g. "
      "Live-CD).\n\nDo you want to continue?",
      false);
  // The state is already saved at this point; the answer decides only whether the run goes on or
  // ends through power_button.
  if (answer == 0) power_button();
}
