/*
 * Lays the extended Cirrus registers over the VGA core and derives the banks and the display mode
 * from them. A port access enters through the static handlers, is cut into bytes and reaches
 * port_read or port_write, which serve it here or pass it on to the core. Writing SR06 sets
 * svga_unlock_special, which opens the other extended data registers. A register write may also
 * recompute the banks, start a blit or set svga_mode_dirty, the mark that the values made by
 * cirrus_recalc_mode are out of date. Reset restores the Cirrus defaults only once init has set
 * extension_init.
 */
#include "devices/display/cirrus.h"

#include <algorithm>
#include <cstring>

#include "framework/devices.h"
#include "framework/memory.h"
#include "framework/siminterface.h"
#include "framework/state_list.h"
#include "ui/gui.h"

// The constructor stores the newest adapter here; the destructor clears the pointer only while it
// still names the object being destroyed.
qz_svga_cirrus_c* the_svga = nullptr;

namespace {

// One adapter object serves every personality; the option picks which one
// is live.
qz_devmodel_c* create_vga() { return new qz_svga_cirrus_c(); }
const device_factory_registration registration(DEV_VGA, create_vga);

// Looks the option up afresh on each call. init, reset and register_state all branch on it and,
// with any other value, leave the work to the core.
bool cirrus_personality() {
  return sim_interface->lookup_param_string("display.vga_extension")->equals("cirrus");
}

}  // namespace

// With another personality selected these values stay in force, since init then returns before
// init_members.
qz_svga_cirrus_c::qz_svga_cirrus_c()
    : crtc(), sequencer_index(0), sequencer_reg(), control(), shadow_reg0(0), shadow_reg1(0),
      hidden_dac(), svga_unlock_special(false), svga_tiles_dirty(false), svga_full_redraw(false),
      svga_mode_dirty(false), svga_xres(640), svga_yres(480), svga_pitch(640), svga_bpp(8),
      svga_dispbpp(8), bank_base0(0), bank_base1(0), bank_limit0(0), bank_limit1(0),
      display_start(0), is_pci(false), blit(), hw_cursor(), pci_conf(), lfb_bar_base(0),
      mmio_bar_base(0) {
  set_prefix("CLVGA");
  the_svga = this;
}

qz_svga_cirrus_c::~qz_svga_cirrus_c() {
  if (is_pci) {
    // A base of 0 stands for a window that is not mapped, so there is no handler to take away. The
    // end address is inclusive, hence the size less one.
    if (lfb_bar_base)
      physical_memory.remove_memory_handler(cirrus_mem_read_handler, cirrus_mem_write_handler,
                                            lfb_bar_base, lfb_bar_base + LFB_BAR_SIZE - 1);
    if (mmio_bar_base)
      physical_memory.remove_memory_handler(cirrus_mem_read_handler, cirrus_mem_write_handler,
                                            mmio_bar_base, mmio_bar_base + MMIO_BAR_SIZE - 1);
  }
  if (the_svga == this) the_svga = nullptr;
}

// ------------------------------------------------------------ life cycle

void qz_svga_cirrus_c::init() {
  qz_vga_c::init();
  if (!cirrus_personality()) {
    sequencer_reg[0x07] = 0;  // extended mode off for good
    return;
  }
  install_vga_ports(cirrus_read_handler, cirrus_write_handler);
  install_vga_timer(cirrus_timer_handler);
  // Has to be settled before init_members, which chooses the register defaults and memsize by it.
  is_pci = device_hub.dev_pci_bridge->is_pci_slot_device("cirrus");
  init_members();
  if (is_pci) cirrus_pci_init();
  extension_init = true;
}

