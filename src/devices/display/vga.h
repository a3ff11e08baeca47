// The VGA adapter: sequencer, CRT controller, graphics and attribute
// controllers, DAC, the four planes with their latches, the text and
// graphics refresh into the display front-end through the "vga" timer, and
// (personality "vbe") the VBE registers at ports 0x1CE/0x1CF with a
// packed-pixel linear frame buffer.
#pragma once

#include <cstdint>
#include <memory>

#include "framework/devmodel.h"
#include "ui/gui.h"

class qz_list_c;

class qz_vga_c : public qz_vga_stub_c {
 public:
  static constexpr unsigned TILE_COLUMNS = 160;
  // 1600 lines of the largest mode need 67 rows of 24 lines.
  static constexpr unsigned TILE_ROWS = 67;
  static constexpr uint32_t TEXT_SNAPSHOT_SIZE = 131072;
  static constexpr uint32_t VGA_MEMORY_SIZE = 0x40000;
  static constexpr uint32_t VBE_MEMORY_SIZE = 0x1000000;
  static constexpr uint32_t VBE_LFB_DEFAULT = 0xE0000000;
  static constexpr int TIMER_NONE = 10000;

  qz_vga_c();
  ~qz_vga_c() override;

  void init() override;
  void reset(unsigned type) override;
  void register_state() override;
  void after_restore() override;
  void redraw_area(unsigned x, unsigned y, unsigned width, unsigned height) override;
  uint8_t mem_read(uint32_t addr) override;
  void mem_write(uint32_t addr, uint8_t value) override;
  void get_text_snapshot(uint8_t** text, unsigned* rows, unsigned* columns) override;
  void trigger_timer(void* owner) override;
  uint8_t get_palette_reg(uint8_t index) override;
  bool set_lfb_pci_base(uint32_t* base, uint8_t* bar) override;

  static uint32_t read_handler(void* owner, uint32_t port, unsigned len);
  static void write_handler(void* owner, uint32_t port, uint32_t value, unsigned len);
  static uint32_t vbe_read_handler(void* owner, uint32_t port, unsigned len);
  static void vbe_write_handler(void* owner, uint32_t port, uint32_t value, unsigned len);
  static bool vga_mem_read_handler(uint32_t addr, unsigned len, void* data, void* param);
  static bool vga_mem_write_handler(uint32_t addr, unsigned len, void* data, void* param);
  static void vga_timer_handler(void* owner);

  // One refresh of the screen into the front-end.
  void update();

  // Division by a value fixed at a mode change, done as a multiply and a
  // shift: exact for every dividend below 16 MB.
  struct divider_t {
    uint64_t magic = 1;
    unsigned shift = 0;
    void set(uint32_t divisor);
    uint32_t operator()(uint32_t x) const { return uint32_t((x * magic) >> shift); }
  };

  // How the packed-pixel refresh turns a run of guest pixels into host
  // pixels; chosen again only when the guest depth or the front-end's
  // format changes.
  struct pixel_converter_t;
  using convert_fn = void (*)(const pixel_converter_t& cv, const uint8_t* src, uint8_t* dst,
                              unsigned pixels);
  struct pixel_converter_t {
    bool valid = false;
    uint16_t guest_bpp = 0;
    tile_format_t format{};
    convert_fn convert = nullptr;  // none: this pairing draws nothing
    unsigned guest_bytes = 1;
    int shift[3] = {};  // per component: left when positive, right when negative
    uint32_t guest_mask[3] = {}, host_mask[3] = {};
    uint32_t palette[256] = {};  // host pixels of the 256 DAC entries
    bool palette_stale = true;
  };

  struct {
    bool color_emulation, enable_ram;
    uint8_t clock_select;
    bool select_high_bank, horiz_sync_pol, vert_sync_pol;
  } misc_output;
  struct {
    uint8_t address;
    uint8_t reg[25];
    bool write_protect;
  } CRTC;
  struct {
    bool flip_flop;
    uint32_t address;
    bool video_enabled;
    uint8_t palette_reg[16];
    uint8_t overscan_color, color_plane_enable, horiz_pel_panning, color_select;
    struct {
      bool graphics_alpha, display_type, enable_line_graphics, blink_intensity,
          pixel_panning_compat, pixel_clock_select, internal_palette_size;
    } mode_ctrl;
  } attribute_ctrl;
  struct {
    uint8_t write_data_register, write_data_cycle, read_data_register, read_data_cycle,
        dac_state, mask;
    uint8_t data[768];
  } pel;
  struct {
    uint8_t index, set_reset, enable_set_reset, color_compare, data_rotate, raster_op,
        read_map_select, write_mode;
    uint32_t read_mode;
    bool odd_even, chain_odd_even;
    uint8_t shift_reg;
    bool graphics_alpha;
    uint8_t memory_mapping, color_dont_care, bitmask;
    uint8_t latch[4];
  } graphics_ctrl;
  struct {
    uint8_t index, map_mask;
    bool reset1, reset2;
    uint8_t reg1, char_map_select;
    bool extended_mem, odd_even, chain_four;
  } sequencer;
  bool enabled;

