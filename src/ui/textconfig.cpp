/*
 * Runs the configuration dialogue on a text console: menus, prompts for single values, and the
 * questions the simulator asks while it runs. Control enters through text_config_interface, which
 * installs text_notify as the callback and then runs the start or the runtime menu; the menus pass
 * a parameter path to edit_param_list, which prompts through ask_value. The prompts read through
 * read_answer and share the streams of text_console, while the settings live behind sim_interface.
 * End of input is reported as -1 and handed upwards, so that no loop goes on asking a closed
 * stream. Prompts are printf formats, so text from outside has to be escaped before it becomes
 * part of one.
 */
#include "ui/textconfig.h"

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "framework/startup.h"
#include "ui/param_text.h"

// Menu texts are formats printed with their default; texts from the user
// are either arguments or escaped before they become part of one.
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"

text_console_t& text_console() {
  // Created on the first call and returned by reference, so a caller can exchange the streams for
  // the whole dialogue.
  static text_console_t console{stdin, stdout, stderr};
  return console;
}

namespace {

// The three helpers fetch the stream at each use instead of keeping a copy, so exchanged streams
// take effect at the next prompt.
std::FILE* con_in() { return text_console().in; }
std::FILE* con_out() { return text_console().out; }
std::FILE* con_err() { return text_console().err; }

// Doubles each percent sign, so that "50%.img" becomes "50%%.img" and one pass through printf
// gives the original back. Apply it once for each formatting pass that the text goes through as
// part of the format.
std::string escape_percent(const char* text) {
  std::string s;
  for (; *text; text++) {
    if (*text == '%') s += '%';
    s += *text;
  }
  return s;
}

// One answer line: leading white space skipped, cut at the first character
// that is not printable. -1 at end of input.
int read_answer(char* buf, int size) {
  // Prompts end without a newline, so they could stay in the buffer while the program already
  // waits for the answer.
  std::fflush(con_out());
  std::fflush(con_err());
  if (!std::fgets(buf, size, con_in())) return -1;
  const char* p = buf;
  while (*p && std::isspace(static_cast<unsigned char>(*p))) p++;
  // Source and target overlap, which rules out strcpy; the extra byte moves the terminator too.
  std::memmove(buf, p, std::strlen(p) + 1);
  // The newline kept by fgets is not printable and is cut here: "  yes" and a newline become
  // "yes". A line of white space alone becomes empty, which the prompts take as the default.
  // Spaces after the answer remain.
  for (char* q = buf; *q; q++) {
    if (!std::isprint(static_cast<unsigned char>(*q))) {
      *q = 0;
      break;
    }
  }
  return 0;
}

// This parameter both selects the main menu's default choice and lets text_config_interface skip
// the menus.
qz_param_enum_c* start_mode() { return sim_interface->lookup_param_enum("general.start_mode"); }

// A format for ask_uint, which fills the one %d with the default. The numbers must agree with the
// cases and the range 1 to 7 in run_main_menu, and a literal percent sign would have to be
// doubled.
const char* const MAIN_MENU =
    "------------------------------\n"
    "Tamvu Configuration: Main Menu\n"
    "------------------------------\n"
    "\n"
    "This is the Tamvu Configuration Interface, where you can describe the\n"
    "machine that you want to simulate.  Tamvu has already searched for a\n"
    "configuration file (typically called tamvurc.txt) and loaded it if it\n"
    "could be found.  When you are satisfied with the configuration, go\n"
    "ahead and start the simulation.\n"
    "\n"
    "You can also start tamvu with the -q option to skip these menus.\n"
    "\n"
    "1. Restore factory default configuration\n"
    "2. Read options from...\n"
    "3. Edit options\n"
    "4. Save options to...\n"
    "5. Restore the Tamvu state from...\n"
    "6. Begin simulation\n"
    "7. Quit now\n"
    "\n"
    "Please choose one: [%d] ";

// The default is written out as 0, so there is no conversion; printf ignores the default that
// ask_uint passes all the same.
const char* const OPTIONS_MENU =
    "------------------\n"
    "Tamvu Options Menu\n"
    "------------------\n"
    "0. Return to previous menu\n"
    "1. Logfile options\n"
    "2. Log options for all devices\n"
    "3. Log options for individual devices\n"
    "4. CPU options\n"
    "5. CPUID options\n"
    "6. Memory options\n"
    "7. Clock & CMOS options\n"
    "8. PCI options\n"
    "9. Tamvu Display & Interface options\n"
    "10. Keyboard & Mouse options\n"
    "11. Disk options\n"
    "12. Serial / Parallel / USB options\n"
    "13. Network card options\n"
    "14. Sound Blaster 16 options\n"
    "15. Other options\n"
    "\n"
    "Please choose one: [0] ";

// Formatted twice: build_runtime_menu fills in the six drive texts and turns %%d into %d, then
// ask_uint fills in the default.
const char* const RUNTIME_MENU =
    "---------------------\n"
    "Tamvu Runtime Options\n"
    "---------------------\n"
    "1. Floppy disk 0: %s\n"
    "2. Floppy disk 1: %s\n"
    "3. 1st CDROM: %s\n"
    "4. 2nd CDROM: %s\n"
    "5. 3rd CDROM: %s\n"
    "6. 4th CDROM: %s\n"
    "7. (not implemented)\n"
    "8. Log options for all devices\n"
    "9. Log options for individual devices\n"
    "10. Instruction tracing: off (doesn't exist yet)\n"
    "11. USB runtime options\n"
    "12. Misc runtime options\n"
    "13. Continue simulation\n"
    "14. Quit now\n"
    "\n"
    "Please choose one:  [%%d] ";

// The option lists of the options menu, by choice; null where the choice
// is no list.
const char* const OPTION_LISTS[16] = {nullptr, "log",     nullptr,          nullptr,
                                      "cpu",   "cpuid",   "menu.memory",    "clock_cmos",
                                      "pci",   "display", "keyboard_mouse", "menu.disk",
                                      "ports", "network", "sound.sb16",     "misc"};

// The quit follows as soon as start_simulation returns, so that a finished run does not drop back
// into the menu that started it.
void begin_simulation() {
  sim_interface->start_simulation(qz_argc, qz_argv);
  sim_interface->quit(1);
}

// Repeats until the input ends, which is the one return, with -1. The other ways out lead through
// quit.
int run_main_menu() {
  for (;;) {
    // Worked out anew each round, so the suggestion follows the user's progress: 3 after a reset,
    // 6 after a file was loaded or the options were edited.
    uint32_t dflt = 6;
    if (start_mode()->get() == QZ_LOAD_START) dflt = 2;
    if (start_mode()->get() == QZ_EDIT_START) dflt = 3;
    uint32_t choice = 0;
    if (ask_uint(MAIN_MENU, "", 1, 7, dflt, &choice, 10) < 0) return -1;
    switch (choice) {
      case 1:
        std::fputs("I reset all options back to their factory defaults.\n\n", con_err());
        sim_interface->reset_all_options();
        start_mode()->set(QZ_EDIT_START);
        break;
      case 2:
        // Resetting first lets the file's settings land on the defaults instead of on earlier
        // edits. The reset also stands when the user then cancels the file prompt.
        sim_interface->reset_all_options();
        if (load_config_prompt() == 0) start_mode()->set(QZ_RUN_START);
        break;
      case 3:
        if (run_text_menu(2) < 0) return -1;
        start_mode()->set(QZ_RUN_START);
        break;
      case 4:
        if (save_config_prompt() < 0) return -1;
        break;
      case 5: {
        std::string path;
        int rc = ask_text(
            "\nWhat is the path to restore the Tamvu state from?\nTo cancel, type "
            "'none'. [%s] ",
            &path, "none");
        // A negative result covers end of input and '?'. Both return to the menu, where a closed
        // input is met again by ask_uint. An empty answer yields the default "none" and so
        // cancels.
        if (rc < 0 || path == "none") break;
        // Both parameters must be set before begin_simulation, which starts the run at once.
        sim_interface->lookup_param_bool("general.restore")->set(1);
        sim_interface->lookup_param_string("general.restore_path")->set(path.c_str());
        begin_simulation();
        break;
      }
      case 6:
        begin_simulation();
        break;
      case 7:
        sim_interface->quit(1);
        break;
      default:
        // ask_uint lets through 1 to 7 alone, so this is reached only if that range grows without
        // a new case.
        std::fprintf(con_err(), "ERROR: menu %d has no choice %u\n", 1, choice);
        break;
    }
  }
}

// Returns 0 when the user goes back and -1 at end of input. The editors called here report
// nothing, so an input that ended inside them is noticed by the next ask_uint.
int run_options_menu() {
  for (;;) {
    uint32_t choice = 0;
    if (ask_uint(OPTIONS_MENU, "", 0, 15, 0, &choice, 10) < 0) return -1;
    if (choice == 0) return 0;
    // Choices 2 and 3 are null in OPTION_LISTS because they open the log editor; the comparison in
    // the call supplies its per-device flag.
    if (choice == 2 || choice == 3)
      edit_log_options(choice == 3);
    else if (choice < 16 && OPTION_LISTS[choice])
      edit_param_list(OPTION_LISTS[choice]);
    else
      std::fprintf(con_err(), "Menu choice %u not implemented.\n", choice);
  }
}

int run_runtime_menu() {
  for (;;) {
    // Rebuilt each round, so that a medium changed in the previous round shows in the menu.
    std::string menu = build_runtime_menu();
    uint32_t choice = 0;
    if (ask_uint(menu.c_str(), "", 1, 14, 13, &choice, 10) < 0) return -1;
    switch (choice) {
      case 1:
      case 2: {
        const char* drive = choice == 1 ? "floppy.0" : "floppy.1";
        qz_param_num_c* devtype =
            sim_interface->lookup_param_num("devtype", sim_interface->lookup_param(drive));
        // A devtype of 0 means there is no drive, as in floppy_text; the choice is then passed
        // over and the menu appears again.
        if (devtype && devtype->get() != 0) edit_param_list(drive);
        break;
      }
      case 3:
      case 4:
      case 5:
      case 6: {
        qz_list_c* cdrom = nullptr;
        // Choices 3 to 6 stand for CD-ROM 0 to 3, the same numbers that cdrom_text receives.
        if (sim_interface->get_cdrom_options(int(choice) - 3, &cdrom) > 0 && cdrom) {
          qz_param_bool_c* present = sim_interface->lookup_param_bool("present", cdrom);
          if (present && present->get()) edit_param_list(cdrom->get_path().c_str());
        }
        break;
      }
      case 7:
        break;
      case 8:
      case 9:
        edit_log_options(choice == 9);
        break;
      case 10:
        std::fprintf(con_err(), "ERROR: choice %u not implemented\n", choice);
        break;
      case 11:
        edit_param_list("menu.runtime.usb");
        break;
      case 12:
        edit_param_list("menu.runtime.misc");
        break;
      case 13:
        std::fputs("Continuing simulation\n", con_err());
        // Returning 0 lets text_config_interface hand control back to the running simulation.
        return 0;
      case 14:
        std::fputs("You chose quit on the configuration interface.\n", con_err());
        // Set before the shutdown, so that code run from there can already see that the user asked
        // to quit.
        user_quit = 1;
        qz_shutdown();
        sim_interface->quit(1);
        return 0;
      default:
        std::fprintf(con_err(), "ERROR: menu %d has no choice %u\n", 9, choice);
        break;
    }
  }
}

// Tells three cases apart: no drive gives "(not present)", a drive without a path gives "none",
// and otherwise path, size and state are shown. The result is raw text, which build_runtime_menu
// must escape.
std::string floppy_text(const char* drive) {
  qz_param_c* list = sim_interface->lookup_param(drive);
  qz_param_num_c* devtype = sim_interface->lookup_param_num("devtype", list);
  if (!devtype || devtype->get() == 0) return "(not present)";
  qz_param_string_c* path = sim_interface->lookup_param_string("path", list);
  if (!path || path->is_empty()) return "none";
  qz_param_enum_c* type = sim_interface->lookup_param_enum("type", list);
  qz_param_bool_c* status = sim_interface->lookup_param_bool("status", list);
  char text[128];
  // A long path is cut to fit the 128 bytes, and then the size and state behind it are lost. The
  // conditional covers the whole "status &&" test, so a missing status parameter reads as
  // "ejected".
  std::snprintf(text, sizeof(text), "%s, size=%s, %s", path->getptr(),
                type ? type->get_selected() : "", status && status->get() ? "inserted" : "ejected");
  return text;
}

std::string cdrom_text(int n) {
  qz_list_c* cdrom = nullptr;
  int where = 0;
  if (sim_interface->get_cdrom_options(n, &cdrom, &where) <= 0 || !cdrom) return "(not present)";
  qz_param_bool_c* present = sim_interface->lookup_param_bool("present", cdrom);
  if (!present || !present->get()) return "(not present)";
  qz_param_string_c* path = sim_interface->lookup_param_string("path", cdrom);
  qz_param_bool_c* status = sim_interface->lookup_param_bool("status", cdrom);
  char text[128];
  // The position counts two drives to a channel: 3 gives "slave on ata1" and 2 gives "master on
  // ata1".
  std::snprintf(text, sizeof(text), "(%s on ata%d) %s, %s", where % 2 ? "slave" : "master",
                where / 2, path ? path->getptr() : "",
                status && status->get() ? "inserted" : "ejected");
  return text;
}

// The index is the action number handed to set_log_action, so the order matters. "no change"
// stands last so that a count of 4 leaves it out.
const char* const ACTION_CHOICES[] = {"ignore", "report", "ask", "fatal", "no change"};

}  // namespace

