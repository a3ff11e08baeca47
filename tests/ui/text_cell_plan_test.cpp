// The text-cell planner of the window front-end: which cells of an 80 x 25
// screen of 9 x 16 cells get drawn where, for the cursor, the split screen,
// the panning and a screen where only some cells changed.
#include "ui/text_cell_plan.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr text_geometry_t SCREEN = {9, 16, 80, 25, 720, 400};

// What a planned cell must be, and how a list of them shows in a failure.
struct cell {
  int x, y;
  size_t offset;
  uint8_t attribute;
  unsigned first_line, last_line;
  int clip_top, clip_bottom;
  bool cursor;
  // Every field but the character is compared. The expected cell has to stand on the left, since
  // the operator belongs to this struct.
  bool operator==(const text_cell_t& c) const {
    return x == c.x && y == c.y && offset == c.offset && attribute == c.attribute &&
           first_line == c.first_line && last_line == c.last_line && clip_top == c.clip_top &&
           clip_bottom == c.clip_bottom && cursor == c.cursor;
  }
};

std::string describe(const std::vector<text_cell_t>& cells) {
  std::ostringstream out;
  // A full redraw plans 2000 cells or more, so only the first eight are printed.
  for (size_t i = 0; i < cells.size() && i < 8; i++) {
    const text_cell_t& c = cells[i];
    out << "(" << c.x << "," << c.y << " @" << c.offset << " lines " << c.first_line << "-"
        << c.last_line << " rows " << c.clip_top << "-" << c.clip_bottom
        << (c.cursor ? " cursor" : "") << ") ";
  }
  return out.str();
}

// Yellow on blue everywhere: 25 rows of up to 81 cells.
std::vector<uint8_t> screen_text() {
  // Sized for the longest line offset in the cases, 81 * 2 = 162 bytes, with one row more than the
  // 25 on the screen.
  std::vector<uint8_t> text(81 * 2 * 26);
  for (size_t i = 0; i < text.size(); i += 2) {
    // The letters repeat every 26 characters. The '#' that a case writes later is never among
    // them, so that write is a real change.
    text[i] = uint8_t('A' + i / 2 % 26);
    // The low half is the foreground and the high half the background, so the cursor cells expect
    // the halves swapped, 0xE1.
    text[i + 1] = 0x1E;
  }
  return text;
}

text_mode_info_t plain_mode() {
  // Zeroing everything first leaves panning and blinking off, so a case states just what it
  // changes.
  text_mode_info_t info = {};
  info.cs_start = 0x20;  // no cursor
  info.line_offset = 160;
  // Far beyond the last screen line, 399, so there is no split.
  info.line_compare = 0xFFFF;
  return info;
}

