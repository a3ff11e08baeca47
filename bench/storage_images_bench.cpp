// Sector reads and writes through the disk image formats, as the drives use
// them: a seek to sector * 512, then 512 bytes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "devices/storage/images/bytes.h"
#include "devices/storage/images/image.h"
#include "devices/storage/images/redolog.h"
#include "devices/storage/images/sparse.h"
#include "framework/logging.h"

namespace {

// Measures sequential sector access on a flat, a sparse and an undoable image. Each benchmark
// prepares an empty image in the temporary directory, passes run a factory for the matching image
// class, and deletes the files afterwards. run fills the whole disk before timing starts, so the
// timed loop meets only sectors that have been written. The benchmark argument selects reading (0)
// or writing (1).
constexpr uint64_t SECTORS = 65536;  // 32 MB

// Built on the first call and never deleted, so the images can share it until the program ends.
logfunctions* bench_log() {
  static logfunctions* log = [] {
    auto* l = new logfunctions();
    l->set_prefix("HD");
    l->set_action(LOGLEV_PANIC, ACT_REPORT);
    return l;
  }();
  return log;
}

std::string scratch(const char* name) {
  return (std::filesystem::temp_directory_path() / (std::string("tamvu-bench-") + name)).string();
}

// resize_file needs an existing file, so the stream creates or truncates it first; the extended
// part reads as zeros.
void make_flat(const std::string& path) {
  std::ofstream(path, std::ios::binary).close();
  std::filesystem::resize_file(path, SECTORS * 512);
}

void make_sparse(const std::string& path) {
  // 32 MB in 64 KB pages gives 33554432 / 65536 = 512 pages.
  constexpr uint32_t PAGE = 65536, PAGES = uint32_t(SECTORS * 512 / PAGE);
  std::vector<uint8_t> f(PAGE, 0);
  image_bytes::put_le32(&f[0], 0x02468ACE);
  image_bytes::put_le32(&f[4], 2);
  image_bytes::put_le32(&f[8], PAGE);
  image_bytes::put_le32(&f[12], PAGES);
  image_bytes::put_le64(&f[16], SECTORS * 512);
  // The table takes 4 * 512 = 2048 bytes from offset 256 and ends at 2304, well inside the one
  // page that is written.
  std::fill_n(&f[256], 4 * PAGES, uint8_t(0xFF));
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(f.data()), PAGE);
}

// Writes every sector once (allocating), then reads or rewrites them in order.
void run(benchmark::State& state, const std::function<device_image_t*()>& create,
         const std::string& path, bool write) {
  // The factory's result is owned here and is also freed on the early return.
  std::unique_ptr<device_image_t> image(create());
  if (image->open(path.c_str()) < 0) {
    state.SkipWithError("cannot open the image");
    return;
  }
  char sector[512] = {1};
  for (uint64_t s = 0; s < SECTORS; s++) {
    image->lseek(int64_t(s * 512), SEEK_SET);
    image->write(sector, 512);
  }
  uint64_t s = 0;
  for (auto _ : state) {
    image->lseek(int64_t(s * 512), SEEK_SET);
    benchmark::DoNotOptimize(write ? image->write(sector, 512) : image->read(sector, 512));
    // Wraps from sector 65535 to 0, so any iteration count stays inside the disk.
    s = (s + 1) % SECTORS;
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * 512);
  image->close();
}

void BM_flat(benchmark::State& state) {
  std::string path = scratch("flat");
  make_flat(path);
  run(state, [] { return new default_image_t(bench_log()); }, path, state.range(0));
  std::filesystem::remove(path);
}

void BM_sparse(benchmark::State& state) {
  std::string path = scratch("sparse");
  make_sparse(path);
  run(state, [] { return new sparse_image_t(bench_log()); }, path, state.range(0));
  std::filesystem::remove(path);
}

void BM_undoable(benchmark::State& state) {
  std::string path = scratch("base");
  make_flat(path);
  // A redolog left by an interrupted run would carry old sectors into this one; removing a file
  // that does not exist is no error.
  std::filesystem::remove(path + ".redolog");
  run(state, [] { return new undoable_image_t(nullptr, bench_log()); }, path, state.range(0));
  std::filesystem::remove(path + ".redolog");
  std::filesystem::remove(path);
}

}  // namespace

BENCHMARK(BM_flat)->ArgName("write")->Arg(0)->Arg(1);
BENCHMARK(BM_sparse)->ArgName("write")->Arg(0)->Arg(1);
BENCHMARK(BM_undoable)->ArgName("write")->Arg(0)->Arg(1);