// ---------------------------------------------------------------- prompts

int ask_uint(const char* prompt, const char* help, uint32_t min, uint32_t max, uint32_t dflt,
             uint32_t* out, int base) {
  // Asks until a number within min and max arrives, both included. Returns 0 with the number in
  // *out, or -1 at end of input with *out untouched.
  char buf[1024];
  for (;;) {
    std::fprintf(con_out(), prompt, dflt);
    if (read_answer(buf, sizeof(buf)) < 0) return -1;
    // The default is taken without a range check, so the caller must pass one that makes sense.
    if (!buf[0]) {
      *out = dflt;
      return 0;
    }
    // Without a help text, '?' goes on to the parser, fails there and brings up the message with
    // the valid range.
    if (buf[0] == '?' && help && *help) {
      std::fprintf(con_out(), "\n%s\n", help);
      std::fprintf(con_out(),
                   base == 16 ? "Your choice must be an integer between 0x%x and 0x%x.\n\n"
                              : "Your choice must be an integer between %u and %u.\n\n",
                   min, max);
      continue;
    }
    uint32_t n = 0;
    // Base 16 accepts "1f" and "0x1f" alike as 31. In decimal, "-1" is stored as 4294967295, which
    // the range check refuses unless max reaches that far.
    int parsed = base == 16 ? std::sscanf(buf, "%x", &n)
                            : std::sscanf(buf, "%d", reinterpret_cast<int*>(&n));
    if (parsed == 1 && n >= min && n <= max) {
      *out = n;
      return 0;
    }
    std::fprintf(con_out(),
                 base == 16 ? "Your choice (%s) was not an integer between 0x%x and 0x%x.\n\n"
                            : "Your choice (%s) was not an integer between %u and %u.\n\n",
                 buf, min, max);
  }
}

