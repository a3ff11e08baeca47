// Instruction tests: a real-mode processor with 1 MB of RAM that runs one
// decoded instruction at a time, and the comparison of its results with the
// host processor's.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "cpu/cpu.h"
#include "framework/memory.h"
#include "framework/siminterface.h"
#include "host_cpu.h"
#include "support/test_env.h"

typedef std::vector<uint8_t> bytes_t;

// Where the memory operand of a memory form lives, and the stack below it.
constexpr uint32_t DATA_ADDR = 0x8000;
constexpr uint32_t STACK_TOP = 0x7000;
// Vector v of the interrupt table leads to segment IVT_SEG + v.
constexpr uint16_t IVT_SEG = 0x1000;
constexpr uint32_t ARITH_FLAGS = 0x8D5;  // OF SF ZF AF PF CF

struct cpu_state {
  uint32_t r[8];
  uint32_t flags;
};

inline void poke(uint32_t addr, uint64_t v, unsigned len) {
  physical_memory.writePhysicalPage(&the_cpu, addr, len, &v);
}
inline uint64_t peek(uint32_t addr, unsigned len) {
  uint64_t v = 0;
  physical_memory.readPhysicalPage(&the_cpu, addr, len, &v);
  return v;
}

class insn_fixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    reset_option_tree_for_test();
    sim_interface->init_state_root();
    physical_memory.setup_memory(1u << 20, 1u << 20);
    the_cpu.isa_extensions_bitmask = 0xFFFFFFFF;
    init_FetchDecodeTables();
  }
  static void TearDownTestSuite() { physical_memory.release_memory(); }
  void SetUp() override {
    the_cpu.reset(RESET_HARDWARE);
    for (uint32_t v = 0; v < 32; v++) poke(v * 4, uint32_t(IVT_SEG + v) << 16, 4);
  }
};

// Decodes code as 32-bit code; false when it is no valid instruction.
inline bool decode32(const bytes_t& code, decoded_instr_t* i) {
  bytes_t padded = code;
  padded.resize(16, 0x90);
  return fetchdecode(i, padded.data(), 15, true) >= 0 && i->handler_index != 0 &&
         i->ilen == code.size();
}

// Runs the decoded instruction as the execution loop does; the vector it
// raised, or -1.
inline int run_decoded(const decoded_instr_t* i) {
  qz_cpu_c& c = the_cpu;
  c.prev_eip = c.gpr[REG_EIP] = 0x100;
  c.gpr[REG_EIP] += i->ilen;
  c.speculative_esp = 0;
  if (__builtin_setjmp(c.exception_jmp_buf)) return int(c.sregs[SEG_CS].sel_value) - IVT_SEG;
  i->execute(i);
  return -1;
}

// Loads s, runs code and stores the outcome into s (ESP excepted); the
// vector raised, or -1; -2 when code does not decode.
inline int emu_run(const bytes_t& code, cpu_state& s) {
  decoded_instr_t i{};
  if (!decode32(code, &i)) return -2;
  for (unsigned r = 0; r < 8; r++) the_cpu.gpr[r] = s.r[r];
  the_cpu.gpr[REG_ESP] = STACK_TOP;
  set_lazy_flags(s.flags);
  int vector = run_decoded(&i);
  for (unsigned r = 0; r < 8; r++)
    if (r != REG_ESP) s.r[r] = the_cpu.gpr[r];
  s.flags = read_eflags() & ARITH_FLAGS;
  return vector;
}

inline cpu_state host_result(const bytes_t& code, const cpu_state& in) {
  host_regs h;
  for (unsigned r = 0; r < 8; r++) h.r[r] = in.r[r];
  h.flags = in.flags;
  EXPECT_TRUE(host_run(code, h));
  cpu_state out;
  for (unsigned r = 0; r < 8; r++) out.r[r] = h.r[r];
  out.flags = uint32_t(h.flags) & ARITH_FLAGS;
  return out;
}

inline std::string hex_bytes(const bytes_t& b) {
  std::string s;
  char t[4];
  for (uint8_t x : b) {
    std::snprintf(t, sizeof(t), "%02x ", x);
    s += t;
  }
  return s;
}

inline std::string state_text(const cpu_state& s) {
  char t[160];
  std::snprintf(t, sizeof(t), "eax=%08x ecx=%08x edx=%08x ebx=%08x ebp=%08x esi=%08x edi=%08x fl=%03x",
                s.r[0], s.r[1], s.r[2], s.r[3], s.r[5], s.r[6], s.r[7], s.flags);
  return t;
}

// The E operand of a register form: register number rm at width w.
inline uint32_t reg_of(const cpu_state& s, unsigned rm, unsigned w) {
  if (w == 8) return rm < 4 ? s.r[rm] & 0xFF : (s.r[rm - 4] >> 8) & 0xFF;
  return w == 16 ? s.r[rm] & 0xFFFF : s.r[rm];
}
inline unsigned reg32_of(unsigned rm, unsigned w) { return w == 8 ? rm & 3 : rm; }

