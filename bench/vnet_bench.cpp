// A TFTP transfer through the virtual network into the NE2000's receive
// ring: each round the guest's ACK goes out, the next 512-byte block comes
// back after the wire time and lands in the ring, which the guest then
// frees. Bytes counted are the frames in both directions.
#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "devices/network/ne2k.h"
#include "devices/network/vnet.h"
#include "framework/logging.h"
#include "framework/pc_system.h"
#include "framework/siminterface.h"

namespace {

const uint8_t MAC[6] = {0xFE, 0xFD, 0x00, 0x00, 0x00, 0x01};
const uint8_t HOST_MAC[6] = {0xFE, 0xFD, 0x00, 0x00, 0x00, 0x02};
const uint8_t GUEST_IP[4] = {192, 168, 10, 2}, HOST_IP[4] = {192, 168, 10, 1};

unsigned received_bytes = 0;

void to_card(void* arg, const uint8_t* frame, unsigned len) {
  received_bytes += len;
  static_cast<qz_ne2k_c*>(arg)->rx_frame(frame, len);
}

// A UDP frame from the guest to the TFTP port.
unsigned tftp_frame(uint8_t* f, const uint8_t* payload, unsigned len) {
  std::memset(f, 0, 64);
  std::memcpy(f, HOST_MAC, 6);
  std::memcpy(f + 6, MAC, 6);
  f[12] = 0x08;
  uint8_t* ip = f + 14;
  ip[0] = 0x45;
  ip[3] = uint8_t(28 + len);
  ip[8] = 64;
  ip[9] = 17;
  std::memcpy(ip + 12, GUEST_IP, 4);
  std::memcpy(ip + 16, HOST_IP, 4);
  uint32_t sum = 0;
  for (int i = 0; i < 20; i += 2) sum += uint32_t(ip[i] << 8 | ip[i + 1]);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  ip[10] = uint8_t(~sum >> 8);
  ip[11] = uint8_t(~sum);
  ip[20] = 0x07;  // source port 2000
  ip[21] = 0xD0;
  ip[23] = 69;
  ip[25] = uint8_t(8 + len);
  std::memcpy(ip + 28, payload, len);
  return 42 + len < 60 ? 60 : 42 + len;
}

void BM_vnet_tftp_transfer(benchmark::State& state) {
  qz_create_sim();
  pc_system.start(4000000);
  std::filesystem::path dir = std::filesystem::temp_directory_path() / "tamvu-vnet-bench";
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "pxelinux.0", std::ios::binary) << std::string(2u << 20, 'x');
  std::filesystem::path cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  // The log is formatted and written as in a run, to nowhere, so that a
  // long benchmark fills no disk.
  std::filesystem::remove("ne2k-pktlog.txt");
  std::filesystem::create_symlink("/dev/null", "ne2k-pktlog.txt");
  qz_ne2k_c card;
  {
    qz_vnet_pktmover_c vnet(dir.string().c_str(), MAC, to_card, &card);
    std::filesystem::current_path(cwd);
    card.CR.start = true;
    card.CR.stop = false;
    card.RCR.broadcast = true;
    std::memcpy(card.physaddr, MAC, 6);
    card.page_start = 0x46;
    card.page_stop = 0x80;
    card.curr_page = 0x46;
    uint8_t frame[128];
    const uint8_t rrq[] = "\0\1pxelinux.0\0octet";
    unsigned len = tftp_frame(frame, rrq, sizeof(rrq));
    vnet.sendpkt(frame, len);
    unsigned block = 1, sent_bytes = 0;
    received_bytes = 0;
    for (auto _ : state) {
      pc_system.tickn(uint64_t(pc_system.ticks_per_usec * 1000));
      card.bound_ptr = card.curr_page == 0x46 ? 0x7F : uint8_t(card.curr_page - 1);  // freed
      const uint8_t ack[4] = {0, 4, uint8_t(block >> 8), uint8_t(block)};
      len = tftp_frame(frame, ack, 4);
      vnet.sendpkt(frame, len);
      sent_bytes += len;
      if (++block == 4000) {
        block = 0;  // the next ACK asks for block 1 again
      }
    }
    state.SetBytesProcessed(int64_t(sent_bytes) + received_bytes);
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_vnet_tftp_transfer);

}  // namespace
