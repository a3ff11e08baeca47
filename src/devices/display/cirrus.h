// The Cirrus SVGA personality of the display adapter: a CL-GD5446 as PCI
// function 1013:00B8 with 4 MB, or a CL-GD5430 on the ISA bus with 2 MB.
// Its extended sequencer, CRTC and graphics registers sit beside the VGA
// core's; while extended mode (SR07 bit 0) is off, every override does what
// the core does. Registers and modes live in cirrus.cpp, the memory windows
// and the memory-mapped blit registers in cirrus_memory.cpp, the blit engine
// in cirrus_blit.cpp, the extended refresh with the hardware cursor in
// cirrus_display.cpp and the PCI function in cirrus_pci.cpp.
#pragma once

#include <cstdint>

#include "devices/board/pci_rom.h"
#include "devices/display/cirrus_blit.h"
#include "devices/display/vga.h"

class qz_svga_cirrus_c : public qz_vga_c, public qz_pci_device_stub_c {
 public:
  static constexpr uint32_t CIRRUS_MEMORY_SIZE = 0x400000;
  static constexpr uint32_t ISA_MEMORY_SIZE = 0x200000;
  static constexpr uint32_t LFB_BAR_SIZE = 0x2000000;
  static constexpr uint32_t MMIO_BAR_SIZE = 0x1000;
  static constexpr uint32_t CURSOR_AREA = 16384;

  qz_svga_cirrus_c();
  ~qz_svga_cirrus_c() override;

  void init() override;
  void reset(unsigned type) override;
  void register_state() override;
  void after_restore() override;
  void redraw_area(unsigned x, unsigned y, unsigned width, unsigned height) override;
  uint8_t mem_read(uint32_t addr) override;
  void mem_write(uint32_t addr, uint8_t value) override;
  void get_text_snapshot(uint8_t** text, unsigned* rows, unsigned* columns) override;
  void trigger_timer(void* owner) override;

  uint32_t pci_read_handler(uint8_t address, unsigned len) override;
  void pci_write_handler(uint8_t address, uint32_t value, unsigned len) override;

  static uint32_t cirrus_read_handler(void* owner, uint32_t port, unsigned len);
  static void cirrus_write_handler(void* owner, uint32_t port, uint32_t value, unsigned len);
  static bool cirrus_mem_read_handler(uint32_t addr, unsigned len, void* data, void* param);
  static bool cirrus_mem_write_handler(uint32_t addr, unsigned len, void* data, void* param);
  static void cirrus_timer_handler(void* owner);

  bool extended_mode() const { return sequencer_reg[0x07] & 0x01; }
  // One refresh of the screen: the core's in standard modes.
  void cirrus_update();
  void cirrus_recalc_mode();
  void cirrus_set_bank(unsigned bank);
  uint8_t cirrus_mmio_read(uint32_t offset);
  void cirrus_mmio_write(uint32_t offset, uint8_t value);

  // The blit engine (cirrus_blit.cpp).
  void cirrus_bitblt_start();
  void cirrus_blit_reset();
  // Called when the CPU line buffer holds a line; 1 when the blit ended.
  int svga_asyncbitblt_next();

  struct {
    uint8_t index;
    uint8_t reg[0x28];
  } crtc;
  uint8_t sequencer_index;
  uint8_t sequencer_reg[0x20];
  struct {
    uint8_t index;
    uint8_t reg[0x3A];
  } control;
  uint8_t shadow_reg0, shadow_reg1;
  struct {
    uint32_t lockindex;
    uint8_t data;
    uint8_t palette[48];
  } hidden_dac;
  bool svga_unlock_special;
  bool svga_tiles_dirty, svga_full_redraw, svga_mode_dirty;
  uint32_t svga_xres, svga_yres, svga_pitch, svga_bpp, svga_dispbpp;
  uint32_t bank_base0, bank_base1, bank_limit0, bank_limit1;
  // Offset in video memory where the extended-mode screen starts.
  uint32_t display_start;
  bool is_pci;
  cirrus_blit_t blit;
  struct {
    uint16_t x, y, size;
  } hw_cursor;
  uint8_t pci_conf[256];
  uint32_t lfb_bar_base, mmio_bar_base;
  qz_pci_rom_c rom;

 private:
  void init_members();
  uint8_t port_read(uint32_t port);
  void port_write(uint32_t port, uint8_t value);
  uint8_t cirrus_crtc_read(uint8_t index);
  void cirrus_crtc_write(uint8_t index, uint8_t value);
  uint8_t cirrus_seq_read(uint8_t index);
  void cirrus_seq_write(uint8_t index, uint8_t value);
  uint8_t cirrus_gr_read(uint8_t index);
  void cirrus_gr_write(uint8_t index, uint8_t value);
  void redraw_cursor_square(uint16_t x, uint16_t y, uint16_t size);
  void cirrus_pci_init();
  void map_bars();

  // Memory windows (cirrus_memory.cpp).
  bool plain_linear(uint32_t addr, unsigned len, bool write, uint32_t* offset);
  void write_offset(uint32_t offset, uint8_t value);
  void expand_write_8(uint8_t value, unsigned mode, uint32_t offset);
  void expand_write_16(uint8_t value, unsigned mode, uint32_t offset);
  void mark_offset(uint32_t offset);

  // Blit engine helpers (cirrus_blit.cpp).
  uint32_t mask() const { return memsize - 1; }
  void rop_span(uint32_t dst, const uint8_t* src, int length);
  void rop_copy_line(uint32_t dst, uint32_t src, int length, bool backwards);
  void blit_end_and_redraw();
  void blit_video_to_video();
  void blit_video_op();
  void blit_pattern(const uint8_t* pattern, unsigned first_line);
  void blit_fill();
  void blit_setup_cpu_source();
  void blit_cpu_line();
  unsigned blit_transparent_line(const uint8_t* bits, unsigned count, uint32_t dst, bool repeat,
                                 bool invert);
  void colorexpand(const uint8_t* bits, unsigned pixels, uint8_t* out);
  unsigned skip_bytes() const;
  unsigned skip_pixels() const;

  // Extended refresh (cirrus_display.cpp).
  void draw_tiles();
  void cirrus_draw_hw_cursor(unsigned tx, unsigned ty, uint8_t* tile, unsigned w, unsigned h,
                             const tile_format_t& format);
};

extern qz_svga_cirrus_c* the_svga;
