// Key codes, the keymap file reader and the X keysym names.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "support/test_env.h"
#include "ui/keymap.h"
#include "ui/keys.h"
#include "ui/rfb.h"

// Checks the key names, the keymap reader and the keysym lookup against fixed values and, for the
// keysyms, against the X header installed on the system. The reader's tests write text to a
// temporary directory, load it, then compare the global keymap_table and the captured log. Loading
// appends to that table, so it has to be cleared wherever a test wants a fresh start. The printer
// sits outside the unnamed namespace, where GoogleTest can find it and show entries readably when
// a comparison fails.
void PrintTo(const keymap_entry_t& e, std::ostream* os) {
  *os << "{" << e.key << ", " << e.modifier << ", " << e.ascii << ", " << e.host << "}";
}

namespace {

TEST(KeyCodesTest, NamesFollowTheCodes) {
  EXPECT_EQ(key_code_by_name("QZ_KEY_CTRL_L"), 0);
  EXPECT_EQ(key_code_by_name("QZ_KEY_A"), 20);
  EXPECT_EQ(key_code_by_name("QZ_KEY_0"), 46);
  EXPECT_EQ(key_code_by_name("QZ_KEY_ESC"), 56);
  EXPECT_EQ(key_code_by_name("QZ_KEY_KP_5"), 94);
  EXPECT_EQ(key_code_by_name("QZ_KEY_X"), 43);
  EXPECT_EQ(key_code_by_name("QZ_KEY_POWER_WAKE"), 118);
  // The round trip also catches a name listed twice: the lookup can give back just one code for
  // it, so the other index fails.
  for (int code = 0; code < QZ_KEY_NBKEYS; code++) {
    EXPECT_EQ(key_code_by_name(key_name_table[code]), code);
    EXPECT_EQ(std::string(key_name_table[code]).rfind("QZ_KEY_", 0), 0u);
    // Two neighbouring string literals without a comma between them join into one name; a second
    // prefix inside the name gives that away.
    EXPECT_EQ(std::string(key_name_table[code]).find("QZ_KEY_", 1), std::string::npos) << code;
  }
  EXPECT_EQ(QZ_KEY_NBKEYS, 119);
  EXPECT_EQ(key_code_by_name("qz_key_a"), -1) << "names are case-sensitive";
  EXPECT_EQ(key_code_by_name("QZ_KEY_NBKEYS"), -1);
  // The release bit may accompany a valid code, while 119 is one past the last code, 118.
  EXPECT_TRUE(is_key_code(QZ_KEY_POWER_WAKE | KEY_RELEASE_BIT));
  EXPECT_FALSE(is_key_code(119));
  EXPECT_FALSE(is_key_code(0x40000000));
}

class KeymapTest : public testing::Test {
 protected:
  // The table outlives the fixture, so it is emptied on both sides: entries from elsewhere cannot
  // leak in, and none are left behind.
  void SetUp() override { keymap_table.clear(); }
  void TearDown() override { keymap_table.clear(); }
  // Loads the lines as a keymap file; the log lines it wrote.
  std::string load(const std::string& text, host_key_converter_t converter = rfb_keysym_by_name) {
    // The same file is overwritten by each call, so a second load in one test reads just the new
    // text while the table keeps the old entries.
    write_file(dir.file("keys.map"), text);
    log_capture log;
    load_keymap(dir.file("keys.map").c_str(), converter);
    return log.text();
  }
  temp_dir dir;
};

struct KeymapCase {
  const char* name;
  std::string file;
  // In file order, each as key, modifier, ascii, host key; -1 stands for no modifier, and for the
  // ascii word none.
  std::vector<keymap_entry_t> entries;
  // Looked for directly behind the panic prefix, so it must match the start of the message but may
  // stop before its end.
  std::string message;  // a log line part, or empty for none
};

// Errors differ in what they cost. A bad ascii column is reported but still yields an entry ('ab'
// gives 'a', a bare c gives 0), an unknown key name loses its own line, and a missing column ends
// the reading, so the good third line of that case adds nothing.
TEST_F(KeymapTest, LinesBecomeEntriesOrMessages) {
  const std::string long_line = "QZ_KEY_A 'a' XK_a" + std::string(280, ' ') + "\n";
  const KeymapCase cases[] = {
      {"plain", "QZ_KEY_A 'a' XK_a\n", {{20, -1, 97, 0x61}}, ""},
      {"modifier", "QZ_KEY_1+QZ_KEY_SHIFT_L '!' XK_exclam\n", {{47, 1, '!', 0x21}}, ""},
      {"unknown modifier", "QZ_KEY_A+QZ_KEY_SHIFT 'A' XK_A\n", {{20, -1, 'A', 0x41}}, ""},
      {"words",
       "QZ_KEY_SPACE space XK_space\nQZ_KEY_ENTER return XK_Return\nQZ_KEY_TAB tab XK_Tab\n"
       "QZ_KEY_BACKSLASH backslash XK_backslash\nQZ_KEY_SINGLE_QUOTE apostrophe XK_apostrophe\n"
       "QZ_KEY_F1 none XK_F1\n",
       {{QZ_KEY_SPACE, -1, 32, 0x20}, {QZ_KEY_ENTER, -1, 10, 0xFF0D}, {QZ_KEY_TAB, -1, 9, 0xFF09},
        {QZ_KEY_BACKSLASH, -1, 92, 0x5C}, {QZ_KEY_SINGLE_QUOTE, -1, 39, 0x27}, {QZ_KEY_F1, -1, -1, 0xFFBE}},
       ""},
      {"comments and blanks", "# a keymap\n\n   \nQZ_KEY_B 'b' XK_b # the b key\n",
       {{QZ_KEY_B, -1, 'b', 0x62}}, ""},
      {"two characters", "QZ_KEY_A 'a' XK_a\nQZ_KEY_B 'ab' XK_b\n",
       {{20, -1, 'a', 0x61}, {21, -1, 'a', 0x62}},
       "keymap line 2: ascii equivalent is \"'ab'\" but it must be char constant like 'x', or one "
       "of space,tab,return,none"},
      {"bare letter", "QZ_KEY_C c XK_c\n", {{22, -1, 0, 0x63}}, "keymap line 1: ascii equivalent is \"c\""},
      {"two columns stop the reading", "QZ_KEY_A 'a' XK_a\nQZ_KEY_B 'b'\nQZ_KEY_C 'c' XK_c\n",
       {{20, -1, 'a', 0x61}}, "keymap line 2: expected 3 columns"},
      {"one column", "QZ_KEY_A\n", {}, "keymap line 1: expected 3 columns"},
      {"hash inside a token", "QZ_KEY_B 'b' XK_b#x\n", {},
       "line 1: unknown host key name 'XK_b#x' (wrong keymap ?)"},
      {"unknown key", "# first\nQZ_KEY_NOPE 'x' XK_x\nQZ_KEY_X 'x' XK_x\n", {{43, -1, 'x', 0x78}},
       "line 2: unknown QZ_KEY constant 'QZ_KEY_NOPE'"},
      {"a long line counts as two", long_line + "QZ_KEY_NOPE 'x' XK_x\n", {{20, -1, 'a', 0x61}},
       "line 3: unknown QZ_KEY constant 'QZ_KEY_NOPE'"},
      {"more columns are ignored", "QZ_KEY_D 'd' XK_d extra words\n", {{23, -1, 'd', 0x64}}, ""},
  };
  for (const KeymapCase& c : cases) {
    // Without this the entries of the previous case would still be in front of the new ones.
    keymap_table.clear();
    std::string log = load(c.file);
    EXPECT_EQ(keymap_table, c.entries) << c.name << log;
    if (c.message.empty())
      EXPECT_EQ(log.find(">>PANIC<<"), std::string::npos) << c.name << ": " << log;
    else
      EXPECT_NE(log.find("[KMAP ] >>PANIC<< " + c.message), std::string::npos) << c.name << ": " << log;
  }
}

TEST_F(KeymapTest, WithoutAConverterHostKeysAreZeroAndLoadsAppend) {
  // With no converter the third column can be any word, and the host key is stored as 0.
  load("QZ_KEY_A 'a' anything\n", nullptr);
  load("QZ_KEY_B 'b' whatever\nQZ_KEY_C 'b' more\n", nullptr);
  EXPECT_EQ(keymap_table, (std::vector<keymap_entry_t>{{20, -1, 'a', 0}, {21, -1, 'b', 0}, {22, -1, 'b', 0}}));
  ASSERT_NE(find_keymap_by_ascii('b'), nullptr);
  // Keys 21 and 22 both carry 'b'; the search goes by table order and gives 21.
  EXPECT_EQ(find_keymap_by_ascii('b')->key, 21) << "the first entry wins";
  EXPECT_EQ(find_keymap_by_ascii('z'), nullptr);
  EXPECT_EQ(find_keymap_by_ascii(-1), nullptr);
}

TEST_F(KeymapTest, FilesThatCannotBeRead) {
  log_capture log;
  load_keymap(dir.file("missing.map").c_str(), rfb_keysym_by_name);
  // A directory exists, so it gets past the check for a missing file and needs the second message.
  load_keymap(dir.path().c_str(), rfb_keysym_by_name);
  std::string text = log.text();
  EXPECT_NE(text.find("Can not stat keymap file '" + dir.file("missing.map") + "'."), std::string::npos)
      << text;
  EXPECT_NE(text.find("Keymap file '" + dir.path() + "' is not a file"), std::string::npos) << text;
  EXPECT_TRUE(keymap_table.empty());
}

// The X keysym definitions of Debian's x11proto-dev are the oracle.
std::map<std::string, long> header_keysyms() {
  // Keeps the lines on which sscanf fills both the name and the hexadecimal value; other lines are
  // skipped. A header that cannot be opened gives an empty map, which the caller must check.
  std::map<std::string, long> found;
  std::ifstream in("/usr/include/X11/keysymdef.h");
  std::string text;
  // Room for the 127 characters the scan allows plus the terminating null.
  char name[128];
  unsigned long value;
  while (std::getline(in, text))
    if (std::sscanf(text.c_str(), "#define XK_%127s 0x%lx", name, &value) == 2) found[name] = long(value);
  return found;
}

TEST(KeysymTest, NamesAgreeWithTheXDefinitions) {
  std::map<std::string, long> header = header_keysyms();
  ASSERT_FALSE(header.empty()) << "/usr/include/X11/keysymdef.h (x11proto-dev, scripts/setup) is not readable";
  std::map<long, bool> codes_named;
  for (const auto& [name, value] : header) {
    int32_t ours = rfb_keysym_by_name(("XK_" + name).c_str());
    // -1 means our table lacks the name, which is fine here; the checks further down say which
    // names must be present.
    if (ours != -1) {
      EXPECT_EQ(ours, value) << "XK_" << name;
      codes_named[value] = true;
    }
  }
  // Runs through the printable Latin-1 codes, jumping from 0x7E to 0xA0 over the control codes.
  // Any one name with the right value is enough for a code.
  for (long code = 0x20; code <= 0xFF; code = code == 0x7E ? 0xA0 : code + 1)
    EXPECT_TRUE(codes_named[code]) << "no name for " << std::hex << code;
  const char* const named[] = {
      "Ooblique", "ooblique", "EuroSign", "ISO_Level3_Shift", "ISO_Left_Tab", "dead_grave",
      "dead_acute", "dead_circumflex", "dead_tilde", "BackSpace", "Tab", "Linefeed", "Clear",
      "Return", "Pause", "Scroll_Lock", "Sys_Req", "Escape", "Delete", "Home", "Left", "Up",
      "Right", "Down", "Page_Up", "Page_Down", "End", "Begin", "Select", "Print", "Execute",
      "Insert", "Menu", "Cancel", "Help", "Break", "Num_Lock", "KP_Space", "KP_Tab", "KP_Enter",
      "KP_Home", "KP_Left", "KP_Up", "KP_Right", "KP_Down", "KP_Prior", "KP_Page_Up", "KP_Next",
      "KP_Page_Down", "KP_End", "KP_Begin", "KP_Insert", "KP_Delete", "KP_Equal", "KP_Multiply",
      "KP_Add", "KP_Separator", "KP_Subtract", "KP_Decimal", "KP_Divide", "KP_F1", "KP_F2",
      "KP_F3", "KP_F4", "KP_0", "KP_1", "KP_2", "KP_3", "KP_4", "KP_5", "KP_6", "KP_7", "KP_8",
      "KP_9", "F1", "F2", "F3", "F4", "F5", "F6", "F7", "F8", "F9", "F10", "F11", "F12",
      "Shift_L", "Shift_R", "Control_L", "Control_R", "Caps_Lock", "Shift_Lock", "Meta_L",
      "Meta_R", "Alt_L", "Alt_R", "Super_L", "Super_R"};
  for (const char* name : named) {
    // Indexing the map with an absent name would insert a 0 and compare against that, so presence
    // is asserted first.
    ASSERT_TRUE(header.count(name)) << name;
    EXPECT_EQ(rfb_keysym_by_name((std::string("XK_") + name).c_str()), header[name]) << name;
  }
  EXPECT_EQ(rfb_keysym_by_name("XK_space"), 0x20);
  EXPECT_EQ(rfb_keysym_by_name("XK_SPACE"), -1) << "case-sensitive";
  EXPECT_EQ(rfb_keysym_by_name("space"), -1) << "the prefix belongs to the name";
  EXPECT_EQ(rfb_keysym_by_name("XK_Hyper_L"), -1) << "not in the table";
}

}  // namespace