// Here -1 has two meanings: as the return value it is end of input, in *out it is the user's wish
// to go back. The caller has to test both.
int ask_device_id(int max, int* out) {
  char buf[1024];
  for (;;) {
    std::fputs("Enter the ID of the device to edit, or -1 to return: [-1] ", con_out());
    if (read_answer(buf, sizeof(buf)) < 0) return -1;
    if (!buf[0]) {
      *out = -1;
      return 0;
    }
    int n = 0;
    // max is the last valid ID, not the count. With no devices it is -1, and -1 is then the one
    // number accepted.
    if (std::sscanf(buf, "%d", &n) == 1 && n >= -1 && n <= max) {
      *out = n;
      return 0;
    }
    std::fprintf(con_out(), "Your choice (%s) was not an integer between %d and %d.\n\n", buf, -1,
                 max);
  }
}

// Returns the index of the chosen word in *out, not the word. The list needs at least one entry,
// because entry 0 is the fallback for a current value out of range.
int ask_menu_choice(const char** choices, const char* prompt, const char* help, int count,
                    int current, int* out) {
  char buf[1024];
  // Keeps choices[current] below inside the list when the caller's value has no entry, for
  // instance 4 with a count of 4.
  if (current < 0 || current >= count) current = 0;
  for (;;) {
    std::fprintf(con_out(), prompt, choices[current]);
    if (read_answer(buf, sizeof(buf)) < 0) return -1;
    if (!buf[0]) {
      *out = current;
      return 0;
    }
    for (int i = 0; i < count; i++) {
      // The whole word must match, including case: neither "as" nor "Ask" selects "ask".
      if (std::strcmp(buf, choices[i]) == 0) {
        *out = i;
        return 0;
      }
    }
    if (buf[0] == '?') {
      if (help && *help) std::fprintf(con_out(), "\n%s\nValid values are: ", help);
    } else {
      std::fprintf(con_out(), "Your choice (%s) did not match any of the choices:\n", buf);
    }
    for (int i = 0; i < count; i++) std::fprintf(con_out(), "%s%s", i ? ", " : "", choices[i]);
    std::fputc('\n', con_out());
  }
}

