// A Sound Blaster 16 on the bench with the board's DMA controllers and
// interrupt controllers: time passes tick by tick, the bus is granted to the
// DMA controller whenever it asks, and the fixture's interrupt handler
// acknowledges the card and the controller as a guest's would.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cpu/cpu.h"
#include "devices/board/dma.h"
#include "devices/board/pic.h"
#include "devices/sound/sb16.h"
#include "framework/devices.h"
#include "framework/memory.h"
#include "framework/pc_system.h"
#include "framework/siminterface.h"
#include "support/test_env.h"

using bytes = std::vector<uint8_t>;

class sb16_test : public testing::Test {
 protected:
  void SetUp() override {
    reset_option_tree_for_test();
    sim_interface->init_state_root();
    set_option("pci.i440fx_support", false);
    device_hub.exit_devices();
    timer_count = pc_system.get_timer_count();
    pc_system.start(1000000);  // one tick per microsecond
    physical_memory.setup_memory(4u << 20, 4u << 20);
    dma = new qz_dma_c();
    device_hub.dev_dma = dma;
    dma->init();
    dma->reset(RESET_HARDWARE);
    pic = new qz_pic_c();
    device_hub.dev_pic = pic;
    pic->init();
    the_cpu.INTR = 0;
    the_cpu.async_event = 0;
    for (uint8_t v : {0x11, 0x08, 0x04, 0x01}) out(v == 0x11 ? 0x20 : 0x21, v);
    for (uint8_t v : {0x11, 0x70, 0x02, 0x01}) out(v == 0x11 ? 0xA0 : 0xA1, v);
    out(0x21, 0x00);
    out(0xA1, 0x00);
    out(0xD6, 0xC0);  // channel 4 cascades the 8-bit controller
    out(0xD4, 0x00);
    set_option("sound.sb16.enabled", 1);
    set_option("sound.sb16.dmatimer", 1000000);
    set_option("sound.sb16.midimode", 3);
    set_option("sound.sb16.wavemode", 3);
    set_option_text("sound.sb16.midifile", midi_path().c_str());
    set_option_text("sound.sb16.wavefile", wave_path().c_str());
  }
  void TearDown() override {
    finish();
    device_hub.exit_devices();
    pc_system.set_timer_count(timer_count);
    physical_memory.release_memory();
    pc_system.HRQ = false;
  }

  void start() {
    card_timers = pc_system.get_timer_count();
    card = new qz_sb16_c();
    card->init();
  }
  // Ends the run: the card finishes and closes its files.
  void finish() {
    if (!card) return;
    // A new card of the same test takes the ports and the line again.
    for (uint32_t first : {qz_sb16_c::BASE, qz_sb16_c::MPU_BASE, qz_sb16_c::OPL_BASE}) {
      uint32_t last = first == qz_sb16_c::BASE ? first + 15 : first + 3;
      device_hub.remove_io_read_range(card, qz_sb16_c::read_handler, first, last, 1);
      device_hub.remove_io_write_range(card, qz_sb16_c::write_handler, first, last, 1);
    }
    if (card->irq >= 0) device_hub.release_irq("SB16", unsigned(card->irq));
    delete card;
    card = nullptr;
    pc_system.set_timer_count(card_timers);  // its timers go with it
    for (unsigned channel : {0, 1, 2, 3, 5, 6, 7}) dma->unregisterDMAChannel(channel);
  }

  std::string midi_path() const { return dir.file("out.mid"); }
  std::string wave_path() const { return dir.file("out.voc"); }
  bytes file_bytes(const std::string& path) const {
    std::string s = read_file(path);
    return bytes(s.begin(), s.end());
  }

  static void out(uint16_t port, uint32_t value) { device_hub.outp(port, value, 1); }
  static uint8_t in(uint16_t port) { return uint8_t(device_hub.inp(port, 1)); }
  static void dsp_write(std::initializer_list<uint8_t> values) {
    for (uint8_t v : values) out(0x22C, v);
  }
  // Everything the DSP has to say.
  static bytes dsp_answers() {
    bytes b;
    while (in(0x22E) & 0x80) b.push_back(in(0x22A));
    return b;
  }
  static void poke(uint32_t address, const bytes& data) {
    for (size_t i = 0; i < data.size(); i++) physical_memory.writePhysicalPage(uint32_t(address + i), 1, &data[i]);
  }

  // A channel programmed as a driver does; address and count in bytes on
  // channels 0-3, in words on 5-7 (the count is the units minus one).
  static void program_dma(unsigned channel, bool autoinit, uint32_t address, uint16_t count) {
    static const uint16_t page_port[8] = {0x87, 0x83, 0x81, 0x82, 0x8F, 0x8B, 0x89, 0x8A};
    bool wide = channel > 3;
    unsigned n = channel & 3;
    uint16_t base = wide ? uint16_t(0xC0 + 4 * n) : uint16_t(2 * n);
    uint16_t step = wide ? 2 : 1;
    uint32_t offset = wide ? (address >> 1) & 0xFFFF : address & 0xFFFF;
    out(wide ? 0xD4 : 0x0A, 0x04 | n);
    out(wide ? 0xD8 : 0x0C, 0);
    out(wide ? 0xD6 : 0x0B, (autoinit ? 0x58 : 0x48) | n);  // read from memory
    out(base, offset & 0xFF);
    out(base, offset >> 8);
    out(uint16_t(base + step), count & 0xFF);
    out(uint16_t(base + step), count >> 8);
    out(page_port[channel], (address >> 16) & (wide ? 0xFE : 0xFF));
    out(wide ? 0xD4 : 0x0A, n);
  }

  // Emulated time passes for usec microseconds as for a running processor.
  void run_usec(uint64_t usec) {
    for (uint64_t t = 0; t < usec; t++) {
      pc_system.tickn(1);
      while (pc_system.HRQ) dma->raise_HLDA();
      if (the_cpu.INTR) interrupt();
    }
  }
  // The guest's handler: the vector, the card's acknowledge, end of interrupt.
  void interrupt() {
    uint8_t vector = pic->IAC();
    vectors.push_back(vector);
    if (vector == 0x08 + 5 && ack_port) in(ack_port);
    out(0x20, 0x20);
  }
  unsigned card_interrupts() const {
    unsigned n = 0;
    for (uint8_t v : vectors) n += v == 0x08 + 5;
    return n;
  }
  bool line_raised() const { return (pic->master.IRQ_in >> 5) & 1; }

  temp_dir dir;
  qz_dma_c* dma = nullptr;
  qz_pic_c* pic = nullptr;
  qz_sb16_c* card = nullptr;
  std::vector<uint8_t> vectors;
  uint16_t ack_port = 0x22E;  // 0: the handler leaves the card alone
  unsigned timer_count = 0, card_timers = 0;
};
