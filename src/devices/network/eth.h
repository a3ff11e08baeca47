// The packet back-ends of the network adapter: a registry by module name
// ("null", "win32", "vnet"), the packet mover that carries whole Ethernet frames
// between the adapter and a back-end, and the readable packet log.
#pragma once

#include <cstdint>
#include <cstdio>

// Called by a back-end for each frame to the guest; the frame is valid only
// during the call.
typedef void (*eth_rx_handler_t)(void* arg, const uint8_t* frame, unsigned len);

class eth_pktmover_c {
 public:
  virtual void sendpkt(const uint8_t* frame, unsigned len) = 0;
  virtual ~eth_pktmover_c() = default;

  void* rxarg = nullptr;
  eth_rx_handler_t rxh = nullptr;
};

class eth_locator_c {
 public:
  // The back-end named `type` (exact name), or none when no back-end has it.
  static eth_pktmover_c* create(const char* type, const char* device, const uint8_t* macaddr,
                                eth_rx_handler_t rxh, void* rxarg, const char* script);

  explicit eth_locator_c(const char* type) : type(type) {}
  virtual ~eth_locator_c() = default;
  virtual eth_pktmover_c* allocate(const char* device, const uint8_t* macaddr,
                                   eth_rx_handler_t rxh, void* rxarg, const char* script) = 0;

  const char* type;
};

// Drops every frame and never receives.
class qz_null_pktmover_c : public eth_pktmover_c {
 public:
  explicit qz_null_pktmover_c(void* arg) { rxarg = arg; }
  void sendpkt(const uint8_t*, unsigned) override {}
};

enum pktlog_direction_t { PKTLOG_HOST_TO_GUEST, PKTLOG_GUEST_TO_HOST };

// One frame as a header line and hex bytes, 16 a line, written in one go.
void write_pktlog(std::FILE* log, unsigned len, const uint8_t* frame, pktlog_direction_t direction);
