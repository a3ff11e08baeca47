// Every configuration directive with good and bad parameters: the options a
// line leaves and the exact message of a line that fails.
#include "framework/directives.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "framework/config.h"
#include "framework/logging.h"
#include "framework/options.h"
#include "framework/siminterface.h"
#include "framework/startup.h"
#include "option_text.h"
#include "support/test_env.h"

namespace {

// Feeds configuration lines to split_config_line and compares the return code, the options read
// back as text and the log with a table of expectations. A test hands its cases to
// Directives::run, which resets the global option tree, starts a log capture, applies the lines of
// a case in order and then checks the outcome. State carries over between the lines of one case
// but not from one case to the next. Accepted external hub lines and keywords registered by a
// module are checked with direct calls, since the table has no field for presets or parser calls.
struct directive_case {
  // Must hold at least one line, because run calls lines.back(). Every "@DIR@" in a line is
  // replaced by the path of the fixture's temporary directory before parsing.
  std::vector<std::string> lines;  // applied in order; only the last may fail
  int result;                      // of the last line
  // Compared as text after the last line, even when that line fails. This pins down what a
  // rejected line had already stored: "cpu: ips=1000000, speed=2" returns -1 but leaves cpu.ips at
  // 1000000. An empty list checks no option at all.
  std::vector<std::pair<std::string, std::string>> options;  // path, value afterwards
  // Matched as a substring, so text after it in the log is accepted. An empty message is the
  // stricter form: the log may then not contain "rc:1:" anywhere.
  std::string message;  // logged by the last line, after "rc:1: "
};

// The option tree and the debug flags are global, so the fixture resets them on both sides of a
// test. The temporary directory and the saved log defaults are members, which exist before SetUp
// runs and until after TearDown.
class Directives : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_option_tree_for_test();
    // The file has to exist before resize_file can set its length, hence the empty write first.
    write_file(dir.file("720k.img"), "");
    // 737280 bytes is 720 x 1024, the size of a 720k floppy. The "image=" case relies on this
    // exact length to get floppy type 14 without naming a media type.
    std::filesystem::resize_file(dir.file("720k.img"), 737280);
    // Three bytes match no floppy format, which drives the "image size doesn't match" case.
    write_file(dir.file("odd.img"), "odd");
  }
  void TearDown() override {
    // debug_flags is a global array that outlives the fixture, so the timestamp flag is cleared
    // here to keep it from reaching later tests.
    debug_flags[DEBUG_FLAG_PRINT_TIMESTAMPS] = 0;
    reset_option_tree_for_test();
  }

  // Uses EXPECT checks throughout, so one failing case doesn't stop the rest of the table; each
  // check prints the line concerned to tell the cases apart.
  void run(const std::vector<directive_case>& cases) {
    for (const directive_case& c : cases) {
      // Makes the cases independent of their order in the table. A case that needs earlier
      // settings has to list the lines that make them.
      reset_option_tree_for_test();
      // Created inside the loop, so the text examined below belongs to this case alone.
      log_capture log;
      int rc = 0;
      for (size_t i = 0; i < c.lines.size(); i++) {
        // A copy, because the table is const and the placeholder is replaced in place.
        std::string line = c.lines[i];
        // Replaces one placeholder per pass until none is left; 5 is the length of "@DIR@". The
        // loop ends only because the directory path doesn't itself contain the placeholder.
        for (size_t at; (at = line.find("@DIR@")) != std::string::npos;)
          line.replace(at, 5, dir.path());
        // Every line is parsed under the same context "rc:1", which is why the message check can
        // use a fixed prefix. rc is overwritten on each pass and ends up as the result of the last
        // line.
        rc = split_config_line("rc:1", line.c_str());
        // Lines before the last only prepare state, so a failure there would make the final result
        // meaningless. With a single line, 0 + 1 < 1 is false and this check is skipped.
        if (i + 1 < c.lines.size()) {
          EXPECT_EQ(rc, 0) << line;
        }
      }
      // The line as written in the table, with "@DIR@" unexpanded, so a failure report can be
      // searched for in this source.
      const std::string& what = c.lines.back();
      EXPECT_EQ(rc, c.result) << what;
      for (const auto& [path, value] : c.options) {
        std::string expected = value;
        // Expected values may hold the placeholder too, as floppy.0.path does for odd.img.
        for (size_t at; (at = expected.find("@DIR@")) != std::string::npos;)
          expected.replace(at, 5, dir.path());
        EXPECT_EQ(option_text(path), expected) << what << ": " << path;
      }
      // Holds the output of all lines of the case, not just the last. A message logged by an
      // earlier line would therefore satisfy the check, or break a case that expects none.
      std::string text = log.text();
      if (c.message.empty())
        EXPECT_EQ(text.find("rc:1:"), std::string::npos) << what << "\n" << text;
      else
        EXPECT_NE(text.find("rc:1: " + c.message), std::string::npos) << what << "\n" << text;
    }
  }

  // Supplies the path behind "@DIR@"; the image files made in SetUp live here.
  temp_dir dir;
  // Spans the whole test because the Logging cases change the default action of each log level.
  saved_log_defaults log_defaults;
};

