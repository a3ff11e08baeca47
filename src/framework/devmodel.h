// The device model: the base of every emulated device, and the interfaces
// through which the rest of the system calls the devices it needs directly.
//
// The qz_*_stub_c classes are these interfaces: every device of a kind
// implements its class. Each interface's own implementation is the stub that
// the device hub points at while the real device is absent: most operations report the call at
// panic level and answer 0, a few answer quietly. Real devices derive from
// their interface and override every operation (mark them override, so that
// a drifted signature fails to compile).
#pragma once

#include <cstdint>
#include <memory>

#include "framework/logging.h"
#include "framework/reset_types.h"

// Port handlers, called with the owner given at registration; len is the
// access width in bytes (1, 2 or 4).
typedef uint32_t (*io_read_handler_t)(void* owner, uint32_t port, unsigned len);
typedef void (*io_write_handler_t)(void* owner, uint32_t port, uint32_t value, unsigned len);
// Memory handlers (address, length, data buffer, param): true when served.
typedef bool (*memory_handler_fn)(uint32_t addr, unsigned len, void* data, void* param);
// DMA handlers: one byte or one 16-bit word per transfer cycle.
typedef void (*dma8_handler_t)(uint8_t* data);
typedef void (*dma16_handler_t)(uint16_t* data);

// The logger with the blank prefix that carries the device list's messages
// and the stubs' complaints.
extern logfunctions plugin_log;

class qz_devmodel_c : public logfunctions {
 public:
  qz_devmodel_c() = default;
  virtual ~qz_devmodel_c() = default;

  virtual void init() {}
  virtual void reset(unsigned /*type*/) {}
  virtual void register_state() {}
  virtual void after_restore() {}
};

// Second base of every PCI function: its configuration cycles.
class qz_pci_device_stub_c {
 public:
  virtual ~qz_pci_device_stub_c() = default;

  // address is the byte offset 0-255, len 1, 2 or 4.
  virtual uint32_t pci_read_handler(uint8_t /*address*/, unsigned /*len*/) { return 0; }
  virtual void pci_write_handler(uint8_t /*address*/, uint32_t /*value*/, unsigned /*len*/) {}
};

class qz_keyb_stub_c : public qz_devmodel_c {
 public:
  // key is a key code, with KEY_RELEASE_BIT set on release.
  virtual void gen_scancode(uint32_t key);
  // The keyboard takes ownership of the bytes.
  virtual void paste_bytes(std::unique_ptr<uint8_t[]> bytes, uint32_t length);
};

class qz_hard_drive_stub_c : public qz_devmodel_c {
 public:
  void init() override;
  void reset(unsigned type) override;
  // Handles are channel * 2 + drive, 0-7; 8 means none.
  virtual uint32_t get_device_handle(uint8_t channel, uint8_t drive);
  virtual uint32_t get_first_cd_handle();
  virtual unsigned get_cd_media_status(uint32_t handle);
  virtual unsigned set_cd_media_status(uint32_t handle, unsigned status);
  // ATA port accesses made on behalf of the floppy controller.
  virtual uint32_t virt_read_handler(uint32_t port, unsigned len);
  virtual void virt_write_handler(uint32_t port, uint32_t value, unsigned len);
  virtual bool bmdma_read_sector(uint8_t channel, uint8_t* buffer, uint32_t* sector_size);
  virtual bool bmdma_write_sector(uint8_t channel, uint8_t* buffer);
  virtual void bmdma_complete(uint8_t channel);
};

class qz_floppy_stub_c : public qz_devmodel_c {
 public:
  virtual unsigned get_media_status(unsigned drive);
  virtual unsigned set_media_status(unsigned drive, unsigned status);
};

class qz_cmos_stub_c : public qz_devmodel_c {
 public:
  virtual uint8_t get_reg(unsigned reg);
  virtual void set_reg(unsigned reg, uint8_t value);
  // Seconds since the epoch of the clock's time.
  virtual int64_t get_rtc_time() { return 0; }
  virtual void checksum();
};

