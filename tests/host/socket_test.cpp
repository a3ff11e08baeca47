// The stream sockets and threads of the platform layer, on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <string>
#include <vector>

#include "host/socket.h"
#include "host/thread.h"

namespace {

class SocketTest : public testing::Test {
 protected:
  // A failed assertion here skips the test body, but TearDown still runs and finds NO_SOCKET in
  // the members not yet opened.
  void SetUp() override {
    ASSERT_TRUE(host::sockets_start());
    host::listen_error error;
    // Port 0 lets the system pick a free port, which local_port then reads back, so no fixed
    // number can collide with another program.
    listener = host::tcp_listen("127.0.0.1", 0, 5, &error);
    ASSERT_NE(listener, host::NO_SOCKET);
    EXPECT_EQ(error, host::LISTEN_OK);
    port = host::local_port(listener);
    ASSERT_NE(port, 0);
  }
  void TearDown() override {
    // A test that closes one of these sockets itself must set the member to NO_SOCKET, or it would
    // be closed twice here.
    for (host::socket_t s : {client, server, listener}) host::close_socket(s);
    host::sockets_stop();
  }
  // A connected pair: client here, server accepted from the listener.
  void connect_pair() {
    // Connecting before accepting works on one thread because the system completes the connection
    // in the listener's queue.
    client = host::tcp_connect("127.0.0.1", port);
    ASSERT_NE(client, host::NO_SOCKET);
    server = host::tcp_accept(listener, 5000);
    ASSERT_NE(server, host::NO_SOCKET);
  }
  // A stream may deliver fewer bytes than asked for: if 2 of 5 arrive, the next call asks for 3 at
  // offset 2. End of stream or an error returns the shorter string.
  std::string receive(host::socket_t s, size_t n) {
    std::string got(n, '\0');
    size_t have = 0;
    while (have < n) {
      long r = host::receive_some(s, &got[have], n - have);
      if (r <= 0) break;
      have += size_t(r);
    }
    got.resize(have);
    return got;
  }

  host::socket_t listener = host::NO_SOCKET, client = host::NO_SOCKET, server = host::NO_SOCKET;
  uint16_t port = 0;
};

TEST_F(SocketTest, BytesTravelBothWaysAndPeekLeavesThem) {
  connect_pair();
  EXPECT_EQ(host::wait_readable(server, 0), 0) << "nothing sent yet";
  ASSERT_TRUE(host::send_all(client, "hello", 5));
  ASSERT_EQ(host::wait_readable(server, 5000), 1);
  char first = 0;
  EXPECT_EQ(host::peek_some(server, &first, 1), 1);
  EXPECT_EQ(first, 'h');
  EXPECT_EQ(receive(server, 5), "hello");
  ASSERT_TRUE(host::send_all(server, "back", 4));
  EXPECT_EQ(receive(client, 4), "back");
  EXPECT_TRUE(host::set_no_delay(server));
}

TEST_F(SocketTest, ClosedPeerReadsAsEndOfStream) {
  connect_pair();
  host::close_socket(client);
  client = host::NO_SOCKET;
  ASSERT_EQ(host::wait_readable(server, 5000), 1);
  char c;
  EXPECT_EQ(host::receive_some(server, &c, 1), 0);
}

TEST_F(SocketTest, AcceptWaitsOnlyAsLongAsAsked) {
  EXPECT_EQ(host::tcp_accept(listener, 50), host::NO_SOCKET);
}

// Windows lets a second socket bind a port another listener holds unless
// the first asked for exclusive use.
TEST_F(SocketTest, AHeldPortIsRefused) {
  host::listen_error error;
  host::socket_t second = host::tcp_listen("127.0.0.1", port, 5, &error);
  EXPECT_EQ(second, host::NO_SOCKET);
  EXPECT_EQ(error, host::LISTEN_NO_BIND);
  host::close_socket(second);
}

TEST_F(SocketTest, NothingListensOnAFreedPort) {
  host::close_socket(listener);
  listener = host::NO_SOCKET;
  EXPECT_EQ(host::tcp_connect("127.0.0.1", port), host::NO_SOCKET);
}

// Several megabytes go through partial sends and partial receives whole.
TEST_F(SocketTest, LargeTransferArrivesIntact) {
  connect_pair();
  std::vector<uint8_t> data(4 << 20);
  // The i * 7 part repeats every 256 bytes, so i >> 12 shifts the pattern by one per 4096 bytes:
  // index 0 holds 0 and index 4096 holds 1. Swapped neighbouring blocks therefore show.
  for (size_t i = 0; i < data.size(); i++) data[i] = uint8_t(i * 7 + (i >> 12));
  bool sent = false;
  // The sender has its own thread because send_all could otherwise block on full buffers before
  // anything is read here.
  host::thread sender([&] { sent = host::send_all(client, data.data(), data.size()); });
  std::string got = receive(server, data.size());
  sender.join();
  EXPECT_TRUE(sent);
  ASSERT_EQ(got.size(), data.size());
  EXPECT_TRUE(std::equal(data.begin(), data.end(), got.begin(),
                         [](uint8_t a, char b) { return a == uint8_t(b); }));
}

// A peer that stops reading makes sends fail instead of blocking for ever.
TEST_F(SocketTest, SendTimeoutEndsAStalledSend) {
  connect_pair();
  ASSERT_TRUE(host::set_send_timeout(client, 200));
  std::vector<uint8_t> block(1 << 20);
  bool failed = false;
  // Nothing reads from server, so the buffers fill up; 512 blocks of 1 MiB bound the attempt.
  for (int i = 0; i < 512 && !failed; i++) failed = !host::send_all(client, block.data(), block.size());
  EXPECT_TRUE(failed);
}

// Another thread ends a receive that waits with no limit.
TEST_F(SocketTest, ShutdownWakesAWaitingReceiver) {
  connect_pair();
  // Starting at 1 means the final check passes only if the receiver stored its own result.
  std::atomic<long> result{1};
  host::thread receiver([&] {
    char c;
    result = host::receive_some(server, &c, 1);
  });
  // The shutdown may come before or during the receive, and either order must end it. The handle
  // stays open until TearDown, after the join.
  host::shutdown_socket(server);
  receiver.join();
  EXPECT_LE(result.load(), 0);
}

}  // namespace
