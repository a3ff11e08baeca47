// Single-byte transfers on a connected POSIX stream socket that never wait
// and never raise SIGPIPE, shared by the pipe and TCP streams.
#pragma once

#include <cerrno>
#include <csignal>
#include <cstdint>

#include <sys/socket.h>

#include "host/stream.h"

namespace host {

// A write to a peer that has gone must come back as an error, not end the
// program (MSG_NOSIGNAL covers send; this covers everything else).
inline void ignore_broken_pipe_signal() {
  static const bool done = [] {
    std::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)done;
}

inline stream_result socket_send(int fd, uint8_t byte) {
  for (;;) {
    ssize_t n = ::send(fd, &byte, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n == 1) return STREAM_DONE;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return STREAM_WAIT;
    return STREAM_LOST;
  }
}

inline stream_result socket_receive(int fd, uint8_t* byte) {
  for (;;) {
    ssize_t n = ::recv(fd, byte, 1, MSG_DONTWAIT);
    if (n == 1) return STREAM_DONE;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return STREAM_WAIT;
    return STREAM_LOST;  // end of the stream, or an error
  }
}

}  // namespace host
