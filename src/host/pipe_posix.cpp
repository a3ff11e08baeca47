// POSIX implementation of the pipe streams: Unix-domain stream sockets at
// the pipe's path.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "host/pipe.h"

namespace host {

struct pipe_stream::impl {
  int fd = -1;
  // A server removes its socket file when it closes, unless another
  // server has put a file of its own there since.
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;

  ~impl() {
    if (fd >= 0) ::close(fd);
    struct stat st{};
    if (!path.empty() && lstat(path.c_str(), &st) == 0 && st.st_dev == device &&
        st.st_ino == inode)
      unlink(path.c_str());
  }
};

namespace {

// A write to a peer that has gone must come back as an error, not end the
// program.
void ignore_broken_pipe_signal() {
  static const bool done = [] {
    std::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)done;
}

bool make_address(const char* path, sockaddr_un* address) {
  size_t length = std::strlen(path);
  if (length == 0 || length >= sizeof(address->sun_path)) return false;
  *address = sockaddr_un{};
  address->sun_family = AF_UNIX;
  std::memcpy(address->sun_path, path, length + 1);
  return true;
}

int new_socket() { return ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0); }

int connect_to(const sockaddr_un& address) {
  int fd = new_socket();
  if (fd < 0) return -1;
  int rc;
  do rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

// Whether the path may be taken for a new socket: free, or a socket file
// that nobody serves any more (which is removed). Anything else stays.
bool claim_path(const char* path, const sockaddr_un& address) {
  struct stat st{};
  if (lstat(path, &st) != 0) return errno == ENOENT;
  if (!S_ISSOCK(st.st_mode)) return false;
  int probe = connect_to(address);
  if (probe >= 0) {
    ::close(probe);
    return false;
  }
  if (errno != ECONNREFUSED) return false;
  return unlink(path) == 0;
}

}  // namespace

pipe_stream::pipe_stream(std::unique_ptr<impl> p) : p(std::move(p)) {}
pipe_stream::~pipe_stream() = default;

std::unique_ptr<pipe_stream> pipe_stream::serve(const char* name, serve_step* failed) {
  ignore_broken_pipe_signal();
  *failed = SERVE_CREATE;
  sockaddr_un address;
  if (!make_address(name, &address) || !claim_path(name, address)) return nullptr;
  int listener = new_socket();
  if (listener < 0) return nullptr;
  auto server = std::make_unique<impl>();
  // Clients can connect only after listen, and by then only the owner may.
  if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(listener);
    return nullptr;
  }
  struct stat st{};
  lstat(name, &st);
  server->path = name;
  server->device = st.st_dev;
  server->inode = st.st_ino;
  if (chmod(name, S_IRUSR | S_IWUSR) != 0 || ::listen(listener, 1) != 0) {
    ::close(listener);
    return nullptr;
  }
  *failed = SERVE_CONNECT;
  int client;
  do client = ::accept(listener, nullptr, nullptr);
  while (client < 0 && errno == EINTR);
  ::close(listener);
  if (client < 0) return nullptr;
  server->fd = client;
  return std::unique_ptr<pipe_stream>(new pipe_stream(std::move(server)));
}

std::unique_ptr<pipe_stream> pipe_stream::connect(const char* name) {
  ignore_broken_pipe_signal();
  sockaddr_un address;
  if (!make_address(name, &address)) return nullptr;
  int fd = connect_to(address);
  if (fd < 0) return nullptr;
  auto client = std::make_unique<impl>();
  client->fd = fd;
  return std::unique_ptr<pipe_stream>(new pipe_stream(std::move(client)));
}

stream_result pipe_stream::send(uint8_t byte) {
  for (;;) {
    ssize_t n = ::send(p->fd, &byte, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n == 1) return STREAM_DONE;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return STREAM_WAIT;
    return STREAM_LOST;
  }
}

stream_result pipe_stream::receive(uint8_t* byte) {
  for (;;) {
    ssize_t n = ::recv(p->fd, byte, 1, MSG_DONTWAIT);
    if (n == 1) return STREAM_DONE;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return STREAM_WAIT;
    return STREAM_LOST;  // end of the stream, or an error
  }
}

}  // namespace host
