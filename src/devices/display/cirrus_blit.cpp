// The Cirrus blit engine: copies, fills, 8 x 8 patterns and colour
// expansion of 1-bit sources, from video memory or fed by the CPU line by
// line. Every destination and source address is an offset that wraps inside
// video memory, whatever the registers say: a rectangle that lies wholly
// inside goes to the raster operation in one call, any other is cut into
// pieces at the wrap.
#include "devices/display/cirrus.h"

#include <algorithm>
#include <cstring>

namespace {

// Reads and writes byte by byte in rising order, so where the areas overlap a later byte sees the
// results of earlier ones. Pitches are added as they are and may be 0 for a single line.
template <class Op>
void rop_forward(uint8_t* dst, const uint8_t* src, int dst_pitch, int src_pitch, int width,
                 int height) {
  for (int y = 0; y < height; y++) {
    for (int x = 0; x < width; x++) dst[x] = Op::apply(dst[x], src[x]);
    dst += dst_pitch;
    src += src_pitch;
  }
}

// dst and src name the last byte of the first line and the walk goes down from there, which lets a
// copy move to a higher overlapping address intact. The caller passes negative pitches to go up
// the screen.
template <class Op>
void rop_backward(uint8_t* dst, const uint8_t* src, int dst_pitch, int src_pitch, int width,
                  int height) {
  for (int y = 0; y < height; y++) {
    for (int x = 0; x < width; x++) dst[-x] = Op::apply(dst[-x], src[-x]);
    dst += dst_pitch;
    src += src_pitch;
  }
}

// The plain forward copy: a line that does not overlap its source is one
// memcpy; an overlapping one keeps the byte order of the walk.
void rop_forward_src(uint8_t* dst, const uint8_t* src, int dst_pitch, int src_pitch, int width,
                     int height) {
  for (int y = 0; y < height; y++) {
    // memcpy is undefined for overlapping areas, hence the test. In the byte loop a destination
    // one above the source spreads the first byte: 1 2 3 copied with width 3 leaves 1 1 1 1.
    if (dst + width <= src || src + width <= dst)
      std::memcpy(dst, src, size_t(width));
    else
      for (int x = 0; x < width; x++) dst[x] = src[x];
    dst += dst_pitch;
    src += src_pitch;
  }
}

// Stands for the operation that leaves the destination alone and for codes absent from the table,
// so a lookup always gives a callable function.
void rop_nop(uint8_t*, const uint8_t*, int, int, int, int) {}

// The operands are promoted to int, so the cast back is needed: ~0x0F is 0xFFFFFFF0 and must
// become 0xF0. The void casts quiet warnings in operations that ignore an operand.
#define CIRRUS_ROP(name, expr) \
  struct name {                \
    static uint8_t apply(uint8_t d, uint8_t s) { (void)d; (void)s; return uint8_t(expr); } \
  };
CIRRUS_ROP(rop_0, 0)
CIRRUS_ROP(rop_src_and_dst, s & d)
CIRRUS_ROP(rop_src_and_notdst, s & ~d)
CIRRUS_ROP(rop_notdst, ~d)
CIRRUS_ROP(rop_src, s)
CIRRUS_ROP(rop_1, 0xFF)
CIRRUS_ROP(rop_notsrc_and_dst, d & ~s)
CIRRUS_ROP(rop_src_xor_dst, s ^ d)
CIRRUS_ROP(rop_src_or_dst, s | d)
CIRRUS_ROP(rop_notsrc_or_notdst, ~s | ~d)
CIRRUS_ROP(rop_src_notxor_dst, ~(s ^ d))
CIRRUS_ROP(rop_src_or_notdst, s | ~d)
CIRRUS_ROP(rop_notsrc, ~s)
CIRRUS_ROP(rop_notsrc_or_dst, ~s | d)
CIRRUS_ROP(rop_notsrc_and_notdst, ~s & ~d)
#undef CIRRUS_ROP

struct rop_entry {
  uint8_t code;
  cirrus_rop_fn forward, backward;
};

template <class Op>
constexpr rop_entry entry(uint8_t code) {
  return {code, rop_forward<Op>, rop_backward<Op>};
}

const rop_entry rop_table[] = {
    entry<rop_0>(0x00),
    entry<rop_src_and_dst>(0x05),
    {0x06, rop_nop, rop_nop},
    entry<rop_src_and_notdst>(0x09),
    entry<rop_notdst>(0x0B),
    {0x0D, rop_forward_src, rop_backward<rop_src>},
    entry<rop_1>(0x0E),
    entry<rop_notsrc_and_dst>(0x50),
    entry<rop_src_xor_dst>(0x59),
    entry<rop_src_or_dst>(0x6D),
    entry<rop_notsrc_or_notdst>(0x90),
    entry<rop_src_notxor_dst>(0x95),
    entry<rop_src_or_notdst>(0xAD),
    entry<rop_notsrc>(0xD0),
    entry<rop_notsrc_or_dst>(0xD6),
    entry<rop_notsrc_and_notdst>(0xDA),
};

// Answers null for an unlisted code; the two lookups below turn that into rop_nop, so an unknown
// operation draws nothing.
const rop_entry* find_rop(uint8_t code) {
  for (const rop_entry& e : rop_table)
    if (e.code == code) return &e;
  return nullptr;
}

}  // namespace

