// An external full-speed hub with 2 to 8 downstream ports. It answers the
// hub class requests, reports port changes on its status endpoint and
// passes every packet for another address on to the devices on its enabled
// ports, so hubs chain. Each port takes a device string from a runtime
// option "exthubN.portM", which the configuration line "exthubN: portM="
// fills in before the hub is made.
#pragma once

#include <string>

#include "devices/usb/device.h"

class qz_param_string_c;

class usb_hub_device_c : public usb_device_c {
 public:
  static constexpr int MAX_PORTS = 8;

  // A count outside 2 to 8 is brought into that range.
  explicit usb_hub_device_c(int ports);
  ~usb_hub_device_c() override;

  int handle_packet(usb_packet_t* p) override;
  int handle_control(int request, int value, int index, int length, uint8_t* data) override;
  int handle_data(usb_packet_t* p) override;
  void register_state_specific(qz_list_c* parent) override;
  void after_restore_state() override;

  // Makes the device of a port from its device string (nothing for "" or
  // "none", or while the port holds one) and attaches it.
  void create_port_device(int port, const char* text);
  void disconnect_port(int port);

  static const char* hub_param_handler(qz_param_string_c* param, int set, const char* oldval,
                                       const char* newval, int maxlen);

  struct port_t {
    usb_device_c* device;
    uint16_t PortStatus;
    uint16_t PortChange;
    qz_list_c* state;  // the port's "device" list, once registered
  };
  int n_ports;
  port_t ports[MAX_PORTS];
  std::string serial;
  qz_list_c* options;  // "exthubN" in the runtime menu

 private:
  void connect_port(int port);
};
