/*
 * Emulates the keyboard controller at ports 0x60 and 0x64 with the keyboard behind it; mouse bytes
 * share its output side. Host keys and pasted text pass through gen_scancode() into the keyboard's
 * ring, while command answers go to the ring, the controller queue or the output buffer. The
 * periodic timer moves ring bytes into the output buffer one at a time and raises the interrupts
 * requested since its last call. s.outb links both sides: while it is set the timer moves nothing
 * in, and the guest's read of port 0x60 clears it so that the next byte can follow.
 */
#include "devices/board/keyboard.h"

#include <cstring>
#include <string>

#include "cpu/signals.h"
#include "devices/board/scancodes.h"
#include "framework/devices.h"
#include "framework/param.h"
#include "framework/pc_system.h"
#include "framework/siminterface.h"
#include "ui/gui.h"
#include "ui/keymap.h"
#include "ui/keys.h"

// Lets the static kbd_param_handler(), which is given no owner, find the device. The constructor
// sets it and the destructor clears it if it still points to that object.
qz_keyb_c* the_keyboard = nullptr;

namespace {

qz_devmodel_c* create_keyboard() { return new qz_keyb_c(); }
const device_factory_registration registration(DEV_KEYBOARD, create_keyboard);

constexpr const char* PASTE_DELAY = "keyboard_mouse.keyboard.paste_delay";
constexpr uint8_t ACK = 0xFA;
enum { STATUS_NUM, STATUS_CAPS, STATUS_SCRL };
// keyboard_command() compares the keyboard.type parameter with these values, so their order must
// match that parameter's choices.
enum { KEYBOARD_XT, KEYBOARD_AT, KEYBOARD_MF };

}  // namespace

qz_keyb_c::qz_keyb_c()
    : s(),
      mouse(),
      kbd_internal_buffer(),
      mouse_internal_buffer(),
      controller_Q(),
      controller_Qsize(0),
      controller_Qsource(0),
      timer_handle(TIMER_NONE),
      first_self_test_done(false),
      status_items{-1, -1, -1},
      paste_length(0),
      paste_position(0),
      paste_delay_ticks(0),
      paste_pace_count(0),
      paste_service_running(false),
      stop_paste(false) {
  set_prefix("KBD");
  the_keyboard = this;
}

qz_keyb_c::~qz_keyb_c() {
  if (sim_interface) {
    // The parameter can outlive the device, so its handler is taken off here.
    if (qz_param_num_c* delay = sim_interface->lookup_param_num(PASTE_DELAY))
      delay->set_handler(nullptr);
  }
  pc_system.deactivate_timer(timer_handle);
  // Another device may hold the mouse hook, so it is cleared only when it is this one's.
  if (device_hub.mouse_hook.device == this) device_hub.mouse_hook = {};
  if (the_keyboard == this) the_keyboard = nullptr;
}

// ---------------------------------------------------------------- start-up

