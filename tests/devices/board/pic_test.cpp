// The cascaded interrupt controllers: priority resolution, acknowledge and
// cascade, trigger modes, the command words, the I/O APIC forwarding and the
// saved state.
#include "devices/board/pic.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "cpu/cpu.h"
#include "framework/devices.h"
#include "framework/param.h"
#include "framework/siminterface.h"
#include "support/test_env.h"

namespace {

class fake_ioapic : public qz_ioapic_stub_c {
 public:
  void set_irq_level(uint8_t pin, bool level) override { levels.push_back({pin, level}); }
  std::vector<std::pair<uint8_t, bool>> levels;
};

class pic_test : public testing::Test {
 protected:
  void SetUp() override {
    reset_option_tree_for_test();
    device_hub.exit_devices();
    pic = new qz_pic_c();
    device_hub.dev_pic = pic;
    pic->init();
    the_cpu.INTR = 0;
    the_cpu.async_event = 0;
  }
  void TearDown() override { device_hub.exit_devices(); }

  void out(uint16_t port, uint8_t value) { device_hub.outp(port, value, 1); }
  uint8_t in(uint16_t port) { return uint8_t(device_hub.inp(port, 1)); }
  // The PC's programming: vectors 0x08 and 0x70, cascade on line 2, all
  // lines unmasked.
  void program(uint8_t master_offset = 0x08, uint8_t slave_offset = 0x70) {
    for (uint8_t v : {uint8_t(0x11), master_offset, uint8_t(0x04), uint8_t(0x01)})
      out(v == 0x11 ? 0x20 : 0x21, v);
    for (uint8_t v : {uint8_t(0x11), slave_offset, uint8_t(0x02), uint8_t(0x01)})
      out(v == 0x11 ? 0xA0 : 0xA1, v);
    out(0x21, 0x00);
    out(0xA1, 0x00);
  }
  // Acknowledges like the processor: the vector, or -1 without INTR.
  int accept() { return the_cpu.INTR ? int(pic->IAC()) : -1; }

