// The state text files: a small device list written and read back, and the
// reader's answer to files that are damaged, truncated or reach outside.
#include "framework/saved_state.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "framework/logging.h"
#include "framework/siminterface.h"
#include "framework/state_list.h"
#include "support/test_env.h"

namespace {

// The null entry ends the list, as no count is passed. Index 2, the default given in SetUp, is
// "blue".
const char* colours[] = {"red", "green", "blue", nullptr};

// The starting values differ from those scramble() writes, so a field that is not restored shows
// up. hex8 and dec8 hold the same number to show the two notations, 0xff and 255.
struct device_state {
  uint8_t hex8 = 0xff;
  uint8_t dec8 = 255;
  int32_t negative = -5;
  uint64_t big = 0xfedcba9876543210ull;
  bool on = true;
  uint8_t block[4] = {1, 2, 3, 4};
  uint8_t other_block[4] = {9, 8, 7, 6};
};

// Tests save the tree, overwrite the live variables or the file, then restore and compare. The
// lists are bound to the fields of s, so s must be changed in place.
struct state_fixture : testing::Test {
  temp_dir dir;
  qz_list_c root{nullptr, "root", qz_list_c::GROWS};
  device_state s;
  qz_param_string_c* text = nullptr;
  qz_param_enum_c* colour = nullptr;

  void SetUp() override {
    // This object is only a handle for building; the list itself stays under root, where save()
    // finds it by name after SetUp has returned. The order of these calls is the order of lines in
    // the file.
    qz_state_list_c dev(&root, "dev");
    dev.hex("hex8", &s.hex8).dec("dec8", &s.dec8).dec("negative", &s.negative);
    dev.hex("big", &s.big).flag("on", &s.on).bytes("ram", s.block, 4);
    // A second block of the same names in another list: its own file.
    dev.list("sub").bytes("ram", s.other_block, 4);
    qz_state_list_c inner = dev.list("inner");
    // The double space and the trailing space check that string values are written and read back
    // untrimmed.
    text = new qz_param_string_c(inner.get(), "name", "", "", "two  words ", 64);
    colour = new qz_param_enum_c(inner.get(), "colour", "", "", colours, 2);
  }

  std::string save() {
    std::string path = dir.file("dev");
    // Binary mode keeps plain newlines on each platform, so the text can be compared byte for
    // byte. The file must be closed before read_file, or buffered output could be missing.
    std::FILE* fp = std::fopen(path.c_str(), "wb");
    state_save_t names;
    write_state_node(fp, root.get_by_name("dev"), dir.path().c_str(), 0, &names);
    std::fclose(fp);
    return read_file(path);
  }

  void scramble() {
    s = device_state{0, 0, 0, 0, false, {0, 0, 0, 0}, {0, 0, 0, 0}};
    text->set("x");
    colour->set(0);
  }