cirrus_rop_fn cirrus_rop_forward(uint8_t rop) {
  const rop_entry* e = find_rop(rop);
  return e ? e->forward : rop_nop;
}

cirrus_rop_fn cirrus_rop_backward(uint8_t rop) {
  const rop_entry* e = find_rop(rop);
  return e ? e->backward : rop_nop;
}

// ------------------------------------------------------------ wrap-safe

// length bytes of a host buffer onto video memory from dst upwards.
void qz_svga_cirrus_c::rop_span(uint32_t dst, const uint8_t* src, int length) {
  // Each pass stops at the end of video memory and the mask brings the next one back to 0. With 4
  // MB, five bytes at 0x3FFFFE are written as two there and three from offset 0.
  while (length > 0) {
    uint32_t d = dst & mask();
    int n = int(std::min<uint32_t>(uint32_t(length), memsize - d));
    blit.rop_pixel(memory.get() + d, src, 0, 0, n, 1);
    dst = d + uint32_t(n);
    src += n;
    length -= n;
  }
}

// One line of a video-to-video operation, upwards or (backwards) downwards
// from both offsets.
void qz_svga_cirrus_c::rop_copy_line(uint32_t dst, uint32_t src, int length, bool backwards) {
  while (length > 0) {
    uint32_t d = dst & mask(), s = src & mask();
    // The piece ends where the first of the two offsets meets the edge. Going down, offset 0
    // itself still counts: d = 2 and s = 100 leave room for 3 bytes, after which d is -1 and the
    // mask turns it into the last byte of memory.
    uint32_t room = backwards ? std::min(d, s) + 1 : memsize - std::max(d, s);
    int n = int(std::min<uint32_t>(uint32_t(length), room));
    blit.rop_fn(memory.get() + d, memory.get() + s, 0, 0, n, 1);
    dst = backwards ? d - uint32_t(n) : d + uint32_t(n);
    src = backwards ? s - uint32_t(n) : s + uint32_t(n);
    length -= n;
  }
}

unsigned qz_svga_cirrus_c::skip_bytes() const {
  // For 24-bit pixels the register holds a byte count, for the others a pixel count: 3 at two
  // bytes per pixel skips 6 bytes.
  if (blit.pixel_width == 3) return control.reg[0x2F] & 0x1F;
  return (control.reg[0x2F] & 7u) * blit.pixel_width;
}

unsigned qz_svga_cirrus_c::skip_pixels() const {
  if (blit.pixel_width == 3) return (control.reg[0x2F] & 0x1Fu) / 3;
  return control.reg[0x2F] & 7u;
}

// ----------------------------------------------------------------- start

void qz_svga_cirrus_c::cirrus_blit_reset() {
  // Clears bits 0, 1 and 4 of the start register, so a later write of bit 1 is a rising edge
  // again. LINE_NONE marks that no CPU data is expected. blit.redraw is left alone, since
  // blit_end_and_redraw reads it after this call.
  control.reg[0x31] &= uint8_t(~0x13);
  blit.rop_fn = blit.rop_pixel = nullptr;
  blit.dst = blit.src = 0;
  blit.line_op = cirrus_blit_t::LINE_NONE;
  blit.buffer_fill = 0;
  blit.bytes_per_line = 0;
  blit.bytes_expected = 0;
}

void qz_svga_cirrus_c::blit_end_and_redraw() {
  cirrus_blit_reset();
  redraw_area(blit.redraw.x, blit.redraw.y, blit.redraw.width, blit.redraw.height);
}

