// The I/O APIC (version 0x11): 24 interrupt inputs with one redirection
// entry each, reached through the register window at 0xFEC00000. Inputs
// 0-15 follow the ISA lines (the interrupt controllers forward every line
// but 2), inputs 16-19 follow PIRQA-PIRQD; a request becomes an interrupt
// message on the APIC bus to the processor's local APIC.
#pragma once

#include <cstdint>

#include "framework/devmodel.h"

struct redir_entry_t {
  uint32_t hi;  // bits 31-24 destination
  // bits 7-0 vector, 10-8 delivery mode (7 ExtINT), 11 destination mode,
  // 12 delivery status, 13 polarity, 14 remote IRR, 15 trigger mode
  // (1 level), 16 mask
  uint32_t lo;
};

// The APIC bus: delivers one message to the local APIC and answers 1 when
// it was accepted (tests put a recorder here).
typedef int (*apic_bus_deliver_t)(uint32_t dest, unsigned dest_mode, unsigned delivery_mode,
                                  unsigned vector, unsigned trigger_mode);
extern apic_bus_deliver_t apic_bus_deliver_hook;

class qz_ioapic_c : public qz_ioapic_stub_c {
 public:
  static constexpr unsigned INPUTS = 24;

  qz_ioapic_c();
  ~qz_ioapic_c() override;

  void init() override;
  void reset(unsigned type) override;
  void register_state() override;
  // Delivers again the level-triggered requests of the vector whose input
  // is still high.
  void notify_eoi(uint8_t vector) override;
  void set_irq_level(uint8_t pin, bool level) override;

  static bool ioapic_mem_read(uint32_t addr, unsigned len, void* data, void* param);
  static bool ioapic_mem_write(uint32_t addr, unsigned len, void* data, void* param);

  uint32_t base;
  uint32_t id;
  uint32_t ioregsel;
  uint32_t intin;  // level of each input
  uint32_t irr;    // pending request of each input
  redir_entry_t ioredtbl[INPUTS];

 private:
  uint32_t ioapic_read_aligned(uint32_t addr);
  void ioapic_write_aligned(uint32_t addr, uint32_t value);
  void service_ioapic();
  void deliver(unsigned input);
};

