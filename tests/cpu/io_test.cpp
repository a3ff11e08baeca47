// Port I/O: the I/O permission test, IN and OUT by width, the port string
// instructions item by item and through a data port that takes many words
// per call.
#include "cpu/io.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "code_runner.h"
#include "oracle/oracle.h"

namespace {

// -------------------------------------------------------- I/O permission

constexpr uint32_t TSS_BASE = 0x30000;

struct permission_case {
  const char* name;
  bool pe, vm;
  unsigned cpl, iopl;
  bool tr_valid;
  uint8_t tr_type;
  uint32_t tr_limit;
  uint16_t map_base;
  uint16_t port;
  unsigned len;
  bool allowed;
};

TEST(PortIo, PermissionByModePrivilegeAndBitmap) {
  // The bitmap at TSS_BASE + 0x68 refuses port 0x60, ports 0x400-0x407 and
  // port 0x1000; ports 0x3F8-0x3FF are open.
  const permission_case cases[] = {
      {"real mode", false, false, 0, 0, false, 0, 0, 0, 0x60, 1, true},
      {"CPL 0 under IOPL 0", true, false, 0, 0, false, 0, 0, 0, 0x60, 1, true},
      {"CPL 3 under IOPL 3 needs no task state", true, false, 3, 3, false, 0, 0, 0, 0x60, 4, true},
      {"CPL 3 without task state", true, false, 3, 0, false, 11, 0x2100, 0x68, 0x61, 1, false},
      {"16-bit task state", true, false, 3, 0, true, 3, 0x2100, 0x68, 0x61, 1, false},
      {"task state below 0x67", true, false, 3, 0, true, 9, 0x66, 0x68, 0x61, 1, false},
      {"open in the bitmap", true, false, 3, 0, true, 9, 0x2100, 0x68, 0x61, 1, true},
      {"closed in the bitmap", true, false, 2, 1, true, 11, 0x2100, 0x68, 0x60, 1, false},
      {"dword reaching a closed port", true, false, 3, 0, true, 9, 0x2100, 0x68, 0x5D, 4, false},
      {"dword below it", true, false, 3, 0, true, 9, 0x2100, 0x68, 0x5C, 4, true},
      {"byte at 0x3FF", true, false, 3, 0, true, 9, 0x2100, 0x68, 0x3FF, 1, true},
      {"word at 0x3FF reaches 0x400", true, false, 3, 0, true, 9, 0x2100, 0x68, 0x3FF, 2, false},
      {"word at 0x3FE", true, false, 3, 0, true, 9, 0x2100, 0x68, 0x3FE, 2, true},
      {"map beyond the limit", true, false, 3, 0, true, 9, 0x67, 0x68, 0x61, 1, false},
      {"map base past every port", true, false, 3, 0, true, 9, 0x2100, 0xFFF0, 0x61, 1, false},
      // Both bytes of the word read must lie inside the limit.
      {"last byte inside the limit", true, false, 3, 0, true, 9, 0x68 + 0x10, 0x68, 0x78, 1, true},
      {"word past the limit", true, false, 3, 0, true, 9, 0x68 + 0x10, 0x68, 0x80, 1, false},
      {"virtual-8086 reads the bitmap", true, true, 3, 3, true, 11, 0x2100, 0x68, 0x1000, 1, false},
      {"virtual-8086 open port", true, true, 3, 3, true, 11, 0x2100, 0x68, 0x1008, 1, true},
      {"virtual-8086, no task state", true, true, 3, 3, false, 11, 0x2100, 0x68, 0x61, 1, false},
  };
  code_runner m;
  qz_cpu_c& c = the_cpu;
  std::memset(m.ram(TSS_BASE), 0, 0x3000);
  *m.ram(TSS_BASE + 0x68 + 0x60 / 8) = 0x01;
  *m.ram(TSS_BASE + 0x68 + 0x400 / 8) = 0xFF;
  *m.ram(TSS_BASE + 0x68 + 0x1000 / 8) = 0x01;
  for (const permission_case& t : cases) {
    SCOPED_TRACE(t.name);
    m.put(TSS_BASE + 0x66, {uint8_t(t.map_base), uint8_t(t.map_base >> 8)});
    c.CR0 = t.pe ? (c.CR0 | 1) : (c.CR0 & ~1u);
    c.EFLAGS = (t.vm ? 0x2 | EFLAGS_VM : 0x2) | (t.iopl << 12);
    c.sregs[SEG_CS].sel_rpl = uint8_t(t.cpl);
    c.TR.valid_bits = t.tr_valid ? 1 : 0;
    c.TR.desc_type = t.tr_type;
    c.TR.base = TSS_BASE;
    c.TR.limit_scaled = t.tr_limit;
    EXPECT_EQ(allow_io(t.port, t.len), t.allowed);
  }
}

// -------------------------------------------------------------- IN and OUT

// A port that answers byte reads only, and records the writes it takes.
struct byte_port {
  static constexpr uint16_t PORT = 0x61;
  unsigned reads = 0;
  std::vector<uint32_t> writes;

