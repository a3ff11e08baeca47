// POSIX implementation of host CD-ROM media: image files, and on Linux host
// drives through the CD-ROM and SCSI generic ioctls.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/cdrom.h>
#include <scsi/sg.h>
#endif

#include "host/cdrom.h"
#include "host/file.h"

namespace host {

// Closes the current medium first, so after a failed open the object holds none.
bool cdrom_medium::open(const char* path, bool drive_letter) {
  close();
  if (drive_letter) {
    last_error = "drive letters name no drive on this host; give the drive's device path";
    return false;
  }
  // Without O_NONBLOCK a drive with no medium refuses to open.
  int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    last_error = std::strerror(errno);
    return false;
  }
  struct stat st{};
  drive = false;
  // Only a block device that answers the CD-ROM capability query counts as a drive; anything else
  // is read as an image. A failed tray request does not fail the open.
  if (fstat(fd, &st) == 0 && S_ISBLK(st.st_mode)) {
#ifdef __linux__
    if (ioctl(fd, CDROM_GET_CAPABILITY, 0) >= 0) {
      drive = true;
      ioctl(fd, CDROMCLOSETRAY, 0);
    }
#endif
  }
  handle = fd;
  return true;
}

void cdrom_medium::close() {
  if (handle != -1) ::close(int(handle));
  handle = -1;
  drive = false;
}

int64_t cdrom_medium::size() { return handle == -1 ? -1 : native_files().size(int(handle)); }

// A signal restarts the read. A read error is answered as 0 bytes, since -1 is kept for a closed
// medium or a negative position.
int64_t cdrom_medium::read_at(void* buf, uint32_t count, int64_t pos) {
  if (handle == -1 || pos < 0) return -1;
  ssize_t r;
  do r = pread(int(handle), buf, count, off_t(pos));
  while (r < 0 && errno == EINTR);
  return r < 0 ? 0 : int64_t(r);
}

void cdrom_medium::eject() {
#ifdef __linux__
  if (handle != -1 && drive) ioctl(int(handle), CDROMEJECT, 0);
#endif
}

int cdrom_medium::read_toc(uint8_t* buf, int max, bool msf, int start_track, int format) {
#ifdef __linux__
  if (handle == -1 || !drive || max < 4) return -1;
  uint8_t reply[4096] = {};
  uint8_t sense[32] = {};
  // READ TOC command: bit 1 of byte 1 asks for MSF addresses, and bytes 7 and 8 hold the reply
  // size, high byte first, so 4096 becomes 0x10, 0x00.
  uint8_t cdb[10] = {0x43, uint8_t(msf ? 0x02 : 0), uint8_t(format & 0x0F), 0, 0, 0,
                     uint8_t(start_track), uint8_t(sizeof(reply) >> 8), uint8_t(sizeof(reply) & 0xFF),
                     0};
  sg_io_hdr_t io{};
  io.interface_id = 'S';
  io.dxfer_direction = SG_DXFER_FROM_DEV;
  io.cmd_len = sizeof(cdb);
  io.cmdp = cdb;
  io.dxferp = reply;
  io.dxfer_len = sizeof(reply);
  io.sbp = sense;
  io.mx_sb_len = sizeof(sense);
  io.timeout = 10000;
  if (ioctl(int(handle), SG_IO, &io) < 0 || (io.info & SG_INFO_OK_MASK) != SG_INFO_OK) return -1;
  // resid is the part of the buffer that the drive left unfilled.
  int got = int(sizeof(reply)) - io.resid;
  // The length field does not count its own two bytes: 0x00 0x12 means 18 + 2 = 20 bytes. A reply
  // shorter than it claims is refused, while one longer than max is cut.
  int length = (reply[0] << 8 | reply[1]) + 2;
  if (got < 4 || length > got) return -1;
  if (length > max) length = max;
  std::memcpy(buf, reply, size_t(length));
  return length;
#else
  (void)buf, (void)max, (void)msf, (void)start_track, (void)format;
  return -1;
#endif
}

}  // namespace host
