// Guest physical memory: the address map, memory handlers, SMRAM, the RAM
// pool, code-page write stamps, firmware images and the saved block map.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "cpu/cpu.h"
#include "framework/devices.h"
#include "framework/memory.h"
#include "framework/pc_system.h"
#include "framework/siminterface.h"
#include "support/test_env.h"

namespace {

// Sixty-four bits wide so that 4096 * MB gives 4 GB and does not wrap to 0.
constexpr uint64_t MB = 0x100000;

// The host bridge's PAM answer for 0xC0000-0xFFFFF: 0 ROM, 1 RAM.
class fake_pci_bridge : public qz_pci_bridge_stub_c {
 public:
  // The address is ignored: one answer holds for the whole area, which a test changes between two
  // accesses to see ROM or shadow RAM at the same place.
  unsigned rd_memType(uint32_t) override { return read_type; }
  unsigned wr_memType(uint32_t) override { return write_type; }
  unsigned read_type = 0, write_type = 0;
};

// i * 7 repeats after 256 bytes; i >> 8 shifts each further group by one, so data that ends up a
// page or slot away does not compare equal.
std::string pattern(size_t size, unsigned seed) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; i++) s[i] = char((i * 7 + seed + (i >> 8)) & 0xFF);
  return s;
}

// An option ROM image whose bytes sum to 0 modulo 256.
std::string checksummed(std::string s) {
  // Taking the total, last byte included, off the last byte makes the sum 0. For the bytes 10 and
  // 20 the total is 30, the last becomes 246, and 10 + 246 is 256. The string must not be empty.
  uint8_t sum = 0;
  for (char c : s) sum = uint8_t(sum + uint8_t(c));
  s.back() = char(uint8_t(s.back()) - sum);
  return s;
}

// Works on its own qz_memory_c, but the bridge pointer, A20 mask, SMM flag, invalidation hook and
// write stamps belong to the whole program. SetUp gives the first four known values and TearDown
// undoes the changes.
class MemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_option_tree_for_test();
    set_option("pci.i440fx_support", false);
    sim_interface->init_state_root();
    saved_bridge = device_hub.dev_pci_bridge;
    // The fake stands in for the bridge during the test; the old pointer is kept because the fake
    // dies with the fixture.
    device_hub.dev_pci_bridge = &bridge;
    the_cpu.in_smm = false;
    pc_system.a20_mask = 0xFFFFFFFF;
    invalidated.clear();
    // A lambda used as a plain hook cannot capture the fixture, so it writes to a static member.
    invalidate_code_page_hook = [](uint32_t paddr) { invalidated.push_back(paddr); };
  }
  void TearDown() override {
    device_hub.dev_pci_bridge = saved_bridge;
    pc_system.a20_mask = 0xFFFFFFFF;
    the_cpu.in_smm = false;
    invalidate_code_page_hook = [](uint32_t) {};
    // Stamps set by one test would otherwise make writes in the next one look like writes into
    // code pages.
    std::memset(page_write_stamps, 0, sizeof(page_write_stamps));
  }

  // May be called several times in a test, once per table row. The state tree is rebuilt each time
  // before setup_memory(), whose parameters SavedBlockMapIsCheckedOnRestore looks up in it.
  void setup(uint64_t guest_mb, uint64_t host_mb, bool pci = false) {
    set_option("pci.i440fx_support", pci);
    sim_interface->init_state_root();
    mem.setup_memory(guest_mb * MB, host_mb * MB);
  }
  // Returns the path by value. Calling c_str() on the result inside a function argument is fine,
  // as the temporary lives until that call is over.
  std::string file_with(const std::string& name, const std::string& bytes) {
    std::string path = dir.file(name);
    write_file(path, bytes);
    return path;
  }
  // The preset makes three results distinct: a value that was read, 0xFF from an empty address,
  // and a buffer nobody wrote to. A null cpu stands for a device's access.
  uint8_t read8(uint32_t addr, qz_cpu_c* cpu = &the_cpu, uint8_t preset = 0x5A) {
    uint8_t v = preset;
    mem.readPhysicalPage(cpu, addr, 1, &v);
    return v;
  }
  void write8(uint32_t addr, uint8_t v, qz_cpu_c* cpu = &the_cpu) {
    mem.writePhysicalPage(cpu, addr, 1, &v);
  }
  // Splits at 4 KB boundaries, because an access across pages puts a line in the log and several
  // tests expect the log to be empty.
  std::string read_bytes(uint32_t addr, size_t n, qz_cpu_c* cpu = &the_cpu) {
    std::string s(n, '\0');
    for (size_t done = 0; done < n;) {
      size_t chunk = std::min<size_t>(n - done, 0x1000 - ((addr + done) & 0xFFF));
      mem.readPhysicalPage(cpu, uint32_t(addr + done), unsigned(chunk), &s[done]);
      done += chunk;
    }
    return s;
  }

  static inline std::vector<uint32_t> invalidated;
  qz_memory_c mem;
  fake_pci_bridge bridge;
  qz_pci_bridge_stub_c* saved_bridge = nullptr;
  temp_dir dir;
};

// ------------------------------------------------------------ address map

