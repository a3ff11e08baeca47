// The IA-32 processor: the single object the_cpu and what every instruction
// handler uses of it.
//
// Rules for handler authors (integer, x87 and SIMD alike):
// - A handler is a plain function void NAME(const decoded_instr_t* i),
//   registered with QZ_REGISTER_HANDLERS (decoder.h) for its handler index
//   (handlers.def), with its feature mask. A new index goes into
//   handlers.def and its encodings into the rows of opcode_list.cpp. When a
//   handler runs, EIP is already past the instruction and prev_eip holds its
//   start.
// - Faults leave a handler through exception(), a non-local jump back into
//   run_cpu. So no object with a destructor (std::string, containers, smart
//   pointers, locks) may live on any path that can fault: accessors, exception,
//   load_seg_reg and everything that calls them. Use plain values and arrays.
//   Never catch (...): the program's quit is a C++ exception that must pass.
// - Operands: registers through the_cpu.gpr and the helpers below (byte and
//   word registers); a memory operand at i->resolve_ea(i) in segment i->seg,
//   read and written only through the accessors of access.h, which raise the
//   segment and page faults themselves. A register handler that also serves a
//   load-then-operate form reads its source as gpr[i->rm], which is REG_TMP
//   loaded with the memory operand.
// - Flags: a flag-setting handler stores exactly lf_result and lf_aux
//   (flags.h has the producers); nobody reads the six arithmetic flags from
//   EFLAGS without read_eflags().
// - A handler that moves ESP and can still fault afterwards sets prev_esp and
//   speculative_esp first, so that a fault restores ESP.
#pragma once

#include <cstdint>

#include "cpu/apic.h"
#include "cpu/decoder.h"
#include "cpu/signals.h"
#include "framework/logging.h"
#include "fpu/softfloat.h"

// isa_extensions_bitmask
enum : uint32_t {
  ISA_X87 = 0x1,
  ISA_486 = 0x2,
  ISA_PENTIUM = 0x4,
  ISA_P6 = 0x8,
  ISA_MMX = 0x10,
  ISA_3DNOW = 0x20,
  ISA_FXSAVE = 0x40,
  ISA_SYSENTER = 0x80,
  ISA_CLFLUSH = 0x100,
  ISA_SSE = 0x200,
  ISA_SSE2 = 0x400,
  ISA_SSE3 = 0x800,
  ISA_SSSE3 = 0x1000,
  ISA_SSE4_1 = 0x2000,
  ISA_SSE4_2 = 0x4000,
  ISA_MONITOR = 0x10000,
  ISA_VMX = 0x20000,
  ISA_XSAVE = 0x100000,
  ISA_AES = 0x200000,
  ISA_MOVBE = 0x400000,
};

enum { QZ_MODE_IA32_REAL = 0, QZ_MODE_IA32_V8086 = 1, QZ_MODE_IA32_PROTECTED = 2 };

enum { SEG_ES = 0, SEG_CS = 1, SEG_SS = 2, SEG_DS = 3, SEG_FS = 4, SEG_GS = 5 };
enum { REG_EAX, REG_ECX, REG_EDX, REG_EBX, REG_ESP, REG_EBP, REG_ESI, REG_EDI };

// EFLAGS bits
constexpr uint32_t EFLAGS_CF = 0x1;
constexpr uint32_t EFLAGS_PF = 0x4;
constexpr uint32_t EFLAGS_AF = 0x10;
constexpr uint32_t EFLAGS_ZF = 0x40;
constexpr uint32_t EFLAGS_SF = 0x80;
constexpr uint32_t EFLAGS_TF = 0x100;
constexpr uint32_t EFLAGS_IF = 0x200;
constexpr uint32_t EFLAGS_DF = 0x400;
constexpr uint32_t EFLAGS_OF = 0x800;
constexpr uint32_t EFLAGS_IOPL = 0x3000;
constexpr uint32_t EFLAGS_NT = 0x4000;
constexpr uint32_t EFLAGS_RF = 0x10000;
constexpr uint32_t EFLAGS_VM = 0x20000;
constexpr uint32_t EFLAGS_AC = 0x40000;
constexpr uint32_t EFLAGS_VIF = 0x80000;
constexpr uint32_t EFLAGS_VIP = 0x100000;
constexpr uint32_t EFLAGS_ID = 0x200000;

// async_event bit that leaves the running trace without an event check.
constexpr uint32_t ASYNC_LEAVE_TRACE = 0x80000000;

// A segment register (or LDTR, TR) with its descriptor cache.
struct segment_reg_t {
  uint16_t sel_value;
  uint16_t sel_index;
  uint8_t sel_ti;
  uint8_t sel_rpl;  // CS.sel_rpl is the CPL
  // bit 0 usable; bit 1 reads need only the fast limit test; bit 2 the same
  // for writes
  uint32_t valid_bits;
  uint32_t present;
  uint8_t dpl;
  uint32_t is_segment;  // 1 code or data, 0 system
  uint8_t desc_type;
  // segment view
  uint32_t base;
  uint32_t limit_scaled;
  uint32_t granularity;
  uint32_t d_b;
  uint32_t avl;
  // gate views
  uint8_t gate_param_count;
  uint16_t gate_dest_selector;
  uint32_t gate_dest_offset;
  uint16_t tss_selector;
};

