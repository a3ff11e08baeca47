// The raster operations of the Cirrus blit engine and the state of a running
// blit. A raster operation combines each destination byte with a source
// byte over a rectangle: forward handlers walk each line upwards in memory,
// backward ones downwards (their pitches are negative). The engine picks
// the handler once per blit, so the inner loops carry no per-pixel switch.
#pragma once

#include <cstdint>

typedef void (*cirrus_rop_fn)(uint8_t* dst, const uint8_t* src, int dst_pitch, int src_pitch,
                              int width, int height);

// The handler of a GR32 code; codes outside the sixteen leave the
// destination alone.
cirrus_rop_fn cirrus_rop_forward(uint8_t rop);
cirrus_rop_fn cirrus_rop_backward(uint8_t rop);

struct cirrus_blit_t {
  static constexpr unsigned LINE_BUFFER_SIZE = 8192;
  enum line_op_t : uint8_t { LINE_NONE, LINE_COPY, LINE_TRANSPARENT, LINE_PATTERN };

  cirrus_rop_fn rop_fn;      // the handler of the blit's direction
  cirrus_rop_fn rop_pixel;   // the forward handler, for pixels and spans
  unsigned pixel_width;      // 1-4 bytes
  int width, height;         // bytes, lines
  int dst_pitch, src_pitch;  // negative for backward blits
  uint8_t mode, mode_ext, rop;
  uint32_t dst, src;         // offsets in video memory
  line_op_t line_op;
  unsigned buffer_fill;      // bytes in the CPU line buffer
  unsigned bytes_per_line;
  uint32_t bytes_expected;   // CPU bytes still to come
  uint8_t buffer[LINE_BUFFER_SIZE];
  // One destination line built from expanded bits, a pattern or a colour.
  uint8_t line[LINE_BUFFER_SIZE + 64];
  struct {
    uint16_t x, y, width, height;
  } redraw;
};
