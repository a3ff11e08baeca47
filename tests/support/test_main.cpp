/*
 * Runs all tests after creating the simulator interface and logger, with panic and pass lines only
 * reported.
 */
#include <gtest/gtest.h>

#include "framework/siminterface.h"
#include "support/test_env.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  qz_create_sim();
  if (!general_log) general_log = new logfunctions();
  set_all_log_actions(LOGLEV_PANIC, ACT_REPORT);
  set_all_log_actions(LOGLEV_PASS, ACT_REPORT);
  return RUN_ALL_TESTS();
}