void qz_svga_cirrus_c::cirrus_bitblt_start() {
  const uint8_t* gr = control.reg;
  // The registers hold the size less one, so 0 means one byte or line and 0x1FFF means 8192. Width
  // is in bytes, not pixels.
  blit.width = int(((gr[0x20] | (gr[0x21] << 8)) & 0x1FFF) + 1);
  blit.height = int(((gr[0x22] | (gr[0x23] << 8)) & 0x1FFF) + 1);
  blit.dst = (gr[0x28] | (gr[0x29] << 8) | (uint32_t(gr[0x2A]) << 16)) & mask();
  blit.src = (gr[0x2C] | (gr[0x2D] << 8) | (uint32_t(gr[0x2E]) << 16)) & mask();
  blit.dst_pitch = (gr[0x24] | (gr[0x25] << 8)) & 0x1FFF;
  blit.src_pitch = (gr[0x26] | (gr[0x27] << 8)) & 0x1FFF;
  blit.pixel_width = 1 + ((gr[0x30] >> 4) & 3u);
  // Drops the two pixel width bits, so that later tests can compare the whole mode with exact
  // values such as 0x80.
  blit.mode = gr[0x30] & 0xCF;
  blit.mode_ext = gr[0x33];
  blit.rop = gr[0x32];
  blit.line_op = cirrus_blit_t::LINE_NONE;
  blit.buffer_fill = 0;
  blit.bytes_expected = 0;

  // The rectangle on screen, in pixels from the display start; a pitch of
  // 0 redraws the whole screen.
  unsigned b = svga_bpp >= 8 ? svga_bpp / 8 : 1;
  int64_t x = 0, y = 0, w = blit.width / int(b), h = blit.height;
  // Signed and 64 bits wide because the destination may lie before the display start.
  int64_t o = int64_t(blit.dst) - int64_t(display_start);
  if (blit.dst_pitch == 0) {
    w = svga_xres;
    h = svga_yres;
  } else {
    y = o / blit.dst_pitch;
    int64_t rest = o % blit.dst_pitch;
    if (rest < 0) {
      rest += blit.dst_pitch;
      y--;
    }
    x = rest / b;
  }
  bool backwards = blit.mode & 0x01;
  if (backwards && blit.dst_pitch != 0) {
    // The registers name the last byte: the rectangle ends there.
    x -= w - 1;
    y -= h - 1;
  }
  // Cuts off what lies left of or above the screen and keeps the far edge in place: x = -5 with w
  // = 20 becomes x = 0 with w = 15.
  if (x < 0) {
    w += x;
    x = 0;
  }
  if (y < 0) {
    h += y;
    y = 0;
  }
  if (w < 0) w = 0;
  if (h < 0) h = 0;
  blit.redraw = {uint16_t(std::min<int64_t>(x, 0xFFFF)), uint16_t(std::min<int64_t>(y, 0xFFFF)),
                 uint16_t(std::min<int64_t>(w, 0xFFFF)), uint16_t(std::min<int64_t>(h, 0xFFFF))};

  // System memory as both source and destination is refused before any drawing.
  if ((blit.mode & 0x06) == 0x06) {
    cirrus_blit_reset();
    return;
  }
  // rop_pixel stays the forward version even in a backward blit, because rop_span lays host
  // buffers upwards.
  blit.rop_pixel = cirrus_rop_forward(blit.rop);
  // A solid fill needs the expansion and pattern bits together, without transparency or a system
  // memory destination. It is taken before the pitches are negated, so it walks to higher lines
  // even when the backward bit is set.
  if ((blit.mode_ext & 0x04) && (blit.mode & 0xCA) == 0xC0) {
    blit.rop_fn = blit.rop_pixel;
    blit_fill();
    return;
  }
  if (backwards) {
    blit.dst_pitch = -blit.dst_pitch;
    blit.src_pitch = -blit.src_pitch;
    blit.rop_fn = cirrus_rop_backward(blit.rop);
  } else {
    blit.rop_fn = blit.rop_pixel;
  }
  // Returns with the blit still open: the lines arrive later through svga_asyncbitblt_next, and
  // the last one ends it.
  if (blit.mode & 0x04) {
    blit_setup_cpu_source();
  } else if (blit.mode & 0x02) {
    // A destination in system memory is accepted but never carried out.
    blit.mode &= uint8_t(~0x02);
  } else {
    blit_video_to_video();
  }
}

// ------------------------------------------------------------- expansion