TEST_F(MemoryTest, AddressMapForReadsAndWrites) {
  // FF means the access was answered with ones; UNCHANGED means it was not answered and the
  // caller's buffer kept its old contents.
  enum result_t { RAM, ROM, FF, UNCHANGED };
  struct {
    uint32_t addr;
    bool device;  // a DMA access instead of the processor's
    bool pci;
    unsigned pam_read, pam_write;
    result_t read;      // what a read finds after a write of a fresh byte
    bool write_sticks;  // the write reached RAM (seen later with PAM on RAM)
  } const cases[] = {
      {0x00000500, false, false, 0, 0, RAM, true},
      {0x0009FFFF, true, false, 0, 0, RAM, true},
      {0x000A0000, false, false, 0, 0, RAM, true},
      {0x000B8000, true, false, 0, 0, UNCHANGED, false},  // VGA window without adapter
      {0x000C0000, false, false, 0, 0, ROM, false},
      {0x000E0000, false, false, 0, 0, ROM, false},
      {0x000FFFF0, true, false, 0, 0, ROM, false},
      {0x000C8000, false, true, 0, 0, ROM, false},  // PAM: ROM, writes dropped
      {0x000F0000, false, true, 1, 1, RAM, true},   // PAM: shadow RAM
      {0x000E4000, true, true, 0, 1, ROM, true},    // PAM: read ROM, write RAM
      {0x00100000, false, false, 0, 0, RAM, true},
      {0x01FFFFFF, false, false, 0, 0, RAM, true},
      {0x02000000, false, false, 0, 0, FF, false},  // at len: nothing there
      {0xFEC00000, true, false, 0, 0, FF, false},
      {0xFFE00000, false, false, 0, 0, ROM, false},
      {0xFFFFFFF0, false, false, 0, 0, ROM, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << "address 0x" << c.addr
                                      << (c.device ? " device" : " processor")
                                      << (c.pci ? " pci" : ""));
    // Each row starts with new memory and new ROM images, so no byte of an earlier row can satisfy
    // a later one.
    setup(32, 32, c.pci);
    // The 128 KB BIOS given address 0 ends at 4 GB, so it begins at 0xFFFE0000 and appears again
    // at 0xE0000. The 32 KB VGA image covers 0xC0000 to 0xC7FFF.
    std::string bios = pattern(0x20000, 1), vga = checksummed(pattern(0x8000, 2));
    mem.load_rom_image(file_with("bios", bios).c_str(), 0, ROM_SYSTEM_BIOS);
    mem.load_rom_image(file_with("vga", vga).c_str(), 0xC0000, ROM_VGA_BIOS);
    // Stays 0xFF where the ROM area holds no image, as at 0xC8000 and 0xFFE00000: empty ROM reads
    // as ones.
    uint8_t rom_byte = 0xFF;
    if (c.addr >= 0xFFFE0000)
      rom_byte = uint8_t(bios[c.addr - 0xFFFE0000]);
    else if (c.addr >= 0xE0000 && c.addr < 0x100000)
      rom_byte = uint8_t(bios[c.addr - 0xE0000]);
    else if (c.addr >= 0xC0000 && c.addr < 0xC0000 + vga.size())
      rom_byte = uint8_t(vga[c.addr - 0xC0000]);
    bridge.read_type = c.pam_read;
    bridge.write_type = c.pam_write;
    qz_cpu_c* cpu = c.device ? nullptr : &the_cpu;
    // XOR with a nonzero constant makes this differ from the ROM byte, so a write that got into
    // ROM cannot pass for the original contents.
    uint8_t fresh = uint8_t(rom_byte ^ 0xA5);
    write8(c.addr, fresh, cpu);
    uint8_t got = read8(c.addr, cpu, 0x5A);
    switch (c.read) {
      case RAM: EXPECT_EQ(got, fresh); break;
      case ROM: EXPECT_EQ(got, rom_byte); break;
      case FF: EXPECT_EQ(got, 0xFF); break;
      case UNCHANGED: EXPECT_EQ(got, 0x5A); break;
    }
    // Turning reads over to RAM uncovers what the write did. At 0xE4000 reads gave ROM while
    // writes went to RAM, so the fresh byte appears now; at 0xC8000 the write was dropped.
    if (c.pci) {
      bridge.read_type = 1;
      EXPECT_EQ(read8(c.addr, cpu) == fresh, c.write_sticks);
    }
    // Wider accesses follow the same map.
    uint64_t wide = 0x1122334455667788ull, back = 0;
    // Rounding down to a multiple of 8 keeps the access inside one page: 0x9FFFF becomes 0x9FFF8.
    mem.writePhysicalPage(cpu, c.addr & ~7u, 8, &wide);
    mem.readPhysicalPage(cpu, c.addr & ~7u, 8, &back);
    if (c.read == RAM && c.write_sticks) {
      EXPECT_EQ(back, wide);
    }
    // An unclaimed address must fill the full length with ones, not just the first byte.
    if (c.read == FF) {
      EXPECT_EQ(back, ~0ull);
    }
  }
}

// The closed gate clears address bit 20, so odd megabytes fold onto the even one below. 0x100123
// becomes 0x000123, and 0x300456 becomes 0x200456.
TEST_F(MemoryTest, A20GateFoldsTheSecondMegabyteOntoTheFirst) {
  setup(4, 4);
  write8(0x000123, 0x11);
  write8(0x100123, 0x22);
  write8(0x300456, 0x44);
  pc_system.a20_mask = 0xFFEFFFFF;
  EXPECT_EQ(read8(0x100123), 0x11);
  write8(0x300456, 0x33);  // lands at 0x200456
  // Pointers handed out for direct access must pass through the same mask, or fetches and reads
  // through them would see different memory than the page path.
  EXPECT_EQ(mem.getHostMemAddr(MEM_READ, &the_cpu, 0x100123),
            mem.getHostMemAddr(MEM_READ, &the_cpu, 0x000123));
  pc_system.a20_mask = 0xFFFFFFFF;
  // With the gate open again the bytes at 0x100123 and 0x300456 are as first written: the masked
  // accesses went elsewhere and did not overwrite them.
  EXPECT_EQ(read8(0x100123), 0x22);
  EXPECT_EQ(read8(0x200456), 0x33);
  EXPECT_EQ(read8(0x300456), 0x44);
}