// The memory form of a register-form instruction: the ModRM byte at
// modrm_at names [disp32] in place of its rm register.
inline bytes_t memory_form(const bytes_t& code, size_t modrm_at) {
  bytes_t m(code.begin(), code.begin() + long(modrm_at));
  m.push_back(uint8_t((code[modrm_at] & 0x38) | 5));
  for (unsigned n = 0; n < 4; n++) m.push_back(uint8_t(DATA_ADDR >> (8 * n)));
  m.insert(m.end(), code.begin() + long(modrm_at) + 1, code.end());
  return m;
}

// Runs code on the host and in the emulator from state in and compares the
// registers and the flags of flag_mask. With modrm_at >= 0 the emulator also
// runs the memory form, with the E operand (width w) in memory; its ModRM.reg
// register must lie outside the E operand's 32-bit register.
inline bool compare_with_host(const bytes_t& code, const cpu_state& in, uint32_t flag_mask,
                              int modrm_at = -1, unsigned w = 32) {
  cpu_state host = host_result(code, in);
  cpu_state emu = in;
  int vector = emu_run(code, emu);
  bool same = vector == -1 && (host.flags & flag_mask) == (emu.flags & flag_mask);
  for (unsigned r = 0; r < 8; r++)
    if (r != REG_ESP) same = same && host.r[r] == emu.r[r];
  if (!same) {
    ADD_FAILURE() << hex_bytes(code) << "from " << state_text(in) << "\n host " << state_text(host)
                  << "\n  emu " << state_text(emu) << " vector " << vector << " (flags mask "
                  << std::hex << flag_mask << ")";
    return false;
  }
  if (modrm_at < 0) return true;
  unsigned rm = code[size_t(modrm_at)] & 7, e32 = reg32_of(rm, w);
  bytes_t mem = memory_form(code, size_t(modrm_at));
  emu = in;
  poke(DATA_ADDR, reg_of(in, rm, w), w / 8);
  vector = emu_run(mem, emu);
  uint32_t stored = uint32_t(peek(DATA_ADDR, w / 8));
  same = vector == -1 && (host.flags & flag_mask) == (emu.flags & flag_mask) &&
         stored == reg_of(host, rm, w) && emu.r[e32] == in.r[e32];
  for (unsigned r = 0; r < 8; r++)
    if (r != REG_ESP && r != e32) same = same && host.r[r] == emu.r[r];
  if (!same) {
    ADD_FAILURE() << "memory form " << hex_bytes(mem) << "from " << state_text(in) << "\n host "
                  << state_text(host) << "\n  emu " << state_text(emu) << " memory " << std::hex
                  << stored << " vector " << std::dec << vector;
    return false;
  }
  return true;
}

// A register pair of each width: ModRM.reg, ModRM.rm. The byte pairs cover
// the high-byte registers.
struct reg_pair {
  unsigned g, e;
};
inline const reg_pair byte_pairs[] = {{0, 1}, {4, 7}};
inline const reg_pair wide_pairs[] = {{0, 1}, {6, 7}};

inline uint8_t modrm_reg(unsigned g, unsigned e) { return uint8_t(0xC0 | g << 3 | e); }

inline bytes_t imm_bytes(uint32_t v, unsigned len) {
  bytes_t b;
  for (unsigned n = 0; n < len; n++) b.push_back(uint8_t(v >> (8 * n)));
  return b;
}

// Byte by byte: GCC 12 warns falsely about vector::insert here.
inline bytes_t operator+(bytes_t a, const bytes_t& b) {
  for (uint8_t x : b) a.push_back(x);
  return a;
}

// v as the operand of register reg, with other bits set around it that the
// instruction must keep.
inline uint32_t place(uint32_t v, unsigned reg, unsigned w) {
  if (w == 8) return reg >= 4 ? 0xA55A00C3u | (v & 0xFF) << 8 : 0xA55AC300u | (v & 0xFF);
  return w == 16 ? 0xA55A0000u | (v & 0xFFFF) : v;
}

inline cpu_state state_with(unsigned g, uint32_t gv, unsigned e, uint32_t ev, unsigned w, uint32_t flags) {
  cpu_state s = {{0x11111111, 0x22222222, 0x33333333, 0x44444444, 0, 0x66666666, 0x77777777,
                  0x88888888},
                 flags};
  s.r[reg32_of(g, w)] = place(gv, g, w);
  s.r[reg32_of(e, w)] = place(ev, e, w);
  return s;
}

inline bytes_t size_prefix(unsigned w) { return w == 16 ? bytes_t{0x66} : bytes_t{}; }
inline uint8_t wbit(unsigned w) { return w == 8 ? 0 : 1; }

// Edge values of each width and a few others.
inline std::vector<uint32_t> edge_values(unsigned w) {
  std::vector<uint32_t> v = {0, 1, 2, 0x7F, 0x80, 0x81, 0xFF, 0x0F, 0x10, 0x5A};
  if (w >= 16) v.insert(v.end(), {0x100, 0x7FFF, 0x8000, 0xFFFF, 0x1234});
  if (w == 32) v.insert(v.end(), {0x10000, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0x89ABCDEF});
  return v;
}
