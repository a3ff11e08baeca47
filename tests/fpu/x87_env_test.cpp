// The x87 environment and state images in their four layouts (real and
// virtual-8086 mode with linear pointers, protected mode with offsets and
// selectors; 14 and 28 bytes), their exact tags, the effects around them,
// a fault part-way through a store, and the "FPU" saved-state list.
#include <gtest/gtest.h>

#include <cstring>

#include <string>

#include "framework/param.h"
#include "framework/siminterface.h"
#include "x87_machine.h"

namespace {

class x87_env : public x87_machine {
 protected:
  void set_mode(unsigned mode) {
    the_cpu.CR0 = mode == QZ_MODE_IA32_REAL ? the_cpu.CR0 & ~1u : the_cpu.CR0 | 1;
    the_cpu.EFLAGS = mode == QZ_MODE_IA32_V8086 ? the_cpu.EFLAGS | EFLAGS_VM : the_cpu.EFLAGS & ~EFLAGS_VM;
    update_cpu_mode();
  }
  // The state whose environment the table below shows: fcs 0x1234, fip
  // 0x0010 and foo 0x1D9 give the linear instruction pointer 0x12350; fds
  // 0x2000 and fdp 0x0456 the linear data pointer 0x20456.
  void example_state() {
    init(0x037B);
    f().swd = 0x4123;
    f().tos = 5;
    f().fcs = 0x1234;
    f().fip = 0x0010;
    f().foo = 0x1D9;
    f().fds = 0x2000;
    f().fdp = 0x0456;
  }
};

constexpr uint16_t AT = 0x600;

// Registers compared by value (the padding of fx80_t is no part of them).
bool same_registers(const fx80_t* a, const fx80_t* b) {
  for (unsigned k = 0; k < 8; k++)
    if (!(a[k] == b[k])) return false;
  return true;
}

bool same_state(const fpu_state_t& a, const fpu_state_t& b) {
  return a.cwd == b.cwd && a.swd == b.swd && a.twd == b.twd && a.foo == b.foo && a.fip == b.fip &&
         a.fdp == b.fdp && a.fcs == b.fcs && a.fds == b.fds && a.tos == b.tos &&
         same_registers(a.st, b.st);
}

std::vector<uint8_t> with_size(bool o32, std::vector<uint8_t> insn) {
  if (o32) insn.insert(insn.begin(), 0x66);  // the code is 16-bit
  return insn;
}

TEST_F(x87_env, LayoutsOfTheEnvironment) {
  const struct {
    const char* what;
    unsigned mode;
    bool o32;
    std::vector<uint32_t> fields;  // dwords of the 28-byte form, words of the 14-byte one
    uint32_t fip, fdp;
    uint16_t fcs, fds, foo;
  } cases[] = {
      {"real, 28 bytes", QZ_MODE_IA32_REAL, true,
       {0xFFFF037B, 0xFFFF6923, 0xFFFFFFFF, 0xFFFF2350, 0x000011D9, 0xFFFF0456, 0x00002000},
       0x12350, 0x20456, 0, 0, 0x1D9},
      {"real, 14 bytes", QZ_MODE_IA32_REAL, false,
       {0x037B, 0x6923, 0xFFFF, 0x2350, 0x11D9, 0x0456, 0x2000}, 0x12350, 0x20456, 0, 0, 0x1D9},
      {"virtual-8086, 28 bytes", QZ_MODE_IA32_V8086, true,
       {0xFFFF037B, 0xFFFF6923, 0xFFFFFFFF, 0xFFFF2350, 0x000011D9, 0xFFFF0456, 0x00002000},
       0x12350, 0x20456, 0, 0, 0x1D9},
      {"virtual-8086, 14 bytes", QZ_MODE_IA32_V8086, false,
       {0x037B, 0x6923, 0xFFFF, 0x2350, 0x11D9, 0x0456, 0x2000}, 0x12350, 0x20456, 0, 0, 0x1D9},
      {"protected, 28 bytes", QZ_MODE_IA32_PROTECTED, true,
       {0xFFFF037B, 0xFFFF6923, 0xFFFFFFFF, 0x00000010, 0x01D91234, 0x00000456, 0xFFFF2000},
       0x0010, 0x0456, 0x1234, 0x2000, 0x1D9},
      // no opcode in this form; a load sets foo to 0
      {"protected, 14 bytes", QZ_MODE_IA32_PROTECTED, false,
       {0x037B, 0x6923, 0xFFFF, 0x0010, 0x1234, 0x0456, 0x2000}, 0x0010, 0x0456, 0x1234, 0x2000, 0},
  };
  for (const auto& c : cases) {
    example_state();
    set_mode(c.mode);
    ASSERT_EQ(run(with_size(c.o32, x87_mem(0xD9, 6, AT))), NO_FAULT) << c.what;  // FNSTENV
    for (size_t k = 0; k < c.fields.size(); k++) {
      uint32_t got = c.o32 ? peek_value<uint32_t>(AT + 4 * k) : peek_value<uint16_t>(AT + 2 * k);
      EXPECT_EQ(got, c.fields[k]) << c.what << ", field " << k;
    }
    // Afterwards every exception is masked and ES and B are clear.
    EXPECT_EQ(f().cwd, 0x037F) << c.what;
    EXPECT_EQ(f().swd, 0x4123) << c.what;

    init();
    ASSERT_EQ(run(with_size(c.o32, x87_mem(0xD9, 4, AT))), NO_FAULT) << c.what;  // FLDENV
    EXPECT_EQ(f().cwd, 0x037B) << c.what;
    EXPECT_EQ(f().swd, 0x6923) << c.what;  // as loaded, TOP in tos as well
    EXPECT_EQ(f().tos, 5) << c.what;
    EXPECT_EQ(f().twd, 0xFFFF) << c.what;
    EXPECT_EQ(f().fip, c.fip) << c.what;
    EXPECT_EQ(f().fcs, c.fcs) << c.what;
    EXPECT_EQ(f().foo, c.foo) << c.what;
    EXPECT_EQ(f().fdp, c.fdp) << c.what;
    EXPECT_EQ(f().fds, c.fds) << c.what;
  }
}

// The stored tag word holds exact tags, which stay in twd; a loaded status
// word with an unmasked flag sets ES and B at once.
TEST_F(x87_env, TagsAndTheLoadedWords) {
  init();
  push(fx80(0x0000, 0x0000000000000001ull));  // physical 7, a denormal: special
  push(FX80_ZERO);                            // physical 6, zero
  push(FX80_ONE);                             // physical 5, valid
  ASSERT_EQ(run(x87_mem(0xD9, 6, AT)), NO_FAULT);
  EXPECT_EQ(peek_value<uint16_t>(AT + 4), 0x93FF);
  EXPECT_EQ(f().twd, 0x93FF);

  init();
  const uint16_t image[7] = {0x0000, uint16_t(0x3000 | FP_EX_OVERFLOW), 0xFFFF, 0, 0, 0, 0};
  poke(AT, image, sizeof image);
  ASSERT_EQ(run(x87_mem(0xD9, 4, AT)), NO_FAULT);
  EXPECT_EQ(f().cwd, 0x0040);
  EXPECT_EQ(f().tos, 6);
  EXPECT_EQ(f().swd, 0xB088);
}

TEST_F(x87_env, SaveAndRestoreTheWholeState) {
  for (bool o32 : {true, false}) {
    init(0x0B72);
    push(fx80(0x4000, 0xC90FDAA22168C235ull));
    push(FX80_ZERO);
    push(fx80(0x7FFF, 0xC000000000000001ull));
    push(fx80(0x4000, 0x4000000000000000ull));  // unsupported
    f().swd = 0x4100 | FP_EX_INEXACT;
    fpu_state_t before = f();
    fpu_exact_tag_word();
    uint16_t exact_tags = f().twd;
    ASSERT_EQ(run(with_size(o32, x87_mem(0xDD, 6, AT))), NO_FAULT);  // FNSAVE
    // FNSAVE leaves the FNINIT state and the registers' contents.
    EXPECT_EQ(f().cwd, 0x037F);
    EXPECT_EQ(f().swd, 0);
    EXPECT_EQ(f().twd, 0xFFFF);
    EXPECT_EQ(f().tos, 0);
    EXPECT_TRUE(same_registers(f().st, before.st));
    unsigned env = o32 ? 28 : 14;
    for (unsigned k = 0; k < 8; k++) {
      fx80_t v;
      peek(AT + env + 10 * k, &v.fraction, 8);
      peek(AT + env + 10 * k + 8, &v.exp, 2);
      EXPECT_EQ(v, before.st[(before.tos + k) & 7]) << k;
    }
    std::memset(f().st, 0, sizeof f().st);
    ASSERT_EQ(run(with_size(o32, x87_mem(0xDD, 4, AT))), NO_FAULT);  // FRSTOR
    EXPECT_EQ(f().cwd, before.cwd);
    EXPECT_EQ(f().swd, before.swd | before.tos << 11);  // kept as loaded, TOP included
    EXPECT_EQ(f().tos, before.tos);
    EXPECT_EQ(f().twd, exact_tags);
    EXPECT_TRUE(same_registers(f().st, before.st));
  }
}

// A fault part-way through FNSAVE: the fields before it are written and
// the exact tags kept, nothing else of the state changes.
TEST_F(x87_env, FaultPartWayThroughAStore) {
  init(0x0362);
  push(FX80_ZERO);
  fpu_state_t before = f();
  ASSERT_EQ(run(with_size(true, x87_mem(0xDD, 6, 0xFFF0))), 13);  // the dword at 0x10000 faults
  EXPECT_EQ(peek_value<uint32_t>(0xFFF0), 0xFFFF0362u);
  EXPECT_EQ(peek_value<uint32_t>(0xFFF8), 0xFFFF7FFFu);  // zero tag for physical 7
  EXPECT_EQ(f().cwd, before.cwd);
  EXPECT_EQ(f().tos, before.tos);
  EXPECT_EQ(f().twd, 0x7FFF);
}

// The saved state lists every field of the register file and restores it
// unchanged.
TEST_F(x87_env, SavedStateListRoundTrip) {
  the_cpu.register_state();
  auto field = [](const char* name) {
    return sim_interface->lookup_param_num((std::string("tamvu.cpu0.FPU.") + name).c_str());
  };
  init(0x1B72);
  push(fx80(0xC123, 0x8123456789ABCDEFull));
  push(FX80_ONE);
  f().swd = 0x4521;
  f().foo = 0x7FF;
  f().fip = 0x89ABCDEF;
  f().fdp = 0x12345678;
  f().fcs = 0x1234;
  f().fds = 0x5678;
  for (unsigned k = 0; k < 8; k++) f().st[k].fraction ^= uint64_t(k) << 40;
  fpu_state_t before = f();
  std::vector<std::string> names = {"cwd", "swd", "twd", "foo", "fcs", "fip", "fds", "fdp", "tos"};
  for (unsigned k = 0; k < 8; k++) {
    names.push_back("st" + std::to_string(k) + ".exp");
    names.push_back("st" + std::to_string(k) + ".fraction");
  }
  std::vector<int64_t> saved;
  for (const std::string& n : names) {
    qz_param_num_c* p = field(n.c_str());
    ASSERT_NE(p, nullptr) << n;
    saved.push_back(p->get64());
  }
  // A restore writes the fields themselves; nothing is recomputed.
  f() = fpu_state_t{};
  for (size_t k = 0; k < names.size(); k++) field(names[k].c_str())->set(saved[k]);
  EXPECT_TRUE(same_state(f(), before));
  // A damaged file's stack top is brought into range, not shown in TOP whole.
  field("tos")->set(9);
  the_cpu.after_restore();
  EXPECT_EQ(f().tos, 1);
  EXPECT_EQ(fpu_status_word() >> 11 & 7, 1);
}

}  // namespace
