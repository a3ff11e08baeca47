// TCP stream sockets: listen, accept, connect, send and receive raw bytes,
// with one implementation for POSIX hosts and one for Windows Sockets.
#pragma once

#include <cstddef>
#include <cstdint>

namespace host {

// A socket handle; NO_SOCKET when there is none.
using socket_t = intptr_t;
constexpr socket_t NO_SOCKET = -1;

// The host's socket layer is started before the first socket and ended
// after the last; the calls nest, each start with its own end.
bool sockets_start();
void sockets_stop();

enum listen_error { LISTEN_OK, LISTEN_NO_SOCKET, LISTEN_NO_OPTION, LISTEN_NO_BIND };

// A socket listening on address (a numeric IPv4 or IPv6 address or a host
// name) and port; port 0 takes any free one. A port that another listener
// holds is refused (LISTEN_NO_BIND), including on Windows.
socket_t tcp_listen(const char* address, uint16_t port, int backlog, listen_error* error);
// The next connection, waiting up to timeout_ms (-1: no limit); NO_SOCKET
// when none came.
socket_t tcp_accept(socket_t listener, int timeout_ms);
socket_t tcp_connect(const char* address, uint16_t port);
// The local port a socket is bound to, 0 when it is not.
uint16_t local_port(socket_t s);

// 1 when bytes (or the end of the stream) can be read within timeout_ms
// (-1: no limit), 0 when the time ran out, -1 on an error.
int wait_readable(socket_t s, int timeout_ms);
// Bytes moved (at most n), 0 at the end of the stream, negative on an error.
long receive_some(socket_t s, void* data, size_t n);
// As receive_some, but the bytes stay to be received.
long peek_some(socket_t s, void* data, size_t n);
long send_some(socket_t s, const void* data, size_t n);
// Sends all n bytes; false when the connection failed first.
bool send_all(socket_t s, const void* data, size_t n);

// Whether a name or numeric address resolves to any address.
bool address_resolves(const char* address);
// Sends and receives on s return at once; one that would have had to wait
// fails with would_wait() true.
bool set_no_wait(socket_t s);
// The last failed socket call of this thread would have had to wait.
bool would_wait();

// Small writes go out at once.
bool set_no_delay(socket_t s);
// A send that cannot go on for ms milliseconds fails.
bool set_send_timeout(socket_t s, int ms);
// Ends both directions: a receive waiting in another thread returns.
void shutdown_socket(socket_t s);
void close_socket(socket_t s);

}  // namespace host
