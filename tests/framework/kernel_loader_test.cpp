// The 32-bit kernel loader: the boot parameter page, where the initial RAM
// disk goes, the port-access log replay, images in guest RAM and the
// processor state each start leaves for the kernel.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cpu/cpu.h"
#include "framework/devices.h"
#include "framework/kernel_loader.h"
#include "framework/memory.h"
#include "framework/pc_system.h"
#include "framework/siminterface.h"
#include "support/test_env.h"

namespace {

// Thirty-two bits wide, so 64 * MB fits but 4096 * MB would wrap to 0. Table rows of 2 GB and more
// therefore write the factor with ull and multiply in 64 bits.
constexpr uint32_t MB = 0x100000;

// One access as a recorder saw it. The defaulted operator== lets EXPECT_EQ compare whole vectors,
// so the order of accesses counts as much as their contents.
struct port_access {
  unsigned len;
  bool write;
  uint16_t port;
  uint32_t value;
  bool operator==(const port_access&) const = default;
};

// Kept outside the fixture because the recorders are plain functions that use no object. Entries
// of the previous test would still be here if SetUp did not clear it.
std::vector<port_access> accesses;

// A read is stored with value 0, so expected rows for reads must carry 0 as well.
uint32_t record_read(void*, uint32_t port, unsigned len) {
  accesses.push_back({len, false, uint16_t(port), 0});
  return 0;
}
void record_write(void*, uint32_t port, uint32_t value, unsigned len) {
  accesses.push_back({len, true, uint16_t(port), value});
}

// Numbers come out in decimal: a write of 0x11 to port 0x20 is shown as "out 1 32 17".
std::string describe(const std::vector<port_access>& list) {
  std::string s;
  for (const port_access& a : list)
    s += (a.write ? "out " : "in ") + std::to_string(a.len) + " " + std::to_string(a.port) + " " +
         std::to_string(a.value) + "\n";
  return s;
}

// Puts the value together from little-endian bytes, whatever the host's byte order. The casts keep
// the shift by 24 out of signed int, where a byte of 0x80 or more would reach the sign bit. The
// four bytes must lie within one page.
uint32_t read_guest32(uint32_t addr) {
  uint8_t b[4];
  physical_memory.readPhysicalPage(addr, 4, b);
  return b[0] | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

// Reads page by page, since one physical access should not cross a 4 KB boundary. For 5000 bytes
// from a page start the pieces are 4096 and 904; an address in mid-page gets a shorter first
// piece.
std::string read_guest(uint32_t addr, size_t n) {
  std::string s(n, '\0');
  for (size_t done = 0; done < n;) {
    size_t piece = 0x1000 - ((addr + done) & 0xFFF);
    if (piece > n - done) piece = n - done;
    physical_memory.readPhysicalPage(uint32_t(addr + done), unsigned(piece), &s[done]);
    done += piece;
  }
  return s;
}

// The i * 13 term repeats after 256 bytes. Adding i >> 9 shifts the sequence by one for each
// further 512 bytes, so neighbouring sectors and pages differ and a swapped or doubled page shows
// up.
std::string pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = char((i * 13 + seed + (i >> 9)) & 0xFF);
  return s;
}

// Guest RAM, the processor after a hardware reset and recorders on the
// ports the Linux start writes (the interrupt controllers' 1-byte ports,
// the CMOS index) and on the ports the log tests use.
class KernelLoaderTest : public testing::Test {
 protected:
  static constexpr uint16_t byte_ports[] = {0x20, 0x21, 0xA0, 0xA1, 0x70};