// Floppy cases show that "image=" looks at the file: a 720k file gives type 14, a missing one is
// accepted with type 10, and a file of odd size fails after its path was stored. An ATA channel
// takes either "enabled=0" alone or all four parameters, so "enabled=1, irq=15" is malformed, and
// channel 4 is out of range. Numbers may be hexadecimal or decimal: ioaddr1=0x1e0 reads back as
// 480.
TEST_F(Directives, FloppiesAtaAndBoot) {
  // A disk counts as present only with both "type=" and "path="; either one alone is accepted but
  // leaves present at 0, while a cdrom needs no path. In the boot sequence "none" may repeat, but
  // a real drive may not. Four boot drives are rejected before any is stored, so boot_drive1 and
  // boot_drive2 keep 1 and 0. A repeated drive is found after storing: "boot: disk, disk" fails,
  // and in the two-line case boot_drive1 already reads 2.
  run({
      {{R"(floppya: type=1_44, 1_44="/a b.img", status=inserted)"},
       0,
       {{"floppy.0.devtype", "4"},
        {"floppy.0.path", "/a b.img"},
        {"floppy.0.type", "12"},
        {"floppy.0.status", "1"}},
       ""},
      // The media type sets the drive type before set-up, over "type=".
      {{"floppya: type=2_88, 1_44=a.img"}, 0, {{"floppy.0.devtype", "4"}}, ""},
      {{"floppyb: 360k=b.img, status=ejected"},
       0,
       {{"floppy.1.devtype", "2"}, {"floppy.1.type", "15"}, {"floppy.1.status", "0"}},
       ""},
      {{"floppyb: 2_88=c.img"}, 0, {{"floppy.1.devtype", "5"}, {"floppy.1.type", "13"}}, ""},
      {{"floppya: image=@DIR@/720k.img"},
       0,
       {{"floppy.0.type", "14"}, {"floppy.0.devtype", "4"}},
       ""},
      {{"floppya: image=@DIR@/missing.img"}, 0, {{"floppy.0.type", "10"}}, ""},
      {{"floppya: image=@DIR@/odd.img"},
       -1,
       {{"floppy.0.path", "@DIR@/odd.img"}, {"floppy.0.type", "10"}},
       "floppya image size doesn't match one of the supported types."},
      {{"floppya: type=3_5"}, -1, {}, "floppya: unknown type '3_5'."},
      {{"floppyb: door=open"}, -1, {}, "floppyb attribute 'door=open' not understood."},

      {{"ata2: enabled=1, ioaddr1=0x1e0, ioaddr2=1008, irq=11"},
       0,
       {{"ata.2.resources.enabled", "1"},
        {"ata.2.resources.ioaddr1", "480"},
        {"ata.2.resources.ioaddr2", "1008"},
        {"ata.2.resources.irq", "11"}},
       ""},
      {{"ata0: enabled=0"},
       0,
       {{"ata.0.resources.enabled", "0"}, {"ata.0.resources.irq", "14"}},
       ""},
      {{"ata1: enabled=1, irq=15"}, -1, {}, "ataX directive malformed."},
      {{"ata4: enabled=1"}, -1, {}, "ataX directive malformed."},
      {{"ata0: enabled=1, ioaddr1=0x1f0, ioaddr2=0x3f0, irq=14, x=1"},
       -1,
       {},
       "ataX directive malformed."},

      {{R"(ata0-master: type=disk, path="/d 1.img", mode=growing, cylinders=20, heads=4, spt=17, biosdetect=cmos, translation=echs, model="M, 1", journal=j.log)"},
       0,
       {{"ata.0.master.present", "1"},
        {"ata.0.master.type", "0"},
        {"ata.0.master.path", "/d 1.img"},
        {"ata.0.master.mode", "8"},
        {"ata.0.master.cylinders", "20"},
        {"ata.0.master.heads", "4"},
        {"ata.0.master.spt", "17"},
        {"ata.0.master.biosdetect", "2"},
        {"ata.0.master.translation", "2"},
        {"ata.0.master.model", "M, 1"},
        {"ata.0.master.journal", "j.log"}},
       ""},
      // No geometry: 16 heads and 63 sectors; some geometry: the rest 0.
      {{"ata0-master: type=disk, path=x, cylinders=7, heads=2, spt=3",
        "ata0-master: type=disk, path=d.img"},
       0,
       {{"ata.0.master.present", "1"},
        {"ata.0.master.cylinders", "7"},
        {"ata.0.master.heads", "16"},
        {"ata.0.master.spt", "63"},
        {"ata.0.master.mode", "0"},
        {"ata.0.master.biosdetect", "1"}},
       ""},
      {{"ata0-master: type=disk, path=d.img, cylinders=100"},
       0,
       {{"ata.0.master.cylinders", "100"}, {"ata.0.master.heads", "0"}, {"ata.0.master.spt", "0"}},
       ""},
      {{"ata0-master: path=d.img"},
       0,
       {{"ata.0.master.present", "0"}, {"ata.0.master.path", "d.img"}},
       ""},
      {{"ata0-slave: type=disk"}, 0, {{"ata.0.slave.present", "0"}}, ""},
      {{"ata1-slave: type=cdrom, status=inserted, biosdetect=none"},
       0,
       {{"ata.1.slave.present", "1"},
        {"ata.1.slave.type", "1"},
        {"ata.1.slave.status", "1"},
        {"ata.1.slave.biosdetect", "0"}},
       ""},
      {{"ata0-master: type=tape"}, -1, {}, "ataX-master/slave: unknown type 'tape'"},
      {{"ata0-master: mode=z-undoable"},
       -1,
       {},
       "ataX-master/slave mode 'z-undoable' not implemented yet"},
      {{"ata0-master: mode=z-volatile"},
       -1,
       {},
       "ataX-master/slave mode 'z-volatile' not implemented yet"},
      {{"ata0-master: mode=fast"}, -1, {}, "ataX-master/slave: unknown mode 'fast'"},
      {{"ata0-master: biosdetect=bios"}, -1, {}, "ataX-master/slave: unknown biosdetect 'bios'"},
      {{"ata0-master: translation=chs"}, -1, {}, "ataX-master/slave directive malformed."},
      {{"ata0-master: speed=1"}, -1, {}, "ataX-master/slave directive malformed."},
      {{"ata0-middle: type=disk"}, -1, {}, "ataX-master/slave directive malformed."},
      {{"ata5-master: type=disk"}, -1, {}, "ataX-master/slave directive malformed."},

      {{"boot: cdrom, c, a"},
       0,
       {{"boot_params.boot_drive1", "3"},
        {"boot_params.boot_drive2", "2"},
        {"boot_params.boot_drive3", "1"}},
       ""},
      {{"boot: network"},
       0,
       {{"boot_params.boot_drive1", "4"}, {"boot_params.boot_drive2", "0"}},
       ""},
      {{"boot: floppy, none, none"}, 0, {{"boot_params.boot_drive2", "0"}}, ""},
      {{"boot: disk, disk"}, -1, {}, "a boot drive appears twice in boot sequence."},
      // The check reads the current values, also those of earlier lines.
      {{"boot: floppy, disk", "boot: disk"},
       -1,
       {{"boot_params.boot_drive1", "2"}},
       "a boot drive appears twice in boot sequence."},
      {{"boot: none"},
       -1,
       {{"boot_params.boot_drive1", "1"}},
       "first boot drive must be one of 'floppy', 'disk' or 'cdrom'."},
      {{"boot: zip"},
       -1,
       {},
       "boot directive with unknown boot drive 'zip'.  use 'floppy', 'disk', 'cdrom' or "
       "'network'."},
      {{"boot: disk, cdrom, floppy, network"},
       -1,
       {{"boot_params.boot_drive1", "1"}, {"boot_params.boot_drive2", "0"}},
       "boot directive malformed."},

      {{"floppy_bootsig_check: disabled=1"}, 0, {{"boot_params.floppy_sig_check", "1"}}, ""},
      {{"floppy_bootsig_check: disabled=yes"}, -1, {}, "floppy_bootsig_check directive malformed."},
      {{"floppy_bootsig_check: enabled=1"}, -1, {}, "floppy_bootsig_check directive malformed."},
      {{"floppy_bootsig_check: disabled=1, x=1"},
       -1,
       {},
       "floppy_bootsig_check directive malformed."},
  });
}

