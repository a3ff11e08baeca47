/*
 * Executes SCSI commands for a disk image or CD-ROM, one open request at a time. send_command
 * decodes the command block and either ends it at once, leaves a reply in buf, or records a block
 * range, returning the signed data length. The caller then calls read_data or write_data
 * repeatedly; each call moves one piece and reports through the callback, until the reason is
 * DONE. The tag ties these calls to the open request. A failure leaves its sense key in sense,
 * where REQUEST SENSE finds it; a command that ends well clears it.
 */
#include "devices/usb/scsi.h"

#include <cstdio>
#include <cstring>

#include "devices/storage/cdrom.h"
#include "devices/storage/images/image.h"
#include "framework/state_list.h"

namespace {

// One counter for the serial numbers of every SCSI device made.
unsigned serial_counter = 0;

// Returning 32 bits lets be32 shift the upper half by 16 without signed overflow.
uint32_t be16(const uint8_t* p) { return uint32_t(p[0]) << 8 | p[1]; }
uint32_t be32(const uint8_t* p) { return be16(p) << 16 | be16(p + 2); }
void put_be32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

// The hardware error key also covers block ranges outside the medium and data calls whose tag
// doesn't match.
enum {
  SENSE_NONE = 0,
  SENSE_NOT_READY = 2,
  SENSE_HARDWARE_ERROR = 4,
  SENSE_ILLEGAL_REQUEST = 5,
};
enum { STATUS_GOOD = 0, STATUS_CHECK_CONDITION = 2 };

}  // namespace

scsi_device_t::scsi_device_t(device_image_t* disk, completion_t cb, void* u)
    : kind(0),
      block_factor(1),
      max_lba(0),
      sense(0),
      locked(false),
      inserted(true),
      image(disk),
      cdrom(nullptr),
      callback(cb),
      user(u),
      req(),
      buf(new uint8_t[BUFFER_SIZE]()) {
  set_prefix("SCSID");
  serial = std::to_string(++serial_counter);
  // Must come after kind and image are set, because it takes max_lba from the image size. The
  // image therefore needs its size before this constructor runs.
  media_changed(true);
}

scsi_device_t::scsi_device_t(cdrom_interface* cd, completion_t cb, void* u)
    : kind(1),
      block_factor(4),
      max_lba(0),
      sense(0),
      locked(false),
      inserted(true),
      image(nullptr),
      cdrom(cd),
      callback(cb),
      user(u),
      req(),
      buf(new uint8_t[BUFFER_SIZE]()) {
  set_prefix("SCSIC");
  serial = std::to_string(++serial_counter);
  media_changed(true);
}

// Frees the buffer only; image and cdrom are plain pointers and are not deleted here.
scsi_device_t::~scsi_device_t() = default;

uint64_t scsi_device_t::block_count() {
  if (kind == 0) return image->hd_size / 512;
  return inserted ? cdrom->capacity() : 0;
}

// The last block follows the medium, so a larger disc inserted later reads
// to its end.
void scsi_device_t::media_changed(bool present) {
  inserted = present;
  uint64_t count = block_count();
  // An empty medium and a one-block medium both give 0, so users of max_lba must test
  // block_count() as well.
  max_lba = count ? count - 1 : 0;
}

void scsi_device_t::end(int status) {
  // Closed before the callback, so that a new command started from inside it isn't closed by
  // mistake.
  req.open = false;
  callback(user, SCSI_REASON_DONE, req.tag, uint32_t(status));
}

void scsi_device_t::check(uint32_t key) {
  sense = key;
  end(STATUS_CHECK_CONDITION);
}

void scsi_device_t::cancel(uint32_t tag) {
  // No callback follows a cancel, and a tag other than the open one is ignored.
  if (req.open && req.tag == tag) req.open = false;
}

