// The capture library's adapter and packet objects, as far as the
// capture back-end reads them; the test's stand-in library lays them out
// from this same header.
#pragma once

#include <windows.h>

namespace host {

// The head of the library's adapter object: the driver handle, then its
// link name and write count, then the read event.
struct library_adapter {
  HANDLE file;
  char symbolic_link[64];
  int num_writes;
  HANDLE read_event;
};

// The library's packet object: its event and overlapped block, the
// attached buffer and its length, and the bytes the last read brought.
struct library_packet {
  HANDLE event;
  OVERLAPPED overlapped;
  void* buffer;
  UINT length;
  DWORD bytes_received;
  BOOLEAN io_complete;
};

}  // namespace host
