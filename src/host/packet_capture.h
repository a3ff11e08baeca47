// Host packet capture: a host network adapter through which whole Ethernet
// frames are sent, and whose frames are read back without waiting. On
// Windows this is the packet-capture library PACKET.DLL, loaded at run
// time. Elsewhere the same operations are built in: "tap:NAME" is a TAP
// device NAME (made when it does not exist), any other name a host
// interface reached through a packet socket in promiscuous mode.
//
// Received frames are handed over as capture records, one after another in
// the caller's buffer: a record header of HEADER_LEN bytes whose 32-bit
// captured length lies at byte 8 and whose 16-bit header length at byte 16
// (little-endian), then the frame; the next record starts at the next
// multiple of 4 (relative to the buffer).
#pragma once

#include <cstdint>
#include <memory>

namespace host {

class packet_adapter {
 public:
  virtual ~packet_adapter() = default;

  // The driver's reception filter (0x20 promiscuous), buffer size and read
  // time-out (-1: reads never wait); false when the host refused.
  virtual bool set_hw_filter(uint32_t filter) = 0;
  virtual bool set_buff(int bytes) = 0;
  virtual bool set_read_timeout(int milliseconds) = 0;
  // The library's packet objects for sending and for receiving.
  virtual bool allocate_send_packet() = 0;
  virtual bool allocate_recv_packet() = 0;
  // One frame out, synchronously; false on failure (see last_error).
  virtual bool send_packet(const uint8_t* frame, unsigned len) = 0;
  // Fills buffer with the capture records of what arrived, without
  // waiting; the number of bytes filled (0: nothing).
  virtual unsigned receive_packet(uint8_t* buffer, unsigned size) = 0;
  // Whether the adapter's read event is signalled (hosts whose library
  // needs it before a read; always true elsewhere).
  virtual bool read_event_signalled() = 0;
  // The host's error code of the last failed call.
  virtual unsigned long last_error() const = 0;
};

class packet_library {
 public:
  static constexpr unsigned HEADER_LEN = 20;

  virtual ~packet_library() = default;
  // The host's library with every entry point; null when it has none.
  static std::unique_ptr<packet_library> load();
  // The adapter of that name, opened; null when it cannot be opened.
  virtual std::unique_ptr<packet_adapter> open_adapter(const char* name) = 0;
};

}  // namespace host
