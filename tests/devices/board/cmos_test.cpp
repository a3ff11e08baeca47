// CMOS memory and the real-time clock: the time registers in their forms,
// setting the clock, the three interrupts on IRQ 8, the periodic rates and
// the image file.
#include "devices/board/cmos.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "framework/devices.h"
#include "framework/pc_system.h"
#include "framework/siminterface.h"
#include "host/host.h"
#include "support/test_env.h"

namespace {

// Drives a real qz_cmos_c through ports 0x70 and 0x71 on emulated time, with a recording interrupt
// controller in place of the hub's. Each test sets its options first, because start() creates and
// initialises the device from them, then writes registers, lets time pass and checks registers,
// clock time and recorded interrupts. Tests that need several devices pair start() with stop(),
// which deletes the device and gives back its timers. The image tests add a temporary file that is
// read at start and written when the device is deleted.
constexpr uint32_t IPS = 1000000;

// Host seconds of a local time; days without a daylight-saving change keep
// the tests independent of the host's time zone.
int64_t local(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // A negative value leaves it to the library to work out whether daylight-saving time applies on
  // that date.
  tm.tm_isdst = -1;
  return host::make_local_time(&tm);
}

class fake_pic : public qz_pic_stub_c {
 public:
  void raise_irq(unsigned irq) override {
    // get_reg reads register 0x0C without the side effect of a guest's port read, which clears it.
    // The flags therefore stay set for the test to read afterwards.
    if (irq == 8) raised.push_back(the_cmos->get_reg(0x0C));
  }
  void lower_irq(unsigned irq) override {
    if (irq == 8) lowered++;
  }
  std::vector<uint8_t> raised;  // register 0x0C at each raise
  unsigned lowered = 0;
};

class cmos_test : public testing::Test {
 protected:
  void SetUp() override {
    reset_option_tree_for_test();
    device_hub.exit_devices();
    pc_system.start(IPS);
    // Taken before any device exists, so that restoring the count later drops the timers a device
    // has registered.
    saved_timer_count = pc_system.get_timer_count();
    device_hub.dev_pic = &pic;
    set_option("clock_cmos.time0", T0);
  }
  void TearDown() override {
    // The fake is a member of this fixture, so the hub must be pointing at its own stub again
    // before it deletes its devices.
    device_hub.dev_pic = &device_hub.pic_stub;
    device_hub.exit_devices();
    pc_system.set_timer_count(saved_timer_count);
  }
  // Deletes the device, as at the end of a run.
  void stop() {
    device_hub.dev_pic = &device_hub.pic_stub;  // the fake is not the hub's to delete
    device_hub.exit_devices();
    // The fake goes back in so that another start() can follow in the same test.
    device_hub.dev_pic = &pic;
    pc_system.set_timer_count(saved_timer_count);
  }
  // The hub owns the new device and deletes it. After stop() the cmos pointer is stale until the
  // next start().
  void start() {
    cmos = new qz_cmos_c();
    device_hub.dev_cmos = cmos;
    cmos->init();
    cmos->reset(RESET_HARDWARE);
  }
  // The index written to port 0x70 stays selected after the data access, so a later bare access to
  // 0x71 reaches the same register.
  void write(uint8_t index, uint8_t value) {
    device_hub.outp(0x70, index, 1);
    device_hub.outp(0x71, value, 1);
  }
  uint8_t read(uint8_t index) {
    device_hub.outp(0x70, index, 1);
    return uint8_t(device_hub.inp(0x71, 1));
  }
  std::vector<uint8_t> time_registers() {
    std::vector<uint8_t> r;
    // Seconds, minutes, hours, weekday, day, month and year, then the two copies of the century.
    for (uint8_t i : {0x00, 0x02, 0x04, 0x06, 0x07, 0x08, 0x09, 0x32, 0x37}) r.push_back(read(i));
    return r;
  }
  // At IPS = 1000000 one tick is one microsecond. The division is in integers, so a rate below one
  // million would give 0 and time would stand still.
  void advance_usec(uint64_t usec) { pc_system.tickn(usec * (IPS / 1000000)); }

