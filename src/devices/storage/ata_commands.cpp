// The ATA controller as the guest sees it: the port handlers, the register
// file of the selected drive, PIO data transfer, the ATA command set with
// its IDENTIFY data, the sector routines that PIO and the bus master share,
// and the bus master's calls into the controller.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "devices/storage/hard_drive.h"
#include "devices/storage/images/image.h"
#include "framework/devices.h"
#include "framework/param.h"
#include "framework/siminterface.h"

namespace {

// Strings of IDENTIFY data: two characters a word, the first in the high
// byte.
void put_string(uint16_t* words, unsigned first, const char* text, unsigned length) {
  // The text AB becomes the word 0x4142. The caller gives an even length and a text at least that
  // long, since the loop does not stop at a closing zero; of an odd length the last character is
  // left out.
  for (unsigned i = 0; i + 1 < length; i += 2)
    words[first + i / 2] = uint16_t(uint8_t(text[i]) << 8 | uint8_t(text[i + 1]));
}

void put_dword(uint16_t* words, unsigned first, uint32_t value) {
  words[first] = uint16_t(value);
  words[first + 1] = uint16_t(value >> 16);
}

// These commands hand their sectors to the guest through the data port. The DMA reads 0xC8 and
// 0x25 are not among them, as the bus master fetches their sectors.
bool is_sector_read(uint8_t command) {
  switch (command) {
    case 0x20: case 0x21: case 0x24: case 0x29: case 0xC4: return true;
    default: return false;
  }
}

bool is_sector_write(uint8_t command) {
  switch (command) {
    case 0x30: case 0x34: case 0x39: case 0xC5: return true;
    default: return false;
  }
}

// Multiple commands move up to multiple_sectors sectors for each interrupt, so their buffer_size
// is worked out anew for every block; the others keep 512 bytes.
bool is_multiple(uint8_t command) {
  return command == 0xC4 || command == 0x29 || command == 0xC5 || command == 0x39;
}

// Commands the controller knows that have no data-in phase.
bool known_without_data_in(uint8_t c) {
  // read_data aborts such a command when the guest reads the data port during it; a code that is
  // neither here nor handled there causes a panic.
  return c == 0x08 || c == 0x10 || c == 0x22 || c == 0x23 || (c >= 0x25 && c <= 0x27) ||
         c == 0x2A || c == 0x2B || (c >= 0x2F && c <= 0x3B) || (c >= 0x3F && c <= 0x42) ||
         c == 0x50 || c == 0x51 || c == 0x70 || c == 0x87 || (c >= 0x90 && c <= 0x92) ||
         (c >= 0x94 && c <= 0x99) || c == 0xA2 || c == 0xB0 || c == 0xB1 || c == 0xC0 ||
         (c >= 0xC5 && c <= 0xCA) || c == 0xCC || c == 0xCD || c == 0xD1 || c == 0xDA ||
         (c >= 0xDE && c <= 0xE8) || c == 0xEA || c == 0xED || c == 0xEF ||
         (c >= 0xF1 && c <= 0xF6) || c == 0xF8 || c == 0xF9;
}

// len bytes of the buffer at the index, little-endian; the index advances.
uint32_t take_bytes(ata_controller_t& ctrl, unsigned len) {
  uint32_t value = 0;
  // An access that would run past the buffer touches no memory and reads as 0, but the index still
  // advances, so the end-of-block tests that follow come true.
  if (ctrl.buffer_index + len <= ATA_BUFFER_SIZE)
    for (unsigned i = 0; i < len; i++) value |= uint32_t(ctrl.buffer[ctrl.buffer_index + i]) << (8 * i);
  ctrl.buffer_index += len;
  return value;
}

void put_bytes(ata_controller_t& ctrl, uint32_t value, unsigned len) {
  if (ctrl.buffer_index + len <= ATA_BUFFER_SIZE)
    for (unsigned i = 0; i < len; i++) ctrl.buffer[ctrl.buffer_index + i] = uint8_t(value >> (8 * i));
  ctrl.buffer_index += len;
}

// A repeated INSW or OUTSW offers its words through the hub: as many whole
// words as the block has left move in one call. Answers whether it did.
bool bulk_transfer(ata_controller_t& ctrl, uint32_t port, unsigned len, bool in) {
  qz_devices_c& hub = device_hub;
  // Only word accesses under a repeat are taken here; for the rest the caller moves the single
  // item itself.
  if (len != 2 || hub.bulk_io_requested == 0) return false;
  // The callers make sure that the index is below buffer_size, so the subtraction cannot wrap.
  // With 100 bytes of a 512-byte block already moved, 206 words are left.
  uint32_t items = (ctrl.buffer_size - ctrl.buffer_index) / len;
  if (items == 0) {
    if (in)
      the_hard_drive->panic("IO read(0x%04x): not enough space for read", port);
    else
      the_hard_drive->panic("IO write(0x%04x): not enough space for write", port);
    return false;
  }
  uint32_t n = std::min(hub.bulk_io_requested, items);
  uint32_t bytes = n * len;
  if (in)
    std::memcpy(hub.bulk_io_addr, ctrl.buffer + ctrl.buffer_index, bytes);
  else
    std::memcpy(ctrl.buffer + ctrl.buffer_index, hub.bulk_io_addr, bytes);
  // n may be less than the count requested, because a call stops at the end of the block: the
  // caller has to fetch or store that block before more words can move. The hub learns from
  // bulk_io_done how many did.
  hub.bulk_io_done = n;
  hub.bulk_io_addr += bytes;
  ctrl.buffer_index += bytes;
  return true;
}

}  // namespace

// ------------------------------------------------------------------- ports

uint32_t qz_hard_drive_c::read_handler(void* owner, uint32_t port, unsigned len) {
  return static_cast<qz_hard_drive_c*>(owner)->read(port, len);
}

