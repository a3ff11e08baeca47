// A processor for the x87 instruction tests: guest RAM and the_cpu in real
// mode with DS, ES and SS at 0, an interrupt controller that records the
// lines raised, and instructions run one at a time from their bytes. A
// fault is delivered through a vector table whose entry v points at
// 0000:HANDLERS+v, so that the address after delivery names the vector.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "cpu/cpu.h"
#include "framework/devmodel.h"
#include "fpu/fpu.h"
#include "fpu/fpu_trans.h"

class irq_spy_c : public qz_pic_stub_c {
 public:
  void raise_irq(unsigned irq) override { raised[irq]++; }
  void lower_irq(unsigned irq) override { lowered[irq]++; }
  unsigned raised[16] = {};
  unsigned lowered[16] = {};
};

class x87_machine : public testing::Test {
 protected:
  static constexpr uint32_t HANDLERS = 0x1000;
  static constexpr uint32_t CODE = 0x2000;  // where instructions start
  static constexpr int NO_FAULT = -1;

  void SetUp() override;
  void TearDown() override;

  // Runs one instruction; the vector it raised, or NO_FAULT.
  int run(const std::vector<uint8_t>& bytes);
  // The FNINIT state with the given control word.
  void init(uint16_t cw = FPU_INIT_CWD);
  // Pushes values as FLD would, without the stack checks.
  void push(fx80_t v) { fpu_push(v); }

  void poke(uint32_t addr, const void* data, size_t len);
  void peek(uint32_t addr, void* data, size_t len);
  template <class T>
  void poke_value(uint32_t addr, T v) { poke(addr, &v, sizeof v); }
  template <class T>
  T peek_value(uint32_t addr) {
    T v;
    peek(addr, &v, sizeof v);
    return v;
  }

  fpu_state_t& f() { return the_cpu.fpu_state; }
  irq_spy_c pic;

 private:
  unsigned saved_timer_count = 0;
};

// Runs a decoded instruction on the_cpu at its EIP; false when it faulted
// (the fault then delivered).
bool execute_decoded(const decoded_instr_t* i);

// Encodings: an x87 escape with a [disp16] memory operand (real mode).
inline std::vector<uint8_t> x87_mem(uint8_t escape, unsigned nnn, uint16_t disp) {
  return {escape, uint8_t(nnn << 3 | 6), uint8_t(disp), uint8_t(disp >> 8)};
}

constexpr fx80_t fx80(uint16_t exp, uint64_t fraction) { return {fraction, exp}; }
inline bool operator==(fx80_t a, fx80_t b) { return a.fraction == b.fraction && a.exp == b.exp; }
std::ostream& operator<<(std::ostream& os, fx80_t a);
