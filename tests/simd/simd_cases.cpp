/*
 * Builds random instruction cases from table rows and prepares the emulator to run them.
 * add_random_cases passes each row to make_case, which fills registers, flags, state image and
 * operand, then encodes the instruction. The fixture installs the state exchange before a test and
 * removes it afterwards.
 */
#include "simd_cases.h"

#include "cpu/cpu.h"
#include "oracle/emulator.h"

using namespace oracle;

namespace simd_test {

void set_state(test_case& k, const fx_image& f) {
  for (patch& p : k.memory)
    if (p.offset == FX_IN) {
      p = f.as_patch();
      return;
    }
  k.memory.push_back(f.as_patch());
}

test_case make_case(const insn& in, rng& g, const case_options& o) {
  test_case k = busy_registers(HOST32);
  for (unsigned r = 0; r < 8; r++)
    if (r != REG_ESP) k.regs[r] = uint32_t(lane_value(g));
  k.eflags = g.flags();
  fx_image f = random_fx_image(g);
  if (o.top_zero) f.set_fsw(uint16_t(f.fsw() & ~0x3800));
  // Goes in before the operand bytes: callers read memory[0] as the image and memory.back() as the
  // operand.
  set_state(k, f);
  unsigned reg = in.group >= 0 ? unsigned(in.group) : g.below(8);
  if (in.reg == GPR) reg = g.reg(32);
  k.code = in.opcode;
  if (o.memory) {
    uint32_t off = MEM_LOW + 16 * g.below((MEM_HIGH - MEM_LOW) / 16);
    // Aligned offsets run from 0x400 to 0x6FF0; adding 1 to 15 always breaks the 16-byte
    // alignment.
    if (!o.aligned) off += 1 + g.below(15);
    std::vector<uint8_t> data;
    for (unsigned n = 0; n < 16; n++) data.push_back(uint8_t(lane_value(g)));
    k.bytes(off, data);
    k.code = k.code + mem_operand(reg, off);
  } else {
    unsigned rm = in.rm == GPR ? g.reg(32) : in.rm == GPR8 ? g.reg(8) : g.below(8);
    k.code.push_back(modrm(3, reg, rm));
  }
  if (in.imm8) k.code.push_back(uint8_t(o.imm >= 0 ? o.imm : int(g.below(256))));
  return k;
}

void add_random_cases(family& f, const std::vector<insn>& rows, unsigned count) {
  for (const insn& in : rows)
    for (unsigned n = 0; n < count; n++) {
      case_options o;
      f.add_random(make_case(in, f.random(), o));
      if (!in.mem) continue;
      o.memory = true;
      // Every fourth memory case (n = 3, 7, ...) is misaligned.
      o.aligned = n % 4 != 3;
      f.add_random(make_case(in, f.random(), o));
    }
}

void simd_oracle::SetUp() {
  oracle_test::SetUp();
  // A skip or fatal failure in the base SetUp still returns here, so stop before touching the CPU.
  if (IsSkipped() || HasFatalFailure()) return;
  the_cpu.isa_extensions_bitmask |= ISA_AES;
  init_FetchDecodeTables();
  the_cpu.CR0 |= 0x20;   // NE: a pending x87 exception raises #MF, as on the host
  the_cpu.CR4 |= 0x600;  // OSFXSR, OSXMMEXCPT
#ifndef _WIN32
  set_fx_state_io({load_fx_image, store_fx_image});
#endif
}

void simd_oracle::TearDown() {
#ifndef _WIN32
  set_fx_state_io({});
#endif
  oracle_test::TearDown();
}

}  // namespace simd_test
