// The console configuration interface: its prompts, the parameters' text
// forms, the list menus, the log editor and question, the file prompts, the
// run-time menu through the simulator interface, and the start menus of the
// program fed through a pipe.
#include "ui/textconfig.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "framework/logging.h"
#include "framework/siminterface.h"
#include "framework/startup.h"
#include "support/test_env.h"
#include "ui/param_text.h"

namespace {

// The console's streams as files: the answers to read and what was written.
class console {
 public:
  // Puts three temporary files in place of the global console streams for the lifetime of the
  // object. The old streams are copied into saved by the initializer list, before the body
  // overwrites them.
  explicit console(const std::string& answers)
      : in(std::tmpfile()), out(std::tmpfile()), err(std::tmpfile()), saved(text_console()) {
    std::fputs(answers.c_str(), in);
    // Prompts must read from the first answer, and C also requires repositioning between writing
    // and reading the same stream.
    std::rewind(in);
    text_console() = {in, out, err};
  }
  ~console() {
    // The old streams go back first, so that the global never refers to a closed file.
    text_console() = saved;
    std::fclose(in);
    std::fclose(out);
    std::fclose(err);
  }
  std::string out_text() { return contents(out); }
  std::string err_text() { return contents(err); }

 private:
  // Reads back everything written so far without ending the capture, so a test may ask for the
  // text several times. After the flush the position equals the length, which works because the
  // stream is left at its end between calls.
  static std::string contents(std::FILE* f) {
    std::fflush(f);
    long end = std::ftell(f);
    std::rewind(f);
    std::string s(size_t(end), '\0');
    size_t got = std::fread(s.data(), 1, s.size(), f);
    // Keeps just the bytes that were really read.
    s.resize(got);
    // Back to the end, so that later output is appended and the stream may switch from reading to
    // writing.
    std::fseek(f, 0, SEEK_END);
    return s;
  }
  std::FILE* in;
  std::FILE* out;
  std::FILE* err;
  text_console_t saved;
};

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The option tree and sim_interface are shared by all tests in the process. Each test therefore
// starts from a reset tree, and afterwards the callback and the run-time flag are cleared for the
// next one.
class TextConfigTest : public testing::Test {
 protected:
  void SetUp() override { reset_option_tree_for_test(); }
  void TearDown() override {
    sim_interface->set_notify_callback(nullptr, nullptr);
    // A test that switched to run time would otherwise leave start-only options disabled for its
    // successors.
    sim_interface->set_init_done(0);
  }
};

TEST_F(TextConfigTest, NumberPrompts) {
  struct number_case {
    const char* name;
    const char* answers;
    int base;
    // 0 for an accepted answer, -1 when the input ends first. The value is checked only for 0.
    int rc;
    uint32_t value;
    const char* shown;  // a part of what the prompt printed
  };
  // Range 2..10 (0x10..0x1ff in hex), default 5 (0x150).
  const number_case cases[] = {
      {"empty takes the default", "\n", 10, 0, 5, "N [5] "},
      {"leading blanks", "   7  \n", 10, 0, 7, "N [5] "},
      {"out of range asks again", "11\n3\n", 10, 0, 3,
       "Your choice (11) was not an integer between 2 and 10.\n\nN [5] "},
      {"not a number", "x\n4\n", 10, 0, 4,
       "Your choice (x) was not an integer between 2 and 10.\n\n"},
      {"help and range", "?\n9\n", 10, 0, 9,
       "\nthe help\nYour choice must be an integer between 2 and 10.\n\n"},
      {"end of input", "", 10, -1, 0, "N [5] "},
      {"hex help", "?\n1a0\n", 16, 0, 0x1a0,
       "\nthe help\nYour choice must be an integer between 0x10 and 0x1ff.\n\n"},
      {"hex out of range", "f\nff\n", 16, 0, 0xff,
       "Your choice (f) was not an integer between 0x10 and 0x1ff.\n\n"},
  };
  for (const number_case& c : cases) {
    console con(c.answers);
    uint32_t value = 0;
    // The prompt's format has to match the base, since it prints the default: 0x150 shows as 150
    // under %x. In base 16 the answer f is 15, below 0x10, and is refused, while ff is 255 and
    // passes.
    int rc = c.base == 16 ? ask_uint("N [%x] ", "the help", 0x10, 0x1ff, 0x150, &value, 16)
                          : ask_uint("N [%d] ", "the help", 2, 10, 5, &value, 10);
    EXPECT_EQ(rc, c.rc) << c.name;
    if (rc == 0) {
      EXPECT_EQ(value, c.value) << c.name;
    }
    // Only a part is matched, because a refused answer makes the prompt appear again.
    EXPECT_TRUE(contains(con.out_text(), c.shown)) << c.name << ":\n" << con.out_text();
  }
}

TEST_F(TextConfigTest, YesNoAndChoicePrompts) {
  struct yes_no_case {
    const char* answers;
    int rc, value;
    const char* shown;
  };
  // The default 0 is what fills the brackets with "no" and what an empty line returns. "nope"
  // counts as no, so the answer need not be the exact word, but "maybe" is asked again.
  const yes_no_case yes_no[] = {
      {"Y\n", 0, 1, "Go? [no] "},
      {"nope\n", 0, 0, "Go? [no] "},
      {"\n", 0, 0, "Go? [no] "},
      {"maybe\nyes\n", 0, 1, "Please type either yes or no.\nGo? [no] "},
      {"?\nn\n", 0, 0, "\nwhether to go\nPlease type either yes or no.\n"},
      {"", -1, 0, "Go? [no] "},
  };
  for (const yes_no_case& c : yes_no) {
    console con(c.answers);
    // Neither yes nor no, so a call that reports success without storing an answer fails the
    // check.
    int value = -1;
    EXPECT_EQ(ask_yes_no("whether to go", "Go? [%s] ", 0, &value), c.rc) << c.answers;
    if (c.rc == 0) {
      EXPECT_EQ(value, c.value) << c.answers;
    }
    EXPECT_TRUE(contains(con.out_text(), c.shown)) << c.answers << ":\n" << con.out_text();
  }

  // The prompt returns an index into this array, so "report" gives 1.
  const char* choices[] = {"ignore", "report", "ask"};
  struct choice_case {
    const char* answers;
    const char* help;
    int value;
    const char* shown;
  };
  const choice_case menu[] = {
      {"\n", "", 2, "Pick [ask] "},
      {"report\n", "", 1, "Pick [ask] "},
      // Other capitals match nothing.
      {"Report\nignore\n", "", 0,
       "Your choice (Report) did not match any of the choices:\nignore, report, ask\nPick [ask] "},
      {"?\n\n", "what to do", 2, "\nwhat to do\nValid values are: ignore, report, ask\n"},
  };
  for (const choice_case& c : menu) {
    console con(c.answers);
    int value = -1;
    // The 3 is the number of choices and the 2 the index of the default, which puts "ask" in the
    // brackets and is returned for an empty line.
    EXPECT_EQ(ask_menu_choice(choices, "Pick [%s] ", c.help, 3, 2, &value), 0) << c.answers;
    EXPECT_EQ(value, c.value) << c.answers;
    EXPECT_TRUE(contains(con.out_text(), c.shown)) << c.answers << ":\n" << con.out_text();
  }
}

TEST_F(TextConfigTest, RawBytes) {
  struct raw_case {
    const char* text;
    int rc;
    std::vector<uint8_t> bytes;
  };
  // Two hex digits make a byte, so a lone "3" is refused. Bytes beyond the three that fit, such as
  // the 44, are dropped without an error.
  const raw_case cases[] = {
      {"3a:03:12", 0, {0x3a, 0x03, 0x12}},
      {"3A", 0, {0x3a, 0, 0}},           // a shorter answer clears the rest
      {"::3a::03", 0, {0x3a, 0x03, 0}},  // runs of separators
      {"3a:03:12:44", 0, {0x3a, 0x03, 0x12}},
      {"3g", -1, {}},
      {"3", -1, {}},
      {"3a:x1", -1, {}},
  };
  for (const raw_case& c : cases) {
    // Filled with nines so that the zeros expected after a short answer must have been written by
    // the parser.
    uint8_t out[3] = {9, 9, 9};
    EXPECT_EQ(parse_raw_bytes(out, 3, c.text, ':'), c.rc) << c.text;
    // After a refusal the buffer's contents are left unchecked.
    if (c.rc == 0) {
      EXPECT_EQ(std::vector<uint8_t>(out, out + 3), c.bytes) << c.text;
    }
  }

  // Through the string form: a refused answer is asked again.
  qz_param_string_c mac(nullptr, "mac", "Address", "the bytes", "", 3);
  mac.set_options(STR_RAW_BYTES);
  mac.set_separator(':');
  // These bytes are the default in the prompt, printed with the separator as 01:02:03.
  const uint8_t initial[3] = {1, 2, 3};
  mac.set_raw(initial);
  // The g gets the first answer refused. The second supplies two bytes, so the old third byte, 3,
  // becomes 0.
  console con("3g\n3a:03\n");
  EXPECT_EQ(ask_value(&mac, text_console().err), 0);
  EXPECT_EQ(std::vector<uint8_t>(mac.get_raw(), mac.get_raw() + 3),
            (std::vector<uint8_t>{0x3a, 0x03, 0}));
  EXPECT_TRUE(contains(con.out_text(), "[01:02:03] ")) << con.out_text();
}

TEST_F(TextConfigTest, ParameterTextForms) {
  // One script feeds all the questions in turn: "?" and "1a0" go to the address, "Two" and "two"
  // to the enum, the empty line to the flag and "new.img" to the path. The last question finds
  // nothing left. Moving a question shifts the answers of those after it.
  console con("?\n1a0\nTwo\ntwo\n\nnew.img\n");
  std::FILE* err = text_console().err;
  qz_param_num_c addr(nullptr, "addr", "Address", "where it lives", 0x100, 0x1ff, 0x150);
  // The base governs both directions: 1a0 is read as hex, and the default and the range are
  // printed in hex.
  addr.set_base(16);
  EXPECT_EQ(ask_value(&addr, err), 0);
  EXPECT_EQ(addr.get(), 0x1a0);

  // The null pointer ends the list of names, as no count is passed. The value is the index, so
  // "two" is 1.
  const char* names[] = {"one", "two", nullptr};
  qz_param_enum_c which(nullptr, "which", "Which", "which one", names, 0);
  EXPECT_EQ(ask_value(&which, err), 0);
  EXPECT_EQ(which.get(), 1);

  qz_param_bool_c flag(nullptr, "flag", "Flag it", "", 1);
  EXPECT_EQ(ask_value(&flag, err), 0);
  EXPECT_EQ(flag.get(), 1) << "an empty answer keeps the value";

  qz_param_string_c path(nullptr, "path", "Image", "the image", "old.img", 64);
  EXPECT_EQ(ask_value(&path, err), 0);
  EXPECT_STREQ(path.getptr(), "new.img");
  EXPECT_EQ(ask_value(&path, err), -1) << "end of input";

  std::string out = con.out_text();
  EXPECT_TRUE(contains(out,
                       "Enter new value in hex or '?' for help: [150] \nwhere it lives\n"
                       "Your choice must be an integer between 0x100 and 0x1ff.\n\n"))
      << out;
  EXPECT_TRUE(contains(out, "Your choice (Two) did not match any of the choices:\none, two\n"))
      << out;
  EXPECT_TRUE(contains(out, "Flag it? [yes] ")) << out;
  EXPECT_TRUE(contains(out, "[old.img] ")) << out;
  // The current values go to the error stream and the prompts to the output. The flag adds just an
  // empty line here because its value appears in its prompt. The image is printed twice, since the
  // last question shows the value before it meets the end of input.
  EXPECT_EQ(con.err_text(),
            "\nAddress: 0x150\n"
            "\nwhich = Which: one\n"
            "\n"
            "\nImage: old.img\nEnter a new value, '?' for help, or press return for no change.\n"
            "\nImage: new.img\nEnter a new value, '?' for help, or press return for no change.\n");
}

TEST_F(TextConfigTest, ListMenusAtRunTimeOfferOnlyRuntimeOptions) {
  // Hung into the global tree so that edit_param_list can find it by name, and taken out again at
  // the end of the test.
  qz_list_c* list = new qz_list_c(param_root, "tctest", "Test Options", 4);
  list->set_options(LIST_RETURN_ENTRY);
  qz_param_num_c* count = new qz_param_num_c(list, "count", "Count", "", 0, 9, 1);
  // Only this option is marked for run time, so the flag and the sub list appear as disabled.
  count->set_runtime_param(1);
  new qz_param_bool_c(list, "flag", "Flag", "", 0);
  new qz_list_c(list, "sub", "Sub Options", 2);
  // From here on the interface counts as running, which is what disables the other entries.
  sim_interface->set_init_done(1);
  // 2 picks the disabled flag and earns the warning, 1 and 7 change the count, and the empty line
  // takes the default 0 and leaves the menu.
  console con("2\n1\n7\n\n");
  edit_param_list("tctest");
  EXPECT_EQ(count->get(), 7);
  std::string err = con.err_text();
  const std::string menu =
      "\n\n------------\nTest Options\n------------\n"
      "0. Return to previous menu\n"
      "1. Count: 1\n"
      "2. (disabled)\n"
      "3. Sub Options (disabled)\n\n";
  // The first menu is compared from the very start of the output. The later one, with the new
  // count, only has to appear somewhere.
  EXPECT_EQ(err.substr(0, menu.size()), menu) << err;
  EXPECT_TRUE(contains(err, "\nWARNING: parameter not available at runtime!\n")) << err;
  EXPECT_TRUE(contains(err, "1. Count: 7\n")) << err;
  EXPECT_TRUE(contains(con.out_text(), "Please choose one: [0] ")) << con.out_text();
  param_root->remove("tctest");
}

TEST_F(TextConfigTest, LogEditors) {
  logfunctions device;
  device.set_prefix("TCDEV");
  // Editing all devices also changes the global default actions, so they are kept here and put
  // back at the end.
  int saved[N_LOGLEV];
  for (int level = 0; level < N_LOGLEV; level++)
    saved[level] = sim_interface->get_default_log_action(level);
  // Something other than ignore, report or fatal, so that the refused "fatal" below can be told
  // from an action that took effect.
  device.set_action(LOGLEV_PANIC, ACT_ASK);
  {
    // DEBUG ignore, INFO empty, ERROR "no change", PANIC "fatal", PASS report.
    console con("ignore\n\nno change\nfatal\nreport\n");
    // With 0 the answers apply to every device at once. With 1, further down, a device number is
    // asked for first.
    edit_log_options(0);
    EXPECT_EQ(device.get_action(LOGLEV_DEBUG), ACT_IGNORE);
    EXPECT_EQ(device.get_action(LOGLEV_PANIC), ACT_ASK) << "fatal changes nothing";
    EXPECT_EQ(device.get_action(LOGLEV_PASS), ACT_REPORT);
    // The default action follows as well, not just the devices that exist.
    EXPECT_EQ(sim_interface->get_default_log_action(LOGLEV_DEBUG), ACT_IGNORE);
    std::string err = con.err_text();
    // Searching backwards from position 0 can match only at the start, so the result 0 means that
    // the output begins with this table head.
    EXPECT_EQ(
        err.rfind("Current log settings:\n"
                  "                 Debug      Info       Error       Panic       Pass\n"
                  "ID    Device     Action     Action     Action      Action      Action\n"
                  "----  ---------  ---------  ---------  ----------  ----------  ----------\n",
                  0),
        0u)
        << err;
    EXPECT_FALSE(contains(err, "[     ]")) << "the blank prefix is not listed";
    EXPECT_TRUE(
        contains(con.out_text(), "Enter action for PANIC event on all devices: [no change] "));
  }
  int id = -1;
  // The number depends on which other devices are registered, so it is looked up by the prefix,
  // which is stored with its brackets.
  for (int i = 0; i < sim_interface->get_log_module_count(); i++)
    if (std::string(sim_interface->get_log_module_prefix(i)) == "[TCDEV]") id = i;
  // Without a valid number the script below would edit another device or none.
  ASSERT_GE(id, 0);
  {
    // After the number come DEBUG report, INFO and ERROR unchanged, PANIC ignore and PASS fatal.
    // The last empty line answers the question that follows the five levels.
    console con(std::to_string(id) + "\nreport\n\n\nignore\nfatal\n\n");
    edit_log_options(1);
    EXPECT_EQ(device.get_action(LOGLEV_DEBUG), ACT_REPORT);
    EXPECT_EQ(device.get_action(LOGLEV_PANIC), ACT_IGNORE);
    EXPECT_EQ(device.get_action(LOGLEV_PASS), ACT_FATAL);
    char row[64];
    // The table is printed before the edit, so DEBUG still shows the ignore set for all devices
    // above.
    std::snprintf(row, sizeof(row), "%3d.  [TCDEV]     ignore", id);
    EXPECT_TRUE(contains(con.err_text(), row)) << con.err_text();
    EXPECT_TRUE(contains(con.err_text(), "Editing log options for the device [TCDEV]\n"));
    // The brackets hold the present action, which confirms that "fatal" left PANIC at ask.
    EXPECT_TRUE(contains(con.out_text(), "Enter action for PANIC event: [ask] ")) << con.out_text();
  }
  for (int level = 0; level < N_LOGLEV; level++)
    sim_interface->set_default_log_action(level, saved[level]);
}

TEST_F(TextConfigTest, QuestionsOfTheSimulatorInterface) {
  // Has to come before the questions, as nothing else in this test connects sim_interface to the
  // console.
  run_text_menu(0);
  {
    console con("alwayscont\n");
    EXPECT_EQ(sim_interface->ask_about_log_line("[DEV  ]", LOGLEV_PANIC, "it broke"),
              ASK_ALWAYS_CONTINUE);
    // The explanation goes to the error stream and only the final prompt to the output, so the two
    // are compared separately.
    EXPECT_EQ(con.err_text(),
              "\a========================================================================\n"
              "Event type: PANIC\n"
              "Device: [DEV  ]\n"
              "Message: it broke\n"
              "\n"
              "A PANIC has occurred.  Do you want to:\n"
              "  cont       - continue execution\n"
              "  alwayscont - continue execution, and don't ask again.\n"
              "               This affects only PANIC events from device [DEV  ]\n"
              "  die        - stop execution now\n"
              "  abort      - dump core \n");
    EXPECT_EQ(con.out_text(), "Choose one of the actions above: [die] ");
  }
  {
    // No input at all differs from an empty line: the default "die" shown in the prompt is not
    // taken.
    console con("");
    EXPECT_EQ(sim_interface->ask_about_log_line("[DEV  ]", LOGLEV_ERROR, "x"), ASK_NO_ANSWER)
        << "end of input: nobody answers";
  }
  {
    console con("y\n");
    EXPECT_EQ(sim_interface->query_yes_no("Disk", "Write it?", false), 1);
    EXPECT_TRUE(contains(con.out_text(), "Disk\n\nWrite it? [no] ")) << con.out_text();
  }
  {
    console con("disk.img\n");
    // The buffer starts empty, so the name found in it afterwards must come from the answer and
    // not from the suggested a.img.
    char name[64] = "";
    EXPECT_EQ(sim_interface->ask_filename(name, sizeof(name), "Image file", "a.img", 0), 0);
    EXPECT_STREQ(name, "disk.img");
    EXPECT_TRUE(contains(con.err_text(), "Image file: a.img\n")) << con.err_text();
  }
}

// Every option of the tree as the console shows it.
std::string option_dump() {
  std::string text;
  // print_value writes to a stream, so the text is collected in a temporary file.
  std::FILE* f = std::tmpfile();
  for (int i = 0; i < param_root->get_size(); i++) print_value(param_root->get(i), f);
  long end = std::ftell(f);
  std::rewind(f);
  // Sized first to make room for the read, then cut to the number of bytes it returned.
  text.resize(size_t(end));
  text.resize(std::fread(text.data(), 1, text.size(), f));
  std::fclose(f);
  return text;
}

TEST_F(TextConfigTest, SavedOptionsReadBackToTheSameValues) {
  temp_dir dir;
  const std::string file = dir.file("saved.rc");
  // A number, a switch and a string are moved off their defaults. The path has blanks and a
  // percent sign, which must survive both the writing and the reading.
  sim_interface->lookup_param_num("cpu.ips")->set(5000000);
  sim_interface->lookup_param_bool("keyboard_mouse.mouse.enabled")->set(1);
  set_option_text("floppy.0.path", "a 100% image.img");
  // Taken before saving, as the reference for the options read back.
  const std::string before = option_dump();
  {
    console con(file + "\n");
    EXPECT_EQ(save_config_prompt(), 0);
    EXPECT_TRUE(contains(con.err_text(), "Wrote configuration to '" + file + "'.\n"));
    EXPECT_TRUE(
        contains(con.out_text(), "Save configuration to what file?  To cancel, type 'none'.\n["));
  }
  {
    // An existing file: no asks for another name, yes overwrites.
    console con(file + "\nno\n" + file + "\nyes\n");
    EXPECT_EQ(save_config_prompt(), 0);
    EXPECT_TRUE(contains(con.out_text(),
                         "Configuration file '" + file + "' already exists.  Overwrite it? [no] "));
    EXPECT_TRUE(contains(con.err_text(), "Overwriting existing configuration '" + file + "'.\n"));
  }
  sim_interface->reset_all_options();
  // Proves that the reset changed something. Otherwise the comparison after loading would hold
  // even if nothing had been loaded.
  ASSERT_NE(option_dump(), before);
  {
    // The missing file is reported and the question asked again, so the second name is the one
    // loaded.
    console con(dir.file("missing.rc") + "\n" + file + "\n");
    EXPECT_EQ(load_config_prompt(), 0);
    EXPECT_TRUE(contains(con.err_text(),
                         "The file '" + dir.file("missing.rc") + "' could not be found.\n"));
  }
  EXPECT_EQ(option_dump(), before);
  {
    // Cancelling returns -1, where a completed load returns 0.
    console con("none\n");
    EXPECT_EQ(load_config_prompt(), -1);
  }
}

TEST_F(TextConfigTest, RuntimeMenuThroughTheSimulatorInterface) {
  // (The Windows build's default is the dialogs.)
  sim_interface->lookup_param_enum("general.config_interface")->set_by_name("textconfig");
  sim_interface->register_config_interface("textconfig", text_config_interface, nullptr);
  sim_interface->lookup_param_enum("floppy.0.devtype")->set(4);
  sim_interface->lookup_param_enum("floppy.0.type")->set_by_name("1.44M");
  // The %s must show up unchanged in the menu, so the path cannot serve as a format string on the
  // way there.
  set_option_text("floppy.0.path", "100%s.img");
  sim_interface->lookup_param_bool("floppy.0.status")->set(1);
  sim_interface->set_init_done(1);
  {
    // 7 is an unused entry and brings up the menu again, 10 prints an error, and the empty line
    // takes the default 13, which continues the simulation.
    console con("7\n10\n\n");
    EXPECT_EQ(sim_interface->run_config_interface("textconfig", 1), 0);
    std::string out = con.out_text();
    EXPECT_TRUE(contains(out,
                         "---------------------\n"
                         "Tamvu Runtime Options\n"
                         "---------------------\n"
                         "1. Floppy disk 0: 100%s.img, size=1.44M, inserted\n"
                         "2. Floppy disk 1: (not present)\n"
                         "3. 1st CDROM: (not present)\n"
                         "4. 2nd CDROM: (not present)\n"
                         "5. 3rd CDROM: (not present)\n"
                         "6. 4th CDROM: (not present)\n"
                         "7. (not implemented)\n"
                         "8. Log options for all devices\n"
                         "9. Log options for individual devices\n"
                         "10. Instruction tracing: off (doesn't exist yet)\n"
                         "11. USB runtime options\n"
                         "12. Misc runtime options\n"
                         "13. Continue simulation\n"
                         "14. Quit now\n"
                         "\n"
                         "Please choose one:  [13] "))
        << out;
    // The whole error stream is compared, which also shows that choice 7 adds no message to it.
    EXPECT_EQ(con.err_text(), "ERROR: choice 10 not implemented\nContinuing simulation\n");
  }
  {
    // A run-time option changed from the misc menu.
    console con("12\n1\n50000\n\n13\n");
    // 12 opens the misc menu, 1 picks the update interval and 50000 sets it. The empty line goes
    // back, and 13 returns from the interface.
    EXPECT_EQ(sim_interface->run_config_interface("textconfig", 1), 0);
    EXPECT_EQ(sim_interface->lookup_param_num("display.vga_update_interval")->get(), 50000);
  }
  {
    sim_interface->set_init_done(0);  // nothing to shut down here
    console con("14\n");
    qz_quit_point_t point;
    sim_interface->set_quit_point(&point);
    // Cleared first, so that the 1 checked below stems from this run.
    user_quit = 0;
    // Stays -1 if the menu returns without throwing, and the check of the exit code then fails.
    int code = -1;
    try {
      sim_interface->run_config_interface("textconfig", 1);
    } catch (const qz_quit_request& q) {
      code = q.exit_code;
    }
    // The quit point is a local variable, so its address must not stay registered beyond this
    // block.
    sim_interface->set_quit_point(nullptr);
    EXPECT_EQ(code, 1);
    EXPECT_EQ(user_quit, 1);
    EXPECT_EQ(con.err_text(), "You chose quit on the configuration interface.\n");
    user_quit = 0;
  }
}

#ifndef _WIN32
// Runs the program with the answers on its standard input.
int run_with_answers(const temp_dir& dir, const std::string& answers,
                     const std::vector<std::string>& args, std::string* out, std::string* err) {
  write_file(dir.file("answers"), answers);
  // The program and its arguments reach the shell as positional parameters, so blanks or quotes in
  // them need no escaping. For one argument the command is "$0" "$1" < answers.
  std::string command = "\"$0\"";
  for (size_t i = 0; i < args.size(); i++) command += " \"$" + std::to_string(i + 1) + "\"";
  // The first word after the command string of sh -c becomes $0, which is why the program's path
  // stands right there.
  std::vector<std::string> argv{"sh", "-c", command + " < answers", tamvu_program()};
  argv.insert(argv.end(), args.begin(), args.end());
  // Running in the temporary directory is what lets the relative names answers and saved.rc
  // resolve.
  return run_program(argv, out, err, dir.path());
}

// Ends just before the default in brackets, because that default changes with what was done before
// and the tests append it.
const char* const MAIN_MENU_BODY =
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
    "Please choose one: ";

TEST(TextConfigProgram, PipedAnswersWalkTheStartAndOptionsMenus) {
  temp_dir dir;
  std::string out, err;
  // Factory defaults, then options > CPU > IPS := 5000000, back, save, quit.
  int rc = run_with_answers(dir, "1\n3\n4\n4\n5000000\n0\n0\n4\nsaved.rc\n7\n", {"-n"}, &out, &err);
  EXPECT_EQ(rc, 1) << err;
  const std::string main = MAIN_MENU_BODY;
  // Without a configuration file the default is to read one; after the
  // factory defaults, to edit; after editing, to begin.
  size_t first = out.find(main + "[2] ");
  size_t second = out.find(main + "[3] ", first);
  size_t third = out.find(main + "[6] ", second);
  EXPECT_NE(first, std::string::npos) << out;
  EXPECT_NE(second, std::string::npos) << out;
  EXPECT_NE(third, std::string::npos) << out;
  EXPECT_TRUE(contains(out,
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
                       "Please choose one: [0] "))
      << out;
  // The old value in the prompt is the factory default, restored by the first answer.
  EXPECT_TRUE(contains(out, "Enter new value or '?' for help: [4000000] ")) << out;
  EXPECT_TRUE(contains(err, "I reset all options back to their factory defaults.\n\n")) << err;
  // The fixed menus are printed to the output, but the lists of parameters go to the error stream.
  EXPECT_TRUE(
      contains(err, "\n-----------\nCPU Options\n-----------\n0. Return to previous menu\n"))
      << err;
  EXPECT_TRUE(contains(err, "Wrote configuration to 'saved.rc'.\n")) << err;

  // The saved file, read at the next start, holds the new value.
  rc = run_with_answers(dir, "3\n4\n\n0\n7\n", {"-f", "saved.rc"}, &out, &err);
  // Nothing is changed this time: the empty line takes the CPU menu's default 0, then 0 leaves the
  // options and 7 quits, again with exit code 1.
  EXPECT_EQ(rc, 1) << err;
  // With a configuration file loaded, the main menu offers to begin right away.
  EXPECT_TRUE(contains(out, main + "[6] ")) << out;
  // The list shows each option with its current value, so opening the CPU menu is enough to see
  // what was loaded.
  EXPECT_TRUE(contains(err, "Emulated instructions per second (IPS): 5000000\n")) << err;
}

TEST(TextConfigProgram, EndOfInputLeavesTheMenus) {
  temp_dir dir;
  std::string out, err;
  // The 3 opens the options menu and the input ends there. The program must leave with code 1
  // instead of repeating the prompt or starting the simulation.
  EXPECT_EQ(run_with_answers(dir, "3\n", {"-n"}, &out, &err), 1) << err;
  EXPECT_TRUE(contains(out, "Please choose one: [0] ")) << out;
  EXPECT_TRUE(
      contains(err, "End of input at the configuration menu: the simulation was not started.\n"))
      << err;
}
#endif

}  // namespace
