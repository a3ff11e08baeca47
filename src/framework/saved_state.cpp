/*
 * Turns a parameter tree into text and turns such text back into parameter values. Writing walks
 * the tree recursively; byte blocks go to raw files of their own, whose names stand in the text as
 * values. Reading has two phases: a file is parsed and checked against the existing tree into a
 * pending list, and apply() then carries that list into the parameters. The tree acts as the
 * schema, so parameters are matched by name and not created here. Pending entries hold bare
 * parameter pointers, so the tree has to stay as it is between the two phases.
 */
#include "framework/saved_state.h"

#include <cinttypes>
#include <cstring>
#include <fstream>
#include <sstream>

#include "framework/logging.h"
#include "framework/siminterface.h"

namespace {

logfunctions& state_log() {
  static logfunctions fallback;
  return sim_log ? *sim_log : fallback;
}

std::string lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

void put_indent(std::FILE* fp, int depth) {
  for (int i = 0; i < depth; i++) std::fputs("  ", fp);
}

void write_number(std::FILE* fp, qz_param_num_c* p) {
  int64_t v = p->get64();
  if (p->get_type() == PT_BOOL) {
    std::fputs(v ? "true" : "false", fp);
  } else if (p->get_type() == PT_ENUM) {
    std::fputs(static_cast<qz_param_enum_c*>(p)->get_selected(), fp);
  } else if (p->get_base() == 16) {
    const char* format = p->get_format();
    // A maximum above 32 bits selects 64-bit output. The cast makes a maximum of -1 count as wide
    // too, since it becomes 0xFFFFFFFFFFFFFFFF.
    bool wide = (uint64_t(p->get_max()) >> 32) != 0;
    // The argument's width has to match the conversion in the format; the search for PRIx64 tells
    // which width the parameter's own format expects.
    if (format && std::strstr(format, PRIx64))
      std::fprintf(fp, format, uint64_t(v));
    else if (format)
      std::fprintf(fp, format, unsigned(v));
    else if (wide)
      std::fprintf(fp, "0x%" PRIx64, uint64_t(v));
    else
      std::fprintf(fp, "0x%x", unsigned(v));
  } else if (p->get_min() < 0) {
    // The whole signed value, so that a negative one keeps its sign.
    std::fprintf(fp, "%" PRId64, v);
  } else if ((uint64_t(p->get_max()) >> 32) != 0) {
    std::fprintf(fp, "%" PRIu64, uint64_t(v));
  } else {
    std::fprintf(fp, "%u", unsigned(v));
  }
}

// A byte block's file: list.name, or list.name.2 and so on when an earlier
// block of the same save has taken that name (compared without case, as
// Windows file names are).
std::string block_file_name(qz_param_c* p, std::set<std::string>* used) {
  // A block "b" under a parent "a" is named "a.b"; the next such block of the same save gets
  // "a.b.2", then "a.b.3". The set holds lower-case names, so "A.B" collides with "a.b" too.
  std::string base = std::string(p->get_parent() ? p->get_parent()->get_name() : "") + "." +
                     p->get_name();
  if (!used) return base;
  std::string name = base;
  for (int n = 2; used->count(lower(name)); n++) name = base + "." + std::to_string(n);
  used->insert(lower(name));
  return name;
}

// Strict number: optional sign, decimal or 0x hexadecimal, nothing after.
bool parse_value_number(const std::string& t, int64_t* out) {
  size_t i = 0;
  bool negative = false;
  if (i < t.size() && (t[i] == '-' || t[i] == '+')) negative = t[i++] == '-';
  int base = 10;
  if (i + 1 < t.size() && t[i] == '0' && (t[i + 1] == 'x' || t[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  // Catches an empty value, a lone sign and a bare "0x", which leave the loop no digit.
  if (i >= t.size()) return false;
  uint64_t v = 0;
  for (; i < t.size(); i++) {
    int d;
    char c = t[i];
    if (c >= '0' && c <= '9') d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return false;
    // Tests before multiplying, since unsigned overflow would wrap unseen. In decimal with v at
    // 1844674407370955161, a digit 5 gives exactly UINT64_MAX and passes, while a 6 lowers the
    // limit to 1844674407370955160 and is refused.
    if (v > (UINT64_MAX - uint64_t(d)) / uint64_t(base)) return false;
    v = v * uint64_t(base) + uint64_t(d);
  }
  // The magnitude of INT64_MIN is one more than INT64_MAX, hence the + 1. Without a minus sign the
  // full unsigned range is accepted, and values above INT64_MAX come out negative with the same
  // bits.
  if (negative && v > uint64_t(INT64_MAX) + 1) return false;
  *out = negative ? int64_t(0 - v) : int64_t(v);
  return true;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A byte block's file must be a plain name inside the state directory.
bool plain_file_name(const std::string& name) {
  // Rejecting "..", separators and colons keeps the joined path dir/name from leading to another
  // directory or drive.
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name)
    if (c == '/' || c == '\\' || c == ':' || static_cast<unsigned char>(c) < 0x20) return false;
  return true;
}

}  // namespace

// Answers 1 for a parameter written and 0 for null or a type without a text form. A block file
// that fails does not change the answer: it is logged and clears save->blocks_written, which the
// caller has to check.
int write_state_node(std::FILE* fp, qz_param_c* p, const char* dir, int depth,
                     state_save_t* save) {
  put_indent(fp, depth);
  if (!p) return 0;
  std::fprintf(fp, "%s = ", p->get_name());
  switch (p->get_type()) {
    case PT_NUM:
    case PT_BOOL:
    case PT_ENUM:
      write_number(fp, static_cast<qz_param_num_c*>(p));
      break;
    case PT_STRING: {
      auto* s = static_cast<qz_param_string_c*>(p);
      // Raw strings are written at full size, not up to a zero byte: 00 1F A0 with ':' as
      // separator becomes "00:1f:a0".
      if (s->is_raw()) {
        const uint8_t* bytes = s->get_raw();
        for (int i = 0; i < s->get_maxsize(); i++) {
          if (i > 0 && s->get_separator()) std::fputc(s->get_separator(), fp);
          std::fprintf(fp, "%02x", bytes[i]);
        }
      } else {
        std::fputs(s->getptr(), fp);
      }
      break;
    }
    case PT_DATA: {
      auto* d = static_cast<qz_shadow_data_c*>(p);
      std::string name = block_file_name(p, save ? &save->block_names : nullptr);
      std::fputs(name.c_str(), fp);
      std::string path = dir ? std::string(dir) + "/" + name : name;
      // A state without one of its blocks cannot be restored: the save fails.
      std::FILE* raw = std::fopen(path.c_str(), "wb");
      bool written = raw && std::fwrite(d->getptr(), 1, size_t(d->get_size()), raw) ==
                                size_t(d->get_size());
      // fclose flushes what fwrite left in the buffer, so a full disk may show only here.
      if (raw && std::fclose(raw) != 0) written = false;
      if (!written) {
        state_log().error("cannot write the byte block's file '%s'", path.c_str());
        if (save) save->blocks_written = false;
      }
      break;
    }
    case PT_LIST: {
      auto* l = static_cast<qz_list_c*>(p);
      std::fputs("{\n", fp);
      for (int i = 0; i < l->get_size(); i++)
        write_state_node(fp, l->get(i), dir, depth + 1, save);
      put_indent(fp, depth);
      std::fputs("}", fp);
      break;
    }
    default:
      std::fputc('\n', fp);
      return 0;
  }
  std::fputc('\n', fp);
  return 1;
}

bool qz_state_reader_c::read_file(qz_list_c* base, const char* dir, const char* name) {
  std::string path = std::string(dir) + "/" + name;
  // Binary mode leaves carriage returns in the text on every host; read_text strips them itself.
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    state_log().error("cannot open the state file '%s'", path.c_str());
    return false;
  }
  std::stringstream text;
  text << in.rdbuf();
  return read_text(base, dir, name, text.str(), path);
}

// Parses line by line, with current as the list in which names are looked up. Accepted values
// collect in the local found, so a refusal can simply return.
bool qz_state_reader_c::read_text(qz_list_c* base, const char* dir, const char* name,
                                  const std::string& text, const std::string& file) {
  if (!base || !base->get_by_name(name)) {
    state_log().error("the state file '%s' names no part of this machine", file.c_str());
    return false;
  }
  std::vector<value_t> found;
  int line_no = 0;
  auto refuse = [&](const char* why) {
    state_log().error("the state file '%s' is refused at line %d: %s", file.c_str(), line_no, why);
    return false;
  };
  qz_list_c* current = base;
  int depth = 0;       // lists open below base
  // While this is above zero, names are not looked up and only braces count: an unknown list
  // holding one nested list goes 1, 2, 1, 0.
  int skipping = 0;    // lists open inside an unknown list
  bool done = false;   // the file's own list is closed
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    line_no++;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t start = line.find_first_not_of(' ');
    if (start == std::string::npos) continue;
    if (done) return refuse("text after the end of the state");
    if (line.compare(start, std::string::npos, "}") == 0) {
      if (skipping) {
        skipping--;
      } else {
        // Never above the file's own list: a state file reaches nothing else.
        if (depth == 0) return refuse("a '}' closes no list");
        current = current->get_parent();
        if (--depth == 0) done = true;
      }
      continue;
    }
    // For "  cs = 0x10" start is 2 and blank is 4, so the name is "cs" and the value begins at 7.
    // The value runs to the end of the line and may hold spaces; a line ending in " =" has an
    // empty one.
    size_t blank = line.find(' ', start);
    std::string pname = line.substr(start, blank == std::string::npos ? std::string::npos
                                                                      : blank - start);
    std::string value;
    if (blank != std::string::npos && line.compare(blank, 3, " = ") == 0)
      value = line.substr(blank + 3);
    else if (blank == std::string::npos || line.compare(blank, std::string::npos, " =") != 0)
      return refuse("the line is not 'name = value'");
    if (skipping) {
      if (value == "{") skipping++;
      continue;
    }
    // At depth 0 current is still base, and without this test a file could set another of its
    // children.
    if (depth == 0 && lower(pname) != lower(name))
      return refuse("the file does not begin with its own list");
    qz_param_c* p = current->get_by_name(pname.c_str());
    if (!p) {
      state_log().info("%s, line %d: this machine has no '%s' there; skipped", file.c_str(),
                       line_no, pname.c_str());
      state_log().panic("cannot find param!");
      if (value == "{") skipping = 1;
      continue;
    }
    // A brace and a list type must come together; otherwise depth would lose step with the tree.
    if ((value == "{") != (p->get_type() == PT_LIST))
      return refuse(value == "{" ? "a value opens a list" : "a list has no '{'");
    value_t v{p, 0, {}, {}};
    switch (p->get_type()) {
      case PT_LIST:
        current = static_cast<qz_list_c*>(p);
        depth++;
        continue;
      case PT_NUM: {
        auto* n = static_cast<qz_param_num_c*>(p);
        if (!parse_value_number(value, &v.number)) return refuse("the value is not a number");
        // A maximum of -1 turns the range test off: a full unsigned 64-bit limit looks like that
        // when held as int64_t.
        if ((v.number < n->get_min() || v.number > n->get_max()) && n->get_max() != -1)
          return refuse("the value is out of its range");
        break;
      }
      case PT_BOOL: {
        std::string word = lower(value);
        if (word != "true" && word != "false") return refuse("the value is not true or false");
        v.number = word == "true";
        break;
      }
      case PT_ENUM:
        if (static_cast<qz_param_enum_c*>(p)->find_choice(value.c_str()) < 0) {
          // Another build's choice: the value stays as it is.
          state_log().error("%s, line %d: '%s' is not a choice of %s; left unchanged",
                            file.c_str(), line_no, value.c_str(), pname.c_str());
          continue;
        }
        v.text = value;
        break;
      case PT_STRING: {
        auto* s = static_cast<qz_param_string_c*>(p);
        if (!s->is_raw()) {
          // Control characters are no part of a text value; a carriage
          // return is the line end of a file written elsewhere.
          for (char c : value)
            if (static_cast<unsigned char>(c) >= 0x20) v.text += c;
          break;
        }
        // Starting from zeros lets a value shorter than the string leave its remaining bytes zero,
        // while one byte too many is refused.
        v.bytes.assign(size_t(s->get_maxsize()), 0);
        size_t i = 0;
        // Each pass reads one byte. In "1f:a0" the first takes 1f and moves i to 2, the second
        // steps over the ':' and takes a0. The separator may be absent.
        for (size_t n = 0; i < value.size(); n++) {
          if (n > 0 && s->get_separator() && value[i] == s->get_separator()) i++;
          if (n >= v.bytes.size() || i + 2 > value.size() || hex_digit(value[i]) < 0 ||
              hex_digit(value[i + 1]) < 0)
            return refuse("the value is not its bytes in hexadecimal");
          v.bytes[n] = uint8_t(hex_digit(value[i]) * 16 + hex_digit(value[i + 1]));
          i += 2;
        }
        break;
      }
      case PT_DATA: {
        if (!plain_file_name(value)) return refuse("a byte block's file is not in the state directory");
        v.text = std::string(dir) + "/" + value;
        // Opening at the end makes tellg() the file's size. Only the size is checked here, and a
        // longer file passes; apply() reads the contents.
        std::ifstream raw(v.text, std::ios::binary | std::ios::ate);
        if (!raw || int64_t(raw.tellg()) < static_cast<qz_shadow_data_c*>(p)->get_size())
          return refuse(("the byte block's file '" + value + "' is missing or short").c_str());
        break;
      }
      default:
        return refuse("the parameter cannot be restored");
    }
    found.push_back(std::move(v));
  }
  if (!done) {
    line_no++;
    return refuse("the file ends before its lists are closed");
  }
  // Reached only after the whole file has passed. Values of files read earlier stay in front, so
  // one apply() can serve several files.
  values_.insert(values_.end(), std::make_move_iterator(found.begin()),
                 std::make_move_iterator(found.end()));
  return true;
}

// Sets values in the order they were read. A block file that can no longer be read is logged, and
// the remaining values are still set.
void qz_state_reader_c::apply() {
  for (value_t& v : values_) {
    switch (v.param->get_type()) {
      case PT_NUM:
      case PT_BOOL:
        static_cast<qz_param_num_c*>(v.param)->set(v.number);
        break;
      case PT_ENUM:
        static_cast<qz_param_enum_c*>(v.param)->set_by_name(v.text.c_str());
        break;
      case PT_STRING: {
        auto* s = static_cast<qz_param_string_c*>(v.param);
        if (s->is_raw())
          s->set_raw(v.bytes.data());
        else
          s->set(v.text.c_str());
        break;
      }
      case PT_DATA: {
        auto* d = static_cast<qz_shadow_data_c*>(v.param);
        std::ifstream raw(v.text, std::ios::binary);
        if (!raw.read(reinterpret_cast<char*>(d->getptr()), d->get_size()))
          state_log().error("cannot read the byte block's file '%s'", v.text.c_str());
        break;
      }
    }
  }
  values_.clear();
}