  // The memory and the processor must be set up before a test starts a kernel, and the recorders
  // must be in place before the first replayed access. Options are set right after the option tree
  // is reset, ahead of the code that reads them.
  void SetUp() override {
    reset_option_tree_for_test();
    sim_interface->init_state_root();
    set_option("pci.i440fx_support", false);
    device_hub.exit_devices();
    pc_system.start(4000000);
    start_memory(64);
    the_cpu.init_isa_extensions();
    pc_system.set_a20(true);
    the_cpu.reset(RESET_HARDWARE);
    for (uint16_t port : byte_ports) {
      device_hub.add_io_write_handler(this, record_write, port, "recorder", 1);
      device_hub.add_io_read_handler(this, record_read, port, "recorder", 1);
    }
    // Registered with 3 where the other ports have 1: this lets the 2-byte read of the replay test
    // through, while the byte ports turn away 2-byte and 4-byte accesses.
    device_hub.add_io_read_handler(this, record_read, 0x1F0, "recorder", 3);
    accesses.clear();
    // While this is registered, a loader that gives up can be caught as a qz_quit_request instead
    // of ending the test program. quit_code() depends on it.
    sim_interface->set_quit_point(&point);
  }
  // The quit point goes first because it is a member and dies with the fixture. Handlers are
  // removed with the same function, port and width mask they were added with.
  void TearDown() override {
    sim_interface->set_quit_point(nullptr);
    for (uint16_t port : byte_ports) {
      device_hub.remove_io_write_handler(this, record_write, port, 1);
      device_hub.remove_io_read_handler(this, record_read, port, 1);
    }
    device_hub.remove_io_read_handler(this, record_read, 0x1F0, 3);
    device_hub.exit_devices();
    pc_system.set_timer_count(2);
    physical_memory.release_memory();
  }
  // Tests call this again to change the RAM size in mid-test. The option takes megabytes and
  // setup_memory bytes; guest and host sizes are equal, so the pool has storage for the whole
  // guest RAM.
  void start_memory(uint32_t mb) {
    set_option("memory.standard.ram.size", mb);
    physical_memory.setup_memory(uint64_t(mb) * MB, uint64_t(mb) * MB);
  }
  // The exit code the loader quit with, or -1 when it returned.
  template <typename F>
  int quit_code(F f) {
    try {
      f();
    } catch (const qz_quit_request& q) {
      return q.exit_code;
    }
    return -1;
  }
  // The Linux tests pass 1 for which and the null kernel test passes 2. This stores options and
  // loads nothing; load_32bit_os_image() takes them up later.
  void configure(int which, const std::string& kernel, const std::string& initrd) {
    set_option("boot_params.load32bitos.which", which);
    set_option_text("boot_params.load32bitos.path", kernel.c_str());
    set_option_text("boot_params.load32bitos.initrd", initrd.c_str());
  }

  qz_quit_point_t point;
  temp_dir dir;
};

// Compares the whole 4096-byte page and not just the known fields, so a stray write anywhere in it
// fails the test.
TEST_F(KernelLoaderTest, BootPageHoldsExactlyTheListedFields) {
  struct field {
    uint32_t offset, width;
    uint64_t value;
  };
  // The last column is the RAM above the first megabyte in KB, (ram_mb - 1) * 1024: 64 MB gives 63
  // * 1024 = 64512.
  struct boot_case {
    uint32_t ram_mb, initrd_address, initrd_size, memory_above_1mb_kb;
  };
  // In the rows with a RAM disk it ends exactly at the top of RAM: 0x7FFE000 + 8192 is 128 MB, and
  // 0xD00000 + 0x300000 is 16 MB.
  const boot_case cases[] = {
      {64, 0, 0, 64512},
      {128, 0x7FFE000, 8192, 130048},
      {16, 0xD00000, 0x300000, 15360},
  };
  for (const boot_case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.ram_mb << " MB");
    start_memory(c.ram_mb);
    // Fills the page with nonzero bytes first. Fresh RAM might read as zero by itself and would
    // hide a setup that does not clear the gaps between its fields.
    std::string junk(4096, '\xA5');
    physical_memory.writePhysicalPage(BOOT_PAGE_ADDRESS, 4096, junk.data());
    setup_linux_boot_page(c.initrd_address, c.initrd_size);

    // Values are given as numbers and laid out low byte first below: 0xAA550100 at 0x1FC puts the
    // bytes 0x55 and 0xAA at 0x1FE and 0x1FF. The two 8-byte entries are flat 4 GB descriptors,
    // code at 0x410 and data at 0x418, which match the selectors 0x10 and 0x18 of a table that
    // begins at 0x400.
    const field fields[] = {
        {0x004, 4, 0x50030000},         {0x00A, 2, 3},
        {0x00E, 2, 0x0119},             {0x010, 2, 16},
        {0x1E0, 4, c.memory_above_1mb_kb}, {0x1FC, 4, 0xAA550100},
        {0x210, 4, 1},                  {0x218, 4, c.initrd_address},
        {0x21C, 4, c.initrd_size},      {0x410, 8, 0x00CF9A000000FFFFull},
        {0x418, 8, 0x00CF92000000FFFFull},
    };
    std::string expected(4096, '\0');
    for (const field& f : fields)
      for (uint32_t b = 0; b < f.width; b++) expected[f.offset + b] = char((f.value >> (8 * b)) & 0xFF);
    std::string page = read_guest(BOOT_PAGE_ADDRESS, 4096);
    // ASSERT stops at the first wrong byte, which keeps one shifted field from printing thousands
    // of failures.
    for (uint32_t at = 0; at < 4096; at++)
      ASSERT_EQ(uint8_t(page[at]), uint8_t(expected[at])) << "boot page offset 0x" << std::hex << at;
  }
}

