#include "devices/board/scancodes.h"

#include <cstdlib>

namespace {

// The make bytes of each key in sets 1, 2 and 3, as hexadecimal text.
const char* const make_text[QZ_KEY_NBKEYS][3] = {
    {"1D", "14", "11"},  // CTRL_L
    {"2A", "12", "12"},  // SHIFT_L
    {"3B", "05", "07"},  // F1
    {"3C", "06", "0F"},  // F2
    {"3D", "04", "17"},  // F3
    {"3E", "0C", "1F"},  // F4
    {"3F", "03", "27"},  // F5
    {"40", "0B", "2F"},  // F6
    {"41", "83", "37"},  // F7
    {"42", "0A", "3F"},  // F8
    {"43", "01", "47"},  // F9
    {"44", "09", "4F"},  // F10
    {"57", "78", "56"},  // F11
    {"58", "07", "5E"},  // F12
    {"E0 1D", "E0 14", "58"},  // CTRL_R
    {"36", "59", "59"},  // SHIFT_R
    {"3A", "58", "14"},  // CAPS_LOCK
    {"45", "77", "76"},  // NUM_LOCK
    {"38", "11", "19"},  // ALT_L
    {"E0 38", "E0 11", "39"},  // ALT_R
    {"1E", "1C", "1C"},  // A
    {"30", "32", "32"},  // B
    {"2E", "21", "21"},  // C
    {"20", "23", "23"},  // D
    {"12", "24", "24"},  // E
    {"21", "2B", "2B"},  // F
    {"22", "34", "34"},  // G
    {"23", "33", "33"},  // H
    {"17", "43", "43"},  // I
    {"24", "3B", "3B"},  // J
    {"25", "42", "42"},  // K
    {"26", "4B", "4B"},  // L
    {"32", "3A", "3A"},  // M
    {"31", "31", "31"},  // N
    {"18", "44", "44"},  // O
    {"19", "4D", "4D"},  // P
    {"10", "15", "15"},  // Q
    {"13", "2D", "2D"},  // R
    {"1F", "1B", "1B"},  // S
    {"14", "2C", "2C"},  // T
    {"16", "3C", "3C"},  // U
    {"2F", "2A", "2A"},  // V
    {"11", "1D", "1D"},  // W
    {"2D", "22", "22"},  // X
    {"15", "35", "35"},  // Y
    {"2C", "1A", "1A"},  // Z
    {"0B", "45", "45"},  // 0
    {"02", "16", "16"},  // 1
    {"03", "1E", "1E"},  // 2
    {"04", "26", "26"},  // 3
    {"05", "25", "25"},  // 4
    {"06", "2E", "2E"},  // 5
    {"07", "36", "36"},  // 6
    {"08", "3D", "3D"},  // 7
    {"09", "3E", "3E"},  // 8
    {"0A", "46", "46"},  // 9
    {"01", "76", "08"},  // ESC
    {"39", "29", "29"},  // SPACE
    {"28", "52", "52"},  // SINGLE_QUOTE
    {"33", "41", "41"},  // COMMA
    {"34", "49", "49"},  // PERIOD
    {"35", "4A", "4A"},  // SLASH
    {"27", "4C", "4C"},  // SEMICOLON
    {"0D", "55", "55"},  // EQUALS
    {"1A", "54", "54"},  // LEFT_BRACKET
    {"2B", "5D", "53"},  // BACKSLASH
    {"1B", "5B", "5B"},  // RIGHT_BRACKET
    {"0C", "4E", "4E"},  // MINUS
    {"29", "0E", "0E"},  // GRAVE
    {"0E", "66", "66"},  // BACKSPACE
    {"1C", "5A", "5A"},  // ENTER
    {"0F", "0D", "0D"},  // TAB
    {"56", "61", "13"},  // LEFT_BACKSLASH
    {"E0 2A E0 37", "E0 12 E0 7C", "57"},  // PRINT
    {"46", "7E", "5F"},  // SCRL_LOCK
    {"E1 1D 45 E1 9D C5", "E1 14 77 E1 F0 14 F0 77", "62"},  // PAUSE
    {"E0 52", "E0 70", "67"},  // INSERT
    {"E0 53", "E0 71", "64"},  // DELETE
    {"E0 47", "E0 6C", "6E"},  // HOME
    {"E0 4F", "E0 69", "65"},  // END
    {"E0 49", "E0 7D", "6F"},  // PAGE_UP
    {"E0 51", "E0 7A", "6D"},  // PAGE_DOWN
    {"4E", "79", "7C"},  // KP_ADD
    {"4A", "7B", "84"},  // KP_SUBTRACT
    {"4F", "69", "69"},  // KP_END
    {"50", "72", "72"},  // KP_DOWN
    {"51", "7A", "7A"},  // KP_PAGE_DOWN
    {"4B", "6B", "6B"},  // KP_LEFT
    {"4D", "74", "74"},  // KP_RIGHT
    {"47", "6C", "6C"},  // KP_HOME
    {"48", "75", "75"},  // KP_UP
    {"49", "7D", "7D"},  // KP_PAGE_UP
    {"52", "70", "70"},  // KP_INSERT
    {"53", "71", "71"},  // KP_DELETE
    {"4C", "73", "73"},  // KP_5
    {"E0 48", "E0 75", "63"},  // UP
    {"E0 50", "E0 72", "60"},  // DOWN
    {"E0 4B", "E0 6B", "61"},  // LEFT
    {"E0 4D", "E0 74", "6A"},  // RIGHT
    {"E0 1C", "E0 5A", "79"},  // KP_ENTER
    {"37", "7C", "7E"},  // KP_MULTIPLY
    {"E0 35", "E0 4A", "77"},  // KP_DIVIDE
    {"E0 5B", "E0 1F", "8B"},  // WIN_L
    {"E0 5C", "E0 27", "8C"},  // WIN_R
    {"E0 5D", "E0 2F", "8D"},  // MENU
    {"54", "84", "57"},  // ALT_SYSREQ
    {"E0 46", "E0 7E", "62"},  // CTRL_BREAK
    {"E0 6A", "E0 38", "38"},  // INT_BACK
    {"E0 69", "E0 30", "30"},  // INT_FORWARD
    {"E0 68", "E0 28", "28"},  // INT_STOP
    {"E0 6C", "E0 48", "48"},  // INT_MAIL
    {"E0 65", "E0 10", "10"},  // INT_SEARCH
    {"E0 66", "E0 18", "18"},  // INT_FAV
    {"E0 32", "E0 3A", "97"},  // INT_HOME
    {"E0 6B", "E0 40", "40"},  // POWER_MYCOMP
    {"E0 21", "E0 2B", "99"},  // POWER_CALC
    {"E0 5F", "E0 3F", "7F"},  // POWER_SLEEP
    {"E0 5E", "E0 37", ""},  // POWER_POWER
    {"E0 63", "E0 5E", ""},  // POWER_WAKE
};

std::string bytes_of(const char* text) {
  std::string bytes;
  char* end;
  for (unsigned long b = std::strtoul(text, &end, 16); end != text; b = std::strtoul(text, &end, 16)) {
    bytes += char(b);
    text = end;
  }
  return bytes;
}

bool is_prefix(uint8_t b) { return b == 0xE0 || b == 0xE1; }

// The release of a make string by the rule of its set: set 1 sets bit 7 of
// every byte but the prefixes, set 2 puts 0xF0 before them, set 3 is 0xF0
// and the make code.
std::string break_of(unsigned set, const std::string& make) {
  if (make.empty()) return "";
  if (set == 3) return "\xF0" + make;
  std::string brk;
  for (char c : make) {
    uint8_t b = uint8_t(c);
    if (is_prefix(b))
      brk += c;
    else if (set == 1)
      brk += char(b | 0x80);
    else
      brk += std::string("\xF0") + c;
  }
  return brk;
}

struct scancode_tables {
  scancode_entry_t keys[QZ_KEY_NBKEYS][3];
  scancode_tables() {
    for (unsigned key = 0; key < QZ_KEY_NBKEYS; key++)
      for (unsigned set = 1; set <= 3; set++) {
        scancode_entry_t& e = keys[key][set - 1];
        e.make = bytes_of(make_text[key][set - 1]);
        e.brk = break_of(set, e.make);
      }
    // Print Screen releases in reverse order; Pause's press holds its own
    // release in sets 1 and 2.
    keys[QZ_KEY_PRINT][0].brk = bytes_of("E0 B7 E0 AA");
    keys[QZ_KEY_PRINT][1].brk = bytes_of("E0 F0 7C E0 F0 12");
    keys[QZ_KEY_PAUSE][0].brk.clear();
    keys[QZ_KEY_PAUSE][1].brk.clear();
  }
};

}  // namespace

