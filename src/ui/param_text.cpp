/*
 * Turns parameters into console text and asks for new values. print_value and ask_value switch on
 * the parameter's type and cast it to the class for that type. Lists lead back into the same two
 * functions: print_list prints its children through print_value, and a series list asks for its
 * children through ask_value. A menu list changes no child; it stores the chosen number in the
 * list's choice parameter. The questions go through the prompts of textconfig.h, and a negative
 * result there ends the question with the value unchanged, except ask_text's -2, which asks for
 * help.
 */
#include "ui/param_text.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "framework/siminterface.h"
#include "ui/textconfig.h"

// The formats below come from the option definitions, never from the user.
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"

namespace {

// A null label and an empty one both fall back to the name.
const char* label_or_name(const qz_param_c* p) {
  const char* label = p->get_label();
  return label && *label ? label : p->get_name();
}

// A text for a printf format that shows it as it is.
std::string escape_percent(const char* text) {
  // ask_bool makes the label part of a format, where a bare % would start a conversion. "50% full"
  // becomes "50%% full", which printf shows with one %.
  std::string s;
  for (; *text; text++) {
    if (*text == '%') s += '%';
    s += *text;
  }
  return s;
}

// ask_list uses this to close entries that lack the runtime flag once initialisation is done.
bool at_run_time() { return sim_interface->get_init_done() > 0; }

// Raw values: the bytes as "%02x" pairs joined by the separator.
std::string raw_text(const qz_param_string_c* p) {
  std::string s;
  const uint8_t* bytes = p->get_raw();
  char pair[4];
  // The length is tested before a byte is added, so the text can pass 1024: with a separator, 342
  // bytes give 342 * 3 - 1 = 1025 characters. The resize below cuts the excess.
  for (int i = 0; i < p->get_maxsize() && s.size() < 1024; i++) {
    // A zero separator joins the pairs directly, and the first pair has none before it.
    if (i > 0 && p->get_separator()) s += p->get_separator();
    std::snprintf(pair, sizeof(pair), "%02x", bytes[i]);
    s += pair;
  }
  if (s.size() > 1024) s.resize(1024);
  return s;
}

// A raw value may hold zero bytes, so it cannot be read as a C string.
std::string string_text(const qz_param_string_c* p) {
  return p->is_raw() ? raw_text(p) : std::string(p->getptr());
}

void print_list(qz_list_c* list, std::FILE* out) {
  std::fprintf(out, "%s: ", list->get_name());
  bool series = (list->get_options() & LIST_SERIES) != 0;
  // Cleared by the first child printed, not the first in the list, so a disabled leading child
  // leaves no stray comma.
  bool first = true;
  for (int i = 0; i < list->get_size(); i++) {
    qz_param_c* child = list->get(i);
    if (!child || !child->get_enabled()) continue;
    if (series && !first) std::fputs(", ", out);
    print_value(child, out);
    if (!series) std::fputc('\n', out);
    first = false;
  }
}

// A parameter with its own ask format gets just that prompt; otherwise the current value is
// printed first and the prompt follows the number base.
int ask_num(qz_param_num_c* p, std::FILE* out) {
  const char* prompt = p->get_ask_format();
  if (!prompt) {
    print_value(p, out);
    std::fputc('\n', out);
    prompt = p->get_base() == 16 ? "Enter new value in hex or '?' for help: [%x] "
                                 : "Enter new value or '?' for help: [%d] ";
  }
  uint32_t n = 0;
  if (ask_uint(prompt, p->get_description(), uint32_t(p->get_min()), uint32_t(p->get_max()),
               uint32_t(p->get()), &n, p->get_base()) < 0)
    return -1;
  // The answer is widened without a sign: 0xFFFFFFFF is set as 4294967295, not -1.
  p->set(int64_t(uint64_t(n)));
  return 0;
}

int ask_bool(qz_param_num_c* p) {
  // The prompt is a format. The label is escaped before "[%s]" is added, so that this stays the
  // one conversion: "Use 50%" gives "Use 50%%? [%s] ".
  std::string prompt;
  if (p->get_ask_format())
    prompt = p->get_ask_format();
  else
    prompt = escape_percent(label_or_name(p)) + "? [%s] ";
  int answer = 0;
  if (ask_yes_no(p->get_description(), prompt.c_str(), p->get() != 0, &answer) < 0) return -1;
  p->set(answer);
  return 0;
}

int ask_enum(qz_param_enum_c* p, std::FILE* out) {
  const char* prompt = p->get_ask_format();
  if (!prompt) {
    std::fprintf(out, "%s = ", p->get_name());
    print_value(p, out);
    std::fputc('\n', out);
    prompt = "Enter new value or '?' for help: [%s] ";
  }
  std::vector<const char*> choices;
  for (int i = 0; i < p->get_choice_count(); i++) choices.push_back(p->get_choice(i));
  int index = 0;
  // The menu counts from 0 and the value from get_min. With a minimum of 1, the value 3 is offered
  // as index 2, and the answer 0 is set as 1.
  if (ask_menu_choice(choices.data(), prompt, p->get_description(), int(choices.size()),
                      int(p->get() - p->get_min()), &index) < 0)
    return -1;
  p->set(index + p->get_min());
  return 0;
}

// The loop repeats the question after a help request or malformed raw bytes; an accepted, empty or
// failed answer leaves it.
int ask_string(qz_param_string_c* p, std::FILE* out) {
  for (;;) {
    const char* prompt = p->get_ask_format();
    if (!prompt) {
      if (p->get_options() & STR_FOLDER_DIALOG) {
        std::fprintf(out, "%s\n\n", label_or_name(p));
        std::fputs("Enter a path to an existing folder or press enter to cancel\n", out);
      } else {
        print_value(p, out);
        std::fputc('\n', out);
        std::fputs("Enter a new value, '?' for help, or press return for no change.\n", out);
      }
      prompt = "[%s] ";
    }
    std::string current = string_text(p);
    std::string answer;
    int rc = ask_text(prompt, &answer, current.c_str());
    if (rc < 0 && rc != -2) return -1;
    if (rc == -2) {
      const char* help = p->get_description();
      std::fprintf(out, "\n%s\n", help ? help : "");
      continue;
    }
    if (rc == 0) return 0;  // an empty answer keeps the value, raw values too
    if (p->is_raw()) {
      // Zero-filled, so bytes the parser does not write are compared and stored as 0.
      std::vector<uint8_t> bytes(size_t(p->get_maxsize()) + 1, 0);
      if (parse_raw_bytes(bytes.data(), p->get_maxsize(), answer.c_str(), p->get_separator()) < 0) {
        char s = p->get_separator();
        std::fprintf(out, "Illegal raw byte format.  I expected something like 3A%c03%c12%c...\n",
                     s, s, s);
        continue;
      }
      // Unchanged bytes make no set_raw call, just as an equal text below makes no set call.
      if (std::memcmp(bytes.data(), p->get_raw(), size_t(p->get_maxsize())) != 0)
        p->set_raw(bytes.data());
      return 0;
    }
    if (!p->equals(answer.c_str())) p->set(answer.c_str());
    return 0;
  }
}

// A series asks for its open children one after another; any other list prints a numbered menu and
// asks for one number.
int ask_list(qz_list_c* list, std::FILE* out) {
  const char* title = list->get_title()->getptr();
  std::string rule(std::strlen(title), '-');
  std::fprintf(out, "\n%s\n%s\n%s\n", rule.c_str(), title, rule.c_str());
  uint32_t options = list->get_options();
  if (options & LIST_SERIES) {
    for (int i = 0; i < list->get_size(); i++) {
      qz_param_c* child = list->get(i);
      if (!child || !child->get_enabled()) continue;
      if (at_run_time() && !child->get_runtime_param()) continue;
      ask_value(child, out);
    }
    return 0;
  }
  if (options & LIST_RETURN_ENTRY) std::fputs("0. Return to previous menu\n", out);
  for (int i = 0; i < list->get_size(); i++) {
    qz_param_c* child = list->get(i);
    // Disabled entries keep their numbers, so the answer n stands for the child at index n - 1.
    std::fprintf(out, "%d. ", i + 1);
    bool is_list = child->get_type() == PT_LIST;
    if (!child->get_enabled() || (at_run_time() && !child->get_runtime_param())) {
      if (is_list)
        std::fprintf(out, "%s (disabled)\n", static_cast<qz_list_c*>(child)->get_title()->getptr());
      else
        std::fputs("(disabled)\n", out);
    } else if (is_list) {
      std::fprintf(out, "%s\n", static_cast<qz_list_c*>(child)->get_title()->getptr());
    } else {
      if ((options & LIST_GROUP_LABEL) && child->get_group())
        std::fprintf(out, "%s ", child->get_group());
      print_value(child, out);
      std::fputc('\n', out);
    }
  }
  std::fputc('\n', out);
  uint32_t answer = 0;
  qz_param_num_c* choice = list->get_choice();
  // 0 is accepted when the list has a return entry. The previous choice is offered as the default.
  if (ask_uint("Please choose one: [%d] ", "", (options & LIST_RETURN_ENTRY) ? 0 : 1,
               uint32_t(list->get_size()), uint32_t(choice->get()), &answer, 10) < 0)
    return -1;
  choice->set(answer);
  return 0;
}

}  // namespace

