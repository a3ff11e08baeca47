// The Cirrus SVGA driven through its ports, windows and memory-mapped
// registers: the unlock and hidden DAC, banks, the extended mode and its
// refresh with the hardware cursor, the blit engine against a reference
// model written here (every raster operation in every blit mode: copies both
// ways, expansion, transparency, patterns, fills, CPU-fed lines), registers
// that point anywhere, and the PCI function.
#include "devices/display/cirrus.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "devices/board/pci.h"
#include "framework/devices.h"
#include "framework/memory.h"
#include "framework/pc_system.h"
#include "framework/siminterface.h"
#include "support/test_env.h"
#include "ui/gui.h"

namespace {

struct dimension_t {
  unsigned width, height, bpp;
  bool operator==(const dimension_t& o) const {
    return width == o.width && height == o.height && bpp == o.bpp;
  }
};

class cirrus_gui_c : public qz_gui_c {
 public:
  void open_frontend(int, char**, unsigned, unsigned, unsigned) override {}
  void draw_text_screen(const uint8_t*, const uint8_t*, unsigned, unsigned,
                        text_mode_info_t) override {}
  void draw_tile(const uint8_t*, unsigned x, unsigned y) override { tiles.push_back({x, y}); }
  void poll_events() override {}
  void flush_display() override {}
  void blank_display() override {}
  int set_palette_entry(unsigned, uint8_t, uint8_t, uint8_t) override { return 0; }
  void dimension_update(unsigned w, unsigned h, unsigned, unsigned, unsigned bpp) override {
    dimensions.push_back({w, h, bpp});
    guest_width = uint16_t(w);
    guest_height = uint16_t(h);
    frame_bpp = uint8_t(bpp);
  }
  unsigned make_header_bitmap(const uint8_t*, unsigned, unsigned) override { return 1; }
  unsigned add_header_button(unsigned, unsigned, header_handler_t) override { return 0; }
  void swap_button_bitmap(unsigned, unsigned) override {}
  void draw_header_bar() override {}
  int read_clipboard_text(std::unique_ptr<uint8_t[]>*, uint32_t*) override { return 0; }
  int write_clipboard_text(const char*, uint32_t) override { return 0; }
  void mouse_capture_changed(bool) override {}
  void exit() override {}

  // A pixel of the frame as the adapter left it.
  uint32_t pixel(unsigned x, unsigned y) const {
    unsigned bytes = (frame_bpp + 1u) / 8;
    const uint8_t* p = frame_buffer.get() + (size_t(y) * guest_width + x) * bytes;
    uint32_t v = 0;
    for (unsigned b = 0; b < bytes; b++) v |= uint32_t(p[b]) << (8 * b);
    return v;
  }

  struct tile_t {
    unsigned x, y;
  };
  std::vector<dimension_t> dimensions;
  std::vector<tile_t> tiles;
};

class cirrus_test : public testing::Test {
 protected:
  void SetUp() override {
    reset_option_tree_for_test();
    device_hub.exit_devices();
    set_option_text("display.vga_extension", "cirrus");
  }
  void start() {
    gui = new cirrus_gui_c();
    svga = new qz_svga_cirrus_c();
    device_hub.dev_vga = svga;
    svga->init();
    svga->reset(0);
    mem = svga->memory.get();
  }
  void TearDown() override {
    device_hub.exit_devices();
    delete gui;
  }
  void out(uint16_t port, uint32_t value, unsigned len = 1) { device_hub.outp(port, value, len); }
  uint32_t in(uint16_t port, unsigned len = 1) { return device_hub.inp(port, len); }
  void seq(uint8_t i, uint8_t v) { out(0x3C4, uint32_t(v) << 8 | i, 2); }
  uint8_t seq_read(uint8_t i) {
    out(0x3C4, i);
    return uint8_t(in(0x3C5));
  }
  void gr(uint8_t i, uint8_t v) { out(0x3CE, uint32_t(v) << 8 | i, 2); }
  uint8_t gr_read(uint8_t i) {
    out(0x3CE, i);
    return uint8_t(in(0x3CF));
  }
  void crtc(uint8_t i, uint8_t v) { out(0x3D4, uint32_t(v) << 8 | i, 2); }
  void unlock() { seq(0x06, 0x12); }
  // An extended mode of width x height at depth code sr07 (0x01 8-bit,
  // 0x07 16-bit, 0x05 24-bit, 0x09 32-bit), pitch in bytes.
  void extended_mode(unsigned width, unsigned height, uint8_t sr07, unsigned pitch) {
    unlock();
    crtc(0x11, 0x00);
    crtc(0x01, uint8_t(width / 8 - 1));
    unsigned v = height - 1;
    crtc(0x12, uint8_t(v));
    crtc(0x07, uint8_t(((v >> 8) & 1) << 1 | ((v >> 9) & 1) << 6));
    crtc(0x13, uint8_t(pitch / 8));
    crtc(0x1B, uint8_t(((pitch / 8) >> 8 & 1) << 4));
    if (sr07 == 0x07) {
      // The hidden DAC's bit 0 picks 5-6-5.
      in(0x3C8);
      for (int i = 0; i < 4; i++) in(0x3C6);
      out(0x3C6, 0xC1);
    }
    gr(0x0B, 0x00);
    gr(0x09, 0x00);
    seq(0x07, sr07);
  }
  // The core's refresh skips the first 70 us of each frame.
  void refresh() {
    while (pc_system.now_usec() % 13888 < 70) pc_system.tickn(1000);
    svga->trigger_timer(svga);
  }