void qz_keyb_c::init() {
  device_hub.claim_irq(1, "8042 Keyboard controller");
  device_hub.claim_irq(12, "8042 Keyboard controller (PS/2 mouse)");
  for (uint32_t port : {0x60u, 0x64u}) {
    device_hub.add_io_read_handler(this, read, port, "8042 Keyboard controller", 1);
    device_hub.add_io_write_handler(this, write, port, "8042 Keyboard controller", 1);
  }
  // The delay in microseconds becomes timer ticks: 250 at 4 ticks per microsecond gives 1000. A
  // product that truncates to 0 is raised to one tick below.
  uint64_t period = uint64_t(
      double(sim_interface->lookup_param_num("keyboard_mouse.keyboard.serial_delay")->get()) *
      pc_system.ticks_per_usec);
  if (period == 0) period = 1;
  // A second init() arms the existing timer again instead of adding another.
  if (timer_handle == TIMER_NONE)
    timer_handle = pc_system.add_timer_ticks(this, kbd_timer_handler, period, true, true,
                                             "8042 Keyboard controller");
  else
    pc_system.arm_timer_ticks(timer_handle, period, true);

  // Clearing the whole state first leaves the mouse clock off and the output buffer empty; the
  // lines after it set what must not start at zero.
  s = {};
  s.c_d = true;
  s.kbd_clock_enabled = true;
  s.allow_irq1 = s.allow_irq12 = true;
  s.scancodes_translate = true;
  // The set is stored counting from zero, so 1 means scancode set 2.
  s.current_scancodes_set = 1;
  kbd_internal_buffer = {};
  kbd_internal_buffer.delay = 1;
  kbd_internal_buffer.repeat_rate = 0x0B;
  kbd_internal_buffer.scanning_enabled = true;
  mouse_internal_buffer = {};
  controller_Qsize = controller_Qsource = 0;
  first_self_test_done = false;

  mouse = {};
  mouse.type = uint8_t(sim_interface->lookup_param_enum("keyboard_mouse.mouse.type")->get());
  mouse.sample_rate = 100;
  mouse.resolution_cpmm = 4;
  mouse.scaling = 1;
  mouse.mode = MOUSE_MODE_RESET;

  qz_param_num_c* delay = sim_interface->lookup_param_num(PASTE_DELAY);
  // The unit is calls of the timer handler: a parameter value of 100000 lets a paste continue
  // after 1000 calls. kbd_param_handler() must use the same division.
  paste_delay_ticks = uint32_t(delay->get() / 100);
  // The OR keeps the other bits of this CMOS register as they were.
  device_hub.dev_cmos->set_reg(0x14, device_hub.dev_cmos->get_reg(0x14) | 0x04);
  static const char* const status_names[3] = {"NUM", "CAPS", "SCRL"};
  for (unsigned i = 0; i < 3; i++)
    status_items[i] = current_gui ? current_gui->add_status_item(status_names[i]) : -1;
  // The hook is taken only for a PS/2 mouse type, and not from a device that already claimed it.
  if (ps2_type() && !device_hub.mouse_hook.device)
    device_hub.mouse_hook = {this, mouse_event, mouse_enabled_changed};
  delay->set_handler(kbd_param_handler);
  delay->set_runtime_param(1);
}

// The controller, keyboard and mouse keep their state; a paste ends.
void qz_keyb_c::reset(unsigned) {
  // The flag is set only during a paste. Left set without one, it would end the next paste before
  // its first character.
  if (paste_buffer) stop_paste = true;
}

