/*
 * Runs the simulator's front end on Win32 with two threads: a window thread that owns the windows
 * and their message loop, and the simulation thread that calls the class's methods. Guest output
 * is drawn into an off-screen 32-bit bitmap, the touched area is gathered in a dirty rectangle,
 * and flush_display invalidates it so that WM_PAINT copies it to the screen. Input goes the other
 * way: the window procedures queue keys, mouse events and toolbar clicks, and poll_events hands
 * them to the devices. Both sides meet in one state object, where draw_lock guards the bitmap and
 * dirty rectangle and atomic flags hand over smaller requests. open_frontend must come first,
 * since it fills the texts and sizes the window thread reads; exit closes the frame and waits for
 * that thread to end.
 */
#include <windows.h>
#include <commctrl.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "framework/devices.h"
#include "framework/pc_system.h"
#include "framework/siminterface.h"
#include "host/host.h"
#include "ui/fonts.h"
#include "ui/keymap.h"
#include "ui/keys.h"
#include "ui/text_cell_plan.h"
#include "ui/win32_gui.h"

namespace {

// find_frame_window looks the frame up by this class name, so registration and search must use the
// same string.
constexpr const char* FRAME_CLASS = "Tamvu for Windows";
constexpr const char* FRAME_TITLE = "Tamvu for Windows - Display";
constexpr const char* DISPLAY_CLASS = "SIMWINDOW";
// Toolbar buttons take the command ids after this one: button 0 is 101, button 1 is 102.
// WM_COMMAND, the tooltips and the button methods share that offset.
constexpr int TOOLBAR_ID = 100;
constexpr int STATUS_ID = 30482;
// Must match the edges array in gui_thread_main. Part 0 holds the mouse hint, part 1 the speed,
// and parts 2 to 12 the owner-drawn items.
constexpr int STATUS_PARTS = 13;
constexpr UINT TIMER_CAPTURE = 1, TIMER_SPEED = 2;
// Without a sizing border or maximize box the frame keeps the size fit_window computes. That
// computation uses this same style, so the two must stay in step.
constexpr DWORD FRAME_STYLE = WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;

// The status bar keeps the address of one of these and hands it back in WM_DRAWITEM, so an
// instance must outlive the window; that is why they live in state.
struct status_part {
  char text[12];  // a tab and at most 9 characters
  // write matters only while active is set: it picks the colour of the lit field.
  bool active, write;
};

// One front-end per program: the windows and what both threads share.
struct module_state {
  // Set by the constructor. The window procedures use it without a null check, so the object must
  // exist as long as messages are handled.
  qz_win32_gui_c* gui = nullptr;
  bool dialogs = false;  // the configuration interface is "win32config"
  HWND frame = nullptr, toolbar = nullptr, status = nullptr, display = nullptr;
  // Zero means the desktop size is unknown; fit_window then stays windowed and query_host_screen
  // reports a default.
  int desktop_w = 0, desktop_h = 0;
  HDC memory_dc = nullptr;
  HBITMAP offscreen = nullptr;
  // Rows are FRAME_MAX_WIDTH pixels apart whatever the guest's mode, so pixel (x, y) is at y *
  // FRAME_MAX_WIDTH + x. Null until the window thread has created everything it needs.
  uint32_t* pixels = nullptr;  // the off-screen bitmap, top-down 0x00RRGGBB
  std::mutex draw_lock;        // the off-screen bitmap and the dirty rectangle
  RECT dirty = {0, 0, 0, 0};
  bool is_dirty = false;
  // window_alive becomes true after the bitmap exists and false again when the display window is
  // destroyed; thread_started tells exit() whether there is a thread to wait for.
  std::atomic<bool> window_alive{false}, thread_started{false};
  unsigned tile_w = VGA_TILE_WIDTH, tile_h = VGA_TILE_HEIGHT;
  // guest_* is the size the guest draws at, display_* the size shown. They differ in width alone,
  // by the factor stretch, which is 1 or 2.
  unsigned guest_w = 640, guest_h = 480, display_w = 640, display_h = 480, stretch = 1;
  unsigned bpp = 8;
  bool text_mode = false;
  unsigned font_w = 8, font_h = 16, columns = 80, rows = 30;
  // Laid out like a BITMAPINFO with a full palette, because draw_tile passes it to GDI as one. At
  // 16 bits per pixel the first three colours hold channel masks instead.
  struct {
    BITMAPINFOHEADER header;
    RGBQUAD colours[256];
  } tile_info = {};
  // Palette entries 0 to 2, parked here while the channel masks occupy their place in tile_info.
  RGBQUAD set_aside[3] = {};
  text_cell_planner_c text_planner;  // simulation thread
  std::vector<HBITMAP> pictures;
  // Indexed by button number, like tips; add_header_button grows both together.
  std::vector<header_handler_t> handlers;
  std::vector<std::string> tips;
  int left_insert = 0;
  bool toolbar_visible = false;
  status_part parts[STATUS_PARTS] = {};
  int mouse_buttons = 3;
  std::string enable_text, disable_text, capture_tip;
  bool captured = false;
  // Publishes pending_capture: the value is written first and this flag after it, so the window
  // thread finds the value ready when it sees the flag.
  std::atomic<bool> capture_change_pending{false};
  bool pending_capture = false;
  // True from the press that completes the toggle combination until a button is released. Motion
  // and wheel are withheld meanwhile, so the guest does not see the gesture.
  bool toggling_by_buttons = false;
  // While true, speed_text is waiting to be shown and show_speed leaves it alone.
  std::atomic<bool> speed_text_pending{false};
  char speed_text[32] = "";
  uint32_t speed_start = 0;
  uint64_t speed_total = 0;
  bool speed_started = false;
  uint32_t measure_ms = 0;  // simulation thread: the last speed measurement
  uint64_t measure_ticks = 0;
  // Set by WM_SIZE and served by the display window's timer, so that a resize is not started from
  // inside another one.
  std::atomic<bool> fit_pending{false};
  bool fullscreen = false;
  bool fullscreen_notice_shown = false;
  HWND saved_parent = nullptr;
  // Alt+Enter on the window thread, carried out on the simulation thread:
  // 1 back to a window, 2 full screen.
  std::atomic<int> fullscreen_request{0};
  // The guest's size before full screen, and whether it was a text mode.
  unsigned windowed_w = 640, windowed_h = 480;
  bool windowed_text = false;
};
module_state state;

// The caller must hold draw_lock. Coordinates are the guest's, with right and bottom exclusive,
// and the columns are scaled here: with stretch 2, columns 10 to 18 become 20 to 36. Callers must
// therefore not scale them first.
void mark_dirty(int left, int top, int right, int bottom) {
  left *= int(state.stretch);
  right *= int(state.stretch);
  // After a flush the old rectangle is stale, so the first mark replaces it; later ones widen it
  // to the union.
  if (!state.is_dirty) {
    state.dirty = {left, top, right, bottom};
    state.is_dirty = true;
    return;
  }
  state.dirty.left = std::min<LONG>(state.dirty.left, left);
  state.dirty.top = std::min<LONG>(state.dirty.top, top);
  state.dirty.right = std::max<LONG>(state.dirty.right, right);
  state.dirty.bottom = std::max<LONG>(state.dirty.bottom, bottom);
}

// Packs a palette entry in the bitmap's pixel order: red 0xAA, green 0x55, blue 0 gives 0xAA5500.
uint32_t colour_of(const RGBQUAD& q) {
  return uint32_t(q.rgbRed) << 16 | uint32_t(q.rgbGreen) << 8 | q.rgbBlue;
}

// Parts 0 and 1 are sent as plain text. The others are stored in state.parts and sent as a pointer
// with SBT_OWNERDRAW, so the frame's WM_DRAWITEM paints them. SendMessage waits for the window
// thread, which keeps the local string valid long enough.
void set_status_text(const char* text, int part, bool active, bool write) {
  if (!state.status) return;
  if (part < 2 || part > 12) {
    std::string t = std::string(" ") + text;
    SendMessageA(state.status, SB_SETTEXTA, WPARAM(part), LPARAM(t.c_str()));
  } else {
    status_part& p = state.parts[part];
    // The leading tab is skipped when drawing, but it makes text[0] nonzero even for an empty
    // name, which set_status_item reads as "already set once". Longer names are cut at nine
    // characters.
    std::snprintf(p.text, sizeof p.text, "\t%.9s", text);
    p.active = active;
    p.write = write;
    SendMessageA(state.status, SB_SETTEXTA, WPARAM(part) | SBT_OWNERDRAW, LPARAM(&p));
  }
  UpdateWindow(state.status);
}

// Chooses between window and full screen by height: on a desktop 1080 rows high, a display of 1079
// rows gets a window and one of 1080 fills the screen. It runs on the window thread at start and
// from the timer, and on the simulation thread from dimension_update and draw_header_bar.
void fit_window() {
  if (!state.frame) return;
  // Cleared before the resize, because the WM_SIZE it causes may set the flag again when the
  // display still has the wrong size. Clearing it afterwards would lose that retry.
  state.fit_pending = false;
  if (state.desktop_h == 0 || int(state.display_h) < state.desktop_h) {
    // Undoes the full-screen branch: parent, style, topmost order and bars. fullscreen goes false
    // first, as WM_SIZE reads it to decide whether the bars take up room; SWP_FRAMECHANGED makes
    // Windows apply the new style to the frame.
    if (state.fullscreen) {
      state.fullscreen = false;
      SetParent(state.frame, state.saved_parent);
      SetWindowLongPtrA(state.frame, GWL_STYLE, LONG_PTR(FRAME_STYLE | WS_VISIBLE));
      SetWindowPos(state.frame, HWND_NOTOPMOST, 0, 0, 0, 0,
                   SWP_NOMOVE | SWP_NOSIZE | SWP_FRAMECHANGED | SWP_NOACTIVATE);
      if (state.toolbar_visible) ShowWindow(state.toolbar, SW_SHOW);
      ShowWindow(state.status, SW_SHOW);
    }
    // Works outwards from the picture: add the display's sunken edge, then the heights of the
    // bars, then the caption and frame. A hidden toolbar counts as zero height.
    RECT r = {0, 0, LONG(state.display_w), LONG(state.display_h)};
    AdjustWindowRectEx(&r, WS_CHILD, FALSE, WS_EX_CLIENTEDGE);
    int w = r.right - r.left, h = r.bottom - r.top;
    RECT bar = {0, 0, 0, 0}, status = {0, 0, 0, 0};
    if (state.toolbar_visible) GetWindowRect(state.toolbar, &bar);
    GetWindowRect(state.status, &status);
    h += (bar.bottom - bar.top) + (status.bottom - status.top);
    RECT outer = {0, 0, w, h};
    AdjustWindowRectEx(&outer, FRAME_STYLE, FALSE, 0);
    SetWindowPos(state.frame, nullptr, 0, 0, outer.right - outer.left, outer.bottom - outer.top,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    return;
  }
  if (!state.fullscreen_notice_shown) {
    // Set before the box opens, since messages are still dispatched while it is up and a second
    // pass through here must not open another.
    state.fullscreen_notice_shown = true;
    MessageBoxA(state.frame, "Going into fullscreen mode -- Alt-Enter to revert",
                "Going fullscreen", MB_OK);
  }
  if (!state.fullscreen) {
    // Set before the window changes size, so that the resulting WM_SIZE gives the whole client
    // area to the display and does not ask for a new fit.
    state.fullscreen = true;
    ShowWindow(state.toolbar, SW_HIDE);
    ShowWindow(state.status, SW_HIDE);
    state.saved_parent = GetParent(state.frame);
    SetWindowLongPtrA(state.frame, GWL_STYLE, LONG_PTR(WS_POPUP | WS_VISIBLE));
    SetParent(state.frame, GetDesktopWindow());
  }
  SetWindowPos(state.frame, HWND_TOPMOST, 0, 0, state.desktop_w, state.desktop_h,
               SWP_FRAMECHANGED | SWP_NOACTIVATE);
}

// Serves two directions. A change requested by the simulation is taken from pending_capture and
// not reported back; otherwise the user has toggled, so the state is flipped and sent through
// input.request_capture for poll_events to store in the mouse parameter. It is called from the
// display window's procedure, because ShowCursor belongs to the thread that owns the window.
void apply_mouse_capture() {
  bool now;
  if (state.capture_change_pending) {
    now = state.pending_capture;
    state.capture_change_pending = false;
  } else {
    now = !state.captured;
    state.gui->input.request_capture(now);
  }
  state.captured = now;
  // ShowCursor keeps a counter, not a flag, so a hide has to be matched by one show.
  // mouse_capture_changed helps by ignoring a value equal to captured.
  ShowCursor(now ? FALSE : TRUE);
  POINT mid = {LONG(state.display_w / 2), LONG(state.display_h / 2)};
  ClientToScreen(state.display, &mid);
  SetCursorPos(mid.x, mid.y);
  state.gui->input.recentre(int(state.display_w), int(state.display_h));
  set_status_text(now ? state.disable_text.c_str() : state.enable_text.c_str(), 0, false, false);
}

// Decides whether a button belongs to the guest or to the capture toggle. With a mouse of three or
// more buttons, left and right go straight to the guest and the middle button is tested for the
// combination. With two buttons, left and right are tested as well, and their press goes no
// further than that test.
void mouse_button(WPARAM flags, LPARAM pos, uint32_t toggle_bit, uint32_t button, bool down) {
  // The casts to short keep the sign: a pointer one pixel left of the window arrives as 0xFFFF and
  // must become -1.
  int x = short(LOWORD(pos)), y = short(HIWORD(pos));
  bool two_button_rule = state.mouse_buttons == 2 && button != 4;
  if (!two_button_rule && button != 4) {
    state.gui->input.mouse_moved(uint32_t(flags), x, y, 0, button);
    return;
  }
  if (down) {
    if (state.gui->check_toggle_combo(toggle_bit)) {
      apply_mouse_capture();
      state.toggling_by_buttons = true;
      return;
    }
    if (two_button_rule) return;
  } else if (state.toggling_by_buttons) {
    // This release ends the gesture that toggled capture, so it clears its bit and is not passed
    // to the guest.
    state.gui->toggle_keys &= ~toggle_bit;
    state.toggling_by_buttons = false;
    return;
  } else {
    state.gui->toggle_keys &= ~toggle_bit;
  }
  state.gui->input.mouse_moved(uint32_t(flags), x, y, 0, button);
}

// Zero means the key cannot take part in a toggle combination, and callers then skip the check.
uint32_t toggle_bit_of(WPARAM vk) {
  switch (vk) {
    case VK_CONTROL: return TOGGLE_CTRL;
    case VK_MENU: return TOGGLE_ALT;
    case VK_F10: return TOGGLE_F10;
    case VK_F12: return TOGGLE_F12;
  }
  return 0;
}

// Runs on the window thread. Input is queued here and not given to a device, since the devices
// belong to the simulation thread.
LRESULT CALLBACK display_window_proc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_CREATE:
      // Three times a second this timer carries out postponed work: capture changes from the
      // simulation, recentring of a captured pointer and a pending fit.
      SetTimer(w, TIMER_CAPTURE, 330, nullptr);
      return 0;
    case WM_DESTROY:
      KillTimer(w, TIMER_CAPTURE);
      state.window_alive = false;
      return 0;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(w, &ps);
      {
        // Keeps the simulation thread from drawing into the bitmap halfway through the copy.
        std::lock_guard<std::mutex> d(state.draw_lock);
        const RECT& r = ps.rcPaint;
        // Stretching is horizontal, so source columns and width are halved while rows map one to
        // one.
        if (state.stretch == 2)
          StretchBlt(dc, r.left, r.top, r.right - r.left, r.bottom - r.top, state.memory_dc,
                     r.left / 2, r.top, (r.right - r.left) / 2, r.bottom - r.top, SRCCOPY);
        else
          BitBlt(dc, r.left, r.top, r.right - r.left, r.bottom - r.top, state.memory_dc, r.left,
                 r.top, SRCCOPY);
      }
      EndPaint(w, &ps);
      return 0;
    }
    case WM_KEYDOWN:
    case WM_SYSKEYDOWN: {
      // The key that completes the combination returns before queue_key, so its press does not
      // reach the guest.
      uint32_t bit = toggle_bit_of(wp);
      if (bit && state.gui->check_toggle_combo(bit)) {
        apply_mouse_capture();
        return 0;
      }
      // Bits 16 to 23 of lp are the scan code and bit 24 marks an extended key, giving nine bits:
      // left Ctrl is 0x01D, right Ctrl 0x11D.
      state.gui->input.queue_key(uint32_t(lp >> 16) & 0x1FF);
      return 0;
    }
    case WM_KEYUP:
    case WM_SYSKEYUP:
      if (uint32_t bit = toggle_bit_of(wp)) state.gui->toggle_keys &= ~bit;
      state.gui->input.queue_key((uint32_t(lp >> 16) & 0x1FF) | KEY_RELEASE_BIT);
      return 0;
    case WM_SYSCHAR:
      // Alt+Enter (context bit, not a repeat) switches full screen.
      if (wp == '\r' && (lp & (1 << 29)) && !(lp & (1 << 30)))
        state.fullscreen_request = state.fullscreen ? 1 : 2;
      // Returning here instead of calling DefWindowProc stops Windows from treating Alt plus a
      // character as a menu shortcut and beeping.
      return 0;
    case WM_CHAR:
    case WM_DEADCHAR:
    case WM_SYSDEADCHAR:
      return 0;
    case WM_TIMER:
      // Waits until the frame is the active window, so that a change made by the simulation does
      // not grab the pointer while the user works in another program.
      if (state.capture_change_pending && GetActiveWindow() == state.frame) apply_mouse_capture();
      // Putting the pointer back in the middle keeps it from reaching the screen's edge, where
      // movement in that direction would no longer be seen.
      if (state.captured) {
        POINT mid = {LONG(state.display_w / 2), LONG(state.display_h / 2)};
        ClientToScreen(w, &mid);
        SetCursorPos(mid.x, mid.y);
        state.gui->input.recentre(int(state.display_w), int(state.display_h));
      }
      if (state.fit_pending) fit_window();
      return 0;
    case WM_MOUSEMOVE:
      if (!state.toggling_by_buttons)
        state.gui->input.mouse_moved(uint32_t(wp), short(LOWORD(lp)), short(HIWORD(lp)), 0, 0);
      return 0;
    case WM_LBUTTONDOWN: mouse_button(wp, lp, TOGGLE_LBUTTON, 1, true); return 0;
    case WM_LBUTTONUP: mouse_button(wp, lp, TOGGLE_LBUTTON, 1, false); return 0;
    case WM_RBUTTONDOWN: mouse_button(wp, lp, TOGGLE_RBUTTON, 2, true); return 0;
    case WM_RBUTTONUP: mouse_button(wp, lp, TOGGLE_RBUTTON, 2, false); return 0;
    case WM_MBUTTONDOWN: mouse_button(wp, lp, TOGGLE_MBUTTON, 4, true); return 0;
    case WM_MBUTTONUP: mouse_button(wp, lp, TOGGLE_MBUTTON, 4, false); return 0;
    case WM_MOUSEWHEEL:
      if (!state.toggling_by_buttons) {
        // Wheel messages carry screen coordinates, unlike the other mouse messages, and need
        // converting. A notch is 120 units, so -240 becomes -2 and less than a full notch becomes
        // 0.
        POINT p = {short(LOWORD(lp)), short(HIWORD(lp))};
        ScreenToClient(w, &p);
        state.gui->input.mouse_moved(uint32_t(GET_KEYSTATE_WPARAM(wp)), p.x, p.y,
                                     GET_WHEEL_DELTA_WPARAM(wp) / 120, 0);
      }
      return 0;
  }
  return DefWindowProcA(w, msg, wp, lp);
}

