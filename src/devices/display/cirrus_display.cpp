// The Cirrus refresh: standard modes go to the VGA core; extended modes
// convert the dirty tiles of the packed-pixel screen into the front-end's
// pixel format (the converter is picked once per refresh by depth) and
// paint the hardware cursor over each tile sent.
#include <algorithm>
#include <cstring>

#include "devices/display/cirrus.h"
#include "ui/gui.h"

namespace {

// Places 8-bit components into a host pixel of the front-end's format.
struct pixel_packer {
  // For each component, right drops the low bits the host has no room for and left moves the rest
  // into place.
  unsigned right[3], left[3];
  uint32_t mask[3];

  // A format's shift names the bit just above the component, so the left shift is that number less
  // the component's width. Mask 0xF800 with shift 16 has 5 bits: right is 3, left is 11, and 0xFF
  // packs to 0x1F << 11 = 0xF800.
  explicit pixel_packer(const tile_format_t& f) {
    const uint32_t masks[3] = {f.red_mask, f.green_mask, f.blue_mask};
    const unsigned shifts[3] = {f.red_shift, f.green_shift, f.blue_shift};
    for (unsigned i = 0; i < 3; i++) {
      // The cap at 8 keeps the unsigned 8 - bits from wrapping for wide masks.
      unsigned bits = std::min(unsigned(__builtin_popcount(masks[i])), 8u);
      right[i] = 8 - bits;
      left[i] = shifts[i] >= bits ? shifts[i] - bits : 0;
      mask[i] = masks[i];
    }
  }
  uint32_t pack(uint32_t r, uint32_t g, uint32_t b) const {
    return (((r >> right[0]) << left[0]) & mask[0]) | (((g >> right[1]) << left[1]) & mask[1]) |
           (((b >> right[2]) << left[2]) & mask[2]);
  }
};

// Writes byte by byte, so the result does not depend on the byte order of the machine running it.
// The value 0x1234 in two bytes becomes 34 12 when little_endian is set and 12 34 otherwise.
void store_pixel(uint8_t* out, uint32_t value, unsigned bytes, bool little_endian) {
  for (unsigned b = 0; b < bytes; b++)
    out[b] = uint8_t(value >> (8 * (little_endian ? b : bytes - 1 - b)));
}

// One line of guest pixels of depth DEPTH to host pixels.
template <unsigned DEPTH>
void convert_line(const uint8_t* src, uint8_t* dst, unsigned width, const pixel_packer& packer,
                  const uint8_t* palette, unsigned out_bytes, bool little_endian) {
  for (unsigned x = 0; x < width; x++) {
    uint32_t r, g, b;
    if constexpr (DEPTH == 8) {
      const uint8_t* p = palette + src[x] * 3;
      // Palette components hold 6 bits, so they are scaled by four: 63 becomes 252.
      r = uint32_t(p[0] << 2) & 0xFF;
      g = uint32_t(p[1] << 2) & 0xFF;
      b = uint32_t(p[2] << 2) & 0xFF;
    } else if constexpr (DEPTH == 15) {
      uint32_t v = src[2 * x] | (src[2 * x + 1] << 8);
      // Five bits per component move to the top of a byte: red sits in bits 10-14, so v >> 7 puts
      // it in bits 3-7 and the mask removes its neighbours.
      r = (v >> 7) & 0xF8;
      g = (v >> 2) & 0xF8;
      b = (v << 3) & 0xF8;
    } else if constexpr (DEPTH == 16) {
      uint32_t v = src[2 * x] | (src[2 * x + 1] << 8);
      r = (v >> 8) & 0xF8;
      // Green has six bits here, hence the wider mask 0xFC.
      g = (v >> 3) & 0xFC;
      b = (v << 3) & 0xF8;
    } else {
      constexpr unsigned step = DEPTH / 8;
      // Memory holds blue, green, red; at depth 32 the step of 4 skips the fourth byte.
      b = src[step * x];
      g = src[step * x + 1];
      r = src[step * x + 2];
    }
    store_pixel(dst + x * out_bytes, packer.pack(r, g, b), out_bytes, little_endian);
  }
}

typedef void (*line_converter)(const uint8_t*, uint8_t*, unsigned, const pixel_packer&,
                               const uint8_t*, unsigned, bool);

// A null result makes draw_tiles() return without touching a tile.
line_converter converter_for(unsigned depth) {
  switch (depth) {
    case 8: return convert_line<8>;
    case 15: return convert_line<15>;
    case 16: return convert_line<16>;
    case 24: return convert_line<24>;
    case 32: return convert_line<32>;
    default: return nullptr;
  }
}

}  // namespace

void qz_svga_cirrus_c::cirrus_timer_handler(void* owner) {
  qz_svga_cirrus_c* s = static_cast<qz_svga_cirrus_c*>(owner);
  s->cirrus_update();
  if (current_gui) current_gui->flush_display();
}