// The address is the lower of RAM size and limit, minus the disk's size, rounded down to a page.
// With 64 MB and 5000 bytes that is 64 MB - 8192.
TEST(InitrdPlacementTest, TopOfRamBelowTheKernelsLimit) {
  // An expected address of 0 means the disk does not fit above kernel_end.
  struct placement_case {
    uint64_t ram, size;
    uint32_t kernel_end, address;
  };
  // Worked limits: 16 MB - 10 MB is exactly the kernel end of 6 MB and is accepted; one byte more
  // rounds down to 6 MB - 4096, inside the kernel, and gives 0. An empty disk yields the top of
  // RAM itself. The last size needs more than 32 bits and must not be cut to a small one.
  const placement_case cases[] = {
      {64 * MB, 5000, 0x700000, 64 * MB - 8192},
      {64 * MB, 8192, 0x700000, 64 * MB - 8192},
      {64 * MB, 0, 0x700000, 64 * MB},
      // Above the 896 MB a 32-bit kernel maps for itself: below its limit.
      {2048ull * MB, 2 * MB, 0x700000, INITRD_ADDRESS_LIMIT - 2 * MB},
      {4096ull * MB, 1, 0x700000, INITRD_ADDRESS_LIMIT - 4096},
      // Just fits above the kernel image, and one page too many.
      {16 * MB, 10 * MB, 6 * MB, 6 * MB},
      {16 * MB, 10 * MB + 1, 6 * MB, 0},
      {16 * MB, 17 * MB, 1 * MB, 0},
      {16 * MB, 0xFFFFFFFFull * 2, 1 * MB, 0},
  };
  for (const placement_case& c : cases)
    EXPECT_EQ(initrd_placement(c.ram, c.size, c.kernel_end), c.address)
        << "RAM " << c.ram << ", size " << c.size << ", kernel end " << c.kernel_end;
}

// A log line is length, direction (1 write, 0 read), port and value, the last two in hexadecimal:
// "1 1 20 11" writes 0x11 to port 0x20 as one byte.
TEST_F(KernelLoaderTest, PortLogReplayReportsBadLines) {
  struct replay_case {
    const char* name;
    const char* log;
    std::vector<port_access> accesses;
    const char* panic;  // or none
  };
  // The bad lines fall into two groups. A line of four numbers with a wrong length or direction is
  // reported and skipped; one that cannot be read as four numbers ends the replay. The closing
  // write of 0x13 tells them apart, since it is recorded just in the first group. An access too
  // wide for the handler is no error in the log and gives no message.
  const replay_case cases[] = {
      {"byte write and word read", "1 1 20 11\n2 0 1f0 0\n",
       {{1, true, 0x20, 0x11}, {2, false, 0x1F0, 0}}, nullptr},
      {"blank lines and no final line end", "\n1 1 21 ff\n\n  \n1 1 a1 fb",
       {{1, true, 0x21, 0xFF}, {1, true, 0xA1, 0xFB}}, nullptr},
      {"the port's low 16 bits", "1 1 10020 11\n", {{1, true, 0x20, 0x11}}, nullptr},
      {"a width the handler refuses", "2 1 20 1234\n4 0 21 0\n1 1 20 1\n",
       {{1, true, 0x20, 0x1}}, nullptr},
      {"a bad direction goes on", "1 1 20 11\n1 2 20 12\n1 1 20 13\n",
       {{1, true, 0x20, 0x11}, {1, true, 0x20, 0x13}}, "bad IO op in init filen"},
      {"a bad length goes on", "3 1 20 11\n0 0 20 0\n1 1 20 13\n",
       {{1, true, 0x20, 0x13}}, "bad IO op in init filen"},
      {"a short line ends the replay", "1 1 20 11\n1 1 20\n1 1 20 13\n",
       {{1, true, 0x20, 0x11}}, "could not open IO init file."},
      {"words end the replay", "1 1 20 11\nout 0x20 0x11\n1 1 20 13\n",
       {{1, true, 0x20, 0x11}}, "could not open IO init file."},
  };
  for (const replay_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.file("io.log");
    write_file(path, c.log);
    accesses.clear();
    log_capture log;
    replay_port_log(path.c_str());
    EXPECT_EQ(accesses, c.accesses) << describe(accesses);
    std::string text = log.text();
    // Both possible messages contain "init file", so its absence alone rules out either of them.
    if (c.panic)
      EXPECT_NE(text.find(c.panic), std::string::npos) << text;
    else
      EXPECT_EQ(text.find("init file"), std::string::npos) << text;
  }
  // A file that cannot be opened is reported with the same text as an unreadable line, and the
  // call still returns.
  log_capture log;
  replay_port_log(dir.file("missing.log").c_str());
  EXPECT_NE(log.text().find("could not open IO init file."), std::string::npos);
}