void qz_keyb_c::register_state() {
  qz_list_c* list = new qz_list_c(sim_interface->get_state_root(), "keyboard", "Keyboard State", 7);
  // The elements are named by their index, "0", "1" and so on, and each entry refers to the live
  // byte in the array.
  auto byte_list = [](qz_list_c* parent, const char* name, uint8_t* bytes, unsigned count) {
    qz_list_c* l = new qz_list_c(parent, name, int(count));
    for (unsigned i = 0; i < count; i++)
      (new qz_shadow_num_c(l, std::to_string(i).c_str(), &bytes[i], 16))->set_format("0x%02x");
  };
  auto hex = [](qz_list_c* parent, const char* name, uint8_t* value) {
    (new qz_shadow_num_c(parent, name, value, 16))->set_format("0x%02x");
  };
  qz_list_c* c = new qz_list_c(list, "controller", 26);
  new qz_shadow_bool_c(c, "tim", &s.tim);
  new qz_shadow_bool_c(c, "auxb", &s.auxb);
  new qz_shadow_bool_c(c, "c_d", &s.c_d);
  new qz_shadow_bool_c(c, "sysf", &s.sysf);
  new qz_shadow_bool_c(c, "inpb", &s.inpb);
  new qz_shadow_bool_c(c, "outb", &s.outb);
  new qz_shadow_bool_c(c, "kbd_clock_enabled", &s.kbd_clock_enabled);
  new qz_shadow_bool_c(c, "aux_clock_enabled", &s.aux_clock_enabled);
  new qz_shadow_bool_c(c, "allow_irq1", &s.allow_irq1);
  new qz_shadow_bool_c(c, "allow_irq12", &s.allow_irq12);
  hex(c, "kbd_output_buffer", &s.kbd_output_buffer);
  hex(c, "aux_output_buffer", &s.aux_output_buffer);
  hex(c, "last_comm", &s.last_comm);
  hex(c, "expecting_port60h", &s.expecting_port60h);
  hex(c, "expecting_mouse_parameter", &s.expecting_mouse_parameter);
  hex(c, "last_mouse_command", &s.last_mouse_command);
  new qz_shadow_num_c(c, "timer_pending", &s.timer_pending);
  new qz_shadow_bool_c(c, "irq1_requested", &s.irq1_requested);
  new qz_shadow_bool_c(c, "irq12_requested", &s.irq12_requested);
  new qz_shadow_bool_c(c, "scancodes_translate", &s.scancodes_translate);
  new qz_shadow_bool_c(c, "expecting_scancodes_set", &s.expecting_scancodes_set);
  new qz_shadow_num_c(c, "current_scancodes_set", &s.current_scancodes_set);
  new qz_shadow_bool_c(c, "bat_in_progress", &s.bat_in_progress);

  qz_list_c* m = new qz_list_c(list, "mouse", 12);
  new qz_shadow_num_c(m, "sample_rate", &mouse.sample_rate);
  new qz_shadow_num_c(m, "resolution_cpmm", &mouse.resolution_cpmm);
  new qz_shadow_num_c(m, "scaling", &mouse.scaling);
  new qz_shadow_num_c(m, "mode", &mouse.mode);
  new qz_shadow_num_c(m, "saved_mode", &mouse.saved_mode);
  new qz_shadow_bool_c(m, "enable", &mouse.enable);
  new qz_shadow_num_c(m, "button_status", &mouse.button_status);
  new qz_shadow_num_c(m, "delayed_dx", &mouse.delayed_dx);
  new qz_shadow_num_c(m, "delayed_dy", &mouse.delayed_dy);
  new qz_shadow_num_c(m, "delayed_dz", &mouse.delayed_dz);
  new qz_shadow_num_c(m, "im_request", &mouse.im_request);
  new qz_shadow_bool_c(m, "im_mode", &mouse.im_mode);

  qz_list_c* kb = new qz_list_c(list, "kbd_internal_buffer", 10);
  new qz_shadow_num_c(kb, "num_elements", &kbd_internal_buffer.num_elements);
  byte_list(kb, "buffer", kbd_internal_buffer.buffer, KBD_BUFFER_SIZE);
  new qz_shadow_num_c(kb, "head", &kbd_internal_buffer.head);
  new qz_shadow_bool_c(kb, "expecting_typematic", &kbd_internal_buffer.expecting_typematic);
  new qz_shadow_bool_c(kb, "expecting_led_write", &kbd_internal_buffer.expecting_led_write);
  new qz_shadow_num_c(kb, "delay", &kbd_internal_buffer.delay);
  new qz_shadow_num_c(kb, "repeat_rate", &kbd_internal_buffer.repeat_rate);
  new qz_shadow_num_c(kb, "led_status", &kbd_internal_buffer.led_status);
  new qz_shadow_bool_c(kb, "scanning_enabled", &kbd_internal_buffer.scanning_enabled);

  qz_list_c* mb = new qz_list_c(list, "mouse_internal_buffer", 3);
  new qz_shadow_num_c(mb, "num_elements", &mouse_internal_buffer.num_elements);
  byte_list(mb, "buffer", mouse_internal_buffer.buffer, MOUSE_BUFFER_SIZE);
  new qz_shadow_num_c(mb, "head", &mouse_internal_buffer.head);

  byte_list(list, "controller_Q", controller_Q, CONTROLLER_Q_SIZE);
  new qz_shadow_num_c(list, "controller_Qsize", &controller_Qsize);
  new qz_shadow_num_c(list, "controller_Qsource", &controller_Qsource);
}

// A saved state is outside input: the counts and indexes into the buffers
// and tables are brought into range.
void qz_keyb_c::after_restore() {
  auto bound = [this](auto& value, unsigned limit, const char* what) {
    if (unsigned(value) <= limit) return;
    error("restored %s %u is out of range; using %u", what, unsigned(value), limit);
    value = limit;
  };
  // A count may equal the buffer size, which means full, but a head is an index and must stay one
  // below it.
  bound(kbd_internal_buffer.num_elements, KBD_BUFFER_SIZE, "keyboard buffer count");
  bound(kbd_internal_buffer.head, KBD_BUFFER_SIZE - 1, "keyboard buffer head");
  bound(mouse_internal_buffer.num_elements, MOUSE_BUFFER_SIZE, "mouse buffer count");
  bound(mouse_internal_buffer.head, MOUSE_BUFFER_SIZE - 1, "mouse buffer head");
  bound(controller_Qsize, CONTROLLER_Q_SIZE, "controller_Qsize");
  // The value indexes the scancode table in gen_scancode(), where 0 to 2 stand for sets 1 to 3.
  bound(s.current_scancodes_set, 2, "current_scancodes_set");
  // The lamps belong to the GUI and not to the saved state, so they are lit again from the
  // restored byte.
  if (kbd_internal_buffer.led_status) set_leds(kbd_internal_buffer.led_status);
}