// ips=3000000000 lies above the signed 32-bit maximum of 2147483647, so it checks that the value
// isn't narrowed. A CPU count given as one number fills in the rest: count=2 becomes 2 processors,
// 1 core, 1 thread. A CPUID vendor string is 12 characters, so "Intel" is refused and the previous
// value stays, while "AuthenticAMD" fits. The brand string is tested on both sides of its limit of
// 48 characters: 48 are stored whole and 49 are malformed.
TEST_F(Directives, ProcessorMemoryAndFirmware) {
  // "megs: 64" sets guest and host size together, whereas "memory:" needs both named. A romimage
  // line without an address puts it back to 0, even after an earlier line set 983040 (0xf0000).
  // Optional images have slots 1 to 4; a keyword without a number is treated as slot 0 and
  // refused. The parameters of load32bitOSImage are positional: os, path, iolog, then an optional
  // initrd. Swapping path and iolog fails, but only after "os=linux" was stored, so which is
  // already 1.
  run({
      {{R"(cpu: count=1, ips=3000000000, reset_on_triple_fault=0, ignore_bad_msrs=0, msrs="/m s.def")"},
       0,
       {{"cpu.ips", "3000000000"},
        {"cpu.reset_on_triple_fault", "0"},
        {"cpu.ignore_bad_msrs", "0"},
        {"cpu.msrs", "/m s.def"}},
       ""},
      {{"cpu: count=2"},
       0,
       {{"cpu.n_processors", "2"}, {"cpu.n_cores", "1"}, {"cpu.n_threads", "1"}},
       ""},
      // Counts whose product overflows 64 bits (2^32 x 2^32) are not 0.
      {{"cpu: count=4294967296:4294967296:1"},
       0,
       {{"cpu.n_processors", "4294967296"}, {"cpu.n_cores", "4294967296"}, {"cpu.n_threads", "1"}},
       ""},
      {{"cpu: count=1:0:1"},
       -1,
       {},
       "at least one CPU thread should be defined, cpu directive malformed"},
      {{"cpu: ips=1000000, speed=2"}, -1, {{"cpu.ips", "1000000"}}, "cpu directive malformed."},
      {{"cpu: reset_on_triple_fault=yes"}, -1, {}, "cpu directive malformed."},

      {{R"(cpuid: vendor_string=AuthenticAMD, brand_string="Tamvu CPU", mmx=0, sse=sse4_2, aes=1, movbe=1, sep=0, xsave=1, xapic=0, cpuid_limit_winnt=1)"},
       0,
       {{"cpuid.vendor_string", "AuthenticAMD"},
        {"cpuid.brand_string", "Tamvu CPU"},
        {"cpuid.mmx", "0"},
        {"cpuid.sse", "6"},
        {"cpuid.aes", "1"},
        {"cpuid.movbe", "1"},
        {"cpuid.sep", "0"},
        {"cpuid.xsave", "1"},
        {"cpuid.xapic", "0"},
        {"cpuid.cpuid_limit_winnt", "1"}},
       ""},
      {{"cpuid: vendor_string=Intel"},
       -1,
       {{"cpuid.vendor_string", "GenuineIntel"}},
       "cpuid directive malformed."},
      {{std::string("cpuid: brand_string=").append(49, 'b')}, -1, {}, "cpuid directive malformed."},
      {{std::string("cpuid: brand_string=").append(48, 'b')},
       0,
       {{"cpuid.brand_string", std::string(48, 'b')}},
       ""},
      {{"cpuid: sse=avx"}, -1, {}, "unsupported sse option."},
      {{"cpuid: mmx=2"}, -1, {}, "cpuid directive malformed."},
      {{"cpuid: avx=1"}, -1, {}, "cpuid directive malformed."},

      {{"megs: 64"},
       0,
       {{"memory.standard.ram.size", "64"}, {"memory.standard.ram.host_size", "64"}},
       ""},
      {{"megs: 64, 32"}, -1, {}, "megs directive: wrong # args."},
      {{"memory: guest=128, host=64"},
       0,
       {{"memory.standard.ram.size", "128"}, {"memory.standard.ram.host_size", "64"}},
       ""},
      {{"memory: guest=128"}, -1, {}, "memory directive malformed."},
      {{"memory: guest=128, size=2"},
       -1,
       {{"memory.standard.ram.size", "128"}},
       "memory directive malformed."},

      {{"romimage: file=/b.bin, address=0xf0000"},
       0,
       {{"memory.standard.rom.path", "/b.bin"}, {"memory.standard.rom.addr", "983040"}},
       ""},
      {{"romimage: file=/b.bin, address=0xf0000", "romimage: file=/c.bin"},
       0,
       {{"memory.standard.rom.addr", "0"}},
       ""},
      {{"romimage: file=a, address=65536"}, 0, {{"memory.standard.rom.addr", "65536"}}, ""},
      {{"romimage: file=a, address=1, x=2"}, -1, {}, "romimage directive: wrong # args."},
      {{"romimage: path=a"}, -1, {}, "romimage directive malformed."},
      {{"romimage: file=a, addr=1"}, -1, {}, "romimage directive malformed."},
      {{"vgaromimage: file=/v.bin"}, 0, {{"memory.standard.vgarom.path", "/v.bin"}}, ""},
      {{"vgaromimage: file=a, file=b"}, -1, {}, "vgaromimage directive: wrong # args."},
      {{"vgaromimage: path=a"}, -1, {}, "vgaromimage directive malformed."},

      {{"optromimage1: address=0xd0000, file=/o.bin"},
       0,
       {{"memory.optrom.1.addr", "851968"}, {"memory.optrom.1.path", "/o.bin"}},
       ""},
      {{"optramimage4: file=r.bin, address=4096"},
       0,
       {{"memory.optram.4.addr", "4096"}, {"memory.optram.4.path", "r.bin"}},
       ""},
      {{"optromimage5: file=a, address=1"}, -1, {}, "optromimage5: not supported"},
      {{"optramimage: file=a, address=1"}, -1, {}, "optramimage0: not supported"},
      {{"optromimage2: file=a"}, -1, {}, "optromimage2 directive: wrong # args."},
      {{"optramimage2: file=a, addr=1"}, -1, {}, "optramimage2 directive malformed."},

      {{"load32bitOSImage: os=linux, path=/k, iolog=/io, initrd=/i"},
       0,
       {{"boot_params.load32bitos.which", "1"},
        {"boot_params.load32bitos.path", "/k"},
        {"boot_params.load32bitos.iolog", "/io"},
        {"boot_params.load32bitos.initrd", "/i"}},
       ""},
      {{"load32bitOSImage: os=nullkernel, path=a, iolog=b"},
       0,
       {{"boot_params.load32bitos.which", "2"}},
       ""},
      {{"load32bitOSImage: os=linux, path=a"}, -1, {}, "load32bitOSImage directive: wrong # args."},
      {{"load32bitOSImage: os=bsd, path=a, iolog=b"}, -1, {}, "load32bitOSImage: unsupported OS."},
      {{"load32bitOSImage: path=a, os=linux, iolog=b"},
       -1,
       {},
       "load32bitOSImage: directive malformed."},
      {{"load32bitOSImage: os=linux, iolog=b, path=a"},
       -1,
       {{"boot_params.load32bitos.which", "1"}},
       "load32bitOSImage: directive malformed."},
  });
}