LRESULT CALLBACK frame_window_proc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_DESTROY:
      // Ends the GetMessage loop in gui_thread_main, which then reports the thread as finished.
      PostQuitMessage(0);
      return 0;
    case WM_SIZE: {
      // This message can arrive while the children are still being created, hence the null checks.
      // The status bar is created before the display, so a display implies that it exists.
      if (state.toolbar) SendMessageA(state.toolbar, TB_AUTOSIZE, 0, 0);
      if (state.status) SendMessageA(state.status, WM_SIZE, 0, 0);
      if (state.display) {
        RECT client, bar = {0, 0, 0, 0}, status = {0, 0, 0, 0};
        GetClientRect(w, &client);
        if (!state.fullscreen) {
          if (state.toolbar_visible) GetWindowRect(state.toolbar, &bar);
          GetWindowRect(state.status, &status);
        }
        // The display gets what the bars leave: with a client area of 541 rows, a toolbar of 38
        // and a status bar of 23, that is 480 rows including its edge. In full screen both bars
        // count as zero.
        int top = bar.bottom - bar.top;
        MoveWindow(state.display, 0, top, client.right,
                   client.bottom - top - (status.bottom - status.top), TRUE);
        RECT inside;
        GetClientRect(state.display, &inside);
        // fit_window itself causes WM_SIZE, so calling it here would nest; a mismatch is noted and
        // left to the timer.
        if (!state.fullscreen &&
            (inside.right != LONG(state.display_w) || inside.bottom != LONG(state.display_h)))
          state.fit_pending = true;
      }
      return 0;
    }
    case WM_SETFOCUS:
      if (state.display) SetFocus(state.display);
      return 0;
    case WM_CLOSE:
      // The display has no WM_CLOSE case, so the default handling destroys it, and its WM_DESTROY
      // clears window_alive before the frame goes.
      if (state.display) SendMessageA(state.display, WM_CLOSE, 0, 0);
      DestroyWindow(w);
      return 0;
    case WM_DRAWITEM: {
      auto* item = reinterpret_cast<DRAWITEMSTRUCT*>(lp);
      if (item->hwndItem != state.status) break;
      // The pointer given to SB_SETTEXT by set_status_text, null for a part that has not been set.
      auto* p = reinterpret_cast<const status_part*>(item->itemData);
      if (!p) return TRUE;
      if (p->active) {
        // A COLORREF is 0x00BBGGRR, the reverse of the bitmap's order: 0x0040FF is an orange red
        // for writing, 0x00FF00 green for other activity.
        COLORREF back = p->write ? 0x0040FF : 0x00FF00;
        HBRUSH brush = CreateSolidBrush(back);
        FillRect(item->hDC, &item->rcItem, brush);
        DeleteObject(brush);
        SetBkColor(item->hDC, back);
        SetTextColor(item->hDC, 0x000000);
      } else {
        SetBkMode(item->hDC, TRANSPARENT);
        SetTextColor(item->hDC, 0x808080);
      }
      RECT r = item->rcItem;
      DrawTextA(item->hDC, p->text + 1, -1, &r, DT_SINGLELINE | DT_CENTER | DT_VCENTER);
      return TRUE;
    }
    case WM_NOTIFY: {
      auto* n = reinterpret_cast<NMHDR*>(lp);
      if (n->code == TTN_GETDISPINFOA) {
        auto* tip = reinterpret_cast<NMTTDISPINFOA*>(lp);
        // An id below 101 wraps to a huge unsigned number, so the single bounds check rejects it
        // too. Id 103 gives tip 2.
        size_t index = size_t(n->idFrom) - 101;
        if (index < state.tips.size()) tip->lpszText = const_cast<char*>(state.tips[index].c_str());
        return 0;
      }
      break;
    }
    case WM_COMMAND:
      // The handler is not run here: the click is queued and poll_events calls it on the
      // simulation thread.
      if (LOWORD(wp) > 100) state.gui->input.queue_click(LOWORD(wp) - 101);
      return 0;
  }
  return DefWindowProcA(w, msg, wp, lp);
}