void qz_keyb_c::set_leds(uint8_t leds) {
  if (!current_gui) return;
  // The keyboard's LED byte has scroll lock in bit 0, num lock in bit 1 and caps lock in bit 2,
  // while status_items runs NUM, CAPS, SCRL. A value of 0x02 therefore lights NUM alone.
  const int lit[3] = {leds & 0x02, leds & 0x04, leds & 0x01};
  for (unsigned i = 0; i < 3; i++)
    if (status_items[i] >= 0) current_gui->set_status_item(status_items[i], lit[i] ? 1 : 0, 0);
}

int64_t qz_keyb_c::kbd_param_handler(qz_param_c* param, int set, int64_t value) {
  if (!set) return value;
  std::string path = param->get_path();
  if (path == PASTE_DELAY) {
    // A change while the machine runs takes effect at the next timer call, which compares its
    // count with the new value.
    if (the_keyboard) the_keyboard->paste_delay_ticks = uint32_t(value / 100);
  } else if (the_keyboard) {
    the_keyboard->panic("kbd_param_handler called with unexpected parameter '%s'", path.c_str());
  }
  return value;
}

// ------------------------------------------------------------- controller

uint8_t qz_keyb_c::command_byte() const {
  // Bits 4 and 5 are disable bits, so the two clock flags go in inverted. Right after init() the
  // result is 0x01 + 0x02 + 0x20 + 0x40 = 0x63: both interrupts allowed, mouse clock off,
  // translation on.
  return uint8_t(s.allow_irq1 | s.allow_irq12 << 1 | s.sysf << 2 | !s.kbd_clock_enabled << 4 |
                 !s.aux_clock_enabled << 5 | s.scancodes_translate << 6);
}

// Puts the byte straight into the output buffer when that is free, otherwise at the end of
// controller_Q. The source must be 0 or 1, because the queue keeps it as a single bit.
void qz_keyb_c::controller_enq(uint8_t byte, unsigned source) {
  if (s.outb) {
    if (controller_Qsize >= CONTROLLER_Q_SIZE) {
      panic("controller_enq(): controller_Q full!");
      return;  // the byte is lost
    }
    controller_Q[controller_Qsize] = byte;
    // Bit i holds the source of controller_Q[i]. With two bytes queued, a mouse byte clears bit 2
    // and then sets it; clearing first removes a stale bit from an earlier byte.
    controller_Qsource = (controller_Qsource & ~(1u << controller_Qsize)) | source << controller_Qsize;
    controller_Qsize++;
    return;
  }
  deliver(byte, source);
}

// Into the output buffer of its source, with the interrupt requested.
void qz_keyb_c::deliver(uint8_t byte, unsigned source) {
  // The interrupt is only noted here. The line itself is raised by kbd_timer_handler() after its
  // next keyboard_periodic(), so the guest sees it up to one timer period later.
  s.inpb = false;
  s.outb = true;
  if (source == SOURCE_AUX) {
    s.aux_output_buffer = byte;
    // auxb tells read_data() which of the two buffers to return and which interrupt to lower.
    s.auxb = true;
    if (s.allow_irq12) s.irq12_requested = true;
  } else {
    s.kbd_output_buffer = byte;
    s.auxb = false;
    if (s.allow_irq1) s.irq1_requested = true;
  }
}

// The oldest queued byte moves into the output buffer, by its own source.
void qz_keyb_c::deliver_queued() {
  // The caller must have emptied the output buffer first, since deliver() overwrites it without
  // looking at s.outb.
  if (controller_Qsize == 0) return;
  uint8_t byte = controller_Q[0];
  unsigned source = controller_Qsource & 1;
  controller_Qsize--;
  std::memmove(controller_Q, controller_Q + 1, controller_Qsize);
  // The source bits move down in step with the bytes, so bit 0 again belongs to controller_Q[0].
  controller_Qsource >>= 1;
  deliver(byte, source);
}

// Schedules a move from the ring for the next timer call. With the output buffer full nothing is
// scheduled; read_data() does it once the guest has taken the byte.
void qz_keyb_c::start_transfer() {
  if (!s.outb && s.timer_pending == 0) s.timer_pending = 1;
}

