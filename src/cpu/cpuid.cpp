// The instruction-set extensions the configuration offers, and the CPUID
// leaves built from them.
#include <cstring>

#include "cpu/cpu.h"
#include "framework/param.h"
#include "framework/siminterface.h"

// Turns the cpuid.* options into one mask of extensions and answers CPUID from tables derived from
// it. init_isa_extensions has to run first, because build_cpuid_leaves and the feature words read
// isa_extensions_bitmask, along with apicbase and the local APIC's id. cpuid_lookup only reads the
// finished tables, so a later change of those inputs stays unseen until the leaves are built
// again. The SSE levels are in rising order, which lets them be compared and used as a table
// index.
enum { SSE_NONE, SSE_SSE, SSE_SSE2, SSE_SSE3, SSE_SSSE3, SSE_SSE4_1, SSE_SSE4_2 };

static bool option_bool(const char* path) { return sim_interface->lookup_param_bool(path)->get() != 0; }
static unsigned sse_level() { return unsigned(sim_interface->lookup_param_enum("cpuid.sse")->get()); }

void qz_cpu_c::init_isa_extensions() {
  bool mmx = option_bool("cpuid.mmx"), sep = option_bool("cpuid.sep");
  bool aes = option_bool("cpuid.aes"), movbe = option_bool("cpuid.movbe");
  bool xsave = option_bool("cpuid.xsave"), xapic = option_bool("cpuid.xapic");
  unsigned sse = sse_level();
  // Cleared before the checks, so that if panic() returns, a refused combination leaves no
  // extension enabled, not even x87.
  isa_extensions_bitmask = 0;
  if (aes && sse < SSE_SSSE3) {
    logger.panic("PANIC: AES support requires SSSE3 or higher !");
    return;
  }
  if (movbe && sse < SSE_SSSE3) {
    logger.panic("PANIC: MOVBE support requires SSSE3 or higher !");
    return;
  }
  if (sse > SSE_NONE && !mmx) {
    logger.panic("PANIC: SSE support requires P6 emulation with MMX enabled !");
    return;
  }
  if (sse >= SSE_SSE2 && !xapic) {
    logger.panic("PANIC: SSE2 is enabled and without XAPIC !");
    return;
  }
  if (sse == SSE_NONE && xsave) {
    logger.panic("PANIC: XSAVE emulation requires SSE support !");
    return;
  }
  // Each level includes the ones below it: SSE3 is level 3 and gives 0xE00, which is ISA_SSE |
  // ISA_SSE2 | ISA_SSE3.
  static const uint32_t sse_bits[7] = {0, 0x200, 0x600, 0xE00, 0x1E00, 0x3E00, 0x7E00};
  uint32_t mask = ISA_X87 | ISA_486 | ISA_PENTIUM | ISA_P6;
  if (mmx) mask |= ISA_MMX | ISA_FXSAVE;
  if (sse >= SSE_SSE2) mask |= ISA_CLFLUSH;
  mask |= sse_bits[sse];
  if (sep) mask |= ISA_SYSENTER;
  if (xsave) mask |= ISA_XSAVE;
  if (aes) mask |= ISA_AES;
  if (movbe) mask |= ISA_MOVBE;
  isa_extensions_bitmask = mask;
}

uint32_t qz_cpu_c::cpu_signature() const { return sse_level() >= SSE_SSE2 ? 0xF00 : 0x683; }

uint32_t qz_cpu_c::cpuid_1_ecx_features() const {
  uint32_t isa = isa_extensions_bitmask, f = 0;
  if (isa & ISA_SSE3) f |= 1u << 0;
  // Bit 1 is PCLMULQDQ, offered together with AES (bit 25); SSE4.2 below brings POPCNT (bit 23) in
  // the same way.
  if (isa & ISA_AES) f |= (1u << 1) | (1u << 25);
  if (isa & ISA_MONITOR) f |= 1u << 3;
  if (isa & ISA_VMX) f |= 1u << 5;
  if (isa & ISA_SSSE3) f |= 1u << 9;
  if (isa & ISA_SSE4_1) f |= 1u << 19;
  if (isa & ISA_SSE4_2) f |= (1u << 20) | (1u << 23);
  if (isa & ISA_MOVBE) f |= 1u << 22;
  if (isa & ISA_XSAVE) f |= (1u << 26) | (1u << 27);
  return f;
}

uint32_t qz_cpu_c::cpuid_1_edx_features() const {
  uint32_t isa = isa_extensions_bitmask, f = 0;
  if (isa & ISA_X87) f |= 1u << 0;
  if (isa & ISA_PENTIUM) f |= 0x41BE;
  // The APIC bit follows the global enable bit of apicbase, not the cpuid.xapic option.
  if (apicbase & 0x800) f |= 1u << 9;
  if (isa & ISA_SYSENTER) f |= 1u << 11;
  if (isa & ISA_CLFLUSH) f |= 1u << 19;
  if (isa & ISA_MMX) f |= 1u << 23;
  if (isa & ISA_P6) f |= 0x43B040;
  if (isa & ISA_FXSAVE) f |= 1u << 24;
  if (isa & ISA_SSE) f |= 1u << 25;
  if (isa & ISA_SSE2) f |= 1u << 26;
  return f;
}