// Creates the windows on the thread that will run their message loop, since Windows delivers
// messages to the creating thread. Whatever fails on the way, control reaches the end and sets
// gui_thread_finished, which exit() and open_frontend rely on.
void gui_thread_main() {
  HINSTANCE instance = GetModuleHandleA(nullptr);
  state.thread_started = true;
  INITCOMMONCONTROLSEX icc = {sizeof icc, ICC_BAR_CLASSES};
  InitCommonControlsEx(&icc);
  WNDCLASSA frame_class = {};
  frame_class.lpfnWndProc = frame_window_proc;
  frame_class.hInstance = instance;
  frame_class.hIcon = LoadIconA(instance, MAKEINTRESOURCEA(1000));
  frame_class.hCursor = LoadCursorA(nullptr, reinterpret_cast<LPCSTR>(IDC_ARROW));
  frame_class.hbrBackground = HBRUSH(COLOR_BTNFACE + 1);
  frame_class.lpszClassName = FRAME_CLASS;
  RegisterClassA(&frame_class);
  WNDCLASSA display_class = {};
  display_class.lpfnWndProc = display_window_proc;
  display_class.hInstance = instance;
  display_class.hCursor = LoadCursorA(nullptr, reinterpret_cast<LPCSTR>(IDC_ARROW));
  display_class.hbrBackground = HBRUSH(GetStockObject(BLACK_BRUSH));
  display_class.lpszClassName = DISPLAY_CLASS;
  RegisterClassA(&display_class);

  state.frame = CreateWindowA(FRAME_CLASS, FRAME_TITLE, FRAME_STYLE,
                              CW_USEDEFAULT, CW_USEDEFAULT, 660, 560, nullptr, nullptr, instance,
                              nullptr);
  if (state.frame) {
    // Created without WS_VISIBLE: it stays hidden until draw_header_bar, when the buttons have
    // been added.
    state.toolbar = CreateWindowExA(0, TOOLBARCLASSNAMEA, nullptr,
                                    WS_CHILD | TBSTYLE_FLAT | TBSTYLE_TOOLTIPS | CCS_TOP, 0, 0, 0,
                                    0, state.frame, HMENU(INT_PTR(TOOLBAR_ID)), instance, nullptr);
    // The toolbar must know the structure size before buttons are added, and the picture size
    // before bitmaps are.
    SendMessageA(state.toolbar, TB_BUTTONSTRUCTSIZE, sizeof(TBBUTTON), 0);
    SendMessageA(state.toolbar, TB_SETBITMAPSIZE, 0, MAKELPARAM(32, 32));
    state.status = CreateWindowExA(0, STATUSCLASSNAMEA, nullptr, WS_CHILD | WS_VISIBLE, 0, 0, 0,
                                   0, state.frame, HMENU(INT_PTR(STATUS_ID)), instance, nullptr);
    // Right-hand edges in pixels: part 1 spans 210 to 300, part 2 spans 300 to 340, and -1 extends
    // the last part to the window's border.
    int edges[STATUS_PARTS] = {210, 300, 340, 380, 420, 460, 500, 540, 580, 620, 660, 700, -1};
    SendMessageA(state.status, SB_SETPARTS, STATUS_PARTS, LPARAM(edges));
    set_status_text(state.enable_text.c_str(), 0, false, false);
    state.display = CreateWindowExA(WS_EX_CLIENTEDGE, DISPLAY_CLASS, nullptr,
                                    WS_CHILD | WS_VISIBLE, 0, 0, 640, 480, state.frame, nullptr,
                                    instance, nullptr);
    // The input method editor would take the guest's keys: off, where the
    // system has one.
    if (HMODULE user32 = GetModuleHandleA("user32.dll")) {
      using enable_ime_t = BOOL(WINAPI*)(HWND, BOOL);
      if (FARPROC f = GetProcAddress(user32, "WINNLSEnableIME"))
        reinterpret_cast<enable_ime_t>(reinterpret_cast<void*>(f))(state.display, FALSE);
    }
  }
  BITMAPINFO info = {};
  // The negative height makes row 0 the top row. The bitmap is created once at the largest size,
  // so a mode change needs no new one and pixels stays valid.
  info.bmiHeader = {sizeof(BITMAPINFOHEADER), LONG(FRAME_MAX_WIDTH), -LONG(FRAME_MAX_HEIGHT), 1,
                    32, BI_RGB, 0, 0, 0, 0, 0};
  if (state.display) {
    HDC dc = GetDC(state.display);
    void* bits = nullptr;
    state.offscreen = CreateDIBSection(dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    state.memory_dc = CreateCompatibleDC(dc);
    ReleaseDC(state.display, dc);
    if (state.offscreen && state.memory_dc) {
      // Set after both the bitmap and its device context exist, so a non-null pixels serves below
      // as proof that setup succeeded. Selecting the bitmap lets GDI calls and direct writes reach
      // the same memory.
      state.pixels = static_cast<uint32_t*>(bits);
      SelectObject(state.memory_dc, state.offscreen);
    }
  }
  if (state.pixels) {
    SetFocus(state.display);
    fit_window();
    ShowWindow(state.frame, SW_SHOW);
    SetFocus(state.display);
    state.gui->input.recentre(int(state.display_w), int(state.display_h));
    // Releases the wait in open_frontend and opens the drawing methods that test it, so the bitmap
    // must be ready by now.
    state.window_alive = true;
    state.gui->blank_display();
    MSG m;
    // GetMessage returns 0 for WM_QUIT and -1 for an error; the comparison ends the loop on both.
    while (GetMessageA(&m, nullptr, 0, 0) > 0) {
      TranslateMessage(&m);
      DispatchMessageA(&m);
    }
  }
  state.window_alive = false;
  state.gui->gui_thread_finished = true;
}

// Prepares the header that draw_tile gives to GDI. Masks and palette share the same memory, so a
// change from 8 to 16 bits parks entries 0 to 2 in set_aside and a later change back restores
// them. Going from 16 to 16 restores and parks them again, which leaves them intact.
void describe_tiles(unsigned bpp) {
  BITMAPINFOHEADER& h = state.tile_info.header;
  RGBQUAD* c = state.tile_info.colours;
  bool had_masks = h.biCompression == BI_BITFIELDS;
  if (had_masks) std::memcpy(c, state.set_aside, sizeof state.set_aside);
  h = {sizeof(BITMAPINFOHEADER), LONG(state.tile_w), -LONG(state.tile_h), 1, WORD(bpp), BI_RGB,
       0, 4500, 4500, 256, 0};
  // A 16-bit BI_RGB bitmap means five bits per channel, which is what 15 bits per pixel needs, so
  // no masks are used.
  if (bpp == 15) h.biBitCount = 16;
  if (bpp == 16) {
    std::memcpy(state.set_aside, c, sizeof state.set_aside);
    // Five bits of red, six of green and five of blue, from the top down.
    const DWORD masks[3] = {0xF800, 0x07E0, 0x001F};
    std::memcpy(c, masks, sizeof masks);
    h.biCompression = BI_BITFIELDS;
  }
}

}  // namespace