void qz_keyb_c::kbd_enqueue(uint8_t byte) {
  auto& kb = kbd_internal_buffer;
  // A full ring drops the byte silently, which is why service_paste() stops well before a long
  // text could fill it.
  if (kb.num_elements >= KBD_BUFFER_SIZE) return;
  // The modulo wraps the write position: with head on the last slot and one byte held, the next
  // byte goes to slot 0.
  kb.buffer[(kb.head + kb.num_elements) % KBD_BUFFER_SIZE] = byte;
  kb.num_elements++;
  // With the clock off the byte just waits in the ring; enable_kbd_clock() starts the transfer
  // later.
  if (s.kbd_clock_enabled) start_transfer();
}

// Bypasses the ring and writes the output buffer at once, ahead of bytes still waiting there and
// without a timer transfer.
void qz_keyb_c::kbd_enqueue_imm(uint8_t byte) {
  if (kbd_internal_buffer.num_elements >= KBD_BUFFER_SIZE) {
    panic("internal keyboard buffer full (imm)");
    return;
  }
  s.kbd_output_buffer = byte;
  s.outb = true;
  if (s.allow_irq1) s.irq1_requested = true;
}

void qz_keyb_c::enable_kbd_clock() {
  bool was = s.kbd_clock_enabled;
  s.kbd_clock_enabled = true;
  // Only a change from off to on needs a start, to get bytes moving that were queued while the
  // clock was off.
  if (!was) start_transfer();
}

void qz_keyb_c::enable_aux_clock() {
  bool was = s.aux_clock_enabled;
  s.aux_clock_enabled = true;
  if (!was) start_transfer();
}

uint32_t qz_keyb_c::read(void* owner, uint32_t port, unsigned) {
  qz_keyb_c* self = static_cast<qz_keyb_c*>(owner);
  if (port == 0x60) return self->read_data();
  if (port == 0x64) return self->read_status();
  self->panic("unknown address in io read to keyboard port %x", unsigned(port));
  return 0;
}

uint8_t qz_keyb_c::read_status() {
  // Bit 4 is always 1. After init() only c_d is set besides it, so the guest reads 0x10 + 0x08 =
  // 0x18. Reading clears the timeout bit but leaves the output buffer alone.
  uint8_t value = uint8_t(s.tim << 6 | s.auxb << 5 | 1 << 4 | s.c_d << 3 | s.sysf << 2 |
                          s.inpb << 1 | s.outb);
  s.tim = false;
  return value;
}

uint8_t qz_keyb_c::read_data() {
  uint8_t value;
  if (s.auxb) {
    value = s.aux_output_buffer;
    s.aux_output_buffer = 0;
    // These flags must be cleared before deliver_queued(), which sets them anew for the byte that
    // moves up.
    s.outb = s.auxb = s.irq12_requested = false;
    deliver_queued();
    // Lowering the line here does not lose the next byte's interrupt: deliver() only left a
    // request, and the timer raises the line again, giving a new edge.
    device_hub.dev_pic->lower_irq(12);
  } else if (!s.outb) {
    // With nothing new the last keyboard byte is returned again; no interrupt is lowered and no
    // transfer is scheduled.
    return s.kbd_output_buffer;
  } else {
    value = s.kbd_output_buffer;
    s.outb = s.auxb = s.irq1_requested = s.bat_in_progress = false;
    deliver_queued();
    device_hub.dev_pic->lower_irq(1);
  }
  // Scheduled even if a queued byte has just refilled the buffer; keyboard_periodic() then finds
  // s.outb set and moves nothing.
  if (s.timer_pending == 0) s.timer_pending = 1;
  return value;
}

void qz_keyb_c::write(void* owner, uint32_t port, uint32_t value, unsigned) {
  qz_keyb_c* self = static_cast<qz_keyb_c*>(owner);
  if (port == 0x60)
    self->write_data(uint8_t(value));
  else if (port == 0x64)
    self->write_command(uint8_t(value));
  else
    self->panic("unknown address in qz_keyb_c::write()");
}

void qz_keyb_c::processor_reset() {
  pc_system.set_a20(true);
  cpu_reset(RESET_SOFTWARE);
}

