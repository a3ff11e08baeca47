// Windows packet capture: PACKET.DLL, loaded at run time, with its twelve
// entry points looked up by name.
#include <windows.h>

#include <cstring>

#include "host/packet_capture.h"
#include "host/packet_library_win32.h"

namespace host {

namespace {

// Drives the capture DLL through a table of function pointers. Loading opens the DLL and fills the
// table, and the library object then opens adapters that call through it. An adapter needs its
// send and receive packet objects allocated before frames can move. Calls that report failure
// through the shared result check leave the Windows error code for last_error.
struct entry_points {
  library_adapter* (*open_adapter)(char* name);
  void (*close_adapter)(library_adapter* adapter);
  BOOLEAN (*set_hw_filter)(library_adapter* adapter, ULONG filter);
  BOOLEAN (*set_bpf)(library_adapter* adapter, void* program);
  BOOLEAN (*get_adapter_names)(char* names, ULONG* size);
  BOOLEAN (*send_packet)(library_adapter* adapter, library_packet* packet, BOOLEAN sync);
  BOOLEAN (*receive_packet)(library_adapter* adapter, library_packet* packet, BOOLEAN sync);
  BOOLEAN (*set_buff)(library_adapter* adapter, int size);
  BOOLEAN (*set_read_timeout)(library_adapter* adapter, int timeout);
  library_packet* (*allocate_packet)();
  void (*init_packet)(library_packet* packet, void* buffer, UINT length);
  void (*free_packet)(library_packet* packet);
};

// F is deduced from the table field, so the address takes on the signature declared there.
template <class F>
bool find(HMODULE dll, const char* name, F* entry) {
  *entry = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(dll, name)));
  return *entry != nullptr;
}

// Hosts of the NT family (and versions before 4) take the adapter name in
// UTF-16.
bool wide_names() {
  // GetVersion sets the top bit on hosts outside the NT family and holds the major version in the
  // low byte. An NT host therefore passes the first test, while a non-NT host of major version 4
  // fails both and uses narrow names.
  DWORD version = GetVersion();
  return version < 0x80000000u || (version & 0xFF) < 4;
}

// Keeps a reference to the library object's table, not a copy, so that object must outlive its
// adapters.
class win32_adapter : public packet_adapter {
 public:
  win32_adapter(const entry_points& e, library_adapter* a) : e(e), adapter(a) {}

  bool set_hw_filter(uint32_t filter) override { return result(e.set_hw_filter(adapter, filter)); }
  bool set_buff(int bytes) override { return result(e.set_buff(adapter, bytes)); }
  bool set_read_timeout(int ms) override { return result(e.set_read_timeout(adapter, ms)); }
  // Allocation bypasses result, so a null packet gives false but leaves last_error unchanged.
  bool allocate_send_packet() override { return (send = e.allocate_packet()) != nullptr; }
  bool allocate_recv_packet() override { return (recv = e.allocate_packet()) != nullptr; }

  bool send_packet(const uint8_t* frame, unsigned len) override {
    if (!send) return false;
    // Points the packet at the caller's frame without copying it here; the const_cast only fits
    // the entry point's signature.
    e.init_packet(send, const_cast<uint8_t*>(frame), len);
    return result(e.send_packet(adapter, send, TRUE));
  }

  unsigned receive_packet(uint8_t* buffer, unsigned size) override {
    if (!recv) return 0;
    e.init_packet(recv, buffer, size);
    // A failed read also returns 0, like an empty one; only the recorded error tells them apart.
    if (!result(e.receive_packet(adapter, recv, TRUE))) return 0;
    // The cap keeps the reported length within the caller's buffer.
    return recv->bytes_received < size ? unsigned(recv->bytes_received) : size;
  }

  bool read_event_signalled() override {
    // Hosts with wide names report true without looking at the event; on others the zero time-out
    // polls it without blocking.
    return wide_names() || WaitForSingleObject(adapter->read_event, 0) == WAIT_OBJECT_0;
  }
  unsigned long last_error() const override { return error; }

 private:
  bool result(BOOLEAN ok) {
    // Must come straight after the library call, before another Windows call can replace the error
    // code.
    if (!ok) error = GetLastError();
    return ok != 0;
  }
  const entry_points& e;
  library_adapter* adapter;
  library_packet* send = nullptr;
  library_packet* recv = nullptr;
  unsigned long error = 0;
};

class win32_library : public packet_library {
 public:
  explicit win32_library(HMODULE dll) : dll(dll) {}

  // Stops at the first missing name, so a library lacking one entry point is refused as a whole.
  bool find_all() {
    return find(dll, "PacketOpenAdapter", &e.open_adapter) &&
           find(dll, "PacketCloseAdapter", &e.close_adapter) &&
           find(dll, "PacketSetHwFilter", &e.set_hw_filter) &&
           find(dll, "PacketSetBpf", &e.set_bpf) &&
           find(dll, "PacketGetAdapterNames", &e.get_adapter_names) &&
           find(dll, "PacketSendPacket", &e.send_packet) &&
           find(dll, "PacketReceivePacket", &e.receive_packet) &&
           find(dll, "PacketSetBuff", &e.set_buff) &&
           find(dll, "PacketSetReadTimeout", &e.set_read_timeout) &&
           find(dll, "PacketAllocatePacket", &e.allocate_packet) &&
           find(dll, "PacketInitPacket", &e.init_packet) &&
           find(dll, "PacketFreePacket", &e.free_packet);
  }

  std::unique_ptr<packet_adapter> open_adapter(const char* name) override {
    // The name in the form the host wants, at most 512 bytes.
    char form[512] = {};
    if (wide_names()) {
      // The limit counts UTF-16 units: 512 / 2 - 1 = 255, which leaves the last unit of the zeroed
      // buffer as terminator.
      MultiByteToWideChar(CP_ACP, 0, name, -1, reinterpret_cast<wchar_t*>(form),
                          int(sizeof(form) / sizeof(wchar_t)) - 1);
    } else {
      // Copies at most 511 bytes, so the final zero stays and a longer name is cut.
      std::strncpy(form, name, sizeof(form) - 1);
    }
    library_adapter* a = e.open_adapter(form);
    // An adapter object may come back without a usable driver handle, which also counts as not
    // opened.
    if (!a || a->file == INVALID_HANDLE_VALUE) return nullptr;
    return std::make_unique<win32_adapter>(e, a);
  }

 private:
  HMODULE dll;
  // All null until find_all has succeeded, so open_adapter must not be called before that.
  entry_points e{};
};

}  // namespace

// The library stays loaded for the run: its adapter stays open as long.
std::unique_ptr<packet_library> packet_library::load() {
  HMODULE dll = LoadLibraryA("PACKET.DLL");
  if (!dll) return nullptr;
  auto library = std::make_unique<win32_library>(dll);
  if (!library->find_all()) return nullptr;
  return library;
}

}  // namespace host
