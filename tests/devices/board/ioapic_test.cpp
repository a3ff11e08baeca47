// The I/O APIC: its register window, the redirection table and delivery of
// edge and level requests to a recording local APIC.
#include "devices/board/ioapic.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chipset.h"
#include "framework/startup.h"

namespace {

struct message_t {
  uint32_t dest;
  unsigned dest_mode, delivery_mode, vector, trigger_mode;
  bool operator==(const message_t&) const = default;
};

std::vector<message_t> messages;
bool accepting = true;

int record_message(uint32_t dest, unsigned dest_mode, unsigned delivery_mode, unsigned vector,
                   unsigned trigger_mode) {
  messages.push_back({dest, dest_mode, delivery_mode, vector, trigger_mode});
  return accepting ? 1 : 0;
}

class IoApicTest : public chipset_test {
 protected:
  void SetUp() override {
    chipset_test::SetUp();
    messages.clear();
    accepting = true;
    saved_hook = apic_bus_deliver_hook;
    apic_bus_deliver_hook = record_message;
    ioapic_device.init();
  }
  void TearDown() override {
    apic_bus_deliver_hook = saved_hook;
    chipset_test::TearDown();
  }
  static uint32_t read(uint32_t offset, unsigned len) {
    uint32_t value = 0xDEADBEEF;
    physical_memory.readPhysicalPage(0xFEC00000 + offset, len, &value);
    return len == 4 ? value : value & ((1u << (8 * len)) - 1);
  }
  static void write(uint32_t offset, uint32_t value, unsigned len = 4) {
    physical_memory.writePhysicalPage(0xFEC00000 + offset, len, &value);
  }
  static uint32_t reg(uint32_t index) {
    write(0x00, index);
    return read(0x10, 4);
  }
  static void set_reg(uint32_t index, uint32_t value) {
    write(0x00, index);
    write(0x10, value);
  }
  // Redirection entry of an input: vector, delivery mode and flags in lo.
  static void route(unsigned input, uint32_t lo, uint8_t dest = 0) {
    set_reg(0x11 + 2 * input, uint32_t(dest) << 24);
    set_reg(0x10 + 2 * input, lo);
  }

  qz_ioapic_c ioapic_device;
  apic_bus_deliver_t saved_hook = nullptr;
};

constexpr uint32_t LEVEL = 0x8000, MASKED = 0x10000;

TEST_F(IoApicTest, register_window) {
  EXPECT_EQ(reg(0x01), 0x00170011u);
  EXPECT_EQ(read(0x00, 4), 0x01u);  // the index reads back
  EXPECT_EQ(read(0x12, 1), 0x17u);  // bits 23-16 of the selected register
  EXPECT_EQ(read(0x11, 2), 0x1700u);
  EXPECT_EQ(reg(0x00), 0x01000000u);
  EXPECT_EQ(reg(0x02), 0u);
  for (unsigned input = 0; input < 24; input++) EXPECT_EQ(reg(0x10 + 2 * input), MASKED) << input;

  set_reg(0x00, 0xFF000000);  // the id takes what apic_id_mask allows
  EXPECT_EQ(reg(0x00), (0xFFu & apic_id_mask) << 24);
  set_reg(0x01, 0x12345678);
  EXPECT_EQ(reg(0x01), 0x00170011u);
  set_reg(0x10, 0x0001F031);  // delivery status and remote IRR are read-only
  EXPECT_EQ(reg(0x10), 0x0001A031u);
  set_reg(0x3F, 0xAB000000);
  EXPECT_EQ(reg(0x3F), 0xAB000000u);

  struct bad_case {
    bool is_write;
    uint32_t offset;
    unsigned len;
    const char* panic;
  };
  const bad_case cases[] = {
      {false, 0x12, 4, "I/O APIC read at address 0xfec00012 spans 32-bit boundary !"},
      {false, 0x10, 3, "Unsupported I/O APIC read at address 0xfec00010, len=3"},
      {true, 0x10, 2, "I/O apic write with len=2 (should be 4)"},
      {true, 0x14, 4, "I/O apic write at unaligned address 0xfec00014"},
      {true, 0x20, 4, "IOAPIC: write to unsupported address"},
      {false, 0x04, 4, "IOAPIC: read from unsupported address"},
  };
  for (const bad_case& c : cases) {
    write(0x00, 0x3F);
    log_capture log;
    if (c.is_write) {
      write(c.offset, 0x11223344, c.len);
    } else {
      uint32_t value = 0xDEADBEEF;
      physical_memory.readPhysicalPage(0xFEC00000 + c.offset, c.len, &value);
      if (c.len == 4 && c.offset == 0x12) {
        EXPECT_EQ(value, 0u);  // nothing of the host's
      }
    }
    EXPECT_NE(log.text().find(c.panic), std::string::npos) << c.panic << "\n" << log.text();
  }
  // Only the write to an unsupported offset reaches the data window.
  EXPECT_EQ(reg(0x3F), 0x11223344u);
  log_capture log;
  EXPECT_EQ(reg(0x40), 0u);
  EXPECT_NE(log.text().find("IOAPIC: IOREGSEL points to undefined register 40"), std::string::npos);
}

TEST_F(IoApicTest, a_masked_edge_waits_until_the_entry_is_unmasked) {
  ioapic_device.set_irq_level(4, true);
  EXPECT_EQ(ioapic_device.intin, 1u << 4);
  EXPECT_EQ(ioapic_device.irr, 1u << 4);
  EXPECT_TRUE(messages.empty());
  route(4, 0x0800 | 0x34, 0x03);  // logical destination 3
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], (message_t{3, 1, 0, 0x34, 0}));
  EXPECT_EQ(ioapic_device.irr, 0u);
  // An edge is delivered once; a held line is no new edge.
  ioapic_device.set_irq_level(4, true);
  ioapic_device.set_irq_level(4, false);
  ioapic_device.set_irq_level(4, true);
  EXPECT_EQ(messages.size(), 2u);
  ioapic_device.set_irq_level(24, true);  // no such input
  EXPECT_EQ(messages.size(), 2u);
}

