// Crashes and I/O errors under every image format that keeps metadata: for
// each write k of a scripted sequence, a crash after write k leaves every
// sector reading old or new data, the files a format must not change
// unchanged, and no sector in use handed out again; a failed or short write
// or read at k is reported by the operation that met it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>

#include "devices/storage/images/redolog.h"
#include "devices/storage/images/sparse.h"
#include "devices/storage/images/vmware3.h"
#include "devices/storage/images/vmware4.h"
#include "fixtures.h"
#include "support/test_env.h"

namespace {

constexpr uint64_t DISK_SECTORS = 131072;  // 64 MB: two 32 MB slices for VMware 3

struct format_case {
  const char* name;
  // Acknowledged writes may wait in memory for a later lookup or close.
  bool buffered;
  // Makes the files in dir; answers the name to open.
  std::function<std::string(const std::string& dir)> make;
  // Constructs the image; journals go to dir.
  std::function<std::unique_ptr<device_image_t>(host::file_ops&, const std::string& dir)> create;
  // A file that must never change ("" none).
  const char* fixed_file;
  // The fixed file is the image opened, shared by every run (it is only read).
  bool shared_base = false;
  // A reopened image sees only the base (the journal is temporary).
  bool forgets = false;
};

std::set<uint64_t> watched();

// A flat base: the watched sectors tagged, holes elsewhere.
void write_base(const std::string& path) {
  write_file(path, "");
  std::filesystem::resize_file(path, DISK_SECTORS * 512);
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  for (uint64_t s : watched()) {
    f.seekp(std::streamoff(s * 512));
    f << sector_data(s, 0xBB);
  }
}

const std::vector<format_case>& cases() {
  static const std::vector<format_case> list = {
      {"sparse", false,
       [](const std::string& d) {
         write_file(d + "/disk", make_sparse(2, 4096, DISK_SECTORS / 8, DISK_SECTORS * 512, {}));
         return std::string("disk");
       },
       [](host::file_ops& f, const std::string&) {
         return std::make_unique<sparse_image_t>(test_log(), f);
       },
       ""},
      {"sparse over a parent", false,
       [](const std::string& d) {
         std::map<uint32_t, std::string> pages;
         for (uint32_t p : {0u, 2u, 25u, 8192u})
           for (uint64_t s = 0; s < 8; s++) pages[p] += sector_data(p * 8 + s, uint8_t(0x40 + p % 7));
         write_file(d + "/disk1", make_sparse(2, 4096, DISK_SECTORS / 8, DISK_SECTORS * 512, pages));
         write_file(d + "/disk2", make_sparse(2, 4096, DISK_SECTORS / 8, DISK_SECTORS * 512, {}));
         return std::string("disk2");
       },
       [](host::file_ops& f, const std::string&) {
         return std::make_unique<sparse_image_t>(test_log(), f);
       },
       "disk1"},
      {"growing", false,
       [](const std::string& d) {
         write_file(d + "/grow", make_journal("Growing", DISK_SECTORS * 512, {}));
         return std::string("grow");
       },
       [](host::file_ops& f, const std::string&) {
         return std::make_unique<growing_image_t>(test_log(), f);
       },
       ""},
      {"undoable", false,
       [](const std::string& d) {
         write_base(d + "/base");
         write_file(d + "/base.redolog", make_journal("Undoable", DISK_SECTORS * 512, {}));
         return std::string("base");
       },
       [](host::file_ops& f, const std::string& d) {
         return std::make_unique<undoable_image_t>((d + "/base.redolog").c_str(), test_log(), f);
       },
       "base", true},
      {"volatile", false,
       [](const std::string& d) {
         write_base(d + "/base");
         return std::string("base");
       },
       [](host::file_ops& f, const std::string& d) {
         return std::make_unique<volatile_image_t>((d + "/journal").c_str(), test_log(), f);
       },
       "base", true, true},
      {"vmware3", true,
       [](const std::string& d) {
         write_file(d + "/disk.dsk", make_cowd(DISK_SECTORS, 16, 0, 1, DISK_SECTORS));
         return std::string("disk.dsk");
       },
       [](host::file_ops& f, const std::string&) {
         return std::make_unique<vmware3_image_t>(test_log(), f);
       },
       ""},
      {"vmware4", true,
       [](const std::string& d) {
         write_file(d + "/disk.vmdk", make_kdmv(DISK_SECTORS, 128, 512));
         return std::string("disk.vmdk");
       },
       [](host::file_ops& f, const std::string&) {
         return std::make_unique<vmware4_image_t>(test_log(), f);
       },
       ""},
  };
  return list;
}

// The scripted writes: first sectors, a rewrite, the end of a VMware 3
// grain, a second 32 MB slice, the last sector.
const std::vector<uint64_t> SCRIPT = {0, 1, 0, 15, 16, 200, 65539, DISK_SECTORS - 1, 2, 65539, 31};
// Far from the script: written after a reopen to catch reused sectors.
const std::vector<uint64_t> FRESH = {5000, 70000, 90000, 120000};

std::string script_data(size_t i) { return sector_data(SCRIPT[i], uint8_t(0x80 + i)); }

std::set<uint64_t> watched() {
  std::set<uint64_t> w;
  for (uint64_t s : SCRIPT) {
    w.insert(s);
    if (s > 0) w.insert(s - 1);
    if (s + 1 < DISK_SECTORS) w.insert(s + 1);
  }
  return w;
}

// The files of a run, but for a shared base.
void copy_dir(const format_case& c, const std::string& from, const std::string& to) {
  for (const auto& e : std::filesystem::directory_iterator(from)) {
    if (c.shared_base && e.path().filename() == c.fixed_file) continue;
    std::filesystem::copy_file(e.path(), to + "/" + e.path().filename().string());
  }
}

struct run_dirs {
  std::string pristine, work;
};

std::unique_ptr<device_image_t> open_image(const format_case& c, host::file_ops& files,
                                           const run_dirs& d, const std::string& name) {
  auto image = c.create(files, d.work);
  const std::string& dir = c.shared_base ? d.pristine : d.work;
  if (image->open((dir + "/" + name).c_str()) < 0) return nullptr;
  return image;
}

struct run_result {
  std::vector<int> write_start, write_end;  // host writes before and after each script write
  std::vector<bool> ok;
};

// The script over files that fail or crash as set in f.
run_result run_script(const format_case& c, fault_files& f, const run_dirs& dirs,
                      const std::string& name, bool read_back) {
  run_result r;
  auto image = open_image(c, f, dirs, name);
  EXPECT_NE(image, nullptr);
  if (!image) return r;
  f.armed = true;
  for (size_t i = 0; i < SCRIPT.size(); i++) {
    r.write_start.push_back(f.writes);
    r.ok.push_back(write_sector(*image, SCRIPT[i], script_data(i)));
    r.write_end.push_back(f.writes);
    if (read_back) r.ok.back() = r.ok.back() && read_sector(*image, SCRIPT[i]) == script_data(i);
  }
  image->close();
  return r;
}

void PrintTo(const format_case& c, std::ostream* os) { *os << c.name; }

}  // namespace

