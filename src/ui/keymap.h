// Keymap files: for each key, the character it types and the host key that
// produces it. The keyboard's paste looks keys up by character, the RFB
// front-end by host key. Messages are panics of the "KMAP" logger.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

struct keymap_entry_t {
  int32_t key;       // key code
  int32_t modifier;  // key code held with it, -1 for none
  int32_t ascii;     // the character typed, -1 for none
  int32_t host;      // the front-end's host key value, 0 without a converter
  bool operator==(const keymap_entry_t&) const = default;
};

// Every entry loaded so far, in file order; a second load appends.
extern std::vector<keymap_entry_t> keymap_table;

// A host key name to its value, -1 when the name is unknown.
typedef int32_t (*host_key_converter_t)(const char* name);

// Reads a keymap file into keymap_table; converter may be null.
void load_keymap(const char* path, host_key_converter_t converter);

// The first entry that types ascii, or for host the first that the host key
// produces; null when none does.
const keymap_entry_t* find_keymap_by_ascii(int32_t ascii);
const keymap_entry_t* find_keymap_by_host(int32_t host);
