// Compares a screenshot of a VNC viewer's window (an X window dump, "xwd"
// format, taken with the viewer at the top left of the X screen) with what
// the emulated machine shows:
//   vnc_check text SCREENSHOT REPORT [SNAPSHOT]
//     REPORT is the boot program's port 0xE9 output: the 80 x 25 text
//     screen as the adapter holds it, the BIOS's 8 x 16 font and the DAC,
//     in hex, and the CRTC's registers 0x0A-0x0F when the program left the
//     cursor on. Each character cell must show its glyph, pixel for pixel,
//     in the colours of its attribute; the cursor's lines of its cell may
//     show either phase of its blinking. SNAPSHOT is the machine's own text
//     snapshot of the screen (the text snapshot check's file): the report's
//     characters must be its text, row by row.
//   vnc_check bands SCREENSHOT
//     640 x 480 in eight bands of 80 columns: black, red, green, blue,
//     white, yellow, cyan, magenta.
//   vnc_check fb SCREENSHOT GUEST
//     GUEST is what a guest said of its frame buffer: a line
//     "FBINFO|W,H|BPP|STRIDE" and, for each pixel line with a lit
//     (non-zero) pixel, "FBROW|Y|HEX" (a bit per pixel, most significant
//     first). The screen must show those pixels lit and every other black.
// The guest screen starts below the RFB front-end's 32-line header bar.
// Exit code 0 when the picture matches, 1 with a report when it does not.
#include <cctype>
#include <cstdint>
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