class ImageFaults : public testing::TestWithParam<format_case> {};

TEST_P(ImageFaults, CrashAfterAnyWriteLeavesOldOrNewData) {
  const format_case& c = GetParam();
  temp_dir pristine;
  const std::string name = c.make(pristine.path());
  const std::string fixed = c.fixed_file[0] ? read_file(pristine.file(c.fixed_file)) : "";
  std::map<uint64_t, std::string> initial;
  {
    auto image = open_image(c, host::native_files(), {pristine.path(), pristine.path()}, name);
    ASSERT_NE(image, nullptr);
    for (uint64_t s : watched()) initial[s] = read_sector(*image, s);
    image->close();
  }
  int total;
  {
    temp_dir work;
    copy_dir(c, pristine.path(), work.path());
    fault_files f;
    run_result r = run_script(c, f, {pristine.path(), work.path()}, name, false);
    for (bool ok : r.ok) ASSERT_TRUE(ok);
    total = f.writes;
  }
  for (int k = 0; k <= total; k++) {
    SCOPED_TRACE(testing::Message() << c.name << ", crash after write " << k << " of " << total);
    temp_dir work;
    const run_dirs dirs = {pristine.path(), work.path()};
    copy_dir(c, pristine.path(), work.path());
    fault_files f;
    f.crash_after = k;
    run_result r = run_script(c, f, dirs, name, false);
    if (c.fixed_file[0] && !c.shared_base) {
      ASSERT_TRUE(read_file(work.file(c.fixed_file)) == fixed);
    }

    auto image = open_image(c, host::native_files(), dirs, name);
    ASSERT_NE(image, nullptr);
    std::map<uint64_t, std::string> now;
    for (uint64_t s : watched()) {
      now[s] = read_sector(*image, s);
      std::set<std::string> allowed;
      std::string settled = initial[s];
      for (size_t i = 0; i < SCRIPT.size() && !c.forgets; i++) {
        if (SCRIPT[i] != s) continue;
        if (k == total) {
          settled = script_data(i);
        } else if (c.buffered) {
          if (r.write_start[i] < k) allowed.insert(script_data(i));
        } else if (r.write_end[i] <= k) {
          settled = script_data(i);
        } else if (r.write_start[i] < k) {
          allowed.insert(script_data(i));
        }
      }
      if (c.buffered && k < total) allowed.insert(initial[s]);
      allowed.insert(settled);
      ASSERT_TRUE(allowed.count(now[s])) << "sector " << s << " reads "
                                         << (now[s].empty() ? "nothing" : "other data");
    }
    // New data after the reopen takes sectors that nothing uses.
    for (uint64_t s : FRESH) ASSERT_TRUE(write_sector(*image, s, sector_data(s, 0xF0))) << s;
    image->close();
    if (c.forgets) continue;
    image = open_image(c, host::native_files(), dirs, name);
    ASSERT_NE(image, nullptr);
    for (uint64_t s : watched()) {
      ASSERT_TRUE(read_sector(*image, s) == now[s]) << "sector " << s << " changed";
    }
    for (uint64_t s : FRESH) ASSERT_TRUE(read_sector(*image, s) == sector_data(s, 0xF0)) << s;
    image->close();
  }
  if (c.shared_base) {
    EXPECT_TRUE(read_file(pristine.file(c.fixed_file)) == fixed);
  }
}

