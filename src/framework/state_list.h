// Saved-state lists. A device's register_state builds its list with a
// qz_state_list_c: one call per field, each binding a live variable under
// the name the state files use. The list makes room for every field added,
// so nothing is counted by hand.
//
//   qz_state_list_c list("pic", "PIC State");   // tamvu.pic
//   qz_state_list_c master = list.list("master");
//   master.hex("imr", &chip.imr).flag("INT", &chip.INT).dec("byte_expected", &b);
//
// Value texts: dec in decimal (signed variables keep their sign); hex as
// "0x%02x", "0x%04x" or "0x%08x" by the variable's width, 64-bit ones as 0x
// and their digits; flag "true" or "false"; bytes in a raw file of their own
// named list.field. Any other parameter made with get() as its parent is
// listed as well.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "framework/param.h"

// The name of element n of a list or field series named by index, such as
// "%u" or "0x%02x".
struct state_name_t {
  char text[32];
  operator const char*() const { return text; }
};
state_name_t state_index_name(const char* name_format, size_t n);

class qz_state_list_c {
 public:
  // A list of the state root: the one list of a device.
  qz_state_list_c(const char* name, const char* title);
  // A list inside parent.
  qz_state_list_c(qz_list_c* parent, const char* name, const char* title = nullptr);

  // A list inside this one.
  qz_state_list_c list(const char* name, const char* title = nullptr) {
    return qz_state_list_c(list_, name, title);
  }
  qz_list_c* get() const { return list_; }

  template <class T>
  qz_state_list_c& dec(const char* name, T* var) {
    static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>, "dec takes an integer");
    new qz_shadow_num_c(list_, name, var);
    return *this;
  }
  template <class T>
  qz_state_list_c& hex(const char* name, T* var) {
    static_assert(std::is_unsigned_v<T> && !std::is_same_v<T, bool>, "hex takes an unsigned");
    new qz_shadow_num_c(list_, name, var, 16);
    return *this;
  }
  qz_state_list_c& flag(const char* name, bool* var);
  // Bit bit of a 32-bit word.
  qz_state_list_c& flag(const char* name, uint32_t* var, int bit = 0);
  qz_state_list_c& bytes(const char* name, uint8_t* data, int size);

  // One field per element of an array, named by name_format ("%u",
  // "0x%02x") from its index plus first.
  template <class T, size_t N>
  qz_state_list_c& dec_each(const char* name_format, T (&array)[N], unsigned first = 0) {
    for (size_t i = 0; i < N; i++) dec(state_index_name(name_format, first + i), &array[i]);
    return *this;
  }
  template <class T, size_t N>
  qz_state_list_c& hex_each(const char* name_format, T (&array)[N], unsigned first = 0) {
    for (size_t i = 0; i < N; i++) hex(state_index_name(name_format, first + i), &array[i]);
    return *this;
  }

 private:
  qz_list_c* list_;
};
