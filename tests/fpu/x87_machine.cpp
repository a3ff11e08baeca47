/*
 * Builds a fresh emulated processor with 16 MB of guest RAM for each test and runs single
 * instructions on it. SetUp writes the vector table through poke, so RAM has to be set up before
 * that loop. run decodes the bytes and hands the result to execute_decoded, whose false return
 * means that EIP now lies in the handler range. Registers, memory and x87 state carry over from
 * one run to the next; init resets only the x87 part.
 */
#include "x87_machine.h"

#include <algorithm>
#include <cstring>
#include <ostream>

#include "framework/devices.h"
#include "framework/memory.h"
#include "framework/pc_system.h"
#include "framework/siminterface.h"
#include "operands.h"
#include "support/test_env.h"

std::ostream& operator<<(std::ostream& os, fx80_t a) { return os << hex80(a); }

void x87_machine::SetUp() {
  reset_option_tree_for_test();
  sim_interface->init_state_root();
  set_option("pci.i440fx_support", false);
  device_hub.exit_devices();
  saved_timer_count = pc_system.get_timer_count();
  pc_system.start(4000000);
  physical_memory.setup_memory(16u << 20, 16u << 20);
  the_cpu.INTR = 0;
  the_cpu.async_event = 1;
  the_cpu.init_isa_extensions();
  the_cpu.isa_extensions_bitmask |= ISA_P6 | ISA_SSE3;
  init_FetchDecodeTables();
  pc_system.set_a20(true);
  the_cpu.reset(RESET_HARDWARE);
  device_hub.dev_pic = &pic;
  for (unsigned s = 0; s < 6; s++) load_seg_reg(s, 0);
  the_cpu.gpr[REG_ESP] = 0x7000;
  // Entry v is a real-mode far pointer, offset in the low word and segment 0 in the high one:
  // vector 13 gets 0x0000100D at address 0x34.
  for (uint32_t v = 0; v < 32; v++) {
    uint32_t entry = HANDLERS + v;
    poke(4 * v, &entry, 4);
  }
}

void x87_machine::TearDown() {
  device_hub.use_stubs();
  device_hub.exit_devices();
  pc_system.set_timer_count(saved_timer_count);
  physical_memory.release_memory();
}

void x87_machine::init(uint16_t cw) {
  fpu_init_state();
  the_cpu.fpu_state.cwd = cw;
}

// Page by page, as the physical accessors take it.
void x87_machine::poke(uint32_t addr, const void* data, size_t len) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  while (len) {
    // Stops at the page end: 4 bytes at 0xFFE go as 2 and 2.
    unsigned n = unsigned(std::min<size_t>(len, 4096 - (addr & 0xFFF)));
    physical_memory.writePhysicalPage(&the_cpu, addr, n, const_cast<uint8_t*>(p));
    addr += n;
    p += n;
    len -= n;
  }
}

void x87_machine::peek(uint32_t addr, void* data, size_t len) {
  uint8_t* p = static_cast<uint8_t*>(data);
  while (len) {
    unsigned n = unsigned(std::min<size_t>(len, 4096 - (addr & 0xFFF)));
    physical_memory.readPhysicalPage(&the_cpu, addr, n, p);
    addr += n;
    p += n;
    len -= n;
  }
}

[[gnu::noinline]] bool execute_decoded(const decoded_instr_t* i) {
  qz_cpu_c& c = the_cpu;
  c.prev_eip = c.gpr[REG_EIP];
  c.speculative_esp = 0;
  c.gpr[REG_EIP] += i->ilen;
  // A fault jumps back here, with EIP already moved past the instruction and prev_eip at its
  // start.
  if (__builtin_setjmp(c.exception_jmp_buf)) return false;
  i->execute(i);
  return true;
}

int x87_machine::run(const std::vector<uint8_t>& bytes) {
  uint8_t code[16];
  std::memset(code, 0x90, sizeof code);
  std::memcpy(code, bytes.data(), bytes.size() < 16 ? bytes.size() : 16);
  decoded_instr_t i = {};
  EXPECT_GE(fetchdecode(&i, code, 15, false), 0);
  // Catches bytes that are too short, which would take the 0x90 padding as operand bytes.
  EXPECT_EQ(i.ilen, bytes.size());
  the_cpu.gpr[REG_EIP] = CODE;
  if (execute_decoded(&i)) return NO_FAULT;
  uint32_t at = the_cpu.gpr[REG_EIP];
  EXPECT_EQ(the_cpu.sregs[SEG_CS].sel_value, 0);
  EXPECT_GE(at, HANDLERS);
  EXPECT_LT(at, HANDLERS + 32);
  // The next instruction starts afresh.
  the_cpu.sregs[SEG_CS].sel_value = 0;
  // Delivery pushed FLAGS, CS and IP.
  the_cpu.gpr[REG_ESP] = 0x7000;
  return int(at - HANDLERS);
}
