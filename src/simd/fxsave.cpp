// FXSAVE and FXRSTOR with the 512-byte image of the x87 and SSE state, XSAVE
// and XRSTOR with that image and the XSAVE header, and XGETBV and XSETBV on
// XCR0. The save side changes no state; the restore side loads field by
// field, so a fault part-way leaves the earlier fields loaded.
#include <cstring>

#include "cpu/decoder.h"
#include "simd/sse_float.h"

namespace {

constexpr uint32_t CR4_OSXSAVE = 0x40000;
constexpr uint64_t XSTATE_X87 = 1, XSTATE_SSE = 2;

// These copy in host byte order, which matches the image on a little-endian host; memcpy keeps
// unaligned offsets legal.
inline void put16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }
inline void put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
inline uint16_t get16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
inline uint32_t get32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

inline bool has(uint32_t isa) { return the_cpu.isa_extensions_bitmask & isa; }

// FXSAVE and FXRSTOR test TS before EM, and nothing when MMX is not offered.
void fx_entry_checks() {
  if (!has(ISA_MMX)) return;
  if (the_cpu.CR0 & CR0_TS) exception(7, 0);
  if (the_cpu.CR0 & CR0_EM) exception(6, 0);
}

// Unlike fx_entry_checks, this does not look at EM, and a clear OSXSAVE bit wins over TS.
void xsave_entry_checks() {
  if (!(the_cpu.CR4 & CR4_OSXSAVE)) exception(6, 0);
  if (the_cpu.CR0 & CR0_TS) exception(7, 0);
}

// Bytes 0-15: control, status, abridged tag, opcode, instruction pointer.
void x87_header(uint8_t* b) {
  const fpu_state_t& f = the_cpu.fpu_state;
  std::memset(b, 0, 16);
  put16(b, f.cwd);
  put16(b + 2, fpu_status_word());
  b[4] = fpu_abridged_tag_word();
  put16(b + 6, f.foo);
  put32(b + 8, f.fip);
  put32(b + 12, f.fcs);
}

// Returns the abridged tag byte, loaded last by the caller.
uint8_t load_x87_header(const uint8_t* b) {
  // The status word carries TOP, which ST(k) counts from, so this must run before load_registers.
  // The tag byte has one bit for each register, while the full tag word also depends on their
  // contents, so it has to wait until they are loaded.
  fpu_state_t& f = the_cpu.fpu_state;
  f.cwd = get16(b);
  fpu_load_status_word(get16(b + 2));
  f.foo = get16(b + 6) & 0x7FF;
  f.fip = get32(b + 8);
  f.fcs = get16(b + 12);
  return b[4];
}

// Each ST(k) fills a 16-byte slot: 8 bytes of significand, 2 of sign and exponent, 6 of zero.
// ST(2) goes to a + 64.
void save_registers(unsigned seg, uint32_t a) {
  for (unsigned k = 0; k < 8; k++) {
    const fx80_t& st = fpu_st(k);
    uint8_t slot[16] = {};
    std::memcpy(slot, &st.fraction, 8);
    put16(slot + 8, st.exp);
    write_virtual_dqword(seg, a + 32 + 16 * k, slot);
  }
}

void load_registers(unsigned seg, uint32_t a) {
  for (unsigned k = 0; k < 8; k++) {
    fx80_t& st = fpu_st(k);
    st.fraction = read_virtual_qword(seg, a + 32 + 16 * k);
    st.exp = read_virtual_word(seg, a + 40 + 16 * k);
  }
}

// The XMM area follows the eight x87 slots: 32 + 8 * 16 = 160, so XMM7 ends at byte 287.
void save_xmm(unsigned seg, uint32_t a) {
  for (unsigned n = 0; n < 8; n++) write_virtual_dqword(seg, a + 160 + 16 * n, &xmm_reg(n));
}

