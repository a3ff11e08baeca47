// Debian's SeaBIOS finds the VGA BIOS through the PCI VGA function's
// expansion ROM, runs it, and its text screen reaches the text snapshot:
// the automatic snapshot check against "snapchk.txt" ends the run with 101.
#include <gtest/gtest.h>

#include <string>

#include "support/sim_env.h"
#include "support/test_env.h"

namespace {

const char SEABIOS[] = "/usr/share/seabios/bios.bin";
const char VGABIOS[] = "/usr/share/seabios/vgabios-stdvga.bin";

TEST(SeabiosScreenTest, BannerOnTheTextScreenPassesTheSnapshotCheck) {
  temp_dir dir;
  std::string expected = read_file(std::string(DISPLAY_TEST_DATA) + "/snapchk.txt");
  ASSERT_NE(expected.find("SeaBIOS (version 1.16.2-debian-1.16.2-1)\n"), std::string::npos);
  write_file(dir.file("snapchk.txt"), expected);
  write_file(dir.file("vga.rc"),
             std::string("romimage: file=\"") + SEABIOS + "\"\n" +
                 "vgaromimage: file=\"" + VGABIOS + "\"\n" +
                 "megs: 32\n"
                 "clock: sync=none, time0=946684800\n"
                 "display_library: nogui\n"
                 "vga: extension=vbe\n"
                 "i440fxsupport: enabled=1, slot1=pcivga\n"
                 "text_snapshot_check: enabled=1\n"
                 "log: \"" + dir.file("log.txt") + "\"\n"
                 "panic: action=report\n"
                 "pass: action=fatal\n");
  std::string out, err;
  int rc = run_program({tamvu_program(), "-q", "-f", dir.file("vga.rc")}, &out, &err, dir.path());
  std::string log = read_file(dir.file("log.txt"));
  EXPECT_EQ(rc, 101) << out << err;
  EXPECT_NE((out + err).find("Test Passed."), std::string::npos) << out << err;
  EXPECT_NE(log.find("Running option rom at c000:0003"), std::string::npos);
  EXPECT_NE(log.find("Start SeaVGABIOS"), std::string::npos);
  EXPECT_TRUE(run_log_is_clean(log));
}

}  // namespace
