// POSIX implementation of the TCP streams.
#include <cerrno>
#include <cstring>

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "host/socket_io_posix.h"
#include "host/tcp.h"

namespace host {

// Owns one descriptor, -1 meaning none. The destructor is the one place that closes it, so an
// early return in serve or connect needs no cleanup of its own.
struct tcp_stream::impl {
  int fd = -1;
  ~impl() {
    if (fd >= 0) ::close(fd);
  }
};

namespace {

// Takes the first IPv4 address found and writes *address only on success. The lookup is given no
// service name, so the port is filled in afterwards, in network byte order.
bool resolve(const char* host, uint16_t port, sockaddr_in* address) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &found) != 0 || !found) return false;
  std::memcpy(address, found->ai_addr, sizeof(*address));
  freeaddrinfo(found);
  address->sin_port = htons(port);
  return true;
}

}  // namespace

tcp_stream::tcp_stream(std::unique_ptr<impl> p) : p(std::move(p)) {}
tcp_stream::~tcp_stream() = default;

std::unique_ptr<tcp_stream> tcp_stream::serve(const char* host, uint16_t port, open_step* failed) {
  ignore_broken_pipe_signal();
  sockaddr_in address;
  *failed = TCP_RESOLVE;
  if (!resolve(host, port, &address)) return nullptr;
  *failed = TCP_SOCKET;
  // A local, so the listening socket closes on every return, success included: one call takes one
  // client. *failed is set before each step, so a null result names the step that failed; after
  // success it still reads TCP_ACCEPT, and the caller must test the pointer instead.
  impl listener;
  listener.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener.fd < 0) return nullptr;
  *failed = TCP_LISTEN;
  int on = 1;
  // Lets bind take a port that still has connections of an earlier run in TIME_WAIT.
  setsockopt(listener.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  if (::bind(listener.fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(listener.fd, 5) != 0)
    return nullptr;
  *failed = TCP_ACCEPT;
  auto server = std::make_unique<impl>();
  // Blocks until a client arrives; a signal that interrupts the wait starts it again.
  do server->fd = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
  while (server->fd < 0 && errno == EINTR);
  if (server->fd < 0) return nullptr;
  return std::unique_ptr<tcp_stream>(new tcp_stream(std::move(server)));
}

std::unique_ptr<tcp_stream> tcp_stream::connect(const char* host, uint16_t port,
                                                open_step* failed) {
  ignore_broken_pipe_signal();
  sockaddr_in address;
  *failed = TCP_RESOLVE;
  if (!resolve(host, port, &address)) return nullptr;
  *failed = TCP_SOCKET;
  auto client = std::make_unique<impl>();
  client->fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (client->fd < 0) return nullptr;
  *failed = TCP_CONNECT;
  int rc;
  do rc = ::connect(client->fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  while (rc != 0 && errno == EINTR);
  if (rc != 0) return nullptr;
  return std::unique_ptr<tcp_stream>(new tcp_stream(std::move(client)));
}

stream_result tcp_stream::send(uint8_t byte) { return socket_send(p->fd, byte); }

stream_result tcp_stream::receive(uint8_t* byte) { return socket_receive(p->fd, byte); }

}  // namespace host