  // Reading and applying are separate steps: read_file checks the whole text first, and apply runs
  // only if that succeeded, so a refused file leaves the variables alone.
  bool restore() {
    qz_state_reader_c reader;
    if (!reader.read_file(&root, dir.path().c_str(), "dev")) return false;
    reader.apply();
    return true;
  }
};

TEST_F(state_fixture, values_come_back_whole) {
  std::string saved = save();
  // Byte blocks are not inlined; their line names a separate file formed from the list and item
  // names, which keeps the two "ram" blocks apart as dev.ram and sub.ram.
  EXPECT_EQ(saved,
            "dev = {\n"
            "  hex8 = 0xff\n"
            "  dec8 = 255\n"
            "  negative = -5\n"
            "  big = 0xfedcba9876543210\n"
            "  on = true\n"
            "  ram = dev.ram\n"
            "  sub = {\n"
            "    ram = sub.ram\n"
            "  }\n"
            "  inner = {\n"
            "    name = two  words \n"
            "    colour = blue\n"
            "  }\n"
            "}\n");
  scramble();
  ASSERT_TRUE(restore());
  EXPECT_EQ(s.hex8, 0xff);
  EXPECT_EQ(s.dec8, 255);
  EXPECT_EQ(s.negative, -5);
  EXPECT_EQ(s.big, 0xfedcba9876543210ull);
  EXPECT_TRUE(s.on);
  EXPECT_EQ(std::memcmp(s.block, "\1\2\3\4", 4), 0);
  // The escapes are octal: \11 is 9 and \10 is 8.
  EXPECT_EQ(std::memcmp(s.other_block, "\11\10\7\6", 4), 0);
  EXPECT_STREQ(text->getptr(), "two  words ");
  EXPECT_STREQ(colour->get_selected(), "blue");
}

TEST_F(state_fixture, colliding_byte_blocks_get_files_of_their_own) {
  // This top-level "sub" would also name its block sub.ram, which the list inside dev already
  // uses. Both writes share one state_save_t, so the second sees the name as taken and gets
  // sub.ram.2.
  qz_state_list_c(&root, "sub").bytes("ram", s.other_block, 4);
  std::FILE* fp = std::fopen(dir.file("sub").c_str(), "wb");
  state_save_t names;
  write_state_node(fp, root.get_by_name("dev"), dir.path().c_str(), 0, &names);
  write_state_node(fp, root.get_by_name("sub"), dir.path().c_str(), 0, &names);
  std::fclose(fp);
  EXPECT_NE(read_file(dir.file("sub")).find("ram = sub.ram.2\n"), std::string::npos);
}

TEST_F(state_fixture, a_byte_block_that_cannot_be_written_fails_the_save) {
  std::filesystem::create_directory(dir.file("dev.ram"));  // in the way of the file
  std::FILE* fp = std::fopen(dir.file("dev").c_str(), "wb");
  state_save_t save;
  write_state_node(fp, root.get_by_name("dev"), dir.path().c_str(), 0, &save);
  std::fclose(fp);
  // The text file is still written and closed normally, so a caller must check this flag to learn
  // that a block failed.
  EXPECT_FALSE(save.blocks_written);
}

TEST_F(state_fixture, other_cases_blank_lines_and_unknown_names_read) {
  save();
  scramble();
  // Skipping an unknown list means following its nested braces to the matching end. Otherwise the
  // hex8 inside gone_list would overwrite the 0x7f read before it, or dec8 would be lost.
  write_file(dir.file("dev"),
             "DEV = {\r\n"
             "  HEX8 = 0x7f\n"
             "\n"
             "  gone = 12\n"
             "  gone_list = {\n"
             "    hex8 = 0x01\n"
             "    deeper = {\n"
             "    }\n"
             "  }\n"
             "  dec8 = +17\n"
             "  inner = {\n"
             "    name =\n"
             "    colour = purple\n"
             "  }\n"
             "}\n");
  text->set("x");
  // Green is neither the default blue nor the red left by scramble(), so finding it afterwards
  // shows that the unknown "purple" left the choice untouched.
  colour->set(1);
  ASSERT_TRUE(restore());
  EXPECT_EQ(s.hex8, 0x7f);
  EXPECT_EQ(s.dec8, 17);
  EXPECT_STREQ(text->getptr(), "");
  EXPECT_STREQ(colour->get_selected(), "green");
}

struct refused_case {
  const char* why;
  const char* text;
  int line;
};

TEST_F(state_fixture, damaged_files_are_refused_with_their_line_and_nothing_set) {
  // Lines count from 1, and a premature end is reported on the line after the last newline: three
  // complete lines give 4, an empty file 1. The huge number has 17 hex digits, one more than 64
  // bits can hold.
  const refused_case cases[] = {
      {"truncated", "dev = {\n  hex8 = 0x12\n  inner = {\n", 4},
      {"empty file", "", 1},
      {"short number", "dev = {\n  hex8 = 0x\n}\n", 2},
      {"number with junk", "dev = {\n  dec8 = 12abc\n}\n", 2},
      {"out of range", "dev = {\n  dec8 = 256\n}\n", 2},
      {"huge number", "dev = {\n  big = 0x1fedcba9876543210\n}\n", 2},
      {"boolean word", "dev = {\n  on = yes\n}\n", 2},
      {"no equals sign", "dev = {\n  hex8 0x12\n}\n", 2},
      {"list without brace", "dev = {\n  inner = 3\n}\n", 2},
      {"brace on a value", "dev = {\n  hex8 = {\n}\n", 2},
      {"closes above its list", "dev = {\n}\n}\n", 3},
      {"climbs out of the file", "dev = {\n  hex8 = 0x12\n}\nhex8 = 0x13\n", 4},
      {"another list", "other = {\n}\n", 1},
      {"block outside the directory", "dev = {\n  ram = ../dev.ram\n}\n", 2},
      {"block by absolute path", "dev = {\n  ram = /etc/passwd\n}\n", 2},
      {"block missing", "dev = {\n  ram = nothing.here\n}\n", 2},
  };
  for (const refused_case& c : cases) {
    SCOPED_TRACE(c.why);
    // Several cases hold a valid hex8 line before the damage, so a reader that assigned while
    // parsing would replace 0x55 with 0x12.
    s.hex8 = 0x55;
    write_file(dir.file("dev"), c.text);
    // A fresh capture for each case keeps an earlier refusal message from satisfying this check.
    log_capture log;
    EXPECT_FALSE(restore());
    EXPECT_EQ(s.hex8, 0x55);
    std::string expected = "'" + dir.file("dev") + "' is refused at line " + std::to_string(c.line);
    EXPECT_NE(log.text().find(expected), std::string::npos) << log.text();
  }
}

TEST_F(state_fixture, a_short_byte_block_file_is_refused) {
  save();
  // The block is registered with 4 bytes and the file now has 2, so it is refused instead of being
  // partly loaded.
  write_file(dir.file("dev.ram"), "\1\2");
  EXPECT_FALSE(restore());
}

TEST(saved_state_test, a_missing_directory_saves_nothing) {
  reset_option_tree_for_test();
  EXPECT_EQ(sim_interface->save_machine_state("/nonexistent/state"), 0);
}

}  // namespace

