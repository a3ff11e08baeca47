// The PS/2 mouse on the keyboard controller's auxiliary port: its commands
// (reached through controller command 0xD4), modes, the wheel detection and
// the motion packets.
#include <algorithm>

#include "devices/board/keyboard.h"
#include "framework/devices.h"

namespace {

constexpr uint8_t ACK = 0xFA;
constexpr uint8_t REFUSED = 0xFE;
enum { MOUSE_PS2 = 1, MOUSE_IMPS2 = 2 };

int clamp(int v, int low, int high) { return std::clamp(v, low, high); }

}  // namespace

bool qz_keyb_c::ps2_type() const { return mouse.type == MOUSE_PS2 || mouse.type == MOUSE_IMPS2; }

// A command a mouse of another type does not have: refused, with the
// controller's time-out bit.
void qz_keyb_c::mouse_refuse() {
  mouse_answer(REFUSED);
  s.tim = true;
}

void qz_keyb_c::mouse_command(uint8_t byte) {
  // A byte after 0xE8 or 0xF3 is that command's parameter, even if it looks like a command. The
  // flag is cleared before mouse_parameter runs, so exactly one byte is taken.
  if (s.expecting_mouse_parameter) {
    s.expecting_mouse_parameter = 0;
    mouse_parameter(byte);
    return;
  }
  s.last_mouse_command = byte;
  // Wrap mode echoes bytes back unprocessed, except reset and leave-wrap. A second 0xEE is echoed
  // as well, so saved_mode can't be overwritten with wrap mode itself.
  if (mouse.mode == MOUSE_MODE_WRAP && byte != 0xFF && byte != 0xEC) {
    mouse_answer(byte);
    return;
  }
  switch (byte) {
    case 0xBB: break;
    case 0xE6:
      mouse_answer(ACK);
      mouse.scaling = 1;
      break;
    case 0xE7:
      mouse_answer(ACK);
      mouse.scaling = 2;
      break;
    case 0xE8:
    case 0xF3:
      mouse_answer(ACK);
      s.expecting_mouse_parameter = 1;
      break;
    case 0xE9:
      mouse_answer(ACK);
      mouse_answer(mouse_status_byte());
      mouse_answer(mouse_resolution_code());
      mouse_answer(mouse.sample_rate);
      break;
    case 0xEA:
      mouse.mode = MOUSE_MODE_STREAM;
      mouse_answer(ACK);
      break;
    case 0xEB: {
      mouse_answer(ACK);
      // The packet has the fixed bit 3 and the buttons but zero motion: with button bit 0 set its
      // first byte is 0x09.
      const uint8_t packet[4] = {uint8_t((mouse.button_status & 7) | 0x08), 0, 0, 0};
      mouse_enqueue_packet(packet, mouse.im_mode ? 4 : 3);
      break;
    }
    case 0xEC:
      if (mouse.mode != MOUSE_MODE_WRAP) break;
      mouse.mode = mouse.saved_mode;
      mouse_answer(ACK);
      break;
    case 0xEE:
      mouse.saved_mode = mouse.mode;
      mouse.mode = MOUSE_MODE_WRAP;
      mouse_answer(ACK);
      break;
    case 0xF0:
      mouse.mode = MOUSE_MODE_REMOTE;
      mouse_answer(ACK);
      break;
    case 0xF2:
      mouse_answer(ACK);
      mouse_answer(mouse.im_mode ? 3 : 0);
      break;
    case 0xF4:
      if (!ps2_type()) {
        mouse_refuse();
        break;
      }
      mouse.enable = true;
      mouse_answer(ACK);
      break;
    case 0xF5:
      mouse.enable = false;
      mouse_answer(ACK);
      break;
    case 0xF6:
      mouse.enable = false;
      mouse.sample_rate = 100;
      mouse.resolution_cpmm = 4;
      mouse.scaling = 1;
      mouse.mode = MOUSE_MODE_STREAM;
      mouse_answer(ACK);
      break;
    case 0xFF:
      if (!ps2_type()) {
        mouse_refuse();
        break;
      }
      mouse.enable = false;
      // Back to the three-byte packet: the driver has to send the rate sequence again to get the
      // wheel. 0xF6 leaves im_mode alone.
      mouse.im_mode = false;
      mouse.sample_rate = 100;
      mouse.resolution_cpmm = 4;
      mouse.scaling = 1;
      mouse.mode = MOUSE_MODE_RESET;
      mouse_answer(ACK);
      // The self-test result and the mouse id follow the acknowledgement, in this order.
      mouse_answer(0xAA);
      mouse_answer(0x00);
      break;
    default:
      if (ps2_type()) mouse_answer(REFUSED);
      break;
  }
}