// Falls back to the foreground window when no frame exists, so the result need not belong to this
// program.
void* find_frame_window() {
  HWND w = FindWindowA(FRAME_CLASS, nullptr);
  return w ? w : GetForegroundWindow();
}

qz_win32_gui_c::qz_win32_gui_c() { state.gui = this; }

qz_win32_gui_c::~qz_win32_gui_c() {
  // Leaves the pointer alone if another object has registered itself since.
  if (state.gui == this) state.gui = nullptr;
}

// Fills in desktop size, tile size and hint texts before the thread starts, because
// gui_thread_main reads them without a lock. Options are refused with a panic; argv[0] is skipped.
void qz_win32_gui_c::open_frontend(int argc, char** argv, unsigned tile_width,
                                   unsigned tile_height, unsigned) {
  set_prefix("WGUI");
  state.dialogs =
      std::strcmp(sim_interface->lookup_param_enum("general.config_interface")->get_selected(),
                  "win32config") == 0;
  RECT desktop;
  if (GetWindowRect(GetDesktopWindow(), &desktop)) {
    state.desktop_w = desktop.right - desktop.left;
    state.desktop_h = desktop.bottom - desktop.top;
  }
  state.tile_w = tile_width;
  state.tile_h = tile_height;
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "legacyF12") == 0)
      panic("The option 'legacyF12' is now deprecated - use 'mouse: toggle=f12' instead");
    else
      panic("Unknown win32 option '%s'", argv[i]);
  }
  state.mouse_buttons = GetSystemMetrics(SM_CMOUSEBUTTONS);
  char text[80];
  // Without a middle button the default combination cannot be pressed, so the hint names both
  // remaining buttons, matching the two-button case in mouse_button.
  if (toggle_method == 0 && state.mouse_buttons == 2) {
    state.enable_text = "CTRL + Lbutton + Rbutton enables mouse ";
    state.disable_text = "CTRL + Lbutton + Rbutton disables mouse";
    state.capture_tip = "Enable mouse capture\nUse CTRL + Lbutton + Rbutton to release";
  } else {
    std::snprintf(text, sizeof text, "%s enables mouse ", toggle_text);
    state.enable_text = text;
    std::snprintf(text, sizeof text, "%s disables mouse", toggle_text);
    state.disable_text = text;
    std::snprintf(text, sizeof text, "Enable mouse capture\nUse %s to release", toggle_text);
    state.capture_tip = text;
  }
  guest_width = 640;
  guest_height = 480;
  frame_bpp = 8;
  builtin_text_font(glyph_table);
  describe_tiles(8);
  if (!GetModuleHandleA(nullptr)) {
    set_action(LOGLEV_PANIC, ACT_FATAL);
    panic("GetModuleHandle failure!");
    return;
  }
  // Detached: the end of the run may come on any thread, and exit() waits
  // for gui_thread_finished instead of a join.
  std::thread(gui_thread_main).detach();
  // The window thread needs a moment to create its windows; the drawing
  // slots check window_alive, so a slow host only loses the first frames.
  for (int i = 0; i < 200 && !gui_thread_finished && !state.window_alive; i++) Sleep(10);
  host::set_thread_priority(host::PRIORITY_BELOW_NORMAL);
  if (qz_param_bool_c* p = sim_interface->lookup_param_bool("display.private_colormap")) p->get();
  if (sim_interface->lookup_param_bool("keyboard_mouse.keyboard.use_mapping")->get())
    load_keymap(sim_interface->lookup_param_string("keyboard_mouse.keyboard.keymap")->getptr(),
                nullptr);
  if (state.dialogs)
    dialog_caps = DIALOG_CAP_FLOPPY | DIALOG_CAP_CDROM | DIALOG_CAP_SNAPSHOT | DIALOG_CAP_RUNTIME |
                  DIALOG_CAP_USER | DIALOG_CAP_SAVE_STATE;
}

