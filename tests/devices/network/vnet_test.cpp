// The virtual network by itself: frames from the guest in, the frames it
// delivers recorded. TFTP names stay inside the folder, DHCP option lists
// are checked, the packet log is written per frame.
#include "devices/network/vnet.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "devices/board/chipset.h"

namespace {

using bytes = std::vector<uint8_t>;
// Runs the virtual network without a card: each test builds a raw guest frame, passes it to
// sendpkt, lets simulated time pass, and inspects what the record callback collected in frames.
// The tftp() helper adds and strips the Ethernet, IP and UDP headers, so TFTP tests deal only in
// messages. Files are served from a root folder inside the temporary directory, which leaves room
// beside it for files that must stay out of reach.
const uint8_t MAC[6] = {0xFE, 0xFD, 0x00, 0x00, 0x00, 0x01};
const uint8_t HOST_MAC[6] = {0xFE, 0xFD, 0x00, 0x00, 0x00, 0x02};
const uint8_t GUEST_IP[4] = {192, 168, 10, 2}, HOST_IP[4] = {192, 168, 10, 1};

// Internet checksum, carries folded back and the sum inverted. Over data that includes a correct
// checksum it yields 0, which the ping test uses on the reply.
uint16_t checksum(const uint8_t* p, size_t len) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < len; i += 2) sum += uint32_t(p[i] << 8 | p[i + 1]);
  if (len & 1) sum += uint32_t(p[len - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return uint16_t(~sum);
}

// Wraps a payload in headers from the guest to the host, at their fixed addresses. The IP checksum
// is computed while its own field is still zero; the UDP one stays 0, meaning none. Short frames
// are not padded here.
bytes udp_to_host(unsigned sport, unsigned dport, const bytes& payload) {
  bytes f(42 + payload.size());
  std::memcpy(f.data(), HOST_MAC, 6);
  std::memcpy(f.data() + 6, MAC, 6);
  f[12] = 0x08;
  uint8_t* ip = f.data() + 14;
  ip[0] = 0x45;
  unsigned total = unsigned(28 + payload.size());
  ip[2] = uint8_t(total >> 8);
  ip[3] = uint8_t(total);
  ip[8] = 64;
  ip[9] = 17;
  std::memcpy(ip + 12, GUEST_IP, 4);
  std::memcpy(ip + 16, HOST_IP, 4);
  uint16_t sum = checksum(ip, 20);
  ip[10] = uint8_t(sum >> 8);
  ip[11] = uint8_t(sum);
  ip[20] = uint8_t(sport >> 8);
  ip[21] = uint8_t(sport);
  ip[22] = uint8_t(dport >> 8);
  ip[23] = uint8_t(dport);
  ip[24] = uint8_t((8 + payload.size()) >> 8);
  ip[25] = uint8_t(8 + payload.size());
  std::memcpy(ip + 28, payload.data(), payload.size());
  return f;
}

bytes text_bytes(const std::string& s) { return bytes(s.begin(), s.end()); }

// Fixture with one virtual network whose output is captured. The object is given a pointer to the
// fixture as callback argument, so TearDown destroys it before anything else.
class VnetTest : public chipset_test {
 protected:
  void SetUp() override {
    chipset_test::SetUp();
    old_cwd = std::filesystem::current_path();
    // The packet log is created in the working directory, so each test gets its own log in its
    // temporary folder.
    std::filesystem::current_path(dir.path());
    std::filesystem::create_directory(dir.file("root"));
    vnet = std::make_unique<qz_vnet_pktmover_c>(dir.file("root").c_str(), MAC, record, this);
  }
  void TearDown() override {
    vnet.reset();
    std::filesystem::current_path(old_cwd);
    chipset_test::TearDown();
  }
  // Static because the callback is a plain function with an argument; arg is the fixture itself.
  // The bytes are copied, so the recorded frame does not depend on the sender's buffer.
  static void record(void* arg, const uint8_t* frame, unsigned len) {
    static_cast<VnetTest*>(arg)->frames.emplace_back(frame, frame + len);
  }
  // Sends the frame and answers what reaches the guest (empty: nothing).
  bytes exchange(const bytes& frame) {
    // Earlier frames are dropped first, so an old reply cannot be taken for the answer to this
    // frame.
    frames.clear();
    vnet->sendpkt(frame.data(), unsigned(frame.size()));
    // Five milliseconds of simulated time let a delayed reply arrive. If several frames come, the
    // last one is returned.
    advance_usec(5000);
    return frames.empty() ? bytes() : frames.back();
  }
  bytes tftp(const bytes& message, unsigned sport = 3000) {
    bytes reply = exchange(udp_to_host(sport, 69, message));
    if (reply.size() < 42) return {};
    size_t udp_len = size_t(reply[38] << 8 | reply[39]);
    // The message ends where the UDP length says: the UDP header starts at 34, so a 4-byte
    // acknowledgement with length 12 ends at 46 even in a frame padded to 60.
    return bytes(reply.begin() + 42, reply.begin() + long(34 + udp_len));
  }
  static std::string tftp_error_text(const bytes& reply) {
    // Opcode 5 is a TFTP error, whose text follows the 2-byte error code.
    if (reply.size() < 5 || reply[1] != 5) return "(no error)";
    return std::string(reinterpret_cast<const char*>(&reply[4]));
  }

  temp_dir dir;
  std::filesystem::path old_cwd;
  std::unique_ptr<qz_vnet_pktmover_c> vnet;
  std::vector<bytes> frames;
};

TEST_F(VnetTest, TftpNamesStayInsideTheFolder) {
  // The file outside really exists, so a name that escaped the folder would bring back data and
  // not a file-not-found error.
  write_file(dir.file("secret"), "outside");
  write_file(dir.file("root/inside"), "inside");
  // A host without symbolic links (wine) skips that case.
  std::error_code ec;
  std::filesystem::create_symlink(dir.file("secret"), dir.file("root/link"), ec);
  const char* names[] = {"../secret", "/etc/passwd", "sub/../../secret", "link", ""};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    // Without the link, the name would merely be missing and the row would prove nothing about
    // links.
    if (ec && std::strcmp(name, "link") == 0) continue;
    bytes rrq = {0, 1};
    bytes n = text_bytes(name);
    rrq.insert(rrq.end(), n.begin(), n.end());
    rrq.push_back(0);
    bytes o = text_bytes(std::string("octet\0", 6));
    rrq.insert(rrq.end(), o.begin(), o.end());
    bytes reply = tftp(rrq);
    ASSERT_GE(reply.size(), 4u);
    EXPECT_EQ(reply[1], 5);  // an error
    // Code 1 is file not found. Each refused name gets the same code, so the reply does not tell
    // whether the target exists.
    EXPECT_EQ(reply[3], 1);
  }
  // A write request never creates a file outside the folder.
  bytes wrq = text_bytes(std::string("\0\2../made\0octet\0", 17));
  bytes reply = tftp(wrq);
  EXPECT_EQ(tftp_error_text(reply), "Access violation");
  EXPECT_FALSE(std::filesystem::exists(dir.file("made")));
  // ... nor overwrites one inside it.
  reply = tftp(text_bytes(std::string("\0\2inside\0octet\0", 15)));
  // The refusal alone is not enough, so the content is read again below to show that the request
  // did not truncate the file.
  EXPECT_EQ(tftp_error_text(reply), "File exists");
  EXPECT_EQ(read_file(dir.file("root/inside")), "inside");
  // An allowed name is served.
  reply = tftp(text_bytes(std::string("\0\1inside\0octet\0", 15)));
  ASSERT_EQ(reply.size(), 4u + 6u);
  EXPECT_EQ(reply[1], 3);
  EXPECT_EQ(std::string(reply.begin() + 4, reply.end()), "inside");
}