void load_xmm(unsigned seg, uint32_t a) {
  for (unsigned n = 0; n < 8; n++) {
    // Read into a copy first, so a faulting read cannot leave a register half loaded.
    xmm_reg_t v;
    read_virtual_dqword(seg, a + 160 + 16 * n, &v);
    xmm_reg(n) = v;
  }
}

void load_mxcsr(uint32_t v) {
  if (v & ~the_cpu.sse_state.mxcsr_mask) exception(13, 0);
  mxcsr() = v;
}

void FXSAVE_M(const decoded_instr_t* i) {
  fx_entry_checks();
  uint32_t a = i->resolve_ea(i);
  uint8_t b[16];
  x87_header(b);
  // This first write checks the alignment for the whole image; the later addresses are a plus
  // multiples of 16.
  write_virtual_dqword_aligned(i->seg, a, b);
  const fpu_state_t& f = the_cpu.fpu_state;
  std::memset(b, 0, 16);
  put32(b, f.fdp);
  put32(b + 4, f.fds);
  if (has(ISA_SSE)) {
    put32(b + 8, mxcsr());
    put32(b + 12, the_cpu.sse_state.mxcsr_mask);
  }
  write_virtual_dqword(i->seg, a + 16, b);
  save_registers(i->seg, a);
  if (has(ISA_SSE)) save_xmm(i->seg, a);
}

void FXRSTOR_M(const decoded_instr_t* i) {
  fx_entry_checks();
  uint32_t a = i->resolve_ea(i);
  uint8_t b[16];
  read_virtual_dqword_aligned(i->seg, a, b);
  uint8_t abridged = load_x87_header(b);
  read_virtual_dqword(i->seg, a + 16, b);
  fpu_state_t& f = the_cpu.fpu_state;
  f.fdp = get32(b);
  f.fds = get16(b + 4);
  if (has(ISA_SSE)) load_mxcsr(get32(b + 8));
  load_registers(i->seg, a);
  fpu_load_abridged_tag_word(abridged);
  fpu_update_summary();
  // With OSFXSR clear the XMM registers keep their values, though MXCSR has been loaded; FXSAVE_M
  // makes no such test.
  if (has(ISA_SSE) && (the_cpu.CR4 & CR4_OSFXSR)) load_xmm(i->seg, a);
}

uint32_t xsave_address(const decoded_instr_t* i) {
  uint32_t a = i->resolve_ea(i);
  // The linear address must be a multiple of 64, not the offset: base 0x10 with offset 0x30
  // passes.
  if ((the_cpu.sregs[i->seg].base + a) & 63) exception(13, 0);
  return a;
}

// Each component writes only its own bytes of the image, and the header
// only XSTATE_BV, so the image never grows past the size leaf 0xD gives.
void XSAVE_M(const decoded_instr_t* i) {
  xsave_entry_checks();
  uint32_t a = xsave_address(i);
  // EDX is not consulted: XSETBV admits no XCR0 bit above bit 1, so the upper half of the mask
  // could select nothing.
  uint64_t rfbm = the_cpu.XCR0 & the_cpu.gpr[REG_EAX];
  // The old bits are kept for components not requested: an old value of 2 and a request for x87
  // alone give 3.
  uint64_t bv = read_virtual_qword(i->seg, a + 512);
  if (rfbm & XSTATE_X87) {
    uint8_t b[16];
    x87_header(b);
    write_virtual_dqword(i->seg, a, b);
    write_virtual_dword(i->seg, a + 16, the_cpu.fpu_state.fdp);
    write_virtual_dword(i->seg, a + 20, the_cpu.fpu_state.fds);
    save_registers(i->seg, a);
    bv |= XSTATE_X87;
  }
  if (rfbm & XSTATE_SSE) {
    write_virtual_dword(i->seg, a + 24, mxcsr());
    write_virtual_dword(i->seg, a + 28, the_cpu.sse_state.mxcsr_mask);
    save_xmm(i->seg, a);
    bv |= XSTATE_SSE;
  }
  write_virtual_qword(i->seg, a + 512, bv);
}