// In "@default.N", N is the log level: debug 0, info 1, error 2, panic 3, pass 4. The values are
// the actions: ignore 0, report 1, ask 2, fatal 3. So "panic: action=fatal" must show up as
// "@default.3" being 3.
TEST_F(Directives, Logging) {
  // The five level directives share one case so that their combined effect is checked, each
  // changing its own level only. The next case expects panic back at 1, so these changes must not
  // survive into it. Its unknown action also has to leave the level untouched.
  run({
      {{"log: /t/l.txt"}, 0, {{"log.filename", "/t/l.txt"}}, ""},
      {{"log: a, b"}, -1, {}, "log directive has wrong # args."},
      {{R"(logprefix: "%t %e")"}, 0, {{"log.prefix", "%t %e"}}, ""},
      {{"logprefix: a, b"}, -1, {}, "logprefix directive has wrong # args."},
      {{"debugger_log: /d.log"}, 0, {{"log.debugger_filename", "/d.log"}}, ""},
      {{"debugger_log: a, b"}, -1, {}, "debugger_log directive has wrong # args."},
      {{"panic: action=fatal", "error: action=ignore", "info: action=ask", "debug: action=report",
        "pass: action=ignore"},
       0,
       {{"@default.3", "3"},
        {"@default.2", "0"},
        {"@default.1", "2"},
        {"@default.0", "1"},
        {"@default.4", "0"}},
       ""},
      {{"panic: action=maybe"}, -1, {{"@default.3", "1"}}, "panic directive malformed."},
      {{"info: action=ask, x=1"}, -1, {}, "info directive malformed."},
      {{"debug: level=1"}, -1, {}, "debug directive malformed."},
      {{"print_timestamps: enabled=1"}, 0, {{"@print_timestamps", "1"}}, ""},
      {{"print_timestamps: enabled=2"}, -1, {}, "print_timestamps directive malformed."},
      {{"print_timestamps: enabled=1, x=2"}, -1, {}, "print_timestamps directive: wrong # args."},
  });
}