// getHostMemAddr() gives a pointer for direct access, or null when the caller has to use the page
// functions. A pointer must show the same bytes those functions would.
TEST_F(MemoryTest, HostPointersAgreeWithTheAccessPaths) {
  // FF is a readable page of ones for addresses without memory; writing there gets null, as it
  // does for ROM.
  enum result_t { NONE, RAM, ROM, FF };
  struct {
    int kind;
    uint32_t addr;
    bool pci;
    unsigned pam_read;
    result_t result;
  } const cases[] = {
      {MEM_READ, 0x00001000, false, 0, RAM},
      {MEM_WRITE, 0x00001000, false, 0, RAM},
      {MEM_EXECUTE, 0x0009F000, false, 0, RAM},
      {MEM_READ, 0x000A0000, false, 0, NONE},
      {MEM_EXECUTE, 0x000B0000, false, 0, NONE},
      {MEM_READ, 0x000C0000, false, 0, ROM},
      {MEM_WRITE, 0x000C0000, false, 0, NONE},
      {MEM_EXECUTE, 0x000F0000, false, 0, ROM},
      {MEM_READ, 0x000F0000, true, 0, ROM},
      {MEM_READ, 0x000F0000, true, 1, RAM},
      {MEM_WRITE, 0x000F0000, true, 1, NONE},  // shadow RAM is written through the page path
      {MEM_READ, 0x00800000, false, 0, RAM},
      {MEM_READ, 0x01000000, false, 0, FF},
      {MEM_WRITE, 0x01000000, false, 0, NONE},
      {MEM_EXECUTE, 0xFFFFF000, false, 0, ROM},
      {MEM_WRITE, 0xFFFFF000, false, 0, NONE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "kind " << c.kind << std::hex << " address 0x" << c.addr
                                      << (c.pci ? " pci" : ""));
    setup(16, 16, c.pci);
    std::string bios = pattern(0x20000, 3), vga = checksummed(pattern(0x8000, 4));
    mem.load_rom_image(file_with("bios", bios).c_str(), 0, ROM_SYSTEM_BIOS);
    mem.load_rom_image(file_with("vga", vga).c_str(), 0xC0000, ROM_VGA_BIOS);
    bridge.read_type = c.pam_read;
    uint8_t* p = mem.getHostMemAddr(c.kind, &the_cpu, c.addr);
    switch (c.result) {
      case NONE: EXPECT_EQ(p, nullptr); break;
      case RAM:
        ASSERT_NE(p, nullptr);
        *p = 0xC3;
        // The byte stored through the pointer must appear on the page path, which proves that both
        // use the same storage and the pointer is not to a copy.
        EXPECT_EQ(read8(c.addr), 0xC3);
        break;
      case ROM:
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(*p, read8(c.addr));
        EXPECT_EQ(std::memcmp(p, read_bytes(c.addr, 16).data(), 16), 0);
        break;
      case FF:
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p[0], 0xFF);
        // Checks the last byte of the page too, because a caller may read up to the page end
        // through this pointer.
        EXPECT_EQ(p[0xFFF - (c.addr & 0xFFF)], 0xFF);
        break;
    }
    // The device form answers as the processor's does outside SMRAM.
    if (c.kind != MEM_EXECUTE) {
      // This overload takes the address first and the kind second, the reverse of the one with a
      // processor.
      EXPECT_EQ(mem.getHostMemAddr(c.addr, c.kind), p);
    }
  }
}

// ------------------------------------------------------- memory handlers

struct handler_log {
  std::vector<std::string> calls;
  // When false the handler declines by returning false, and the memory code has to look further.
  // Declined calls are logged too.
  bool serve = true;
};

// Addresses are logged in decimal: 0xA1234 appears as 660020. The buffer is filled just when the
// handler serves the access, so a declined read leaves it untouched.
bool handler_read(uint32_t addr, unsigned len, void* data, void* param) {
  auto* log = static_cast<handler_log*>(param);
  log->calls.push_back("read " + std::to_string(addr) + " " + std::to_string(len));
  if (log->serve) std::memset(data, 0xAB, len);
  return log->serve;
}
bool handler_write(uint32_t addr, unsigned len, void*, void* param) {
  auto* log = static_cast<handler_log*>(param);
  log->calls.push_back("write " + std::to_string(addr) + " " + std::to_string(len));
  return log->serve;
}
// Behaves like handler_read but has another address. Removal compares function pointers, so this
// lets a test name the wrong reader and tell two overlapping handlers apart.
bool other_read(uint32_t addr, unsigned len, void* data, void* param) {
  return handler_read(addr, len, data, param);
}

