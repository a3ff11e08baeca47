// The VGA adapter driven through its ports and video memory, seen by a
// recording front-end: register files, write modes and latches, chain-4 and
// odd/even addressing, the text and graphics refresh with dirty tiles, the
// VBE registers with the linear frame buffer, and the PCI VGA function.
#include "devices/display/vga.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "devices/board/pci.h"
#include "devices/display/pcivga.h"
#include "framework/devices.h"
#include "framework/memory.h"
#include "framework/pc_system.h"
#include "framework/siminterface.h"
#include "support/test_env.h"
#include "ui/gui.h"

namespace {

struct dimension_t {
  unsigned width, height, font_height, font_width, bpp;
  bool operator==(const dimension_t& o) const {
    return width == o.width && height == o.height && font_height == o.font_height &&
           font_width == o.font_width && bpp == o.bpp;
  }
};

class vga_gui_c : public qz_gui_c {
 public:
  struct tile_t {
    unsigned x, y;
    std::vector<uint8_t> pixels;
  };
  void open_frontend(int, char**, unsigned, unsigned, unsigned) override {}
  void draw_text_screen(const uint8_t*, const uint8_t* text, unsigned cx, unsigned cy,
                        text_mode_info_t) override {
    text_draws++;
    last_text.assign(reinterpret_cast<const char*>(text), 160);
    cursor = {cx, cy};
  }
  void draw_tile(const uint8_t* pixels, unsigned x, unsigned y) override {
    size_t bytes = VGA_TILE_WIDTH * VGA_TILE_HEIGHT * ((frame_bpp + 1u) / 8);
    tiles.push_back({x, y, std::vector<uint8_t>(pixels, pixels + bytes)});
  }
  void poll_events() override {}
  void flush_display() override {}
  void blank_display() override {}
  int set_palette_entry(unsigned i, uint8_t r, uint8_t g, uint8_t b) override {
    palette.push_back({i, r, g, b});
    return 0;
  }
  void dimension_update(unsigned w, unsigned h, unsigned fh, unsigned fw, unsigned bpp) override {
    dimensions.push_back({w, h, fh, fw, bpp});
    guest_width = uint16_t(w);
    guest_height = uint16_t(h);
    frame_bpp = uint8_t(host_bpp ? host_bpp : bpp);
  }
  // The RFB front-end's format: 8-bit true colour, blue-green-red 2-3-3.
  tile_format_t* describe_tile_format(tile_format_t* info) override {
    qz_gui_c::describe_tile_format(info);
    if (rfb_format) *info = {8, info->pitch, 3, 6, 8, 0, 1, 0x07, 0x38, 0xC0};
    return info;
  }
  uint8_t host_bpp = 0;  // 0: the guest's depth
  bool rfb_format = false;
  unsigned make_header_bitmap(const uint8_t*, unsigned, unsigned) override { return 1; }
  unsigned add_header_button(unsigned, unsigned, header_handler_t) override { return 0; }
  void swap_button_bitmap(unsigned, unsigned) override {}
  void draw_header_bar() override {}
  int read_clipboard_text(std::unique_ptr<uint8_t[]>*, uint32_t*) override { return 0; }
  int write_clipboard_text(const char*, uint32_t) override { return 0; }
  void mouse_capture_changed(bool) override {}
  void exit() override {}

  struct entry_t {
    unsigned index;
    uint8_t r, g, b;
  };
  std::vector<dimension_t> dimensions;
  std::vector<tile_t> tiles;
  std::vector<entry_t> palette;
  std::string last_text;
  std::vector<unsigned> cursor;
  int text_draws = 0;
};

class vga_test : public testing::Test {
 protected:
  void start(const char* extension, bool pci_slot = false, bool fresh_options = true) {
    if (fresh_options) {
      reset_option_tree_for_test();
      device_hub.exit_devices();
      delete gui;  // a table's previous case
    }
    set_option_text("display.vga_extension", extension);
    if (pci_slot) set_option_text("pci.slot.1", "pcivga");
    gui = new vga_gui_c();
    vga = new qz_vga_c();
    device_hub.dev_vga = vga;
    vga->init();
    vga->reset(0);
  }
  void TearDown() override {
    device_hub.exit_devices();
    delete gui;
    gui = nullptr;
  }
  void out(uint16_t port, uint32_t value, unsigned len = 1) { device_hub.outp(port, value, len); }
  uint32_t in(uint16_t port, unsigned len = 1) { return device_hub.inp(port, len); }
  void seq(uint8_t i, uint8_t v) { out(0x3C4, uint32_t(v) << 8 | i, 2); }
  void gr(uint8_t i, uint8_t v) { out(0x3CE, uint32_t(v) << 8 | i, 2); }
  void crtc(uint8_t i, uint8_t v) { out(0x3D4, uint32_t(v) << 8 | i, 2); }
  void attr(uint8_t i, uint8_t v) {
    in(0x3DA);
    out(0x3C0, i);
    out(0x3C0, v);
    out(0x3C0, 0x20);
  }
  // The refresh skips the first 70 us of each frame; the tests run at time 0
  // of a fresh machine, so they move the clock past that first.
  void refresh() {
    while (pc_system.now_usec() % 13888 < 70) pc_system.tickn(1000);
    vga->update();
  }
  // 80 x 25 text with 9-dot, 16-line characters, as the BIOS leaves mode 3.
  void text_mode() {
    out(0x3C2, 0x67);
    seq(0x01, 0x00);
    seq(0x04, 0x02);  // odd/even
    gr(0x05, 0x10);
    gr(0x06, 0x0E);
    crtc(0x11, 0x00);
    crtc(0x01, 0x4F);
    crtc(0x07, 0x1F);
    crtc(0x09, 0x4F);
    crtc(0x12, 0x8F);
    crtc(0x13, 0x28);
    crtc(0x17, 0xA3);
    seq(0x02, 0x03);
    gr(0x08, 0xFF);
    attr(0x10, 0x0C);
  }
  // 640 x 480 x 16 planar (mode 0x12).
  void planar_mode() {
    out(0x3C2, 0xE3);
    seq(0x01, 0x01);
    seq(0x02, 0x0F);
    seq(0x04, 0x06);
    gr(0x05, 0x00);
    gr(0x06, 0x05);
    crtc(0x11, 0x00);
    crtc(0x01, 0x4F);
    crtc(0x07, 0x3E);
    crtc(0x09, 0x40);
    crtc(0x12, 0xDF);
    crtc(0x13, 0x28);
    crtc(0x14, 0x00);
    crtc(0x17, 0xE3);
    crtc(0x18, 0xFF);
    for (uint8_t i = 0; i < 16; i++) attr(i, i);
    attr(0x10, 0x01);
    attr(0x12, 0x0F);
  }
  void vbe(uint16_t index, uint16_t value) {
    out(0x1CE, index, 2);
    out(0x1CF, value, 2);
  }
  uint16_t vbe_read(uint16_t index) {
    out(0x1CE, index, 2);
    return uint16_t(in(0x1CF, 2));
  }

