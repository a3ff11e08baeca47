// The configuration reader: splitting lines, variables, files, includes,
// the default file and the command-line lines.
#include "framework/config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "framework/siminterface.h"
#include "host/host.h"
#include "support/test_env.h"

namespace {

// A module keyword that records every line it is given.
std::vector<std::vector<std::string>> probe_lines;
// Runs parallel to probe_lines: entry i is the context string passed with line i.
std::vector<std::string> probe_contexts;
// The error action general_log had while the last probe line was handled. It lets a test look at
// the logger in the middle of a file read.
int probe_error_action_seen = -1;

// Copies the strings, so the record does not depend on how long the reader keeps params. params[0]
// is the directive itself, and the 0 tells the reader that the line succeeded.
int probe_parser(const char* context, int num_params, char* params[]) {
  std::vector<std::string> line(params, params + num_params);
  probe_lines.push_back(line);
  probe_contexts.push_back(context);
  probe_error_action_seen = general_log->get_action(LOGLEV_ERROR);
  return 0;
}

// A null value removes the variable. Windows does this through an empty string, so there a
// variable cannot be set but empty.
void set_env(const char* name, const char* value) {
#ifdef _WIN32
  _putenv_s(name, value ? value : "");
#else
  if (value)
    setenv(name, value, 1);
  else
    unsetenv(name);
#endif
}

class ConfigReader : public ::testing::Test {
 protected:
  void SetUp() override {
    probe_lines.clear();
    probe_contexts.clear();
    // From here on every "probe: ..." line ends up in probe_parser. TearDown takes the keyword out
    // again so that the next test can register it afresh.
    sim_interface->register_user_option("probe", probe_parser, nullptr);
  }
  void TearDown() override { sim_interface->unregister_user_option("probe"); }

  // The parameters of the single line the probe saw.
  std::vector<std::string> split(const std::string& line) {
    probe_lines.clear();
    split_config_line("test", line.c_str());
    // Any count but one comes back as text such as "0 lines", which matches no expected list and
    // shows in the failure message what went wrong.
    if (probe_lines.size() != 1) return {std::to_string(probe_lines.size()) + " lines"};
    return probe_lines[0];
  }

