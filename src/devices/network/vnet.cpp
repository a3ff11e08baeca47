#include "devices/network/vnet.h"

#include <cstring>
#include <filesystem>
#include <system_error>

#include "framework/logging.h"
#include "framework/pc_system.h"

namespace {

logfunctions& vnet_log() {
  static logfunctions log;
  static bool named = false;
  if (!named) {
    log.set_prefix("VNET");
    named = true;
  }
  return log;
}

const uint8_t BROADCAST_MAC[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
// The one address DHCP hands out; a guest asking for another address does not get it recorded in
// guest_ip.
const uint8_t DHCP_IP[4] = {192, 168, 10, 2};
const uint8_t SUBNET_MASK[4] = {255, 255, 255, 0};
const uint8_t BROADCAST_IP[4] = {192, 168, 10, 255};
const uint8_t DHCP_MAGIC[4] = {99, 130, 83, 99};
// Lease time in seconds (8 hours), used both as the default and as the upper limit for what a
// guest may ask.
constexpr unsigned DEFAULT_LEASE = 28800;
constexpr unsigned TFTP_BLOCK = 512;

// Network fields are big-endian and may sit at odd addresses, so they are put together byte by
// byte: 08 00 reads as 0x0800 on any host.
unsigned get16(const uint8_t* p) { return unsigned(p[0]) << 8 | p[1]; }
void put16(uint8_t* p, unsigned v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
uint32_t get32(const uint8_t* p) { return uint32_t(get16(p)) << 16 | get16(p + 2); }
void put32(uint8_t* p, uint32_t v) {
  put16(p, v >> 16);
  put16(p + 2, v & 0xFFFF);
}

// The Internet checksum's ones-complement sum, not yet inverted.
uint32_t ip_sum(const uint8_t* p, unsigned len, uint32_t sum = 0) {
  // Sums big-endian 16-bit words; an odd last byte counts as the high half of a word. Bytes 01 02
  // 03 give 0x0102 + 0x0300 = 0x0402. A running sum can be passed in, but the earlier piece must
  // have even length or the words would no longer line up.
  for (unsigned i = 0; i + 1 < len; i += 2) sum += get16(p + i);
  if (len & 1) sum += unsigned(p[len - 1]) << 8;
  return sum;
}
// Adds the carries back into the low 16 bits and inverts. One pass may carry again, hence the
// loop: 0x1FFFF becomes 0x10000, then 1, and the result is 0xFFFE.
uint16_t ip_checksum_fold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return uint16_t(~sum);
}
// Run over data that already contains its checksum, this returns 0 when the data is intact; the
// receive paths test for that. When building a packet, the checksum field must be zeroed first.
uint16_t ip_checksum(const uint8_t* p, unsigned len) { return ip_checksum_fold(ip_sum(p, len)); }

}  // namespace

// The root must be a valid string and macaddr must point to 6 bytes; both are copied. The handler
// and its argument are kept for the life of the object and called from the receive timer.
qz_vnet_pktmover_c::qz_vnet_pktmover_c(const char* root, const uint8_t* macaddr,
                                       eth_rx_handler_t handler, void* arg) {
  rxh = handler;
  rxarg = arg;
  tftp_root = std::string(root).substr(0, 512);
  std::memcpy(guest_mac, macaddr, 6);
  std::memcpy(host_mac, macaddr, 6);
  // Derives the host's MAC address from the guest's. Flipping bit 1 guarantees that the two
  // differ, and bit 0 is cleared: a last byte of 0x57 becomes 0x54.
  host_mac[5] = uint8_t((host_mac[5] ^ 2) & 0xFE);
  const uint8_t host[4] = {192, 168, 10, 1};
  std::memcpy(host_ip, host, 4);
  std::memset(guest_ip, 0xFF, 4);
  register_udp_port(67, udp_dhcp);
  register_udp_port(69, udp_tftp);
  rx_timer_index = pc_system.add_timer_ticks(this, rx_timer_handler,
                                             uint64_t(pc_system.ticks_per_usec * 1000), false,
                                             false, "eth_vnet");
  pktlog = std::fopen("ne2k-pktlog.txt", "wb");  // the same bytes on every host
  if (!pktlog) {
    vnet_log().panic("ne2k-pktlog.txt failed");
    return;
  }
  std::fprintf(pktlog, "vnet packetmover readable log file\n");
  std::fprintf(pktlog, "TFTP root = %s\n", tftp_root.c_str());
  const char* names[2] = {"host MAC address = ", "guest MAC address = "};
  const uint8_t* macs[2] = {host_mac, guest_mac};
  for (int k = 0; k < 2; k++) {
    std::fprintf(pktlog, "%s", names[k]);
    for (int i = 0; i < 6; i++) std::fprintf(pktlog, i ? ":%02x" : "%02x", macs[k][i]);
    std::fprintf(pktlog, "\n");
  }
  std::fprintf(pktlog, "--\n");
  std::fflush(pktlog);
}

qz_vnet_pktmover_c::~qz_vnet_pktmover_c() {
  // The timer holds a pointer to this object, so it must be stopped before the object goes away.
  pc_system.deactivate_timer(rx_timer_index);
  if (pktlog) std::fclose(pktlog);
}

// Adds a handler, reusing the first slot whose handler is null before extending the table to at
// most 128 entries. Returns false for a port already taken or a full table. Since duplicates are
// refused, process_udp can stop at its first match.
bool qz_vnet_pktmover_c::register_udp_port(unsigned port, udp_handler_t handler) {
  udp_port_t* free_entry = nullptr;
  for (unsigned i = 0; i < udp_port_count; i++) {
    if (udp_ports[i].handler && udp_ports[i].port == port) return false;
    if (!udp_ports[i].handler && !free_entry) free_entry = &udp_ports[i];
  }
  if (!free_entry) {
    if (udp_port_count >= 128) return false;
    free_entry = &udp_ports[udp_port_count++];
  }
  *free_entry = {port, handler};
  return true;
}

// --------------------------------------------------------- from the guest

void qz_vnet_pktmover_c::sendpkt(const uint8_t* frame, unsigned len) {
  write_pktlog(pktlog, len, frame, PKTLOG_GUEST_TO_HOST);
  // Wire time of the guest's frame in microseconds at 10 bits each, with 192 bits added per frame:
  // 60 bytes give (480 + 192) / 10 = 67. host_to_guest adds it to the reply's delay, so it has to
  // be set before the frame is dispatched.
  tx_time = (len * 8 + 192) / 10;
  if (len < 14) return;
  // Accepts only frames the guest sent under its own MAC address, and then only those meant for
  // the host or for everybody.
  if (std::memcmp(frame + 6, guest_mac, 6) != 0) return;
  if (std::memcmp(frame, host_mac, 6) != 0 && std::memcmp(frame, BROADCAST_MAC, 6) != 0) return;
  unsigned type = get16(frame + 12);
  if (type == 0x0800)
    process_ipv4(frame, len);
  else if (type == 0x0806)
    process_arp(frame, len);
}

void qz_vnet_pktmover_c::process_arp(const uint8_t* frame, unsigned len) {
  // The two address lengths at offsets 18 and 19 must be inside the frame before they can be used
  // to work out the full size. For 6-byte MAC and 4-byte IP addresses that is (6 + 4) * 2 + 22 =
  // 42 bytes.
  if (len < 22) return;
  unsigned hlen = frame[18], plen = frame[19];
  if (len < (hlen + plen) * 2 + 22) return;
  if (get16(frame + 14) != 1 || hlen != 6 || get16(frame + 16) != 0x0800 || plen != 4) return;
  if (get16(frame + 20) != 1 || std::memcmp(frame + 22, guest_mac, 6) != 0) return;
  // The sender's address is learned from any valid request by the guest, even one asking for some
  // other machine; only requests for host_ip get an answer.
  std::memcpy(guest_ip, frame + 28, 4);
  if (std::memcmp(frame + 38, host_ip, 4) != 0) return;
  uint8_t reply[60] = {};
  std::memcpy(reply, guest_mac, 6);
  std::memcpy(reply + 6, host_mac, 6);
  put16(reply + 12, 0x0806);
  // The hardware type, protocol type and both lengths are the same in the reply, so they are
  // copied; the operation then changes from 1 (request) to 2 (reply).
  std::memcpy(reply + 14, frame + 14, 6);
  put16(reply + 20, 2);
  std::memcpy(reply + 22, host_mac, 6);
  std::memcpy(reply + 28, host_ip, 4);
  std::memcpy(reply + 32, guest_mac, 6);
  std::memcpy(reply + 38, guest_ip, 4);
  host_to_guest(reply, 60);
}

void qz_vnet_pktmover_c::process_ipv4(const uint8_t* frame, unsigned len) {
  if (len < 34) return;
  const uint8_t* ip = frame + 14;
  // Version 4 with a header of exactly 20 bytes. Headers with options are dropped, which is why
  // the payload can be taken at the fixed offset 34.
  if (ip[0] != 0x45) return;
  if (ip_checksum(ip, 20) != 0) return;
  const uint8_t* dst = ip + 16;
  static const uint8_t zero[4] = {}, all[4] = {255, 255, 255, 255};
  if (std::memcmp(dst, host_ip, 4) && std::memcmp(dst, zero, 4) && std::memcmp(dst, BROADCAST_IP, 4) &&
      std::memcmp(dst, all, 4))
    return;
  // The mask covers the more-fragments bit and the 13-bit fragment offset, so every fragment is
  // dropped, while a packet with just the don't-fragment bit (0x4000) passes.
  if (get16(ip + 6) & 0x3FFF) return;
  unsigned total = get16(ip + 2);
  // The payload length comes from the IP header, not the frame, because short frames are padded. A
  // 60-byte frame with a total of 28 carries 8 payload bytes, not 26.
  if (total < 20 || total + 14 > len) return;
  if (ip[9] == 1)
    process_icmp(ip, frame + 34, total - 20);
  else if (ip[9] == 17)
    process_udp(ip, frame + 34, total - 20);
}

void qz_vnet_pktmover_c::process_icmp(const uint8_t* ip, const uint8_t* data, unsigned len) {
  if (len < 8 || ip_checksum(data, len) != 0) return;
  if (data[0] != 8 || data[1] != 0) return;
  // The reply must fit the 128-byte buffer, so echo requests with more than 94 bytes of ICMP data
  // get no answer.
  if (14 + 20 + len > 128) return;
  uint8_t reply[128] = {};
  // The request's IP header is reused for its length and protocol fields; host_to_guest_ipv4
  // replaces the addresses and the checksum.
  std::memcpy(reply + 14, ip, 20);
  std::memcpy(reply + 34, data, len);
  reply[34] = 0;
  // The old checksum has to be zero while the new one is computed, since the field lies inside the
  // summed range.
  reply[36] = reply[37] = 0;
  put16(reply + 36, ip_checksum(reply + 34, len));
  host_to_guest_ipv4(reply, 34 + len);
}

void qz_vnet_pktmover_c::process_udp(const uint8_t* ip, const uint8_t* data, unsigned len) {
  if (len < 8) return;
  unsigned sport = get16(data), dport = get16(data + 2);
  for (unsigned i = 0; i < udp_port_count; i++)
    if (udp_ports[i].handler && udp_ports[i].port == dport) {
      // The handler gets the payload behind the 8-byte UDP header. Source and destination ports
      // are passed as the guest sent them, so a handler swaps them when it replies.
      udp_ports[i].handler(this, ip, 20, sport, dport, data + 8, len - 8);
      return;
    }
}

// ----------------------------------------------------------- to the guest

void qz_vnet_pktmover_c::host_to_guest_ipv4(uint8_t* frame, unsigned len) {
  std::memcpy(frame, guest_mac, 6);
  std::memcpy(frame + 6, host_mac, 6);
  put16(frame + 12, 0x0800);
  uint8_t* ip = frame + 14;
  ip[0] = uint8_t(0x40 | (ip[0] & 0x0F ? ip[0] & 0x0F : 5));
  std::memcpy(ip + 12, host_ip, 4);
  std::memcpy(ip + 16, guest_ip, 4);
  // The header checksum comes last, after the addresses are in place, and is computed with its own
  // field zeroed.
  ip[10] = ip[11] = 0;
  put16(ip + 10, ip_checksum(ip, 20));
  host_to_guest(frame, len);
}

void qz_vnet_pktmover_c::host_to_guest_udp(unsigned sport, unsigned dport, const uint8_t* data,
                                           unsigned len) {
  // 42 is the 14-byte Ethernet, 20-byte IP and 8-byte UDP header in front of the data.
  if (len + 42 > MAX_FRAME) {
    vnet_log().panic("generated udp data is too long");
    return;
  }
  uint8_t frame[MAX_FRAME] = {};
  uint8_t* ip = frame + 14;
  uint8_t* udp = frame + 34;
  ip[0] = 0x45;
  put16(ip + 2, 20 + 8 + len);
  put16(ip + 4, 1);
  ip[8] = 7;
  ip[9] = 17;
  std::memcpy(ip + 12, host_ip, 4);
  std::memcpy(ip + 16, guest_ip, 4);
  put16(udp, sport);
  put16(udp + 2, dport);
  put16(udp + 4, 8 + len);
  std::memcpy(udp + 8, data, len);
  // The UDP checksum also covers a pseudo header of both addresses, the protocol and the UDP
  // length. It is never sent, and being 12 bytes long it keeps the word alignment ip_sum needs.
  uint8_t pseudo[12];
  std::memcpy(pseudo, host_ip, 4);
  std::memcpy(pseudo + 4, guest_ip, 4);
  pseudo[8] = 0;
  pseudo[9] = 17;
  put16(pseudo + 10, 8 + len);
  uint16_t sum = ip_checksum_fold(ip_sum(udp, 8 + len, ip_sum(pseudo, 12)));
  // In UDP a checksum field of 0 means that none was computed, so a result of 0 is sent as its
  // ones-complement equal, 0xFFFF.
  put16(udp + 6, sum ? sum : 0xFFFF);
  host_to_guest_ipv4(frame, 42 + len);
}

void qz_vnet_pktmover_c::host_to_guest(uint8_t* frame, unsigned len) {
  if (len < 14) {
    vnet_log().panic("host_to_guest: io_len < 14!");
    return;
  }
  if (len > MAX_FRAME) return;
  // There is one buffer and no queue: a frame passed in before the timer fires takes the place of
  // the waiting one. The copy lets callers build frames on their stack.
  std::memcpy(packet_buffer, frame, len);
  // Pads to 60 bytes, the Ethernet minimum without the frame check sequence, and clears the
  // padding so bytes of an earlier frame don't leak in.
  if (len < 60) {
    std::memset(packet_buffer + len, 0, 60 - len);
    len = 60;
  }
  packet_len = len;
  // Delays the reply by its own wire time, that of the guest's last frame and 100 microseconds.
  // Two 60-byte frames give 67 + 67 + 100 = 234. The guest thus gets its answer from the timer,
  // not from inside its own send call.
  pc_system.arm_timer_usec(rx_timer_index, (len * 8 + 192) / 10 + tx_time + 100, false);
}

void qz_vnet_pktmover_c::rx_timer_handler(void* owner) {
  qz_vnet_pktmover_c* self = static_cast<qz_vnet_pktmover_c*>(owner);
  unsigned len = self->packet_len;
  if (len == 0) return;
  // Cleared before the callback runs, so that a reply queued during the callback keeps its length
  // and isn't wiped afterwards.
  self->packet_len = 0;
  self->rxh(self->rxarg, self->packet_buffer, len);
  write_pktlog(self->pktlog, len, self->packet_buffer, PKTLOG_HOST_TO_GUEST);
}

// ------------------------------------------------------------------ DHCP

void qz_vnet_pktmover_c::udp_dhcp(qz_vnet_pktmover_c* self, const uint8_t*, unsigned,
                                  unsigned sport, unsigned dport, const uint8_t* data,
                                  unsigned len) {
  // The fixed BOOTP part is 236 bytes and the magic number takes 4 more; options start at 240.
  // What follows accepts only requests (1) over Ethernet (1) with 6-byte addresses.
  if (len < 240) return;
  if (data[0] != 1 || data[1] != 1 || data[2] != 6) return;
  if (std::memcmp(data + 28, self->guest_mac, 6) != 0) return;
  if (std::memcmp(data + 236, DHCP_MAGIC, 4) != 0) return;

  int msg_type = -1;
  const uint8_t* req_list = nullptr;
  unsigned req_list_len = 0;
  bool got_server_id = false, got_lease = false, got_requested = false;
  uint32_t lease = DEFAULT_LEASE;
  const uint8_t* hostname = nullptr;
  unsigned hostname_len = 0;
  bool ended = false;
  unsigned at = 240;
  // Walks the options as code, length, value. Pad (0) and end (255) have no length byte. The bytes
  // 53 1 1 255 set msg_type to 1 and finish; a list that breaks off before 255 gets no reply.
  while (at < len) {
    unsigned code = data[at++];
    if (code == 0) continue;
    if (code == 255) {
      ended = true;
      break;
    }
    if (at >= len) break;
    unsigned optlen = data[at++];
    if (at + optlen > len) break;  // a truncated option list
    // opt, and with it req_list and hostname, points into the guest's packet, so these are valid
    // only during this call.
    const uint8_t* opt = data + at;
    at += optlen;
    switch (code) {
      case 53:
        if (optlen == 1) msg_type = opt[0];
        break;
      case 55:
        req_list = opt;
        req_list_len = optlen;
        break;
      case 54:
        if (optlen != 4) break;
        // A request naming another server is not for this host and is ignored without a refusal.
        if (std::memcmp(opt, self->host_ip, 4) != 0) return;
        got_server_id = true;
        break;
      case 51:
        if (optlen != 4) break;
        lease = get32(opt);
        got_lease = true;
        break;
      case 50:
        if (optlen != 4) break;
        if (std::memcmp(opt, DHCP_IP, 4) == 0) {
          std::memcpy(self->guest_ip, DHCP_IP, 4);
          got_requested = true;
        }
        break;
      case 12:
        hostname = opt;
        hostname_len = optlen;
        break;
      default: break;
    }
  }
  if (!ended) return;

  uint8_t reply[576] = {};
  reply[0] = 2;
  reply[1] = 1;
  reply[2] = 6;
  // The transaction ID is echoed, as the client uses it to match the reply to its request.
  std::memcpy(reply + 4, data + 4, 4);
  std::memcpy(reply + 16, DHCP_IP, 4);
  std::memcpy(reply + 20, self->host_ip, 4);
  std::memcpy(reply + 28, self->guest_mac, 6);
  std::memcpy(reply + 44, "vnet", 4);
  // The boot file a network boot ROM loads next; with the host's address at offset 20 it leads the
  // guest to the TFTP service.
  std::memcpy(reply + 108, "pxelinux.0", 10);
  std::memcpy(reply + 236, DHCP_MAGIC, 4);

  // Options added whether or not the guest asked for them. Three entries suffice: an offer adds at
  // most 51, 54 and 12, and the other replies add fewer.
  uint8_t extra[3];
  unsigned extra_len = 0;
  uint8_t reply_type;
  if (msg_type == 1) {
    // A discovering guest has no address yet, so the offer is sent to 255.255.255.255.
    std::memset(self->guest_ip, 0xFF, 4);
    reply_type = 2;
    extra[extra_len++] = 51;
    extra[extra_len++] = 54;
    if (hostname) extra[extra_len++] = 12;
  } else if (msg_type == 3) {
    if (got_server_id || got_requested || std::memcmp(data + 12, DHCP_IP, 4) == 0) {
      // The acknowledgement names its server even when the request did:
      // clients drop an ACK whose server identifier is not the offer's.
      reply_type = 5;
      extra[extra_len++] = 51;
      extra[extra_len++] = 54;
    } else {
      reply_type = 6;
      if (got_lease) extra[extra_len++] = 51;
      extra[extra_len++] = 54;
    }
  } else {
    return;
  }

  unsigned out = 240;
  reply[out++] = 53;
  reply[out++] = 1;
  reply[out++] = reply_type;
  // The options after 53 end before the reply's last byte, which holds the
  // end option.
  const unsigned limit = 240 + 3 + 333;
  bool hostname_written = false;
  // Appends one option and moves out forward. Unknown codes count as success and add nothing;
  // false means a four-byte option no longer fits, and then the whole reply is dropped.
  auto put_option = [&](unsigned code) -> bool {
    const uint8_t* value = nullptr;
    uint8_t word[4];
    unsigned n = 4;
    switch (code) {
      case 1: value = SUBNET_MASK; break;
      case 3: value = self->host_ip; break;
      case 28: value = BROADCAST_IP; break;
      case 51:
        // A guest may shorten the lease but not extend it: 3600 is granted as asked, 100000
        // becomes 28800.
        put32(word, lease < DEFAULT_LEASE ? lease : DEFAULT_LEASE);
        value = word;
        break;
      case 54: value = self->host_ip; break;
      case 58:
        put32(word, 600);
        value = word;
        break;
      case 59:
        put32(word, 1800);
        value = word;
        break;
      case 12:
        // The name may be both in the guest's list and in extra, so the flag keeps it from being
        // written twice.
        if (!hostname || hostname_written) return true;
        // A host name that does not fit is left out rather than overrun.
        if (out + 2 + hostname_len > limit - 1) return true;
        reply[out++] = 12;
        reply[out++] = uint8_t(hostname_len);
        std::memcpy(reply + out, hostname, hostname_len);
        out += hostname_len;
        hostname_written = true;
        return true;
      default: return true;
    }
    if (out + 2 + n > limit - 1) return false;
    reply[out++] = uint8_t(code);
    reply[out++] = uint8_t(n);
    std::memcpy(reply + out, value, n);
    out += n;
    return true;
  };
  for (unsigned i = 0; i < req_list_len; i++)
    if (!put_option(req_list[i])) return;
  for (unsigned i = 0; i < extra_len; i++)
    if (!put_option(extra[i])) return;
  reply[out++] = 255;
  // Short replies are extended to 548 bytes; the buffer started out zeroed, so zeros follow the
  // end option.
  if (out < 548) out = 548;
  self->host_to_guest_udp(dport, sport, reply, out);
}

// ------------------------------------------------------------------ TFTP

// Guest names stay inside the TFTP folder: no absolute names, no "..", and
// the resolved path (symbolic links followed) must lie under the folder.
bool qz_vnet_pktmover_c::tftp_path(const std::string& name, std::string* path) {
  namespace fs = std::filesystem;
  if (name.empty() || name[0] == '/' || name[0] == '\\' || name.find(':') != std::string::npos)
    return false;
  fs::path relative(name);
  for (const fs::path& part : relative)
    if (part == ".." || part.string().find('\\') != std::string::npos) return false;
  std::error_code ec;
  // weakly_canonical accepts a path whose last parts don't exist, which a write request for a new
  // file relies on.
  fs::path root = fs::weakly_canonical(fs::path(tftp_root), ec);
  if (ec) return false;
  fs::path full = fs::weakly_canonical(root / relative, ec);
  if (ec) return false;
  // Compares whole path components, so a sibling folder such as "tftp2" doesn't pass for being
  // under "tftp", as it would with a plain string prefix.
  auto r = root.begin(), f = full.begin();
  for (; r != root.end(); ++r, ++f)
    if (f == full.end() || *r != *f) return false;
  *path = (fs::path(tftp_root) / relative).string();
  return true;
}

// sport is the server's port and dport the guest's, the reverse of the incoming packet; the other
// TFTP senders take them the same way.
void qz_vnet_pktmover_c::tftp_error(unsigned sport, unsigned dport, unsigned code,
                                    const char* text) {
  uint8_t buf[TFTP_BLOCK + 4] = {};
  put16(buf, 5);
  put16(buf + 2, code);
  unsigned n = unsigned(std::strlen(text));
  // Leaves room for the terminating zero: at most 4 + 511 + 1 = 516 bytes, the size of buf.
  if (n > TFTP_BLOCK - 1) n = TFTP_BLOCK - 1;
  std::memcpy(buf + 4, text, n);
  host_to_guest_udp(sport, dport, buf, 4 + n + 1);
  // An error ends the running transfer, so the guest's next request is accepted.
  tftp_tid = 0;
}

void qz_vnet_pktmover_c::tftp_send_ack(unsigned sport, unsigned dport, unsigned block) {
  uint8_t buf[4];
  put16(buf, 4);
  put16(buf + 2, block);
  host_to_guest_udp(sport, dport, buf, 4);
}

void qz_vnet_pktmover_c::tftp_send_data(unsigned sport, unsigned dport, unsigned block) {
  if (tftp_filename.empty()) return tftp_error(sport, dport, 1, "File not found");
  if (tftp_root.size() + 1 + tftp_filename.size() > 512)
    return tftp_error(sport, dport, 1, "Path name too long");
  std::string path;
  // The file is opened again for each block and no handle is kept, so an abandoned transfer leaves
  // nothing to close.
  std::FILE* f = tftp_path(tftp_filename, &path) ? std::fopen(path.c_str(), "rb") : nullptr;
  if (!f) {
    std::string text = "File not found: " + tftp_filename;
    return tftp_error(sport, dport, 1, text.c_str());
  }
  uint8_t buf[TFTP_BLOCK + 4];
  // Blocks count from 1, so block 3 starts at byte 1024. Block 0 is refused here, as it would give
  // a negative offset.
  if (block == 0 || std::fseek(f, long(block - 1) * long(TFTP_BLOCK), SEEK_SET) != 0) {
    std::fclose(f);
    return tftp_error(sport, dport, 3, "Block not seekable");
  }
  size_t n = std::fread(buf + 4, 1, TFTP_BLOCK, f);
  bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) return tftp_error(sport, dport, 3, "Block not readable");
  put16(buf, 3);
  put16(buf + 2, block);
  host_to_guest_udp(sport, dport, buf, unsigned(4 + n));
  // A block under 512 bytes marks the end of the file. A 1024-byte file therefore takes three
  // blocks, the last one empty.
  if (n < TFTP_BLOCK) tftp_tid = 0;
}

