/*
 * Moves Ethernet frames between the guest and an adapter of the host through a packet capture
 * library. The constructor opens the adapter and starts a periodic timer; each tick polls the
 * capture, walks the returned records and passes the frames meant for the guest to rxh with rxarg.
 * Sending goes straight to the adapter without queueing. The adapter pointer decides whether
 * anything happens: while it is null, sending and polling return at once.
 */
#include "devices/network/capture.h"

#include <cstdio>
#include <cstring>

#include "framework/logging.h"
#include "framework/pc_system.h"

namespace {

// The logger is built on first use, and the flag keeps the prefix from being set again on later
// calls.
logfunctions& capture_log() {
  static logfunctions log;
  static bool named = false;
  if (!named) {
    log.set_prefix("ETH");
    named = true;
  }
  return log;
}

uint32_t get32(const uint8_t* p) {
  // Little-endian. The top byte is widened before the shift because a value of 0x80 or more
  // shifted by 24 would not fit a signed int.
  return uint32_t(p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24);
}

const uint8_t BROADCAST[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

}  // namespace

qz_win32_pktmover_c::qz_win32_pktmover_c(const char* netif, const uint8_t* macaddr,
                                         eth_rx_handler_t rxh, void* rxarg)
    : rx_timer_index(TIMER_NONE) {
  this->rxh = rxh;
  this->rxarg = rxarg;
  std::memcpy(guest_mac, macaddr, 6);
  library = host::packet_library::load();
  if (!library) {
    capture_log().panic("Could not load WPCap Drivers for ethernet support!");
    return;
  }
  adapter = library->open_adapter(netif);
  if (!adapter) {
    capture_log().panic("Could not open adapter for ethernet reception");
    return;
  }
  adapter->set_hw_filter(0x20);
  adapter->set_buff(512000);
  adapter->set_read_timeout(-1);
  if (!adapter->allocate_send_packet()) capture_log().panic("Could not allocate a send packet");
  if (!adapter->allocate_recv_packet()) capture_log().panic("Could not allocate a recv packet");
  buffer.resize(RECV_BUFFER);
  // Added last, when the adapter is open and the buffer has its size, since the handler uses both.
  // The earlier returns leave the index at TIMER_NONE.
  rx_timer_index = pc_system.add_timer_ticks(
      this, rx_timer_handler, uint64_t(pc_system.ticks_per_usec * POLL_USEC), true, true,
      "eth_win32");
}

qz_win32_pktmover_c::~qz_win32_pktmover_c() { pc_system.deactivate_timer(rx_timer_index); }

void qz_win32_pktmover_c::sendpkt(const uint8_t* frame, unsigned len) {
  if (!adapter) return;
  if (!adapter->send_packet(frame, len))
    std::fprintf(stderr, "[ETH-WIN32] Error sending packet: %lu\n", adapter->last_error());
}

void qz_win32_pktmover_c::rx_timer_handler(void* owner) {
  static_cast<qz_win32_pktmover_c*>(owner)->poll();
}

void qz_win32_pktmover_c::poll() {
  if (!adapter || !adapter->read_event_signalled()) return;
  deliver_records(buffer.data(), adapter->receive_packet(buffer.data(), unsigned(buffer.size())));
}

// Each record is a header, whose length is at offset 16 and whose captured length is at offset 8,
// followed by the frame.
void qz_win32_pktmover_c::deliver_records(const uint8_t* records, unsigned count) {
  for (unsigned at = 0; at < count;) {
    if (count - at < host::packet_library::HEADER_LEN) break;
    const uint8_t* record = records + at;
    unsigned caplen = get32(record + 8);
    unsigned hdrlen = unsigned(record[16] | record[17] << 8);
    // hdrlen is checked against the remaining bytes before it is subtracted from them, so the
    // unsigned difference in the last test cannot wrap.
    if (hdrlen < host::packet_library::HEADER_LEN - 2 || hdrlen > count - at ||
        caplen > count - at - hdrlen)
      break;
    deliver(record + hdrlen, caplen);
    // Records start on 4-byte boundaries: a 20-byte header with 61 bytes of frame at 0 puts the
    // next record at 84.
    at = (at + hdrlen + caplen + 3) & ~3u;
  }
}

void qz_win32_pktmover_c::deliver(const uint8_t* frame, unsigned len) {
  if (len < 14) return;
  if (std::memcmp(frame + 6, guest_mac, 6) == 0) return;  // its own frame seen again
  if (std::memcmp(frame, guest_mac, 6) != 0 && std::memcmp(frame, BROADCAST, 6) != 0) return;
  // Short frames are padded with zeros to 60 bytes, because the adapter model drops anything
  // shorter unless the guest accepts runts. A 42-byte frame gains 18 zero bytes.
  if (len >= 60) {
    rxh(rxarg, frame, len);
    return;
  }
  uint8_t padded[60] = {};
  std::memcpy(padded, frame, len);
  rxh(rxarg, padded, 60);
}
