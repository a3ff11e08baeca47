/*
 * Answers the packets offered to an emulated USB device and builds devices from their
 * configuration strings. handle_packet takes bus messages first, runs control transfers on
 * endpoint 0 as a state machine of setup, data and acknowledge stages, and passes the other
 * endpoints to handle_data. Device classes override handle_control and can use standard_request
 * and the reply helpers inside it. A port's slot owns its device: usb_plug_device fills an empty
 * slot and usb_unplug_device deletes what it holds.
 */
#include "devices/usb/device.h"

#include <cstdlib>
#include <cstring>

#include "devices/usb/hid.h"
#include "devices/usb/hub.h"
#include "devices/usb/msd.h"
#include "devices/usb/printer.h"
#include "framework/state_list.h"

const uint8_t usb_language_list[4] = {0x04, 0x03, 0x09, 0x04};

usb_device_c::usb_device_c()
    : type(USB_DEV_TYPE_NONE),
      connected(0),
      speed(USB_SPEED_LOW),
      addr(0),
      device_name(),
      state(USB_STATE_DETACHED),
      setup_buf(),
      data_buf(),
      remote_wakeup(0),
      setup_state(SETUP_STATE_IDLE),
      setup_len(0),
      setup_index(0),
      stalled(0) {}

void usb_device_c::set_name(const char* name) {
  // strncpy adds no terminator when it cuts a name, so the last byte is set by hand; names keep at
  // most 31 characters.
  std::strncpy(device_name, name, sizeof(device_name) - 1);
  device_name[sizeof(device_name) - 1] = 0;
}

int usb_device_c::handle_control(int, int, int, int, uint8_t*) { return 0; }
int usb_device_c::handle_data(usb_packet_t*) { return 0; }
void usb_device_c::register_state_specific(qz_list_c*) {}
void usb_device_c::cancel_packet(usb_packet_t*) {}
bool usb_device_c::init() {
  connected = 1;
  return true;
}

