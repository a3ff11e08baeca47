// The host-input path of the window front-end that needs no window: the
// ring the window thread fills and the simulation thread drains, the
// modifier filter in front of it, mouse-motion coalescing and the table
// from host scan codes to key codes.
#pragma once

#include <cstdint>
#include <vector>

#include "host/thread.h"

// Host scan code (set 1, + 0x100 for an extended key) -> key code, or -1.
int scancode_to_key(unsigned scancode);

struct win32_input_event_t {
  uint32_t event, dx, dy, dz, buttons;
};

// Event words besides keys (host scan code, KEY_RELEASE_BIT for a release).
constexpr uint32_t WIN32_EVENT_CLICK = 0x08000000;   // | header button index
constexpr uint32_t WIN32_EVENT_BUTTONS = 0x20000000;  // | buttons
constexpr uint32_t WIN32_EVENT_MOTION = 0x22000000;

class win32_input_c {
 public:
  static constexpr unsigned RING_SIZE = 20;

  // Window thread. A key press or release by host scan code.
  void queue_key(uint32_t code);
  void queue_click(unsigned button);
  // flags: the message's button flags (1 left, 2 right, 0x10 middle);
  // changed: the button this message is about (1, 2, 4) or 0.
  void mouse_moved(uint32_t flags, int x, int y, int dz, uint32_t changed);
  // Sends what motion is pending and measures from the middle of the display.
  void recentre(int width, int height);
  void request_capture(bool captured);

  // Simulation thread: every waiting event in order; *capture is -1 when no
  // capture change was asked, else the captured value.
  void take(std::vector<win32_input_event_t>* events, int* capture);

 private:
  bool ring_full() const { return (tail + 1) % RING_SIZE == head; }
  void enqueue_key(uint32_t code);  // queue lock held
  void store(const win32_input_event_t& e);
  void flush_motion();  // motion lock and queue lock held
  void queue_buttons(uint32_t buttons);  // motion lock held

  host::mutex queue_lock;
  win32_input_event_t ring[RING_SIZE] = {};
  unsigned head = 0, tail = 0;
  // Releases that found the ring full, by scan code: sent after it, so a
  // guest never keeps a key down that the host let go.
  bool release_pending[512] = {};
  bool any_release_pending = false;
  int capture_request = -1;
  bool ctrl_l = false, shift_l = false, shift_r = false, alt_l = false, ctrl_r = false,
       alt_r = false;

  host::mutex motion_lock;
  int last_x = 0, last_y = 0, ref_x = 0, ref_y = 0;
  int pending_dx = 0, pending_dy = 0, pending_dz = 0;
  uint32_t last_buttons = 0;
};
