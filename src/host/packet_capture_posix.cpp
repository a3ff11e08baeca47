// The built-in packet capture of POSIX hosts (Linux): a TAP device or a
// packet socket bound to one interface.
#include "host/packet_capture.h"

#include <fcntl.h>
#include <linux/if_ether.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace host {

namespace {

// Frames above the largest Ethernet frame (offloaded aggregates) are not
// handed over.
constexpr unsigned MAX_FRAME = 1518;

// Stores the low byte first whatever the host's byte order, as the record header requires: 1518
// (0x5EE) becomes EE 05 00 00.
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (8 * i));
}

// Owns one descriptor, closed with the adapter, that is either a TAP device or a packet socket;
// tap selects the matching calls. Both kinds are opened non-blocking, which is what lets
// receive_packet drain them without waiting.
class posix_adapter : public packet_adapter {
 public:
  posix_adapter(int fd, bool tap) : fd(fd), tap(tap) {}
  ~posix_adapter() override { close(fd); }

  bool set_hw_filter(uint32_t filter) override {
    // Only the promiscuous bit has an effect, and only on a packet socket; other filters are
    // accepted as they are.
    if (tap || !(filter & 0x20)) return true;
    packet_mreq mreq{};
    mreq.mr_ifindex = ifindex;
    mreq.mr_type = PACKET_MR_PROMISC;
    return result(setsockopt(fd, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &mreq, sizeof(mreq)) == 0);
  }
  // These settings and packet objects have no counterpart here, so they simply succeed.
  bool set_buff(int) override { return true; }
  bool set_read_timeout(int) override { return true; }
  bool allocate_send_packet() override { return true; }
  bool allocate_recv_packet() override { return true; }

  bool send_packet(const uint8_t* frame, unsigned len) override {
    ssize_t n = tap ? write(fd, frame, len) : send(fd, frame, len, 0);
    return result(n == ssize_t(len));
  }

  unsigned receive_packet(uint8_t* buffer, unsigned size) override {
    unsigned at = 0;
    uint8_t frame[2048];
    // A frame leaves the queue once read, so a read starts only if the largest record still fits:
    // 20 + 1518 = 1538 bytes. A smaller buffer receives nothing.
    while (at + packet_library::HEADER_LEN + MAX_FRAME <= size) {
      // MSG_TRUNC makes recv return the frame's real length even beyond the array, so the size
      // test below drops an oversized frame instead of passing on a cut one.
      ssize_t n = tap ? read(fd, frame, sizeof(frame)) : recv(fd, frame, sizeof(frame), MSG_TRUNC);
      if (n < 0) {
        // An empty queue is the normal end and is not recorded as an error. Records gathered
        // before a failure are still returned.
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) error = errno;
        break;
      }
      if (n == 0 || unsigned(n) > MAX_FRAME) continue;
      timeval now{};
      gettimeofday(&now, nullptr);
      uint8_t* record = buffer + at;
      std::memset(record, 0, packet_library::HEADER_LEN);
      put32(record, uint32_t(now.tv_sec));
      put32(record + 4, uint32_t(now.tv_usec));
      put32(record + 8, uint32_t(n));
      // Both lengths are equal because a frame is handed over whole or not at all.
      put32(record + 12, uint32_t(n));
      record[16] = uint8_t(packet_library::HEADER_LEN);
      std::memcpy(record + packet_library::HEADER_LEN, frame, size_t(n));
      // Rounds up to the next multiple of 4: from 0, a 61-byte frame ends at 81 and the next
      // record starts at 84.
      at = (at + packet_library::HEADER_LEN + unsigned(n) + 3) & ~3u;
    }
    // The rounding can step past the buffer: with size 1538, a 1518-byte frame gives 1540, so size
    // is returned.
    return at < size ? at : size;
  }

  bool read_event_signalled() override { return true; }
  unsigned long last_error() const override { return error; }

  int ifindex = 0;

 private:
  // Reads errno, so it must directly follow the call it judges.
  bool result(bool ok) {
    if (!ok) error = errno;
    return ok;
  }
  int fd;
  bool tap;
  unsigned long error = 0;
};

class posix_library : public packet_library {
 public:
  std::unique_ptr<packet_adapter> open_adapter(const char* name) override {
    if (std::strncmp(name, "tap:", 4) == 0) return open_tap(name + 4);
    return open_interface(name);
  }

 private:
  static std::unique_ptr<packet_adapter> open_tap(const char* name) {
    // A name that does not fit with its terminator is refused, since cutting it would name another
    // device.
    if (!*name || std::strlen(name) >= IFNAMSIZ) return nullptr;
    int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    ifreq req{};
    // IFF_NO_PI leaves out the packet information header, so reads and writes carry bare Ethernet
    // frames.
    req.ifr_flags = IFF_TAP | IFF_NO_PI;
    std::strncpy(req.ifr_name, name, IFNAMSIZ - 1);
    if (ioctl(fd, TUNSETIFF, &req) != 0) {
      close(fd);
      return nullptr;
    }
    return std::make_unique<posix_adapter>(fd, true);
  }

  static std::unique_ptr<packet_adapter> open_interface(const char* name) {
    unsigned index = if_nametoindex(name);
    if (index == 0) return nullptr;
    int fd = socket(AF_PACKET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, htons(ETH_P_ALL));
    if (fd < 0) return nullptr;
    sockaddr_ll where{};
    where.sll_family = AF_PACKET;
    where.sll_protocol = htons(ETH_P_ALL);
    where.sll_ifindex = int(index);
    // Binding limits reception to this interface and gives send, which passes no address, its
    // destination interface.
    if (bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof(where)) != 0) {
      close(fd);
      return nullptr;
    }
    auto adapter = std::make_unique<posix_adapter>(fd, false);
    // set_hw_filter needs the index to join promiscuous mode on the right interface.
    adapter->ifindex = int(index);
    return adapter;
  }
};

}  // namespace

std::unique_ptr<packet_library> packet_library::load() { return std::make_unique<posix_library>(); }

}  // namespace host
