// Model-specific registers: the user-defined ones, read from the file that
// cpu.msrs names.
#include <cstdio>
#include <cstring>

#include "cpu/cpu.h"

int load_user_msrs(const char* path) {
  std::FILE* f = std::fopen(path, "r");
  if (!f) return -1;
  qz_cpu_c& c = the_cpu;
  char line[512];
  int fields = 0;
  for (int number = 1; std::fgets(line, sizeof(line), f); number++) {
    size_t len = std::strlen(line);
    if (len > 0 && uint8_t(line[len - 1]) < ' ') line[--len] = 0;
    if (len == 0 || line[0] == '#') continue;
    unsigned index, type, reset_hi, reset_lo, reserved_hi, reserved_lo, ignored_hi, ignored_lo;
    fields = std::sscanf(line, "%x %u %08x %08x %08x %08x %08x %08x", &index, &type, &reset_hi,
                         &reset_lo, &reserved_hi, &reserved_lo, &ignored_hi, &ignored_lo);
    if (fields < 8) {
      c.logger.panic("%s:%d > error parsing MSRs config file!", path, number);
      fields = -1;
      break;
    }
    if (index >= 0x1000) {
      c.logger.panic("%s:%d > MSR index is too big !", path, number);
      continue;
    }
    if (c.user_msrs[index]) {
      c.logger.panic("%s:%d > MSR[0x%03x] is already defined!", path, number, index);
      continue;
    }
    if (type > 2) {
      c.logger.panic("%s:%d > MSR[0x%03x] unknown type !", path, number, index);
      continue;
    }
    user_msr_t* m = new user_msr_t;
    m->index = index;
    m->type = type;
    m->reset = m->value = uint64_t(reset_hi) << 32 | reset_lo;
    m->reserved = uint64_t(reserved_hi) << 32 | reserved_lo;
    m->ignored = uint64_t(ignored_hi) << 32 | ignored_lo;
    c.user_msrs[index] = m;
  }
  std::fclose(f);
  return fields;
}

void clear_user_msrs() {
  for (user_msr_t*& m : the_cpu.user_msrs) {
    delete m;
    m = nullptr;
  }
}