  // Blit registers.
  void blit_regs(unsigned width, unsigned height, uint32_t dst, uint32_t src, unsigned dst_pitch,
                 unsigned src_pitch, uint8_t mode, uint8_t rop, uint8_t mode_ext = 0) {
    gr(0x20, uint8_t(width - 1));
    gr(0x21, uint8_t((width - 1) >> 8));
    gr(0x22, uint8_t(height - 1));
    gr(0x23, uint8_t((height - 1) >> 8));
    gr(0x24, uint8_t(dst_pitch));
    gr(0x25, uint8_t(dst_pitch >> 8));
    gr(0x26, uint8_t(src_pitch));
    gr(0x27, uint8_t(src_pitch >> 8));
    gr(0x28, uint8_t(dst));
    gr(0x29, uint8_t(dst >> 8));
    gr(0x2A, uint8_t(dst >> 16));
    gr(0x2C, uint8_t(src));
    gr(0x2D, uint8_t(src >> 8));
    gr(0x2E, uint8_t(src >> 16));
    gr(0x30, mode);
    gr(0x32, rop);
    gr(0x33, mode_ext);
  }
  void colours(uint32_t fg, uint32_t bg) {
    gr(0x01, uint8_t(fg));
    gr(0x11, uint8_t(fg >> 8));
    gr(0x13, uint8_t(fg >> 16));
    gr(0x15, uint8_t(fg >> 24));
    gr(0x00, uint8_t(bg));
    gr(0x10, uint8_t(bg >> 8));
    gr(0x12, uint8_t(bg >> 16));
    gr(0x14, uint8_t(bg >> 24));
  }
  void go() { gr(0x31, 0x02); }
  // Random bytes in the first bytes of video memory (all of it by default).
  void fill_random(uint32_t seed, uint32_t bytes = 0) {
    for (uint32_t i = 0; i < (bytes ? bytes : svga->memsize); i++) {
      seed = seed * 1103515245 + 12345;
      mem[i] = uint8_t(seed >> 16);
    }
  }
  // Video memory, or its first bytes.
  std::vector<uint8_t> snapshot(uint32_t bytes = 0) const {
    return std::vector<uint8_t>(mem, mem + (bytes ? bytes : svga->memsize));
  }

