// The keyboard's scancodes: for every key code and each of the scancode
// sets 1, 2 and 3 the bytes of a press (make) and of a release (break), and
// the controller's table that translates set-2 bytes into set-1 bytes.
#pragma once

#include <cstdint>
#include <string>

#include "ui/keys.h"

struct scancode_entry_t {
  std::string make, brk;  // empty: the key sends nothing
};

// key is a key code below QZ_KEY_NBKEYS, set_index 0-2 for sets 1-3.
const scancode_entry_t& scancode_table(unsigned key, unsigned set_index);
extern const uint8_t set2_to_set1_table[256];