void qz_keyb_c::mouse_parameter(uint8_t byte) {
  switch (s.last_mouse_command) {
    case 0xE8:
      if (byte <= 3)
        mouse.resolution_cpmm = uint8_t(1 << byte);
      else
        panic("mouse: unknown resolution %d", byte);
      mouse_answer(ACK);
      break;
    case 0xF3:
      // im_request counts the steps: 200 takes it from 0 to 1, 100 from 1 to 2, and 80 then
      // switches im_mode on for the wheel type. A rate out of sequence sets it back to 0.
      mouse.sample_rate = byte;
      // The wheel mouse's detection: the rates 200, 100, 80 in a row.
      if (byte == 200) {
        mouse.im_request = mouse.im_request == 0 ? 1 : 0;
      } else if (byte == 100) {
        mouse.im_request = mouse.im_request == 1 ? 2 : 0;
      } else {
        if (byte == 80 && mouse.im_request == 2 && mouse.type == MOUSE_IMPS2) mouse.im_mode = true;
        mouse.im_request = 0;
      }
      mouse_answer(ACK);
      break;
    default: panic("MOUSE: unknown last command (%02xh)", s.last_mouse_command); break;
  }
}

uint8_t qz_keyb_c::mouse_status_byte() {
  // Bit 6 is remote mode, bit 5 reporting enabled, bit 4 a scaling other than 1. An enabled
  // stream-mode mouse with scaling 2 and no button held gives 0x30.
  return uint8_t((mouse.mode == MOUSE_MODE_REMOTE) << 6 | mouse.enable << 5 |
                 (mouse.scaling != 1) << 4 | (mouse.button_status & 1) << 2 |
                 (mouse.button_status & 2) >> 1 << 1);
}

// Undoes the 1 << byte of mouse_parameter: code 2 was stored as 4 and comes back as 2.
uint8_t qz_keyb_c::mouse_resolution_code() {
  switch (mouse.resolution_cpmm) {
    case 1: return 0;
    case 2: return 1;
    case 4: return 2;
    case 8: return 3;
  }
  panic("mouse: invalid resolution_cpmm");
  return 0;
}

void qz_keyb_c::mouse_event(void* owner, int dx, int dy, int dz, unsigned buttons) {
  qz_keyb_c* self = static_cast<qz_keyb_c*>(owner);
  if (self->mouse.mode == MOUSE_MODE_REMOTE) return;
  self->mouse_motion(dx, dy, dz, buttons);
}

void qz_keyb_c::mouse_enabled_changed(void* owner, bool) {
  qz_keyb_c* self = static_cast<qz_keyb_c*>(owner);
  auto& m = self->mouse;
  if (m.delayed_dx || m.delayed_dy || m.delayed_dz) self->send_mouse_packet(true);
  m.delayed_dx = m.delayed_dy = m.delayed_dz = 0;
}

