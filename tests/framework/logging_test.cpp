/*
 * Checks the text of log lines and what each action does with a line. A logger object formats a
 * message, log_output puts the configurable prefix before it, and log_capture collects the result
 * for comparison. The fixture replaces the prefix format, instruction pointer source and time base
 * with fixed values and puts the old ones back, because the whole program shares them. Questions
 * about a line travel through sim_interface to a callback here that answers from a global and
 * counts the calls. Actions that end the program run in death tests, in a child process.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "framework/logging.h"
#include "framework/pc_system.h"
#include "framework/siminterface.h"
#include "support/test_env.h"

namespace {

// The prefix shows the time base's ticks and the processor's instruction
// pointer, which other tests of the program move: each test sets its own.
class LoggingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::snprintf(saved_prefix, sizeof(saved_prefix), "%s", log_output->logprefix);
    saved_eip_source = log_eip_source;
    saved_total = pc_system.ticksTotal;
    saved_countdown = pc_system.currCountdown;
    saved_period = pc_system.currCountdownPeriod;
    log_eip_source = [] { return 0x0012ABCDu; };
    pc_system.ticksTotal = 0;
    // The displayed time is ticksTotal plus the part of the current period already used,
    // currCountdownPeriod - currCountdown. Making the two equal brings that part to 0.
    pc_system.currCountdown = pc_system.currCountdownPeriod;
    logger.set_prefix("TEST");
  }
  void TearDown() override {
    log_output->set_log_prefix(saved_prefix);
    log_eip_source = saved_eip_source;
    pc_system.ticksTotal = saved_total;
    pc_system.currCountdown = saved_countdown;
    pc_system.currCountdownPeriod = saved_period;
  }

  // A copy, not a pointer, because set_log_prefix() changes the text this was taken from.
  char saved_prefix[52];
  uint32_t (*saved_eip_source)();
  uint64_t saved_total;
  uint32_t saved_countdown, saved_period;
  logfunctions logger;
};

// In the format, %t is the tick count padded to 11 digits, %i the instruction pointer as 8 hex
// digits, %e the level letter and %d the module prefix. %% gives one percent sign, a lone % at the
// end vanishes and an unknown letter is copied with its %.
TEST_F(LoggingTest, PrefixFormatsAreWrittenByteForByte) {
  struct Case {
    const char* format;
    // Holds the complete line despite its name: the comparison below is for equality.
    const char* expected_start;
  };
  const Case cases[] = {
      {"%t%e%d", "00000000000i[TEST ] msg\n"},
      {"%i|%e", "0012abcd|i msg\n"},
      {"%%", "% msg\n"},
      {"ab%", "ab msg\n"},
      {"%x%d", "%x[TEST ] msg\n"},
      {"", " msg\n"},
      {"[%e]", "[i] msg\n"},
  };
  for (const Case& c : cases) {
    log_capture cap;
    log_output->set_log_prefix(c.format);
    logger.info("msg");
    EXPECT_EQ(cap.text(), c.expected_start) << "format " << c.format;
  }
  // Without a processor the instruction pointer shows as 0.
  log_eip_source = nullptr;
  log_capture cap;
  log_output->set_log_prefix("%i");
  logger.info("msg");
  EXPECT_EQ(cap.text(), "00000000 msg\n");
}

// Ignoring a level drops a debug line, but a panic is still written. Each line also shows its
// level letter, and panic and pass lines carry a mark.
TEST_F(LoggingTest, LevelsMarksAndIgnoredLines) {
  log_output->set_log_prefix("%e");
  log_capture cap;
  logger.set_action(LOGLEV_DEBUG, ACT_IGNORE);
  logger.debug("hidden %d", 1);
  logger.set_action(LOGLEV_PANIC, ACT_IGNORE);
  logger.panic("always %d", 2);
  logger.set_action(LOGLEV_ERROR, ACT_REPORT);
  logger.error("err");
  logger.set_action(LOGLEV_PASS, ACT_REPORT);
  logger.pass("ok");
  EXPECT_EQ(cap.text(), "p >>PANIC<< always 2\ne err\ns >>PASS<< ok\n");
}

// The width is fixed at five characters inside the brackets so that messages line up: six-letter
// "PCIVGA" loses its last letter, and "CPU0" gains a blank.
TEST_F(LoggingTest, ModulePrefixIsCutOrPaddedToFive) {
  const std::pair<const char*, const char*> cases[] = {
      {"PCIVGA", "[PCIVG]"}, {"CLVGA", "[CLVGA]"}, {"CPU0", "[CPU0 ]"}, {" ", "[     ]"},
      {"", "[     ]"}};
  for (auto& [name, prefix] : cases) {
    logger.set_prefix(name);
    EXPECT_STREQ(logger.get_prefix(), prefix);
  }
}

TEST_F(LoggingTest, TickCountComesFromTheTimeBase) {
  log_output->set_log_prefix("%t");
  pc_system.ticksTotal = 123456789012ull;
  // Five ticks of the current period have gone by, so 123456789012 is shown as 123456789017.
  // Twelve digits are written in full although shorter counts are padded to 11.
  pc_system.currCountdown = pc_system.currCountdownPeriod - 5;
  log_capture cap;
  logger.info("x");
  EXPECT_EQ(cap.text(), "123456789017 x\n");
}

// A configuration interface that answers every log question with one value.
int answer_to_give = 0;
// Counting the questions separates a line that was asked about from one that was just reported.
int questions_asked = 0;
// The answer goes back in the event itself; events of other types pass through unchanged.
ci_event_t* answering_callback(void*, ci_event_t* event) {
  if (event->type == CI_EVT_LOG_ASK) {
    questions_asked++;
    event->retcode = answer_to_give;
  }
  return event;
}

TEST_F(LoggingTest, AskAnswersContinueAndStopAsking) {
  log_capture cap;
  sim_interface->set_notify_callback(answering_callback, nullptr);
  logger.set_action(LOGLEV_ERROR, ACT_ASK);
  answer_to_give = ASK_CONTINUE;
  questions_asked = 0;
  logger.error("first");
  EXPECT_EQ(questions_asked, 1);
  EXPECT_EQ(logger.get_action(LOGLEV_ERROR), ACT_ASK);
  // This answer also changes the logger: its action for the level becomes ACT_REPORT, so the third
  // error raises no question and the count stays at 2.
  answer_to_give = ASK_ALWAYS_CONTINUE;
  logger.error("second");
  EXPECT_EQ(questions_asked, 2);
  EXPECT_EQ(logger.get_action(LOGLEV_ERROR), ACT_REPORT);
  logger.error("third");
  EXPECT_EQ(questions_asked, 2);
  // The interface is shared by the program, so the callback has to be taken off again before other
  // tests log.
  sim_interface->set_notify_callback(nullptr, nullptr);
}

// EXPECT_EXIT matches a regular expression against the child's error output, which is why the
// brackets are escaped. A fatal pass line exits with 101 and not with the 1 of a fatal panic.
TEST(LoggingDeathTest, FatalPassLineExitsWith101AndBanner) {
  EXPECT_EXIT(
      {
        logfunctions l;
        l.set_prefix("PASS");
        l.set_action(LOGLEV_PASS, ACT_FATAL);
        l.pass("done");
      },
      ::testing::ExitedWithCode(101), "Tamvu is exiting with the following message:\n\\[PASS \\] done");
}

// No callback is registered here, so nobody can answer the question and the panic takes the fatal
// path with its banner.
TEST(LoggingDeathTest, UnansweredQuestionEndsThroughFatal) {
  EXPECT_EXIT(
      {
        logfunctions l;
        l.set_action(LOGLEV_PANIC, ACT_ASK);
        l.panic("no interface");
      },
      ::testing::ExitedWithCode(1), "=+\nTamvu is exiting with the following message:\n\\[     \\] no interface\n=+\n");
}

// The left margin is (72 - 4) / 2 = 34 blanks. Nothing follows the text, neither blanks nor a line
// end.
TEST(LoggingTest2, CenterPrintPadsToSeventyTwoColumns) {
  temp_dir dir;
  std::string path = dir.file("out.txt");
  std::FILE* f = std::fopen(path.c_str(), "w");
  qz_center_print("abcd", f);
  std::fclose(f);
  EXPECT_EQ(read_file(path), std::string(34, ' ') + "abcd");
}

}  // namespace
