// The 32-bit side of the instruction oracle: a small Linux program, built
// with -m32, that runs the cases it reads on standard input natively and
// writes what each one left to standard output. A case runs with its own
// registers, flags and segments (LDT descriptors made with modify_ldt, for
// 16-bit code, 16-bit stacks, limits and expand-down segments); it ends in
// a signal: the INT3 filler after the instruction (or at a branch target),
// or the instruction's own fault, whose vector and error code the signal
// context carries.
#include <asm/ldt.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "case.h"

using namespace oracle;

// What the entry stub loads; the offsets are fixed in the stub below.
struct entry_t {
  uint32_t eflags;
  uint32_t regs[8];
  uint32_t target_offset;
  uint16_t target_selector;
  uint16_t es, ss, ds;
};
static_assert(offsetof(entry_t, regs) == 4 && offsetof(entry_t, target_offset) == 36 &&
              offsetof(entry_t, target_selector) == 40 && offsetof(entry_t, es) == 42 &&
              offsetof(entry_t, ss) == 44 && offsetof(entry_t, ds) == 46);

extern "C" {
entry_t g_entry;
void oracle_enter();
extern char oracle_enter_end[1];
}

// Flags first, from the helper's own stack; then the segments and the
// registers (no instruction after the POPF changes a flag); DS last, after
// which the far pointer is read through CS.
asm(R"(
  .text
  .globl oracle_enter
  .type oracle_enter, @function
oracle_enter:
  pushl g_entry
  popfl
  movw g_entry+42, %es
  movw g_entry+44, %ss
  movl g_entry+20, %esp
  movl g_entry+4, %eax
  movl g_entry+8, %ecx
  movl g_entry+12, %edx
  movl g_entry+16, %ebx
  movl g_entry+24, %ebp
  movl g_entry+28, %esi
  movl g_entry+32, %edi
  movw g_entry+46, %ds
  ljmp *%cs:g_entry+36
  .globl oracle_enter_end
oracle_enter_end:
)");

#ifdef ORACLE_FX_STATE
// The case's x87 and SSE state, loaded before the entry.
extern "C" {
alignas(16) uint8_t g_fx_in[512];
void oracle_enter_fx();
}
asm(R"(
  .text
  .globl oracle_enter_fx
  .type oracle_enter_fx, @function
oracle_enter_fx:
  fxrstor g_fx_in
  jmp oracle_enter
)");
static uint8_t g_fx_out[FX_BYTES];
#endif

static sigjmp_buf g_return;
static volatile sig_atomic_t g_running;
static volatile sig_atomic_t g_timed_out;
static wire_result g_result;
static int g_trapno;
static uint32_t g_fault_address;

static uint8_t* const code_page = reinterpret_cast<uint8_t*>(uintptr_t(CODE_ADDR));
static uint8_t* const window = reinterpret_cast<uint8_t*>(uintptr_t(DATA_ADDR));
static uint8_t pattern[DATA_SIZE];
static uint16_t flat_cs, flat_ds;

[[noreturn]] static void die(const char* what) {
  std::fprintf(stderr, "oracle helper: %s\n", what);
  _exit(3);
}

static void on_signal(int sig, siginfo_t* info, void* context) {
  if (!g_running && sig == SIGALRM) {
    // A loaded host can let the watchdog run out between cases: it only
    // guards the case, so it starts again for the next one.
    alarm(1);
    return;
  }
  if (!g_running) {
    std::fprintf(stderr, "oracle helper: signal %d outside a case\n", sig);
    _exit(3);
  }
  const greg_t* g = static_cast<ucontext_t*>(context)->uc_mcontext.gregs;
  static const int order[8] = {REG_EAX, REG_ECX, REG_EDX, REG_EBX, REG_ESP, REG_EBP, REG_ESI, REG_EDI};
  for (int r = 0; r < 8; r++) g_result.regs[r] = uint32_t(g[order[r]]);
  g_result.eip = uint32_t(g[REG_EIP]);
  g_result.eflags = uint32_t(g[REG_EFL]);
  static const int sels[6] = {REG_ES, REG_CS, REG_SS, REG_DS, REG_FS, REG_GS};
  for (int s = 0; s < 6; s++) g_result.sel[s] = uint16_t(g[sels[s]]);
  g_trapno = sig == SIGALRM ? -1 : int(g[REG_TRAPNO]);
  g_result.error_code = uint32_t(g[REG_ERR]);
  g_fault_address = uint32_t(reinterpret_cast<uintptr_t>(info->si_addr));
#ifdef ORACLE_FX_STATE
  // The kernel's frame holds the FSAVE header, then the FXSAVE image.
  const uint8_t* fp = reinterpret_cast<const uint8_t*>(static_cast<ucontext_t*>(context)->uc_mcontext.fpregs);
  if (fp[110] != 0 || fp[111] != 0) {
    std::fprintf(stderr, "oracle helper: no FXSAVE image in the signal frame\n");
    _exit(3);
  }
  std::memcpy(g_fx_out, fp + 112, FX_BYTES);
  // The last-instruction pointers (host addresses, and saved only with a
  // pending exception on some processors) and MXCSR_MASK are the host's own.
  std::memset(g_fx_out + 6, 0, 18);
  std::memset(g_fx_out + 28, 0, 4);
#endif
  g_timed_out = sig == SIGALRM;
  g_running = 0;
  siglongjmp(g_return, 1);
}

