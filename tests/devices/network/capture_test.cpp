// The host packet capture back-end. Everywhere: a host without the capture
// library or without the named adapter leaves the guest without a network
// but running, and capture records reach the guest only when for it. On
// Windows, the library path through a stand-in library. On Linux, inside a network namespace of its own (the
// capture_namespace test runs this binary under in_namespace.sh), the
// back-end on a veth pair and on a TAP device talks to the namespace's own
// kernel: ARP and ping are answered, and frames put on the wire from the
// other end reach the guest only when they are for it. Nothing leaves the
// namespace.
#include "devices/network/capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "devices/board/chipset.h"

#ifdef _WIN32
#include <windows.h>
#endif

#ifndef _WIN32
#include <linux/if_ether.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#endif

namespace {

using bytes = std::vector<uint8_t>;
const uint8_t MAC[6] = {0xFE, 0xFD, 0xDE, 0xAD, 0xBE, 0xEF};

class CaptureTest : public chipset_test {
 protected:
  static void record(void* arg, const uint8_t* frame, unsigned len) {
    static_cast<CaptureTest*>(arg)->frames.emplace_back(frame, frame + len);
  }
  std::vector<bytes> frames;
};

// A frame of len bytes from src to dst, the rest fill.
bytes frame_of(const uint8_t* dst, const uint8_t* src, unsigned len, uint8_t fill) {
  bytes f(len < 12 ? 12 : len, fill);
  for (int i = 0; i < 6; i++) {
    f[size_t(i)] = dst[i];
    f[size_t(6 + i)] = src[i];
  }
  return f;
}

// One capture record as the host's library lays it out: a header of
// hdrlen bytes (captured and wire length at 8 and 12, header length at
// 16), the frame, padding to a multiple of 4.
bytes capture_record(const bytes& frame, unsigned hdrlen = 20) {
  bytes rec;
  for (unsigned i = 0; i < hdrlen; i++) {
    uint8_t b = 0;
    if (i >= 8 && i < 16) b = uint8_t(frame.size() >> (8 * (i % 4)));
    if (i == 16) b = uint8_t(hdrlen);
    rec.push_back(b);
  }
  for (uint8_t b : frame) rec.push_back(b);
  while (rec.size() % 4) rec.push_back(0xEE);
  return rec;
}

TEST_F(CaptureTest, MissingAdapterLeavesTheGuestWithoutANetwork) {
  log_capture log;
  qz_win32_pktmover_c capture("tamvu-no-such-adapter", MAC, record, this);
  EXPECT_FALSE(capture.is_open());
  std::string text = log.text();
  EXPECT_TRUE(text.find("Could not load WPCap Drivers for ethernet support!") != std::string::npos ||
              text.find("Could not open adapter for ethernet reception") != std::string::npos)
      << text;
  bytes frame(60, 0xFF);
  capture.sendpkt(frame.data(), unsigned(frame.size()));
  advance_usec(3 * qz_win32_pktmover_c::POLL_USEC);
  EXPECT_TRUE(frames.empty());
}

// Capture records as the host's library lays them out: header length 18 or
// 20, the frame, the next record 4-aligned. The guest gets what is for its
// address or broadcast, short frames padded to 60; a record running past
// the bytes received ends the walk.
TEST_F(CaptureTest, RecordsReachTheGuestOnlyWhenForIt) {
  log_capture log;
  qz_win32_pktmover_c capture("tamvu-no-such-adapter", MAC, record, this);
  const uint8_t bcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  const uint8_t mcast[6] = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};
  const uint8_t other[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x07};
  const uint8_t peer[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x09};
  struct row {
    const uint8_t* dst;
    const uint8_t* src;
    unsigned len, hdrlen;
    unsigned delivered_len;  // 0: not delivered
  } rows[] = {
      {MAC, peer, 42, 20, 60},     // an ARP reply, padded
      {mcast, peer, 90, 18, 0},    // multicast
      {other, peer, 90, 20, 0},    // another host
      {bcast, MAC, 60, 20, 0},     // the guest's own frame seen again
      {bcast, peer, 101, 18, 101}, // broadcast, then an odd length
      {MAC, peer, 1514, 20, 1514},
  };
  bytes records;
  for (unsigned i = 0; i < std::size(rows); i++) {
    bytes rec = capture_record(frame_of(rows[i].dst, rows[i].src, rows[i].len, uint8_t(0xA0 + i)),
                               rows[i].hdrlen);
    for (uint8_t b : rec) records.push_back(b);
  }
  // A last record whose frame runs past the end.
  bytes cut(20, 0);
  cut[8] = 200;
  cut[16] = 20;
  cut.insert(cut.end(), 100, 0xFF);
  records.insert(records.end(), cut.begin(), cut.end());