void qz_hard_drive_c::write_handler(void* owner, uint32_t port, uint32_t value, unsigned len) {
  static_cast<qz_hard_drive_c*>(owner)->write(port, value, len);
}

uint32_t qz_hard_drive_c::virt_read_handler(uint32_t port, unsigned len) { return read(port, len); }

void qz_hard_drive_c::virt_write_handler(uint32_t port, uint32_t value, unsigned len) {
  write(port, value, len);
}

bool qz_hard_drive_c::find_channel(uint32_t port, unsigned* channel, unsigned* offset) const {
  for (unsigned c = 0; c < ATA_CHANNELS; c++) {
    // Masking the low three bits leaves the base of an eight-port block, so offsets 0 to 7 mean
    // the first block and, from the second loop, 0x10 to 0x17 the other. With ioaddr2 at 0x3F0,
    // port 0x3F6 gives offset 0x16. A base of 0 marks a block that is not in use.
    if (channels[c].ioaddr1 && channels[c].ioaddr1 == (port & 0xFFF8)) {
      *channel = c;
      *offset = port - channels[c].ioaddr1;
      return true;
    }
  }
  for (unsigned c = 0; c < ATA_CHANNELS; c++) {
    if (channels[c].ioaddr2 && channels[c].ioaddr2 == (port & 0xFFF8)) {
      *channel = c;
      *offset = port - channels[c].ioaddr2 + 0x10;
      return true;
    }
  }
  return false;
}

bool qz_hard_drive_c::populated(unsigned channel) const {
  return channels[channel].drives[0].device_kind != DEVICE_NONE ||
         channels[channel].drives[1].device_kind != DEVICE_NONE;
}

// --------------------------------------------------------- register reads

uint32_t qz_hard_drive_c::read(uint32_t port, unsigned len) {
  unsigned channel = 0, offset = 0xFF;
  if (!find_channel(port, &channel, &offset)) {
    // These two ports are served even when no channel claims them, as offsets 0x16 and 0x17 of
    // channel 0. For other ports the offset stays 0xFF and ends in the default case.
    if (port == 0x3F6 || port == 0x3F7)
      offset = port - 0x3E0;
    else
      panic("read: unable to find ATA channel, ioport=0x%04x", port);
  }
  ata_channel_t& ch = channels[channel];
  ata_drive_t& drive = selected(channel);
  ata_controller_t& ctrl = drive.controller;
  switch (offset) {
    case 0: return read_data(channel, port, len);
    // The task file reads as 0 when neither position holds a drive. With one drive present, the
    // absent one still answers from its registers, since writes go to both.
    case 1: return populated(channel) ? ctrl.error_register : 0;
    case 2: return populated(channel) ? ctrl.sector_count : 0;
    case 3: return populated(channel) ? ctrl.sector_no : 0;
    case 4: return populated(channel) ? ctrl.cylinder_no & 0xFF : 0;
    case 5: return populated(channel) ? ctrl.cylinder_no >> 8 : 0;
    case 6: return 0xA0u | (ctrl.lba_mode ? 0x40u : 0u) | ch.drive_select << 4 | ctrl.head_no;
    case 7:
    case 0x16: {
      uint32_t value = 0;
      // A selected drive that is not there shows status 0, although its controller state changes
      // along with the other drive's, for instance in a reset.
      if (drive.device_kind != DEVICE_NONE) {
        const auto& s = ctrl.status;
        value = uint32_t(s.busy) << 7 | uint32_t(s.drive_ready) << 6 |
                uint32_t(s.write_fault) << 5 | uint32_t(s.seek_complete) << 4 |
                uint32_t(s.drq) << 3 | uint32_t(s.corrected_data) << 2 |
                uint32_t(s.index_pulse) << 1 | uint32_t(s.err);
        // The pulse shows in one status read of ten: counting from 0, the tenth read sets it after
        // value was formed, and the eleventh returns it and clears it again.
        ctrl.status.index_pulse_count++;
        ctrl.status.index_pulse = false;
        if (ctrl.status.index_pulse_count >= 10) {
          ctrl.status.index_pulse = true;
          ctrl.status.index_pulse_count = 0;
        }
      }
      // Reading the status port acknowledges the interrupt; the alternate status at 0x16 gives the
      // same bits but leaves the line as it is.
      if (offset == 7) lower_channel_irq(channel);
      return value;
    }
    case 0x17: return 0xFF;
    default:
      panic("hard drive: io read to address %x unsupported", port);
      panic("hard drive: shouldnt get here!");
      return 0;
  }
}

uint32_t qz_hard_drive_c::read_data(unsigned channel, uint32_t port, unsigned len) {
  ata_controller_t& ctrl = controller(channel);
  if (!ctrl.status.drq) return 0;
  uint8_t command = ctrl.current_command;
  if (is_sector_read(command)) {
    if (ctrl.buffer_index >= ctrl.buffer_size) {
      panic("IO read(0x%04x): buffer_index >= %d", port, int(ctrl.buffer_size));
      return 0;
    }
    uint32_t value = 0;
    if (!bulk_transfer(ctrl, port, len, true)) value = take_bytes(ctrl, len);
    if (ctrl.buffer_index >= ctrl.buffer_size) {
      // The block has been read to its end, so the next one is prepared now. num_sectors already
      // excludes every sector fetched from the disk, so the last block of a multiple read can be
      // shorter: 10 sectors in blocks of 4 come as 4, 4 and 2.
      if (is_multiple(command)) ctrl.buffer_size = block_bytes(ctrl, true);
      ctrl.status.busy = false;
      ctrl.status.drive_ready = true;
      ctrl.status.write_fault = false;
      ctrl.status.seek_complete = true;
      ctrl.status.corrected_data = false;
      ctrl.status.err = false;
      // No sector left means that the block just emptied was the last one; DRQ falls and no
      // further interrupt is raised.
      if (ctrl.num_sectors == 0) {
        ctrl.status.drq = false;
      } else {
        ctrl.status.drq = true;
        // On failure the command has already been aborted, with DRQ cleared and the interrupt
        // raised, so nothing more is done here.
        if (read_disk_sectors(channel, ctrl.buffer, ctrl.buffer_size)) {
          ctrl.buffer_index = 0;
          raise_channel_irq(channel);
        }
      }
    }
    return value;
  }
  switch (command) {
    case 0xEC:
    case 0xA1: {
      ctrl.status.busy = false;
      ctrl.status.drive_ready = true;
      ctrl.status.write_fault = false;
      ctrl.status.seek_complete = true;
      ctrl.status.corrected_data = false;
      ctrl.status.err = false;
      uint32_t value = take_bytes(ctrl, len);
      if (ctrl.buffer_index >= 512) ctrl.status.drq = false;
      return value;
    }
    case 0xA0: return read_packet_reply(channel, port, len);
    default: break;
  }
  if (known_without_data_in(command)) {
    abort_command(channel);
  } else {
    panic("IO read(0x%04x): current command is %02xh", port, command);
  }
  panic("hard drive: shouldnt get here!");
  return 0;
}

