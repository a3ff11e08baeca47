// Fuzzes the processor with guest code: the input's first 16 bytes choose a
// starting state (real mode, 16- or 32-bit protected mode at CPL 0 or 3, or
// virtual-8086 mode; paging off, on, or with PAE; flags, CR0 and CR4 bits,
// registers), the next bytes may overwrite part of the system tables (GDT,
// LDT, IDT, TSS, page tables), and the rest is code placed at 0x10000. The
// processor then runs a few thousand ticks from a clean reset, with panics
// reported, against guest RAM, the unclaimed-port defaults and an SMI on
// writes to port 0xB2.
//
// Header: 0 mode (bits 0-1: real, 16-bit protected, 32-bit protected,
// virtual-8086; bit 2 paging; bit 3 PAE; bit 4 CPL 3; bit 5 large pages;
// bit 6 trap gates; bit 7 double faults through a task gate), 1-3 EFLAGS bits 0-21, 4-5 patch offset into the
// tables, 6 patch length, 7 CR0/CR4 bits, 8-15 the low bytes of EAX..EDI.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "cpu/cpu.h"
#include "cpu/descriptor.h"
#include "cpu/smm.h"
#include "framework/devices.h"
#include "framework/memory.h"
#include "framework/options.h"
#include "framework/pc_system.h"
#include "framework/siminterface.h"
#include "framework/startup.h"