void qz_svga_cirrus_c::init_members() {
  // Each of the three indexes starts one past the end of its register array, so an unlocked data
  // read before any index write answers 0xFF from the cirrus_*_read methods.
  sequencer_index = 0x20;
  std::memset(sequencer_reg, 0, sizeof(sequencer_reg));
  control.index = 0x3A;
  std::memset(control.reg, 0, sizeof(control.reg));
  shadow_reg0 = shadow_reg1 = 0;
  crtc.index = 0x28;
  std::memset(crtc.reg, 0, sizeof(crtc.reg));
  svga_tiles_dirty = svga_full_redraw = true;
  svga_mode_dirty = false;
  svga_xres = 640;
  svga_yres = 480;
  svga_pitch = 640;
  svga_bpp = 8;
  svga_dispbpp = 8;
  hidden_dac.lockindex = 0;
  hidden_dac.data = 0;
  svga_unlock_special = false;
  bank_base0 = bank_base1 = bank_limit0 = bank_limit1 = 0;
  cirrus_blit_reset();
  hw_cursor = {};
  // The buffer is 4 MB on both buses because the fill below covers CIRRUS_MEMORY_SIZE; memsize
  // then sets how much of it the ISA chip uses. Both sizes are powers of two, which the address
  // mask memsize - 1 depends on.
  if (!memory || memsize < CIRRUS_MEMORY_SIZE) allocate_memory(CIRRUS_MEMORY_SIZE);
  sequencer_reg[0x06] = 0x0F;
  sequencer_reg[0x07] = 0x00;
  if (is_pci) {
    crtc.reg[0x27] = 0xB8;
    sequencer_reg[0x1F] = 0x2D;
    sequencer_reg[0x0F] = 0x98;
    sequencer_reg[0x17] = 0x20;
    sequencer_reg[0x15] = 0x04;
    control.reg[0x18] = 0x0F;
    memsize = CIRRUS_MEMORY_SIZE;
  } else {
    crtc.reg[0x27] = 0xA0;
    sequencer_reg[0x1F] = 0x22;
    sequencer_reg[0x0F] = 0x18;
    sequencer_reg[0x17] = 0x38;
    sequencer_reg[0x15] = 0x03;
    memsize = ISA_MEMORY_SIZE;
  }
  // 5 lies beyond the count that port_read and port_write test for, so the hidden DAC register
  // stays out of reach until a write to 0x3C6 or a read of 0x3C8 sets the count to 0.
  hidden_dac.lockindex = 5;
  hidden_dac.data = 0;
  std::memset(memory.get(), 0xFF, CIRRUS_MEMORY_SIZE);
  display_start = 0;
}

void qz_svga_cirrus_c::reset(unsigned type) {
  qz_vga_c::reset(type);
  if (cirrus_personality() && extension_init) init_members();
}

void qz_svga_cirrus_c::register_state() {
  if (!cirrus_personality()) {
    qz_vga_c::register_state();
    return;
  }
  qz_state_list_c list("svga_cirrus", "Cirrus SVGA State");
  qz_state_list_c c = list.list("crtc");
  c.hex("index", &crtc.index);
  c.list("reg").hex_each("0x%02x", crtc.reg);
  qz_state_list_c s = list.list("sequencer");
  s.hex("index", &sequencer_index);
  s.list("reg").hex_each("0x%02x", sequencer_reg);
  qz_state_list_c g = list.list("control");
  g.hex("index", &control.index);
  g.list("reg").hex_each("0x%02x", control.reg);
  list.hex("shadow_reg0", &shadow_reg0).hex("shadow_reg1", &shadow_reg1);
  qz_state_list_c dac = list.list("hidden_dac");
  dac.hex("lockindex", &hidden_dac.lockindex).hex("data", &hidden_dac.data);
  dac.list("palette").hex_each("0x%02x", hidden_dac.palette);
  list.flag("svga_unlock_special", &svga_unlock_special)
      .hex("svga_xres", &svga_xres)
      .hex("svga_yres", &svga_yres)
      .hex("svga_pitch", &svga_pitch)
      .hex("svga_bpp", &svga_bpp)
      .hex("svga_dispbpp", &svga_dispbpp)
      .hex("bank_base0", &bank_base0)
      .hex("bank_base1", &bank_base1)
      .hex("bank_limit0", &bank_limit0)
      .hex("bank_limit1", &bank_limit1);
  list.list("hw_cursor")
      .hex("x", &hw_cursor.x)
      .hex("y", &hw_cursor.y)
      .hex("size", &hw_cursor.size);
  if (is_pci) device_hub.register_pci_config_state(list.get(), pci_conf);
  register_vga_state(list.get());
}

void qz_svga_cirrus_c::after_restore() {
  // Values a damaged state file could hold beyond their fields' ranges.
  crtc.index &= 0x7F;
  if (hw_cursor.size != 32 && hw_cursor.size != 64) hw_cursor.size = 0;
  // Bases and limits are worked out again from the restored registers 0x09 to 0x0B, so they agree
  // with memsize whatever the state file held. A blit that was under way is dropped.
  cirrus_set_bank(0);
  cirrus_set_bank(1);
  cirrus_blit_reset();
  if (is_pci) map_bars();
  if (!extended_mode()) {
    qz_vga_c::after_restore();
    return;
  }
  if (current_gui) {
    // The VGA palette holds 6-bit components, the front-end takes 8 bits: 63 becomes 252.
    for (unsigned i = 0; i < 256; i++)
      current_gui->set_palette_entry(i, uint8_t(pel.data[i * 3] * 4),
                                     uint8_t(pel.data[i * 3 + 1] * 4),
                                     uint8_t(pel.data[i * 3 + 2] * 4));
  }
  svga_mode_dirty = true;
  cirrus_update();
}

