/*
 * Moves bytes through a ring: head is where the next byte goes, tail the oldest byte held, and
 * both step modulo length; until init has given it storage, every put fails and every get yields
 * 0.
 */
#include "devices/sound/sb16_buffer.h"

#include <cstdarg>
#include <cstdio>
#include <new>
#include <vector>

void qz_sb16_buffer::init(unsigned size, logfunctions* logger) {
  buffer.reset(new (std::nothrow) uint8_t[size ? size : 1]());
  length = buffer ? size : 0;
  head = tail = 0;
  clearcommand();
  log = logger;
}

void qz_sb16_buffer::free_storage() {
  buffer.reset();
  length = head = tail = 0;
}

bool qz_sb16_buffer::put(uint8_t data) {
  if (full()) return false;
  buffer[head] = data;
  head = (head + 1) % length;
  return true;
}

bool qz_sb16_buffer::puts(const char* format, ...) {
  if (length == 0) return false;
  std::vector<char> text(length);
  va_list ap;
  va_start(ap, format);
  int n = std::vsnprintf(text.data(), length, format, ap);
  va_end(ap);
  // A text that just fits has length - 1 characters; a longer one is reported through log, if
  // there is one, and the loop then puts only what vsnprintf kept.
  if (n >= int(length) && log) log->panic("qz_sb16_buffer: puts() too long!");
  for (unsigned i = 0; i < length && text[i]; i++)
    if (!put(uint8_t(text[i]))) return false;
  return true;
}

bool qz_sb16_buffer::get(uint8_t* data) {
  if (length == 0) {
    *data = 0;
    return false;
  }
  if (empty()) {
    *data = buffer[(tail + length - 1) % length];
    return false;
  }
  *data = buffer[tail];
  tail = (tail + 1) % length;
  return true;
}

uint16_t qz_sb16_buffer::getw() {
  uint8_t low = 0, high = 0;
  get(&low);
  // get hands back the byte taken last when nothing is left, so a missing second byte must be
  // cleared here, or the first one would appear twice.
  if (!get(&high)) high = 0;
  return uint16_t(low | high << 8);
}

uint16_t qz_sb16_buffer::getw1() {
  uint8_t high = 0, low = 0;
  get(&high);
  if (!get(&low)) low = 0;
  return uint16_t(high << 8 | low);
}

unsigned qz_sb16_buffer::bytes() const {
  if (length == 0) return 0;
  return (head + length - tail) % length;
}