  explicit byte_port(uint8_t width_mask) {
    device_hub.add_io_read_handler(this, read, PORT, "test port", width_mask);
    device_hub.add_io_write_handler(this, write, PORT, "test port", width_mask);
  }
  static uint32_t read(void* owner, uint32_t, unsigned) {
    return 0xC0 + static_cast<byte_port*>(owner)->reads++;
  }
  static void write(void* owner, uint32_t, uint32_t v, unsigned) {
    static_cast<byte_port*>(owner)->writes.push_back(v);
  }
};

struct in_out_case {
  const char* name;
  code_t code;
  uint32_t eax;  // after the instruction
  unsigned reads;
  std::vector<uint32_t> writes;
};

TEST(PortIo, InAndOutByWidth) {
  const in_out_case cases[] = {
      {"in al, dx from no device", {0xBA, 0x34, 0x12, 0xEC}, 0x123456FF, 0, {}},
      {"in ax, dx from no device", {0xBA, 0x34, 0x12, 0xED}, 0x1234FFFF, 0, {}},
      {"in eax, dx from no device", {0xBA, 0x34, 0x12, 0x66, 0xED}, 0xFFFFFFFF, 0, {}},
      {"in al, dx", {0xBA, 0x61, 0x00, 0xEC}, 0x123456C0, 1, {}},
      {"in al, imm8", {0xE4, 0x61}, 0x123456C0, 1, {}},
      {"in ax, dx refused by the width", {0xBA, 0x61, 0x00, 0xED}, 0x1234FFFF, 0, {}},
      {"in eax, imm8 refused by the width", {0x66, 0xE5, 0x61}, 0xFFFFFFFF, 0, {}},
      {"out dx, al", {0xBA, 0x61, 0x00, 0xEE}, 0x12345678, 0, {0x78}},
      {"out imm8, al", {0xE6, 0x61}, 0x12345678, 0, {0x78}},
      {"out dx, ax refused by the width", {0xBA, 0x61, 0x00, 0xEF}, 0x12345678, 0, {}},
      {"out imm8, eax refused by the width", {0x66, 0xE7, 0x61}, 0x12345678, 0, {}},
  };
  code_runner m;
  byte_port port(1);
  for (const in_out_case& t : cases) {
    SCOPED_TRACE(t.name);
    port.reads = 0;
    port.writes.clear();
    code_t code = t.code;
    code.insert(code.end(), {0xE6, code_runner::STOP_PORT});
    m.put(0x1000, code);
    the_cpu.gpr[REG_EAX] = 0x12345678;
    m.run(0x1000);
    EXPECT_EQ(the_cpu.gpr[REG_EAX], t.eax);
    EXPECT_EQ(port.reads, t.reads);
    EXPECT_EQ(port.writes, t.writes);
  }
}

// ------------------------------------------------- port string instructions

// A data port with a buffer of words, which moves up to `per_call` of them
// per handler call when the processor offers a block.
struct data_port {
  static constexpr uint16_t PORT = 0x1F0;
  uint16_t words[1024];
  unsigned index = 0;
  unsigned calls = 0;
  unsigned offers = 0;  // calls with a block offered
  unsigned per_call;    // 1: never takes a block