void qz_svga_cirrus_c::get_text_snapshot(uint8_t** text, unsigned* rows, unsigned* columns) {
  qz_vga_c::get_text_snapshot(text, rows, columns);
}

// ------------------------------------------------------------------ ports

uint32_t qz_svga_cirrus_c::cirrus_read_handler(void* owner, uint32_t port, unsigned len) {
  qz_svga_cirrus_c* s = static_cast<qz_svga_cirrus_c*>(owner);
  if (len == 2 && !(port & 1))
    return s->port_read(port) | (uint32_t(s->port_read(port + 1)) << 8);
  if (len != 1) s->panic("SVGA read: io_len != 1");
  return s->port_read(port);
}

void qz_svga_cirrus_c::cirrus_write_handler(void* owner, uint32_t port, uint32_t value,
                                            unsigned len) {
  qz_svga_cirrus_c* s = static_cast<qz_svga_cirrus_c*>(owner);
  // A word written to an even port is an index and its data in one access. The low byte must go
  // first, as it selects the register: 0x1206 to 0x3C4 selects SR06, then writes 0x12 and so
  // unlocks the extensions.
  if (len == 2 && !(port & 1)) {
    s->port_write(port, uint8_t(value));
    s->port_write(port + 1, uint8_t(value >> 8));
    return;
  }
  if (len != 1) s->panic("SVGA write: io_len != 1");
  s->port_write(port, uint8_t(value));
}

// A case that breaks out of the switch ends in the core's read_handler, so a locked adapter
// answers its data ports like a plain VGA, SR06 excepted.
uint8_t qz_svga_cirrus_c::port_read(uint32_t port) {
  bool unlocked = svga_unlock_special;
  switch (port) {
    case 0x3B4:
    case 0x3D4: return crtc.index;
    case 0x3B5:
    case 0x3D5:
      if (unlocked) return cirrus_crtc_read(crtc.index);
      break;
    case 0x3C4:
      // While a cursor position register is selected, the index reads back with the low three
      // position bits on top: x = 1003 has 3 in them and gives 0x70.
      if (unlocked && (sequencer_index & 0x1E) == 0x10) {
        if (sequencer_index & 1) return uint8_t(((hw_cursor.y & 7) << 5) | 0x11);
        return uint8_t(((hw_cursor.x & 7) << 5) | 0x10);
      }
      return sequencer_index;
    case 0x3C5:
      if (sequencer_index == 0x06 || unlocked) return cirrus_seq_read(sequencer_index);
      break;
    case 0x3C6:
      if (unlocked) {
        // Four reads in a row go to the core and the fifth returns the hidden register, after
        // which the count starts again.
        if (++hidden_dac.lockindex == 5) {
          hidden_dac.lockindex = 0;
          return hidden_dac.data;
        }
      }
      break;
    case 0x3C8: hidden_dac.lockindex = 0; break;
    case 0x3C9:
      // SR12 bit 1 swaps in the 16-entry cursor palette. The core's index and cycle are shared
      // with it; the mask keeps the entry below 16, so entry 0x12 at cycle 2 is byte 2 * 3 + 2 =
      // 8.
      if (sequencer_reg[0x12] & 0x02) {
        uint8_t v = hidden_dac.palette[(pel.read_data_register & 0x0F) * 3 + pel.read_data_cycle];
        if (++pel.read_data_cycle >= 3) {
          pel.read_data_cycle = 0;
          pel.read_data_register++;
        }
        return v;
      }
      break;
    case 0x3CE: return control.index;
    case 0x3CF:
      if (unlocked) return cirrus_gr_read(control.index);
      break;
    default: break;
  }
  return uint8_t(read_handler(this, port, 1));
}