// Walks through one life of several handlers on the same memory object; later steps rely on the
// registrations and serve flags left by earlier ones.
TEST_F(MemoryTest, MemoryHandlerRules) {
  setup(32, 32);
  handler_log vga, bar, older;
  // Refused: an empty range or a missing handler.
  EXPECT_FALSE(mem.add_memory_handler(&vga, handler_read, handler_write, 0xB0000, 0xAFFFF));
  EXPECT_FALSE(mem.add_memory_handler(&vga, nullptr, handler_write, 0xA0000, 0xBFFFF));
  EXPECT_FALSE(mem.add_memory_handler(&vga, handler_read, nullptr, 0xA0000, 0xBFFFF));

  ASSERT_TRUE(mem.add_memory_handler(&vga, handler_read, handler_write, 0xA0000, 0xBFFFF));
  // A device read of the window reaches the adapter.
  EXPECT_EQ(read8(0xA1234, nullptr), 0xAB);
  write8(0xBFFFF, 1, nullptr);
  EXPECT_EQ(vga.calls, (std::vector<std::string>{"read 660020 1", "write 786431 1"}));
  // The page under a handler gets no host pointer, nor does the page of a
  // handler that begins inside it.
  EXPECT_EQ(mem.getHostMemAddr(MEM_READ, &the_cpu, 0xA0000), nullptr);
  // The page just below the window keeps its pointer: handlers block direct access by page, not
  // for the megabyte they share.
  EXPECT_NE(mem.getHostMemAddr(MEM_READ, &the_cpu, 0x9F000), nullptr);
  // Just 16 bytes from offset 0x800 of the page. Direct access would bypass the handler there, so
  // the whole page loses its pointer, while accesses outside the 16 bytes are still answered as if
  // it were absent.
  ASSERT_TRUE(mem.add_memory_handler(&bar, handler_read, handler_write, 0xE0000800, 0xE000080F));
  EXPECT_EQ(mem.getHostMemAddr(MEM_READ, &the_cpu, 0xE0000000), nullptr);
  EXPECT_EQ(read8(0xE0000000), 0xFF);  // below the handler's range
  EXPECT_EQ(read8(0xE0000804), 0xAB);

  // Newest first; a handler that declines passes the access on.
  ASSERT_TRUE(mem.add_memory_handler(&older, handler_read, handler_write, 0x1F00000, 0x20FFFFF));
  // The range of the older handler is the last megabyte of the 32 MB and the first one beyond it.
  // The newer one covers 64 KB inside the RAM part.
  handler_log newer;
  ASSERT_TRUE(mem.add_memory_handler(&newer, other_read, handler_write, 0x1F80000, 0x1F8FFFF));
  newer.serve = false;
  EXPECT_EQ(read8(0x1F80010), 0xAB);
  // One call each: the newer handler was asked and declined, then the older one served the read.
  EXPECT_EQ(newer.calls.size(), 1u);
  EXPECT_EQ(older.calls.size(), 1u);
  older.serve = false;
  // With both declining, the write goes on to the RAM beneath.
  write8(0x1F80010, 0x42);
  EXPECT_EQ(read8(0x1F80010), 0x42);  // both declined: RAM
  // A range over two 1 MB pages is found from either; beyond RAM the
  // declined access reads 0xFF.
  EXPECT_EQ(read8(0x20FFFFF), 0xFF);
  EXPECT_EQ(older.calls.back(), "read " + std::to_string(0x20FFFFF) + " 1");

  // Removal needs all four to match, and takes only that record.
  EXPECT_FALSE(mem.remove_memory_handler(handler_read, handler_write, 0x1F00000, 0x20FFFFE));
  EXPECT_FALSE(mem.remove_memory_handler(other_read, handler_write, 0x1F00000, 0x20FFFFF));
  EXPECT_TRUE(mem.remove_memory_handler(handler_read, handler_write, 0x1F00000, 0x20FFFFF));
  // The record is gone, so a repeated removal reports false.
  EXPECT_FALSE(mem.remove_memory_handler(handler_read, handler_write, 0x1F00000, 0x20FFFFF));
  newer.serve = true;
  EXPECT_EQ(read8(0x1F80010), 0xAB);  // the neighbour on the same page stays
  vga.calls.clear();
  EXPECT_EQ(read8(0xA0000, nullptr), 0xAB);
  EXPECT_EQ(vga.calls.size(), 1u);
  EXPECT_TRUE(mem.remove_memory_handler(handler_read, handler_write, 0xA0000, 0xBFFFF));
  // Without an adapter nothing answers a device in the window, and the preset stays.
  EXPECT_EQ(read8(0xA0000, nullptr, 0x77), 0x77);
}

// The table amounts to two conditions. Data accesses of the processor reach SMRAM when it is
// enabled and either open, or the processor is in SMM and SMRAM is not closed. Code fetches need
// it enabled and either open or the processor in SMM; closed does not matter to them.
TEST_F(MemoryTest, SmramRule) {
  struct {
    bool enabled, open, closed, in_smm;
    bool cpu_reads_ram;   // data access of the processor bypasses the adapter
    bool code_pointer;    // instruction fetch gets a host pointer
  } const cases[] = {
      {false, false, false, false, false, false},
      {false, true, false, true, false, false},
      {true, true, false, false, true, true},
      {true, true, true, false, true, true},
      {true, false, false, true, true, true},
      {true, false, true, true, false, true},  // closed: data to the adapter, code from SMRAM
      {true, false, false, false, false, false},
  };
  setup(8, 8);
  handler_log vga;
  ASSERT_TRUE(mem.add_memory_handler(&vga, handler_read, handler_write, 0xA0000, 0xBFFFF));
  int row = 0;
  // Memory and adapter are shared by the rows; just the flags change, so each row sets all four.
  for (const auto& c : cases) {
    SCOPED_TRACE("row " + std::to_string(row++));
    mem.smram_enabled = c.enabled;
    mem.smram_open = c.open;
    mem.smram_closed = c.closed;
    the_cpu.in_smm = c.in_smm;
    vga.calls.clear();
    write8(0xA8000, 0x3C);
    uint8_t got = read8(0xA8000);
    EXPECT_EQ(got, c.cpu_reads_ram ? 0x3C : 0xAB);
    // Two calls mean that both the write and the read went to the adapter; none means that both
    // stayed in RAM.
    EXPECT_EQ(vga.calls.size(), c.cpu_reads_ram ? 0u : 2u);
    // Devices always reach the adapter.
    EXPECT_EQ(read8(0xA8000, nullptr), 0xAB);
    uint8_t* code = mem.getHostMemAddr(MEM_EXECUTE, &the_cpu, 0xA8000);
    EXPECT_EQ(code != nullptr, c.code_pointer);
    // The contents are compared just when this row's write went to RAM. With SMRAM closed the
    // write went to the adapter, so the fetch pointer may show something else.
    if (code && c.cpu_reads_ram) {
      EXPECT_EQ(*code, 0x3C);
    }
    // Data accesses get no pointer even where SMRAM is reachable, and neither does a fetch without
    // a processor. These accesses have to take the page path, where the flags are tested each
    // time.
    EXPECT_EQ(mem.getHostMemAddr(MEM_READ, &the_cpu, 0xA8000), nullptr);
    EXPECT_EQ(mem.getHostMemAddr(MEM_EXECUTE, nullptr, 0xA8000), nullptr);
  }
}

// ------------------------------------------------------------ RAM pool

