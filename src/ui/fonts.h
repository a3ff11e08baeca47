// The front-ends' built-in fonts.
#pragma once

#include <cstdint>

// The 8 x 8 glyph of a character (8 rows, bit 7 leftmost); blank for
// characters outside printable ASCII.
const uint8_t* font8x8_glyph(uint8_t c);

// Fills a glyph table (bit 7 leftmost) with the built-in 8 x 16 text font.
void builtin_text_font(uint8_t glyphs[256][32]);