void qz_svga_cirrus_c::port_write(uint32_t port, uint8_t value) {
  bool unlocked = svga_unlock_special;
  switch (port) {
    // Index writes are kept here and also fall through to the core. The core needs its own index
    // in step, because the extended write methods later hand it only the data byte.
    case 0x3B4:
    case 0x3D4: crtc.index = value & 0x7F; break;
    case 0x3B5:
    case 0x3D5:
      if (unlocked) {
        cirrus_crtc_write(crtc.index, value);
        return;
      }
      break;
    case 0x3C4: sequencer_index = value; break;
    case 0x3C5:
      if (sequencer_index == 0x06 || unlocked) {
        cirrus_seq_write(sequencer_index, value);
        return;
      }
      break;
    case 0x3C6:
      if (unlocked) {
        // The value is taken only after exactly four reads of 0x3C6. Any write restarts the count,
        // and while unlocked none of them reaches the core's pixel mask.
        if (hidden_dac.lockindex == 4) {
          hidden_dac.data = value;
          svga_mode_dirty = true;
        }
        hidden_dac.lockindex = 0;
        return;
      }
      break;
    case 0x3C9:
      svga_full_redraw = true;
      if (sequencer_reg[0x12] & 0x02) {
        hidden_dac.palette[(pel.write_data_register & 0x0F) * 3 + pel.write_data_cycle] = value;
        if (++pel.write_data_cycle >= 3) {
          pel.write_data_cycle = 0;
          pel.write_data_register++;
        }
        return;
      }
      break;
    case 0x3CE: control.index = value; break;
    case 0x3CF:
      if (unlocked) {
        cirrus_gr_write(control.index, value);
        return;
      }
      break;
    default: break;
  }
  write_handler(this, port, value, 1);
}

// ------------------------------------------------------ extended registers

uint8_t qz_svga_cirrus_c::cirrus_crtc_read(uint8_t index) {
  // The attribute controller's toggle: bit 7 when the next 0x3C0 write is
  // data. Linux's cirrusfb reads it before it enables the video; without it
  // the screen stays blank.
  if (index == 0x24) return attribute_ctrl.flip_flop ? 0x80 : 0x00;
  if (index == 0x26) return uint8_t(attribute_ctrl.address & 0x3F);
  // Standard registers come from the core, whose copy also has the values written while the
  // extensions were locked.
  if (index <= 0x18) return CRTC.reg[index];
  if (index <= 0x27) return crtc.reg[index];
  return 0xFF;
}

void qz_svga_cirrus_c::cirrus_crtc_write(uint8_t index, uint8_t value) {
  // Registers above 0x1D cannot be written, so the value init_members puts into 0x27 stays as it
  // is.
  if (index > 0x1D) return;
  crtc.reg[index] = value;
  // The core decodes its CRTC at 0x3D5 or 0x3B5 depending on the colour bit, so the byte goes to
  // the address in use. This comes before the switch because the pitch is computed from the core's
  // copy of 0x13.
  if (index <= 0x18)
    write_handler(this, misc_output.color_emulation ? 0x3D5 : 0x3B5, value, 1);
  switch (index) {
    case 0x01: case 0x07: case 0x09: case 0x0C: case 0x0D: case 0x12: case 0x1A: case 0x1D:
      svga_mode_dirty = true;
      break;
    case 0x13:
    case 0x1B:
      // Bit 4 of 0x1B is bit 8 of the line offset, which counts units of 8 bytes: 0x40 in 0x13
      // with that bit set gives 0x140 * 8 = 2560.
      svga_pitch = (((crtc.reg[0x1B] & 0x10u) << 4) | CRTC.reg[0x13]) * 8;
      svga_mode_dirty = true;
      break;
    default: break;
  }
}

uint8_t qz_svga_cirrus_c::cirrus_seq_read(uint8_t index) {
  if ((index & 0x1F) == 0x10) return sequencer_reg[0x10];
  if ((index & 0x1F) == 0x11) return sequencer_reg[0x11];
  if (index <= 0x04) return uint8_t(read_handler(this, 0x3C5, 1));
  if (index <= 0x1F) return sequencer_reg[index];
  return 0xFF;
}

void qz_svga_cirrus_c::redraw_cursor_square(uint16_t x, uint16_t y, uint16_t size) {
  redraw_area(x, y, size, size);
}

