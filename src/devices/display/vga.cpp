/*
 * Emulates a VGA adapter with an optional VBE display interface. Guest port writes change register
 * state, guest memory writes change plane or packed-pixel bytes, and both mark the screen tiles
 * they affect. A periodic timer calls update(), which picks the text, planar or packed-pixel
 * refresh and hands the changed parts to current_gui. The stretch marked_begin to marked_end lets
 * repeated writes into one tile skip the marking, so code that changes the layout or clears tile
 * flags has to forget it. init() must run before the state is registered, because it allocates the
 * video memory.
 */
#include "devices/display/vga.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "framework/devices.h"
#include "framework/memory.h"
#include "framework/pc_system.h"
#include "framework/siminterface.h"
#include "framework/state_list.h"
#include "ui/gui.h"

// Set by the constructor and cleared by the destructor if it still points to that object.
// update_interval_changed needs it because a parameter handler is not given the device.
qz_vga_c* the_vga = nullptr;

namespace {

const char PORT_NAME[] = "vga video";
// Plane 2 offsets of the eight fonts, indexed by the number write_sequencer builds from bits 0, 1
// and 4 of the character map select register. Bit 4 is the top bit of that number, so a register
// value of 0x10 gives index 4, the font at 0x2000.
const uint16_t charmap_offsets[8] = {0x0000, 0x4000, 0x8000, 0xC000,
                                     0x2000, 0x6000, 0xA000, 0xE000};

// VBE display interface registers.
enum {
  // Register numbers the guest writes to the index port 0x1CE. The order of the names gives the
  // numbers, from VBE_ID at 0 to VBE_VIDEO_MEMORY_64K at 10, so a name inserted in between would
  // renumber the guest's interface.
  VBE_ID = 0, VBE_XRES, VBE_YRES, VBE_BPP, VBE_ENABLE, VBE_BANK, VBE_VIRT_WIDTH,
  VBE_VIRT_HEIGHT, VBE_X_OFFSET, VBE_Y_OFFSET, VBE_VIDEO_MEMORY_64K
};
// Bits of the VBE_ENABLE register. VBE_NOCLEAR counts just at the moment a mode is switched on and
// is not reported when the register is read back.
enum { VBE_ENABLED = 0x01, VBE_GETCAPS = 0x02, VBE_8BIT_DAC = 0x20, VBE_LFB = 0x40,
       VBE_NOCLEAR = 0x80 };
// Resolution writes from the guest are checked against these limits. The host screen's size, which
// init asks for, lowers what the capability reads report but does not restrict what may be set.
constexpr uint16_t VBE_MAX_XRES = 2560, VBE_MAX_YRES = 1600, VBE_MAX_BPP = 32;

const char* extension_name() {
  return sim_interface->lookup_param_string("display.vga_extension")->getptr();
}

// Runs when display.vga_update_interval changes: re-arms the refresh timer, with 40000
// microseconds as the shortest period, and keeps one cursor phase near 300 ms whatever the period.
// An interval of 100000 gives 3 refreshes per phase, one of 300000 or more gives 1. Without a
// timer the value passes through unclamped.
int64_t update_interval_changed(qz_param_c*, int set, int64_t value) {
  if (set && the_vga && the_vga->timer_id != qz_vga_c::TIMER_NONE) {
    if (value < 40000) value = 40000;
    pc_system.arm_timer_ticks(the_vga->timer_id,
                                   uint64_t(double(value) * pc_system.ticks_per_usec), true);
    the_vga->cursor_blink_updates = value < 300000 ? uint32_t(300000 / value) : 1;
  }
  return value;
}

// The count is taken modulo 8, and the bits pushed out on the right come back on the left: 0x81
// rotated by 1 is 0xC0.
uint8_t rotate_right(uint8_t v, unsigned n) {
  n &= 7;
  return n ? uint8_t((v >> n) | (v << (8 - n))) : v;
}

}  // namespace

qz_vga_c::qz_vga_c()
    : misc_output(), CRTC(), attribute_ctrl(), pel(), graphics_ctrl(), sequencer(), enabled(false),
      vbe(), vga_mem_updated(false), line_offset(0), line_compare(0), vertical_display_end(0),
      cursor_blink_updates(1), vga_tile_updated(), memsize(0), text_snapshot(), tile_buffer(),
      charmap_address(0), x_dotclockdiv2(false), y_doublescan(false), last_bpp(8),
      timer_id(TIMER_NONE), extension_init(false), extension_checked(false),
      vbe_personality(false), old_width(0), old_height(0), old_max_scanline(0),
      blink_countdown(1), cursor_visible(false) {
  set_prefix("VGA");
  the_vga = this;
}

// Detaches the interval handler before the_vga is cleared, so that a later change of the parameter
// does not call into a display that is gone. The parameter may be missing, hence the test.
qz_vga_c::~qz_vga_c() {
  if (qz_param_num_c* p = sim_interface->lookup_param_num("display.vga_update_interval"))
    p->set_handler(nullptr);
  if (the_vga == this) the_vga = nullptr;
}

// Replaces video memory with a zeroed block and frees the former one. Pointers taken from memory
// earlier, such as the one register_vga_state hands to the state list, are stale after this call.
void qz_vga_c::allocate_memory(uint32_t size) {
  memory.reset(new uint8_t[size]());
  memsize = size;
}

// ------------------------------------------------------------------ set-up

void qz_vga_c::install_vga_ports(io_read_handler_t read, io_write_handler_t write) {
  // Widths each port range is registered with; last is inclusive. Writes get 3 in every row,
  // because guests set an index port and the data port after it with one word access, which
  // write_handler splits. Reads get 3 for fewer ports.
  struct port_widths { uint16_t first, last; uint8_t read, write; };
  static const port_widths ports[] = {
      {0x3B4, 0x3B5, 1, 3}, {0x3BA, 0x3BA, 1, 3}, {0x3C0, 0x3C0, 3, 3}, {0x3C1, 0x3C3, 1, 3},
      {0x3C4, 0x3C4, 3, 3}, {0x3C5, 0x3CD, 1, 3}, {0x3CE, 0x3CE, 3, 3}, {0x3CF, 0x3CF, 1, 3},
      {0x3D4, 0x3D5, 3, 3}, {0x3DA, 0x3DA, 1, 3}};
  for (const port_widths& p : ports) {
    for (uint32_t port = p.first; port <= p.last; port++) {
      device_hub.add_io_read_handler(this, read, port, PORT_NAME, p.read);
      device_hub.add_io_write_handler(this, write, port, PORT_NAME, p.write);
    }
  }
}

// Starts the periodic refresh and hooks the interval parameter. A second call leaves the running
// timer alone and just recomputes the blink count; 50000 microseconds gives 6 refreshes per cursor
// phase. The handler is registered with this as its argument, which vga_timer_handler casts back.
void qz_vga_c::install_vga_timer(void (*handler)(void*)) {
  qz_param_num_c* interval = sim_interface->lookup_param_num("display.vga_update_interval");
  int64_t usec = std::max<int64_t>(interval->get(), 40000);
  if (timer_id == TIMER_NONE) {
    timer_id = pc_system.add_timer_ticks(this, handler,
                                         uint64_t(double(usec) * pc_system.ticks_per_usec), true,
                                         true, "vga");
    interval->set_handler(update_interval_changed);
    interval->set_runtime_param(1);
  }
  cursor_blink_updates = usec < 300000 ? uint32_t(300000 / usec) : 1;
}

