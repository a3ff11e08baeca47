#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>

#include "host/host.h"
#include "support/test_env.h"
#include "version.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

#ifdef _WIN32
// A console title is a Windows matter: elsewhere the call does nothing.
TEST(HostTest, ConsoleTitleReadsBack) {
  host::set_console_title("Tamvu for Windows - Console");
  char title[256] = "";
  ASSERT_GT(GetConsoleTitleA(title, sizeof(title)), 0u) << "the test needs a console";
  EXPECT_STREQ(title, "Tamvu for Windows - Console");
}
#endif

// Wine updates its tick counter from the server, which can lag on a busy
// machine: the counter must advance, not keep pace with one short sleep.
TEST(HostTest, TickCounterAdvancesWithSleep) {
  uint32_t before = host::tick_count_ms();
  uint32_t elapsed = 0;
  for (int n = 0; n < 100 && elapsed < 10; n++) {
    host::sleep_ms(20);
    elapsed = host::tick_count_ms() - before;
  }
  EXPECT_GE(elapsed, 10u);
}

TEST(HostTest, InterruptSignalIsOnlyRecorded) {
  host::install_interrupt_handler();
  EXPECT_EQ(host::take_interrupt_signal(), 0);
  std::raise(SIGINT);
  EXPECT_EQ(host::take_interrupt_signal(), SIGINT);
  EXPECT_EQ(host::take_interrupt_signal(), 0);
  host::restore_interrupt_handler();
}

TEST(HostTest, LargeFileSizesAndPositions) {
  temp_dir dir;
  std::string path = dir.file("big");
  std::FILE* f = std::fopen(path.c_str(), "wb+");
  ASSERT_NE(f, nullptr);
  const int64_t five_gb = int64_t(5) << 30;
  ASSERT_EQ(host::seek64(f, five_gb, SEEK_SET), 0);
  EXPECT_EQ(host::tell64(f), five_gb);
  std::fputc(1, f);
  std::fclose(f);
  EXPECT_EQ(host::file_size(path.c_str()), five_gb + 1);
  EXPECT_EQ(host::file_size(dir.file("missing").c_str()), -1);
}

TEST(HostTest, CalendarConversionsRoundTrip) {
  int64_t t = 4102444800;  // 2100-01-01, past 32-bit time
  std::tm utc{};
  ASSERT_TRUE(host::utc_time(t, &utc));
  EXPECT_EQ(utc.tm_year, 200);
  std::tm local{};
  ASSERT_TRUE(host::local_time(t, &local));
  EXPECT_EQ(host::make_local_time(&local), t);
}

#ifndef _WIN32
TEST(HostTest, ShareDirIsTheBuildDirectory) {
  EXPECT_EQ(host::share_dir().value_or(""), TAMVU_SHARE_DIR);
}
#endif

}  // namespace
