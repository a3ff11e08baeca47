// The "win32" back-end: the guest on a real host network adapter through
// the host's packet capture (src/host/packet_capture.h). Frames from the
// guest go out unchanged; every 10 emulated milliseconds the frames
// captured for the guest's MAC address or broadcast are handed to it
// (other unicast and multicast destinations are dropped, and the guest's
// own transmissions seen again are skipped). No thread: the capture is
// read without waiting.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "devices/network/eth.h"
#include "host/packet_capture.h"

class qz_win32_pktmover_c : public eth_pktmover_c {
 public:
  static constexpr unsigned RECV_BUFFER = 256000;
  static constexpr uint32_t POLL_USEC = 10000;

  qz_win32_pktmover_c(const char* netif, const uint8_t* macaddr, eth_rx_handler_t rxh,
                      void* rxarg);
  ~qz_win32_pktmover_c() override;
  void sendpkt(const uint8_t* frame, unsigned len) override;

  // Whether the adapter is open (else every frame is dropped).
  bool is_open() const { return adapter != nullptr; }
  // Hands the guest what the capture holds for it.
  void poll();
  // Hands the guest the frames for it among count bytes of capture records
  // (src/host/packet_capture.h); a record that does not lie whole inside
  // them ends the walk.
  void deliver_records(const uint8_t* records, unsigned count);

 private:
  static void rx_timer_handler(void* owner);
  void deliver(const uint8_t* frame, unsigned len);

  std::unique_ptr<host::packet_library> library;
  std::unique_ptr<host::packet_adapter> adapter;  // closed before the library
  uint8_t guest_mac[6];
  std::vector<uint8_t> buffer;
  int rx_timer_index;
};
