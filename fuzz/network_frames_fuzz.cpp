// Frames in both directions: the first byte picks the way. Frames from the
// guest reach the virtual network's ARP, IP, DHCP and TFTP parsers (with the
// guest's addresses and the IP header checksum filled in so that they pass
// the first checks); frames from a back-end reach the NE2000's receive
// ring, with a ring that the input programs, either directly or as host
// capture records walked by the capture back-end. No crash and no access
// outside the chip memory or the records.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "devices/network/capture.h"
#include "devices/network/ne2k.h"
#include "devices/network/vnet.h"
#include "framework/logging.h"
#include "framework/pc_system.h"
#include "framework/siminterface.h"
#include "support/sim_env.h"

namespace {

const uint8_t MAC[6] = {0xFE, 0xFD, 0x00, 0x00, 0x00, 0x01};
const uint8_t HOST_MAC[6] = {0xFE, 0xFD, 0x00, 0x00, 0x00, 0x02};

void to_card(void* arg, const uint8_t* frame, unsigned len) {
  static_cast<qz_ne2k_c*>(arg)->rx_frame(frame, len);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static temp_dir* dir = nullptr;
  static qz_ne2k_c* card = nullptr;
  static qz_vnet_pktmover_c* vnet = nullptr;
  static qz_win32_pktmover_c* capture = nullptr;
  if (!vnet) {
    qz_create_sim();
    reset_option_tree_for_test();
    pc_system.start(4000000);
    dir = new temp_dir();
    std::atexit([] { delete dir; });  // the files that write requests made
    // The packet log, opened in the current folder, of a long run goes
    // nowhere; the fuzzer's own paths need the folder back afterwards.
    std::filesystem::path cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir->path());
    std::filesystem::create_symlink("/dev/null", "ne2k-pktlog.txt");
    std::filesystem::create_directory(dir->file("root"));
    card = new qz_ne2k_c();
    vnet = new qz_vnet_pktmover_c(dir->file("root").c_str(), MAC, to_card, card);
    std::filesystem::current_path(cwd);
    // Reports of bad frames would only slow the run.
    set_all_log_actions(LOGLEV_ERROR, ACT_IGNORE);
    set_all_log_actions(LOGLEV_PANIC, ACT_IGNORE);
    // No adapter opens: only its record walk is used.
    capture = new qz_win32_pktmover_c("", MAC, to_card, card);
  }
  if (size < 5) return 0;
  uint8_t frame[4096];
  size_t len = size - 5 < sizeof(frame) ? size - 5 : sizeof(frame);
  std::memcpy(frame, data + 5, len);
  card->CR.stop = false;
  card->RCR.promisc = data[0] & 2;
  card->RCR.runts_ok = data[0] & 4;
  card->page_start = data[1];
  card->page_stop = data[2];
  card->curr_page = data[3];
  card->bound_ptr = data[4];
  if ((data[0] & 1) && (data[0] & 32)) {
    capture->deliver_records(frame, unsigned(len));
  } else if (data[0] & 1) {
    card->rx_frame(frame, unsigned(len));
  } else {
    if (len >= 12) {
      std::memcpy(frame, (data[0] & 8) ? HOST_MAC : frame, 6);
      std::memcpy(frame + 6, MAC, 6);
    }
    // A valid header checksum lets the input reach ICMP, DHCP and TFTP.
    if ((data[0] & 16) && len >= 34) {
      frame[24] = frame[25] = 0;
      uint32_t sum = 0;
      for (int i = 14; i < 34; i += 2) sum += uint32_t(frame[i] << 8 | frame[i + 1]);
      while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
      frame[24] = uint8_t(~sum >> 8);
      frame[25] = uint8_t(~sum);
    }
    vnet->sendpkt(frame, unsigned(len));
    pc_system.tickn(uint64_t(pc_system.ticks_per_usec * 5000));
  }
  return 0;
}