// The simulation thread's regular visit: it empties the input queue in order, then applies
// capture, full-screen and speed changes. After the window thread has ended it panics instead.
void qz_win32_gui_c::poll_events() {
  if (gui_thread_finished) {
    set_action(LOGLEV_PANIC, ACT_FATAL);
    panic("Window closed, exiting!");
    return;
  }
  std::vector<win32_input_event_t> events;
  int capture;
  input.take(&events, &capture);
  for (const win32_input_event_t& e : events) {
    if (e.event == WIN32_EVENT_MOTION || (e.event & 0xFF000000) == WIN32_EVENT_BUTTONS) {
      if (!device_hub.mouse_enabled) continue;
      // A USB mouse takes precedence over the other one when both are attached. Mouse events are
      // dropped when the mouse is disabled or no motion hook is set.
      const mouse_hook_t& hook =
          device_hub.usb_mouse_hook.device ? device_hub.usb_mouse_hook : device_hub.mouse_hook;
      if (!hook.device || !hook.motion) continue;
      if (e.event == WIN32_EVENT_MOTION)
        hook.motion(hook.device, int(e.dx), int(e.dy), int(e.dz), e.buttons);
      else
        hook.motion(hook.device, 0, 0, 0, e.event & 7);
    } else if ((e.event & 0xFF000000) == WIN32_EVENT_CLICK) {
      unsigned index = e.event & 0xFFFF;
      if (index < state.handlers.size()) (this->*state.handlers[index])();
    } else {
      // Nine bits of scan code are translated to a key; a negative result means no such key and
      // the event is skipped. The release bit is carried over unchanged.
      int key = scancode_to_key(e.event & 0x1FF);
      if (key < 0) continue;
      device_hub.dev_keyboard->gen_scancode(uint32_t(key) | (e.event & KEY_RELEASE_BIT));
    }
  }
  // A negative value means the user has not toggled capture since the last call.
  if (capture >= 0) sim_interface->lookup_param_bool("keyboard_mouse.mouse.enabled")->set(capture);
  // exchange reads and clears in one step, so a request is served once and one arriving in between
  // is not lost.
  switch (state.fullscreen_request.exchange(0)) {
    case 1:  // back to the guest's own size in a window, shorter than the desktop
      // The height is capped one row below the desktop's because fit_window would otherwise choose
      // full screen again: a guest of 1080 rows on a 1080-row desktop comes back with 1079.
      dimension_update(state.windowed_w,
                       std::min(state.windowed_h, unsigned(std::max(state.desktop_h - 1, 1))),
                       state.windowed_text ? state.font_h : 0,
                       state.windowed_text ? state.font_w : 0, state.bpp);
      break;
    case 2:
      // Saved before dimension_update overwrites them. The text flag is needed as well, since the
      // call below passes a font height of 0 and so turns text mode off.
      state.windowed_w = state.guest_w;
      state.windowed_h = state.guest_h;
      state.windowed_text = state.text_mode;
      dimension_update(unsigned(state.desktop_w), unsigned(state.desktop_h), 0, 0, state.bpp);
      break;
  }
  // The speed is measured here, on the simulation thread, so that the
  // window thread never reads the simulation's tick counter.
  uint32_t now = GetTickCount();
  uint64_t ticks = pc_system.now_ticks();
  // Zero stands for "no measurement yet", so a clock that reads 0 is stored as 1. The unsigned
  // subtraction below stays right when the millisecond counter wraps.
  if (state.measure_ms == 0) {
    state.measure_ms = now ? now : 1;
    state.measure_ticks = ticks;
  } else if (now - state.measure_ms >= 1000) {
    // Scales to one second: 2,500,000 ticks in 1250 ms give 2,000,000. The result is capped to fit
    // 32 bits.
    show_speed(uint32_t(std::min<uint64_t>(
        (ticks - state.measure_ticks) * 1000 / (now - state.measure_ms), 0xFFFFFFFFu)));
    state.measure_ms = now ? now : 1;
    state.measure_ticks = ticks;
  }
  // The flag is cleared after the text has been sent, which frees the buffer for the next
  // show_speed.
  if (state.speed_text_pending) {
    set_status_text(state.speed_text, 1, false, false);
    state.speed_text_pending = false;
  }
}

