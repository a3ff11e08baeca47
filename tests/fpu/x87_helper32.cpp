// The 32-bit host side of the x87 replay test: a small Linux program, built
// with -m32, that runs the x87 sequences it reads on standard input natively
// and writes what each one left to standard output. A case starts with
// FNINIT and FRSTOR of its image, its flags and registers; the sequence is
// followed by an FNSAVE into the result page and an INT3, whose signal ends
// the case. A fault ends it earlier: its signal context gives the vector
// and the x87 state that the faulting instruction found.
#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "x87_replay.h"

using namespace x87_replay;

extern "C" {
uint8_t g_image[IMAGE_SIZE];
uint32_t g_eflags;
uint32_t g_regs[8];
uint32_t g_target;
void x87_enter();
}

// ESP stays the helper's own: the sequences use no stack.
asm(R"(
  .text
  .globl x87_enter
  .type x87_enter, @function
x87_enter:
  fninit
  frstor g_image
  pushl g_eflags
  popfl
  movl g_regs, %eax
  movl g_regs+4, %ecx
  movl g_regs+8, %edx
  movl g_regs+12, %ebx
  movl g_regs+20, %ebp
  movl g_regs+24, %esi
  movl g_regs+28, %edi
  jmp *g_target
)");

static sigjmp_buf g_return;
static volatile sig_atomic_t g_running;
static wire_result g_result;
static int g_trapno;
static bool g_timed_out;

static uint8_t* const code_page = reinterpret_cast<uint8_t*>(uintptr_t(CODE_ADDR));
static uint8_t* const window = reinterpret_cast<uint8_t*>(uintptr_t(DATA_ADDR));
static uint8_t* const result_page = reinterpret_cast<uint8_t*>(uintptr_t(RESULT_ADDR));
static uint8_t pattern[DATA_SIZE];

[[noreturn]] static void die(const char* what) {
  std::fprintf(stderr, "x87 helper: %s\n", what);
  _exit(3);
}

static void on_signal(int sig, siginfo_t*, void* context) {
  if (!g_running && sig == SIGALRM) return;  // a loaded host; the watchdog guards cases only
  if (!g_running) {
    std::fprintf(stderr, "x87 helper: signal %d outside a case\n", sig);
    _exit(3);
  }
  const ucontext_t* uc = static_cast<ucontext_t*>(context);
  const greg_t* g = uc->uc_mcontext.gregs;
  static const int order[8] = {REG_EAX, REG_ECX, REG_EDX, REG_EBX, REG_ESP, REG_EBP, REG_ESI, REG_EDI};
  for (int r = 0; r < 8; r++) g_result.regs[r] = uint32_t(g[order[r]]);
  g_result.eip = uint32_t(g[REG_EIP]);
  g_result.eflags = uint32_t(g[REG_EFL]);
  g_trapno = int(g[REG_TRAPNO]);
  g_timed_out = sig == SIGALRM;
  // The 28-byte environment and the eight registers, as FNSAVE lays them out.
  if (uc->uc_mcontext.fpregs) std::memcpy(g_result.state, uc->uc_mcontext.fpregs, IMAGE_SIZE);
  g_running = 0;
  siglongjmp(g_return, 1);
}

// Runs the sequence in the code page and records how it ended.
[[gnu::noinline]] static void execute(const wire_case& k) {
  std::memcpy(g_image, k.image, IMAGE_SIZE);
  std::memcpy(g_regs, k.regs, sizeof g_regs);
  g_eflags = (k.eflags & 0x8D5) | 2;
  g_target = CODE_ADDR + CODE_OFFSET;
  std::memset(&g_result, 0, sizeof g_result);
  alarm(1);
  if (sigsetjmp(g_return, 1) == 0) {
    g_running = 1;
    x87_enter();
  }
  alarm(0);
  asm volatile("pushfl; andl $~0x40100, (%%esp); popfl" ::: "cc", "memory");
  uint8_t* code = code_page + CODE_OFFSET;
  std::memset(code, 0xCC, k.code_len + 7);

  wire_result& r = g_result;
  uint32_t end_of_code = CODE_ADDR + CODE_OFFSET + k.code_len;
  if (g_timed_out) {
    r.vector = TIMED_OUT;
  } else if (g_trapno == 3 && r.eip == end_of_code + 7) {
    r.vector = NO_FAULT;
    r.eip = end_of_code;
    std::memcpy(r.state, result_page, IMAGE_SIZE);
  } else {
    r.vector = g_trapno;
  }
}