struct descriptor_table_reg_t {
  uint32_t base;
  uint16_t limit;
};

struct lazy_flags_t {
  uint32_t lf_result;
  uint32_t lf_aux;
};

// Per-segment page caches of the accessors: tag = linear page (-1 empty),
// bias = host page - linear page. Only pages wholly inside the segment's
// valid offsets are entered, so a hit needs no limit test.
struct seg_access_cache_t {
  uint32_t tag[8];
  uintptr_t bias[8];
  uint32_t* stamp[8];  // write cache: the page's write stamp
};

struct tlb_entry_t {
  uint32_t lin_page;  // bit 11 set: no host page; -1 empty
  uint32_t phys_page;
  uintptr_t host_page;
  // bit 0 CPL-3 accesses slow, 1 writes slow, 2 fetches slow, 31 global
  uint32_t access_bits;
  uint32_t page_mask;
};

constexpr unsigned TLB_SIZE = 1024;

struct cpuid_leaf_t {
  uint32_t eax, ebx, ecx, edx;
};

struct fpu_state_t {
  uint16_t cwd, swd, twd, foo;
  uint32_t fip, fdp;
  uint16_t fcs, fds;
  fx80_t st[8];
  uint8_t tos;
};

union xmm_reg_t {
  uint8_t b[16];
  uint16_t w[8];
  uint32_t d[4];
  uint64_t q[2];  // q[0] low half, q[1] high half
};

struct sse_state_t {
  xmm_reg_t xmm[8];
  uint32_t mxcsr;
  uint32_t mxcsr_mask;
};

struct user_msr_t {
  uint32_t index;
  uint32_t type;
  uint64_t value;
  uint64_t reset;
  uint64_t reserved;
  uint64_t ignored;
};

// The physical read-modify-write target of the last linear access.
struct rmw_xlation_t {
  uint32_t paddr1, paddr2;
  uint32_t len1, len2;
  uint8_t* host;   // host address when reached through a host pointer
  uint32_t pages;  // otherwise 1 or 2
};

struct trace_entry_t {
  uint32_t start_paddr;
  uint32_t page_stamp;  // -1 invalid
  uint32_t instr_count;
  decoded_instr_t* first_instr;
};

constexpr unsigned TRACE_CACHE_ENTRIES = 65536;
constexpr unsigned INSTR_POOL_SIZE = 393216;
constexpr unsigned MAX_TRACE_LENGTH = 32;

struct trace_cache_t {
  trace_entry_t trace_entries[TRACE_CACHE_ENTRIES];
  decoded_instr_t instr_pool[INSTR_POOL_SIZE];
  uint32_t pool_used;
};

class qz_cpu_c {
 public:
  qz_cpu_c();
  qz_cpu_c(const qz_cpu_c&) = delete;
  qz_cpu_c& operator=(const qz_cpu_c&) = delete;

  // The hot fields first.
  uint32_t gpr[11];
  lazy_flags_t lazy_flags;
  uint32_t async_event;
  uint32_t EFLAGS;
  uint32_t prev_eip, prev_esp, speculative_esp;
  uint32_t eip_page_bias;
  uint32_t eip_window_size;
  const uint8_t* eip_fetch_ptr;
  uint32_t eip_page_paddr;
  uint32_t fetch_mode_mask;
  uint32_t* current_page_stamp;
  uint32_t user_pl;
  uint32_t cpu_mode;
  seg_access_cache_t seg_read_cache, seg_write_cache;
  segment_reg_t sregs[6];
  rmw_xlation_t rmw_xlation;
  uint32_t inhibit_mask;

  logfunctions logger;
  uint32_t id;
  cpuid_leaf_t cpuid_std_leaves[14];
  cpuid_leaf_t cpuid_ext_leaves[9];
  uint32_t isa_extensions_bitmask;

  descriptor_table_reg_t GDTR, IDTR;
  segment_reg_t LDTR, TR;
  uint32_t DR0, DR1, DR2, DR3, DR6, DR7;
  uint32_t CR0, CR2, CR3, CR4, XCR0;
  uint32_t smbase;
  uint64_t apicbase;
  uint64_t tsc_last_reset;
  uint32_t sysenter_cs_msr, sysenter_esp_msr, sysenter_eip_msr;
  uint64_t mtrrphys[16];  // base and mask of ranges 0-7, in MSR order
  uint64_t mtrrfix[11];   // 64K 00000, 16K 80000, 16K A0000, 4K C0000 ... F8000
  uint16_t mtrr_deftype;
  uint64_t pat;
  user_msr_t* user_msrs[4096];

  fpu_state_t fpu_state;
  sse_state_t sse_state;
  uint32_t fpu_last_ea;  // effective address of the last x87 memory operand
  qz_local_apic_c local_apic;