void qz_keyb_c::write_command(uint8_t command) {
  s.c_d = true;
  s.last_comm = command;
  // A new command cancels a parameter that an earlier one was still waiting for.
  s.expecting_port60h = 0;
  auto answer_unless_full = [&](uint8_t value) {
    if (s.outb)
      panic("kbd: OUTB set and command 0x%02x encountered", command);
    else
      controller_enq(value, SOURCE_KEYBOARD);
  };
  switch (command) {
    case 0x20:
      if (!s.outb) controller_enq(command_byte(), SOURCE_KEYBOARD);
      break;
    case 0x60:
    case 0xCB:
    case 0xD1:
    case 0xD2:
    case 0xD3:
    // These commands take a byte at port 0x60. write_parameter() finds out from last_comm which
    // one it belongs to.
    case 0xD4: s.expecting_port60h = 1; break;
    case 0xA7: s.aux_clock_enabled = false; break;
    case 0xA8: enable_aux_clock(); break;
    case 0xA9:
    case 0xAB: answer_unless_full(0x00); break;
    case 0xAA:
      // The first self-test throws away what is buffered or queued, so its 0x55 is sure to go out.
      // A later one does nothing while the output buffer is full.
      if (!first_self_test_done) {
        first_self_test_done = true;
        controller_Qsize = 0;
        s.outb = false;
      }
      if (s.outb) break;
      s.sysf = true;
      controller_enq(0x55, SOURCE_KEYBOARD);
      break;
    case 0xAD: s.kbd_clock_enabled = false; break;
    case 0xAE: enable_kbd_clock(); break;
    case 0xC0: answer_unless_full(0x80); break;
    case 0xC1:
    case 0xC2:
    case 0xE0: panic("io write 0x64: command = %02xh", command); break;
    // Unlike the answers above, this one is queued when the output buffer is full.
    case 0xCA: controller_enq(0x01, SOURCE_KEYBOARD); break;
    case 0xD0:
      // Builds the output port value: bit 0 constantly 1, bit 1 the A20 gate, bits 4 and 5 the
      // waiting interrupt requests. With A20 on and no request this is 0x03.
      answer_unless_full(uint8_t(0x01 | pc_system.enable_a20 << 1 | s.irq1_requested << 4 |
                                 s.irq12_requested << 5));
      break;
    case 0xDD: pc_system.set_a20(false); break;
    case 0xDF: pc_system.set_a20(true); break;
    case 0xFE: processor_reset(); break;
    default: break;
  }
}

void qz_keyb_c::write_data(uint8_t value) {
  s.c_d = false;
  if (s.expecting_port60h) {
    s.expecting_port60h = 0;
    if (s.inpb) panic("write to port 60h, not ready for write");
    write_parameter(value);
    return;
  }
  // A byte meant for the keyboard switches its clock on again, otherwise the answer would stay in
  // the ring.
  enable_kbd_clock();
  keyboard_command(value);
}

void qz_keyb_c::write_parameter(uint8_t value) {
  switch (s.last_comm) {
    case 0x60:
      s.sysf = value & 0x04;
      s.allow_irq1 = value & 0x01;
      s.allow_irq12 = value & 0x02;
      // A set bit 4 turns the keyboard clock off, the reverse of the flag; bit 5 does the same for
      // the mouse clock.
      if (value & 0x10)
        s.kbd_clock_enabled = false;
      else
        enable_kbd_clock();
      if (value & 0x20)
        s.aux_clock_enabled = false;
      else
        enable_aux_clock();
      // deliver() requests an interrupt only when a byte arrives, so one that came while
      // interrupts were off gets its request here.
      if (s.allow_irq12 && s.auxb)
        s.irq12_requested = true;
      else if (s.allow_irq1 && s.outb)
        s.irq1_requested = true;
      s.scancodes_translate = value & 0x40;
      break;
    case 0xCB: break;
    case 0xD1:
      pc_system.set_a20(value & 0x02);
      // Bit 0 is the processor's reset line, active when 0. Writing 0x00 closes A20 for a moment,
      // and processor_reset() opens it again.
      if (!(value & 0x01)) processor_reset();
      break;
    case 0xD2: controller_enq(value, SOURCE_KEYBOARD); break;
    // The guest's byte comes back as if the mouse had sent it, with auxb set and interrupt 12.
    case 0xD3: controller_enq(value, SOURCE_AUX); break;
    case 0xD4: mouse_command(value); break;
    default:
      panic("=== unsupported write to port 60h(lastcomm=%02x): %02x", s.last_comm, value);
      break;
  }
}

// ---------------------------------------------------------------- keyboard

