// The ATAPI side of a CD-ROM drive after the PACKET command: the 12-byte
// packet that the guest writes through the data port, the command it
// names, the reply that the guest reads in byte-count chunks or the bus
// master moves, and errors as sense data.
#include <algorithm>
#include <cstring>

#include "devices/storage/cdrom.h"
#include "devices/storage/hard_drive.h"

namespace {

// Sense keys and additional sense codes share this one enum. In the `fail` calls the key comes
// first and the code second.
enum : uint8_t {
  SENSE_NONE = 0,
  SENSE_NOT_READY = 2,
  SENSE_MEDIUM_ERROR = 3,
  SENSE_ILLEGAL_REQUEST = 5,
  SENSE_UNIT_ATTENTION = 6,
  ASC_UNRECOVERED_READ_ERROR = 0x11,
  ASC_INVALID_COMMAND = 0x20,
  ASC_LBA_OUT_OF_RANGE = 0x21,
  ASC_INVALID_FIELD = 0x24,
  ASC_SAVING_NOT_SUPPORTED = 0x39,
  ASC_MEDIUM_NOT_PRESENT = 0x3A,
};

// The largest reply a command prepares (a raw block); the rest of the
// buffer past it is never handed out.
constexpr uint32_t REPLY_LIMIT = 2352;

// These opcodes stream blocks from the medium. For every other opcode the whole reply already sits
// in the controller's buffer, and the port and bus master paths both branch on this test.
bool is_block_read(uint8_t opcode) { return opcode == 0x28 || opcode == 0xA8 || opcode == 0xBE; }

// Packet fields and reply fields are big-endian, unlike the data port, which takes the low byte
// first.
uint32_t be16(const uint8_t* p) { return uint32_t(p[0]) << 8 | p[1]; }
uint32_t be24(const uint8_t* p) { return uint32_t(p[0]) << 16 | be16(p + 1); }
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | be24(p + 1); }
void put_be16(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
// The second call needs no mask, since put_be16 keeps just the low 16 bits of what it is given.
void put_be32(uint8_t* p, uint32_t v) {
  put_be16(p, v >> 16);
  put_be16(p + 2, v);
}

}  // namespace

// Collects the packet over several port writes and runs the command as soon as the index reaches
// PACKET_SIZE. With 16-bit writes that is the sixth one. The index must have been reset before a
// new packet starts, or the first write ends in the panic.
void qz_hard_drive_c::write_packet(unsigned channel, uint32_t port, uint32_t value, unsigned len) {
  ata_controller_t& ctrl = controller(channel);
  if (ctrl.buffer_index >= PACKET_SIZE) {
    panic("IO write(0x%04x): buffer_index >= PACKET_SIZE", port);
    return;
  }
  // The low byte goes first, so a 16-bit write of 0x0028 stores opcode 0x28 and then 0. Bytes that
  // would land past the packet are dropped, though the index still advances by the full len.
  for (unsigned i = 0; i < len && ctrl.buffer_index + i < PACKET_SIZE; i++)
    ctrl.buffer[ctrl.buffer_index + i] = uint8_t(value >> (8 * i));
  ctrl.buffer_index += len;
  if (ctrl.buffer_index < PACKET_SIZE) return;
  // The default block size, which read_packet_reply also uses as its limit for ordinary replies.
  // start_block_read replaces it for raw blocks, so it has to be set before the command runs.
  ctrl.buffer_size = 2048;
  execute_packet_command(channel);
}