void qz_keyb_c::mouse_motion(int dx, int dy, int dz, unsigned buttons) {
  if (!mouse.enable) return;
  // Motion is halved, but a step of 1 survives so that slow movement still registers: 5 becomes 2,
  // -1 stays -1.
  if (dx <= -2 || dx >= 2) dx /= 2;
  if (dy <= -2 || dy >= 2) dy /= 2;
  if (!mouse.im_mode) dz = 0;
  buttons &= 7;
  if (dx == 0 && dy == 0 && dz == 0 && buttons == mouse.button_status) return;
  // A button change or a wheel step must not wait behind queued bytes or merge with later motion,
  // so it forces a packet.
  bool force = buttons != mouse.button_status || dz != 0;
  mouse.button_status = uint8_t(buttons);
  dx = clamp(dx, -256, 255);
  dy = clamp(dy, -256, 255);
  mouse.delayed_dx = int16_t(mouse.delayed_dx + dx);
  mouse.delayed_dy = int16_t(mouse.delayed_dy + dy);
  mouse.delayed_dz = int16_t(clamp(dz, -32768, 32767));
  // Unsent motion adds up until it no longer fits a packet's nine-bit range: 200 waiting plus 100
  // more makes 300 and forces a packet.
  bool overflowing = mouse.delayed_dx > 255 || mouse.delayed_dx < -256 || mouse.delayed_dy > 255 ||
                     mouse.delayed_dy < -256;
  send_mouse_packet(overflowing || force);
}

void qz_keyb_c::send_mouse_packet(bool force) {
  // Unforced motion waits while bytes are queued, so a slow reader gets fewer, larger packets
  // instead of a growing backlog.
  if (mouse_internal_buffer.num_elements && !force) return;
  if (!force && mouse.delayed_dx == 0 && mouse.delayed_dy == 0) return;
  // What exceeds 254 stays behind: of 300, 254 are sent and 46 remain. Negative values go out as
  // their low eight bits with a sign bit in the first byte, so x = -3 gives 0xFD and bit 4.
  int x = clamp(mouse.delayed_dx, -254, 254);
  int y = clamp(mouse.delayed_dy, -254, 254);
  const uint8_t packet[4] = {
      uint8_t((mouse.button_status & 7) | 0x08 | (x < 0) << 4 | (y < 0) << 5), uint8_t(x),
      uint8_t(y), uint8_t(-mouse.delayed_dz)};
  mouse.delayed_dx = int16_t(mouse.delayed_dx - x);
  mouse.delayed_dy = int16_t(mouse.delayed_dy - y);
  mouse_enqueue_packet(packet, mouse.im_mode ? 4 : 3);
}

// A packet goes in whole or not at all.
void qz_keyb_c::mouse_enqueue_packet(const uint8_t* packet, unsigned length) {
  if (mouse_internal_buffer.num_elements + length >= MOUSE_BUFFER_SIZE) return;
  for (unsigned i = 0; i < length; i++) mouse_enqueue(packet[i]);
}

void qz_keyb_c::mouse_enqueue(uint8_t byte) {
  auto& mb = mouse_internal_buffer;
  if (mb.num_elements >= MOUSE_BUFFER_SIZE) return;
  mb.buffer[(mb.head + mb.num_elements) % MOUSE_BUFFER_SIZE] = byte;
  mb.num_elements++;
  if (s.aux_clock_enabled) start_transfer();
}

// The controller's timer found the output buffer free and no keyboard byte.
void qz_keyb_c::mouse_periodic() {
  auto& mb = mouse_internal_buffer;
  // With the queue drained, motion that send_mouse_packet held back is now turned into a packet.
  if (mb.num_elements == 0) send_mouse_packet(false);
  if (!s.aux_clock_enabled || mb.num_elements == 0) return;
  s.aux_output_buffer = mb.buffer[mb.head];
  mb.head = (mb.head + 1) % MOUSE_BUFFER_SIZE;
  mb.num_elements--;
  // auxb marks the byte as the mouse's. One byte moves per call, as the output buffer holds no
  // more.
  s.outb = s.auxb = true;
  if (s.allow_irq12) s.irq12_requested = true;
}
