// POSIX implementation of the stream sockets.
#include "host/socket.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace host {

namespace {

// Maps the socket calls onto BSD sockets, passing descriptors around as socket_t and narrowing
// them to int for the system. Listening and connecting resolve the name first and try just the
// first address found; a listener then goes to tcp_accept, which waits in wait_readable before
// taking a connection. Transfers restart when a signal interrupts them, so a negative result is a
// real failure with its cause in errno. would_wait reads that errno, so it must be asked before
// another call can change it.
int fd(socket_t s) { return int(s); }

// The first address of a name, or null; the caller frees it.
addrinfo* resolve(const char* address, uint16_t port, bool passive) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = passive ? AI_PASSIVE : 0;
  // The longest port text, 65535, takes five digits and a terminator, so it fits.
  char service[8];
  std::snprintf(service, sizeof(service), "%u", unsigned(port));
  addrinfo* result = nullptr;
  if (getaddrinfo(address, service, &hints, &result) != 0) return nullptr;
  return result;
}

}  // namespace

bool sockets_start() { return true; }
void sockets_stop() {}

socket_t tcp_listen(const char* address, uint16_t port, int backlog, listen_error* error) {
  addrinfo* ai = resolve(address, port, true);
  if (!ai) {
    *error = LISTEN_NO_BIND;
    return NO_SOCKET;
  }
  // Close-on-exec keeps the descriptor out of programs this process later starts.
  int s = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
  if (s < 0) {
    freeaddrinfo(ai);
    *error = LISTEN_NO_SOCKET;
    return NO_SOCKET;
  }
  // Reuse covers only addresses whose last owner has closed (TIME_WAIT).
  int on = 1;
  if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) {
    freeaddrinfo(ai);
    close(s);
    *error = LISTEN_NO_OPTION;
    return NO_SOCKET;
  }
  // listen runs only after bind succeeded; on an unbound socket it would take a port of the
  // system's choosing.
  bool bound = bind(s, ai->ai_addr, ai->ai_addrlen) == 0 && listen(s, backlog) == 0;
  freeaddrinfo(ai);
  if (!bound) {
    close(s);
    *error = LISTEN_NO_BIND;
    return NO_SOCKET;
  }
  *error = LISTEN_OK;
  return s;
}

socket_t tcp_accept(socket_t listener, int timeout_ms) {
  if (wait_readable(listener, timeout_ms) != 1) return NO_SOCKET;
  // The close-on-exec flag does not pass from the listener to the new socket, so it is asked for
  // again.
  int s = accept4(fd(listener), nullptr, nullptr, SOCK_CLOEXEC);
  return s < 0 ? NO_SOCKET : s;
}

socket_t tcp_connect(const char* address, uint16_t port) {
  addrinfo* ai = resolve(address, port, false);
  if (!ai) return NO_SOCKET;
  int s = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
  if (s >= 0 && connect(s, ai->ai_addr, ai->ai_addrlen) != 0) {
    close(s);
    s = -1;
  }
  freeaddrinfo(ai);
  return s < 0 ? NO_SOCKET : s;
}

uint16_t local_port(socket_t s) {
  sockaddr_storage addr{};
  socklen_t len = sizeof(addr);
  if (getsockname(fd(s), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  // Ports are stored in network order: 8080 is the bytes 1F 90, which a little-endian host would
  // read as 36895 without ntohs.
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  return 0;
}

int wait_readable(socket_t s, int timeout_ms) {
  // poll also reports hang-ups and errors unasked, so those return 1 and the next receive finds
  // out which it was.
  pollfd p{fd(s), POLLIN, 0};
  int r;
  do r = poll(&p, 1, timeout_ms);
  while (r < 0 && errno == EINTR);
  if (r < 0) return -1;
  return r > 0 ? 1 : 0;
}

long receive_some(socket_t s, void* data, size_t n) {
  ssize_t r;
  do r = recv(fd(s), data, n, 0);
  while (r < 0 && errno == EINTR);
  return long(r);
}

long peek_some(socket_t s, void* data, size_t n) {
  ssize_t r;
  do r = recv(fd(s), data, n, MSG_PEEK);
  while (r < 0 && errno == EINTR);
  return long(r);
}

// A peer that has gone away gives an error, not a SIGPIPE.
long send_some(socket_t s, const void* data, size_t n) {
  ssize_t r;
  do r = send(fd(s), data, n, MSG_NOSIGNAL);
  while (r < 0 && errno == EINTR);
  return long(r);
}

bool address_resolves(const char* address) {
  addrinfo* ai = resolve(address, 0, false);
  if (ai) freeaddrinfo(ai);
  return ai != nullptr;
}

bool set_no_wait(socket_t s) {
  int flags = fcntl(fd(s), F_GETFL);
  // The flags read before are written back with the new one, so other modes stay set.
  return flags >= 0 && fcntl(fd(s), F_SETFL, flags | O_NONBLOCK) == 0;
}

bool would_wait() { return errno == EAGAIN || errno == EWOULDBLOCK; }

bool set_no_delay(socket_t s) {
  int on = 1;
  return setsockopt(fd(s), IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) == 0;
}

bool set_send_timeout(socket_t s, int ms) {
  // 2500 ms becomes 2 s and 500000 us; 0 means no limit.
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  return setsockopt(fd(s), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) == 0;
}

void shutdown_socket(socket_t s) { shutdown(fd(s), SHUT_RDWR); }

void close_socket(socket_t s) {
  // An owner that never got a socket may therefore close NO_SOCKET.
  if (s != NO_SOCKET) close(fd(s));
}

}  // namespace host
