// Fuzzes the configuration reader and writer: the input is the text of a
// configuration file, read into a fresh option tree. A file that reads
// cleanly is written out, read again into a fresh tree and written once
// more; both written texts must be the same, and the second tree must hold
// every value the input set (an option the writer leaves out would come
// back at its default). Only options are set: no machine is built, so
// memory sizes allocate nothing.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "framework/config.h"
#include "framework/logging.h"
#include "framework/param.h"
#include "framework/siminterface.h"
#include "framework/startup.h"
#include "support/sim_env.h"

namespace {

int initial_defaults[N_LOGLEV];

// Diagnostics are reported (into nothing) so that runs go on, whatever
// actions the file under test chose for its own run.
void report_everything() {
  for (int level = 0; level < N_LOGLEV; level++)
    sim_interface->set_log_action(-1, level, ACT_REPORT);
}

void reset_options() {
  for (int level = 0; level < N_LOGLEV; level++) default_log_actions[level] = initial_defaults[level];
  reset_option_tree_for_test();
  debug_flags[DEBUG_FLAG_PRINT_TIMESTAMPS] = 0;
  report_everything();
}

// Options the configuration file's format leaves out; the processor count
// is always written as 1.
bool unwritten(const std::string& path) {
  return path == "cpuid.vendor_string" || path == "cpuid.brand_string" ||
         path == "cpu.n_processors" || path == "cpu.n_cores" || path == "cpu.n_threads";
}

// Every value of the option tree that the file carries, by path; numbers
// are written from their low 32 bits.
void collect_values(qz_list_c* list, std::map<std::string, std::string>& values) {
  for (int i = 0; i < list->get_size(); i++) {
    qz_param_c* p = list->get(i);
    if (unwritten(p->get_path())) continue;
    switch (p->get_type()) {
      case PT_LIST: collect_values(static_cast<qz_list_c*>(p), values); break;
      case PT_NUM:
      case PT_BOOL:
      case PT_ENUM:
        values[p->get_path()] = std::to_string(uint32_t(static_cast<qz_param_num_c*>(p)->get64()));
        break;
      case PT_STRING: values[p->get_path()] = static_cast<qz_param_string_c*>(p)->getptr(); break;
      default: break;
    }
  }
}

std::map<std::string, std::string> option_values() {
  std::map<std::string, std::string> values;
  collect_values(param_root, values);
  return values;
}

// A device or image that is off, absent or unnamed has its other options
// left out of the file: true when a list above path holds such a switch.
bool switched_off(const std::string& path, const std::map<std::string, std::string>& values) {
  static const char* const switches[] = {"enabled", "present", "devtype", "which", "path",
                                         "i440fx_support"};
  for (size_t dot = path.find('.'); dot != std::string::npos; dot = path.find('.', dot + 1)) {
    const std::string list = path.substr(0, dot + 1);
    for (const char* name : switches) {
      auto it = values.find(list + name);
      if (it != values.end() && it->first != path && (it->second == "0" || it->second.empty()))
        return true;
    }
  }
  return false;
}

// Lines that carry some options only for a value of another: a drive's
// options of its type only (a disk has no medium status, a CD-ROM no image
// mode, geometry or journal); the host PCI device only with a vendor.
bool left_out(const std::string& path, const std::map<std::string, std::string>& values) {
  if (path.rfind("pci.pcidev.", 0) == 0 && path != "pci.pcidev.vendor") {
    auto vendor = values.find("pci.pcidev.vendor");
    return vendor != values.end() && vendor->second == "65535";
  }
  if (path.rfind("ata.", 0) != 0) return false;
  size_t last = path.rfind('.');
  qz_param_enum_c* type = sim_interface->lookup_param_enum((path.substr(0, last) + ".type").c_str());
  if (!type) return false;
  const std::string name = path.substr(last + 1);
  if (std::string(type->get_selected()) == "disk") return name == "status";
  return name == "mode" || name == "translation" || name == "cylinders" || name == "heads" ||
         name == "spt" || name == "journal";
}

// Reads a file into a fresh tree and writes the options out; true when both
// worked.
bool read_and_write(const std::string& in, const std::string& out) {
  reset_options();
  int read = read_config_file(in.c_str());
  report_everything();
  return read == 0 && write_config_file(out.c_str(), 1) == 0;
}

// The include directive reads the file it names, which is its job; runs must
// not wander into the host's files. Quotes vanish from directive names.
bool names_include(const uint8_t* data, size_t size) {
  std::string text;
  for (size_t i = 0; i < size; i++)
    if (data[i] != '"') text += char(data[i]);
  return text.find("include") != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qz_create_sim();
  if (!general_log) general_log = new logfunctions();
  for (int level = 0; level < N_LOGLEV; level++) initial_defaults[level] = default_log_actions[level];
  log_output->log_file = std::fopen("/dev/null", "w");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Where the runs keep their files; removed when the fuzzer exits.
  static const temp_dir dir;
  if (names_include(data, size)) return 0;
  const std::string input = dir.file("input.rc");
  const std::string first = dir.file("first.rc");
  const std::string second = dir.file("second.rc");
  write_file(input, std::string(reinterpret_cast<const char*>(data), size));
  if (!read_and_write(input, first)) return 0;
  const std::map<std::string, std::string> set_by_input = option_values();
  if (!read_and_write(first, second)) {
    std::fprintf(stderr, "the written configuration does not read and write back:\n%s",
                 read_file(first).c_str());
    std::abort();
  }
  const std::map<std::string, std::string> read_back = option_values();
  for (const auto& [path, value] : set_by_input) {
    auto it = read_back.find(path);
    if ((it == read_back.end() || it->second != value) && !switched_off(path, set_by_input) &&
        !left_out(path, set_by_input)) {
      std::fprintf(stderr, "%s is '%s' after the input, '%s' after the written file:\n%s",
                   path.c_str(), value.c_str(), it == read_back.end() ? "(gone)" : it->second.c_str(),
                   read_file(first).c_str());
      std::abort();
    }
  }
  const std::string written = read_file(first);
  const std::string rewritten = read_file(second);
  if (written != rewritten) {
    size_t at = 0;
    while (written[at] == rewritten[at]) at++;
    at = written.rfind('\n', at) + 1;
    std::fprintf(stderr, "the configuration reads back differently:\n--- written\n%s--- rewritten\n%s",
                 written.substr(at, written.find('\n', at) - at + 1).c_str(),
                 rewritten.substr(at, rewritten.find('\n', at) - at + 1).c_str());
    std::abort();
  }
  return 0;
}