  vga_gui_c* gui = nullptr;
  qz_vga_c* vga = nullptr;
};

TEST_F(vga_test, RegisterFilesAnswerWhatWasWrittenAndWordWritesSplit) {
  start("none");
  struct reg_case {
    uint16_t index_port;
    uint8_t index, value, read_back;
  };
  const reg_case cases[] = {
      {0x3C4, 0x02, 0xFF, 0x0F},  // map mask keeps 4 bits
      {0x3C4, 0x04, 0x0E, 0x0E},
      {0x3CE, 0x05, 0x4B, 0x4B},  // shift 256, read mode 1, write mode 3
      {0x3CE, 0x08, 0x5A, 0x5A},
      {0x3CE, 0x03, 0xFF, 0x1F},  // raster op and rotate only
      {0x3D4, 0x0E, 0x12, 0x12},
      {0x3D4, 0x13, 0x28, 0x28},
  };
  for (const reg_case& c : cases) {
    out(c.index_port, uint32_t(c.value) << 8 | c.index, 2);
    EXPECT_EQ(in(c.index_port), c.index);
    EXPECT_EQ(in(c.index_port + 1), c.read_back) << std::hex << c.index_port << " " << int(c.index);
    EXPECT_EQ(in(c.index_port, 2), uint32_t(c.read_back) << 8 | c.index);
  }
  // Registers 0-7 of the CRTC are locked by CR11 bit 7, except the line
  // compare bit of the overflow register.
  crtc(0x01, 0x4F);
  crtc(0x11, 0x80);
  crtc(0x01, 0x27);
  crtc(0x07, 0xFF);
  EXPECT_EQ(vga->CRTC.reg[1], 0x4F);
  EXPECT_EQ(vga->CRTC.reg[7], 0x10);
  // Mono ports are dead while colour emulation is on.
  EXPECT_EQ(in(0x3B5), 0xFFu);
  // A read of input status 1 resets the attribute flip-flop.
  out(0x3C0, 0x11);
  in(0x3DA);
  out(0x3C0, 0x12);
  out(0x3C0, 0x05);
  EXPECT_EQ(vga->attribute_ctrl.color_plane_enable, 0x05);
}

TEST_F(vga_test, DacCyclesStoreSixBitsAndTheFrontEndSeesThemTimesFour) {
  start("none");
  out(0x3C8, 5);
  for (uint8_t v : {0x3F, 0x00, 0x10, 0x01, 0x02, 0x03}) out(0x3C9, v);
  ASSERT_EQ(gui->palette.size(), 2u);
  EXPECT_EQ(gui->palette[0].index, 5u);
  EXPECT_EQ(gui->palette[0].r, 0xFC);
  EXPECT_EQ(gui->palette[0].b, 0x40);
  EXPECT_EQ(gui->palette[1].index, 6u);
  out(0x3C7, 5);
  EXPECT_EQ(in(0x3C7), 3u);
  std::vector<uint32_t> back;
  for (int i = 0; i < 6; i++) back.push_back(in(0x3C9));
  EXPECT_EQ(back, (std::vector<uint32_t>{0x3F, 0x00, 0x10, 0x01, 0x02, 0x03}));
}

// Latches come from a read at the same address; each case then writes one
// byte and looks at the four planes.
TEST_F(vga_test, WriteModesCombineLatchesSetResetRasterOpAndBitMask) {
  start("none");
  planar_mode();
  struct wm_case {
    const char* name;
    uint8_t mode, rotate_op, set_reset, enable, bitmask, map_mask, value;
    uint8_t latch[4];
    uint8_t expected[4];
  };
  const wm_case cases[] = {
      {"mode 0 plain", 0, 0x00, 0, 0, 0xFF, 0x0F, 0xA5, {1, 2, 3, 4}, {0xA5, 0xA5, 0xA5, 0xA5}},
      {"mode 0 rotate 4", 0, 0x04, 0, 0, 0xFF, 0x0F, 0x0F, {0, 0, 0, 0}, {0xF0, 0xF0, 0xF0, 0xF0}},
      {"mode 0 set/reset", 0, 0x00, 0x05, 0x07, 0xFF, 0x0F, 0x3C, {0, 0, 0, 0},
       {0xFF, 0x00, 0xFF, 0x3C}},
      {"mode 0 bit mask", 0, 0x00, 0, 0, 0x0F, 0x0F, 0xFF, {0x30, 0x30, 0x30, 0x30},
       {0x3F, 0x3F, 0x3F, 0x3F}},
      {"mode 0 and", 0, 0x08, 0, 0, 0xFF, 0x0F, 0xF0, {0x3C, 0xFF, 0, 0x0F}, {0x30, 0xF0, 0, 0}},
      {"mode 0 or", 0, 0x10, 0, 0, 0xFF, 0x0F, 0x01, {0x10, 0, 0, 0}, {0x11, 1, 1, 1}},
      {"mode 0 xor", 0, 0x18, 0, 0, 0xFF, 0x0F, 0xFF, {0x0F, 0, 0xFF, 0x55}, {0xF0, 0xFF, 0, 0xAA}},
      {"mode 0 map mask", 0, 0x00, 0, 0, 0xFF, 0x05, 0x77, {1, 2, 3, 4}, {0x77, 2, 0x77, 4}},
      {"mode 1 copies latches", 1, 0x00, 0, 0, 0x00, 0x0F, 0x00, {9, 8, 7, 6}, {9, 8, 7, 6}},
      {"mode 2 colour", 2, 0x00, 0, 0, 0xC3, 0x0F, 0x09, {0, 0, 0, 0}, {0xC3, 0, 0, 0xC3}},
      {"mode 3 set/reset masked", 3, 0x00, 0x06, 0, 0xFF, 0x0F, 0xF0, {0x0F, 0x0F, 0x0F, 0x0F},
       {0x0F, 0xFF, 0xFF, 0x0F}},
  };
  const uint32_t addr = 0xA0123;
  for (const wm_case& c : cases) {
    for (unsigned p = 0; p < 4; p++) vga->memory[0x10000 * p + 0x123] = c.latch[p];
    gr(0x05, c.mode);
    gr(0x03, c.rotate_op);
    gr(0x00, c.set_reset);
    gr(0x01, c.enable);
    gr(0x08, c.bitmask);
    seq(0x02, c.map_mask);
    vga->mem_read(addr);
    vga->mem_write(addr, c.value);
    for (unsigned p = 0; p < 4; p++)
      EXPECT_EQ(vga->memory[0x10000 * p + 0x123], c.expected[p]) << c.name << " plane " << p;
  }
  // Read mode 1 compares the planes with the colour, ignoring don't-cares.
  for (unsigned p = 0; p < 4; p++) vga->memory[0x10000 * p + 0x200] = uint8_t(p & 1 ? 0xF0 : 0x0F);
  gr(0x05, 0x08);
  gr(0x02, 0x0A);  // planes 1 and 3 set
  gr(0x07, 0x0F);
  EXPECT_EQ(vga->mem_read(0xA0200), 0xF0);
  gr(0x07, 0x00);
  EXPECT_EQ(vga->mem_read(0xA0200), 0xFF);
  gr(0x05, 0x00);
  gr(0x04, 0x02);
  EXPECT_EQ(vga->mem_read(0xA0200), 0x0F);
}

TEST_F(vga_test, ChainFourOddEvenAndTheWindowAddressing) {
  start("none");
  seq(0x02, 0x0F);
  seq(0x04, 0x0E);  // chain-4
  gr(0x06, 0x05);   // A0000-AFFFF
  vga->mem_write(0xA0005, 0x5A);
  EXPECT_EQ(vga->memory[0x10000 * 1 + 4], 0x5A);
  EXPECT_EQ(vga->mem_read(0xA0005), 0x5A);
  // Odd/even: even bytes to planes 0 and 2, odd bytes to 1 and 3.
  seq(0x04, 0x02);
  gr(0x05, 0x10);
  gr(0x06, 0x0E);  // B8000-BFFFF
  gr(0x08, 0xFF);
  vga->mem_write(0xB8010, 'A');
  vga->mem_write(0xB8011, 0x1F);
  EXPECT_EQ(vga->memory[0x10], 'A');
  EXPECT_EQ(vga->memory[0x20010], 'A');
  EXPECT_EQ(vga->memory[0x10000 + 0x11], 0x1F);
  EXPECT_EQ(vga->memory[0x11], 0);
  EXPECT_EQ(vga->mem_read(0xB8011), 0x1F);
  // Outside the window: reads 0xFF, writes go nowhere.
  gr(0x06, 0x08);  // B0000-B7FFF
  EXPECT_EQ(vga->mem_read(0xB8000), 0xFF);
  // Plane offsets wrap at 64 KB in the 128 KB window.
  gr(0x06, 0x02);
  seq(0x04, 0x06);
  seq(0x02, 0x01);
  gr(0x05, 0x00);
  gr(0x08, 0xFF);
  vga->mem_write(0xB0003, 0x77);
  EXPECT_EQ(vga->memory[0x0003], 0x77);
}

TEST_F(vga_test, PlaneTwoWritesInTheCharacterMapReachTheGlyphs) {
  start("none");
  seq(0x03, 0x05);  // map 1 at 0x4000
  EXPECT_EQ(vga->charmap_address, 0x4000);
  seq(0x02, 0x04);
  seq(0x04, 0x06);
  gr(0x05, 0x00);
  gr(0x06, 0x04);
  gr(0x08, 0xFF);
  gui->glyphs_dirty = false;
  vga->mem_write(0xA4020 + 3, 0x81);
  EXPECT_EQ(gui->glyph_table[1][3], 0x81);
  EXPECT_TRUE(gui->glyph_dirty[1]);
  EXPECT_TRUE(gui->glyphs_dirty);
}

TEST_F(vga_test, TextRefreshSizesTheScreenAndKeepsTheSnapshot) {
  start("none");
  text_mode();
  const char hello[] = "Hello";
  for (unsigned i = 0; hello[i]; i++) {
    vga->mem_write(0xB8000 + 2 * i, uint8_t(hello[i]));
    vga->mem_write(0xB8001 + 2 * i, 0x07);
  }
  crtc(0x0E, 0x00);
  crtc(0x0F, 83);  // row 1, column 3
  refresh();
  ASSERT_FALSE(gui->dimensions.empty());
  EXPECT_EQ(gui->dimensions.back(), (dimension_t{720, 400, 16, 9, 8}));
  EXPECT_EQ(gui->last_text.substr(0, 4), std::string("H\x07" "e\x07", 4));
  EXPECT_EQ(gui->cursor, (std::vector<unsigned>{3, 1}));
  uint8_t* text = nullptr;
  unsigned rows = 0, columns = 0;
  vga->get_text_snapshot(&text, &rows, &columns);
  EXPECT_EQ(rows, 25u);
  EXPECT_EQ(columns, 80u);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(text), 10), std::string("H\x07" "e\x07l\x07l\x07o\x07", 10));
  // A start address near the end of the plane wraps instead of reading on.
  crtc(0x0C, 0x7F);
  crtc(0x0D, 0xF0);
  refresh();
  // Rows and columns never describe more than the snapshot holds.
  crtc(0x01, 0xFF);
  crtc(0x09, 0x00);
  crtc(0x12, 0xFF);
  crtc(0x07, 0x42);
  vga->get_text_snapshot(&text, &rows, &columns);
  EXPECT_LE(size_t(rows) * columns * 2, size_t(qz_vga_c::TEXT_SNAPSHOT_SIZE));
}

