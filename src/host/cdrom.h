// A CD-ROM medium on the host: an image file or a host drive, read in
// 2048-byte blocks. On Windows a drive is named by its letter ("D:"); on
// Linux by its device path ("/dev/sr0"), and drive letters name nothing.
#pragma once

#include <cstdint>
#include <string>

namespace host {

class cdrom_medium {
 public:
  cdrom_medium() = default;
  ~cdrom_medium() { close(); }
  cdrom_medium(const cdrom_medium&) = delete;
  cdrom_medium& operator=(const cdrom_medium&) = delete;

  // Opens an image file, or the host drive that the path names (a drive
  // letter when drive_letter is set), which is asked to load its medium.
  // False with the reason in error().
  bool open(const char* path, bool drive_letter);
  void close();
  bool is_open() const { return handle != -1; }
  bool is_drive() const { return drive; }
  // The medium's size in bytes; -1 when unknown.
  int64_t size();
  // The bytes read; -1 when the position cannot be set.
  int64_t read_at(void* buf, uint32_t count, int64_t pos);
  // Asks a drive to eject its medium.
  void eject();
  // A drive's own READ TOC reply (format in bits 3-0, MSF addresses when
  // msf is set), its length cut to max; -1 when the drive gives none.
  int read_toc(uint8_t* buf, int max, bool msf, int start_track, int format);
  const std::string& error() const { return last_error; }

 private:
  intptr_t handle = -1;
  bool drive = false;
  std::string last_error;
};

}  // namespace host
