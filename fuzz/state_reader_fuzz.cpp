// Fuzzes the state file reader: the input is the text of one state file for
// a small device list of every kind of field. A file the reader takes is
// set, written out, read again and written once more; both written texts
// must be the same (a value that does not come back whole would differ).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include "framework/logging.h"
#include "framework/saved_state.h"
#include "framework/siminterface.h"
#include "framework/state_list.h"
#include "support/sim_env.h"

namespace {

const char* colours[] = {"red", "green", "blue", nullptr};

struct device_state {
  uint8_t hex8;
  uint16_t dec16;
  int32_t negative;
  uint64_t big;
  bool on;
  uint32_t flags;
  uint8_t block[8];
  uint8_t nested_block[8];
} state;

qz_list_c* root;
const temp_dir* dir;

std::string write_out() {
  std::FILE* fp = std::tmpfile();
  state_save_t names;
  write_state_node(fp, root->get_by_name("dev"), dir->path().c_str(), 0, &names);
  std::string text;
  std::rewind(fp);
  for (int c; (c = std::fgetc(fp)) != EOF;) text += char(c);
  std::fclose(fp);
  return text;
}

bool read_in(const std::string& text) {
  qz_state_reader_c reader;
  if (!reader.read_text(root, dir->path().c_str(), "dev", text, "fuzz")) return false;
  reader.apply();
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qz_create_sim();
  log_output->log_file = std::fopen("/dev/null", "w");
  for (int level = 0; level < N_LOGLEV; level++)
    sim_interface->set_log_action(-1, level, ACT_REPORT);
  dir = new temp_dir();
  root = new qz_list_c(nullptr, "root", qz_list_c::GROWS);
  qz_state_list_c dev(root, "dev");
  dev.hex("hex8", &state.hex8).dec("dec16", &state.dec16).dec("negative", &state.negative);
  dev.hex("big", &state.big).flag("on", &state.on).flag("bit3", &state.flags, 3);
  dev.bytes("ram", state.block, 8);
  qz_state_list_c inner = dev.list("inner");
  inner.bytes("ram", state.nested_block, 8);
  new qz_param_string_c(inner.get(), "name", "", "", "", 32);
  auto* raw = new qz_param_string_c(inner.get(), "mac", "", "", "", 6);
  raw->set_options(STR_RAW_BYTES);
  raw->set_separator(':');
  new qz_param_enum_c(inner.get(), "colour", "", "", colours, 0);
  // The block files a written state names, so that inputs can reach them.
  write_out();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!read_in(std::string(reinterpret_cast<const char*>(data), size))) return 0;
  const std::string first = write_out();
  if (!read_in(first)) {
    std::fprintf(stderr, "a written state does not read back:\n%s", first.c_str());
    std::abort();
  }
  const std::string second = write_out();
  if (first != second) {
    std::fprintf(stderr, "a state changed on its way back:\n%s\n---\n%s", first.c_str(),
                 second.c_str());
    std::abort();
  }
  return 0;
}