// Runs one command to the point where either a reply is prepared and signalled, or the command is
// over, with or without an error. Data of a block read is not touched here; it is fetched later,
// when the guest or the bus master asks for it.
void qz_hard_drive_c::execute_packet_command(unsigned channel) {
  ata_drive_t& drive = selected(channel);
  ata_controller_t& ctrl = drive.controller;
  uint8_t packet[PACKET_SIZE];
  // The packet is copied out first because the reply is built in the same buffer, which is cleared
  // next.
  std::memcpy(packet, ctrl.buffer, PACKET_SIZE);
  // Replies shorter than the guest reads end in zeros, not in old data.
  std::memset(ctrl.buffer, 0, REPLY_LIMIT);
  uint8_t opcode = packet[0];
  // Kept beyond this call: the later transfer steps look at it to tell block reads from buffered
  // replies.
  drive.packet_command = opcode;
  bool ready = drive.media_present && drive.cd;
  auto fail = [&](uint8_t key, uint8_t asc) {
    set_atapi_error(channel, key, asc);
    raise_channel_irq(channel);
  };
  auto nop = [&] {
    finish_atapi_nop(channel);
    raise_channel_irq(channel);
  };

  switch (opcode) {
    case 0x00:  // TEST UNIT READY
      if (ready) return nop();
      return fail(SENSE_NOT_READY, ASC_MEDIUM_NOT_PRESENT);

    case 0x03: {  // REQUEST SENSE
      // start_packet_reply sets registers and counters but leaves the buffer alone, so a reply may
      // be filled in before or after it. The allocation length from the packet cuts what the guest
      // receives, not what is built.
      start_packet_reply(channel, 18, packet[4], false);
      uint8_t* b = ctrl.buffer;
      b[0] = 0xF0;
      b[2] = uint8_t(drive.sense.sense_key);
      std::memcpy(b + 3, drive.sense.information, 4);
      // The count of bytes that follow byte 7: 18 - 8 = 10.
      b[7] = 10;
      std::memcpy(b + 8, drive.sense.specific_inf, 4);
      b[12] = drive.sense.asc;
      b[13] = drive.sense.ascq;
      b[14] = drive.sense.fruc;
      std::memcpy(b + 15, drive.sense.key_spec, 3);
      // A unit attention is reported once and then cleared. Other sense keys stay and are reported
      // again by a repeated request.
      if (drive.sense.sense_key == SENSE_UNIT_ATTENTION) drive.sense.sense_key = SENSE_NONE;
      return signal_packet_ready(channel);
    }

    case 0x12: {  // INQUIRY
      start_packet_reply(channel, 36, packet[4], false);
      // Byte 4 counts the bytes after itself: 36 - 5 = 31.
      static const uint8_t head[8] = {0x05, 0x80, 0x00, 0x21, 31, 0, 0, 0};
      std::memcpy(ctrl.buffer, head, 8);
      std::memcpy(ctrl.buffer + 8, "TAMVU   Generic CD-ROM  1.0 ", 28);
      // With several drives the ordinal overwrites the last padding blank of the product name, so
      // that the guest can tell them apart. The name occupies bytes 16 to 31.
      if (cdrom_count >= 2) ctrl.buffer[31] = uint8_t(drive.cd_ordinal);
      return signal_packet_ready(channel);
    }

    case 0x1A:    // MODE SENSE (6)
    case 0x5A: {  // MODE SENSE (10)
      int32_t allocation = opcode == 0x1A ? packet[4] : int32_t(be16(packet + 7));
      // The top two bits choose current (0), changeable (1), default (2) or saved (3) values; the
      // low six choose the page.
      unsigned control = packet[2] >> 6, page = packet[2] & 0x3F;
      if (control == 3) return fail(SENSE_ILLEGAL_REQUEST, ASC_SAVING_NOT_SUPPORTED);
      if (control == 0 && page == 0x01) {
        start_packet_reply(channel, 16, allocation, false);
        build_mode_sense_reply(channel, drive.error_recovery_page, 8);
        return signal_packet_ready(channel);
      }
      // This page answers alike for current and default values. The reply is the 8-byte header
      // plus 20 bytes of page, 28 in all.
      if ((control == 0 || control == 2) && page == 0x2A) {
        start_packet_reply(channel, 28, allocation, false);
        const uint8_t capabilities[20] = {
            0x2A, 0x12, 0, 0, 0x70, 0x60, uint8_t(drive.cdrom_locked ? 0x2B : 0x29), 0,
            0x02, 0xC2, 0x00, 0x02, 0x02, 0x00, 0x02, 0xC2, 0, 0, 0, 0};
        build_mode_sense_reply(channel, capabilities, 20);
        return signal_packet_ready(channel);
      }
      return fail(SENSE_ILLEGAL_REQUEST, ASC_INVALID_FIELD);
    }

    case 0x1B: {  // START STOP UNIT; an eject does not ask about the lock
      // Only eject set with start clear, a low value of 2, opens the drive. The other
      // combinations, and an eject with no medium, simply succeed.
      bool load_eject = packet[4] & 0x02, start = packet[4] & 0x01;
      finish_atapi_nop(channel);
      if (load_eject && !start && drive.media_present) eject_medium(channel);
      raise_channel_irq(channel);
      return;
    }

    case 0x1E:  // PREVENT ALLOW MEDIUM REMOVAL
      if (!ready) return fail(SENSE_NOT_READY, ASC_MEDIUM_NOT_PRESENT);
      drive.cdrom_locked = packet[4] & 0x01;
      return nop();

    case 0x25:  // READ CAPACITY
      if (!ready) return fail(SENSE_NOT_READY, ASC_MEDIUM_NOT_PRESENT);
      start_packet_reply(channel, 8, 8, false);
      // The reply carries the address of the last block, not the number of blocks, followed by the
      // block size.
      put_be32(ctrl.buffer, drive.capacity_blocks - 1);
      put_be32(ctrl.buffer + 4, 2048);
      return signal_packet_ready(channel);

    case 0x28:    // READ (10)
    case 0xA8: {  // READ (12)
      if (!ready) return fail(SENSE_NOT_READY, ASC_MEDIUM_NOT_PRESENT);
      uint32_t block = be32(packet + 2);
      uint64_t length = opcode == 0x28 ? be16(packet + 7) : be32(packet + 6);
      // This check also keeps the subtraction below from wrapping. A read over the end is
      // shortened: with 1000 blocks, 5 from block 998 become 2. Block 1000 itself passes, gets
      // length 0 and completes without data.
      if (block > drive.capacity_blocks) return fail(SENSE_ILLEGAL_REQUEST, ASC_LBA_OUT_OF_RANGE);
      length = std::min<uint64_t>(length, drive.capacity_blocks - block);
      return start_block_read(channel, block, uint32_t(length), 2048);
    }

    case 0x2B: {  // SEEK: the head moves; nothing is read
      if (!ready) return fail(SENSE_NOT_READY, ASC_MEDIUM_NOT_PRESENT);
      if (be32(packet + 2) > drive.capacity_blocks)
        return fail(SENSE_ILLEGAL_REQUEST, ASC_LBA_OUT_OF_RANGE);
      return nop();
    }

    case 0x42: {  // READ SUB-CHANNEL
      if (!ready) return fail(SENSE_NOT_READY, ASC_MEDIUM_NOT_PRESENT);
      bool subq = packet[2] & 0x40;
      uint8_t format = packet[3];
      // Without the sub-channel bit just the 4-byte header is returned. The bytes not set here are
      // zero from the memset at the start of the command.
      uint32_t reply = 4;
      if (subq) {
        if (format != 2 && format != 3) return fail(SENSE_ILLEGAL_REQUEST, ASC_INVALID_FIELD);
        reply = 24;
        ctrl.buffer[4] = format;
        if (format == 3) {
          ctrl.buffer[5] = 0x14;
          ctrl.buffer[6] = 0x01;
        }
      }
      start_packet_reply(channel, reply, int32_t(be16(packet + 7)), false);
      return signal_packet_ready(channel);
    }

    case 0x43: {  // READ TOC; the format sits in byte 9 bits 7-6
      if (!ready) return fail(SENSE_NOT_READY, ASC_MEDIUM_NOT_PRESENT);
      int length = 0;
      // The table of contents is written straight into the reply buffer, and its length is known
      // only afterwards, so start_packet_reply has to come after this call.
      if (!drive.cd->read_toc(ctrl.buffer, &length, packet[1] & 0x02, packet[6], packet[9] >> 6) ||
          length < 0 || uint32_t(length) > REPLY_LIMIT)
        return fail(SENSE_ILLEGAL_REQUEST, ASC_INVALID_FIELD);
      start_packet_reply(channel, uint32_t(length), int32_t(be16(packet + 7)), false);
      return signal_packet_ready(channel);
    }

    case 0x51:  // READ DISC INFORMATION
      return fail(SENSE_ILLEGAL_REQUEST, ASC_INVALID_FIELD);

    case 0xBD: {  // MECHANISM STATUS
      int32_t allocation = int32_t(be16(packet + 8));
      if (allocation == 0) panic("Zero allocation length to MECHANISM STATUS not impl.");
      start_packet_reply(channel, 8, allocation, false);
      ctrl.buffer[5] = 1;
      return signal_packet_ready(channel);
    }

    case 0xBE: {  // READ CD
      if (!ready) return fail(SENSE_NOT_READY, ASC_MEDIUM_NOT_PRESENT);
      uint32_t block = be32(packet + 2), length = be24(packet + 6);
      uint8_t flags = packet[9] & 0xF8;
      // A request for no blocks or for no part of a block is a success without data, not an error.
      if (length == 0 || flags == 0) return nop();
      // Two selections are served: 0x10, user data alone, as 2048-byte blocks, and 0xF8, all
      // parts, as raw 2352-byte blocks.
      if (flags != 0x10 && flags != 0xF8) return fail(SENSE_ILLEGAL_REQUEST, ASC_INVALID_FIELD);
      // Kept to the medium as READ (10) is.
      if (block > drive.capacity_blocks) return fail(SENSE_ILLEGAL_REQUEST, ASC_LBA_OUT_OF_RANGE);
      length = std::min(length, drive.capacity_blocks - block);
      return start_block_read(channel, block, length, flags == 0xF8 ? 2352 : 2048);
    }

    default: return fail(SENSE_ILLEGAL_REQUEST, ASC_INVALID_COMMAND);
  }
}

