// The Cirrus memory windows in extended mode: the PCI linear frame buffer
// (BAR0) and register block (BAR1), the two banks of the 0xA0000 window,
// the memory-mapped blit registers at 0xB8000, address granularity and the
// colour-expanding write modes 4 and 5.
#include "devices/display/cirrus.h"

#include <cstring>

#include "ui/gui.h"

namespace {

enum window_t { WINDOW_NONE, WINDOW_MEMORY, WINDOW_REGISTERS, WINDOW_PORTS };

// The graphics register behind an offset of the memory-mapped block
// (offsets 0 and 4, the shadow bytes, are handled apart).
constexpr uint8_t NO_REGISTER = 0xFF;
uint8_t mmio_register(uint32_t offset) {
  static const uint8_t colours[8] = {0x00, 0x10, 0x12, 0x14, 0x01, 0x11, 0x13, 0x15};
  if (offset < 0x08) return colours[offset];
  if (offset < 0x18) return uint8_t(0x20 + (offset - 0x08));  // sizes, pitches, addresses
  switch (offset) {
    case 0x18: return 0x30;
    case 0x1A: return 0x32;
    case 0x1B: return 0x33;
    case 0x1C: return 0x34;
    case 0x1D: return 0x35;
    case 0x20: return 0x38;
    case 0x21: return 0x39;
    case 0x40: return 0x31;
    default: return NO_REGISTER;
  }
}

}  // namespace

// Decodes an address of extended mode: a video memory offset (granularity
// applied), a register block offset, or a port of BAR1's first 256 bytes.
static window_t decode(qz_svga_cirrus_c* s, uint32_t addr, uint32_t* out) {
  const uint8_t* gr = s->control.reg;
  uint32_t offset;
  if (s->is_pci && s->lfb_bar_base && addr - s->lfb_bar_base < qz_svga_cirrus_c::CIRRUS_MEMORY_SIZE) {
    offset = (addr - s->lfb_bar_base) & (s->memsize - 1);
    if (offset >= s->memsize - 256 && (s->sequencer_reg[0x17] & 0x44) == 0x44) {
      *out = addr & 0xFF;
      return WINDOW_REGISTERS;
    }
  } else if (s->is_pci && s->mmio_bar_base &&
             addr - s->mmio_bar_base < qz_svga_cirrus_c::MMIO_BAR_SIZE) {
    uint32_t o = addr & 0xFFF;
    *out = o < 256 ? o : o - 256;
    return o < 256 ? WINDOW_PORTS : WINDOW_REGISTERS;
  } else if (addr >= 0xA0000 && addr <= 0xAFFFF) {
    unsigned bank = (addr >> 15) & 1;
    uint32_t b = addr & 0x7FFF;
    if (b >= (bank ? s->bank_limit1 : s->bank_limit0)) return WINDOW_NONE;
    offset = b + (bank ? s->bank_base1 : s->bank_base0);
  } else if (addr >= 0xB8000 && addr <= 0xB80FF && (s->sequencer_reg[0x17] & 0x44) == 0x04) {
    *out = addr - 0xB8000;
    return WINDOW_REGISTERS;
  } else {
    return WINDOW_NONE;
  }
  if ((gr[0x0B] & 0x14) == 0x14)
    offset <<= 4;
  else if (gr[0x0B] & 0x02)
    offset <<= 3;
  *out = offset & (s->memsize - 1);
  return WINDOW_MEMORY;
}

uint8_t qz_svga_cirrus_c::mem_read(uint32_t addr) {
  if (!extended_mode()) return qz_vga_c::mem_read(addr);
  uint32_t o;
  switch (decode(this, addr, &o)) {
    case WINDOW_MEMORY: return memory[o];
    case WINDOW_REGISTERS: return cirrus_mmio_read(o);
    case WINDOW_PORTS: return uint8_t(cirrus_read_handler(this, 0x3C0 + o, 1));
    default: return 0xFF;
  }
}

void qz_svga_cirrus_c::mem_write(uint32_t addr, uint8_t value) {
  if (!extended_mode()) {
    qz_vga_c::mem_write(addr, value);
    return;
  }
  uint32_t o;
  switch (decode(this, addr, &o)) {
    case WINDOW_MEMORY: write_offset(o, value); break;
    case WINDOW_REGISTERS: cirrus_mmio_write(o, value); break;
    case WINDOW_PORTS: cirrus_write_handler(this, 0x3C0 + o, value, 1); break;
    default: break;
  }
}

void qz_svga_cirrus_c::write_offset(uint32_t offset, uint8_t value) {
  if (blit.bytes_expected > 0) {
    blit.buffer[blit.buffer_fill++] = value;
    if (blit.buffer_fill >= blit.bytes_per_line || blit.buffer_fill >= sizeof(blit.buffer))
      svga_asyncbitblt_next();
    return;
  }
  unsigned mode = control.reg[0x05] & 7;
  if ((mode == 4 || mode == 5) && (control.reg[0x0B] & 0x04)) {
    if ((control.reg[0x0B] & 0x14) == 0x14)
      expand_write_16(value, mode, offset);
    else
      expand_write_8(value, mode, offset);
    return;
  }
  memory[offset] = value;
  mark_offset(offset);
}