TEST_F(MemoryTest, ExhaustedPoolIsAPanicAndTheBlockReadsAsNothing) {
  // Guest RAM is larger than the host pool: 32 blocks of 1 MB share 16, and a block gets its
  // storage at the first write.
  setup(32, 16);
  log_capture log;
  // Touches the even megabytes 0, 2, up to 30, each at its own offset b, which uses up the pool
  // exactly. The first write lands at 0 with value 1, the second at 0x200001 with value 2.
  for (uint32_t b = 0; b < 16; b++) write8(b * 0x200000 % (32 * MB) + b, uint8_t(b + 1));
  for (uint32_t b = 0; b < 16; b++) EXPECT_EQ(read8(b * 0x200000 % (32 * MB) + b), b + 1);
  EXPECT_EQ(log.text(), "");
  // Block 1 is the 17th distinct megabyte.
  write8(0x100010, 0x99);
  EXPECT_EQ(read8(0x100010), 0xFF);
  uint32_t word = 0x12345678;
  mem.writePhysicalPage(&the_cpu, 0x100020, 4, &word);
  mem.readPhysicalPage(&the_cpu, 0x100020, 4, &word);
  EXPECT_EQ(word, 0xFFFFFFFF);
  // A write pointer must be refused, since there is nowhere to store. Reading gets a page of ones,
  // in line with the 0xFF from the page path.
  EXPECT_EQ(mem.getHostMemAddr(MEM_WRITE, &the_cpu, 0x100000), nullptr);
  uint8_t* p = mem.getHostMemAddr(MEM_READ, &the_cpu, 0x100000);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(*p, 0xFF);
  std::string text = log.text();
  const char* message = "[MEM0 ] >>PANIC<< FATAL ERROR: all available memory is already allocated !";
  size_t first = text.find(message);
  EXPECT_NE(first, std::string::npos) << text;
  // Several accesses above needed storage for the block, but the message comes just once and does
  // not flood the log.
  EXPECT_EQ(text.find(message, first + 1), std::string::npos) << "said more than once:\n" << text;
  // The blocks that have storage go on working.
  EXPECT_EQ(read8(0x200001), 2);
}

// Sizes outside the option's range are stored after their report; the memory
// still covers the first megabyte and no more than the 4 GB address space.
TEST_F(MemoryTest, GuestSizeOutsideItsRangeIsBroughtIntoIt) {
  struct size_case {
    uint64_t guest, host;
    uint64_t len;
    const char* message;
  };
  // The first row raises 0 to the minimum, the second caps a huge size at 4 GB, and the third is
  // exactly the upper limit and passes without a message. The first row also has an empty pool.
  const size_case cases[] = {
      {0, 0, MB, "guest RAM of 0 bytes is outside 1 MB to 4 GB, using 1 MB"},
      {uint64_t(99999999999) << 20, MB, uint64_t(4096) * MB,
       "guest RAM of 104857599998951424 bytes is outside 1 MB to 4 GB, using 4096 MB"},
      {uint64_t(4096) * MB, MB, uint64_t(4096) * MB, nullptr},
  };
  for (const size_case& c : cases) {
    set_option("pci.i440fx_support", true);
    sim_interface->init_state_root();
    // Sends the BIOS area to RAM for both directions, so an access at 0xC0000 tests the first
    // megabyte and not ROM.
    bridge.read_type = bridge.write_type = 1;
    log_capture log;
    // Calls setup_memory() directly because setup() takes megabytes and these sizes are given in
    // bytes.
    mem.setup_memory(c.guest, c.host);
    EXPECT_EQ(mem.get_memory_len(), c.len) << c.guest;
    // Shadow RAM of the BIOS area is RAM of the first megabyte.
    write8(0xC0000, 0x42);
    // With no host memory the write has nowhere to go and the byte reads as 0xFF, though the guest
    // size itself was corrected.
    EXPECT_EQ(read8(0xC0000), c.host ? 0x42 : 0xFF) << c.guest;
    EXPECT_NE(mem.getHostMemAddr(MEM_READ, &the_cpu, 0xC0000), nullptr) << c.guest;
    std::string text = log.text();
    if (c.message)
      EXPECT_NE(text.find(std::string("[MEM0 ] >>PANIC<< ") + c.message), std::string::npos)
          << text;
    else
      EXPECT_EQ(text, "");
    bridge.read_type = bridge.write_type = 0;
    // Gives the memory back before the next row sets up another size.
    mem.release_memory();
  }
}

// Eight bytes from 0x1FFFFC span two guest blocks whose storage is not adjacent. The access must
// be split into 4 bytes on each page, each with its own address lookup.
TEST_F(MemoryTest, CrossPageDeviceAccessStaysOnEachPagesOwnBlock) {
  setup(8, 8);
  // Guest block 2 takes pool block 0, block 1 pool block 1: the end of
  // guest block 1 is followed in the pool by the storage of guest block 3.
  write8(0x200000, 0);
  write8(0x100000, 0);
  write8(0x300000, 0);
  // Stamps are indexed by page number, the address shifted right by 12, so 0x200 stands for
  // 0x200000. The top bit marks a page that holds code.
  page_write_stamps[0x200] = 0x80000123;
  log_capture log;
  const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  mem.writePhysicalPage(nullptr, 0x1FFFFC, 8, data);
  EXPECT_NE(log.text().find("writePhysicalPage: cross page access at address 0x001ffffc, len=8"),
            std::string::npos)
      << log.text();
  EXPECT_EQ(read_bytes(0x1FFFFC, 4), std::string("\1\2\3\4", 4));
  EXPECT_EQ(read_bytes(0x200000, 4), std::string("\5\6\7\10", 4));
  // Copying all 8 bytes in one run would have put 5 to 8 into the storage of guest block 3. Its
  // first byte is still 0.
  EXPECT_EQ(read8(0x300000), 0);
  // The second page's code stamp saw the write.
  EXPECT_EQ(invalidated, std::vector<uint32_t>{0x200000});
  // The write clears the top bit and lowers the count by one: 0x80000123 becomes 0x00000122.
  EXPECT_EQ(page_write_stamps[0x200], 0x00000122u);
  uint8_t back[8] = {};
  mem.readPhysicalPage(nullptr, 0x1FFFFC, 8, back);
  EXPECT_EQ(std::memcmp(back, data, 8), 0);
  EXPECT_NE(log.text().find("readPhysicalPage: cross page access at address 0x001ffffc, len=8"),
            std::string::npos);
}