TEST_F(vga_test, PlanarPixelsReachOnlyTheirDirtyTile) {
  start("none");
  planar_mode();
  refresh();  // settles the size and the tiles marked by the mode set
  gui->tiles.clear();
  gr(0x05, 0x02);  // write mode 2: colour 9 at pixel (40, 30)
  gr(0x08, 0x80);
  uint32_t a = 0xA0000 + 30 * 80 + 40 / 8;
  vga->mem_read(a);
  vga->mem_write(a, 9);
  refresh();
  ASSERT_EQ(gui->tiles.size(), 1u);
  EXPECT_EQ(gui->tiles[0].x, 32u);
  EXPECT_EQ(gui->tiles[0].y, 24u);
  EXPECT_EQ(gui->tiles[0].pixels[(30 - 24) * 16 + (40 - 32)], 9);
  EXPECT_EQ(gui->tiles[0].pixels[(30 - 24) * 16 + (41 - 32)], 0);
  EXPECT_EQ(gui->dimensions.back(), (dimension_t{640, 480, 0, 0, 8}));
  gui->tiles.clear();
  refresh();
  EXPECT_TRUE(gui->tiles.empty());
}

TEST_F(vga_test, Mode13PixelsAreDoubledBothWays) {
  start("none");
  planar_mode();
  seq(0x04, 0x0E);
  gr(0x05, 0x40);
  crtc(0x09, 0x41);
  crtc(0x12, 0x8F);
  crtc(0x07, 0x1F);
  crtc(0x14, 0x40);
  attr(0x10, 0x41);
  refresh();
  gui->tiles.clear();
  vga->mem_write(0xA0000 + 10 * 320 + 9, 0x42);
  refresh();
  EXPECT_EQ(gui->dimensions.back(), (dimension_t{640, 400, 0, 0, 8}));
  ASSERT_EQ(gui->tiles.size(), 1u);
  EXPECT_EQ(gui->tiles[0].x, 16u);
  EXPECT_EQ(gui->tiles[0].y, 0u);
  EXPECT_EQ(gui->tiles[0].pixels[20 * 16 + 2], 0x42);
  EXPECT_EQ(gui->tiles[0].pixels[21 * 16 + 3], 0x42);
  EXPECT_EQ(gui->tiles[0].pixels[21 * 16 + 4], 0);
  // The next pixel of the same tile after that refresh draws it again.
  gui->tiles.clear();
  vga->mem_write(0xA0000 + 10 * 320 + 10, 0x43);
  refresh();
  ASSERT_EQ(gui->tiles.size(), 1u);
  EXPECT_EQ(gui->tiles[0].pixels[20 * 16 + 4], 0x43);
  // A dword through the window across two tile columns marks both.
  gui->tiles.clear();
  uint8_t four[4] = {1, 2, 3, 4};
  qz_vga_c::vga_mem_write_handler(0xA0000 + 100 * 320 + 6, 4, four, vga);
  refresh();
  ASSERT_EQ(gui->tiles.size(), 2u);
  EXPECT_EQ(gui->tiles[0].x, 0u);
  EXPECT_EQ(gui->tiles[1].x, 16u);
  EXPECT_EQ(gui->tiles[0].y, 192u);
  EXPECT_EQ(gui->tiles[0].pixels[(200 - 192) * 16 + 12], 1);
  EXPECT_EQ(gui->tiles[1].pixels[(201 - 192) * 16 + 3], 4);
}