// Several lines here are accepted without changing an option: "vga: mode=x" keeps vbe,
// "fullscreen: enabled=1" keeps 0, and an extra display_library parameter other than "options="
// leaves the options empty. A bare "fullscreen" still fails, since the demand for at least one
// parameter applies to it as well. In the rfb case the quotes keep "timeout=5, x" together; split
// at its comma, the line would have one argument too many.
TEST_F(Directives, DisplayKeyboardAndMouse) {
  // The keyboard delays are stored before they are checked, so a rejected value can still be read
  // back: serial_delay is 4 and paste_delay 999 after their errors. The paste limit is pinned from
  // both sides, with 999 refused and 1000 accepted. Both spellings, keyboard_mapping and
  // keyboardmapping, set the same keymap, and an unknown parameter there is ignored, whereas
  // "mouse:" rejects one.
  run({
      {{"config_interface: win32config"}, 0, {{"general.config_interface", "0"}}, ""},
      {{"config_interface: wx"}, -1, {}, "config_interface 'wx' not available"},
      {{"config_interface: textconfig, x"}, -1, {}, "config_interface directive: wrong # args."},
      {{R"(display_library: rfb, options="timeout=5, x")"},
       0,
       {{"display.display_library", "1"}, {"display.displaylib_options", "timeout=5, x"}},
       ""},
      {{"display_library: nogui, speed=1"}, 0, {{"display.displaylib_options", ""}}, ""},
      {{"display_library: sdl"}, -1, {}, "display library 'sdl' not available"},
      {{"display_library: rfb, a=1, b=2"}, -1, {}, "display_library directive: wrong # args."},
      {{"vga_update_interval: 100000"}, 0, {{"display.vga_update_interval", "100000"}}, ""},
      {{"vga_update_interval: 1, 2"}, -1, {}, "vga_update_interval directive: wrong # args."},
      {{"vga: extension=cirrus"}, 0, {{"display.vga_extension", "cirrus"}}, ""},
      {{"vga: mode=x"}, 0, {{"display.vga_extension", "vbe"}}, ""},
      {{"vga: extension=vbe, x=1"}, -1, {}, "vga directive: wrong # args."},
      {{"private_colormap: enabled=1"}, 0, {{"display.private_colormap", "1"}}, ""},
      {{"private_colormap: enabled=x"}, -1, {}, "private_colormap directive malformed."},
      {{"private_colormap: enabled=1, x=1"}, -1, {}, "private_colormap directive malformed."},
      {{"fullscreen: enabled=1"}, 0, {{"display.fullscreen", "0"}}, ""},
      {{"screenmode: name=x"}, 0, {{"display.screenmode", ""}}, ""},
      {{"fullscreen"}, -1, {}, "a tamvurc option needs at least one parameter"},

      {{"keyboard_serial_delay: 300"}, 0, {{"keyboard_mouse.keyboard.serial_delay", "300"}}, ""},
      {{"keyboard_serial_delay: 4"},
       -1,
       {{"keyboard_mouse.keyboard.serial_delay", "4"}},
       "keyboard_serial_delay not big enough!"},
      {{"keyboard_serial_delay: 5, 6"}, -1, {}, "keyboard_serial_delay directive: wrong # args."},
      {{"keyboard_paste_delay: 999"},
       -1,
       {{"keyboard_mouse.keyboard.paste_delay", "999"}},
       "keyboard_paste_delay not big enough!"},
      {{"keyboard_paste_delay: 1000"}, 0, {{"keyboard_mouse.keyboard.paste_delay", "1000"}}, ""},
      {{"keyboard_paste_delay: 1000, 2"}, -1, {}, "keyboard_paste_delay directive: wrong # args."},
      {{"keyboard_type: at"}, 0, {{"keyboard_mouse.keyboard.type", "1"}}, ""},
      {{"keyboard_type: pc"}, -1, {}, "keyboard_type directive: wrong arg 'pc'."},
      {{"keyboard_type: at, xt"}, -1, {}, "keyboard_type directive: wrong # args."},
      {{"keyboard_mapping: enabled=1, map=/k.map, foo=1"},
       0,
       {{"keyboard_mouse.keyboard.use_mapping", "1"}, {"keyboard_mouse.keyboard.keymap", "/k.map"}},
       ""},
      {{"keyboardmapping: map=/j.map"}, 0, {{"keyboard_mouse.keyboard.keymap", "/j.map"}}, ""},
      {{"user_shortcut: keys=ctrl-alt-del"},
       0,
       {{"keyboard_mouse.keyboard.user_shortcut", "ctrl-alt-del"}},
       ""},
      {{"user_shortcut: key=x"}, -1, {}, "user_shortcut directive malformed."},
      {{"user_shortcut: keys=a, keys=b"}, -1, {}, "user_shortcut directive: wrong # args."},
      {{"mouse: type=imps2, enabled=1, toggle=f12"},
       0,
       {{"keyboard_mouse.mouse.type", "2"},
        {"keyboard_mouse.mouse.enabled", "1"},
        {"keyboard_mouse.mouse.toggle", "3"}},
       ""},
      {{"mouse: enabled=yes"}, -1, {}, "mouse directive malformed."},
      {{"mouse: type=usb"}, -1, {}, "mouse type 'usb' not available"},
      {{"mouse: toggle=f11"}, -1, {}, "mouse toggle method 'f11' not available"},
      {{"mouse: speed=1"}, -1, {}, "mouse directive malformed."},
      {{"text_snapshot_check: enabled=1"}, 0, {{"misc.text_snapshot_check", "1"}}, ""},
      {{"text_snapshot_check: enabled=1, x=1"},
       -1,
       {},
       "text_snapshot_check directive: wrong # args."},
      {{"text_snapshot_check: enabled=x"}, -1, {}, "text_snapshot_check directive malformed."},
  });
}

