// x87 instruction sequences replayed on the host processor and on the
// emulator, from the same initial state: control word, status word, tags,
// stack values (denormals, NaNs, infinities, unsupported encodings), flags,
// registers and memory operands of every width. Compared afterwards: the
// final FNSAVE image (or the state a faulting instruction found), the
// registers, the arithmetic flags, the fault vector and every byte of the
// data window. The sequences draw every escape byte, register form (aliases
// and invalid encodings included) and memory form; the transcendental
// instructions are left to x87_trans_test.cpp, which judges their results
// against MPFR.
//
// Seeds: a fixed set, then a fresh one that the output names;
// TAMVU_X87_SEED=n replaces the fresh one. A difference names its seed and
// case. The host side is the -m32 helper (Linux only).
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "../cpu/oracle/helper_pipe.h"
#include "framework/memory.h"
#include "operands.h"
#include "x87_machine.h"
#include "x87_replay.h"

namespace x87_replay {
namespace {

using oracle::patch;

struct outcome {
  wire_result r;
  std::vector<patch> changed;
  unsigned applied = 0;    // the host-difference rows that applied, one bit each
  bool undefined = false;  // the host's result is undefined: not compared
};

// ------------------------------------------------------------------ a case

struct replay_case {
  wire_case w = {};
  std::vector<uint8_t> code;
  std::vector<unsigned> starts;  // where each instruction begins
  std::vector<patch> memory;
  // Window bytes that hold the pointer fields of a stored environment,
  // which the comparison leaves out (they name the host's code).
  std::vector<std::pair<uint32_t, uint32_t>> unchecked;
};

// ------------------------------------------------------------- the host

#ifndef _WIN32
// The helper, started at the first use and kept for the process.
class host_helper {
 public:
  static host_helper& get() {
    static host_helper h;
    return h;
  }
  const std::string& problem() const { return pipe.problem(); }

  std::vector<outcome> run(const std::vector<replay_case>& cases) {
    std::vector<outcome> results;
    std::vector<uint8_t> batch;
    for (const replay_case& c : cases) {
      const uint8_t* w = reinterpret_cast<const uint8_t*>(&c.w);
      batch.insert(batch.end(), w, w + sizeof c.w);
      batch.insert(batch.end(), c.code.begin(), c.code.end());
      oracle::put_patches(batch, c.memory);
    }
    std::vector<uint8_t> answer;
    if (!pipe.exchange(uint32_t(cases.size()), batch, answer)) return results;
    const uint8_t* p = answer.data();
    const uint8_t* end = p + answer.size();
    while (results.size() < cases.size() && end - p >= ptrdiff_t(sizeof(wire_result))) {
      outcome o;
      p = oracle::get_bytes(p, &o.r, sizeof o.r);
      p = oracle::get_patches(p, end, o.r.diff_count, o.changed);
      results.push_back(std::move(o));
    }
    if (results.size() != cases.size()) pipe.stop("the helper's answer is short");
    return results;
  }

