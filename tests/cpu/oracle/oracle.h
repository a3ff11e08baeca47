// The instruction oracle: one instruction (or a few, each falling through
// to the next) with the same registers, flags, segments and memory runs
// natively on the host processor and on the emulator's processor, and
// everything it left is compared: registers, EIP, flags, selectors, the
// bytes of the data window, and the vector and error code of a fault. The
// exception table (exceptions.h) says where the comparison does not apply.
//
// A test builds a family of cases (a table of edge values and a seeded
// random set) and runs it with an oracle_test fixture. The random set
// alternates between cases of a fixed seed, the same every run, and cases
// of a fresh seed that the output names (TAMVU_ORACLE_SEED sets it, to
// repeat a run); a difference is reported with its seed. Linux only:
// elsewhere the fixture skips.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "case.h"
#include "emulator.h"
#include "host.h"
#include "machine.h"

namespace oracle {

// Which host runs a case: the 32-bit helper, or this 64-bit process for
// flat 32-bit code that behaves the same in 64-bit mode (see run_host64).
enum host_kind { HOST32, HOST64 };

struct segment {
  wire_segment w = {};  // the host's flat segment
  static segment flat() { return {}; }
  // A byte-granular data segment of the helper's LDT at window offset base.
  static segment data(uint32_t base, uint32_t limit) {
    segment s;
    s.w.ldt = 1;
    s.w.base = base;
    s.w.limit = limit;
    return s;
  }
  segment& big() {
    w.big = 1;
    return *this;
  }
  segment& expand_down() {
    w.expand_down = 1;
    return *this;
  }
  segment& read_only() {
    w.read_only = 1;
    return *this;
  }
  segment& pages() {
    w.pages = 1;
    return *this;
  }
};

// The flat address of window offset off, as a register holds it.
constexpr uint32_t at(uint32_t off) { return DATA_ADDR + off; }

struct test_case {
  std::vector<uint8_t> code;
  std::vector<uint8_t> host_code;  // what the host runs instead, if anything (port proxies)
  host_kind host = HOST32;
  code_kind cs = CODE_FLAT32;
  code_kind ldt_code = CODE_FLAT32;  // with flat code: an LDT code segment besides, if not flat
  uint32_t code_limit = 0xFFF;       // of the LDT code segment
  segment ds, es, ss;
  uint32_t regs[8] = {0, 0, 0, 0, at(0x8000), 0, 0, 0};  // ESP in the window
  uint32_t eflags = 0;                                   // the arithmetic flags, DF, NT, ID
  std::vector<patch> memory;
  uint8_t unchecked_regs = 0;  // bit r: register r is the proxy's own
  port_proxy port;

  // Window bytes: a value of len bytes at off.
  test_case& poke(uint32_t off, uint64_t value, unsigned len);
  test_case& bytes(uint32_t off, const std::vector<uint8_t>& b);
  // Register r of width w (byte registers 4-7 are AH-BH) = v.
  test_case& set(unsigned r, unsigned w, uint32_t v);
  // Appends to code the ModRM byte with reg field g of an E operand of
  // width w holding v: register e, or memory at window offset off ([disp32]
  // through a SIB byte).
  test_case& e_operand(unsigned g, unsigned e, unsigned w, uint64_t v, bool memory, uint32_t off);
};

// A case whose registers hold values with bits around the operands that
// an instruction must keep; ESP points into the window.
test_case busy_registers(host_kind host);

// Values of a width biased towards the edges, drawn from one of two
// sequences: a fixed one and a fresh one.
class rng {
 public:
  rng(uint64_t fixed_seed, uint64_t fresh_seed) : state{fixed_seed, fresh_seed} {}
  uint64_t next();
  void switch_sequence() { current ^= 1; }
  bool fresh() const { return current == 1; }
  uint32_t below(uint32_t n) { return uint32_t(next() % n); }
  uint32_t value(unsigned width);  // 8, 16 or 32 bits
  uint32_t flags();                // a random image of the six arithmetic flags
  unsigned reg(unsigned width);    // a register number, ESP excepted (AH for bytes)
 private:
  uint64_t state[2];
  unsigned current = 0;
};

// The edge values of a width: 0, 1, the sign boundaries, all ones, and a
// few others.
std::vector<uint32_t> edge_values(unsigned width);
// Every EFLAGS image of the bits of mask (the six arithmetic flags by
// default).
std::vector<uint32_t> flag_images(uint32_t mask = 0x8D5);

class family {
 public:
  explicit family(const char* name);
  rng& random() { return gen; }
  // Cases of the edge table, then of the random set. A case whose bytes
  // lie outside the window is a test's mistake, reported here. Each random
  // case switches the sequence the next one draws from.
  void add(test_case c);
  void add_random(test_case c);
  size_t size() const { return cases.size(); }
  // Runs every case on the host and on the emulator and reports each
  // difference as a test failure (the first few in full).
  void run();

 private:
  std::string name;
  uint64_t fixed_seed, fresh_seed;
  rng gen;
  size_t first_random = SIZE_MAX;
  std::vector<test_case> cases;
  std::vector<bool> fresh;  // per case: drawn from the fresh sequence
};

// A test machine set up for the oracle, with the host's helper running;
// skips where the host cannot serve.
class oracle_test : public ::testing::Test {
 protected:
  void SetUp() override;
  test_machine machine{test_rom("halt"), 4};
  wire_hello host = {};  // the host's selectors
};

// Encoding helpers for the cases.
inline std::vector<uint8_t> size_prefix(unsigned w) {
  return w == 16 ? std::vector<uint8_t>{0x66} : std::vector<uint8_t>{};
}
inline uint8_t wbit(unsigned w) { return w == 8 ? 0 : 1; }
inline unsigned imm_len(unsigned w) { return w == 8 ? 1 : w / 8; }
inline uint8_t modrm(unsigned mod, unsigned reg, unsigned rm) { return uint8_t(mod << 6 | reg << 3 | rm); }
// A memory operand at window offset off: [disp32] through a SIB byte,
// which means the same in 64-bit mode.
std::vector<uint8_t> mem_operand(unsigned reg, uint32_t off);
// The same with a raw 32-bit displacement, for segments of the LDT.
std::vector<uint8_t> mem_disp(unsigned reg, uint32_t disp);
std::vector<uint8_t> imm(uint32_t v, unsigned len);
std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t>& b);
std::string hex(const std::vector<uint8_t>& b);

}  // namespace oracle