// Parameters take effect from left to right. "mode=" on a serial port also enables it, so
// "enabled=0, mode=socket" ends enabled and "mode=file, enabled=0" ends disabled. Ports run from 1
// to 4 for serial and 1 to 2 for parallel; com0 counts as malformed, com5 as out of range. Of the
// PCI slots, 1 to 5 are stored, slot0 and slot9 are accepted without an expected effect, and the
// two-digit slot12 is an error.
TEST_F(Directives, PortsBusesNetworkAndSound) {
  // A complete ne2k line, used alone and as the first line of two other cases, which then change
  // an already configured card: "enabled=0" switches it off but keeps ethmod, and "irq=5" keeps it
  // enabled. The odd numbers are deliberate: ioaddr=300 must give 768 (0x300), and the last MAC
  // number 1ff must be cut to ff.
  const char* mac1 =
      "ne2k: ioaddr=300, irq=10, mac=fe:fd:00:00:00:1ff, ethmod=vnet, ethdev=eth0, script=/up";
  // An ne2k card needs ioaddr and irq unless an i440fx slot names it, as the slot3 case shows with
  // a MAC address alone. A sound card isn't enabled by "enabled=1" alone; a dmatimer value enables
  // it, unless "enabled=0" is given too. A CMOS image becomes enabled by its path, not by
  // rtc_init. Unknown clock parameters or sync names are passed over. plugin_ctrl ignores case in
  // names and applies entries in order, so speaker=0 stays set although the following "acpi" lacks
  // a value.
  run({
      {{"com2: mode=file, dev=/out.txt"},
       0,
       {{"ports.serial.2.enabled", "1"},
        {"ports.serial.2.mode", "1"},
        {"ports.serial.2.dev", "/out.txt"}},
       ""},
      {{"com1: mode=file, enabled=0"}, 0, {{"ports.serial.1.enabled", "0"}}, ""},
      {{"com3: enabled=0, mode=socket"}, 0, {{"ports.serial.3.enabled", "1"}}, ""},
      {{"com0: enabled=1"}, -1, {}, "comX directive malformed."},
      {{"comA: enabled=1"}, -1, {}, "comX directive malformed."},
      {{"com5: enabled=1"}, -1, {}, "comX port number out of range."},
      {{"com1: mode=tty"}, -1, {}, "com1 serial port mode 'tty' not available"},
      {{"com4: speed=9600"}, -1, {}, "unknown parameter for com4 ignored."},
      {{"parport2: file=/p.out"},
       0,
       {{"ports.parallel.2.enabled", "1"}, {"ports.parallel.2.outfile", "/p.out"}},
       ""},
      {{"parport1: enabled=0, color=1"}, 0, {{"ports.parallel.1.enabled", "0"}}, ""},
      {{"parport3: enabled=1"}, -1, {}, "parportX port number out of range."},
      {{"parportX: enabled=1"}, -1, {}, "parportX directive malformed."},
      {{R"(usb_ohci: enabled=1, port1=mouse, port2="disk:/a b.img", x=1)"},
       0,
       {{"ports.usb.ohci.enabled", "1"},
        {"ports.usb.ohci.port1", "mouse"},
        {"ports.usb.ohci.port2", "disk:/a b.img"}},
       ""},
      {{"usb_uhci: port1=hub:4"},
       0,
       {{"ports.usb.uhci.port1", "hub:4"}, {"ports.usb.uhci.enabled", "0"}},
       ""},
      {{"usb1: enabled=1"}, -1, {}, "'usb1' directive is now deprecated, use 'usb_uhci' instead"},
      {{"i440fxsupport: enabled=0, slot1=ne2k, slot5=cirrus, slot0=x, slot9=y"},
       0,
       {{"pci.i440fx_support", "0"}, {"pci.slot.1", "ne2k"}, {"pci.slot.5", "cirrus"}},
       ""},
      {{"i440fxsupport: slot12=ne2k"}, -1, {}, "i440fxsupport: unknown parameter 'slot12=ne2k'."},
      {{"i440fxsupport: foo=1"}, -1, {}, "i440fxsupport: unknown parameter 'foo=1'."},
      {{"pcidev: vendor=0x8086, device=0X1237"},
       0,
       {{"pci.pcidev.vendor", "32902"}, {"pci.pcidev.device", "4663"}},
       ""},
      {{"pcidev: vendor=32902, other=1"},
       0,
       {{"pci.pcidev.vendor", "32902"}, {"pci.pcidev.device", "0"}},
       ""},
      {{"pcidev: vendor=1"}, -1, {}, "pcidev directive malformed."},
      {{"cmosimage: file=/c.img, rtc_init=image"},
       0,
       {{"clock_cmos.cmosimage.path", "/c.img"},
        {"clock_cmos.cmosimage.rtc_init", "1"},
        {"clock_cmos.cmosimage.enabled", "1"}},
       ""},
      {{"cmosimage: rtc_init=image", "cmosimage: /d.img, rtc_init=time0"},
       0,
       {{"clock_cmos.cmosimage.path", "/d.img"}, {"clock_cmos.cmosimage.rtc_init", "0"}},
       ""},
      {{"cmosimage: rtc_init=image"}, 0, {{"clock_cmos.cmosimage.enabled", "0"}}, ""},
      {{"clock: sync=realtime, time0=utc"},
       0,
       {{"clock_cmos.clock_sync", "1"}, {"clock_cmos.time0", "2"}},
       ""},
      {{"clock: sync=bogus, time0=946684800, x=1"},
       0,
       {{"clock_cmos.clock_sync", "0"}, {"clock_cmos.time0", "946684800"}},
       ""},
      {{"clock: time0=utc", "clock: time0=local"}, 0, {{"clock_cmos.time0", "1"}}, ""},
      {{"clock: time0=0"}, 0, {{"clock_cmos.time0", "0"}}, ""},

      {{"ne2k: ioaddr=300, irq=9"},
       -1,
       {{"network.ne2k.enabled", "0"}},
       "ne2k directive incomplete (mac address is required)"},
      // "ioaddr=" is always hexadecimal; each MAC number gives its low byte.
      {{mac1},
       0,
       {{"network.ne2k.enabled", "1"},
        {"network.ne2k.ioaddr", "768"},
        {"network.ne2k.irq", "10"},
        {"network.ne2k.macaddr", "fe:fd:00:00:00:ff"},
        {"network.ne2k.ethmod", "2"},
        {"network.ne2k.ethdev", "eth0"},
        {"network.ne2k.script", "/up"}},
       ""},
      {{"ne2k: mac=fe:fd:00:00:00:01"},
       -1,
       {},
       "ne2k directive incomplete (ioaddr and irq are required)"},
      {{"i440fxsupport: enabled=1, slot3=ne2k", "ne2k: mac=fe:fd:00:00:00:01, rom=/boot.rom"},
       0,
       {{"network.ne2k.enabled", "1"}, {"network.ne2k.rom", "/boot.rom"}},
       ""},
      {{"ne2k: mac=fe:fd:00"}, -1, {}, "ne2k mac address malformed."},
      {{"ne2k: ethmod=tap"}, -1, {}, "ethernet module 'tap' not available"},
      {{mac1, "ne2k: enabled=0"},
       0,
       {{"network.ne2k.enabled", "0"}, {"network.ne2k.ethmod", "2"}},
       ""},
      {{mac1, "ne2k: irq=5"}, 0, {{"network.ne2k.enabled", "1"}, {"network.ne2k.irq", "5"}}, ""},
      {{"ne2k: enabled=0"}, 0, {{"network.ne2k.enabled", "0"}}, ""},
      {{"pnic: mac=fe:fd:00:00:00:02, ethmod=win32"},
       0,
       {{"network.pnic.enabled", "1"},
        {"network.pnic.macaddr", "fe:fd:00:00:00:02"},
        {"network.pnic.ethmod", "1"}},
       ""},
      {{"pnic: ethdev=x"},
       -1,
       {{"network.pnic.ethdev", "x"}},
       "pnic directive incomplete (mac is required)"},
      {{"pnic: mac=1:2"}, -1, {}, "pnic mac address malformed."},
      {{"pnic: ethmod=tap"}, -1, {}, "ethernet module 'tap' not available"},

      {{"sb16: enabled=1, midimode=1, midi=/m.mid, wavemode=2, wave=/w.wav, loglevel=3, "
        "log=/s.log, dmatimer=600000"},
       0,
       {{"sound.sb16.enabled", "1"},
        {"sound.sb16.midimode", "1"},
        {"sound.sb16.midifile", "/m.mid"},
        {"sound.sb16.wavemode", "2"},
        {"sound.sb16.wavefile", "/w.wav"},
        {"sound.sb16.loglevel", "3"},
        {"sound.sb16.logfile", "/s.log"},
        {"sound.sb16.dmatimer", "600000"}},
       ""},
      {{"sb16: enabled=1"}, 0, {{"sound.sb16.enabled", "0"}}, ""},
      {{"sb16: dmatimer=100"}, 0, {{"sound.sb16.enabled", "1"}}, ""},
      {{"sb16: enabled=0, dmatimer=100"}, 0, {{"sound.sb16.enabled", "0"}}, ""},
      {{"plugin_ctrl: ACPI=0, gameport=0"},
       0,
       {{"misc.plugin_ctrl.acpi", "0"},
        {"misc.plugin_ctrl.gameport", "0"},
        {"misc.plugin_ctrl.speaker", "1"}},
       ""},
      {{"plugin_ctrl: floppy=1"}, -1, {}, "unknown optional plugin 'floppy'"},
      {{"plugin_ctrl: speaker=0, acpi"},
       -1,
       {{"misc.plugin_ctrl.speaker", "0"}},
       "plugin_ctrl directive malformed."},
      {{"port_e9_hack: enabled=1"}, 0, {{"misc.port_e9_hack", "1"}}, ""},
      {{"port_e9_hack: enabled=1, x=1"}, -1, {}, "port_e9_hack directive: wrong # args."},
      {{"port_e9_hack: on=1"}, -1, {}, "port_e9_hack directive malformed."},
  });
}