TEST_F(VnetTest, TftpOptionsModesAndWrites) {
  std::string content(700, 'x');
  write_file(dir.file("root/pxelinux.0"), content);
  bytes reply = tftp(text_bytes(std::string("\0\1pxelinux.0\0netascii\0", 22)));
  EXPECT_EQ(tftp_error_text(reply), "Unsupported transfer mode");
  // The literal is split after each NUL that a digit follows, as an octal escape would otherwise
  // take in the digits: \01432 would begin with the single character \014. The explicit length of
  // 40 keeps the embedded NULs.
  reply = tftp(text_bytes(std::string("\0\1pxelinux.0\0octet\0tsize\0" "0\0blksize\0" "1432\0", 40)));
  // The option reply gives the real file size, 700, and answers the requested block size of 1432
  // with 512.
  EXPECT_EQ(std::string(reply.begin(), reply.end()),
            std::string("\0\6tsize\0" "700\0blksize\0" "512\0", 24));
  // Acknowledging block 0 accepts the options and brings block 1: 4 header bytes and 512 of data.
  reply = tftp({0, 4, 0, 0});
  ASSERT_EQ(reply.size(), 516u);
  EXPECT_EQ(reply[3], 1);

  // A write of two blocks.
  reply = tftp(text_bytes(std::string("\0\2up.bin\0octet\0", 15)), 4000);
  // A write request is answered with an acknowledgement of block 0, after which the client may
  // send block 1.
  EXPECT_EQ(reply, (bytes{0, 4, 0, 0}));
  bytes block1 = {0, 3, 0, 1};
  block1.resize(516, 'A');
  EXPECT_EQ(tftp(block1, 4000), (bytes{0, 4, 0, 1}));
  // Two data bytes are fewer than 512, so this block ends the write and the file can be compared.
  bytes block2 = {0, 3, 0, 2, 'B', 'C'};
  EXPECT_EQ(tftp(block2, 4000), (bytes{0, 4, 0, 2}));
  EXPECT_EQ(read_file(dir.file("root/up.bin")), std::string(512, 'A') + "BC");
  // The transfer is over: more data is refused.
  EXPECT_EQ(tftp_error_text(tftp(block2, 4000)), "Illegal request");
}

