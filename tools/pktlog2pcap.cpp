// Turns the virtual network's packet log ("ne2k-pktlog.txt") into a
// capture file that packet analysers read (pcap, Ethernet links), one
// record per logged frame, the records a second apart:
//   pktlog2pcap LOG PCAP
// Prints the number of frames.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Reads the log line by line. A heading line opens a frame, hex pairs from the lines after it
// gather in one string, and the next heading, a line starting with "--" or the end of the log
// writes it out. Header and record fields go through put32, least significant byte first on any
// host.
void put32(std::FILE* f, uint32_t v) {
  uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
  std::fwrite(b, 1, 4, f);
}

int hex_digit(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = std::tolower(c);
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s LOG PCAP\n", argv[0]);
    return 2;
  }
  std::FILE* in = std::fopen(argv[1], "rb");
  if (!in) {
    std::fprintf(stderr, "pktlog2pcap: cannot read %s\n", argv[1]);
    return 1;
  }
  std::FILE* out = std::fopen(argv[2], "wb");
  if (!out) {
    std::fprintf(stderr, "pktlog2pcap: cannot write %s\n", argv[2]);
    std::fclose(in);
    return 1;
  }
  put32(out, 0xA1B2C3D4);
  // Two 16-bit fields in one word: the bytes 02 00 04 00 read as 2, then 4.
  put32(out, 0x00040002);  // version 2.4
  put32(out, 0);
  put32(out, 0);
  put32(out, 65535);
  put32(out, 1);  // Ethernet
  unsigned frames = 0;
  bool in_frame = false;
  std::string frame;
  char line[1024];
  auto flush = [&]() {
    // The frame count doubles as the time in seconds, so it is written before it goes up.
    put32(out, frames);
    put32(out, 0);
    put32(out, uint32_t(frame.size()));
    put32(out, uint32_t(frame.size()));
    std::fwrite(frame.data(), 1, frame.size(), out);
    frames++;
    frame.clear();
    in_frame = false;
  };
  while (std::fgets(line, sizeof(line), in)) {
    if (std::strncmp(line, "a packet from ", 14) == 0) {
      if (in_frame) flush();
      in_frame = true;
    } else if (in_frame && std::strncmp(line, "--", 2) == 0) {
      flush();
    } else if (in_frame) {
      // Other characters are stepped over singly; "0a 1f" gives the bytes 0x0A and 0x1F.
      for (const char* p = line; p[0] && p[1]; p++) {
        int hi = hex_digit(p[0]), lo = hex_digit(p[1]);
        if (hi < 0 || lo < 0) continue;
        frame += char(hi << 4 | lo);
        p++;
      }
    }
  }
  if (in_frame) flush();
  std::fclose(in);
  // Buffered data may only reach the disk here, so a failed close fails the run.
  bool ok = std::fclose(out) == 0;
  std::printf("%u\n", frames);
  return ok ? 0 : 1;
}