int32_t scsi_device_t::send_command(uint32_t tag, const uint8_t* cdb, int lun) {
  // Replaces any request still open without reporting its end. A sector_count of 0 means no data
  // until a case below says otherwise.
  req = request_t{true, tag, 0, 0, 0};
  uint8_t op = cdb[0];
  uint64_t lba = 0;
  uint32_t t = 0;
  // The top three opcode bits give the command's layout. 0x28 >> 5 is 1, the 10-byte form, with
  // the address in bytes 2 to 5 and the count in bytes 7 and 8.
  switch (op >> 5) {
    case 0:
      lba = uint64_t(cdb[1] & 0x1F) << 16 | uint64_t(cdb[2]) << 8 | cdb[3];
      t = cdb[4];
      break;
    case 1:
    case 2:
      lba = be32(cdb + 2);
      t = be16(cdb + 7);
      break;
    case 4:
      lba = uint64_t(be32(cdb + 2)) << 32 | be32(cdb + 6);
      t = be32(cdb + 10);
      break;
    case 5:
      lba = be32(cdb + 2);
      t = be32(cdb + 6);
      break;
    default: check(SENSE_ILLEGAL_REQUEST); return 0;
  }
  // The top three bits of byte 1 are the older place for the LUN, so 0x20 there means LUN 1.
  // REQUEST SENSE and INQUIRY still pass, and inquiry reports an absent LUN itself.
  if ((lun != 0 || cdb[1] >= 0x20) && op != 0x03 && op != 0x12) {
    check(SENSE_ILLEGAL_REQUEST);
    return 0;
  }
  uint8_t* b = buf.get();
  int blocks_dir = 0;  // 1 read, -1 write
  switch (op) {
    case 0x00:  // TEST UNIT READY
      if (!inserted) {
        check(SENSE_NOT_READY);
        return 0;
      }
      break;
    case 0x03:  // REQUEST SENSE
      if (t < 4) {
        check(SENSE_ILLEGAL_REQUEST);
        return 0;
      }
      std::memset(b, 0, 18);
      b[0] = 0xF0;
      b[2] = uint8_t(sense);
      // The long form adds the code that tells the guest the drive is empty; its byte 7 counts the
      // 10 bytes after the first 8. Other keys fit in the 4-byte reply.
      if (sense == SENSE_NOT_READY && t >= 18) {
        b[7] = 10;
        b[12] = 0x3A;  // medium not present
        reply_length(18);
      } else {
        reply_length(4);
      }
      break;
    case 0x08:
    case 0x28:
    case 0x88:
    case 0x0A:
    case 0x2A:
    case 0x8A: {
      bool write = op == 0x0A || op == 0x2A || op == 0x8A;
      if (!inserted) {
        check(SENSE_NOT_READY);
        return 0;
      }
      // The whole range must lie on the medium: a write past its end would
      // grow the image file.
      uint64_t count = block_count();
      // Subtracting instead of adding avoids overflow with a huge lba. With max_lba 99 and lba 98,
      // a count of 2 passes (1 > 1 is false) and 3 fails.
      if (count == 0 || lba > max_lba || (t && uint64_t(t) - 1 > max_lba - lba)) {
        check(SENSE_HARDWARE_ERROR);
        return 0;
      }
      if (write && kind != 0) {
        check(SENSE_ILLEGAL_REQUEST);
        return 0;
      }
      req.sector = lba;
      // The cap keeps the count positive, as -1 is reserved for a waiting reply.
      req.sector_count = int32_t(t > 0x7FFFFFFF ? 0x7FFFFFFF : t);
      blocks_dir = write ? -1 : 1;
      break;
    }
    case 0x12: {  // INQUIRY
      int n = inquiry(cdb, t, lun);
      if (n < 0) {
        check(SENSE_ILLEGAL_REQUEST);
        return 0;
      }
      reply_length(uint32_t(n));
      break;
    }
    case 0x16:
    case 0x17:
      // RESERVE and RELEASE succeed without recording anything; only the forms with these option
      // bits are refused.
      if (cdb[1] & 1) {
        check(SENSE_ILLEGAL_REQUEST);
        return 0;
      }
      break;
    case 0x56:
    case 0x57:
      if (cdb[1] & 3) {
        check(SENSE_ILLEGAL_REQUEST);
        return 0;
      }
      break;
    case 0x1A:
    case 0x5A: reply_length(uint32_t(mode_sense(cdb, t, op == 0x5A))); break;
    case 0x1B:  // START STOP UNIT
      // Ejects only when the load/eject bit is set and the start bit clear. Marking the medium
      // gone makes later reads answer not ready.
      if (kind == 1 && (cdb[4] & 2) && !(cdb[4] & 1)) {
        cdrom->eject_cdrom();
        media_changed(false);
      }
      break;
    case 0x1E: locked = (cdb[4] & 1) != 0; break;
    case 0x23: {  // READ FORMAT CAPACITIES: one 8-byte capacity descriptor
      uint32_t alloc = be16(cdb + 7);
      uint32_t block = 512u * uint32_t(block_factor);
      std::memset(b, 0, 12);
      b[3] = 0x08;
      put_be32(b + 4, uint32_t(block_count()));
      b[8] = 0x02;
      b[9] = uint8_t(block >> 16);
      b[10] = uint8_t(block >> 8);
      b[11] = uint8_t(block);
      reply_length(alloc < 12 ? alloc : 12);
      break;
    }
    case 0x25: {  // READ CAPACITY (10)
      uint64_t count = block_count();
      // Tested first because the reply holds the last block's address, not the count: 1000 blocks
      // give 999, and 0 would wrap round.
      if (count == 0) {
        check(SENSE_NOT_READY);
        return 0;
      }
      put_be32(b, uint32_t(count - 1 > 0xFFFFFFFF ? 0xFFFFFFFF : count - 1));
      put_be32(b + 4, 512u * uint32_t(block_factor));
      reply_length(8);
      break;
    }
    case 0x2F:
    case 0x35: break;
    case 0x43: {  // READ TOC
      int len = 0;
      // The kind test comes first because cdrom is null for a disk.
      if (kind != 1 || !cdrom->read_toc(b, &len, (cdb[1] & 2) != 0, cdb[6], cdb[2] & 0x0F) ||
          len <= 0) {
        check(SENSE_ILLEGAL_REQUEST);
        return 0;
      }
      reply_length(uint32_t(len) < t ? uint32_t(len) : t);
      break;
    }
    case 0x46:  // GET CONFIGURATION: the feature header alone
      std::memset(b, 0, 8);
      b[3] = 4;
      reply_length(8);
      break;
    case 0xA0:  // REPORT LUNS: LUN 0
      if (t < 16) {
        check(SENSE_ILLEGAL_REQUEST);
        return 0;
      }
      std::memset(b, 0, 16);
      b[3] = 8;
      reply_length(16);
      break;
    default: check(SENSE_ILLEGAL_REQUEST); return 0;
  }
  // Commands without data end here, so the callback runs before send_command returns and the
  // caller must be ready for it.
  if (blocks_dir == 0 && req.sector_count == 0) {
    sense = SENSE_NONE;
    end(STATUS_GOOD);
    return 0;
  }
  if (blocks_dir != 0) {
    // Computed in 64 bits and capped to fit the return type. Four CD blocks give 8192; writing
    // eight disk blocks gives -4096.
    int64_t bytes = int64_t(req.sector_count) * 512 * block_factor;
    if (bytes > 0x7FFFFFFF) bytes = 0x7FFFFFFF;
    return int32_t(blocks_dir * bytes);
  }
  return int32_t(req.buf_len);
}

