/*
 * Emulates a USB hub whose ports are filled and emptied through runtime menu options. A change of
 * an option reaches hub_param_handler, which plugs or unplugs a device and records the event in
 * the port's PortStatus and PortChange. The guest learns of it from the bitmap in handle_data,
 * reads and clears the change bits through handle_control, and resets the port. That reset enables
 * the port, and from then on handle_packet forwards traffic for other addresses to its device.
 */
#include "devices/usb/hub.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "framework/options.h"
#include "framework/param.h"
#include "framework/siminterface.h"
#include "framework/state_list.h"

namespace {

const uint8_t hub_device_descriptor[18] = {0x12, 0x01, 0x00, 0x02, 0x09, 0x00, 0x00, 0x40, 0x09,
                                           0x04, 0x59, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01};

enum {
  // The PORT_ values are bits of PortStatus and the C_PORT_ values bits of PortChange, which is
  // why the same numbers appear twice.
  PORT_CONNECTION = 0x0001,
  PORT_ENABLE = 0x0002,
  PORT_SUSPEND = 0x0004,
  PORT_POWER = 0x0100,
  PORT_LOW_SPEED = 0x0200,
  C_PORT_CONNECTION = 0x0001,
  C_PORT_ENABLE = 0x0002,
  C_PORT_RESET = 0x0010,
};

// Every hub made, for the change handler of their port options.
std::vector<usb_hub_device_c*> hubs;
// hub_count numbers the hubs that have a menu list and forms their "exthubN" name, while
// hub_serial numbers every hub for its serial string. Neither goes down when a hub is deleted, so
// names are not reused.
int hub_count = 0;
int hub_serial = 0;

std::string option_path(const char* hub, int port) {
  return std::string("menu.runtime.usb.") + hub + ".port" + std::to_string(port);
}

}  // namespace

usb_hub_device_c::usb_hub_device_c(int count) : n_ports(), ports(), options(nullptr) {
  type = USB_DEV_TYPE_HUB;
  speed = USB_SPEED_FULL;
  connected = 1;
  set_name("Tamvu USB HUB");
  set_prefix("USBHB");
  // A count of 1 becomes 2 and a count of 12 becomes 8, which keeps later loops over n_ports
  // inside the fixed array.
  n_ports = count < 2 ? 2 : count > MAX_PORTS ? MAX_PORTS : count;
  // Ports are powered from the start, and no request handled here switches power off.
  for (port_t& port : ports) port.PortStatus = PORT_POWER;
  serial = std::to_string(++hub_serial);
  // hub_param_handler finds its hub through this vector and the options pointer, so both are in
  // place before a preset is stored in an option below.
  hubs.push_back(this);

  qz_list_c* runtime = static_cast<qz_list_c*>(sim_interface->lookup_param("menu.runtime.usb"));
  // Without the runtime menu the hub still works, but its ports can be filled only by calling
  // create_port_device.
  if (!runtime) return;
  hub_count++;
  char name[16], title[48];
  std::snprintf(name, sizeof(name), "exthub%d", hub_count);
  std::snprintf(title, sizeof(title), "External Hub #%d Configuration", hub_count);
  options = new qz_list_c(runtime, name, title, n_ports);
  options->set_runtime_param(1);
  for (int p = 1; p <= n_ports; p++) {
    char pname[8], label[24];
    std::snprintf(pname, sizeof(pname), "port%d", p);
    std::snprintf(label, sizeof(label), "Port #%d device", p);
    qz_param_string_c* option = new qz_param_string_c(options, pname, label, "", "", 512);
    option->set_handler(hub_param_handler);
    option->set_runtime_param(1);
    // A device the configuration gave this port ("exthubN: portM=").
    if (const std::string* preset = runtime_option_preset(option_path(name, p)))
      option->set(preset->c_str());
  }
  // A preset for a port this hub lacks, such as port5 on a four-port hub, is reported instead of
  // being dropped silently.
  for (int p = n_ports + 1; p <= MAX_PORTS; p++)
    if (runtime_option_preset(option_path(name, p)))
      error("%s has %d ports: its port%d setting is ignored", name, n_ports, p);
}

usb_hub_device_c::~usb_hub_device_c() {
  // Devices go first, while the port lists they were plugged with still exist. The hub must also
  // leave the vector, or the option handler would later follow a pointer to a deleted object.
  for (int p = 0; p < n_ports; p++) usb_unplug_device(&ports[p].device, ports[p].state);
  if (options) {
    if (qz_list_c* parent = options->get_parent()) parent->remove(options->get_name());
  }
  for (size_t i = 0; i < hubs.size(); i++) {
    if (hubs[i] == this) {
      hubs.erase(hubs.begin() + long(i));
      break;
    }
  }
}

// --------------------------------------------------------------- packets