// A read of length blocks of block_bytes each, fetched from the medium as
// the guest reaches them. The byte total is kept below 2^31.
void qz_hard_drive_c::start_block_read(unsigned channel, uint32_t block, uint32_t length,
                                       uint32_t block_bytes) {
  ata_drive_t& drive = selected(channel);
  // The total is passed on as a signed 32-bit allocation length, and a negative one would panic.
  // The cap is 1048575 blocks of 2048 bytes or 913045 of 2352.
  length = std::min<uint32_t>(length, INT32_MAX / block_bytes);
  // An empty read has to end here, because start_packet_reply takes an allocation of 0 to mean the
  // guest's byte count.
  if (length == 0) {
    finish_atapi_nop(channel);
    raise_channel_irq(channel);
    return;
  }
  // Must precede start_packet_reply, which uses this size to mark the buffer as used up.
  drive.controller.buffer_size = block_bytes;
  uint32_t bytes = length * block_bytes;
  start_packet_reply(channel, bytes, int32_t(bytes), true);
  drive.blocks_left = int32_t(length);
  drive.next_block = block;
  signal_packet_ready(channel);
}

// Sets up the transfer of a reply. request is what the command has, allocation is what the guest
// will accept, and the cylinder register holds the guest's largest chunk on entry and the size of
// the first chunk on return. A reply of 36 bytes with a byte count of 20 starts with a chunk of 20
// and 36 bytes left.
void qz_hard_drive_c::start_packet_reply(unsigned channel, uint32_t request, int32_t allocation,
                                         bool lazy) {
  ata_drive_t& drive = selected(channel);
  ata_controller_t& ctrl = drive.controller;
  if (allocation < 0) {
    panic("Allocation length < 0");
    allocation = 0;
  }
  if (allocation == 0) allocation = ctrl.cylinder_no;
  uint32_t count = ctrl.cylinder_no;
  if (count == 0xFFFF) count = 0xFFFE;
  // Chunks before the last must be even, so 2049 becomes 2048 when more data is allowed. An odd
  // count that covers the whole allocation may stay.
  if ((count & 1) && count < uint32_t(allocation)) count--;
  if (count == 0 && !ctrl.packet_dma) {
    panic("ATAPI command 0x%02x with zero byte count", drive.packet_command);
    // A chunk of no bytes would never end; take the largest even one.
    count = 0xFFFE;
  }
  ctrl.sector_count = (ctrl.sector_count & 0xFC) | 0x02;  // I/O 1, C/D 0
  ctrl.status.busy = false;
  ctrl.status.drq = true;
  ctrl.status.err = false;
  // For a lazy reply the index starts at the end of the buffer, so the first port read finds it
  // empty and fetches a block. Otherwise reading starts at byte 0.
  ctrl.buffer_index = lazy ? ctrl.buffer_size : 0;
  ctrl.drq_index = 0;
  uint32_t total = std::min(request, uint32_t(allocation));
  count = std::min(count, total);
  ctrl.cylinder_no = uint16_t(count);
  drive.packet_chunk_bytes = int32_t(count);
  drive.packet_bytes_left = int32_t(total);
}