void qz_svga_cirrus_c::cirrus_seq_write(uint8_t index, uint8_t value) {
  // The old square is remembered so that both places are redrawn below; otherwise a moved or
  // hidden cursor would leave its image behind.
  uint16_t old_x = hw_cursor.x, old_y = hw_cursor.y, old_size = hw_cursor.size;
  bool cursor = false;
  if ((index & 0x1F) == 0x10) {
    sequencer_reg[0x10] = value;
    // The index's top three bits carry the low bits of the position, hence the & 0x1F in the test:
    // index 0x70 with value 125 puts the cursor at 125 * 8 + 3 = 1003.
    hw_cursor.x = uint16_t(value * 8 + (index >> 5));
    cursor = true;
  } else if ((index & 0x1F) == 0x11) {
    sequencer_reg[0x11] = value;
    hw_cursor.y = uint16_t(value * 8 + (index >> 5));
    cursor = true;
  } else {
    switch (index) {
      case 0x06:
        // Bits 3 and 5 to 7 are ignored, so 0x1A unlocks as well as 0x12. The register reads back
        // 0x12 when open and 0x0F when locked.
        if ((value & 0x17) == 0x12) {
          svga_unlock_special = true;
          sequencer_reg[0x06] = 0x12;
        } else {
          svga_unlock_special = false;
          sequencer_reg[0x06] = 0x0F;
        }
        break;
      case 0x07:
        if (value != sequencer_reg[0x07]) svga_mode_dirty = true;
        sequencer_reg[0x07] = value;
        break;
      case 0x01:
      case 0x04:
        svga_mode_dirty = true;
        sequencer_reg[index] = value;
        write_handler(this, 0x3C5, value, 1);
        break;
      case 0x00:
      case 0x02:
      case 0x03:
        sequencer_reg[index] = value;
        write_handler(this, 0x3C5, value, 1);
        break;
      case 0x12:
        // Bit 0 shows the cursor and bit 2 picks the large one: 1 gives 32, 5 gives 64, and 4
        // alone gives 0, which is hidden.
        hw_cursor.size = (value & 1) ? ((value & 4) ? 64 : 32) : 0;
        sequencer_reg[0x12] = value;
        cursor = true;
        break;
      case 0x13:
        sequencer_reg[0x13] = value;
        cursor = true;
        break;
      case 0x0F: break;  // read-only: the memory size
      case 0x17:
        // Bits 3 to 5 keep what init_members set: on PCI, where they start as 0x20, writing 0xFF
        // stores 0xE7.
        sequencer_reg[0x17] = uint8_t((sequencer_reg[0x17] & 0x38) | (value & ~0x38));
        break;
      default:
        if (index <= 0x1F) sequencer_reg[index] = value;
        break;
    }
  }
  if (cursor) {
    redraw_cursor_square(old_x, old_y, old_size);
    redraw_cursor_square(hw_cursor.x, hw_cursor.y, hw_cursor.size);
  }
}

uint8_t qz_svga_cirrus_c::cirrus_gr_read(uint8_t index) {
  switch (index) {
    // The shadows keep all eight bits of the set/reset registers, which are four bits wide in a
    // standard VGA. The blit engine uses them as the lowest byte of its two colours.
    case 0x00: return shadow_reg0;
    case 0x01: return shadow_reg1;
    case 0x05: return control.reg[0x05];
    default: break;
  }
  if (index <= 0x08) return uint8_t(read_handler(this, 0x3CF, 1));
  if (index <= 0x39) return control.reg[index];
  return 0xFF;
}

void qz_svga_cirrus_c::cirrus_gr_write(uint8_t index, uint8_t value) {
  switch (index) {
    case 0x00:
      shadow_reg0 = value;
      control.reg[0] = value;
      write_handler(this, 0x3CF, value, 1);
      break;
    case 0x01:
      shadow_reg1 = value;
      control.reg[1] = value;
      write_handler(this, 0x3CF, value, 1);
      break;
    case 0x05:
    case 0x06:
      svga_mode_dirty = true;
      control.reg[index] = value;
      write_handler(this, 0x3CF, value, 1);
      break;
    case 0x02: case 0x03: case 0x04: case 0x07: case 0x08:
      control.reg[index] = value;
      write_handler(this, 0x3CF, value, 1);
      break;
    case 0x09:
    case 0x0A:
    case 0x0B:
      control.reg[index] = value;
      // Both banks are recomputed because 0x0B changes the granularity and the dual mode for the
      // two together.
      cirrus_set_bank(0);
      cirrus_set_bank(1);
      break;
    case 0x21: case 0x23: case 0x25: case 0x27:
      control.reg[index] = value & 0x1F;
      break;
    case 0x2A:
      control.reg[index] = value & 0x3F;
      // With bit 7 of 0x31 set, this last byte of the destination address starts the blit, so the
      // other blit registers must be written before it.
      if (control.reg[0x31] & 0x80) cirrus_bitblt_start();
      break;
    case 0x2E:
      control.reg[index] = value & 0x3F;
      break;
    case 0x31: {
      uint8_t old = control.reg[0x31];
      control.reg[0x31] = value;
      // Edges count here, not levels: bit 2 falling aborts a blit, bit 1 rising starts one. Bit 0
      // is set before the start because a blit that finishes at once clears it again in
      // cirrus_blit_reset.
      if ((old & 0x04) && !(value & 0x04)) {
        cirrus_blit_reset();
      } else if (!(old & 0x02) && (value & 0x02)) {
        control.reg[0x31] |= 0x01;
        cirrus_bitblt_start();
      }
      break;
    }
    default:
      if (index <= 0x39) control.reg[index] = value;
      break;
  }
}