const scancode_entry_t& scancode_table(unsigned key, unsigned set_index) {
  static const scancode_tables tables;
  return tables.keys[key][set_index];
}

// Rows by the high nibble of the set-2 byte; from 0x80 up every byte stays
// itself but for 0x83 and 0x84.
const uint8_t set2_to_set1_table[256] = {
    0xFF, 0x43, 0x41, 0x3F, 0x3D, 0x3B, 0x3C, 0x58, 0x64, 0x44, 0x42, 0x40, 0x3E, 0x0F, 0x29, 0x59,
    0x65, 0x38, 0x2A, 0x70, 0x1D, 0x10, 0x02, 0x5A, 0x66, 0x71, 0x2C, 0x1F, 0x1E, 0x11, 0x03, 0x5B,
    0x67, 0x2E, 0x2D, 0x20, 0x12, 0x05, 0x04, 0x5C, 0x68, 0x39, 0x2F, 0x21, 0x14, 0x13, 0x06, 0x5D,
    0x69, 0x31, 0x30, 0x23, 0x22, 0x15, 0x07, 0x5E, 0x6A, 0x72, 0x32, 0x24, 0x16, 0x08, 0x09, 0x5F,
    0x6B, 0x33, 0x25, 0x17, 0x18, 0x0B, 0x0A, 0x60, 0x6C, 0x34, 0x35, 0x26, 0x27, 0x19, 0x0C, 0x61,
    0x6D, 0x73, 0x28, 0x74, 0x1A, 0x0D, 0x62, 0x6E, 0x3A, 0x36, 0x1C, 0x1B, 0x75, 0x2B, 0x63, 0x76,
    0x55, 0x56, 0x77, 0x78, 0x79, 0x7A, 0x0E, 0x7B, 0x7C, 0x4F, 0x7D, 0x4B, 0x47, 0x7E, 0x7F, 0x6F,
    0x52, 0x53, 0x50, 0x4C, 0x4D, 0x48, 0x01, 0x45, 0x57, 0x4E, 0x51, 0x4A, 0x37, 0x49, 0x46, 0x54,
    0x80, 0x81, 0x82, 0x41, 0x54, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8A, 0x8B, 0x8C, 0x8D, 0x8E, 0x8F,
    0x90, 0x91, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9A, 0x9B, 0x9C, 0x9D, 0x9E, 0x9F,
    0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF,
    0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7, 0xB8, 0xB9, 0xBA, 0xBB, 0xBC, 0xBD, 0xBE, 0xBF,
    0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0xCA, 0xCB, 0xCC, 0xCD, 0xCE, 0xCF,
    0xD0, 0xD1, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7, 0xD8, 0xD9, 0xDA, 0xDB, 0xDC, 0xDD, 0xDE, 0xDF,
    0xE0, 0xE1, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7, 0xE8, 0xE9, 0xEA, 0xEB, 0xEC, 0xED, 0xEE, 0xEF,
    0xF0, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9, 0xFA, 0xFB, 0xFC, 0xFD, 0xFE, 0xFF,
};
