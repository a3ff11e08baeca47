// Writes seeds for image_headers_fuzz: journal images made by the emulator's
// own writer, holding a real boot sector.
//   image_seeds BOOT_SECTOR OUTDIR
// Each seed is the fuzz target's format byte, then the image file (see
// image_headers_fuzz.cpp), named after the format and the boot sector's file.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "devices/storage/images/redolog.h"
#include "framework/logging.h"

namespace {

constexpr uint64_t DISK = 1 << 20;  // the base the target gives undoable journals

std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

bool write_seed(const std::string& path, uint8_t format, const std::vector<uint8_t>& image) {
  std::ofstream out(path, std::ios::binary);
  out.put(char(format));
  out.write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
  return bool(out);
}

// Writes the boot sector at sector 0 and a sector of its bytes at the
// disk's end.
bool fill(device_image_t& image, const std::vector<uint8_t>& sector) {
  for (uint64_t at : {uint64_t(0), DISK - 512})
    if (image.lseek(int64_t(at), SEEK_SET) < 0 || image.write(sector.data(), 512) != 512) return false;
  image.close();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: image_seeds BOOT_SECTOR OUTDIR\n");
    return 2;
  }
  std::vector<uint8_t> sector = read_file(argv[1]);
  if (sector.size() < 512) {
    std::fprintf(stderr, "image_seeds: %s holds no boot sector\n", argv[1]);
    return 1;
  }
  sector.resize(512);
  const std::string dir = argv[2];
  std::string stem = argv[1];
  stem = stem.substr(stem.find_last_of('/') + 1);
  logfunctions log;
  log.set_prefix("SEED");

  const std::string growing = dir + "/growing.img";
  std::remove(growing.c_str());
  {
    redolog_t journal(&log, host::native_files());
    if (journal.create(growing.c_str(), "Growing", DISK) < 0) return 1;
  }
  growing_image_t grown(&log);
  if (grown.open(growing.c_str()) < 0 || !fill(grown, sector)) return 1;

  const std::string base = dir + "/base.img", undoable = dir + "/undoable.redolog";
  std::remove(undoable.c_str());
  {
    std::ofstream zeros(base, std::ios::binary);
    zeros.seekp(DISK - 1);
    zeros.put(0);
  }
  undoable_image_t undo(undoable.c_str(), &log);
  if (undo.open(base.c_str()) < 0 || !fill(undo, sector)) return 1;

  bool ok = write_seed(dir + "/growing-" + stem, 1, read_file(growing)) &&
            write_seed(dir + "/undoable-" + stem, 4, read_file(undoable));
  for (const std::string& f : {growing, base, undoable}) std::remove(f.c_str());
  return ok ? 0 : 1;
}
