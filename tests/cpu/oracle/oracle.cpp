/*
 * Builds test cases, runs them on the host and on the emulator, and reports where the two outcomes
 * differ. A family collects cases through add and add_random, drawing random values from two
 * sequences seeded by its name. Its run method sends the 32-bit cases to the helper as one batch,
 * then walks the cases in order, pairing each with its host outcome and a fresh emulator run, and
 * hands both to compare. The fixture's SetUp has to come first, since it checks both hosts and
 * prepares the emulator.
 */
#include "oracle.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>

#include "cpu/cpu.h"

namespace oracle {

// ---------------------------------------------------------------- cases

test_case& test_case::poke(uint32_t off, uint64_t value, unsigned len) {
  patch p{off, {}};
  // The low byte goes first, so poke(off, 0x1234, 2) stores 34 12. len may be at most 8, the size
  // of value.
  for (unsigned n = 0; n < len; n++) p.bytes.push_back(uint8_t(value >> (8 * n)));
  memory.push_back(std::move(p));
  return *this;
}

test_case& test_case::bytes(uint32_t off, const std::vector<uint8_t>& b) {
  memory.push_back({off, b});
  return *this;
}

test_case& test_case::set(unsigned r, unsigned w, uint32_t v) {
  // Byte registers 4 to 7 are the second bytes of registers 0 to 3: set(4, 8, 0x5A) turns EAX
  // 0x11111111 into 0x11115A11. The narrower widths keep the remaining bits, so a case can show
  // whether an instruction disturbs them.
  if (w == 8 && r >= 4)
    regs[r - 4] = (regs[r - 4] & 0xFFFF00FF) | (v & 0xFF) << 8;
  else if (w == 8)
    regs[r] = (regs[r] & 0xFFFFFF00) | (v & 0xFF);
  else if (w == 16)
    regs[r] = (regs[r] & 0xFFFF0000) | (v & 0xFFFF);
  else
    regs[r] = v;
  return *this;
}

// The ModRM byte is appended, so prefixes and opcode must already be in code, and an immediate has
// to follow this call. The parameter memory hides the member of that name here; poke reaches the
// member.
test_case& test_case::e_operand(unsigned g, unsigned e, unsigned w, uint64_t v, bool memory, uint32_t off) {
  if (memory) {
    poke(off, v, w / 8);
    code = code + mem_operand(g, off);
  } else {
    set(e, w, uint32_t(v));
    code.push_back(modrm(3, g, e));
  }
  return *this;
}

test_case busy_registers(host_kind host) {
  test_case k;
  k.host = host;
  const uint32_t regs[8] = {0x11111111, 0x22222222, 0x33333333, 0x44444444,
                            at(0x8000), 0x66666666, 0x77777777, 0x88888888};
  std::memcpy(k.regs, regs, sizeof regs);
  return k;
}

std::vector<uint8_t> mem_operand(unsigned reg, uint32_t off) { return mem_disp(reg, at(off)); }

std::vector<uint8_t> mem_disp(unsigned reg, uint32_t disp) {
  // An rm of 4 calls for a SIB byte, and 0x25 there with mod 0 means no base and no index, just a
  // displacement. mem_disp(2, 0x1000) gives 14 25 00 10 00 00.
  return std::vector<uint8_t>{modrm(0, reg, 4), 0x25} + imm(disp, 4);
}

std::vector<uint8_t> imm(uint32_t v, unsigned len) {
  std::vector<uint8_t> b;
  for (unsigned n = 0; n < len; n++) b.push_back(uint8_t(v >> (8 * n)));
  return b;
}

// Byte by byte: GCC 12 warns falsely about vector::insert here.
std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  for (uint8_t x : b) a.push_back(x);
  return a;
}

std::string hex(const std::vector<uint8_t>& b) {
  std::string s;
  char t[4];
  for (uint8_t x : b) {
    std::snprintf(t, sizeof t, "%02x ", x);
    s += t;
  }
  // Drops the space after the last byte; pop_back on an empty string would be undefined.
  if (!s.empty()) s.pop_back();
  return s;
}

