/*
 * Runs a helper program with its standard input and output on two pipes and trades length-prefixed
 * messages with it. The constructor spawns the program and checks its greeting; exchange then
 * sends a batch and blocks until the whole answer is in. A failure leaves its reason in failure,
 * and from then on exchange refuses at once, so a stopped helper is not started again.
 */
#include "helper_pipe.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace oracle {

void put_patches(std::vector<uint8_t>& batch, const std::vector<patch>& patches) {
  for (const patch& p : patches) {
    // A record is a 4-byte offset, a 2-byte length with the low byte first, then the bytes: AA BB
    // at offset 0x10 becomes 10 00 00 00 02 00 AA BB.
    uint16_t len = uint16_t(p.bytes.size());
    const uint8_t* o = reinterpret_cast<const uint8_t*>(&p.offset);
    batch.insert(batch.end(), o, o + 4);
    batch.push_back(uint8_t(len));
    batch.push_back(uint8_t(len >> 8));
    batch.insert(batch.end(), p.bytes.begin(), p.bytes.begin() + len);
  }
}

const uint8_t* get_patches(const uint8_t* p, const uint8_t* end, uint32_t count, std::vector<patch>& out) {
  for (uint32_t d = 0; d < count && end - p >= 6; d++) {
    patch c;
    uint16_t len;
    std::memcpy(&c.offset, p, 4);
    std::memcpy(&len, p + 4, 2);
    p += 6;
    // A record whose bytes are cut off is dropped whole, so out can gain fewer than count entries.
    if (end - p < len) break;
    c.bytes.assign(p, p + len);
    p += len;
    out.push_back(std::move(c));
  }
  return p;
}

static bool write_all(int fd, const void* src, size_t n) {
  const uint8_t* s = static_cast<const uint8_t*>(src);
  while (n) {
    ssize_t put = write(fd, s, n);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    s += put;
    n -= size_t(put);
  }
  return true;
}

static bool read_all(int fd, void* dst, size_t n) {
  uint8_t* d = static_cast<uint8_t*>(dst);
  while (n) {
    ssize_t got = read(fd, d, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    d += got;
    n -= size_t(got);
  }
  return true;
}

helper_pipe::helper_pipe(const char* path, void* hello, size_t size, uint32_t magic) {
  // A helper that dies must not take this process with it.
  signal(SIGPIPE, SIG_IGN);
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) {
    failure = "cannot make pipes";
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, in[1]);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  char* argv[] = {const_cast<char*>(path), nullptr};
  pid_t child = -1;
  int err = posix_spawn(&child, path, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // The child's ends must be closed here: while this process held out[1] itself, a read after the
  // helper's death would wait forever instead of seeing end of file.
  close(in[0]);
  close(out[1]);
  to = in[1];
  from = out[0];
  if (err != 0) {
    stop(std::string("cannot start ") + path + ": " + std::strerror(err));
    return;
  }
  pid = child;
  uint32_t got = 0;
  // The magic is copied out of the first four bytes, so size must be at least 4.
  if (!read_all(from, hello, size) || (std::memcpy(&got, hello, 4), got != magic))
    stop(std::string(path) + " did not start; see its message above");
}

bool helper_pipe::exchange(uint32_t count, const std::vector<uint8_t>& batch, std::vector<uint8_t>& answer) {
  if (!failure.empty()) return false;
  uint32_t head[2] = {count, uint32_t(batch.size())};
  uint32_t size = 0;
  // The batch is written in full before the answer is read, so the helper must take it all in
  // before it writes more than a pipe holds, or both sides block.
  if (!write_all(to, head, sizeof head) || !write_all(to, batch.data(), batch.size()) ||
      !read_all(from, &size, 4)) {
    stop("the helper stopped; see its message above");
    return false;
  }
  answer.resize(size);
  if (!read_all(from, answer.data(), size)) {
    stop("the helper stopped in the middle of its answer");
    return false;
  }
  return true;
}

void helper_pipe::stop(const std::string& why) {
  failure = why;
  if (to >= 0) close(to);
  if (from >= 0) close(from);
  to = from = -1;
  if (pid > 0) {
    // The wait after the kill reaps the child, so no zombie stays behind. Resetting the
    // descriptors and pid makes a second call only replace the reason.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  pid = -1;
}

}  // namespace oracle
