/*
 * Emulates the printer's side of USB: requests arrive at handle_control, which lets
 * standard_request answer first and then handles addressing, descriptors and the printer class
 * requests. Print data arrives at handle_data on bulk OUT 2 and is appended to the host file
 * opened by the constructor; bulk IN 1 answers with zeros. Requests and endpoints outside these
 * are stalled.
 */
#include "devices/usb/printer.h"

#include <cstring>

#include "framework/state_list.h"

namespace {

const uint8_t printer_device_descriptor[18] = {0x12, 0x01, 0x10, 0x01, 0x00, 0x00,
                                               0x00, 0x08, 0xF0, 0x03, 0x04, 0x15,
                                               0x00, 0x01, 0x01, 0x02, 0x03, 0x01};
// The size 32 is repeated in handle_control, and the endpoint numbers must agree with the tests in
// handle_data.
const uint8_t printer_config[32] = {
    0x09, 0x02, 0x20, 0x00, 0x01, 0x01, 0x00, 0xC0, 0x02,  // configuration
    0x09, 0x04, 0x00, 0x00, 0x02, 0x07, 0x01, 0x02, 0x00,  // printer, bidirectional
    0x07, 0x05, 0x81, 0x02, 0x40, 0x00, 0x00,              // bulk IN 1
    0x07, 0x05, 0x02, 0x02, 0x40, 0x00, 0x00};             // bulk OUT 2

const char device_id[] =
    "MFG:HEWLETT-PACKARD;MDL:DESKJET 920C;CMD:MLC,PCL,PML;CLASS:PRINTER;DESCRIPTION:Hewlett-"
    "Packard DeskJet 920C;SERN:CN21R1C0BPIS;VSTATUS:$HBO,$NCO,ff,DN,IDLE,CUT,K0,C0,SM,NR,KP093,"
    "CP097;VP:0800,FL,B0;VJ: ;";

}  // namespace

usb_printer_device_c::usb_printer_device_c(const char* name)
    : printer_status(0), path(name), file(nullptr) {
  type = USB_DEV_TYPE_PRINTER;
  speed = USB_SPEED_FULL;
  connected = 1;
  set_name("USB Printer");
  set_prefix("USBPR");
  // Mode "w+b" empties an existing file. If panic returns, file stays null, which handle_data and
  // the destructor both test for.
  file = std::fopen(path.c_str(), "w+b");
  if (!file) panic("Could not create/open %s", path.c_str());
}

usb_printer_device_c::~usb_printer_device_c() {
  if (file) std::fclose(file);
}

int usb_printer_device_c::handle_control(int request, int value, int, int, uint8_t* data) {
  int result = 0;
  if (standard_request(request, value, data, &result)) return result;
  switch (request) {
    case USB_REQ_SET_ADDRESS:
      addr = uint8_t(value);
      state = USB_STATE_ADDRESS;
      return 0;
    case USB_REQ_SET_CONFIGURATION: state = USB_STATE_CONFIGURED; return 0;
    // SET_INTERFACE as the standard sends it to the interface, and as the
    // older form sent it to an endpoint.
    case 0x010B:
    case 0x020B: return 0;
    case USB_REQ_GET_DESCRIPTOR:
      // The high byte is the descriptor type and the low byte its index: 0x0302 asks for string 2,
      // the product name.
      switch (value >> 8) {
        case 1: return usb_reply(data, printer_device_descriptor, 18);
        case 2: return usb_reply(data, printer_config, 32);
        case 3:
          switch (value & 0xFF) {
            case 0: return usb_reply(data, usb_language_list, 4);
            case 1: return usb_string_descriptor("Hewlett-Packard", data);
            case 2: return usb_string_descriptor("Deskjet 920C", data);
            case 3: return usb_string_descriptor("HU18L6P2DNBI", data);
            default: return stall();
          }
        default: return stall();
      }
    case 0xA100: {  // GET_DEVICE_ID
      // The length is stored high byte first and counts its own two bytes and the closing zero:
      // 200 characters would give 203, sent as 0x00 0xCB.
      int n = int(sizeof(device_id) - 1);
      data[0] = uint8_t((n + 3) >> 8);
      data[1] = uint8_t(n + 3);
      std::memcpy(data + 2, device_id, size_t(n));
      data[2 + n] = 0;
      return n + 3;
    }
    case 0xA101:  // GET_PORT_STATUS: selected, no error
      printer_status = 0x18;
      data[0] = printer_status;
      return 1;
    case 0x2102: return 0;  // SOFT_RESET
    default: return stall();
  }
}

int usb_printer_device_c::handle_data(usb_packet_t* p) {
  if (p->pid == USB_TOKEN_OUT && p->devep == 2) {
    // Flushing after each packet keeps the host file current while the guest is still printing.
    if (file && p->len > 0) {
      std::fwrite(p->data, 1, size_t(p->len), file);
      std::fflush(file);
    }
    return p->len;
  }
  if (p->pid == USB_TOKEN_IN && p->devep == 1) {
    // Without the fill the guest would read whatever the packet buffer held before.
    if (p->len > 0) std::memset(p->data, 0, size_t(p->len));
    return p->len;
  }
  return stall();
}

void usb_printer_device_c::register_state_specific(qz_list_c* parent) {
  qz_state_list_c s(parent, "s", "USB PRINTER Device State");
  s.hex("printer_status", &printer_status);
}