void qz_svga_cirrus_c::colorexpand(const uint8_t* bits, unsigned pixels, uint8_t* out) {
  const uint8_t fg[4] = {shadow_reg1, control.reg[0x11], control.reg[0x13], control.reg[0x15]};
  const uint8_t bg[4] = {shadow_reg0, control.reg[0x10], control.reg[0x12], control.reg[0x14]};
  unsigned pw = blit.pixel_width;
  if (pw < 1 || pw > 4) {
    panic("COLOREXPAND: unknown pixelwidth %u", pw);
    return;
  }
  for (unsigned i = 0; i < pixels; i++) {
    // The leftmost pixel is the highest bit: pixel 10 tests 0x20 in the second byte. out needs
    // room for pixels times the pixel width.
    const uint8_t* c = (bits[i >> 3] & (0x80 >> (i & 7))) ? fg : bg;
    switch (pw) {
      case 1: out[0] = c[0]; break;
      case 2: std::memcpy(out, c, 2); break;
      case 3: std::memcpy(out, c, 3); break;
      default: std::memcpy(out, c, 4); break;
    }
    out += pw;
  }
}

// One transparent line: set bits draw the colour pixel; with repeat the
// byte's eight bits repeat across the line. Answers the bytes taken.
unsigned qz_svga_cirrus_c::blit_transparent_line(const uint8_t* bits, unsigned count, uint32_t dst,
                                                 bool repeat, bool invert) {
  // With bit 1 of the extended mode the background colour is drawn instead. The callers pass the
  // same bit as invert, so it is then the clear bits of the source that draw.
  bool background = blit.mode_ext & 0x02;
  const uint8_t colour[4] = {
      background ? shadow_reg0 : shadow_reg1, control.reg[background ? 0x10 : 0x11],
      control.reg[background ? 0x12 : 0x13], control.reg[background ? 0x14 : 0x15]};
  unsigned pw = blit.pixel_width, taken = 0;
  auto fetch = [&]() -> uint8_t {
    // Past the end of the buffer the source reads as 0 before any inversion, but the byte is still
    // counted as taken.
    uint8_t v = taken < count ? bits[taken] : 0;
    taken++;
    return invert ? uint8_t(~v) : v;
  };
  uint8_t byte = fetch();
  unsigned bit = 0x80u >> skip_pixels();
  for (int x = int(skip_bytes()); x < blit.width; x += int(pw)) {
    if (bit == 0) {
      if (!repeat) byte = fetch();
      bit = 0x80;
    }
    // Going through rop_span for each pixel applies the raster operation and the wrap; bits that
    // are not set leave the destination untouched.
    if (byte & bit) rop_span(dst + uint32_t(x), colour, int(pw));
    bit >>= 1;
  }
  return taken;
}

// ------------------------------------------------------ video to video

void qz_svga_cirrus_c::blit_video_to_video() {
  if (blit.mode & 0x40) {
    // Eight lines of the widest colour pattern, read with the wrap.
    uint8_t pattern[256];
    // The low three bits of the source address are not part of the base; they name the pattern
    // line to start with.
    uint32_t base = blit.src & ~7u;
    for (unsigned i = 0; i < sizeof(pattern); i++) pattern[i] = memory[(base + i) & mask()];
    blit_pattern(pattern, blit.src & 7);
  } else {
    blit_video_op();
  }
  blit_end_and_redraw();
}

