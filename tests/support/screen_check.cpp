// Compares a screenshot of a front-end's window (an X window dump, "xwd"
// format) with what the emulated machine shows:
//   screen_check text SCREENSHOT REPORT [--find] [--adapter-palette]
//                [--exact] [--snapshot FILE] [--cursor-shown]
//     REPORT is the boot program's port 0xE9 output: the 80 x 25 text
//     screen as the adapter holds it, the BIOS's 8 x 16 font, the DAC and
//     the palette registers, in hex, and the CRTC's registers 0x0A-0x0F
//     when the program left the cursor as it was. Each character cell must
//     show its glyph, pixel for pixel, in the colours of its attribute; the
//     cursor's cell shows either phase of its blinking (its lines in the
//     colours swapped or not, all of them alike).
//     --find: the screen may be anywhere in the picture (a window placed by
//       its system), not at the viewer's place.
//     --adapter-palette: the sixteen text colours are the DAC entries the
//       palette registers name, as the adapter shows them; without it, the
//       entries the RFB front-end shows them in.
//     --exact: each colour as the DAC holds it (its 6 bits), for a
//       front-end that shows the DAC at full depth; without it, near enough
//       for the RFB viewer's 3-3-2 bits.
//     --snapshot: the machine's text snapshot (the text snapshot check's
//       file: a line per row, trailing blanks cut) must be the characters
//       of the reported screen, row by row.
//     --cursor-shown: the cursor's cell in its shown phase only, so that
//       its place and lines are checked (a caller tries a few pictures).
//   screen_check bands SCREENSHOT
//     640 x 480 in eight bands of 80 columns: black, red, green, blue,
//     white, yellow, cyan, magenta.
//   screen_check fb SCREENSHOT GUEST
//     GUEST is what a guest said of its frame buffer: a line
//     "FBINFO|W,H|BPP|STRIDE" and, for each pixel line with a lit
//     (non-zero) pixel, "FBROW|Y|HEX" (a bit per pixel, most significant
//     first). The screen must show those pixels lit and every other black.
// Without --find the guest screen is at the top left of the X screen
// below the RFB front-end's 32-line header bar (the viewer at +0+0).
// Exit code 0 when the picture matches, 1 with a report when it does not.
#include <cctype>
#include <cstdint>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

constexpr unsigned TOP = 32;  // the header bar's lines

struct rgb_t {
  int r, g, b;
};

struct picture_t {
  unsigned width = 0, height = 0;
  std::vector<rgb_t> pixels;
  rgb_t at(unsigned x, unsigned y) const { return pixels[size_t(y) * width + x]; }
};

uint32_t be32(const std::string& d, size_t at) {
  return uint32_t(uint8_t(d[at])) << 24 | uint32_t(uint8_t(d[at + 1])) << 16 |
         uint32_t(uint8_t(d[at + 2])) << 8 | uint8_t(d[at + 3]);
}

unsigned low_bit(uint32_t mask) {
  unsigned n = 0;
  while (mask && !(mask & 1)) {
    mask >>= 1;
    n++;
  }
  return n;
}