TEST_F(vga_test, VbeModeWithLinearFrameBufferDrawsConvertedPixels) {
  start("vbe");
  EXPECT_EQ(vbe_read(0), 0xB0C0);
  vbe(0, 0xB0C5);
  EXPECT_EQ(vbe_read(0), 0xB0C5);
  EXPECT_EQ(vbe_read(10), 256);
  vbe(4, 0x02);
  EXPECT_EQ(vbe_read(1), 1024);
  EXPECT_EQ(vbe_read(2), 768);
  EXPECT_EQ(vbe_read(3), 32);
  EXPECT_EQ(vbe_read(4), 2);
  vbe(4, 0);
  vbe(1, 1024);
  vbe(2, 768);
  vbe(3, 32);
  vbe(4, 0x41);
  EXPECT_EQ(vbe_read(4), 0x41);
  EXPECT_EQ(gui->dimensions.back(), (dimension_t{1024, 768, 0, 0, 32}));
  EXPECT_EQ(vga->vbe.lfb_base, 0xE0000000u);
  refresh();
  gui->tiles.clear();
  // A pixel at (100, 50), 0x00RRGGBB, through the LFB's memory handler.
  uint8_t px[4] = {0x33, 0x22, 0x11, 0x00};
  uint32_t addr = 0xE0000000u + (50 * 1024 + 100) * 4;
  qz_vga_c::vga_mem_write_handler(addr, 4, px, vga);
  uint8_t back[4] = {};
  qz_vga_c::vga_mem_read_handler(addr, 4, back, vga);
  EXPECT_EQ(std::memcmp(px, back, 4), 0);
  refresh();
  ASSERT_EQ(gui->tiles.size(), 1u);
  EXPECT_EQ(gui->tiles[0].x, 96u);
  EXPECT_EQ(gui->tiles[0].y, 48u);
  const uint8_t* p = &gui->tiles[0].pixels[((50 - 48) * 16 + 4) * 4];
  EXPECT_EQ(p[0], 0x33);
  EXPECT_EQ(p[1], 0x22);
  EXPECT_EQ(p[2], 0x11);
  // A whole line in one access marks every tile it covers.
  std::vector<uint8_t> line(4096, 0xFF);
  gui->tiles.clear();
  qz_vga_c::vga_mem_write_handler(0xE0000000u + 700 * 4096, 4096, line.data(), vga);
  refresh();
  EXPECT_EQ(gui->tiles.size(), 64u);
  // Banked writes are ignored while the LFB is on, and so is a new bank;
  // banked reads work.
  vga->mem_write(0xA0000, 0x99);
  EXPECT_EQ(vga->memory[0], 0);
  vga->memory[0] = 0x44;
  vbe(5, 1);
  EXPECT_EQ(vbe_read(5), 0);
  EXPECT_EQ(vga->mem_read(0xA0000), 0x44);
}

