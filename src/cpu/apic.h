// The processor's local APIC: interrupt request and in-service state, task
// priority, the local vector table, the APIC timer and the interrupt command
// register, reached through the 4 KB register page at base_addr.
#pragma once

#include <cstdint>

#include "framework/logging.h"

class qz_cpu_c;
class qz_state_list_c;

class qz_local_apic_c {
 public:
  explicit qz_local_apic_c(qz_cpu_c* cpu);
  qz_local_apic_c(const qz_local_apic_c&) = delete;
  qz_local_apic_c& operator=(const qz_local_apic_c&) = delete;

  void reset();
  bool is_enabled() const { return mode == 2; }
  // The register page answers only while the APIC is enabled.
  bool in_window(uint32_t paddr) const { return mode == 2 && (paddr & ~0xFFFu) == base_addr; }

  void read(uint32_t addr, unsigned len, void* data);
  uint32_t read_aligned(uint32_t addr);
  void write_aligned(uint32_t addr, uint32_t value);

  int apic_bus_deliver(uint32_t dest, unsigned dest_mode, unsigned delivery_mode, unsigned vector,
                       unsigned trigger_mode);
  uint8_t acknowledge_int();
  void service_apic();
  void register_state(qz_state_list_c parent);
  // Recomputes what a restored state carries twice: the timer's divide
  // factor follows from its divide configuration.
  void after_restore();

  logfunctions logger;
  uint32_t base_addr;
  uint32_t mode;
  uint32_t xapic;
  uint32_t apic_id;
  uint32_t version;
  uint32_t software_enabled;
  uint32_t spurious_vector;
  uint32_t focus_disable;
  uint32_t task_priority;
  uint32_t ldr;
  uint32_t dest_format;
  uint8_t isr[256], tmr[256], irr[256];
  uint32_t error_status;
  uint32_t shadow_error_status;
  uint32_t icr_hi, icr_lo;
  uint32_t lvt[6];
  uint32_t timer_initial, timer_current;
  uint32_t timer_divconf;
  uint32_t timer_divide_factor;
  uint32_t timer_active;
  uint32_t timer_handle;
  uint64_t ticksInitial;
  qz_cpu_c* cpu;
  uint32_t INTR;

 private:
  void deliver(unsigned vector, unsigned trigger_mode, unsigned delivery_mode);
  bool match_logical_addr(uint32_t dest);
  int apic_bus_deliver_lowest_priority(uint32_t dest, unsigned vector, unsigned trigger,
                                       bool broadcast);
  int apic_bus_broadcast(unsigned delivery_mode, unsigned vector, unsigned trigger);
  void send_ipi();
  void receive_eoi();
  void set_divide(uint32_t value);
  int highest(const uint8_t* bits) const;
  uint32_t processor_priority() const;
  uint32_t arbitration_priority() const;
  uint32_t current_count();
  static void timer_expired(void* owner);
};