// A true-colour ZPixmap dump of 24 or 32 bits a pixel (the X server's
// pixmap format for depth 24 decides which).
bool read_xwd(const std::string& path, picture_t* pic, std::string* why) {
  std::ifstream f(path, std::ios::binary);
  std::string d((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (d.size() < 100) return *why = "no window dump at " + path, false;
  uint32_t header = be32(d, 0), format = be32(d, 8), width = be32(d, 16), height = be32(d, 20);
  uint32_t byte_order = be32(d, 28), bpp = be32(d, 44), line = be32(d, 48);
  uint32_t masks[3] = {be32(d, 56), be32(d, 60), be32(d, 64)}, colours = be32(d, 76);
  if (format != 2 || (bpp != 24 && bpp != 32) || width > 8192 || height > 8192 ||
      line < width * (bpp / 8))
    return *why = "not a 24- or 32-bit ZPixmap dump", false;
  unsigned bytes = bpp / 8;
  size_t data = size_t(header) + size_t(colours) * 12;
  if (d.size() < data + size_t(line) * height) return *why = "the dump is cut short", false;
  pic->width = width;
  pic->height = height;
  pic->pixels.resize(size_t(width) * height);
  for (uint32_t y = 0; y < height; y++) {
    for (uint32_t x = 0; x < width; x++) {
      size_t at = data + size_t(y) * line + size_t(x) * bytes;
      uint32_t v = 0;
      for (unsigned b = 0; b < bytes; b++) {
        uint32_t byte = uint8_t(d[at + b]);
        v |= byte_order ? byte << (8 * (bytes - 1 - b)) : byte << (8 * b);
      }
      int c[3];
      for (unsigned i = 0; i < 3; i++) c[i] = int((v & masks[i]) >> low_bit(masks[i]) & 0xFF);
      pic->pixels[size_t(y) * width + x] = {c[0], c[1], c[2]};
    }
  }
  return true;
}

// The RFB viewer shows 3-3-2 bit colours: near is enough there. Tolerance
// 0 asks for the DAC's own 6 bits, however the front-end widened them.
constexpr int VIEWER_TOLERANCE = 60;

bool near(rgb_t a, rgb_t b, int tolerance) {
  if (tolerance == 0) return a.r >> 2 == b.r >> 2 && a.g >> 2 == b.g >> 2 && a.b >> 2 == b.b >> 2;
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance &&
         std::abs(a.b - b.b) <= tolerance;
}

std::string show(rgb_t c) {
  char text[32];
  std::snprintf(text, sizeof(text), "(%d, %d, %d)", c.r, c.g, c.b);
  return text;
}

// The hex digits after "NAME " on its line, as bytes.
std::vector<uint8_t> hex_field(const std::string& report, const std::string& name) {
  std::vector<uint8_t> bytes;
  size_t at = report.find(name + " ");
  if (at == std::string::npos) return bytes;
  at += name.size() + 1;
  auto digit = [](char c) { return c <= '9' ? c - '0' : c - 'A' + 10; };
  while (at + 1 < report.size() && std::isxdigit(uint8_t(report[at])) &&
         std::isxdigit(uint8_t(report[at + 1]))) {
    bytes.push_back(uint8_t(digit(report[at]) << 4 | digit(report[at + 1])));
    at += 2;
  }
  return bytes;
}

// The DAC entries the RFB front-end shows the sixteen text colours in.
const uint8_t TEXT_DAC_ENTRIES[16] = {0,    1,    2,    3,    4,    5,    6,    7,
                                      0x38, 0x09, 0x12, 0x1B, 0x24, 0x2D, 0x36, 0x3F};

constexpr unsigned TEXT_W = 80 * 9, TEXT_H = 25 * 16;

struct text_options_t {
  bool find = false, adapter_palette = false, cursor_shown = false;
  int tolerance = VIEWER_TOLERANCE;
  std::string snapshot;
};

std::string read_all(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// The snapshot's rows as the machine writes them: a character 0 shows as a
// blank, trailing blanks are cut, "\n" ends each of the 25 rows.
bool snapshot_matches(const std::vector<uint8_t>& screen, const std::string& path) {
  std::string snapshot = read_all(path);
  if (snapshot.empty()) {
    std::printf("no text snapshot at %s\n", path.c_str());
    return false;
  }
  size_t at = 0;
  for (unsigned row = 0; row < 25; row++) {
    std::string shown;
    for (unsigned col = 0; col < 80; col++) {
      uint8_t c = screen[(row * 80 + col) * 2];
      shown += char(c ? c : ' ');
    }
    shown.erase(shown.find_last_not_of(' ') + 1);
    size_t end = snapshot.find('\n', at);
    std::string line = at < snapshot.size() ? snapshot.substr(at, end - at) : "";
    if (shown != line || end == std::string::npos) {
      std::printf("row %u of the screen is \"%s\", the snapshot's is \"%s\"%s\n", row,
                  shown.c_str(), line.c_str(),
                  shown == line ? " and does not end its line" : "");
      return false;
    }
    at = end + 1;
  }
  if (at != snapshot.size()) {
    std::printf("the snapshot goes on after the 25 rows\n");
    return false;
  }
  return true;
}

int check_text(const picture_t& pic, const std::string& report, const text_options_t& options) {
  std::vector<uint8_t> screen = hex_field(report, "SCREEN"), font = hex_field(report, "FONT");
  std::vector<uint8_t> dac = hex_field(report, "DAC"), palette = hex_field(report, "PALETTE");
  std::vector<uint8_t> crtc = hex_field(report, "CRTC");
  if (screen.size() != 80 * 25 * 2 || font.size() != 256 * 16 || dac.size() != 64 * 3 ||
      (!crtc.empty() && crtc.size() != 6)) {
    std::printf("the report lacks the screen, the font, the DAC or the CRTC "
                "(%zu, %zu, %zu, %zu bytes)\n",
                screen.size(), font.size(), dac.size(), crtc.size());
    return 1;
  }
  if (options.adapter_palette && palette.size() != 17) {
    std::printf("the report lacks the palette registers (%zu bytes)\n", palette.size());
    return 1;
  }
  if (!options.snapshot.empty() && !snapshot_matches(screen, options.snapshot)) return 1;
  // The cursor's cell and lines (none when the program turned it off or
  // did not report it).
  unsigned cursor_cell = ~0u, cursor_first = 1, cursor_last = 0;
  if (!crtc.empty()) {
    unsigned start = unsigned(crtc[2]) << 8 | crtc[3];
    if (start != 0) {
      std::printf("the screen starts at %u: the report holds the first page only\n", start);
      return 1;
    }
    if (!(crtc[0] & 0x20)) {
      cursor_cell = unsigned(crtc[4]) << 8 | crtc[5];
      cursor_first = crtc[0] & 0x1F;
      cursor_last = crtc[1] & 0x1F;
    }
  }
  if (options.cursor_shown && (cursor_cell >= 80 * 25 || cursor_first > cursor_last)) {
    std::printf("the report names no cursor on the screen\n");
    return 1;
  }
  // 6-bit DAC values shown at 8 bits.
  rgb_t colours[16];
  for (unsigned i = 0; i < 16; i++) {
    unsigned entry = options.adapter_palette ? palette[i] & 0x3Fu : TEXT_DAC_ENTRIES[i];
    const uint8_t* e = &dac[entry * 3u];
    colours[i] = {e[0] * 255 / 63, e[1] * 255 / 63, e[2] * 255 / 63};
  }
  // The screen as it should look, and its lit pixels: those tell a place
  // in the picture that is not the screen soonest.
  std::vector<rgb_t> expected(size_t(TEXT_W) * TEXT_H);
  std::vector<uint32_t> lit;
  for (unsigned row = 0; row < 25; row++) {
    for (unsigned col = 0; col < 80; col++) {
      uint8_t ch = screen[(row * 80 + col) * 2], attribute = screen[(row * 80 + col) * 2 + 1];
      rgb_t fg = colours[attribute & 0x0F], bg = colours[(attribute >> 4) & 0x07];
      for (unsigned y = 0; y < 16; y++) {
        uint8_t bits = font[ch * 16u + y];
        for (unsigned x = 0; x < 9; x++) {
          bool on = x < 8 ? (bits & (0x80 >> x)) != 0 : (ch >= 0xC0 && ch <= 0xDF && (bits & 1));
          uint32_t at = (row * 16 + y) * TEXT_W + col * 9 + x;
          expected[at] = on ? fg : bg;
          if (on) lit.push_back(at);
        }
      }
    }
  }
  if (pic.width < TEXT_W || pic.height < TOP + TEXT_H) {
    std::printf("the screenshot is %ux%u\n", pic.width, pic.height);
    return 1;
  }
  unsigned left = 0, top = TOP;
  if (options.find) {
    // The place where most lit pixels match: the whole screen there, or the
    // nearest miss to report on. A place is given up after a few cells'
    // worth of misses, so that a wrong cell or two still finds the screen.
    const size_t give_up = 64;
    size_t best = 0;
    for (unsigned oy = 0; oy + TEXT_H <= pic.height && best < lit.size(); oy++) {
      for (unsigned ox = 0; ox + TEXT_W <= pic.width && best < lit.size(); ox++) {
        size_t matched = 0, missed = 0;
        for (uint32_t at : lit) {
          if (near(pic.at(ox + at % TEXT_W, oy + at / TEXT_W), expected[at], options.tolerance))
            matched++;
          else if (++missed > give_up)
            break;
        }
        if (matched > best || (ox == 0 && oy == 0)) {
          best = matched;
          left = ox;
          top = oy;
        }
      }
    }
    if (best == 0)
      std::printf("no place in the picture shows the screen's lit pixels\n");
    else
      std::printf("the screen's best place is (%u, %u)\n", left, top);
  }
  // A cell's first wrong pixel, with the cursor's lines shown or not.
  auto first_wrong = [&](unsigned row, unsigned col, bool cursor_shown, unsigned* wx, unsigned* wy,
                         rgb_t* want_out) {
    uint8_t ch = screen[(row * 80 + col) * 2], attribute = screen[(row * 80 + col) * 2 + 1];
    rgb_t fg = colours[attribute & 0x0F], bg = colours[(attribute >> 4) & 0x07];
    for (unsigned y = 0; y < 16; y++) {
      bool swapped = cursor_shown && y >= cursor_first && y <= cursor_last;
      uint8_t bits = font[ch * 16u + y];
      for (unsigned x = 0; x < 9; x++) {
        bool on = x < 8 ? (bits & (0x80 >> x)) != 0 : (ch >= 0xC0 && ch <= 0xDF && (bits & 1));
        rgb_t want = on != swapped ? fg : bg;
        rgb_t seen = pic.at(left + col * 9 + x, top + row * 16 + y);
        if (near(seen, want, options.tolerance)) continue;
        *wx = x;
        *wy = y;
        *want_out = want;
        return true;
      }
    }
    return false;
  };
  unsigned wrong = 0, cells = 0;
  for (unsigned row = 0; row < 25; row++) {
    for (unsigned col = 0; col < 80; col++) {
      uint8_t ch = screen[(row * 80 + col) * 2], attribute = screen[(row * 80 + col) * 2 + 1];
      cells++;
      unsigned x = 0, y = 0;
      rgb_t want{};
      bool cell_wrong = first_wrong(row, col, false, &x, &y, &want);
      if (row * 80 + col == cursor_cell) {
        unsigned cx = 0, cy = 0;
        rgb_t cursor_want{};
        bool shown_wrong = first_wrong(row, col, true, &cx, &cy, &cursor_want);
        const char* phase = !cell_wrong ? "cursor hidden" : !shown_wrong ? "cursor shown" : "neither";
        std::printf("the cursor's cell (%u, %u), lines %u-%u: %s\n", col, row, cursor_first,
                    cursor_last, phase);
        if (options.cursor_shown) {
          cell_wrong = shown_wrong;
          x = cx;
          y = cy;
          want = cursor_want;
        } else {
          cell_wrong = cell_wrong && shown_wrong;
        }
      }
      if (cell_wrong && wrong < 10)
        std::printf("cell (%u, %u) '%c' attribute %02x: pixel (%u, %u) is %s, not %s\n", col, row,
                    ch >= 32 && ch < 127 ? ch : '?', attribute, x, y,
                    show(pic.at(left + col * 9 + x, top + row * 16 + y)).c_str(),
                    show(want).c_str());
      wrong += cell_wrong;
    }
  }
  std::printf("%u of %u cells differ (%zu lit pixels expected)\n", wrong, cells, lit.size());
  return wrong == 0 && !lit.empty() ? 0 : 1;
}

int check_bands(const picture_t& pic) {
  const rgb_t bands[8] = {{0, 0, 0},       {255, 0, 0},   {0, 255, 0},   {0, 0, 255},
                          {255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {255, 0, 255}};
  if (pic.width < 640 || pic.height < TOP + 480) {
    std::printf("the screenshot is %ux%u\n", pic.width, pic.height);
    return 1;
  }
  unsigned wrong = 0;
  for (unsigned y = 0; y < 480; y++) {
    for (unsigned x = 0; x < 640; x++) {
      rgb_t seen = pic.at(x, TOP + y);
      if (near(seen, bands[x / 80], VIEWER_TOLERANCE)) continue;
      if (wrong < 10)
        std::printf("pixel (%u, %u) is %s, not %s\n", x, y, show(seen).c_str(),
                    show(bands[x / 80]).c_str());
      wrong++;
    }
  }
  std::printf("%u of %u pixels differ\n", wrong, 640u * 480u);
  return wrong == 0 ? 0 : 1;
}

int check_frame_buffer(const picture_t& pic, const std::string& guest) {
  unsigned width = 0, height = 0, bpp = 0, stride = 0;
  size_t info = guest.find("FBINFO|");
  if (info == std::string::npos ||
      std::sscanf(guest.c_str() + info, "FBINFO|%u,%u|%u|%u", &width, &height, &bpp, &stride) != 4 ||
      bpp != 8 || width == 0 || width > 4096 || height > 4096) {
    std::printf("the guest names no 8-bit frame buffer\n");
    return 1;
  }
  if (pic.width < width || pic.height < TOP + height) {
    std::printf("the screenshot is %ux%u, the frame buffer %ux%u\n", pic.width, pic.height, width,
                height);
    return 1;
  }
  std::vector<uint8_t> lit(size_t(width) * height, 0);
  for (size_t at = guest.find("FBROW|"); at != std::string::npos; at = guest.find("FBROW|", at + 1)) {
    unsigned y = 0;
    int used = 0;
    if (std::sscanf(guest.c_str() + at, "FBROW|%u|%n", &y, &used) != 1 || used == 0 || y >= height)
      continue;
    for (unsigned x = 0; x < width; x++) {
      char c = guest[at + size_t(used) + x / 4];
      if (!std::isxdigit(uint8_t(c))) break;
      unsigned digit = c <= '9' ? unsigned(c - '0') : unsigned(std::tolower(c) - 'a' + 10);
      lit[size_t(y) * width + x] = (digit >> (3 - x % 4)) & 1;
    }
  }
  unsigned wrong = 0, lit_pixels = 0;
  for (unsigned y = 0; y < height; y++) {
    for (unsigned x = 0; x < width; x++) {
      bool on = lit[size_t(y) * width + x];
      rgb_t seen = pic.at(x, TOP + y);
      lit_pixels += on;
      if (near(seen, {0, 0, 0}, VIEWER_TOLERANCE) != on) continue;
      if (wrong < 10)
        std::printf("pixel (%u, %u) is %s, the guest's frame buffer has it %s\n", x, y,
                    show(seen).c_str(), on ? "lit" : "black");
      wrong++;
    }
  }
  std::printf("%u of %u pixels differ (%u lit in the guest's frame buffer)\n", wrong, width * height,
              lit_pixels);
  return wrong == 0 && lit_pixels > 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 2 ? argv[1] : "";
  text_options_t options;
  bool usage = !(mode == "text" && argc >= 4) && !(mode == "bands" && argc == 3) &&
               !(mode == "fb" && argc == 4);
  for (int i = 4; !usage && mode == "text" && i < argc; i++) {
    if (std::strcmp(argv[i], "--find") == 0)
      options.find = true;
    else if (std::strcmp(argv[i], "--adapter-palette") == 0)
      options.adapter_palette = true;
    else if (std::strcmp(argv[i], "--exact") == 0)
      options.tolerance = 0;
    else if (std::strcmp(argv[i], "--cursor-shown") == 0)
      options.cursor_shown = true;
    else if (std::strcmp(argv[i], "--snapshot") == 0 && i + 1 < argc)
      options.snapshot = argv[++i];
    else
      usage = true;
  }
  if (usage) {
    std::fprintf(stderr,
                 "usage: screen_check text SCREENSHOT REPORT [--find] [--adapter-palette] "
                 "[--exact] [--snapshot FILE] [--cursor-shown] | bands SCREENSHOT"
                 " | fb SCREENSHOT GUEST\n");
    return 2;
  }
  picture_t pic;
  std::string why;
  if (!read_xwd(argv[2], &pic, &why)) {
    std::printf("%s\n", why.c_str());
    return 1;
  }
  if (mode == "bands") return check_bands(pic);
  std::string report = read_all(argv[3]);
  if (mode == "fb") return check_frame_buffer(pic, report);
  return check_text(pic, report, options);
}