// Builds the reply in buf and returns its length, or -1, which send_command turns into an illegal
// request.
int scsi_device_t::inquiry(const uint8_t* cdb, uint32_t t, int lun) {
  uint8_t* b = buf.get();
  uint8_t type = kind == 1 ? 5 : 0;
  if (cdb[1] & 2) return -1;
  if (cdb[1] & 1) {
    if (t <= 3) return -1;
    switch (cdb[2]) {
      case 0x00: {
        // Lists the pages the cases below answer; a new page needs an entry here, a larger length
        // byte and a larger size in the copy and return.
        const uint8_t page[7] = {type, 0x00, 0x00, 0x03, 0x00, 0x80, 0x83};
        std::memcpy(b, page, 7);
        return 7;
      }
      case 0x80: {
        size_t n = serial.size() < t ? serial.size() : t;
        b[0] = type;
        b[1] = 0x80;
        b[2] = 0;
        b[3] = uint8_t(n);
        std::memcpy(b + 4, serial.data(), n);
        return int(4 + n);
      }
      case 0x83: {
        // One identifier: a 4-byte descriptor header and its 10 bytes.
        const uint8_t head[8] = {type, 0x83, 0x00, 0x0E, 0x02, 0x00, 0x00, 0x0A};
        std::memcpy(b, head, 8);
        std::memcpy(b + 8, "SCSI drive", 10);
        return 18;
      }
      default: return -1;
    }
  }
  if (cdb[2] != 0 || t <= 4) return -1;
  // Keeps t - 5 within the single length byte: 256 gives 251, and a usual request of 36 gives 31.
  if (t > 256) t = 256;
  // The fixed fields reach byte 35 even when t is smaller, though only t bytes are returned.
  std::memset(b, 0, 36);
  std::memset(b, 0, t);
  b[0] = lun != 0 ? 0x7F : type;
  b[1] = kind == 1 ? 0x80 : 0x00;
  b[2] = 0x03;
  b[3] = 0x02;
  b[4] = uint8_t(t - 5);
  b[7] = 0x10;
  std::memcpy(b + 8, "TAMVU  ", 8);
  // Both names are 15 characters long, so the 16 bytes copied include the terminator; a shorter
  // literal would be read past its end.
  std::memcpy(b + 16, kind == 1 ? "TAMVU CD-ROM   " : "TAMVU HARDDISK ", 16);
  std::memcpy(b + 32, "1.0", 4);
  return int(t);
}