TEST_F(MemoryTest, WritesIntoCodePagesMoveTheirStampOn) {
  setup(8, 8);
  handler_log mmio;
  ASSERT_TRUE(mem.add_memory_handler(&mmio, handler_read, handler_write, 0x500000, 0x500FFF));
  // The pages of the device, the address beyond RAM and the ROM are marked as well, so a hook call
  // for a write that changes no RAM would be noticed.
  for (uint32_t page : {0x12u, 0x13u, 0x500u, 0x800u, 0xFFFFFu}) page_write_stamps[page] = 0x80000010;
  write8(0x12345, 1);
  EXPECT_EQ(invalidated, std::vector<uint32_t>{0x12345});
  // From 0x80000010 to 0x0000000F: the code mark is gone and the count is one lower, so decoded
  // code kept with the old stamp no longer matches.
  EXPECT_EQ(page_write_stamps[0x12], 0x0000000Fu);
  // The first write took the mark away, so the second one on the same page costs no further hook
  // call.
  write8(0x12346, 1);  // no code on the page any more
  EXPECT_EQ(invalidated.size(), 1u);
  write8(0x500010, 1);   // served by a device
  write8(0x800000, 1);   // beyond RAM
  write8(0xFFFFF000, 1);  // ROM
  EXPECT_EQ(invalidated.size(), 1u);
  EXPECT_EQ(page_write_stamps[0x13], 0x80000010u);
  // Uses the last byte of page 0x13, whose mark the writes to other pages left alone.
  note_ram_write(0x13FFF);  // the processor's own stores use the same test
  EXPECT_EQ(invalidated.back(), 0x13FFFu);
  EXPECT_EQ(page_write_stamps[0x13], 0x0000000Fu);
}

// --------------------------------------------------------- firmware images

const char SEABIOS[] = "/usr/share/seabios/bios.bin";
const char STDVGA[] = "/usr/share/seabios/vgabios-stdvga.bin";

// Reads the installed image from the host and compares it byte for byte with what the guest sees
// at its two places. A host without the package fails the test at the first ASSERT.
TEST_F(MemoryTest, SeaBiosAtTheDefaultAddressEndsAtFourGigabytes) {
  std::string bios = read_file(SEABIOS);
  ASSERT_FALSE(bios.empty()) << SEABIOS << " is not installed (Debian package seabios, scripts/setup)";
  ASSERT_EQ(bios.size() % 0x10000, 0u);
  setup(32, 32);
  log_capture log;
  mem.load_rom_image(SEABIOS, 0, ROM_SYSTEM_BIOS);
  EXPECT_EQ(log.text(), "");
  // For an image of 256 KB the base is 0x100000000 - 0x40000 = 0xFFFC0000. The subtraction is done
  // in 64 bits because 4 GB does not fit in 32.
  uint32_t base = uint32_t((uint64_t(1) << 32) - bios.size());
  EXPECT_EQ(read_bytes(base, bios.size()), bios);
  // The reset vector is the image's last 16 bytes: a far jump into F000.
  std::string tail = bios.substr(bios.size() - 16);
  EXPECT_EQ(read_bytes(0xFFFFFFF0, 16), tail);
  EXPECT_EQ(uint8_t(tail[0]), 0xEA);
  // The last 128 KB show below 1 MB as well.
  size_t shown = std::min<size_t>(bios.size(), 0x20000);
  EXPECT_EQ(read_bytes(uint32_t(0x100000 - shown), shown), bios.substr(bios.size() - shown));
  // Instruction fetches go through host pointers, so both addresses of the reset code are checked
  // on that path too.
  EXPECT_EQ(std::memcmp(mem.getHostMemAddr(MEM_EXECUTE, &the_cpu, 0xFFFF0), tail.data(), 16), 0);
  EXPECT_EQ(std::memcmp(mem.getHostMemAddr(MEM_EXECUTE, &the_cpu, 0xFFFFFFF0), tail.data(), 16), 0);
}

TEST_F(MemoryTest, VgaBiosChecksum) {
  std::string vga = read_file(STDVGA);
  ASSERT_FALSE(vga.empty()) << STDVGA << " is not installed (Debian package seabios, scripts/setup)";
  setup(32, 32);
  {
    // The block ends this capture before the second part opens its own.
    log_capture log;
    mem.load_rom_image(STDVGA, 0xC0000, ROM_VGA_BIOS);
    EXPECT_EQ(log.text(), "");
    EXPECT_EQ(read_bytes(0xC0000, vga.size()), vga);
  }
  std::string bad = vga;
  // Flipping the lowest bit changes the byte sum by one, so it is no longer 0 modulo 256.
  bad[0x100] = char(bad[0x100] ^ 0x01);
  std::string path = file_with("vgabios-bad.bin", bad);
  setup(32, 32);
  log_capture log;
  mem.load_rom_image(path.c_str(), 0xC0000, ROM_VGA_BIOS);
  // A wrong checksum is reported but does not stop the load, as the comparison after this shows.
  EXPECT_NE(log.text().find("[MEM0 ] >>PANIC<< ROM: checksum error in VGA BIOS image: '" + path + "'"),
            std::string::npos)
      << log.text();
  EXPECT_EQ(read_bytes(0xC0000, bad.size()), bad);  // loaded all the same
}