// -------------------------------------------------------- register writes

void qz_hard_drive_c::write(uint32_t port, uint32_t value, unsigned len) {
  unsigned channel = 0, offset = 0xFF;
  if (!find_channel(port, &channel, &offset)) {
    if (port == 0x3F6)
      offset = 0x16;
    else
      panic("write: unable to find ATA channel, ioport=0x%04x", port);
  }
  ata_channel_t& ch = channels[channel];
  uint8_t byte = uint8_t(value);
  switch (offset) {
    case 0: write_data(channel, port, value, len); return;
    case 1:
      // Both drives take each register write, and the value replaced moves to the hob_ field. A
      // 48-bit command relies on this: the guest writes a register twice, high part first, so 0x01
      // and then 0x00 in the count leave hob_nsector 1 and sector_count 0, which is 256 sectors.
      for (ata_drive_t& d : ch.drives) {
        d.controller.hob_feature = d.controller.features;
        d.controller.features = byte;
      }
      return;
    case 2:
      for (ata_drive_t& d : ch.drives) {
        d.controller.hob_nsector = d.controller.sector_count;
        d.controller.sector_count = byte;
      }
      return;
    case 3:
      for (ata_drive_t& d : ch.drives) {
        d.controller.hob_sector = d.controller.sector_no;
        d.controller.sector_no = byte;
      }
      return;
    case 4:
      for (ata_drive_t& d : ch.drives) {
        d.controller.hob_lcyl = uint8_t(d.controller.cylinder_no);
        d.controller.cylinder_no = uint16_t((d.controller.cylinder_no & 0xFF00) | byte);
      }
      return;
    case 5:
      for (ata_drive_t& d : ch.drives) {
        d.controller.hob_hcyl = uint8_t(d.controller.cylinder_no >> 8);
        d.controller.cylinder_no = uint16_t((d.controller.cylinder_no & 0x00FF) | byte << 8);
      }
      return;
    case 6:
      // The head number and the LBA bit go to both drives, so both hold the same address whichever
      // is selected.
      ch.drive_select = (byte >> 4) & 1;
      for (ata_drive_t& d : ch.drives) {
        d.controller.head_no = byte & 0x0F;
        d.controller.lba_mode = (byte >> 6) & 1;
      }
      return;
    case 7: execute_command(channel, byte); return;
    case 0x16: write_device_control(channel, byte); return;
    default: panic("hard drive: io write to address %x = %02x", port, byte); return;
  }
}

// Data written while the drive asks for none is dropped: it would land in
// the next sector.
void qz_hard_drive_c::write_data(unsigned channel, uint32_t port, uint32_t value, unsigned len) {
  ata_controller_t& ctrl = controller(channel);
  if (!ctrl.status.drq) return;
  uint8_t command = ctrl.current_command;
  if (command == 0xA0) {
    write_packet(channel, port, value, len);
    return;
  }
  if (!is_sector_write(command)) {
    panic("IO write(0x%04x): current command is %02xh", port, command);
    return;
  }
  if (ctrl.buffer_index >= ctrl.buffer_size) {
    panic("IO write(0x%04x): buffer_index >= %d", port, int(ctrl.buffer_size));
    return;
  }
  if (!bulk_transfer(ctrl, port, len, false)) put_bytes(ctrl, value, len);
  if (ctrl.buffer_index < ctrl.buffer_size) return;
  // Data reaches the disk only as a full block. A failure has already aborted the command, and the
  // success state set below must not overwrite that.
  if (!write_disk_sectors(channel, ctrl.buffer, ctrl.buffer_size)) return;
  if (is_multiple(command)) ctrl.buffer_size = block_bytes(ctrl, true);
  ctrl.buffer_index = 0;
  ctrl.status.busy = false;
  ctrl.status.drive_ready = true;
  ctrl.status.corrected_data = false;
  ctrl.status.err = false;
  // The write has counted num_sectors down, so DRQ asks for another block only while sectors
  // remain. The interrupt follows each block, the last included.
  ctrl.status.drq = ctrl.num_sectors != 0;
  raise_channel_irq(channel);
}

