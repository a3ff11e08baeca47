#include "ui/text_cell_plan.h"

#include <algorithm>

const std::vector<text_cell_t>& text_cell_planner_c::plan(
    const uint8_t* old_text, const uint8_t* new_text, unsigned cursor_x, unsigned cursor_y,
    const text_mode_info_t& info, const text_geometry_t& g, bool glyphs_changed) {
  cells.clear();
  if (g.font_w == 0 || g.font_h == 0) return cells;
  bool blink_mode = info.blink_flags & TEXT_BLINK_MODE;
  bool forced = (blink_mode && (info.blink_flags & TEXT_BLINK_TOGGLE)) || glyphs_changed;
  if (info.h_panning != prev_h_panning || info.v_panning != prev_v_panning ||
      info.line_compare != prev_line_compare)
    forced = true;
  prev_h_panning = info.h_panning;
  prev_v_panning = info.v_panning;
  prev_line_compare = info.line_compare;
  unsigned fw = cell_w = std::min(g.font_w, 9u), fh = cell_h = std::min(g.font_h, 32u);
  unsigned line_offset = info.line_offset ? info.line_offset : g.columns * 2;
  unsigned rows = std::min(g.rows, g.screen_h / fh);
  unsigned columns = std::min(g.columns, g.screen_w / fw);
  bool cursor_visible = info.cs_start <= info.cs_end && info.cs_start < fh && cursor_x < columns &&
                        cursor_y < rows;
  int v_pan = int(std::min<unsigned>(info.v_panning, fh - 1));
  int h_pan = int(std::min<unsigned>(info.h_panning, fw - 1));
  // The adapter hands over rows x line_offset bytes from the start address:
  // the extra row and column that panning shows come only from inside them.
  unsigned pan_columns = h_pan && (columns + 1) * 2 <= line_offset ? columns + 1 : columns;
  int screen_h = int(g.screen_h);
  bool split = info.line_compare < g.screen_h;
  int top_end = split ? int(info.line_compare) + 1 : screen_h;
  // The rows of one part of the screen: from text offset `base`, the first
  // row's top at pixel row y0, inside the pixel rows [clip_top, clip_bottom).
  auto plan_part = [&](size_t base, int y0, int pan, unsigned part_columns, int clip_top,
                       int clip_bottom, bool with_cursor) {
    for (unsigned row = 0; row < rows; row++) {
      int row_y = y0 + int(row * fh);
      if (row_y >= clip_bottom) break;
      if (row_y + int(fh) <= clip_top) continue;
      for (unsigned col = 0; col < part_columns; col++) {
        size_t at = base + size_t(row) * line_offset + col * 2;
        bool is_cursor = with_cursor && cursor_visible && row == cursor_y && col == cursor_x;
        bool was_cursor = with_cursor && row == prev_cursor_y && col == prev_cursor_x;
        if (!forced && !is_cursor && !was_cursor && old_text[at] == new_text[at] &&
            old_text[at + 1] == new_text[at + 1])
          continue;
        uint8_t c = new_text[at];
        uint8_t attribute = shown_text_attribute(new_text[at + 1], info.blink_flags);
        int x0 = int(col * fw) - pan;
        cells.push_back({x0, row_y, c, attribute, 0, fh - 1, clip_top, clip_bottom, at, false});
        if (is_cursor)
          cells.push_back({x0, row_y, c, uint8_t(attribute << 4 | attribute >> 4), info.cs_start,
                           std::min<unsigned>(info.cs_end, fh - 1), clip_top, clip_bottom, at,
                           true});
      }
    }
  };
  plan_part(0, -v_pan, h_pan, pan_columns, 0, top_end, true);
  // Below the line compare: the text from its beginning again, without
  // vertical panning, and without horizontal panning when the adapter says so.
  if (split) {
    int pan = info.split_hpanning ? 0 : h_pan;
    plan_part(0, top_end, pan, pan ? pan_columns : columns, top_end, screen_h, false);
  }
  prev_cursor_x = cursor_visible ? cursor_x : 0xFFFF;
  prev_cursor_y = cursor_visible ? cursor_y : 0xFFFF;
  return cells;
}
