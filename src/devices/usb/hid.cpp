/*
 * Emulates three low-speed USB input devices in one class, where the type field picks the
 * descriptors and the report layout. The constructor claims a free host input hook, and the hook's
 * callbacks write into the mouse fields or key_pad_packet as host events arrive. The guest reads
 * that state later, through interrupt IN polls in handle_data or through GET_REPORT in
 * handle_control, and both paths use the same report builders. Relative mouse motion is used up by
 * a report, while the tablet position and the held keypad key stay until another host event or a
 * reset.
 */
#include "devices/usb/hid.h"

#include <cstring>

#include "framework/devices.h"
#include "framework/state_list.h"

namespace {

// handle_control passes the sizes of these tables as plain numbers, such as 18 or 34, with
// keypad_config as the exception that uses sizeof. A table that changes length needs its usb_reply
// call changed too.
const uint8_t mouse_device_descriptor[18] = {0x12, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x08, 0x27,
                                             0x06, 0x01, 0x00, 0x00, 0x00, 0x03, 0x02, 0x01, 0x01};
const uint8_t keypad_device_descriptor[18] = {0x12, 0x01, 0x10, 0x01, 0x00, 0x00, 0x00, 0x08, 0xB4,
                                              0x04, 0x01, 0x01, 0x01, 0x00, 0x03, 0x02, 0x01, 0x01};

const uint8_t mouse_config[34] = {
    0x09, 0x02, 0x22, 0x00, 0x01, 0x01, 0x04, 0xA0, 0x32,  // configuration
    0x09, 0x04, 0x00, 0x00, 0x01, 0x03, 0x01, 0x02, 0x05,  // interface: HID boot mouse
    0x09, 0x21, 0x00, 0x01, 0x00, 0x01, 0x22, 0x32, 0x00,  // HID
    0x07, 0x05, 0x81, 0x03, 0x03, 0x00, 0x0A};             // interrupt IN 1
const uint8_t tablet_config[34] = {
    0x09, 0x02, 0x22, 0x00, 0x01, 0x01, 0x04, 0xA0, 0x32,
    0x09, 0x04, 0x00, 0x00, 0x01, 0x03, 0x01, 0x02, 0x05,
    0x09, 0x21, 0x00, 0x01, 0x00, 0x01, 0x22, 0x4A, 0x00,
    0x07, 0x05, 0x81, 0x03, 0x08, 0x00, 0x0A};
const uint8_t keypad_config[59] = {
    0x09, 0x02, 0x3B, 0x00, 0x02, 0x01, 0x04, 0xA0, 0x32,
    0x09, 0x04, 0x00, 0x00, 0x01, 0x03, 0x01, 0x01, 0x05,  // interface 0: boot keyboard
    0x09, 0x21, 0x00, 0x01, 0x00, 0x01, 0x22, 0x41, 0x00,
    0x07, 0x05, 0x81, 0x03, 0x08, 0x00, 0x0A,
    0x09, 0x04, 0x01, 0x00, 0x01, 0x03, 0x01, 0x02, 0x06,  // interface 1: control keys
    0x09, 0x21, 0x00, 0x01, 0x00, 0x01, 0x22, 0x32, 0x00,
    0x07, 0x05, 0x82, 0x03, 0x08, 0x00, 0x0A};

const uint8_t mouse_report_descriptor[50] = {
    0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0x09, 0x01, 0xA1, 0x00, 0x05, 0x09, 0x19,
    0x01, 0x29, 0x03, 0x15, 0x00, 0x25, 0x01, 0x95, 0x03, 0x75, 0x01, 0x81, 0x02,
    0x95, 0x01, 0x75, 0x05, 0x81, 0x01, 0x05, 0x01, 0x09, 0x30, 0x09, 0x31, 0x15,
    0x81, 0x25, 0x7F, 0x75, 0x08, 0x95, 0x02, 0x81, 0x06, 0xC0, 0xC0};
const uint8_t tablet_report_descriptor[74] = {
    0x05, 0x01, 0x09, 0x01, 0xA1, 0x01, 0x09, 0x01, 0xA1, 0x00, 0x05, 0x09, 0x19, 0x01, 0x29,
    0x03, 0x15, 0x00, 0x25, 0x01, 0x95, 0x03, 0x75, 0x01, 0x81, 0x02, 0x95, 0x01, 0x75, 0x05,
    0x81, 0x01, 0x05, 0x01, 0x09, 0x30, 0x09, 0x31, 0x15, 0x00, 0x26, 0xFF, 0x7F, 0x35, 0x00,
    0x46, 0xFE, 0x7F, 0x75, 0x10, 0x95, 0x02, 0x81, 0x02, 0x05, 0x01, 0x09, 0x38, 0x15, 0x81,
    0x25, 0x7F, 0x35, 0x00, 0x45, 0x00, 0x75, 0x08, 0x95, 0x01, 0x81, 0x02, 0xC0, 0xC0};
const uint8_t keypad_report_descriptor0[65] = {
    0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x05, 0x07, 0x19, 0xE0, 0x29, 0xE7, 0x15,
    0x00, 0x25, 0x01, 0x75, 0x01, 0x95, 0x08, 0x81, 0x02, 0x95, 0x01, 0x75, 0x08,
    0x81, 0x01, 0x95, 0x03, 0x75, 0x01, 0x05, 0x08, 0x19, 0x01, 0x29, 0x03, 0x91,
    0x02, 0x95, 0x05, 0x75, 0x01, 0x91, 0x01, 0x95, 0x06, 0x75, 0x08, 0x15, 0x00,
    0x26, 0xFF, 0x00, 0x05, 0x07, 0x19, 0x00, 0x2A, 0xFF, 0x00, 0x81, 0x00, 0xC0};
const uint8_t keypad_report_descriptor1[50] = {
    0x05, 0x0C, 0x09, 0x01, 0xA1, 0x01, 0x85, 0x01, 0x19, 0x00, 0x2A, 0x3C, 0x02,
    0x15, 0x00, 0x26, 0x3C, 0x02, 0x95, 0x01, 0x75, 0x10, 0x81, 0x00, 0xC0, 0x05,
    0x01, 0x09, 0x80, 0xA1, 0x01, 0x85, 0x02, 0x19, 0x81, 0x29, 0x83, 0x25, 0x01,
    0x75, 0x01, 0x95, 0x03, 0x81, 0x02, 0x95, 0x05, 0x81, 0x01, 0xC0};

// These nine bytes repeat the third row of mouse_config, as tablet_hid_descriptor repeats that of
// tablet_config. Change both copies together, or a driver gets a different answer depending on
// which descriptor it asks for.
const uint8_t hid_descriptor[9] = {0x09, 0x21, 0x00, 0x01, 0x00, 0x01, 0x22, 0x32, 0x00};
const uint8_t tablet_hid_descriptor[9] = {0x09, 0x21, 0x00, 0x01, 0x00, 0x01, 0x22, 0x4A, 0x00};

// The keypad's PS/2 set-2 make sequences and their keyboard usages.
struct keypad_entry_t {
  // Shorter sequences are padded with zeros, which lets key() compare all eight bytes at once and
  // keeps a one-byte code from matching a longer one that begins the same way.
  uint8_t sequence[8];
  uint8_t usage;
};
// The last two entries are unused; their usage of 0 is what the release search in key() tests to
// pass over them.
const keypad_entry_t keypad_keys[18] = {
    {{0x6C}, 0x5F}, {{0x75}, 0x60}, {{0x6B}, 0x5C}, {{0x73}, 0x5D}, {{0x69}, 0x59},
    {{0x72}, 0x5A}, {{0x70}, 0x62}, {{0x7C}, 0x55}, {{0xE0, 0x4A}, 0x54}, {{0x7D}, 0x61},
    {{0x74}, 0x5E}, {{0x7A}, 0x5B}, {{0x71}, 0x63}, {{0x7B}, 0x56}, {{0x79}, 0x57},
    {{0xE0, 0x5A}, 0x58}, {{0}, 0}, {{0}, 0}};

int clamp(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

// Halves a host motion step beyond one unit (toward zero) and limits it to a
// report byte.
int scaled(int d) {
  // A step of 1 or -1 is kept whole, because integer division would make it 0 and slow movement
  // would vanish. A step of 3 becomes 1, -3 becomes -1, and 300 becomes 150 and is then limited to
  // 127.
  if (d > 1 || d < -1) d /= 2;
  return clamp(d, -128, 127);
}

// The part of the delayed motion that one report byte carries.
int16_t take_report_byte(int32_t& delayed) {
  // Takes out one signed byte at most and leaves the rest for later calls: 300 gives 127, 127 and
  // 46, and -300 gives -128, -128 and -44.
  if (delayed > 127) {
    delayed -= 127;
    return 127;
  }
  if (delayed < -128) {
    delayed += 128;
    return -128;
  }
  int16_t v = int16_t(delayed);
  delayed = 0;
  return v;
}

}  // namespace

usb_hid_device_c::usb_hid_device_c(int kind)
    : mouse_delayed_dx(0),
      mouse_delayed_dy(0),
      mouse_delayed_dz(0),
      mouse_x(0),
      mouse_y(0),
      mouse_z(0),
      b_state(0),
      saved_key(),
      key_pad_packet() {
  type = kind;
  speed = USB_SPEED_LOW;
  // Ready from the start, so the hub's connect_port does not call init() for it.
  connected = 1;
  set_name(kind == USB_DEV_TYPE_MOUSE    ? "USB Mouse"
           : kind == USB_DEV_TYPE_TABLET ? "USB Tablet"
                                         : "USB/PS2 Keypad");
  set_prefix("USBHI");
  // A hook that already has a device is left alone, so a second keypad gets no host input, and a
  // mouse and a tablet compete for one hook. The claim is made only in this constructor: a device
  // that came second does not take over when the first one goes.
  if (kind == USB_DEV_TYPE_KEYPAD) {
    if (!device_hub.keypad_hook.device) device_hub.keypad_hook = {this, key_event};
  } else if (!device_hub.usb_mouse_hook.device) {
    device_hub.usb_mouse_hook = {this, mouse_event, mouse_enabled_changed};
  }
}

usb_hid_device_c::~usb_hid_device_c() {
  // The comparison with this matters when the hook belongs to another device, which must keep its
  // input. Clearing an owned hook keeps host events from reaching a deleted object.
  if (device_hub.keypad_hook.device == this) device_hub.keypad_hook = {};
  if (device_hub.usb_mouse_hook.device == this) device_hub.usb_mouse_hook = {};
}

void usb_hid_device_c::handle_reset() {
  mouse_delayed_dx = mouse_delayed_dy = mouse_delayed_dz = 0;
  mouse_x = mouse_y = 0;
  mouse_z = 0;
  b_state = 0;
  std::memset(saved_key, 0, sizeof(saved_key));
  std::memset(key_pad_packet, 0, sizeof(key_pad_packet));
}

// ------------------------------------------------------------- host input

void usb_hid_device_c::mouse_event(void* device, int dx, int dy, int dz, unsigned buttons) {
  static_cast<usb_hid_device_c*>(device)->motion(dx, dy, dz, buttons);
}

void usb_hid_device_c::mouse_enabled_changed(void* device, bool enabled) {
  // Motion and buttons gathered before the mouse was enabled are dropped, and a tablet starts
  // again from position 0,0. Disabling leaves the state as it is.
  if (enabled) static_cast<usb_hid_device_c*>(device)->handle_reset();
}

int usb_hid_device_c::key_event(void* device, const char* scancode) {
  return static_cast<usb_hid_device_c*>(device)->key(scancode);
}

// Motion between two polls adds up: the report not yet sent goes back into
// the delayed motion before the next report byte is taken, so no host
// motion is lost when the front-end delivers it faster than the guest polls.
void usb_hid_device_c::motion(int dx, int dy, int dz, unsigned buttons) {
  mouse_z = int8_t(dz);
  b_state = uint8_t(buttons);
  if (type == USB_DEV_TYPE_TABLET) {
    // The tablet adds the unscaled steps to an absolute position held within 0 to 0x7FFF, so a
    // push beyond an edge is forgotten rather than stored. The y axis runs opposite to dy, here
    // and in the relative case below.
    mouse_x = int16_t(clamp(mouse_x + dx, 0, 0x7FFF));
    mouse_y = int16_t(clamp(mouse_y - dy, 0, 0x7FFF));
    return;
  }
  // With 100 still unsent in mouse_x and a step of 80, the sum is 40 + 100 = 140: mouse_x becomes
  // 127 and 13 stays delayed for a later report.
  mouse_delayed_dx += scaled(dx) + mouse_x;
  mouse_delayed_dy += -scaled(dy) + mouse_y;
  mouse_x = take_report_byte(mouse_delayed_dx);
  mouse_y = take_report_byte(mouse_delayed_dy);
}

int usb_hid_device_c::key(const char* scancode) {
  // Collects the scancode without its 0xF0 release prefix, so that press and release of a key give
  // the same sequence: E0 F0 4A becomes E0 4A with brk set. Codes longer than eight bytes are cut
  // off at eight.
  uint8_t sequence[8] = {};
  bool brk = false;
  size_t n = 0;
  for (size_t i = 0; scancode[i] && n < sizeof(sequence); i++) {
    // The cast is needed because char may be signed, and 0xF0 would then never compare equal.
    uint8_t b = uint8_t(scancode[i]);
    if (b == 0xF0 && (i == 0 || (i == 1 && uint8_t(scancode[0]) == 0xE0))) {
      brk = true;
      continue;
    }
    sequence[n++] = b;
  }
  if (brk) {
    // Only the release of the key now held clears the report. After pressing A, pressing B and
    // releasing A, saved_key holds B, so the table search below recognises A and B stays down.
    if (std::memcmp(sequence, saved_key, sizeof(sequence)) == 0) {
      std::memset(saved_key, 0, sizeof(saved_key));
      std::memset(key_pad_packet, 0, sizeof(key_pad_packet));
      return 1;
    }
    // The release of another keypad key leaves the held key's report alone.
    for (const keypad_entry_t& k : keypad_keys)
      if (k.usage && std::memcmp(sequence, k.sequence, sizeof(sequence)) == 0) return 1;
  } else {
    for (const keypad_entry_t& k : keypad_keys) {
      if (std::memcmp(sequence, k.sequence, sizeof(sequence)) != 0) continue;
      // The report holds a single key, so a new press replaces the one before it. Pressing 0x6C
      // puts usage 0x5F in byte 2, and saved_key remembers the sequence for the matching release.
      std::memset(key_pad_packet, 0, sizeof(key_pad_packet));
      key_pad_packet[2] = k.usage;
      std::memcpy(saved_key, sequence, sizeof(saved_key));
      return 1;
    }
  }
  // A sequence outside the table, pressed or released, also lets go of the held key, and the 0
  // result tells the caller that the keypad did not take it.
  std::memset(saved_key, 0, sizeof(saved_key));
  std::memset(key_pad_packet, 0, sizeof(key_pad_packet));
  return 0;
}

// ----------------------------------------------------------------- reports

int usb_hid_device_c::mouse_report(uint8_t* buf, int len) {
  // The last report emptied both axes, so the next part of a long movement is fetched here. If
  // either axis still has a value, motion() has already prepared this report.
  if (mouse_x == 0 && mouse_y == 0) {
    mouse_x = take_report_byte(mouse_delayed_dx);
    mouse_y = take_report_byte(mouse_delayed_dy);
  }
  uint8_t report[4] = {b_state, uint8_t(mouse_x), uint8_t(mouse_y), uint8_t(mouse_z)};
  mouse_x = mouse_y = 0;
  int n = 3;
  // The wheel value is cleared only when the request has room for the fourth byte; with a shorter
  // request it stays in mouse_z.
  if (len >= 4) {
    mouse_z = 0;
    n = 4;
  }
  std::memcpy(buf, report, size_t(n));
  return n;
}

int usb_hid_device_c::tablet_report(uint8_t* buf) {
  // Both coordinates go out low byte first. Only the wheel is cleared afterwards, since the
  // position is absolute and must be repeated in each report.
  uint8_t report[6] = {b_state,           uint8_t(mouse_x), uint8_t(mouse_x >> 8),
                       uint8_t(mouse_y),  uint8_t(mouse_y >> 8), uint8_t(mouse_z)};
  mouse_z = 0;
  std::memcpy(buf, report, sizeof(report));
  return 6;
}

int usb_hid_device_c::keypad_report(uint8_t* buf, int len) {
  // Copies no more than the request can hold, and nothing for a negative length.
  std::memcpy(buf, key_pad_packet, size_t(len < 8 ? (len < 0 ? 0 : len) : 8));
  return 8;
}

int usb_hid_device_c::handle_data(usb_packet_t* p) {
  // An IN poll is answered even when nothing has changed: the mouse then reports zero motion, the
  // tablet its current position and the keypad the key still held.
  if (p->pid != USB_TOKEN_IN) return stall();
  if (p->devep == 1) {
    switch (type) {
      case USB_DEV_TYPE_MOUSE: return mouse_report(p->data, p->len);
      case USB_DEV_TYPE_TABLET: return tablet_report(p->data);
      default: return keypad_report(p->data, p->len);
    }
  }
  if (p->devep == 2 && type == USB_DEV_TYPE_KEYPAD) return mouse_report(p->data, p->len);
  return stall();
}

// ----------------------------------------------------------------- control

int usb_hid_device_c::handle_control(int request, int value, int index, int length,
                                     uint8_t* data) {
  int result = 0;
  // The base class gets the first chance at each request; the cases below are reached only when it
  // returns false.
  if (standard_request(request, value, data, &result)) return result;
  bool keypad = type == USB_DEV_TYPE_KEYPAD;
  bool tablet = type == USB_DEV_TYPE_TABLET;
  // The request number joins the two leading bytes of the SETUP packet, request type high and
  // request code low, so 0x2109 is type 0x21 with code 0x09. Returns are a byte count for data, 0
  // for success without data, or a stall.
  switch (request) {
    case USB_REQ_SET_ADDRESS:
      addr = uint8_t(value);
      state = USB_STATE_ADDRESS;
      return 0;
    case USB_REQ_SET_CONFIGURATION: state = USB_STATE_CONFIGURED; return 0;
    case USB_REQ_SET_INTERFACE: return 0;
    // A driver that saw an interrupt endpoint stall clears its halt; the
    // stall itself ends with the request's SETUP.
    case USB_REQ_EP_CLEAR_FEATURE: return 0;
    case USB_REQ_GET_DESCRIPTOR:
      // The high byte of value is the descriptor type and the low byte its index.
      switch (value >> 8) {
        case 1:
          return usb_reply(data, keypad ? keypad_device_descriptor : mouse_device_descriptor, 18);
        case 2:
          if (keypad) return usb_reply(data, keypad_config, sizeof(keypad_config));
          return usb_reply(data, tablet ? tablet_config : mouse_config, 34);
        case 3:
          switch (value & 0xFF) {
            case 0: return usb_reply(data, usb_language_list, 4);
            case 1: return usb_string_descriptor("1", data);
            case 2: return usb_string_descriptor(device_name, data);
            case 3: return usb_string_descriptor("TAMVU", data);
            case 4: return usb_string_descriptor("HID Mouse", data);
            case 5: return usb_string_descriptor("Endpoint1 Interrupt Pipe", data);
            default: return stall();
          }
        default: return stall();
      }
    case 0x8106:  // GET_DESCRIPTOR of an interface
      switch (value >> 8) {
        case 0x21: return usb_reply(data, tablet ? tablet_hid_descriptor : hid_descriptor, 9);
        case 0x22:
          // For an interface request, index is the interface number, and each of the keypad's two
          // interfaces has its own report descriptor.
          if (keypad)
            return index ? usb_reply(data, keypad_report_descriptor1, 50)
                         : usb_reply(data, keypad_report_descriptor0, 65);
          return tablet ? usb_reply(data, tablet_report_descriptor, 74)
                        : usb_reply(data, mouse_report_descriptor, 50);
        default: return stall();
      }
    case 0xA101:  // GET_REPORT
      // These are the builders that the polls use, so a mouse movement fetched here is gone from
      // the next interrupt report.
      switch (type) {
        case USB_DEV_TYPE_MOUSE: return mouse_report(data, length);
        case USB_DEV_TYPE_TABLET: return tablet_report(data);
        default: return keypad_report(data, 8);
      }
    case 0x2109:  // SET_REPORT: the keypad's LED states are ignored
      return keypad ? 0 : stall();
    case 0x210A:  // SET_IDLE
    case 0x210B:  // SET_PROTOCOL
      return 0;
    default: return stall();
  }
}

void usb_hid_device_c::register_state_specific(qz_list_c* parent) {
  qz_state_list_c s(parent, "s", "USB HID Device State");
  // The delayed motion and the unsent report are two parts of one movement and are saved together.
  // The same holds for saved_key and key_pad_packet: without saved_key, the release after a
  // restore would not match and the key would stay down.
  s.dec("mouse_delayed_dx", &mouse_delayed_dx)
      .dec("mouse_delayed_dy", &mouse_delayed_dy)
      .dec("mouse_delayed_dz", &mouse_delayed_dz)
      .dec("mouse_x", &mouse_x)
      .dec("mouse_y", &mouse_y)
      .dec("mouse_z", &mouse_z)
      .hex("b_state", &b_state);
  s.list("saved_key").hex_each("0x%02x", saved_key);
  s.list("key_pad_packet").hex_each("0x%02x", key_pad_packet);
}
