// Test fixtures for the disk images: writers of the image formats (written
// here from the file layouts, apart from the images' own code), a file layer
// that injects faults, and helpers for sector contents and outside tools.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "devices/storage/images/image.h"
#include "framework/logging.h"
#include "host/file.h"

// A sector's worth of bytes: tag in every byte, the sector number in the
// first eight, so that a sector read from the wrong place shows.
std::string sector_data(uint64_t sector, uint8_t tag);
std::string zero_sector();

// Sparse file: pages maps a virtual page to its contents (pagesize bytes),
// stored in the map's order.
std::string make_sparse(uint32_t version, uint32_t pagesize, uint32_t numpages, uint64_t disk,
                        const std::map<uint32_t, std::string>& pages);

// Journal file of the given subtype with the given sectors written.
std::string make_journal(const char* subtype, uint64_t disk,
                         const std::map<uint64_t, std::string>& sectors);

// VMware 3 file: no grains, tables allocated as written. Header fields at
// byte offsets can be changed afterwards with set_le32.
std::string make_cowd(uint32_t file_sectors, uint32_t grain_sectors, uint32_t chain_index,
                      uint32_t chain_count, uint32_t disk_sectors);

// VMware 4 sparse extent with both directories and every grain table in
// place (as the usual tools make them), no grains.
std::string make_kdmv(uint64_t capacity, uint32_t grain, uint32_t gte_per_gt);

void set_le32(std::string& s, size_t at, uint32_t v);
void set_le64(std::string& s, size_t at, uint64_t v);
uint32_t get_le32(const std::string& s, size_t at);

// The logger that images report on in tests ("HD", panics reported).
logfunctions* test_log();

// File operations that can fail or "crash": writes are numbered from 1 once
// armed; after a crash no write reaches the file.
class fault_files : public host::file_ops {
 public:
  int64_t read_at(int fd, void* buf, size_t count, int64_t pos) override;
  int64_t write_at(int fd, const void* buf, size_t count, int64_t pos) override;

  bool armed = false;
  int writes = 0;
  int reads = 0;
  int crash_after = -1;  // writes after this many are lost
  int fail_write = 0;    // this write fails (0: none)
  bool short_write = false;  // ... by writing half and answering so
  int fail_read = 0;     // this read fails
};

// Sector-level helpers over an open image: 512 bytes at sector * 512.
bool write_sector(device_image_t& image, uint64_t sector, const std::string& data);
// The sector's bytes; empty when the read fails.
std::string read_sector(device_image_t& image, uint64_t sector);

// Runs an outside tool; false when it is missing or fails.
bool tool_available(const char* name);
int run_tool(const std::vector<std::string>& args, std::string* out = nullptr);
