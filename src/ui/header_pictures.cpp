// The pictures are drawn once, from a few shapes and the 8 x 8 font: a
// drive's "ejected" picture is its "inserted" one dotted out.
#include "ui/header_pictures.h"

#include <cstring>
#include <initializer_list>

#include "ui/fonts.h"

namespace {

// A 32 x 32 one-bit drawing surface that starts blank. All shapes set pixels through dot, which
// drops coordinates outside the picture, so a shape may run past an edge without writing outside
// bits.
class canvas {
 public:
  // Pixel (10, 2) is byte 2 * 4 + 1 = 9, bit 2.
  void dot(int x, int y) {
    if (x >= 0 && x < 32 && y >= 0 && y < 32) bits[y * 4 + x / 8] |= uint8_t(1u << (x % 8));
  }
  void clear_dot(int x, int y) {
    if (x >= 0 && x < 32 && y >= 0 && y < 32) bits[y * 4 + x / 8] &= uint8_t(~(1u << (x % 8)));
  }
  void box(int x0, int y0, int x1, int y1) {  // outline, corners included
    for (int x = x0; x <= x1; x++) dot(x, y0), dot(x, y1);
    for (int y = y0; y <= y1; y++) dot(x0, y), dot(x1, y);
  }
  void fill(int x0, int y0, int x1, int y1) {
    for (int y = y0; y <= y1; y++)
      for (int x = x0; x <= x1; x++) dot(x, y);
  }
  // A ring between the radii r0 and r1 around (cx, cy), in half pixels.
  void ring(int cx2, int cy2, int r0, int r1) {
    for (int y = 0; y < 32; y++)
      for (int x = 0; x < 32; x++) {
        // A pixel's centre is 2 * x + 1 half pixels, so a ring centre of 32 lies between pixels 15
        // and 16. With radii 25 and 29 around (32, 32), row 16 gets pixels 28 and 29 on the right:
        // d is 626 and 730, within 625 to 841.
        int dx = 2 * x + 1 - cx2, dy = 2 * y + 1 - cy2, d = dx * dx + dy * dy;
        if (d >= r0 * r0 && d <= r1 * r1) dot(x, y);
      }
  }
  void text(int x, int y, const char* s) {
    for (; *s; s++, x += 8) {
      const uint8_t* g = font8x8_glyph(uint8_t(*s));
      // Font rows have bit 7 leftmost but picture rows bit 0, so glyph bytes cannot be copied
      // whole.
      for (int row = 0; row < 8; row++)
        for (int col = 0; col < 8; col++)
          if (g[row] & (0x80 >> col)) dot(x + col, y + row);
    }
  }
  // Leaves every other pixel: the picture of something absent.
  void dotted() {
    for (int y = 0; y < 32; y++)
      for (int x = 0; x < 32; x++)
        if ((x + y) % 2) clear_dot(x, y);
  }
  uint8_t bits[HEADER_PICTURE_BYTES] = {};
};

void floppy(canvas& c, const char* letter) {
  c.box(3, 2, 28, 29);
  c.fill(10, 2, 21, 9);  // shutter
  c.box(7, 15, 24, 29);  // label
  c.text(12, 19, letter);
}

void cdrom(canvas& c) {
  c.ring(32, 32, 25, 29);
  c.ring(32, 32, 5, 9);
}

void mouse(canvas& c) {
  c.box(9, 4, 22, 28);
  c.fill(10, 5, 21, 5);
  c.fill(15, 4, 16, 12);  // the buttons' divide
  c.fill(9, 12, 22, 12);
}

void power(canvas& c) {
  c.ring(32, 34, 21, 26);
  // Opens the ring at the top. The bar must come afterwards, since this clears its rows 3 to 15.
  for (int y = 0; y < 16; y++)
    for (int x = 11; x < 21; x++) c.clear_dot(x, y);
  c.fill(15, 3, 16, 16);
}

void reset(canvas& c) {
  c.ring(32, 32, 19, 24);
  for (int y = 2; y < 15; y++)
    for (int x = 16; x < 30; x++) c.clear_dot(x, y);
  // Columns shrink from rows 4-14 at x = 16 to rows 8-10 at x = 20, so the head points right from
  // where the cleared arc breaks off.
  for (int i = 0; i < 5; i++) c.fill(16 + i, 4 + i, 16 + i, 14 - i);  // arrow head
}

void snapshot(canvas& c) {
  c.box(3, 9, 28, 26);
  c.fill(8, 6, 14, 8);
  c.ring(32, 36, 9, 14);
}

void copy(canvas& c) {
  c.box(4, 3, 19, 21);
  c.fill(12, 10, 27, 28);
  c.fill(13, 11, 26, 27);
  // Emptying the front sheet inside its border also hides the back sheet's corner, which would
  // otherwise show through.
  for (int y = 11; y <= 27; y++)
    for (int x = 13; x <= 26; x++) c.clear_dot(x, y);
  for (int y = 14; y <= 24; y += 3) c.fill(15, y, 24, y);
}

void paste(canvas& c) {
  c.box(5, 5, 26, 29);
  c.fill(11, 2, 20, 7);
  for (int y = 12; y <= 26; y += 3) c.fill(9, y, 22, y);
}

// Centres two words of 8-pixel characters: "CON" starts at x = 4, "USER" at 0. Four characters
// fill the width; longer words would lose pixels at both edges.
void label(canvas& c, const char* top, const char* bottom) {
  c.text(16 - 4 * int(std::strlen(top)), 6, top);
  c.text(16 - 4 * int(std::strlen(bottom)), 18, bottom);
}

struct picture_set {
  picture_set() {
    floppy(pictures[PIC_FLOPPY_A_INSERTED], "A");
    floppy(pictures[PIC_FLOPPY_A_EJECTED], "A");
    floppy(pictures[PIC_FLOPPY_B_INSERTED], "B");
    floppy(pictures[PIC_FLOPPY_B_EJECTED], "B");
    cdrom(pictures[PIC_CDROM_INSERTED]);
    cdrom(pictures[PIC_CDROM_EJECTED]);
    mouse(pictures[PIC_MOUSE_CAPTURED]);
    mouse(pictures[PIC_MOUSE_RELEASED]);
    // Dotting only clears pixels, so it must follow the drawing of these four.
    for (unsigned which : {PIC_FLOPPY_A_EJECTED, PIC_FLOPPY_B_EJECTED, PIC_CDROM_EJECTED,
                           PIC_MOUSE_RELEASED})
      pictures[which].dotted();
    power(pictures[PIC_POWER]);
    reset(pictures[PIC_RESET]);
    snapshot(pictures[PIC_SNAPSHOT]);
    copy(pictures[PIC_COPY]);
    paste(pictures[PIC_PASTE]);
    label(pictures[PIC_CONFIG], "CON", "FIG");
    label(pictures[PIC_USER], "USER", "KEYS");
    label(pictures[PIC_SAVE_STATE], "SAVE", "STAT");
  }
  canvas pictures[N_HEADER_PICTURES];
};

}  // namespace

const uint8_t* header_picture(unsigned which) {
  // Built on the first call and kept until the program ends, so callers may keep the returned
  // pointer but never free it.
  static const picture_set set;
  return which < N_HEADER_PICTURES ? set.pictures[which].bits : nullptr;
}