// The loader returns the image size rounded up to whole pages: 0x180000 + 100 bytes give 0x181000,
// and 5000 bytes give 8192. The caller can add this to the load address to find the first free
// page.
TEST_F(KernelLoaderTest, ImagesLoadAcrossBlocksAndFailuresQuit) {
  // 1.5 MB from 0x180000 on crosses the 1 MB block boundary at 0x200000.
  std::string image = pattern(0x180000 + 100, 7);
  write_file(dir.file("image"), image);
  EXPECT_EQ(load_image_into_ram(dir.file("image").c_str(), 0x180000), 0x181000u);
  EXPECT_EQ(read_guest(0x180000, image.size()), image);
  // The tail of the last page must read as zero, so nothing but the file's own bytes was put into
  // RAM.
  EXPECT_EQ(read_guest(0x180000 + uint32_t(image.size()), 16), std::string(16, '\0'));

  write_file(dir.file("small"), pattern(5000, 3));
  EXPECT_EQ(load_image_into_ram(dir.file("small").c_str(), 0x800000), 8192u);

  // Exactly up to the end of RAM fits; one byte more does not.
  write_file(dir.file("tail"), pattern(4096, 1));
  EXPECT_EQ(load_image_into_ram(dir.file("tail").c_str(), 64 * MB - 4096), 4096u);
  // At 64 MB - 4095 the 4096 bytes end one byte past RAM. The loader then does not return;
  // quit_code() hands back its exit code 1.
  EXPECT_EQ(quit_code([&] { load_image_into_ram(dir.file("tail").c_str(), 64 * MB - 4095); }), 1);
  EXPECT_EQ(quit_code([&] { load_image_into_ram(dir.file("missing").c_str(), MB); }), 1);
}

// Follows the path from the option tree to the first instruction: image, RAM disk, boot page, port
// writes and then the processor state.
TEST_F(KernelLoaderTest, LinuxStartEntersTheKernelFlat) {
  std::string kernel = pattern(0x5000, 11), initrd = pattern(5000, 5);
  write_file(dir.file("kernel"), kernel);
  write_file(dir.file("initrd"), initrd);
  configure(1, dir.file("kernel"), dir.file("initrd"));
  // Sets interrupts on and closes the A20 gate, the opposite of what the kernel needs. The later
  // checks thus prove that the loader changed them and did not just find them right.
  the_cpu.EFLAGS |= EFLAGS_IF;
  pc_system.set_a20(false);
  load_32bit_os_image();

  const qz_cpu_c& c = the_cpu;
  EXPECT_EQ(read_guest(KERNEL_LOAD_ADDRESS, kernel.size()), kernel);
  // The initial RAM disk at the top of the 64 MB.
  EXPECT_EQ(read_guest32(BOOT_PAGE_ADDRESS + 0x218), 64 * MB - 8192);
  // The boot page carries the size rounded up to pages, not the 5000 bytes of the file.
  EXPECT_EQ(read_guest32(BOOT_PAGE_ADDRESS + 0x21C), 8192u);
  EXPECT_EQ(read_guest(64 * MB - 8192, initrd.size()), initrd);
  EXPECT_TRUE(pc_system.enable_a20);
  const std::vector<port_access> expected = {
      {1, true, 0x20, 0x11}, {1, true, 0xA0, 0x11}, {1, true, 0x21, 0x20}, {1, true, 0xA1, 0x28},
      {1, true, 0x21, 0x04}, {1, true, 0xA1, 0x02}, {1, true, 0x21, 0x01}, {1, true, 0xA1, 0x01},
      {1, true, 0x21, 0xFF}, {1, true, 0xA1, 0xFB}, {1, true, 0x70, 0x80}};
  EXPECT_EQ(accesses, expected) << describe(accesses);
  EXPECT_FALSE(c.EFLAGS & EFLAGS_IF);
  EXPECT_TRUE(c.CR0 & 1);
  EXPECT_EQ(c.cpu_mode, unsigned(QZ_MODE_IA32_PROTECTED));
  EXPECT_EQ(c.gpr[REG_ESI], BOOT_PAGE_ADDRESS);
  EXPECT_EQ(c.gpr[REG_EIP], KERNEL_LOAD_ADDRESS);
  EXPECT_EQ(c.GDTR.base, BOOT_GDT_ADDRESS);
  EXPECT_EQ(c.GDTR.limit, 0x400);
  // The selectors are byte offsets into the descriptor table: 0x10 is the code and 0x18 the data
  // entry of the boot page.
  const struct {
    unsigned seg;
    uint16_t selector;
  } segments[] = {{SEG_CS, 0x10}, {SEG_SS, 0x18}, {SEG_DS, 0x18}, {SEG_ES, 0x18}};
  for (const auto& s : segments) {
    const segment_reg_t& r = c.sregs[s.seg];
    SCOPED_TRACE(strseg(s.seg));
    EXPECT_EQ(r.sel_value, s.selector);
    EXPECT_EQ(r.base, 0u);
    // The scaled limit counts bytes, so this is the full 4 GB.
    EXPECT_EQ(r.limit_scaled, 0xFFFFFFFFu);
    EXPECT_EQ(r.d_b, 1u);
    EXPECT_EQ(r.dpl, 0u);
  }
  EXPECT_EQ(CPL(), 0u);
}