  temp_dir dir;
  log_capture log;
};

using params = std::vector<std::string>;

TEST_F(ConfigReader, SplitsLinesIntoParameters) {
  const struct {
    const char* line;
    params expected;
  } cases[] = {
      // Quotes keep blanks and backslashes; blanks outside quotes vanish.
      {R"(probe: file="C:\my dir\a.img", x = 1)", {"probe", R"(file=C:\my dir\a.img)", "x=1"}},
      {"probe: a = b c\t, d=e", {"probe", "a=bc", "d=e"}},
      // A comma inside quotes is part of the value.
      {R"(probe: a="x,y", b=2)", {"probe", "a=x,y", "b=2"}},
      {R"(probe: a=", lead", b="trail,")", {"probe", "a=, lead", "b=trail,"}},
      // Text after "#" outside quotes is a comment, commas and all.
      {"probe: a=1 # b=2, c=3", {"probe", "a=1"}},
      {R"(probe: a="#1", b=2)", {"probe", "a=#1", "b=2"}},
      // An empty piece ends the line; a run of commas makes no piece.
      {"probe: a=1, , b=2", {"probe", "a=1"}},
      {"probe: a=1,,b=2", {"probe", "a=1", "b=2"}},
      // A quote left open drops its parameter.
      {R"(probe: a=1, b="x)", {"probe", "a=1"}},
      {"   probe:a=1", {"probe", "a=1"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split(c.line), c.expected) << c.line;
  // The first piece of an include line ends at the first blank.
  split_config_line("test", R"(#include "no such file.rc")");
  // The quoted name keeps its blanks, so the whole of it shows up in the message of the failed
  // read.
  EXPECT_NE(log.text().find("reading from no such file.rc failed"), std::string::npos);
}

TEST_F(ConfigReader, ExpandsVariables) {
  set_env("TAMVU_TEST_VAR", "/x/y");
  // Expansion works both outside and inside quotes, and the slash ends the name: $TAMVU_TEST_VAR/z
  // becomes /x/y/z.
  EXPECT_EQ(split("probe: p=$TAMVU_TEST_VAR/z, q=\"$TAMVU_TEST_VAR/a b\""),
            (params{"probe", "p=/x/y/z", "q=/x/y/a b"}));
  // The name is letters and underscores; the character after it is kept.
  EXPECT_EQ(split("probe: p=$TAMVU_TEST_VAR2"), (params{"probe", "p=/x/y2"}));
  set_env("TAMVU_TEST_VAR", nullptr);

  // An unknown variable expands to nothing and is logged, but the line is still delivered with the
  // rest of the value.
  EXPECT_EQ(split("probe: p=$TAMVU_NO_SUCH_VAR/z"), (params{"probe", "p=/z"}));
  EXPECT_NE(log.text().find("could not look up environment variable 'TAMVU_NO_SUCH_VAR'"),
            std::string::npos);

  // QZSHARE comes from the environment first, then from the built-in value.
  const char* saved = std::getenv("QZSHARE");
  // A copy is needed because changing the environment may invalidate the pointer that getenv
  // returned.
  std::string saved_value = saved ? saved : "";
  set_env("QZSHARE", "/from/env");
  EXPECT_EQ(split("probe: p=$QZSHARE/bios"), (params{"probe", "p=/from/env/bios"}));
  set_env("QZSHARE", nullptr);
  std::optional<std::string> share = host::share_dir();
  EXPECT_EQ(builtin_variable("QZSHARE"), share);
  // Without a share directory the variable expands to nothing, which leaves p=/bios.
  EXPECT_EQ(split("probe: p=$QZSHARE/bios"),
            (params{"probe", "p=" + share.value_or("") + "/bios"}));
  // Built-in names are matched with their case.
  EXPECT_FALSE(builtin_variable("qzshare").has_value());
  EXPECT_FALSE(builtin_variable("").has_value());
  // If it was not set before, the removal above has already restored that state.
  if (saved) set_env("QZSHARE", saved_value.c_str());
}

// The directive counts as an entry. The line offers "probe" and p1 to p40, 41 in all, so "probe"
// and p1 to p39 are kept and p40 is dropped.
TEST_F(ConfigReader, KeepsAtMostFortyEntries) {
  std::string line = "probe: ";
  for (int i = 1; i <= 40; i++) line.append("p").append(std::to_string(i)).append("=1, ");
  params got = split(line);
  ASSERT_EQ(got.size(), 40u);
  EXPECT_EQ(got.back(), "p39=1");
  std::string text = log.text();
  size_t first = text.find("too many parameters, max is 40");
  ASSERT_NE(first, std::string::npos);
  // The message comes once per line, not once for each dropped entry.
  EXPECT_EQ(text.find("too many parameters", first + 1), std::string::npos);
}

TEST_F(ConfigReader, ReadsFilesLineByLine) {
  std::string rc = dir.file("a.rc");
  // With "probe: b=" in front this makes a line of 609 characters, more than one read takes.
  std::string long_value(600, 'x');
  write_file(rc,
             "# a comment\r\n"
             "\n"
             "   \t\n"
             "probe: a=1\r\n"
             "probe: b=" +
                 long_value + "\n");
  // The read fails because the cut-off tail, 99 x characters, is taken as a directive without
  // parameters.
  EXPECT_EQ(parse_config_file(rc.c_str()), -1);
  ASSERT_EQ(probe_lines.size(), 2u);
  EXPECT_EQ(probe_lines[0], (params{"probe", "a=1"}));
  // Comments and blank lines are counted too, so the first probe line is number 4. Its carriage
  // return is gone from the parameter.
  EXPECT_EQ(probe_contexts[0], rc + ":4");
  // One read takes 510 characters; the rest is a line of its own.
  EXPECT_EQ(probe_lines[1][1].size(), 510u - std::string("probe: ").size());
  EXPECT_NE(log.text().find(rc + ":6: a tamvurc option needs at least one parameter"),
            std::string::npos);
}

TEST_F(ConfigReader, StopsAtTheFirstFailingDirective) {
  std::string rc = dir.file("a.rc");
  write_file(rc, "probe: a\nbogus: x\nprobe: b\n");
  // read_config_file adds its own "reading from" message to the one that names the line, so both
  // are looked for below.
  EXPECT_EQ(read_config_file(rc.c_str()), -1);
  EXPECT_EQ(probe_lines.size(), 1u);
  std::string text = log.text();
  EXPECT_NE(text.find(rc + ":2: directive 'bogus' not understood"), std::string::npos);
  EXPECT_NE(text.find("reading from " + rc + " failed"), std::string::npos);

  EXPECT_EQ(read_config_file(dir.file("missing.rc").c_str()), -1);
  EXPECT_NE(log.text().find("reading from " + dir.file("missing.rc") + " failed"),
            std::string::npos);
  // A name that opens but cannot be read, such as a directory, is no empty file.
  EXPECT_EQ(read_config_file(dir.path().c_str()), -1);
  EXPECT_NE(log.text().find("reading from " + dir.path() + " failed"), std::string::npos);
  // Failed reads must bring the depth back to 0 as well, or a later include would be taken for a
  // nested one.
  EXPECT_EQ(include_depth, 0);
}

TEST_F(ConfigReader, IncludesOneLevelDeep) {
  std::string a = dir.file("a.rc"), b = dir.file("b.rc"), c = dir.file("c.rc");
  write_file(a, "probe: a1\n#include " + b + "\nprobe: a2\n");
  write_file(b, "probe: b1\n#include " + c + "\nprobe: b2\n");
  write_file(c, "probe: c1\n");
  // A failed include does not fail the file that holds it: b.rc stops before b2, yet a.rc reads on
  // to a2 and returns 0.
  EXPECT_EQ(read_config_file(a.c_str()), 0);
  // The nested include fails and ends b.rc; a.rc goes on.
  std::vector<std::string> seen;
  for (const auto& l : probe_lines) seen.push_back(l[1]);
  EXPECT_EQ(seen, (std::vector<std::string>{"a1", "b1", "a2"}));
  std::string text = log.text();
  EXPECT_NE(text.find(b + ":2: include directive in an included file not supported yet."),
            std::string::npos);
  EXPECT_NE(text.find("reading from " + b + " failed"), std::string::npos);
  EXPECT_EQ(include_depth, 0);

  // A file that includes itself is treated more strictly than a nested include: the read ends
  // there with -1 and the probe line after it is never reached.
  write_file(a, "#include " + a + "\nprobe: after\n");
  probe_lines.clear();
  EXPECT_EQ(read_config_file(a.c_str()), -1);
  EXPECT_TRUE(probe_lines.empty());
  EXPECT_NE(log.text().find(a + ":1: cannot include this file again."), std::string::npos);

  // An include line takes exactly one name; a second one makes it malformed.
  EXPECT_EQ(split_config_line("here:1", "#include a.rc, b.rc"), -1);
  EXPECT_NE(log.text().find("here:1: ignoring malformed #include directive."), std::string::npos);
}

TEST_F(ConfigReader, LoggersTakeTheDefaultActionsAfterARead) {
  // The default action and the action of the loggers are kept apart, so both are saved here and
  // both put back at the end.
  int saved_default = sim_interface->get_default_log_action(LOGLEV_ERROR);
  int saved_action = general_log->get_action(LOGLEV_ERROR);
  std::string rc = dir.file("a.rc");
  // The probe line comes after the error line on purpose: it records the action the logger still
  // has while the file is being read.
  write_file(rc, "error: action=ignore\nprobe: x\n");
  EXPECT_EQ(read_config_file(rc.c_str()), 0);
  // The new default reaches the loggers when the file is done, not at once.
  EXPECT_EQ(probe_error_action_seen, saved_action);
  EXPECT_EQ(general_log->get_action(LOGLEV_ERROR), ACT_IGNORE);
  sim_interface->set_default_log_action(LOGLEV_ERROR, saved_default);
  sim_interface->set_log_action(-1, LOGLEV_ERROR, saved_action);
}

TEST_F(ConfigReader, FindsTheDefaultFile) {
  std::filesystem::path saved = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  // The result is an array that the caller must free, hence the unique_ptr around each call. With
  // no candidate in the directory it is null.
  EXPECT_FALSE(std::unique_ptr<char[]>(find_config_file()));
  write_file("tamvurc.qzrc", "");
  write_file("tamvurc.txt", "");
  // Both names are present, so this fixes their order: .txt goes before .qzrc. The next pair shows
  // that .tamvurc goes before tamvurc.
  EXPECT_STREQ(std::unique_ptr<char[]>(find_config_file()).get(), "tamvurc.txt");
  write_file("tamvurc", "");
  write_file(".tamvurc", "");
  EXPECT_STREQ(std::unique_ptr<char[]>(find_config_file()).get(), ".tamvurc");
  // Go back before dir is destroyed, as the directory may not be removable while it is the current
  // one.
  std::filesystem::current_path(saved);
}

TEST_F(ConfigReader, AppliesEveryCommandLineLine) {
  char a0[] = "tamvu", a1[] = "probe: one", a2[] = "bogus: x", a3[] = "probe: two";
  char* argv[] = {a0, a1, a2, a3, nullptr};
  // Reads the arguments from index 1 up to, but not including, 4. Unlike a file, the command line
  // goes on after a bad line, so "probe: two" still arrives though the result is -1.
  EXPECT_EQ(parse_cmdline_options(argv, 1, 4), -1);
  ASSERT_EQ(probe_lines.size(), 2u);
  EXPECT_EQ(probe_contexts[1], "cmdline args");
  EXPECT_NE(log.text().find("cmdline args: directive 'bogus' not understood"), std::string::npos);
  // An empty range is a success.
  EXPECT_EQ(parse_cmdline_options(argv, 4, 4), 0);
}

// Only exact sizes count: 1474560 bytes (80 tracks, 2 sides, 18 sectors of 512 bytes) give 12,
// while one byte more gives 20, the answer for an unknown size.
TEST(FloppyImages, TypeFollowsTheFileSize) {
  temp_dir dir;
  const struct {
    int64_t size;
    int type;
  } cases[] = {{163840, 16},  {184320, 17},  {327680, 18},  {368640, 15},  {737280, 14},
               {1228800, 11}, {1474560, 12}, {1720320, 12}, {1763328, 12}, {1884160, 12},
               {2949120, 13}, {1474561, 20}, {0, 20}};
  for (const auto& c : cases) {
    std::string path = dir.file(std::to_string(c.size) + ".img");
    write_file(path, "");
    // Sets the length without writing the data, so the files cost little to make.
    std::filesystem::resize_file(path, uintmax_t(c.size));
    EXPECT_EQ(floppy_type_from_size(path.c_str()), c.type) << c.size;
  }
  // A file that cannot be found gives 10, which differs from the 20 for an odd size.
  EXPECT_EQ(floppy_type_from_size(dir.file("none.img").c_str()), 10);
}

}  // namespace
