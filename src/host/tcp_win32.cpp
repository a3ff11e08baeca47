// Windows implementation of the TCP streams on Windows Sockets. Connected
// sockets are switched to non-blocking mode, so that a transfer never waits.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>

#include "host/tcp.h"

namespace host {

// SOCKET is unsigned, so INVALID_SOCKET marks the empty state; a test for a negative value would
// never hold.
struct tcp_stream::impl {
  SOCKET fd = INVALID_SOCKET;
  ~impl() {
    if (fd != INVALID_SOCKET) closesocket(fd);
  }
};

namespace {

// Windows Sockets 2.0, started once for the whole process.
bool start_sockets() {
  // The static's initializer runs once even when several threads get here together. A failure is
  // kept as well: later calls return false without trying again.
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 0), &data) == 0;
  }();
  return started;
}

// Needs start_sockets to have succeeded, since getaddrinfo fails before WSAStartup; *address stays
// untouched on failure.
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

bool set_no_wait(SOCKET fd) {
  u_long on = 1;
  return ioctlsocket(fd, FIONBIO, &on) == 0;
}

// Sorts the error of a failed transfer: the three codes listed leave the connection usable and
// become STREAM_WAIT, any other becomes STREAM_LOST.
bool lost(int error) { return error != WSAEWOULDBLOCK && error != WSAEINTR && error != WSAENOBUFS; }

}  // namespace

tcp_stream::tcp_stream(std::unique_ptr<impl> p) : p(std::move(p)) {}
tcp_stream::~tcp_stream() = default;

std::unique_ptr<tcp_stream> tcp_stream::serve(const char* host, uint16_t port, open_step* failed) {
  *failed = TCP_STARTUP;
  if (!start_sockets()) return nullptr;
  sockaddr_in address;
  *failed = TCP_RESOLVE;
  if (!resolve(host, port, &address)) return nullptr;
  *failed = TCP_SOCKET;
  impl listener;
  listener.fd = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (listener.fd == INVALID_SOCKET) return nullptr;
  *failed = TCP_LISTEN;
  if (::bind(listener.fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(listener.fd, 5) != 0)
    return nullptr;
  *failed = TCP_ACCEPT;
  auto server = std::make_unique<impl>();
  // The listener stays in blocking mode, so this waits for a client; the accepted socket is
  // switched afterwards. If the switch fails, the unique_ptr closes the socket.
  server->fd = ::accept(listener.fd, nullptr, nullptr);
  if (server->fd == INVALID_SOCKET || !set_no_wait(server->fd)) return nullptr;
  return std::unique_ptr<tcp_stream>(new tcp_stream(std::move(server)));
}

std::unique_ptr<tcp_stream> tcp_stream::connect(const char* host, uint16_t port,
                                                open_step* failed) {
  *failed = TCP_STARTUP;
  if (!start_sockets()) return nullptr;
  sockaddr_in address;
  *failed = TCP_RESOLVE;
  if (!resolve(host, port, &address)) return nullptr;
  *failed = TCP_SOCKET;
  auto client = std::make_unique<impl>();
  client->fd = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (client->fd == INVALID_SOCKET) return nullptr;
  *failed = TCP_CONNECT;
  // The order matters: on a socket already in non-blocking mode, connect would return at once with
  // WSAEWOULDBLOCK and be taken for a failure.
  if (::connect(client->fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      !set_no_wait(client->fd))
    return nullptr;
  return std::unique_ptr<tcp_stream>(new tcp_stream(std::move(client)));
}

// The error is read straight after the call, before another socket function can replace it.
// STREAM_WAIT means the byte was not taken and must be offered again.
stream_result tcp_stream::send(uint8_t byte) {
  int n = ::send(p->fd, reinterpret_cast<const char*>(&byte), 1, 0);
  if (n == 1) return STREAM_DONE;
  if (n == 0) return STREAM_WAIT;
  return lost(WSAGetLastError()) ? STREAM_LOST : STREAM_WAIT;
}

stream_result tcp_stream::receive(uint8_t* byte) {
  int n = ::recv(p->fd, reinterpret_cast<char*>(byte), 1, 0);
  if (n == 1) return STREAM_DONE;
  if (n == 0) return STREAM_LOST;  // the peer closed its end
  return lost(WSAGetLastError()) ? STREAM_LOST : STREAM_WAIT;
}

}  // namespace host