void qz_svga_cirrus_c::blit_video_op() {
  int w = blit.width, h = blit.height;
  if (blit.mode & 0x80) {
    // Expansions walk upwards only: a backward one would read before its
    // colour.
    if (blit.mode & 0x01) return;
    unsigned pw = blit.pixel_width;
    unsigned pixels = unsigned(w) / pw;
    uint8_t bits[cirrus_blit_t::LINE_BUFFER_SIZE / 8 + 8];
    uint32_t src = blit.src, dst = blit.dst;
    for (int y = 0; y < h; y++) {
      if (blit.mode & 0x08) {
        // A line takes a byte per eight pixels, one more for a start
        // beyond the first byte's bits.
        unsigned count = std::min<unsigned>(sizeof(bits), pixels / 8 + 4);
        for (unsigned i = 0; i < count; i++) bits[i] = memory[(src + i) & mask()];
        // Expansion sources are packed: the next line begins at the byte after the last one taken,
        // and src_pitch plays no part.
        src += blit_transparent_line(bits, count, dst, false, blit.mode_ext & 0x02);
      } else {
        unsigned count = (pixels + 7) / 8;
        for (unsigned i = 0; i < count; i++) bits[i] = memory[(src + i) & mask()];
        colorexpand(bits, pixels, blit.line);
        // A width that is no multiple of the pixel size leaves a remainder, which is zeroed so no
        // stale bytes of the line buffer are drawn: 10 bytes of 3-byte pixels hold 3 pixels and
        // one zero.
        std::memset(blit.line + pixels * pw, 0, unsigned(w) - pixels * pw);
        unsigned skip = skip_bytes();
        if (int(skip) < w) rop_span(dst + skip, blit.line + skip, w - int(skip));
        src += count;
      }
      dst += uint32_t(blit.dst_pitch);
    }
    return;
  }
  if (blit.mode & ~0x01) return;
  bool backwards = blit.mode & 0x01;
  // Finds the far corner in 64 bits to see whether the rectangle needs the wrap. At 4 MB, two
  // 640-byte lines starting 1280 bytes before the end finish exactly at memsize and still go in
  // one call.
  int64_t last_dst = int64_t(blit.dst) + int64_t(h - 1) * blit.dst_pitch;
  int64_t last_src = int64_t(blit.src) + int64_t(h - 1) * blit.src_pitch;
  bool inside = backwards
                    ? std::min(last_dst, last_src) - (w - 1) >= 0
                    : std::max(last_dst, last_src) + w <= int64_t(memsize);
  if (inside) {
    blit.rop_fn(memory.get() + blit.dst, memory.get() + blit.src, blit.dst_pitch, blit.src_pitch,
                w, h);
    return;
  }
  for (int y = 0; y < h; y++)
    rop_copy_line(blit.dst + uint32_t(int64_t(y) * blit.dst_pitch),
                  blit.src + uint32_t(int64_t(y) * blit.src_pitch), w, backwards);
}

// pattern holds eight lines of the pattern, first_line the one the first
// destination line uses.
void qz_svga_cirrus_c::blit_pattern(const uint8_t* pattern, unsigned first_line) {
  if (blit.mode & 0x01) return;  // backward patterns change nothing
  unsigned pw = blit.pixel_width;
  // Lines of 24-bit patterns are 32 bytes apart although eight pixels fill only 24 of them.
  unsigned stride = pw == 3 ? 32 : 8 * pw;
  uint8_t expanded[256];
  uint8_t mode = blit.mode;
  if (mode & 0x80) {
    if (mode & 0x08) {
      uint32_t dst = blit.dst;
      unsigned line = first_line;
      for (int y = 0; y < blit.height; y++) {
        blit_transparent_line(pattern + line, 1, dst, true, blit.mode_ext & 0x02);
        line = (line + 1) & 7;
        dst += uint32_t(blit.dst_pitch);
      }
      return;
    }
    // The 1-bit pattern is expanded once into colour, after which the loop below treats it like
    // any colour pattern. Clearing the expansion bit lets it pass the next test.
    for (unsigned l = 0; l < 8; l++) colorexpand(pattern + l, 8, expanded + l * stride);
    pattern = expanded;
    mode &= uint8_t(~0x80);
  }
  if (mode & ~0x40) return;
  unsigned skip = skip_bytes();
  if (int(skip) >= blit.width) return;
  // Rounds up to whole pixels: 10 bytes of 4-byte pixels draw 3 pixels, 12 bytes.
  unsigned count = (unsigned(blit.width) - skip + pw - 1) / pw;
  uint32_t dst = blit.dst;
  unsigned line = first_line;
  for (int y = 0; y < blit.height; y++) {
    const uint8_t* pl = pattern + line * stride;
    unsigned x = skip;
    // The pattern column follows the distance from the start of the line, skipped bytes included,
    // so a skip hides pixels without shifting the pattern.
    for (unsigned k = 0; k < count; k++, x += pw) std::memcpy(blit.line + x, pl + x % (8 * pw), pw);
    rop_span(dst + skip, blit.line + skip, int(count * pw));
    line = (line + 1) & 7;
    dst += uint32_t(blit.dst_pitch);
  }
}