// Tells the guest that a chunk waits at the data port. In DMA mode nothing is raised here, since
// the bus master moves the data.
void qz_hard_drive_c::signal_packet_ready(unsigned channel) {
  ata_controller_t& ctrl = controller(channel);
  if (!ctrl.packet_dma && !ctrl.control_disable_irq) raise_channel_irq(channel);
}

void qz_hard_drive_c::build_mode_sense_reply(unsigned channel, const uint8_t* page,
                                             unsigned length) {
  ata_drive_t& drive = selected(channel);
  uint8_t* b = drive.controller.buffer;
  // The length field leaves out its own two bytes: an 8-byte page gives 14 for a reply of 16, a
  // 20-byte page gives 26 for 28.
  put_be16(b, length + 6);
  b[2] = drive.media_present ? 0x12 : 0x70;
  std::memset(b + 3, 0, 5);
  std::memcpy(b + 8, page, length);
}

// Puts the registers in the state of a command completed without error, both for commands without
// data and after the last chunk of a reply. It raises no interrupt; callers do that afterwards.
void qz_hard_drive_c::finish_atapi_nop(unsigned channel) {
  ata_controller_t& ctrl = controller(channel);
  ctrl.sector_count = (ctrl.sector_count & 0xF8) | 0x03;  // I/O 1, C/D 1, REL 0
  ctrl.status.busy = false;
  ctrl.status.drive_ready = true;
  ctrl.status.drq = false;
  ctrl.status.err = false;
}