// Takes the rectangle under the lock and invalidates outside it. Drawing that happens in between
// starts a new rectangle for the next flush.
void qz_win32_gui_c::flush_display() {
  RECT r;
  {
    std::lock_guard<std::mutex> d(state.draw_lock);
    if (!state.is_dirty) return;
    r = state.dirty;
    state.is_dirty = false;
  }
  r.right++;
  r.bottom++;
  if (state.display) InvalidateRect(state.display, &r, FALSE);
}

void qz_win32_gui_c::blank_display() {
  // window_alive is set after pixels, so whoever passes this test has a bitmap to write to.
  if (!state.window_alive && !state.pixels) return;
  std::lock_guard<std::mutex> d(state.draw_lock);
  for (unsigned y = 0; y < state.display_h && y < FRAME_MAX_HEIGHT; y++)
    std::fill_n(state.pixels + size_t(y) * FRAME_MAX_WIDTH,
                std::min(state.display_w, FRAME_MAX_WIDTH), 0u);
  // Passes the guest's width although display_w was filled, because mark_dirty applies the stretch
  // itself.
  mark_dirty(0, 0, int(state.guest_w), int(state.guest_h));
}

// GDI converts the tile from the guest's pixel format to the bitmap's 32 bits, guided by
// tile_info. The tile must therefore match the depth last given to describe_tiles.
void qz_win32_gui_c::draw_tile(const uint8_t* tile, unsigned x, unsigned y) {
  if (!state.memory_dc) return;
  std::lock_guard<std::mutex> d(state.draw_lock);
  SetDIBitsToDevice(state.memory_dc, int(x), int(y), state.tile_w, state.tile_h, 0, 0, 0,
                    state.tile_h, tile, reinterpret_cast<BITMAPINFO*>(&state.tile_info),
                    DIB_RGB_COLORS);
  // GDI may batch its work, while draw_text_screen and read_pixel touch the memory directly.
  // Flushing under the lock makes sure the tile has landed before they get in.
  GdiFlush();
  mark_dirty(int(x), int(y), int(x + state.tile_w), int(y + state.tile_h));
}

// Returns 1 when the table used for drawing changed. It returns 0 for an index past 255, and at 16
// bits per pixel for entries 0 to 2, which go to set_aside so that they do not overwrite the
// masks.
int qz_win32_gui_c::set_palette_entry(unsigned index, uint8_t red, uint8_t green, uint8_t blue) {
  if (index > 255) return 0;
  RGBQUAD q = {blue, green, red, 0};
  if (state.tile_info.header.biCompression == BI_BITFIELDS && index < 3) {
    state.set_aside[index] = q;
    return 0;
  }
  state.tile_info.colours[index] = q;
  return 1;
}