// ------------------------------------------------------------ descriptors

static user_desc written[8];

static void write_ldt(const user_desc& d) {
  if (std::memcmp(&written[d.entry_number], &d, sizeof d) == 0) return;
  if (syscall(SYS_modify_ldt, 0x11, &d, sizeof d) != 0) die("modify_ldt failed");
  written[d.entry_number] = d;
}

static uint16_t data_segment(const wire_segment& s, unsigned entry) {
  if (!s.ldt) return flat_ds;
  user_desc d = {};
  d.entry_number = entry;
  d.base_addr = DATA_ADDR + s.base;
  d.limit = s.limit;
  d.seg_32bit = s.big;
  d.contents = s.expand_down ? MODIFY_LDT_CONTENTS_STACK : MODIFY_LDT_CONTENTS_DATA;
  d.read_exec_only = s.read_only;
  d.limit_in_pages = s.pages;
  d.useable = 1;
  write_ldt(d);
  return ldt_selector(entry);
}

// The case's code segment; with flat code, an LDT code segment besides
// (for far transfers) when the case asks for one.
static uint16_t code_segment(const wire_case& k) {
  uint8_t kind = k.code_kind == CODE_FLAT32 ? k.ldt_code : k.code_kind;
  if (kind != CODE_FLAT32) {
    user_desc d = {};
    d.entry_number = LDT_CS;
    d.base_addr = CODE_ADDR;
    d.limit = k.code_limit;
    d.seg_32bit = kind == CODE_LDT32;
    d.contents = MODIFY_LDT_CONTENTS_CODE;
    d.useable = 1;
    write_ldt(d);
  }
  return k.code_kind == CODE_FLAT32 ? flat_cs : ldt_selector(LDT_CS);
}

// ------------------------------------------------------------------ a case

// Puts a case's patches, which start at p, into the window; returns the
// position after them.
static const uint8_t* apply_patches(const wire_case& k, const uint8_t* p, const uint8_t* end) {
  for (unsigned n = 0; n < k.patch_count; n++) {
    uint32_t offset;
    uint16_t length;
    if (end - p < 6) die("short case");
    p = get_bytes(p, &offset, 4);
    p = get_bytes(p, &length, 2);
    if (offset > DATA_SIZE || length > DATA_SIZE - offset || end - p < length) die("bad patch");
    std::memcpy(window + offset, p, length);
    p += length;
  }
  return p;
}

static void run_case(const wire_case& k) {
  if (k.code_len == 0 || k.code_len > CODE_MAX) die("bad case");
  std::memcpy(code_page + CODE_OFFSET, k.code, k.code_len);

  g_entry.eflags = k.eflags;
  std::memcpy(g_entry.regs, k.regs, sizeof g_entry.regs);
  g_entry.ds = data_segment(k.ds, LDT_DS);
  g_entry.es = data_segment(k.es, LDT_ES);
  g_entry.ss = data_segment(k.ss, LDT_SS);
  g_entry.target_selector = code_segment(k);
  uint32_t code_base = k.code_kind == CODE_FLAT32 ? CODE_ADDR : 0;
  g_entry.target_offset = code_base + CODE_OFFSET;

  std::memset(&g_result, 0, sizeof g_result);
  if (sigsetjmp(g_return, 1) == 0) {
    g_running = 1;
#ifdef ORACLE_FX_STATE
    std::memcpy(g_fx_in, window + FX_IN, sizeof g_fx_in);
    oracle_enter_fx();
#else
    oracle_enter();
#endif
  }
#ifdef ORACLE_FX_STATE
  std::memcpy(window + FX_OUT, g_fx_out, FX_BYTES);
#endif
  // A case may have left AC (alignment checks) or TF set; the signal
  // delivery cleared only DF.
  asm volatile("pushfl; andl $~0x40100, (%%esp); popfl" ::: "cc", "memory");
  std::memset(code_page + CODE_OFFSET, 0xCC, k.code_len);

  // The INT3 filler reports the address after it: the instruction ended
  // there. An INT3 inside the instruction is the instruction's own. A
  // page fault on fetching at EIP comes after a branch that ended outside
  // the code page.
  wire_result& r = g_result;
  r.vector = g_timed_out ? TIMED_OUT : g_trapno;
  uint32_t base = r.sel[1] == flat_cs ? 0 : CODE_ADDR;
  uint32_t stub = uint32_t(reinterpret_cast<uintptr_t>(&oracle_enter));
  if (r.sel[1] == flat_cs && r.eip >= stub &&
      r.eip < uint32_t(reinterpret_cast<uintptr_t>(oracle_enter_end))) {
    r.vector = REFUSED;
    return;
  }
  if (g_trapno == 14 && g_fault_address == base + r.eip) {
    r.vector = NO_FAULT;
    r.error_code = 0;
  }
  if (g_trapno == 3) {
    uint32_t at = base + r.eip - 1;
    if (at < CODE_ADDR + CODE_OFFSET || at >= CODE_ADDR + CODE_OFFSET + k.code_len) {
      r.eip--;
      r.vector = NO_FAULT;
      r.error_code = 0;
    }
  }
  // Without an error code the context holds whatever the kernel left.
  if (r.vector != 8 && (r.vector < 10 || r.vector > 14) && r.vector != 17) r.error_code = 0;
}

