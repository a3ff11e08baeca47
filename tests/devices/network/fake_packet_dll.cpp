// A stand-in for the Windows packet-capture library (PACKET.DLL), built
// next to the Windows test program so that the capture back-end's Windows
// path runs under wine: one adapter, "tamvu-fake0" (asked for in UTF-16),
// that keeps what is sent and hands out the capture records a test queued.
// The fake_* entry points are the test's handles on it.
#include <windows.h>

#include <cstdint>
#include <cstring>

#include "host/packet_library_win32.h"

namespace {

using host::library_adapter;
using host::library_packet;

library_adapter the_adapter;
library_packet packets[4];
int packet_count = 0;
ULONG hw_filter = 0;
int buff_size = 0, read_timeout = 0;
uint8_t sent[2048];
unsigned sent_len = 0;
uint8_t queued[8192];
unsigned queued_len = 0;

}  // namespace

#define EXPORT extern "C" __declspec(dllexport)

EXPORT library_adapter* PacketOpenAdapter(char* name) {
  const wchar_t wanted[] = L"tamvu-fake0";
  if (std::memcmp(name, wanted, sizeof(wanted)) != 0) return nullptr;
  the_adapter.file = reinterpret_cast<HANDLE>(1);
  return &the_adapter;
}
EXPORT void PacketCloseAdapter(library_adapter*) {}
EXPORT BOOLEAN PacketSetHwFilter(library_adapter*, ULONG filter) {
  hw_filter = filter;
  return TRUE;
}
EXPORT BOOLEAN PacketSetBpf(library_adapter*, void*) { return TRUE; }
EXPORT BOOLEAN PacketGetAdapterNames(char*, ULONG*) { return FALSE; }
EXPORT BOOLEAN PacketSendPacket(library_adapter*, library_packet* p, BOOLEAN) {
  if (p->length > sizeof(sent)) return FALSE;
  std::memcpy(sent, p->buffer, p->length);
  sent_len = p->length;
  return TRUE;
}
EXPORT BOOLEAN PacketReceivePacket(library_adapter*, library_packet* p, BOOLEAN) {
  unsigned n = queued_len < p->length ? queued_len : p->length;
  std::memcpy(p->buffer, queued, n);
  p->bytes_received = n;
  queued_len = 0;
  return TRUE;
}
EXPORT BOOLEAN PacketSetBuff(library_adapter*, int size) {
  buff_size = size;
  return TRUE;
}
EXPORT BOOLEAN PacketSetReadTimeout(library_adapter*, int timeout) {
  read_timeout = timeout;
  return TRUE;
}
EXPORT library_packet* PacketAllocatePacket() {
  return packet_count < 4 ? &packets[packet_count++] : nullptr;
}
EXPORT void PacketInitPacket(library_packet* p, void* buffer, UINT length) {
  p->buffer = buffer;
  p->length = length;
  p->bytes_received = 0;
}
EXPORT void PacketFreePacket(library_packet*) {}

EXPORT void fake_settings(ULONG* filter, int* buff, int* timeout) {
  *filter = hw_filter;
  *buff = buff_size;
  *timeout = read_timeout;
}
EXPORT unsigned fake_sent(uint8_t* out, unsigned size) {
  unsigned n = sent_len < size ? sent_len : size;
  std::memcpy(out, sent, n);
  return n;
}
EXPORT void fake_queue_records(const uint8_t* records, unsigned len) {
  queued_len = len < sizeof(queued) ? len : unsigned(sizeof(queued));
  std::memcpy(queued, records, queued_len);
}