class qz_dma_stub_c : public qz_devmodel_c {
 public:
  // dma_read receives each item read from memory, dma_write supplies each
  // item to be written to memory.
  virtual bool registerDMA8Channel(unsigned channel, dma8_handler_t dma_read,
                                   dma8_handler_t dma_write, const char* name);
  virtual bool registerDMA16Channel(unsigned channel, dma16_handler_t dma_read,
                                    dma16_handler_t dma_write, const char* name);
  virtual bool unregisterDMAChannel(unsigned channel);
  virtual bool get_TC();
  virtual void set_DRQ(unsigned channel, bool level);
  // The processor grants the bus for one transfer cycle.
  virtual void raise_HLDA();
};

class qz_pic_stub_c : public qz_devmodel_c {
 public:
  virtual void raise_irq(unsigned irq);
  virtual void lower_irq(unsigned irq);
  virtual void set_mode(bool master, uint8_t level_bits);
  virtual uint8_t IAC();
};

class qz_vga_stub_c : public qz_devmodel_c {
 public:
  virtual void redraw_area(unsigned x, unsigned y, unsigned width, unsigned height);
  virtual uint8_t mem_read(uint32_t addr);
  virtual void mem_write(uint32_t addr, uint8_t value);
  virtual void get_text_snapshot(uint8_t** text, unsigned* rows, unsigned* columns);
  // Updates the display at once.
  virtual void trigger_timer(void* owner);
  virtual uint8_t get_palette_reg(uint8_t /*index*/) { return 0; }
  virtual bool set_lfb_pci_base(uint32_t* /*base*/, uint8_t* /*bar*/) { return false; }
};

class qz_pci_bridge_stub_c : public qz_devmodel_c, public qz_pci_device_stub_c {
 public:
  // devfunc 0 asks for the slot that the pci.slot options give the name.
  virtual bool register_pci_handlers(qz_pci_device_stub_c* device, uint8_t* devfunc,
                                     const char* name, const char* description);
  virtual bool is_pci_slot_device(const char* /*name*/) { return false; }
  // base is the current base (in) and the new one (out); bar points at the
  // BAR's four bytes in the function's configuration image.
  virtual bool pci_set_base_mem(void* device, memory_handler_fn read, memory_handler_fn write,
                                uint32_t* base, uint8_t* bar, unsigned size);
  // width_masks holds one entry per port of the block, 0 for no handler.
  virtual bool pci_set_base_io(void* device, io_read_handler_t read, io_write_handler_t write,
                               uint32_t* base, uint8_t* bar, unsigned size,
                               const uint8_t* width_masks, const char* name);
  // For 0xC0000-0xFFFFF: 0 ROM, 1 RAM.
  virtual unsigned rd_memType(uint32_t /*addr*/) { return 0; }
  // 0 ROM (the write is dropped), 1 RAM.
  virtual unsigned wr_memType(uint32_t /*addr*/) { return 0; }
};

class qz_pci2isa_stub_c : public qz_devmodel_c, public qz_pci_device_stub_c {
 public:
  // pin 1-4 (INTA-INTD).
  virtual void pci_set_irq(uint8_t devfunc, unsigned pin, bool level);
};

class qz_pci_ide_stub_c : public qz_devmodel_c, public qz_pci_device_stub_c {
 public:
  virtual bool bmdma_present() { return false; }
  virtual void bmdma_set_irq(uint8_t /*channel*/) {}
};

class qz_ne2k_stub_c : public qz_devmodel_c {
 public:
  // A reserved slot that nothing calls; the NE2000 adapter still implements
  // it.
  virtual void spare_hook(int /*a*/, int /*b*/, int /*c*/, int /*d*/) {}
};

// Tones reach the display front-end even without the speaker device.
class qz_speaker_stub_c : public qz_devmodel_c {
 public:
  virtual void start_beep(float frequency);
  virtual void stop_beep();
};

class qz_acpi_ctrl_stub_c : public qz_devmodel_c, public qz_pci_device_stub_c {
 public:
  // A byte written to port 0xB2.
  virtual void apm_command(uint8_t /*value*/) {}
};

class qz_ioapic_stub_c : public qz_devmodel_c {
 public:
  virtual void notify_eoi(uint8_t /*vector*/) {}
  virtual void set_irq_level(uint8_t /*pin*/, bool /*level*/) {}
};
