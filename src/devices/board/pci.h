// The host bridge of the i440FX chipset. It is PCI function 0 of bus 0 and
// runs the configuration mechanism of the bus (address register at port
// 0xCF8, data window at 0xCFC-0xCFF), keeps the table of PCI functions with
// their placement by the pci.slot options, moves the BARs of every function
// into the port registry and the memory handlers, and owns the PAM
// registers, which choose RAM or ROM for 0xC0000-0xFFFFF, and SMRAM control.
#pragma once

#include <cstdint>

#include "framework/devmodel.h"

constexpr unsigned QZ_MAX_PCI_DEVICES = 20;

class qz_pci_bridge_c : public qz_pci_bridge_stub_c {
 public:
  qz_pci_bridge_c();
  ~qz_pci_bridge_c() override;

  void init() override;
  void reset(unsigned type) override;
  void register_state() override;
  void after_restore() override;

  bool register_pci_handlers(qz_pci_device_stub_c* device, uint8_t* devfunc, const char* name,
                             const char* description) override;
  bool is_pci_slot_device(const char* name) override;
  bool pci_set_base_mem(void* device, memory_handler_fn read, memory_handler_fn write,
                        uint32_t* base, uint8_t* bar, unsigned size) override;
  bool pci_set_base_io(void* device, io_read_handler_t read, io_write_handler_t write,
                       uint32_t* base, uint8_t* bar, unsigned size, const uint8_t* width_masks,
                       const char* name) override;
  unsigned rd_memType(uint32_t addr) override;
  unsigned wr_memType(uint32_t addr) override;

  // The bridge's own configuration space.
  uint32_t pci_read_handler(uint8_t address, unsigned len) override;
  void pci_write_handler(uint8_t address, uint32_t value, unsigned len) override;

  static uint32_t read_handler(void* owner, uint32_t port, unsigned len);
  static void write_handler(void* owner, uint32_t port, uint32_t value, unsigned len);

  uint8_t pci_handler_id[256];  // per devfunc, QZ_MAX_PCI_DEVICES for none
  qz_pci_device_stub_c* pci_handler[QZ_MAX_PCI_DEVICES];
  unsigned num_pci_handlers;
  bool slot_used[5];
  bool slots_checked;
  uint32_t confAddr;
  uint32_t confData;
  uint8_t pci_conf[256];

 private:
  // The function that confAddr selects, or none.
  qz_pci_device_stub_c* addressed_function() const;
  void smram_control(uint8_t value);
  // The PAM register and read bit (bit 0 or 4) of an address in
  // 0xC0000-0xFFFFF; the write bit is the next one up. False outside.
  bool pam_bit(uint32_t addr, const char* caller, uint8_t* reg, uint8_t* read_bit);
};

extern qz_pci_bridge_c* the_pci_bridge;