// ------------------------------------------------------- mode and banks

void qz_svga_cirrus_c::cirrus_set_bank(unsigned bank) {
  bool dual = control.reg[0x0B] & 0x01;
  uint32_t offset = (dual && bank == 1) ? control.reg[0x0A] : control.reg[0x09];
  uint32_t base = offset * ((control.reg[0x0B] & 0x20) ? 16384u : 4096u);
  // A base beyond the memory leaves a limit of 0: offset 0xFF in 16 KB units is 0x3FC000, past the
  // 2 MB of the ISA chip.
  uint32_t limit = memsize > base ? memsize - base : 0;
  // With a single bank register the second bank continues 32 KB after the first. Offset 0x10 in 4
  // KB units gives bank 0 the base 0x10000 and bank 1 the base 0x18000.
  if (!dual && bank == 1) {
    if (limit <= 0x8000) {
      limit = 0;
    } else {
      base += 0x8000;
      limit -= 0x8000;
    }
  }
  if (limit == 0) base = 0;
  if (bank == 0) {
    bank_base0 = base;
    bank_limit0 = limit;
  } else {
    bank_base1 = base;
    bank_limit1 = limit;
  }
}

// The standard registers come from the VGA core's copy, which also holds
// what was written while the extended registers were locked.
void qz_svga_cirrus_c::cirrus_recalc_mode() {
  svga_pitch = (((crtc.reg[0x1B] & 0x10u) << 4) | CRTC.reg[0x13]) * 8;
  // Bits 16 to 19 of the start address are scattered over 0x1B bits 0, 2 and 3 and 0x1D bit 7. The
  // sum counts 4-byte units: 0x10 in 0x0C with 0x1B bit 0 set is 0x11000, byte offset 0x44000.
  uint32_t start = CRTC.reg[0x0D] | (uint32_t(CRTC.reg[0x0C]) << 8) |
                   ((crtc.reg[0x1B] & 0x01u) << 16) | ((crtc.reg[0x1B] & 0x04u) << 15) |
                   ((crtc.reg[0x1B] & 0x08u) << 15) | ((crtc.reg[0x1D] & 0x80u) << 12);
  display_start = (start * 4) & (memsize - 1);
  // Register 0x07 supplies bits 8 and 9 of the last line's number: 0xDF with its bit 1 set is
  // 0x1DF, so 480 lines.
  svga_yres = (CRTC.reg[0x12] | ((CRTC.reg[0x07] & 0x02u) << 7) |
               ((CRTC.reg[0x07] & 0x40u) << 3)) + 1;
  if (crtc.reg[0x1A] & 0x01) svga_yres *= 2;
  svga_xres = (CRTC.reg[0x01] + 1u) * 8;
  // The front-end's frame holds at most FRAME_MAX_WIDTH x FRAME_MAX_HEIGHT.
  svga_xres = std::min(svga_xres, uint32_t(FRAME_MAX_WIDTH));
  svga_yres = std::min(svga_yres, uint32_t(FRAME_MAX_HEIGHT));
  svga_bpp = 8;
  svga_dispbpp = 4;
  if (sequencer_reg[0x07] & 0x01) {
    switch (sequencer_reg[0x07] & 0x0E) {
      case 0x00: svga_bpp = 8; svga_dispbpp = 8; break;
      case 0x02:
      case 0x06:
        svga_bpp = 16;
        // Both formats take 16 bits of memory per pixel; the hidden DAC bit only tells how the
        // colour is packed, so svga_bpp stays the same.
        svga_dispbpp = (hidden_dac.data & 0x01) ? 16 : 15;
        break;
      case 0x04: svga_bpp = 24; svga_dispbpp = 24; break;
      case 0x08: svga_bpp = 32; svga_dispbpp = 32; break;
      default:
        panic("unknown bpp - seqencer.reg[0x07] = %02x", sequencer_reg[0x07]);
        break;
    }
  }
}
