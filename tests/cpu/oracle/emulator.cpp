#include "emulator.h"

#include <cstring>

#include "cpu/cpu.h"
#include "framework/devices.h"
#include "framework/memory.h"

// The processor raises its faults through exception(), which delivers them
// through the vector table onto the guest's own stack. The oracle wants the
// vector and error code and the state at the fault, undisturbed even when
// the stack is the faulting thing, so the test program is linked with
// --wrap on exception(): while a case runs, a fault from a handler ends
// the case here instead, as a fault does (EIP back at the instruction, ESP
// back where a handler moved it speculatively). At any other time the
// processor's own exception() runs.
namespace oracle {
namespace {

struct {
  bool armed;
  unsigned vector, error_code;
} capture;

}  // namespace
}  // namespace oracle

extern "C" [[noreturn]] void __real__Z9exceptionjj(unsigned vector, unsigned error_code);

extern "C" [[noreturn]] void __wrap__Z9exceptionjj(unsigned vector, unsigned error_code) {
  auto& k = oracle::capture;
  if (!k.armed) __real__Z9exceptionjj(vector, error_code);
  k.armed = false;
  k.vector = vector;
  k.error_code = error_code;
  qz_cpu_c& c = the_cpu;
  c.gpr[REG_EIP] = c.prev_eip;
  if (c.speculative_esp) c.gpr[REG_ESP] = c.prev_esp;
  c.speculative_esp = 0;
  __builtin_longjmp(c.exception_jmp_buf, 1);
}