// Four bytes of a string as a little-endian word; bytes past its end are 0.
static uint32_t string_word(const char* s, size_t at) {
  size_t len = std::strlen(s);
  uint32_t w = 0;
  for (size_t n = 0; n < 4; n++)
    if (at + n < len) w |= uint32_t(uint8_t(s[at + n])) << (8 * n);
  return w;
}

// XCR0 components the processor can enable: x87, and SSE when offered.
static uint32_t supported_xcr0() { return (the_cpu.isa_extensions_bitmask & ISA_SSE) ? 3 : 1; }

void qz_cpu_c::build_cpuid_leaves() {
  const char* vendor = sim_interface->lookup_param_string("cpuid.vendor_string")->getptr();
  const char* brand = sim_interface->lookup_param_string("cpuid.brand_string")->getptr();
  bool limit_winnt = option_bool("cpuid.cpuid_limit_winnt");
  // Leaves that are not filled below must read as zero, such as 4 to 12 when the maximum is 13.
  for (cpuid_leaf_t& l : cpuid_std_leaves) l = cpuid_leaf_t{};
  for (cpuid_leaf_t& l : cpuid_ext_leaves) l = cpuid_leaf_t{};
  uint32_t isa = isa_extensions_bitmask;
  cpuid_leaf_t& l0 = cpuid_std_leaves[0];
  l0.eax = (!limit_winnt && (isa & ISA_XSAVE)) ? 13 : 3;
  l0.ebx = string_word(vendor, 0);
  l0.edx = string_word(vendor, 4);
  l0.ecx = string_word(vendor, 8);
  cpuid_leaf_t& l1 = cpuid_std_leaves[1];
  l1.eax = cpu_signature();
  // Bits 8-15 give the CLFLUSH line size in units of 8 bytes, so 8 means 64 bytes.
  if (isa & ISA_CLFLUSH) l1.ebx |= 0x800;
  uint64_t threads = uint64_t(sim_interface->lookup_param_num("cpu.n_threads")->get()) *
                     uint64_t(sim_interface->lookup_param_num("cpu.n_cores")->get());
  if (threads > 1) l1.ebx |= uint32_t(threads) << 16;
  l1.ebx |= local_apic.apic_id << 24;
  l1.ecx = cpuid_1_ecx_features();
  l1.edx = cpuid_1_edx_features();
  cpuid_std_leaves[2].eax = 0x410601;
  // Leaving here keeps extended leaf 0 at zero, so cpuid_lookup finds no extended range and
  // answers such requests with leaf 3.
  if (limit_winnt) return;
  if (isa & ISA_XSAVE) {
    // The supported components, so that a guest can enable SSE state.
    cpuid_std_leaves[13].eax = supported_xcr0();
    // 576 bytes: the 512-byte FXSAVE area and the 64-byte XSAVE header.
    cpuid_std_leaves[13].ebx = cpuid_std_leaves[13].ecx = 0x240;
  }
  if (isa & ISA_SSE2) {
    cpuid_ext_leaves[0].eax = 0x80000004;
    for (unsigned n = 0; n < 3; n++) {
      // Leaves 0x80000002 to 0x80000004 carry 16 bytes each; a shorter brand is padded with zeros
      // and one over 48 bytes is cut.
      cpuid_leaf_t& l = cpuid_ext_leaves[2 + n];
      l.eax = string_word(brand, 16 * n);
      l.ebx = string_word(brand, 16 * n + 4);
      l.ecx = string_word(brand, 16 * n + 8);
      l.edx = string_word(brand, 16 * n + 12);
    }
  }
}

void qz_cpu_c::cpuid_xsave_leaf(uint32_t subleaf, cpuid_leaf_t* out) const {
  *out = subleaf == 0 ? cpuid_std_leaves[13] : cpuid_leaf_t{};
}

// The leaf the CPUID instruction returns for EAX (and ECX for leaf 13).
cpuid_leaf_t cpuid_lookup(uint32_t eax, uint32_t ecx) {
  const qz_cpu_c& c = the_cpu;
  uint32_t max_std = c.cpuid_std_leaves[0].eax, max_ext = c.cpuid_ext_leaves[0].eax;
  cpuid_leaf_t out;
  if (eax < 0x80000000u && eax <= max_std) {
    if (eax == 13) {
      c.cpuid_xsave_leaf(ecx, &out);
      return out;
    }
    return c.cpuid_std_leaves[eax];
  }
  if (eax >= 0x80000000u && eax <= max_ext) return c.cpuid_ext_leaves[eax - 0x80000000u];
  // A request out of range gets the highest standard leaf: with a maximum of 3, EAX = 7 returns
  // leaf 3. When that leaf is 13, ECX still selects the sub-leaf, so it cannot come straight from
  // the table.
  if (max_std == 13) {
    c.cpuid_xsave_leaf(ecx, &out);
    return out;
  }
  return c.cpuid_std_leaves[max_std];
}
