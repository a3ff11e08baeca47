/*
 * Queues keyboard and mouse input for the guest. Keys, clicks, button changes and motion share one
 * small ring guarded by queue_lock, and take() hands them on in order. Motion is not queued per
 * message: mouse_moved() keeps only the distance from a reference point, and flush_motion() turns
 * it into one event when the buttons change, the pointer is recentred or take() runs. Where both
 * locks are needed, motion_lock comes before queue_lock; the opposite order could deadlock.
 */
#include "ui/win32_input.h"

#include <mutex>

#include "ui/keys.h"

namespace {

struct scan_entry {
  uint16_t scancode;
  int16_t key;
};

// Pause arrives as 0x045 and Num Lock as 0x145 from the host.
const scan_entry scan_table[] = {
    {0x001, QZ_KEY_ESC}, {0x002, QZ_KEY_1}, {0x003, QZ_KEY_2}, {0x004, QZ_KEY_3},
    {0x005, QZ_KEY_4}, {0x006, QZ_KEY_5}, {0x007, QZ_KEY_6}, {0x008, QZ_KEY_7},
    {0x009, QZ_KEY_8}, {0x00A, QZ_KEY_9}, {0x00B, QZ_KEY_0}, {0x00C, QZ_KEY_MINUS},
    {0x00D, QZ_KEY_EQUALS}, {0x00E, QZ_KEY_BACKSPACE}, {0x00F, QZ_KEY_TAB},
    {0x010, QZ_KEY_Q}, {0x011, QZ_KEY_W}, {0x012, QZ_KEY_E}, {0x013, QZ_KEY_R},
    {0x014, QZ_KEY_T}, {0x015, QZ_KEY_Y}, {0x016, QZ_KEY_U}, {0x017, QZ_KEY_I},
    {0x018, QZ_KEY_O}, {0x019, QZ_KEY_P}, {0x01A, QZ_KEY_LEFT_BRACKET},
    {0x01B, QZ_KEY_RIGHT_BRACKET}, {0x01C, QZ_KEY_ENTER}, {0x01D, QZ_KEY_CTRL_L},
    {0x01E, QZ_KEY_A}, {0x01F, QZ_KEY_S}, {0x020, QZ_KEY_D}, {0x021, QZ_KEY_F},
    {0x022, QZ_KEY_G}, {0x023, QZ_KEY_H}, {0x024, QZ_KEY_J}, {0x025, QZ_KEY_K},
    {0x026, QZ_KEY_L}, {0x027, QZ_KEY_SEMICOLON}, {0x028, QZ_KEY_SINGLE_QUOTE},
    {0x029, QZ_KEY_GRAVE}, {0x02A, QZ_KEY_SHIFT_L}, {0x02B, QZ_KEY_BACKSLASH},
    {0x02C, QZ_KEY_Z}, {0x02D, QZ_KEY_X}, {0x02E, QZ_KEY_C}, {0x02F, QZ_KEY_V},
    {0x030, QZ_KEY_B}, {0x031, QZ_KEY_N}, {0x032, QZ_KEY_M}, {0x033, QZ_KEY_COMMA},
    {0x034, QZ_KEY_PERIOD}, {0x035, QZ_KEY_SLASH}, {0x036, QZ_KEY_SHIFT_R},
    {0x037, QZ_KEY_KP_MULTIPLY}, {0x038, QZ_KEY_ALT_L}, {0x039, QZ_KEY_SPACE},
    {0x03A, QZ_KEY_CAPS_LOCK}, {0x03B, QZ_KEY_F1}, {0x03C, QZ_KEY_F2}, {0x03D, QZ_KEY_F3},
    {0x03E, QZ_KEY_F4}, {0x03F, QZ_KEY_F5}, {0x040, QZ_KEY_F6}, {0x041, QZ_KEY_F7},
    {0x042, QZ_KEY_F8}, {0x043, QZ_KEY_F9}, {0x044, QZ_KEY_F10}, {0x045, QZ_KEY_PAUSE},
    {0x046, QZ_KEY_SCRL_LOCK}, {0x047, QZ_KEY_KP_HOME}, {0x048, QZ_KEY_KP_UP},
    {0x049, QZ_KEY_KP_PAGE_UP}, {0x04A, QZ_KEY_KP_SUBTRACT}, {0x04B, QZ_KEY_KP_LEFT},
    {0x04C, QZ_KEY_KP_5}, {0x04D, QZ_KEY_KP_RIGHT}, {0x04E, QZ_KEY_KP_ADD},
    {0x04F, QZ_KEY_KP_END}, {0x050, QZ_KEY_KP_DOWN}, {0x051, QZ_KEY_KP_PAGE_DOWN},
    {0x052, QZ_KEY_KP_INSERT}, {0x053, QZ_KEY_KP_DELETE}, {0x056, QZ_KEY_LEFT_BACKSLASH},
    {0x057, QZ_KEY_F11}, {0x058, QZ_KEY_F12}, {0x11C, QZ_KEY_KP_ENTER},
    {0x11D, QZ_KEY_CTRL_R}, {0x121, QZ_KEY_POWER_CALC}, {0x132, QZ_KEY_INT_HOME},
    {0x135, QZ_KEY_KP_DIVIDE}, {0x137, QZ_KEY_PRINT}, {0x138, QZ_KEY_ALT_R},
    {0x145, QZ_KEY_NUM_LOCK}, {0x147, QZ_KEY_HOME}, {0x148, QZ_KEY_UP},
    {0x149, QZ_KEY_PAGE_UP}, {0x14B, QZ_KEY_LEFT}, {0x14D, QZ_KEY_RIGHT},
    {0x14F, QZ_KEY_END}, {0x150, QZ_KEY_DOWN}, {0x151, QZ_KEY_PAGE_DOWN},
    {0x152, QZ_KEY_INSERT}, {0x153, QZ_KEY_DELETE}, {0x15B, QZ_KEY_WIN_L},
    {0x15C, QZ_KEY_WIN_R}, {0x15D, QZ_KEY_MENU}, {0x15E, QZ_KEY_POWER_POWER},
    {0x15F, QZ_KEY_POWER_SLEEP}, {0x163, QZ_KEY_POWER_WAKE}, {0x165, QZ_KEY_INT_SEARCH},
    {0x166, QZ_KEY_INT_FAV}, {0x168, QZ_KEY_INT_STOP}, {0x169, QZ_KEY_INT_FORWARD},
    {0x16A, QZ_KEY_INT_BACK}, {0x16B, QZ_KEY_POWER_MYCOMP}, {0x16C, QZ_KEY_INT_MAIL},
};

// Flat lookup filled from scan_table: slots start at -1 and listed codes overwrite theirs, so a
// gap such as 0x054 stays -1. An entry's scan code must be below 512.
struct scan_map {
  int16_t keys[512];
  scan_map() {
    for (int16_t& k : keys) k = -1;
    for (const scan_entry& e : scan_table) keys[e.scancode] = e.key;
  }
};

}  // namespace

