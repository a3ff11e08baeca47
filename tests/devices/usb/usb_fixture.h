// Helpers of the USB tests: a host that talks to one device through its
// packets as a controller would, and reads and writes of guest memory for
// the schedules that the controller tests build.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "devices/usb/device.h"
#include "framework/memory.h"
#include "support/sim_env.h"

using bytes = std::vector<uint8_t>;

// Drives a device's control pipe and endpoints directly.
struct usb_host_t {
  usb_device_c* device;
  uint8_t address = 0;
  uint8_t buf[65536] = {};

  int packet(int pid, int ep, const uint8_t* data, int len) {
    usb_packet_t p = {};
    p.pid = pid;
    p.devaddr = address;
    p.devep = uint8_t(ep);
    p.data = buf;
    p.len = len;
    if (data && len > 0) std::memcpy(buf, data, size_t(len));
    return device->handle_packet(&p);
  }
  void reset() {
    usb_device_c::send_reset_msg(device);
    address = 0;
  }
  static bytes setup_bytes(uint8_t type, uint8_t request, uint16_t value, uint16_t index,
                           uint16_t length) {
    return {type,          request,      uint8_t(value), uint8_t(value >> 8), uint8_t(index),
            uint8_t(index >> 8), uint8_t(length), uint8_t(length >> 8)};
  }
  // A control read of up to length bytes in packets of mps; the reply, or
  // the first negative answer as the only element in *error.
  bytes control_in(uint8_t type, uint8_t request, uint16_t value, uint16_t index,
                   uint16_t length, int* error = nullptr, int mps = 64) {
    bytes setup = setup_bytes(type, request, value, index, length);
    int r = packet(USB_TOKEN_SETUP, 0, setup.data(), 8);
    if (error) *error = 0;
    if (r < 0) {
      if (error) *error = r;
      return {};
    }
    bytes reply;
    while (reply.size() < length) {
      r = packet(USB_TOKEN_IN, 0, nullptr, mps);
      if (r < 0) {
        if (error) *error = r;
        return {};
      }
      reply.insert(reply.end(), buf, buf + r);
      if (r < mps) break;
    }
    r = packet(USB_TOKEN_OUT, 0, nullptr, 0);
    if (r < 0 && error) *error = r;
    return reply;
  }
  // A control write with data (may be empty); the status stage's answer.
  int control_out(uint8_t type, uint8_t request, uint16_t value, uint16_t index,
                  const bytes& data = {}, int mps = 64) {
    bytes setup = setup_bytes(type, request, value, index, uint16_t(data.size()));
    int r = packet(USB_TOKEN_SETUP, 0, setup.data(), 8);
    if (r < 0) return r;
    for (size_t i = 0; i < data.size(); i += size_t(mps)) {
      int n = int(data.size() - i < size_t(mps) ? data.size() - i : size_t(mps));
      r = packet(USB_TOKEN_OUT, 0, data.data() + i, n);
      if (r < 0) return r;
    }
    return packet(USB_TOKEN_IN, 0, nullptr, 0);
  }
  // Port reset, then SET_ADDRESS.
  void enumerate(uint8_t new_address) {
    reset();
    ASSERT_EQ(control_out(0x00, 0x05, new_address, 0), 0);
    address = new_address;
  }
};

inline void poke32(uint32_t addr, uint32_t v) {
  uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
  physical_memory.dma_write_block(addr, 4, b);
}
inline uint32_t peek32(uint32_t addr) {
  uint8_t b[4];
  physical_memory.dma_read_block(addr, 4, b);
  return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}
inline void poke(uint32_t addr, const bytes& data) {
  if (!data.empty()) physical_memory.dma_write_block(addr, uint32_t(data.size()), data.data());
}
inline bytes peek(uint32_t addr, uint32_t n) {
  bytes data(n);
  if (n) physical_memory.dma_read_block(addr, n, data.data());
  return data;
}

// The device strings of every kind with the vendor and product their device
// descriptor names; paths are filled in by the test.
struct device_kind_row {
  const char* name;
  int type;
  uint16_t vendor, product;
  int mps0;
  bool low_speed;
};
inline const device_kind_row device_kinds[] = {
    {"mouse", USB_DEV_TYPE_MOUSE, 0x0627, 0x0001, 8, true},
    {"tablet", USB_DEV_TYPE_TABLET, 0x0627, 0x0001, 8, true},
    {"keypad", USB_DEV_TYPE_KEYPAD, 0x04B4, 0x0101, 8, true},
    {"disk", USB_DEV_TYPE_DISK, 0x0000, 0x0000, 64, false},
    {"cdrom", USB_DEV_TYPE_CDROM, 0x0000, 0x0000, 64, false},
    {"hub", USB_DEV_TYPE_HUB, 0x0409, 0x0059, 64, false},
    {"printer", USB_DEV_TYPE_PRINTER, 0x03F0, 0x1504, 8, false},
};

inline std::string kind_test_name(const testing::TestParamInfo<device_kind_row>& row) {
  return row.param.name;
}

// The device string of kind, with the medium or output file it needs in dir.
inline std::string kind_device_string(const device_kind_row& kind, const temp_dir& dir) {
  std::string text = kind.name;
  if (kind.type == USB_DEV_TYPE_DISK) {
    text += ":" + dir.file("disk.img");
    write_file(dir.file("disk.img"), std::string(64 * 512, '\0'));
  }
  if (kind.type == USB_DEV_TYPE_CDROM) {
    text += ":" + dir.file("cd.iso");
    write_file(dir.file("cd.iso"), std::string(16 * 2048, '\0'));
  }
  if (kind.type == USB_DEV_TYPE_PRINTER) text += ":" + dir.file("lp.out");
  return text;
}

// Enumerates the device at address 0 of a controller test as a driver
// does, through get_descriptor(address, value, length, mps) and
// set_address(address), giving it address; its descriptors must be kind's.
template <class G, class S>
void expect_enumerates(const device_kind_row& kind, uint8_t address, G get_descriptor,
                       S set_address) {
  bytes head = get_descriptor(0, 0x0100, 8, 8);
  ASSERT_EQ(head.size(), 8u);
  EXPECT_EQ(head[7], kind.mps0);
  ASSERT_TRUE(set_address(address));
  bytes device = get_descriptor(address, 0x0100, 18, kind.mps0);
  ASSERT_EQ(device.size(), 18u);
  EXPECT_EQ(device[8] | device[9] << 8, kind.vendor);
  EXPECT_EQ(device[10] | device[11] << 8, kind.product);
  bytes config = get_descriptor(address, 0x0200, 255, kind.mps0);
  ASSERT_GE(config.size(), 9u);
  EXPECT_EQ(config.size(), size_t(config[2] | config[3] << 8));
}
