// What the stream sockets do alike on every host.
#include "host/socket.h"

namespace host {

bool send_all(socket_t s, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    long sent = send_some(s, p, n);
    if (sent <= 0) return false;
    p += sent;
    n -= size_t(sent);
  }
  return true;
}

}  // namespace host