int scancode_to_key(unsigned scancode) {
  static const scan_map map;
  return scancode < 512 ? map.keys[scancode] : -1;
}

// Makes no check for room, so callers test ring_full() first. Storing into a full ring would bring
// tail round to head, which reads as empty, and lose the 19 waiting events.
void win32_input_c::store(const win32_input_event_t& e) {
  ring[tail] = e;
  tail = (tail + 1) % RING_SIZE;
}

void win32_input_c::enqueue_key(uint32_t code) {
  bool release = code & KEY_RELEASE_BIT;
  uint32_t scan = code & ~KEY_RELEASE_BIT;
  // Stays null for keys that are not modifiers, which then pass unfiltered, repeats included.
  bool* down = nullptr;
  switch (scan) {
    case 0x01D: down = &ctrl_l; break;
    case 0x02A: down = &shift_l; break;
    case 0x036: down = &shift_r; break;
    case 0x038: down = &alt_l; break;
    case 0x11D: down = &ctrl_r; break;
    case 0x138: down = &alt_r; break;
  }
  if (down && !release) {
    // The host repeats held modifiers; the guest sees one press.
    if (*down) return;
    // AltGr: the host's own left Ctrl goes away before right Alt.
    if (scan == 0x138 && ctrl_l) enqueue_key(0x01D | KEY_RELEASE_BIT);
    *down = true;
  } else if (down) {
    // The release made up for AltGr has already cleared ctrl_l, so the host's real left Ctrl
    // release that follows is dropped here.
    if (scan == 0x01D && !ctrl_l) return;
    *down = false;
  }
  if (!ring_full()) {
    store({code, 0, 0, 0, 0});
  } else if (release && scan < 512 && !(code & WIN32_EVENT_CLICK)) {
    // Room returns only when take() drains the ring, and take() sends these flags in the same
    // pass, so no later event can overtake a remembered release.
    release_pending[scan] = true;
    any_release_pending = true;
  }
}

