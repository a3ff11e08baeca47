// The parallel ports: strobed bytes reach the output file, the acknowledge
// and init pulses show once in the status, the IRQ line is claimed only
// while the guest enables it.
#include "devices/board/parallel.h"

#include <gtest/gtest.h>

#include <string>

#include "chipset.h"
#include "framework/devices.h"
#include "framework/siminterface.h"
#include "support/test_env.h"

namespace {

class parallel_test : public testing::Test {
 protected:
  void SetUp() override {
    reset_option_tree_for_test();
    device_hub.exit_devices();
    device_hub.dev_pic = &pic;
  }
  void TearDown() override {
    lpt.reset();
    device_hub.dev_pic = &device_hub.pic_stub;
    device_hub.exit_devices();
  }
  void start(const std::string& out1, const std::string& out2 = "") {
    set_option("ports.parallel.1.enabled", true);
    set_option_text("ports.parallel.1.outfile", out1.c_str());
    set_option("ports.parallel.2.enabled", !out2.empty());
    set_option_text("ports.parallel.2.outfile", out2.c_str());
    lpt = std::make_unique<qz_parallel_c>();
    lpt->init();
  }
  static void out(uint16_t port, uint8_t value) { device_hub.outp(port, value, 1); }
  static uint8_t in(uint16_t port) { return uint8_t(device_hub.inp(port, 1)); }
  // The guest prints a byte: data, then strobe up and down with select in
  // and init set.
  static void print(uint8_t byte, uint16_t base = 0x378) {
    out(base, byte);
    out(uint16_t(base + 2), 0x0D);
    out(uint16_t(base + 2), 0x0C);
  }

  fake_pic_c pic;
  std::unique_ptr<qz_parallel_c> lpt;
};

TEST_F(parallel_test, strobed_bytes_reach_the_file_and_are_acknowledged_once) {
  temp_dir dir;
  // "lpt1.*" would name a device on Windows.
  std::string path1 = dir.file("printer1.out"), path2 = dir.file("printer2.out");
  write_file(path1, "from an earlier run");
  start(path1, path2);
  EXPECT_EQ(read_file(path1), "") << "made anew";
  EXPECT_EQ(in(0x379), 0xD8);
  EXPECT_EQ(in(0x37A), 0x0C);
  print('A');
  EXPECT_EQ(read_file(path1), "A");
  EXPECT_EQ(in(0x379) & 0x40, 0x00) << "the acknowledge pulse";
  EXPECT_EQ(in(0x379) & 0x40, 0x40);
  print('B');
  print('2', 0x278);
  EXPECT_EQ(read_file(path1), "AB");
  EXPECT_EQ(read_file(path2), "2");

  // Without select in nothing is printed.
  out(0x378, 'x');
  out(0x37A, 0x04);
  out(0x37A, 0x05);
  out(0x37A, 0x04);
  EXPECT_EQ(read_file(path1), "AB");
  EXPECT_EQ(in(0x379) & 0x10, 0x00);

  // With the data lines turned to input the guest reads all ones.
  out(0x378, 0x12);
  out(0x37A, 0x2C);
  EXPECT_EQ(in(0x378), 0xFF);
  out(0x37A, 0x0C);
  EXPECT_EQ(in(0x378), 0x12);

  // An init pulse: busy once, then ready.
  out(0x37A, 0x08);
  out(0x37A, 0x0C);
  EXPECT_EQ(in(0x379) & 0x80, 0x00);
  EXPECT_EQ(in(0x379) & 0x80, 0x80);
}

TEST_F(parallel_test, interrupt_line_is_held_only_while_enabled) {
  temp_dir dir;
  start(dir.file("printer.out"));
  print('a');
  EXPECT_EQ(pic.raises[7], 0u);
  out(0x37A, 0x1C);
  EXPECT_FALSE(device_hub.claim_irq(7, "another device")) << "the port holds the line";
  print('b');
  out(0x37A, 0x1C);
  EXPECT_EQ(pic.raises[7], 1u);
  EXPECT_TRUE(pic.line(7));
  in(0x379);
  EXPECT_FALSE(pic.line(7)) << "the status read ends the acknowledge";
  out(0x37A, 0x0C);
  EXPECT_TRUE(device_hub.claim_irq(7, "another device")) << "released";
}

TEST_F(parallel_test, an_output_file_that_cannot_be_made_says_so) {
  temp_dir dir;
  log_capture log;
  std::string path = dir.file("no/such/dir/printer.out");
  start(path);
  EXPECT_NE(log.text().find("Could not open '" + path + "' to write parport1 output"),
            std::string::npos)
      << log.text();
  print('A');  // the port runs without a file
  EXPECT_EQ(in(0x379) & 0x40, 0x00);
}

}  // namespace