// The first letter decides, in either case, so "Y", "yes" and "yep" all store 1. An empty answer
// stores the current value as 0 or 1.
int ask_yes_no(const char* help, const char* prompt, int current, int* out) {
  char buf[16];
  for (;;) {
    std::fprintf(con_out(), prompt, current ? "yes" : "no");
    if (read_answer(buf, sizeof(buf)) < 0) return -1;
    if (!buf[0]) {
      *out = current ? 1 : 0;
      return 0;
    }
    // tolower is undefined for negative values other than EOF, hence the cast on platforms where
    // char is signed.
    char c = char(std::tolower(static_cast<unsigned char>(buf[0])));
    if (c == 'y' || c == 'n') {
      *out = c == 'y';
      return 0;
    }
    if (buf[0] == '?' && help && *help) std::fprintf(con_out(), "\n%s\n", help);
    std::fputs("Please type either yes or no.\n", con_out());
  }
}

// Asks once, without a loop. Returns 1 for typed text, 0 when the default was taken, -1 at end of
// input and -2 for an answer beginning with '?'; *out is set in the first two cases only.
int ask_text(const char* prompt, std::string* out, const char* dflt) {
  char buf[1024];
  std::fprintf(con_out(), prompt, dflt);
  if (read_answer(buf, sizeof(buf)) < 0) return -1;
  if (buf[0] == '?') return -2;
  if (!buf[0]) {
    *out = dflt;
    return 0;
  }
  *out = buf;
  return 1;
}