  capture.deliver_records(records.data(), unsigned(records.size()));
  std::vector<bytes> expected;
  for (unsigned i = 0; i < std::size(rows); i++) {
    if (!rows[i].delivered_len) continue;
    expected.push_back(frame_of(rows[i].dst, rows[i].src, rows[i].len, uint8_t(0xA0 + i)));
    expected.back().resize(rows[i].delivered_len, 0);
  }
  EXPECT_EQ(frames, expected);
}

#ifdef _WIN32
// The Windows path through the library's stand-in (fake_packet_dll.cpp,
// found next to this program as PACKET.DLL): the adapter name goes over in
// UTF-16, the filter, buffer and time-out are set, a frame goes out whole,
// and the records the library returns reach the guest on the poll.
TEST_F(CaptureTest, WindowsLibraryCarriesFramesBothWays) {
  HMODULE dll = LoadLibraryA("PACKET.DLL");
  ASSERT_NE(dll, nullptr) << "the stand-in PACKET.DLL is not next to the test program";
  auto settings = reinterpret_cast<void (*)(ULONG*, int*, int*)>(
      reinterpret_cast<void*>(GetProcAddress(dll, "fake_settings")));
  auto sent = reinterpret_cast<unsigned (*)(uint8_t*, unsigned)>(
      reinterpret_cast<void*>(GetProcAddress(dll, "fake_sent")));
  auto queue = reinterpret_cast<void (*)(const uint8_t*, unsigned)>(
      reinterpret_cast<void*>(GetProcAddress(dll, "fake_queue_records")));
  ASSERT_TRUE(settings && sent && queue);

  qz_win32_pktmover_c capture("tamvu-fake0", MAC, record, this);
  ASSERT_TRUE(capture.is_open());
  ULONG filter = 0;
  int buff = 0, timeout = 0;
  settings(&filter, &buff, &timeout);
  EXPECT_EQ(filter, 0x20u);
  EXPECT_EQ(buff, 512000);
  EXPECT_EQ(timeout, -1);

  const uint8_t peer[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x09};
  bytes frame = frame_of(peer, MAC, 64, 0x33);
  capture.sendpkt(frame.data(), unsigned(frame.size()));
  uint8_t out[2048];
  unsigned n = sent(out, sizeof(out));
  EXPECT_EQ(bytes(out, out + n), frame);

  // A 42-byte frame for the guest, then one from the guest itself.
  const uint8_t bcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  bytes records = capture_record(frame_of(MAC, peer, 42, 0x44));
  bytes own = capture_record(frame_of(bcast, MAC, 60, 0x55));
  for (uint8_t b : own) records.push_back(b);
  queue(records.data(), unsigned(records.size()));
  advance_usec(qz_win32_pktmover_c::POLL_USEC);
  ASSERT_EQ(frames.size(), 1u);
  bytes expected = frame_of(MAC, peer, 60, 0x44);
  std::fill(expected.begin() + 42, expected.end(), 0);  // the padding
  EXPECT_EQ(frames[0], expected);
}
#endif

#ifndef _WIN32