// ------------------------------------------------------------------- I/O

static void read_all(void* dst, size_t n) {
  uint8_t* d = static_cast<uint8_t*>(dst);
  while (n) {
    ssize_t got = read(0, d, n);
    if (got == 0) _exit(0);
    if (got < 0) die("read failed");
    d += got;
    n -= size_t(got);
  }
}

static void write_all(const void* src, size_t n) {
  const uint8_t* s = static_cast<const uint8_t*>(src);
  while (n) {
    ssize_t put = write(1, s, n);
    if (put <= 0) die("write failed");
    s += put;
    n -= size_t(put);
  }
}

// The result of the last case and the window's changed bytes, which are
// then put back to the pattern.
static uint8_t* put_result(uint8_t* out, uint8_t* out_end) {
  uint8_t* header = out;
  out += sizeof(wire_result);
  g_result.diff_count = 0;
  for_each_diff(window, pattern, [&](uint32_t off, uint32_t len) {
    uint16_t n = uint16_t(len);
    if (out_end - out < ptrdiff_t(6 + n)) die("result buffer full");
    out = put_bytes(out, &off, 4);
    out = put_bytes(out, &n, 2);
    out = put_bytes(out, window + off, n);
    std::memcpy(window + off, pattern + off, n);
    g_result.diff_count++;
  });
  put_bytes(header, &g_result, sizeof g_result);
  return out;
}

static void* map_fixed(uint32_t addr, size_t size, int prot) {
  void* want = reinterpret_cast<void*>(uintptr_t(addr));
  void* p = mmap(want, size, prot, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (p != want) die("cannot map the test windows");
  return p;
}

int main() {
  map_fixed(CODE_ADDR, 4096, PROT_READ | PROT_WRITE | PROT_EXEC);
  map_fixed(DATA_ADDR, DATA_SIZE, PROT_READ | PROT_WRITE);
  std::memset(code_page, 0xCC, 4096);
  fill_pattern(pattern);
  std::memcpy(window, pattern, DATA_SIZE);

  static uint8_t alt_stack[65536];
  stack_t ss = {};
  ss.ss_sp = alt_stack;
  ss.ss_size = sizeof alt_stack;
  if (sigaltstack(&ss, nullptr) != 0) die("sigaltstack failed");
  struct sigaction sa = {};
  sa.sa_sigaction = on_signal;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGALRM}) sigaction(sig, &sa, nullptr);

  uint16_t fs, gs;
  asm("movw %%cs, %0; movw %%ds, %1; movw %%fs, %2; movw %%gs, %3"
      : "=r"(flat_cs), "=r"(flat_ds), "=r"(fs), "=r"(gs));
  wire_hello hello = {HELLO_MAGIC, flat_cs, flat_ds, fs, gs, {}, {}};
  for (unsigned n = 1; n < HOST_GDT_ENTRIES; n++) {
    uint32_t selector = n << 3 | 3, rights = 0, limit = 0;
    asm("lar %2, %0; jz 1f; xorl %0, %0; 1: lsl %2, %1; jz 2f; xorl %1, %1; 2:"
        : "+r"(rights), "+r"(limit)
        : "r"(selector)
        : "cc");
    hello.gdt_rights[n] = rights;
    hello.gdt_limit[n] = limit;
  }
  write_all(&hello, sizeof hello);

  static uint8_t out[64 << 20];
  for (;;) {
    uint32_t count, bytes;
    read_all(&count, 4);
    read_all(&bytes, 4);
    uint8_t* in = static_cast<uint8_t*>(std::malloc(bytes ? bytes : 1));
    if (!in) die("out of memory");
    read_all(in, bytes);
    const uint8_t* p = in;
    const uint8_t* end = in + bytes;
    uint8_t* o = out;
    // A case that runs away ends at the alarm.
    alarm(1);
    for (uint32_t n = 0; n < count; n++) {
      wire_case k;
      if (end - p < ptrdiff_t(sizeof k)) die("short batch");
      p = get_bytes(p, &k, sizeof k);
      p = apply_patches(k, p, end);
      run_case(k);
      o = put_result(o, out + sizeof out);
      alarm(1);
    }
    alarm(0);
    std::free(in);
    uint32_t size = uint32_t(o - out);
    write_all(&size, 4);
    write_all(out, size);
  }
}
