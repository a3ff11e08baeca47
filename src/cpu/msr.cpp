// Model-specific registers: the time-stamp counter, the APIC base, the
// memory-type range registers and the PAT, the SYSENTER registers, and the
// user-defined ones, read from the file that cpu.msrs names.
#include "cpu/msr.h"

#include <cstdio>
#include <cstring>

#include "framework/pc_system.h"

// Serves reads and writes of model-specific registers from the fields of the_cpu. read_msr and
// write_msr try the MTRR ranges first, then the switch of built-in registers, then the
// user-defined table, and last fall back on ignore_bad_msrs, so a built-in register hides a user
// entry with the same index. Writes are validated before anything is stored, and a refused one
// leaves the register as it was. load_user_msrs fills the user table and clear_user_msrs frees it.
uint64_t read_tsc() { return pc_system.now_ticks() - the_cpu.tsc_last_reset; }

// Stores an offset rather than a count: at tick 1000, a value of 400 stores 600, and at tick 1010
// read_tsc gives 410.
void set_tsc(uint64_t value) { the_cpu.tsc_last_reset = pc_system.now_ticks() - value; }

// Once disabled, the APIC stays disabled until a reset.
bool set_apicbase(uint32_t value) {
  qz_cpu_c& c = the_cpu;
  if (!(c.apicbase & 0x800)) return true;
  // Of the low 12 bits only 8 and 11 may be set. Refusing bit 10 also means that the mode below
  // can only be 0 or 2: 0xFEE00900 gives mode 2 and base 0xFEE00000.
  if (value & 0x6FF) return false;
  c.apicbase = value;
  c.local_apic.mode = (value >> 10) & 3;
  c.local_apic.base_addr = value & 0xFFFFF000u;
  // translate_linear tests for the APIC window only when it fills an entry, so an older entry
  // could still reach the new page through a host pointer.
  flush_tlb();  // the APIC page moves
  if (!(value & 0x800)) {
    // CPUID stops reporting the APIC, bit 9 of EDX, in both the standard and the extended leaf.
    c.cpuid_std_leaves[1].edx &= ~(1u << 9);
    c.cpuid_ext_leaves[1].edx &= ~(1u << 9);
  }
  return true;
}

// Each set bit of the mask is a legal type: 0x73 admits 0, 1, 4, 5 and 6. The PAT mask 0xF3 below
// adds 7. The test type < 8 comes first to keep the shift in range.
static bool is_valid_memtype(uint32_t type) { return type < 8 && ((0x73u >> type) & 1); }
static bool is_valid_pat_entry(uint32_t type) { return type < 8 && ((0xF3u >> type) & 1); }

static bool each_byte(uint32_t low, uint32_t high, bool (*valid)(uint32_t)) {
  for (unsigned n = 0; n < 4; n++)
    if (!valid((low >> (8 * n)) & 0xFF) || !valid((high >> (8 * n)) & 0xFF)) return false;
  return true;
}
static bool is_valid_fixed_mtrr(uint32_t low, uint32_t high) { return each_byte(low, high, is_valid_memtype); }
static bool is_valid_pat(uint32_t low, uint32_t high) { return each_byte(low, high, is_valid_pat_entry); }

// The slot of a fixed-range MTRR, or -1.
static int fixed_mtrr_slot(uint32_t index) {
  // The eleven registers pack into slots 0 to 10: 0x259 gives 2, 0x268 gives 3 and 0x26F gives 10.
  if (index == 0x250) return 0;
  if (index == 0x258 || index == 0x259) return int(index - 0x258 + 1);
  if (index >= 0x268 && index <= 0x26F) return int(index - 0x268 + 3);
  return -1;
}

static bool has_sysenter() { return (the_cpu.isa_extensions_bitmask & ISA_SYSENTER) || the_cpu.ignore_bad_msrs; }

