// The Cirrus adapter under Debian's Cirrus VGA BIOS, on both buses. On PCI
// SeaBIOS finds the VGA BIOS through the function's expansion ROM and boots
// a floppy program of ours; on ISA, where SeaBIOS starts no VGA BIOS, a
// system-BIOS ROM of ours shadows and calls it. Either program reports the
// video memory through VBE, draws in 640x480x8 and 800x600x16 through the
// banked window, checks that banks alias where they should, and prints its
// verdict in mode 3, which the automatic text snapshot check compares
// (exit code 101).
#include <gtest/gtest.h>

#include <string>

#include "support/sim_env.h"
#include "support/test_env.h"

namespace {

const char VGABIOS[] = "/usr/share/seabios/vgabios-cirrus.bin";

struct screen_case {
  const char* name;
  const char* machine;  // configuration lines of the bus and firmware
  const char* verdict;
};

class CirrusScreenTest : public testing::TestWithParam<screen_case> {};

TEST_P(CirrusScreenTest, VbeModesAndBanksThenTextPassesTheSnapshotCheck) {
#ifdef _WIN32
  GTEST_SKIP() << "runs the Linux program";
#endif
  const screen_case& c = GetParam();
  temp_dir dir;
  std::string expected = std::string(c.verdict) + "\n";
  for (int row = 1; row < 25; row++) expected += "\n";
  write_file(dir.file("snapchk.txt"), expected);
  write_file(dir.file("floppy.img"), read_file(std::string(DISPLAY_ROMS) + "/cirrus_boot.img"));
  std::string machine = c.machine;
  for (std::string key : {"@ROMS@", "@DIR@"}) {
    std::string value = key == "@ROMS@" ? DISPLAY_ROMS : dir.path();
    for (size_t at; (at = machine.find(key)) != std::string::npos;)
      machine.replace(at, key.size(), value);
  }
  write_file(dir.file("cirrus.rc"),
             machine + "vgaromimage: file=\"" + VGABIOS + "\"\n" +
                 "megs: 32\n"
                 "clock: sync=none, time0=946684800\n"
                 "display_library: nogui\n"
                 "vga: extension=cirrus\n"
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
  EXPECT_NE(out.find(c.verdict), std::string::npos) << out;
  EXPECT_NE(log.find("Start SeaVGABIOS"), std::string::npos);
  EXPECT_NE(log.find("set VGA mode 101"), std::string::npos);
  EXPECT_NE(log.find("set VGA mode 114"), std::string::npos);
  EXPECT_TRUE(run_log_is_clean(log));
}

INSTANTIATE_TEST_SUITE_P(
    Buses, CirrusScreenTest,
    testing::Values(
        screen_case{"Pci",
                    "romimage: file=\"/usr/share/seabios/bios.bin\"\n"
                    "i440fxsupport: enabled=1, slot1=cirrus\n"
                    "floppya: 1_44=\"@DIR@/floppy.img\", status=inserted\n"
                    "boot: floppy\n",
                    "CIRRUS VBE MEMORY 0040 BANKS OK"},
        // The PCI chipset without a slot for the adapter: the ISA chip.
        screen_case{"Isa",
                    "romimage: file=\"@ROMS@/cirrus_rom.bin\"\n"
                    "i440fxsupport: enabled=1\n",
                    "CIRRUS VBE MEMORY 0020 BANKS OK"}),
    [](const testing::TestParamInfo<screen_case>& p) { return std::string(p.param.name); });

}  // namespace