void qz_svga_cirrus_c::trigger_timer(void*) {
  cirrus_update();
  if (current_gui) current_gui->flush_display();
}

void qz_svga_cirrus_c::redraw_area(unsigned x0, unsigned y0, unsigned width, unsigned height) {
  if (width == 0 || height == 0) return;
  if (!extended_mode()) {
    qz_vga_c::redraw_area(x0, y0, width, height);
    return;
  }
  // With a mode change pending the resolution is out of date; cirrus_update() requests a full
  // redraw once it has recalculated the mode.
  if (svga_mode_dirty) return;
  svga_tiles_dirty = true;
  if (svga_xres == 0 || svga_yres == 0) return;
  // The sum is taken in 64 bits so that a huge width cannot wrap round to a small end column. The
  // end may lie past the screen, as the tile indices are clamped to the grid below.
  uint64_t x1 = x0 < svga_xres ? uint64_t(x0) + width - 1 : svga_xres - 1;
  uint64_t y1 = y0 < svga_yres ? uint64_t(y0) + height - 1 : svga_yres - 1;
  uint64_t c1 = std::min<uint64_t>(x1 / VGA_TILE_WIDTH, TILE_COLUMNS - 1);
  uint64_t r1 = std::min<uint64_t>(y1 / VGA_TILE_HEIGHT, TILE_ROWS - 1);
  for (uint64_t c = x0 / VGA_TILE_WIDTH; c <= c1; c++)
    for (uint64_t r = y0 / VGA_TILE_HEIGHT; r <= r1; r++) vga_tile_updated[c][r] = true;
}

void qz_svga_cirrus_c::cirrus_update() {
  if (!current_gui || !memory) return;
  // Returning here leaves the dirty flags set, so the pending work is done by the first refresh
  // after video comes back.
  if (!sequencer.reset1 || !sequencer.reset2 || !attribute_ctrl.video_enabled) return;
  if (!extended_mode()) {
    if (svga_mode_dirty) {
      // Back from an extended mode: the core reports its size and redraws.
      svga_mode_dirty = false;
      vga_mem_updated = true;
      old_width = old_height = 0;
      qz_vga_c::redraw_area(0, 0, FRAME_MAX_WIDTH, FRAME_MAX_HEIGHT);
    }
    update();
    return;
  }
  if (svga_mode_dirty) {
    cirrus_recalc_mode();
    current_gui->dimension_update(svga_xres, svga_yres, 0, 0, svga_dispbpp);
    last_bpp = uint8_t(svga_dispbpp);
    old_width = svga_xres;
    old_height = svga_yres;
    // This must be cleared before the full redraw below, because redraw_area() ignores requests in
    // extended mode while it is set.
    svga_mode_dirty = false;
    svga_full_redraw = true;
  }
  if (svga_full_redraw) {
    redraw_area(0, 0, svga_xres, svga_yres);
    svga_full_redraw = false;
  }
  if (svga_tiles_dirty) {
    svga_tiles_dirty = false;
    draw_tiles();
  }
}

// Walks the screen in tile steps and, for each dirty tile, copies lines out of video memory,
// converts them, adds the cursor and commits the region.
void qz_svga_cirrus_c::draw_tiles() {
  tile_format_t format{};
  if (!current_gui->describe_tile_format(&format)) {
    panic("cannot get svga tile info");
    return;
  }
  // Adding one rounds 15 bits up to 2 bytes and leaves 8, 16, 24 and 32 bits at 1, 2, 3 and 4.
  unsigned out_bytes = (format.bpp + 1u) / 8;
  // The step through memory comes from svga_bpp but the converter from svga_dispbpp, so both must
  // mean the same bytes per pixel; the depth 15 converter reads two.
  unsigned in_bytes = svga_bpp >= 8 ? svga_bpp / 8 : 1;
  line_converter convert = nullptr;
  if (format.is_indexed) {
    // An indexed front-end takes palette indices, so 8-bit pixels are copied unconverted and
    // deeper modes are not drawn.
    if (svga_dispbpp != 8) return;
  } else {
    convert = converter_for(svga_dispbpp);
    if (!convert) return;
  }
  pixel_packer packer(format);
  bool little_endian = format.is_little_endian;
  // Holds one tile line at up to four bytes per pixel, so w must not exceed VGA_TILE_WIDTH.
  uint8_t line[VGA_TILE_WIDTH * 4];
  for (unsigned y = 0; y < svga_yres; y += VGA_TILE_HEIGHT) {
    for (unsigned x = 0; x < svga_xres; x += VGA_TILE_WIDTH) {
      unsigned c = x / VGA_TILE_WIDTH, r = y / VGA_TILE_HEIGHT;
      // Tiles beyond the grid have no dirty mark and are drawn on every pass.
      bool in_grid = c < TILE_COLUMNS && r < TILE_ROWS;
      if (in_grid && !vga_tile_updated[c][r]) continue;
      unsigned w = 0, h = 0;
      uint8_t* out = current_gui->locate_tile(x, y, &w, &h);
      if (out && w && h) {
        // Tiles at the right and bottom edges are cut to the screen.
        w = std::min(w, svga_xres - x);
        h = std::min(h, svga_yres - y);
        for (unsigned ty = 0; ty < h; ty++) {
          // The screen wraps inside video memory like the chip's addresses.
          uint32_t o = (display_start + (y + ty) * svga_pitch + x * in_bytes) & mask();
          unsigned n = w * in_bytes;
          // A line can run over the end of video memory: with o = memsize - 10 and n = 16, ten
          // bytes come from the end and six from offset 0.
          unsigned first = std::min(n, memsize - o);
          std::memcpy(line, memory.get() + o, first);
          std::memcpy(line + first, memory.get(), n - first);
          uint8_t* dst = out + size_t(ty) * format.pitch;
          if (convert) {
            convert(line, dst, w, packer, pel.data, out_bytes, little_endian);
          } else {
            for (unsigned tx = 0; tx < w; tx++) dst[tx * out_bytes] = line[tx * in_bytes];
          }
        }
        // The cursor goes on after the conversion and before the commit. It exists only in the
        // host pixels, so guest memory never contains it.
        cirrus_draw_hw_cursor(x, y, out, w, h, format);
        current_gui->commit_region(x, y, w, h);
      }
      if (in_grid) vga_tile_updated[c][r] = false;
    }
  }
}

