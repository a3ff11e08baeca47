/*
 * Gives an emulated CD-ROM drive its data from a host::cdrom_medium: insert_cdrom() opens the
 * medium, and capacity(), read_toc() and read_block() then work on it until eject_cdrom() closes
 * it. They share fd, which serves as a flag: 1 while a medium is open, -1 otherwise. A host drive
 * supplies its own table of contents, while for an image one is built here from the block count.
 */
#include "devices/storage/cdrom.h"

#include <cstdio>
#include <cstring>

namespace {
// Binary minutes, seconds and frames of a block address (2 s of lead-in).
void lba_to_msf(uint64_t block, uint8_t* out) {
  uint64_t n = block + 150;
  // At 75 frames a second and 4500 a minute, block 0 gives n = 150, or 0:02:00, and block 4350
  // gives n = 4500, or 1:00:00.
  out[0] = uint8_t(n / 4500);
  out[1] = uint8_t(n / 75 % 60);
  out[2] = uint8_t(n % 75);
}

void put_be32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

int cdrom_count = 0;
}  // namespace

cdrom_interface::cdrom_interface(const char* p) : path(p ? p : "") {
  char prefix[16];
  std::snprintf(prefix, sizeof(prefix), "CD%d", ++cdrom_count);
  log.set_prefix(prefix);
}

bool cdrom_interface::insert_cdrom(const char* p) {
  if (p) path = p;
  bool drive_letter = path.size() == 2 && path[1] == ':';
  // Opening releases any medium that was in: a failed open leaves none.
  fd = -1;
  if (path.empty() || !medium.open(path.c_str(), drive_letter)) {
    log.error("cdrom: could not open '%s': %s", path.c_str(),
              path.empty() ? "no path" : medium.error().c_str());
    return false;
  }
  fd = 1;
  uint8_t buffer[2048];
  // Reading block 0 decides the result: if its 2048 bytes cannot be had the answer is false, while
  // fd stays 1 and the medium stays open.
  return read_block(buffer, 0, 2048);
}

// The host handle goes too: a medium inserted again is opened anew.
void cdrom_interface::eject_cdrom() {
  if (fd < 0) return;
  medium.eject();
  medium.close();
  fd = -1;
}

uint32_t cdrom_interface::capacity() {
  if (fd < 0) return 0;
  int64_t size = medium.size();
  // A partial block at the end is not counted: 5000 bytes make 2 blocks.
  return size < 0 ? 0 : uint32_t(size / 2048);
}

bool cdrom_interface::read_toc(uint8_t* buf, int* length, bool msf, int start_track, int format) {
  if (fd < 0) {
    log.panic("cdrom: read_toc: file not open.");
    return false;
  }
  if (medium.is_drive()) {
    int n = medium.read_toc(buf, 804, msf, start_track, format);
    if (n < 0) return false;
    *length = n;
    return true;
  }

  // An image holds one data track from block 0.
  const uint32_t blocks = capacity();
  int len;
  switch (format) {
    case 0: {
      if (start_track > 1 && start_track != 0xAA) return false;
      buf[2] = 1;
      buf[3] = 1;
      len = 4;
      if (start_track <= 1) {
        const uint8_t track1[8] = {0x00, 0x14, 1, 0, 0, 0, uint8_t(msf ? 2 : 0), 0};
        std::memcpy(buf + len, track1, 8);
        len += 8;
      }
      const uint8_t leadout[4] = {0x00, 0x16, 0xAA, 0};
      std::memcpy(buf + len, leadout, 4);
      if (msf) {
        buf[len + 4] = 0;
        lba_to_msf(blocks, buf + len + 5);
      } else {
        put_be32(buf + len + 4, blocks);
      }
      len += 8;
      break;
    }
    case 1:
      std::memset(buf, 0, 12);
      buf[1] = 0x0A;
      buf[2] = 1;
      buf[3] = 1;
      *length = 12;
      return true;
    case 2: {
      buf[2] = 1;
      buf[3] = 1;
      len = 4;
      const uint8_t points[4] = {0xA0, 0xA1, 0xA2, 1};
      for (uint8_t point : points) {
        uint8_t* d = buf + len;
        std::memset(d, 0, 11);
        d[0] = 1;     // session
        d[1] = 0x14;  // ADR 1, data track
        d[3] = point;
        if (point == 0xA0 || point == 0xA1) {
          d[8] = 1;  // first and last track
        } else if (point == 0xA2) {
          if (msf)
            lba_to_msf(blocks, d + 8);
          else
            put_be32(d + 7, blocks);
        }
        len += 11;
      }
      break;
    }
    default:
      log.panic("cdrom: read_toc: unknown format");
      return false;
  }
  // The length field leaves out its own two bytes: format 0 from track 1 makes 4 + 8 + 8 = 20
  // bytes and stores 18.
  buf[0] = uint8_t((len - 2) >> 8);
  buf[1] = uint8_t(len - 2);
  *length = len;
  return true;
}

bool cdrom_interface::read_block(uint8_t* buf, uint32_t block, int size) {
  uint8_t* data = buf;
  if (size == 2352) {
    // A raw mode-1 sector: sync pattern, address, mode, then the user data.
    std::memset(buf, 0, 2352);
    std::memset(buf + 1, 0xFF, 10);
    lba_to_msf(block, buf + 12);
    buf[15] = 1;
    // The user data starts at offset 16 and ends at 2064; the last 288 bytes keep the zeros of the
    // memset.
    data = buf + 16;
  } else if (size != 2048) {
    return false;
  }
  if (fd < 0) return false;
  // Both an error and a short read are tried again, up to three reads in all.
  for (int attempt = 0; attempt < 3; attempt++) {
    int64_t n = medium.read_at(data, 2048, int64_t(block) * 2048);
    if (n < 0)
      log.panic("cdrom: read_block: SetFilePointer returned error.");
    else if (n == 2048)
      return true;
  }
  return false;
}