TEST_F(IoApicTest, a_refused_message_stays_pending_with_delivery_status_set) {
  route(9, 0x39);
  accepting = false;
  ioapic_device.set_irq_level(9, true);
  EXPECT_EQ(messages.size(), 1u);
  EXPECT_EQ(reg(0x10 + 18) & 0x1000, 0x1000u);
  EXPECT_EQ(ioapic_device.irr, 1u << 9);
  // The next service pass, here from another input, tries again.
  accepting = true;
  route(2, 0x32);
  ioapic_device.set_irq_level(2, true);
  EXPECT_EQ(reg(0x10 + 18) & 0x1000, 0u);
  EXPECT_EQ(ioapic_device.irr, 0u);
  std::vector<unsigned> vectors;
  for (const message_t& m : messages) vectors.push_back(m.vector);
  EXPECT_EQ(vectors, (std::vector<unsigned>{0x39, 0x39, 0x32}));
}

TEST_F(IoApicTest, extint_entries_take_the_vector_of_the_interrupt_controllers) {
  pic.iac_vector = 0x08;
  route(0, 0x0700);
  ioapic_device.set_irq_level(0, true);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], (message_t{0, 0, 7, 0x08, 0}));
}

TEST_F(IoApicTest, end_of_interrupt_delivers_a_level_request_still_asserted) {
  route(17, LEVEL | 0x41);
  route(5, LEVEL | 0x42);
  route(6, 0x41);  // an edge entry with the same vector
  ioapic_device.set_irq_level(17, true);
  ioapic_device.set_irq_level(6, true);
  messages.clear();
  ioapic_device.notify_eoi(0x41);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], (message_t{0, 0, 0, 0x41, 1}));
  ioapic_device.notify_eoi(0x42);  // input 5 is low
  ioapic_device.notify_eoi(0x43);
  EXPECT_EQ(messages.size(), 1u);
  // Lowered, or masked, there is nothing to deliver again.
  ioapic_device.set_irq_level(17, false);
  ioapic_device.notify_eoi(0x41);
  EXPECT_EQ(messages.size(), 1u);
  ioapic_device.set_irq_level(17, true);
  route(17, MASKED | LEVEL | 0x41);
  messages.clear();
  ioapic_device.notify_eoi(0x41);
  EXPECT_TRUE(messages.empty());
  // A reset masks every entry and forgets the inputs.
  ioapic_device.reset(RESET_HARDWARE);
  EXPECT_EQ(reg(0x10 + 34), MASKED);
  EXPECT_EQ(ioapic_device.intin | ioapic_device.irr, 0u);
}

TEST_F(IoApicTest, pirq_lines_reach_inputs_16_to_19_through_the_bridge) {
  device_hub.dev_ioapic = &ioapic_device;
  route(17, LEVEL | 0x51);
  piix3->pci_set_irq(0x10, 1, true);  // device 2 pin A: PIRQB
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].vector, 0x51u);
  piix3->pci_set_irq(0x10, 1, false);
  EXPECT_EQ(ioapic_device.intin, 0u);
  device_hub.dev_ioapic = &ioapic;
}

}  // namespace
