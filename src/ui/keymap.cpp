/*
 * Loads keymap text files into one global table and searches it by character or by host key.
 * load_keymap checks the path, then pulls lines from read_keymap_line, which skips blank and
 * comment lines and splits the rest into key, character and host columns. Names become codes only
 * in load_keymap, through key_code_by_name and the caller's converter, before the entry is
 * appended. Both searches scan in load order, so an earlier entry wins over a later one.
 */
#include "ui/keymap.h"

#include <cstring>
#include <filesystem>
#include <new>
#include <string>

#include "framework/logging.h"
#include "ui/keys.h"

std::vector<keymap_entry_t> keymap_table;

namespace {

// The reader's logger exists before the program starts.
struct keymap_logger : logfunctions {
  keymap_logger() { set_prefix("KMAP"); }
} keymap_log;

// Lines are read in pieces of at most this many characters.
constexpr int MAX_LINE = 254;
constexpr int MAX_COLUMNS = 3;

struct keymap_line_t {
  std::string key_name;
  std::string modifier_name;
  int32_t ascii;
  std::string host_name;
};

struct keymap_reader_t {
  std::FILE* file;
  int line_number;
  int32_t last_ascii;  // of the last accepted line
};

// The ASCII column: a quoted character or one of the words; false otherwise.
bool decode_ascii(const char* token, int32_t* ascii) {
  static const struct {
    const char* word;
    int32_t value;
  } WORDS[] = {{"space", ' '},      {"return", '\n'},     {"tab", '\t'},
               {"backslash", '\\'}, {"apostrophe", '\''}, {"none", -1}};
  // The uint8_t cast keeps characters above 0x7F positive, so none can be mistaken for the -1 of
  // "none".
  if (std::strlen(token) == 3 && token[0] == '\'' && token[2] == '\'') {
    *ascii = uint8_t(token[1]);
    return true;
  }
  for (const auto& w : WORDS) {
    if (std::strcmp(token, w.word) == 0) {
      *ascii = w.value;
      return true;
    }
  }
  return false;
}

// 0 with the next accepted line, or -1 at the end of the file or at a line
// that stops the reading.
int read_keymap_line(keymap_reader_t* reader, keymap_line_t* line) {
  char buf[MAX_LINE + 1];
  for (;;) {
    if (!std::fgets(buf, sizeof(buf), reader->file)) return -1;
    reader->line_number++;
    const char* columns[MAX_COLUMNS] = {};
    int n = 0;
    // Columns split at white space, so a quoted space cannot be written and needs the word
    // "space". Text after the third column is ignored.
    for (char* t = std::strtok(buf, " \t\r\n\f\v"); t && n < MAX_COLUMNS;
         t = std::strtok(nullptr, " \t\r\n\f\v")) {
      // Only a column that begins with # starts a comment; a quoted '#' begins with its quote and
      // stays a character.
      if (t[0] == '#') break;
      columns[n++] = t;
    }
    if (n == 0) continue;
    // Cuts at the first plus: "A+B" gives key A with modifier B. Without a plus the modifier stays
    // empty, which load_keymap stores as -1.
    const char* plus = std::strchr(columns[0], '+');
    line->key_name.assign(columns[0], plus ? size_t(plus - columns[0]) : std::strlen(columns[0]));
    line->modifier_name = plus ? plus + 1 : "";
    if (n < 2) {
      keymap_log.panic("keymap line %d: expected 3 columns", reader->line_number);
      return -1;
    }
    if (!decode_ascii(columns[1], &line->ascii)) {
      keymap_log.panic(
          "keymap line %d: ascii equivalent is \"%s\" but it must be char constant like 'x', or "
          "one of space,tab,return,none",
          reader->line_number, columns[1]);
      // If panic returns, the line goes on with the last accepted line's character, or 0 when
      // there was none.
      line->ascii = reader->last_ascii;
    }
    if (n < 3) {
      keymap_log.panic("keymap line %d: expected 3 columns", reader->line_number);
      return -1;
    }
    line->host_name = columns[2];
    reader->last_ascii = line->ascii;
    return 0;
  }
}

}  // namespace

void load_keymap(const char* path, host_key_converter_t converter) {
  std::error_code ec;
  std::filesystem::file_status st = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(st)) {
    keymap_log.panic("Can not stat keymap file '%s'.", path);
    return;
  }
  // On some hosts fopen can open a directory for reading, so the type is checked first.
  if (!std::filesystem::is_regular_file(st)) {
    keymap_log.panic("Keymap file '%s' is not a file", path);
    return;
  }
  keymap_reader_t reader{std::fopen(path, "r"), 0, 0};
  if (!reader.file) {
    keymap_log.panic("Can not open keymap file '%s'.", path);
    return;
  }
  keymap_line_t line;
  // A line with too few columns ends the load just as the end of the file does; entries already
  // added stay.
  while (read_keymap_line(&reader, &line) == 0) {
    int32_t key = key_code_by_name(line.key_name.c_str());
    int32_t modifier = line.modifier_name.empty() ? -1 : key_code_by_name(line.modifier_name.c_str());
    // Without a converter each entry gets host 0, so a search by host cannot tell them apart.
    int32_t host = converter ? converter(line.host_name.c_str()) : 0;
    if (key < 0) {
      keymap_log.panic("line %d: unknown QZ_KEY constant '%s'", reader.line_number,
                       line.key_name.c_str());
      continue;
    }
    if (host == -1) {
      keymap_log.panic("line %d: unknown host key name '%s' (wrong keymap ?)", reader.line_number,
                       line.host_name.c_str());
      continue;
    }
    try {
      keymap_table.push_back({key, modifier, line.ascii, host});
    } catch (const std::bad_alloc&) {
      keymap_log.panic("Can not allocate memory for keymap table.");
    }
  }
  std::fclose(reader.file);
}

// The result points into the table's storage, so use it before another load, which may move the
// entries.
const keymap_entry_t* find_keymap_by_ascii(int32_t ascii) {
  for (const keymap_entry_t& e : keymap_table)
    if (e.ascii == ascii) return &e;
  return nullptr;
}

const keymap_entry_t* find_keymap_by_host(int32_t host) {
  for (const keymap_entry_t& e : keymap_table)
    if (e.host == host) return &e;
  return nullptr;
}