// --------------------------------------------------------------- values

uint64_t rng::next() {
  // One SplitMix64 step. Only the current sequence advances, so what a fresh case draws does not
  // shift the values of the fixed cases.
  uint64_t z = (state[current] += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

std::vector<uint32_t> edge_values(unsigned w) {
  // rng::value picks from this list by index, so adding, removing or moving an entry also changes
  // the fixed-seed random cases.
  std::vector<uint32_t> v = {0, 1, 2, 0x7F, 0x80, 0x81, 0xFF, 0x0F, 0x10, 0x5A};
  if (w >= 16) v.insert(v.end(), {0x100, 0x7FFF, 0x8000, 0xFFFF, 0x1234});
  if (w == 32) v.insert(v.end(), {0x10000, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0x89ABCDEF});
  return v;
}

std::vector<uint32_t> flag_images(uint32_t mask) {
  std::vector<uint32_t> images;
  uint32_t image = 0;
  do {
    images.push_back(image);
    // Subtracting mask carries through the bits outside it. A mask of 5 yields 0, 1, 4 and 5, then
    // wraps to 0 and ends the loop. The default mask has six bits and gives 64 images; a mask of 0
    // gives the single image 0.
    image = (image - mask) & mask;  // the next subset of mask
  } while (image);
  return images;
}

uint32_t rng::value(unsigned width) {
  // Shifting a 32-bit one by 32 is undefined, hence the separate case.
  uint32_t mask = width == 32 ? 0xFFFFFFFFu : (1u << width) - 1;
  uint64_t r = next();
  // The two low bits choose the kind of value: an edge value, a small one up to 63, one within 63
  // of the maximum, or any value of the width. For width 8, a draw of 5 in the third kind gives
  // 0xFF - 5 = 0xFA.
  switch (r & 3) {
    case 0: {
      std::vector<uint32_t> e = edge_values(width);
      return e[(r >> 8) % e.size()];
    }
    case 1:
      return uint32_t(r >> 8) & 0x3F;
    case 2:
      return (mask - (uint32_t(r >> 8) & 0x3F)) & mask;
    default:
      return uint32_t(r >> 16) & mask;
  }
}

uint32_t rng::flags() { return uint32_t(next()) & 0x8D5; }

unsigned rng::reg(unsigned width) {
  static const unsigned wide[7] = {0, 1, 2, 3, 5, 6, 7};
  return width == 8 ? below(8) : wide[below(7)];
}

// ---------------------------------------------------------------- seeds

constexpr uint64_t FIXED_SEED = 0x5EED;

static uint64_t fresh_base_seed() {
  // Held in a static, so all families of a process share one base seed. Base 0 lets strtoull
  // accept the 0x form that run prints; an unset or empty variable gives a new random seed.
  static const uint64_t seed = [] {
    const char* s = std::getenv("TAMVU_ORACLE_SEED");
    if (s && *s) return uint64_t(std::strtoull(s, nullptr, 0));
    return uint64_t(std::random_device()()) << 32 ^ uint64_t(std::time(nullptr));
  }();
  return seed;
}

// Each family draws from its own sequences of the two seeds.
static uint64_t family_seed(uint64_t base, const std::string& name) {
  // An FNV-1a hash of the name is mixed into the base, so renaming a family changes its random
  // cases, the fixed ones included.
  uint64_t h = 0xCBF29CE484222325ull;
  for (char c : name) h = (h ^ uint8_t(c)) * 0x100000001B3ull;
  return base ^ h;
}

// The initializers rely on the declaration order in the class: name and both seeds come before
// gen, which takes the seeds.
family::family(const char* n)
    : name(n),
      fixed_seed(family_seed(FIXED_SEED, n)),
      fresh_seed(family_seed(fresh_base_seed(), n)),
      gen(fixed_seed, fresh_seed) {}

void family::add(test_case c) {
  // run_host64 copies patches into the window without a bounds check, so they are checked here.
  // The size is compared with the room left after the offset, as a sum of the two could wrap. A
  // rejected case is reported and not stored.
  for (const patch& p : c.memory)
    if (p.offset > DATA_SIZE || p.bytes.size() > DATA_SIZE - p.offset) {
      ADD_FAILURE() << name << ": case " << cases.size() << " puts bytes outside the window at +" << std::hex
                    << p.offset;
      return;
    }
  if (c.code.size() > CODE_MAX || c.host_code.size() > CODE_MAX) {
    ADD_FAILURE() << name << ": case " << cases.size() << " is longer than " << CODE_MAX << " bytes";
    return;
  }
  cases.push_back(std::move(c));
  // Kept in step with cases, one entry for each stored case.
  fresh.push_back(gen.fresh());
}

void family::add_random(test_case c) {
  // run counts everything from this index on as random, so table cases must be added before the
  // first random one.
  if (first_random == SIZE_MAX) first_random = cases.size();
  add(std::move(c));
  // The switch comes after add, which records the sequence this case was drawn from.
  gen.switch_sequence();
}

#ifndef _WIN32
// ------------------------------------------------------------- wire cases

static wire_case to_wire(const test_case& k, bool for_host) {
  wire_case w = {};
  std::memcpy(w.regs, k.regs, sizeof w.regs);
  w.eflags = k.eflags;
  w.ds = k.ds.w;
  w.es = k.es.w;
  w.ss = k.ss.w;
  w.code_limit = k.code_limit;
  w.code_kind = k.cs;
  w.ldt_code = k.ldt_code;
  // host_code replaces code just for the host; the emulator gets code in either case. The patches
  // travel separately, and only their count is in the wire case.
  const std::vector<uint8_t>& code = for_host && !k.host_code.empty() ? k.host_code : k.code;
  w.code_len = uint8_t(code.size() < CODE_MAX ? code.size() : CODE_MAX);
  std::memcpy(w.code, code.data(), w.code_len);
  w.patch_count = uint16_t(k.memory.size());
  return w;
}

// ------------------------------------------------------------ comparison

static std::string format(const char* f, ...) __attribute__((format(printf, 1, 2)));
static std::string format(const char* f, ...) {
  // Text beyond 511 characters is cut, so a long memory patch appears shortened in a report.
  char t[512];
  va_list ap;
  va_start(ap, f);
  std::vsnprintf(t, sizeof t, f, ap);
  va_end(ap);
  return t;
}

static const char* const reg_names[8] = {"EAX", "ECX", "EDX", "EBX", "ESP", "EBP", "ESI", "EDI"};
static const char* const sel_names[6] = {"ES", "CS", "SS", "DS", "FS", "GS"};

// The bits of EFLAGS user mode sees: the arithmetic flags, IF, DF, IOPL,
// NT, AC and ID.
constexpr uint32_t COMPARED_FLAGS = 0x247ED5;

static std::string segment_text(const char* name, const segment& s) {
  if (!s.w.ldt) return "";
  return format(" %s=[+%x limit %x%s%s%s%s]", name, s.w.base, s.w.limit, s.w.big ? " B" : "",
                s.w.expand_down ? " down" : "", s.w.read_only ? " ro" : "", s.w.pages ? " pages" : "");
}

static std::string case_text(const test_case& k) {
  static const char* const kinds[3] = {"flat", "ldt32", "ldt16"};
  std::string s = hex(k.code);
  if (!k.host_code.empty()) s += " (host " + hex(k.host_code) + ")";
  s += format(" [%s%s]", kinds[k.cs], k.host == HOST64 ? ", 64-bit host" : "");
  s += segment_text("DS", k.ds) + segment_text("ES", k.es) + segment_text("SS", k.ss);
  s += "\n  from";
  for (unsigned r = 0; r < 8; r++) s += format(" %s=%08x", reg_names[r], k.regs[r]);
  s += format(" flags=%05x", k.eflags);
  for (const patch& p : k.memory) s += format(" [+%x]=%s", p.offset, hex(p.bytes).c_str());
  return s;
}

static std::string outcome_text(const outcome& o) {
  std::string s;
  for (unsigned r = 0; r < 8; r++) s += format(" %s=%08x", reg_names[r], o.r.regs[r]);
  s += format(" EIP=%08x flags=%05x", o.r.eip, o.r.eflags);
  if (o.r.vector >= 0) s += format(" fault %d (%x)", o.r.vector, o.r.error_code);
  return s;
}

static bool excluded(const exclusions& x, uint32_t off) {
  // Ranges are half open: end itself is still compared.
  for (const auto& [first, end] : x.memory)
    if (off >= first && off < end) return true;
  return false;
}

// The window as an outcome left it: the pattern with its changes, in an
// image kept at the pattern between comparisons.
class window_image {
 public:
  window_image() : bytes(DATA_SIZE) {
    for (uint32_t k = 0; k < DATA_SIZE; k++) bytes[k] = pattern_byte(k);
  }
  void apply(const outcome& o) {
    for (const patch& p : o.changed) std::memcpy(&bytes[p.offset], p.bytes.data(), p.bytes.size());
  }
  // Must get the same outcome as the preceding apply. Rewriting just the changed bytes avoids
  // rebuilding the whole window for each comparison.
  void restore(const outcome& o) {
    for (const patch& p : o.changed)
      for (uint32_t k = p.offset; k < p.offset + p.bytes.size(); k++) bytes[k] = pattern_byte(k);
  }
  uint8_t operator[](uint32_t off) const { return bytes[off]; }

 private:
  std::vector<uint8_t> bytes;
};

// The differences, one per line; empty when the outcomes agree.
static std::string compare(const test_case& k, const outcome& h, const outcome& e, const exclusions& x) {
  if (x.everything) return "";
  // A refusal counts as a difference, so a case the host could not run does not pass unnoticed.
  if (h.r.vector == REFUSED) return "  the host refuses the case's segment registers\n";
  std::string d;
  if (h.r.vector != e.r.vector)
    d += format("  vector: host %d, emulator %d%s\n", h.r.vector, e.r.vector,
                h.r.vector == 14 ? " (the case reaches outside the host's windows)" : "");
  else if (h.r.error_code != e.r.error_code)
    d += format("  error code: host %x, emulator %x\n", h.r.error_code, e.r.error_code);
  for (unsigned r = 0; r < 8; r++) {
    if (k.unchecked_regs & (1u << r)) continue;
    // run_host64 passes the case's ESP through, so there is nothing measured to compare.
    if (r == REG_ESP && k.host == HOST64) continue;
    // reg_bits marks the bits left out of the comparison, as x.flags does for the flags.
    uint32_t mask = ~x.reg_bits[r];
    if ((h.r.regs[r] ^ e.r.regs[r]) & mask)
      d += format("  %s: host %08x, emulator %08x\n", reg_names[r], h.r.regs[r], e.r.regs[r]);
  }
  if (h.r.eip != e.r.eip) d += format("  EIP: host %08x, emulator %08x\n", h.r.eip, e.r.eip);
  uint32_t fm = COMPARED_FLAGS & ~x.flags;
  if ((h.r.eflags ^ e.r.eflags) & fm)
    d += format("  flags: host %05x, emulator %05x (compared %05x)\n", h.r.eflags & fm, e.r.eflags & fm, fm);
  // run_host64 leaves the selectors zero, so they mean something only for the helper's cases.
  if (k.host == HOST32)
    for (unsigned s = 0; s < 4; s++)
      if (h.r.sel[s] != e.r.sel[s])
        d += format("  %s: host %04x, emulator %04x\n", sel_names[s], h.r.sel[s], e.r.sel[s]);
  // These images outlive the call, so no return may come between apply and restore, or later
  // comparisons would start from stale bytes.
  static window_image hw, ew;
  hw.apply(h);
  ew.apply(e);
  unsigned shown = 0, total = 0;
  // Every byte either side changed, in order, each once.
  std::vector<std::pair<uint32_t, uint32_t>> ranges;
  for (const outcome* o : {&h, &e})
    for (const patch& p : o->changed) ranges.emplace_back(p.offset, p.offset + uint32_t(p.bytes.size()));
  // Sorting lets done skip overlaps: for ranges 10 to 14 and 12 to 16, ends excluded, the first
  // pass covers 10 to 13 and the second starts at 14.
  std::sort(ranges.begin(), ranges.end());
  uint32_t done = 0;
  for (const auto& [first, end] : ranges)
    for (uint32_t off = first > done ? first : done; off < end; off++) {
      if (hw[off] != ew[off] && !excluded(x, off)) {
        if (shown++ < 8) d += format("  memory +%x: host %02x, emulator %02x\n", off, hw[off], ew[off]);
        total++;
      }
      done = off + 1;
    }
  if (total > shown) d += format("  ... %u bytes of memory differ\n", total);
  hw.restore(h);
  ew.restore(e);
  return d;
}

// ------------------------------------------------------------------- runs

void family::run() {
  static bool named = false;
  if (!named) {
    std::printf("oracle: fresh random cases from TAMVU_ORACLE_SEED=%#" PRIx64 "\n", fresh_base_seed());
    named = true;
  }
  std::vector<wire_case> wires;
  std::vector<std::vector<patch>> patches;
  for (const test_case& k : cases)
    if (k.host == HOST32) {
      wires.push_back(to_wire(k, true));
      patches.push_back(k.memory);
    }
  helper32& helper = helper32::get();
  std::vector<outcome> results = helper.run(wires, patches);
  ASSERT_EQ(results.size(), wires.size()) << helper.problem();
  size_t next32 = 0;
  unsigned failures = 0;
  for (size_t n = 0; n < cases.size(); n++) {
    const test_case& k = cases[n];
    // results holds just the helper's cases, in order, so next32 must advance for each of them;
    // that is why the outcome is fetched before any continue.
    outcome h = k.host == HOST64 ? run_host64(to_wire(k, true), k.memory) : results[next32++];
    exclusions x;
    outcome e = run_emulator(to_wire(k, false), k.memory, k.port, &x);
    std::string d = compare(k, h, e, x);
    if (d.empty()) continue;
    // Ten differing cases are reported in full and the rest only counted: with 13, the closing
    // line says 3 more.
    if (++failures > 10) continue;
    std::string where =
        n >= first_random ? format("random case %zu", n - first_random) : format("case %zu", n);
    std::string rows;
    for (const char* r : x.rows) rows += std::string("\n  (not compared: ") + r + ")";
    ADD_FAILURE() << name << ", " << where << ": " << case_text(k) << "\n  host:    " << outcome_text(h)
                  << "\n  emulator:" << outcome_text(e) << "\n"
                  << d
                  << (fresh[n] ? format("  fresh seed %#" PRIx64 " (TAMVU_ORACLE_SEED=%#" PRIx64
                                        " repeats it)",
                                        fresh_seed, fresh_base_seed())
                               : format("  fixed seed %#" PRIx64, fixed_seed))
                  << rows;
  }
  if (failures > 10) ADD_FAILURE() << name << ": " << failures - 10 << " more cases differ";
}

void oracle_test::SetUp() {
  // A fatal assertion in SetUp keeps the test body from running, so a body that runs can rely on
  // the helper, the code page and the window.
  helper32& h = helper32::get();
  ASSERT_TRUE(h.problem().empty()) << h.problem();
  std::string p = host64_problem();
  ASSERT_TRUE(p.empty()) << p;
  the_cpu.isa_extensions_bitmask = ISA_X87 | ISA_486 | ISA_PENTIUM | ISA_P6 | ISA_MMX | ISA_FXSAVE |
                                   ISA_SYSENTER | ISA_CLFLUSH | ISA_SSE | ISA_SSE2 | ISA_SSE3 | ISA_SSSE3 |
                                   ISA_SSE4_1 | ISA_SSE4_2 | ISA_MOVBE;
  init_FetchDecodeTables();
  host = h.hello();
  emulator_setup(host);
}
#else
// Test bodies still link against this, while the skip in SetUp keeps them from running.
void family::run() {}

void oracle_test::SetUp() { GTEST_SKIP() << "the host-processor oracle runs on Linux only"; }
#endif

}  // namespace oracle