void qz_vnet_pktmover_c::udp_tftp(qz_vnet_pktmover_c* self, const uint8_t*, unsigned,
                                  unsigned sport, unsigned dport, const uint8_t* data,
                                  unsigned len) {
  if (len < 2) return;
  unsigned opcode = get16(data);
  // The 0-terminated texts after the opcode; a missing terminator ends them.
  std::string fields[8];
  unsigned nfields = 0;
  // Fills fields from the zero-terminated texts: "boot", "octet", "tsize", "0" give four. Texts
  // after the eighth are ignored, and an unterminated one returns false, which refuses the
  // request.
  auto split = [&]() {
    unsigned at = 2;
    while (at < len && nfields < 8) {
      const void* end = std::memchr(data + at, 0, len - at);
      if (!end) return false;
      unsigned n = unsigned(static_cast<const uint8_t*>(end) - (data + at));
      fields[nfields++].assign(reinterpret_cast<const char*>(data + at), n);
      at += n + 1;
    }
    return true;
  };
  switch (opcode) {
    case 1: {  // RRQ
      // tftp_tid holds the guest's port during a transfer and 0 otherwise. Since tftp_error clears
      // it, a refused guest can simply ask again.
      if (self->tftp_tid != 0) return self->tftp_error(dport, sport, 4, "Illegal request");
      if (!split() || nfields == 0) return self->tftp_error(dport, sport, 4, "Illegal request");
      bool tsize = false;
      if (nfields > 1) {
        if (fields[1] != "octet")
          return self->tftp_error(dport, sport, 4, "Unsupported transfer mode");
        // Options come in name and value pairs, so the step is 2. The value of blksize isn't read,
        // because blocks are always 512 bytes.
        for (unsigned i = 2; i < nfields; i += 2) {
          if (fields[i] == "tsize")
            tsize = true;
          else if (fields[i] != "blksize")
            return self->tftp_error(dport, sport, 4, "Unsupported transfer mode");
        }
      }
      self->tftp_filename = fields[0].substr(0, 512);
      std::string path;
      if (!self->tftp_path(self->tftp_filename, &path)) {
        std::string text = "File not found: " + self->tftp_filename;
        return self->tftp_error(dport, sport, 1, text.c_str());
      }
      if (tsize) {
        std::error_code ec;
        uintmax_t size = std::filesystem::file_size(path, ec);
        // An empty file, or one whose size can't be read, skips the option reply and goes straight
        // to the first data block.
        if (!ec && size != 0) {
          uint8_t buf[64] = {};
          put16(buf, 6);
          unsigned n = 2;
          n += unsigned(std::snprintf(reinterpret_cast<char*>(buf + n), 40, "tsize")) + 1;
          // A 64-bit size has at most 20 digits, so the reply needs no more than 2 + 6 + 21 + 8 +
          // 4 = 41 of the 64 bytes.
          std::string digits = std::to_string(size);
          std::memcpy(buf + n, digits.c_str(), digits.size() + 1);
          n += unsigned(digits.size()) + 1;
          n += unsigned(std::snprintf(reinterpret_cast<char*>(buf + n), 10, "blksize")) + 1;
          n += unsigned(std::snprintf(reinterpret_cast<char*>(buf + n), 6, "512")) + 1;
          // No data is sent yet. The guest confirms the options with an ACK for block 0, and case
          // 4 answers that with block 1.
          self->host_to_guest_udp(dport, sport, buf, n);
          return;
        }
      }
      self->tftp_tid = sport;
      self->tftp_write = false;
      return self->tftp_send_data(dport, sport, 1);
    }
    case 2: {  // WRQ
      if (self->tftp_tid != 0) return self->tftp_error(dport, sport, 4, "Illegal request");
      if (!split() || nfields == 0) return self->tftp_error(dport, sport, 4, "Illegal request");
      if (nfields > 1 && fields[1] != "octet")
        return self->tftp_error(dport, sport, 4, "Unsupported transfer mode");
      std::string path;
      if (!self->tftp_path(fields[0].substr(0, 512), &path))
        return self->tftp_error(dport, sport, 2, "Access violation");
      std::error_code ec;
      // Uploads may only create files. symlink_status looks at the link itself, so even a link
      // pointing nowhere counts as existing.
      if (std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found)
        return self->tftp_error(dport, sport, 6, "File exists");
      // Creates the empty file now, because the "r+b" mode used for the data blocks opens only
      // existing files.
      std::FILE* f = std::fopen(path.c_str(), "wb");
      if (!f) return self->tftp_error(dport, sport, 2, "Access violation");
      std::fclose(f);
      self->tftp_filename = fields[0].substr(0, 512);
      self->tftp_tid = sport;
      self->tftp_write = true;
      // Acknowledging block 0 tells the guest to start sending with block 1.
      return self->tftp_send_ack(dport, sport, 0);
    }
    case 3: {  // DATA
      // Data is taken only from the port that opened the upload. The length test comes first
      // because len - 4 is unsigned and would wrap for shorter packets.
      if (len < 4 || self->tftp_tid != sport || !self->tftp_write || len - 4 > TFTP_BLOCK)
        return self->tftp_error(dport, sport, 4, "Illegal request");
      unsigned block = get16(data + 2);
      std::string path;
      std::FILE* f = self->tftp_path(self->tftp_filename, &path) ? std::fopen(path.c_str(), "r+b")
                                                                 : nullptr;
      if (!f) return self->tftp_error(dport, sport, 2, "Access violation");
      // The position follows from the block number, so a block sent twice lands on the same bytes
      // instead of being appended.
      if (block == 0 || std::fseek(f, long(block - 1) * long(TFTP_BLOCK), SEEK_SET) != 0) {
        std::fclose(f);
        return self->tftp_error(dport, sport, 3, "Block not seekable");
      }
      std::fwrite(data + 4, 1, len - 4, f);
      std::fclose(f);
      self->tftp_send_ack(dport, sport, block);
      // As with reading, a short block ends the transfer; an upload of exactly 512 bytes needs an
      // empty second block.
      if (len - 4 < TFTP_BLOCK) self->tftp_tid = 0;
      return;
    }
    case 4:  // ACK
      if (len < 4) return;
      // An ACK for block n asks for n + 1. The position comes from the packet, not from a stored
      // counter, so a repeated ACK gets the same block again.
      return self->tftp_send_data(dport, sport, get16(data + 2) + 1);
    default: return;
  }
}
