// The medium behind an ATAPI or USB CD-ROM drive: an ISO image file or a host
// drive, with its size, table of contents and 2048- or 2352-byte blocks.
#pragma once

#include <cstdint>
#include <string>

#include "framework/logging.h"
#include "host/cdrom.h"

class cdrom_interface {
 public:
  // A path of a drive letter and a colon ("D:") names a host drive (on
  // Windows); anything else an image file, or on Linux a drive's device.
  explicit cdrom_interface(const char* path);
  virtual ~cdrom_interface() = default;
  cdrom_interface(const cdrom_interface&) = delete;
  cdrom_interface& operator=(const cdrom_interface&) = delete;

  // Opens the medium (a null path keeps the stored one) and reads block 0.
  bool insert_cdrom(const char* path = nullptr);
  void eject_cdrom();
  // Blocks of 2048 bytes.
  uint32_t capacity();
  // buf must hold 804 bytes (a whole table of 100 tracks); *length gets the
  // reply's length.
  bool read_toc(uint8_t* buf, int* length, bool msf, int start_track, int format);
  // size 2048 (user data) or 2352 (a raw mode-1 sector).
  bool read_block(uint8_t* buf, uint32_t block, int size);

 private:
  logfunctions log;
  int fd = -1;  // 1 while a medium is open
  std::string path;
  host::cdrom_medium medium;
};
