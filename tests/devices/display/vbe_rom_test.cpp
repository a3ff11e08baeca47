// A boot floppy of the project's own drives the VBE functions of Debian's
// SeaVGABIOS (vgabios-stdvga.bin under SeaBIOS, with the PCI VGA function)
// and reports them on port 0xE9: the controller information, the modes it
// looks for with their linear frame buffer at the function's BAR0, a mode
// set with a pixel written and read back through that buffer.
#include <gtest/gtest.h>

#include <string>

#include "support/sim_env.h"
#include "support/test_env.h"

namespace {

TEST(VbeRomTest, VgaBiosReportsItsModesAndTheLinearFrameBufferTakesPixels) {
#ifdef _WIN32
  GTEST_SKIP() << "runs the Linux program";
#endif
  temp_dir dir;
  write_file(dir.file("vbe.rc"),
             std::string("romimage: file=\"/usr/share/seabios/bios.bin\"\n"
                         "vgaromimage: file=\"/usr/share/seabios/vgabios-stdvga.bin\"\n"
                         "megs: 32\n"
                         "clock: sync=none, time0=946684800\n"
                         "display_library: nogui\n"
                         "vga: extension=vbe\n"
                         "i440fxsupport: enabled=1, slot1=pcivga\n"
                         "floppya: 1_44=\"") +
                 DISPLAY_ROMS + "/vbe_info.img\", status=inserted\n"
                 "boot: floppy\n"
                 "port_e9_hack: enabled=1\n"
                 "log: \"" + dir.file("log.txt") + "\"\n"
                 "panic: action=report\n");
  std::string out, err;
  run_program({tamvu_program(), "-q", "-f", dir.file("vbe.rc")}, &out, &err, dir.path());
  std::string log = read_file(dir.file("log.txt"));
  // 16 MB of video memory in 64 KB units.
  EXPECT_NE(out.find("VBE 4F00 ax=004F sig=VESA version=0300 memory=0100\n"), std::string::npos)
      << out << err;
  size_t at = out.find("BAR0 ");
  ASSERT_NE(at, std::string::npos) << out;
  std::string bar0 = out.substr(at + 5, 8);
  EXPECT_EQ(bar0.find_first_not_of("0123456789ABCDEF"), std::string::npos) << bar0;
  EXPECT_NE(bar0, "00000000");
  // The largest mode the no-display front-end takes, and an 8-bit one,
  // both with the buffer where the firmware placed BAR0.
  EXPECT_NE(out.find("MODE 0400x0300x20 number=0144 lfb=" + bar0 + " pitch=1000\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("SET ax=004F\nREADBACK 00123456\n"), std::string::npos) << out;
  EXPECT_NE(out.find("MODE 0280x01E0x08 number=0101 lfb=" + bar0 + " pitch=0280\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("DRAWN\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("FAIL"), std::string::npos) << out;
  EXPECT_NE((out + err).find("Shutdown port: shutdown requested"), std::string::npos) << out << err;
  EXPECT_TRUE(run_log_is_clean(log));
}

}  // namespace