int usb_device_c::handle_packet(usb_packet_t* p) {
  switch (p->pid) {
    // The three messages are handled ahead of the state and address checks, so they reach a device
    // that has no address yet.
    case USB_MSG_ATTACH: state = USB_STATE_ATTACHED; return 0;
    case USB_MSG_DETACH: state = USB_STATE_DETACHED; return 0;
    case USB_MSG_RESET:
      remote_wakeup = 0;
      addr = 0;
      state = USB_STATE_DEFAULT;
      // The hook runs after the common state is back to its defaults, so a class sees address 0
      // and the default state.
      handle_reset();
      return 0;
    case USB_TOKEN_SETUP:
    case USB_TOKEN_IN:
    case USB_TOKEN_OUT: break;
    default: return stall();
  }
  if (state < USB_STATE_DEFAULT || p->devaddr != addr) return USB_RET_NODEV;
  // For IN and OUT these fields describe the transfer already under way; a SETUP decodes them
  // again once its own bytes are stored.
  bool to_host = (setup_buf[0] & 0x80) != 0;
  int request = setup_buf[0] << 8 | setup_buf[1];
  int value = setup_buf[2] | setup_buf[3] << 8;
  int index = setup_buf[4] | setup_buf[5] << 8;

  if (p->pid == USB_TOKEN_SETUP) {
    if (p->len != 8) return stall();
    stalled = 0;
    std::memcpy(setup_buf, p->data, 8);
    // All fields are low byte first: 80 06 00 01 00 00 12 00 gives request 0x8006, value 0x0100,
    // index 0 and length 18.
    setup_len = setup_buf[6] | setup_buf[7] << 8;
    setup_index = 0;
    request = setup_buf[0] << 8 | setup_buf[1];
    value = setup_buf[2] | setup_buf[3] << 8;
    index = setup_buf[4] | setup_buf[5] << 8;
    if (setup_buf[0] & 0x80) {
      // The reply never outgrows the data stage buffer.
      int room = setup_len < DATA_BUF_SIZE ? setup_len : DATA_BUF_SIZE;
      // A request that returns data runs right away and leaves its reply in data_buf, from which
      // the following IN packets are served.
      int r = handle_control(request, value, index, room, data_buf);
      if (r < 0) return r;
      if (r > DATA_BUF_SIZE) r = DATA_BUF_SIZE;
      // A short reply shortens the data stage. If the host asks for 255 bytes and gets 18, IN
      // packets of 8 bytes return 8, 8 and 2.
      if (r < setup_len) setup_len = r;
      setup_state = SETUP_STATE_DATA;
      return r;
    }
    // Host-to-device data goes into data_buf: a data stage larger than it
    // is refused.
    if (setup_len > DATA_BUF_SIZE) {
      setup_state = SETUP_STATE_IDLE;
      return stall();
    }
    // A request towards the device is not run yet, because its data is still to come; without data
    // it goes straight to the acknowledge stage.
    setup_state = setup_len ? SETUP_STATE_DATA : SETUP_STATE_ACK;
    return 0;
  }

  // The stall covers every endpoint, as it is tested before the endpoint number.
  if (stalled) return USB_RET_STALL;
  if (p->devep != 0) return handle_data(p);

  if (p->pid == USB_TOKEN_IN) {
    switch (setup_state) {
      case SETUP_STATE_DATA: {
        if (!to_host) {
          setup_state = SETUP_STATE_IDLE;
          return stall();
        }
        int n = setup_len - setup_index;
        if (p->len < n) n = p->len;
        if (n < 0) n = 0;
        std::memcpy(p->data, data_buf + setup_index, size_t(n));
        setup_index += n;
        if (setup_index >= setup_len) setup_state = SETUP_STATE_ACK;
        return n;
      }
      case SETUP_STATE_ACK: {
        // The data has all been sent, so a further IN gets an empty answer and the stage stays
        // open for the host's OUT.
        if (to_host) return 0;
        // The state goes idle before the request runs, so a second IN stalls instead of running it
        // twice. Running it this late also means that a handler that changes addr does so after
        // this packet has passed the address check.
        setup_state = SETUP_STATE_IDLE;
        int r = handle_control(request, value, index, setup_len, data_buf);
        return r < 0 ? r : 0;
      }
      default: return stall();
    }
  }

  // OUT
  switch (setup_state) {
    case SETUP_STATE_DATA: {
      // An OUT while reply data is still pending means the host has read enough; the rest is
      // dropped.
      if (to_host) {
        setup_state = SETUP_STATE_IDLE;
        return 0;
      }
      // The copy is held to what the SETUP announced, which was checked against DATA_BUF_SIZE, so
      // an oversized packet cannot run past data_buf.
      int n = setup_len - setup_index;
      if (p->len < n) n = p->len;
      if (n < 0) n = 0;
      std::memcpy(data_buf + setup_index, p->data, size_t(n));
      setup_index += n;
      if (setup_index >= setup_len) setup_state = SETUP_STATE_ACK;
      return n;
    }
    case SETUP_STATE_ACK:
      if (to_host) setup_state = SETUP_STATE_IDLE;
      return 0;
    default: return stall();
  }
}

bool usb_device_c::standard_request(int request, int value, uint8_t* data, int* result) {
  switch (request) {
    case USB_REQ_CLEAR_FEATURE:
    case USB_REQ_SET_FEATURE:
      // Value 1 selects remote wake-up, the one feature kept here; other selectors stall but still
      // count as handled.
      if (value != 1) {
        *result = stall();
      } else {
        remote_wakeup = request == USB_REQ_SET_FEATURE;
        *result = 0;
      }
      return true;
    case USB_REQ_GET_STATUS:
      if (state == USB_STATE_DEFAULT) {
        *result = stall();
        return true;
      }
      // Bit 0 reports a self-powered device and bit 1 remote wake-up, so the answer is 1 or 3.
      data[0] = uint8_t(1 | (remote_wakeup ? 2 : 0));
      data[1] = 0;
      *result = 2;
      return true;
    case USB_REQ_GET_CONFIGURATION:
      data[0] = 1;
      *result = 1;
      return true;
    case USB_REQ_GET_INTERFACE:
      data[0] = 0;
      *result = 1;
      return true;
    default: return false;
  }
}

void usb_device_c::register_state(qz_list_c* parent) {
  qz_state_list_c d(parent, "d", "Common USB Device State");
  d.dec("addr", &addr).dec("state", &state).dec("remote_wakeup", &remote_wakeup);
  register_state_specific(parent);
}