TEST_F(MemoryTest, OptionRomsTakeFreeSlotsOnly) {
  std::string bios = read_file(SEABIOS), vga = read_file(STDVGA);
  ASSERT_FALSE(bios.empty() || vga.empty()) << "the seabios package is not installed (scripts/setup)";
  setup(32, 32);
  mem.load_rom_image(SEABIOS, 0, ROM_SYSTEM_BIOS);
  mem.load_rom_image(STDVGA, 0xC0000, ROM_VGA_BIOS);
  // 39936 bytes of VGA BIOS take the 2 KB slots up to 0xCA000.
  std::string option = checksummed(pattern(0x12400, 9));
  // The option ROM has 0x12400 bytes. Loaded at 0xCA000 it ends at 0xDC400, which decides the
  // outcome of the rows below.
  std::string path = file_with("option.rom", option);
  // The rows run in order on the same memory. The second one loads its ROM, and the third collides
  // with exactly that copy.
  struct {
    uint32_t addr;
    const char* message;  // null: loaded
  } const cases[] = {
      {0xC8000, "ROM: address space 0xc8000 already in use"},
      {0xCA000, nullptr},
      {0xCC000, "ROM: address space 0xcc000 already in use"},  // over the first option ROM
      {0xE0000, "ROM: address space 0xe0000 already in use"},  // over the system BIOS
      {0xDC000, "ROM: ROM address space out of range"},        // would reach into 0xE0000
      {0xB8000, "ROM: ROM address space out of range"},
      {0xF0000, "ROM: ROM address space out of range"},        // would run past 1 MB
      {0xDC400, "ROM: ROM image must start at a 2k boundary"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << "option ROM at 0x" << c.addr);
    // A snapshot of the whole ROM area, 0xC0000 to 0xFFFFF. A refused image must leave all of it
    // as it was, including the part before the collision.
    std::string before = read_bytes(0xC0000, 0x40000);
    log_capture log;
    mem.load_rom_image(path.c_str(), c.addr, ROM_OPTION);
    if (c.message) {
      EXPECT_NE(log.text().find(std::string("[MEM0 ] >>PANIC<< ") + c.message), std::string::npos)
          << log.text();
      EXPECT_EQ(read_bytes(0xC0000, 0x40000), before) << "written over taken ROM space";
    } else {
      EXPECT_EQ(log.text(), "");
      EXPECT_EQ(read_bytes(c.addr, option.size()), option);
    }
  }
  // After all attempts the VGA BIOS and the system BIOS are still intact.
  EXPECT_EQ(read_bytes(0xC0000, vga.size()), vga);
  EXPECT_EQ(read_bytes(0xE0000, 0x20000), bios.substr(bios.size() - 0x20000));
  // A new simulation starts with all slots free again.
  setup(32, 32);
  log_capture log;
  // The same two loads succeed on the fresh memory, so slots taken in the previous run are not
  // remembered.
  mem.load_rom_image(STDVGA, 0xC0000, ROM_VGA_BIOS);
  mem.load_rom_image(path.c_str(), 0xCA000, ROM_OPTION);
  EXPECT_EQ(log.text(), "");
}

