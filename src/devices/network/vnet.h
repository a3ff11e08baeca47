// The built-in virtual network: a host at 192.168.10.1 that answers the
// guest's ARP, ICMP echo, DHCP (one fixed lease, 192.168.10.2, boot file
// "pxelinux.0") and TFTP (files inside one host folder). Nothing leaves
// the process. Replies reach the guest one at a time after the wire time;
// every frame is written to "ne2k-pktlog.txt".
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "devices/network/eth.h"

class qz_vnet_pktmover_c : public eth_pktmover_c {
 public:
  static constexpr unsigned MAX_FRAME = 2048;

  qz_vnet_pktmover_c(const char* root, const uint8_t* macaddr, eth_rx_handler_t rxh, void* rxarg);
  ~qz_vnet_pktmover_c() override;
  void sendpkt(const uint8_t* frame, unsigned len) override;

  // A UDP service: (back-end, IP header, its length, source port,
  // destination port, data, data length).
  typedef void (*udp_handler_t)(qz_vnet_pktmover_c* self, const uint8_t* ip, unsigned ip_len,
                                unsigned sport, unsigned dport, const uint8_t* data, unsigned len);
  bool register_udp_port(unsigned port, udp_handler_t handler);

  uint8_t host_mac[6], guest_mac[6];
  uint8_t host_ip[4], guest_ip[4];
  unsigned tftp_tid = 0;
  bool tftp_write = false;
  std::string tftp_root, tftp_filename;

 private:
  static void rx_timer_handler(void* owner);
  static void udp_dhcp(qz_vnet_pktmover_c* self, const uint8_t* ip, unsigned ip_len,
                       unsigned sport, unsigned dport, const uint8_t* data, unsigned len);
  static void udp_tftp(qz_vnet_pktmover_c* self, const uint8_t* ip, unsigned ip_len,
                       unsigned sport, unsigned dport, const uint8_t* data, unsigned len);
  void process_arp(const uint8_t* frame, unsigned len);
  void process_ipv4(const uint8_t* frame, unsigned len);
  void process_icmp(const uint8_t* ip, const uint8_t* data, unsigned len);
  void process_udp(const uint8_t* ip, const uint8_t* data, unsigned len);
  void host_to_guest(uint8_t* frame, unsigned len);
  void host_to_guest_ipv4(uint8_t* frame, unsigned len);
  void host_to_guest_udp(unsigned sport, unsigned dport, const uint8_t* data, unsigned len);
  void tftp_error(unsigned sport, unsigned dport, unsigned code, const char* text);
  void tftp_send_data(unsigned sport, unsigned dport, unsigned block);
  void tftp_send_ack(unsigned sport, unsigned dport, unsigned block);
  bool tftp_path(const std::string& name, std::string* path);

  struct udp_port_t {
    unsigned port;
    udp_handler_t handler;
  };
  udp_port_t udp_ports[128] = {};
  unsigned udp_port_count = 0;
  int rx_timer_index;
  uint32_t tx_time = 0;
  std::FILE* pktlog = nullptr;
  uint8_t packet_buffer[MAX_FRAME + 64];
  unsigned packet_len = 0;
};