// A 24- or 32-bit true-colour ZPixmap dump.
bool read_xwd(const std::string& path, picture_t* pic, std::string* why) {
  std::ifstream f(path, std::ios::binary);
  std::string d((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (d.size() < 100) return *why = "no window dump at " + path, false;
  uint32_t header = be32(d, 0), format = be32(d, 8), width = be32(d, 16), height = be32(d, 20);
  uint32_t byte_order = be32(d, 28), bpp = be32(d, 44), line = be32(d, 48);
  uint32_t masks[3] = {be32(d, 56), be32(d, 60), be32(d, 64)}, colours = be32(d, 76);
  if (format != 2 || bpp != 32 || width > 8192 || height > 8192)
    return *why = "not a 32-bit ZPixmap dump", false;
  size_t data = size_t(header) + size_t(colours) * 12;
  if (d.size() < data + size_t(line) * height) return *why = "the dump is cut short", false;
  pic->width = width;
  pic->height = height;
  pic->pixels.resize(size_t(width) * height);
  for (uint32_t y = 0; y < height; y++) {
    for (uint32_t x = 0; x < width; x++) {
      size_t at = data + size_t(y) * line + size_t(x) * 4;
      uint32_t v = 0;
      for (unsigned b = 0; b < 4; b++) {
        uint32_t byte = uint8_t(d[at + b]);
        v |= byte_order ? byte << (8 * (3 - b)) : byte << (8 * b);
      }
      int c[3];
      for (unsigned i = 0; i < 3; i++) c[i] = int((v & masks[i]) >> low_bit(masks[i]) & 0xFF);
      pic->pixels[size_t(y) * width + x] = {c[0], c[1], c[2]};
    }
  }
  return true;
}

bool near(rgb_t a, rgb_t b) {
  const int tolerance = 60;  // the viewer shows 3-3-2 bit colours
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

// The snapshot's rows as the machine writes them: a character 0 shows as a
// space, trailing spaces are cut, "\n" ends each row.
bool same_text(const std::vector<uint8_t>& screen, const std::string& snapshot) {
  std::string rows;
  for (unsigned row = 0; row < 25; row++) {
    std::string line;
    for (unsigned col = 0; col < 80; col++) {
      uint8_t ch = screen[(row * 80 + col) * 2];
      line += ch ? char(ch) : ' ';
    }
    line.erase(line.find_last_not_of(' ') + 1);
    rows += line + "\n";
  }
  if (rows == snapshot) return true;
  // The first row that differs.
  size_t at = 0;
  for (unsigned row = 0;; row++) {
    size_t end = rows.find('\n', at), snapshot_end = snapshot.find('\n', at);
    std::string seen = rows.substr(at, end - at);
    std::string expected = at < snapshot.size() ? snapshot.substr(at, snapshot_end - at) : "";
    if (seen != expected || end == std::string::npos || end + 1 >= rows.size()) {
      std::printf("row %u of the screen is \"%s\", the snapshot's is \"%s\"\n", row,
                  seen.c_str(), expected.c_str());
      break;
    }
    at = end + 1;
  }
  return false;
}

int check_text(const picture_t& pic, const std::string& report, const std::string* snapshot) {
  std::vector<uint8_t> screen = hex_field(report, "SCREEN"), font = hex_field(report, "FONT");
  std::vector<uint8_t> dac = hex_field(report, "DAC"), crtc = hex_field(report, "CRTC");
  if (screen.size() != 80 * 25 * 2 || font.size() != 256 * 16 || dac.size() != 64 * 3 ||
      (!crtc.empty() && crtc.size() != 6)) {
    std::printf("the report lacks the screen, the font, the DAC or the CRTC "
                "(%zu, %zu, %zu, %zu bytes)\n",
                screen.size(), font.size(), dac.size(), crtc.size());
    return 1;
  }
  if (snapshot && !same_text(screen, *snapshot)) return 1;
  // The cursor: its cell and lines (none when the program turned it off or
  // did not report it).
  unsigned cursor_cell = ~0u, cursor_first = 1, cursor_last = 0;
  if (!crtc.empty() && !(crtc[0] & 0x20)) {
    unsigned start = unsigned(crtc[2]) << 8 | crtc[3], cursor = unsigned(crtc[4]) << 8 | crtc[5];
    if (start != 0) {
      std::printf("the screen starts at %u: the report holds the first page only\n", start);
      return 1;
    }
    cursor_cell = cursor;
    cursor_first = crtc[0] & 0x1F;
    cursor_last = crtc[1] & 0x1F;
  }
  // 6-bit DAC values shown at 8 bits.
  rgb_t colours[16];
  for (unsigned i = 0; i < 16; i++) {
    const uint8_t* e = &dac[TEXT_DAC_ENTRIES[i] * 3u];
    colours[i] = {e[0] * 255 / 63, e[1] * 255 / 63, e[2] * 255 / 63};
  }
  if (pic.width < 720 || pic.height < TOP + 400) {
    std::printf("the screenshot is %ux%u\n", pic.width, pic.height);
    return 1;
  }
  unsigned wrong = 0, cells = 0, lit = 0;
  for (unsigned row = 0; row < 25; row++) {
    for (unsigned col = 0; col < 80; col++) {
      uint8_t ch = screen[(row * 80 + col) * 2], attribute = screen[(row * 80 + col) * 2 + 1];
      rgb_t fg = colours[attribute & 0x0F], bg = colours[(attribute >> 4) & 0x07];
      cells++;
      bool cell_wrong = false;
      bool cursor_cell_here = row * 80 + col == cursor_cell;
      for (unsigned y = 0; y < 16; y++) {
        uint8_t bits = font[ch * 16u + y];
        bool blinking = cursor_cell_here && y >= cursor_first && y <= cursor_last;
        for (unsigned x = 0; x < 9; x++) {
          bool on = x < 8 ? (bits & (0x80 >> x)) != 0 : (ch >= 0xC0 && ch <= 0xDF && (bits & 1));
          rgb_t seen = pic.at(col * 9 + x, TOP + row * 16 + y);
          lit += on;
          if (near(seen, on ? fg : bg)) continue;
          if (blinking && near(seen, on ? bg : fg)) continue;  // the cursor's phase
          if (!cell_wrong && wrong < 10)
            std::printf("cell (%u, %u) '%c' attribute %02x: pixel (%u, %u) is %s, not %s\n", col,
                        row, ch >= 32 && ch < 127 ? ch : '?', attribute, x, y, show(seen).c_str(),
                        show(on ? fg : bg).c_str());
          cell_wrong = true;
        }
      }
      wrong += cell_wrong;
    }
  }
  std::printf("%u of %u cells differ (%u lit pixels expected)\n", wrong, cells, lit);
  return wrong == 0 && lit > 0 ? 0 : 1;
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
      if (near(seen, bands[x / 80])) continue;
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
      if (near(seen, {0, 0, 0}) != on) continue;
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
  if (!(mode == "text" && (argc == 4 || argc == 5)) && !(mode == "fb" && argc == 4) &&
      !(mode == "bands" && argc == 3)) {
    std::fprintf(stderr, "usage: vnc_check text SCREENSHOT REPORT [SNAPSHOT] | bands SCREENSHOT"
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
  auto read_all = [](const char* path) {
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  };
  std::string report = read_all(argv[3]);
  if (mode == "fb") return check_frame_buffer(pic, report);
  if (argc == 5) {
    std::string snapshot = read_all(argv[4]);
    if (snapshot.empty()) {
      std::printf("no text snapshot at %s\n", argv[4]);
      return 1;
    }
    return check_text(pic, report, &snapshot);
  }
  return check_text(pic, report, nullptr);
}