uint16_t checksum(const uint8_t* p, size_t len) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < len; i += 2) sum += uint32_t(p[i] << 8 | p[i + 1]);
  if (len & 1) sum += uint32_t(p[len - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return uint16_t(~sum);
}

void put16(uint8_t* p, unsigned v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}

bytes ethernet(const uint8_t* dst, const uint8_t* src, unsigned type, const bytes& payload) {
  bytes f(14);
  std::memcpy(f.data(), dst, 6);
  std::memcpy(f.data() + 6, src, 6);
  put16(f.data() + 12, type);
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

const uint8_t BROADCAST[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// Who has `target`? Tell `sender` (the guest).
bytes arp_request(const uint8_t* sender, const uint8_t* target) {
  bytes a = {0, 1, 0x08, 0, 6, 4, 0, 1};
  a.insert(a.end(), MAC, MAC + 6);
  a.insert(a.end(), sender, sender + 4);
  a.insert(a.end(), 6, 0);
  a.insert(a.end(), target, target + 4);
  return ethernet(BROADCAST, MAC, 0x0806, a);
}

bytes echo_request(const uint8_t* peer_mac, const uint8_t* src, const uint8_t* dst) {
  bytes ip(20 + 8 + 56);
  ip[0] = 0x45;
  put16(&ip[2], unsigned(ip.size()));
  ip[8] = 64;
  ip[9] = 1;
  std::memcpy(&ip[12], src, 4);
  std::memcpy(&ip[16], dst, 4);
  put16(&ip[10], checksum(ip.data(), 20));
  uint8_t* icmp = &ip[20];
  icmp[0] = 8;
  put16(icmp + 4, 0x7A6D);
  for (unsigned i = 8; i < 64; i++) icmp[i] = uint8_t(i);
  put16(icmp + 2, checksum(icmp, 64));
  return ethernet(peer_mac, MAC, 0x0800, ip);
}

bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

// The interface's MAC address as the kernel reports it.
bool interface_mac(const std::string& name, uint8_t* mac) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ifreq req{};
  std::strncpy(req.ifr_name, name.c_str(), IFNAMSIZ - 1);
  bool ok = fd >= 0 && ioctl(fd, SIOCGIFHWADDR, &req) == 0;
  if (fd >= 0) close(fd);
  if (ok) std::memcpy(mac, req.ifr_hwaddr.sa_data, 6);
  return ok;
}

// The interfaces of this process's network namespace.
std::vector<std::string> interfaces() {
  std::vector<std::string> names;
  std::FILE* f = std::fopen("/proc/self/net/dev", "r");
  if (!f) return {"(unknown)"};
  char line[512];
  while (std::fgets(line, sizeof(line), f)) {
    char* colon = std::strchr(line, ':');
    if (!colon) continue;
    *colon = 0;
    char* name = line;
    while (*name == ' ') name++;
    names.push_back(name);
  }
  std::fclose(f);
  return names;
}

// A packet socket on the other end, for frames put on the wire there.
class wire_end {
 public:
  explicit wire_end(const std::string& name) {
    fd = socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL));
    where.sll_family = AF_PACKET;
    where.sll_ifindex = int(if_nametoindex(name.c_str()));
    where.sll_halen = 6;
  }
  ~wire_end() {
    if (fd >= 0) close(fd);
  }
  bool send(const bytes& frame) {
    return sendto(fd, frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&where),
                  sizeof(where)) == ssize_t(frame.size());
  }

 private:
  int fd;
  sockaddr_ll where{};
};