// The devices of an external hub's ports wait, by the path of the
// run-time option they are for, until that hub is made.
TEST_F(Directives, ExternalHubPortsArePresets) {
  // Also covers a quoted device with a space and the highest port number, 8.
  EXPECT_EQ(split_config_line("rc:1", R"(exthub2: port1="disk:/a b.img", port8=mouse)"), 0);
  // Names port1 again: the later device must replace the earlier one, while port8 from the first
  // line stays.
  EXPECT_EQ(split_config_line("rc:2", "exthub2: port1=keypad"), 0);
  const std::map<std::string, std::string> expected = {
      {"menu.runtime.usb.exthub2.port1", "keypad"}, {"menu.runtime.usb.exthub2.port8", "mouse"}};
  EXPECT_EQ(runtime_option_presets(), expected);
  // Presets are dropped together with the option tree; otherwise they would leak into whatever is
  // configured next.
  reset_option_tree_for_test();
  EXPECT_TRUE(runtime_option_presets().empty());

  // "%s" is a plain marker here, replaced by bad_port through string search, not by a printf call.
  const std::string ports = "unknown parameter '%s' (portN=, N from 1 to 8)";
  // Builds the full expected message: "port9=mouse" gives "exthub1: unknown parameter
  // 'port9=mouse' (portN=, N from 1 to 8)". Each call works on a fresh string, so the marker is
  // there to be found, and the deduced return type is a value, so the caller gets a copy and not a
  // reference to the local m.
  auto bad_port = [&](const char* param) {
    std::string m = "exthub1: " + ports;
    return m.replace(m.find("%s"), 2, param);
  };
  // The name must be "port" followed by exactly one digit from 1 to 8: a 9, a missing digit and a
  // trailing letter are all refused. Hub number 0 and a non-numeric suffix give the same message.
  run({
      {{"exthub0: port1=mouse"}, -1, {}, "'exthub0': the hub number must be 1 to 99"},
      {{"exthubx: port1=mouse"}, -1, {}, "'exthubx': the hub number must be 1 to 99"},
      {{"exthub1: port9=mouse"}, -1, {}, bad_port("port9=mouse")},
      {{"exthub1: port=mouse"}, -1, {}, bad_port("port=mouse")},
      {{"exthub1: port1x=mouse"}, -1, {}, bad_port("port1x=mouse")},
      {{"exthub1: enabled=1"}, -1, {}, bad_port("enabled=1")},
  });
  // run resets the tree before each case, so this sees only what the last case left: a refused
  // parameter must not create a preset.
  EXPECT_TRUE(runtime_option_presets().empty());
}