  const int64_t T0 = local(2024, 1, 15, 13, 45, 56);  // a Monday
  fake_pic pic;
  qz_cmos_c* cmos = nullptr;
  unsigned saved_timer_count = 0;
};

using bytes = std::vector<uint8_t>;

TEST_F(cmos_test, default_start_shows_local_time_in_bcd) {
  start();
  EXPECT_EQ(read(0x0A), 0x26);
  EXPECT_EQ(read(0x0B), 0x02);
  EXPECT_EQ(read(0x0D), 0x80);
  EXPECT_EQ(read(0x14) & 0x02, 0x02) << "coprocessor present";
  // The weekday counts from Sunday as 1, so Monday reads 0x02. The year 2024 is split into 0x24
  // and the century 0x20.
  EXPECT_EQ(time_registers(), (bytes{0x56, 0x45, 0x13, 0x02, 0x15, 0x01, 0x24, 0x20, 0x20}));
  EXPECT_EQ(cmos->get_rtc_time(), T0);
  EXPECT_EQ(device_hub.inp(0x70, 1), 0xFFu);
  device_hub.outp(0x70, 0x8B, 1);  // bit 7 is the NMI mask
  EXPECT_EQ(device_hub.inp(0x71, 1), 0x02u);
}

TEST_F(cmos_test, utc_start_shows_the_host_utc_as_local_time) {
  set_option("clock_cmos.time0", 2);
  std::tm before{}, after{};
  host::utc_time(host::calendar_time(), &before);
  start();
  host::utc_time(host::calendar_time(), &after);
  // The two readings bracket start(). If their minutes differ, the device may have taken either
  // one, and no single value could be expected.
  if (before.tm_min != after.tm_min) GTEST_SKIP() << "the minute changed during the test";
  auto bcd = [](int v) { return uint8_t(v / 10 * 16 + v % 10); };
  EXPECT_EQ(read(0x02), bcd(before.tm_min));
  EXPECT_EQ(read(0x04), bcd(before.tm_hour));
  EXPECT_EQ(read(0x07), bcd(before.tm_mday));
}

// In register B, bit 1 selects 24-hour form and bit 2 binary instead of BCD. In 12-hour form bit 7
// of the hour marks PM and midnight is 12. So 23:00 is 0x11 + 0x80 = 0x91 in BCD and 0x0B + 0x80 =
// 0x8B in binary, and 0:30 gives hour 0x12.
TEST_F(cmos_test, hour_forms) {
  struct form_case {
    int hour, minute;
    uint8_t register_b;
    uint8_t hour_register, minute_register;
  };
  const form_case cases[] = {
      {0, 30, 0x00, 0x12, 0x30},  {12, 30, 0x00, 0x92, 0x30}, {23, 0, 0x00, 0x91, 0x00},
      {11, 59, 0x00, 0x11, 0x59}, {13, 45, 0x06, 0x0D, 0x2D}, {23, 0, 0x04, 0x8B, 0x00},
      {0, 30, 0x02, 0x00, 0x30},
  };
  for (const form_case& c : cases) {
    int64_t t = local(2024, 1, 15, c.hour, c.minute, 0);
    set_option("clock_cmos.time0", t);
    start();
    write(0x0B, c.register_b);  // the change rewrites the registers at once
    EXPECT_EQ(read(0x04), c.hour_register)
        << c.hour << ":" << c.minute << " B=" << int(c.register_b);
    EXPECT_EQ(read(0x02), c.minute_register) << c.hour << ":" << c.minute;
    // Reading back through the same form gives the same time.
    write(0x00, read(0x00));
    // Writing a time register with SET off makes the device decode its registers at once, so
    // writing back the unchanged seconds tests the hour decoding too.
    EXPECT_EQ(cmos->get_rtc_time(), t) << c.hour << ":" << c.minute;
    stop();
  }
}

TEST_F(cmos_test, setting_the_clock) {
  start();
  write(0x0B, 0x82);  // SET
  write(0x04, 0x05);
  write(0x02, 0x10);
  EXPECT_EQ(cmos->get_rtc_time(), T0) << "nothing changes while SET is on";
  write(0x0B, 0x02);
  EXPECT_EQ(cmos->get_rtc_time(), local(2024, 1, 15, 5, 10, 56));
  // The clock goes on from the new time.
  advance_usec(2000300);
  // 56 + 2 = 58. The extra 300 microseconds carry the clock past the 244 of the update period,
  // after which the registers show the new second.
  EXPECT_EQ(read(0x00), 0x58);
  EXPECT_EQ(read(0x02), 0x10);

  write(0x07, 0x16);  // without SET: at once
  EXPECT_EQ(cmos->get_rtc_time(), local(2024, 1, 16, 5, 10, 58));
  write(0x37, 0x21);  // the second century byte is copied into 0x32
  EXPECT_EQ(read(0x32), 0x21);
  // Century 0x21 with the unchanged year 0x24 makes 2124.
  EXPECT_EQ(cmos->get_rtc_time(), local(2124, 1, 16, 5, 10, 58));
}

TEST_F(cmos_test, update_interrupt_and_register_c) {
  start();
  write(0x0B, 0x12);  // UIE
  advance_usec(1000000);
  EXPECT_EQ(read(0x0A) & 0x80, 0x80) << "update in progress for 244 microseconds";
  EXPECT_TRUE(pic.raised.empty());
  advance_usec(300);
  EXPECT_EQ(read(0x0A) & 0x80, 0);
  // 0x80 says an interrupt is requested and 0x10 that its cause is the update. It comes at the end
  // of the update period, not at its start.
  EXPECT_EQ(pic.raised, bytes{0x90});
  EXPECT_EQ(read(0x00), 0x57);
  EXPECT_EQ(read(0x0C), 0x90);
  EXPECT_EQ(pic.lowered, 1u);
  EXPECT_EQ(read(0x0C), 0x00) << "reading clears it";
  write(0x0C, 0xFF);  // read-only
  write(0x0D, 0x00);
  EXPECT_EQ(read(0x0C), 0x00);
  EXPECT_EQ(read(0x0D), 0x80);
}

TEST_F(cmos_test, alarm_of_dont_care_values_fires_every_second) {
  start();
  for (uint8_t r : {0x01, 0x03, 0x05}) write(r, 0xFF);
  write(0x0B, 0x32);  // AIE and UIE
  // Three seconds with two raises each. Nothing reads register 0x0C in between, so flags pile up:
  // 0x90 for the first update, then 0x90 + 0x20 = 0xB0 once the alarm flag joins, and 0xB0 from
  // there on.
  advance_usec(3000400);
  // Each second: the update interrupt, then the alarm.
  EXPECT_EQ(pic.raised, (bytes{0x90, 0xB0, 0xB0, 0xB0, 0xB0, 0xB0}));
  // An alarm that names a time fires at that time only.
  write(0x0B, 0x22);
  // Clears the flags left from the first part, which would otherwise show in the next recorded
  // value.
  read(0x0C);
  write(0x01, 0x05);
  write(0x03, 0x46);
  // An alarm byte with its top two bits set matches any value, so the hour is ignored. The clock
  // stands at 13:45:59 and reaches 46:05 six seconds later, once within the ten seconds. The
  // expected 0xA0 has no update flag, as UIE is now off.
  write(0x05, 0xC0);
  pic.raised.clear();
  advance_usec(10000000);
  EXPECT_EQ(pic.raised, (bytes{0xA0}));
}

// The low four bits of register A choose the rate: from 3 up it is 32768 >> (rate - 1) Hz, so 6
// gives 1024 Hz, or 976 whole microseconds. Rates 1 and 2 give 256 and 128 Hz. Rate 0, or a
// divider field of 0 as in 0x06, leaves no periodic interrupt, shown as 0xFFFFFFFF.
TEST_F(cmos_test, periodic_rates) {
  start();
  struct rate_case {
    uint8_t register_a;
    uint32_t usec;
  };
  const rate_case cases[] = {
      {0x21, 3906},   {0x22, 7812},       {0x23, 122},        {0x26, 976},
      {0x2F, 500000}, {0x20, 0xFFFFFFFF}, {0x06, 0xFFFFFFFF},
  };
  for (const rate_case& c : cases) {
    write(0x0A, c.register_a);
    EXPECT_EQ(cmos->periodic_interval_usec, c.usec) << std::hex << int(c.register_a);
  }
  write(0x0A, 0x26);
  write(0x0B, 0x42);  // PIE
  advance_usec(1000000);
  // 1000000 / 976 is 1024.6, so 1024 whole periods fit. Each one raises the line again although
  // register 0x0C is not read.
  EXPECT_EQ(pic.raised.size(), 1024u) << "every 976 microseconds";
  EXPECT_EQ(read(0x0C), 0xC0);
  write(0x0B, 0x02);
  pic.raised.clear();
  advance_usec(100000);
  EXPECT_TRUE(pic.raised.empty());
}

TEST_F(cmos_test, divider_in_reset_stops_the_clock) {
  start();
  log_capture log;
  // Divider bits 6-4 all set hold the chain in reset. Three seconds pass without moving the clock,
  // and counting resumes from the old time.
  write(0x0A, 0x70);
  advance_usec(3000000);
  EXPECT_EQ(cmos->get_rtc_time(), T0);
  EXPECT_EQ(read(0x00), 0x56);
  write(0x0A, 0x26);
  advance_usec(1000300);
  EXPECT_EQ(read(0x00), 0x57);
  // Neither the reset setting 0x70 nor the normal 0x26 may be logged. The 0x46 that follows
  // selects divider 4, which is.
  EXPECT_EQ(log.text().find("CRA"), std::string::npos);
  write(0x0A, 0x46);
  EXPECT_NE(log.text().find("CRA: divider chain control 0x04"), std::string::npos);
}

TEST_F(cmos_test, reset_keeps_the_memory_and_clears_interrupt_enables) {
  start();
  write(0x40, 0xA5);
  // 0x72 is the periodic, alarm and update enables (0x40, 0x20, 0x10) plus the 24-hour bit 0x02,
  // the only one to survive the reset.
  write(0x0B, 0x72);
  cmos->reset(RESET_SOFTWARE);
  EXPECT_EQ(read(0x40), 0xA5);
  EXPECT_EQ(read(0x0B), 0x02);
}

TEST_F(cmos_test, checksum_covers_0x10_to_0x2d) {
  start();
  for (unsigned i = 0x10; i <= 0x2D; i++) cmos->set_reg(i, 0xF0);
  // No byte in the range is zero, so leaving one out changes the sum. The total exceeds 0xFF,
  // which shows that the high byte goes to 0x2E and the low byte to 0x2F.
  cmos->set_reg(0x2C, 0x05);
  cmos->checksum();
  // 29 x 0xF0 + 0x05 = 0x1B35
  EXPECT_EQ(cmos->get_reg(0x2E), 0x1B);
  EXPECT_EQ(cmos->get_reg(0x2F), 0x35);
}

TEST_F(cmos_test, state_restore_rebuilds_the_clock) {
  start();
  sim_interface->init_state_root();
  cmos->register_state();
  // Registers of a machine in binary, 12-hour form at 8:07:06 PM.
  const uint8_t saved[][2] = {{0x0B, 0x04}, {0x00, 6}, {0x02, 7},  {0x04, 0x88},
                              {0x07, 3},    {0x08, 2}, {0x09, 25}, {0x32, 20}};
  for (const auto& r : saved) {
    char path[32];
    std::snprintf(path, sizeof(path), "tamvu.cmos.ram.0x%02x", r[0]);
    sim_interface->lookup_param_num(path)->set(r[1]);
  }
  // Both mode flags and the time must be derived from the restored bytes. Register B = 0x04 means
  // binary and 12-hour, so hour 0x88 is PM plus 8, or 20, and century 20 with year 25 gives 2025.
  cmos->after_restore();
  EXPECT_TRUE(cmos->rtc_mode_binary);
  EXPECT_TRUE(cmos->rtc_mode_12hour);
  EXPECT_EQ(cmos->get_rtc_time(), local(2025, 2, 3, 20, 7, 6));
}

TEST_F(cmos_test, a_restored_index_past_the_memory_stays_inside_it) {
  start();
  sim_interface->init_state_root();
  cmos->register_state();
  log_capture log;
  sim_interface->lookup_param_num("tamvu.cmos.mem_address")->set(0xFF);
  cmos->after_restore();
  EXPECT_NE(log.text().find("restored index 0xff"), std::string::npos);
  // Port 0x70 is left alone, since writing it would replace the restored index. 0xFF is cut to
  // 0x7F, the last of the 128 bytes.
  device_hub.outp(0x71, 0x5A, 1);
  EXPECT_EQ(cmos->get_reg(0x7F), 0x5A);
  EXPECT_EQ(device_hub.inp(0x71, 1), 0x5Au);
}

TEST_F(cmos_test, memory_size_bytes_follow_the_ram_size) {
  struct size_case {
    int64_t megabytes;
    uint16_t above_1m_kb;
    uint16_t above_16m_blocks;
  };
  // The first figure is the memory above 1 MB in KB, which stops at 63 MB (0xFC00). The second is
  // the memory above 16 MB in 64 KB blocks. For 32 MB that is 31 x 1024 = 0x7C00 and 16 MB / 64 KB
  // = 0x0100.
  const size_case cases[] = {
      {1, 0, 0},
      {16, 0x3C00, 0},
      {32, 0x7C00, 0x0100},
      {64, 0xFC00, 0x0300},
      {4096, 0xFC00, 0xFF00},
  };
  for (const size_case& c : cases) {
    set_option("memory.standard.ram.size", c.megabytes);
    start();
    EXPECT_EQ(read(0x15), 0x80);
    // With 0x15 this makes 0x0280, or 640 KB of base memory, whatever the RAM size.
    EXPECT_EQ(read(0x16), 0x02);
    EXPECT_EQ(read(0x17) | read(0x18) << 8, c.above_1m_kb) << c.megabytes;
    EXPECT_EQ(read(0x30) | read(0x31) << 8, c.above_1m_kb) << c.megabytes;
    EXPECT_EQ(read(0x34) | read(0x35) << 8, c.above_16m_blocks) << c.megabytes;
    stop();
  }
}

class cmos_image_test : public cmos_test {
 protected:
  // Must come before start(), which loads the image.
  void use_image(const std::string& content, bool rtc_init = false) {
    write_file(path, content);
    set_option("clock_cmos.cmosimage.enabled", true);
    set_option_text("clock_cmos.cmosimage.path", path.c_str());
    set_option("clock_cmos.cmosimage.rtc_init", rtc_init);
  }
  temp_dir dir;
  // Declared after dir because members are initialised in that order. Both outlive TearDown, so a
  // device deleted there can still write its image.
  std::string path = dir.file("cmos.img");
};

TEST_F(cmos_image_test, short_image_is_written_back_whole) {
  std::string image(64, '\0');
  for (int i = 0; i < 64; i++) image[i] = char(0x80 + i);
  // The filler here would be 0x8B, whose bit 7 is SET and would hold the clock's updates.
  image[0x0B] = 0x02;
  use_image(image);
  start();
  EXPECT_EQ(read(0x3F), 0xBF);
  EXPECT_EQ(read(0x40), 0x00);
  EXPECT_EQ(read(0x04), 0x13) << "without rtc_init the clock writes its time";
  EXPECT_EQ(read(0x0D), 0x8D) << "the image's own byte";
  stop();  // the device writes the image back
  std::string written = read_file(path);
  ASSERT_EQ(written.size(), 128u);
  EXPECT_EQ(uint8_t(written[0x3F]), 0xBF);
  EXPECT_EQ(uint8_t(written[0x04]), 0x13);
}

TEST_F(cmos_image_test, image_time_with_rtc_init) {
  std::string image(128, '\0');
  const uint8_t regs[][2] = {{0x00, 0x30}, {0x02, 0x20}, {0x04, 0x10}, {0x07, 0x28},
                             {0x08, 0x02}, {0x09, 0x23}, {0x0B, 0x02}, {0x32, 0x20}};
  for (const auto& r : regs) image[r[0]] = char(r[1]);
  // SetUp has also set T0 as the start time; with rtc_init the image's time takes precedence.
  use_image(image, true);
  start();
  EXPECT_EQ(cmos->get_rtc_time(), local(2023, 2, 28, 10, 20, 30));
}

TEST_F(cmos_image_test, bad_images_are_reported) {
  struct bad_case {
    std::string content;  // empty: no file
    const char* line;
  };
  const bad_case cases[] = {
      {"", "trying to open cmos image file '"},
      {std::string(100, 'x'), "CMOS: image file size must be 64 or 128"},
  };
  for (const bad_case& c : cases) {
    use_image(c.content);
    // use_image has just created an empty file, so it is removed to make the open fail.
    if (c.content.empty()) std::remove(path.c_str());
    log_capture log;
    start();
    EXPECT_NE(log.text().find(c.line), std::string::npos) << log.text();
    stop();
  }
  // Written back only into a file that exists.
  use_image(std::string(128, '\0'));
  start();
  // The image is already loaded, so only the write-back in stop() meets the missing file.
  std::remove(path.c_str());
  log_capture log;
  stop();
  EXPECT_NE(log.text().find("CMOS: error writing cmos file."), std::string::npos);
  std::FILE* f = std::fopen(path.c_str(), "rb");
  EXPECT_EQ(f, nullptr) << "no file is created";
  if (f) std::fclose(f);
}

}  // namespace