class CaptureNamespaceTest : public CaptureTest, public testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    // Interfaces are made only in a namespace this test's runner made: one
    // that holds nothing but its loopback device.
    const char* netns = std::getenv("TAMVU_NETNS");
    if (!netns || std::strcmp(netns, "1") != 0)
      GTEST_SKIP() << "needs a network namespace of its own (the capture_namespace test)";
    for (const std::string& name : interfaces())
      if (name != "lo" && name.rfind("tamvu-", 0) != 0)
        GTEST_SKIP() << "the namespace is not one of its own: it holds " << name;
    CaptureTest::SetUp();
  }

  // Runs time until the guest got a frame that `match` accepts.
  template <class F>
  bool wait_for(F match) {
    for (int i = 0; i < 300; i++) {
      advance_usec(qz_win32_pktmover_c::POLL_USEC);
      for (const bytes& f : frames)
        if (match(f)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
};

bool has_text(const bytes& f, const char* text) {
  std::string s(f.begin(), f.end());
  return s.find(text) != std::string::npos;
}

TEST_P(CaptureNamespaceTest, TalksToTheKernelAtTheOtherEnd) {
  const bool tap = std::strcmp(GetParam(), "tap") == 0;
  const uint8_t guest_ip[4] = {192, 168, 77, 2}, peer_ip[4] = {192, 168, 77, 1};
  std::string netif = tap ? "tap:tamvu-t" : "tamvu-g";
  std::string peer = tap ? "tamvu-t" : "tamvu-p";
  if (!tap) {
    ASSERT_TRUE(run("ip link add tamvu-g type veth peer name tamvu-p && ip link set tamvu-g up"));
  }
  struct cleanup {
    bool veth;
    ~cleanup() {
      if (veth) run("ip link del tamvu-g");
    }
  } remove_veth{!tap};
  qz_win32_pktmover_c capture(netif.c_str(), MAC, record, this);
  ASSERT_TRUE(capture.is_open());
  ASSERT_TRUE(run("ip link set " + peer + " up && ip addr add 192.168.77.1/24 dev " + peer));
  uint8_t peer_mac[6];
  ASSERT_TRUE(interface_mac(peer, peer_mac));

  // The kernel's 42-byte ARP reply reaches the guest as 60 bytes.
  bytes arp = arp_request(guest_ip, peer_ip);
  capture.sendpkt(arp.data(), unsigned(arp.size()));
  EXPECT_TRUE(wait_for([&](const bytes& f) {
    return f.size() == 60 && f[12] == 0x08 && f[13] == 0x06 && f[21] == 2 &&
           std::memcmp(&f[22], peer_mac, 6) == 0;
  }));

  bytes ping = echo_request(peer_mac, guest_ip, peer_ip);
  capture.sendpkt(ping.data(), unsigned(ping.size()));
  EXPECT_TRUE(wait_for([&](const bytes& f) {
    return f.size() == ping.size() && f[23] == 1 && f[34] == 0 && f[38] == 0x7A && f[39] == 0x6D;
  }));

  // From the other end: only frames for the guest's address or broadcast
  // come through; the guest's own frames seen again are skipped.
  wire_end wire(peer);
  const uint8_t multicast[6] = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};
  const uint8_t other[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  struct row {
    const char* marker;
    const uint8_t* dst;
    const uint8_t* src;
    bool delivered;
  } rows[] = {
      {"TAMVU-MULTICAST", multicast, peer_mac, false},
      {"TAMVU-OTHER-HOST", other, peer_mac, false},
      {"TAMVU-OWN-FRAME", BROADCAST, MAC, false},
      {"TAMVU-FOR-GUEST", MAC, peer_mac, true},
      {"TAMVU-BROADCAST", BROADCAST, peer_mac, true},
  };
  for (const row& r : rows) {
    bytes payload(r.marker, r.marker + std::strlen(r.marker));
    payload.resize(100, 0);
    ASSERT_TRUE(wire.send(ethernet(r.dst, r.src, 0x88B5, payload))) << r.marker;
  }
  EXPECT_TRUE(wait_for([&](const bytes& f) { return has_text(f, "TAMVU-BROADCAST"); }));
  EXPECT_TRUE(wait_for([&](const bytes& f) { return has_text(f, "TAMVU-FOR-GUEST"); }));
  for (const row& r : rows) {
    bool seen = false;
    for (const bytes& f : frames) seen = seen || has_text(f, r.marker);
    EXPECT_EQ(seen, r.delivered) << r.marker;
  }
}

INSTANTIATE_TEST_SUITE_P(Links, CaptureNamespaceTest, testing::Values("veth", "tap"));

#endif

}  // namespace