void qz_hard_drive_c::write_device_control(unsigned channel, uint8_t value) {
  ata_channel_t& ch = channels[channel];
  // Taken before the loop changes it: a reset starts when bit 2 goes from 0 to 1 and ends with a
  // later write that clears it, so writing the bit twice does not start it again.
  bool was_reset = controller(channel).control_reset != 0;
  for (ata_drive_t& d : ch.drives) {
    d.controller.control_reset = value & 0x04;
    d.controller.control_disable_irq = value & 0x02;
  }
  bool reset = (value & 0x04) != 0;
  if (!was_reset && reset) {
    for (ata_drive_t& d : ch.drives) {
      ata_controller_t& c = d.controller;
      // busy stays set until the guest clears the reset bit, and execute_command ignores commands
      // meanwhile.
      c.status.busy = true;
      c.status.drive_ready = false;
      c.reset_in_progress = 1;
      c.status.write_fault = false;
      c.status.seek_complete = true;
      c.status.drq = false;
      c.status.corrected_data = false;
      c.status.err = false;
      c.error_register = 1;
      c.buffer_index = 0;
      c.current_command = 0;
      c.multiple_sectors = 0;
      c.lba_mode = 0;
      c.control_disable_irq = 0;
    }
    lower_channel_irq(channel);
  } else if (controller(channel).reset_in_progress && !reset) {
    for (unsigned d = 0; d < 2; d++) {
      ata_controller_t& c = ch.drives[d].controller;
      c.status.busy = false;
      c.status.drive_ready = true;
      c.reset_in_progress = 0;
      set_device_signature(channel, d);
    }
  }
}

void qz_hard_drive_c::set_device_signature(unsigned channel, unsigned drive) {
  ata_drive_t& d = channels[channel].drives[drive];
  ata_controller_t& c = d.controller;
  // The signature tells the guest what is attached: it reads the cylinder registers, where 0xEB14,
  // low byte 0x14 and high byte 0xEB, means a packet device and 0 a disk.
  c.head_no = 0;
  c.sector_count = 1;
  c.sector_no = 1;
  switch (d.device_kind) {
    case DEVICE_DISK:
      c.cylinder_no = 0;
      // A disk's signature also selects drive 0, so a later controller(channel) in the same
      // command can mean another drive than the one the command began with.
      channels[channel].drive_select = 0;
      break;
    case DEVICE_CDROM: c.cylinder_no = 0xEB14; break;
    default: c.cylinder_no = 0xFFFF; break;
  }
}

// -------------------------------------------------------------- interrupts

void qz_hard_drive_c::raise_channel_irq(unsigned channel) {
  // With interrupts disabled through device control, neither the bus master nor the interrupt
  // controller is told. The bus master is told even on a channel whose irq is 0.
  if (controller(channel).control_disable_irq) return;
  device_hub.dev_pci_ide->bmdma_set_irq(uint8_t(channel));
  if (channels[channel].irq) device_hub.dev_pic->raise_irq(channels[channel].irq);
}

void qz_hard_drive_c::lower_channel_irq(unsigned channel) {
  if (channels[channel].irq) device_hub.dev_pic->lower_irq(channels[channel].irq);
}

void qz_hard_drive_c::abort_command(unsigned channel) {
  ata_controller_t& ctrl = controller(channel);
  // Ends a command that cannot go on. The command is forgotten and DRQ dropped, so further data
  // port accesses do nothing, and the interrupt makes the guest look at ERR and the error
  // register. The address registers keep their values.
  ctrl.current_command = 0;
  ctrl.status.busy = false;
  ctrl.status.drive_ready = true;
  ctrl.status.err = true;
  ctrl.error_register = 0x04;  // ABRT
  ctrl.status.drq = false;
  ctrl.status.corrected_data = false;
  ctrl.buffer_index = 0;
  raise_channel_irq(channel);
}

// ---------------------------------------------------------------- commands