// Eight pixels from the bits of value, the most significant first; the
// offsets wrap inside video memory.
void qz_svga_cirrus_c::expand_write_8(uint8_t value, unsigned mode, uint32_t offset) {
  for (unsigned i = 0; i < 8; i++) {
    uint32_t o = (offset + i) & mask();
    if (value & (0x80 >> i))
      memory[o] = shadow_reg1;
    else if (mode == 5)
      memory[o] = shadow_reg0;
  }
  mark_offset(offset);
  mark_offset((offset + 7) & mask());
}

void qz_svga_cirrus_c::expand_write_16(uint8_t value, unsigned mode, uint32_t offset) {
  for (unsigned i = 0; i < 8; i++) {
    uint32_t o = (offset + 2 * i) & mask();
    uint32_t o1 = (o + 1) & mask();
    if (value & (0x80 >> i)) {
      memory[o] = shadow_reg1;
      memory[o1] = control.reg[0x11];
    } else if (mode == 5) {
      memory[o] = shadow_reg0;
      memory[o1] = control.reg[0x10];
    }
  }
  mark_offset(offset);
  mark_offset((offset + 15) & mask());
}

// The tile that shows a byte of video memory, counted from the display
// start so a panned screen redraws where the byte appears.
void qz_svga_cirrus_c::mark_offset(uint32_t offset) {
  svga_tiles_dirty = true;
  if (svga_pitch == 0 || offset < display_start) return;
  uint32_t o = offset - display_start;
  uint32_t line = o / svga_pitch;
  uint32_t pixel = (o % svga_pitch) / (svga_bpp >= 8 ? svga_bpp / 8 : 1);
  uint32_t c = pixel / VGA_TILE_WIDTH, r = line / VGA_TILE_HEIGHT;
  if (c < TILE_COLUMNS && r < TILE_ROWS) vga_tile_updated[c][r] = true;
}

// The offset of a linear frame buffer access of len bytes that is plain
// memory from end to end (no register block, no granularity, no CPU-fed
// blit, no expanding write mode), so it can be copied whole.
bool qz_svga_cirrus_c::plain_linear(uint32_t addr, unsigned len, bool write, uint32_t* offset) {
  if (!extended_mode() || !is_pci || !lfb_bar_base) return false;
  uint32_t o = addr - lfb_bar_base;
  if (o >= memsize || len > memsize - o) return false;
  if ((sequencer_reg[0x17] & 0x44) == 0x44 && o + len > memsize - 256) return false;
  if (control.reg[0x0B] & 0x16) return false;
  if (write && blit.bytes_expected > 0) return false;
  *offset = o;
  return true;
}

bool qz_svga_cirrus_c::cirrus_mem_read_handler(uint32_t addr, unsigned len, void* data,
                                               void* param) {
  qz_svga_cirrus_c* s = static_cast<qz_svga_cirrus_c*>(param);
  uint8_t* out = static_cast<uint8_t*>(data);
  uint32_t o;
  if (s->plain_linear(addr, len, false, &o)) {
    std::memcpy(out, s->memory.get() + o, len);
    return true;
  }
  for (unsigned i = 0; i < len; i++) out[i] = s->mem_read(addr + i);
  return true;
}

bool qz_svga_cirrus_c::cirrus_mem_write_handler(uint32_t addr, unsigned len, void* data,
                                                void* param) {
  qz_svga_cirrus_c* s = static_cast<qz_svga_cirrus_c*>(param);
  const uint8_t* in = static_cast<const uint8_t*>(data);
  uint32_t o;
  if (len > 1 && s->plain_linear(addr, len, true, &o)) {
    std::memcpy(s->memory.get() + o, in, len);
    // One mark per tile-wide stretch of bytes, and the last byte.
    uint32_t step = VGA_TILE_WIDTH * (s->svga_bpp >= 8 ? s->svga_bpp / 8 : 1);
    for (uint32_t i = 0; i < len; i += step) s->mark_offset(o + i);
    s->mark_offset(o + len - 1);
    return true;
  }
  for (unsigned i = 0; i < len; i++) s->mem_write(addr + i, in[i]);
  return true;
}

// ------------------------------------------------ memory-mapped registers

uint8_t qz_svga_cirrus_c::cirrus_mmio_read(uint32_t offset) {
  if (offset > 0x40) return 0xFF;
  if (offset == 0x00) return shadow_reg0;
  if (offset == 0x04) return shadow_reg1;
  uint8_t index = mmio_register(offset);
  return index == NO_REGISTER ? 0xFF : control.reg[index];
}

void qz_svga_cirrus_c::cirrus_mmio_write(uint32_t offset, uint8_t value) {
  if (offset > 0x40) return;
  if (offset == 0x00) {
    shadow_reg0 = value;
    return;
  }
  if (offset == 0x04) {
    shadow_reg1 = value;
    return;
  }
  uint8_t index = mmio_register(offset);
  if (index != NO_REGISTER) cirrus_gr_write(index, value);
}