  uint32_t exception_ext, exception_depth, activity_state, debug_trap;
  uint32_t in_smm;
  uint32_t INTR, pending_SMI, pending_NMI, pending_INIT;
  uint32_t disable_SMI, disable_NMI, disable_INIT;
  uint32_t ignore_bad_msrs;
  void* exception_jmp_buf[5];
  uint32_t curr_exception_type;
  uint32_t trace;

  tlb_entry_t tlb[TLB_SIZE];
  uint32_t tlb_large_pages;
  struct {
    bool valid;
    uint64_t entry[4];
  } pdptr_cache;
  trace_cache_t trace_cache;

  // Start-up (in this order, by qz_setup_hardware): INTR 0, async_event 1,
  // init_isa_extensions, init_FetchDecodeTables, the user MSRs, the SMRAM
  // map, init_registers_pattern, register_state; then reset(RESET_HARDWARE).
  void init_isa_extensions();
  void init_registers_pattern();
  void reset(unsigned type);
  void register_state();
  void after_restore();
  void assert_checks();
  void run_cpu();

  uint32_t cpu_signature() const;
  uint32_t cpuid_1_ecx_features() const;
  uint32_t cpuid_1_edx_features() const;
  void build_cpuid_leaves();
  void cpuid_xsave_leaf(uint32_t subleaf, cpuid_leaf_t* out) const;
  bool check_async_events();
};

extern qz_cpu_c the_cpu;

inline uint32_t ea_form_t::operator()(const decoded_instr_t* i) const {
  uint32_t ea = the_cpu.gpr[i->base_reg] + (the_cpu.gpr[i->index_reg] << i->scale) + i->disp;
  return kind == EA16 ? uint16_t(ea) : ea;
}

const char* strseg(unsigned seg);

// Register views
inline uint32_t& EIP() { return the_cpu.gpr[REG_EIP]; }
// 0-3 AL..BL, 4-7 AH..BH; REG_TMP (bit 2 clear) is the loaded byte.
inline uint8_t get_reg8(unsigned r) {
  return !(r & 4) ? uint8_t(the_cpu.gpr[r]) : uint8_t(the_cpu.gpr[r - 4] >> 8);
}
inline void set_reg8(unsigned r, uint8_t v) {
  if (!(r & 4))
    the_cpu.gpr[r] = (the_cpu.gpr[r] & 0xFFFFFF00u) | v;
  else
    the_cpu.gpr[r - 4] = (the_cpu.gpr[r - 4] & 0xFFFF00FFu) | (uint32_t(v) << 8);
}
inline uint16_t get_reg16(unsigned r) { return uint16_t(the_cpu.gpr[r]); }
inline void set_reg16(unsigned r, uint16_t v) {
  the_cpu.gpr[r] = (the_cpu.gpr[r] & 0xFFFF0000u) | v;
}
inline unsigned CPL() { return the_cpu.sregs[SEG_CS].sel_rpl; }
inline unsigned iopl() { return (the_cpu.EFLAGS >> 12) & 3; }
inline bool cr4_vme() { return the_cpu.CR4 & 1; }
inline bool protected_mode() { return the_cpu.cpu_mode == QZ_MODE_IA32_PROTECTED; }

// Exceptions and events.
[[noreturn]] void exception(unsigned vector, unsigned error_code);
// kind 0 external interrupt (also 2, 3, 5), 4 and 6 software kinds.
void interrupt(unsigned kind, unsigned vector, bool push_error, unsigned error_code);
void real_mode_interrupt(unsigned vector);
void protected_mode_interrupt(unsigned vector, bool soft, bool push_error, unsigned error_code);
[[noreturn]] void enter_shutdown();
// Ends the NMI block (IRET, RSM) and makes the event check look again at
// an NMI, SMI or INIT that waited for the end of a block.
void end_nmi_block();

// Segment loads: real and virtual-8086 rules here; protected-mode DS, ES, FS,
// GS and SS through load_seg_reg_protected.
void load_seg_reg(unsigned seg, uint16_t selector);
void load_seg_reg_protected(unsigned seg, uint16_t selector);
void parse_selector(uint16_t selector, segment_reg_t* sreg);

void update_cpu_mode();
uint32_t cr4_allowed_mask();

// Caches that hold translations or decoded code.
void invalidate_access_caches();  // the sixteen segment-cache tags
void invalidate_fetch_window();
// A store into a page that holds decoded code (physical memory's
// invalidate_code_page_hook); see note_ram_write in memory.h.
void invalidate_code_page(uint32_t paddr);

// Access kinds of translate_linear
enum { ACCESS_READ = 0, ACCESS_WRITE = 1, ACCESS_EXECUTE = 2, ACCESS_RW = 3 };
uint32_t translate_linear(uint32_t laddr, unsigned pl, unsigned kind);

// User MSRs: the 4096 slots emptied, then the file of cpu.msrs read (its
// result is the field count of the last line, or -1).
void clear_user_msrs();
int load_user_msrs(const char* path);

// The leaf the CPUID instruction returns for EAX (and ECX as the sub-leaf).
cpuid_leaf_t cpuid_lookup(uint32_t eax, uint32_t ecx);

// Supplies "%i" of the log prefix.
uint32_t cpu_log_eip();

#include "cpu/access.h"
#include "cpu/flags.h"