// The 6-byte command answers a 4-byte header (length - 1, medium type,
// device-specific byte, block descriptor length), the 10-byte one an 8-byte
// header with a 2-byte length (length - 2); no block descriptors follow.
int scsi_device_t::mode_sense(const uint8_t* cdb, uint32_t t, bool ten) {
  uint8_t* b = buf.get();
  unsigned header = ten ? 8 : 4;
  unsigned n = header;
  std::memset(b, 0, header);
  unsigned page = cdb[2] & 0x3F;
  // Page 0x3F asks for all pages, so it matches both tests. A page matching neither gets the
  // header alone.
  if (page == 0x08 || page == 0x3F) {
    std::memset(b + n, 0, 20);
    b[n] = 0x08;
    b[n + 1] = 0x12;
    b[n + 2] = 0x04;
    n += 20;
  }
  if (kind == 1 && (page == 0x2A || page == 0x3F)) {
    const uint8_t caps[22] = {0x2A, 0x14, 0x03, 0x00, 0x7F, 0xFF, uint8_t(locked ? 0x2F : 0x2D),
                              0x00, 0x22, 0x60, 0x00, 0x00, 0x08, 0x00,
                              0x0B, 0x00, 0x00, 0x00, 0x0B, 0x00, 0x0B, 0x00};
    std::memcpy(b + n, caps, 22);
    n += 22;
  }
  uint8_t device_specific = kind == 1 ? 0x80 : 0x00;
  // The length describes the full reply even if t cuts it short. All pages of a CD-ROM in the
  // 10-byte form make 8 + 20 + 22 = 50 bytes, stored as 48.
  if (ten) {
    b[0] = uint8_t((n - 2) >> 8);
    b[1] = uint8_t(n - 2);
    b[3] = device_specific;
  } else {
    b[0] = uint8_t(n - 1);
    b[2] = device_specific;
  }
  return int(n < t ? n : t);
}