TEST_F(MemoryTest, RomImageChecksAndMessages) {
  // Each file is made to fail one test: 0x10000 bytes is a fine BIOS size but ends in the wrong
  // place at the given addresses, 1000 is no multiple of 512, and the two big ones exceed their
  // limits by 512 bytes, so the multiple-of-512 test cannot be what stops them.
  std::string small = file_with("small.bin", pattern(0x10000, 5));
  std::string odd = file_with("odd.bin", pattern(1000, 6));
  std::string huge = file_with("huge.bin", pattern(0x20200, 7));
  std::string too_big_bios = file_with("bigbios.bin", pattern(0x200200, 8));
  std::string missing = dir.file("missing.bin");
  // A missing option ROM is passed over without a line, while a missing system or VGA BIOS is a
  // panic.
  struct {
    const char* path;
    uint32_t addr;
    int kind;
    std::string message;  // empty: no line at all
  } const cases[] = {
      {"", 0, ROM_SYSTEM_BIOS, "ROM: System BIOS image undefined"},
      {"", 0xC0000, ROM_VGA_BIOS, "ROM: VGA BIOS image undefined"},
      {missing.c_str(), 0, ROM_SYSTEM_BIOS, "ROM: couldn't open ROM image file '" + missing + "'."},
      {missing.c_str(), 0xC0000, ROM_VGA_BIOS,
       "ROM: couldn't open ROM image file '" + missing + "'."},
      {missing.c_str(), 0xD0000, ROM_OPTION, ""},
      {too_big_bios.c_str(), 0, ROM_SYSTEM_BIOS, "ROM: ROM image too large"},
      {huge.c_str(), 0xC0000, ROM_VGA_BIOS, "ROM: ROM image too large"},
      {small.c_str(), 0xE0000, ROM_SYSTEM_BIOS, "ROM: System BIOS must end at 0xfffff"},
      {small.c_str(), 0xFFF00000, ROM_SYSTEM_BIOS, "ROM: System BIOS must end at 0xfffff"},
      {odd.c_str(), 0xD0000, ROM_OPTION, "ROM: ROM image size must be multiple of 512 (size = 1000)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " kind " + std::to_string(c.kind));
    setup(16, 16);
    log_capture log;
    mem.load_rom_image(c.path, c.addr, c.kind);
    if (c.message.empty())
      EXPECT_EQ(log.text(), "");
    else
      EXPECT_NE(log.text().find("[MEM0 ] >>PANIC<< " + c.message), std::string::npos) << log.text();
    // The top 64 KB stay empty in each case, so a rejected BIOS leaves nothing behind where the
    // processor starts.
    EXPECT_EQ(read_bytes(0xFFFF0000, 16), std::string(16, '\xFF'));
  }
}

TEST_F(MemoryTest, SystemBiosEndingAtOneMegabyteIsWhereReadsFindIt) {
  std::string bios = pattern(0x10000, 11);
  setup(16, 16);
  log_capture log;
  mem.load_rom_image(file_with("bios64k", bios).c_str(), 0xF0000, ROM_SYSTEM_BIOS);
  EXPECT_EQ(log.text(), "");
  EXPECT_EQ(read_bytes(0xF0000, 0x10000), bios);
  // The same 64 KB answer at the top of the 4 GB space as well, so the processor finds its reset
  // code there.
  EXPECT_EQ(read_bytes(0xFFFF0000, 0x10000), bios);
  // The half of the BIOS area below a 64 KB image is empty ROM, which leaves room for the option
  // ROM loaded next.
  EXPECT_EQ(read_bytes(0xE0000, 16), std::string(16, '\xFF'));
  // An option ROM may still sit below it.
  std::string option = checksummed(pattern(0x10000, 12));
  mem.load_rom_image(file_with("opt", option).c_str(), 0xE0000, ROM_OPTION);
  EXPECT_EQ(log.text(), "");
  EXPECT_EQ(read_bytes(0xE0000, 0x10000), option);
  EXPECT_EQ(read_bytes(0xF0000, 0x10000), bios);
}

TEST_F(MemoryTest, RamImages) {
  setup(4, 4);
  // From 0x80000 the image runs to 0x200000, across the legacy area and a 1 MB block boundary.
  std::string image = pattern(0x180000, 13);
  std::string path = file_with("ram.img", image);
  log_capture log;
  mem.load_ram_image(path.c_str(), 0x80000);
  EXPECT_EQ(log.text(), "");
  EXPECT_EQ(read_bytes(0x80000, 0x20000), image.substr(0, 0x20000));  // below the legacy area
  // Address 0x100000 corresponds to offset 0x80000 of the image. The part between 0xA0000 and
  // 0xFFFFF is not compared, because ordinary reads there go to the VGA window and the ROMs.
  EXPECT_EQ(read_bytes(0x100000, 0x100000), image.substr(0x80000, 0x100000));
  // Beyond guest RAM: refused, nothing written.
  std::string before = read_bytes(0x300000, 0x100000);
  // The end would be 0x480000, past the 4 MB. The size is checked before the first byte is stored,
  // as the unchanged last megabyte shows.
  mem.load_ram_image(path.c_str(), 0x300000);
  EXPECT_NE(log.text().find("[MEM0 ] >>PANIC<< RAM: RAM image '" + path + "'"), std::string::npos)
      << log.text();
  EXPECT_NE(log.text().find("does not fit in guest RAM of 4 MB"), std::string::npos);
  EXPECT_EQ(read_bytes(0x300000, 0x100000), before);
  // Here the end passes 4 GB; in 32 bits 0xFFF00000 + 0x180000 would come out as 0x80000 and look
  // small enough to fit.
  mem.load_ram_image(path.c_str(), 0xFFF00000);
  mem.load_ram_image(dir.file("none").c_str(), 0);
  EXPECT_NE(log.text().find("RAM: couldn't open RAM image file '" + dir.file("none") + "'."),
            std::string::npos);
}

// -------------------------------------------------------------- saved state

TEST_F(MemoryTest, SavedBlockMapIsCheckedOnRestore) {
  // Eight guest blocks share a pool of four. Pool blocks are given out in the order of first
  // writes, so the guest block number and the pool block number differ.
  setup(8, 4);
  write8(0x500000, 0x55);  // pool block 0
  write8(0x100000, 0x11);  // pool block 1
  // Uses EXPECT because ASSERT returns without a value and cannot stand in a lambda that returns a
  // pointer.
  auto num = [](const char* path) {
    qz_param_num_c* p = sim_interface->lookup_param_num(path);
    EXPECT_NE(p, nullptr) << path;
    return p;
  };
  EXPECT_EQ(num("tamvu.memory.mapping.blk5")->get(), 0);
  EXPECT_EQ(num("tamvu.memory.mapping.blk1")->get(), 1);
  // A block that was not touched yet has no storage and is saved as -1.
  EXPECT_EQ(num("tamvu.memory.mapping.blk0")->get(), -1);
  EXPECT_EQ(num("tamvu.memory.used_blocks")->get(), 2);
  EXPECT_EQ(num("tamvu.memory.len")->get(), int64_t(8 * MB));
  EXPECT_EQ(num("tamvu.memory.allocated")->get(), int64_t(4 * MB));
  ASSERT_NE(sim_interface->lookup_param("tamvu.memory.ram"), nullptr);

  // A restore rebuilds the layout: block 7 onto pool block 1, block 1 none.
  num("tamvu.memory.mapping.blk7")->set(1);
  num("tamvu.memory.mapping.blk1")->set(-1);
  // The byte was written through block 1 and is now found through block 7: setting the parameter
  // moved the mapping, not the data.
  EXPECT_EQ(read8(0x700000), 0x11);
  log_capture log;
  // Pool block 4 lies outside the pool of four.
  num("tamvu.memory.mapping.blk6")->set(4);
  EXPECT_NE(log.text().find("[MEM0 ] >>PANIC<< memory state: block 6 maps to pool block 4 outside"),
            std::string::npos)
      << log.text();
  // A refused value leaves the old one in place, here -1 for no storage.
  EXPECT_EQ(num("tamvu.memory.mapping.blk6")->get(), -1);
  num("tamvu.memory.used_blocks")->set(9);
  EXPECT_NE(log.text().find("memory state: 9 blocks in use do not fit the pool of 4"),
            std::string::npos);
  // Nine blocks in use cannot be true of a pool of four, so the count stays at the 2 from the
  // writes above.
  EXPECT_EQ(num("tamvu.memory.used_blocks")->get(), 2);
  num("tamvu.memory.len")->set(int64_t(64 * MB));
  // The configured size wins over the saved one: the difference is reported and the memory keeps
  // its 8 MB.
  EXPECT_EQ(mem.get_memory_len(), 8 * MB);
  EXPECT_NE(log.text().find("memory state: saved len 67108864 differs from the configured 8388608"),
            std::string::npos);
  // Fresh blocks still come from the pool, never past it.
  num("tamvu.memory.used_blocks")->set(4);
  // All four pool blocks now count as used although just two are mapped, so the first write to
  // block 0 finds no storage and the byte reads as 0xFF.
  write8(0x000000, 0x01);
  EXPECT_EQ(read8(0x000000), 0xFF);
}

}  // namespace
