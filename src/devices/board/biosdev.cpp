/*
 * Gathers the characters that two firmwares write to their ports into lines and hands each line to
 * that firmware's logger. write_handler() chooses logger, buffer and level by port number, and
 * text_port() does the collecting. The second panic port works on the same buffer: it can mark the
 * coming line as a panic or log the pending text as one. init() installs the handlers and empties
 * both buffers.
 */
#include "devices/board/biosdev.h"

#include "framework/devices.h"

namespace {

qz_devmodel_c* create_biosdev() { return new qz_biosdev_c(); }
const device_factory_registration registration(DEV_BIOSDEV, create_biosdev);

// The firmware's panic messages name the firmware and a line of it.
const char BIOS_PANIC[] = "BIOS panic at the system BIOS";
const char VGA_BIOS_PANIC[] = "VGABIOS panic at the VGA BIOS";

const struct {
  uint16_t port;
  const char* name;
  uint8_t width_mask;
} message_ports[] = {
    {0x400, "Bios Panic Port 1", 3},    {0x401, "Bios Panic Port 2", 3},
    {0x402, "Bios Info Port", 1},       {0x403, "Bios Debug Port", 1},
    {0x500, "VGABios Info Port", 1},    {0x501, "VGABios Panic Port 1", 3},
    {0x502, "VGABios Panic Port 2", 3}, {0x503, "VGABios Debug Port", 1},
};

// Guest text is an argument, never a format.
void write_line(logfunctions& log, int level, const char* text) {
  if (level == LOGLEV_PANIC) {
    log.panic("%s", text);
  } else if (level == LOGLEV_INFO) {
    log.info("%s", text);
  } else {
    log.debug("%s", text);
  }
}

}  // namespace

qz_biosdev_c::qz_biosdev_c() : bios_message(), vga_bios_message() {
  set_prefix("BIOSDEV");
  bios_log.set_prefix("BIOS");
  vga_bios_log.set_prefix("VBIOS");
}

qz_biosdev_c::~qz_biosdev_c() { bios_log.debug("Exit"); }

void qz_biosdev_c::init() {
  for (const auto& p : message_ports)
    device_hub.add_io_write_handler(this, write_handler, p.port, p.name, p.width_mask);
  // SeaBIOS sends its messages to 0x402 only when a read there answers 0xE9.
  device_hub.add_io_read_handler(this, read_handler, 0x402, "Bios Info Port", 1);
  bios_message = message_t();
  vga_bios_message = message_t();
}

uint32_t qz_biosdev_c::read_handler(void*, uint32_t, unsigned) { return 0xE9; }

void qz_biosdev_c::write_handler(void* owner, uint32_t port, uint32_t value, unsigned) {
  qz_biosdev_c* self = static_cast<qz_biosdev_c*>(owner);
  switch (port) {
    case 0x400: panic_port_1(self->bios_log, BIOS_PANIC, value); break;
    case 0x401: panic_port_2(self->bios_log, self->bios_message, BIOS_PANIC, value); break;
    case 0x402: text_port(self->bios_log, self->bios_message, LOGLEV_INFO, uint8_t(value)); break;
    case 0x403: text_port(self->bios_log, self->bios_message, LOGLEV_DEBUG, uint8_t(value)); break;
    case 0x500:
      text_port(self->vga_bios_log, self->vga_bios_message, LOGLEV_INFO, uint8_t(value));
      break;
    case 0x501: panic_port_1(self->vga_bios_log, VGA_BIOS_PANIC, value); break;
    case 0x502:
      panic_port_2(self->vga_bios_log, self->vga_bios_message, VGA_BIOS_PANIC, value);
      break;
    case 0x503:
      text_port(self->vga_bios_log, self->vga_bios_message, LOGLEV_DEBUG, uint8_t(value));
      break;
    default: break;
  }
}

void qz_biosdev_c::panic_port_1(logfunctions& log, const char* what, uint32_t value) {
  // Zero is ignored; any other value is reported as a line number.
  if (value != 0) log.panic("%s, line %u", what, unsigned(value));
}

void qz_biosdev_c::panic_port_2(logfunctions& log, message_t& message, const char* what,
                                uint32_t value) {
  // Zero arms panic_flag for the next completed line. A nonzero value logs the text collected so
  // far as a panic, or, with nothing collected, is reported as a line number.
  if (value == 0) {
    message.panic_flag = true;
  } else if (message.index > 0) {
    // text_port() empties the buffer on reaching 80 characters, so index is at most 79 here and
    // the terminator fits.
    message.text[message.index] = 0;
    message.index = 0;
    log.panic("%s", message.text);
  } else {
    panic_port_1(log, what, value);
  }
}

// On entry index is below 80, and both branches that complete a line set it back to 0 before
// logging, which keeps the store in bounds.
void qz_biosdev_c::text_port(logfunctions& log, message_t& message, int level, uint8_t c) {
  message.text[message.index++] = char(c);
  if (c == '\n') {
    // The terminator replaces the newline, so a lone newline logs an empty line.
    message.text[message.index - 1] = 0;
    message.index = 0;
    write_line(log, message.panic_flag ? LOGLEV_PANIC : level, message.text);
    message.panic_flag = false;
  } else if (message.index == sizeof(message.text)) {
    // A line without a newline is cut at the 80th character, which gives way to the terminator: 79
    // are logged, at the port's own level. panic_flag stays set until the newline arrives.
    message.text[sizeof(message.text) - 1] = 0;
    message.index = 0;
    write_line(log, level, message.text);
  }
}
