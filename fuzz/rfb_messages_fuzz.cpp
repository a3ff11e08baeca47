// The RFB server's reading of what a viewer sends: any byte stream is read
// to its end or dropped at the first message the server cannot take, with
// no crash, no hang and no allocation of a length the viewer chose.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ui/rfb.h"

namespace {

class buffer_source : public rfb_byte_source {
 public:
  buffer_source(const uint8_t* data, size_t size) : data(data), left(size) {}
  int read_exact(uint8_t* buffer, size_t n) override {
    if (n > left) {
      left = 0;
      return 0;
    }
    std::memcpy(buffer, data, n);
    data += n;
    left -= n;
    return 1;
  }

 private:
  const uint8_t* data;
  size_t left;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One front-end for the whole run, as one server serves viewer after viewer.
  static qz_rfb_gui_c* gui = new qz_rfb_gui_c();
  buffer_source in(data, size);
  gui->serve_messages(in);
  return 0;
}
