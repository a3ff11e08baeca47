// A duplex byte stream to one peer program (a local pipe or a TCP
// connection). Transfers never wait, so a peer that stops reading or
// writing cannot hold up the caller.
#pragma once

#include <cstdint>

namespace host {

// What one transfer came to: the byte moved; nothing moved for now (no
// input waiting, or no room at the peer); the peer is gone for good.
enum stream_result { STREAM_DONE, STREAM_WAIT, STREAM_LOST };

class byte_stream {
 public:
  virtual ~byte_stream() = default;
  virtual stream_result send(uint8_t byte) = 0;
  virtual stream_result receive(uint8_t* byte) = 0;
};

}  // namespace host