  cirrus_gui_c* gui = nullptr;
  qz_svga_cirrus_c* svga = nullptr;
  uint8_t* mem = nullptr;
};

// The sixteen raster operations as the test's own table.
struct rop_case {
  uint8_t code;
  std::function<uint8_t(uint8_t d, uint8_t s)> f;
};
const rop_case rop_cases[] = {
    {0x00, [](uint8_t, uint8_t) { return uint8_t(0); }},
    {0x05, [](uint8_t d, uint8_t s) { return uint8_t(s & d); }},
    {0x06, [](uint8_t d, uint8_t) { return d; }},
    {0x09, [](uint8_t d, uint8_t s) { return uint8_t(s & ~d); }},
    {0x0B, [](uint8_t d, uint8_t) { return uint8_t(~d); }},
    {0x0D, [](uint8_t, uint8_t s) { return s; }},
    {0x0E, [](uint8_t, uint8_t) { return uint8_t(0xFF); }},
    {0x50, [](uint8_t d, uint8_t s) { return uint8_t(d & ~s); }},
    {0x59, [](uint8_t d, uint8_t s) { return uint8_t(s ^ d); }},
    {0x6D, [](uint8_t d, uint8_t s) { return uint8_t(s | d); }},
    {0x90, [](uint8_t d, uint8_t s) { return uint8_t(~s | ~d); }},
    {0x95, [](uint8_t d, uint8_t s) { return uint8_t(~(s ^ d)); }},
    {0xAD, [](uint8_t d, uint8_t s) { return uint8_t(s | ~d); }},
    {0xD0, [](uint8_t, uint8_t s) { return uint8_t(~s); }},
    {0xD6, [](uint8_t d, uint8_t s) { return uint8_t(~s | d); }},
    {0xDA, [](uint8_t d, uint8_t s) { return uint8_t(~s & ~d); }},
    {0x23, [](uint8_t d, uint8_t) { return d; }},  // not a raster operation
};

TEST_F(cirrus_test, UnlockHiddenDacCursorPitchAndBanks) {
  start();
  EXPECT_EQ(seq_read(0x06), 0x0F);
  EXPECT_EQ(seq_read(0x1F), 0x00);  // locked: no such standard register
  seq(0x06, 0x12);
  EXPECT_EQ(seq_read(0x06), 0x12);
  EXPECT_EQ(seq_read(0x1F), 0x22);  // the ISA chip
  EXPECT_EQ(seq_read(0x0F), 0x18);  // 2 MB
  seq(0x0F, 0x00);
  EXPECT_EQ(seq_read(0x0F), 0x18);
  // Four reads of the PEL mask, then the fifth gives the hidden DAC.
  in(0x3C8);
  for (int i = 0; i < 4; i++) EXPECT_EQ(in(0x3C6), 0xFFu);
  out(0x3C6, 0x5A);
  EXPECT_EQ(svga->hidden_dac.data, 0x5A);
  in(0x3C8);
  for (int i = 0; i < 4; i++) in(0x3C6);
  EXPECT_EQ(in(0x3C6), 0x5Au);
  // Cursor x from SR10's group: 0x30 adds 1 to value x 8.
  out(0x3C4, 0x30);
  out(0x3C5, 0x05);
  EXPECT_EQ(svga->hw_cursor.x, 41);
  EXPECT_EQ(in(0x3C4), 0x30u);
  // CR24 shows the attribute controller's toggle, CR26 its index.
  in(0x3DA);
  out(0x3D4, 0x24);
  EXPECT_EQ(in(0x3D5), 0x00u);
  out(0x3C0, 0x13);
  EXPECT_EQ(in(0x3D5), 0x80u);
  out(0x3D4, 0x26);
  EXPECT_EQ(in(0x3D5), 0x13u);
  out(0x3C0, 0x00);
  out(0x3D4, 0x24);
  EXPECT_EQ(in(0x3D5), 0x00u);
  out(0x3C0, 0x20);  // the video on again
  crtc(0x1B, 0x10);
  crtc(0x13, 0x40);
  EXPECT_EQ(svga->svga_pitch, 2560u);
  EXPECT_EQ(in(0x3D5), 0x40u);
  out(0x3D4, 0x27);
  EXPECT_EQ(in(0x3D5), 0xA0u);
  // Single bank: bank 1 is the second 32 KB of the same 64 KB.
  gr(0x0B, 0x00);
  gr(0x09, 0x10);
  EXPECT_EQ(svga->bank_base0, 65536u);
  EXPECT_EQ(svga->bank_base1, 98304u);
  gr(0x0B, 0x21);
  gr(0x09, 0x02);
  gr(0x0A, 0x03);
  EXPECT_EQ(svga->bank_base0, 32768u);
  EXPECT_EQ(svga->bank_base1, 49152u);
  EXPECT_EQ(svga->bank_limit1, 2u * 1024 * 1024 - 49152);
  gr(0x0B, 0x20);
  gr(0x09, 0x7F);  // 127 x 16 KB: only 16 KB left, bank 1 empty
  EXPECT_EQ(svga->bank_limit1, 0u);
  seq(0x06, 0x57);
  EXPECT_EQ(seq_read(0x06), 0x0F);
  EXPECT_EQ(gr_read(0x09), 0x00);  // locked: the standard register (none)
}

TEST_F(cirrus_test, ExtendedModeReportsItsSizeDrawsThePaletteAndClampsToTheFrame) {
  start();
  extended_mode(1024, 768, 0x01, 1024);
  out(0x3C8, 5);
  out(0x3C9, 0x3F);
  out(0x3C9, 0x20);
  out(0x3C9, 0x01);
  svga->mem_write(0xA0000 + 1024 * 30 + 20, 5);  // bank 0 at offset 0
  refresh();
  ASSERT_FALSE(gui->dimensions.empty());
  EXPECT_EQ(gui->dimensions.back(), (dimension_t{1024, 768, 8}));
  EXPECT_EQ(gui->pixel(20, 30), 5u);  // indexed host: the palette index
  // 16 bits 5-6-5 through the linear window of the same bank.
  extended_mode(640, 480, 0x07, 1280);
  svga->mem_write(0xA0000 + 1280 * 2 + 4, 0x1F);
  svga->mem_write(0xA0000 + 1280 * 2 + 5, 0xF8);
  refresh();
  EXPECT_EQ(gui->dimensions.back(), (dimension_t{640, 480, 16}));
  EXPECT_EQ(gui->pixel(2, 2), 0xF81Fu);
  // CR01 = 0xFF and 1024 lines interlaced ask for 2048 x 2048: the frame
  // holds 2560 x 1600.
  crtc(0x01, 0xFF);
  crtc(0x12, 0xFF);
  crtc(0x07, 0x42);
  crtc(0x1A, 0x01);
  refresh();
  EXPECT_EQ(gui->dimensions.back(), (dimension_t{2048, 1600, 16}));
  // Back to standard 80 x 25 text the core reports its own size again.
  seq(0x07, 0x00);
  crtc(0x1A, 0x00);
  crtc(0x01, 0x4F);
  crtc(0x12, 0x8F);
  crtc(0x07, 0x1F);
  crtc(0x09, 0x4F);
  crtc(0x13, 0x28);
  refresh();
  EXPECT_EQ(gui->dimensions.back(), (dimension_t{720, 400, 8}));
}

TEST_F(cirrus_test, HardwareCursorInvertsAndPaintsItsColours) {
  start();
  extended_mode(640, 480, 0x09, 2560);  // 32 bits
  std::memset(mem, 0, 2560 * 480);
  refresh();
  // 32 x 32 pattern 0 in the last 16 KB: line 0 plane 0 all ones (invert),
  // line 1 both planes ones (colour 1 = extended entry 15).
  uint8_t* pattern = mem + svga->memsize - 16384;
  std::memset(pattern, 0, 256);
  std::memset(pattern, 0xFF, 4);
  std::memset(pattern + 4, 0xFF, 4);
  std::memset(pattern + 128 + 4, 0xFF, 4);
  seq(0x12, 0x02);  // extended palette access
  out(0x3C8, 15);
  out(0x3C9, 0x3F);
  out(0x3C9, 0x00);
  out(0x3C9, 0x10);
  seq(0x12, 0x01);  // 32 x 32 cursor on
  seq(0x13, 0x00);
  seq(0x10, 100 / 8);
  seq(0x11, 50 / 8);
  refresh();
  unsigned cx = (100 / 8) * 8, cy = (50 / 8) * 8;
  EXPECT_EQ(gui->pixel(cx, cy) & 0xFFFFFF, 0xFFFFFFu);
  EXPECT_EQ(gui->pixel(cx + 31, cy) & 0xFFFFFF, 0xFFFFFFu);
  EXPECT_EQ(gui->pixel(cx, cy + 1) & 0xFFFFFF, 0xFC0040u);
  EXPECT_EQ(gui->pixel(cx, cy + 2) & 0xFFFFFF, 0u);  // both planes clear
  EXPECT_EQ(gui->pixel(cx + 32, cy) & 0xFFFFFF, 0u);
  // Hiding it redraws the square without it.
  seq(0x12, 0x00);
  refresh();
  EXPECT_EQ(gui->pixel(cx, cy) & 0xFFFFFF, 0u);
}

TEST_F(cirrus_test, WindowsRegistersAndColourExpandingWrites) {
  start();
  extended_mode(640, 480, 0x01, 640);
  seq(0x17, 0x04);
  gr(0x31, 0x80);
  EXPECT_EQ(svga->mem_read(0xB8040), 0x80);
  EXPECT_EQ(svga->mem_read(0xB8100), 0xFF);
  svga->mem_write(0xB8001, 0x33);
  EXPECT_EQ(gr_read(0x10), 0x33);
  svga->mem_write(0xB8000, 0x44);  // the shadow byte only
  EXPECT_EQ(svga->shadow_reg0, 0x44);
  EXPECT_EQ(svga->control.reg[0], 0x00);
  // Bank 1 empty: reads 0xFF.
  gr(0x0B, 0x00);
  gr(0x09, 0xFF);  // 255 x 4 KB: 1044480 of 2 MB, bank 1 still there
  EXPECT_NE(svga->bank_limit1, 0u);
  gr(0x0B, 0x20);
  gr(0x09, 0x7F);
  EXPECT_EQ(svga->mem_read(0xA8000), 0xFF);
  gr(0x09, 0x00);
  // Write mode 5, 8-bit expansion.
  gr(0x0B, 0x04);
  gr(0x05, 0x05);
  gr(0x01, 0x0F);
  gr(0x00, 0x01);
  svga->mem_write(0xA0010, 0xA5);
  // Granularity 8 is off (GR0B bit 1 clear): the byte's offset is 0x10.
  const uint8_t expected[8] = {0x0F, 0x01, 0x0F, 0x01, 0x01, 0x0F, 0x01, 0x0F};
  EXPECT_EQ(std::memcmp(mem + 0x10, expected, 8), 0);
  // Write mode 4 leaves clear bits alone; 16-bit expansion with GR0B 0x14.
  gr(0x05, 0x04);
  gr(0x0B, 0x14);
  gr(0x11, 0x22);
  std::memset(mem + 0x100, 0x77, 16);
  svga->mem_write(0xA0000 + 0x10, 0x80);  // offset 0x10 x 16
  EXPECT_EQ(mem[0x100], 0x0F);
  EXPECT_EQ(mem[0x101], 0x22);
  EXPECT_EQ(mem[0x102], 0x77);
}

// One blit as the reference sees it: the rectangle from its top-left byte,
// GR30 without the pixel width, GR33, the left-edge skip and the bytes the
// CPU feeds (for a source in system memory).
struct blit_setup {
  unsigned pw, pixels, lines;
  uint32_t dst, src;
  unsigned dst_pitch, src_pitch;
  uint8_t mode, mode_ext;
  unsigned skip;  // pixels
  uint32_t fg, bg;
  std::vector<uint8_t> cpu;
  unsigned width() const { return pixels * pw; }
  // GR2F: pixels, or bytes for 3-byte pixels.
  uint8_t gr2f() const { return uint8_t(pw == 3 ? skip * 3 : skip); }
  // The bytes a CPU-fed blit takes before it ends.
  unsigned cpu_bytes() const {
    if (mode & 0x40) return (mode & 0x80) ? 8 : 64 * pw;
    if (mode & 0x80) {
      unsigned line = (pixels + 7) / 8;
      return ((mode_ext & 0x01) ? (line + 3) & ~3u : line) * lines;
    }
    return ((width() + 3) & ~3u) * lines;
  }
};

// What the engine should leave in video memory, written from the register
// description: each destination byte in the order the engine walks, combined
// with its source byte by the raster operation. Backward blits other than
// plain copies, and transparency without expansion, change nothing.
void blit_reference(std::vector<uint8_t>& m, const blit_setup& b, const rop_case& rop) {
  const unsigned pw = b.pw, w = b.pixels, width = b.width();
  auto colour = [&](uint32_t c, unsigned k) { return uint8_t(c >> (8 * k)); };
  auto apply = [&](uint32_t at, uint8_t s) { m[at] = rop.f(m[at], s); };
  bool cpu = b.mode & 0x04;
  uint8_t mode = uint8_t(b.mode & ~0x04);
  if ((b.mode_ext & 0x04) && (mode & 0xCA) == 0xC0) {
    // Solid fill: the foreground everywhere, no skip.
    for (unsigned y = 0; y < b.lines; y++)
      for (unsigned x = 0; x < w; x++)
        for (unsigned k = 0; k < pw; k++) apply(b.dst + y * b.dst_pitch + x * pw + k, colour(b.fg, k));
    return;
  }
  if (mode == 0x00 || mode == 0x01) {
    if (cpu) {
      if (mode == 0x01) return;
      unsigned line = (width + 3) & ~3u;
      for (unsigned y = 0; y < b.lines; y++)
        for (unsigned x = 0; x < width; x++) apply(b.dst + y * b.dst_pitch + x, b.cpu[y * line + x]);
      return;
    }
    // Byte by byte in the walk's order, reading what earlier steps wrote.
    bool back = mode == 0x01;
    for (unsigned y0 = 0; y0 < b.lines; y0++) {
      unsigned y = back ? b.lines - 1 - y0 : y0;
      for (unsigned x0 = 0; x0 < width; x0++) {
        unsigned x = back ? width - 1 - x0 : x0;
        apply(b.dst + y * b.dst_pitch + x, m[b.src + y * b.src_pitch + x]);
      }
    }
    return;
  }
  if (mode & 0x01) return;
  // The source bit of pixel x on line y, and the pattern's bytes.
  std::vector<uint8_t> pattern;
  unsigned first_line = 0;
  if (mode & 0x40) {
    pattern = cpu ? b.cpu
                  : std::vector<uint8_t>(m.begin() + (b.src & ~7u), m.begin() + (b.src & ~7u) + 256);
    first_line = cpu ? 0 : b.src & 7;
  }
  unsigned bits_per_line = (w + 7) / 8;
  if (cpu && (b.mode_ext & 0x01)) bits_per_line = (bits_per_line + 3) & ~3u;
  std::vector<uint8_t> bits =
      cpu ? b.cpu : std::vector<uint8_t>(m.begin() + b.src, m.begin() + b.src + bits_per_line * b.lines);
  for (unsigned y = 0; y < b.lines; y++) {
    unsigned pattern_line = (first_line + y) & 7;
    for (unsigned x = b.skip; x < w; x++) {
      uint32_t at = b.dst + y * b.dst_pitch + x * pw;
      if (mode == 0x40) {  // colour pattern: 32-byte lines for 3-byte pixels
        unsigned stride = pw == 3 ? 32 : 8 * pw;
        for (unsigned k = 0; k < pw; k++)
          apply(at + k, pattern[pattern_line * stride + (x % 8) * pw + k]);
        continue;
      }
      if (!(mode & 0x80)) return;  // transparency alone, or any other mix
      bool set = (mode & 0x40) ? pattern[pattern_line] & (0x80 >> (x % 8))
                               : bits[y * bits_per_line + x / 8] & (0x80 >> (x % 8));
      uint32_t c = set ? b.fg : b.bg;
      if (mode & 0x08) {
        // Transparent: GR33 bit 1 draws the background where the bit is clear.
        bool background = b.mode_ext & 0x02;
        if (set == background) continue;
        c = background ? b.bg : b.fg;
      }
      for (unsigned k = 0; k < pw; k++) apply(at + k, colour(c, k));
    }
  }
}

// The first byte where two memories differ, for the failure message.
std::string first_difference(const std::vector<uint8_t>& seen, const std::vector<uint8_t>& want) {
  for (size_t i = 0; i < seen.size() && i < want.size(); i++)
    if (seen[i] != want[i]) {
      char text[80];
      std::snprintf(text, sizeof(text), "offset 0x%zx is 0x%02x, not 0x%02x", i, seen[i], want[i]);
      return text;
    }
  return "none";
}

// Every raster operation through every blit mode at 8, 16, 24 and 32 bits
// per pixel against the reference: screen-to-screen both ways (apart and
// overlapping), colour expansion opaque and transparent, monochrome and
// colour patterns, solid fill, CPU-fed sources; and the backward forms the
// engine leaves alone.
TEST_F(cirrus_test, EveryRasterOperationInEveryBlitMode) {
  start();
  extended_mode(640, 480, 0x01, 640);
  struct mode_case {
    const char* name;
    uint8_t mode, mode_ext;
    unsigned skip;
    bool overlap;  // screen-to-screen: the source one pixel left of the destination
  };
  const mode_case modes[] = {
      {"copy", 0x00, 0, 0, false},
      {"overlapping copy", 0x00, 0, 0, true},
      {"backward copy", 0x01, 0, 0, false},
      {"overlapping backward copy", 0x01, 0, 0, true},
      {"opaque expansion", 0x80, 0, 0, false},
      {"opaque expansion with skip", 0x80, 0, 2, false},
      {"transparent expansion", 0x88, 0, 1, false},
      {"transparent expansion of the background", 0x88, 0x02, 0, false},
      {"monochrome pattern", 0xC0, 0, 0, false},
      {"transparent monochrome pattern", 0xC8, 0, 3, false},
      {"colour pattern", 0x40, 0, 1, false},
      {"solid fill", 0xC0, 0x04, 0, false},
      {"CPU copy", 0x04, 0, 0, false},
      {"CPU opaque expansion", 0x84, 0, 1, false},
      {"CPU opaque expansion, 32-bit lines", 0x84, 0x01, 0, false},
      {"CPU transparent expansion", 0x8C, 0, 0, false},
      {"CPU transparent expansion of the background", 0x8C, 0x02, 2, false},
      {"CPU monochrome pattern", 0xC4, 0, 0, false},
      {"CPU transparent monochrome pattern", 0xCC, 0, 0, false},
      {"CPU colour pattern", 0x44, 0, 0, false},
      {"transparent copy (nothing)", 0x08, 0, 0, false},
      {"backward opaque expansion (nothing)", 0x81, 0, 0, false},
      {"backward transparent expansion (nothing)", 0x89, 0, 0, false},
      {"backward pattern (nothing)", 0x41, 0, 0, false},
      {"backward CPU copy (nothing)", 0x05, 0, 0, false},
      {"backward CPU transparent expansion (nothing)", 0x8D, 0, 0, false},
  };
  // The blits stay in the first 128 KB; what lies above never changes.
  const uint32_t window = 0x20000;
  fill_random(0);
  std::vector<uint8_t> above = snapshot();
  uint32_t seed = 1;
  for (const mode_case& mc : modes) {
    for (unsigned pw = 1; pw <= 4; pw++) {
      // 64 x 3 bytes cannot hold eight 32-byte lines of a 24-bit pattern.
      if (mc.mode == 0x44 && pw == 3) continue;
      for (const rop_case& c : rop_cases) {
        SCOPED_TRACE(testing::Message() << mc.name << ", " << pw * 8 << " bpp, rop 0x" << std::hex
                                        << int(c.code));
        blit_setup b{pw, 13, 5, 0x1000, 0x8000, 256, 200, mc.mode, mc.mode_ext, mc.skip,
                     0xA1B2C3D4, 0x11223344, {}};
        if (mc.overlap) {
          b.src = b.dst - pw;
          b.src_pitch = b.dst_pitch;
        }
        if (mc.mode & 0xC0) b.src = (mc.mode & 0x40) ? 0x18003 : 0x10000;
        fill_random(seed++, window);
        if (mc.mode & 0x04) {
          b.src = 0;
          b.cpu.resize(b.cpu_bytes());
          for (unsigned i = 0; i < b.cpu.size(); i++) b.cpu[i] = uint8_t(i * 37 + seed * 11);
        }
        colours(b.fg, b.bg);
        std::vector<uint8_t> ref = snapshot(window);
        blit_reference(ref, b, c);
        bool back = mc.mode & 0x01;
        uint32_t last = (b.lines - 1) * b.dst_pitch + b.width() - 1;
        uint32_t src_last = (b.lines - 1) * b.src_pitch + b.width() - 1;
        blit_regs(b.width(), b.lines, back ? b.dst + last : b.dst, back ? b.src + src_last : b.src,
                  b.dst_pitch, (mc.mode & 0xC0) ? 0 : b.src_pitch,
                  uint8_t(mc.mode | (pw - 1) << 4), c.code, mc.mode_ext);
        gr(0x2F, b.gr2f());
        go();
        for (size_t i = 0; i < b.cpu.size(); i++) {
          if (i + 1 == b.cpu.size()) {
            EXPECT_EQ(gr_read(0x31) & 0x01, 0x01);
          }
          svga->mem_write(0xA0000 + uint32_t(i), b.cpu[i]);
        }
        EXPECT_EQ(gr_read(0x31) & 0x03, 0);
        std::vector<uint8_t> seen = snapshot(window);
        EXPECT_TRUE(seen == ref) << first_difference(seen, ref);
      }
    }
  }
  EXPECT_TRUE(std::equal(above.begin() + window, above.end(), mem + window));
  gr(0x2F, 0);
  // An overlapping forward copy one line down keeps the walk's order.
  fill_random(3);
  std::vector<uint8_t> ref = snapshot();
  for (unsigned y = 0; y < 4; y++)
    for (unsigned x = 0; x < 16; x++) ref[100 + (y + 1) * 20 + x] = ref[100 + y * 20 + x];
  blit_regs(16, 4, 120, 100, 20, 20, 0x00, 0x0D);
  go();
  EXPECT_TRUE(snapshot() == ref);
}

// The reference of a colour expansion: bits (most significant first) to
// pixels of pw bytes; clear bits give bg unless transparent.
void expand_reference(std::vector<uint8_t>& ref, uint32_t dst, unsigned pitch,
                      const std::vector<uint8_t>& bits, unsigned bytes_per_line, unsigned pixels,
                      unsigned lines, unsigned pw, uint32_t fg, uint32_t bg, bool transparent,
                      unsigned skip_px = 0) {
  for (unsigned y = 0; y < lines; y++) {
    for (unsigned i = skip_px; i < pixels; i++) {
      bool set = bits[y * bytes_per_line + i / 8] & (0x80 >> (i % 8));
      if (!set && transparent) continue;
      uint32_t c = set ? fg : bg;
      for (unsigned b = 0; b < pw; b++) ref[dst + y * pitch + i * pw + b] = uint8_t(c >> (8 * b));
    }
  }
}

TEST_F(cirrus_test, ColourExpansionPatternsAndFillsMatchTheReference) {
  start();
  extended_mode(640, 480, 0x07, 1280);
  const uint32_t fg = 0xA1B2C3D4, bg = 0x11223344;
  struct expansion_case {
    const char* name;
    unsigned pw;
    bool transparent;
  };
  for (expansion_case e : {expansion_case{"8-bit opaque", 1, false}, {"16-bit opaque", 2, false},
                           {"24-bit transparent", 3, true}, {"32-bit transparent", 4, true}}) {
    SCOPED_TRACE(e.name);
    fill_random(e.pw);
    colours(fg, bg);
    const unsigned pixels = 24, lines = 5, bpl = 3, pitch = 1280;
    uint32_t src = 200000, dst = 4096;
    std::vector<uint8_t> bits(mem + src, mem + src + bpl * lines);
    std::vector<uint8_t> ref = snapshot();
    expand_reference(ref, dst, pitch, bits, bpl, pixels, lines, e.pw, fg, bg, e.transparent);
    blit_regs(pixels * e.pw, lines, dst, src, pitch, 0,
              uint8_t(0x80 | ((e.pw - 1) << 4) | (e.transparent ? 0x08 : 0)), 0x0D);
    go();
    EXPECT_TRUE(snapshot() == ref);
  }
  // Transparent with GR33 bit 1: the background where the bits are clear.
  fill_random(9);
  std::vector<uint8_t> bits(mem + 300000, mem + 300000 + 2);
  std::vector<uint8_t> inverted = {uint8_t(~bits[0]), uint8_t(~bits[1])};
  std::vector<uint8_t> ref = snapshot();
  expand_reference(ref, 800, 1280, inverted, 2, 16, 1, 1, bg, bg, true);
  blit_regs(16, 1, 800, 300000, 1280, 0, 0x88, 0x0D, 0x02);
  go();
  EXPECT_TRUE(snapshot() == ref);

  // Solid fill ignores the source.
  fill_random(11);
  ref = snapshot();
  for (unsigned y = 0; y < 3; y++)
    for (unsigned x = 0; x < 10; x++) ref[1000 + y * 100 + x] = uint8_t(x & 1 ? fg >> 8 : fg);
  blit_regs(10, 3, 1000, 123456, 100, 0, 0xD0, 0x0D, 0x04);
  go();
  EXPECT_TRUE(snapshot() == ref);

  // Monochrome opaque pattern from video memory starting at line 3.
  fill_random(12);
  uint32_t pattern = 0x20000;
  ref = snapshot();
  std::vector<uint8_t> pbits;
  for (unsigned y = 0; y < 10; y++) pbits.push_back(ref[pattern + ((3 + y) & 7)]);
  expand_reference(ref, 50000, 640, pbits, 1, 8, 10, 1, fg, bg, false);
  blit_regs(8, 10, 50000, pattern + 3, 640, 0, 0xC0, 0x0D);
  go();
  EXPECT_TRUE(snapshot() == ref);

  // Transparent monochrome pattern: the 8 bits repeat across the line.
  fill_random(13);
  ref = snapshot();
  for (unsigned y = 0; y < 4; y++)
    for (unsigned x = 0; x < 20; x++)
      if (ref[pattern + y] & (0x80 >> (x % 8))) ref[60000 + y * 640 + x] = uint8_t(fg);
  blit_regs(20, 4, 60000, pattern, 640, 0, 0xC8, 0x0D);
  go();
  EXPECT_TRUE(snapshot() == ref);

  // 16-bit colour pattern with a raster operation (XOR).
  fill_random(14);
  ref = snapshot();
  for (unsigned y = 0; y < 9; y++)
    for (unsigned x = 0; x < 40; x++) {
      uint8_t& d = ref[70000 + y * 640 + x];
      d = uint8_t(d ^ ref[pattern + (y & 7) * 16 + x % 16]);
    }
  blit_regs(40, 9, 70000, pattern, 640, 0, 0x50, 0x59);
  go();
  EXPECT_TRUE(snapshot() == ref);

  // A 24-bit monochrome pattern with GR2F = 6 starts at the third pixel.
  fill_random(15);
  ref = snapshot();
  std::vector<uint8_t> p24;
  for (unsigned y = 0; y < 2; y++) p24.push_back(ref[pattern + y]);
  expand_reference(ref, 90000, 640, p24, 1, 8, 2, 3, fg, bg, false, 2);
  gr(0x2F, 6);
  blit_regs(24, 2, 90000, pattern, 640, 0, 0xE0, 0x0D);
  go();
  gr(0x2F, 0);
  EXPECT_TRUE(snapshot() == ref);
}

TEST_F(cirrus_test, CpuFedBlitsTakeTheirBytesLineByLine) {
  start();
  extended_mode(640, 480, 0x01, 640);
  fill_random(21);
  // A 100 x 10 copy: 1000 bytes, 100 a line (already a multiple of 4).
  std::vector<uint8_t> ref = snapshot();
  std::vector<uint8_t> data(1000);
  for (unsigned i = 0; i < data.size(); i++) data[i] = uint8_t(i * 7 + 1);
  for (unsigned y = 0; y < 10; y++)
    for (unsigned x = 0; x < 100; x++) ref[10000 + y * 640 + x] = data[y * 100 + x];
  blit_regs(100, 10, 10000, 0, 640, 0, 0x04, 0x0D);
  go();
  std::vector<uint8_t> before = snapshot();
  for (unsigned i = 0; i < 999; i++) svga->mem_write(0xA0000 + (i & 0x7FFF), data[i]);
  EXPECT_EQ(gr_read(0x31) & 0x01, 0x01);
  svga->mem_write(0xA0000, data[999]);
  EXPECT_EQ(gr_read(0x31) & 0x03, 0x00);
  EXPECT_TRUE(snapshot() == ref);

  // Colour expansion fed by the CPU: 20 pixels, 3 bytes a line.
  fill_random(22);
  colours(0xEE, 0x11);
  ref = snapshot();
  std::vector<uint8_t> bits = {0xF0, 0x0F, 0xA0, 0x12, 0x34, 0x50};
  expand_reference(ref, 20000, 640, bits, 3, 20, 2, 1, 0xEE, 0x11, false);
  blit_regs(20, 2, 20000, 0, 640, 0, 0x84, 0x0D);
  go();
  for (uint8_t b : bits) svga->mem_write(0xA0000, b);
  EXPECT_EQ(gr_read(0x31) & 0x01, 0x00);
  EXPECT_TRUE(snapshot() == ref);

  // A reset aborts a pending blit; the window writes memory again.
  mem[5] = 0;
  blit_regs(64, 4, 30000, 0, 640, 0, 0x04, 0x0D);
  go();
  svga->mem_write(0xA0000 + 5, 0x99);
  EXPECT_NE(mem[5], 0x99);
  gr(0x31, 0x04);
  gr(0x31, 0x00);
  svga->mem_write(0xA0000 + 5, 0x99);
  EXPECT_EQ(mem[5], 0x99);
}

// Registers that point at the ends of video memory, with the largest sizes
// and pitches: every byte written stays inside (AddressSanitizer watches)
// and a copy across the end wraps to the start.
TEST_F(cirrus_test, BlitsAtTheEndsOfVideoMemoryWrapInside) {
  start();
  extended_mode(640, 480, 0x01, 640);
  fill_random(31);
  std::vector<uint8_t> ref = snapshot();
  uint32_t size = svga->memsize;
  uint32_t dst = size - 10, src = 1000;
  for (unsigned x = 0; x < 20; x++) ref[(dst + x) % size] = ref[src + x];
  blit_regs(20, 1, dst, src, 0, 0, 0x00, 0x0D);
  go();
  EXPECT_TRUE(snapshot() == ref);
  const uint8_t modes[] = {0x00, 0x01, 0x80, 0x88, 0xC0, 0xC8, 0x40, 0xF0, 0xB8, 0x04, 0x84, 0x44};
  for (uint8_t mode : modes) {
    for (uint32_t where : {0u, size - 1, size / 2}) {
      blit_regs(8192, 100, where, size - 1 - where, 8191, 8191, mode, 0x59, 0x07);
      gr(0x2F, 0x1F);
      go();
      for (int i = 0; i < 20000; i++) svga->mem_write(0xA0000 + (i & 0xFFFF), uint8_t(i));
      gr(0x31, 0x04);
      gr(0x31, 0x00);
    }
  }
  refresh();
}

// A restored extended mode is reported and drawn again; restored values
// beyond their fields' ranges are bounded.
TEST_F(cirrus_test, AfterRestoreRedrawsTheExtendedModeAndBoundsDamagedValues) {
  sim_interface->init_state_root();
  start();
  svga->register_state();
  extended_mode(800, 600, 0x01, 800);
  refresh();
  size_t reports = gui->dimensions.size();
  // What a state file could say.
  sim_interface->lookup_param_num("tamvu.svga_cirrus.hw_cursor.size")->set(7);
  sim_interface->lookup_param_num("tamvu.svga_cirrus.control.reg.0x09")->set(0x10);
  sim_interface->lookup_param_num("tamvu.svga_cirrus.crtc.index")->set(0xFF);
  svga->after_restore();
  EXPECT_EQ(svga->hw_cursor.size, 0);
  EXPECT_EQ(svga->crtc.index, 0x7F);
  EXPECT_EQ(svga->bank_base0, 0x10u * 4096);
  ASSERT_EQ(gui->dimensions.size(), reports + 1);
  EXPECT_EQ(gui->dimensions.back(), (dimension_t{800, 600, 8}));
}

TEST_F(cirrus_test, PciFunctionBarsAndStateList) {
  sim_interface->init_state_root();
  physical_memory.setup_memory(16u << 20, 16u << 20);
  set_option_text("pci.slot.1", "cirrus");
  qz_pci_bridge_c* bridge = new qz_pci_bridge_c();
  device_hub.dev_pci_bridge = bridge;
  bridge->init();
  temp_dir dir;
  std::string rom_path = dir.file("vgabios.bin");
  write_file(rom_path, std::string("\x55\xAA\x4D", 3) + std::string(39421, 'c'));
  set_option_text("memory.standard.vgarom.path", rom_path.c_str());
  start();
  device_hub.dev_pci_bridge = bridge;
  EXPECT_TRUE(svga->is_pci);
  EXPECT_EQ(svga->memsize, 4u << 20);
  EXPECT_EQ(svga->pci_read_handler(0x00, 4), 0x00B81013u);
  EXPECT_EQ(svga->pci_read_handler(0x08, 4), 0x03000000u);
  svga->pci_write_handler(0x10, 0xFFFFFFFF, 4);
  EXPECT_EQ(svga->pci_read_handler(0x10, 4), 0xFE000008u);
  svga->pci_write_handler(0x18, 0xFFFFFFFF, 4);
  EXPECT_EQ(svga->pci_read_handler(0x18, 4), 0u);
  svga->pci_write_handler(0x30, 0xFFFFFFFE, 4);
  EXPECT_EQ(svga->pci_read_handler(0x30, 4), 0xFFFF0000u);
  svga->pci_write_handler(0x30, 0xFEB00001, 4);
  uint8_t b[2] = {};
  physical_memory.readPhysicalPage(0xFEB00000, 2, b);
  EXPECT_EQ(b[0], 0x55);
  // BAR0 at 0xE0000000 is the linear frame buffer in extended mode.
  svga->pci_write_handler(0x10, 0xE0000000, 4);
  svga->pci_write_handler(0x14, 0xE2000000, 4);
  EXPECT_EQ(svga->lfb_bar_base, 0xE0000000u);
  EXPECT_EQ(svga->mmio_bar_base, 0xE2000000u);
  extended_mode(640, 480, 0x01, 640);
  uint8_t v = 0x6B;
  physical_memory.writePhysicalPage(0xE0001234, 1, &v);
  EXPECT_EQ(svga->memory[0x1234], 0x6B);
  // A whole run lands at once and marks every tile it shows in: offset
  // 10000 is line 15, pixels 400-463 (tile columns 25-28, row 0).
  refresh();
  uint8_t run[64];
  for (unsigned i = 0; i < sizeof(run); i++) run[i] = uint8_t(i + 1);
  physical_memory.writePhysicalPage(0xE0000000 + 10000, sizeof(run), run);
  EXPECT_EQ(std::memcmp(svga->memory.get() + 10000, run, sizeof(run)), 0);
  for (unsigned c = 24; c <= 29; c++)
    EXPECT_EQ(svga->vga_tile_updated[c][0], c >= 25 && c <= 28) << c;
  uint8_t back[64] = {};
  physical_memory.readPhysicalPage(0xE0000000 + 10000, sizeof(back), back);
  EXPECT_EQ(std::memcmp(back, run, sizeof(run)), 0);
  // BAR1 offset 0x09 is the DAC data port; from 0x100 the blit registers.
  v = 0x21;
  physical_memory.writePhysicalPage(0xE2000100 + 0x1C, 1, &v);
  EXPECT_EQ(svga->control.reg[0x34], 0x21);
  svga->register_state();
  EXPECT_NE(sim_interface->lookup_param("tamvu.svga_cirrus.vga.memory"), nullptr);
  EXPECT_NE(sim_interface->lookup_param("tamvu.svga_cirrus.pci_conf"), nullptr);
  device_hub.exit_devices();
  delete gui;
  gui = nullptr;
  physical_memory.release_memory();
}

}  // namespace
