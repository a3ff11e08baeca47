// The command line end to end: the real program run with standard input
// closed, and the start-up walk in-process for the start mode.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "framework/config.h"
#include "framework/siminterface.h"
#include "framework/startup.h"
#include "host/host.h"
#include "support/test_env.h"
#include "version.h"

namespace {

#ifndef _WIN32
struct run_result {
  int exit_code;
  std::string out;  // standard output and standard error
};

// The program path goes in as the first argument and the run starts in dir, so relative names such
// as file.rc or a log file resolve inside the test's own directory.
run_result run_tamvu(const temp_dir& dir, std::vector<std::string> args) {
  args.insert(args.begin(), tamvu_program());
  std::string out, err;
  int code = run_program(args, &out, &err, dir.path());
  return {code, out + err};
}

bool exists(const std::string& path) { return std::filesystem::exists(path); }

TEST(CommandLine, AppliesTheLinesAfterTheFile) {
  temp_dir dir;
  write_file(dir.file("file.rc"), "log: from-file.txt\n");
  // Both the file and the command line set the log name. Only the name left at the end may be
  // opened, so from-file.txt must not appear at all.
  run_result r = run_tamvu(dir, {"-qf", "file.rc", "-benchmark", "1", "log: from-cmdline.txt"});
  // The run ends with 1 here too, so the log file, not the exit code, shows that the configuration
  // was accepted.
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_TRUE(exists(dir.file("from-cmdline.txt"))) << r.out;
  EXPECT_FALSE(exists(dir.file("from-file.txt")));
}

TEST(CommandLine, ReadsTheDefaultFileUnlessToldNot) {
  temp_dir dir;
  write_file(dir.file(".tamvurc"), "log: from-rc.txt\n");
  // This run must come first: both runs share the directory, and a from-rc.txt left by the -q run
  // would break the check that -n ignores .tamvurc.
  run_result r = run_tamvu(dir, {"-n", "-benchmark", "1"});
  EXPECT_FALSE(exists(dir.file("from-rc.txt"))) << r.out;
  r = run_tamvu(dir, {"-q", "-benchmark", "1"});
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_TRUE(exists(dir.file("from-rc.txt"))) << r.out;
}

TEST(CommandLine, ReportsAMissingFile) {
  temp_dir dir;
  run_result r = run_tamvu(dir, {"-f", "missing.rc"});
  EXPECT_NE(r.out.find("reading from missing.rc failed"), std::string::npos) << r.out;
  EXPECT_EQ(r.exit_code, 1);
}

TEST(CommandLine, FailsOnABadConfigurationLine) {
  temp_dir dir;
  // With the default panic action the first message ends the run.
  run_result r = run_tamvu(dir, {"-n", "megs"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("cmdline args: a tamvurc option needs at least one parameter"),
            std::string::npos)
      << r.out;
  // With panics only reported, start-up itself fails.
  write_file(dir.file("report.rc"), "panic: action=report\n");
  // report.rc is read before the command line, so the changed panic action is already in force
  // when the bogus line is met.
  r = run_tamvu(dir, {"-qf", "report.rc", "bogus: 1", "log: after.txt"});
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_NE(r.out.find("cmdline args: directive 'bogus' not understood"), std::string::npos);
  EXPECT_NE(r.out.find("There were errors while parsing the command line"), std::string::npos);
  EXPECT_EQ(r.out.find("Press ENTER"), std::string::npos);
  // parse_cmdline_options goes on after a bad line, but start-up fails before the log file named
  // there is opened.
  EXPECT_FALSE(exists(dir.file("after.txt")));
}
#endif

// The start-up walk in-process: which start mode the flags leave.
class StartMode : public ::testing::Test {
 protected:
  // The default file is looked for in the current directory, so each test moves to an empty one.
  void SetUp() override {
    saved_dir = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
  }
  // Leaves the directory before dir is destroyed, since some systems refuse to remove the current
  // one.
  void TearDown() override {
    std::filesystem::current_path(saved_dir);
    reset_option_tree_for_test();
  }
  // Clears the file name and the option tree first, so one test can call this again with other
  // flags. The pointers in argv aim into args, which lives until the return.
  int64_t start_mode(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    config_file_name.clear();
    param_root->clear();
    EXPECT_EQ(qz_startup(int(argv.size()), argv.data()), 0);
    return sim_interface->lookup_param_num("general.start_mode")->get();
  }

  temp_dir dir;
  std::filesystem::path saved_dir;
  log_capture log;
};

TEST_F(StartMode, IsTheLoadMenuWithoutAFile) {
  write_file(dir.file("quick.rc"), "log: -\n");
  EXPECT_EQ(start_mode({"tamvu", "-qf", "quick.rc"}), QZ_QUICK_START);
  EXPECT_EQ(start_mode({"tamvu", "-f", "quick.rc"}), QZ_RUN_START);
  EXPECT_EQ(start_mode({"tamvu", "-n", "-q"}), QZ_LOAD_START);
  // quick.rc is not a default name, so -q alone finds no file here and falls back to the load
  // menu.
  EXPECT_EQ(start_mode({"tamvu", "-q"}), QZ_LOAD_START);
  write_file(dir.file("tamvurc"), "log: -\n");
  EXPECT_EQ(start_mode({"tamvu", "-q"}), QZ_QUICK_START);
  EXPECT_EQ(start_mode({"tamvu", "-n", "-q"}), QZ_LOAD_START);
}

#ifdef _WIN32
// Runs a command of the host's shell; 0 on success.
int shell(const std::string& command) { return std::system((command + " >NUL 2>&1").c_str()); }

// Where the environment lacks QZSHARE, the registry key of this version
// supplies it.
TEST(QzshareRegistry, FillsInWhenTheEnvironmentLacksIt) {
  const std::string key = "HKLM\\Software\\Tamvu " TAMVU_VERSION_TEXT;
  std::optional<std::string> before = host::share_dir();
  const char* env = std::getenv("QZSHARE");
  std::string saved_env = env ? env : "";
  // On Windows an empty value removes the variable.
  _putenv_s("QZSHARE", "");

  const std::string value = "C:\\Tamvu test share";
  // /ve writes the key's unnamed value and /f skips the question before an overwrite. Writing
  // under HKLM usually needs administrator rights.
  ASSERT_EQ(shell("reg add \"" + key + "\" /ve /d \"" + value + "\" /f"), 0);
  EXPECT_EQ(host::share_dir(), value);
  qz_param_string_c* log_file = sim_interface->lookup_param_string("log.filename");
  EXPECT_EQ(split_config_line("test", "log: $QZSHARE\\qz.txt"), 0);
  EXPECT_STREQ(log_file->getptr(), (value + "\\qz.txt").c_str());

  // The environment comes first.
  _putenv_s("QZSHARE", "D:\\from env");
  EXPECT_EQ(split_config_line("test", "log: $QZSHARE\\qz.txt"), 0);
  EXPECT_STREQ(log_file->getptr(), "D:\\from env\\qz.txt");

  // Puts back the value found at the start, or deletes the key when there was none.
  if (before)
    shell("reg add \"" + key + "\" /ve /d \"" + *before + "\" /f");
  else
    shell("reg delete \"" + key + "\" /f");
  _putenv_s("QZSHARE", saved_env.c_str());
  log_file->set("-");
}
#endif

}  // namespace