// First the keywords that configure nothing or fail outright, then dispatch to a parser registered
// at run time. The same unknown-keyword path that rejects "frobnicate" must not be reached by
// "myopt" once it is registered.
TEST_F(Directives, OthersAndModuleKeywords) {
  run({
      {{"magic_break: enabled=1"}, 0, {}, ""},
      {{"debug_symbols: file=x"}, 0, {}, ""},
      {{"gdbstub: enabled=1"}, -1, {}, "Tamvu is not compiled with gdbstub support"},
      {{"frobnicate: x=1"}, -1, {}, "directive 'frobnicate' not understood"},
      {{"megs"}, -1, {}, "a tamvurc option needs at least one parameter"},
      {{"# just a comment"}, 0, {}, ""},
  });

  // A module's keyword gets its lines; the numbered forms come first.
  static std::vector<std::string> seen;
  // The lambda captures nothing, so it can convert to a plain function pointer. It can still use
  // seen because that is a static local; an automatic variable would have to be captured.
  auto parser = [](const char*, int n, char* p[]) {
    // Copies the arguments into strings owned by the test, so the later comparison doesn't depend
    // on the parser's buffers. p[0] is the keyword itself and n counts it.
    seen.assign(p, p + n);
    // Gives the caller both results to pass on: "a=1" arrives with n = 2 and returns 0, "a=1, b=2"
    // with n = 3 and returns -1.
    return n > 2 ? -1 : 0;
  };
  sim_interface->register_user_option("myopt", parser, nullptr);
  // A name that also matches the built-in comX form, to find out which of the two handles the
  // line.
  sim_interface->register_user_option("com7", parser, nullptr);
  EXPECT_EQ(split_config_line("rc:1", "myopt: a=1"), 0);
  EXPECT_EQ(seen, (std::vector<std::string>{"myopt", "a=1"}));
  EXPECT_EQ(split_config_line("rc:1", "myopt: a=1, b=2"), -1);
  // Still holds the arguments of the last "myopt" line; without this the check that the parser
  // wasn't called would fail.
  seen.clear();
  log_capture log;
  // With two arguments the registered parser would have returned 0, so -1 already shows that the
  // built-in form took the line. The empty seen and the logged range message confirm it.
  EXPECT_EQ(split_config_line("rc:1", "com7: a=1"), -1);
  EXPECT_TRUE(seen.empty());
  EXPECT_NE(log.text().find("rc:1: comX port number out of range."), std::string::npos);
  // The registrations are held outside this test, so both are removed to keep the keywords from
  // being recognised in later ones.
  sim_interface->unregister_user_option("myopt");
  sim_interface->unregister_user_option("com7");
}

}  // namespace
