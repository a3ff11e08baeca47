// Prints a disk image, in any image mode, as raw bytes on standard output:
//   imgcat MODE PATH [JOURNAL]
// MODE is one of the drive option "mode"'s names (flat, concat, sparse,
// vmware3, vmware4, undoable, growing, volatile); JOURNAL is the "journal"
// option of an undoable or volatile image.
#include <cstdio>
#include <cstring>
#include <memory>
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include "devices/storage/images/image.h"
#include "framework/logging.h"

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: %s MODE PATH [JOURNAL]\n", argv[0]);
    return 2;
  }
  int mode = -1;
  for (int i = 0; image_mode_names[i]; i++)
    if (std::strcmp(image_mode_names[i], argv[1]) == 0) mode = i;
  if (mode < 0) {
    std::fprintf(stderr, "%s: unknown image mode '%s'\n", argv[0], argv[1]);
    return 2;
  }
#ifdef _WIN32
  _setmode(_fileno(stdout), _O_BINARY);
#endif
  default_log_actions[LOGLEV_PANIC] = ACT_REPORT;
  logfunctions log;
  log.set_prefix("HD");

  std::unique_ptr<device_image_t> image(
      create_disk_image(mode, argc > 3 ? argv[3] : "", &log, 0, 0, argv[2]));
  if (!image) return 1;
  if (image->open(argv[2]) < 0) {
    std::fprintf(stderr, "%s: could not open '%s'\n", argv[0], argv[2]);
    return 1;
  }
  if (image->hd_size == 0) {
    std::fprintf(stderr, "%s: '%s' does not give its size\n", argv[0], argv[2]);
    image->close();
    return 1;
  }
  int rc = 0;
  unsigned char sector[512];
  for (uint64_t at = 0; at < image->hd_size; at += 512) {
    if (image->lseek(int64_t(at), SEEK_SET) < 0 || image->read(sector, 512) != 512) {
      std::fprintf(stderr, "%s: could not read the sector at byte %llu\n", argv[0],
                   static_cast<unsigned long long>(at));
      rc = 1;
      break;
    }
    if (std::fwrite(sector, 1, 512, stdout) != 512) {
      rc = 1;
      break;
    }
  }
  image->close();
  if (std::fflush(stdout) != 0) rc = 1;
  return rc;
}