 private:
  host_helper() : pipe(TAMVU_X87_HELPER, &hello, sizeof hello, HELLO_MAGIC) {}
  wire_hello hello = {};
  oracle::helper_pipe pipe;
};
#endif

// -------------------------------------------------------- the generator

uint16_t random_control_word(operand_source& src) {
  static const uint16_t precision[] = {0x000, 0x200, 0x300, 0x300, 0x100};
  uint16_t cw = uint16_t(0x40 | precision[src.bits(32) % 5] | (src.bits(2) << 10) | (src.bits(1) << 12));
  // Mostly all masked; sometimes a few exceptions unmasked.
  cw |= src.chance(4) ? uint16_t(src.bits(6)) : 0x3F;
  return cw;
}

uint64_t random_integer(operand_source& src, int width) {
  uint64_t top = uint64_t(1) << (width - 1);
  uint64_t mask = width == 64 ? ~uint64_t(0) : (top << 1) - 1;
  switch (src.bits(3)) {
    case 0: return src.pick({0, 1, mask, top, top - 1, top + 1}) & mask;
    case 1: return src.bits(4) & mask;
    case 2: return (0 - src.bits(4)) & mask;
    default: return src.bits(width);
  }
}

// Packed BCD, with bits in the unused part of the top byte now and then.
// Nibbles above 9 (which this host reads otherwise) have a test of their
// own.
std::vector<uint8_t> random_bcd(operand_source& src) {
  std::vector<uint8_t> b(10);
  int digits = int(src.bits(5) % 19);
  for (int k = 0; k < 18; k++) {
    unsigned d = k < digits ? unsigned(src.bits(32) % 10) : 0;
    b[k / 2] |= uint8_t(d << (4 * (k & 1)));
  }
  b[9] = uint8_t(src.bits(1) << 7);
  if (src.chance(8)) b[9] |= uint8_t(src.bits(7));
  return b;
}

std::vector<uint8_t> bytes_of(uint64_t v, unsigned n) {
  std::vector<uint8_t> b(n);
  for (unsigned k = 0; k < n; k++) b[k] = uint8_t(v >> (8 * k));
  return b;
}

std::vector<uint8_t> bytes_of(fx80_t v) {
  std::vector<uint8_t> b = bytes_of(v.fraction, 8);
  b.push_back(uint8_t(v.exp));
  b.push_back(uint8_t(v.exp >> 8));
  return b;
}

// An environment image of the 28-byte protected layout, which a 16-bit
// load reads as the first 14 bytes.
std::vector<uint8_t> random_environment(operand_source& src) {
  uint16_t cw = random_control_word(src);
  uint16_t sw = uint16_t(src.bits(16) & (src.chance(3) ? 0xFFFF : 0x7F00 | (cw & 0x3F)));
  uint16_t tw = uint16_t(src.chance(3) ? src.bits(16) : 0xFFFF & ~(0x5555 & src.bits(16)));
  std::vector<uint8_t> b;
  for (uint32_t v : {uint32_t(cw), uint32_t(sw), uint32_t(tw), uint32_t(src.bits(32)), uint32_t(src.bits(32)),
                     uint32_t(src.bits(32)), uint32_t(src.bits(32))})
    for (uint8_t x : bytes_of(v, 4)) b.push_back(x);
  return b;
}

// What a memory form of an escape byte and ModRM.reg does with its operand.
enum mem_kind : uint8_t {
  M_INVALID, M_R32, M_R64, M_R80, M_I16, M_I32, M_I64, M_BCD, M_CW, M_ENV, M_STATE, M_STORE,
};
const mem_kind memory_forms[8][8] = {
    {M_R32, M_R32, M_R32, M_R32, M_R32, M_R32, M_R32, M_R32},                   // D8
    {M_R32, M_INVALID, M_STORE, M_STORE, M_ENV, M_CW, M_STORE, M_STORE},        // D9
    {M_I32, M_I32, M_I32, M_I32, M_I32, M_I32, M_I32, M_I32},                   // DA
    {M_I32, M_STORE, M_STORE, M_STORE, M_INVALID, M_R80, M_INVALID, M_STORE},   // DB
    {M_R64, M_R64, M_R64, M_R64, M_R64, M_R64, M_R64, M_R64},                   // DC
    {M_R64, M_STORE, M_STORE, M_STORE, M_STATE, M_INVALID, M_STORE, M_STORE},   // DD
    {M_I16, M_I16, M_I16, M_I16, M_I16, M_I16, M_I16, M_I16},                   // DE
    {M_I16, M_STORE, M_STORE, M_STORE, M_BCD, M_I64, M_STORE, M_STORE},         // DF
};

bool is_transcendental(uint8_t escape, uint8_t modrm) {
  if (escape != 0xD9) return false;
  for (uint8_t m : {0xF0, 0xF1, 0xF2, 0xF3, 0xF9, 0xFB, 0xFE, 0xFF})
    if (modrm == m) return true;
  return false;
}

constexpr unsigned SLOTS = 32;
constexpr uint32_t SLOT_BASE = 0x1000, SLOT_SIZE = 0x80;

std::vector<uint8_t> operand_bytes(operand_source& src, mem_kind kind) {
  switch (kind) {
    case M_R32: return bytes_of(src.f32(), 4);
    case M_R64: return bytes_of(src.f64(), 8);
    case M_R80: return bytes_of(src.fx80());
    case M_I16: return bytes_of(random_integer(src, 16), 2);
    case M_I32: return bytes_of(random_integer(src, 32), 4);
    case M_I64: return bytes_of(random_integer(src, 64), 8);
    case M_BCD: return random_bcd(src);
    case M_CW: return bytes_of(random_control_word(src), 2);
    case M_ENV: return random_environment(src);
    case M_STATE: {
      std::vector<uint8_t> b = random_environment(src);
      for (int k = 0; k < 8; k++)
        for (uint8_t x : bytes_of(src.fx80())) b.push_back(x);
      return b;
    }
    default: return {};
  }
}

void add_instruction(replay_case& c, operand_source& src) {
  std::vector<uint8_t> insn;
  if (src.chance(20)) {
    insn = {0x9B};  // FWAIT
  } else {
    bool o16 = src.chance(4);
    if (o16) insn.push_back(0x66);
    unsigned seg_prefix = src.chance(12) ? unsigned(src.pick({0x26, 0x2E, 0x3E})) : 0;
    if (seg_prefix) insn.push_back(uint8_t(seg_prefix));
    if (src.chance(150)) insn.push_back(0xF0);  // LOCK: invalid
    uint8_t escape = uint8_t(0xD8 + src.bits(3));
    insn.push_back(escape);
    if (src.chance(2)) {
      uint8_t modrm;
      do {
        modrm = uint8_t(0xC0 | src.bits(6));
      } while (is_transcendental(escape, modrm));
      insn.push_back(modrm);
    } else {
      unsigned nnn = unsigned(src.bits(3));
      mem_kind kind = memory_forms[escape - 0xD8][nnn];
      uint32_t off = SLOT_BASE + SLOT_SIZE * uint32_t(src.bits(32) % SLOTS) + (src.chance(4) ? uint32_t(src.bits(3)) : 0);
      insn.push_back(uint8_t(nnn << 3 | 5));
      for (uint8_t x : bytes_of(DATA_ADDR + off, 4)) insn.push_back(x);
      std::vector<uint8_t> operand = operand_bytes(src, kind);
      if (!operand.empty()) c.memory.push_back({off, operand});
      // The pointer fields of a stored environment name the host's code.
      bool stores_env = (escape == 0xD9 && nnn == 6) || (escape == 0xDD && nnn == 6);
      if (stores_env) c.unchecked.push_back(o16 ? std::pair{off + 6, off + 14} : std::pair{off + 12, off + 28});
    }
  }
  if (c.code.size() + insn.size() > CODE_CAPACITY) return;
  c.starts.push_back(unsigned(c.code.size()));
  c.code.insert(c.code.end(), insn.begin(), insn.end());
}

void put_dword(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

// One transcendental instruction, often on arguments in its range.
void add_transcendental(replay_case& c, operand_source& src) {
  static const uint8_t ops[] = {0xF0, 0xF1, 0xF2, 0xF3, 0xF9, 0xFB, 0xFE, 0xFF};
  if (src.chance(4)) c.code.push_back(0x66);
  c.code.push_back(0xD9);
  c.code.push_back(ops[src.bits(3)]);
  c.starts.push_back(0);
  for (int k = 0; k < 8; k++) {
    if (src.chance(3)) continue;
    int exp = 0x3FFF - 70 + int(src.bits(32) % 140);
    fx80_t v = pack_fx80(src.bits(1), exp, src.bits(64) | 0x8000000000000000ull);
    std::memcpy(c.w.image + 28 + 10 * k, &v.fraction, 8);
    std::memcpy(c.w.image + 36 + 10 * k, &v.exp, 2);
  }
}

replay_case random_case(operand_source& src, bool transcendental) {
  replay_case c;
  uint16_t cw = random_control_word(src);
  // Condition codes and masked flags; now and then a pending exception.
  uint16_t sw = uint16_t(src.bits(16) & (0x4700 | (cw & 0x3F)));
  if (src.chance(16)) sw |= uint16_t(src.bits(6));
  sw = uint16_t((sw & ~0x3800) | (src.bits(3) << 11));
  uint16_t tw = 0;
  for (int p = 0; p < 8; p++) tw |= uint16_t((src.chance(3) ? 3 : src.bits(32) % 3) << (2 * p));
  uint8_t* img = c.w.image;
  put_dword(img + 0, 0xFFFF0000u | cw);
  put_dword(img + 4, 0xFFFF0000u | sw);
  put_dword(img + 8, 0xFFFF0000u | tw);
  for (int k = 0; k < 8; k++) {
    std::vector<uint8_t> v = bytes_of(src.fx80());
    std::memcpy(img + 28 + 10 * k, v.data(), 10);
  }
  for (uint32_t& r : c.w.regs) r = uint32_t(src.bits(32));
  c.w.eflags = uint32_t(src.bits(32)) & 0x8D5;
  if (transcendental) {
    add_transcendental(c, src);
  } else {
    int n = 1 + int(src.bits(32) % 8);
    for (int k = 0; k < n; k++) add_instruction(c, src);
  }
  c.w.code_len = uint16_t(c.code.size());
  c.w.patch_count = uint16_t(c.memory.size());
  return c;
}

// -------------------------------------------------- vendor differences

// Where a host processor may differ from the emulated one, the replay can
// follow the host after the instruction, so that the rest of the sequence
// is still compared. Processors differ among themselves here too, so a
// case that disagrees is run again with each choice of followed rows
// among those that applied, and passes when one agrees. The emulated
// behaviour of each row has its own test in x87_instructions_test.cpp. A
// row without a follow marks a result the host leaves undefined: such a
// case is not compared.
struct host_difference {
  const char* what;
  bool (*applies)(const decoded_instr_t& i, const fpu_state_t& before, int vector);
  void (*follow)(const fpu_state_t& before, int& vector);
  unsigned seen;
};

bool reg_form(const decoded_instr_t& i, uint8_t escape, unsigned nnn) {
  return (i.mode_bits & MODE_REG_FORM) && i.opcode_byte == escape && i.nnn == nnn;
}

bool mem_form(const decoded_instr_t& i, uint8_t escape, unsigned nnn) {
  return !(i.mode_bits & MODE_REG_FORM) && i.opcode_byte == escape && i.nnn == nnn;
}

bool empty_before(const fpu_state_t& f, unsigned st) {
  unsigned p = (f.tos + st) & 7;
  return ((f.twd >> (2 * p)) & 3) == TAG_EMPTY;
}

void keep_c1(const fpu_state_t& before, int&) {
  fpu().swd = uint16_t((fpu().swd & ~FPU_SW_C1) | (before.swd & FPU_SW_C1));
}

host_difference host_differences[] = {
    {"D9 D8+i (an alias of FSTP ST(i)) with ST0 empty pops without a stack fault",
     [](const decoded_instr_t& i, const fpu_state_t& before, int vector) {
       return vector < 0 && reg_form(i, 0xD9, 3) && empty_before(before, 0);
     },
     [](const fpu_state_t& before, int&) {
       fpu_state_t after = fpu();
       fpu() = before;
       fpu().foo = after.foo;
       fpu().fip = after.fip;
       fpu().fcs = after.fcs;
       fpu().swd &= uint16_t(~FPU_SW_C1);
       fpu().tos = uint8_t((fpu().tos + 1) & 7);
     },
     0},
    {"FCOMI, FCOMIP, FUCOMI and FUCOMIP keep C1 when neither register is empty",
     [](const decoded_instr_t& i, const fpu_state_t& before, int vector) {
       return vector < 0 && (i.mode_bits & MODE_REG_FORM) && (i.opcode_byte == 0xDB || i.opcode_byte == 0xDF) &&
              (i.nnn == 5 || i.nnn == 6) && !empty_before(before, 0) && !empty_before(before, i.rm);
     },
     keep_c1, 0},
    {"FLD ST(i) with an empty source and a full push target reports the underflow (C1 0)",
     [](const decoded_instr_t& i, const fpu_state_t& before, int) {
       return reg_form(i, 0xD9, 0) && empty_before(before, i.rm) && !empty_before(before, 7);
     },
     [](const fpu_state_t&, int&) { fpu().swd &= uint16_t(~FPU_SW_C1); }, 0},
    {"FSTP m80 whose write faults keeps the status word",
     [](const decoded_instr_t& i, const fpu_state_t&, int vector) {
       return mem_form(i, 0xDB, 7) && vector >= 0;
     },
     [](const fpu_state_t& before, int&) { fpu().swd = before.swd; }, 0},
    {"a store through a segment it may not write faults even when an unmasked exception cancels it",
     [](const decoded_instr_t& i, const fpu_state_t&, int vector) {
       return vector < 0 && !(i.mode_bits & MODE_REG_FORM) && i.seg == SEG_CS && i.opcode_byte >= 0xD8 &&
              memory_forms[i.opcode_byte - 0xD8][i.nnn] == M_STORE;
     },
     [](const fpu_state_t& before, int& vector) {
       fpu() = before;
       vector = 13;
     },
     0},
    {"FBLD of digits above 9 (which stores of other formats leave in memory)",
     [](const decoded_instr_t& i, const fpu_state_t&, int vector) {
       if (vector >= 0 || !mem_form(i, 0xDF, 4)) return false;
       uint32_t at = the_cpu.sregs[i.seg].base + the_cpu.fpu_last_ea;
       for (uint32_t k = 0; k < 9; k++) {
         uint8_t b = 0;
         physical_memory.readPhysicalPage(&the_cpu, at + k, 1, &b);
         if ((b & 0xF) > 9 || (b >> 4) > 9) return true;
       }
       return false;
     },
     nullptr, 0},
};
constexpr unsigned HOST_DIFFERENCES = sizeof host_differences / sizeof host_differences[0];
constexpr unsigned FOLLOW_ALL = (1u << HOST_DIFFERENCES) - 1;

// -------------------------------------------------------- the emulator

// Guest physical addresses: the data window and the result page at the
// same distance as on the host.
constexpr uint32_t GUEST_DATA = 0x200000;
constexpr uint32_t GUEST_RESULT = GUEST_DATA + (RESULT_ADDR - DATA_ADDR);
constexpr uint32_t FLAT_BASE = GUEST_DATA - DATA_ADDR;
constexpr uint32_t GUEST_GDT = 0x100000, GUEST_IDT = 0x101000;
// GDT: ring-0 code and stack at base 0 for the fault handlers, the case's
// code and data at FLAT_BASE.
constexpr uint16_t HANDLER_CS = 0x08, STACK_SS = 0x10, CASE_CS = 0x18, CASE_DS = 0x20;
// The selector values of the helper, a 32-bit Linux process: the case's
// segments show them, since FNSTENV and FNSAVE store them and a sequence
// may read them back as data.
constexpr uint16_t HOST_CS = 0x23, HOST_DS = 0x2B;

class x87_replay_test : public x87_machine {
 protected:
  void SetUp() override;
  // follow: one bit per host-difference row to follow where it applies.
  outcome run_emulator(const replay_case& c, unsigned follow = FOLLOW_ALL);
  // Draws the cases of every seed, runs them on both sides and reports
  // each difference.
  void replay(bool transcendental);

 private:
  void set_segment(unsigned s, uint16_t selector, uint32_t base, uint8_t type);
  uint8_t pattern[DATA_SIZE];
  uint8_t* window = nullptr;  // the data window in guest RAM, one block
};

uint64_t descriptor(uint32_t base, uint8_t access) {
  return 0xFFFF | uint64_t(base & 0xFFFFFF) << 16 | uint64_t(access) << 40 | uint64_t(0xF) << 48 |
         uint64_t(0xC) << 52 | uint64_t(base >> 24) << 56;
}

void x87_replay_test::SetUp() {
  x87_machine::SetUp();
  uint64_t gdt[5] = {0, descriptor(0, 0x9B), descriptor(0, 0x93), descriptor(FLAT_BASE, 0x9B),
                     descriptor(FLAT_BASE, 0x93)};
  poke(GUEST_GDT, gdt, sizeof gdt);
  for (uint32_t v = 0; v < 32; v++) {
    uint64_t gate = ((HANDLERS + v) & 0xFFFF) | uint64_t(HANDLER_CS) << 16 | uint64_t(0x8E) << 40;
    poke(GUEST_IDT + 8 * v, &gate, 8);
  }
  oracle::fill_pattern(pattern);
  window = physical_memory.getHostMemAddr(MEM_WRITE, &the_cpu, GUEST_DATA);
  std::memcpy(window, pattern, DATA_SIZE);
}

void x87_replay_test::set_segment(unsigned s, uint16_t selector, uint32_t base, uint8_t type) {
  segment_reg_t& r = the_cpu.sregs[s];
  parse_selector(selector, &r);
  r.valid_bits = 1;
  r.present = 1;
  r.is_segment = 1;
  r.dpl = 0;
  r.desc_type = type;
  r.base = base;
  r.limit_scaled = 0xFFFFFFFF;
  r.granularity = 1;
  r.d_b = 1;
  r.avl = 0;
}

outcome x87_replay_test::run_emulator(const replay_case& c, unsigned follow) {
  qz_cpu_c& cpu = the_cpu;
  for (const patch& p : c.memory) std::memcpy(window + p.offset, p.bytes.data(), p.bytes.size());
  cpu.CR0 = (cpu.CR0 & ~0xEu) | 0x33;  // PE, MP, ET, NE as a protected-mode system runs
  cpu.GDTR = {GUEST_GDT, 5 * 8 - 1};
  cpu.IDTR = {GUEST_IDT, 32 * 8 - 1};
  set_segment(SEG_CS, CASE_CS, FLAT_BASE, 0xB);
  set_segment(SEG_DS, CASE_DS, FLAT_BASE, 3);
  set_segment(SEG_ES, CASE_DS, FLAT_BASE, 3);
  set_segment(SEG_SS, STACK_SS, 0, 3);
  cpu.sregs[SEG_CS].sel_value = HOST_CS;
  for (unsigned s : {SEG_DS, SEG_ES, SEG_SS}) cpu.sregs[s].sel_value = HOST_DS;
  for (unsigned s : {SEG_FS, SEG_GS}) {
    parse_selector(0, &cpu.sregs[s]);
    cpu.sregs[s].valid_bits = 0;
  }
  update_cpu_mode();
  invalidate_access_caches();
  std::memcpy(cpu.gpr, c.w.regs, sizeof c.w.regs);
  cpu.gpr[REG_ESP] = 0x7000;
  set_eflags((c.w.eflags & 0x8D5) | 2);
  cpu.async_event = 0;
  cpu.exception_depth = 0;
  cpu.exception_ext = 0;
  // The initial state as FRSTOR loads it.
  poke(GUEST_RESULT, c.w.image, IMAGE_SIZE);
  std::vector<uint8_t> code = {0xDD, 0x25};  // FRSTOR [RESULT_ADDR]
  for (uint8_t x : bytes_of(RESULT_ADDR, 4)) code.push_back(x);
  fpu_init_state();
  std::vector<uint8_t> bytes = code;
  size_t start = bytes.size();
  bytes.insert(bytes.end(), c.code.begin(), c.code.end());
  size_t end = bytes.size();
  static const uint8_t save[] = {0xDD, 0x35};  // FNSAVE [RESULT_ADDR]
  bytes.insert(bytes.end(), save, save + 2);
  for (uint8_t x : bytes_of(RESULT_ADDR, 4)) bytes.push_back(x);
  bytes.resize(bytes.size() + 16, 0x90);

  outcome o = {};
  o.r.vector = NO_FAULT;
  const uint32_t code_at = CODE_ADDR + CODE_OFFSET;
  size_t at = 0;
  while (at < bytes.size() - 16) {
    decoded_instr_t i = {};
    if (fetchdecode(&i, bytes.data() + at, 15, true) < 0) {
      ADD_FAILURE() << "undecodable bytes at " << at;
      break;
    }
    uint32_t eip = code_at + uint32_t(at) - uint32_t(start);
    cpu.gpr[REG_EIP] = eip;
    fpu_state_t before = fpu();
    int vector = execute_decoded(&i) ? NO_FAULT : int(cpu.gpr[REG_EIP] - HANDLERS);
    if (at < start && vector != NO_FAULT) {
      ADD_FAILURE() << "the initial FRSTOR faulted";
      break;
    }
    if (at >= start && at < end)
      for (unsigned k = 0; k < HOST_DIFFERENCES; k++) {
        host_difference& d = host_differences[k];
        if (!d.applies(i, before, vector)) continue;
        o.applied |= 1u << k;
        if (!d.follow) {
          o.undefined = true;
        } else if (follow & (1u << k)) {
          d.follow(before, vector);
          d.seen++;
        }
      }
    if (vector != NO_FAULT) {
      o.r.vector = vector;
      o.r.eip = eip;
      // Where the host reads the signal frame, the emulator's own FNSAVE
      // shows the state the fault left.
      set_segment(SEG_CS, CASE_CS, FLAT_BASE, 0xB);
      cpu.sregs[SEG_CS].sel_value = HOST_CS;
      cpu.gpr[REG_ESP] = 0x7000;
      at = end;
      continue;
    }
    at += i.ilen;
    if (at == end) o.r.eip = code_at + uint32_t(end - start);
  }
  for (int r = 0; r < 8; r++) o.r.regs[r] = cpu.gpr[r];
  o.r.eflags = read_eflags();
  peek(GUEST_RESULT, o.r.state, IMAGE_SIZE);
  // The window's changes, put back to the pattern for the next case.
  oracle::for_each_diff(window, pattern, [&](uint32_t off, uint32_t len) {
    o.changed.push_back({off, std::vector<uint8_t>(window + off, window + off + len)});
    std::memcpy(window + off, pattern + off, len);
  });
  return o;
}

// --------------------------------------------------------- comparison

std::string format(const char* f, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* f, ...) {
  char t[512];
  va_list ap;
  va_start(ap, f);
  std::vsnprintf(t, sizeof t, f, ap);
  va_end(ap);
  return t;
}

uint32_t dword_at(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

std::string state_text(const uint8_t* s) {
  std::string t = format("cw=%04x sw=%04x tw=%04x fip=%08x fop=%03x fdp=%08x", dword_at(s) & 0xFFFF,
                         dword_at(s + 4) & 0xFFFF, dword_at(s + 8) & 0xFFFF, dword_at(s + 12),
                         (dword_at(s + 16) >> 16) & 0x7FF, dword_at(s + 20));
  for (int k = 0; k < 8; k++) {
    fx80_t v;
    std::memcpy(&v.fraction, s + 28 + 10 * k, 8);
    std::memcpy(&v.exp, s + 36 + 10 * k, 2);
    t += format(" st%d=", k) + hex80(v);
  }
  return t;
}

std::string case_text(const replay_case& c) {
  std::string t;
  for (size_t n = 0; n < c.starts.size(); n++) {
    size_t end = n + 1 < c.starts.size() ? c.starts[n + 1] : c.code.size();
    if (n) t += " | ";
    for (size_t k = c.starts[n]; k < end; k++) t += format(k == c.starts[n] ? "%02x" : " %02x", c.code[k]);
  }
  t += "\n  from " + state_text(c.w.image);
  t += format("\n  flags=%03x eax=%08x", c.w.eflags, c.w.regs[0]);
  for (const patch& p : c.memory) {
    t += format(" [+%x]=", p.offset);
    for (uint8_t b : p.bytes) t += format("%02x", b);
  }
  return t;
}

// A window byte as an outcome left it.
uint8_t byte_after(const outcome& o, uint32_t off) {
  for (const patch& p : o.changed)
    if (off >= p.offset && off < p.offset + p.bytes.size()) return p.bytes[off - p.offset];
  return oracle::pattern_byte(off);
}

fx80_t register_at(const uint8_t* state, int k) {
  fx80_t v;
  std::memcpy(&v.fraction, state + 28 + 10 * k, 8);
  std::memcpy(&v.exp, state + 36 + 10 * k, 2);
  return v;
}

// Two rounded results that MPFR judges (x87_trans_test.cpp): finite values
// of one sign at most two units of the last place apart. The engine rounds
// some results before it gives them their sign, so that a directed
// rounding mode can take the other neighbour; and it returns a tiny
// argument unchanged where this host rounds it.
bool both_rounded(fx80_t a, fx80_t b) {
  auto finite = [](fx80_t v) { return fx80_exp(v) != 0x7FFF && (fx80_exp(v) == 0 || (v.fraction >> 63)); };
  // Consecutive magnitudes, denormals and normals alike, are consecutive keys.
  auto key = [](fx80_t v) {
    return fx80_exp(v) ? (uint128_t(fx80_exp(v)) << 63) + (v.fraction & ~(uint64_t(1) << 63)) : uint128_t(v.fraction);
  };
  if (!finite(a) || !finite(b) || fx80_sign(a) != fx80_sign(b)) return false;
  uint128_t ka = key(a), kb = key(b);
  return (ka > kb ? ka - kb : kb - ka) <= 2;
}

// rounded: the transcendental instructions, whose rounded results, and
// with them C1, may differ from the host's by their last bits.
std::string compare(const replay_case& c, const outcome& h, const outcome& e, bool rounded = false) {
  std::string d;
  if (h.r.vector != e.r.vector) d += format("  vector: host %d, emulator %d\n", h.r.vector, e.r.vector);
  if (h.r.eip != e.r.eip) d += format("  stopped at: host %08x, emulator %08x\n", h.r.eip, e.r.eip);
  for (int r = 0; r < 8; r++)
    if (r != REG_ESP && h.r.regs[r] != e.r.regs[r])
      d += format("  register %d: host %08x, emulator %08x\n", r, h.r.regs[r], e.r.regs[r]);
  if ((h.r.eflags ^ e.r.eflags) & 0x8D5)
    d += format("  flags: host %03x, emulator %03x\n", h.r.eflags & 0x8D5, e.r.eflags & 0x8D5);
  const uint8_t* hs = h.r.state;
  const uint8_t* es = e.r.state;
  bool fault = h.r.vector != NO_FAULT;
  bool same = true;
  same &= ((dword_at(hs) ^ dword_at(es)) & 0xFFFF) == 0;
  same &= ((dword_at(hs + 4) ^ dword_at(es + 4)) & (rounded ? 0xFDFF : 0xFFFF)) == 0;
  // The tags in physical order, the registers in stack order.
  unsigned top = (dword_at(hs + 4) >> 11) & 7;
  uint32_t htw = dword_at(hs + 8), etw = dword_at(es + 8);
  for (int k = 0; k < 8; k++) {
    fx80_t a = register_at(hs, k), b = register_at(es, k);
    unsigned p = (top + k) & 7, ht = (htw >> (2 * p)) & 3, et = (etw >> (2 * p)) & 3;
    bool close = rounded && both_rounded(a, b);
    same &= a == b || close;
    // A result next to the smallest normal may be normal on one side only.
    same &= ht == et || (close && ht != TAG_EMPTY && et != TAG_EMPTY);
  }
  // The pointers of the last instruction: FIP and FOP; FDP after a memory
  // form (this host clears it and FDS after a register form). The
  // selectors and everything at a fault are the kernel's. FIP and FOP both
  // 0 on the host: its kernel saved and restored the state in between (a
  // context switch), which clears them on some processors.
  bool cleared = dword_at(hs + 12) == 0 && (dword_at(hs + 16) & 0x07FF0000) == 0;
  if (!fault && !cleared) {
    same &= dword_at(hs + 12) == dword_at(es + 12);
    same &= ((dword_at(hs + 16) ^ dword_at(es + 16)) & 0x07FF0000) == 0;
    if (dword_at(hs + 24) & 0xFFFF) same &= dword_at(hs + 20) == dword_at(es + 20);
  }
  if (!same) d += "  state: host     " + state_text(hs) + "\n         emulator " + state_text(es) + "\n";
  // Every byte either side changed.
  unsigned shown = 0;
  for (const outcome* o : {&h, &e})
    for (const patch& p : o->changed)
      for (uint32_t off = p.offset; off < p.offset + p.bytes.size(); off++) {
        uint8_t hb = byte_after(h, off), eb = byte_after(e, off);
        bool skip = hb == eb;
        for (const auto& [first, last] : c.unchecked) skip |= off >= first && off < last;
        if (!skip && shown++ < 8) d += format("  memory +%x: host %02x, emulator %02x\n", off, hb, eb);
      }
  return d;
}

// ---------------------------------------------------------------- seeds

uint64_t fresh_seed() {
  const char* s = std::getenv("TAMVU_X87_SEED");
  if (s && *s) return std::strtoull(s, nullptr, 0);
  return (uint64_t(std::random_device()()) << 32) ^ uint64_t(std::time(nullptr));
}

constexpr uint64_t FIXED_SEEDS[] = {0x87A1, 0x87A2, 0x87A3};
constexpr int CASES_PER_SEED = 2500;

// The first k instructions of a case.
replay_case prefix(const replay_case& c, size_t k) {
  replay_case p = c;
  size_t len = k < c.starts.size() ? c.starts[k] : c.code.size();
  p.code.resize(len);
  p.starts.resize(k);
  p.w.code_len = uint16_t(len);
  return p;
}

void x87_replay_test::replay(bool transcendental) {
#ifdef _WIN32
  (void)transcendental;
  GTEST_SKIP() << "the x87 replay runs its host side on Linux only";
#else
  host_helper& host = host_helper::get();
  ASSERT_TRUE(host.problem().empty()) << host.problem();
  for (host_difference& d : host_differences) d.seen = 0;
  std::vector<uint64_t> seeds(std::begin(FIXED_SEEDS), std::end(FIXED_SEEDS));
  uint64_t fresh = fresh_seed();
  seeds.push_back(fresh);
  std::printf("x87 replay: fresh seed %#" PRIx64 " (TAMVU_X87_SEED=%#" PRIx64 " repeats it)\n", fresh, fresh);
  for (uint64_t seed : seeds) {
    operand_source src(seed ^ transcendental);
    std::vector<replay_case> cases;
    for (int n = 0; n < CASES_PER_SEED; n++) cases.push_back(random_case(src, transcendental));
    std::vector<outcome> hosts = host.run(cases);
    ASSERT_EQ(hosts.size(), cases.size()) << host.problem();
    unsigned failures = 0;
    for (size_t n = 0; n < cases.size(); n++) {
      outcome e = run_emulator(cases[n]);
      if (e.undefined) continue;
      std::string d = compare(cases[n], hosts[n], e, transcendental);
      // The other choices of followed rows among those that applied.
      for (unsigned follow = e.applied; !d.empty() && follow;) {
        follow = (follow - 1) & e.applied;
        if (compare(cases[n], hosts[n], run_emulator(cases[n], follow), transcendental).empty()) d.clear();
      }
      if (d.empty()) continue;
      if (++failures > 10) continue;
      // The shortest prefix that differs names the instruction.
      std::string first;
      for (size_t k = 1; k < cases[n].starts.size() && first.empty(); k++) {
        replay_case p = prefix(cases[n], k);
        std::vector<outcome> h = host.run({p});
        if (h.size() != 1) break;
        std::string dk = compare(p, h[0], run_emulator(p), transcendental);
        if (!dk.empty()) first = format("  first after instruction %zu:\n", k) + dk;
      }
      ADD_FAILURE() << "seed " << format("%#" PRIx64, seed) << ", case " << n << ": " << case_text(cases[n])
                    << "\n"
                    << d << first;
    }
    if (failures > 10)
      ADD_FAILURE() << "seed " << format("%#" PRIx64, seed) << ": " << failures - 10 << " more cases differ";
  }
  for (const host_difference& d : host_differences)
    if (d.seen) std::printf("x87 replay: followed the host %u times where %s\n", d.seen, d.what);
#endif
}

TEST_F(x87_replay_test, SequencesAgreeWithTheHost) { replay(false); }

// The transcendental instructions agree but for their rounded results:
// stack, tags, C2, exceptions, NaNs, infinities and zeros.
TEST_F(x87_replay_test, TranscendentalsAgreeWithTheHostButForRounding) { replay(true); }

}  // namespace
}  // namespace x87_replay
