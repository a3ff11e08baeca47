/*
 * Supplies the fallback bodies of the device interfaces, which run when a hub pointer still leads
 * to a stub or when a real device does not override an operation. Except for the speaker, they
 * report the call through stub_panic() and, if that returns, answer 0 or false without touching
 * their arguments. Callers can thus call through a stubbed pointer without a null test, but must
 * not take the answer for real device data. The speaker's two methods pass tones to the current
 * GUI instead. None of the stubs keeps any state.
 */
#include "framework/devmodel.h"

#include "ui/gui.h"

namespace {

// The interface name fills two places: get_reg on the cmos stub gives "get_reg called in cmos
// stub. you must not have loaded the cmos plugin".
void stub_panic(const char* operation, const char* interface) {
  plugin_log.panic("%s called in %s stub. you must not have loaded the %s plugin", operation,
                   interface, interface);
}

}  // namespace

void qz_keyb_stub_c::gen_scancode(uint32_t) { stub_panic("gen_scancode", "keyboard"); }
// The buffer is freed here, as nobody takes it.
void qz_keyb_stub_c::paste_bytes(std::unique_ptr<uint8_t[]>, uint32_t) {
  stub_panic("paste_bytes", "keyboard");
}

// Unlike the other interfaces, this one replaces the empty base init() and reset() with reporting
// ones, so a real drive must override both. The hub never runs them on the stub, as the hard drive
// is not a core slot and is initialised and reset through the device list.
void qz_hard_drive_stub_c::init() { stub_panic("init", "HD"); }
void qz_hard_drive_stub_c::reset(unsigned) { stub_panic("reset", "HD"); }
uint32_t qz_hard_drive_stub_c::get_device_handle(uint8_t, uint8_t) {
  stub_panic("get_device_handle", "HD");
  return 0;
}
uint32_t qz_hard_drive_stub_c::get_first_cd_handle() {
  stub_panic("get_first_cd_handle", "HD");
  return 0;
}
unsigned qz_hard_drive_stub_c::get_cd_media_status(uint32_t) {
  stub_panic("get_cd_media_status", "HD");
  return 0;
}
unsigned qz_hard_drive_stub_c::set_cd_media_status(uint32_t, unsigned) {
  stub_panic("set_cd_media_status", "HD");
  return 0;
}
uint32_t qz_hard_drive_stub_c::virt_read_handler(uint32_t, unsigned) {
  stub_panic("virt_read_handler", "HD");
  return 0;
}
void qz_hard_drive_stub_c::virt_write_handler(uint32_t, uint32_t, unsigned) {
  stub_panic("virt_write_handler", "HD");
}
// On false neither the buffer nor sector_size has been written, so the caller must test the result
// before using them.
bool qz_hard_drive_stub_c::bmdma_read_sector(uint8_t, uint8_t*, uint32_t*) {
  stub_panic("bmdma_read_sector", "HD");
  return false;
}
bool qz_hard_drive_stub_c::bmdma_write_sector(uint8_t, uint8_t*) {
  stub_panic("bmdma_write_sector", "HD");
  return false;
}
void qz_hard_drive_stub_c::bmdma_complete(uint8_t) { stub_panic("bmdma_complete", "HD"); }

unsigned qz_floppy_stub_c::get_media_status(unsigned) {
  stub_panic("get_media_status", "floppy");
  return 0;
}
unsigned qz_floppy_stub_c::set_media_status(unsigned, unsigned) {
  stub_panic("set_media_status", "floppy");
  return 0;
}

uint8_t qz_cmos_stub_c::get_reg(unsigned) {
  stub_panic("get_reg", "cmos");
  return 0;
}
void qz_cmos_stub_c::set_reg(unsigned, uint8_t) { stub_panic("set_reg", "cmos"); }
// The hub avoids this call by comparing dev_cmos with its stub before it asks for a checksum.
void qz_cmos_stub_c::checksum() { stub_panic("checksum", "cmos"); }

// False tells the caller that the channel was not taken; both handlers are dropped.
bool qz_dma_stub_c::registerDMA8Channel(unsigned, dma8_handler_t, dma8_handler_t, const char*) {
  stub_panic("registerDMA8Channel", "dma");
  return false;
}
bool qz_dma_stub_c::registerDMA16Channel(unsigned, dma16_handler_t, dma16_handler_t, const char*) {
  stub_panic("registerDMA16Channel", "dma");
  return false;
}
bool qz_dma_stub_c::unregisterDMAChannel(unsigned) {
  stub_panic("unregisterDMAChannel", "dma");
  return false;
}
bool qz_dma_stub_c::get_TC() {
  stub_panic("get_TC", "dma");
  return false;
}
void qz_dma_stub_c::set_DRQ(unsigned, bool) { stub_panic("set_DRQ", "dma"); }
void qz_dma_stub_c::raise_HLDA() { stub_panic("raise_HLDA", "dma"); }

void qz_pic_stub_c::raise_irq(unsigned) { stub_panic("raise_irq", "pic"); }
void qz_pic_stub_c::lower_irq(unsigned) { stub_panic("lower_irq", "pic"); }
void qz_pic_stub_c::set_mode(bool, uint8_t) { stub_panic("set_mode", "pic"); }
uint8_t qz_pic_stub_c::IAC() {
  stub_panic("IAC", "pic");
  return 0;
}

void qz_vga_stub_c::redraw_area(unsigned, unsigned, unsigned, unsigned) {
  stub_panic("redraw_area", "vga");
}
uint8_t qz_vga_stub_c::mem_read(uint32_t) {
  stub_panic("mem_read", "vga");
  return 0;
}
void qz_vga_stub_c::mem_write(uint32_t, uint8_t) { stub_panic("mem_write", "vga"); }
// None of the three outputs is set, so a caller needs to give them initial values before the call.
void qz_vga_stub_c::get_text_snapshot(uint8_t**, unsigned*, unsigned*) {
  stub_panic("get_text_snapshot", "vga");
}
void qz_vga_stub_c::trigger_timer(void*) { stub_panic("trigger_timer", "vga"); }

// On false devfunc keeps the value the caller put there, and no configuration cycles will reach
// the device.
bool qz_pci_bridge_stub_c::register_pci_handlers(qz_pci_device_stub_c*, uint8_t*, const char*,
                                                 const char*) {
  stub_panic("register_pci_handlers", "pci");
  return false;
}
// The base and the BAR bytes stay as they were, so false also means that no mapping has moved.
bool qz_pci_bridge_stub_c::pci_set_base_mem(void*, memory_handler_fn, memory_handler_fn, uint32_t*,
                                            uint8_t*, unsigned) {
  stub_panic("pci_set_base_mem", "pci");
  return false;
}
bool qz_pci_bridge_stub_c::pci_set_base_io(void*, io_read_handler_t, io_write_handler_t, uint32_t*,
                                           uint8_t*, unsigned, const uint8_t*, const char*) {
  stub_panic("pci_set_base_io", "pci");
  return false;
}

void qz_pci2isa_stub_c::pci_set_irq(uint8_t, unsigned, bool) {
  stub_panic("pci_set_irq", "pci2isa");
}

// With no GUI the tone is silently dropped; a missing speaker device is not reported as an error.
void qz_speaker_stub_c::start_beep(float frequency) {
  if (current_gui) current_gui->begin_tone(frequency);
}
void qz_speaker_stub_c::stop_beep() {
  if (current_gui) current_gui->end_tone();
}
