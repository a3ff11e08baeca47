// The pipe to a 32-bit helper program (the processor oracle's and the x87
// replay's): started once, fed batches of cases, read for the results and
// the data window's changed bytes. Linux only (`patch` serves everywhere).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace oracle {

// Bytes at an offset in the data window: memory a case starts with, or
// bytes a case changed.
struct patch {
  uint32_t offset;
  std::vector<uint8_t> bytes;
};

// Appends patches to a batch as the helpers read them.
void put_patches(std::vector<uint8_t>& batch, const std::vector<patch>& patches);
// Reads `count` changed ranges of a result; stops early at a short answer.
const uint8_t* get_patches(const uint8_t* p, const uint8_t* end, uint32_t count, std::vector<patch>& out);

class helper_pipe {
 public:
  // Starts the program at `path` and reads its greeting (`size` bytes, the
  // first four `magic`) into `hello`.
  helper_pipe(const char* path, void* hello, size_t size, uint32_t magic);
  // Empty when the helper runs; else why it does not.
  const std::string& problem() const { return failure; }
  // Sends `count` cases encoded in `batch` and reads the whole answer.
  // False, with the helper stopped, when it fails.
  bool exchange(uint32_t count, const std::vector<uint8_t>& batch, std::vector<uint8_t>& answer);
  void stop(const std::string& why);

 private:
  int to = -1, from = -1, pid = -1;
  std::string failure;
};

}  // namespace oracle