TEST_F(KernelLoaderTest, LinuxStartWithoutInitrdAndItsFailures) {
  write_file(dir.file("kernel"), pattern(0x3000, 2));
  configure(1, dir.file("kernel"), "");
  load_32bit_os_image();
  // Both RAM disk fields are zero when none is configured, which tells the kernel there is none.
  EXPECT_EQ(read_guest32(BOOT_PAGE_ADDRESS + 0x218), 0u);
  EXPECT_EQ(read_guest32(BOOT_PAGE_ADDRESS + 0x21C), 0u);

  // A RAM disk that would reach down into the kernel, a missing one, a
  // kernel larger than RAM above 1 MB.
  the_cpu.reset(RESET_HARDWARE);
  // With 64 MB of RAM, a 63 MB disk would have to begin at 1 MB, where the kernel has to go. The
  // same file later serves as a kernel too large for 32 MB.
  write_file(dir.file("big"), pattern(63 * MB, 1));
  configure(1, dir.file("kernel"), dir.file("big"));
  log_capture log;
  EXPECT_EQ(quit_code([] { load_32bit_os_image(); }), 1);
  EXPECT_NE(log.text().find("does not fit in guest RAM above the kernel"), std::string::npos);
  configure(1, dir.file("kernel"), dir.file("missing"));
  EXPECT_EQ(quit_code([] { load_32bit_os_image(); }), 1);
  configure(1, dir.file("big"), "");
  start_memory(32);
  EXPECT_EQ(quit_code([] { load_32bit_os_image(); }), 1);
}

// The second kind of start uses no boot page or port writes; it just loads the image and puts the
// processor into flat 32-bit protected mode at the load address.
TEST_F(KernelLoaderTest, NullKernelStartRunsFlat32BitCode) {
  std::string kernel = pattern(300, 9);
  write_file(dir.file("kernel"), kernel);
  configure(2, dir.file("kernel"), "");
  load_32bit_os_image();
  const qz_cpu_c& c = the_cpu;
  EXPECT_EQ(read_guest(KERNEL_LOAD_ADDRESS, kernel.size()), kernel);
  EXPECT_TRUE(c.CR0 & 1);
  EXPECT_EQ(c.cpu_mode, unsigned(QZ_MODE_IA32_PROTECTED));
  EXPECT_EQ(c.gpr[REG_EIP], KERNEL_LOAD_ADDRESS);
  // The previous instruction pointer must match as well, so that it does not still hold the
  // address from the hardware reset.
  EXPECT_EQ(c.prev_eip, KERNEL_LOAD_ADDRESS);
  for (unsigned seg : {SEG_CS, SEG_DS}) {
    SCOPED_TRACE(strseg(seg));
    EXPECT_EQ(c.sregs[seg].base, 0u);
    EXPECT_EQ(c.sregs[seg].limit_scaled, 0xFFFFFFFFu);
    EXPECT_EQ(c.sregs[seg].granularity, 1u);
    EXPECT_EQ(c.sregs[seg].d_b, 1u);
  }
  EXPECT_EQ(c.fetch_mode_mask, 1u);
  // Ports of the interrupt controllers and the CMOS index stay untouched here, unlike in the Linux
  // start with its eleven writes.
  EXPECT_TRUE(accesses.empty()) << describe(accesses);
}

}  // namespace
