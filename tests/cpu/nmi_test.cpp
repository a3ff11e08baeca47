// NMIs that arrive while blocked (by an NMI handler, by the MOV SS shadow)
// stay pending and are taken as soon as the block ends, with no other event
// to wake the processor.
#include <gtest/gtest.h>

#include <cstring>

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

}  // namespace
