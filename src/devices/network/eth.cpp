/*
 * Chooses a packet back-end by its module name and writes frames to a readable log. Each back-end
 * has a small locator object that builds its packet mover, and create searches the table of
 * locators for the one asked for. The log writer is independent of that lookup.
 */
#include "devices/network/eth.h"

#include <cstring>
#include <string>

#include "devices/network/capture.h"
#include "devices/network/vnet.h"

namespace {

class qz_null_locator_c : public eth_locator_c {
 public:
  qz_null_locator_c() : eth_locator_c("null") {}
  eth_pktmover_c* allocate(const char*, const uint8_t*, eth_rx_handler_t, void* rxarg,
                           const char*) override {
    // Only rxarg is kept; without a receive handler nothing can reach the guest.
    return new qz_null_pktmover_c(rxarg);
  }
};

class qz_vnet_locator_c : public eth_locator_c {
 public:
  qz_vnet_locator_c() : eth_locator_c("vnet") {}
  eth_pktmover_c* allocate(const char* device, const uint8_t* macaddr, eth_rx_handler_t rxh,
                           void* rxarg, const char*) override {
    return new qz_vnet_pktmover_c(device, macaddr, rxh, rxarg);
  }
};

class qz_win32_locator_c : public eth_locator_c {
 public:
  qz_win32_locator_c() : eth_locator_c("win32") {}
  eth_pktmover_c* allocate(const char* device, const uint8_t* macaddr, eth_rx_handler_t rxh,
                           void* rxarg, const char*) override {
    return new qz_win32_pktmover_c(device, macaddr, rxh, rxarg);
  }
};

qz_null_locator_c null_locator;
qz_win32_locator_c win32_locator;
qz_vnet_locator_c vnet_locator;
// create searches only this table, so a new back-end needs its locator listed here.
eth_locator_c* const locators[] = {&null_locator, &win32_locator, &vnet_locator};

}  // namespace

// The caller owns the returned mover. An unknown name gives null rather than a default, and the
// adapter model then asks for "null" itself.
eth_pktmover_c* eth_locator_c::create(const char* type, const char* device, const uint8_t* macaddr,
                                      eth_rx_handler_t rxh, void* rxarg, const char* script) {
  for (eth_locator_c* locator : locators)
    if (std::strcmp(locator->type, type) == 0)
      return locator->allocate(device, macaddr, rxh, rxarg, script);
  return nullptr;
}

void write_pktlog(std::FILE* log, unsigned len, const uint8_t* frame, pktlog_direction_t direction) {
  if (!log) return;
  // Built whole first so that one frame is one write.
  std::string text;
  // The longest header line, with a ten-digit length, takes 47 characters and so fits.
  char buf[64];
  std::snprintf(buf, sizeof(buf), "a packet from %s, length %u\n",
                direction == PKTLOG_HOST_TO_GUEST ? "host to guest" : "guest to host", len);
  text += buf;
  for (unsigned i = 0; i < len; i++) {
    // The break comes before bytes 16, 32 and so on, so a frame of exactly 16 bytes gets no blank
    // line before the separator.
    if (i > 0 && i % 16 == 0) text += '\n';
    std::snprintf(buf, sizeof(buf), "%02x ", frame[i]);
    text += buf;
  }
  text += "\n--\n";
  std::fwrite(text.data(), 1, text.size(), log);
  std::fflush(log);
}
