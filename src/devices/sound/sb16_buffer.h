// The byte FIFO of the sound card's units (DSP, MPU-401, emulator port): a
// ring that holds at most its size minus one bytes, plus the command being
// collected through it and how many argument bytes that command needs.
#pragma once

#include <cstdint>
#include <memory>

#include "framework/logging.h"

class qz_sb16_buffer {
 public:
  qz_sb16_buffer() = default;
  qz_sb16_buffer(const qz_sb16_buffer&) = delete;
  qz_sb16_buffer& operator=(const qz_sb16_buffer&) = delete;

  // New storage of size bytes (none on failure: every put then fails),
  // empty and without a command; log takes the panic of an overlong puts.
  void init(unsigned size, logfunctions* log);
  void free_storage();

  bool put(uint8_t data);
  // Formats a text of at most the size minus one characters and puts it;
  // false when the FIFO filled up.
  bool puts(const char* format, ...) QZ_PRINTF(2, 3);
  // Takes the oldest byte; an empty FIFO keeps its state, answers false and
  // yields the byte taken last.
  bool get(uint8_t* data);
  // Two bytes, low first; one held byte alone.
  uint16_t getw();
  // Two bytes, high first; one held byte as the high one.
  uint16_t getw1();
  unsigned bytes() const;
  bool empty() const { return bytes() == 0; }
  bool full() const { return length == 0 || (head + 1) % length == tail; }
  void flush() { tail = head; }

  void newcommand(uint8_t value, unsigned needed) {
    command = value;
    has_command = true;
    bytes_needed = needed;
  }
  void clearcommand() {
    command = 0;
    has_command = false;
    bytes_needed = 0;
  }
  bool hascommand() const { return has_command; }
  bool commanddone() const { return has_command && bytes() >= bytes_needed; }
  uint8_t currentcommand() const { return command; }
  unsigned commandbytes() const { return bytes_needed; }
  // A system-exclusive message ends at the bytes held so far.
  void set_commandbytes(unsigned needed) { bytes_needed = needed; }
  // Emptied with its command cleared.
  void reset() {
    flush();
    clearcommand();
  }

 private:
  std::unique_ptr<uint8_t[]> buffer;
  unsigned head = 0, tail = 0, length = 0;
  uint8_t command = 0;
  bool has_command = false;
  unsigned bytes_needed = 0;
  logfunctions* log = nullptr;
};
