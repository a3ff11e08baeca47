/*
 * Emulates the bus-master half of a two-channel IDE controller. The guest places sixteen I/O ports
 * through configuration space, then uses them to set a channel's descriptor table and start it,
 * which arms that channel's timer. Each expiry moves the bytes of one descriptor between guest
 * memory and the drive by way of the channel's staging buffer, then arms the timer again or ends
 * the transfer. init has to run before register_state, which hands out pointers into the buffers
 * that init allocates.
 */
#include "devices/storage/pci_ide.h"

#include <cstdio>
#include <cstring>

#include "devices/board/pci_config.h"
#include "framework/devices.h"
#include "framework/memory.h"
#include "framework/param.h"
#include "framework/pc_system.h"
#include "framework/siminterface.h"
#include "framework/state_list.h"

qz_pci_ide_c* the_pci_ide = nullptr;

namespace {

qz_devmodel_c* create_pci_ide() { return new qz_pci_ide_c(); }
const device_factory_registration registration(DEV_PCI_IDE, create_pci_ide);

const char PORT_NAME[] = "PIIX3 PCI IDE controller";
// The delay between the guest's start command and the first region.
constexpr uint32_t START_USEC = 1000;
// Marks the last descriptor of a table, in the same word that holds the byte count.
constexpr uint32_t PRD_LAST = 0x80000000u;

// Command and status take bytes, the table pointer a dword.
const uint8_t port_widths[16] = {1, 0, 1, 0, 4, 0, 0, 0, 1, 0, 1, 0, 4, 0, 0, 0};

uint32_t le32(const uint8_t* p) {
  return p[0] | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The byte count of a region descriptor's second word; 0 means 64 KB.
uint32_t region_bytes(uint32_t flags) {
  uint32_t count = flags & 0xFFFE;
  return count ? count : 0x10000;
}

bool ata_channel_enabled(int n) {
  char path[32];
  std::snprintf(path, sizeof(path), "ata.%d.resources.enabled", n);
  return sim_interface->lookup_param_bool(path)->get() != 0;
}

}  // namespace

qz_pci_ide_c::qz_pci_ide_c() : pci_conf(), bmdma_addr(0), bmdma() {
  set_prefix("PIDE");
  // init takes this value as the sign that the channel still needs a timer, so a repeated init
  // does not add a second one.
  for (bmdma_channel_t& ch : bmdma) ch.timer_index = TIMER_NONE;
  the_pci_ide = this;
}

qz_pci_ide_c::~qz_pci_ide_c() {
  // The global is cleared only while it still names this object, so destroying one controller
  // leaves another's pointer alone.
  if (the_pci_ide == this) the_pci_ide = nullptr;
}

// ----------------------------------------------------- configuration space

uint32_t qz_pci_ide_c::pci_read_handler(uint8_t address, unsigned len) {
  return pci_conf_read(pci_conf, address, len);
}

void qz_pci_ide_c::pci_write_handler(uint8_t address, uint32_t value, unsigned len) {
  // BAR0-BAR3 (the channels keep their legacy ports) and BAR5 onwards.
  if ((address >= 0x10 && address <= 0x1F) || (address >= 0x24 && address <= 0x3F)) return;
  bool bar_changed = false;
  // The filter works byte by byte, so a dword write that spans several registers gets the right
  // rule for each of them.
  pci_conf_write_bytes(address, value, len, [&](uint8_t a, uint8_t byte) {
    switch (a) {
      case 0x04: pci_conf[a] = byte & 0x05; break;  // I/O space and bus master
      case 0x05:
      case 0x06: break;
      case 0x20:
        // Bit 0 is forced on to mark an I/O BAR and bit 1 forced off: a written 0xC2 is stored as
        // 0xC1.
        byte = uint8_t((byte & 0xFD) | 0x01);
        [[fallthrough]];
      case 0x21:
      case 0x22:
      case 0x23:
        if (pci_conf[a] != byte) bar_changed = true;
        pci_conf[a] = byte;
        break;
      default: pci_conf[a] = byte; break;
    }
  });
  // The ports move once, after all bytes of the write are stored, and not at all when the guest
  // writes back the same address.
  if (bar_changed) set_bmdma_ports();
}

void qz_pci_ide_c::set_bmdma_ports() {
  device_hub.dev_pci_bridge->pci_set_base_io(this, read_handler, write_handler, &bmdma_addr,
                                             &pci_conf[0x20], 16, port_widths, PORT_NAME);
}

// ---------------------------------------------------------- bus-master ports

uint32_t qz_pci_ide_c::read_handler(void* owner, uint32_t port, unsigned) {
  qz_pci_ide_c* self = static_cast<qz_pci_ide_c*>(owner);
  uint32_t offset = port - self->bmdma_addr;
  // Bit 3 of the offset picks the channel and the low three bits the register: offset 0x0A is the
  // status of channel 1.
  const bmdma_channel_t& ch = self->bmdma[(offset >> 3) & 1];
  switch (offset & 7) {
    case 0: return uint32_t(ch.cmd_rwcon) << 3 | uint32_t(ch.cmd_ssbm);
    case 2: return ch.status;
    case 4: return ch.dtpr;
    default: return 0xFFFFFFFF;
  }
}

void qz_pci_ide_c::write_handler(void* owner, uint32_t port, uint32_t value, unsigned) {
  qz_pci_ide_c* self = static_cast<qz_pci_ide_c*>(owner);
  uint32_t offset = port - self->bmdma_addr;
  bmdma_channel_t& ch = self->bmdma[(offset >> 3) & 1];
  switch (offset & 7) {
    case 0:
      ch.cmd_rwcon = (value >> 3) & 1;
      // Only the step from stopped to started begins a transfer; writing the start bit again while
      // it is set does not rewind the table.
      if ((value & 1) && !ch.cmd_ssbm) {
        ch.status |= 0x01;
        // prd_current walks the table while dtpr keeps the address the guest wrote, so the guest
        // reads back its own value.
        ch.prd_current = ch.dtpr;
        ch.buffer_top = ch.buffer_idx = 0;
        ch.cmd_ssbm = true;
        pc_system.arm_timer_usec(ch.timer_index, START_USEC, false);
      } else if (!(value & 1) && ch.cmd_ssbm) {
        // The timer is left armed; move_region finds the active bit clear at the expiry and
        // returns.
        ch.status &= ~0x01;
        ch.cmd_ssbm = false;
      }
      break;
    // The active bit cannot be changed from here. With status 0x65, writing 0x24 clears the
    // interrupt bit, keeps active and leaves one capable bit, giving 0x21.
    case 2:
      // Error and interrupt clear when written with 1; the capable bits
      // take the value.
      ch.status = uint8_t((ch.status & ((~value & 0x06) | 0x01)) | (value & 0x60));
      break;
    // The low two bits are dropped, which keeps the table on a dword boundary.
    case 4: ch.dtpr = value & ~3u; break;
    default: break;
  }
}

// The bit stays until the guest writes a 1 to it or the controller is reset; starting a transfer
// does not clear it.
void qz_pci_ide_c::bmdma_set_irq(uint8_t channel) {
  if (channel < 2) bmdma[channel].status |= 0x04;
}

// ------------------------------------------------------------------ timer

void qz_pci_ide_c::timer_handler(void* owner) {
  qz_pci_ide_c* self = static_cast<qz_pci_ide_c*>(owner);
  // Both channels register the same callback and owner, so the firing timer's index is what tells
  // them apart.
  int firing = int(pc_system.get_firing_timer());
  for (unsigned c = 0; c < 2; c++)
    if (self->bmdma[c].timer_index == firing) self->move_region(c);
}

void qz_pci_ide_c::stop_with_error(bmdma_channel_t& ch) {
  // Active goes off while error and interrupt come on, so 0x61 becomes 0x66. No timer is armed
  // afterwards, which ends the transfer.
  ch.status = uint8_t((ch.status & ~0x01) | 0x06);
}

// One region per expiry. The staged bytes that the region leaves over (the
// part of a sector it did not take) move to the buffer's start, so that a
// table of any length never runs past the buffer.
void qz_pci_ide_c::move_region(unsigned c) {
  bmdma_channel_t& ch = bmdma[c];
  // Covers an expiry that arrives after the guest stopped the channel or a reset cleared it.
  if (!(ch.status & 0x01) || ch.prd_current == 0) return;
  uint8_t entry[8];
  physical_memory.dma_read_block(ch.prd_current, 8, entry);
  uint32_t address = le32(entry), flags = le32(entry + 4);
  uint32_t count = region_bytes(flags);
  uint8_t* buffer = ch.buffer.get();
  qz_hard_drive_stub_c* drive = device_hub.dev_hard_drive;
  if (ch.cmd_rwcon) {
    while (ch.buffer_top - ch.buffer_idx < count) {
      // size goes in as the bytes still missing and comes back as the bytes staged. If the drive
      // stages 512 at a time, a region of 768 takes two calls and leaves 256 for the next region.
      // A size of 0 counts as an error, as the loop would never end.
      uint32_t size = count - (ch.buffer_top - ch.buffer_idx);
      if (!drive->bmdma_read_sector(uint8_t(c), buffer + ch.buffer_top, &size) || size == 0 ||
          size > STAGING_SIZE - ch.buffer_top) {
        stop_with_error(ch);
        return;
      }
      ch.buffer_top += size;
    }
    physical_memory.dma_write_block(address, count, buffer + ch.buffer_idx);
    ch.buffer_idx += count;
  } else {
    // New bytes go behind those left from the previous region, and only whole sectors pass to the
    // drive: a region of 700 bytes writes 512 and keeps 188.
    physical_memory.dma_read_block(address, count, buffer + ch.buffer_top);
    ch.buffer_top += count;
    while (ch.buffer_top - ch.buffer_idx >= 512) {
      if (!drive->bmdma_write_sector(uint8_t(c), buffer + ch.buffer_idx)) {
        stop_with_error(ch);
        return;
      }
      ch.buffer_idx += 512;
    }
  }
  // The two ranges can overlap: a 2-byte region taken from a 512-byte sector leaves 510 bytes
  // starting at index 2.
  std::memmove(buffer, buffer + ch.buffer_idx, ch.buffer_top - ch.buffer_idx);
  ch.buffer_top -= ch.buffer_idx;
  ch.buffer_idx = 0;

  if (flags & PRD_LAST) {
    // The start bit stays set in the command, so the guest has to write it as 0 before another
    // start takes effect.
    ch.status = uint8_t((ch.status & ~0x01) | 0x04);
    ch.prd_current = 0;
    drive->bmdma_complete(uint8_t(c));
    return;
  }
  ch.prd_current += 8;
  // The next entry is read here only for its length, which sets the delay: 4096 bytes give 256 |
  // 16 = 272 microseconds. It is read again when the timer expires.
  physical_memory.dma_read_block(ch.prd_current, 8, entry);
  // About 16 bytes per emulated microsecond.
  pc_system.arm_timer_usec(ch.timer_index, (region_bytes(le32(entry + 4)) / 16) | 0x10, false);
}

// --------------------------------------------------- start, reset and state

void qz_pci_ide_c::init() {
  // Device 1 in the upper five bits, function 1 in the lower three.
  uint8_t devfunc = 0x09;
  device_hub.dev_pci_bridge->register_pci_handlers(this, &devfunc, "pci_ide", PORT_NAME);
  for (bmdma_channel_t& ch : bmdma) {
    if (ch.timer_index == TIMER_NONE)
      ch.timer_index = pc_system.add_timer_ticks(
          this, timer_handler, uint64_t(pc_system.ticks_per_usec * START_USEC), false, false,
          "PIIX3 BM-DMA timer");
    ch.buffer = std::make_unique<uint8_t[]>(STAGING_SIZE);
  }
  std::memset(pci_conf, 0, sizeof(pci_conf));
  pci_conf_set_identity(pci_conf, 0x8086, 0x7010, 0x00, 0x010180, 0x00);
  pci_conf[0x20] = 0x01;  // an I/O space BAR
  bmdma_addr = 0;
}

// BAR4 and bmdma_addr are left alone, so the port mapping outlives a reset. A timer still armed
// does no harm, because the cleared status makes move_region return.
void qz_pci_ide_c::reset(unsigned) {
  pci_conf[0x04] = 0x01;
  pci_conf_put(pci_conf, 0x06, 0x0280, 2);
  pci_conf_put(pci_conf, 0x40, ata_channel_enabled(0) ? 0x8000 : 0, 2);
  pci_conf_put(pci_conf, 0x42, ata_channel_enabled(1) ? 0x8000 : 0, 2);
  pci_conf[0x44] = 0x00;
  for (bmdma_channel_t& ch : bmdma) {
    ch.cmd_ssbm = ch.cmd_rwcon = false;
    ch.status = 0;
    ch.dtpr = ch.prd_current = 0;
    ch.buffer_top = ch.buffer_idx = 0;
  }
}

void qz_pci_ide_c::register_state() {
  qz_state_list_c list("pci_ide", "PCI IDE Controller State");
  device_hub.register_pci_config_state(list.get(), pci_conf);
  list.bytes("buffer0", bmdma[0].buffer.get(), STAGING_SIZE)
      .bytes("buffer1", bmdma[1].buffer.get(), STAGING_SIZE);
  for (unsigned c = 0; c < 2; c++) {
    bmdma_channel_t& ch = bmdma[c];
    list.list(c == 0 ? "0" : "1")
        .flag("cmd_ssbm", &ch.cmd_ssbm)
        .flag("cmd_rwcon", &ch.cmd_rwcon)
        .hex("status", &ch.status)
        .hex("dtpr", &ch.dtpr)
        .hex("prd_current", &ch.prd_current)
        .hex("buffer_top", &ch.buffer_top)
        .hex("buffer_idx", &ch.buffer_idx);
  }
}

// The staged offsets come from an editable file: they are kept inside the
// buffer.
void qz_pci_ide_c::after_restore() {
  for (bmdma_channel_t& ch : bmdma) {
    // The top is limited first, since the index is then held to it; otherwise top minus index
    // could wrap around. A top of 0x30000 with an index of 0x28000 ends as 0x20000 for both, with
    // nothing staged.
    if (ch.buffer_top > STAGING_SIZE) ch.buffer_top = STAGING_SIZE;
    if (ch.buffer_idx > ch.buffer_top) ch.buffer_idx = ch.buffer_top;
  }
  // bmdma_addr is not in the saved list, so the ports are set up again from the restored BAR4.
  set_bmdma_ports();
}
