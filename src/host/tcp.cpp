// The TCP streams on the host's stream sockets. A connected socket is
// switched to no-wait mode, so that a transfer never blocks.
#include "host/tcp.h"

#include "host/socket.h"

namespace host {

struct tcp_stream::impl {
  bool started = false;  // holds one start of the socket layer
  socket_t s = NO_SOCKET;
  ~impl() {
    close_socket(s);
    if (started) sockets_stop();
  }
};

namespace {

// The socket layer started and the host name known, or the failed step.
bool prepare(tcp_stream::open_step* failed, const char* host, bool* started) {
  *failed = tcp_stream::TCP_STARTUP;
  if (!(*started = sockets_start())) return false;
  *failed = tcp_stream::TCP_RESOLVE;
  return address_resolves(host);
}

}  // namespace

tcp_stream::tcp_stream(std::unique_ptr<impl> p) : p(std::move(p)) {}
tcp_stream::~tcp_stream() = default;

std::unique_ptr<tcp_stream> tcp_stream::serve(const char* host, uint16_t port, open_step* failed) {
  auto server = std::make_unique<impl>();
  if (!prepare(failed, host, &server->started)) return nullptr;
  listen_error error;
  socket_t listener = tcp_listen(host, port, 5, &error);
  if (listener == NO_SOCKET) {
    *failed = error == LISTEN_NO_SOCKET ? TCP_SOCKET : TCP_LISTEN;
    return nullptr;
  }
  *failed = TCP_ACCEPT;
  server->s = tcp_accept(listener, -1);
  close_socket(listener);
  if (server->s == NO_SOCKET || !set_no_wait(server->s)) return nullptr;
  return std::unique_ptr<tcp_stream>(new tcp_stream(std::move(server)));
}

std::unique_ptr<tcp_stream> tcp_stream::connect(const char* host, uint16_t port,
                                                open_step* failed) {
  auto client = std::make_unique<impl>();
  if (!prepare(failed, host, &client->started)) return nullptr;
  *failed = TCP_CONNECT;
  client->s = tcp_connect(host, port);
  if (client->s == NO_SOCKET || !set_no_wait(client->s)) return nullptr;
  return std::unique_ptr<tcp_stream>(new tcp_stream(std::move(client)));
}

stream_result tcp_stream::send(uint8_t byte) {
  long n = send_some(p->s, &byte, 1);
  if (n == 1) return STREAM_DONE;
  return n < 0 && !would_wait() ? STREAM_LOST : STREAM_WAIT;
}

stream_result tcp_stream::receive(uint8_t* byte) {
  long n = receive_some(p->s, byte, 1);
  if (n == 1) return STREAM_DONE;
  if (n == 0) return STREAM_LOST;  // the peer closed its end
  return would_wait() ? STREAM_WAIT : STREAM_LOST;
}

}  // namespace host
