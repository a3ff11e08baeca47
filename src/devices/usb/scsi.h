// The SCSI command interpreter behind a USB mass-storage device: a disk over
// a flat image or a CD-ROM over an ISO image or host drive. A command's data
// moves in pieces of up to 128 KiB through one request buffer; the device
// reports each piece ready and the command's end to its USB device.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "framework/logging.h"

class cdrom_interface;
class device_image_t;
class qz_list_c;

class scsi_device_t : public logfunctions {
 public:
  static constexpr uint32_t BUFFER_SIZE = 0x20000;
  enum { SCSI_REASON_DONE = 0, SCSI_REASON_DATA = 1 };
  // Called with the reason, the tag and the byte count (data ready) or the
  // SCSI status (0 GOOD, 2 CHECK CONDITION).
  typedef void (*completion_t)(void* user, int reason, uint32_t tag, uint32_t arg);

  scsi_device_t(device_image_t* image, completion_t callback, void* user);
  scsi_device_t(cdrom_interface* cdrom, completion_t callback, void* user);
  virtual ~scsi_device_t();
  scsi_device_t(const scsi_device_t&) = delete;
  scsi_device_t& operator=(const scsi_device_t&) = delete;

  // The data length: positive device to host, negative host to device, 0
  // when the command has already ended.
  int32_t send_command(uint32_t tag, const uint8_t* cdb, int lun);
  void read_data(uint32_t tag);
  void write_data(uint32_t tag);
  // Drops the open command of tag.
  void cancel(uint32_t tag);
  // The bytes of the current piece: where data ready pointed.
  uint8_t* buffer() { return buf.get(); }

  // The medium of a CD-ROM changed (or went): the block count follows it.
  void media_changed(bool present);
  void register_state(qz_list_c* parent);

  int kind;  // 0 disk, 1 CD-ROM
  int block_factor;
  uint64_t max_lba;
  uint32_t sense;
  bool locked;
  bool inserted;
  std::string serial;

 private:
  struct request_t {
    bool open;
    uint32_t tag;
    uint64_t sector;
    int32_t sector_count;  // -1: a reply waits in the buffer
    uint32_t buf_len;
  };
  // Blocks of the medium (512 x block_factor bytes).
  uint64_t block_count();
  void end(int status);
  void check(uint32_t key);
  int reply_length(uint32_t n) {
    req.buf_len = n;
    req.sector_count = -1;
    return int(n);
  }
  int inquiry(const uint8_t* cdb, uint32_t t, int lun);
  int mode_sense(const uint8_t* cdb, uint32_t t, bool ten);

  device_image_t* image;
  cdrom_interface* cdrom;
  completion_t callback;
  void* user;
  request_t req;
  std::unique_ptr<uint8_t[]> buf;
};
