// The USB device model: the packet a host controller or hub offers a device
// for one transfer descriptor, the answers, and the base of every device
// with its control-pipe engine on endpoint 0. A device answers a packet with
// the bytes it moved or a negative result code.
#pragma once

#include <cstdint>

#include "framework/logging.h"

class qz_list_c;
class usb_device_c;

struct usb_packet_t {
  int pid;          // a token or message code
  uint8_t devaddr;  // 0-127
  uint8_t devep;    // 0-15
  uint8_t* data;    // the controller's transfer buffer
  int len;          // bytes offered (OUT, SETUP) or room for the answer (IN)
  usb_device_c* owner;  // set while a device holds the packet
};

enum {
  USB_TOKEN_SETUP = 0x2D,
  USB_TOKEN_IN = 0x69,
  USB_TOKEN_OUT = 0xE1,
  USB_MSG_ATTACH = 0x100,
  USB_MSG_DETACH = 0x101,
  USB_MSG_RESET = 0x102,
};

enum {
  USB_RET_NODEV = -1,
  USB_RET_NAK = -2,
  USB_RET_STALL = -3,
  USB_RET_BABBLE = -4,
  USB_RET_ASYNC = -5,
};

enum {
  USB_STATE_DETACHED = 0,
  USB_STATE_ATTACHED = 1,
  USB_STATE_DEFAULT = 3,
  USB_STATE_ADDRESS = 4,
  USB_STATE_CONFIGURED = 5,
};

enum { USB_SPEED_LOW = 0, USB_SPEED_FULL = 1 };

enum {
  USB_DEV_TYPE_NONE = 0,
  USB_DEV_TYPE_MOUSE = 1,
  USB_DEV_TYPE_TABLET = 2,
  USB_DEV_TYPE_KEYPAD = 3,
  USB_DEV_TYPE_DISK = 4,
  USB_DEV_TYPE_CDROM = 5,
  USB_DEV_TYPE_HUB = 6,
  USB_DEV_TYPE_PRINTER = 7,
};

enum { SETUP_STATE_IDLE = 0, SETUP_STATE_DATA = 1, SETUP_STATE_ACK = 2 };

// Standard request codes: bmRequestType << 8 | bRequest.
enum {
  USB_REQ_CLEAR_FEATURE = 0x0001,
  USB_REQ_SET_FEATURE = 0x0003,
  USB_REQ_SET_ADDRESS = 0x0005,
  USB_REQ_SET_CONFIGURATION = 0x0009,
  USB_REQ_SET_INTERFACE = 0x000B,
  USB_REQ_GET_STATUS = 0x8000,
  USB_REQ_GET_DESCRIPTOR = 0x8006,
  USB_REQ_GET_CONFIGURATION = 0x8008,
  USB_REQ_GET_INTERFACE = 0x800A,
  USB_REQ_EP_CLEAR_FEATURE = 0x0201,
};

class usb_device_c : public logfunctions {
 public:
  static constexpr int DATA_BUF_SIZE = 1024;

  usb_device_c();
  virtual ~usb_device_c() = default;
  usb_device_c(const usb_device_c&) = delete;
  usb_device_c& operator=(const usb_device_c&) = delete;

  virtual int handle_packet(usb_packet_t* p);
  virtual void handle_reset() {}
  virtual int handle_control(int request, int value, int index, int length, uint8_t* data);
  virtual int handle_data(usb_packet_t* p);
  virtual void register_state_specific(qz_list_c* parent);
  virtual void after_restore_state() {}
  virtual void cancel_packet(usb_packet_t* p);
  // Opens what the device needs before it can be attached (the medium of a
  // mass-storage device); sets connected and answers true on success.
  virtual bool init();

  // Adds the common list "d" under parent, then the class's own.
  void register_state(qz_list_c* parent);
  static void send_reset_msg(usb_device_c* device);

  int type;
  uint32_t connected;
  int speed;
  uint8_t addr;
  char device_name[32];
  int state;
  uint8_t setup_buf[8];
  uint8_t data_buf[DATA_BUF_SIZE];
  int remote_wakeup;
  int setup_state;
  int setup_len;
  int setup_index;
  int stalled;

 protected:
  // Refuses the request or packet: the device stays stalled until the next
  // SETUP.
  int stall() {
    stalled = 1;
    return USB_RET_STALL;
  }
  void set_name(const char* name);
  // The requests every class answers alike: device CLEAR/SET_FEATURE
  // (remote wake-up), GET_STATUS, GET_CONFIGURATION, GET_INTERFACE; true
  // when request was one of them, with *result set.
  bool standard_request(int request, int value, uint8_t* data, int* result);
};

// Builds a string descriptor of text into out (room for 66 bytes); a text of
// more than 32 characters gives an empty one (length 0).
int usb_string_descriptor(const char* text, uint8_t* out);

// Copies n bytes of a fixed reply into data and answers n.
int usb_reply(uint8_t* data, const uint8_t* bytes, int n);

// Parses a port's device string, makes the device into *slot and answers
// its type, or USB_DEV_TYPE_NONE after a panic line on log.
int create_usb_device(const char* text, logfunctions* log, usb_device_c** slot);

// A device string that leaves its port empty: "" or "none".
bool usb_empty_device_string(const char* text);

// Makes the device that text names into the empty port *slot and, once the
// port's state list is registered, adds the device's state to it; false
// when nothing was made.
bool usb_plug_device(const char* text, logfunctions* log, usb_device_c** slot, qz_list_c* state);
// Frees the port's device and empties its state list.
void usb_unplug_device(usb_device_c** slot, qz_list_c* state);

// The language list of string descriptor 0 (US English).
extern const uint8_t usb_language_list[4];