// One pixel of each guest depth through each kind of host frame: the same
// format copied, other direct formats converted, the indexed frame taking
// only palette indices.
TEST_F(vga_test, VbePixelsConvertToEachHostFormat) {
  struct convert_case {
    uint16_t guest_bpp;
    uint8_t host_bpp;
    bool rfb;
    std::vector<uint8_t> pixel;     // guest bytes at (20, 30)
    std::vector<uint8_t> expected;  // host bytes; empty: nothing drawn
  };
  const convert_case cases[] = {
      {32, 32, false, {0x33, 0x22, 0x11, 0x00}, {0x33, 0x22, 0x11}},
      {32, 16, false, {0x33, 0x22, 0x11, 0x00}, {0x06, 0x11}},
      {32, 24, false, {0x33, 0x22, 0x11, 0x00}, {0x33, 0x22, 0x11}},
      {32, 8, false, {0x33, 0x22, 0x11, 0x00}, {}},
      {32, 8, true, {0x33, 0x22, 0x11, 0x00}, {0x08}},
      {24, 32, false, {0x33, 0x22, 0x11}, {0x33, 0x22, 0x11}},
      {16, 32, false, {0x10, 0xF8}, {0x80, 0x00, 0xF8}},
      {16, 16, false, {0x10, 0xF8}, {0x10, 0xF8}},
      {15, 32, false, {0x10, 0x7C}, {0x80, 0x00, 0xF8}},
      {15, 16, false, {0x10, 0x7C}, {0x10, 0xF8}},
      {8, 32, false, {0x05}, {0x04, 0x80, 0xFC}},
      {8, 16, false, {0x05}, {0x00, 0xFC}},
      {8, 8, false, {0x05}, {0x05}},
      {8, 8, true, {0x05}, {0x27}},
  };
  for (const convert_case& c : cases) {
    start("vbe");
    gui->host_bpp = c.host_bpp;
    gui->rfb_format = c.rfb;
    out(0x3C8, 5);
    for (uint8_t v : {0x3F, 0x20, 0x01}) out(0x3C9, v);
    vbe(1, 640);
    vbe(2, 480);
    vbe(3, c.guest_bpp);
    vbe(4, 0x41);
    refresh();
    gui->tiles.clear();
    unsigned bytes = (c.guest_bpp + 1u) / 8;
    uint32_t addr = 0xE0000000u + (30 * 640 + 20) * bytes;
    qz_vga_c::vga_mem_write_handler(addr, unsigned(c.pixel.size()),
                                    const_cast<uint8_t*>(c.pixel.data()), vga);
    refresh();
    std::string name = std::to_string(c.guest_bpp) + " to " + std::to_string(c.host_bpp) +
                       (c.rfb ? " rfb" : "");
    if (c.expected.empty()) {
      EXPECT_TRUE(gui->tiles.empty()) << name;
      continue;
    }
    ASSERT_EQ(gui->tiles.size(), 1u) << name;
    EXPECT_EQ(gui->tiles[0].x, 16u) << name;
    EXPECT_EQ(gui->tiles[0].y, 24u) << name;
    unsigned host_bytes = (c.host_bpp + 1u) / 8;
    const uint8_t* p = &gui->tiles[0].pixels[((30 - 24) * 16 + 4) * host_bytes];
    EXPECT_EQ(std::vector<uint8_t>(p, p + c.expected.size()), c.expected) << name;
    const uint8_t* next = p + host_bytes;  // (21, 30) stays black
    EXPECT_EQ(std::vector<uint8_t>(next, next + c.expected.size()),
              std::vector<uint8_t>(c.expected.size(), 0))
        << name;
  }
}

