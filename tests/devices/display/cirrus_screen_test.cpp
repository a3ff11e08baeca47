// Debian's SeaBIOS finds the Cirrus VGA BIOS through the PCI function's
// expansion ROM; a boot program of ours reports the video memory through
// VBE, draws in 640x480x8 and 800x600x16 through the banked window, checks
// that banks alias where they should, and prints its verdict in mode 3,
// which the automatic text snapshot check compares (exit code 101).
#include <gtest/gtest.h>

#include <string>

#include "support/sim_env.h"
#include "support/test_env.h"

namespace {

const char SEABIOS[] = "/usr/share/seabios/bios.bin";
const char VGABIOS[] = "/usr/share/seabios/vgabios-cirrus.bin";

TEST(CirrusScreenTest, VbeModesAndBanksUnderTheCirrusBiosThenTextPassesTheSnapshotCheck) {
#ifdef _WIN32
  GTEST_SKIP() << "runs the Linux program";
#endif
  temp_dir dir;
  const std::string verdict = "CIRRUS VBE MEMORY 0040 BANKS OK";
  std::string expected = verdict + "\n";
  for (int row = 1; row < 25; row++) expected += "\n";
  write_file(dir.file("snapchk.txt"), expected);
  write_file(dir.file("floppy.img"), read_file(CIRRUS_BOOT_IMAGE));
  write_file(dir.file("cirrus.rc"),
             std::string("romimage: file=\"") + SEABIOS + "\"\n" +
                 "vgaromimage: file=\"" + VGABIOS + "\"\n" +
                 "megs: 32\n"
                 "clock: sync=none, time0=946684800\n"
                 "display_library: nogui\n"
                 "vga: extension=cirrus\n"
                 "i440fxsupport: enabled=1, slot1=cirrus\n"
                 "floppya: 1_44=\"" + dir.file("floppy.img") + "\", status=inserted\n"
                 "boot: floppy\n"
                 "port_e9_hack: enabled=1\n"
                 "text_snapshot_check: enabled=1\n"
                 "log: \"" + dir.file("log.txt") + "\"\n"
                 "panic: action=report\n"
                 "pass: action=fatal\n");
  std::string out, err;
  int rc = run_program({tamvu_program(), "-q", "-benchmark", "200", "-f", dir.file("cirrus.rc")},
                       &out, &err, dir.path());
  std::string log = read_file(dir.file("log.txt"));
  EXPECT_EQ(rc, 101) << out << err;
  EXPECT_NE((out + err).find("Test Passed."), std::string::npos) << out << err;
  EXPECT_NE(out.find(verdict), std::string::npos) << out;
  EXPECT_NE(log.find("Running option rom at c000:0003"), std::string::npos);
  EXPECT_NE(log.find("set VGA mode 101"), std::string::npos);
  EXPECT_NE(log.find("set VGA mode 114"), std::string::npos);
  EXPECT_TRUE(run_log_is_clean(log));
}

}  // namespace