void qz_hard_drive_c::execute_command(unsigned channel, uint8_t command) {
  ata_channel_t& ch = channels[channel];
  // A command to an absent drive 1 is dropped before anything changes: the interrupt line stays as
  // it is and no error is set.
  if (ch.drive_select == 1 && ch.drives[1].device_kind == DEVICE_NONE) return;
  lower_channel_irq(channel);
  ata_drive_t& drive = selected(channel);
  ata_controller_t& ctrl = drive.controller;
  if (ctrl.status.busy) return;
  if (command >= 0x10 && command <= 0x1F) command = 0x10;
  ctrl.status.err = false;
  bool disk = drive.device_kind == DEVICE_DISK;
  bool cdrom = drive.device_kind == DEVICE_CDROM;
  // A command that needs the other kind of device.
  auto refuse = [&](bool allowed) {
    // Answers true after aborting, so that a case can return at once when the selected drive is
    // not of the kind it needs.
    if (!allowed) abort_command(channel);
    return !allowed;
  };
  switch (command) {
    case 0x08:  // DEVICE RESET
      if (refuse(cdrom)) return;
      set_device_signature(channel, ch.drive_select);
      ctrl.error_register &= 0x7F;
      ctrl.status.write_fault = false;
      ctrl.status.drq = false;
      ctrl.status.corrected_data = false;
      ctrl.status.busy = false;
      return;
    case 0x10:  // RECALIBRATE
      if (refuse(disk)) return;
      ctrl.error_register = 0;
      ctrl.cylinder_no = 0;
      ctrl.status.busy = false;
      ctrl.status.drive_ready = true;
      ctrl.status.seek_complete = true;
      ctrl.status.drq = false;
      raise_channel_irq(channel);
      return;
    case 0x20: case 0x21: case 0xC4:  // READ SECTORS, READ MULTIPLE
      if (refuse(disk)) return;
      start_sector_read(channel, command, false);
      return;
    case 0x24: case 0x29:  // READ SECTORS EXT, READ MULTIPLE EXT
      if (refuse(disk)) return;
      start_sector_read(channel, command, true);
      return;
    case 0x30: case 0xC5:  // WRITE SECTORS, WRITE MULTIPLE
      if (refuse(disk)) return;
      start_sector_write(channel, command, false);
      return;
    case 0x34: case 0x39:  // WRITE SECTORS EXT, WRITE MULTIPLE EXT
      if (refuse(disk)) return;
      start_sector_write(channel, command, true);
      return;
    case 0x40: case 0x41: case 0x42:  // READ VERIFY SECTORS (EXT)
      if (refuse(disk)) return;
      set_sector_count(channel, command == 0x42);
      ctrl.status.busy = false;
      ctrl.status.drive_ready = true;
      ctrl.status.drq = false;
      raise_channel_irq(channel);
      return;
    case 0x70: {  // SEEK
      if (refuse(disk)) return;
      uint64_t sector;
      // compute_sector_address looks at this flag, and an earlier EXT command may have left it
      // set; the hob_ bytes would then enter the address.
      ctrl.lba48_command = false;
      if (!compute_sector_address(channel, &sector)) {
        abort_command(channel);
        return;
      }
      ctrl.error_register = 0;
      ctrl.status.busy = false;
      ctrl.status.drive_ready = true;
      ctrl.status.seek_complete = true;
      ctrl.status.drq = false;
      ctrl.status.corrected_data = false;
      ctrl.buffer_index = 0;
      raise_channel_irq(channel);
      return;
    }
    case 0x90:  // EXECUTE DEVICE DIAGNOSTIC
      set_device_signature(channel, ch.drive_select);
      ctrl.error_register = 1;
      ctrl.status.drq = false;
      raise_channel_irq(channel);
      return;
    case 0x91:  // INITIALIZE DEVICE PARAMETERS: the geometry stays
      if (refuse(disk)) return;
      // Only the geometry the image already has is accepted: for 63 sectors and 16 heads that is a
      // count of 63 with head 15, or with head 0.
      if (ctrl.sector_count != drive.image->sectors ||
          (ctrl.head_no != 0 && ctrl.head_no != drive.image->heads - 1)) {
        abort_command(channel);
        return;
      }
      ctrl.status.busy = false;
      ctrl.status.drive_ready = true;
      ctrl.status.drq = false;
      raise_channel_irq(channel);
      return;
    case 0xA0:  // PACKET
      if (refuse(cdrom)) return;
      // Bit 0 of the features chooses whether the reply goes through the bus master. It is kept
      // apart because the guest may write the features again before the reply is fetched.
      ctrl.packet_dma = ctrl.features & 0x01;
      if (ctrl.features & 0x02) {  // overlapped
        abort_command(channel);
        return;
      }
      ctrl.sector_count = 1;  // C/D 1, I/O 0: the packet comes next
      ctrl.status.busy = false;
      ctrl.status.write_fault = false;
      // DRQ alone asks for the packet, without an interrupt; write_data then passes what the guest
      // writes to write_packet.
      ctrl.status.drq = true;
      ctrl.current_command = 0xA0;
      ctrl.buffer_index = 0;
      return;
    case 0xA1:  // IDENTIFY PACKET DEVICE
      if (refuse(cdrom)) return;
      identify(channel, command);
      return;
    case 0xA2:  // SERVICE
      if (cdrom) panic("ATAPI SERVICE not implemented");
      abort_command(channel);
      return;
    case 0xC6:  // SET MULTIPLE MODE
      if (refuse(disk)) return;
      // Powers of two up to 16, the maximum given in IDENTIFY word 47. A refused count leaves the
      // former block size in force.
      switch (ctrl.sector_count) {
        case 1: case 2: case 4: case 8: case 16: break;
        default: abort_command(channel); return;
      }
      ctrl.multiple_sectors = ctrl.sector_count;
      ctrl.status.busy = false;
      ctrl.status.drive_ready = true;
      ctrl.status.write_fault = false;
      ctrl.status.drq = false;
      raise_channel_irq(channel);
      return;
    case 0xC8: case 0xCA:  // READ DMA, WRITE DMA
      if (refuse(disk)) return;
      start_dma(channel, command, false);
      return;
    case 0x25: case 0x35:  // READ DMA EXT, WRITE DMA EXT
      if (refuse(disk)) return;
      start_dma(channel, command, true);
      return;
    case 0xE0: case 0xE1: case 0xE7: case 0xEA: case 0xE5:
      // STANDBY IMMEDIATE, IDLE IMMEDIATE, FLUSH CACHE (EXT), CHECK POWER MODE
      ctrl.status.busy = false;
      ctrl.status.drive_ready = true;
      ctrl.status.write_fault = false;
      ctrl.status.drq = false;
      if (command == 0xE5) ctrl.sector_count = 0xFF;  // active or idle
      raise_channel_irq(channel);
      return;
    case 0xEC:  // IDENTIFY DEVICE
      if (drive.device_kind == DEVICE_NONE) {
        abort_command(channel);
      } else if (cdrom) {
        // A packet device refuses this command but leaves its signature in the registers, by which
        // a guest knows to send 0xA1 instead.
        set_device_signature(channel, ch.drive_select);
        abort_command(channel);
      } else {
        identify(channel, command);
      }
      return;
    case 0xEF: set_features(channel); return;
    default: abort_command(channel); return;
  }
}

uint32_t qz_hard_drive_c::block_bytes(const ata_controller_t& ctrl, bool multiple) const {
  // A block is never larger than what is left, so num_sectors must be set before the call. Blocks
  // of 16 with 20 sectors to go give 8192 bytes, then 2048.
  if (!multiple || ctrl.multiple_sectors == 0) return 512;
  return std::min<uint32_t>(ctrl.multiple_sectors, ctrl.num_sectors) * 512;
}

void qz_hard_drive_c::start_sector_read(unsigned channel, uint8_t command, bool lba48) {
  ata_controller_t& ctrl = controller(channel);
  // All zeros cannot be a CHS address, as sectors count from 1; the command is refused before the
  // count or the buffer is touched.
  if (!ctrl.lba_mode && ctrl.cylinder_no == 0 && ctrl.head_no == 0 && ctrl.sector_no == 0) {
    abort_command(channel);
    return;
  }
  set_sector_count(channel, lba48);
  bool multiple = is_multiple(command);
  if (multiple && ctrl.multiple_sectors == 0) {
    abort_command(channel);
    return;
  }
  ctrl.buffer_size = block_bytes(ctrl, multiple);
  ctrl.current_command = command;
  // The first block is read at once, and from here on num_sectors counts the sectors still to be
  // fetched. On failure the command has already been aborted.
  if (!read_disk_sectors(channel, ctrl.buffer, ctrl.buffer_size)) return;
  ctrl.error_register = 0;
  ctrl.status.busy = false;
  ctrl.status.drive_ready = true;
  ctrl.status.seek_complete = true;
  ctrl.status.drq = true;
  ctrl.status.corrected_data = false;
  ctrl.buffer_index = 0;
  raise_channel_irq(channel);
}