// Accesses that cross lines and tiles mark exactly the tiles they touch.
TEST_F(vga_test, LinearFrameBufferWritesMarkOnlyTheTilesTheyTouch) {
  struct mark_case {
    uint16_t bpp;
    unsigned x, y, length;
    std::vector<std::pair<unsigned, unsigned>> tiles;  // (x, y) of each drawn tile
  };
  const mark_case cases[] = {
      {32, 1023, 23, 8, {{1008, 0}, {0, 24}}},       // end of line 23, start of 24
      {32, 15, 0, 8, {{0, 0}, {16, 0}}},             // across a tile column
      {24, 47, 5, 3, {{32, 0}}},                      // 48 bytes a tile column
      {24, 48, 5, 3, {{48, 0}}},
      {8, 1000, 767, 64, {{992, 744}, {1008, 744}}},  // the last line, clipped
  };
  for (const mark_case& c : cases) {
    start("vbe");
    vbe(1, 1024);
    vbe(2, 768);
    vbe(3, c.bpp);
    vbe(4, 0x41);
    refresh();
    gui->tiles.clear();
    unsigned bytes = (c.bpp + 1u) / 8;
    std::vector<uint8_t> data(c.length, 0x7F);
    qz_vga_c::vga_mem_write_handler(0xE0000000u + (c.y * 1024 + c.x) * bytes, c.length,
                                    data.data(), vga);
    refresh();
    std::vector<std::pair<unsigned, unsigned>> drawn;
    for (const auto& t : gui->tiles) drawn.push_back({t.x, t.y});
    EXPECT_EQ(drawn, c.tiles) << c.bpp << " bpp at (" << c.x << ", " << c.y << ")";
  }
}