void win32_input_c::queue_key(uint32_t code) {
  std::lock_guard<host::mutex> q(queue_lock);
  enqueue_key(code);
}

void win32_input_c::queue_click(unsigned button) {
  std::lock_guard<host::mutex> q(queue_lock);
  if (!ring_full()) store({WIN32_EVENT_CLICK | button, 0, 0, 0, 0});
}

void win32_input_c::flush_motion() {
  // With no room, the pending distance and the reference point both stay as they are, so a later
  // call can still send them.
  if ((pending_dx == 0 && pending_dy == 0 && pending_dz == 0) || ring_full()) return;
  store({WIN32_EVENT_MOTION, uint32_t(pending_dx), uint32_t(pending_dy), uint32_t(pending_dz),
         last_buttons});
  ref_x = last_x;
  ref_y = last_y;
  pending_dx = pending_dy = pending_dz = 0;
}

void win32_input_c::queue_buttons(uint32_t buttons) {
  std::lock_guard<host::mutex> q(queue_lock);
  // Motion goes out first, while last_buttons still holds the old state, so the move is reported
  // with the buttons that were down during it.
  flush_motion();
  if (!ring_full()) store({WIN32_EVENT_BUTTONS | buttons, 0, 0, 0, 0});
  last_buttons = buttons;
}

void win32_input_c::mouse_moved(uint32_t flags, int x, int y, int dz, uint32_t changed) {
  std::lock_guard<host::mutex> m(motion_lock);
  uint32_t buttons = (flags & 1) | (flags & 2) | ((flags & 0x10) >> 2);
  // Undoing this message's own change gives the state it started from. If that differs from
  // last_buttons, it is sent first: with last_buttons 2, flags 1 and changed 1, before is 0, so 0
  // is queued and then 1.
  uint32_t before = buttons ^ changed;
  if (before != last_buttons) queue_buttons(before);
  // Assigned, not added, because the distance runs from the reference point: with ref_x 100, moves
  // to 103 and then 110 leave 10. Y is reversed, so moving up the screen is positive.
  pending_dx = x - ref_x;
  pending_dy = ref_y - y;
  pending_dz = dz;
  last_x = x;
  last_y = y;
  if (buttons != last_buttons) queue_buttons(buttons);
}

void win32_input_c::recentre(int width, int height) {
  std::lock_guard<host::mutex> m(motion_lock);
  {
    std::lock_guard<host::mutex> q(queue_lock);
    flush_motion();
  }
  // Last position and reference jump together, so placing the pointer in the middle does not
  // itself count as movement.
  last_x = ref_x = width / 2;
  last_y = ref_y = height / 2;
}

void win32_input_c::request_capture(bool captured) {
  std::lock_guard<host::mutex> q(queue_lock);
  capture_request = captured ? 1 : 0;
}

void win32_input_c::take(std::vector<win32_input_event_t>* events, int* capture) {
  events->clear();
  std::lock_guard<host::mutex> m(motion_lock);
  std::lock_guard<host::mutex> q(queue_lock);
  flush_motion();
  for (; head != tail; head = (head + 1) % RING_SIZE) events->push_back(ring[head]);
  if (any_release_pending) {
    for (uint32_t scan = 0; scan < 512; scan++)
      if (release_pending[scan]) {
        // Goes straight to the caller, since up to 512 flags may be set and the ring holds 19
        // events.
        events->push_back({scan | KEY_RELEASE_BIT, 0, 0, 0, 0});
        release_pending[scan] = false;
      }
    any_release_pending = false;
  }
  // Motion held back by a full ring goes now that the ring is empty.
  flush_motion();
  for (; head != tail; head = (head + 1) % RING_SIZE) events->push_back(ring[head]);
  *capture = capture_request;
  capture_request = -1;
}