void qz_hard_drive_c::start_sector_write(unsigned channel, uint8_t command, bool lba48) {
  ata_controller_t& ctrl = controller(channel);
  set_sector_count(channel, lba48);
  bool multiple = is_multiple(command);
  if (multiple && ctrl.multiple_sectors == 0) {
    abort_command(channel);
    return;
  }
  ctrl.buffer_size = block_bytes(ctrl, multiple);
  ctrl.current_command = command;
  ctrl.error_register = 0;
  ctrl.status.busy = false;
  ctrl.status.seek_complete = true;
  // DRQ goes up without an interrupt; the first one follows the first block. The address is not
  // checked until write_data has a whole block, so a bad one aborts the command only then.
  ctrl.status.drq = true;
  ctrl.buffer_index = 0;
}

// The bus master moves the sectors (bmdma_read_sector, bmdma_write_sector).
void qz_hard_drive_c::start_dma(unsigned channel, uint8_t command, bool lba48) {
  ata_controller_t& ctrl = controller(channel);
  if (!bmdma_available()) {
    abort_command(channel);
    return;
  }
  // Only the count and the command are noted: no data moves and no interrupt is raised yet. The
  // bus master then asks for one sector at a time, and bmdma_complete ends the command.
  set_sector_count(channel, lba48);
  ctrl.status.drive_ready = true;
  ctrl.status.seek_complete = true;
  ctrl.status.drq = true;
  ctrl.current_command = command;
}

void qz_hard_drive_c::set_features(unsigned channel) {
  ata_controller_t& ctrl = controller(channel);
  switch (ctrl.features) {
    case 0x03: {  // transfer mode, by the sector count
      // The upper five bits give the kind of mode and the lower three its number: 0x45 is kind 8,
      // mode 5, and sets udma_mode to 0x20; 0x22 is kind 4, mode 2, and sets mdma_mode to 0x04.
      // Choosing one kind clears the other, so IDENTIFY shows at most one mode as selected.
      unsigned mode = ctrl.sector_count & 0x07;
      switch (ctrl.sector_count >> 3) {
        case 0:
        case 1: ctrl.mdma_mode = ctrl.udma_mode = 0; break;  // PIO
        case 4:
          ctrl.mdma_mode = uint8_t(1u << mode);
          ctrl.udma_mode = 0;
          break;
        case 8:
          ctrl.udma_mode = uint8_t(1u << mode);
          ctrl.mdma_mode = 0;
          break;
        default: abort_command(channel); return;
      }
      break;
    }
    // Write cache, look-ahead and the reverting-to-defaults switches.
    case 0x02: case 0x55: case 0x66: case 0x82: case 0xAA: case 0xCC: break;
    default: abort_command(channel); return;
  }
  ctrl.status.drive_ready = true;
  ctrl.status.seek_complete = true;
  raise_channel_irq(channel);
}

// ---------------------------------------------------------- IDENTIFY data

// The words are built afresh for each command: the multiple mode, the DMA
// modes and whether the bus master is there all change them.
void qz_hard_drive_c::identify(unsigned channel, uint8_t command) {
  ata_channel_t& ch = channels[channel];
  ata_drive_t& drive = selected(channel);
  ata_controller_t& ctrl = drive.controller;
  ctrl.current_command = command;
  ctrl.error_register = 0;
  ctrl.status.busy = false;
  ctrl.status.drive_ready = true;
  ctrl.status.write_fault = false;
  ctrl.status.drq = true;
  ctrl.status.seek_complete = true;
  ctrl.status.corrected_data = false;
  ctrl.buffer_index = 0;
  ctrl.buffer_size = 512;
  if (command == 0xEC)
    build_identify_device(channel, ch.drive_select);
  else
    build_identify_packet_device(channel, ch.drive_select);
  // The buffer holds each word low byte first whatever the host's byte order, which is how
  // take_bytes puts it together again.
  for (unsigned i = 0; i < 256; i++) {
    ctrl.buffer[2 * i] = uint8_t(drive.identify_words[i]);
    ctrl.buffer[2 * i + 1] = uint8_t(drive.identify_words[i] >> 8);
  }
  raise_channel_irq(channel);
}