void scsi_device_t::read_data(uint32_t tag) {
  if (!req.open || req.tag != tag) {
    sense = SENSE_HARDWARE_ERROR;
    // Calls back directly instead of through end, which would close a request open under another
    // tag.
    callback(user, SCSI_REASON_DONE, tag, STATUS_CHECK_CONDITION);
    return;
  }
  // The first call hands over the whole reply and sets the count to 0; the next call then ends the
  // command.
  if (req.sector_count == -1) {
    req.sector_count = 0;
    callback(user, SCSI_REASON_DATA, tag, req.buf_len);
    return;
  }
  if (req.sector_count == 0) {
    sense = SENSE_NONE;
    end(STATUS_GOOD);
    return;
  }
  // A piece holds 256 disk blocks or 64 CD blocks, so a 300-block disk read arrives as 256 and
  // then 44.
  uint32_t per_buffer = BUFFER_SIZE / (512u * uint32_t(block_factor));
  uint32_t n = uint32_t(req.sector_count) < per_buffer ? uint32_t(req.sector_count) : per_buffer;
  uint32_t bytes = n * 512u * uint32_t(block_factor);
  if (kind == 0) {
    if (image->lseek(int64_t(req.sector * 512), SEEK_SET) < 0 ||
        image->read(buf.get(), bytes) != int64_t(bytes)) {
      check(SENSE_HARDWARE_ERROR);
      return;
    }
  } else {
    for (uint32_t i = 0; i < n; i++) {
      if (!cdrom->read_block(buf.get() + i * 2048, uint32_t(req.sector + i), 2048)) {
        check(SENSE_HARDWARE_ERROR);
        return;
      }
    }
  }
  // Position and count advance before the callback, which may ask for the next piece at once.
  req.sector += n;
  req.sector_count -= int32_t(n);
  callback(user, SCSI_REASON_DATA, tag, bytes);
}

void scsi_device_t::write_data(uint32_t tag) {
  if (kind != 0 || !req.open || req.tag != tag) {
    sense = SENSE_HARDWARE_ERROR;
    if (req.open && req.tag == tag) {
      end(STATUS_CHECK_CONDITION);
    } else {
      callback(user, SCSI_REASON_DONE, tag, STATUS_CHECK_CONDITION);
    }
    return;
  }
  // On the first call buf_len is 0, so nothing is stored and the callback only asks for data. A
  // 300-block write asks for 131072 bytes, stores them and asks for 22528, then stores those and
  // ends.
  uint32_t sectors = req.buf_len / 512;
  if (sectors > uint32_t(req.sector_count)) sectors = uint32_t(req.sector_count);
  if (sectors) {
    uint32_t bytes = sectors * 512;
    if (image->lseek(int64_t(req.sector * 512), SEEK_SET) < 0 ||
        image->write(buf.get(), bytes) != int64_t(bytes)) {
      check(SENSE_HARDWARE_ERROR);
      return;
    }
    req.sector += sectors;
    req.sector_count -= int32_t(sectors);
  }
  if (req.sector_count > 0) {
    uint64_t left = uint64_t(req.sector_count) * 512;
    req.buf_len = uint32_t(left < BUFFER_SIZE ? left : BUFFER_SIZE);
    callback(user, SCSI_REASON_DATA, tag, req.buf_len);
    return;
  }
  sense = SENSE_NONE;
  end(STATUS_GOOD);
}

void scsi_device_t::register_state(qz_list_c* parent) {
  qz_state_list_c list(parent, "scsidev");
  // Keeps the pending sense key, so a REQUEST SENSE after a restore still reports the earlier
  // failure.
  list.dec("sense", &sense);
}