// Puts the registers into their start state, then sets up memory, ports, timer and GUI. The
// extension name has to be read before the memory is allocated, as it decides the size. For names
// other than empty, none and vbe, extension_init stays false here, and the first reset panics
// unless something else has set it by then.
void qz_vga_c::init() {
  set_line_offset(80);
  // The largest value ten bits can hold. A split screen needs line_compare below
  // vertical_display_end, so none appears until the guest programs one.
  line_compare = 1023;
  vertical_display_end = 399;
  enabled = true;
  misc_output = {true, true, 0, false, true, true};
  CRTC = {};
  attribute_ctrl = {};
  attribute_ctrl.video_enabled = true;
  attribute_ctrl.color_plane_enable = 0x0F;
  attribute_ctrl.mode_ctrl.enable_line_graphics = true;
  pel = {};
  pel.dac_state = 1;
  pel.mask = 0xFF;
  graphics_ctrl = {};
  // Selects the B0000-B7FFF window in window_offset until the guest programs another one.
  graphics_ctrl.memory_mapping = 2;
  sequencer = {};
  // update() draws nothing while either reset flag is clear, so both start out set.
  sequencer.reset1 = sequencer.reset2 = true;
  sequencer.extended_mem = sequencer.odd_even = true;
  charmap_address = 0;
  x_dotclockdiv2 = y_doublescan = false;
  last_bpp = 8;
  std::memset(vga_tile_updated, 0, sizeof(vga_tile_updated));

  std::string ext = extension_name();
  // The Cirrus personality's own byte path (its mem_write) sees every
  // window write.
  chain4_whole_writes = ext != "cirrus";
  vbe_personality = ext == "vbe";
  // Any other name is reported at the first reset and runs as plain VGA,
  // so no path ever meets a missing video memory.
  allocate_memory(vbe_personality ? VBE_MEMORY_SIZE : VGA_MEMORY_SIZE);
  if (ext.empty() || ext == "none") extension_init = true;

  physical_memory.add_memory_handler(this, vga_mem_read_handler, vga_mem_write_handler, 0xA0000,
                                     0xBFFFF);
  // Clears bits 4 and 5 of the CMOS equipment byte. These name the primary display, and 00 stands
  // for an adapter with its own BIOS, as EGA and VGA have.
  device_hub.dev_cmos->set_reg(0x14, device_hub.dev_cmos->get_reg(0x14) & 0xCF);

  // The Cirrus personality installs its own port and timer handlers.
  if (ext != "cirrus") {
    install_vga_ports(read_handler, write_handler);
    install_vga_timer(vga_timer_handler);
  }

  // The front-end gets "tamvu" and the words of the options.
  std::vector<std::string> words = {"tamvu"};
  std::string options = sim_interface->lookup_param_string("display.displaylib_options")->getptr();
  size_t start = 0;
  // Start may equal the length, so a trailing comma yields one more, empty word: "a," is passed on
  // as "a" and "". An empty option string adds no word at all.
  while (!options.empty() && start <= options.size()) {
    size_t comma = options.find(',', start);
    std::string word = options.substr(start, comma == std::string::npos ? std::string::npos
                                                                        : comma - start);
    // Blanks inside a word go as well as those around it. strchr also finds the terminating NUL of
    // its list, so the extra test of c keeps a NUL character from counting as a blank.
    word.erase(std::remove_if(word.begin(), word.end(),
                              [](char c) { return std::strchr(" \t\n\v\f\r", c) && c; }),
               word.end());
    // The limit includes the leading "tamvu", which leaves room for 15 option words.
    if (words.size() < 16)
      words.push_back(word);
    else
      panic("too many parameters, max is 16\n");
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  // The pointers refer to the strings inside words, so they are collected after the last
  // push_back; a vector that grows would move its strings and leave them dangling.
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  if (current_gui)
    current_gui->init_display(int(argv.size()), argv.data(), VGA_TILE_WIDTH, VGA_TILE_HEIGHT);

  // The memory handlers test these fields in every personality, so they are set before the early
  // return for the ones without VBE.
  vbe.enabled = false;
  vbe.dac_8bit = false;
  vbe.lfb_base = 0;
  if (!vbe_personality) return;

  for (uint32_t port : {0x1CEu, 0x1CFu}) {
    device_hub.add_io_read_handler(this, vbe_read_handler, port, PORT_NAME, 7);
    device_hub.add_io_write_handler(this, vbe_write_handler, port, PORT_NAME, 7);
  }
  // With the PCI function in a slot, lfb_base stays 0 and the frame buffer is not decoded until
  // set_lfb_pci_base maps it through BAR0. Without it, the frame buffer sits at the fixed default
  // address.
  bool pci_function = sim_interface->lookup_param_bool("pci.i440fx_support")->get() &&
                      device_hub.dev_pci_bridge->is_pci_slot_device("pcivga");
  if (!pci_function) {
    vbe.lfb_base = VBE_LFB_DEFAULT;
    physical_memory.add_memory_handler(this, vga_mem_read_handler, vga_mem_write_handler,
                                       VBE_LFB_DEFAULT, VBE_LFB_DEFAULT + VBE_MEMORY_SIZE - 1);
  }
  vbe.cur_dispi = 0xB0C0;
  vbe.bpp = 8;
  vbe.offset_x = vbe.offset_y = 0;
  vbe.curindex = 0;
  vbe.bank = 0;
  vbe.xres = vbe.virtual_xres = 640;
  vbe.yres = vbe.virtual_yres = 480;
  vbe.bpp_multiplier = 1;
  vbe.virtual_start = 0;
  vbe.lfb_enabled = vbe.get_capabilities = false;
  // Stands in for the host's screen when there is no GUI to ask.
  uint16_t w = 1024, h = 768, bpp = 32;
  if (current_gui) current_gui->query_host_screen(&w, &h, &bpp);
  vbe.max_xres = std::min<uint16_t>(w, VBE_MAX_XRES);
  vbe.max_yres = std::min<uint16_t>(h, VBE_MAX_YRES);
  vbe.max_bpp = std::min<uint16_t>(bpp, VBE_MAX_BPP);
  extension_init = true;
}

// Checks the extension name once, at the first reset. By then a personality with its own set-up
// must have set extension_init; later resets return at once and leave the registers as they are.
void qz_vga_c::reset(unsigned) {
  if (extension_checked) return;
  extension_checked = true;
  if (!extension_init) panic("unknown display extension: %s", extension_name());
}

void qz_vga_c::register_state() { register_vga_state(sim_interface->get_state_root()); }

// Ties the names in the saved state to the live fields. It passes on the current memory pointer
// and size, so allocate_memory must have run before and must not run again afterwards. The vbe
// group exists just for that personality. Reciprocals, tile marks, the pixel converter and
// lfb_base are not listed; after_restore and set_lfb_pci_base rebuild them.
void qz_vga_c::register_vga_state(qz_list_c* parent) {
  qz_state_list_c list(parent, "vga", "VGA Adapter State");
  list.list("misc_output")
      .flag("color_emulation", &misc_output.color_emulation)
      .flag("enable_ram", &misc_output.enable_ram)
      .hex("clock_select", &misc_output.clock_select)
      .flag("select_high_bank", &misc_output.select_high_bank)
      .flag("horiz_sync_pol", &misc_output.horiz_sync_pol)
      .flag("vert_sync_pol", &misc_output.vert_sync_pol);
  qz_state_list_c crtc = list.list("CRTC");
  crtc.hex("address", &CRTC.address);
  crtc.list("reg").hex_each("0x%02x", CRTC.reg);
  crtc.flag("write_protect", &CRTC.write_protect);
  qz_state_list_c attr = list.list("attribute_ctrl");
  attr.flag("flip_flop", &attribute_ctrl.flip_flop)
      .hex("address", &attribute_ctrl.address)
      .flag("video_enabled", &attribute_ctrl.video_enabled);
  attr.list("palette_reg").hex_each("0x%02x", attribute_ctrl.palette_reg);
  attr.hex("overscan_color", &attribute_ctrl.overscan_color)
      .hex("color_plane_enable", &attribute_ctrl.color_plane_enable)
      .hex("horiz_pel_panning", &attribute_ctrl.horiz_pel_panning)
      .hex("color_select", &attribute_ctrl.color_select);
  auto& mc = attribute_ctrl.mode_ctrl;
  attr.list("mode_ctrl")
      .flag("graphics_alpha", &mc.graphics_alpha)
      .flag("display_type", &mc.display_type)
      .flag("enable_line_graphics", &mc.enable_line_graphics)
      .flag("blink_intensity", &mc.blink_intensity)
      .flag("pixel_panning_compat", &mc.pixel_panning_compat)
      .flag("pixel_clock_select", &mc.pixel_clock_select)
      .flag("internal_palette_size", &mc.internal_palette_size);
  list.list("pel")
      .hex("write_data_register", &pel.write_data_register)
      .hex("write_data_cycle", &pel.write_data_cycle)
      .hex("read_data_register", &pel.read_data_register)
      .hex("read_data_cycle", &pel.read_data_cycle)
      .hex("dac_state", &pel.dac_state)
      .hex("mask", &pel.mask);
  list.bytes("pel_data", pel.data, sizeof(pel.data));
  auto& g = graphics_ctrl;
  list.list("graphics_ctrl")
      .hex("index", &g.index).hex("set_reset", &g.set_reset)
      .hex("enable_set_reset", &g.enable_set_reset).hex("color_compare", &g.color_compare)
      .hex("data_rotate", &g.data_rotate).hex("raster_op", &g.raster_op)
      .hex("read_map_select", &g.read_map_select).hex("write_mode", &g.write_mode)
      .hex("read_mode", &g.read_mode).flag("odd_even", &g.odd_even)
      .flag("chain_odd_even", &g.chain_odd_even).hex("shift_reg", &g.shift_reg)
      .flag("graphics_alpha", &g.graphics_alpha).hex("memory_mapping", &g.memory_mapping)
      .hex("color_dont_care", &g.color_dont_care).hex("bitmask", &g.bitmask)
      .hex("latch0", &g.latch[0]).hex("latch1", &g.latch[1])
      .hex("latch2", &g.latch[2]).hex("latch3", &g.latch[3]);
  auto& s = sequencer;
  list.list("sequencer")
      .hex("index", &s.index).hex("map_mask", &s.map_mask)
      .flag("reset1", &s.reset1).flag("reset2", &s.reset2)
      .hex("reg1", &s.reg1).hex("char_map_select", &s.char_map_select)
      .flag("extended_mem", &s.extended_mem).flag("odd_even", &s.odd_even)
      .flag("chain_four", &s.chain_four);
  list.flag("enabled", &enabled)
      .hex("line_offset", &line_offset)
      .hex("line_compare", &line_compare)
      .hex("vertical_display_end", &vertical_display_end)
      .hex("charmap_address", &charmap_address)
      .flag("x_dotclockdiv2", &x_dotclockdiv2)
      .flag("y_doublescan", &y_doublescan)
      .hex("last_bpp", &last_bpp)
      .bytes("memory", memory.get(), int(memsize));
  if (!vbe_personality) return;
  list.list("vbe")
      .hex("cur_dispi", &vbe.cur_dispi).hex("xres", &vbe.xres).hex("yres", &vbe.yres)
      .hex("bpp", &vbe.bpp).hex("bank", &vbe.bank).flag("enabled", &vbe.enabled)
      .hex("curindex", &vbe.curindex).hex("visible_screen_size", &vbe.visible_screen_size)
      .hex("offset_x", &vbe.offset_x).hex("offset_y", &vbe.offset_y)
      .hex("virtual_xres", &vbe.virtual_xres).hex("virtual_yres", &vbe.virtual_yres)
      .hex("virtual_start", &vbe.virtual_start).hex("bpp_multiplier", &vbe.bpp_multiplier)
      .flag("lfb_enabled", &vbe.lfb_enabled).flag("get_capabilities", &vbe.get_capabilities)
      .flag("dac_8bit", &vbe.dac_8bit);
}

// Sends all 256 DAC entries to the GUI as 8-bit components. With the 6-bit DAC a component is
// multiplied by 4, so the full value 63 becomes 252; with the 8-bit DAC it goes out unchanged.
void qz_vga_c::send_palette() {
  if (!current_gui) return;
  unsigned scale = vbe.dac_8bit ? 1 : 4;
  for (unsigned i = 0; i < 256; i++)
    current_gui->set_palette_entry(i, uint8_t(pel.data[i * 3] * scale),
                                   uint8_t(pel.data[i * 3 + 1] * scale),
                                   uint8_t(pel.data[i * 3 + 2] * scale));
}

// Rebuilds what follows from the restored registers and draws at once. Range clamps come first,
// because the later steps use the clamped values as divisors, table indexes and memory offsets.
void qz_vga_c::after_restore() {
  // Values a damaged state file could hold beyond their fields' ranges.
  vbe.bank &= 0xFF;
  // memsize is at least 1 here because init has allocated the memory; with 0 the subtraction would
  // wrap and the clamp would let everything through.
  vbe.virtual_start = std::min(vbe.virtual_start, memsize - 1);
  if (vbe.bpp_multiplier > 4 || vbe.bpp_multiplier == 0) vbe.bpp_multiplier = 1;
  graphics_ctrl.memory_mapping &= 3;
  graphics_ctrl.shift_reg &= 3;
  // The state holds line_offset but not its reciprocal, so the value is set again through the
  // function that computes both.
  set_line_offset(line_offset);
  tile_bytes_divider.set(VGA_TILE_WIDTH * vbe.bpp_multiplier);
  forget_marked_stretch();
  converter.valid = false;
  send_palette();
  reload_glyphs();
  // A size the restored mode is unlikely to have, so the next text or planar refresh sees a
  // difference and announces the real size to the GUI.
  old_width = 2560;
  old_height = 1600;
  redraw_area(0, 0, 2560, 1600);
  // update_vbe does not announce a size itself, so a restored VBE mode has to be reported here, as
  // vbe_set_mode does when the guest switches one on.
  if (vbe.enabled && current_gui) current_gui->dimension_update(vbe.xres, vbe.yres, 0, 0, vbe.bpp);
  update();
  if (current_gui) current_gui->flush_display();
}

// ---------------------------------------------------------- text snapshot

void qz_vga_c::get_text_snapshot(uint8_t** text, unsigned* rows, unsigned* columns) {
  // In a graphics mode both counts are 0 and *text is not touched, so a caller has to look at the
  // counts before it uses the pointer.
  if (graphics_ctrl.graphics_alpha || vbe.enabled) {
    *rows = *columns = 0;
    return;
  }
  *text = text_snapshot;
  unsigned cols = CRTC.reg[1] + 1u;
  // Screen lines divided by the character height: 400 lines with 15 in the low bits of CR09 give
  // 400 / 16 = 25 rows. The result is then limited to what fits at two bytes per character.
  unsigned r = (vertical_display_end + 1) / ((CRTC.reg[9] & 0x1Fu) + 1);
  // Never more rows than the copy holds.
  unsigned stride = std::max(cols * 2, 1u);
  *rows = std::min(r, TEXT_SNAPSHOT_SIZE / stride);
  *columns = cols;
}

uint8_t qz_vga_c::get_palette_reg(uint8_t index) {
  return attribute_ctrl.palette_reg[index & 0x0F];
}

void qz_vga_c::trigger_timer(void*) {
  update();
  if (current_gui) current_gui->flush_display();
}

void qz_vga_c::vga_timer_handler(void* owner) {
  qz_vga_c* vga = static_cast<qz_vga_c*>(owner);
  vga->update();
  if (current_gui) current_gui->flush_display();
}

// ------------------------------------------------------------- tile marks

void qz_vga_c::mark_tile(unsigned x, unsigned y) {
  unsigned c = x / VGA_TILE_WIDTH, r = y / VGA_TILE_HEIGHT;
  // Positions beyond the tile arrays are dropped, so callers may pass coordinates off the screen
  // without checking them.
  if (c < TILE_COLUMNS && r < TILE_ROWS) vga_tile_updated[c][r] = true;
}

// Sets the tile flags alone; update() gets to look at them once vga_mem_updated is set too.
void qz_vga_c::mark_all() {
  std::memset(vga_tile_updated, 1, sizeof(vga_tile_updated));
}

// Marks an area for the next refresh. Text mode does not use tile flags: there the saved copy of
// the screen is cleared instead, as update_text hands it to the GUI as the old text. An empty area
// does nothing, not even setting vga_mem_updated, which is why some callers put 640x480 in place
// of a size of 0.
void qz_vga_c::redraw_area(unsigned x0, unsigned y0, unsigned width, unsigned height) {
  if (width == 0 || height == 0) return;
  vga_mem_updated = true;
  if (!graphics_ctrl.graphics_alpha && !vbe.enabled) {
    std::memset(text_snapshot, 0, sizeof(text_snapshot));
    return;
  }
  // The last pixel of the area, not the one after it, picks the last tile; an area that ends at a
  // tile's edge would otherwise mark the next tile too.
  unsigned c1 = std::min((x0 + width - 1) / VGA_TILE_WIDTH, TILE_COLUMNS - 1);
  unsigned r1 = std::min((y0 + height - 1) / VGA_TILE_HEIGHT, TILE_ROWS - 1);
  for (unsigned c = x0 / VGA_TILE_WIDTH; c <= c1; c++)
    for (unsigned r = y0 / VGA_TILE_HEIGHT; r <= r1; r++) vga_tile_updated[c][r] = true;
}

// -------------------------------------------------------------- registers

uint32_t qz_vga_c::read_handler(void* owner, uint32_t port, unsigned len) {
  qz_vga_c* vga = static_cast<qz_vga_c*>(owner);
  if (len == 2) return vga->read_port(port) | (uint32_t(vga->read_port(port + 1)) << 8);
  return vga->read_port(port);
}

void qz_vga_c::write_handler(void* owner, uint32_t port, uint32_t value, unsigned len) {
  qz_vga_c* vga = static_cast<qz_vga_c*>(owner);
  // Low byte to the port, high byte to the next one, in that order: the word 0x0F02 written to
  // 0x3C4 first selects sequencer register 2, then stores 0x0F in it as the map mask.
  if (len == 2) {
    vga->write_port(port, uint8_t(value));
    vga->write_port(port + 1, uint8_t(value >> 8));
  } else if (len == 1) {
    vga->write_port(port, uint8_t(value));
  } else {
    vga->panic("Weird VGA write size");
  }
}

// The port is answered only when it belongs to the emulation (mono 0x3Bx,
// colour 0x3Dx) that the misc output register selects.
uint8_t qz_vga_c::read_port(uint32_t port) {
  if ((port >= 0x3B0 && port <= 0x3BF && misc_output.color_emulation) ||
      (port >= 0x3D0 && port <= 0x3DF && !misc_output.color_emulation))
    return 0xFF;
  switch (port) {
    case 0x3BA:
    case 0x3DA: {
      // Reading the status makes the next write to 0x3C0 an index again. Guests rely on this to
      // get the attribute controller into a known state.
      attribute_ctrl.flip_flop = false;
      uint64_t t = pc_system.now_usec();
      uint8_t status = 0;
      unsigned lines = 480;
      // The sync polarities tell the number of lines: horizontal clear with vertical set means
      // 400, horizontal set with vertical clear means 350, and two equal bits mean 480.
      if (!misc_output.horiz_sync_pol || !misc_output.vert_sync_pol)
        lines = misc_output.vert_sync_pol ? 400 : (misc_output.horiz_sync_pol ? 350 : 480);
      // A frame lasts 13888 microseconds, about 72 Hz. In its first 70 both the vertical retrace
      // bit and the display-off bit read 1; later the display-off bit alone shows once per line.
      // At 400 lines that is each microsecond divisible by 13888 / 400 = 34. Guests that poll for
      // either edge would hang if the bits stood still.
      if (t % 13888 < 70) status |= 0x09;
      else if (t % (13888 / lines) == 0) status |= 0x01;
      return status;
    }
    case 0x3C0:
      return attribute_ctrl.flip_flop ? 0 : uint8_t(attribute_ctrl.address |
                                                    (attribute_ctrl.video_enabled ? 0x20 : 0));
    case 0x3C1: {
      uint32_t a = attribute_ctrl.address;
      if (a < 0x10) return attribute_ctrl.palette_reg[a];
      const auto& m = attribute_ctrl.mode_ctrl;
      switch (a) {
        case 0x10:
          return uint8_t(m.graphics_alpha | (m.display_type << 1) |
                         (m.enable_line_graphics << 2) | (m.blink_intensity << 3) |
                         (m.pixel_panning_compat << 5) | (m.pixel_clock_select << 6) |
                         (m.internal_palette_size << 7));
        case 0x11: return attribute_ctrl.overscan_color;
        case 0x12: return attribute_ctrl.color_plane_enable;
        case 0x13: return attribute_ctrl.horiz_pel_panning;
        case 0x14: return attribute_ctrl.color_select;
        default: return 0;
      }
    }
    case 0x3C2: return 0;
    case 0x3C3: return enabled;
    case 0x3C4: return sequencer.index;
    case 0x3C5:
      switch (sequencer.index) {
        case 0: return uint8_t(sequencer.reset1 | (sequencer.reset2 << 1));
        case 1: return sequencer.reg1;
        case 2: return sequencer.map_mask;
        case 3: return sequencer.char_map_select;
        case 4:
          return uint8_t((sequencer.extended_mem << 1) | (sequencer.odd_even << 2) |
                         (sequencer.chain_four << 3));
        default: return 0;
      }
    case 0x3C6: return pel.mask;
    case 0x3C7: return pel.dac_state;
    case 0x3C8: return pel.write_data_register;
    case 0x3C9: {
      // Data is returned just after a write to 0x3C7 has chosen a read index. Three reads deliver
      // one entry's components, then the index moves on, so a guest can read successive entries
      // without setting it again.
      if (pel.dac_state != 0x03) return 0;
      uint8_t v = pel.data[pel.read_data_register * 3 + pel.read_data_cycle];
      if (++pel.read_data_cycle >= 3) {
        pel.read_data_cycle = 0;
        pel.read_data_register++;
      }
      return v;
    }
    case 0x3CA: return 0;
    case 0x3CC:
      return uint8_t(misc_output.color_emulation | (misc_output.enable_ram << 1) |
                     ((misc_output.clock_select & 3) << 2) | (misc_output.select_high_bank << 5) |
                     (misc_output.horiz_sync_pol << 6) | (misc_output.vert_sync_pol << 7));
    case 0x3CE: return graphics_ctrl.index;
    case 0x3CF: {
      const auto& g = graphics_ctrl;
      switch (g.index) {
        case 0: return g.set_reset;
        case 1: return g.enable_set_reset;
        case 2: return g.color_compare;
        case 3: return uint8_t(((g.raster_op & 3) << 3) | (g.data_rotate & 7));
        case 4: return g.read_map_select;
        case 5:
          return uint8_t((g.shift_reg << 5) | (g.odd_even << 4) | (g.read_mode << 3) |
                         (g.write_mode & 3));
        case 6:
          return uint8_t((g.memory_mapping << 2) | (g.chain_odd_even << 1) | g.graphics_alpha);
        case 7: return g.color_dont_care;
        case 8: return g.bitmask;
        default: return 0;
      }
    }
    case 0x3B4:
    case 0x3D4: return CRTC.address;
    case 0x3B5:
    case 0x3D5: return CRTC.address <= 0x18 ? CRTC.reg[CRTC.address] : 0;
    default: return 0;
  }
}

// Derives pitch, display end and line compare from the raw registers. CR13 is scaled by 8 in
// doubleword mode (CR14 bit 6), by 2 in byte mode (CR17 bit 6) and by 4 otherwise: 40 is a pitch
// of 320, 80 or 160 bytes.
void qz_vga_c::recompute_crtc() {
  uint32_t bytes = uint32_t(CRTC.reg[0x13]) << 1;
  if (CRTC.reg[0x14] & 0x40)
    bytes <<= 2;
  else if (!(CRTC.reg[0x17] & 0x40))
    bytes <<= 1;
  // A VBE packed-pixel mode keeps its own pitch.
  if (!vbe.enabled || vbe.bpp == 4) set_line_offset(bytes);
  // Ten bits spread over two registers: CR12 has the low eight, CR07 bit 1 is bit 8 and CR07 bit 6
  // is bit 9. CR12 = 0x8F with CR07 = 0x1F gives 0x18F, the last of 400 lines.
  vertical_display_end = CRTC.reg[0x12] | ((CRTC.reg[0x07] & 0x02u) << 7) |
                         ((CRTC.reg[0x07] & 0x40u) << 3);
  // Built the same way from CR18, with bit 8 in CR07 bit 4 and bit 9 in CR09 bit 6.
  line_compare = CRTC.reg[0x18] | ((CRTC.reg[0x07] & 0x10u) << 4) |
                 ((CRTC.reg[0x09] & 0x40u) << 3);
  // Set when CR09 asks for a repeated scan line, by its top bit or by a non-zero line count. The
  // CGA drawing and marking code uses it to show each line twice.
  y_doublescan = (CRTC.reg[0x09] & 0x9F) != 0;
}

void qz_vga_c::write_crtc(uint8_t index, uint8_t value) {
  if (index > 0x18) return;
  // Registers 0-7 are locked while CR11 bit 7 is set, except the overflow
  // register's line compare bit.
  if (CRTC.write_protect && index <= 7) {
    // With CR07 at 0x1F and the lock on, writing 0x00 stores 0x0F: bit 4 follows the guest and the
    // rest stays.
    if (index == 7) value = uint8_t((CRTC.reg[7] & ~0x10) | (value & 0x10));
    else return;
  }
  // The VBE mode keeps its own geometry while the BIOS programs these.
  if (vbe.enabled && vbe.bpp != 4 && (index == 0x13 || index == 0x14 || index == 0x17)) {
    // The value is kept for reading back and for the time after the VBE mode, when recompute_crtc
    // uses it; until then pitch and picture do not change.
    CRTC.reg[index] = value;
    return;
  }
  // An unchanged value ends here, which spares a redraw of the whole screen when the guest
  // rewrites the same settings.
  if (CRTC.reg[index] == value) return;
  CRTC.reg[index] = value;
  if (index == 0x11) CRTC.write_protect = value & 0x80;
  recompute_crtc();
  if (vbe.enabled && vbe.bpp != 4) return;
  switch (index) {
    case 0x0A: case 0x0B: case 0x0E: case 0x0F:
      vga_mem_updated = true;  // the cursor moved
      break;
    default:
      // After a mode change the old size may be 0, and redraw_area ignores an empty area, so
      // 640x480 takes its place.
      redraw_area(0, 0, old_width ? old_width : 640, old_height ? old_height : 480);
      break;
  }
}

// Copies the active font from plane 2 into the GUI's glyph table and marks all 256 glyphs as
// changed. Each takes 32 bytes whatever the character height, so glyph 65 starts 2080 bytes into
// the font. Later writes to single font bytes are passed on by mem_write.
void qz_vga_c::reload_glyphs() {
  if (!current_gui) return;
  const uint8_t* font = plane(2) + charmap_address;
  for (unsigned c = 0; c < 256; c++) {
    std::memcpy(current_gui->glyph_table[c], font + c * 32, 32);
    current_gui->glyph_dirty[c] = true;
  }
  current_gui->glyphs_dirty = true;
}

void qz_vga_c::write_sequencer(uint8_t value) {
  auto& s = sequencer;
  switch (s.index) {
    case 0:
      s.reset1 = value & 1;
      s.reset2 = value & 2;
      break;
    case 1: {
      // Bit 0 sets 8 or 9 dots per character and bit 5 turns the screen off; a change in either
      // calls for a redraw.
      bool changed = ((s.reg1 ^ value) & 0x21) != 0;
      s.reg1 = value & 0x3D;
      x_dotclockdiv2 = value & 0x08;
      if (changed) redraw_area(0, 0, old_width, old_height);
      break;
    }
    case 2: s.map_mask = value & 0x0F; break;
    case 3: {
      s.char_map_select = value & 0x3F;
      // Bits 0 and 1 stay in place and bit 4 moves down to bit 2, giving an index from 0 to 7. The
      // glyphs are reloaded just when this selects another offset.
      unsigned a = (value & 3) | ((value & 0x10) >> 2);
      if (charmap_offsets[a] != charmap_address) {
        charmap_address = charmap_offsets[a];
        reload_glyphs();
        vga_mem_updated = true;
      }
      break;
    }
    case 4:
      s.extended_mem = value & 0x02;
      // Kept as the guest writes it: a set bit means sequential addressing, so mem_write splits
      // odd and even addresses between the planes while this is false.
      s.odd_even = value & 0x04;
      s.chain_four = value & 0x08;
      break;
    default: break;
  }
}

void qz_vga_c::write_graphics(uint8_t value) {
  auto& g = graphics_ctrl;
  switch (g.index) {
    case 0: g.set_reset = value & 0x0F; break;
    case 1: g.enable_set_reset = value & 0x0F; break;
    case 2: g.color_compare = value & 0x0F; break;
    case 3:
      g.data_rotate = value & 7;
      g.raster_op = (value >> 3) & 3;
      break;
    case 4: g.read_map_select = value & 3; break;
    case 5: {
      uint8_t old_shift = g.shift_reg;
      g.write_mode = value & 3;
      g.read_mode = (value >> 3) & 1;
      g.odd_even = value & 0x10;
      g.shift_reg = (value >> 5) & 3;
      // The shift mode decides how plane bytes turn into pixels, so the same memory now looks
      // different.
      if (old_shift != g.shift_reg) redraw_area(0, 0, old_width, old_height);
      break;
    }
    case 6: {
      bool old_alpha = g.graphics_alpha;
      uint8_t old_mapping = g.memory_mapping;
      g.graphics_alpha = value & 1;
      g.chain_odd_even = value & 2;
      g.memory_mapping = (value >> 2) & 3;
      // The redraw comes first because it needs the old size. The zeros stored after it make the
      // next refresh see a new size and announce it to the GUI.
      if (old_alpha != g.graphics_alpha || old_mapping != g.memory_mapping) {
        redraw_area(0, 0, old_width, old_height);
        old_width = old_height = 0;
      }
      break;
    }
    case 7: g.color_dont_care = value & 0x0F; break;
    case 8: g.bitmask = value; break;
    default: break;
  }
}

// Port 0x3C0 takes an index and a data byte in turn, and flip_flop, toggled at the end of each
// write, tells which is due. Bit 5 of the index byte switches the video on or off, so a guest that
// changes the palette has to write an index with that bit set before the picture returns.
void qz_vga_c::write_attribute(uint8_t value) {
  auto& a = attribute_ctrl;
  if (!a.flip_flop) {
    bool was = a.video_enabled;
    a.video_enabled = value & 0x20;
    a.address = value & 0x1F;
    if (was != a.video_enabled) {
      if (!a.video_enabled && current_gui) current_gui->blank_display();
      else redraw_area(0, 0, old_width, old_height);
    }
  } else if (a.address < 0x10) {
    if (a.palette_reg[a.address] != value) {
      a.palette_reg[a.address] = value & 0x3F;
      redraw_area(0, 0, old_width, old_height);
    }
  } else {
    auto& m = a.mode_ctrl;
    switch (a.address) {
      case 0x10: {
        bool old_graphics = m.graphics_alpha;
        m.graphics_alpha = value & 0x01;
        m.display_type = value & 0x02;
        m.enable_line_graphics = value & 0x04;
        m.blink_intensity = value & 0x08;
        m.pixel_panning_compat = value & 0x20;
        m.pixel_clock_select = value & 0x40;
        m.internal_palette_size = value & 0x80;
        // A switch between text and graphics clears the old size, so the refresh announces the new
        // one. The redraw after it then falls back to 640x480.
        if (old_graphics != m.graphics_alpha) old_width = old_height = 0;
        redraw_area(0, 0, old_width ? old_width : 640, old_height ? old_height : 480);
        break;
      }
      case 0x11: a.overscan_color = value & 0x3F; break;
      case 0x12:
        a.color_plane_enable = value & 0x0F;
        redraw_area(0, 0, old_width, old_height);
        break;
      case 0x13:
        a.horiz_pel_panning = value & 0x0F;
        redraw_area(0, 0, old_width, old_height);
        break;
      case 0x14:
        a.color_select = value & 0x0F;
        redraw_area(0, 0, old_width, old_height);
        break;
      default: break;
    }
  }
  a.flip_flop = !a.flip_flop;
}

void qz_vga_c::write_port(uint32_t port, uint8_t value) {
  forget_marked_stretch();  // the layout the marks were made for may change
  if ((port >= 0x3B0 && port <= 0x3BF && misc_output.color_emulation) ||
      (port >= 0x3D0 && port <= 0x3DF && !misc_output.color_emulation))
    return;
  switch (port) {
    case 0x3BA: case 0x3DA: break;  // feature control
    case 0x3C0: write_attribute(value); break;
    case 0x3C2:
      misc_output.color_emulation = value & 0x01;
      misc_output.enable_ram = value & 0x02;
      misc_output.clock_select = (value >> 2) & 3;
      misc_output.select_high_bank = value & 0x20;
      misc_output.horiz_sync_pol = value & 0x40;
      misc_output.vert_sync_pol = value & 0x80;
      break;
    case 0x3C3: enabled = value & 1; break;
    // Stored without a mask; an index with no register behind it is ignored on a write and reads
    // 0.
    case 0x3C4: sequencer.index = value; break;
    case 0x3C5: write_sequencer(value); break;
    case 0x3C6:
      if (pel.mask != value) {
        pel.mask = value;
        redraw_area(0, 0, old_width, old_height);
      }
      break;
    case 0x3C7:
      pel.read_data_register = value;
      pel.read_data_cycle = 0;
      pel.dac_state = 0x03;
      break;
    case 0x3C8:
      pel.write_data_register = value;
      pel.write_data_cycle = 0;
      pel.dac_state = 0x00;
      break;
    case 0x3C9: {
      // The index is kept in i because it moves on below, after the finished entry has been sent.
      unsigned i = pel.write_data_register;
      pel.data[i * 3 + pel.write_data_cycle] = value;
      // The GUI hears of an entry when its third component arrives, so it does not show a
      // half-changed colour. Its return value tells whether pixels already drawn must be drawn
      // again.
      if (++pel.write_data_cycle >= 3) {
        pel.write_data_cycle = 0;
        converter.palette_stale = true;
        unsigned scale = vbe.dac_8bit ? 1 : 4;
        if (current_gui &&
            current_gui->set_palette_entry(i, uint8_t(pel.data[i * 3] * scale),
                                           uint8_t(pel.data[i * 3 + 1] * scale),
                                           uint8_t(pel.data[i * 3 + 2] * scale)))
          redraw_area(0, 0, old_width, old_height);
        pel.write_data_register++;
      }
      break;
    }
    case 0x3CE: graphics_ctrl.index = value; break;
    case 0x3CF: write_graphics(value); break;
    case 0x3B4: case 0x3D4: CRTC.address = value & 0x7F; break;
    case 0x3B5: case 0x3D5: write_crtc(CRTC.address, value); break;
    default: break;
  }
}

// ----------------------------------------------------------- video memory

// The window of the memory map: A0000-BFFFF, A0000-AFFFF, B0000-B7FFF or
// B8000-BFFFF; false outside it.
static bool window_offset(uint8_t mapping, uint32_t addr, uint32_t* offset) {
  // Both tables are indexed by memory_mapping, which must be 0 to 3; write_graphics and
  // after_restore mask it to that range. Outside the window *offset is left unset, so callers must
  // check the result before using it.
  static const uint32_t base[4] = {0xA0000, 0xA0000, 0xB0000, 0xB8000};
  static const uint32_t size[4] = {0x20000, 0x10000, 0x8000, 0x8000};
  if (addr < base[mapping] || addr >= base[mapping] + size[mapping]) return false;
  *offset = addr - base[mapping];
  return true;
}

// The linear frame buffer and the VBE banked window take a whole access
// at once; the VGA window goes byte by byte through the latches.
bool qz_vga_c::vga_mem_read_handler(uint32_t addr, unsigned len, void* data, void* param) {
  qz_vga_c* vga = static_cast<qz_vga_c*>(param);
  uint8_t* out = static_cast<uint8_t*>(data);
  // True for the VBE modes that keep whole pixels in one linear array. The 4-bit mode uses planes
  // and takes the VGA path with its latches.
  bool packed = vga->vbe.enabled && vga->vbe.bpp != 4;
  // A base of 0 means that no frame buffer is mapped, so the address alone is not enough to
  // decide.
  if (vga->vbe.lfb_base && addr >= vga->vbe.lfb_base) {
    if (!packed) {
      std::memset(out, 0xFF, len);
      return true;
    }
    uint32_t offset = addr - vga->vbe.lfb_base;
    // The part of the access inside video memory: a 4-byte read that starts 2 bytes before the end
    // copies 2 bytes, and the rest read 0. With the offset already outside, n is 0 and the
    // subtraction is not evaluated.
    unsigned n = offset < vga->memsize ? std::min<uint32_t>(len, vga->memsize - offset) : 0;
    std::memcpy(out, vga->memory.get() + offset, n);
    std::memset(out + n, 0, len - n);
    return true;
  }
  // An access that runs over the end of the 64 KB window is left to the byte loop, which decides
  // for each address. Reads work through the bank even while the frame buffer is enabled; writes
  // do not.
  if (packed && addr >= 0xA0000 && addr + len <= 0xB0000) {
    // Each bank is 64 KB: with bank 3, address 0xA0010 reads offset 0x30010.
    uint32_t offset = uint32_t(vga->vbe.bank) * 0x10000 + (addr - 0xA0000);
    unsigned n = offset < vga->memsize ? std::min<uint32_t>(len, vga->memsize - offset) : 0;
    std::memcpy(out, vga->memory.get() + offset, n);
    std::memset(out + n, 0, len - n);
    return true;
  }
  for (unsigned i = 0; i < len; i++) out[i] = vga->mem_read(addr + i);
  return true;
}

bool qz_vga_c::vga_mem_write_handler(uint32_t addr, unsigned len, void* data, void* param) {
  qz_vga_c* vga = static_cast<qz_vga_c*>(param);
  const uint8_t* in = static_cast<const uint8_t*>(data);
  bool packed = vga->vbe.enabled && vga->vbe.bpp != 4;
  uint32_t offset;
  if (vga->vbe.lfb_base && addr >= vga->vbe.lfb_base) {
    // The guest writes through one window at a time: lfb_enabled opens the linear frame buffer and
    // closes the banked window. A write to the closed one is accepted and dropped.
    if (!packed || !vga->vbe.lfb_enabled) return true;
    offset = addr - vga->vbe.lfb_base;
  } else if (packed && addr >= 0xA0000 && addr + len <= 0xB0000) {
    if (vga->vbe.lfb_enabled) return true;
    offset = uint32_t(vga->vbe.bank) * 0x10000 + (addr - 0xA0000);
  } else {
    // Chain-4 (mode 0x13) takes the access whole too.
    const auto& g = vga->graphics_ctrl;
    // The first and the last byte must both lie in the window, since write_chain4 does no window
    // check. The 4-bit VBE mode and the CGA mapping are excluded because mem_write stores their
    // bytes in another way.
    uint32_t last;
    if (!packed && vga->chain4_whole_writes && vga->sequencer.chain_four &&
        !vga->vbe_planar() && !(g.graphics_alpha && g.memory_mapping == 3) &&
        window_offset(g.memory_mapping, addr, &offset) &&
        window_offset(g.memory_mapping, addr + len - 1, &last)) {
      vga->write_chain4(offset, in, len);
      return true;
    }
    for (unsigned i = 0; i < len; i++) vga->mem_write(addr + i, in[i]);
    return true;
  }
  if (offset >= vga->memsize) return true;
  unsigned n = std::min<uint32_t>(len, vga->memsize - offset);
  uint8_t* to = vga->memory.get() + offset;
  if (n == 4)
    std::memcpy(to, in, 4);  // the common dword store, inline
  else
    std::memcpy(to, in, n);
  // The tiles of this stretch are flagged since the last refresh, so it is enough to note that
  // memory changed. This holds because the stretch is forgotten whenever flags are cleared or the
  // layout changes.
  if (offset >= vga->marked_begin && offset + n <= vga->marked_end)
    vga->vga_mem_updated = true;
  else
    vga->mark_vbe_range(offset, n);
  return true;
}


uint8_t qz_vga_c::mem_read(uint32_t addr) {
  if (vbe.enabled && vbe.bpp != 4) return vbe_mem_read(addr);
  uint32_t offset;
  if (!window_offset(graphics_ctrl.memory_mapping, addr, &offset)) return 0xFF;
  auto& g = graphics_ctrl;
  const bool vbe4 = vbe_planar();
  // Offset 5 reads plane 1 at byte 4. This path returns before the latches are loaded, so they
  // keep what an earlier planar read left there.
  if (sequencer.chain_four && !vbe4) {
    // Chain-4: the low two bits pick the plane, the rest stays the address.
    return plane(offset & 3)[(offset & ~3u) & 0xFFFF];
  }
  offset &= 0xFFFF;
  // Each planar read loads all four latches, whichever plane it returns. The raster operations,
  // the bit mask and write mode 1 in mem_write work on these bytes, so guests read an address
  // before they write it.
  for (unsigned p = 0; p < 4; p++)
    g.latch[p] = vbe4 ? vbe_plane(p)[((vbe.bank & 0x3Fu) << 16) + offset] : plane(p)[offset];
  // The CGA modes keep their pixels in plane 0.
  if (g.graphics_alpha && g.memory_mapping == 3) return g.latch[0];
  if (g.read_mode == 0) {
    // In odd/even mode the low address bit picks the plane inside a pair, and bit 1 of the read
    // map select picks the pair: planes 0 and 1 or planes 2 and 3.
    if (g.odd_even) return plane((g.read_map_select & 2) | (offset & 1))[offset];
    return g.latch[g.read_map_select & 3];
  }
  // Read mode 1 compares eight pixels with one colour: a result bit is 1 where the pixel matches
  // color_compare in each plane whose color_dont_care bit is set. Planes with a clear bit are not
  // compared, so with all four clear the result is 0xFF.
  uint8_t differ = 0;
  for (unsigned p = 0; p < 4; p++) {
    if (!(g.color_dont_care & (1u << p))) continue;
    uint8_t colour = (g.color_compare & (1u << p)) ? 0xFF : 0x00;
    differ |= uint8_t(g.latch[p] ^ colour);
  }
  return uint8_t(~differ);
}

// Prepares a multiplier and a shift that stand in for a division by a fixed divisor. For 80, 2 to
// the 7th is the first power that reaches it, so shift is 31 and magic is 2147483648 / 80 rounded
// up, 26843546. A divisor of 0 is treated as 1, so an unprogrammed pitch does not divide by zero.
void qz_vga_c::divider_t::set(uint32_t divisor) {
  if (divisor == 0) divisor = 1;
  unsigned bits = 0;
  while ((uint64_t(1) << bits) < divisor) bits++;
  // Rounded-up reciprocal: exact for 24-bit dividends.
  shift = 24 + bits;
  magic = ((uint64_t(1) << shift) + divisor - 1) / divisor;
}

// The pitch and its reciprocal must change together, or the marking code computes wrong lines. Set
// the pitch through this function instead of assigning line_offset.
void qz_vga_c::set_line_offset(uint32_t bytes) {
  line_offset = bytes;
  line_divider.set(bytes);
}

// Chain-4: the low two bits of the window offset pick the plane.
void qz_vga_c::write_chain4(uint32_t offset, const uint8_t* in, unsigned len) {
  for (unsigned i = 0; i < len; i++, offset++) {
    unsigned p = offset & 3;
    if (!(sequencer.map_mask & (1u << p))) continue;
    // Offsets wrap at 64 KB, and the byte lands at the offset with its low two bits cleared, not
    // divided by 4: window offset 6 is byte 4 of plane 2. mem_read and the chain-4 drawing use the
    // same layout.
    uint32_t at = offset & 0xFFFF;
    plane(p)[at & ~3u] = in[i];
    if (at >= marked_begin && at < marked_end)
      vga_mem_updated = true;  // its tiles are marked already
    else
      mark_plane_offset(at);
  }
}

// The tiles a planar (or chain-4) byte at this plane offset shows in.
void qz_vga_c::mark_plane_offset(uint32_t offset) {
  vga_mem_updated = true;
  // Text needs no tile marks, as update_text redraws from the whole screen's contents; setting
  // vga_mem_updated above is enough. A pitch of 0 has no lines to place the byte in.
  if (!graphics_ctrl.graphics_alpha || !line_offset) return;
  const bool vbe4 = vbe_planar();
  uint32_t start = vbe4 ? vbe.virtual_start : ((uint32_t(CRTC.reg[0x0C]) << 8) | CRTC.reg[0x0D]);
  unsigned x_scale = x_dotclockdiv2 ? 2 : 1;
  // Screen lines per memory line: CR09 = 0x41 gives (1 + 1) * 1 = 2, and its top bit doubles the
  // number once more.
  unsigned y_scale = vbe4 ? 1 : ((CRTC.reg[9] & 0x1Fu) + 1) * ((CRTC.reg[9] & 0x80) ? 2 : 1);
  unsigned pixels_per_byte = 8;
  if (!vbe4 && sequencer.chain_four) {
    // The CRTC start address counts plane positions, while chain-4 offsets count bytes across the
    // four planes, hence the factor 4. Each byte is one pixel, shown two dots wide.
    start <<= 2;
    pixels_per_byte = 1;
    x_scale = 2;
  } else if (!vbe4 && graphics_ctrl.shift_reg == 2) {
    // In this mode the four planes hold one pixel each at the same offset, so a single plane
    // offset covers 4 pixels, each shown two dots wide.
    pixels_per_byte = 4;
    x_scale = 2;
  }
  const unsigned span = pixels_per_byte * x_scale;
  const bool split = !vbe4 && line_compare < vertical_display_end;
  if (offset >= start) {
    uint32_t rel = offset - start;
    uint32_t line = line_divider(rel);
    uint32_t in_line = rel - line * line_offset;
    unsigned y = line * y_scale;
    unsigned x = in_line * span;
    for (unsigned dx = 0; dx < span; dx += VGA_TILE_WIDTH) {
      mark_tile(x + dx, y);
      mark_tile(x + dx, y + y_scale - 1);
    }
    // The loop moves a whole tile at a time and can step over the tile that holds the byte's last
    // pixel when x is not at a tile's edge, so that pixel is marked too.
    mark_tile(x + span - 1, y);
    // With a split screen a byte may show in two places, and skipping the marking would miss the
    // second one, so no stretch is remembered then.
    if (!vbe4 && sequencer.chain_four && !split) {
      // The other bytes of this line in the same tile column need no marks
      // until the next refresh or register write.
      uint32_t column = in_line & ~7u;  // 8 bytes: 16 doubled pixels
      marked_begin = start + line * line_offset + column;
      // The stretch stops at the end of the line: with a pitch of 20 and column 16 it holds 4
      // bytes, not 8, as the next byte belongs to another line.
      marked_end = marked_begin + std::min(8u, line_offset - column);
    }
  }
  // The split screen shows memory from offset 0 below the line compare.
  if (split) {
    uint32_t line = line_divider(offset);
    // The first line of the lower part is the one after the line compare, which matches how
    // update_graphics computes its line from y.
    unsigned y = line_compare + 1 + line * y_scale;
    unsigned x = (offset - line * line_offset) * span;
    mark_tile(x, y);
    mark_tile(x, y + y_scale - 1);
  }
}

// CGA layout: even lines from offset 0, odd lines from 0x2000, 80 bytes a
// line; a byte holds 8 pixels (two colours) or 4 (four colours).
void qz_vga_c::mark_cga_offset(uint32_t offset) {
  vga_mem_updated = true;
  uint32_t start = (uint32_t(CRTC.reg[0x0C]) << 8) | CRTC.reg[0x0D];
  // An offset below the start wraps to a huge unsigned number, which is still too large after
  // 0x2000 has been taken off and so fails the range test. With start 0, offset 0x2051 becomes 81:
  // y = 1 + 2 = 3 and x = 4.
  uint32_t o = offset - start;
  unsigned y = 1;
  if (o < 0x2000) y = 0;
  else o -= 0x2000;
  if (o >= 0x2000) return;  // before the start: not on the screen
  y += (o / 80) * 2;
  unsigned x = (o % 80) * 4;
  bool two_colours = graphics_ctrl.shift_reg == 0;
  unsigned first = two_colours ? 2 * x : x, last = two_colours ? 2 * x + 7 : x + 3;
  // Here 24 and 16 play the part that VGA_TILE_HEIGHT and VGA_TILE_WIDTH play elsewhere, halved to
  // 12 and 8 when lines or dots are doubled. They have to change together with those constants.
  unsigned row = y_doublescan ? y / 12 : y / 24;
  for (unsigned px : {first, last}) {
    unsigned column = x_dotclockdiv2 ? px / 8 : px / 16;
    if (column < TILE_COLUMNS && row < TILE_ROWS) vga_tile_updated[column][row] = true;
  }
}

// Stores one byte from the guest. The packed VBE modes, the CGA mapping and chain-4 each leave
// early with their own layout; what remains is the planar path, where write mode, latches and bit
// mask give one byte per plane and the map mask decides which planes take it.
void qz_vga_c::mem_write(uint32_t addr, uint8_t value) {
  if (vbe.enabled && vbe.bpp != 4) {
    vbe_mem_write(addr, value);
    return;
  }
  uint32_t offset;
  if (!window_offset(graphics_ctrl.memory_mapping, addr, &offset)) return;
  auto& g = graphics_ctrl;
  const bool vbe4 = vbe_planar();
  if (g.graphics_alpha && g.memory_mapping == 3 && !vbe4) {
    // The CGA window is 32 KB, so the offset needs no wrap. Latches, masks and the map mask play
    // no part here.
    plane(0)[offset] = value;
    mark_cga_offset(offset);
    return;
  }
  if (sequencer.chain_four && !vbe4) {
    write_chain4(offset, &value, 1);
    return;
  }
  // The 128 KB window covers each plane twice, so its upper half wraps onto the lower one.
  offset &= 0xFFFF;
  uint8_t data[4];
  switch (g.write_mode) {
    case 0:
    case 3: {
      uint8_t v = rotate_right(value, g.data_rotate);
      uint8_t mask = g.bitmask;
      // Write mode 3 uses the rotated byte as a further mask and takes the colour from set_reset.
      // The byte 0xF0 with bit mask 0x3C gives mask 0x30: those two pixels get the colour and the
      // other six keep their latched bits.
      if (g.write_mode == 3) {
        mask &= v;
      }
      for (unsigned p = 0; p < 4; p++) {
        uint8_t d;
        if (g.write_mode == 3 || (g.enable_set_reset & (1u << p)))
          d = (g.set_reset & (1u << p)) ? 0xFF : 0x00;
        else
          d = v;
        switch (g.raster_op) {
          case 1: d &= g.latch[p]; break;
          case 2: d |= g.latch[p]; break;
          case 3: d ^= g.latch[p]; break;
          default: break;
        }
        // Bits outside the mask come from the latches and not from memory. They are right just
        // when the guest has read this same address before.
        data[p] = uint8_t((d & mask) | (g.latch[p] & ~mask));
      }
      break;
    }
    case 1:
      // Write mode 1 ignores the written value and copies the latches, so one read and one write
      // move eight pixels in all four planes.
      for (unsigned p = 0; p < 4; p++) data[p] = g.latch[p];
      break;
    // Write mode 2 takes the low four bits of the value as a colour and spreads each bit over its
    // plane's whole byte. There is no rotation, but the raster operation and the bit mask apply.
    default: {  // 2
      for (unsigned p = 0; p < 4; p++) {
        uint8_t d = (value & (1u << p)) ? 0xFF : 0x00;
        switch (g.raster_op) {
          case 1: d &= g.latch[p]; break;
          case 2: d |= g.latch[p]; break;
          case 3: d ^= g.latch[p]; break;
          default: break;
        }
        data[p] = uint8_t((d & g.bitmask) | (g.latch[p] & ~g.bitmask));
      }
      break;
    }
  }
  uint8_t planes = sequencer.map_mask;
  // Odd/even: even addresses reach planes 0 and 2, odd ones 1 and 3.
  if (!sequencer.odd_even) planes &= (offset & 1) ? 0x0A : 0x05;
  if (vbe4) {
    uint32_t at = ((vbe.bank & 0x3Fu) << 16) + offset;
    for (unsigned p = 0; p < 4; p++)
      if (planes & (1u << p)) vbe_plane(p)[at] = data[p];
    if (planes) mark_plane_offset(at);
    return;
  }
  for (unsigned p = 0; p < 4; p++)
    if (planes & (1u << p)) plane(p)[offset] = data[p];
  // Plane 2 holds the fonts in text mode. A byte inside the active 8 KB font goes on to the GUI at
  // once: position 0x423 is row 3 of glyph 0x21. Fonts outside it are picked up by reload_glyphs
  // when the guest selects them.
  if (planes & 0x04) {
    uint32_t rel = offset - charmap_address;
    if (offset >= charmap_address && rel < 0x2000 && current_gui) {
      current_gui->glyph_table[rel >> 5][rel & 0x1F] = data[2];
      current_gui->glyph_dirty[rel >> 5] = true;
      current_gui->glyphs_dirty = true;
    }
  }
  if (planes) mark_plane_offset(offset);
}

// ---------------------------------------------------------------- refresh

void qz_vga_c::update() {
  forget_marked_stretch();  // the refresh clears the tiles' flags
  if (!current_gui || !memory) return;
  // Graphics modes have nothing to do when memory and registers are unchanged. Text mode goes on
  // regardless, because its cursor has to blink.
  if (!vga_mem_updated && (graphics_ctrl.graphics_alpha || vbe.enabled)) return;
  // While the screen is off the refresh returns without clearing vga_mem_updated or the tile
  // flags, so changes made meanwhile are drawn once it is on again.
  if (!enabled || !attribute_ctrl.video_enabled || !sequencer.reset1 || !sequencer.reset2 ||
      (sequencer.reg1 & 0x20))
    return;
  // Skips the 70 microseconds that the status port reports as vertical retrace. The marks stay
  // set, so the next timer tick catches up.
  if (pc_system.now_usec() % 13888 < 70) return;
  if (vbe.enabled && vbe.bpp != 4)
    update_vbe();
  else if (graphics_ctrl.graphics_alpha)
    update_graphics();
  else
    update_text();
}

// Works out the size to announce to the GUI. The default branch keeps the plain product: CR01 = 79
// gives 640 and a display end of 399 gives 400 lines, while the drawing code doubles the pixels of
// a 320x200 mode to fill it. The final limits keep the result within the largest frame.
void qz_vga_c::compute_screen_size(unsigned* width, unsigned* height) {
  unsigned w = (CRTC.reg[1] + 1u) * 8, h = vertical_display_end + 1;
  switch (graphics_ctrl.shift_reg) {
    case 0:
      if (CRTC.reg[6] == 0xBF) {
        if (CRTC.reg[0x17] == 0xA3 && CRTC.reg[0x14] == 0x40 && CRTC.reg[9] == 0x41) {
          w = 320;
          h = 240;
        } else if (x_dotclockdiv2) {
          // At the halved dot clock CR01 counts wide characters: 39 gives 40 * 8 = 320, shown as
          // 640 dots.
          w *= 2;
        }
      } else if (w < 640 || h < 480) {
        w = 640;
        h = 480;
      }
      break;
    case 1:
      if (x_dotclockdiv2) w *= 2;
      break;
    default:
      break;
  }
  *width = std::min(w, unsigned(FRAME_MAX_WIDTH));
  *height = std::min(h, unsigned(FRAME_MAX_HEIGHT));
}

// Builds the visible text and passes it to the GUI together with the copy from the last time. It
// runs when memory has changed or when the cursor's phase is due, which the countdown tells; the
// countdown drops at every call, so the blinking does not depend on guest writes.
void qz_vga_c::update_text() {
  if (--blink_countdown != 0 && !vga_mem_updated) return;
  bool phase_changed = false;
  // The CRTC counts characters, whereas the offsets here count a character and its attribute as
  // two bytes.
  uint32_t start = ((uint32_t(CRTC.reg[0x0C]) << 8) | CRTC.reg[0x0D]) * 2;
  text_mode_info_t info{};
  info.start_address = uint16_t(start);
  info.cs_start = CRTC.reg[0x0A] & 0x3F;
  if (blink_countdown == 0) {
    cursor_visible = !cursor_visible;
    phase_changed = true;
    blink_countdown = cursor_blink_updates;
  }
  // Bit 5 of the cursor start turns the cursor off, so the dark half of the blinking uses the same
  // bit a guest would set to hide it.
  if (!cursor_visible) info.cs_start |= 0x20;
  info.cs_end = CRTC.reg[0x0B] & 0x1F;
  info.line_compare = uint16_t(line_compare);
  info.line_offset = uint16_t(CRTC.reg[0x13] * 4);
  info.v_panning = CRTC.reg[0x08] & 0x1F;
  info.line_graphics = attribute_ctrl.mode_ctrl.enable_line_graphics;
  info.split_hpanning = attribute_ctrl.mode_ctrl.pixel_panning_compat;
  if (attribute_ctrl.mode_ctrl.blink_intensity) {
    info.blink_flags = TEXT_BLINK_MODE;
    if (phase_changed) info.blink_flags |= TEXT_BLINK_TOGGLE;
    if (cursor_visible) info.blink_flags |= TEXT_BLINK_STATE;
  }
  unsigned char_width = (sequencer.reg1 & 1) ? 8 : 9;
  unsigned p = attribute_ctrl.horiz_pel_panning & 0x0F;
  // With 9-dot characters a register value of 8 or more means no shift, and 0 to 7 mean 1 to 8
  // dots. With 8-dot characters the low three bits are the shift itself.
  info.h_panning = uint8_t(char_width == 8 ? (p & 7) : (p >= 8 ? 0 : p + 1));
  unsigned columns = CRTC.reg[1] + 1u;
  unsigned m = CRTC.reg[9] & 0x1Fu;
  // CR01 is still 0, so the guest has not set a text mode yet; 80 columns of 16-line characters
  // are assumed.
  if (columns == 1) {
    columns = 80;
    m = 15;
  }
  // Treats two-line characters on a 400-line screen as four lines high, which gives 100 rows
  // instead of 200.
  if (m == 1 && vertical_display_end == 399) m = 3;
  unsigned rows = (vertical_display_end + 1) / (m + 1);
  uint32_t size = uint32_t(info.line_offset) * rows;
  // Text larger than the snapshot buffer is not drawn, since both copies below have that size.
  // vga_mem_updated stays set for the next try.
  if (size > TEXT_SNAPSHOT_SIZE) return;
  unsigned width = char_width * columns, height = vertical_display_end + 1;
  if (width != old_width || height != old_height || m != old_max_scanline || last_bpp > 8) {
    current_gui->dimension_update(width, height, m + 1, char_width, 8);
    old_width = width;
    old_height = height;
    old_max_scanline = m;
    last_bpp = 8;
  }
  uint32_t cursor = ((uint32_t(CRTC.reg[0x0E]) << 8) | CRTC.reg[0x0F]) * 2;
  unsigned cx = 0xFFFF, cy = 0xFFFF;
  // A cursor before the display start keeps the position 0xFFFF, off the screen. Otherwise a
  // distance of 82 characters in 80 columns is column 2 of row 1.
  if (cursor >= start && columns) {
    unsigned d = (cursor - start) / 2;
    cx = d % columns;
    cy = d / columns;
  }
  // The text as the screen shows it: characters from plane 0 and attributes
  // from plane 1, interleaved; addresses wrap inside the 64 KB planes.
  static uint8_t screen[TEXT_SNAPSHOT_SIZE];
  const uint8_t* chars = plane(0);
  const uint8_t* attributes = plane(1);
  if (start + size <= 0x10000) {
    // start is even: characters at even offsets, attributes at odd ones.
    for (uint32_t i = 0; i + 1 < size; i += 2) {
      screen[i] = chars[start + i];
      screen[i + 1] = attributes[start + i + 1];
    }
  } else {
    // The same interleaving, one byte at a time, for text that runs past the end of the plane. The
    // wrap keeps the lowest address bit, so characters and attributes do not change places.
    for (uint32_t i = 0; i < size; i++) {
      uint32_t a = (start + i) & 0xFFFF;
      screen[i] = plane(a & 1)[a];
    }
  }
  current_gui->draw_text_screen(text_snapshot, screen, cx, cy, info);
  // The snapshot is replaced after the GUI has compared old and new. When just the cursor blinked,
  // the text is the same and the copy can be skipped.
  if (vga_mem_updated) std::memcpy(text_snapshot, screen, size);
  vga_mem_updated = false;
}

// Draws the marked tiles of the planar, chain-4, 256-colour shift and CGA modes. Each tile is
// built in tile_buffer as one palette index per pixel and then handed to the GUI. The address
// arithmetic must agree with mark_plane_offset and mark_cga_offset, or changed bytes would show up
// in tiles that are not redrawn.
void qz_vga_c::update_graphics() {
  unsigned width, height;
  compute_screen_size(&width, &height);
  if (width != old_width || height != old_height || last_bpp > 8) {
    current_gui->dimension_update(width, height, 0, 0, 8);
    old_width = width;
    old_height = height;
    last_bpp = 8;
  }
  const bool vbe4 = vbe_planar();
  const uint32_t start =
      vbe4 ? vbe.virtual_start : ((uint32_t(CRTC.reg[0x0C]) << 8) | CRTC.reg[0x0D]);
  // Plane offsets wrap inside the planes: 64 KB, or 4 MB in the VBE mode.
  const uint32_t wrap = vbe4 ? 0x3FFFFF : 0xFFFF;
  // The largest value switches the split off for the 4-bit VBE mode, as no y can exceed it.
  const uint32_t split = vbe4 ? 0xFFFFFFFF : line_compare;
  unsigned y_scale = ((CRTC.reg[9] & 0x1Fu) + 1) * ((CRTC.reg[9] & 0x80) ? 2 : 1);
  const bool chain4 = sequencer.chain_four && !vbe4;
  const bool shift256 = graphics_ctrl.shift_reg >= 2 && !vbe4;
  const bool cga2 = !vbe4 && graphics_ctrl.shift_reg == 0 && graphics_ctrl.memory_mapping == 3;
  const bool cga4 = !vbe4 && graphics_ctrl.shift_reg == 1;
  unsigned x_scale = (chain4 || shift256 || x_dotclockdiv2) ? 2 : 1;
  const auto& a = attribute_ctrl;
  const uint8_t* planes[4];
  for (unsigned p = 0; p < 4; p++) planes[p] = vbe4 ? vbe_plane(p) : plane(p);
  for (unsigned r = 0; r * VGA_TILE_HEIGHT < height && r < TILE_ROWS; r++) {
    for (unsigned c = 0; c * VGA_TILE_WIDTH < width && c < TILE_COLUMNS; c++) {
      if (!vga_tile_updated[c][r]) continue;
      vga_tile_updated[c][r] = false;
      for (unsigned ty = 0; ty < VGA_TILE_HEIGHT; ty++) {
        unsigned y = r * VGA_TILE_HEIGHT + ty;
        uint8_t* out = tile_buffer + ty * VGA_TILE_WIDTH;
        if (cga2 || cga4) {
          // Even lines from offset 0, odd lines from 0x2000, 80 bytes each.
          unsigned line = y_doublescan ? y / 2 : y;
          uint32_t row = start + (line / 2) * 80 + (line & 1) * 0x2000;
          for (unsigned tx = 0; tx < VGA_TILE_WIDTH; tx++) {
            unsigned x = c * VGA_TILE_WIDTH + tx;
            unsigned colour;
            if (cga2) {
              // Bit 7 is the leftmost of the eight pixels.
              colour = (planes[0][(row + x / 8) & 0xFFFF] >> (7 - x % 8)) & 1;
            } else {
              if (x_dotclockdiv2) x /= 2;
              // Two bits per pixel with the leftmost on top: x % 4 = 0 shifts by 6, and 3 shifts
              // by 0.
              colour = (planes[0][(row + x / 4) & 0xFFFF] >> (2 * (3 - x % 4))) & 3;
            }
            out[tx] = a.palette_reg[colour] & pel.mask;
          }
          continue;
        }
        unsigned line = y / y_scale;
        uint32_t base = start;
        // Below the line compare the picture starts over at offset 0, and its lines are counted
        // from the first one after the compare.
        if (y > split) {
          base = 0;
          line = (y - split - 1) / y_scale;
        }
        for (unsigned tx = 0; tx < VGA_TILE_WIDTH; tx++) {
          unsigned x = (c * VGA_TILE_WIDTH + tx) / x_scale;
          uint8_t index;
          if (chain4) {
            uint32_t linear = (base << 2) + line * line_offset + x;
            index = planes[linear & 3][(linear & ~3u) & 0xFFFF];
          } else if (shift256) {
            uint32_t o = (base + line * line_offset + x / 4) & 0xFFFF;
            index = planes[x & 3][o];
          } else {
            uint32_t o = (base + line * line_offset + x / 8) & wrap;
            unsigned bit = 7 - (x & 7);
            uint8_t v = 0;
            // Collects one bit from each plane, plane 0 giving the lowest, to form a colour from 0
            // to 15.
            for (unsigned p = 0; p < 4; p++) v |= uint8_t(((planes[p][o] >> bit) & 1) << p);
            v &= a.color_plane_enable;
            uint8_t pal = a.palette_reg[v];
            // Color select supplies the upper index bits: all four when the internal palette size
            // flag is set, otherwise the top two. A palette value of 0x3F with color select 4
            // gives 0x4F in the first case and 0x7F in the second.
            index = a.mode_ctrl.internal_palette_size
                        ? uint8_t((pal & 0x0F) | ((a.color_select & 0x0F) << 4))
                        : uint8_t((pal & 0x3F) | ((a.color_select & 0x0C) << 4));
          }
          out[tx] = index & pel.mask;
        }
      }
      current_gui->draw_tile(tile_buffer, c * VGA_TILE_WIDTH, r * VGA_TILE_HEIGHT);
    }
  }
  vga_mem_updated = false;
}

namespace {

using converter_t = qz_vga_c::pixel_converter_t;

// Guest pixels are little-endian, so the first byte is the lowest. Reading them one by one also
// serves 3-byte pixels and any alignment.
template <unsigned BYTES>
uint32_t load_pixel(const uint8_t* p) {
  uint32_t v = 0;
  for (unsigned b = 0; b < BYTES; b++) v |= uint32_t(p[b]) << (8 * b);
  return v;
}

template <unsigned BYTES, bool LITTLE>
void store_pixel(uint8_t* p, uint32_t v) {
  if (LITTLE && BYTES == 4) {
    std::memcpy(p, &v, 4);  // the host is little-endian too
    return;
  }
  for (unsigned b = 0; b < BYTES; b++) p[LITTLE ? b : BYTES - 1 - b] = uint8_t(v >> (8 * b));
}

// A negative shift count is undefined in C++, so moves to the right get their own branch; they
// drop the low bits the host has no room for.
uint32_t place(uint32_t component, int shift) {
  return shift >= 0 ? component << shift : component >> -shift;
}

// The guest's pixels are the host's: one copy.
template <unsigned BYTES>
void copy_pixels(const converter_t&, const uint8_t* src, uint8_t* dst, unsigned n) {
  std::memcpy(dst, src, size_t(n) * BYTES);
}

template <unsigned OUT, bool LITTLE>
void palette_pixels(const converter_t& cv, const uint8_t* src, uint8_t* dst, unsigned n) {
  for (unsigned i = 0; i < n; i++, dst += OUT) store_pixel<OUT, LITTLE>(dst, cv.palette[src[i]]);
}

// Moves each colour field from its guest position to the host's and cuts it to the host's mask.
// The guest mask comes first, so that neighbouring fields do not leak in when the shift differs
// per component.
template <unsigned IN, unsigned OUT, bool LITTLE>
void direct_pixels(const converter_t& cv, const uint8_t* src, uint8_t* dst, unsigned n) {
  for (unsigned i = 0; i < n; i++, src += IN, dst += OUT) {
    uint32_t px = load_pixel<IN>(src);
    uint32_t v = (place(px & cv.guest_mask[0], cv.shift[0]) & cv.host_mask[0]) |
                 (place(px & cv.guest_mask[1], cv.shift[1]) & cv.host_mask[1]) |
                 (place(px & cv.guest_mask[2], cv.shift[2]) & cv.host_mask[2]);
    store_pixel<OUT, LITTLE>(dst, v);
  }
}

// Turns the host's pixel size, known at run time, into a template instance, so that the inner loop
// has no branch on it. choose_converter admits sizes 1 to 4, hence 4 as the default.
template <unsigned IN, bool LITTLE>
qz_vga_c::convert_fn direct_for(unsigned out) {
  switch (out) {
    case 1: return direct_pixels<IN, 1, LITTLE>;
    case 2: return direct_pixels<IN, 2, LITTLE>;
    case 3: return direct_pixels<IN, 3, LITTLE>;
    default: return direct_pixels<IN, 4, LITTLE>;
  }
}

template <bool LITTLE>
qz_vga_c::convert_fn palette_for(unsigned out) {
  switch (out) {
    case 1: return palette_pixels<1, LITTLE>;
    case 2: return palette_pixels<2, LITTLE>;
    case 3: return palette_pixels<3, LITTLE>;
    default: return palette_pixels<4, LITTLE>;
  }
}

// Compares the fields the converter was chosen from; a difference in any of them makes update_vbe
// choose again.
bool same_format(const tile_format_t& a, const tile_format_t& b) {
  return a.bpp == b.bpp && a.pitch == b.pitch && a.red_shift == b.red_shift &&
         a.green_shift == b.green_shift && a.blue_shift == b.blue_shift &&
         a.is_indexed == b.is_indexed && a.is_little_endian == b.is_little_endian &&
         a.red_mask == b.red_mask && a.green_mask == b.green_mask && a.blue_mask == b.blue_mask;
}

}  // namespace

// A component with its top bit at guest position t lands with its top bit
// at the host's shift.
void qz_vga_c::choose_converter(const tile_format_t& format) {
  // Picks the conversion routine once per guest depth and host format, which keeps these decisions
  // out of the pixel loops. A null convert means that this pair cannot be shown, and update_vbe
  // then draws nothing.
  pixel_converter_t& cv = converter;
  cv.valid = true;
  cv.guest_bpp = vbe.bpp;
  cv.format = format;
  cv.convert = nullptr;
  cv.palette_stale = true;
  cv.guest_bytes = vbe.bpp_multiplier;
  // Adding 1 makes a 15-bit format count as 2 bytes; 16, 24 and 32 bits give 2, 3 and 4.
  unsigned out = (format.bpp + 1u) / 8;
  bool little = format.is_little_endian;
  // An indexed host can take 8-bit guest pixels unchanged, since its own palette is set from the
  // DAC. Direct-colour guests have no converter for it.
  if (format.is_indexed) {
    if (vbe.bpp == 8) cv.convert = copy_pixels<1>;
    return;
  }
  if (out < 1 || out > 4) return;
  if (vbe.bpp == 8) {
    cv.convert = little ? palette_for<true>(out) : palette_for<false>(out);
    return;
  }
  // Field masks of the direct-colour depths. The top column is the position just above each mask's
  // highest bit, 15 for 0x7C00, to match the meaning of the host's shift fields.
  static const struct { uint16_t bpp; uint32_t mask[3]; uint8_t top[3]; } guests[] = {
      {15, {0x7C00, 0x03E0, 0x001F}, {15, 10, 5}},
      {16, {0xF800, 0x07E0, 0x001F}, {16, 11, 5}},
      {24, {0xFF0000, 0x00FF00, 0x0000FF}, {24, 16, 8}},
      {32, {0xFF0000, 0x00FF00, 0x0000FF}, {24, 16, 8}},
  };
  const uint32_t host_mask[3] = {format.red_mask, format.green_mask, format.blue_mask};
  const uint8_t host_shift[3] = {format.red_shift, format.green_shift, format.blue_shift};
  for (const auto& g : guests) {
    if (g.bpp != vbe.bpp) continue;
    bool same = little && out == cv.guest_bytes;
    for (unsigned c = 0; c < 3; c++) {
      cv.guest_mask[c] = g.mask[c];
      cv.host_mask[c] = host_mask[c];
      // For a 16-bit guest and a host with its red shift at 24 this is 24 - 16 = 8, which moves
      // 0xF800 to 0xF80000.
      cv.shift[c] = int(host_shift[c]) - int(g.top[c]);
      // A plain copy is allowed just when all three fields sit at the same place with the same
      // width; pixel size and byte order were checked above.
      same = same && cv.shift[c] == 0 && g.mask[c] == host_mask[c];
    }
    switch (cv.guest_bytes) {
      case 2:
        cv.convert = same ? copy_pixels<2> : little ? direct_for<2, true>(out)
                                                    : direct_for<2, false>(out);
        break;
      case 3:
        cv.convert = same ? copy_pixels<3> : little ? direct_for<3, true>(out)
                                                    : direct_for<3, false>(out);
        break;
      default:
        cv.convert = same ? copy_pixels<4> : little ? direct_for<4, true>(out)
                                                    : direct_for<4, false>(out);
        break;
    }
  }
}

// The host pixel of each DAC entry, for 8-bit guest modes on a direct host.
void qz_vga_c::build_palette_pixels() {
  pixel_converter_t& cv = converter;
  const tile_format_t& f = cv.format;
  // The number of valid bits in a DAC component. A full 6-bit red of 63 with a red shift of 24
  // moves left by 18 to 0xFC0000; a blue shift of 5 gives a move right by 1, to 31.
  const int top = vbe.dac_8bit ? 8 : 6;
  const uint32_t mask[3] = {f.red_mask, f.green_mask, f.blue_mask};
  const uint8_t shift[3] = {f.red_shift, f.green_shift, f.blue_shift};
  for (unsigned i = 0; i < 256; i++) {
    uint32_t v = 0;
    for (unsigned c = 0; c < 3; c++) {
      uint32_t component = pel.data[i * 3 + c] & ((1u << top) - 1);
      v |= place(component, int(shift[c]) - top) & mask[c];
    }
    cv.palette[i] = v;
  }
  cv.palette_stale = false;
}

// Draws the marked tiles of a packed-pixel mode straight into the GUI's tile memory. The converter
// is chosen before the palette is built, because choosing sets palette_stale and stores the host
// format that build_palette_pixels reads.
void qz_vga_c::update_vbe() {
  tile_format_t format{};
  if (!current_gui->describe_tile_format(&format)) {
    panic("cannot get svga tile info");
    return;
  }
  if (!converter.valid || converter.guest_bpp != vbe.bpp || !same_format(converter.format, format))
    choose_converter(format);
  if (converter.palette_stale && vbe.bpp == 8) build_palette_pixels();
  forget_marked_stretch();  // its tile's flag is cleared below
  const unsigned bytes = vbe.bpp_multiplier;
  const convert_fn convert = converter.convert;
  for (unsigned r = 0; r * VGA_TILE_HEIGHT < vbe.yres && r < TILE_ROWS; r++) {
    for (unsigned c = 0; c * VGA_TILE_WIDTH < vbe.xres && c < TILE_COLUMNS; c++) {
      if (!vga_tile_updated[c][r]) continue;
      vga_tile_updated[c][r] = false;
      if (!convert) continue;
      unsigned x0 = c * VGA_TILE_WIDTH, y0 = r * VGA_TILE_HEIGHT, w = 0, h = 0;
      uint8_t* out = current_gui->locate_tile(x0, y0, &w, &h);
      if (!out || !w || !h) continue;
      // Tiles at the right and bottom edges are cut to the guest's resolution, so no pixels from
      // the hidden part of the virtual screen appear.
      w = std::min<unsigned>(w, vbe.xres - x0);
      h = std::min<unsigned>(h, vbe.yres - y0);
      for (unsigned ty = 0; ty < h; ty++) {
        // Computed in 64 bits, so a large pitch cannot wrap the sum and slip past the comparison
        // with memsize below.
        uint64_t src = uint64_t(vbe.virtual_start) + uint64_t(y0 + ty) * line_offset +
                       uint64_t(x0) * bytes;
        uint8_t* dst = out + size_t(ty) * format.pitch;
        if (src + uint64_t(w) * bytes <= memsize) {
          convert(converter, memory.get() + src, dst, w);
        } else {
          // Pixels beyond video memory read as 0.
          uint8_t line[VGA_TILE_WIDTH * 4] = {};
          // The line reaches past the end of memory, so what is left is shorter than the line and
          // fits the buffer.
          if (src < memsize) std::memcpy(line, memory.get() + src, size_t(memsize - src));
          convert(converter, line, dst, w);
        }
      }
      current_gui->commit_region(x0, y0, w, h);
    }
  }
  vga_mem_updated = false;
}

// -------------------------------------------------------------------- VBE

uint32_t qz_vga_c::vbe_read_handler(void* owner, uint32_t port, unsigned) {
  qz_vga_c* vga = static_cast<qz_vga_c*>(owner);
  if (port == 0x1CE) return vga->vbe.curindex;
  return vga->vbe_read(vga->vbe.curindex);
}

void qz_vga_c::vbe_write_handler(void* owner, uint32_t port, uint32_t value, unsigned) {
  qz_vga_c* vga = static_cast<qz_vga_c*>(owner);
  // Any write to this interface may change pitch, start or mode, so the remembered stretch is
  // given up before the value is acted on.
  vga->forget_marked_stretch();
  if (port == 0x1CE)
    vga->vbe.curindex = uint16_t(value);
  else
    vga->vbe_write(vga->vbe.curindex, uint16_t(value));
}

// With the capability bit set, the resolution and depth registers report the largest supported
// values in place of the current ones. Guests set the bit, read the limits and clear it again.
uint16_t qz_vga_c::vbe_read(uint16_t index) {
  bool caps = vbe.get_capabilities;
  switch (index) {
    case VBE_ID: return vbe.cur_dispi;
    case VBE_XRES: return caps ? vbe.max_xres : vbe.xres;
    case VBE_YRES: return caps ? vbe.max_yres : vbe.yres;
    case VBE_BPP: return caps ? vbe.max_bpp : vbe.bpp;
    case VBE_ENABLE:
      return uint16_t((vbe.enabled ? VBE_ENABLED : 0) | (caps ? VBE_GETCAPS : 0) |
                      (vbe.dac_8bit ? VBE_8BIT_DAC : 0) | (vbe.lfb_enabled ? VBE_LFB : 0));
    case VBE_BANK: return vbe.bank;
    case VBE_VIRT_WIDTH: return vbe.virtual_xres;
    case VBE_VIRT_HEIGHT: return vbe.virtual_yres;
    case VBE_X_OFFSET: return vbe.offset_x;
    case VBE_Y_OFFSET: return vbe.offset_y;
    // The size in units of 64 KB: 16 MB reads as 256.
    case VBE_VIDEO_MEMORY_64K: return uint16_t(memsize >> 16);
    default:
      panic("VBE unknown data read index 0x%x", index);
      return 0;
  }
}

// Sets the pitch and what depends on it. vbe.yres and bpp_multiplier must be up to date before the
// call, since the visible size and the bytes per tile row come from them.
void qz_vga_c::vbe_set_line_offset(uint32_t bytes) {
  forget_marked_stretch();
  set_line_offset(bytes);
  vbe.visible_screen_size = line_offset * vbe.yres;
  tile_bytes_divider.set(VGA_TILE_WIDTH * std::max<unsigned>(vbe.bpp_multiplier, 1));
}

// The display start stays inside video memory with the whole visible screen.
void qz_vga_c::vbe_set_start() {
  uint32_t start = uint32_t(vbe.offset_y) * line_offset + uint32_t(vbe.offset_x) * vbe.bpp_multiplier;
  // In the 4-bit mode one plane byte covers 8 pixels, so the horizontal offset is divided by 8
  // instead of multiplied.
  if (vbe.bpp == 4) start = uint32_t(vbe.offset_y) * line_offset + vbe.offset_x / 8u;
  // A start that would show memory past the end is refused and the former one stays in force. The
  // sum is taken in 64 bits so that it cannot wrap.
  if (uint64_t(start) + vbe.visible_screen_size > memsize) {
    error("VBE offset y %d out of bounds", vbe.offset_y);
    return;
  }
  vbe.virtual_start = start;
  forget_marked_stretch();
  mark_all();
  vga_mem_updated = true;
}

// Enters the mode that the guest's resolution and depth describe, resetting the virtual size and
// the display start. The multiplier comes first because the pitch depends on it: 1024 pixels at 32
// bits give 4096 bytes per line.
void qz_vga_c::vbe_set_mode(bool clear) {
  // Adding 1 rounds 15 bits up to 2 bytes and leaves 8, 16, 24 and 32 bits at 1, 2, 3 and 4.
  vbe.bpp_multiplier = uint8_t(vbe.bpp == 4 ? 1 : (vbe.bpp + 1) / 8);
  uint32_t bytes = vbe.bpp == 4 ? vbe.xres / 8u : uint32_t(vbe.xres) * vbe.bpp_multiplier;
  vbe.virtual_xres = vbe.xres;
  vbe.virtual_yres = vbe.yres;
  vbe_set_line_offset(bytes);
  vbe.offset_x = vbe.offset_y = 0;
  vbe.virtual_start = 0;
  converter.valid = false;
  mark_all();
  vga_mem_updated = true;
  if (vbe.bpp == 4) {
    // The standard refresh draws the planes and reports the size.
    sequencer.chain_four = false;
    graphics_ctrl.graphics_alpha = true;
    old_width = old_height = 0;
    return;
  }
  if (clear) std::memset(memory.get(), 0, std::min(vbe.visible_screen_size, memsize));
  if (current_gui) current_gui->dimension_update(vbe.xres, vbe.yres, 0, 0, vbe.bpp);
  // A remembered depth above 8 makes the next text or planar refresh announce its mode even if its
  // size is the same.
  last_bpp = uint8_t(vbe.bpp);
  old_width = vbe.xres;
  old_height = vbe.yres;
}

void qz_vga_c::vbe_write(uint16_t index, uint16_t value) {
  switch (index) {
    case VBE_ID:
      // The guest writes a version and reads it back to learn whether it is supported; 0xB0C0 to
      // 0xB0C5 are accepted and an unknown one leaves the old value.
      if (value >= 0xB0C0 && value <= 0xB0C5)
        vbe.cur_dispi = value;
      else
        panic("VBE unknown Display Interface %x", value);
      break;
    case VBE_XRES:
      // Resolution and depth are fixed while a mode is on, since pitch and visible size were
      // derived from them. A guest has to switch the mode off, set the new values and switch it on
      // again.
      if (!vbe.enabled && value && value <= VBE_MAX_XRES) vbe.xres = value;
      break;
    case VBE_YRES:
      if (!vbe.enabled && value && value <= VBE_MAX_YRES) vbe.yres = value;
      break;
    case VBE_BPP:
      if (vbe.enabled) break;
      if (value == 0) value = 8;
      if (value == 4 || value == 8 || value == 15 || value == 16 || value == 24 || value == 32)
        vbe.bpp = value;
      break;
    case VBE_BANK:
      // The 4-bit mode's planes are 4 MB: 64 banks of them.
      value &= 0xFF;
      if (!vbe.lfb_enabled && value < (vbe.bpp == 4 ? 64 : 256)) vbe.bank = value;
      break;
    case VBE_ENABLE: {
      bool dac_8bit = value & VBE_8BIT_DAC;
      // Setting or clearing the mode happens on a change of the enable bit. Writing it again while
      // a mode is on updates the frame buffer flag alone and leaves memory and display start as
      // they were.
      if ((value & VBE_ENABLED) && !vbe.enabled) {
        vbe.enabled = true;
        vbe.lfb_enabled = vbe.bpp != 4 && (value & VBE_LFB);
        vbe_set_mode(!(value & VBE_NOCLEAR));
      } else if (!(value & VBE_ENABLED) && vbe.enabled) {
        vbe.enabled = false;
        vbe.lfb_enabled = false;
        // Must come after enabled is cleared: in a packed mode recompute_crtc leaves the pitch
        // alone, and the VGA mode would keep that of VBE.
        recompute_crtc();
        old_width = old_height = 0;
        redraw_area(0, 0, 2560, 1600);
      } else if (vbe.enabled) {
        vbe.lfb_enabled = value & VBE_LFB;
      }
      vbe.get_capabilities = value & VBE_GETCAPS;
      // Shifting by two bits turns 0x3F into 0xFC and back. Going from 8 to 6 bits loses the low
      // two bits of each component.
      if (dac_8bit != vbe.dac_8bit) {
        // The palette keeps its colours in the other width.
        for (uint8_t& v : pel.data) v = dac_8bit ? uint8_t(v << 2) : uint8_t(v >> 2);
        vbe.dac_8bit = dac_8bit;
        converter.palette_stale = true;
        mark_all();
        send_palette();
      }
      break;
    }
    case VBE_VIRT_WIDTH: {
      if (value == 0) break;  // keeps the old width: nothing to divide by
      uint32_t bytes = vbe.bpp == 4 ? value / 8u : uint32_t(value) * vbe.bpp_multiplier;
      // A pitch at which the visible lines would not fit into video memory is ignored, as is a
      // 4-bit width below 8 pixels, which rounds to 0 bytes.
      if (!bytes || uint64_t(bytes) * vbe.yres > memsize) break;
      vbe.virtual_xres = value;
      vbe_set_line_offset(bytes);
      // The virtual height is as many lines as memory holds: 16 MB at 4096 bytes per line give
      // 4096. The start is computed again after this, since the offsets now stand for other
      // addresses.
      vbe.virtual_yres = uint16_t(std::min<uint32_t>(memsize / bytes, 0xFFFF));
      vbe_set_start();
      break;
    }
    case VBE_VIRT_HEIGHT: break;
    case VBE_X_OFFSET:
      vbe.offset_x = value;
      vbe_set_start();
      break;
    case VBE_Y_OFFSET: {
      uint16_t old = vbe.offset_y;
      vbe.offset_y = value;
      uint32_t before = vbe.virtual_start;
      vbe_set_start();
      // When vbe_set_start has refused the new line, the old offset is put back, so the register
      // reads what is on the screen. An unchanged start alone does not prove a refusal, hence the
      // second look at the bounds.
      if (vbe.virtual_start == before && value != old &&
          uint64_t(value) * line_offset + vbe.visible_screen_size > memsize)
        vbe.offset_y = old;
      break;
    }
    default:
      panic("VBE unknown Display Interface %x", index);
      break;
  }
}

// Both limits are handled here: rows below the tile array are ignored and the last column is cut
// to it. A first column beyond the last marks nothing.
void qz_vga_c::mark_vbe_tiles(unsigned row, unsigned first_column, unsigned last_column) {
  if (row >= TILE_ROWS) return;
  last_column = std::min(last_column, TILE_COLUMNS - 1);
  for (unsigned c = first_column; c <= last_column; c++) vga_tile_updated[c][row] = true;
}

// The tiles that bytes [offset, offset + length) of the packed-pixel
// screen show in: a few multiplies per access, whatever its length.
void qz_vga_c::mark_vbe_range(uint32_t offset, uint32_t length) {
  vga_mem_updated = true;
  // Inside the tile's stretch of a line marked last: nothing new.
  if (offset >= marked_begin && offset + length <= marked_end) return;
  if (!line_offset || !length || offset + length <= vbe.virtual_start) return;
  // A write that begins before the display start counts from the first visible byte; one that ends
  // before it has returned above.
  uint32_t first = offset < vbe.virtual_start ? 0 : offset - vbe.virtual_start;
  if (first >= vbe.visible_screen_size) return;
  // The last byte itself, not the one after it, so a write that ends at a line's end does not
  // reach into the next line.
  uint32_t last = std::min(offset + length - 1 - vbe.virtual_start, vbe.visible_screen_size - 1);
  uint32_t y0 = line_divider(first), y1 = line_divider(last);
  uint32_t c0 = tile_bytes_divider(first - y0 * line_offset);
  uint32_t c1 = tile_bytes_divider(last - y1 * line_offset);
  unsigned columns = (vbe.xres + VGA_TILE_WIDTH - 1) / VGA_TILE_WIDTH;
  // A column equal to the count marks a start right of the visible part. On a single line it then
  // exceeds c1 and nothing is marked; over several lines the first one is skipped.
  if (c0 >= columns) c0 = columns;  // in the virtual screen's hidden part
  if (c1 >= columns) c1 = columns - 1;
  unsigned r0 = y0 / VGA_TILE_HEIGHT, r1 = y1 / VGA_TILE_HEIGHT;
  if (y0 == y1) {
    if (c0 > c1) return;
    mark_vbe_tiles(r0, c0, c1);
    // Remembers the bytes of this line that fall in the one tile just marked, so that a guest
    // filling pixel after pixel comes here once per tile and line. The pitch limits the end, as
    // the next line may lie in another tile row.
    if (c0 == c1 && r0 < TILE_ROWS) {
      uint32_t line = vbe.virtual_start + y0 * line_offset;
      uint32_t tile_bytes = VGA_TILE_WIDTH * vbe.bpp_multiplier;
      marked_begin = line + c0 * tile_bytes;
      marked_end = std::min(marked_begin + tile_bytes, line + line_offset);
    }
    return;
  }
  // A write over several lines covers the first from its column to the right edge and the last
  // from the left edge to its column.
  if (c0 < columns) mark_vbe_tiles(r0, c0, columns - 1);
  mark_vbe_tiles(r1, 0, c1);
  // Whole lines between the first and the last.
  if (y1 - y0 >= 2)
    for (unsigned r = (y0 + 1) / VGA_TILE_HEIGHT; r <= (y1 - 1) / VGA_TILE_HEIGHT; r++)
      mark_vbe_tiles(r, 0, columns - 1);
}

// The bytewise twin of vga_mem_read_handler's packed paths, reached when an access does not fit a
// window as a whole. Addresses outside both windows, and offsets past the end of memory, read 0.
uint8_t qz_vga_c::vbe_mem_read(uint32_t addr) {
  uint32_t offset;
  if (vbe.lfb_base && addr >= vbe.lfb_base) {
    offset = addr - vbe.lfb_base;
  } else if (addr >= 0xA0000 && addr < 0xB0000) {
    offset = uint32_t(vbe.bank) * 0x10000 + (addr - 0xA0000);
  } else {
    return 0;
  }
  return offset < memsize ? memory[offset] : 0;
}

void qz_vga_c::vbe_mem_write(uint32_t addr, uint8_t value) {
  uint32_t offset;
  if (vbe.lfb_base && addr >= vbe.lfb_base) {
    // The same rule as in vga_mem_write_handler: lfb_enabled decides which of the two windows
    // takes writes.
    if (!vbe.lfb_enabled) return;
    offset = addr - vbe.lfb_base;
  } else if (addr >= 0xA0000 && addr < 0xB0000) {
    if (vbe.lfb_enabled) return;
    offset = uint32_t(vbe.bank) * 0x10000 + (addr - 0xA0000);
  } else {
    return;
  }
  if (offset >= memsize) return;
  memory[offset] = value;
  mark_vbe_range(offset, 1);
}

// Called by the PCI function when BAR0 changes and after a restore. lfb_base has to follow the new
// address, because the memory handlers subtract it to get the offset; it is not part of the saved
// state, so a restore depends on this call. Other personalities have no such frame buffer and
// return false.
bool qz_vga_c::set_lfb_pci_base(uint32_t* base, uint8_t* bar) {
  if (!vbe_personality) return false;
  bool moved = device_hub.dev_pci_bridge->pci_set_base_mem(
      this, vga_mem_read_handler, vga_mem_write_handler, base, bar, VBE_MEMORY_SIZE);
  if (moved) vbe.lfb_base = *base;
  return moved;
}
