// The device model's control pipe, the device factory and the HID, hub and
// printer devices, driven packet by packet as a host controller drives them.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <string>

#include "devices/usb/hid.h"
#include "devices/usb/hub.h"
#include "devices/usb/printer.h"
#include "framework/devices.h"
#include "framework/options.h"
#include "framework/param.h"
#include "framework/siminterface.h"
#include "support/test_env.h"
#include "usb_fixture.h"

namespace {

// Resets the option tree before each test and clears the mouse and keypad hooks before and after
// it. The hooks sit in the shared device_hub, where an entry left by one test would keep the next
// test's device out.
class UsbDeviceTest : public testing::Test {
 protected:
  void SetUp() override {
    reset_option_tree_for_test();
    device_hub.usb_mouse_hook = {};
    device_hub.keypad_hook = {};
  }
  void TearDown() override {
    device_hub.usb_mouse_hook = {};
    device_hub.keypad_hook = {};
  }
  temp_dir dir;
};

TEST_F(UsbDeviceTest, ControlPipeStagesAndStalls) {
  usb_hid_device_c mouse(USB_DEV_TYPE_MOUSE);
  usb_host_t host{&mouse};
  // Never reset: no answer even at address 0.
  EXPECT_EQ(host.packet(USB_TOKEN_IN, 0, nullptr, 8), USB_RET_NODEV);
  host.reset();

  // A 7-byte SETUP stalls, and the stall covers every endpoint until the
  // next 8-byte SETUP.
  bytes setup = usb_host_t::setup_bytes(0x80, 0x06, 0x0100, 0, 18);
  EXPECT_EQ(host.packet(USB_TOKEN_SETUP, 0, setup.data(), 7), USB_RET_STALL);
  EXPECT_EQ(host.packet(USB_TOKEN_IN, 1, nullptr, 8), USB_RET_STALL);

  // The device descriptor asked for 8 bytes: the SETUP answers the reply
  // length, the data stage carries 8, the status stage completes.
  setup = usb_host_t::setup_bytes(0x80, 0x06, 0x0100, 0, 8);
  // 18 is the full descriptor, while setup_len is cut to the 8 bytes asked for; that is why the
  // 64-byte IN below returns 8 and the pipe then waits for the status stage.
  EXPECT_EQ(host.packet(USB_TOKEN_SETUP, 0, setup.data(), 8), 18);
  EXPECT_EQ(mouse.setup_len, 8);
  EXPECT_EQ(host.packet(USB_TOKEN_IN, 0, nullptr, 64), 8);
  EXPECT_EQ(host.buf[7], 8);  // bMaxPacketSize0
  EXPECT_EQ(mouse.setup_state, SETUP_STATE_ACK);
  EXPECT_EQ(host.packet(USB_TOKEN_OUT, 0, nullptr, 0), 0);

  // SET_ADDRESS takes effect once its status stage is done.
  setup = usb_host_t::setup_bytes(0x00, 0x05, 5, 0, 0);
  EXPECT_EQ(host.packet(USB_TOKEN_SETUP, 0, setup.data(), 8), 0);
  host.address = 5;
  // The device still listens at address 0 until the zero-length IN there ends the request; from
  // then on address 0 is silent and 5 answers.
  EXPECT_EQ(host.packet(USB_TOKEN_IN, 0, nullptr, 0), USB_RET_NODEV);
  host.address = 0;
  EXPECT_EQ(host.packet(USB_TOKEN_IN, 0, nullptr, 0), 0);
  EXPECT_EQ(host.packet(USB_TOKEN_IN, 0, nullptr, 0), USB_RET_NODEV);
  host.address = 5;
  int error = 0;
  bytes status = host.control_in(0x80, 0x00, 0, 0, 2, &error);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(status, (bytes{0x01, 0x00}));

  // An IN with no transfer under way stalls.
  EXPECT_EQ(host.packet(USB_TOKEN_IN, 0, nullptr, 8), USB_RET_STALL);
}

TEST_F(UsbDeviceTest, ControlWriteLargerThanTheDataBufferIsRefused) {
  usb_hid_device_c keypad(USB_DEV_TYPE_KEYPAD);
  usb_host_t host{&keypad};
  host.reset();
  // SET_REPORT with a 4096-byte data stage: the buffer holds 1024 bytes.
  bytes big(4096, 0xAB);
  EXPECT_EQ(host.control_out(0x21, 0x09, 0x0200, 0, big), USB_RET_STALL);
  // The stall stays set after the refused request; the next SETUP clears it, so the transfer of
  // exactly 1024 bytes, the largest that fits, goes through.
  EXPECT_EQ(keypad.stalled, 1);
  // A data stage that fits still works.
  EXPECT_EQ(host.control_out(0x21, 0x09, 0x0200, 0, bytes(1024, 1)), 0);
}

TEST_F(UsbDeviceTest, DeviceStringsMakeTheirDevices) {
  // A null message means that the log must not contain "USB device"; ports 0 means that the port
  // count is not checked.
  struct row {
    const char* text;
    int type;
    const char* message;
    int ports;
  };
  // Names are matched with their case. A bad port count does not refuse the hub: hub3 falls back
  // to 4 ports and hub:100 is cut to 8, each with a message. disk:x.img gives a device although
  // the test makes no such file.
  const row rows[] = {
      {"mouse", USB_DEV_TYPE_MOUSE, nullptr, 0},
      {"Mouse", USB_DEV_TYPE_NONE, "unknown USB device: Mouse", 0},
      {"keypad", USB_DEV_TYPE_KEYPAD, nullptr, 0},
      {"hub", USB_DEV_TYPE_HUB, nullptr, 4},
      {"hub:3", USB_DEV_TYPE_HUB, nullptr, 3},
      {"hub3", USB_DEV_TYPE_HUB, "needs the port count separated with a colon", 4},
      {"hub:100", USB_DEV_TYPE_HUB, "invalid number of ports", 8},
      {"disk:", USB_DEV_TYPE_NONE, "USB device 'disk' needs a filename", 0},
      {"disk:x.img", USB_DEV_TYPE_DISK, nullptr, 0},
      {"cdrom", USB_DEV_TYPE_NONE, "USB device 'cdrom' needs a filename", 0},
      {"printer", USB_DEV_TYPE_NONE, "USB device 'printer' needs a filename", 0},
      {"foo", USB_DEV_TYPE_NONE, "unknown USB device: foo", 0},
  };
  logfunctions log;
  log.set_prefix("TEST");
  for (const row& r : rows) {
    SCOPED_TRACE(r.text);
    log_capture capture;
    usb_device_c* device = nullptr;
    EXPECT_EQ(create_usb_device(r.text, &log, &device), r.type);
    std::string text = capture.text();
    if (r.message)
      EXPECT_NE(text.find(r.message), std::string::npos) << text;
    else
      EXPECT_EQ(text.find("USB device"), std::string::npos) << text;
    if (r.ports) {
      EXPECT_EQ(static_cast<usb_hub_device_c*>(device)->n_ports, r.ports);
    }
    EXPECT_EQ(device != nullptr, r.type != USB_DEV_TYPE_NONE);
    // The caller owns the device; for the refused rows the pointer is still null and delete does
    // nothing.
    delete device;
  }
  usb_device_c* printer = nullptr;
  std::string out = dir.file("print.out");
  EXPECT_EQ(create_usb_device(("printer:" + out).c_str(), &log, &printer), USB_DEV_TYPE_PRINTER);
  delete printer;
}

TEST_F(UsbDeviceTest, StringDescriptors) {
  uint8_t out[80];
  // The length is 2 header bytes plus 2 for each character, 2 + 2 * 5 = 12; type 3 is a string
  // descriptor, and the text is UTF-16 with the low byte first.
  EXPECT_EQ(usb_string_descriptor("TAMVU", out), 12);
  EXPECT_EQ(bytes(out, out + 6), (bytes{12, 3, 'T', 0, 'A', 0}));
  // 32 characters give 2 + 64 = 66 bytes and are the longest text taken; one more gives length 0
  // and a zero first byte in place of the 66 left there.
  EXPECT_EQ(usb_string_descriptor(std::string(32, 'x').c_str(), out), 66);
  EXPECT_EQ(usb_string_descriptor(std::string(33, 'x').c_str(), out), 0);
  EXPECT_EQ(out[0], 0);
}

// ----------------------------------------------------------------- HID

TEST_F(UsbDeviceTest, MouseMotionReports) {
  usb_hid_device_c mouse(USB_DEV_TYPE_MOUSE);
  usb_host_t host{&mouse};
  host.enumerate(2);
  auto report = [&](int len = 3) {
    int n = host.packet(USB_TOKEN_IN, 1, nullptr, len);
    return bytes(host.buf, host.buf + n);
  };
  struct row {
    const char* name;
    std::vector<std::array<int, 2>> events;  // dx, dy per event
    std::vector<bytes> reports;              // the next polls
  };
  // Each event is halved, then clamped to 127, and only then added up: 300 gives 150, cut to 127,
  // and the other 23 are lost. Two events of 250 give 125 each, 250 together, sent as 127 and then
  // 123. Upward motion is positive in the event and negative in the report, so 4 becomes -2, 0xFE.
  // The rows share one mouse, so each must leave no motion behind.
  const row rows[] = {
      {"300 halves and clamps", {{300, 0}}, {{0, 127, 0}, {0, 0, 0}}},
      {"3 halves", {{3, 0}}, {{0, 1, 0}}},
      {"up is negative", {{0, 4}}, {{0, 0, 0xFE}}},
      // Two events before one poll both reach the guest.
      {"motion adds up", {{20, 0}, {30, 0}}, {{0, 25, 0}, {0, 0, 0}}},
      {"carry beyond one report", {{250, 0}, {250, 0}}, {{0, 127, 0}, {0, 123, 0}, {0, 0, 0}}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    for (auto& e : r.events) usb_hid_device_c::mouse_event(&mouse, e[0], e[1], 0, 0);
    for (const bytes& expected : r.reports) EXPECT_EQ(report(), expected);
  }
  // The wheel waits for a 4-byte report; buttons travel in byte 0.
  usb_hid_device_c::mouse_event(&mouse, 0, 0, 1, 5);
  EXPECT_EQ(report(3), (bytes{5, 0, 0}));
  EXPECT_EQ(report(4), (bytes{5, 0, 0, 1}));
  EXPECT_EQ(report(4), (bytes{5, 0, 0, 0}));
}

TEST_F(UsbDeviceTest, TabletStaysInsideItsRange) {
  usb_hid_device_c tablet(USB_DEV_TYPE_TABLET);
  usb_host_t host{&tablet};
  host.enumerate(2);
  // A positive dy moves up, towards 0, so both axes are pushed below zero and must stop there.
  usb_hid_device_c::mouse_event(&tablet, -100, 50, 0, 0);
  EXPECT_EQ(tablet.mouse_x, 0);
  EXPECT_EQ(tablet.mouse_y, 0);
  for (int i = 0; i < 300; i++) usb_hid_device_c::mouse_event(&tablet, 200, -200, 0, 1);
  EXPECT_EQ(tablet.mouse_x, 0x7FFF);
  EXPECT_EQ(tablet.mouse_y, 0x7FFF);
  EXPECT_EQ(host.packet(USB_TOKEN_IN, 1, nullptr, 8), 6);
  EXPECT_EQ(bytes(host.buf, host.buf + 6), (bytes{1, 0xFF, 0x7F, 0xFF, 0x7F, 0}));
}

TEST_F(UsbDeviceTest, KeypadTakesKeypadKeys) {
  usb_hid_device_c keypad(USB_DEV_TYPE_KEYPAD);
  ASSERT_EQ(device_hub.keypad_hook.device, &keypad);
  usb_host_t host{&keypad};
  host.enumerate(3);
  // Byte 2 of the 8-byte report is the first key slot, after the modifier and reserved bytes.
  auto report = [&]() {
    EXPECT_EQ(host.packet(USB_TOKEN_IN, 1, nullptr, 8), 8);
    return host.buf[2];
  };
  struct row {
    const char* scancode;
    int taken;
    uint8_t usage;
  };
  // The rows are one sequence on one keypad, so a report depends on the keys before it. In these
  // scancodes 0xE0 marks an extended key and 0xF0 a release; a result of 0 means that the keypad
  // leaves the key to the keyboard.
  const row rows[] = {
      {"\x6C", 1, 0x5F},           // keypad 7
      {"\xF0\x6C", 1, 0x00},       // its release
      {"\xE0\x4A", 1, 0x54},       // keypad /
      {"\xF0\x75", 1, 0x54},       // release of another keypad key: report kept
      {"\xE0\xF0\x4A", 1, 0x00},   // release of keypad /
      {"\x7D", 1, 0x61},           // keypad 9 held
      {"\x1C", 0, 0x00},           // a letter goes to the keyboard and clears it
      {"\xE0\x5A", 1, 0x58},       // keypad Enter
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::PrintToString(bytes(r.scancode, r.scancode + std::strlen(r.scancode))));
    EXPECT_EQ(usb_hid_device_c::key_event(&keypad, r.scancode), r.taken);
    EXPECT_EQ(report(), r.usage);
  }
}

TEST_F(UsbDeviceTest, HooksGoToTheFirstDeviceOfAKind) {
  auto first = std::make_unique<usb_hid_device_c>(USB_DEV_TYPE_MOUSE);
  // The second pointing device does not replace the first in the hook, and does not inherit it
  // either: once the first is gone the hook is empty.
  auto second = std::make_unique<usb_hid_device_c>(USB_DEV_TYPE_TABLET);
  EXPECT_EQ(device_hub.usb_mouse_hook.device, first.get());
  first.reset();
  EXPECT_EQ(device_hub.usb_mouse_hook.device, nullptr);
  second.reset();
  auto keypad = std::make_unique<usb_hid_device_c>(USB_DEV_TYPE_KEYPAD);
  EXPECT_EQ(device_hub.keypad_hook.device, keypad.get());
  keypad.reset();
  EXPECT_EQ(device_hub.keypad_hook.device, nullptr);
}

TEST_F(UsbDeviceTest, HidDescriptorsAndRequests) {
  usb_hid_device_c keypad(USB_DEV_TYPE_KEYPAD);
  usb_host_t host{&keypad};
  host.reset();
  int error = 0;
  // GET_STATUS stalls before an address is set.
  host.control_in(0x80, 0x00, 0, 0, 2, &error, 8);
  EXPECT_EQ(error, USB_RET_STALL);
  host.enumerate(4);
  bytes config = host.control_in(0x80, 0x06, 0x0200, 0, 255, &error, 8);
  EXPECT_EQ(config.size(), 59u);
  EXPECT_EQ(host.control_in(0x81, 0x06, 0x2200, 0, 255, nullptr, 8).size(), 65u);
  EXPECT_EQ(host.control_in(0x81, 0x06, 0x2200, 1, 255, nullptr, 8).size(), 50u);
  // 0x0302 asks for string 2 and 0x0409 is US English; the length is 2 + 2 * 14 = 30.
  bytes name = host.control_in(0x80, 0x06, 0x0302, 0x0409, 255, nullptr, 8);
  EXPECT_EQ(name.size(), 2u + 2 * std::strlen("USB/PS2 Keypad"));
  EXPECT_EQ(host.control_out(0x00, 0x09, 1, 0), 0);
  EXPECT_EQ(keypad.state, USB_STATE_CONFIGURED);
  EXPECT_EQ(host.control_out(0x21, 0x0A, 0, 0), 0);  // SET_IDLE
  // The string the keypad's second interface names is not there: the
  // stall reaches the interrupt endpoints until a driver clears the halt.
  host.control_in(0x80, 0x06, 0x0306, 0, 255, &error, 8);
  EXPECT_EQ(error, USB_RET_STALL);
  EXPECT_EQ(host.packet(USB_TOKEN_IN, 1, nullptr, 8), USB_RET_STALL);
  EXPECT_EQ(host.control_out(0x02, 0x01, 0, 0x81), 0);
  EXPECT_EQ(host.packet(USB_TOKEN_IN, 1, nullptr, 8), 8);
}

// ----------------------------------------------------------------- hub

TEST_F(UsbDeviceTest, HubPortsAndStatusEndpoint) {
  usb_hub_device_c hub(4);
  usb_host_t host{&hub};
  host.enumerate(1);
  EXPECT_EQ(host.packet(USB_TOKEN_IN, 1, nullptr, 1), USB_RET_NAK);
  int error = 0;
  host.control_in(0xA0, 0x00, 0, 0, 4, &error);  // GetHubStatus before configuration
  EXPECT_EQ(error, USB_RET_STALL);
  // The hub descriptor: 9 bytes, type 0x29, 4 ports, characteristics 0x00A9, 0x32 * 2 = 100 ms
  // from power-on to power good, 100 mA, no port marked as non-removable.
  EXPECT_EQ(host.control_in(0xA0, 0x06, 0x2900, 0, 255),
            (bytes{0x09, 0x29, 0x04, 0xA9, 0x00, 0x32, 0x64, 0x00, 0xFF}));

  // Setting the port's option while the hub exists attaches the device at once. Ports count from 1
  // in options and requests, and from 0 in the array.
  qz_param_string_c* port2 = sim_interface->lookup_param_string(
      (std::string("menu.runtime.usb.") + hub.options->get_name() + ".port2").c_str());
  ASSERT_NE(port2, nullptr);
  port2->set("mouse");
  ASSERT_NE(hub.ports[1].device, nullptr);
  EXPECT_EQ(host.packet(USB_TOKEN_IN, 1, nullptr, 1), 1);
  // Bit 0 of the bitmap is the hub itself and bit n is port n, so port 2 gives 0x04.
  EXPECT_EQ(host.buf[0], 0x04);
  // Two little-endian words, status then change: 0x0301 is connected, powered and low speed, and
  // change 0x0001 is the connection. Clearing the change leaves the status alone and silences the
  // status endpoint.
  EXPECT_EQ(host.control_in(0xA3, 0x00, 0, 2, 4), (bytes{0x01, 0x03, 0x01, 0x00}));
  EXPECT_EQ(host.control_out(0x23, 0x01, 16, 2), 0);  // clear C_PORT_CONNECTION
  EXPECT_EQ(host.control_in(0xA3, 0x00, 0, 2, 4), (bytes{0x01, 0x03, 0x00, 0x00}));
  EXPECT_EQ(host.packet(USB_TOKEN_IN, 1, nullptr, 1), USB_RET_NAK);
  host.control_in(0xA3, 0x00, 0, 5, 4, &error);  // no port 5
  EXPECT_EQ(error, USB_RET_STALL);

  // The mouse answers through the hub once its port is reset and enabled.
  usb_host_t mouse{&hub};
  mouse.address = 0;
  // The port is not enabled yet, so the hub passes nothing to the mouse and address 0 finds no
  // device.
  EXPECT_EQ(mouse.control_out(0x00, 0x05, 9, 0), USB_RET_NODEV);
  EXPECT_EQ(host.control_out(0x23, 0x03, 4, 2), 0);  // SetPortFeature(PORT_RESET)
  // The reset sets the enable bit, giving 0x0303, and reports itself finished as change 0x0010.
  EXPECT_EQ(host.control_in(0xA3, 0x00, 0, 2, 4), (bytes{0x03, 0x03, 0x10, 0x00}));
  EXPECT_EQ(mouse.control_out(0x00, 0x05, 9, 0), 0);
  mouse.address = 9;
  bytes device = mouse.control_in(0x80, 0x06, 0x0100, 0, 18, &error, 8);
  ASSERT_EQ(device.size(), 18u);
  EXPECT_EQ(device[8], 0x27);

  port2->set("none");
  EXPECT_EQ(hub.ports[1].device, nullptr);
  // Only power remains in the status. The change word collects connection 0x01 and enable 0x02 on
  // top of the reset 0x10 that was never cleared.
  EXPECT_EQ(host.control_in(0xA3, 0x00, 0, 2, 4), (bytes{0x00, 0x01, 0x13, 0x00}));
}

// A hub made after the configuration named its ports starts with their
// devices attached; a setting for a port it lacks is reported.
TEST_F(UsbDeviceTest, HubTakesItsPortsFromTheConfiguration) {
  int next = 0;
  {
    usb_hub_device_c first(2);
    // Hub names end in a running number that is not reused, so a hub made and dropped here tells
    // what the next will be called; + 6 skips "exthub". The settings must be in place before that
    // hub is made.
    next = std::atoi(first.options->get_name() + 6) + 1;
  }
  std::string list = "menu.runtime.usb.exthub" + std::to_string(next);
  std::string image = dir.file("usb.img");
  write_file(image, std::string(65536, '\0'));
  preset_runtime_option(list + ".port1", "disk:" + image);
  preset_runtime_option(list + ".port3", "keypad");
  preset_runtime_option(list + ".port5", "mouse");
  log_capture log;
  usb_hub_device_c hub(4);
  ASSERT_EQ(std::string(hub.options->get_name()), "exthub" + std::to_string(next));
  ASSERT_NE(hub.ports[0].device, nullptr);
  EXPECT_EQ(hub.ports[0].device->type, USB_DEV_TYPE_DISK);
  ASSERT_NE(hub.ports[2].device, nullptr);
  EXPECT_EQ(hub.ports[2].device->type, USB_DEV_TYPE_KEYPAD);
  EXPECT_EQ(hub.ports[1].device, nullptr);
  EXPECT_EQ(hub.ports[3].device, nullptr);
  EXPECT_STREQ(sim_interface->lookup_param_string((list + ".port3").c_str())->getptr(), "keypad");
  EXPECT_NE(log.text().find("exthub" + std::to_string(next) +
                            " has 4 ports: its port5 setting is ignored"),
            std::string::npos)
      << log.text();

  usb_host_t host{&hub};
  host.enumerate(1);
  // The disk on port 1 is full speed, 0x0101; the keypad on port 3 has the low-speed bit too,
  // 0x0301.
  EXPECT_EQ(host.control_in(0xA3, 0x00, 0, 1, 4), (bytes{0x01, 0x01, 0x01, 0x00}));
  EXPECT_EQ(host.control_in(0xA3, 0x00, 0, 3, 4), (bytes{0x01, 0x03, 0x01, 0x00}));
  EXPECT_EQ(host.packet(USB_TOKEN_IN, 1, nullptr, 1), 1);
  EXPECT_EQ(host.buf[0], 0x0A);
}

TEST_F(UsbDeviceTest, EightPortHubBitmapAndChainedHubs) {
  usb_hub_device_c hub(8);
  usb_host_t host{&hub};
  host.enumerate(1);
  hub.create_port_device(8, "hub:2");
  hub.create_port_device(3, "keypad");
  // Eight ports and the hub need 9 bits, so the bitmap is 2 bytes: port 3 is bit 3, 0x08, and port
  // 8 is bit 0 of the second byte. A 1-byte poll cannot show port 8.
  EXPECT_EQ(host.packet(USB_TOKEN_IN, 1, nullptr, 2), 2);
  EXPECT_EQ(bytes(host.buf, host.buf + 2), (bytes{0x08, 0x01}));
  EXPECT_EQ(host.packet(USB_TOKEN_IN, 1, nullptr, 1), 1);
  EXPECT_EQ(host.buf[0], 0x08);

  // A printer behind the second hub, two levels down.
  std::string out = dir.file("lp.out");
  auto* inner = static_cast<usb_hub_device_c*>(hub.ports[7].device);
  inner->create_port_device(1, ("printer:" + out).c_str());
  // One level at a time: a device just reset listens at address 0, so the inner hub moves to
  // address 2 before its own port 1 is reset and the printer answers at 0. The keypad does not
  // interfere because its port is not enabled.
  EXPECT_EQ(host.control_out(0x23, 0x03, 4, 8), 0);
  usb_host_t via{&hub};
  EXPECT_EQ(via.control_out(0x00, 0x05, 2, 0), 0);
  via.address = 2;
  EXPECT_EQ(via.control_out(0x23, 0x03, 4, 1), 0);
  usb_host_t printer{&hub};
  EXPECT_EQ(printer.control_out(0x00, 0x05, 3, 0), 0);
  printer.address = 3;
  EXPECT_EQ(printer.packet(USB_TOKEN_OUT, 2, reinterpret_cast<const uint8_t*>("ABC"), 3), 3);
  // Deleting the device from outside leaves the port's pointer as it was, so it is cleared here to
  // keep the hub from using a freed device.
  delete inner->ports[0].device;
  inner->ports[0].device = nullptr;
  EXPECT_EQ(read_file(out), "ABC");
}

// -------------------------------------------------------------- printer

TEST_F(UsbDeviceTest, PrinterWritesItsFile) {
  std::string out = dir.file("print.out");
  write_file(out, "old contents");
  {
    usb_printer_device_c printer(out.c_str());
    usb_host_t host{&printer};
    host.enumerate(6);
    bytes id = host.control_in(0xA1, 0x00, 0, 0, 2, nullptr, 8);
    // The first two bytes are the length, high byte first, and count themselves: 0x00CD is 205,
    // the size the full request then returns.
    EXPECT_EQ(id, (bytes{0x00, 0xCD}));
    id = host.control_in(0xA1, 0x00, 0, 0, 1023, nullptr, 8);
    ASSERT_EQ(id.size(), 205u);
    EXPECT_EQ(std::string(id.begin() + 2, id.begin() + 6), "MFG:");
    EXPECT_EQ(id.back(), 0);
    // 0x18 is no error and selected, with the paper-empty bit, 0x20, clear.
    EXPECT_EQ(host.control_in(0xA1, 0x01, 0, 0, 1, nullptr, 8), (bytes{0x18}));
    EXPECT_EQ(host.control_out(0x01, 0x0B, 0, 0), 0);  // SET_INTERFACE
    bytes data;
    // The values run on from packet to packet, 0 to 137 over 138 bytes, so a lost, repeated or
    // swapped packet changes the result.
    for (int n : {64, 64, 10}) {
      bytes chunk;
      for (int i = 0; i < n; i++) chunk.push_back(uint8_t(data.size() + size_t(i)));
      EXPECT_EQ(host.packet(USB_TOKEN_OUT, 2, chunk.data(), n), n);
      data.insert(data.end(), chunk.begin(), chunk.end());
    }
    EXPECT_EQ(host.packet(USB_TOKEN_IN, 1, nullptr, 64), 64);
    // Read while the printer still exists, so the packets must already be in the file and not wait
    // for it to be closed. The whole file is compared, so the old contents must be gone too.
    std::string text = read_file(out);
    EXPECT_EQ(bytes(text.begin(), text.end()), data);
  }
}

}  // namespace
