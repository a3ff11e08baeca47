// NMIs that arrive while blocked (by an NMI handler, by the MOV SS shadow)
// stay pending and are taken as soon as the block ends, with no other event
// to wake the processor.
#include <gtest/gtest.h>

#include <cstring>

#include "code_runner.h"
#include "cpu/cpu.h"
#include "framework/devices.h"
#include "framework/memory.h"
#include "machine.h"

namespace {

void raise_nmi() {
  the_cpu.pending_NMI = 1;
  the_cpu.async_event = 1;
}

void nmi_port_write(void*, uint32_t, uint32_t, unsigned) { raise_nmi(); }

bool nmi_memory_read(uint32_t, unsigned len, void* data, void*) {
  std::memset(data, 0, len);
  raise_nmi();
  return true;
}

bool ignore_write(uint32_t, unsigned, void*, void*) { return true; }

TEST(NmiTest, BlockedNmiIsTakenWhenTheBlockEnds) {
  test_machine m(test_rom("nmi"));
  device_hub.add_io_write_handler(nullptr, nmi_port_write, 0xF0, "nmi", 1);
  physical_memory.add_memory_handler(nullptr, nmi_memory_read, ignore_write, 0xA0000, 0xA0FFF);
  EXPECT_EQ(m.run(100000), 1);
  // 1: the first NMI; x: the second waits in the handler; 2: taken after
  // IRET, before 'b'; 3 with BL 1: after the instruction in the shadow.
  EXPECT_EQ(m.e9_output(), "a1x2b31\n");
  physical_memory.remove_memory_handler(nmi_memory_read, ignore_write, 0xA0000, 0xA0FFF);
}

// A fault on the first instruction of the NMI handler names that
// instruction, not the one the NMI interrupted.
TEST(NmiTest, FaultInTheFirstHandlerInstructionPointsAtIt) {
  code_runner r;
  device_hub.add_io_write_handler(nullptr, nmi_port_write, 0xF0, "nmi", 1);
  r.put(2 * 4, {0x00, 0x09, 0x00, 0x00});        // NMI handler at 0000:0900
  r.put(0x900, {0x8B, 0x06, 0xFF, 0xFF});        // mov ax, [0xFFFF]: past the limit
  r.put(0x1000, {0xE6, 0xF0, 0x90, 0xE6, 0xE0});  // out 0xF0, al; nop; stop
  r.run(0x1000);
  EXPECT_EQ(r.caught(), 13);
  EXPECT_EQ(r.pushed_ip(), 0x900);
}

}  // namespace
