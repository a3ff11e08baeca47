// Windows implementation of host CD-ROM media: image files and drives named
// by their letter, through device paths and device I/O control.
#include <windows.h>
#include <winioctl.h>
#include <ntddcdrm.h>

#include <cstdio>
#include <cstring>

#include "host/cdrom.h"

namespace host {

namespace {
HANDLE as_handle(intptr_t h) { return reinterpret_cast<HANDLE>(h); }

// Reads the error code before any other system call can replace it. Codes without a system message
// become "error" and the number; the line end that system messages carry is trimmed, so the text
// fits into a log line.
std::string system_error_text() {
  char text[256] = {};
  DWORD code = GetLastError();
  if (!FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                      text, sizeof(text), nullptr))
    std::snprintf(text, sizeof(text), "error %lu", static_cast<unsigned long>(code));
  size_t n = std::strlen(text);
  while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n' || text[n - 1] == ' ')) text[--n] = 0;
  return text;
}
}  // namespace

// Any medium already open is closed first, so a failed open leaves none.
bool cdrom_medium::open(const char* path, bool drive_letter) {
  close();
  char device[16];
  const char* name = path;
  if (drive_letter) {
    // "D:" becomes "\\.\D:", the device path that opens the drive itself and not a directory on
    // it.
    std::snprintf(device, sizeof(device), "\\\\.\\%s", path);
    name = device;
  }
  HANDLE h = CreateFileA(name, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_FLAG_RANDOM_ACCESS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    last_error = system_error_text();
    return false;
  }
  handle = reinterpret_cast<intptr_t>(h);
  drive = drive_letter;
  if (drive) {
    DWORD unused;
    // The result is ignored: an empty drive still counts as open, and size() answers -1 if no
    // length can be had.
    DeviceIoControl(h, IOCTL_STORAGE_LOAD_MEDIA, nullptr, 0, nullptr, 0, &unused, nullptr);
  }
  return true;
}

void cdrom_medium::close() {
  if (handle != -1) CloseHandle(as_handle(handle));
  handle = -1;
  drive = false;
}

int64_t cdrom_medium::size() {
  if (handle == -1) return -1;
  // GetFileSizeEx serves files, not devices, so a drive is asked for the length of its medium.
  if (drive) {
    GET_LENGTH_INFORMATION info{};
    DWORD got;
    if (!DeviceIoControl(as_handle(handle), IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &info,
                         sizeof(info), &got, nullptr))
      return -1;
    return int64_t(info.Length.QuadPart);
  }
  LARGE_INTEGER size;
  if (!GetFileSizeEx(as_handle(handle), &size)) return -1;
  return int64_t(size.QuadPart);
}

int64_t cdrom_medium::read_at(void* buf, uint32_t count, int64_t pos) {
  if (handle == -1) return -1;
  LARGE_INTEGER at;
  at.QuadPart = pos;
  // A negative position fails here and gives -1, whereas a failed read below counts as 0 bytes. On
  // a drive, position and count must be multiples of the sector size.
  if (!SetFilePointerEx(as_handle(handle), at, nullptr, FILE_BEGIN)) return -1;
  DWORD got = 0;
  if (!ReadFile(as_handle(handle), buf, count, &got, nullptr)) return 0;
  return int64_t(got);
}

void cdrom_medium::eject() {
  if (handle == -1 || !drive) return;
  DWORD unused;
  DeviceIoControl(as_handle(handle), IOCTL_STORAGE_EJECT_MEDIA, nullptr, 0, nullptr, 0, &unused,
                  nullptr);
}

int cdrom_medium::read_toc(uint8_t* buf, int max, bool msf, int start_track, int format) {
  if (handle == -1 || !drive || max < 4) return -1;
  // Format in bits 3-0 and MSF in bit 7 of the first byte, the track next.
  uint8_t request[sizeof(CDROM_READ_TOC_EX)] = {};
  // Format 2 with MSF addresses gives 0x82.
  request[0] = uint8_t((format & 0x0F) | (msf ? 0x80 : 0));
  request[1] = uint8_t(start_track);
  static uint8_t reply[4096];
  DWORD got = 0;
  if (!DeviceIoControl(as_handle(handle), IOCTL_CDROM_READ_TOC_EX, request, sizeof(request), reply,
                       sizeof(reply), &got, nullptr) ||
      got < 4)
    return -1;
  // The reply's first two bytes, high byte first, count what follows them: 0x00 0x12 stands for 20
  // bytes in all. The copy is limited to what arrived and to max.
  int length = (reply[0] << 8 | reply[1]) + 2;
  if (length > int(got)) length = int(got);
  if (length > max) length = max;
  std::memcpy(buf, reply, size_t(length));
  return length;
}

}  // namespace host