int parse_raw_bytes(uint8_t* out, int length, const char* text, char separator) {
  // Clearing first makes short input valid: "12:34" with a length of 4 gives 12 34 00 00. After a
  // failure, the bytes read before the bad one stay in place.
  std::memset(out, 0, size_t(length));
  for (int i = 0; i < length; i++) {
    while (*text && *text == separator) text++;
    if (!*text) return 0;
    // Two digits a byte: a single digit followed by something else is no
    // byte.
    if (!std::isxdigit(static_cast<unsigned char>(text[0])) ||
        !std::isxdigit(static_cast<unsigned char>(text[1])))
      return -1;
    unsigned byte = 0;
    // The width of 2 stops the number after one byte, so "1234" without separators reads as 12 and
    // 34.
    if (std::sscanf(text, "%02x", &byte) != 1) return -1;
    out[i] = uint8_t(byte);
    text += 2;
  }
  return 0;
}

// ------------------------------------------------------------------ menus

int run_text_menu(int menu) {
  switch (menu) {
    case 0:
      // Routes the simulator's questions to this console, which is why text_config_interface runs
      // menu 0 before the others.
      sim_interface->set_notify_callback(text_notify, nullptr);
      return 0;
    case 1:
      return run_main_menu();
    case 2:
      return run_options_menu();
    case 8:
      begin_simulation();
      return 0;
    case 9:
      return run_runtime_menu();
    default:
      std::fputs("Unknown config interface menu type.\n", con_out());
      return -1;
  }
}