int usb_hub_device_c::handle_packet(usb_packet_t* p) {
  bool token = p->pid == USB_TOKEN_SETUP || p->pid == USB_TOKEN_IN || p->pid == USB_TOKEN_OUT;
  // Forwarding starts once the hub has an address of its own; until then it handles packets
  // itself. A device at address 0 is reached this way too, provided its port has been enabled by a
  // reset.
  if (state >= USB_STATE_DEFAULT && addr != 0 && token && p->devaddr != addr) {
    for (int i = 0; i < n_ports; i++) {
      port_t& port = ports[i];
      if (!port.device || !(port.PortStatus & PORT_ENABLE)) continue;
      int r = port.device->handle_packet(p);
      // NODEV means that nobody behind this port has the address, so the search goes on. Another
      // result, even a NAK or a stall, is the answer. A hub on a port repeats the same search over
      // its own ports.
      if (r != USB_RET_NODEV) return r;
    }
    return USB_RET_NODEV;
  }
  return usb_device_c::handle_packet(p);
}

int usb_hub_device_c::handle_data(usb_packet_t* p) {
  if (p->pid != USB_TOKEN_IN || p->devep != 1) return stall();
  // Bit 0 stands for the hub itself and stays clear, and port 1 uses bit 1. Reading clears
  // nothing: a port keeps being reported until the guest clears its change bits with
  // ClearPortFeature.
  unsigned bits = 0;
  for (int i = 0; i < n_ports; i++)
    if (ports[i].PortChange) bits |= 1u << (i + 1);
  // Bytes needed for n_ports + 1 bits: seven ports fit in one byte, eight need two. A one-byte
  // request is still served on an eight-port hub, but without the bit of port 8.
  int n = (n_ports + 8) / 8;
  if (p->len == 1) {
    n = 1;
  } else if (p->len < n) {
    return USB_RET_BABBLE;
  }
  if (n == 1) bits &= 0xFF;
  if (!bits) return USB_RET_NAK;
  for (int i = 0; i < n; i++) p->data[i] = uint8_t(bits >> (8 * i));
  return n;
}

int usb_hub_device_c::handle_control(int request, int value, int index, int, uint8_t* data) {
  int result = 0;
  if (standard_request(request, value, data, &result)) return result;
  // Ports are numbered from 1 in requests and from 0 in the array. An index out of range gives
  // null, which the port requests turn into a stall.
  port_t* port = index >= 1 && index <= n_ports ? &ports[index - 1] : nullptr;
  switch (request) {
    case USB_REQ_SET_ADDRESS:
      addr = uint8_t(value);
      state = USB_STATE_ADDRESS;
      return 0;
    case USB_REQ_SET_CONFIGURATION: state = USB_STATE_CONFIGURED; return 0;
    case USB_REQ_SET_INTERFACE: return 0;
    case USB_REQ_EP_CLEAR_FEATURE: return value == 0 && index != 0x81 ? stall() : 0;
    case USB_REQ_GET_DESCRIPTOR:
      switch (value >> 8) {
        case 1: return usb_reply(data, hub_device_descriptor, 18);
        case 2: {
          // Built on each request because the endpoint's packet size follows the port count: 1 for
          // up to seven ports and 2 for eight, the same as n in handle_data.
          const uint8_t config[25] = {0x09, 0x02, 0x19, 0x00, 0x01, 0x01, 0x00, 0xE0, 0x32,
                                      0x09, 0x04, 0x00, 0x00, 0x01, 0x09, 0x00, 0x00, 0x00,
                                      0x07, 0x05, 0x81, 0x03, uint8_t(n_ports / 8 + 1), 0x00,
                                      0xFF};
          return usb_reply(data, config, 25);
        }
        case 3:
          switch (value & 0xFF) {
            case 0: return usb_reply(data, usb_language_list, 4);
            case 1: return usb_string_descriptor(serial.c_str(), data);
            case 2: return usb_string_descriptor("Tamvu USB HUB", data);
            case 3: return usb_string_descriptor("Tamvu", data);
            default: return stall();
          }
        default: return stall();
      }
    case 0x2001:  // ClearHubFeature
    case 0x2003:  // SetHubFeature
      return value == 0 || value == 1 ? 0 : stall();
    case 0xA000:  // GetHubStatus
      if (state != USB_STATE_CONFIGURED) return stall();
      std::memset(data, 0, 4);
      return 4;
    case 0xA006: {  // GetHubDescriptor
      // The first byte is the total length, known only after the two port bitmaps are added: 9 for
      // four ports and 10 for eight.
      int n = 0;
      data[n++] = 0;
      data[n++] = 0x29;
      data[n++] = uint8_t(n_ports);
      data[n++] = 0xA9;
      data[n++] = 0x00;
      data[n++] = 0x32;
      data[n++] = 100;
      for (int i = 0; i < n_ports / 8 + 1; i++) data[n++] = 0;
      for (int i = 0; i < (n_ports + 7) / 8; i++) data[n++] = 0xFF;
      data[0] = uint8_t(n);
      return n;
    }
    case 0xA300:  // GetPortStatus
      if (!port) return stall();
      data[0] = uint8_t(port->PortStatus);
      data[1] = uint8_t(port->PortStatus >> 8);
      data[2] = uint8_t(port->PortChange);
      data[3] = uint8_t(port->PortChange >> 8);
      return 4;
    case 0x2301:  // ClearPortFeature
      if (!port) return stall();
      if (value == 1) {
        port->PortStatus &= uint16_t(~PORT_ENABLE);
      } else if (value == 2) {
        port->PortStatus &= uint16_t(~PORT_SUSPEND);
      } else if (value >= 16 && value <= 20) {
        // Features 16 to 20 map to bits 0 to 4 of PortChange, so 20 clears 1 << 4, which is
        // C_PORT_RESET.
        port->PortChange &= uint16_t(~(1u << (value - 16)));
      } else {
        return stall();
      }
      return 0;
    case 0x2303:  // SetPortFeature
      if (!port) return stall();
      switch (value) {
        case 2: port->PortStatus |= PORT_SUSPEND; return 0;
        case 4:
          // The reset completes within the request, and no other request enables a port. An empty
          // port accepts the request but shows no reset change.
          if (port->device) {
            send_reset_msg(port->device);
            port->PortChange |= C_PORT_RESET;
            port->PortStatus |= PORT_ENABLE;
          }
          return 0;
        case 8: return 0;
        default: return stall();
      }
    default: return stall();
  }
}