// Builds a client message: 236 fixed bytes, the cookie, the message type and the given options.
// With end false the closing 255 is left out, so a test can send an unterminated list.
bytes dhcp(uint8_t type, const bytes& options, bool end = true) {
  bytes m(240);
  m[0] = 1;
  m[1] = 1;
  m[2] = 6;
  std::memcpy(m.data() + 28, MAC, 6);
  const uint8_t cookie[4] = {99, 130, 83, 99};
  std::memcpy(m.data() + 236, cookie, 4);
  m.insert(m.end(), {53, 1, type});
  m.insert(m.end(), options.begin(), options.end());
  if (end) m.push_back(255);
  return m;
}

bytes option(const bytes& reply, uint8_t code) {
  // Each step skips the code, the length byte and the value, so a 4-byte option moves the position
  // by 6.
  for (size_t at = 42 + 240; at + 1 < reply.size() && reply[at] != 255; at += 2 + reply[at + 1])
    if (reply[at] == code) return bytes(reply.begin() + long(at + 2), reply.begin() + long(at + 2 + reply[at + 1]));
  return {};
}

TEST_F(VnetTest, DhcpRepliesAndMalformedRequests) {
  struct row {
    const char* name;
    uint8_t type;
    bytes options;
    bool end;
    int reply_type;  // -1: no reply
    bytes lease;
  };
  // Lease times are in seconds, high byte first. The 0x0E10 asked for is 3600 and is granted as it
  // is; 0x15180 is 86400, a day, and is cut to 0x7080, or 28800. Reply types 2, 5 and 6 are offer,
  // acknowledgement and refusal.
  const row rows[] = {
      {"discover", 1, {55, 4, 1, 3, 6, 15}, true, 2, {0, 0, 0x70, 0x80}},
      {"request for the lease", 3, {50, 4, 192, 168, 10, 2}, true, 5, {0, 0, 0x70, 0x80}},
      {"request for another address", 3, {50, 4, 10, 0, 0, 5}, true, 6, {}},
      {"short lease granted", 3, {50, 4, 192, 168, 10, 2, 51, 4, 0, 0, 0x0E, 0x10}, true, 5,
       {0, 0, 0x0E, 0x10}},
      {"long lease cut", 3, {50, 4, 192, 168, 10, 2, 51, 4, 0, 1, 0x51, 0x80}, true, 5,
       {0, 0, 0x70, 0x80}},
      {"no end option", 1, {}, false, -1, {}},
      {"truncated option", 1, {12, 40, 'h', 'o'}, false, -1, {}},
      {"other server", 3, {54, 4, 10, 0, 0, 1}, true, -1, {}},
      // A client that names the server still gets its identifier back,
      // which clients match against the offer's.
      {"request naming this server", 3, {54, 4, 192, 168, 10, 1, 50, 4, 192, 168, 10, 2}, true,
       5, {0, 0, 0x70, 0x80}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    bytes reply = exchange(udp_to_host(68, 67, dhcp(r.type, r.options, r.end)));
    if (r.reply_type < 0) {
      EXPECT_TRUE(reply.empty());
      continue;
    }
    ASSERT_GE(reply.size(), 42u + 548u);
    EXPECT_EQ(option(reply, 53), bytes{uint8_t(r.reply_type)});
    // A refusal carries no lease time, so the lookup returns an empty value, equal to the empty
    // one in its row.
    EXPECT_EQ(option(reply, 51), r.lease);
    EXPECT_EQ(option(reply, 54), (bytes{192, 168, 10, 1}));
  }
  // A host name as long as an option can be stays inside the reply.
  bytes name_opt = {12, 255};
  // The option length is one byte, so 255 is the longest value; with code and length that makes
  // 257 bytes. Code 12 is also in the list of requested options, so the name has to come back.
  name_opt.resize(257, 'n');
  bytes list = {55, 8, 1, 3, 28, 51, 54, 58, 59, 12};
  list.insert(list.end(), name_opt.begin(), name_opt.end());
  bytes reply = exchange(udp_to_host(68, 67, dhcp(1, list)));
  ASSERT_FALSE(reply.empty());
  EXPECT_LE(reply.size(), 42u + 576u);
  EXPECT_EQ(option(reply, 12), bytes(255, 'n'));
}

TEST_F(VnetTest, ArpPingAndThePacketLog) {
  bytes arp(42);
  std::memcpy(arp.data(), "\xFF\xFF\xFF\xFF\xFF\xFF", 6);
  std::memcpy(arp.data() + 6, MAC, 6);
  // Type 0x0806, then Ethernet and IPv4 with address sizes 6 and 4, and operation 1, a request.
  // The target's hardware address stays zero, being what is asked for.
  const uint8_t body[] = {0x08, 0x06, 0, 1, 0x08, 0, 6, 4, 0, 1};
  std::memcpy(arp.data() + 12, body, sizeof(body));
  std::memcpy(arp.data() + 22, MAC, 6);
  std::memcpy(arp.data() + 28, GUEST_IP, 4);
  std::memcpy(arp.data() + 38, HOST_IP, 4);
  bytes reply = exchange(arp);
  ASSERT_EQ(reply.size(), 60u);
  EXPECT_EQ(reply[21], 2);
  EXPECT_EQ(0, std::memcmp(reply.data() + 22, HOST_MAC, 6));

  for (unsigned data_len : {56u, 100u}) {
    SCOPED_TRACE(data_len);
    // The UDP frame supplies the Ethernet and IP headers; the 8 bytes of UDP header are then
    // overwritten by an ICMP header of the same size.
    bytes ping = udp_to_host(0, 0, bytes(data_len, 0x11));
    ping.resize(34 + 8 + data_len);
    ping[14 + 9] = 1;
    // The protocol has changed, so the old checksum is wrong, and the field has to be zero while
    // the new one is summed.
    ping[14 + 10] = ping[14 + 11] = 0;
    unsigned total = 28 + data_len;
    ping[16] = uint8_t(total >> 8);
    ping[17] = uint8_t(total);
    uint16_t s = checksum(ping.data() + 14, 20);
    ping[24] = uint8_t(s >> 8);
    ping[25] = uint8_t(s);
    uint8_t* icmp = ping.data() + 34;
    std::memset(icmp, 0, 8);
    icmp[0] = 8;
    std::memset(icmp + 8, 0x11, data_len);
    s = checksum(icmp, 8 + data_len);
    icmp[2] = uint8_t(s >> 8);
    icmp[3] = uint8_t(s);
    reply = exchange(ping);
    if (data_len == 56) {
      // 14 + 20 + 8 + 56 = 98 bytes. The echo reply has type 0, and its checksum covers the last
      // 64. The ping with 100 data bytes gets no reply at all.
      ASSERT_EQ(reply.size(), 98u);
      EXPECT_EQ(reply[34], 0);
      EXPECT_EQ(checksum(reply.data() + 34, 64), 0);
    } else {
      EXPECT_TRUE(reply.empty());
    }
  }
  // A 20-byte frame: 16 bytes on one line, 4 on the next.
  bytes twenty(20, 0xAB);
  vnet->sendpkt(twenty.data(), 20);
  // Read while the network object still exists, so the frame must already be in the file and not
  // wait for the log to be closed.
  std::string log = read_file(dir.file("ne2k-pktlog.txt"));
  std::string line16;
  for (int i = 0; i < 16; i++) line16 += "ab ";
  EXPECT_NE(log.find("a packet from guest to host, length 20\n" + line16 + "\nab ab ab ab \n--\n"),
            std::string::npos);
}

}  // namespace