// The next block of a read comes from the medium; false (the command ended
// with an error) when there is none or the host read fails.
bool qz_hard_drive_c::fetch_packet_block(unsigned channel, uint8_t* buffer) {
  ata_drive_t& drive = selected(channel);
  if (!drive.media_present || !drive.cd) {
    panic("Read with CDROM not ready");
    set_atapi_error(channel, SENSE_NOT_READY, ASC_MEDIUM_NOT_PRESENT);
    raise_channel_irq(channel);
    return false;
  }
  light_drive(drive, false);
  if (!drive.cd->read_block(buffer, drive.next_block, int(drive.controller.buffer_size))) {
    panic("CDROM: read block %d failed", int(drive.next_block));
    set_atapi_error(channel, SENSE_MEDIUM_ERROR, ASC_UNRECOVERED_READ_ERROR);
    raise_channel_irq(channel);
    return false;
  }
  // The position moves only after a successful read, so after a failure next_block still names the
  // block that failed.
  drive.next_block++;
  drive.blocks_left--;
  return true;
}

// Two counters run side by side: buffer_index walks through the current block or reply, drq_index
// through the current chunk. Chunks and blocks need not line up, so a chunk of 4096 bytes takes in
// two 2048-byte blocks.
uint32_t qz_hard_drive_c::read_packet_reply(unsigned channel, uint32_t, unsigned len) {
  ata_drive_t& drive = selected(channel);
  ata_controller_t& ctrl = drive.controller;
  if (!ctrl.status.drq) return 0;
  uint32_t limit = std::min(ctrl.buffer_size, REPLY_LIMIT);
  if (ctrl.buffer_index >= limit) {
    if (ctrl.buffer_index > limit) panic("index > %d : %d", int(limit), int(ctrl.buffer_index));
    // Only block reads refill the buffer. If the fetch fails, the error state is already set and
    // interrupted for, so the guest just gets 0.
    if (is_block_read(drive.packet_command)) {
      if (!fetch_packet_block(channel, ctrl.buffer)) return 0;
      ctrl.buffer_index = 0;
    }
  }
  // Past the prepared reply the guest reads zeros and the index stays.
  uint32_t value = 0;
  for (unsigned i = 0; i < len; i++) {
    if (ctrl.buffer_index >= limit) break;
    value |= uint32_t(ctrl.buffer[ctrl.buffer_index++]) << (8 * i);
  }
  // Counts the full width of the access even when zeros were returned, so a guest that reads past
  // the reply still reaches the end of the chunk.
  ctrl.drq_index += len;
  if (int32_t(ctrl.drq_index) >= drive.packet_chunk_bytes) {
    ctrl.status.drq = false;
    ctrl.drq_index = 0;
    // At the end of a chunk the next one is announced, or the command completes; both raise an
    // interrupt. With 36 bytes in chunks of 20, the first end leaves 16, which becomes the new
    // byte count, and the second leaves 0.
    drive.packet_bytes_left -= drive.packet_chunk_bytes;
    if (drive.packet_bytes_left > 0) {
      ctrl.sector_count = (ctrl.sector_count & 0xFC) | 0x02;  // I/O 1, C/D 0
      ctrl.status.busy = false;
      ctrl.status.drq = true;
      ctrl.cylinder_no = uint16_t(std::min<int32_t>(ctrl.cylinder_no, drive.packet_bytes_left));
      drive.packet_chunk_bytes = ctrl.cylinder_no;
    } else {
      finish_atapi_nop(channel);
    }
    raise_channel_irq(channel);
  }
  return value;
}