// ------------------------------------------------------- downstream ports

void usb_hub_device_c::create_port_device(int p, const char* text) {
  if (p < 1 || p > n_ports) return;
  port_t& port = ports[p - 1];
  if (usb_plug_device(text, this, &port.device, port.state)) connect_port(p);
}

void usb_hub_device_c::connect_port(int p) {
  port_t& port = ports[p - 1];
  // A HID device is connected as soon as it is constructed, whereas a storage device must first
  // open its medium in init(). If that fails, disconnect_port removes the device again.
  if (!port.device->connected && !port.device->init()) {
    disconnect_port(p);
    return;
  }
  // The port is not enabled here: the device gets no packets until the guest has seen the change
  // and reset the port.
  port.PortStatus |= PORT_CONNECTION;
  port.PortChange |= C_PORT_CONNECTION;
  if (port.device->speed == USB_SPEED_LOW)
    port.PortStatus |= PORT_LOW_SPEED;
  else
    port.PortStatus &= uint16_t(~PORT_LOW_SPEED);
}

void usb_hub_device_c::disconnect_port(int p) {
  if (p < 1 || p > n_ports) return;
  port_t& port = ports[p - 1];
  port.PortChange |= C_PORT_CONNECTION;
  port.PortStatus &= uint16_t(~(PORT_CONNECTION | PORT_LOW_SPEED));
  // The enable change is recorded only if the port was in use, unlike a disable requested by the
  // guest, which sets no change bit.
  if (port.PortStatus & PORT_ENABLE) {
    port.PortStatus &= uint16_t(~PORT_ENABLE);
    port.PortChange |= C_PORT_ENABLE;
  }
  usb_unplug_device(&port.device, port.state);
}

const char* usb_hub_device_c::hub_param_handler(qz_param_string_c* param, int set, const char*,
                                                const char* value, int) {
  if (!set) return value;
  usb_hub_device_c* hub = nullptr;
  for (usb_hub_device_c* h : hubs)
    if (h->options && h->options == param->get_parent()) hub = h;
  if (!hub) {
    static logfunctions log;
    log.set_prefix("USBHB");
    log.panic("hub_param_handler: external hub not found");
    return value;
  }
  // Skips the four letters of "port", so "port3" gives 3. A name without a number gives 0 and
  // fails the range check.
  int p = std::atoi(param->get_name() + 4);
  if (p < 1 || p > hub->n_ports) {
    hub->panic("usb_param_handler called with unexpected parameter '%s'", param->get_name());
    return value;
  }
  // The connection bit decides what a new value does. A device string for an occupied port is
  // ignored here, so swapping devices takes an empty value first.
  uint16_t status = hub->ports[p - 1].PortStatus;
  if (usb_empty_device_string(value)) {
    if (status & PORT_CONNECTION) hub->disconnect_port(p);
  } else if (!(status & PORT_CONNECTION)) {
    hub->create_port_device(p, value);
  }
  return value;
}

// ------------------------------------------------------------- saved state

void usb_hub_device_c::register_state_specific(qz_list_c* parent) {
  qz_state_list_c list(parent, "hub", "USB HUB Device State");
  for (int p = 0; p < n_ports; p++) {
    qz_state_list_c pl = list.list(state_index_name("port%u", size_t(p + 1)));
    pl.hex("PortStatus", &ports[p].PortStatus).hex("PortChange", &ports[p].PortChange);
    // The list is kept so that a device plugged in later can be given its place in the saved
    // state; one already present registers now.
    ports[p].state = pl.list("device").get();
    if (ports[p].device) ports[p].device->register_state(ports[p].state);
  }
}

void usb_hub_device_c::after_restore_state() {
  for (int p = 0; p < n_ports; p++)
    if (ports[p].device) ports[p].device->after_restore_state();
}
