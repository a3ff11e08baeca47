// The low-speed human-interface devices: a relative boot mouse, an
// absolute tablet and a numeric keypad fed with the host keyboard's keypad
// keys. The mouse and tablet take host motion through the device hub's USB
// mouse hook, the keypad keys through its keypad hook, each while it holds
// the hook (the first device of its kind).
#pragma once

#include "devices/usb/device.h"

class usb_hid_device_c : public usb_device_c {
 public:
  explicit usb_hid_device_c(int type);
  ~usb_hid_device_c() override;

  void handle_reset() override;
  int handle_control(int request, int value, int index, int length, uint8_t* data) override;
  int handle_data(usb_packet_t* p) override;
  void register_state_specific(qz_list_c* parent) override;

  static void mouse_event(void* device, int dx, int dy, int dz, unsigned buttons);
  static void mouse_enabled_changed(void* device, bool enabled);
  static int key_event(void* device, const char* scancode);

  int32_t mouse_delayed_dx;
  int32_t mouse_delayed_dy;
  int32_t mouse_delayed_dz;
  int16_t mouse_x;
  int16_t mouse_y;
  int8_t mouse_z;
  uint8_t b_state;
  uint8_t saved_key[8];
  uint8_t key_pad_packet[8];

 private:
  void motion(int dx, int dy, int dz, unsigned buttons);
  int mouse_report(uint8_t* buf, int len);
  int tablet_report(uint8_t* buf);
  int keypad_report(uint8_t* buf, int len);
  int key(const char* scancode);
};
