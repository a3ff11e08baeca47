// Windows implementation of the pipe streams: named pipes in byte mode with
// overlapped transfers. One write at a time may be in flight; while it is,
// further bytes wait, so a peer that stops reading never blocks the caller.
#include <windows.h>

#include "host/pipe.h"

namespace host {

struct pipe_stream::impl {
  HANDLE handle = INVALID_HANDLE_VALUE;
  OVERLAPPED write_op{};
  OVERLAPPED read_op{};
  uint8_t write_byte = 0;
  bool writing = false;  // write_op is in flight

  impl() {
    write_op.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    read_op.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  }
  ~impl() {
    if (handle != INVALID_HANDLE_VALUE) {
      CancelIo(handle);
      CloseHandle(handle);
    }
    if (write_op.hEvent) CloseHandle(write_op.hEvent);
    if (read_op.hEvent) CloseHandle(read_op.hEvent);
  }
  bool usable() const { return handle != INVALID_HANDLE_VALUE && write_op.hEvent && read_op.hEvent; }
};

namespace {

bool lost(DWORD error) {
  return error == ERROR_BROKEN_PIPE || error == ERROR_NO_DATA || error == ERROR_PIPE_NOT_CONNECTED ||
         error == ERROR_INVALID_HANDLE || error == ERROR_OPERATION_ABORTED;
}

// Waits for an overlapped operation that was started; true when it ended well.
bool finish(HANDLE handle, OVERLAPPED* op, BOOL started, DWORD* count) {
  if (started) return GetOverlappedResult(handle, op, count, FALSE) != 0;
  if (GetLastError() != ERROR_IO_PENDING) return false;
  return GetOverlappedResult(handle, op, count, TRUE) != 0;
}

}  // namespace

pipe_stream::pipe_stream(std::unique_ptr<impl> p) : p(std::move(p)) {}
pipe_stream::~pipe_stream() = default;

std::unique_ptr<pipe_stream> pipe_stream::serve(const char* name, serve_step* failed) {
  *failed = SERVE_CREATE;
  auto server = std::make_unique<impl>();
  server->handle = CreateNamedPipeA(
      name, PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_OVERLAPPED,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr);
  if (!server->usable()) return nullptr;
  *failed = SERVE_CONNECT;
  BOOL connected = ConnectNamedPipe(server->handle, &server->read_op);
  DWORD ignored;
  if (!connected && GetLastError() != ERROR_PIPE_CONNECTED &&
      !finish(server->handle, &server->read_op, FALSE, &ignored))
    return nullptr;
  return std::unique_ptr<pipe_stream>(new pipe_stream(std::move(server)));
}

std::unique_ptr<pipe_stream> pipe_stream::connect(const char* name) {
  auto client = std::make_unique<impl>();
  client->handle = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OVERLAPPED, nullptr);
  if (!client->usable()) return nullptr;
  return std::unique_ptr<pipe_stream>(new pipe_stream(std::move(client)));
}

stream_result pipe_stream::send(uint8_t byte) {
  DWORD count = 0;
  if (p->writing) {
    if (!GetOverlappedResult(p->handle, &p->write_op, &count, FALSE)) {
      DWORD error = GetLastError();
      if (error == ERROR_IO_INCOMPLETE) return STREAM_WAIT;
      return lost(error) ? STREAM_LOST : STREAM_WAIT;
    }
    p->writing = false;
  }
  p->write_byte = byte;
  ResetEvent(p->write_op.hEvent);
  if (WriteFile(p->handle, &p->write_byte, 1, nullptr, &p->write_op)) return STREAM_DONE;
  DWORD error = GetLastError();
  if (error == ERROR_IO_PENDING) {
    p->writing = true;  // the byte is on its way
    return STREAM_DONE;
  }
  return lost(error) ? STREAM_LOST : STREAM_WAIT;
}

stream_result pipe_stream::receive(uint8_t* byte) {
  DWORD available = 0;
  if (!PeekNamedPipe(p->handle, nullptr, 0, nullptr, &available, nullptr))
    return lost(GetLastError()) ? STREAM_LOST : STREAM_WAIT;
  if (available == 0) return STREAM_WAIT;
  // A byte is waiting, so the read ends at once.
  DWORD count = 0;
  ResetEvent(p->read_op.hEvent);
  BOOL started = ReadFile(p->handle, byte, 1, nullptr, &p->read_op);
  if (!finish(p->handle, &p->read_op, started, &count))
    return lost(GetLastError()) ? STREAM_LOST : STREAM_WAIT;
  return count == 1 ? STREAM_DONE : STREAM_WAIT;
}

}  // namespace host