// The CGA modes: plane 0 with even lines at 0 and odd lines at 0x2000.
TEST_F(vga_test, CgaFourAndTwoColourPixelsReachTheirTile) {
  start("none");
  planar_mode();
  for (uint8_t i = 0; i < 4; i++) attr(i, uint8_t(i ? 0x11 + 2 * i : 0));
  attr(0x10, 0x01);
  seq(0x01, 0x09);  // 320 pixels doubled
  gr(0x05, 0x30);   // four colours
  gr(0x06, 0x0F);   // B8000, graphics
  crtc(0x01, 0x27);
  crtc(0x09, 0xC1);
  crtc(0x12, 0x8F);
  crtc(0x07, 0x1F);
  refresh();
  EXPECT_EQ(gui->dimensions.back(), (dimension_t{640, 400, 0, 0, 8}));
  gui->tiles.clear();
  vga->mem_write(0xB8000 + 0x2000 + 82, 0x1B);  // odd line 3, pixels 8-11: colours 0-3
  EXPECT_EQ(vga->mem_read(0xB8000 + 0x2000 + 82), 0x1B);
  refresh();
  ASSERT_EQ(gui->tiles.size(), 1u);
  EXPECT_EQ(gui->tiles[0].x, 16u);
  EXPECT_EQ(gui->tiles[0].y, 0u);
  const auto& t = gui->tiles[0].pixels;
  EXPECT_EQ(t[6 * 16 + 0], 0x00);
  EXPECT_EQ(t[6 * 16 + 2], 0x13);
  EXPECT_EQ(t[7 * 16 + 5], 0x15);
  EXPECT_EQ(t[7 * 16 + 7], 0x17);
  EXPECT_EQ(t[5 * 16 + 2], 0x00);  // line 2 is even: untouched
  // Two colours, 640 pixels: a byte is 8 of them.
  seq(0x01, 0x01);
  gr(0x05, 0x00);
  gr(0x06, 0x0D);
  crtc(0x01, 0x4F);
  crtc(0x06, 0xBF);
  attr(0x01, 0x17);
  refresh();
  EXPECT_EQ(gui->dimensions.back(), (dimension_t{640, 400, 0, 0, 8}));
  gui->tiles.clear();
  vga->mem_write(0xB8000 + 165, 0x81);  // even line 4, pixels 40 and 47
  refresh();
  ASSERT_EQ(gui->tiles.size(), 1u);
  EXPECT_EQ(gui->tiles[0].x, 32u);
  const auto& u = gui->tiles[0].pixels;
  EXPECT_EQ(u[8 * 16 + 8], 0x17);
  EXPECT_EQ(u[8 * 16 + 9], 0x00);
  EXPECT_EQ(u[9 * 16 + 15], 0x17);
}

// The VBE 4-bit mode: four planes of 4 MB, reached through 64 KB banks,
// shown from the display start.
TEST_F(vga_test, VbeFourBitModeDrawsItsPlanesFromTheDisplayStart) {
  start("vbe");
  vbe(1, 800);
  vbe(2, 600);
  vbe(3, 4);
  vbe(4, 0x01);
  planar_mode();
  crtc(0x01, 0x63);
  crtc(0x12, 0x57);
  crtc(0x07, 0x40);
  crtc(0x13, 50);
  EXPECT_EQ(vga->line_offset, 100u);
  vbe(9, 600);  // start at byte 60000 of each plane
  EXPECT_EQ(vga->vbe.virtual_start, 60000u);
  vbe(5, 1);
  refresh();
  EXPECT_EQ(gui->dimensions.back(), (dimension_t{800, 600, 0, 0, 8}));
  gui->tiles.clear();
  gr(0x05, 0x02);
  gr(0x08, 0x80);
  vga->mem_read(0xA0000 + 0x10);
  vga->mem_write(0xA0000 + 0x10, 9);  // byte 65552: line 55, pixel 416
  EXPECT_EQ(vga->memory[(0u << 22) + 0x10010], 0x80);
  EXPECT_EQ(vga->memory[(3u << 22) + 0x10010], 0x80);
  EXPECT_EQ(vga->memory[(1u << 22) + 0x10010], 0x00);
  refresh();
  ASSERT_EQ(gui->tiles.size(), 1u);
  EXPECT_EQ(gui->tiles[0].x, 416u);
  EXPECT_EQ(gui->tiles[0].y, 48u);
  EXPECT_EQ(gui->tiles[0].pixels[7 * 16 + 0], 9);
  EXPECT_EQ(gui->tiles[0].pixels[7 * 16 + 1], 0);
  vbe(5, 64);  // beyond the 64 banks of 4 MB planes: kept
  EXPECT_EQ(vbe_read(5), 1);
}

TEST_F(vga_test, VbeDisplayStartAndVirtualWidthStayInsideVideoMemory) {
  start("vbe");
  vbe(1, 800);
  vbe(2, 600);
  vbe(3, 16);
  vbe(4, 0x41);
  EXPECT_EQ(vga->line_offset, 1600u);
  EXPECT_EQ(vga->vbe.visible_screen_size, 960000u);
  EXPECT_EQ(gui->dimensions.back(), (dimension_t{800, 600, 0, 0, 16}));
  vbe(9, 3000);
  EXPECT_EQ(vga->vbe.virtual_start, 3000u * 1600);
  vbe(9, 20000);  // past the end: refused
  EXPECT_EQ(vga->vbe.virtual_start, 3000u * 1600);
  vbe(6, 0);  // no width: kept
  EXPECT_EQ(vga->line_offset, 1600u);
  vbe(6, 1024);
  EXPECT_EQ(vga->line_offset, 2048u);
  EXPECT_EQ(vbe_read(7), 8192);
  // xres cannot change under an enabled mode.
  vbe(1, 640);
  EXPECT_EQ(vbe_read(1), 800);
  refresh();  // reads within memory only (run under the sanitizers)
}