bool read_msr(uint32_t index, uint64_t* value) {
  qz_cpu_c& c = the_cpu;
  // The top two bits are masked off, so 0xC0000080 passes as 0x80. It matches no case below, and
  // the later test of the full index keeps it from indexing user_msrs.
  if ((index & 0x3FFFFFFF) >= 0x1000) return false;
  if (index >= 0x200 && index <= 0x20F) {
    *value = c.mtrrphys[index - 0x200];
    return true;
  }
  int slot = fixed_mtrr_slot(index);
  if (slot >= 0) {
    *value = c.mtrrfix[slot];
    return true;
  }
  switch (index) {
    case 0x10:
      *value = read_tsc();
      return true;
    case 0x1B:
      *value = uint32_t(c.apicbase);
      return true;
    case 0xFE:
      *value = 0x508;  // eight variable ranges, fixed ranges, write-combining
      return true;
    case 0x174: case 0x175: case 0x176:
      if (!has_sysenter()) return false;
      *value = index == 0x174 ? c.sysenter_cs_msr : index == 0x175 ? c.sysenter_esp_msr : c.sysenter_eip_msr;
      return true;
    case 0x277:
      *value = c.pat;
      return true;
    case 0x2FF:
      *value = c.mtrr_deftype;
      return true;
    default:
      break;
  }
  if (index < 0x1000 && c.user_msrs[index]) {
    *value = c.user_msrs[index]->value;
    return true;
  }
  // Unknown registers read 0 and ignore writes under cpu.ignore_bad_msrs.
  *value = 0;
  return c.ignore_bad_msrs;
}

// A write of a user MSR: ignored bits keep their value; reserved bits may
// not change (types 0 and 1); type 2 takes no high dword.
static bool write_user_msr(user_msr_t* m, uint32_t low, uint32_t high) {
  uint64_t w = uint64_t(high) << 32 | low;
  // With value 0x0A and ignored 0x0F, writing 0xF3 gives 0xFA. The merge comes before the checks,
  // so an ignored bit can never cause a refusal.
  uint64_t n = (w & ~m->ignored) | (m->value & m->ignored);
  if (m->type == 2) {
    if (n >> 32) return false;
  } else if ((m->value ^ n) & m->reserved) {
    return false;
  }
  m->value = n;
  return true;
}

bool write_msr(uint32_t index, uint32_t low, uint32_t high) {
  qz_cpu_c& c = the_cpu;
  if ((index & 0x3FFFFFFF) >= 0x1000) return false;
  uint64_t v = uint64_t(high) << 32 | low;
  if (index >= 0x200 && index <= 0x20F) {
    // Bits 32-35 are the top of the 36-bit physical address that PAE gives;
    // firmware sets them in every mask.
    if (high & ~0xFu) return false;
    // Odd indexes are masks, where bits 0-10 must be clear. Even ones are bases, whose low 12 bits
    // must form a valid type, so bits 8-11 must be clear too.
    if (index & 1) {
      if (low & 0x7FF) return false;
    } else if (!is_valid_memtype(low & 0xFFF)) {
      return false;
    }
    c.mtrrphys[index - 0x200] = v;
    return true;
  }
  int slot = fixed_mtrr_slot(index);
  if (slot >= 0) {
    if (!is_valid_fixed_mtrr(low, high)) return false;
    c.mtrrfix[slot] = v;
    return true;
  }
  switch (index) {
    case 0x10:
      set_tsc(v);
      return true;
    case 0x1B:
      return set_apicbase(low);
    case 0xFE:
      return false;
    case 0x174: case 0x175: case 0x176:
      if (!has_sysenter()) return false;
      (index == 0x174 ? c.sysenter_cs_msr : index == 0x175 ? c.sysenter_esp_msr : c.sysenter_eip_msr) = low;
      return true;
    case 0x277:
      if (!is_valid_pat(low, high)) return false;
      c.pat = v;
      return true;
    case 0x2FF:
      // Besides the type, only bits 10 and 11 may be set: 0xC06 is accepted, 0x106 refused.
      if (!is_valid_memtype(low & 0xFF) || high != 0 || (low & ~0xCFFu)) return false;
      c.mtrr_deftype = uint16_t(low);
      return true;
    default:
      break;
  }
  if (index < 0x1000 && c.user_msrs[index]) return write_user_msr(c.user_msrs[index], low, high);
  return c.ignore_bad_msrs;
}

// Returns -1 when the file can't be opened or a line is malformed, otherwise the field count of
// the last line parsed, or 0 if there was none. Entries loaded before a malformed line stay in the
// table.
int load_user_msrs(const char* path) {
  std::FILE* f = std::fopen(path, "r");
  if (!f) return -1;
  qz_cpu_c& c = the_cpu;
  char line[512];
  int fields = 0;
  for (int number = 1; std::fgets(line, sizeof(line), f); number++) {
    size_t len = std::strlen(line);
    // Cuts the newline that fgets keeps; a last line without one stays whole.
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
    // The table owns the entry until clear_user_msrs deletes it.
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
  // The reference lets the loop null the table's own pointers, so a later lookup finds no entry
  // and a second call does no harm.
  for (user_msr_t*& m : the_cpu.user_msrs) {
    delete m;
    m = nullptr;
  }
}
