// Windows Sockets implementation of the stream sockets.
#include "host/socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <climits>
#include <cstdio>

namespace host {

namespace {

// Maps the socket calls onto Windows Sockets, which must have been started with sockets_start
// before any of the others can work. Handles travel as socket_t, and INVALID_SOCKET is turned into
// NO_SOCKET wherever a socket is handed out. Listening and connecting resolve the name and try
// just the first address; accepting waits in wait_readable first. Errors are kept per thread by
// the library, where would_wait looks them up, so it has to follow the failed call directly.
SOCKET sock(socket_t s) { return SOCKET(s); }

// recv and send take an int length. A request of 3000000000 bytes is cut to 2147483647, and the
// returned count tells the caller how far it got.
int clamp(size_t n) { return n > size_t(INT_MAX) ? INT_MAX : int(n); }

addrinfo* resolve(const char* address, uint16_t port, bool passive) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = passive ? AI_PASSIVE : 0;
  char service[8];
  std::snprintf(service, sizeof(service), "%u", unsigned(port));
  addrinfo* result = nullptr;
  if (getaddrinfo(address, service, &hints, &result) != 0) return nullptr;
  return result;
}

}  // namespace

bool sockets_start() {
  WSADATA data;
  // Asks for version 2.2. The library counts successful starts, so one that failed must not be
  // matched by sockets_stop.
  return WSAStartup(MAKEWORD(2, 2), &data) == 0;
}

void sockets_stop() { WSACleanup(); }

socket_t tcp_listen(const char* address, uint16_t port, int backlog, listen_error* error) {
  addrinfo* ai = resolve(address, port, true);
  if (!ai) {
    *error = LISTEN_NO_BIND;
    return NO_SOCKET;
  }
  SOCKET s = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
  if (s == INVALID_SOCKET) {
    freeaddrinfo(ai);
    *error = LISTEN_NO_SOCKET;
    return NO_SOCKET;
  }
  // Address reuse here would let a second listener take a port that another
  // one holds; the exclusive use refuses that.
  BOOL on = TRUE;
  // This has to be set before bind, which is where the port is claimed.
  if (setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
                 sizeof(on)) != 0) {
    freeaddrinfo(ai);
    closesocket(s);
    *error = LISTEN_NO_OPTION;
    return NO_SOCKET;
  }
  bool bound = bind(s, ai->ai_addr, int(ai->ai_addrlen)) == 0 && listen(s, backlog) == 0;
  // bind reads the address out of this list, so it is freed only afterwards, on success and
  // failure alike.
  freeaddrinfo(ai);
  if (!bound) {
    closesocket(s);
    *error = LISTEN_NO_BIND;
    return NO_SOCKET;
  }
  *error = LISTEN_OK;
  return socket_t(s);
}

socket_t tcp_accept(socket_t listener, int timeout_ms) {
  if (wait_readable(listener, timeout_ms) != 1) return NO_SOCKET;
  SOCKET s = accept(sock(listener), nullptr, nullptr);
  return s == INVALID_SOCKET ? NO_SOCKET : socket_t(s);
}

socket_t tcp_connect(const char* address, uint16_t port) {
  addrinfo* ai = resolve(address, port, false);
  if (!ai) return NO_SOCKET;
  SOCKET s = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
  if (s != INVALID_SOCKET && connect(s, ai->ai_addr, int(ai->ai_addrlen)) != 0) {
    closesocket(s);
    // Marking the socket invalid lets the failed connect share the cleanup and return below.
    s = INVALID_SOCKET;
  }
  freeaddrinfo(ai);
  return s == INVALID_SOCKET ? NO_SOCKET : socket_t(s);
}

uint16_t local_port(socket_t s) {
  sockaddr_storage addr{};
  int len = sizeof(addr);
  if (getsockname(sock(s), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  return 0;
}

int wait_readable(socket_t s, int timeout_ms) {
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(sock(s), &readable);
  timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  // The first argument is ignored on Windows. A null timeout waits without limit, so tv counts
  // only for 0 and above: 1500 ms is 1 s and 500000 us.
  int r = select(0, &readable, nullptr, nullptr, timeout_ms < 0 ? nullptr : &tv);
  if (r == SOCKET_ERROR) return -1;
  return r > 0 ? 1 : 0;
}

long receive_some(socket_t s, void* data, size_t n) {
  // A failure is SOCKET_ERROR, which is -1 and so already the negative result callers expect.
  return recv(sock(s), static_cast<char*>(data), clamp(n), 0);
}

long peek_some(socket_t s, void* data, size_t n) {
  return recv(sock(s), static_cast<char*>(data), clamp(n), MSG_PEEK);
}

long send_some(socket_t s, const void* data, size_t n) {
  return send(sock(s), static_cast<const char*>(data), clamp(n), 0);
}

bool address_resolves(const char* address) {
  addrinfo* ai = resolve(address, 0, false);
  if (ai) freeaddrinfo(ai);
  return ai != nullptr;
}

bool set_no_wait(socket_t s) {
  u_long on = 1;
  return ioctlsocket(sock(s), FIONBIO, &on) == 0;
}

bool would_wait() { return WSAGetLastError() == WSAEWOULDBLOCK; }

bool set_no_delay(socket_t s) {
  BOOL on = TRUE;
  return setsockopt(sock(s), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on),
                    sizeof(on)) == 0;
}

bool set_send_timeout(socket_t s, int ms) {
  // Windows takes this option as a DWORD of milliseconds, where POSIX takes a timeval.
  DWORD timeout = DWORD(ms);
  return setsockopt(sock(s), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&timeout),
                    sizeof(timeout)) == 0;
}

// The handle stays open after this and still needs close_socket.
void shutdown_socket(socket_t s) { shutdown(sock(s), SD_BOTH); }

void close_socket(socket_t s) {
  if (s != NO_SOCKET) closesocket(sock(s));
}

}  // namespace host