// The part of the cursor inside the tile at (tx, ty) whose w x h host
// pixels start at tile.
void qz_svga_cirrus_c::cirrus_draw_hw_cursor(unsigned tx, unsigned ty, uint8_t* tile, unsigned w,
                                             unsigned h, const tile_format_t& format) {
  unsigned size = hw_cursor.size;
  if (size != 32 && size != 64) return;
  unsigned cx = hw_cursor.x, cy = hw_cursor.y;
  // The overlap of cursor and tile as half-open ranges: a 32-pixel cursor at 60 over a 16-pixel
  // tile at 64 gives 64 to 80. An empty overlap draws nothing.
  unsigned x0 = std::max(cx, tx), x1 = std::min(cx + size, tx + w);
  unsigned y0 = std::max(cy, ty), y1 = std::min(cy + size, ty + h);
  if (x0 >= x1 || y0 >= y1) return;
  unsigned bytes = (format.bpp + 1u) / 8;
  uint32_t colour0, colour1;
  if (format.is_indexed) {
    colour1 = 0xFF;
    colour0 = 0x00;
  } else {
    pixel_packer packer(format);
    const uint8_t* p = hidden_dac.palette;
    // The cursor colours are entries 15 (bytes 45-47) and 0 of the hidden palette, 6 bits per
    // component as in the main one.
    colour1 = packer.pack(p[45] << 2 & 0xFF, p[46] << 2 & 0xFF, p[47] << 2 & 0xFF);
    colour0 = packer.pack(p[0] << 2 & 0xFF, p[1] << 2 & 0xFF, p[2] << 2 & 0xFF);
  }
  const uint8_t* patterns = memory.get() + memsize - CURSOR_AREA;
  unsigned line_bytes = size / 8;
  for (unsigned y = y0; y < y1; y++) {
    const uint8_t *plane0, *plane1;
    if (size == 32) {
      // A 32x32 pattern takes 256 bytes: 32 lines of 4 bytes for plane 0, then 128 bytes for plane
      // 1.
      plane0 = patterns + (sequencer_reg[0x13] & 0x3Fu) * 256 + (y - cy) * 4;
      plane1 = plane0 + 128;
    } else {
      // A 64x64 pattern takes 1024 bytes, so the low two selector bits are dropped. Each 16-byte
      // line holds 8 bytes of plane 0 followed by 8 of plane 1.
      plane0 = patterns + (sequencer_reg[0x13] & 0x3Cu) * 256 + (y - cy) * 16;
      plane1 = plane0 + 8;
    }
    uint8_t* row = tile + size_t(y - ty) * format.pitch;
    for (unsigned x = x0; x < x1; x++) {
      unsigned i = x - cx;
      if (i / 8 >= line_bytes) break;
      bool b0 = plane0[i / 8] & (0x80 >> (i % 8));
      bool b1 = plane1[i / 8] & (0x80 >> (i % 8));
      uint8_t* px = row + (x - tx) * bytes;
      // Both bits set give colour1, plane 0 alone inverts the screen pixel, plane 1 alone gives
      // colour0, and neither leaves the pixel as it was.
      if (b0 && b1)
        store_pixel(px, colour1, bytes, format.is_little_endian);
      else if (b0)
        for (unsigned k = 0; k < bytes; k++) px[k] = uint8_t(~px[k]);
      else if (b1)
        store_pixel(px, colour0, bytes, format.is_little_endian);
    }
  }
}