// Every failed or short host write and every failed read is reported by the
// operation during which it happened, or on closing.
TEST_P(ImageFaults, InjectedErrorsAreReported) {
  const format_case& c = GetParam();
  temp_dir pristine;
  const std::string name = c.make(pristine.path());
  int total_writes, total_reads;
  {
    temp_dir work;
    copy_dir(c, pristine.path(), work.path());
    fault_files f;
    run_script(c, f, {pristine.path(), work.path()}, name, true);
    total_writes = f.writes;
    total_reads = f.reads;
  }
  struct injection {
    bool read;
    bool short_write;
  };
  for (injection inj : {injection{false, false}, injection{false, true}, injection{true, false}}) {
    const int total = inj.read ? total_reads : total_writes;
    for (int k = 1; k <= total; k++) {
      SCOPED_TRACE(testing::Message() << c.name << (inj.read ? ", failed read " : ", failed write ")
                                      << k << (inj.short_write ? " (short)" : ""));
      temp_dir work;
      copy_dir(c, pristine.path(), work.path());
      fault_files f;
      (inj.read ? f.fail_read : f.fail_write) = k;
      f.short_write = inj.short_write;
      auto image = open_image(c, f, {pristine.path(), work.path()}, name);
      ASSERT_NE(image, nullptr);
      f.armed = true;
      int& counter = inj.read ? f.reads : f.writes;
      bool reported = false;
      for (size_t i = 0; i < SCRIPT.size() && !reported; i++) {
        for (int step = 0; step < 2 && !reported; step++) {
          int before = counter;
          // A read that claims success must have the data.
          std::string got;
          bool ok = step == 0 ? write_sector(*image, SCRIPT[i], script_data(i))
                              : !(got = read_sector(*image, SCRIPT[i])).empty();
          if (before < k && counter >= k) {
            ASSERT_FALSE(ok) << "script write " << i << (step ? ", read back" : "");
            reported = true;
          } else {
            ASSERT_TRUE(ok && (step == 0 || got == script_data(i))) << "script write " << i;
          }
        }
      }
      log_capture capture;
      image->close();
      if (!reported) {
        ASSERT_GE(counter, k);
        EXPECT_NE(capture.text().find("at close"), std::string::npos);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, ImageFaults, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<format_case>& p) {
                           std::string n = p.param.name;
                           for (char& ch : n)
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });
