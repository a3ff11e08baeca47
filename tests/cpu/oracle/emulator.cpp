#include "emulator.h"

#include <cstring>

#include "cpu/cpu.h"
#include "framework/devices.h"
#include "framework/memory.h"

// A case runs at CPL 3 in protected mode, as on the host: its segment
// registers are set as loads of the descriptors of a GDT and LDT that copy
// the host's would set them, and a fault goes through the IDT to a ring-0
// stub on a stack of its own (from the TSS), so that the frame there gives
// the vector, the error code and the state at the fault, however the
// guest's own stack stands.
namespace oracle {
namespace {

// Guest physical addresses of the system tables, below the code page.
constexpr uint32_t GUEST_GDT = 0x100000, GUEST_IDT = 0x101000, GUEST_TSS = 0x102000, GUEST_LDT = 0x105000;
constexpr uint32_t RING0_STACK = 0x110000;  // its top
// The processor's own GDT entries, above the host's selectors.
constexpr uint16_t RING0_CS = 24 << 3, RING0_SS = 25 << 3, TSS_SEL = 26 << 3, LDT_SEL = 27 << 3;
constexpr unsigned GDT_ENTRIES = 28;
// The I/O permission bitmap opens the test port only.
constexpr uint32_t IO_MAP = 0x68, TSS_LIMIT = IO_MAP + 8192;
constexpr int DELIVERED = -5;  // apart from the outcomes of case.h

wire_hello host;
fx_state_io fx_io;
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

// A descriptor: base, 20-bit limit, access byte (P, DPL, S, type), flags
// (G 8, D/B 4).
uint64_t descriptor(uint32_t base, uint32_t limit, uint8_t access, uint8_t flags) {
  return (limit & 0xFFFF) | uint64_t(base & 0xFFFFFF) << 16 | uint64_t(access) << 40 |
         uint64_t((limit >> 16) & 0xF) << 48 | uint64_t(flags) << 52 | uint64_t(base >> 24) << 56;
}

void put_descriptor(uint32_t table, uint16_t selector, uint64_t d) {
  std::memcpy(guest(table + (selector & ~7u)), &d, 8);
}

// The cache of segment register s as a load of the descriptor would leave
// it (the accessed bit is set in the descriptors already).
void set_segment(unsigned s, uint16_t selector, uint32_t base, uint32_t limit, uint8_t type, bool big) {
  segment_reg_t& r = the_cpu.sregs[s];
  parse_selector(selector, &r);
  r.valid_bits = 1;
  r.present = 1;
  r.is_segment = 1;
  r.dpl = 3;
  r.desc_type = type;
  r.base = base;
  r.limit_scaled = limit;
  r.granularity = limit > 0xFFFFF;
  r.d_b = big;
  r.avl = 0;
}

// The flat segments of the host's GDT, with the windows' guest base.
constexpr uint32_t FLAT_BASE = GUEST_DATA - DATA_ADDR;

void set_data_segment(unsigned s, const wire_segment& w, unsigned entry) {
  uint8_t type = uint8_t((w.expand_down ? 4 : 0) | (w.read_only ? 0 : 2) | 1);
  if (!w.ldt) {
    set_segment(s, host.flat_ds, FLAT_BASE, 0xFFFFFFFF, 3, true);
    return;
  }
  uint32_t limit = w.pages ? (w.limit << 12 | 0xFFF) : w.limit;
  set_segment(s, ldt_selector(entry), GUEST_DATA + w.base, limit, type, w.big);
  put_descriptor(GUEST_LDT, ldt_selector(entry),
                 descriptor(GUEST_DATA + w.base, w.limit, uint8_t(0xF0 | type),
                            uint8_t((w.pages ? 8 : 0) | (w.big ? 4 : 0))));
}

void set_code_segment(const wire_case& c) {
  uint8_t kind = c.code_kind == CODE_FLAT32 ? c.ldt_code : c.code_kind;
  bool big = kind == CODE_LDT32;
  if (kind != CODE_FLAT32)
    put_descriptor(GUEST_LDT, ldt_selector(LDT_CS), descriptor(GUEST_CODE, c.code_limit, 0xFB, big ? 4 : 0));
  if (c.code_kind == CODE_FLAT32)
    set_segment(SEG_CS, host.flat_cs, FLAT_BASE, 0xFFFFFFFF, 0xB, true);
  else
    set_segment(SEG_CS, ldt_selector(LDT_CS), GUEST_CODE, c.code_limit, 0xB, big);
  the_cpu.fetch_mode_mask = the_cpu.sregs[SEG_CS].d_b;
  the_cpu.eip_window_size = 0;
}

// The system registers as loads of the tables would leave them.
void set_system_segment(segment_reg_t& r, uint16_t selector, uint32_t base, uint32_t limit, uint8_t type) {
  parse_selector(selector, &r);
  r.valid_bits = 1;
  r.present = 1;
  r.is_segment = 0;
  r.dpl = 0;
  r.desc_type = type;
  r.base = base;
  r.limit_scaled = limit;
  r.granularity = 0;
  r.d_b = 0;
}

// ------------------------------------------------------------------ a run

[[gnu::noinline]] int execute(const decoded_instr_t* i) {
  qz_cpu_c& c = the_cpu;
  c.prev_eip = c.gpr[REG_EIP];
  c.speculative_esp = 0;
  c.gpr[REG_EIP] += i->ilen;
  if (__builtin_setjmp(c.exception_jmp_buf)) return DELIVERED;
  i->execute(i);
  return NO_FAULT;
}

uint32_t guest_dword(uint32_t paddr) {
  uint32_t v;
  std::memcpy(&v, guest(paddr), 4);
  return v;
}

}  // namespace

void set_fx_state_io(const fx_state_io& io) { fx_io = io; }

void emulator_setup(const wire_hello& hello) {
  host = hello;
  // GDT: the host's user-visible descriptors as LAR and LSL showed them
  // (with the windows' guest base for the flat ones; the others' bases do
  // not matter to a load), then the ring-0 code and stack of the stub, the
  // TSS and the LDT.
  std::memset(guest(GUEST_GDT), 0, GDT_ENTRIES * 8);
  for (unsigned n = 1; n < HOST_GDT_ENTRIES; n++) {
    uint32_t rights = host.gdt_rights[n], limit = host.gdt_limit[n];
    if (!rights) continue;
    bool pages = rights & 0x800000;
    uint16_t selector = uint16_t(n << 3);
    uint32_t base = selector == (host.flat_cs & ~7u) || selector == (host.flat_ds & ~7u) ? FLAT_BASE : 0;
    put_descriptor(
        GUEST_GDT, selector,
        descriptor(base, pages ? limit >> 12 : limit, uint8_t(rights >> 8), uint8_t(rights >> 20)));
  }
  put_descriptor(GUEST_GDT, RING0_CS, descriptor(0, 0xFFFFF, 0x9B, 0xC));
  put_descriptor(GUEST_GDT, RING0_SS, descriptor(0, 0xFFFFF, 0x93, 0xC));
  put_descriptor(GUEST_GDT, TSS_SEL, descriptor(GUEST_TSS, TSS_LIMIT, 0x8B, 0));
  put_descriptor(GUEST_GDT, LDT_SEL, descriptor(GUEST_LDT, 5 * 8 - 1, 0x82, 0));
  // IDT: interrupt gates to RING0_CS:vector; INT3 and INTO may be raised
  // from user mode, as under Linux.
  for (uint32_t v = 0; v < 32; v++) {
    unsigned dpl = v == 3 || v == 4 ? 3 : 0;
    uint64_t gate = v | uint64_t(RING0_CS) << 16 | uint64_t(0x8E | dpl << 5) << 40;
    std::memcpy(guest(GUEST_IDT + 8 * v), &gate, 8);
  }
  // TSS: the stub's stack; the I/O bitmap.
  std::memset(guest(GUEST_TSS), 0, IO_MAP);
  uint32_t esp0 = RING0_STACK;
  std::memcpy(guest(GUEST_TSS + 4), &esp0, 4);
  uint16_t ss0 = RING0_SS, map = IO_MAP;
  std::memcpy(guest(GUEST_TSS + 8), &ss0, 2);
  std::memcpy(guest(GUEST_TSS + 0x66), &map, 2);
  std::memset(guest(GUEST_TSS + IO_MAP), 0xFF, 8193);
  *guest(GUEST_TSS + IO_MAP + TEST_PORT / 8) = 0;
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

  cpu.CR0 |= 1;
  cpu.GDTR = {GUEST_GDT, uint16_t(GDT_ENTRIES * 8 - 1)};
  cpu.IDTR = {GUEST_IDT, 32 * 8 - 1};
  set_system_segment(cpu.TR, TSS_SEL, GUEST_TSS, TSS_LIMIT, 11);
  set_system_segment(cpu.LDTR, LDT_SEL, GUEST_LDT, 5 * 8 - 1, 2);
  std::memset(guest(GUEST_LDT), 0, 5 * 8);
  // IF as user mode has it; no flag that traps.
  set_eflags((c.eflags & 0x244DD5) | 0x202);
  set_data_segment(SEG_DS, c.ds, LDT_DS);
  set_data_segment(SEG_ES, c.es, LDT_ES);
  set_data_segment(SEG_SS, c.ss, LDT_SS);
  set_segment(SEG_FS, host.fs, 0, 0xFFFF, 3, false);
  set_segment(SEG_GS, host.gs, 0, 0xFFFF, 3, false);
  if (host.fs < 4) the_cpu.sregs[SEG_FS].valid_bits = 0;  // a null selector
  set_code_segment(c);
  update_cpu_mode();
  invalidate_access_caches();
  std::memcpy(cpu.gpr, c.regs, sizeof c.regs);
  uint32_t start = (c.code_kind == CODE_FLAT32 ? CODE_ADDR : 0) + CODE_OFFSET;
  cpu.gpr[REG_EIP] = start;
  cpu.async_event = 0;
  cpu.inhibit_mask = 0;
  cpu.exception_ext = 0;
  cpu.exception_depth = 0;

  // The bytes, and INT3 filler as far as the longest instruction that
  // starts in them reaches.
  uint8_t bytes[CODE_MAX + 15];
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
  std::memcpy(code, bytes, CODE_MAX);

  if (fx_io.load) fx_io.load(window + FX_IN);
  int vector = execute(&i);
  // A case of several instructions runs on while each one falls through to
  // the next, as the host runs them up to the INT3 filler.
  bool undecodable = false;
  for (uint32_t at = i.ilen; vector == NO_FAULT && at < c.code_len && cpu.sregs[SEG_CS].sel_value != RING0_CS &&
                             cpu.gpr[REG_EIP] == start + at;
       at += i.ilen) {
    if (fetchdecode(&i, bytes + at, 15, c.code_kind != CODE_LDT16) < 0) {
      undecodable = true;
      break;
    }
    exclusions more = exceptions_for(row_input(i, bytes + at, GUEST_DATA));
    x->everything |= more.everything;
    x->flags |= more.flags;
    for (unsigned n = 0; n < 8; n++) x->reg_bits[n] |= more.reg_bits[n];
    x->memory.insert(x->memory.end(), more.memory.begin(), more.memory.end());
    x->rows.insert(x->rows.end(), more.rows.begin(), more.rows.end());
    vector = execute(&i);
  }
  if (fx_io.store) fx_io.store(window + FX_OUT);
  std::memcpy(r.regs, cpu.gpr, sizeof r.regs);
  r.eip = cpu.gpr[REG_EIP];
  r.eflags = read_eflags();
  static const unsigned order[6] = {SEG_ES, SEG_CS, SEG_SS, SEG_DS, SEG_FS, SEG_GS};
  for (unsigned s = 0; s < 6; s++) r.sel[s] = cpu.sregs[order[s]].sel_value;
  r.vector = NO_FAULT;
  if (cpu.sregs[SEG_CS].sel_value == RING0_CS) {
    // In the stub: the frame holds the state at the fault (or after a trap).
    uint32_t frame = cpu.gpr[REG_ESP];
    bool error = RING0_STACK - frame == 24;
    r.vector = int32_t(cpu.gpr[REG_EIP]);
    r.error_code = error ? guest_dword(frame) : 0;
    if (error) frame += 4;
    r.eip = guest_dword(frame);
    r.sel[1] = uint16_t(guest_dword(frame + 4));
    r.eflags = guest_dword(frame + 8);
    r.regs[REG_ESP] = guest_dword(frame + 12);
    r.sel[2] = uint16_t(guest_dword(frame + 16));
  } else if (vector == DELIVERED) {
    r.vector = SHUT_DOWN;  // no frame: the processor reset or shut down
  }
  for_each_diff(window, pattern, [&](uint32_t off, uint32_t len) {
    o.changed.push_back({off, std::vector<uint8_t>(window + off, window + off + len)});
    dirty.emplace_back(off, len);
  });
  r.diff_count = uint32_t(o.changed.size());
  std::memset(code, 0xCC, CODE_MAX);
  if (undecodable) r.vector = UNDECODABLE;
  return o;
}

}  // namespace oracle