// Ends the command with an error and records the sense data that a later REQUEST SENSE returns.
// The interrupt is left to the caller.
void qz_hard_drive_c::set_atapi_error(unsigned channel, uint8_t sense_key, uint8_t asc) {
  ata_drive_t& drive = selected(channel);
  ata_controller_t& ctrl = drive.controller;
  // The sense key fills the upper half of the error register: an illegal request, key 5, reads as
  // 0x50.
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
  // For a buffered reply *size is the room to fill and stays as it is; for a block it is
  // overwritten with the block size. An INQUIRY reply of 36 bytes with a size of 64 gives 36 bytes
  // and 28 zeros.
  if (!is_block_read(drive.packet_command) || drive.blocks_left <= 0) {
    uint32_t reply = std::min<uint32_t>(
        {*size, REPLY_LIMIT, uint32_t(std::max<int32_t>(drive.packet_bytes_left, 0))});
    // Once a block read has run out of blocks, the controller's buffer holds no reply to hand out,
    // so the whole request is zero-filled.
    if (is_block_read(drive.packet_command)) reply = 0;
    std::memcpy(buffer, ctrl.buffer, reply);
    std::memset(buffer + reply, 0, *size - reply);
    // The reply is handed out once; a further call finds nothing left and returns zeros.
    drive.packet_bytes_left = 0;
    return true;
  }
  *size = ctrl.buffer_size == 2352 ? 2352 : 2048;
  return fetch_packet_block(channel, buffer);
}