static const uint8_t* run_case(const uint8_t* p, const uint8_t* end) {
  wire_case k;
  if (end - p < ptrdiff_t(sizeof k)) die("short batch");
  p = oracle::get_bytes(p, &k, sizeof k);
  if (k.code_len > CODE_CAPACITY || end - p < k.code_len) die("bad case");
  uint8_t* code = code_page + CODE_OFFSET;
  p = oracle::get_bytes(p, code, k.code_len);
  // FNSAVE [RESULT_ADDR], INT3
  uint8_t* tail = code + k.code_len;
  tail[0] = 0xDD;
  tail[1] = 0x35;
  std::memcpy(tail + 2, &RESULT_ADDR, 4);
  tail[6] = 0xCC;
  for (unsigned n = 0; n < k.patch_count; n++) {
    uint32_t offset;
    uint16_t length;
    if (end - p < 6) die("short case");
    p = oracle::get_bytes(p, &offset, 4);
    p = oracle::get_bytes(p, &length, 2);
    if (offset > DATA_SIZE || length > DATA_SIZE - offset || end - p < length) die("bad patch");
    std::memcpy(window + offset, p, length);
    p += length;
  }

  execute(k);
  return p;
}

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

// The result and the window's changed bytes, which go back to the pattern.
static uint8_t* put_result(uint8_t* out, uint8_t* out_end) {
  uint8_t* header = out;
  out += sizeof(wire_result);
  g_result.diff_count = 0;
  oracle::for_each_diff(window, pattern, [&](uint32_t off, uint32_t len) {
    uint16_t n = uint16_t(len);
    if (out_end - out < ptrdiff_t(6 + n)) die("result buffer full");
    out = oracle::put_bytes(out, &off, 4);
    out = oracle::put_bytes(out, &n, 2);
    out = oracle::put_bytes(out, window + off, n);
    std::memcpy(window + off, pattern + off, n);
    g_result.diff_count++;
  });
  oracle::put_bytes(header, &g_result, sizeof g_result);
  return out;
}

static void map_fixed(uint32_t addr, size_t size, int prot) {
  void* want = reinterpret_cast<void*>(uintptr_t(addr));
  void* p = mmap(want, size, prot, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (p != want) die("cannot map the test windows");
}

int main() {
  map_fixed(CODE_ADDR, 4096, PROT_READ | PROT_WRITE | PROT_EXEC);
  map_fixed(DATA_ADDR, DATA_SIZE, PROT_READ | PROT_WRITE);
  map_fixed(RESULT_ADDR, 4096, PROT_READ | PROT_WRITE);
  std::memset(code_page, 0xCC, 4096);
  oracle::fill_pattern(pattern);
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

  wire_hello hello = {HELLO_MAGIC, 0, 0};
  asm("movw %%cs, %0; movw %%ds, %1" : "=r"(hello.cs), "=r"(hello.ds));
  write_all(&hello, sizeof hello);

  static uint8_t out[16 << 20];
  for (;;) {
    uint32_t count, bytes;
    read_all(&count, 4);
    read_all(&bytes, 4);
    uint8_t* in = static_cast<uint8_t*>(std::malloc(bytes ? bytes : 1));
    if (!in) die("out of memory");
    read_all(in, bytes);
    const uint8_t* p = in;
    uint8_t* o = out;
    for (uint32_t n = 0; n < count; n++) {
      p = run_case(p, in + bytes);
      o = put_result(o, out + sizeof out);
    }
    std::free(in);
    uint32_t size = uint32_t(o - out);
    write_all(&size, 4);
    write_all(out, size);
  }
}