TEST(TextCellPlan, CasesTable) {
  struct plan_case {
    const char* what;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*mode)(text_mode_info_t&);
    unsigned cursor_x, cursor_y;
    bool settled;          // the same mode and cursor planned once before
    int changed;           // text offset of a changed character, or -1
    bool glyphs_changed;
    // The exact total, where a cursor counts as a cell of its own on top of the text cell beneath
    // it.
    size_t count;
    std::vector<cell> some;  // among the planned cells
  };
  const plan_case cases[] = {
      {"only the changed cell", [](text_mode_info_t&) {}, 0, 0, true, 2 * 160 + 6, false, 1,
       {{27, 32, 326, 0x1E, 0, 15, 0, 400, false}}},
      {"an unchanged screen draws nothing", [](text_mode_info_t&) {}, 0, 0, true, -1, false, 0, {}},
      {"a new font redraws every cell", [](text_mode_info_t&) {}, 0, 0, true, -1, true, 2000,
       {{711, 384, 24 * 160 + 158, 0x1E, 0, 15, 0, 400, false}}},
      {"a blink phase redraws every cell",
       [](text_mode_info_t& i) { i.blink_flags = TEXT_BLINK_MODE | TEXT_BLINK_TOGGLE; }, 0, 0,
       true, -1, false, 2000, {}},
      {"the cursor cell and its lines in swapped colours",
       [](text_mode_info_t& i) { i.cs_start = 14, i.cs_end = 15; }, 5, 1, true, -1, false, 2,
       {{45, 16, 170, 0x1E, 0, 15, 0, 400, false}, {45, 16, 170, 0xE1, 14, 15, 0, 400, true}}},
      {"cursor lines end at the font's last",
       [](text_mode_info_t& i) { i.cs_start = 13, i.cs_end = 31; }, 0, 24, true, -1, false, 2,
       {{0, 384, 3840, 0xE1, 13, 15, 0, 400, true}}},
      {"a cursor off the screen is not drawn",
       [](text_mode_info_t& i) { i.cs_start = 14, i.cs_end = 15; }, 80, 0, true, -1, false, 0, {}},
      {"a split screen below line 199, the top part panned up",
       [](text_mode_info_t& i) { i.line_compare = 199, i.v_panning = 3; }, 0, 0, false, -1, false,
       13 * 80 * 2,
       {{0, -3, 0, 0x1E, 0, 15, 0, 200, false},
        {9, 189, 12 * 160 + 2, 0x1E, 0, 15, 0, 200, false},
        {0, 200, 0, 0x1E, 0, 15, 200, 400, false},
        {711, 392, 12 * 160 + 158, 0x1E, 0, 15, 200, 400, false}}},
      {"horizontal panning shows the 81st column of a wider line",
       [](text_mode_info_t& i) { i.h_panning = 3, i.line_offset = 162; }, 0, 0, false, -1, false,
       25 * 81,
       {{-3, 0, 0, 0x1E, 0, 15, 0, 400, false},
        {717, 0, 160, 0x1E, 0, 15, 0, 400, false},
        {-3, 16, 162, 0x1E, 0, 15, 0, 400, false}}},
      {"horizontal panning without a spare column",
       [](text_mode_info_t& i) { i.h_panning = 3; }, 0, 0, false, -1, false, 25 * 80,
       {{708, 0, 158, 0x1E, 0, 15, 0, 400, false}}},
      {"panning past the cell stops at its last column",
       [](text_mode_info_t& i) { i.h_panning = 12, i.line_offset = 162; }, 0, 0, false, -1, false,
       25 * 81, {{-8, 0, 0, 0x1E, 0, 15, 0, 400, false}}},
      {"the split part unpanned when the adapter says so",
       [](text_mode_info_t& i) {
         // The upper part starts at x = -3 and needs the 81st column to fill the right edge, while
         // the lower part stays at x = 0 with 80, hence 13 * 81 + 13 * 80.
         i.h_panning = 3, i.line_offset = 162, i.line_compare = 199, i.split_hpanning = true;
       },
       0, 0, false, -1, false, 13 * 81 + 13 * 80,
       {{-3, 0, 0, 0x1E, 0, 15, 0, 200, false}, {0, 200, 0, 0x1E, 0, 15, 200, 400, false}}},
      {"the split part panned with the rest",
       [](text_mode_info_t& i) { i.h_panning = 3, i.line_offset = 162, i.line_compare = 199; },
       0, 0, false, -1, false, 13 * 81 * 2, {{-3, 200, 0, 0x1E, 0, 15, 200, 400, false}}},
  };
  for (const plan_case& c : cases) {
    SCOPED_TRACE(c.what);
    text_mode_info_t info = plain_mode();
    c.mode(info);
    std::vector<uint8_t> old_text = screen_text(), text = old_text;
    // A planner remembers the mode and cursor of its last plan, so each case needs a fresh one.
    text_cell_planner_c planner;
    // After this call the planner knows the mode and cursor, and the next plan holds only what
    // differs, plus a visible cursor. Without it the whole screen is planned, as the unsettled
    // counts expect.
    if (c.settled)
      planner.plan(old_text.data(), old_text.data(), c.cursor_x, c.cursor_y, info, SCREEN, false);
    // Only the new text is altered, and only after the settling call, so the planner sees the
    // difference against the old text.
    if (c.changed >= 0) text[size_t(c.changed)] = '#';
    const std::vector<text_cell_t>& cells =
        planner.plan(old_text.data(), text.data(), c.cursor_x, c.cursor_y, info, SCREEN,
                     c.glyphs_changed);
    EXPECT_EQ(cells.size(), c.count) << describe(cells);
    // The order of the cells is not checked here, and surplus cells show up in the count above.
    for (const cell& want : c.some) {
      bool found = false;
      for (const text_cell_t& got : cells) found = found || want == got;
      EXPECT_TRUE(found) << "no cell at (" << want.x << ", " << want.y << ") @" << want.offset
                         << (want.cursor ? " (cursor)" : "") << ": " << describe(cells);
    }
  }
}

// A moved cursor redraws the cell it left; the text under it stays.
TEST(TextCellPlan, MovedCursorRedrawsTheCellItLeft) {
  text_mode_info_t info = plain_mode();
  info.cs_start = 14;
  info.cs_end = 15;
  std::vector<uint8_t> text = screen_text();
  text_cell_planner_c planner;
  // Leaves the cursor at column 5, row 1, which is offset 160 + 10 = 170.
  planner.plan(text.data(), text.data(), 5, 1, info, SCREEN, false);
  const std::vector<text_cell_t>& cells =
      planner.plan(text.data(), text.data(), 6, 1, info, SCREEN, false);
  // Fatal on a mismatch, because the lines below index the cells.
  ASSERT_EQ(cells.size(), 3u) << describe(cells);
  EXPECT_TRUE((cell{45, 16, 170, 0x1E, 0, 15, 0, 400, false} == cells[0]));
  EXPECT_TRUE((cell{54, 16, 172, 0x1E, 0, 15, 0, 400, false} == cells[1]));
  EXPECT_TRUE((cell{54, 16, 172, 0xE1, 14, 15, 0, 400, true} == cells[2]));
  // The comparison of cells leaves the character out, so it is checked on its own.
  EXPECT_EQ(cells[2].character, text[172]);
  // Hidden again: only the cell it was on.
  info.cs_start = 0x20;
  EXPECT_EQ(planner.plan(text.data(), text.data(), 6, 1, info, SCREEN, false).size(), 1u);
}

}  // namespace