void qz_keyb_c::keyboard_command(uint8_t byte) {
  auto& kb = kbd_internal_buffer;
  // Parameters of two-byte commands are taken before the command switch, because the same byte
  // value could also be a command.
  if (kb.expecting_typematic) {
    kb.expecting_typematic = false;
    // Bits 6-5 are the delay and bits 4-0 the rate: 0x2B gives delay 1 and rate 0x0B, the same
    // pair as after a reset.
    kb.delay = (byte >> 5) & 3;
    kb.repeat_rate = byte & 0x1F;
    kbd_enqueue(ACK);
    return;
  }
  if (kb.expecting_led_write) {
    kb.expecting_led_write = false;
    kb.led_status = byte;
    set_leds(byte);
    kbd_enqueue(ACK);
    return;
  }
  if (s.expecting_scancodes_set) {
    s.expecting_scancodes_set = false;
    // Zero asks for the current set and is answered counting from 1; 1 to 3 select one. After a 2
    // the stored value is 1, and a query returns 2 again.
    if (byte == 0) {
      kbd_enqueue(ACK);
      kbd_enqueue(uint8_t(s.current_scancodes_set + 1));
    } else if (byte >= 4) {
      kbd_enqueue(0xFF);
    } else {
      s.current_scancodes_set = uint8_t(byte - 1);
      kbd_enqueue(ACK);
    }
    return;
  }
  switch (byte) {
    case 0x00:
    case 0xD3: kbd_enqueue(ACK); break;
    case 0x05:
      s.sysf = true;
      kbd_enqueue_imm(0xFE);
      break;
    case 0xED:
      kb.expecting_led_write = true;
      kbd_enqueue_imm(ACK);
      break;
    case 0xEE: kbd_enqueue(0xEE); break;
    case 0xF0:
      s.expecting_scancodes_set = true;
      kbd_enqueue(ACK);
      break;
    case 0xF2: {
      int64_t type = sim_interface->lookup_param_enum("keyboard_mouse.keyboard.type")->get();
      // An XT keyboard gives no answer at all, an AT keyboard the ACK alone, and an MF keyboard
      // adds two identification bytes.
      if (type == KEYBOARD_XT) break;
      kbd_enqueue(ACK);
      if (type == KEYBOARD_MF) {
        kbd_enqueue(0xAB);
        // 0x41 is what the controller's translation makes of 0x83, so the guest sees the second
        // byte in translated form when translation is on.
        kbd_enqueue(s.scancodes_translate ? 0x41 : 0x83);
      }
      break;
    }
    case 0xF3:
      kb.expecting_typematic = true;
      kbd_enqueue(ACK);
      break;
    case 0xF4:
      kb.scanning_enabled = true;
      kbd_enqueue(ACK);
      break;
    case 0xF5:
    case 0xF6:
      // The reset empties the ring, so it has to come before the ACK is queued or the answer would
      // be lost.
      reset_kbd_internals();
      kbd_enqueue(ACK);
      // 0xF5 leaves scanning off and gen_scancode() then drops host keys; 0xF6 turns it on.
      kb.scanning_enabled = byte == 0xF6;
      break;
    case 0xFE: panic("got 0xFE (resend)"); break;
    case 0xFF:
      reset_kbd_internals();
      kbd_enqueue(ACK);
      // Lets keyboard_periodic() move ring bytes even with the keyboard clock off, until the guest
      // reads a keyboard byte.
      s.bat_in_progress = true;
      kbd_enqueue(0xAA);
      break;
    default: kbd_enqueue(0xFE); break;
  }
}

// Empties the ring, forgets awaited parameters and restores scancode set 2 and the default repeat.
// The LED byte and scanning_enabled stay as they are.
void qz_keyb_c::reset_kbd_internals() {
  auto& kb = kbd_internal_buffer;
  kb.num_elements = 0;
  std::memset(kb.buffer, 0, sizeof(kb.buffer));
  kb.head = 0;
  kb.expecting_typematic = kb.expecting_led_write = false;
  s.expecting_scancodes_set = false;
  s.current_scancodes_set = 1;
  kb.delay = 1;
  kb.repeat_rate = 0x0B;
}

// --------------------------------------------------------------- the timer

void qz_keyb_c::kbd_timer_handler(void* owner) {
  qz_keyb_c* self = static_cast<qz_keyb_c*>(owner);
  // Bit 0 of the result stands for interrupt 1 and bit 1 for interrupt 12.
  unsigned raise = self->keyboard_periodic();
  if (raise & 1) device_hub.dev_pic->raise_irq(1);
  if (raise & 2) device_hub.dev_pic->raise_irq(12);
}