void qz_svga_cirrus_c::blit_fill() {
  const uint8_t colour[4] = {shadow_reg1, control.reg[0x11], control.reg[0x13],
                             control.reg[0x15]};
  unsigned pw = blit.pixel_width;
  unsigned count = (unsigned(blit.width) + pw - 1) / pw;
  // One line of the foreground colour is built once and reused for every row, with the width
  // rounded up to whole pixels.
  for (unsigned k = 0; k < count; k++) std::memcpy(blit.line + k * pw, colour, pw);
  uint32_t dst = blit.dst;
  for (int y = 0; y < blit.height; y++) {
    rop_span(dst, blit.line, int(count * pw));
    dst += uint32_t(blit.dst_pitch);
  }
  blit_end_and_redraw();
}

// -------------------------------------------------------------- CPU-fed

void qz_svga_cirrus_c::blit_setup_cpu_source() {
  // Cleared because blit_cpu_line and blit_pattern compare the remaining mode bits and would draw
  // nothing with this one set.
  blit.mode &= uint8_t(~0x04);
  blit.buffer_fill = 0;
  unsigned pw = blit.pixel_width;
  uint32_t lines = uint32_t(blit.height);
  if (blit.mode & 0x40) {
    // A pattern arrives as one single line: 8 bytes when it is 1-bit, otherwise 64 pixels, which
    // is 128 bytes at two bytes each.
    blit.bytes_per_line = (blit.mode & 0x80) ? 8 : 64 * pw;
    blit.line_op = cirrus_blit_t::LINE_PATTERN;
    lines = 1;
  } else if (blit.mode & 0x80) {
    // Each line starts on a fresh byte: 20 bytes of 2-byte pixels are 10 pixels, so 2 bytes, or 4
    // when padded.
    unsigned bytes = (unsigned(blit.width) / pw + 7) / 8;
    // Lines padded to 32-bit units.
    if (blit.mode_ext & 0x01) bytes = (bytes + 3) & ~3u;
    blit.bytes_per_line = bytes;
    blit.line_op = (blit.mode & 0x08) ? cirrus_blit_t::LINE_TRANSPARENT : cirrus_blit_t::LINE_COPY;
  } else {
    // Colour data comes in 32-bit units, so a width of 10 takes 12 bytes a line; blit_cpu_line
    // draws only the first 10.
    blit.bytes_per_line = (unsigned(blit.width) + 3) & ~3u;
    blit.line_op = cirrus_blit_t::LINE_COPY;
  }
  // Narrower than one pixel still takes a byte a line, so the blit ends.
  blit.bytes_per_line = std::clamp(blit.bytes_per_line, 1u, cirrus_blit_t::LINE_BUFFER_SIZE);
  blit.bytes_expected = blit.bytes_per_line * lines;
}

void qz_svga_cirrus_c::blit_cpu_line() {
  if (blit.line_op == cirrus_blit_t::LINE_TRANSPARENT) {
    if (!(blit.mode & 0x01))
      blit_transparent_line(blit.buffer, blit.buffer_fill, blit.dst, false, blit.mode_ext & 0x02);
    return;
  }
  unsigned pw = blit.pixel_width;
  int w = blit.width;
  if (blit.mode == 0x80) {
    unsigned pixels = unsigned(w) / pw;
    colorexpand(blit.buffer, pixels, blit.line);
    std::memset(blit.line + pixels * pw, 0, unsigned(w) - pixels * pw);
    unsigned skip = skip_bytes();
    if (int(skip) < w) rop_span(blit.dst + skip, blit.line + skip, w - int(skip));
  } else if (blit.mode == 0) {
    rop_span(blit.dst, blit.buffer, w);
  }
}

int qz_svga_cirrus_c::svga_asyncbitblt_next() {
  // Needs an open CPU-fed blit. Without one it resets the engine and reports the end, so the
  // caller stops feeding.
  if (blit.line_op == cirrus_blit_t::LINE_NONE) {
    panic("svga_asyncbitblt_next: unexpected call");
    cirrus_blit_reset();
    return 1;
  }
  if (blit.line_op == cirrus_blit_t::LINE_PATTERN) {
    blit_pattern(blit.buffer, 0);
    blit_end_and_redraw();
    return 1;
  }
  blit_cpu_line();
  // The minimum keeps the unsigned count from wrapping below 0, which would keep the blit open.
  blit.bytes_expected -= std::min(blit.bytes_expected, blit.bytes_per_line);
  // A negative pitch works too: the unsigned sum wraps and the mask leaves the right offset in
  // memory.
  blit.dst = (blit.dst + uint32_t(blit.dst_pitch)) & mask();
  blit.buffer_fill = 0;
  if (blit.bytes_expected > 0) return 0;
  blit_end_and_redraw();
  return 1;
}
