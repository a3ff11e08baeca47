// The directives of the configuration language. Each one checks its
// parameters and sets options of the tree by path; a wrong line logs one
// message at panic level and fails, leaving what it set before in place.
#include "framework/directives.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "framework/config.h"
#include "framework/logging.h"
#include "framework/options.h"
#include "framework/siminterface.h"
#include "framework/startup.h"

namespace {

// The handler shape behind the directive names. params[0] is the directive's own name and
// num_params counts it, so the parameters proper begin at params[1]. context goes in front of
// messages. The result is 0 on success and -1, by way of fail, on an error. apply_config_directive
// calls a handler with num_params of at least 2, which is why handlers may read params[1] without
// a check of their own.
typedef int (*directive_fn)(const char* context, int num_params, char* params[]);

// Logs the message of a failing directive and answers -1.
int fail(const char* fmt, ...) QZ_PRINTF(1, 2);
// Formats twice: the first pass has no buffer and just measures, the second writes into a string
// of that size, so a long path or parameter is not cut off.
int fail(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int len = std::vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  // One byte more than the text, for the terminating NUL. A negative length, which vsnprintf gives
  // on a formatting error, counts as 0.
  std::string message(size_t(len > 0 ? len : 0) + 1, '\0');
  // The first vsnprintf used up the argument list, so it has to be started again before the second
  // pass.
  va_start(ap, fmt);
  std::vsnprintf(message.data(), message.size(), fmt, ap);
  va_end(ap);
  // The finished text goes in as an argument of "%s", because it may hold percent signs from the
  // user's line that must not be read as format codes.
  general_log->panic("%s", message.c_str());
  // The constant result lets a handler report and leave in one statement, "return fail(...)".
  return -1;
}

// Compares as many characters as the prefix has. A text shorter than the prefix differs at its NUL
// and is no match, so callers may pass an empty parameter. Prefixes that include the '=' keep
// "midi=" from matching "midimode=1".
bool starts(const char* text, const char* prefix) {
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// The value behind a "name=" prefix that starts matched.
const char* value_of(const char* param, const char* prefix) { return param + std::strlen(prefix); }

// Reads as far as there are digits: "12abc" gives 12 and a value without leading digits gives 0.
// Handlers that need a stricter check do it themselves.
int64_t decimal(const char* text) { return std::strtoll(text, nullptr, 10); }

// Hexadecimal when the value begins with "0x", else decimal; unsigned.
int64_t hex_if_0x(const char* text) {
  // Base 16 accepts the "0x" as part of the number, so the prefix need not be skipped: "0x1f0"
  // gives 496, while "330" is read as decimal 330.
  return int64_t(std::strtoull(text, nullptr, std::strncmp(text, "0x", 2) == 0 ? 16 : 10));
}

// Without a base the path is the full dotted one; with a base it is the name of an option below
// that list. Callers use the result at once, so a path written in this file must name an existing
// numeric option.
qz_param_num_c* num(const char* path, qz_param_c* base = nullptr) {
  return sim_interface->lookup_param_num(path, base);
}
// As num, for an option with a fixed set of choices, which can be set by value or by name.
qz_param_enum_c* choice(const char* path, qz_param_c* base = nullptr) {
  return sim_interface->lookup_param_enum(path, base);
}
// As num, for text options such as file paths.
qz_param_string_c* text(const char* path, qz_param_c* base = nullptr) {
  return sim_interface->lookup_param_string(path, base);
}
// The returned node serves as the base of later lookups, so that a handler builds a numbered path
// like "ata.0.resources" once and then uses short names.
qz_param_c* list(const char* path) { return sim_interface->lookup_param(path); }

// A boolean parameter: only "0" or "1" as the first character of the value.
int parse_bool_value(const char* path, const char* value) {
  // An empty value has NUL as its first character and is refused here too. The option is left
  // alone and nothing is logged, since the caller words the message for its own directive.
  if (value[0] != '0' && value[0] != '1') return -1;
  num(path)->set(value[0] - '0');
  return 0;
}

// The directive's name selects the log level and the word behind "action=" selects the action, so
// "panic: action=ask" passes LOGLEV_PANIC with action 2.
int parse_log_action(const char* param, const char* directive, const char* context) {
  // The position of a word is the action number handed on, so the order matters, and the table
  // needs at least N_ACT entries because the search below runs to that bound.
  static const char* const actions[] = {"ignore", "report", "ask", "fatal"};
  // "debug" has no comparison of its own below; it is the level that remains when no other name
  // matches.
  int level = LOGLEV_DEBUG;
  if (std::strcmp(directive, "panic") == 0)
    level = LOGLEV_PANIC;
  else if (std::strcmp(directive, "pass") == 0)
    level = LOGLEV_PASS;
  else if (std::strcmp(directive, "error") == 0)
    level = LOGLEV_ERROR;
  else if (std::strcmp(directive, "info") == 0)
    level = LOGLEV_INFO;
  if (starts(param, "action=")) {
    for (int action = 0; action < N_ACT; action++) {
      if (std::strcmp(value_of(param, "action="), actions[action]) == 0) {
        sim_interface->set_default_log_action(level, action);
        return 0;
      }
    }
  }
  return fail("%s: %s directive malformed.", context, directive);
}

// --------------------------------------------------------- files and drives

int do_include(const char* context, int num_params, char* params[]) {
  // The count includes the directive itself, so 2 means exactly one file name.
  if (num_params != 2) return fail("%s: ignoring malformed #include directive.", context);
  // The context is "file:line"; the file is everything before the last colon.
  std::string holder(context);
  // The last colon is taken because the file name may contain colons itself, as a drive letter
  // does.
  size_t colon = holder.rfind(':');
  // For the context "a.txt:12" colon is 5, and the file is refused if the parameter is exactly
  // "a.txt". The names are compared as written, so another spelling of the same path does not
  // match. A context without a colon skips the test.
  if (colon != std::string::npos && holder.compare(0, colon, params[1]) == 0 &&
      std::strlen(params[1]) == colon)
    return fail("%s: cannot include this file again.", context);
  // Bounds the nesting: read_config_file is not entered again once the depth has reached 2.
  if (include_depth >= 2)
    return fail("%s: include directive in an included file not supported yet.", context);
  read_config_file(params[1]);
  return 0;
}

// Serves both drives. Parameters are applied from left to right, so a later one overrides an
// earlier one for the same option.
int do_floppy(const char* context, int num_params, char* params[]) {
  // The numbers are the values of the "devtype" choice and do not follow the order of the rows:
  // "1_2" is 2 while "720k" is 3.
  static const struct {
    const char* name;
    int devtype;
  } drive_types[] = {{"2_88", 5}, {"1_44", 4}, {"1_2", 2}, {"720k", 3}, {"360k", 1}};
  // Here the parameter name itself states the media size, so one parameter such as "1_44=a.img"
  // sets both the path and the media type.
  static const struct {
    const char* prefix;
    int type;
  } media[] = {{"2_88=", FLOPPY_TYPE_2_88M}, {"1_44=", FLOPPY_TYPE_1_44M},
               {"1_2=", FLOPPY_TYPE_1_2M},   {"720k=", FLOPPY_TYPE_720K},
               {"360k=", FLOPPY_TYPE_360K},  {"160k=", FLOPPY_TYPE_160K},
               {"180k=", FLOPPY_TYPE_180K},  {"320k=", FLOPPY_TYPE_320K}};
  const char* directive = params[0];
  // find_directive passes on just "floppya" and "floppyb", so index 6 holds the drive letter and
  // anything but 'a' means the second drive.
  qz_param_c* drive = list(directive[6] == 'a' ? "floppy.0" : "floppy.1");
  for (int i = 1; i < num_params; i++) {
    const char* p = params[i];
    bool done = false;
    if (starts(p, "type=")) {
      const char* value = value_of(p, "type=");
      for (const auto& t : drive_types) {
        if (std::strcmp(value, t.name) == 0) {
          choice("devtype", drive)->set(t.devtype);
          done = true;
        }
      }
      if (!done) return fail("%s: %s: unknown type '%s'.", context, directive, value);
      continue;
    }
    for (const auto& m : media) {
      // The done test ends the matching after the first hit; the flag then tells the code below
      // that the parameter has been dealt with.
      if (!done && starts(p, m.prefix)) {
        text("path", drive)->set(value_of(p, m.prefix));
        choice("type", drive)->set(m.type);
        done = true;
      }
    }
    if (done) continue;
    if (starts(p, "image=")) {
      text("path", drive)->set(value_of(p, "image="));
      // "image=" names no size, so the media type is worked out from the image that the value
      // points to.
      int type = floppy_type_from_size(value_of(p, "image="));
      if (type == FLOPPY_TYPE_INVALID)
        return fail("%s: %s image size doesn't match one of the supported types.", context,
                    directive);
      choice("type", drive)->set(type);
    } else if (std::strcmp(p, "status=inserted") == 0) {
      num("status", drive)->set(1);
    } else if (std::strcmp(p, "status=ejected") == 0) {
      num("status", drive)->set(0);
    } else {
      return fail("%s: %s attribute '%s' not understood.", context, directive, p);
    }
  }
  return 0;
}

// The parameters are positional: the first must be "enabled=", the second "ioaddr1=" and so on.
// Trailing ones may be left off and keep their current values, but none can be skipped or swapped.
int do_ata_channel(const char* context, int num_params, char* params[]) {
  static const char* const expected[] = {"enabled=", "ioaddr1=", "ioaddr2=", "irq="};
  static const char* const options[] = {"enabled", "ioaddr1", "ioaddr2", "irq"};
  char channel = params[0][3];
  // Five counts the name plus four parameters. The limit also keeps expected[i - 1] and options[i
  // - 1] inside their tables.
  if (channel < '0' || channel > '3' || num_params > 5)
    return fail("%s: ataX directive malformed.", context);
  char path[32];
  std::snprintf(path, sizeof(path), "ata.%c.resources", channel);
  qz_param_c* resources = list(path);
  for (int i = 1; i < num_params; i++) {
    const char* prefix = expected[i - 1];
    if (!starts(params[i], prefix)) return fail("%s: ataX directive malformed.", context);
    const char* value = value_of(params[i], prefix);
    // Indexes 2 and 3 are the two I/O addresses, which may be given in hexadecimal:
    // "ioaddr1=0x1f0" stores 496. The enable flag and the irq are read as decimal.
    num(options[i - 1], resources)->set(i == 2 || i == 3 ? hex_if_0x(value) : decimal(value));
  }
  return 0;
}

// Works in two stages. The loop stores path, model, translation, status and journal at once, but
// collects type, mode, detection and geometry in locals. After the loop these are written, or left
// out, according to whether a device is present and whether it is a cdrom.
int do_ata_device(const char* context, int num_params, char* params[]) {
  static const char* const malformed = "%s: ataX-master/slave directive malformed.";
  static const struct {
    const char* word;
    int value;
  } translations[] = {{"translation=none", 0}, {"translation=lba", 1},   {"translation=large", 2},
                      {"translation=echs", 2}, {"translation=rechs", 3}, {"translation=auto", 4}};
  const char* name = params[0];
  char channel = name[3];
  // For "ata0-master" the channel is '0' and which is "-master"; which + 1 drops the dash, which
  // gives the path "ata.0.master".
  const char* which = name + 4;
  if (channel < '0' || channel > '3' ||
      (std::strcmp(which, "-master") != 0 && std::strcmp(which, "-slave") != 0))
    return fail(malformed, context);
  char path[32];
  std::snprintf(path, sizeof(path), "ata.%c.%s", channel, which + 1);
  qz_param_c* dev = list(path);
  qz_param_enum_c* type_opt = choice("type", dev);
  qz_param_enum_c* mode_opt = choice("mode", dev);
  qz_param_enum_c* detect_opt = choice("biosdetect", dev);

  // -1 means that no "type=" was seen, which marks the device as absent below.
  int64_t type = -1;
  // The mode falls back to the first choice. find_choice answers a position counted from 0, so
  // get_min() is added wherever a position becomes a value to set.
  int64_t mode = mode_opt->get_min();
  int64_t detect = detect_opt->get_min() + detect_opt->find_choice("auto");
  int64_t cylinders = 0, heads = 0, spt = 0;
  for (int i = 1; i < num_params; i++) {
    const char* p = params[i];
    if (starts(p, "type=")) {
      int n = type_opt->find_choice(value_of(p, "type="));
      if (n < 0)
        return fail("%s: ataX-master/slave: unknown type '%s'", context, value_of(p, "type="));
      type = type_opt->get_min() + n;
    } else if (std::strcmp(p, "mode=z-undoable") == 0) {
      return fail("%s: ataX-master/slave mode 'z-undoable' not implemented yet", context);
    } else if (std::strcmp(p, "mode=z-volatile") == 0) {
      return fail("%s: ataX-master/slave mode 'z-volatile' not implemented yet", context);
    } else if (starts(p, "mode=")) {
      int n = mode_opt->find_choice(value_of(p, "mode="));
      if (n < 0)
        return fail("%s: ataX-master/slave: unknown mode '%s'", context, value_of(p, "mode="));
      mode = mode_opt->get_min() + n;
    } else if (starts(p, "path=")) {
      text("path", dev)->set(value_of(p, "path="));
    } else if (starts(p, "cylinders=")) {
      cylinders = decimal(value_of(p, "cylinders="));
    } else if (starts(p, "heads=")) {
      heads = decimal(value_of(p, "heads="));
    } else if (starts(p, "spt=")) {
      spt = decimal(value_of(p, "spt="));
    } else if (starts(p, "model=")) {
      text("model", dev)->set(value_of(p, "model="));
    } else if (starts(p, "biosdetect=")) {
      int n = detect_opt->find_choice(value_of(p, "biosdetect="));
      if (n < 0)
        return fail("%s: ataX-master/slave: unknown biosdetect '%s'", context,
                    value_of(p, "biosdetect="));
      detect = detect_opt->get_min() + n;
    } else if (starts(p, "translation=")) {
      bool known = false;
      for (const auto& t : translations) {
        if (std::strcmp(p, t.word) == 0) {
          choice("translation", dev)->set(t.value);
          known = true;
        }
      }
      if (!known) return fail(malformed, context);
    } else if (std::strcmp(p, "status=ejected") == 0) {
      num("status", dev)->set(0);
    } else if (std::strcmp(p, "status=inserted") == 0) {
      num("status", dev)->set(1);
    } else if (starts(p, "journal=")) {
      text("journal", dev)->set(value_of(p, "journal="));
    } else {
      return fail(malformed, context);
    }
  }

  qz_param_num_c* present = num("present", dev);
  // A line without a type switches the device off. The type and detection options keep their old
  // values; what the loop stored directly remains.
  if (type < 0) {
    present->set(0);
    return 0;
  }
  type_opt->set(type);
  detect_opt->set(detect);
  // Takes the minimum off again, because find_choice gives a position and type holds a value. A
  // cdrom counts as present even without a path, so a drive can exist with no image.
  if (type_opt->find_choice("cdrom") == type - type_opt->get_min()) {
    present->set(1);
  } else if (text("path", dev)->is_empty()) {
    // A disk without an image is not present. The path is read from the option and not from this
    // line, so one set earlier counts as well.
    present->set(0);
  } else {
    present->set(1);
    mode_opt->set(mode);
    // With no geometry given, heads and sectors per track get 16 and 63 and the cylinders option
    // is not touched. As soon as one of the three is nonzero, all three are written as collected,
    // so "cylinders=306", "heads=4" and "spt=17" belong on the same line.
    if (cylinders == 0 && heads == 0 && spt == 0) {
      num("heads", dev)->set(16);
      num("spt", dev)->set(63);
    } else {
      num("cylinders", dev)->set(cylinders);
      num("heads", dev)->set(heads);
      num("spt", dev)->set(spt);
    }
  }
  return 0;
}

// Takes one to three drives in boot order. They are stored as they are read, and the check for
// duplicates comes last, on the stored values.
int do_boot(const char* context, int num_params, char* params[]) {
  // The numbers are values of the boot drive choices. "a" and "floppy" are the same drive, as are
  // "c" and "disk", so "a, floppy" is found to be a duplicate.
  static const struct {
    const char* name;
    int drive;
  } drives[] = {{"none", 0}, {"a", 1},     {"floppy", 1}, {"c", 2},
                {"disk", 2}, {"cdrom", 3}, {"network", 4}};
  static const char* const paths[] = {"boot_params.boot_drive1", "boot_params.boot_drive2",
                                      "boot_params.boot_drive3"};
  // Four is the name plus three drives, which also keeps paths[i - 1] in range.
  if (num_params > 4) return fail("%s: boot directive malformed.", context);
  for (int i = 1; i < num_params; i++) {
    int drive = -1;
    for (const auto& d : drives)
      if (std::strcmp(params[i], d.name) == 0) drive = d.drive;
    if (drive < 0)
      return fail(
          "%s: boot directive with unknown boot drive '%s'.  use 'floppy', 'disk', 'cdrom' or "
          "'network'.",
          context, params[i]);
    // The first drive has no "none" among its choices.
    if (i == 1 && drive == 0)
      return fail("%s: first boot drive must be one of 'floppy', 'disk' or 'cdrom'.", context);
    choice(paths[i - 1])->set(drive);
  }
  // Read back from the tree, so positions this line did not mention take part with the values they
  // already had.
  int64_t d1 = choice(paths[0])->get();
  int64_t d2 = choice(paths[1])->get();
  int64_t d3 = choice(paths[2])->get();
  // The third drive may equal the second when both are "none": 1, 0, 0 passes. Drives 2, 3, 2 fail
  // because the first and the third match.
  if (d1 == d2 || d1 == d3 || (d3 != 0 && d2 == d3))
    return fail("%s: a boot drive appears twice in boot sequence.", context);
  return 0;
}

int do_floppy_bootsig_check(const char* context, int num_params, char* params[]) {
  // The order of the tests matters: the count guards params[1], and parse_bool_value comes last
  // because it stores the value when it is valid. "disabled=1" stores 1.
  if (num_params != 2 || !starts(params[1], "disabled=") ||
      parse_bool_value("boot_params.floppy_sig_check", value_of(params[1], "disabled=")) < 0)
    return fail("%s: floppy_bootsig_check directive malformed.", context);
  return 0;
}

// ---------------------------------------------- processor, memory, firmware

int do_cpu(const char* context, int num_params, char* params[]) {
  for (int i = 1; i < num_params; i++) {
    const char* p = params[i];
    if (starts(p, "count=")) {
      // "P:C:T"; a count that is left off is 1.
      int64_t counts[3] = {1, 1, 1};
      const char* s = value_of(p, "count=");
      // "2:4:2" gives 2, 4, 2 and "2" gives 2, 1, 1. An empty place, as in ":4", reads as 0 and is
      // refused below. Anything other than a colon after a number moves s to the end and so stops
      // the loop.
      for (int n = 0; n < 3 && *s; n++) {
        char* end;
        counts[n] = std::strtoll(s, &end, 10);
        s = *end == ':' ? end + 1 : end + std::strlen(end);
      }
      // The product is 0 exactly when one count is; multiplying large
      // counts would overflow.
      if (counts[0] == 0 || counts[1] == 0 || counts[2] == 0)
        return fail("%s: at least one CPU thread should be defined, cpu directive malformed",
                    context);
      // Written after the zero test, so a refused count leaves the three options as they were.
      num("cpu.n_processors")->set(counts[0]);
      num("cpu.n_cores")->set(counts[1]);
      num("cpu.n_threads")->set(counts[2]);
    } else if (starts(p, "ips=")) {
      num("cpu.ips")->set(decimal(value_of(p, "ips=")));
    } else if (starts(p, "reset_on_triple_fault=")) {
      if (parse_bool_value("cpu.reset_on_triple_fault", value_of(p, "reset_on_triple_fault=")) < 0)
        return fail("%s: cpu directive malformed.", context);
    } else if (starts(p, "ignore_bad_msrs=")) {
      if (parse_bool_value("cpu.ignore_bad_msrs", value_of(p, "ignore_bad_msrs=")) < 0)
        return fail("%s: cpu directive malformed.", context);
    } else if (starts(p, "msrs=")) {
      text("cpu.msrs")->set(value_of(p, "msrs="));
    } else {
      return fail("%s: cpu directive malformed.", context);
    }
  }
  return 0;
}

int do_cpuid(const char* context, int num_params, char* params[]) {
  // Each name serves twice, as the parameter name and as the option name below "cpuid.". Another
  // switch of this kind needs one entry here and an option of the same name.
  static const char* const booleans[] = {
      "cpuid_limit_winnt", "mmx", "aes", "movbe", "sep", "xsave", "xapic"};
  for (int i = 1; i < num_params; i++) {
    const char* p = params[i];
    if (starts(p, "vendor_string=")) {
      // The CPUID instruction returns the vendor as 12 bytes in three registers, so a shorter
      // string is refused as well as a longer one.
      if (std::strlen(value_of(p, "vendor_string=")) != 12)
        return fail("%s: cpuid directive malformed.", context);
      text("cpuid.vendor_string")->set(value_of(p, "vendor_string="));
      continue;
    }
    if (starts(p, "brand_string=")) {
      // The processor reports its brand string in three CPUID leaves of 16 bytes, which makes 48
      // the upper limit. Shorter strings are accepted.
      if (std::strlen(value_of(p, "brand_string=")) > 48)
        return fail("%s: cpuid directive malformed.", context);
      text("cpuid.brand_string")->set(value_of(p, "brand_string="));
      continue;
    }
    if (starts(p, "sse=")) {
      // set_by_name answers false for a name that is not among the choices, which is how an
      // unknown sse level is found.
      if (!choice("cpuid.sse")->set_by_name(value_of(p, "sse=")))
        return fail("%s: unsupported sse option.", context);
      continue;
    }
    bool done = false;
    for (const char* name : booleans) {
      // The '=' is part of the comparison, so a parameter has to carry the full name and not just
      // begin with it.
      std::string prefix = std::string(name) + "=";
      if (!done && starts(p, prefix.c_str())) {
        if (parse_bool_value(("cpuid." + std::string(name)).c_str(), p + prefix.size()) < 0)
          return fail("%s: cpuid directive malformed.", context);
        done = true;
      }
    }
    if (!done) return fail("%s: cpuid directive malformed.", context);
  }
  return 0;
}

int do_megs(const char* context, int num_params, char* params[]) {
  if (num_params != 2) return fail("%s: megs directive: wrong # args.", context);
  // One number sets both the guest's memory size and the host size; the memory directive sets them
  // separately.
  int64_t megs = decimal(params[1]);
  num("memory.standard.ram.size")->set(megs);
  num("memory.standard.ram.host_size")->set(megs);
  return 0;
}

int do_memory(const char* context, int num_params, char* params[]) {
  // Requires at least two parameters, normally "guest=" and "host=" in either order: "guest=512,
  // host=256" stores 512 and 256.
  if (num_params < 3) return fail("%s: memory directive malformed.", context);
  for (int i = 1; i < num_params; i++) {
    if (starts(params[i], "guest="))
      num("memory.standard.ram.size")->set(decimal(value_of(params[i], "guest=")));
    else if (starts(params[i], "host="))
      num("memory.standard.ram.host_size")->set(decimal(value_of(params[i], "host=")));
    else
      return fail("%s: memory directive malformed.", context);
  }
  return 0;
}

int do_romimage(const char* context, int num_params, char* params[]) {
  if (num_params > 3) return fail("%s: romimage directive: wrong # args.", context);
  if (!starts(params[1], "file=")) return fail("%s: romimage directive malformed.", context);
  text("memory.standard.rom.path")->set(value_of(params[1], "file="));
  // A line without "address=" stores 0, so an address from an earlier romimage line does not live
  // on.
  int64_t address = 0;
  if (num_params == 3) {
    if (!starts(params[2], "address=")) return fail("%s: romimage directive malformed.", context);
    address = hex_if_0x(value_of(params[2], "address="));
  }
  num("memory.standard.rom.addr")->set(address);
  return 0;
}

// vgaromimage and user_shortcut: exactly one "name=" parameter for a text.
int do_one_text(const char* context, int num_params, char* params[]) {
  // The directive table sends two names here, so whatever is not "vgaromimage" is "user_shortcut".
  const bool vga = std::strcmp(params[0], "vgaromimage") == 0;
  const char* prefix = vga ? "file=" : "keys=";
  if (num_params != 2) return fail("%s: %s directive: wrong # args.", context, params[0]);
  if (!starts(params[1], prefix)) return fail("%s: %s directive malformed.", context, params[0]);
  text(vga ? "memory.standard.vgarom.path" : "keyboard_mouse.keyboard.user_shortcut")
      ->set(value_of(params[1], prefix));
  return 0;
}

// optromimageN and optramimageN.
int do_optimage(const char* context, int num_params, char* params[]) {
  // "optromimage" and "optramimage" first differ at index 4, 'o' against 'a'.
  const char* kind = params[0][4] == 'o' ? "optrom" : "optram";
  // Both names are 11 characters long, so the number starts at index 11. Without digits atoi gives
  // 0, which the range test refuses.
  int n = std::atoi(params[0] + 11);
  if (n < 1 || n > 4) return fail("%s: %simage%d: not supported", context, kind, n);
  // Two parameters are required, and the loop below takes "file=" and "address=" in either order.
  if (num_params != 3) return fail("%s: %simage%d directive: wrong # args.", context, kind, n);
  char base[32];
  std::snprintf(base, sizeof(base), "memory.%s.%d", kind, n);
  qz_param_c* image = list(base);
  for (int i = 1; i < num_params; i++) {
    if (starts(params[i], "file="))
      text("path", image)->set(value_of(params[i], "file="));
    else if (starts(params[i], "address="))
      num("addr", image)->set(hex_if_0x(value_of(params[i], "address=")));
    else
      return fail("%s: %simage%d directive malformed.", context, kind, n);
  }
  return 0;
}

int do_load32bitos(const char* context, int num_params, char* params[]) {
  static const char* const malformed = "%s: load32bitOSImage: directive malformed.";
  // Four counts the name with "os=", "path=" and "iolog="; the fifth, "initrd=", may be left off.
  if (num_params != 4 && num_params != 5)
    return fail("%s: load32bitOSImage directive: wrong # args.", context);
  if (!starts(params[1], "os=")) return fail(malformed, context);
  const char* os = value_of(params[1], "os=");
  qz_param_enum_c* which = choice("boot_params.load32bitos.which");
  if (std::strcmp(os, "nullkernel") == 0)
    which->set(2);
  else if (std::strcmp(os, "linux") == 0)
    which->set(1);
  else
    return fail("%s: load32bitOSImage: unsupported OS.", context);
  static const char* const prefixes[] = {"path=", "iolog=", "initrd="};
  static const char* const paths[] = {"boot_params.load32bitos.path",
                                      "boot_params.load32bitos.iolog",
                                      "boot_params.load32bitos.initrd"};
  // From here the order is fixed: index 2 must be the path, 3 the iolog and 4 the initrd. The
  // limit of five on num_params keeps i - 2 within both tables.
  for (int i = 2; i < num_params; i++) {
    if (!starts(params[i], prefixes[i - 2])) return fail(malformed, context);
    text(paths[i - 2])->set(value_of(params[i], prefixes[i - 2]));
  }
  return 0;
}

// ------------------------------------------------------------------ logging

// log, logprefix and debugger_log: the parameter is the value itself.
int do_log_text(const char* context, int num_params, char* params[]) {
  // The last case stands for "debugger_log", the one other name the table sends here.
  const char* path = std::strcmp(params[0], "log") == 0         ? "log.filename"
                     : std::strcmp(params[0], "logprefix") == 0 ? "log.prefix"
                                                                : "log.debugger_filename";
  if (num_params != 2) return fail("%s: %s directive has wrong # args.", context, params[0]);
  text(path)->set(params[1]);
  return 0;
}

int do_log_level(const char* context, int num_params, char* params[]) {
  if (num_params != 2) return fail("%s: %s directive malformed.", context, params[0]);
  // params[0] goes along because the directive's name is what tells parse_log_action the level.
  return parse_log_action(params[1], params[0], context);
}

int do_print_timestamps(const char* context, int num_params, char* params[]) {
  if (num_params != 2) return fail("%s: print_timestamps directive: wrong # args.", context);
  const char* p = params[1];
  // "enabled=" is 8 characters long, so p[8] is the first character of the value. starts has to be
  // tested first: it proves that p reaches that far.
  if (!starts(p, "enabled=") || (p[8] != '0' && p[8] != '1'))
    return fail("%s: print_timestamps directive malformed.", context);
  // This switch lives in the global debug_flags array, not in the option tree, so parse_bool_value
  // cannot be used for it.
  debug_flags[DEBUG_FLAG_PRINT_TIMESTAMPS] = uint32_t(p[8] - '0');
  return 0;
}

// ----------------------------------------------- display, keyboard, mouse

int do_config_interface(const char* context, int num_params, char* params[]) {
  if (num_params != 2) return fail("%s: config_interface directive: wrong # args.", context);
  // Fails when the name is not among the choices, hence "not available" in the message.
  if (!choice("general.config_interface")->set_by_name(params[1]))
    return fail("%s: config_interface '%s' not available", context, params[1]);
  return 0;
}

int do_display_library(const char* context, int num_params, char* params[]) {
  // The library name comes first, without a prefix; an "options=" text may follow it.
  if (num_params > 3) return fail("%s: display_library directive: wrong # args.", context);
  if (!choice("display.display_library")->set_by_name(params[1]))
    return fail("%s: display library '%s' not available", context, params[1]);
  if (num_params == 3 && starts(params[2], "options="))
    text("display.displaylib_options")->set(value_of(params[2], "options="));
  return 0;
}

int do_vga_update_interval(const char* context, int num_params, char* params[]) {
  if (num_params != 2) return fail("%s: vga_update_interval directive: wrong # args.", context);
  num("display.vga_update_interval")->set(decimal(params[1]));
  return 0;
}

int do_vga(const char* context, int num_params, char* params[]) {
  if (num_params != 2) return fail("%s: vga directive: wrong # args.", context);
  if (starts(params[1], "extension="))
    text("display.vga_extension")->set(value_of(params[1], "extension="));
  return 0;
}

// private_colormap, text_snapshot_check and port_e9_hack: one "enabled=".
int do_enabled_flag(const char* context, int num_params, char* params[]) {
  // Maps a directive to its option and to its message for a wrong number of parameters. That
  // message is used as a format with the context as its one argument, so a new entry needs exactly
  // one %s.
  static const struct {
    const char* name;
    const char* path;
    const char* wrong_count;
  } flags[] = {
      {"private_colormap", "display.private_colormap", "%s: private_colormap directive malformed."},
      {"text_snapshot_check", "misc.text_snapshot_check",
       "%s: text_snapshot_check directive: wrong # args."},
      {"port_e9_hack", "misc.port_e9_hack", "%s: port_e9_hack directive: wrong # args."}};
  for (const auto& f : flags) {
    // Several names share this handler, so the entry is picked by params[0]. The names differ, so
    // one entry at most gets past this line.
    if (std::strcmp(params[0], f.name) != 0) continue;
    if (num_params != 2) return fail(f.wrong_count, context);
    if (!starts(params[1], "enabled=") ||
        parse_bool_value(f.path, value_of(params[1], "enabled=")) < 0)
      return fail("%s: %s directive malformed.", context, f.name);
  }
  return 0;
}

// Accepts a directive without reading its parameters, so that a configuration that contains it
// still loads.
int do_no_effect(const char*, int, char*[]) { return 0; }

// keyboard_serial_delay and keyboard_paste_delay.
int do_keyboard_delay(const char* context, int num_params, char* params[]) {
  bool serial = std::strcmp(params[0], "keyboard_serial_delay") == 0;
  if (num_params != 2) return fail("%s: %s directive: wrong # args.", context, params[0]);
  qz_param_num_c* delay =
      num(serial ? "keyboard_mouse.keyboard.serial_delay" : "keyboard_mouse.keyboard.paste_delay");
  // The value is stored first and read back, so the limit is checked against what the option
  // really holds. The limits are 5 for the serial delay and 1000 for the paste delay: 250 passes
  // as the first and fails as the second.
  delay->set(decimal(params[1]));
  if (delay->get() < (serial ? 5 : 1000)) return fail("%s: %s not big enough!", context, params[0]);
  return 0;
}

int do_keyboard_type(const char* context, int num_params, char* params[]) {
  if (num_params != 2) return fail("%s: keyboard_type directive: wrong # args.", context);
  if (!choice("keyboard_mouse.keyboard.type")->set_by_name(params[1]))
    return fail("%s: keyboard_type directive: wrong arg '%s'.", context, params[1]);
  return 0;
}

// Registered under two spellings, "keyboard_mapping" and "keyboardmapping". It reports no errors:
// parameters it does not know are passed over.
int do_keyboard_mapping(const char*, int num_params, char* params[]) {
  for (int i = 1; i < num_params; i++) {
    if (starts(params[i], "enabled="))
      num("keyboard_mouse.keyboard.use_mapping")->set(decimal(value_of(params[i], "enabled=")));
    else if (starts(params[i], "map="))
      text("keyboard_mouse.keyboard.keymap")->set(value_of(params[i], "map="));
  }
  return 0;
}

// Type and toggle are checked by name against their choices, and the message repeats the rejected
// value. What was set by parameters further left stays.
int do_mouse(const char* context, int num_params, char* params[]) {
  for (int i = 1; i < num_params; i++) {
    const char* p = params[i];
    if (starts(p, "enabled=")) {
      if (parse_bool_value("keyboard_mouse.mouse.enabled", value_of(p, "enabled=")) < 0)
        return fail("%s: mouse directive malformed.", context);
    } else if (starts(p, "type=")) {
      if (!choice("keyboard_mouse.mouse.type")->set_by_name(value_of(p, "type=")))
        return fail("%s: mouse type '%s' not available", context, value_of(p, "type="));
    } else if (starts(p, "toggle=")) {
      if (!choice("keyboard_mouse.mouse.toggle")->set_by_name(value_of(p, "toggle=")))
        return fail("%s: mouse toggle method '%s' not available", context, value_of(p, "toggle="));
    } else {
      return fail("%s: mouse directive malformed.", context);
    }
  }
  return 0;
}

// ------------------------------------------- ports, buses, network, sound

int do_com(const char* context, int num_params, char* params[]) {
  // find_directive sends names of exactly four characters here, so index 3 exists, but it need not
  // be a digit.
  char digit = params[0][3];
  // Two messages for two cases: "com0" or "comx" is malformed, while "com5" to "com9" are well
  // formed but name a port that does not exist.
  if (digit < '1' || digit > '9') return fail("%s: comX directive malformed.", context);
  if (digit > '4') return fail("%s: comX port number out of range.", context);
  int n = digit - '0';
  char path[32];
  std::snprintf(path, sizeof(path), "ports.serial.%d", n);
  qz_param_c* port = list(path);
  for (int i = 1; i < num_params; i++) {
    const char* p = params[i];
    if (starts(p, "enabled=")) {
      num("enabled", port)->set(decimal(value_of(p, "enabled=")));
    } else if (starts(p, "mode=")) {
      if (!choice("mode", port)->set_by_name(value_of(p, "mode=")))
        return fail("%s: com%d serial port mode '%s' not available", context, n,
                    value_of(p, "mode="));
      // Giving a mode or a device also switches the port on. The order on the line therefore
      // matters: "enabled=0" has to come after them to leave the port off.
      num("enabled", port)->set(1);
    } else if (starts(p, "dev=")) {
      text("dev", port)->set(value_of(p, "dev="));
      num("enabled", port)->set(1);
    } else {
      return fail("%s: unknown parameter for com%d ignored.", context, n);
    }
  }
  return 0;
}

int do_parport(const char* context, int num_params, char* params[]) {
  // "parport" has seven characters and find_directive requires a length of eight, so index 7 is
  // the last character.
  char digit = params[0][7];
  if (digit < '1' || digit > '9') return fail("%s: parportX directive malformed.", context);
  if (digit > '2') return fail("%s: parportX port number out of range.", context);
  char path[32];
  std::snprintf(path, sizeof(path), "ports.parallel.%c", digit);
  qz_param_c* port = list(path);
  for (int i = 1; i < num_params; i++) {
    if (starts(params[i], "enabled=")) {
      num("enabled", port)->set(decimal(value_of(params[i], "enabled=")));
    } else if (starts(params[i], "file=")) {
      text("outfile", port)->set(value_of(params[i], "file="));
      // An output file switches the port on, so an "enabled=0" further left on the line is
      // overridden.
      num("enabled", port)->set(1);
    }
  }
  return 0;
}

int do_usb(const char*, int num_params, char* params[]) {
  // One handler for both controllers: their lists have the same option names and differ just in
  // the path.
  qz_param_c* usb =
      list(std::strcmp(params[0], "usb_uhci") == 0 ? "ports.usb.uhci" : "ports.usb.ohci");
  for (int i = 1; i < num_params; i++) {
    if (starts(params[i], "enabled="))
      num("enabled", usb)->set(decimal(value_of(params[i], "enabled=")));
    else if (starts(params[i], "port1="))
      text("port1", usb)->set(value_of(params[i], "port1="));
    else if (starts(params[i], "port2="))
      text("port2", usb)->set(value_of(params[i], "port2="));
  }
  return 0;
}

// "exthubN: portM=DEVICE, ...": the devices on the ports of the N-th
// external USB hub made (counted as the runtime menu's lists "exthubN"),
// kept until that hub exists.
int do_exthub(const char* context, int num_params, char* params[]) {
  const char* number = params[0] + 6;
  char* end = nullptr;
  long hub = std::strtol(number, &end, 10);
  // Refuses a missing number and text behind it, as in "exthub2x", as well as numbers outside 1 to
  // 99.
  if (!*number || *end || hub < 1 || hub > 99)
    return fail("%s: '%s': the hub number must be 1 to 99", context, params[0]);
  for (int i = 1; i < num_params; i++) {
    const char* eq = std::strchr(params[i], '=');
    long port = 0;
    if (eq && starts(params[i], "port")) {
      // The digits between "port" and the '='. The length cannot go below 0, because the first
      // four characters are known to be letters and so the '=' comes after them.
      std::string digits(params[i] + 4, size_t(eq - params[i] - 4));
      // The digits are checked before atol, which would read "3x" as 3. A port of 0 stands for any
      // malformed name and falls under the range test below.
      port = digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos
                 ? 0
                 : std::atol(digits.c_str());
    }
    if (port < 1 || port > 8)
      return fail("%s: %s: unknown parameter '%s' (portN=, N from 1 to 8)", context, params[0],
                  params[i]);
    // "exthub2" with "port3=mouse" presets "menu.runtime.usb.exthub2.port3" to "mouse". eq is not
    // null here, since port is at least 1 just when an '=' was found.
    preset_runtime_option("menu.runtime.usb." + std::string(params[0]) + ".port" +
                              std::to_string(port),
                          eq + 1);
  }
  return 0;
}

int do_usb1(const char* context, int, char*[]) {
  // The name stays in the table so that the message can point to its replacement and not say that
  // the directive is not understood.
  return fail("%s: 'usb1' directive is now deprecated, use 'usb_uhci' instead", context);
}

int do_i440fxsupport(const char* context, int num_params, char* params[]) {
  for (int i = 1; i < num_params; i++) {
    const char* p = params[i];
    if (starts(p, "enabled=")) {
      num("pci.i440fx_support")->set(decimal(value_of(p, "enabled=")));
    } else if (starts(p, "slot") && p[4] >= '0' && p[4] <= '9' && p[5] == '=') {
      // Slots 1 to 5 have an option; another digit is accepted without effect. "slot1=ne2k" stores
      // "ne2k" in "pci.slot.1", which do_nic looks at later.
      if (p[4] >= '1' && p[4] <= '5') {
        char path[32];
        std::snprintf(path, sizeof(path), "pci.slot.%c", p[4]);
        text(path)->set(p + 6);
      }
    } else {
      return fail("%s: i440fxsupport: unknown parameter '%s'.", context, p);
    }
  }
  return 0;
}

int do_pcidev(const char* context, int num_params, char* params[]) {
  if (num_params != 3) return fail("%s: pcidev directive malformed.", context);
  for (int i = 1; i < num_params; i++) {
    const char* p = params[i];
    const char* path = starts(p, "vendor=")   ? "pci.pcidev.vendor"
                       : starts(p, "device=") ? "pci.pcidev.device"
                                              : nullptr;
    if (!path) continue;
    // A path was chosen because "vendor=" or "device=" matched, so an '=' is certain to be found.
    const char* value = std::strchr(p, '=') + 1;
    // Accepts "0X" as well as "0x", which hex_if_0x does not. "vendor=0x8086" stores 32902.
    bool hex = value[0] == '0' && (value[1] == 'x' || value[1] == 'X');
    num(path)->set(int64_t(std::strtoull(value, nullptr, hex ? 16 : 10)));
  }
  return 0;
}

int do_cmosimage(const char*, int num_params, char* params[]) {
  // Looked up once, since it is set from two kinds of parameter and tested at the end.
  qz_param_string_c* path = text("clock_cmos.cmosimage.path");
  for (int i = 1; i < num_params; i++) {
    const char* p = params[i];
    if (starts(p, "file="))
      path->set(value_of(p, "file="));
    else if (std::strcmp(p, "rtc_init=time0") == 0)
      num("clock_cmos.cmosimage.rtc_init")->set(0);
    else if (std::strcmp(p, "rtc_init=image") == 0)
      num("clock_cmos.cmosimage.rtc_init")->set(1);
    else
      path->set(p);
  }
  // A path is what enables the image. The test reads the option, so a path from an earlier line
  // counts, and nothing here switches the image off again.
  if (!path->is_empty()) num("clock_cmos.cmosimage.enabled")->set(1);
  return 0;
}

int do_clock(const char*, int num_params, char* params[]) {
  for (int i = 1; i < num_params; i++) {
    const char* p = params[i];
    if (starts(p, "sync=")) {
      choice("clock_cmos.clock_sync")->set_by_name(value_of(p, "sync="));
    } else if (starts(p, "time0=")) {
      const char* value = value_of(p, "time0=");
      // The words share one numeric option with explicit times: "local" is stored as 1, "utc" as
      // 2, and other values as the decimal number given.
      num("clock_cmos.time0")
          ->set(std::strcmp(value, "local") == 0 ? 1
                : std::strcmp(value, "utc") == 0 ? 2
                                                 : decimal(value));
    }
  }
  return 0;
}

// Six hexadecimal numbers separated by colons; the low 8 bits of each.
bool parse_mac(const char* value, uint8_t mac[6]) {
  unsigned n[6];
  // sscanf answers how many numbers it stored, so fewer than six means a malformed address, and
  // mac is then left unwritten.
  if (std::sscanf(value, "%x:%x:%x:%x:%x:%x", &n[0], &n[1], &n[2], &n[3], &n[4], &n[5]) != 6)
    return false;
  for (int i = 0; i < 6; i++) mac[i] = uint8_t(n[i]);
  return true;
}

// ne2k and pnic: a card that is not enabled yet is enabled by a line that
// gives all it needs; an enabled card is disabled by "enabled=0".
int do_nic(const char* context, int num_params, char* params[]) {
  // Bits of given, one for each thing a card needs before it can be enabled.
  enum { GOT_IOADDR = 1, GOT_IRQ = 2, GOT_MAC = 4 };
  const bool ne2k = std::strcmp(params[0], "ne2k") == 0;
  qz_param_c* card = list(ne2k ? "network.ne2k" : "network.pnic");
  qz_param_num_c* enabled = num("enabled", card);
  // Read before anything changes, because the end of the function treats a new card differently
  // from one that was already enabled.
  const bool was_enabled = enabled->get() != 0;
  // A pnic line has no I/O address or irq to give, so both count as given from the start and just
  // the mac remains to be supplied.
  unsigned given = ne2k ? 0 : GOT_IOADDR | GOT_IRQ;
  bool disable = false;
  // A card not yet enabled starts from the "null" module unless an "ethmod=" on this line replaces
  // it. An enabled card keeps the module it has.
  if (!was_enabled) choice("ethmod", card)->set_by_name("null");
  // A ne2k placed in a PCI slot needs no I/O address or irq. The slots are read from the tree, so
  // the i440fxsupport line has to come before the ne2k line.
  if (ne2k && num("pci.i440fx_support")->get() == 1) {
    for (int slot = 1; slot <= 5; slot++) {
      char path[32];
      std::snprintf(path, sizeof(path), "pci.slot.%d", slot);
      if (std::strcmp(text(path)->getptr(), "ne2k") == 0) given |= GOT_IOADDR | GOT_IRQ;
    }
  }
  for (int i = 1; i < num_params; i++) {
    const char* p = params[i];
    if (starts(p, "enabled=")) {
      // Just a value of 0 has an effect; "enabled=1" is accepted but does not spare a new card the
      // check for missing parts.
      if (decimal(value_of(p, "enabled=")) == 0) disable = true;
    } else if (ne2k && starts(p, "ioaddr=")) {
      // The address is hexadecimal with or without the prefix: "0x300" and "300" both store 768.
      num("ioaddr", card)->set(int64_t(std::strtoull(value_of(p, "ioaddr="), nullptr, 16)));
      given |= GOT_IOADDR;
    } else if (ne2k && starts(p, "irq=")) {
      num("irq", card)->set(decimal(value_of(p, "irq=")));
      given |= GOT_IRQ;
    } else if (starts(p, "mac=")) {
      uint8_t mac[6];
      if (!parse_mac(value_of(p, "mac="), mac))
        return fail("%s: %s mac address malformed.", context, params[0]);
      // The six bytes are stored in binary, so they may include zero bytes that would end an
      // ordinary string.
      text("macaddr", card)->set_raw(mac);
      given |= GOT_MAC;
    } else if (starts(p, "ethmod=")) {
      if (!choice("ethmod", card)->set_by_name(value_of(p, "ethmod=")))
        return fail("%s: ethernet module '%s' not available", context, value_of(p, "ethmod="));
    } else if (starts(p, "ethdev=")) {
      text("ethdev", card)->set(value_of(p, "ethdev="));
    } else if (starts(p, "script=")) {
      text("script", card)->set(value_of(p, "script="));
    } else if (ne2k && starts(p, "rom=")) {
      text("rom", card)->set(value_of(p, "rom="));
    }
  }
  // An enabled card may be changed by a line that gives a single parameter, so nothing is required
  // of it here.
  if (was_enabled) {
    if (disable) enabled->set(0);
  } else if (!disable) {
    if (!(given & GOT_IOADDR) || !(given & GOT_IRQ))
      return fail("%s: ne2k directive incomplete (ioaddr and irq are required)", context);
    if (!(given & GOT_MAC)) {
      if (ne2k) return fail("%s: ne2k directive incomplete (mac address is required)", context);
      return fail("%s: pnic directive incomplete (mac is required)", context);
    }
    enabled->set(1);
  }
  return 0;
}

int do_sb16(const char*, int num_params, char* params[]) {
  // One row for each parameter; is_text decides whether the value is stored as given or read as a
  // decimal number.
  static const struct {
    const char* prefix;
    const char* option;
    bool is_text;
  } fields[] = {{"midi=", "midifile", true},     {"midimode=", "midimode", false},
                {"wave=", "wavefile", true},     {"wavemode=", "wavemode", false},
                {"log=", "logfile", true},       {"loglevel=", "loglevel", false},
                {"dmatimer=", "dmatimer", false}};
  qz_param_c* sb16 = list("sound.sb16");
  // A sb16 line enables the card unless it says "enabled=0".
  int64_t enable = 1;
  for (int i = 1; i < num_params; i++) {
    const char* p = params[i];
    if (starts(p, "enabled=")) {
      enable = decimal(value_of(p, "enabled="));
      continue;
    }
    for (const auto& f : fields) {
      if (!starts(p, f.prefix)) continue;
      if (f.is_text)
        text(f.option, sb16)->set(value_of(p, f.prefix));
      else
        num(f.option, sb16)->set(decimal(value_of(p, f.prefix)));
    }
  }
  // The card needs a DMA timer to run.
  bool on = enable != 0 && num("dmatimer", sb16)->get() >= 1;
  // Decided after the loop, so "dmatimer=" may stand anywhere on the line, or come from an earlier
  // one. "enabled=1" with a timer of 0 stores 0.
  num("enabled", sb16)->set(on ? 1 : 0);
  return 0;
}

bool same_name_ignoring_case(const char* a, const char* b) {
  // Stops at the end of the shorter name. The cast is needed because tolower is not defined for
  // the negative values a plain char can have.
  for (; *a && *b; a++, b++)
    if (std::tolower(static_cast<unsigned char>(*a)) !=
        std::tolower(static_cast<unsigned char>(*b)))
      return false;
  // Equal just when both names ended together, so "abc" does not match "abcd".
  return *a == *b;
}

int do_plugin_ctrl(const char* context, int num_params, char* params[]) {
  // The cast relies on "misc.plugin_ctrl" being a list; its entries are the plugins that can be
  // switched.
  qz_list_c* plugins = static_cast<qz_list_c*>(list("misc.plugin_ctrl"));
  for (int i = 1; i < num_params; i++) {
    char* eq = std::strchr(params[i], '=');
    if (!eq) return fail("%s: plugin_ctrl directive malformed.", context);
    // The name is everything before the first '=', copied out so that the parameter itself stays
    // unchanged.
    std::string name(params[i], size_t(eq - params[i]));
    qz_param_c* plugin = nullptr;
    for (int n = 0; n < plugins->get_size(); n++)
      if (same_name_ignoring_case(plugins->get(n)->get_name(), name.c_str()))
        plugin = plugins->get(n);
    // The type is checked before the cast to a numeric option below. Any other type of entry is
    // reported in the same way as an unknown name.
    if (!plugin || (plugin->get_type() != PT_BOOL && plugin->get_type() != PT_NUM))
      return fail("%s: unknown optional plugin '%s'", context, name.c_str());
    static_cast<qz_param_num_c*>(plugin)->set(decimal(eq + 1));
  }
  return 0;
}

int do_gdbstub(const char* context, int, char*[]) {
  return fail("%s: Tamvu is not compiled with gdbstub support", context);
}

// Names that must match in full. Where several share a handler, the handler tells them apart by
// params[0], so a new name for a shared handler needs a look at its comparisons too.
const struct {
  const char* name;
  directive_fn fn;
} directives[] = {
    {"boot", do_boot},
    {"floppy_bootsig_check", do_floppy_bootsig_check},
    {"log", do_log_text},
    {"logprefix", do_log_text},
    {"debugger_log", do_log_text},
    {"panic", do_log_level},
    {"error", do_log_level},
    {"info", do_log_level},
    {"debug", do_log_level},
    {"pass", do_log_level},
    {"print_timestamps", do_print_timestamps},
    {"cpu", do_cpu},
    {"cpuid", do_cpuid},
    {"megs", do_megs},
    {"memory", do_memory},
    {"romimage", do_romimage},
    {"vgaromimage", do_one_text},
    {"load32bitOSImage", do_load32bitos},
    {"config_interface", do_config_interface},
    {"display_library", do_display_library},
    {"vga_update_interval", do_vga_update_interval},
    {"vga", do_vga},
    {"private_colormap", do_enabled_flag},
    {"fullscreen", do_no_effect},
    {"screenmode", do_no_effect},
    {"keyboard_serial_delay", do_keyboard_delay},
    {"keyboard_paste_delay", do_keyboard_delay},
    {"keyboard_type", do_keyboard_type},
    {"keyboard_mapping", do_keyboard_mapping},
    {"keyboardmapping", do_keyboard_mapping},
    {"user_shortcut", do_one_text},
    {"mouse", do_mouse},
    {"text_snapshot_check", do_enabled_flag},
    {"usb_uhci", do_usb},
    {"usb_ohci", do_usb},
    {"usb1", do_usb1},
    {"i440fxsupport", do_i440fxsupport},
    {"pcidev", do_pcidev},
    {"cmosimage", do_cmosimage},
    {"clock", do_clock},
    {"ne2k", do_nic},
    {"pnic", do_nic},
    {"sb16", do_sb16},
    {"plugin_ctrl", do_plugin_ctrl},
    {"port_e9_hack", do_enabled_flag},
    {"magic_break", do_no_effect},
    {"debug_symbols", do_no_effect},
    {"gdbstub", do_gdbstub},
};

// The forms with a number or a device in the name come before the plain
// names, so a module's own keyword never shadows them.
directive_fn find_directive(const char* name) {
  // The length separates forms that begin alike and makes sure that the characters the handlers
  // index are there.
  size_t len = std::strlen(name);
  if (std::strcmp(name, "#include") == 0) return do_include;
  if (std::strcmp(name, "floppya") == 0 || std::strcmp(name, "floppyb") == 0) return do_floppy;
  // Names beginning with "ata" are settled here and do not reach the table. "ata0" is a channel,
  // "ata0-master" a device, and "ata" alone gives nullptr. The handlers check the digit and the
  // rest.
  if (starts(name, "ata")) return len == 4 ? do_ata_channel : len > 4 ? do_ata_device : nullptr;
  if (starts(name, "optromimage") || starts(name, "optramimage")) return do_optimage;
  // An exact length, so a longer name that begins with "com" goes on to the table.
  if (len == 4 && starts(name, "com")) return do_com;
  if (len == 8 && starts(name, "parport")) return do_parport;
  // At least one character must follow "exthub"; do_exthub checks that it is a number.
  if (len > 6 && starts(name, "exthub")) return do_exthub;
  for (const auto& d : directives)
    if (std::strcmp(name, d.name) == 0) return d.fn;
  // Not an error yet: apply_config_directive still asks whether a module has registered the name.
  return nullptr;
}

}  // namespace

// The entry point for one line already split into words. Built-in directives are tried first, then
// the options registered by modules, and a name that neither knows is an error. The result of the
// chosen handler is passed on as it is.
int apply_config_directive(const char* context, int num_params, char* params[]) {
  // A line without words is not an error and does nothing.
  if (num_params < 1) return 0;
  // This holds for every directive, and handlers rely on it when they read params[1] before
  // looking at the count.
  if (num_params == 1) return fail("%s: a tamvurc option needs at least one parameter", context);
  if (directive_fn fn = find_directive(params[0])) return fn(context, num_params, params);
  if (sim_interface->is_user_option(params[0]))
    return sim_interface->parse_user_option(context, num_params, params);
  return fail("%s: directive '%s' not understood", context, params[0]);
}