unsigned qz_keyb_c::keyboard_periodic() {
  // The count stands still while the keyboard clock is off, so a paste pauses then too.
  if (s.kbd_clock_enabled && ++paste_pace_count >= paste_delay_ticks) {
    service_paste();
    paste_pace_count = 0;
  }
  // The requests are collected before a new byte is moved. The request made for that byte further
  // down is therefore returned by the next call, one period later.
  unsigned result = s.irq1_requested | s.irq12_requested << 1;
  s.irq1_requested = s.irq12_requested = false;
  if (s.timer_pending == 0) return result;
  // A larger count delays the transfer: from 3, two calls only count down and the third one moves
  // a byte.
  if (s.timer_pending > 1) {
    s.timer_pending--;
    return result;
  }
  s.timer_pending = 0;
  if (s.outb) return result;
  auto& kb = kbd_internal_buffer;
  // Keyboard bytes go first; the mouse gets its turn only when no keyboard byte can move.
  if (kb.num_elements && (s.kbd_clock_enabled || s.bat_in_progress)) {
    s.kbd_output_buffer = kb.buffer[kb.head];
    s.outb = true;
    kb.head = (kb.head + 1) % KBD_BUFFER_SIZE;
    kb.num_elements--;
    if (s.allow_irq1) s.irq1_requested = true;
    return result;
  }
  mouse_periodic();
  return result;
}

// -------------------------------------------------------------- host keys

void qz_keyb_c::gen_scancode(uint32_t key) {
  // A host key pressed during a paste ends the paste and is itself swallowed. The keys that
  // service_paste() generates pass, because paste_service_running is set around them.
  if (paste_buffer && !paste_service_running) {
    stop_paste = true;
    return;
  }
  if (!s.kbd_clock_enabled || !kbd_internal_buffer.scanning_enabled) return;
  unsigned code = key & 0xFF;
  if (code >= QZ_KEY_NBKEYS) return;  // no key of the table
  const scancode_entry_t& entry = scancode_table(code, s.current_scancodes_set);
  const std::string& bytes = (key & KEY_RELEASE_BIT) ? entry.brk : entry.make;
  // The keypad hook sees the bytes before translation, and a true answer keeps the key from the
  // guest's keyboard.
  if (device_hub.keypad_hook.device &&
      device_hub.keypad_hook.key(device_hub.keypad_hook.device, bytes.c_str()))
    return;
  if (!s.scancodes_translate) {
    for (char c : bytes) kbd_enqueue(uint8_t(c));
    return;
  }
  uint8_t release = 0;
  for (char c : bytes) {
    // char may be signed, and a byte such as 0xE0 would then be a negative table index.
    uint8_t b = uint8_t(c);
    if (b == 0xF0) {
      // The release prefix 0xF0 is not sent but folded into bit 7 of the next code: if the table
      // maps 0x1C to 0x1E, the bytes F0 1C become 0x9E.
      release = 0x80;
      continue;
    }
    kbd_enqueue(uint8_t(set2_to_set1_table[b] | release));
    release = 0;
  }
}

void qz_keyb_c::paste_bytes(std::unique_ptr<uint8_t[]> bytes, uint32_t length) {
  // Takes ownership of the text and replaces one still being pasted. A null buffer means no paste,
  // and service_paste() returns at once.
  paste_buffer = std::move(bytes);
  paste_position = 0;
  paste_length = paste_buffer ? length : 0;
  service_paste();
}

void qz_keyb_c::service_paste() {
  if (!paste_buffer) return;
  paste_service_running = true;
  while (paste_position < paste_length && !stop_paste) {
    // Pauses with the buffer and position kept, so that a later timer call goes on with the same
    // character once the guest has drained the ring.
    if (kbd_internal_buffer.num_elements >= 8) {
      paste_service_running = false;
      return;
    }
    // A character without a keymap entry is skipped.
    if (const keymap_entry_t* entry = find_keymap_by_ascii(paste_buffer[paste_position])) {
      // The modifier goes down before the key and comes up after it, so the guest sees it held for
      // the whole keystroke.
      if (entry->modifier != -1) gen_scancode(uint32_t(entry->modifier));
      gen_scancode(uint32_t(entry->key));
      gen_scancode(uint32_t(entry->key) | KEY_RELEASE_BIT);
      if (entry->modifier != -1) gen_scancode(uint32_t(entry->modifier) | KEY_RELEASE_BIT);
    }
    paste_position++;
  }
  // gen_scancode() takes a non-null buffer as a running paste, so releasing it lets host keys
  // through again.
  paste_buffer.reset();
  // Cleared for the next paste, whether this one ran to its end or was stopped.
  stop_paste = false;
  paste_service_running = false;
}