void usb_device_c::send_reset_msg(usb_device_c* device) {
  usb_packet_t p = {};
  // No address is needed, since handle_packet acts on messages before it compares addresses.
  p.pid = USB_MSG_RESET;
  device->handle_packet(&p);
}

int usb_string_descriptor(const char* text, uint8_t* out) {
  size_t n = std::strlen(text);
  if (n > 32) {
    out[0] = 0;
    return 0;
  }
  // Two header bytes plus two per character, low byte first: "ab" becomes 06 03 61 00 62 00. The
  // limit of 32 characters gives 66 bytes.
  out[0] = uint8_t(2 * n + 2);
  out[1] = 3;
  for (size_t i = 0; i < n; i++) {
    out[2 + 2 * i] = uint8_t(text[i]);
    out[3 + 2 * i] = 0;
  }
  return int(2 * n + 2);
}

int usb_reply(uint8_t* data, const uint8_t* bytes, int n) {
  std::memcpy(data, bytes, size_t(n));
  return n;
}

namespace {

// The path after "name:" at position pos, or none after the message.
const char* path_after(const char* text, size_t pos, const char* name, logfunctions* log) {
  // At least one character has to follow the colon: "disk:" is refused, while "disk:a" gives the
  // path "a".
  if (std::strlen(text) <= pos + 1 || text[pos] != ':') {
    log->panic("USB device '%s' needs a filename separated with a colon", name);
    return nullptr;
  }
  return text + pos + 1;
}

}  // namespace

int create_usb_device(const char* text, logfunctions* log, usb_device_c** slot) {
  *slot = nullptr;
  if (std::strcmp(text, "mouse") == 0) {
    *slot = new usb_hid_device_c(USB_DEV_TYPE_MOUSE);
  } else if (std::strcmp(text, "tablet") == 0) {
    *slot = new usb_hid_device_c(USB_DEV_TYPE_TABLET);
  } else if (std::strcmp(text, "keypad") == 0) {
    *slot = new usb_hid_device_c(USB_DEV_TYPE_KEYPAD);
  } else if (std::strncmp(text, "disk", 4) == 0) {
    if (const char* path = path_after(text, 4, "disk", log))
      *slot = new usb_msd_device_c(USB_DEV_TYPE_DISK, path);
  } else if (std::strncmp(text, "cdrom", 5) == 0) {
    if (const char* path = path_after(text, 5, "cdrom", log))
      *slot = new usb_msd_device_c(USB_DEV_TYPE_CDROM, path);
  } else if (std::strncmp(text, "hub", 3) == 0) {
    // A bare "hub" gets 4 ports; "hub:6" takes the number after the colon.
    int ports = 4;
    if (text[3] != 0) {
      if (text[3] != ':') {
        log->panic("USB device 'hub' needs the port count separated with a colon");
      } else {
        ports = std::atoi(text + 4);
        if (ports < 2 || ports > 8) log->panic("USB device 'hub': invalid number of ports");
      }
    }
    *slot = new usb_hub_device_c(ports);
  } else if (std::strncmp(text, "printer", 7) == 0) {
    if (const char* path = path_after(text, 7, "printer", log))
      *slot = new usb_printer_device_c(path);
  } else {
    log->panic("unknown USB device: %s", text);
  }
  return *slot ? (*slot)->type : USB_DEV_TYPE_NONE;
}

bool usb_empty_device_string(const char* text) { return !text[0] || std::strcmp(text, "none") == 0; }

bool usb_plug_device(const char* text, logfunctions* log, usb_device_c** slot, qz_list_c* state) {
  // An occupied port is left as it is, so a swap needs usb_unplug_device first.
  if (usb_empty_device_string(text) || *slot) return false;
  if (create_usb_device(text, log, slot) == USB_DEV_TYPE_NONE) return false;
  // Calling init and sending the attach message are left to the caller.
  if (state) (*slot)->register_state(state);
  return true;
}

void usb_unplug_device(usb_device_c** slot, qz_list_c* state) {
  delete *slot;
  *slot = nullptr;
  // The list refers to fields of the device just deleted, so its entries have to go as well.
  if (state) state->clear();
}
