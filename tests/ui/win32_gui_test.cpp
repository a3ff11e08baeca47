// The window front-end in a real window (the Windows build, under wine with
// a virtual X display): text drawn through the slots reads back from the
// off-screen bitmap, posted key messages reach the keyboard as key codes, a
// tool-bar click runs its handler on the simulation thread, and closing the
// window ends the window thread.
#ifdef _WIN32
#include <windows.h>
#include <commctrl.h>

#include <thread>

#include "fakes.h"
#include "ui/keys.h"
#include "ui/win32_gui.h"

namespace {

class palette_adapter : public fake_adapter {
 public:
  uint8_t get_palette_reg(uint8_t index) override { return index; }
};

int clicks = 0;

class clicking_gui : public qz_win32_gui_c {
 public:
  void count_click() { clicks++; }
};

TEST(Win32Gui, WindowDrawsTextTakesKeysAndCloses) {
  fake_machine machine;
  palette_adapter adapter;
  device_hub.dev_vga = &adapter;
  auto* gui = new clicking_gui();
  char name[] = "tamvu";
  char* argv[] = {name};
  gui->open_frontend(1, argv, VGA_TILE_WIDTH, VGA_TILE_HEIGHT, HEADER_BAR_HEIGHT);
  HWND frame = FindWindowA("Tamvu for Windows", "Tamvu for Windows - Display");
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(find_frame_window(), frame);
  HWND display = FindWindowExA(frame, nullptr, "SIMWINDOW", nullptr);
  ASSERT_NE(display, nullptr);
  EXPECT_NE(GetDlgItem(frame, 100), nullptr);    // tool bar
  EXPECT_NE(GetDlgItem(frame, 30482), nullptr);  // status bar

  gui->set_palette_entry(1, 0, 0, 0xAA);
  gui->set_palette_entry(14, 0xFF, 0xFF, 0x55);
  gui->dimension_update(720, 400, 16, 9, 8);
  std::vector<uint8_t> old_text(80 * 25 * 2, 0), text(80 * 25 * 2, 0);
  for (size_t i = 0; i < text.size(); i += 2) {
    text[i] = ' ';
    text[i + 1] = 0x1E;  // yellow on blue
  }
  // A glyph of our own: the built-in font's shapes are not the point.
  std::memset(gui->glyph_table[1], 0xFF, 32);
  std::memset(gui->glyph_table[2], 0, 32);
  gui->glyph_table[2][5] = 0x80;
  gui->glyphs_dirty = true;
  text[0] = 1;
  text[2] = 2;
  text_mode_info_t info = {};
  info.cs_start = 0x20;  // no cursor
  info.line_offset = 160;
  info.line_compare = 0xFFFF;  // no split screen
  gui->draw_text_screen(old_text.data(), text.data(), 0xFFFF, 0xFFFF, info);
  gui->flush_display();
  EXPECT_EQ(gui->read_pixel(3, 8), 0xFFFF55u);   // inside the block
  EXPECT_EQ(gui->read_pixel(8, 8), 0x0000AAu);   // the block's ninth column
  EXPECT_EQ(gui->read_pixel(9, 5), 0xFFFF55u);   // the second cell's one dot
  EXPECT_EQ(gui->read_pixel(10, 5), 0x0000AAu);
  EXPECT_EQ(gui->read_pixel(9, 4), 0x0000AAu);
  EXPECT_EQ(gui->read_pixel(100, 100), 0x0000AAu);

  // Tiles: palette indices at 8 bits per pixel, bit fields at 16.
  gui->dimension_update(640, 480, 0, 0, 8);
  EXPECT_EQ(gui->set_palette_entry(5, 0xFF, 0, 0), 1);
  std::vector<uint8_t> tile(VGA_TILE_WIDTH * VGA_TILE_HEIGHT * 4, 5);
  gui->draw_tile(tile.data(), 16, 24);
  EXPECT_EQ(gui->read_pixel(20, 30), 0xFF0000u);
  EXPECT_EQ(gui->read_pixel(15, 30), 0x0000AAu);  // the text drawn before stays
  gui->dimension_update(640, 480, 0, 0, 16);
  EXPECT_EQ(gui->set_palette_entry(1, 1, 2, 3), 0);
  for (size_t i = 0; i < VGA_TILE_WIDTH * VGA_TILE_HEIGHT; i++) {
    tile[i * 2] = 0x1F;  // pure blue in 5-6-5
    tile[i * 2 + 1] = 0x00;
  }
  gui->draw_tile(tile.data(), 32, 24);
  EXPECT_EQ(gui->read_pixel(40, 30), 0x0000FFu);

  unsigned picture = gui->make_header_bitmap(std::vector<uint8_t>(128, 0x55).data(), 32, 32);
  unsigned button = gui->add_header_button(picture, BUTTON_ALIGN_LEFT,
                                           static_cast<header_handler_t>(&clicking_gui::count_click));
  gui->draw_header_bar();

  // Shift held with host repeat, 'a', Shift up; AltGr as the host sends it.
  auto key = [&](UINT msg, unsigned scan, bool repeat = false) {
    LPARAM lp = LPARAM((scan & 0xFF) << 16 | (scan & 0x100 ? 1u << 24 : 0) | 1 |
                       (repeat ? 1u << 30 : 0) |
                       (msg == WM_KEYUP || msg == WM_SYSKEYUP ? 3u << 30 : 0));
    UINT vk = MapVirtualKeyA(scan & 0xFF, MAPVK_VSC_TO_VK);
    PostMessageA(display, msg, vk, lp);
  };
  key(WM_KEYDOWN, 0x2A);
  key(WM_KEYDOWN, 0x2A, true);
  key(WM_KEYDOWN, 0x1E);
  key(WM_KEYUP, 0x1E);
  key(WM_KEYUP, 0x2A);
  key(WM_KEYDOWN, 0x1D);
  key(WM_SYSKEYDOWN, 0x138);
  key(WM_SYSKEYUP, 0x138);
  key(WM_KEYDOWN, 0x54);  // no key code: nothing
  PostMessageA(frame, WM_COMMAND, WPARAM(101 + button), 0);
  std::vector<uint32_t> want = {QZ_KEY_SHIFT_L, QZ_KEY_A, QZ_KEY_A | KEY_RELEASE_BIT,
                                QZ_KEY_SHIFT_L | KEY_RELEASE_BIT, QZ_KEY_CTRL_L,
                                QZ_KEY_CTRL_L | KEY_RELEASE_BIT, QZ_KEY_ALT_R,
                                QZ_KEY_ALT_R | KEY_RELEASE_BIT};
  for (int i = 0; i < 200 && (machine.keyboard.keys.size() < want.size() || clicks == 0); i++) {
    Sleep(10);
    gui->poll_events();
  }
  EXPECT_EQ(machine.keyboard.keys, want);
  EXPECT_EQ(clicks, 1);

  // After a second of polling the status bar shows the speed.
  for (int i = 0; i < 120; i++) {
    Sleep(10);
    gui->poll_events();
  }
  char speed[64] = "";
  SendMessageA(GetDlgItem(frame, 30482), SB_GETTEXTA, 1, LPARAM(speed));
  EXPECT_EQ(std::string(speed).rfind(" IPS: ", 0), 0u) << speed;

  // Panning and the split screen: a block in row 1, moved up 4 scan lines
  // and left 2 pixels; below line 100 the text starts again unpanned.
  gui->dimension_update(720, 400, 16, 9, 8);
  gui->set_palette_entry(1, 0, 0, 0xAA);
  std::memset(gui->glyph_table[3], 0xFF, 32);
  std::memset(gui->glyph_table[4], 0, 32);
  for (size_t i = 0; i < text.size(); i += 2) {
    text[i] = 4;
    text[i + 1] = 0x1E;
  }
  text[160] = 3;
  info.v_panning = 4;
  info.h_panning = 2;
  info.line_compare = 100;
  info.split_hpanning = true;
  gui->draw_text_screen(old_text.data(), text.data(), 0xFFFF, 0xFFFF, info);
  struct {
    unsigned x, y;
    uint32_t colour;
  } panned[] = {{0, 12, 0xFFFF55}, {5, 27, 0xFFFF55}, {6, 12, 0x0000AA}, {0, 11, 0x0000AA},
                {0, 28, 0x0000AA}, {7, 117, 0xFFFF55}, {0, 116, 0x0000AA}, {8, 117, 0x0000AA},
                {0, 133, 0x0000AA}};
  for (const auto& p : panned)
    EXPECT_EQ(gui->read_pixel(p.x, p.y), p.colour) << p.x << "," << p.y;

  // Alt+Enter: full screen without caption and bars (after a notice that a
  // helper closes), and again back to a window of the guest's size.
  std::thread notice([] {
    for (int i = 0; i < 500; i++) {
      if (HWND box = FindWindowA("#32770", "Going fullscreen")) {
        PostMessageA(box, WM_COMMAND, IDOK, 0);
        return;
      }
      Sleep(20);
    }
  });
  auto alt_enter = [&] { PostMessageA(display, WM_SYSCHAR, '\r', LPARAM(1 | 1 << 29)); };
  auto has_caption = [&] { return (GetWindowLongPtrA(frame, GWL_STYLE) & WS_CAPTION) != 0; };
  alt_enter();
  for (int i = 0; i < 300 && has_caption(); i++) {
    Sleep(10);
    gui->poll_events();
  }
  notice.join();
  EXPECT_FALSE(has_caption());
  EXPECT_FALSE(IsWindowVisible(GetDlgItem(frame, 30482)));
  alt_enter();
  for (int i = 0; i < 300 && !has_caption(); i++) {
    Sleep(10);
    gui->poll_events();
  }
  EXPECT_TRUE(has_caption());
  EXPECT_TRUE(IsWindowVisible(GetDlgItem(frame, 30482)));
  RECT client;
  GetClientRect(display, &client);
  EXPECT_EQ(client.right, 720);
  EXPECT_EQ(client.bottom, 400);

  PostMessageA(frame, WM_CLOSE, 0, 0);
  for (int i = 0; i < 300 && !gui->window_closed(); i++) Sleep(10);
  EXPECT_TRUE(gui->window_closed());
  gui->exit();
}

// Closing the window ends the run at the next poll_events.
TEST(Win32GuiDeathTest, ClosedWindowEndsTheRun) {
  EXPECT_EXIT(
      {
        fake_machine machine;
        auto* gui = new qz_win32_gui_c();
        char name[] = "tamvu";
        char* argv[] = {name};
        gui->open_frontend(1, argv, VGA_TILE_WIDTH, VGA_TILE_HEIGHT, HEADER_BAR_HEIGHT);
        PostMessageA(FindWindowA("Tamvu for Windows", nullptr), WM_CLOSE, 0, 0);
        for (int i = 0; i < 300 && !gui->window_closed(); i++) Sleep(10);
        gui->poll_events();
        std::exit(7);
      },
      testing::ExitedWithCode(1), "Window closed, exiting!");
}

}  // namespace
#endif