void XRSTOR_M(const decoded_instr_t* i) {
  xsave_entry_checks();
  uint32_t a = xsave_address(i);
  uint64_t rfbm = the_cpu.XCR0 & the_cpu.gpr[REG_EAX];
  uint64_t bv = read_virtual_qword(i->seg, a + 512);
  uint64_t comp = read_virtual_qword(i->seg, a + 520), rsvd = read_virtual_qword(i->seg, a + 528);
  // Tests the header before loading any state. A bit outside XCR0 faults even if EAX did not ask
  // for that component.
  if ((bv & ~uint64_t(the_cpu.XCR0)) || comp || rsvd) exception(13, 0);
  fpu_state_t& f = the_cpu.fpu_state;
  if (rfbm & XSTATE_X87) {
    if (bv & XSTATE_X87) {
      uint8_t b[16];
      read_virtual_dqword(i->seg, a, b);
      uint8_t abridged = load_x87_header(b);
      f.fdp = read_virtual_dword(i->seg, a + 16);
      f.fds = read_virtual_word(i->seg, a + 20);
      load_registers(i->seg, a);
      fpu_load_abridged_tag_word(abridged);
      fpu_update_summary();
    } else {
      // Requested but absent from XSTATE_BV: the unit gets its initial state, all registers tagged
      // empty and zeroed, without reading the x87 part of the image.
      f.cwd = 0x037F;
      f.swd = 0;
      f.twd = 0xFFFF;
      f.tos = 0;
      f.foo = 0;
      f.fip = f.fdp = 0;
      f.fcs = f.fds = 0;
      for (fx80_t& st : f.st) st = {0, 0};
    }
  }
  if (rfbm & XSTATE_SSE) {
    // MXCSR comes from the image even when the SSE bit is clear in XSTATE_BV, so a bad value
    // faults there too.
    load_mxcsr(read_virtual_dword(i->seg, a + 24));
    if (bv & XSTATE_SSE)
      load_xmm(i->seg, a);
    else
      for (unsigned n = 0; n < 8; n++) xmm_reg(n) = xmm_reg_t{};
  }
}

void XGETBV(const decoded_instr_t*) {
  if (!(the_cpu.CR4 & CR4_OSXSAVE)) exception(6, 0);
  if (the_cpu.gpr[REG_ECX] != 0) exception(13, 0);
  the_cpu.gpr[REG_EAX] = the_cpu.XCR0;
  the_cpu.gpr[REG_EDX] = 0;
}

void XSETBV(const decoded_instr_t*) {
  if (!(the_cpu.CR4 & CR4_OSXSAVE)) exception(6, 0);
  uint32_t eax = the_cpu.gpr[REG_EAX];
  // EAX may be 1 or 3: 2 fails because the x87 bit must be set, 4 because it lies above the two
  // known bits.
  if ((the_cpu.EFLAGS & EFLAGS_VM) || CPL() != 0 || the_cpu.gpr[REG_ECX] != 0 || the_cpu.gpr[REG_EDX] != 0 ||
      (eax & ~3u) || !(eax & 1))
    exception(13, 0);
  the_cpu.XCR0 = eax;
}

const handler_registration_t fxsave_handlers[] = {
    {HI_FXSAVE_M, FXSAVE_M, ISA_FXSAVE},  {HI_FXRSTOR_M, FXRSTOR_M, ISA_FXSAVE},
    {HI_XSAVE_M, XSAVE_M, ISA_XSAVE},     {HI_XRSTOR_M, XRSTOR_M, ISA_XSAVE},
    {HI_XGETBV, XGETBV, ISA_XSAVE},       {HI_XSETBV, XSETBV, ISA_XSAVE},
};

}  // namespace

QZ_REGISTER_HANDLERS(fxsave_handlers);