// A font height of 0 means a graphics mode. Font and grid are updated before the early return,
// since a guest may change its font without changing the screen size: 720 by 400 with a 9 by 16
// font gives 80 columns and 25 rows.
void qz_win32_gui_c::dimension_update(unsigned width, unsigned height, unsigned font_height,
                                      unsigned font_width, unsigned bpp) {
  state.text_mode = font_height != 0;
  if (state.text_mode && font_width) {
    state.font_h = font_height;
    state.font_w = font_width;
    state.columns = width / font_width;
    state.rows = height / font_height;
  }
  if (width == state.guest_w && height == state.guest_h && bpp == state.bpp) return;
  // The bitmap has a fixed size, so a larger mode is cut to what it can hold.
  width = std::min(width, FRAME_MAX_WIDTH);
  height = std::min(height, FRAME_MAX_HEIGHT);
  state.guest_w = state.display_w = width;
  state.guest_h = state.display_h = height;
  state.stretch = 1;
  // Narrow text modes are shown at double width: 40 columns of 9 pixels make 360, displayed as
  // 720.
  if (state.text_mode && width < 400) {
    state.display_w = width * 2;
    state.stretch = 2;
  }
  state.bpp = bpp;
  describe_tiles(bpp);
  // Comes after the sizes are stored, because both fit_window and the WM_SIZE it triggers compare
  // against display_w and display_h.
  fit_window();
  guest_width = uint16_t(width);
  guest_height = uint16_t(height);
  frame_bpp = uint8_t(bpp);
}

// The planner compares old and new text and returns the cells to redraw; this method paints them
// straight into the bitmap.
void qz_win32_gui_c::draw_text_screen(const uint8_t* old_text, const uint8_t* new_text,
                                      unsigned cursor_x, unsigned cursor_y,
                                      text_mode_info_t info) {
  if (!state.window_alive || !state.pixels || state.font_w == 0 || state.font_h == 0) return;
  // Copied before the flags are cleared, as the planner must still learn that glyph shapes changed
  // even where the text did not.
  bool glyphs_changed = glyphs_dirty;
  if (glyphs_dirty) {
    for (bool& g : glyph_dirty) g = false;
    glyphs_dirty = false;
  }
  uint32_t colours[16];
  // A text colour goes through two tables: the VGA palette register gives an index, and the
  // palette gives the colour. Resolving the 16 colours once saves doing it per pixel.
  for (unsigned i = 0; i < 16; i++)
    colours[i] = colour_of(state.tile_info.colours[device_hub.dev_vga->get_palette_reg(uint8_t(i))]);
  text_geometry_t geometry = {state.font_w, state.font_h, state.columns,
                              state.rows,   state.guest_w, state.guest_h};
  const std::vector<text_cell_t>& cells = state.text_planner.plan(
      old_text, new_text, cursor_x, cursor_y, info, geometry, glyphs_changed);
  int fw = int(state.text_planner.cell_width());
  unsigned fh = state.text_planner.cell_height();
  int screen_h = int(state.guest_h), screen_w = int(state.guest_w);
  // Taken after planning, which does not touch the bitmap, so painting is held up no longer than
  // needed.
  std::lock_guard<std::mutex> d(state.draw_lock);
  for (const text_cell_t& cell : cells) {
    // The low half of the attribute is the foreground and the high half the background: 0x1F is
    // colour 15 on colour 1.
    uint32_t fg = colours[cell.attribute & 0x0F], bg = colours[cell.attribute >> 4];
    uint8_t c = cell.character;
    bool graphics = info.line_graphics && c >= 0xC0 && c <= 0xDF;
    // Clips a cell that hangs over the side: at x = -3 with width 9, screen columns 0 to 5 are
    // drawn, starting with glyph column 3.
    int left = std::max(cell.x, 0), right = std::min(cell.x + fw, screen_w);
    if (left >= right) continue;
    // Starts as an empty range, so a cell whose lines are all clipped marks nothing dirty.
    int top = screen_h, bottom = 0;
    for (unsigned line = cell.first_line; line <= cell.last_line && line < fh; line++) {
      int y = cell.y + int(line);
      if (y < cell.clip_top || y >= cell.clip_bottom) continue;
      uint8_t bits = glyph_table[c][line];
      uint32_t* out = state.pixels + size_t(y) * FRAME_MAX_WIDTH;
      for (int x = left; x < right; x++) {
        unsigned px = unsigned(x - cell.x);
        // Glyphs are eight pixels wide with the leftmost in the top bit. A ninth column is
        // background, except for the characters 0xC0 to 0xDF with line graphics on, where it
        // repeats the eighth so that box lines join up.
        bool on = px < 8 ? (bits & (0x80 >> px)) != 0 : graphics && (bits & 1);
        out[x] = on ? fg : bg;
      }
      top = std::min(top, y);
      bottom = std::max(bottom, y + 1);
    }
    if (top < bottom) mark_dirty(left, top, right, bottom);
  }
}

// Reads bitmap positions, before any stretching. Outside the bitmap, or before it exists, the
// result is 0, the same as black.
uint32_t qz_win32_gui_c::read_pixel(unsigned x, unsigned y) {
  if (!state.pixels || x >= FRAME_MAX_WIDTH || y >= FRAME_MAX_HEIGHT) return 0;
  std::lock_guard<std::mutex> d(state.draw_lock);
  return state.pixels[size_t(y) * FRAME_MAX_WIDTH + x] & 0xFFFFFF;
}

// Converts a picture to the form CreateBitmap expects and returns its image index in the toolbar,
// the number add_header_button and swap_button_bitmap take.
unsigned qz_win32_gui_c::make_header_bitmap(const uint8_t* bits, unsigned width,
                                            unsigned height) {
  std::vector<uint8_t> mono(size_t((width + 15) / 16 * 2) * height);
  // Source rows are padded to bytes, CreateBitmap's rows to 16-bit words: a width of 20 takes 3
  // bytes in and 4 out.
  unsigned in_pitch = (width + 7) / 8, out_pitch = (width + 15) / 16 * 2;
  for (unsigned y = 0; y < height; y++)
    for (unsigned i = 0; i < in_pitch; i++) {
      uint8_t b = bits[y * in_pitch + i], r = 0;
      // The source has its leftmost pixel in the lowest bit, Windows in the highest, and the
      // colours are inverted: 0x01 is mirrored to 0x80 and stored as 0x7F.
      for (int k = 0; k < 8; k++) r |= uint8_t(((b >> k) & 1) << (7 - k));
      mono[y * out_pitch + i] = uint8_t(~r);
    }
  // Reaching the limit is handled like a failed creation, with a null handle and the same panic.
  HBITMAP picture = state.pictures.size() < MAX_HEADER_BITMAPS
                        ? CreateBitmap(int(width), int(height), 1, 1, mono.data())
                        : nullptr;
  if (!picture) {
    set_action(LOGLEV_PANIC, ACT_FATAL);
    panic("Header bitmap creation failure!");
    return 0;
  }
  state.pictures.push_back(picture);
  TBADDBITMAP add = {nullptr, UINT_PTR(picture)};
  return unsigned(SendMessageA(state.toolbar, TB_ADDBITMAP, 1, LPARAM(&add)));
}