TEST_F(vga_test, UnknownExtensionPanicsOnceAndRunsAsPlainVga) {
  log_capture log;
  start("bogus");
  vga->reset(0);
  std::string text = log.text();
  size_t first = text.find("unknown display extension: bogus");
  EXPECT_NE(first, std::string::npos) << text;
  EXPECT_EQ(text.find("unknown display extension", first + 1), std::string::npos);
  EXPECT_EQ(vga->memsize, qz_vga_c::VGA_MEMORY_SIZE);
  seq(0x02, 0x0F);
  gr(0x08, 0xFF);
  vga->mem_write(0xB0000, 'x');
  EXPECT_EQ(vga->memory[0], 'x');
}

TEST_F(vga_test, AfterRestoreResendsPaletteGlyphsAndScreen) {
  start("none");
  text_mode();
  sim_interface->init_state_root();
  vga->register_state();
  vga->pel.data[3 * 7 + 1] = 0x20;
  vga->memory[0x20000 + 65 * 32] = 0x18;  // glyph 'A', line 0
  vga->memory[0] = 'Z';
  gui->palette.clear();
  gui->text_draws = 0;
  while (pc_system.now_usec() % 13888 < 70) pc_system.tickn(1000);
  vga->after_restore();
  ASSERT_EQ(gui->palette.size(), 256u);
  EXPECT_EQ(gui->palette[7].g, 0x80);
  EXPECT_EQ(gui->glyph_table[65][0], 0x18);
  EXPECT_EQ(gui->text_draws, 1);
  EXPECT_EQ(gui->last_text[0], 'Z');
  EXPECT_NE(sim_interface->lookup_param("tamvu.vga.CRTC.reg.0x09"),
            nullptr);
}

class pcivga_test : public vga_test {
 protected:
  void SetUp() override {
    reset_option_tree_for_test();
    sim_interface->init_state_root();
    physical_memory.setup_memory(16u << 20, 16u << 20);
    device_hub.exit_devices();
    set_option_text("pci.slot.1", "pcivga");
    bridge = new qz_pci_bridge_c();
    device_hub.dev_pci_bridge = bridge;
    bridge->init();
    start("vbe", true, false);
    device_hub.dev_pci_bridge = bridge;
    set_option_text("memory.standard.vgarom.path", rom_path.c_str());
    write_file(rom_path, std::string("\x55\xAA\x4E", 3) + std::string(39933, 'r'));
    pci = new qz_pcivga_c();
    pci->init();
    pci->reset(0);
  }
  void TearDown() override {
    delete pci;
    vga_test::TearDown();  // deletes the bridge with the core devices
    physical_memory.release_memory();
  }
  temp_dir dir;
  std::string rom_path = dir.file("vgabios.bin");
  qz_pcivga_c* pci = nullptr;
  qz_pci_bridge_c* bridge = nullptr;
};

TEST_F(pcivga_test, IdentityBarZeroAndTheExpansionRom) {
  EXPECT_EQ(pci->pci_read_handler(0x00, 4), 0x11111234u);
  EXPECT_EQ(pci->pci_read_handler(0x08, 4), 0x03000000u);
  EXPECT_EQ(pci->pci_read_handler(0x04, 2), 0x0003u);
  EXPECT_EQ(vga->vbe.lfb_base, 0u);  // the function places it
  pci->pci_write_handler(0x04, 0, 2);
  EXPECT_EQ(pci->pci_read_handler(0x04, 2), 0x0003u);
  pci->pci_write_handler(0x10, 0xFFFFFFFF, 4);
  EXPECT_EQ(pci->pci_read_handler(0x10, 4), 0xFF000008u);
  EXPECT_EQ(vga->vbe.lfb_base, 0u);
  pci->pci_write_handler(0x10, 0xE0000000, 4);
  EXPECT_EQ(vga->vbe.lfb_base, 0xE0000000u);
  pci->pci_write_handler(0x14, 0xFFFFFFFF, 4);
  EXPECT_EQ(pci->pci_read_handler(0x14, 4), 0u);
  // The ROM BAR sizes as 64 KB for the 39936-byte image, bits 1-10 zero.
  pci->pci_write_handler(0x30, 0xFFFFFFFE, 4);
  EXPECT_EQ(pci->pci_read_handler(0x30, 4), 0xFFFF0000u);
  uint8_t b[3] = {};
  pci->pci_write_handler(0x30, 0xFEB00000, 4);  // placed, not enabled
  physical_memory.readPhysicalPage(0xFEB00000, 3, b);
  EXPECT_NE(b[0], 0x55);
  pci->pci_write_handler(0x30, 0xFEB00001, 4);
  EXPECT_EQ(pci->pci_read_handler(0x30, 4), 0xFEB00001u);
  physical_memory.readPhysicalPage(0xFEB00000, 3, b);
  EXPECT_EQ(b[0], 0x55);
  EXPECT_EQ(b[1], 0xAA);
  uint8_t w = 0;
  physical_memory.writePhysicalPage(0xFEB00000, 1, &w);
  physical_memory.readPhysicalPage(0xFEB00000, 1, &w);
  EXPECT_EQ(w, 0x55);
  pci->pci_write_handler(0x30, 0xFEB00000, 4);
  physical_memory.readPhysicalPage(0xFEB00000, 1, &w);
  EXPECT_NE(w, 0x55);
}

}  // namespace