std::string build_runtime_menu() {
  std::string texts[6] = {floppy_text("floppy.0"), floppy_text("floppy.1"), cdrom_text(0),
                          cdrom_text(1),           cdrom_text(2),           cdrom_text(3)};
  // The texts hold user paths and become part of the format that ask_uint prints; an unescaped
  // "%s" in a path would make printf read an argument that was not passed.
  for (std::string& t : texts) t = escape_percent(t.c_str());
  char buf[1024];
  std::snprintf(buf, sizeof(buf), RUNTIME_MENU, texts[0].c_str(), texts[1].c_str(),
                texts[2].c_str(), texts[3].c_str(), texts[4].c_str(), texts[5].c_str());
  std::string menu = buf;
  // A cut must not leave half of an escaped "%%".
  size_t percents = 0;
  // Pairs of percent signs are complete, so an odd run at the end means the cut fell inside one:
  // "50%%" cut to "50%" counts 1 and loses that sign.
  for (size_t i = menu.size(); i > 0 && menu[i - 1] == '%'; i--) percents++;
  if (percents % 2) menu.pop_back();
  return menu;
}

// Lets the user pick entries of one list until the choice is below 1 or ask_value returns a
// negative value. Nested lists are handled by recursion.
void edit_param_list(const char* path) {
  qz_param_c* found = sim_interface->lookup_param(path);
  if (!found || found->get_type() != PT_LIST) {
    std::fprintf(con_err(), "Can't find list parameter '%s'\n", path);
    return;
  }
  qz_list_c* list = static_cast<qz_list_c*>(found);
  // Clears the choice left from an earlier visit, which would otherwise still be stored in the
  // list. The same is done before each further question.
  list->get_choice()->set(0);
  if (ask_value(list, con_err()) < 0) return;
  for (;;) {
    int choice = int(list->get_choice()->get());
    if (choice < 1) return;
    // The menu counts from 1 and the list from 0: choice 3 edits entry 2.
    qz_param_c* child = list->get(choice - 1);
    if (child && child->get_enabled()) {
      // Once initialisation is done, a parameter not marked for runtime gets a warning instead of
      // a prompt, and the loop goes on.
      if (!child->get_runtime_param() && sim_interface->get_init_done() > 0) {
        std::fputs("\nWARNING: parameter not available at runtime!\n", con_err());
      } else if (child->get_type() == PT_LIST) {
        char child_path[80];
        child->get_param_path(child_path, sizeof(child_path));
        edit_param_list(child_path);
      } else if (ask_value(child, con_err()) < 0) {
        return;
      }
    }
    list->get_choice()->set(0);
    if (ask_value(list, con_err()) < 0) return;
  }
}