  explicit data_port(unsigned max_per_call) : per_call(max_per_call) {
    for (unsigned k = 0; k < 1024; k++) words[k] = uint16_t(0x1000 + k * 7);
    device_hub.add_io_read_handler(this, read, PORT, "test data", 7);
    device_hub.add_io_write_handler(this, write, PORT, "test data", 7);
  }
  unsigned bulk() {
    calls++;
    qz_devices_c& hub = device_hub;
    if (!hub.bulk_io_requested) return 0;
    offers++;
    if (per_call < 2) return 0;
    unsigned n = hub.bulk_io_requested < per_call ? hub.bulk_io_requested : per_call;
    if (n > 1024 - index) n = 1024 - index;
    return n;
  }
  static uint32_t read(void* owner, uint32_t, unsigned) {
    data_port* d = static_cast<data_port*>(owner);
    if (unsigned n = d->bulk()) {
      std::memcpy(device_hub.bulk_io_addr, &d->words[d->index], n * 2);
      device_hub.bulk_io_addr += n * 2;
      device_hub.bulk_io_done = n;
      d->index += n;
      return 0;
    }
    return d->words[d->index++];
  }
  static void write(void* owner, uint32_t, uint32_t v, unsigned) {
    data_port* d = static_cast<data_port*>(owner);
    if (unsigned n = d->bulk()) {
      std::memcpy(&d->words[d->index], device_hub.bulk_io_addr, n * 2);
      device_hub.bulk_io_addr += n * 2;
      device_hub.bulk_io_done = n;
      d->index += n;
      return;
    }
    d->words[d->index++] = uint16_t(v);
  }
};

constexpr uint32_t BUFFER = 0x20000;  // ES = DS = 0x2000

// A store to the buffer's first byte first ("mov [es:0], al" for INS,
// "mov [0], al" for OUTS): it fills the segment's caches and the TLB entry
// of the buffer's first page, so that a block is offered from the first
// word on.
code_t string_io_program(bool a32, bool outs) {
  code_t code = {0x26, 0xA2, 0x00, 0x00};
  if (outs) code.erase(code.begin());
  if (a32) code.push_back(0x67);
  code.insert(code.end(), {0xF3, uint8_t(outs ? 0x6F : 0x6D), 0xE6, code_runner::STOP_PORT});
  return code;
}

void set_string_io_registers(uint32_t offset, uint32_t count, bool down) {
  qz_cpu_c& c = the_cpu;
  load_seg_reg(SEG_DS, BUFFER >> 4);
  load_seg_reg(SEG_ES, BUFFER >> 4);
  c.gpr[REG_EDX] = data_port::PORT;
  c.gpr[REG_ESI] = offset;
  c.gpr[REG_EDI] = offset;
  c.gpr[REG_ECX] = count;
  set_eflags(down ? 0x2 | EFLAGS_DF : 0x2);
}

struct bulk_case {
  const char* name;
  bool outs, down;
  unsigned per_call;
  uint32_t offset, count;
  unsigned calls;  // of the a32 run
};

// Repeated INSW and OUTSW with 32-bit addressing hand the data port a block
// of guest memory; the result and the ticks are those of the item loop of
// the 16-bit addressing form, and the block never goes downwards.
TEST(PortIo, BlockTransfersMatchTheItemLoop) {
  const bulk_case cases[] = {
      {"insw one page", false, false, 1024, 0, 256, 1},
      {"insw many per call", false, false, 100, 0, 256, 3},
      // 128 words, the first word of the next page alone, 127 words.
      {"insw across a page", false, false, 1024, 0xF00, 256, 3},
      {"insw down", false, true, 1024, 0x2FE, 256, 256},
      {"insw odd address", false, false, 1024, 0x101, 256, 256},
      {"insw word by word", false, false, 1, 0, 256, 256},
      {"outsw one page", true, false, 1024, 0, 256, 1},
      // 64 words, one, 535 words in six calls.
      {"outsw across pages", true, false, 100, 0xF80, 600, 8},
      {"outsw down", true, true, 1024, 0x2FE, 300, 300},
  };
  code_runner m;
  qz_cpu_c& c = the_cpu;
  for (const bulk_case& t : cases) {
    SCOPED_TRACE(t.name);
    std::vector<uint8_t> memory[2];
    std::vector<uint16_t> device[2];
    uint32_t regs[2][3];
    uint64_t ticks[2];
    for (int a32 = 0; a32 < 2; a32++) {
      data_port port(t.per_call);
      for (uint32_t k = 0; k < 0x3000; k++) m.ram(BUFFER)[k] = uint8_t(k * 13);
      m.put(0x1000, string_io_program(a32, t.outs));
      flush_tlb();  // only the store warms the first page
      set_string_io_registers(t.offset, t.count, t.down);
      ticks[a32] = m.run(0x1000);
      regs[a32][0] = c.gpr[REG_ESI];
      regs[a32][1] = c.gpr[REG_EDI];
      regs[a32][2] = c.gpr[REG_ECX];
      memory[a32].assign(m.ram(BUFFER), m.ram(BUFFER) + 0x3000);
      device[a32].assign(port.words, port.words + 1024);
      EXPECT_EQ(port.index, t.count);
      if (a32) {
        EXPECT_EQ(port.calls, t.calls);
      } else {
        EXPECT_EQ(port.offers, 0u);
      }
      if (t.down) {
        EXPECT_EQ(port.offers, 0u);
      }
    }
    EXPECT_EQ(ticks[1], t.count + 2);  // the MOV and the OUT besides the items
    EXPECT_EQ(ticks[0], ticks[1]);
    EXPECT_EQ(regs[1][0], regs[0][0]);
    EXPECT_EQ(regs[1][1], regs[0][1]);
    EXPECT_EQ(regs[1][2], 0u);
    EXPECT_TRUE(memory[1] == memory[0]);
    EXPECT_TRUE(device[1] == device[0]);
  }
}

struct bulk_limit_case {
  const char* name;
  bool outs, down;
  uint16_t segment;  // DS and ES, based off a page boundary
  uint32_t offset, count;
  uint32_t items;  // before the fault
};

// The block ends at the segment's limit in both directions: the fault comes
// at the same word as in the item loop, before the port is touched for it.
TEST(PortIo, BlockTransfersFaultAtTheSegmentLimit) {
  const bulk_limit_case cases[] = {
      {"insw up", false, false, 0x2345, 0xFF00, 256, 128},
      {"insw wraps below 0", false, true, 0x2345, 6, 256, 4},
      {"outsw up", true, false, 0x2345, 0xFF80, 256, 64},
      {"outsw wraps below 0", true, true, 0x2345, 0x10, 256, 9},
  };
  code_runner m;
  qz_cpu_c& c = the_cpu;
  for (const bulk_limit_case& t : cases) {
    SCOPED_TRACE(t.name);
    data_port port(1024);
    m.put(0x1000, {0x67, 0xF3, uint8_t(t.outs ? 0x6F : 0x6D), 0xE6, code_runner::STOP_PORT});
    set_string_io_registers(t.offset, t.count, t.down);
    load_seg_reg(SEG_DS, t.segment);
    load_seg_reg(SEG_ES, t.segment);
    m.run(0x1000);
    uint32_t step = t.down ? 0 - 2u : 2u;
    uint32_t moved = step * t.items;
    EXPECT_EQ(m.caught(), 13);
    EXPECT_EQ(m.pushed_ip(), 0x1000);
    EXPECT_EQ(port.index, t.items);
    EXPECT_EQ(c.gpr[REG_ECX], t.count - t.items);
    EXPECT_EQ(t.outs ? c.gpr[REG_ESI] : c.gpr[REG_EDI], t.offset + moved);
    if (!t.outs) {
      uint16_t last;
      std::memcpy(&last, m.ram((uint32_t(t.segment) << 4) + t.offset + moved - step), 2);
      EXPECT_EQ(last, port.words[t.items - 1]);
    }
  }
}

// The permission is tested once, before the first item: a port that closes
// itself in the bitmap after its first byte still takes every byte of a
// repeated OUTSB in virtual-8086 mode.
std::vector<uint8_t> port_bytes;
void closing_port_write(void*, uint32_t port, uint32_t v, unsigned) {
  port_bytes.push_back(uint8_t(v));
  uint8_t closed = 1u << (port & 7);
  physical_memory.writePhysicalPage(TSS_BASE + 0x68 + port / 8, 1, &closed);
}

TEST(PortIo, RepeatedOutsTestsThePermissionOnce) {
  code_runner m;
  qz_cpu_c& c = the_cpu;
  port_bytes.clear();
  device_hub.add_io_write_handler(nullptr, closing_port_write, 0x300, "closing port", 1);
  std::memset(m.ram(TSS_BASE), 0, 0x3000);
  m.put(TSS_BASE + 0x66, {0x68, 0x00});
  c.TR.valid_bits = 1;
  c.TR.desc_type = 11;
  c.TR.base = TSS_BASE;
  c.TR.limit_scaled = 0x2100;
  m.put(0x1000, {0xF3, 0x6E, 0xE6, code_runner::STOP_PORT});  // rep outsb
  m.put(0x2000, {1, 2, 3, 4, 5});
  c.CR0 |= 1;
  set_eflags(0x2 | EFLAGS_VM);
  update_cpu_mode();
  ASSERT_EQ(c.cpu_mode, unsigned(QZ_MODE_IA32_V8086));
  load_seg_reg(SEG_DS, 0x200);
  c.gpr[REG_ESI] = 0;
  c.gpr[REG_ECX] = 5;
  c.gpr[REG_EDX] = 0x300;
  c.gpr[REG_ESP] = code_runner::STACK_TOP;
  m.run(0x1000);
  EXPECT_EQ(port_bytes, (std::vector<uint8_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(c.gpr[REG_ECX], 0u);
}

// ------------------------------------------------------ against the host

// The host has no ports to try: INS runs there as a MOVS whose source is
// the sequence of values the emulator's test port hands out, OUTS as a
// MOVS whose destination is where the port stores what it takes (see
// oracle/emulator.h). Registers, flags, the memory written and the faults
// (at a segment's limit, part-way through a repeat) are compared, except
// the proxy's own pointer. The port moves blocks of words when offered.
class port_strings_host : public oracle::oracle_test {};

using oracle::family;
using oracle::segment;
using oracle::test_case;

// The port's side of a case: its items start at window offset 0xA000 (a
// 64 KB segment at window offset 0 for 16-bit addresses).
constexpr uint32_t PORT_ITEMS = 0xA000;

test_case make_port_string(bool out, unsigned size, bool rep, bool down, bool a16, const segment& seg,
                           uint32_t mem, uint32_t count, uint32_t bulk) {
  using namespace oracle;
  test_case k = busy_registers(HOST32);
  k.eflags = down ? EFLAGS_DF : 0;
  k.regs[REG_EDX] = 0x12340000 | TEST_PORT;
  k.regs[REG_ECX] = a16 ? 0xABCD0000 | (count & 0xFFFF) : count;
  std::vector<uint8_t> prefix;
  if (a16) prefix.push_back(0x67);
  if (size == 2) prefix.push_back(0x66);
  if (rep) prefix.push_back(0xF3);
  uint8_t wide = size > 1;
  k.code = prefix + std::vector<uint8_t>{uint8_t((out ? 0x6E : 0x6C) + wide)};
  k.host_code = prefix + std::vector<uint8_t>{uint8_t(0xA4 + wide)};
  k.port.kind = out ? port_proxy::OUTPUT : port_proxy::INPUT;
  k.port.offset = PORT_ITEMS;
  k.port.bulk = bulk;
  segment items = a16 ? segment::data(0, 0xFFFF) : segment::flat();
  uint32_t item_reg = a16 ? 0x5A5A0000 | PORT_ITEMS : at(PORT_ITEMS);
  if (out) {
    k.ds = seg;
    k.regs[REG_ESI] = mem;
    k.es = items;
    k.regs[REG_EDI] = item_reg;
    k.unchecked_regs = 1 << REG_EDI;
  } else {
    k.es = seg;
    k.regs[REG_EDI] = mem;
    k.ds = items;
    k.regs[REG_ESI] = item_reg;
    k.unchecked_regs = 1 << REG_ESI;
  }
  return k;
}

TEST_F(port_strings_host, port_strings_match_their_moves_on_the_host) {
  using namespace oracle;
  family f("INS OUTS");
  struct place {
    segment seg;
    uint32_t offset;  // of the first item in the segment
    bool a16;
  };
  const place places[] = {
      {segment::flat(), at(0x4000), false},                          // page-aligned, room for every count
      {segment::flat(), at(0x4FF3), false},                          // odd, across a page end
      {segment::flat(), at(0x7FFE), false},                          // even, across a page end
      {segment::data(0x1000, 0x1FFF), 0x1F00, false},                // reaches the limit part-way
      {segment::data(0x1000, 0x7FFF).expand_down(), 0x8100, false},  // down: reaches the lowest offset
      {segment::data(0x1000, 0xFFFF), 0xFFF0, true},                 // 16-bit offsets wrap
      {segment::data(0x1000, 0xFFFF), 0x0200, true},
  };
  for (bool out : {false, true})
    for (unsigned size : {1u, 2u, 4u})
      for (bool rep : {false, true})
        for (bool down : {false, true})
          for (const place& p : places)
            for (uint32_t count : {0u, 1u, 5u, 300u, 3000u})
              for (uint32_t bulk : {0u, 1u, 7u, 4096u}) {
                if (!rep && count != 1) continue;
                if (size != 2 && bulk > 1) continue;  // blocks are words only
                f.add(make_port_string(out, size, rep, down, p.a16, p.seg, p.offset, count, bulk));
              }
  rng& r = f.random();
  for (unsigned t = 0; t < 600; t++) {
    const place& p = places[r.below(sizeof places / sizeof places[0])];
    uint32_t off =
        p.seg.w.ldt ? (p.a16 ? r.below(0x10000) : 0x1000 + r.below(0x1000)) : at(0x5000 + r.below(0x4000));
    f.add_random(make_port_string(r.below(2), 1u << r.below(3), r.below(4) != 0, r.below(2), p.a16, p.seg,
                                  off, r.below(4) ? r.below(100) : r.below(3000),
                                  r.below(3) ? r.below(64) : 0));
  }
  f.run();
}

}  // namespace
