// The ATAPI side of a CD-ROM drive after the PACKET command: the 12-byte
// packet that the guest writes through the data port, the command it
// names, errors as sense data, and the bus master's reads of a reply.
#include <algorithm>
#include <cstring>

#include "devices/storage/cdrom.h"
#include "devices/storage/hard_drive.h"

namespace {

enum : uint8_t {
  SENSE_ILLEGAL_REQUEST = 5,
  ASC_INVALID_COMMAND = 0x20,
};

bool is_block_read(uint8_t opcode) { return opcode == 0x28 || opcode == 0xA8 || opcode == 0xBE; }

}  // namespace

void qz_hard_drive_c::write_packet(unsigned channel, uint32_t port, uint32_t value, unsigned len) {
  ata_controller_t& ctrl = controller(channel);
  if (ctrl.buffer_index >= PACKET_SIZE) {
    panic("IO write(0x%04x): buffer_index >= PACKET_SIZE", port);
    return;
  }
  for (unsigned i = 0; i < len; i++) ctrl.buffer[ctrl.buffer_index + i] = uint8_t(value >> (8 * i));
  ctrl.buffer_index += len;
  if (ctrl.buffer_index < PACKET_SIZE) return;
  ctrl.buffer_size = 2048;
  execute_packet_command(channel);
}

// The drive answers every command as one it does not know.
void qz_hard_drive_c::execute_packet_command(unsigned channel) {
  ata_drive_t& drive = selected(channel);
  drive.packet_command = drive.controller.buffer[0];
  set_atapi_error(channel, SENSE_ILLEGAL_REQUEST, ASC_INVALID_COMMAND);
  raise_channel_irq(channel);
}

// No command prepares a reply, so a read finds nothing to move.
uint32_t qz_hard_drive_c::read_packet_reply(unsigned, uint32_t, unsigned) { return 0; }

void qz_hard_drive_c::set_atapi_error(unsigned channel, uint8_t sense_key, uint8_t asc) {
  ata_drive_t& drive = selected(channel);
  ata_controller_t& ctrl = drive.controller;
  ctrl.error_register = uint8_t(sense_key << 4);
  ctrl.sector_count = (ctrl.sector_count & 0xF8) | 0x03;  // I/O 1, C/D 1, REL 0
  ctrl.status.busy = false;
  ctrl.status.drive_ready = true;
  ctrl.status.write_fault = false;
  ctrl.status.drq = false;
  ctrl.status.err = true;
  drive.sense.sense_key = sense_key;
  drive.sense.asc = asc;
  drive.sense.ascq = 0;
}

// A block read fills the caller's buffer from the medium; any other reply
// is copied from the controller's buffer, and what lies beyond it reads
// as zeros.
bool qz_hard_drive_c::bmdma_read_packet(unsigned channel, uint8_t* buffer, uint32_t* size) {
  ata_drive_t& drive = selected(channel);
  ata_controller_t& ctrl = drive.controller;
  if (!is_block_read(drive.packet_command)) {
    uint32_t reply = std::min<uint32_t>(*size, ATA_BUFFER_SIZE);
    std::memcpy(buffer, ctrl.buffer, reply);
    std::memset(buffer + reply, 0, *size - reply);
    return true;
  }
  *size = ctrl.buffer_size == 2352 ? 2352 : 2048;
  if (!drive.media_present) {
    panic("Read with CDROM not ready");
    return false;
  }
  light_drive(drive, false);
  if (!drive.cd->read_block(buffer, drive.next_block, int(*size))) {
    panic("CDROM: read block %d failed", int(drive.next_block));
    return false;
  }
  drive.next_block++;
  drive.blocks_left--;
  return true;
}