  qz_pic_c* pic = nullptr;
};

TEST_F(pic_test, nothing_reaches_the_processor_before_programming) {
  pic->raise_irq(0);
  EXPECT_EQ(pic->master.irr, 0x01);
  EXPECT_EQ(the_cpu.INTR, 0u) << "all lines are masked after init";
  EXPECT_EQ(in(0x21), 0xFF);
  EXPECT_EQ(in(0xA1), 0xFF);
}

TEST_F(pic_test, priority_resolution) {
  struct service_case {
    const char* what;
    uint8_t isr, irr, imr, lowest_priority;
    bool special_mask;
    int irq;  // -1: nothing delivered
  };
  const service_case cases[] = {
      {"lowest line wins", 0x00, 0x0A, 0x00, 7, false, 1},
      {"mask hides a line", 0x00, 0x0A, 0x02, 7, false, 3},
      {"all masked", 0x00, 0x0A, 0x0A, 7, false, -1},
      {"in service blocks lower priority", 0x08, 0x20, 0x00, 7, false, -1},
      {"higher priority pre-empts", 0x08, 0x22, 0x00, 7, false, 1},
      {"highest in service blocks all", 0x01, 0xFE, 0x00, 7, false, -1},
      {"special mask lets lower lines in", 0x08, 0x20, 0x00, 7, true, 5},
      {"special mask skips lines in service", 0x08, 0x08, 0x00, 7, true, -1},
      {"rotated priority", 0x00, 0x09, 0x00, 2, false, 3},
      {"rotated wrap", 0x00, 0x01, 0x00, 5, false, 0},
      {"rotated: line 6 waits for 4", 0x10, 0x40, 0x00, 2, false, -1},
      {"rotated: line 4 pre-empts 6", 0x40, 0x10, 0x00, 2, false, 4},
  };
  for (const service_case& c : cases) {
    program();
    pic->master.isr = c.isr;
    pic->master.irr = c.irr;
    pic->master.lowest_priority = c.lowest_priority;
    pic->master.special_mask = c.special_mask;
    out(0x21, c.imr);  // OCW1 runs a service pass
    EXPECT_EQ(the_cpu.INTR ? int(pic->master.irq) : -1, c.irq) << c.what;
    pic->master.INT = false;
    the_cpu.INTR = 0;
  }
}

TEST_F(pic_test, fully_nested_mode_and_end_of_interrupt) {
  program();
  pic->raise_irq(3);
  EXPECT_EQ(accept(), 0x0B);
  pic->raise_irq(5);
  EXPECT_EQ(accept(), -1) << "line 5 waits while 3 is in service";
  pic->raise_irq(1);
  EXPECT_EQ(accept(), 0x09) << "line 1 pre-empts";
  out(0x20, 0x20);  // non-specific EOI ends line 1
  EXPECT_EQ(accept(), -1);
  out(0x20, 0x20);  // ... then line 3
  EXPECT_EQ(accept(), 0x0D);
  EXPECT_EQ(pic->master.isr, 0x20);

  // Special mask mode lets line 5 in while 3 is in service.
  out(0x20, 0x65);  // specific EOI of line 5
  for (unsigned line : {1, 3, 5}) pic->lower_irq(line);
  pic->raise_irq(3);
  EXPECT_EQ(accept(), 0x0B);
  out(0x20, 0x68);  // OCW3: set special mask
  pic->raise_irq(5);
  EXPECT_EQ(accept(), 0x0D);
}

TEST_F(pic_test, acknowledge_and_cascade) {
  program(0x20, 0x28);
  pic->raise_irq(10);
  EXPECT_EQ(pic->master.irr, 0x04) << "the slave raises master line 2";
  EXPECT_EQ(accept(), 0x2A);
  EXPECT_EQ(pic->slave.isr, 0x04);
  EXPECT_EQ(pic->master.isr, 0x04);
  // A second slave request waits for the slave's EOI, then the master's.
  pic->raise_irq(12);
  EXPECT_EQ(accept(), -1);
  out(0xA0, 0x20);
  out(0x20, 0x20);
  EXPECT_EQ(accept(), 0x2C);

  // Spurious vectors: an empty master, and a cascade whose slave has
  // nothing left (the request was lowered before the acknowledge).
  out(0xA0, 0x20);
  out(0x20, 0x20);
  EXPECT_EQ(pic->IAC(), 0x27);
  EXPECT_EQ(pic->master.isr, 0x00) << "a spurious vector sets no in-service bit";
  pic->raise_irq(9);
  pic->lower_irq(9);
  ASSERT_EQ(the_cpu.INTR, 1u);
  EXPECT_EQ(pic->IAC(), 0x2F);
  EXPECT_EQ(pic->slave.isr, 0x00);
}

TEST_F(pic_test, edges_and_levels) {
  program();
  // An edge-triggered line records one request per rising edge.
  pic->raise_irq(4);
  pic->raise_irq(4);
  EXPECT_EQ(accept(), 0x0C);
  out(0x20, 0x20);
  EXPECT_EQ(accept(), -1) << "still high: no second edge";
  pic->lower_irq(4);
  pic->raise_irq(4);
  EXPECT_EQ(accept(), 0x0C);
  out(0x20, 0x20);
  pic->lower_irq(4);

  // A level-triggered line stays requested while high.
  pic->set_mode(false, 0x08);  // slave line 11
  pic->raise_irq(11);
  EXPECT_EQ(accept(), 0x73);
  out(0xA0, 0x20);
  out(0x20, 0x20);
  EXPECT_EQ(accept(), 0x73) << "delivered again after EOI while high";
  pic->lower_irq(11);
  out(0xA0, 0x20);
  out(0x20, 0x20);
  EXPECT_EQ(accept(), -1);
}

TEST_F(pic_test, automatic_eoi_and_rotation) {
  for (uint8_t v : {0x11, 0x08, 0x04, 0x03}) out(v == 0x11 ? 0x20 : 0x21, v);  // ICW4 auto EOI
  out(0x21, 0x00);
  out(0x20, 0x80);  // rotate on automatic EOI
  pic->raise_irq(3);
  EXPECT_EQ(accept(), 0x0B);
  EXPECT_EQ(pic->master.isr, 0x00);
  EXPECT_EQ(pic->master.lowest_priority, 3);

  // Priority commands change the order without delivering anything.
  out(0x20, 0x00);
  pic->master.lowest_priority = 7;
  out(0x20, 0xC4);  // line 5 highest
  EXPECT_EQ(pic->master.lowest_priority, 4);
  out(0x20, 0xE6);  // rotate on specific EOI of line 6
  EXPECT_EQ(pic->master.lowest_priority, 6);
}

TEST_F(pic_test, priority_command_delivers_nothing_until_the_next_pass) {
  program();
  pic->raise_irq(5);
  EXPECT_EQ(accept(), 0x0D);
  pic->raise_irq(6);
  EXPECT_EQ(accept(), -1);
  out(0x20, 0xC5);  // line 6 now highest: eligible, but no pass runs
  EXPECT_EQ(accept(), -1);
  out(0x21, 0x00);  // a mask write runs the pass
  EXPECT_EQ(accept(), 0x0E);
}

TEST_F(pic_test, register_reads_and_poll) {
  program();
  pic->raise_irq(6);
  pic->raise_irq(7);
  EXPECT_EQ(in(0x20), 0xC0) << "IRR by default";
  EXPECT_EQ(accept(), 0x0E);
  out(0x20, 0x0B);  // read ISR
  EXPECT_EQ(in(0x20), 0x40);
  out(0x20, 0x0A);  // read IRR
  EXPECT_EQ(in(0x20), 0x80);
  out(0x20, 0x0B);

  // A poll command ignores the other bits of its byte; the poll read ends
  // the highest interrupt in service and answers the chosen line.
  out(0x20, 0x6E);  // poll + read IRR + set special mask
  EXPECT_TRUE(pic->master.polled);
  EXPECT_FALSE(pic->master.special_mask);
  EXPECT_EQ(pic->master.read_reg_select, 1);
  EXPECT_EQ(in(0x21), 7) << "either port answers the poll";
  EXPECT_EQ(pic->master.isr, 0x00);
  EXPECT_EQ(in(0x21), 0x00) << "the next read is the mask again";
}

TEST_F(pic_test, icw1_restarts_a_chip) {
  program();
  pic->raise_irq(1);
  ASSERT_EQ(the_cpu.INTR, 1u);
  out(0x20, 0x11);
  EXPECT_EQ(the_cpu.INTR, 0u) << "the master's ICW1 drops INTR";
  EXPECT_EQ(the_cpu.async_event, 1u);
  EXPECT_EQ(pic->master.imr, 0x00);
  EXPECT_EQ(pic->master.irr, 0x00);
  for (uint8_t v : {0x08, 0x04, 0x01}) out(0x21, v);

  // The slave's ICW1 lets it raise master line 2 again.
  pic->raise_irq(8);
  EXPECT_EQ(pic->master.IRQ_in & 0x04, 0x04);
  out(0xA0, 0x11);
  EXPECT_EQ(pic->master.IRQ_in & 0x04, 0x00);
  for (uint8_t v : {0x70, 0x02, 0x01}) out(0xA1, v);
  pic->lower_irq(8);
  pic->raise_irq(8);
  EXPECT_EQ(pic->master.IRQ_in & 0x04, 0x04);
}

TEST_F(pic_test, complaints_name_the_chip) {
  struct complaint_case {
    uint16_t port;
    std::vector<uint8_t> bytes;
    const char* line;
  };
  const complaint_case cases[] = {
      {0x20, {0x13}, "master: ICW1: single mode not supported"},
      {0xA0, {0x19}, "slave: ICW1: level sensitive mode not supported"},
      {0x20, {0x04}, "write to port 20h = 04"},
      {0xA0, {0x47}, "write to port A0h = 47"},
  };
  for (const complaint_case& c : cases) {
    log_capture log;
    for (uint8_t b : c.bytes) out(c.port, b);
    EXPECT_NE(log.text().find(c.line), std::string::npos) << c.line << "\n" << log.text();
  }
  log_capture log;
  for (uint8_t v : {0x11, 0x08, 0x04, 0x00}) out(v == 0x11 ? 0x20 : 0x21, v);
  EXPECT_NE(log.text().find("       not 80x86 mode"), std::string::npos);
  pic->master.in_init = true;
  pic->master.byte_expected = 5;
  out(0x21, 0x3C);
  EXPECT_NE(log.text().find("master expecting bad init command"), std::string::npos);
  EXPECT_EQ(pic->master.imr, 0x3C) << "the byte is taken as OCW1";
}

TEST_F(pic_test, line_changes_reach_the_ioapic_except_the_cascade) {
  fake_ioapic ioapic;
  device_hub.dev_ioapic = &ioapic;
  program();
  pic->raise_irq(1);
  pic->raise_irq(9);  // raises master line 2 internally: not forwarded
  pic->lower_irq(1);
  pic->raise_irq(2);
  pic->raise_irq(19);  // beyond the chips: the I/O APIC only
  const std::vector<std::pair<uint8_t, bool>> expected = {
      {1, true}, {9, true}, {1, false}, {19, true}};
  EXPECT_EQ(ioapic.levels, expected);
  device_hub.dev_ioapic = &device_hub.ioapic_stub;
}

TEST_F(pic_test, state_resumes_mid_initialisation) {
  sim_interface->init_state_root();
  pic->register_state();
  out(0xA0, 0x11);
  out(0xA1, 0x50);  // ICW2 given, ICW3 expected
  struct saved_value {
    std::string path;
    int64_t value;
  };
  std::vector<saved_value> saved;
  qz_list_c* slave = static_cast<qz_list_c*>(sim_interface->lookup_param("tamvu.pic.slave"));
  ASSERT_EQ(slave->get_size(), 17);
  for (int i = 0; i < slave->get_size(); i++) {
    qz_param_num_c* p = static_cast<qz_param_num_c*>(slave->get(i));
    saved.push_back({std::string("tamvu.pic.slave.") + p->get_name(), p->get()});
  }
  EXPECT_EQ(std::string(slave->get(0)->get_format()), "0x%02x");

  // Another machine takes the saved values and goes on with ICW3 and ICW4.
  device_hub.exit_devices();
  pic = new qz_pic_c();
  device_hub.dev_pic = pic;
  pic->init();
  sim_interface->init_state_root();
  pic->register_state();
  for (const saved_value& s : saved) sim_interface->lookup_param_num(s.path.c_str())->set(s.value);
  EXPECT_TRUE(pic->slave.in_init);
  out(0xA1, 0x02);
  out(0xA1, 0x01);
  EXPECT_FALSE(pic->slave.in_init);
  EXPECT_EQ(pic->slave.interrupt_offset, 0x50);
  for (uint8_t v : {0x11, 0x08, 0x04, 0x01}) out(v == 0x11 ? 0x20 : 0x21, v);
  out(0x21, 0x00);
  pic->raise_irq(15);
  EXPECT_EQ(accept(), 0x57);
}

}  // namespace
