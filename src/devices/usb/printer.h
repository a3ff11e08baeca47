// A full-speed USB printer with the identity of a bidirectional inkjet: the
// data the guest sends on its bulk OUT endpoint goes, raw, into a host file
// that is created anew when the device is made.
#pragma once

#include <cstdio>
#include <string>

#include "devices/usb/device.h"

class usb_printer_device_c : public usb_device_c {
 public:
  explicit usb_printer_device_c(const char* path);
  ~usb_printer_device_c() override;

  int handle_control(int request, int value, int index, int length, uint8_t* data) override;
  int handle_data(usb_packet_t* p) override;
  void register_state_specific(qz_list_c* parent) override;

  uint8_t printer_status;
  std::string path;
  std::FILE* file;
};
