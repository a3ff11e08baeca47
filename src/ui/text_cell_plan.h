// Which text cells a window front-end draws, and where: from the adapter's
// text, the cursor, the panning and the split screen, the cells that
// changed since the last screen (every cell when a blink phase, the font,
// the panning or the split line changed), each with the top-left pixel of
// its glyph, the glyph lines to draw and the pixel rows it may cover. The
// front-end turns them into pixels; nothing here knows the host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ui/gui.h"

// One cell to draw: glyph lines first_line..last_line with the top-left
// pixel at (x, y) (x may lie left of the screen when panned), inside the
// pixel rows [clip_top, clip_bottom) and the screen's width.
struct text_cell_t {
  int x, y;
  uint8_t character;
  uint8_t attribute;  // as shown: blinking applied, swapped for the cursor
  unsigned first_line, last_line;
  int clip_top, clip_bottom;
  size_t offset;  // of the character in the text
  bool cursor;    // the cursor's lines over the cell drawn just before
};

// The text mode as the front-end knows it, in pixels of the guest screen.
struct text_geometry_t {
  unsigned font_w, font_h;  // a cell's pixels
  unsigned columns, rows;
  unsigned screen_w, screen_h;
};

class text_cell_planner_c {
 public:
  // old_text and new_text: the text from the start address, at least rows
  // x line_offset bytes (two a cell). glyphs_changed: the font changed
  // since the last screen. The list holds until the next call.
  const std::vector<text_cell_t>& plan(const uint8_t* old_text, const uint8_t* new_text,
                                       unsigned cursor_x, unsigned cursor_y,
                                       const text_mode_info_t& info, const text_geometry_t& g,
                                       bool glyphs_changed);
  // A cell's width and height as drawn (at most 9 and 32 pixels).
  unsigned cell_width() const { return cell_w; }
  unsigned cell_height() const { return cell_h; }

 private:
  std::vector<text_cell_t> cells;
  unsigned cell_w = 8, cell_h = 16;
  unsigned prev_cursor_x = 0xFFFF, prev_cursor_y = 0xFFFF;
  uint8_t prev_h_panning = 0, prev_v_panning = 0;
  uint16_t prev_line_compare = 0xFFFF;
};