void qz_hard_drive_c::build_identify_device(unsigned channel, unsigned d) {
  ata_drive_t& drive = channels[channel].drives[d];
  const device_image_t& image = *drive.image;
  const ata_controller_t& ctrl = drive.controller;
  uint16_t* w = drive.identify_words;
  std::memset(w, 0, sizeof(drive.identify_words));
  bool dma = bmdma_available();
  // The cylinder count stops at 16383; a larger disk shows its full size in the sector totals of
  // words 60 and 100. Those come from the image's size or, where that is 0, from its geometry.
  uint16_t cylinders = uint16_t(std::min<uint32_t>(image.cylinders, 0x3FFF));
  uint32_t chs_sectors = image.cylinders * image.heads * image.sectors;
  uint64_t total = image.hd_size ? image.hd_size / 512 : chs_sectors;
  w[0] = 0x0040;
  w[1] = cylinders;
  w[3] = uint16_t(image.heads);
  w[4] = uint16_t(image.sectors * 512);
  w[5] = 512;
  w[6] = uint16_t(image.sectors);
  char serial[] = "QZHD00000           ";
  // The two digits tell the positions apart: channel 0, drive 1 gives the serial number QZHD00012.
  serial[7] = char('1' + channel);
  serial[8] = char('1' + d);
  put_string(w, 10, serial, 20);
  w[20] = 3;
  w[21] = 512;
  w[22] = 4;
  put_string(w, 27, drive.model_text, 40);
  w[47] = 16;
  w[48] = 1;
  // Bit 9 offers LBA and bit 8 DMA. Without the bus master words 63 and 88 are 0 as well, so that
  // no DMA mode is offered which start_dma would refuse.
  w[49] = dma ? 0x0300 : 0x0200;
  w[51] = 0x0200;
  w[52] = 0x0200;
  w[53] = 7;
  w[54] = cylinders;
  w[55] = uint16_t(image.heads);
  w[56] = uint16_t(image.sectors);
  put_dword(w, 57, chs_sectors);
  // Bit 8 marks the block size in the low byte as valid: after SET MULTIPLE MODE with 16 the word
  // is 0x0110.
  w[59] = ctrl.multiple_sectors ? uint16_t(0x0100 | ctrl.multiple_sectors) : 0;
  put_dword(w, 60, uint32_t(total));
  // The low byte offers modes 0 to 2, and the high byte has the bit of the mode chosen in
  // set_features: 0x0407 means mode 2 is selected. Word 88 is built the same way for Ultra DMA
  // modes 0 to 5.
  w[63] = dma ? uint16_t(ctrl.mdma_mode << 8 | 0x07) : 0;
  for (unsigned i = 65; i <= 68; i++) w[i] = 120;
  w[80] = 0x007E;
  w[82] = 0x4000;
  w[83] = 0x7400;
  w[84] = 0x4000;
  w[85] = 0x4000;
  w[86] = 0x7400;
  w[87] = 0x4000;
  w[88] = dma ? uint16_t(ctrl.udma_mode << 8 | 0x3F) : 0;
  w[93] = 0x6001;
  put_dword(w, 100, uint32_t(total));
  put_dword(w, 102, uint32_t(total >> 32));
}

void qz_hard_drive_c::build_identify_packet_device(unsigned channel, unsigned d) {
  ata_drive_t& drive = channels[channel].drives[d];
  uint16_t* w = drive.identify_words;
  std::memset(w, 0, sizeof(drive.identify_words));
  w[0] = 0x85C0;
  char serial[] = "QZCD00000           ";
  serial[8] = drive.cd_ordinal;
  put_string(w, 10, serial, 20);
  put_string(w, 23, "ALPHA1  ", 8);
  // The text goes in at its own length, so after a short model name the remaining words keep the 0
  // from the memset above.
  put_string(w, 27, drive.model_text, unsigned(std::strlen(drive.model_text)));
  w[48] = 1;
  w[49] = bmdma_available() ? 0x0300 : 0x0200;
  w[53] = 3;
  w[63] = 0x0103;
  w[64] = 0x0001;
  w[65] = 180;
  w[66] = 180;
  w[67] = 300;
  w[68] = 180;
  w[71] = 30;
  w[72] = 30;
  w[80] = 0x001E;
}

// --------------------------------------------------------------- sectors

// Past the disk's end means: in CHS mode a sector, head or cylinder outside
// the geometry, else a sector at or beyond cylinders x heads x sectors.
bool qz_hard_drive_c::compute_sector_address(unsigned channel, uint64_t* sector) {
  ata_drive_t& drive = selected(channel);
  if (!drive.image) return false;
  const device_image_t& image = *drive.image;
  const ata_controller_t& ctrl = drive.controller;
  uint64_t total = uint64_t(image.cylinders) * image.heads * image.sectors;
  uint64_t s;
  if (!ctrl.lba_mode) {
    if (ctrl.sector_no == 0 || ctrl.sector_no > image.sectors || ctrl.head_no >= image.heads ||
        ctrl.cylinder_no >= image.cylinders)
      return false;
    // With 16 heads and 63 sectors a track, cylinder 1, head 2, sector 3 is (1 * 16 + 2) * 63 + 3
    // - 1 = 1136.
    s = (uint64_t(ctrl.cylinder_no) * image.heads + ctrl.head_no) * image.sectors +
        ctrl.sector_no - 1;
  } else if (ctrl.lba48_command) {
    // The hob_ fields supply the upper three bytes, the cylinder the next two and sector_no the
    // lowest; the head bits play no part in a 48-bit address.
    s = uint64_t(ctrl.hob_hcyl) << 40 | uint64_t(ctrl.hob_lcyl) << 32 |
        uint64_t(ctrl.hob_sector) << 24 | uint64_t(ctrl.cylinder_no) << 8 | ctrl.sector_no;
  } else {
    s = uint64_t(ctrl.head_no) << 24 | uint64_t(ctrl.cylinder_no) << 8 | ctrl.sector_no;
  }
  if (s >= total) return false;
  *sector = s;
  return true;
}

// In CHS mode the cylinder is not held at the last one: a transfer that
// runs past the disk's end then fails at the next sector instead of
// reading the last cylinder again.
void qz_hard_drive_c::advance_address(unsigned channel) {
  ata_drive_t& drive = selected(channel);
  ata_controller_t& c = drive.controller;
  // num_sectors decides when the command is finished; sector_count steps along as the register the
  // guest reads.
  c.sector_count--;
  c.num_sectors--;
  if (c.lba_mode) {
    // The address is put together, raised by one and split up again, so that a carry runs through
    // the registers: cylinder 0x00FF with sector 0xFF becomes cylinder 0x0100 with sector 0x00. In
    // the 28-bit form the head keeps only its four bits.
    uint64_t next;
    if (c.lba48_command)
      next = (uint64_t(c.hob_hcyl) << 40 | uint64_t(c.hob_lcyl) << 32 |
              uint64_t(c.hob_sector) << 24 | uint64_t(c.cylinder_no) << 8 | c.sector_no) + 1;
    else
      next = (uint64_t(c.head_no) << 24 | uint64_t(c.cylinder_no) << 8 | c.sector_no) + 1;
    if (c.lba48_command) {
      c.hob_hcyl = uint8_t(next >> 40);
      c.hob_lcyl = uint8_t(next >> 32);
      c.hob_sector = uint8_t(next >> 24);
    } else {
      c.head_no = uint8_t((next >> 24) & 0x0F);
    }
    c.cylinder_no = uint16_t(next >> 8);
    c.sector_no = uint8_t(next);
    return;
  }
  const device_image_t& image = *drive.image;
  // With 16 heads and 63 sectors, sector 63 of head 15 is followed by sector 1 of head 0 on the
  // next cylinder. The test for 0 catches a sector number that wrapped, which the comparison with
  // the track's sector count would miss.
  if (++c.sector_no > image.sectors || c.sector_no == 0) {
    c.sector_no = 1;
    if (++c.head_no >= image.heads || c.head_no > 0x0F) {
      c.head_no = 0;
      if (c.cylinder_no < 0xFFFF)
        c.cylinder_no++;
      else
        c.sector_no = 0;  // no cylinder beyond: the next address fails
    }
  }
}