// Writes no newline after a single value; the caller adds it. A parameter's own format replaces
// the label and receives the value as its one argument.
void print_value(qz_param_c* param, std::FILE* out) {
  switch (param->get_type()) {
    case PT_NUM: {
      qz_param_num_c* p = static_cast<qz_param_num_c*>(param);
      // %d and %x take an int, so the value is narrowed to match the argument they read.
      int value = int(p->get());
      if (p->get_long_format())
        std::fprintf(out, p->get_long_format(), value);
      else
        std::fprintf(out, p->get_base() == 16 ? "%s: 0x%x" : "%s: %d", label_or_name(p), value);
      break;
    }
    case PT_BOOL: {
      qz_param_num_c* p = static_cast<qz_param_num_c*>(param);
      // A format for a yes/no parameter must take a string, not a number.
      const char* yes_no = p->get() ? "yes" : "no";
      if (p->get_format())
        std::fprintf(out, p->get_format(), yes_no);
      else
        std::fprintf(out, "%s: %s", label_or_name(p), yes_no);
      break;
    }
    case PT_ENUM: {
      qz_param_enum_c* p = static_cast<qz_param_enum_c*>(param);
      if (p->get_format())
        std::fprintf(out, p->get_format(), p->get_selected());
      else
        std::fprintf(out, "%s: %s", label_or_name(p), p->get_selected());
      break;
    }
    case PT_STRING: {
      qz_param_string_c* p = static_cast<qz_param_string_c*>(param);
      std::string text = string_text(p);
      if (p->get_format())
        std::fprintf(out, p->get_format(), text.c_str());
      else
        std::fprintf(out, "%s: %s", label_or_name(p), text.c_str());
      break;
    }
    case PT_LIST:
      print_list(static_cast<qz_list_c*>(param), out);
      break;
    default:
      break;
  }
}

int ask_value(qz_param_c* param, std::FILE* out) {
  std::fputc('\n', out);
  switch (param->get_type()) {
    case PT_NUM:
      return ask_num(static_cast<qz_param_num_c*>(param), out);
    case PT_BOOL:
      return ask_bool(static_cast<qz_param_num_c*>(param));
    case PT_ENUM:
      return ask_enum(static_cast<qz_param_enum_c*>(param), out);
    case PT_STRING:
      return ask_string(static_cast<qz_param_string_c*>(param), out);
    case PT_LIST:
      return ask_list(static_cast<qz_list_c*>(param), out);
    default:
      return -1;
  }
}
