// TCP byte streams: a client connection, or a server that waits for one
// client and then serves only it.
#pragma once

#include <cstdint>
#include <memory>

#include "host/stream.h"

namespace host {

class tcp_stream : public byte_stream {
 public:
  // The step at which opening a stream failed.
  enum open_step {
    TCP_STARTUP,  // the host's socket layer would not start
    TCP_RESOLVE,  // the host name has no IPv4 address
    TCP_SOCKET,   // no socket could be made
    TCP_LISTEN,   // binding or listening failed
    TCP_ACCEPT,   // waiting for the client failed
    TCP_CONNECT,  // nobody answered the client
  };

  ~tcp_stream() override;
  tcp_stream(const tcp_stream&) = delete;
  tcp_stream& operator=(const tcp_stream&) = delete;

  // Listens on host:port and waits until one client has connected; null on
  // failure, with the failed step in *failed.
  static std::unique_ptr<tcp_stream> serve(const char* host, uint16_t port, open_step* failed);
  static std::unique_ptr<tcp_stream> connect(const char* host, uint16_t port, open_step* failed);

  stream_result send(uint8_t byte) override;
  stream_result receive(uint8_t* byte) override;

 private:
  struct impl;
  explicit tcp_stream(std::unique_ptr<impl> p);
  std::unique_ptr<impl> p;
};

}  // namespace host