// Moves whole sectors at the task file's address, stepping it; a bad
// address or a failed host transfer aborts the command.
template <class F>
bool qz_hard_drive_c::move_disk_sectors(unsigned channel, uint32_t bytes, bool writing, F transfer) {
  ata_drive_t& drive = selected(channel);
  // Each sector's address is checked by itself, so a transfer can fail half-way; the sectors
  // before the bad one have then been moved.
  for (uint32_t done = 0; done < bytes; done += 512) {
    uint64_t sector;
    if (!compute_sector_address(channel, &sector) ||
        drive.image->lseek(int64_t(sector * 512), SEEK_SET) < 0) {
      abort_command(channel);
      return false;
    }
    light_drive(drive, writing);
    if (transfer(*drive.image, done) != 512) {
      abort_command(channel);
      return false;
    }
    // The address steps only after a full sector has moved, so after a failure the registers name
    // the sector that failed.
    advance_address(channel);
  }
  return true;
}

bool qz_hard_drive_c::read_disk_sectors(unsigned channel, uint8_t* buffer, uint32_t bytes) {
  return move_disk_sectors(channel, bytes, false,
                           [&](device_image_t& image, uint32_t done) { return image.read(buffer + done, 512); });
}

bool qz_hard_drive_c::write_disk_sectors(unsigned channel, const uint8_t* buffer, uint32_t bytes) {
  return move_disk_sectors(channel, bytes, true,
                           [&](device_image_t& image, uint32_t done) { return image.write(buffer + done, 512); });
}

void qz_hard_drive_c::set_sector_count(unsigned channel, bool lba48) {
  ata_controller_t& c = controller(channel);
  // The flag is kept because compute_sector_address and advance_address need it for the whole
  // transfer. A count of 0 stands for the most that a command can move: 256 sectors, or 65536 in
  // the 48-bit form.
  c.lba48_command = lba48;
  if (lba48) {
    c.num_sectors = uint32_t(c.hob_nsector) << 8 | c.sector_count;
    if (c.num_sectors == 0) c.num_sectors = 65536;
  } else {
    c.num_sectors = c.sector_count ? c.sector_count : 256;
  }
}

// ---------------------------------------------------------- the bus master

bool qz_hard_drive_c::bmdma_available() const {
  // Both the option and the IDE device must agree. The answer is worked out at each call, and
  // while it is false start_dma aborts DMA commands.
  return sim_interface->lookup_param_bool("pci.i440fx_support")->get() &&
         device_hub.dev_pci_ide->bmdma_present();
}

// A sector beyond the command's count is refused: the bus master's regions
// then hold more than the command moves.
bool qz_hard_drive_c::bmdma_read_sector(uint8_t channel, uint8_t* buffer, uint32_t* sector_size) {
  if (channel >= ATA_CHANNELS) return false;
  ata_controller_t& ctrl = controller(channel);
  // A disk sector goes straight into the bus master's buffer, not through ctrl.buffer. Each break
  // leads to the abort below, also for a command that is no DMA read.
  switch (ctrl.current_command) {
    case 0xC8:
    case 0x25:
      if (ctrl.num_sectors == 0) break;
      *sector_size = 512;
      return read_disk_sectors(channel, buffer, 512);
    case 0xA0:
      if (ctrl.packet_dma) return bmdma_read_packet(channel, buffer, sector_size);
      break;
    default: break;
  }
  abort_command(channel);
  return false;
}

bool qz_hard_drive_c::bmdma_write_sector(uint8_t channel, uint8_t* buffer) {
  if (channel >= ATA_CHANNELS) return false;
  ata_controller_t& ctrl = controller(channel);
  if ((ctrl.current_command == 0xCA || ctrl.current_command == 0x35) && ctrl.num_sectors != 0)
    return write_disk_sectors(channel, buffer, 512);
  abort_command(channel);
  return false;
}

void qz_hard_drive_c::bmdma_complete(uint8_t channel) {
  if (channel >= ATA_CHANNELS) return;
  ata_drive_t& drive = selected(channel);
  ata_controller_t& ctrl = drive.controller;
  // Ends the command that start_dma left with DRQ set, and raises the interrupt that tells the
  // guest the transfer is over.
  ctrl.status.busy = false;
  ctrl.status.drive_ready = true;
  ctrl.status.drq = false;
  ctrl.status.err = false;
  if (drive.device_kind == DEVICE_CDROM) {
    // For a packet device the low three bits of the count register give the reason for the
    // interrupt: 0x01, as set for the packet, becomes 0x03, the status phase.
    ctrl.sector_count = (ctrl.sector_count & 0xF8) | 0x03;  // I/O 1, C/D 1, REL 0
  } else {
    ctrl.status.write_fault = false;
    ctrl.status.seek_complete = true;
    ctrl.status.corrected_data = false;
  }
  raise_channel_irq(channel);
}
