// The local pipe streams: a served pipe and its client carry bytes both
// ways without waiting, a closed end shows as lost, and on POSIX hosts the
// socket file is its owner's alone and never takes another file's place.
#include "host/pipe.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>

#include "support/test_env.h"

#ifndef _WIN32
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif

namespace {

using host::pipe_stream;

// On Windows a pipe name lives outside the file system, so a random number keeps runs apart and a
// second call gives another name. A test that needs the name again must keep the first result.
std::string pipe_name(const temp_dir& dir) {
#ifdef _WIN32
  (void)dir;
  return "\\\\.\\pipe\\tamvu-test-" + std::to_string(std::random_device()());
#else
  return dir.file("pipe");
#endif
}

// Serves name on a thread and connects to it.
struct connected_pair {
  std::unique_ptr<pipe_stream> server, client;
  explicit connected_pair(const std::string& name) {
    // Serving has its own thread so that this one is free to connect. A failed serve leaves server
    // null, so tests check it before use.
    std::thread serving([&] {
      pipe_stream::serve_step failed;
      server = pipe_stream::serve(name.c_str(), &failed);
    });
    // The first tries can come before the pipe exists. 2000 tries with 5 ms pauses allow about ten
    // seconds, after which client stays null.
    for (int tries = 0; !client && tries < 2000; tries++) {
      client = pipe_stream::connect(name.c_str());
      if (!client) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The other thread writes server, so it may be read only after this join.
    serving.join();
  }
};

// The next byte within reason, or -1.
int next_byte(pipe_stream& stream) {
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < give_up) {
    uint8_t byte;
    switch (stream.receive(&byte)) {
      // A byte comes back as 0 to 255, so 0xFF gives 255 and differs from the -1 of a lost stream
      // or a timeout.
      case host::STREAM_DONE: return byte;
      case host::STREAM_LOST: return -1;
      case host::STREAM_WAIT: std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  return -1;
}

TEST(pipe_test, bytes_cross_both_ways_without_waiting) {
  temp_dir dir;
  connected_pair pair(pipe_name(dir));
  ASSERT_TRUE(pair.server);
  ASSERT_TRUE(pair.client);
  uint8_t byte = 0;
  EXPECT_EQ(pair.server->receive(&byte), host::STREAM_WAIT) << "nothing sent yet";
  for (uint8_t b : {0x00, 0x41, 0xFF}) EXPECT_EQ(pair.client->send(b), host::STREAM_DONE);
  for (int b : {0x00, 0x41, 0xFF}) EXPECT_EQ(next_byte(*pair.server), b);
  EXPECT_EQ(pair.server->send('z'), host::STREAM_DONE);
  EXPECT_EQ(next_byte(*pair.client), 'z');

  // A peer that reads nothing fills the pipe; the writer is told to wait.
  host::stream_result result = host::STREAM_DONE;
  // The cap of 4194304 one-byte sends ends the loop even if the pipe never reports itself full;
  // the check below then fails instead of the test hanging.
  for (int n = 0; n < (1 << 22) && result == host::STREAM_DONE; n++) result = pair.server->send('x');
  EXPECT_EQ(result, host::STREAM_WAIT);
}

TEST(pipe_test, a_closed_end_is_lost_to_the_other) {
  temp_dir dir;
  connected_pair pair(pipe_name(dir));
  ASSERT_TRUE(pair.server);
  pair.client->send('a');
  pair.client.reset();
  EXPECT_EQ(next_byte(*pair.server), 'a') << "what was sent before the close arrives";
  EXPECT_EQ(next_byte(*pair.server), -1);
  host::stream_result result = host::STREAM_DONE;
  // A send just after the close may not show the loss yet, so DONE and WAIT are both tried again,
  // up to 1000 times.
  for (int n = 0; n < 1000 && result != host::STREAM_LOST; n++) result = pair.server->send('b');
  EXPECT_EQ(result, host::STREAM_LOST);
}

TEST(pipe_test, connecting_to_nothing_fails) {
  temp_dir dir;
  EXPECT_FALSE(pipe_stream::connect(pipe_name(dir).c_str()));
}

#ifndef _WIN32
// A socket file as a server that has died leaves it.
void leave_stale_socket(const std::string& path) {
  // bind creates the socket file and close does not remove it, so the path stays behind with no
  // listener.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ::close(fd);
}

TEST(pipe_test, socket_file_is_the_owners_alone_and_goes_with_the_server) {
  temp_dir dir;
  std::string path = pipe_name(dir);
  {
    // The inner scope destroys both ends before the second lstat looks for the file.
    connected_pair pair(path);
    ASSERT_TRUE(pair.server);
    struct stat st{};
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  struct stat st{};
  EXPECT_NE(lstat(path.c_str(), &st), 0) << "the server removed its socket file";
}

TEST(pipe_test, a_stale_socket_file_is_taken_over_and_other_files_never) {
  temp_dir dir;
  std::string path = pipe_name(dir);
  leave_stale_socket(path);
  EXPECT_TRUE(connected_pair(path).server) << "a socket file that nobody serves is reused";

  std::string file = dir.file("data");
  write_file(file, "keep me");
  pipe_stream::serve_step failed;
  EXPECT_FALSE(pipe_stream::serve(file.c_str(), &failed));
  EXPECT_EQ(failed, pipe_stream::SERVE_CREATE);
  EXPECT_EQ(read_file(file), "keep me");

  // A 200-character file name does not fit in sun_path, which holds 108 bytes on Linux. Cutting it
  // short would name a different file, so serve has to refuse it.
  std::string too_long = dir.file(std::string(200, 'n'));
  EXPECT_FALSE(pipe_stream::serve(too_long.c_str(), &failed));
  EXPECT_EQ(failed, pipe_stream::SERVE_CREATE);
}
#else
TEST(pipe_test, a_name_served_already_is_refused) {
  temp_dir dir;
  std::string name = pipe_name(dir);
  connected_pair pair(name);
  ASSERT_TRUE(pair.server);
  pipe_stream::serve_step failed;
  EXPECT_FALSE(pipe_stream::serve(name.c_str(), &failed));
  EXPECT_EQ(failed, pipe_stream::SERVE_CREATE);
}
#endif

}  // namespace