void print_log_table() {
  std::FILE* err = con_err();
  std::fputs(
      "Current log settings:\n"
      "                 Debug      Info       Error       Panic       Pass\n"
      "ID    Device     Action     Action     Action      Action      Action\n"
      "----  ---------  ---------  ---------  ----------  ----------  ----------\n",
      err);
  for (int i = 0; i < sim_interface->get_log_module_count(); i++) {
    const char* prefix = sim_interface->get_log_module_prefix(i);
    // Modules with this blank prefix are left out but keep their number, so the IDs shown may have
    // gaps. They are the numbers ask_device_id expects.
    if (!prefix || std::strcmp(prefix, "[     ]") == 0) continue;
    std::fprintf(err, "%3d.  %s ", i, prefix);
    for (int level = 0; level < sim_interface->get_level_count(); level++) {
      const char* name = sim_interface->get_action_name(sim_interface->get_log_action(i, level));
      std::fprintf(err, "%10s ", name ? name : "?");
    }
    std::fputc('\n', err);
  }
}

void edit_log_options(int per_device) {
  const int levels = sim_interface->get_level_count();
  char prompt[1024];
  if (!per_device) {
    print_log_table();
    for (int level = 0; level < levels; level++) {
      // The finished prompt serves as a format once more in ask_menu_choice. It has no conversion
      // left, so the word passed there is ignored.
      std::snprintf(prompt, sizeof(prompt),
                    "Enter action for %s event on all devices: [no change] ",
                    sim_interface->get_level_name(level));
      int answer = 0;
      if (ask_menu_choice(const_cast<const char**>(ACTION_CHOICES), prompt, "", 5, 3, &answer) < 0)
        return;
      if (answer <= ACT_ASK) {
        sim_interface->set_default_log_action(level, answer);
        sim_interface->set_log_action(-1, level, answer);
      }
    }
    return;
  }
  for (;;) {
    print_log_table();
    int id = -1;
    // Leaves at end of input and when the user enters -1.
    if (ask_device_id(sim_interface->get_log_module_count() - 1, &id) < 0 || id < 0) return;
    std::fprintf(con_err(), "Editing log options for the device %s\n",
                 sim_interface->get_log_module_prefix(id));
    for (int level = 0; level < levels; level++) {
      int current = sim_interface->get_log_action(id, level);
      const char* current_name = sim_interface->get_action_name(current);
      std::snprintf(prompt, sizeof(prompt), "Enter action for %s event: [%s] ",
                    sim_interface->get_level_name(level), current_name ? current_name : "?");
      int answer = 0;
      // Four choices leave out "no change", since an empty answer already keeps a current action
      // between 0 and 3.
      if (ask_menu_choice(const_cast<const char**>(ACTION_CHOICES), prompt, "", 4, current,
                          &answer) < 0)
        return;
      // Applied level by level, so the levels answered before the input ended keep their new
      // action.
      sim_interface->set_log_action(id, level, answer);
    }
  }
}

// Returns 0 only after a file was read. Cancelling, '?' and end of input all give -1, which
// run_main_menu treats alike.
int load_config_prompt() {
  char name[1024];
  if (sim_interface->get_default_config_path(name, sizeof(name)) < 0) std::strcpy(name, "none");
  std::string prompt = "\nWhat is the configuration file name?\nTo cancel, type 'none'. [" +
                       escape_percent(name) + "] ";
  char buf[1024];
  for (;;) {
    std::fputs(prompt.c_str(), con_out());
    if (read_answer(buf, sizeof(buf)) < 0) return -1;
    if (buf[0] == '?' || std::strcmp(buf, "none") == 0) return -1;
    const char* file = buf[0] ? buf : name;
    if (sim_interface->read_config(file) >= 0) return 0;
    std::fprintf(con_err(), "The file '%s' could not be found.\n", file);
  }
}