// The returned index ties together the handler, the tip and the command id 101 + index, so buttons
// must not be removed or reordered in those lists.
unsigned qz_win32_gui_c::add_header_button(unsigned picture, unsigned alignment,
                                           header_handler_t handler) {
  if (state.handlers.size() >= MAX_HEADER_BUTTONS) {
    set_action(LOGLEV_PANIC, ACT_FATAL);
    panic("Header bitmap creation failure!");
    return 0;
  }
  // One separator goes in ahead of the first button and stays between the left and right groups.
  if (state.handlers.empty()) {
    TBBUTTON separator = {};
    separator.fsStyle = BTNS_SEP;
    SendMessageA(state.toolbar, TB_ADDBUTTONSA, 1, LPARAM(&separator));
  }
  unsigned index = unsigned(state.handlers.size());
  state.handlers.push_back(handler);
  state.tips.emplace_back();
  TBBUTTON b = {};
  b.iBitmap = int(picture);
  b.idCommand = int(101 + index);
  b.fsState = TBSTATE_ENABLED;
  b.fsStyle = BTNS_BUTTON;
  // Left buttons line up in order before the separator; right ones go directly after it, pushing
  // earlier ones along. With two left buttons at 0 and 1 the separator is at 2, and each right
  // button is inserted at 3.
  int at = alignment == BUTTON_ALIGN_LEFT ? state.left_insert++ : state.left_insert + 1;
  SendMessageA(state.toolbar, TB_INSERTBUTTONA, WPARAM(at), LPARAM(&b));
  return index;
}

void qz_win32_gui_c::swap_button_bitmap(unsigned button, unsigned picture) {
  int id = int(101 + button);
  // Asks first, so that a button already showing the picture is not repainted.
  if (SendMessageA(state.toolbar, TB_GETBITMAP, WPARAM(id), 0) == LRESULT(picture)) return;
  SendMessageA(state.toolbar, TB_CHANGEBITMAP, WPARAM(id), LPARAM(picture));
}

void qz_win32_gui_c::draw_header_bar() {
  if (state.toolbar_visible || !state.toolbar) return;
  SendMessageA(state.toolbar, TB_AUTOSIZE, 0, 0);
  ShowWindow(state.toolbar, SW_SHOW);
  // Set before fit_window, which adds the toolbar's height only when this is true. It also makes a
  // repeated call do nothing.
  state.toolbar_visible = true;
  fit_window();
  set_button_tip(mouse_button_id, state.capture_tip.c_str());
}

void qz_win32_gui_c::set_button_tip(unsigned button, const char* tip) {
  if (button < state.tips.size()) state.tips[button] = tip;
}

// On success the caller owns a new buffer with a closing zero that length does not count. On
// failure it returns 0 and leaves both outputs untouched. The clipboard keeps its own handle, so
// that is unlocked but not freed.
int qz_win32_gui_c::read_clipboard_text(std::unique_ptr<uint8_t[]>* bytes, uint32_t* length) {
  if (!OpenClipboard(state.frame)) return 0;
  int result = 0;
  if (HANDLE data = GetClipboardData(CF_TEXT)) {
    if (const char* text = static_cast<const char*>(GlobalLock(data))) {
      // The clipboard's own size bounds the copy: its text need not end.
      size_t n = strnlen(text, GlobalSize(data));
      bytes->reset(new uint8_t[n + 1]);
      std::memcpy(bytes->get(), text, n);
      (*bytes)[n] = 0;
      *length = uint32_t(n);
      GlobalUnlock(data);
      result = 1;
    }
  }
  CloseClipboard();
  return result;
}

int qz_win32_gui_c::write_clipboard_text(const char* text, uint32_t length) {
  if (!OpenClipboard(state.frame)) return 0;
  // Besides removing the old contents this makes the frame the clipboard's owner, and so has to
  // come before SetClipboardData.
  EmptyClipboard();
  HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, size_t(length) + 1);
  int result = 0;
  if (memory) {
    char* out = static_cast<char*>(GlobalLock(memory));
    std::memcpy(out, text, length);
    out[length] = 0;
    GlobalUnlock(memory);
    // On success the system owns the memory and it must not be freed here; after a failure it is
    // still ours.
    if (SetClipboardData(CF_TEXT, memory))
      result = 1;
    else
      GlobalFree(memory);
  }
  CloseClipboard();
  return result;
}

// Leaves the change for the display window's timer, which calls apply_mouse_capture. A value equal
// to the current state, or one arriving while another is pending, is ignored.
void qz_win32_gui_c::mouse_capture_changed(bool enabled) {
  if (enabled == state.captured || state.capture_change_pending) return;
  state.pending_capture = enabled;
  state.capture_change_pending = true;
}

// Item 0 is shown in part 2, item 1 in part 3 and so on; -1 updates them all. Other indexes out of
// range are ignored.
void qz_win32_gui_c::set_status_item(int index, int active, int write) {
  auto set = [&](int part) {
    // An empty text means the part has not been sent yet, so the first call goes through even if
    // both flags are already false.
    status_part& p = state.parts[part];
    // Disks call this on every access: only a change reaches the window.
    if (p.text[0] && p.active == bool(active) && p.write == bool(write)) return;
    set_status_text(status_items[part - 2].name, part, active, write);
  };
  if (index == -1) {
    for (int i = 0; i < status_count; i++) set(i + 2);
  } else if (index >= 0 && index < status_count) {
    set(index + 2);
  }
}

// Expects a call about once a second, as poll_events makes, because the running total simply adds
// each rate. At 12,345,678 it prints 12.3 MIPS and adds 12345 to a total kept in thousands.
void qz_win32_gui_c::show_speed(uint32_t ips) {
  if (state.speed_text_pending) return;
  uint32_t now = GetTickCount();
  if (!state.speed_started) {
    // The first measurement already covers a second, so the clock starts that much earlier.
    state.speed_start = now - 1000;
    state.speed_started = true;
  }
  state.speed_total += ips / 1000;
  std::printf("MIPS:%3u.%01u %5d s  MI:%6u\n", ips / 1000000, (ips % 1000000) / 100000,
              int((now - state.speed_start) / 1000), unsigned(state.speed_total / 1000));
  std::snprintf(state.speed_text, sizeof state.speed_text, "IPS: %9u", ips);
  state.speed_text_pending = true;
}

// Falls back to 1024 by 768 when the desktop size could not be read; the depth is that of the
// off-screen bitmap.
void qz_win32_gui_c::query_host_screen(uint16_t* width, uint16_t* height, uint16_t* bpp) {
  *width = uint16_t(state.desktop_w ? state.desktop_w : 1024);
  *height = uint16_t(state.desktop_h ? state.desktop_h : 768);
  *bpp = 32;
}

void qz_win32_gui_c::exit() {
  std::printf("# In qz_win32_gui_c::exit(void)!\n");
  // Without a thread nobody would set gui_thread_finished, and the wait below would not end.
  if (!state.thread_started) return;
  // Starts the chain that ends the wait: WM_CLOSE destroys the frame, WM_DESTROY posts the quit
  // message, and the message loop returns. If the user has closed the window already, the loop
  // below is passed at once or as soon as the thread is done.
  if (state.frame) PostMessageA(state.frame, WM_CLOSE, 0, 0);
  while (!gui_thread_finished) Sleep(500);
}
