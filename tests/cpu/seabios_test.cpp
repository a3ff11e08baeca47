// Debian's SeaBIOS from the reset vector, up to its first port accesses.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cpu/cpu.h"
#include "framework/devices.h"
#include "framework/pc_system.h"
#include "machine.h"

namespace {

// Boots the BIOS image with recording handlers on three ports and compares the accesses, in order,
// with a fixed list. Both handlers append to one shared vector, which the test empties before the
// run, and the write handler asks for the stop.
const char* const seabios = "/usr/share/seabios/bios.bin";

struct port_access {
  bool write;
  uint16_t port;
  uint32_t value;
  bool operator==(const port_access& o) const {
    return write == o.write && port == o.port && value == o.value;
  }
};

std::vector<port_access> accesses;

// Reads answer 0 and record 0, so the firmware finds port 0x92 clear and the expected write there
// is 0x02, bit 1 alone.
uint32_t record_read(void*, uint32_t port, unsigned) {
  accesses.push_back({false, uint16_t(port), 0});
  return 0;
}

// The A20 write is the last access of interest: stop there.
void record_write(void*, uint32_t port, uint32_t value, unsigned) {
  accesses.push_back({true, uint16_t(port), value});
  if (port == 0x92) {
    pc_system.stop_request = true;
    the_cpu.async_event |= 1;
  }
}

TEST(SeabiosTest, FirstPortAccessesInOrder) {
  std::FILE* f = std::fopen(seabios, "rb");
  ASSERT_TRUE(f) << seabios << " is not installed (Debian package seabios, scripts/setup)";
  std::fclose(f);
  test_machine m(seabios);
  accesses.clear();
  for (uint16_t port : {0x70, 0x71, 0x92}) {
    device_hub.add_io_read_handler(nullptr, record_read, port, "recorder", 1);
    device_hub.add_io_write_handler(nullptr, record_write, port, "recorder", 1);
  }
  // The tick budget ends the run even if port 0x92 is never written; the comparison then fails for
  // want of the last entry.
  m.run(10000);
  const std::vector<port_access> expected = {
      {true, 0x70, 0x8F}, {false, 0x71, 0}, {false, 0x92, 0}, {true, 0x92, 0x02}};
  std::string seen;
  for (const port_access& a : accesses) {
    char line[40];
    std::snprintf(line, sizeof(line), "%s 0x%02x 0x%02x\n", a.write ? "out" : "in", a.port, a.value);
    seen += line;
  }
  EXPECT_EQ(accesses, expected) << seen;
}

}  // namespace
