// Byte-order helpers for the image file formats, and allocation of tables
// whose size comes from a file header.
#pragma once

#include <cstdint>
#include <new>
#include <stdexcept>
#include <vector>

namespace image_bytes {

inline uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint64_t le64(const uint8_t* p) { return uint64_t(le32(p)) | uint64_t(le32(p + 4)) << 32; }
inline void put_le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (8 * i));
}
inline void put_le64(uint8_t* p, uint64_t v) {
  put_le32(p, uint32_t(v));
  put_le32(p + 4, uint32_t(v >> 32));
}

// Fills v with n copies of value; false when the memory cannot be had.
template <class T>
bool try_assign(std::vector<T>& v, size_t n, const T& value) {
  try {
    v.assign(n, value);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
}

}  // namespace image_bytes