  struct {
    uint16_t cur_dispi;
    uint32_t lfb_base;
    uint16_t xres, yres, bpp;
    uint16_t max_xres, max_yres, max_bpp;
    uint16_t bank;
    bool enabled;
    uint16_t curindex;
    uint32_t visible_screen_size;
    uint16_t offset_x, offset_y, virtual_xres, virtual_yres;
    uint32_t virtual_start;
    uint8_t bpp_multiplier;
    bool lfb_enabled, get_capabilities, dac_8bit;
  } vbe;

  bool vga_mem_updated;
  uint32_t line_offset;
  uint32_t line_compare;
  uint32_t vertical_display_end;
  uint32_t cursor_blink_updates;
  bool vga_tile_updated[TILE_COLUMNS][TILE_ROWS];
  std::unique_ptr<uint8_t[]> memory;
  uint32_t memsize;
  uint8_t text_snapshot[TEXT_SNAPSHOT_SIZE];
  uint8_t tile_buffer[16 * 24 * 4];
  uint16_t charmap_address;
  bool x_dotclockdiv2, y_doublescan;
  uint8_t last_bpp;
  int timer_id;
  bool extension_init, extension_checked;
  bool vbe_personality;

  unsigned old_width, old_height, old_max_scanline;
  // Derived from line_offset and the depth at each mode change.
  divider_t line_divider, tile_bytes_divider;
  // The bytes of one line that the tile marked last shows.
  uint32_t marked_begin = 0, marked_end = 0;
  // Chain-4 window writes may skip mem_write (not under a personality that
  // extends it).
  bool chain4_whole_writes = true;
  pixel_converter_t converter;
  unsigned blink_countdown;
  bool cursor_visible;

 protected:
  // The personality's own handlers on the VGA ports and the "vga" timer.
  void install_vga_ports(io_read_handler_t read, io_write_handler_t write);
  void install_vga_timer(void (*handler)(void*));
  // The "vga" list inside parent.
  void register_vga_state(qz_list_c* parent);
  void allocate_memory(uint32_t size);

 private:
  uint8_t read_port(uint32_t port);
  void write_port(uint32_t port, uint8_t value);
  void write_crtc(uint8_t index, uint8_t value);
  void write_sequencer(uint8_t value);
  void write_graphics(uint8_t value);
  void write_attribute(uint8_t value);
  void recompute_crtc();
  void reload_glyphs();
  void mark_tile(unsigned x, unsigned y);
  void mark_all();
  void mark_plane_offset(uint32_t offset);
  void mark_cga_offset(uint32_t offset);
  void write_chain4(uint32_t offset, const uint8_t* in, unsigned len);
  void set_line_offset(uint32_t bytes);
  // Plane p of the standard layout, or the 4 MB planes of the VBE 4-bit
  // mode.
  uint8_t* plane(unsigned p) { return memory.get() + (size_t(p) << 16); }
  bool vbe_planar() const { return vbe.enabled && vbe.bpp == 4; }
  uint8_t* vbe_plane(unsigned p) { return memory.get() + (size_t(p) << 22); }
  void compute_screen_size(unsigned* width, unsigned* height);
  void update_text();
  void update_graphics();
  void update_vbe();
  void choose_converter(const tile_format_t& format);
  void build_palette_pixels();
  uint8_t vbe_mem_read(uint32_t addr);
  void vbe_mem_write(uint32_t addr, uint8_t value);
  uint16_t vbe_read(uint16_t index);
  void vbe_write(uint16_t index, uint16_t value);
  void vbe_set_mode(bool clear);
  void mark_vbe_range(uint32_t offset, uint32_t length);
  void mark_vbe_tiles(unsigned row, unsigned first_column, unsigned last_column);
  void forget_marked_stretch() { marked_begin = marked_end = 0; }
  void vbe_set_line_offset(uint32_t bytes);
  void vbe_set_start();
  void send_palette();
};

extern qz_vga_c* the_vga;
