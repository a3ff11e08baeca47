// Runs small real-mode programs placed in guest RAM of the test machine,
// with a port that ends the run at once and stubs that catch the exceptions
// a test provokes.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "cpu/cpu.h"
#include "framework/devices.h"
#include "framework/memory.h"
#include "framework/pc_system.h"
#include "machine.h"

typedef std::vector<uint8_t> code_t;

class code_runner {
 public:
  // "out STOP_PORT, al" (E6 E0) ends a run.
  static constexpr uint16_t STOP_PORT = 0xE0;
  // A caught vector is stored at this address (0xFF: none); its handler
  // then stops.
  static constexpr uint32_t CAUGHT = 0x600;
  static constexpr uint32_t STACK_TOP = 0x8000;

  code_runner() : machine(test_rom("flat")) {
    device_hub.add_io_write_handler(this, stop_write, STOP_PORT, "test stop", 7);
    timeout_timer = pc_system.add_timer_ticks(this, timeout, 1, false, false, "test timeout");
    // Every vector: "mov byte [cs:CAUGHT], vector; out STOP_PORT, al".
    for (unsigned v = 0; v < 32; v++) {
      uint32_t stub = 0x700 + v * 8;  // in segment 0
      put(stub, {0x2E, 0xC6, 0x06, uint8_t(CAUGHT), uint8_t(CAUGHT >> 8), uint8_t(v), 0xE6, STOP_PORT});
      put(v * 4, {uint8_t(stub), uint8_t(stub >> 8), 0, 0});
    }
  }

  code_runner(const code_runner&) = delete;
  code_runner& operator=(const code_runner&) = delete;

  uint8_t* ram(uint32_t paddr) { return physical_memory.getHostMemAddr(MEM_WRITE, &the_cpu, paddr); }

  // Stores through the physical-memory path, which invalidates decoded code.
  void put(uint32_t paddr, const code_t& bytes) {
    physical_memory.writePhysicalPage(&the_cpu, paddr, unsigned(bytes.size()), bytes.data());
  }

  // Runs from 0000:ip with the registers the test has set until the code
  // writes STOP_PORT; answers the ticks spent, that write included.
  uint64_t run(uint32_t ip, uint64_t max_ticks = 10000000) {
    qz_cpu_c& c = the_cpu;
    put(CAUGHT, {0xFF});
    load_seg_reg(SEG_CS, 0);
    if (c.gpr[REG_ESP] == 0) c.gpr[REG_ESP] = STACK_TOP;
    c.gpr[REG_EIP] = ip;
    c.async_event = 1;
    timed_out = false;
    pc_system.stop_request = false;
    pc_system.arm_timer_ticks(timeout_timer, max_ticks, false);
    uint64_t start = pc_system.now_ticks();
    do {
      c.run_cpu();
    } while (!pc_system.stop_request);
    uint64_t ticks = pc_system.now_ticks() - start;
    pc_system.deactivate_timer(timeout_timer);
    EXPECT_FALSE(timed_out) << "the program did not stop";
    return ticks;
  }

  // The vector an exception stub caught in the last run, -1 for none.
  int caught() { return *ram(CAUGHT) == 0xFF ? -1 : *ram(CAUGHT); }
  // The IP that the last exception or interrupt pushed.
  uint16_t pushed_ip() {
    uint16_t v;
    std::memcpy(&v, ram(the_cpu.sregs[SEG_SS].base + uint16_t(the_cpu.gpr[REG_ESP])), 2);
    return v;
  }

 private:
  static void stop_write(void*, uint32_t, uint32_t, unsigned) {
    pc_system.stop_request = true;
    the_cpu.async_event |= 1;
  }
  static void timeout(void* owner) {
    static_cast<code_runner*>(owner)->timed_out = true;
    stop_write(nullptr, 0, 0, 0);
  }

  test_machine machine;
  int timeout_timer;
  bool timed_out = false;
};