// Returns -1 for end of input and 0 for both a written file and a cancel, so run_main_menu gives
// up only when nobody can answer.
int save_config_prompt() {
  char name[1024];
  if (sim_interface->get_default_config_path(name, sizeof(name)) < 0) std::strcpy(name, "none");
  for (;;) {
    std::string file;
    if (ask_text("Save configuration to what file?  To cancel, type 'none'.\n[%s] ", &file, name) ==
        -1)
      return -1;
    if (file == "none") return 0;
    // The first attempt passes 0 so as not to replace a file. A result of -2 leads to the
    // overwrite question; other failures ask for a name again.
    int rc = sim_interface->write_config(file.c_str(), 0);
    if (rc >= 0) {
      std::fprintf(con_err(), "Wrote configuration to '%s'.\n", file.c_str());
      return 0;
    }
    if (rc != -2) continue;
    std::string question = "Configuration file '" + escape_percent(file.c_str()) +
                           "' already exists.  Overwrite it? [no] ";
    int overwrite = 0;
    if (ask_yes_no("", question.c_str(), 0, &overwrite) < 0) return -1;
    // A refusal goes back to the name prompt, so the user can choose another file.
    if (!overwrite) continue;
    if (sim_interface->write_config(file.c_str(), 1) >= 0) {
      std::fprintf(con_err(), "Overwriting existing configuration '%s'.\n", file.c_str());
      return 0;
    }
    std::fprintf(con_err(), "Write failed to '%s'.\n", file.c_str());
  }
}

// ------------------------------------------------------------ entry points

ci_event_t* text_notify(void*, ci_event_t* event) {
  // Preset, so that an event type without a case of its own goes back as unanswered.
  event->retcode = -1;
  switch (event->type) {
    case CI_EVT_ASK_PARAM:
      event->retcode = event->param ? ask_value(event->param, con_err()) : -1;
      break;
    case CI_EVT_TICK:
      event->retcode = 0;
      break;
    case CI_EVT_LOG_ASK: {
      const char* level = sim_interface->get_level_name(event->level);
      const char* prefix = event->prefix ? event->prefix : "";
      std::fprintf(con_err(),
                   "\a========================================================================\n"
                   "Event type: %s\n"
                   "Device: %s\n"
                   "Message: %s\n"
                   "\n"
                   "A %s has occurred.  Do you want to:\n"
                   "  cont       - continue execution\n"
                   "  alwayscont - continue execution, and don't ask again.\n"
                   "               This affects only %s events from device %s\n"
                   "  die        - stop execution now\n"
                   "  abort      - dump core %s\n",
                   level, prefix, event->message ? event->message : "", level, level, prefix, "");
      // The index becomes the event's retcode, so the order is part of the interface. The default
      // passed below is 2, "die": pressing Enter alone does not continue past the event.
      static const char* choices[] = {"cont", "alwayscont", "die", "abort"};
      int answer = 0;
      int rc =
          ask_menu_choice(choices, "Choose one of the actions above: [%s] ", "", 4, 2, &answer);
      // The answer may end the run at once, so what was printed is written out first.
      std::fflush(con_out());
      std::fflush(con_err());
      // At end of input nobody can answer: the same as no interface at all,
      // which ends the run, rather than going on past the event unseen.
      event->retcode = rc < 0 ? ASK_NO_ANSWER : answer;
      break;
    }
    case 2011:
    case CI_EVT_REFRESH:
      break;
    default:
      std::fprintf(con_err(), "Control panel: notify callback called with event type %04x\n",
                   event->type);
      break;
  }
  return event;
}

int text_config_interface(void*, int mode) {
  switch (mode) {
    case 0:
      // The callback goes in before the quick-start test, so that a run without menus can ask its
      // questions here too.
      run_text_menu(0);
      if (start_mode()->get() == QZ_QUICK_START) {
        // The quit leaves through the quit point: this never returns.
        for (;;) run_text_menu(8);
      }
      // Tested after quick start, which shows no menu and can therefore begin without a text
      // console.
      if (!sim_interface->has_text_console()) return 1;
      if (run_text_menu(1) < 0) {
        // Nothing was chosen, nothing ran: not a success.
        std::fputs("\nEnd of input at the configuration menu: the simulation was not started.\n",
                   con_err());
        sim_interface->quit(1);
      }
      return 0;
    case 1:
      // The result is dropped: end of input at the runtime menu resumes the simulation, just as
      // "Continue" does.
      run_text_menu(9);
      return 0;
    default:
      return 0;
  }
}