namespace oracle {
namespace {

// Vector v of the table leads to STUB_CS:v. A handler that delivers an
// event itself (INTO, BOUND) lands there.
constexpr uint16_t STUB_CS = 0xF000;
constexpr int DELIVERED = -5;  // apart from the outcomes of case.h

wire_hello host;
uint8_t pattern[DATA_SIZE];
uint8_t* window;  // the data window in guest RAM
std::vector<std::pair<uint32_t, uint32_t>> dirty;

uint8_t* guest(uint32_t paddr) { return physical_memory.getHostMemAddr(MEM_WRITE, &the_cpu, paddr); }

// ------------------------------------------------------------- test port

struct {
  port_proxy plan;
  uint32_t items;
} port;

// Where item k of the sequence lies in the window: the proxy MOVS walks it
// in the direction of DF.
uint8_t* port_item(unsigned len) {
  bool down = the_cpu.EFLAGS & EFLAGS_DF;
  uint32_t off = port.plan.offset + (down ? 0 - port.items * len : port.items * len);
  return window + (off % DATA_SIZE);
}

// A block offered to the port (never downwards): it moves up to bulk words
// at once through the hub's bulk fields.
uint32_t port_block() {
  qz_devices_c& hub = device_hub;
  if (!port.plan.bulk || !hub.bulk_io_requested) return 0;
  return hub.bulk_io_requested < port.plan.bulk ? hub.bulk_io_requested : port.plan.bulk;
}

uint32_t port_read(void*, uint32_t, unsigned len) {
  qz_devices_c& hub = device_hub;
  if (len == 2) {
    if (uint32_t n = port_block()) {
      for (uint32_t k = 0; k < n; k++, port.items++) std::memcpy(hub.bulk_io_addr + 2 * k, port_item(2), 2);
      hub.bulk_io_addr += 2 * n;
      hub.bulk_io_done = n;
      return 0;
    }
  }
  uint32_t v = 0;
  std::memcpy(&v, port_item(len), len);
  port.items++;
  return v;
}

// The first word of a block is the one the call carries.
void port_write(void*, uint32_t, uint32_t v, unsigned len) {
  qz_devices_c& hub = device_hub;
  if (len == 2) {
    if (uint32_t n = port_block()) {
      for (uint32_t k = 0; k < n; k++, port.items++) std::memcpy(port_item(2), hub.bulk_io_addr + 2 * k, 2);
      hub.bulk_io_addr += 2 * n;
      hub.bulk_io_done = n;
      return;
    }
  }
  std::memcpy(port_item(len), &v, len);
  port.items++;
}

// ------------------------------------------------------------- segments

void set_segment(unsigned s, uint16_t selector, uint32_t base, uint32_t limit, uint8_t type, bool big) {
  segment_reg_t& r = the_cpu.sregs[s];
  parse_selector(selector, &r);
  if (s == SEG_CS) r.sel_rpl = 0;  // the privilege level of real mode
  r.valid_bits = 1;
  r.present = 1;
  r.is_segment = 1;
  r.dpl = 3;
  r.desc_type = type;
  r.base = base;
  r.limit_scaled = limit;
  r.granularity = 0;
  r.d_b = big;
  r.avl = 0;
}

void set_data_segment(unsigned s, const wire_segment& w, unsigned entry) {
  if (!w.ldt) {
    set_segment(s, host.flat_ds, GUEST_DATA - DATA_ADDR, 0xFFFFFFFF, 3, true);
    return;
  }
  uint8_t type = uint8_t((w.expand_down ? 4 : 0) | (w.read_only ? 0 : 2) | 1);
  uint32_t limit = w.pages ? (w.limit << 12 | 0xFFF) : w.limit;
  set_segment(s, ldt_selector(entry), GUEST_DATA + w.base, limit, type, w.big);
}

void set_code_segment(const wire_case& c) {
  if (c.code_kind == CODE_FLAT32)
    set_segment(SEG_CS, host.flat_cs, GUEST_CODE - CODE_ADDR, 0xFFFFFFFF, 0xB, true);
  else
    set_segment(SEG_CS, ldt_selector(LDT_CS), GUEST_CODE, c.code_limit, 0xB, c.code_kind == CODE_LDT32);
  the_cpu.fetch_mode_mask = the_cpu.sregs[SEG_CS].d_b;
  the_cpu.eip_window_size = 0;
}

// ------------------------------------------------------------------ a run

[[gnu::noinline]] int execute(const decoded_instr_t* i) {
  qz_cpu_c& c = the_cpu;
  c.prev_eip = c.gpr[REG_EIP];
  c.speculative_esp = 0;
  c.gpr[REG_EIP] += i->ilen;
  capture.armed = true;
  if (__builtin_setjmp(c.exception_jmp_buf)) {
    if (capture.armed) {
      capture.armed = false;
      return DELIVERED;
    }
    return int(capture.vector);
  }
  i->execute(i);
  capture.armed = false;
  return NO_FAULT;
}

// The linear address of stack slot SP - n, as a push makes it.
uint32_t below_stack(uint32_t esp, uint32_t n) {
  const segment_reg_t& ss = the_cpu.sregs[SEG_SS];
  return ss.base + (ss.d_b ? esp - n : uint16_t(esp - n));
}

}  // namespace

void emulator_setup(const wire_hello& hello) {
  host = hello;
  for (unsigned v = 0; v < 32; v++) {
    uint16_t entry[2] = {uint16_t(v), STUB_CS};
    std::memcpy(guest(4 * v), entry, 4);
  }
  window = guest(GUEST_DATA);
  std::memset(guest(GUEST_CODE), 0xCC, 4096);
  fill_pattern(pattern);
  std::memcpy(window, pattern, DATA_SIZE);
  dirty.clear();
  device_hub.add_io_read_handler(nullptr, port_read, TEST_PORT, "oracle port", 7);
  device_hub.add_io_write_handler(nullptr, port_write, TEST_PORT, "oracle port", 7);
}

outcome run_emulator(const wire_case& c, const std::vector<patch>& patches, const port_proxy& pp,
                     exclusions* x) {
  qz_cpu_c& cpu = the_cpu;
  for (const auto& [off, len] : dirty) std::memcpy(window + off, pattern + off, len);
  dirty.clear();
  for (const patch& p : patches) std::memcpy(window + p.offset, p.bytes.data(), p.bytes.size());
  port.plan = pp;
  port.items = 0;

  // IF as user mode has it; no flag that traps. The flags first: in real
  // mode their write gives CS the rights of a data segment.
  set_eflags((c.eflags & 0x204DD5) | 0x202);
  set_data_segment(SEG_DS, c.ds, LDT_DS);
  set_data_segment(SEG_ES, c.es, LDT_ES);
  set_data_segment(SEG_SS, c.ss, LDT_SS);
  set_segment(SEG_FS, host.fs, 0, 0xFFFF, 3, false);
  set_segment(SEG_GS, host.gs, 0, 0xFFFF, 3, false);
  set_code_segment(c);
  cpu.cpu_mode = QZ_MODE_IA32_REAL;
  cpu.user_pl = 0;
  invalidate_access_caches();
  std::memcpy(cpu.gpr, c.regs, sizeof c.regs);
  uint32_t start = (c.code_kind == CODE_FLAT32 ? CODE_ADDR : 0) + CODE_OFFSET;
  cpu.gpr[REG_EIP] = start;
  cpu.async_event = 0;
  cpu.inhibit_mask = 0;
  cpu.exception_ext = 0;
  cpu.exception_depth = 0;

  uint8_t bytes[CODE_MAX];
  std::memset(bytes, 0xCC, sizeof bytes);
  std::memcpy(bytes, c.code, c.code_len);
  decoded_instr_t i = {};
  outcome o = {};
  wire_result& r = o.r;
  if (fetchdecode(&i, bytes, 15, c.code_kind != CODE_LDT16) < 0) {
    r.vector = UNDECODABLE;
    return o;
  }
  *x = exceptions_for(row_input(i, bytes, GUEST_DATA));
  // The instruction in the code page too, for reads through CS.
  uint8_t* code = guest(GUEST_CODE + CODE_OFFSET);
  std::memcpy(code, bytes, sizeof bytes);

  uint32_t esp = cpu.gpr[REG_ESP];
  uint8_t frame[6];
  for (uint32_t n = 0; n < 6; n++) {
    uint8_t* b = guest(below_stack(esp, n + 1));
    frame[n] = b ? *b : 0;
  }
  int vector = execute(&i);
  r.error_code = vector >= 0 ? capture.error_code : 0;
  if (vector == DELIVERED || cpu.sregs[SEG_CS].sel_value == STUB_CS) {
    // Delivered through the vector table: put the frame, ESP and CS back;
    // a trap (INTO) leaves EIP after the instruction, a fault at it.
    vector = int(cpu.gpr[REG_EIP] & 0xFF);
    for (uint32_t n = 0; n < 6; n++)
      if (uint8_t* b = guest(below_stack(esp, n + 1))) *b = frame[n];
    cpu.gpr[REG_ESP] = esp;
    set_code_segment(c);
    cpu.gpr[REG_EIP] = vector == 3 || vector == 4 ? start + i.ilen : start;
    r.error_code = 0;
  }
  r.vector = vector;
  std::memcpy(r.regs, cpu.gpr, sizeof r.regs);
  r.eip = cpu.gpr[REG_EIP];
  r.eflags = read_eflags();
  static const unsigned order[6] = {SEG_ES, SEG_CS, SEG_SS, SEG_DS, SEG_FS, SEG_GS};
  for (unsigned s = 0; s < 6; s++) r.sel[s] = cpu.sregs[order[s]].sel_value;
  for_each_diff(window, pattern, [&](uint32_t off, uint32_t len) {
    o.changed.push_back({off, std::vector<uint8_t>(window + off, window + off + len)});
    dirty.emplace_back(off, len);
  });
  r.diff_count = uint32_t(o.changed.size());
  std::memset(code, 0xCC, sizeof bytes);
  return o;
}

}  // namespace oracle