namespace {

TEST(saved_state_test, log_actions_are_saved_per_logger_and_restored_by_name) {
  reset_option_tree_for_test();
  temp_dir dir;
  logfunctions ctrl_like;
  ctrl_like.set_prefix("XYZ");
  // Only ERROR is changed, yet the saved line lists all five levels, so the other four show their
  // current actions.
  ctrl_like.set_action(LOGLEV_ERROR, ACT_FATAL);
  ASSERT_EQ(sim_interface->save_machine_state(dir.path().c_str()), 1);
  std::string saved;
  for (char c : read_file(dir.file("logopts")))
    if (c != '\r') saved += c;  // a text file: CR LF on Windows
  EXPECT_NE(saved.find("\nXYZ: DEBUG=ignore, INFO=report, ERROR=fatal, PANIC=report, PASS=report\n"),
            std::string::npos)
      << saved;

  // Saving takes the directory as an argument, but restoring reads it from this option, which must
  // be set first.
  sim_interface->lookup_param_string("general.restore_path")->set(dir.path().c_str());
  // The stray space before a comma, the CR LF, the blank line and the names without a logger must
  // not stop the restore. PANIC is not listed for XYZ and so keeps its action.
  write_file(dir.file("logopts"),
             "XYZ: DEBUG=report, INFO=ignore , ERROR=ask\r\n"
             "\n"
             "NOBODY: DEBUG=fatal\n"
             "TOOLONGNAME: DEBUG=fatal\n");
  ASSERT_EQ(sim_interface->restore_log_actions(), 1);
  EXPECT_EQ(ctrl_like.get_action(LOGLEV_DEBUG), ACT_REPORT);
  EXPECT_EQ(ctrl_like.get_action(LOGLEV_INFO), ACT_IGNORE);
  EXPECT_EQ(ctrl_like.get_action(LOGLEV_ERROR), ACT_ASK);
  EXPECT_EQ(ctrl_like.get_action(LOGLEV_PANIC), ACT_REPORT);

  sim_interface->lookup_param_string("general.restore_path")->set(dir.file("none").c_str());
  EXPECT_EQ(sim_interface->restore_log_actions(), 0);
}

}  // namespace