namespace {

constexpr uint32_t RAM_MB = 4;
constexpr uint64_t RUN_TICKS = 4000;

// Guest physical layout.
constexpr uint32_t GDT = 0x1000, LDT = 0x1800, IDT = 0x2000, TSS = 0x3000;
constexpr uint32_t TSS16 = 0x2800, TSS_B = 0x2900;  // TSS to 0x5088 with its I/O map
constexpr uint32_t PD = 0x6000, PT = 0x7000, PDPT = 0x8000, PAE_PD = 0x9000, PAE_PT = 0xA000;
constexpr uint32_t TABLES_END = 0xC000;
constexpr uint32_t CODE = 0x10000;
constexpr uint32_t RING0_STACK = 0x80000, USER_STACK = 0x70000;
constexpr uint32_t IO_MAP = 0x88, TSS_LIMIT = IO_MAP + 8192;

// GDT selectors.
constexpr uint16_t CODE32 = 0x08, DATA32 = 0x10, USER_CODE32 = 0x1B, USER_DATA32 = 0x23;
constexpr uint16_t CODE16 = 0x28, DATA16 = 0x30, USER_CODE16 = 0x3B, USER_DATA16 = 0x43;
constexpr uint16_t TSS_SEL = 0x48, LDT_SEL = 0x50, TSS_B_SEL = 0x80;
constexpr unsigned GDT_ENTRIES = 17;

int stop_timer;

uint8_t* ram(uint32_t paddr) { return physical_memory.getHostMemAddr(MEM_WRITE, nullptr, paddr); }

void put32(uint32_t paddr, uint32_t v) { std::memcpy(ram(paddr), &v, 4); }
void put64(uint32_t paddr, uint64_t v) { std::memcpy(ram(paddr), &v, 8); }

// base, 20-bit limit, access byte (P, DPL, S, type), flags (G 8, D/B 4).
uint64_t descriptor(uint32_t base, uint32_t limit, uint8_t access, uint8_t flags) {
  return (limit & 0xFFFF) | uint64_t(base & 0xFFFFFF) << 16 | uint64_t(access) << 40 |
         uint64_t((limit >> 16) & 0xF) << 48 | uint64_t(flags) << 52 | uint64_t(base >> 24) << 56;
}

uint64_t gate(uint16_t selector, uint32_t offset, uint8_t access) {
  return (offset & 0xFFFF) | uint64_t(selector) << 16 | uint64_t(access) << 40 |
         uint64_t(offset >> 16) << 48;
}

void stop(void*) {
  pc_system.stop_request = true;
  the_cpu.async_event |= 1;
}

// A byte written to the APM control port raises an SMI, as on the chipset.
void raise_smi(void*, uint32_t, uint32_t, unsigned) {
  the_cpu.pending_SMI = 1;
  the_cpu.async_event = 1;
}

void set_up_machine() {
  qz_create_sim();
  qz_define_options();
  sim_interface->init_state_root();
  for (int level : {LOGLEV_ERROR, LOGLEV_PANIC, LOGLEV_PASS}) {
    default_log_actions[level] = ACT_REPORT;
    sim_interface->set_log_action(-1, level, ACT_REPORT);
  }
  log_output->log_file = std::fopen("/dev/null", "w");
  sim_interface->lookup_param_bool("pci.i440fx_support")->set(0);
  pc_system.start(4000000);
  physical_memory.setup_memory(uint64_t(RAM_MB) << 20, uint64_t(RAM_MB) << 20);
  the_cpu.INTR = 0;
  the_cpu.async_event = 1;
  the_cpu.init_isa_extensions();
  init_FetchDecodeTables();
  init_smram_map();
  device_hub.add_io_write_handler(nullptr, raise_smi, 0xB2, "SMI", 1);
  stop_timer = pc_system.add_timer_ticks(nullptr, stop, 1, false, false, "fuzz.stop");
}

// The system tables every protected-mode state starts from.
void build_tables(bool trap_gates, bool gates16, bool large_pages, bool fault_task) {
  uint64_t gdt[GDT_ENTRIES] = {
      0,
      descriptor(0, 0xFFFFF, 0x9B, 0xC),
      descriptor(0, 0xFFFFF, 0x93, 0xC),
      descriptor(0, 0xFFFFF, 0xFB, 0xC),
      descriptor(0, 0xFFFFF, 0xF3, 0xC),
      descriptor(CODE, 0xFFFF, 0x9B, 0),
      descriptor(CODE, 0xFFFF, 0x93, 0),
      descriptor(CODE, 0xFFFF, 0xFB, 0),
      descriptor(CODE, 0xFFFF, 0xF3, 0),
      descriptor(TSS, TSS_LIMIT, 0x89, 0),
      descriptor(LDT, 4 * 8 - 1, 0x82, 0),
      gate(CODE32, CODE + 0x100, 0xEC),  // call gate, DPL 3
      gate(TSS_B_SEL, 0, 0xE5),          // task gate, DPL 3
      descriptor(0, 0xFFFFF, 0x9F, 0xC),  // conforming code
      descriptor(0x100000, 0xFFFF, 0x97, 0),  // expand-down data
      descriptor(TSS16, 0x2B, 0x81, 0),  // 16-bit TSS
      descriptor(TSS_B, 0x67, 0x89, 0),  // a second 32-bit TSS
  };
  std::memcpy(ram(GDT), gdt, sizeof gdt);
  // LDT: user code and data as in the GDT.
  put64(LDT + 8, gdt[3]);
  put64(LDT + 16, gdt[4]);
  put64(LDT + 24, gdt[8]);
  // IDT: gates to the handlers at CODE + 16 * vector, raisable from CPL 3.
  uint8_t kind = uint8_t((gates16 ? 6 : 14) | (trap_gates ? 1 : 0));
  for (uint32_t v = 0; v < 256; v++)
    put64(IDT + 8 * v, gates16 ? gate(CODE16, v * 16, uint8_t(0xE0 | kind))
                               : gate(CODE32, CODE + v * 16, uint8_t(0xE0 | kind)));
  if (fault_task) put64(IDT + 8 * 8, gate(TSS_B_SEL, 0, 0x85));
  // TSS: ring stacks, every port open, every software interrupt redirected.
  put32(TSS + 4, RING0_STACK);
  put32(TSS + 8, DATA32);
  put32(TSS + 12, RING0_STACK - 0x1000);
  put32(TSS + 16, DATA32);
  put32(TSS + 20, RING0_STACK - 0x2000);
  put32(TSS + 24, DATA32);
  put32(TSS + 0x1C, PD);
  put32(TSS + 0x20, CODE);
  put32(TSS + 0x38, USER_STACK);
  put32(TSS + 0x48, DATA32);
  put32(TSS + 0x4C, CODE32);
  put32(TSS + 0x50, DATA32);
  put32(TSS + 0x54, DATA32);
  put32(TSS + 0x60, LDT_SEL);
  put32(TSS + 0x64, IO_MAP << 16);
  *ram(TSS + IO_MAP + 8192) = 0xFF;
  // The tasks that jumps, calls and the task gates switch to.
  put32(TSS_B + 0x1C, PD);
  put32(TSS_B + 0x20, CODE + 0x200);
  put32(TSS_B + 0x24, 2);
  put32(TSS_B + 0x38, RING0_STACK - 0x3000);
  for (unsigned s = 0; s < 6; s++) put32(TSS_B + 0x48 + 4 * s, s == SEG_CS ? CODE32 : DATA32);
  put32(TSS_B + 0x60, LDT_SEL);
  uint16_t tss16[15] = {0, 0, 0, 0, 0, 0, 0, 0x300, 2, 0, 0, 0, 0, 0xF000, 0};
  std::memcpy(ram(TSS16), tss16, sizeof tss16);
  uint16_t sel16[5] = {DATA16, CODE16, DATA16, DATA16, LDT_SEL};
  std::memcpy(ram(TSS16 + 34), sel16, sizeof sel16);
  // Identity maps of RAM, user-writable; large pages for the first 4 MB on request.
  for (uint32_t n = 0; n < 1024; n++) put32(PT + 4 * n, n << 12 | 7);
  put32(PD, large_pages ? 0x87 : PT | 7);
  put64(PDPT, PAE_PD | 1);
  for (uint32_t n = 0; n < 1024; n++) put64(PAE_PT + 8 * n, uint64_t(n) << 12 | 7);
  put64(PAE_PD, large_pages ? 0x87 : PAE_PT | 7);
  put64(PAE_PD + 8, large_pages ? 0x200087 : (PAE_PT + 0x1000) | 7);
  // Real-mode and virtual-8086 vectors: 1000:16 * vector.
  for (uint32_t v = 0; v < 256; v++) put32(4 * v, 0x10000000u | v * 16);
}

// A segment register as a load of its GDT descriptor would leave it.
void load_cache(unsigned seg, uint16_t selector) {
  uint32_t d[2];
  std::memcpy(d, ram(GDT + (selector & ~7u)), 8);
  segment_reg_t parsed = {};
  parse_descriptor(&parsed, d[0], d[1]);
  set_segment_register(seg < 6 ? &the_cpu.sregs[seg] : seg == 6 ? &the_cpu.LDTR : &the_cpu.TR,
                       &parsed, selector);
}

void set_state(const uint8_t* h) {
  qz_cpu_c& c = the_cpu;
  const unsigned mode = h[0] & 3;
  const bool paging = mode != 0 && (h[0] & 4), pae = h[0] & 8, user = h[0] & 16;
  const bool large = h[0] & 32;
  build_tables(h[0] & 64, mode == 1, large, h[0] & 128);
  uint32_t eflags = (h[1] | h[2] << 8 | h[3] << 16) & 0x3F7FD5;
  for (unsigned r = 0; r < 8; r++) c.gpr[r] = h[8 + r] * 0x01010101u >> (r % 3 * 8);

  if (h[7] & 1) c.CR0 |= 0x10000;  // WP
  if (h[7] & 2) c.CR0 |= 0x40000;  // AM
  if (h[7] & 4) c.CR0 &= ~0x60000000u;  // caches on
  if (h[7] & 8) c.CR0 |= 0x8;           // TS
  if (h[7] & 16) c.CR0 |= 0x4;          // EM
  if (h[7] & 32) c.CR4 |= 0x3;          // VME, PVI
  if (h[7] & 64) c.CR4 |= 0x600;        // OSFXSR, OSXMMEXCPT
  if (h[7] & 128) c.CR4 |= 0x4;         // TSD
  if (mode == 0) {
    // Real mode: CS 1000, stack 2000:FFFE.
    set_eflags(eflags & ~EFLAGS_VM);
    update_cpu_mode();
    for (unsigned s : {SEG_CS, SEG_DS, SEG_ES, SEG_FS, SEG_GS}) load_seg_reg(s, 0x1000);
    load_seg_reg(SEG_SS, 0x2000);
    c.gpr[REG_ESP] = 0xFFFE;
    c.gpr[REG_EIP] = 0;
    return;
  }
  c.CR0 |= 1;
  c.GDTR = {GDT, uint16_t(GDT_ENTRIES * 8 - 1)};
  c.IDTR = {IDT, 256 * 8 - 1};
  load_cache(6, LDT_SEL);
  load_cache(7, TSS_SEL);
  c.TR.desc_type = DESC_TSS32_BUSY;
  ram(GDT + TSS_SEL)[5] |= 2;
  if (paging) {
    if (pae) c.CR4 |= 0x20;
    if (large) c.CR4 |= 0x10;
    c.CR3 = pae ? PDPT : PD;
    c.CR0 |= 0x80000000u;
  }
  if (mode == 3) {
    // Virtual-8086 mode at 1000:0000, stack 2000:FFFE.
    set_eflags(eflags | EFLAGS_VM);
    update_cpu_mode();
    for (unsigned s : {SEG_CS, SEG_DS, SEG_ES, SEG_FS, SEG_GS}) load_seg_reg(s, 0x1000);
    load_seg_reg(SEG_SS, 0x2000);
    c.gpr[REG_ESP] = 0xFFFE;
    c.gpr[REG_EIP] = 0;
  } else {
    set_eflags(eflags & ~EFLAGS_VM);
    const bool big = mode == 2;
    uint16_t cs = big ? (user ? USER_CODE32 : CODE32) : (user ? USER_CODE16 : CODE16);
    uint16_t ds = big ? (user ? USER_DATA32 : DATA32) : (user ? USER_DATA16 : DATA16);
    load_cache(SEG_CS, cs);
    for (unsigned s : {SEG_SS, SEG_DS, SEG_ES}) load_cache(s, ds);
    for (unsigned s : {SEG_FS, SEG_GS}) load_cache(s, user ? USER_DATA32 : DATA32);
    c.gpr[REG_ESP] = big ? (user ? USER_STACK : RING0_STACK - 0x4000) : 0xFFF0;
    c.gpr[REG_EIP] = big ? CODE : 0;
    update_cpu_mode();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = false;
  if (!ready) {
    set_up_machine();
    ready = true;
  }
  constexpr size_t HEADER = 16;
  if (size < HEADER) return 0;
  const uint8_t* h = data;
  size_t patch_len = h[6];
  if (patch_len > size - HEADER) patch_len = size - HEADER;
  const uint8_t* patch = data + HEADER;
  const uint8_t* code = patch + patch_len;
  size_t code_len = size - HEADER - patch_len;
  if (code_len > (RAM_MB << 20) - CODE) code_len = (RAM_MB << 20) - CODE;

  for (uint32_t block = 0; block < RAM_MB; block++) std::memset(ram(block << 20), 0, 1u << 20);
  pc_system.set_a20(true);
  the_cpu.reset(RESET_HARDWARE);
  set_state(h);
  uint32_t patch_at = GDT + (uint32_t(h[4] | h[5] << 8) % (TABLES_END - GDT));
  if (patch_len > TABLES_END - patch_at) patch_len = TABLES_END - patch_at;
  std::memcpy(ram(patch_at), patch, patch_len);
  std::memcpy(ram(CODE), code, code_len);
  flush_tlb();
  the_cpu.pdptr_cache.valid = false;
  invalidate_fetch_window();
  invalidate_access_caches();

  pc_system.arm_timer_ticks(stop_timer, RUN_TICKS, false);
  pc_system.stop_request = false;
  do {
    the_cpu.run_cpu();
  } while (!pc_system.stop_request);
  return 0;
}
