// EFLAGS: folding and loading the lazy arithmetic flags, the writes of
// EFLAGS, and the flag instructions.
#include "cpu/flags.h"

#include "cpu/stack.h"

// Converts between the architectural EFLAGS image and the split form kept at run time, where the
// six arithmetic flags live in lazy_flags and the other bits in EFLAGS. read_eflags folds the six
// in; set_eflags loads both parts, raises async_event where needed and updates the CPU mode. The
// arithmetic bits stored in EFLAGS can be stale between these calls, so code that needs them uses
// read_eflags or the getters. CLI, STI, CLD and STD change EFLAGS directly, as their bits are not
// lazy.
uint32_t read_eflags() {
  qz_cpu_c& c = the_cpu;
  uint32_t f = c.EFLAGS & ~0x8D5u;
  if (get_CF()) f |= EFLAGS_CF;
  if (get_pf()) f |= EFLAGS_PF;
  if (get_AF()) f |= EFLAGS_AF;
  if (get_ZF()) f |= EFLAGS_ZF;
  if (get_SF()) f |= EFLAGS_SF;
  if (get_OF()) f |= EFLAGS_OF;
  c.EFLAGS = f;
  return f;
}

// Builds words that the getters decode back to the image, even for mixes that no result could
// give, such as ZF with SF. Image 0x40, ZF alone, sets bit 0 of lf_aux to force ZF and bit 0 of
// lf_result to make the parity odd.
void set_lazy_flags(uint32_t image) {
  lazy_flags_t& lf = the_cpu.lazy_flags;
  uint32_t cf = image & 1, of = (image >> 11) & 1;
  lf.lf_aux = (lf.lf_aux & ~0xC0000009u) | (cf << 31) | ((cf ^ of) << 30) | (image & EFLAGS_AF ? 8 : 0) |
              (image & EFLAGS_ZF ? 1 : 0);
  // bit 8: not ZF keeps the result non-zero; bits 0-7 give the parity.
  uint32_t r = lf.lf_result & 0x7FFFFE00u;
  if (image & EFLAGS_SF) r |= 0x80000000u;
  if (!(image & EFLAGS_ZF)) r |= 0x100;
  if (!(image & EFLAGS_PF)) r |= 1;
  lf.lf_result = r;
}

void set_eflags(uint32_t image) {
  qz_cpu_c& c = the_cpu;
  if (image & (EFLAGS_TF | EFLAGS_RF)) c.async_event = 1;
  // The old IF must be looked at before EFLAGS is overwritten. Only a change from 0 to 1 can make
  // a waiting interrupt deliverable.
  if ((image & EFLAGS_IF) && !(c.EFLAGS & EFLAGS_IF)) c.async_event = 1;
  c.EFLAGS = image;
  set_lazy_flags(image);
  // VM may be among the bits just written, so the mode is worked out after the store.
  update_cpu_mode();
}

void set_eflags_masked(uint32_t mask, uint32_t value) {
  mask &= 0x3F7FD5;
  // read_eflags supplies the current arithmetic flags, so bits outside mask keep their real
  // values, not stale ones.
  set_eflags((value & mask) | (read_eflags() & ~mask));
}

void set_flags_checked(uint32_t value, bool iopl_may_change, bool if_may_change) {
  // The two masks differ by 0x3000, the IOPL field.
  uint32_t mask = iopl_may_change ? 0x7DD5 : 0x4DD5;
  if (if_may_change) mask |= EFLAGS_IF;
  set_eflags((read_eflags() & ~mask) | (value & mask));
}

// ------------------------------------------------------------- handlers

static void PUSHF16(const decoded_instr_t*) {
  uint32_t image = read_eflags() & 0xFFFF;
  if (the_cpu.cpu_mode == QZ_MODE_IA32_V8086 && iopl() < 3) {
    if (!cr4_vme()) exception(13, 0);
    // The program sees VIF in the place of IF (0x200), and an IOPL of 3 (0x3000) in both cases.
    image = (the_cpu.EFLAGS & EFLAGS_VIF) ? (image | 0x3200) : ((image & 0xCDFF) | 0x3000);
  }
  push_16(uint16_t(image));
}

static void PUSHF32(const decoded_instr_t*) {
  if (the_cpu.cpu_mode == QZ_MODE_IA32_V8086 && iopl() < 3) exception(13, 0);
  // The mask drops RF and VM, which PUSHF stores as 0.
  push_32(read_eflags() & 0xFCFFFF);
}

// The change mask of POPF in this mode; 0 means #GP(0).
static uint32_t popf_mask(bool o32) {
  qz_cpu_c& c = the_cpu;
  uint32_t m;
  switch (c.cpu_mode) {
    case QZ_MODE_IA32_REAL:
      return o32 ? 0x257FD5 : 0x7FD5;
    case QZ_MODE_IA32_V8086:
      if (iopl() == 3) return o32 ? 0x254FD5 : 0x4FD5;
      return 0;
    default:
      // Only the level 0 masks contain IOPL. IF is added separately because it depends on CPL
      // against IOPL, which level 0 always satisfies.
      m = CPL() == 0 ? (o32 ? 0x257DD5 : 0x7DD5) : (o32 ? 0x254DD5 : 0x4DD5);
      if (iopl() >= CPL()) m |= EFLAGS_IF;
      return m;
  }
}

static void POPF16(const decoded_instr_t*) {
  qz_cpu_c& c = the_cpu;
  save_esp_for_fault();
  uint32_t v = pop_16();
  uint32_t mask = popf_mask(false);
  if (mask == 0) {
    // Virtual-8086 mode below IOPL 3: only with VME, and IF goes to VIF.
    if (!cr4_vme()) exception(13, 0);
    if ((v & EFLAGS_TF) || ((v & EFLAGS_IF) && (c.EFLAGS & EFLAGS_VIP))) exception(13, 0);
    // v came from pop_16, so its VIF bit is 0 unless copied from IF here. The mask then writes VIF
    // and leaves IF and IOPL alone.
    if (v & EFLAGS_IF) v |= EFLAGS_VIF;
    mask = 0x84DD5;
  }
  set_eflags_masked(mask, v);
  c.speculative_esp = 0;
}

static void POPF32(const decoded_instr_t*) {
  qz_cpu_c& c = the_cpu;
  save_esp_for_fault();
  uint32_t v = pop_32();
  uint32_t mask = popf_mask(true);
  if (mask == 0) exception(13, 0);
  set_eflags_masked(mask, v);
  c.speculative_esp = 0;
}

// What CLI and STI change in this mode: IF, VIF, or nothing (#GP).
enum { CHANGE_IF, CHANGE_VIF, CHANGE_FAULT };
static int interrupt_flag_target() {
  qz_cpu_c& c = the_cpu;
  switch (c.cpu_mode) {
    case QZ_MODE_IA32_REAL:
      return CHANGE_IF;
    case QZ_MODE_IA32_V8086:
      if (iopl() == 3) return CHANGE_IF;
      return cr4_vme() ? CHANGE_VIF : CHANGE_FAULT;
    default:
      // Bit 1 of CR4 is PVI, which gives level 3 code a virtual interrupt flag in protected mode.
      if ((c.CR4 & 2) && CPL() == 3 && iopl() < 3) return CHANGE_VIF;
      return CPL() > iopl() ? CHANGE_FAULT : CHANGE_IF;
  }
}

static void CLI(const decoded_instr_t*) {
  switch (interrupt_flag_target()) {
    case CHANGE_IF: the_cpu.EFLAGS &= ~EFLAGS_IF; break;
    case CHANGE_VIF: the_cpu.EFLAGS &= ~EFLAGS_VIF; break;
    default: exception(13, 0);
  }
}

static void STI(const decoded_instr_t*) {
  qz_cpu_c& c = the_cpu;
  switch (interrupt_flag_target()) {
    case CHANGE_IF:
      if (!(c.EFLAGS & EFLAGS_IF)) {
        c.EFLAGS |= EFLAGS_IF;
        // Interrupts stay held off for the instruction after STI, but only if IF was clear, so a
        // repeated STI does not renew the delay.
        c.inhibit_mask |= 1;
        c.async_event = 1;
      }
      break;
    case CHANGE_VIF:
      if (c.EFLAGS & EFLAGS_VIP) exception(13, 0);
      c.EFLAGS |= EFLAGS_VIF;
      break;
    default:
      exception(13, 0);
  }
}

static void SAHF(const decoded_instr_t*) {
  uint32_t ah = (the_cpu.gpr[REG_EAX] >> 8) & 0xFF;
  // AH has no OF, and set_lazy_flags rewrites all six flags, so the current OF is passed back in.
  set_lazy_flags((ah & 0xD5) | (get_OF() ? uint32_t(EFLAGS_OF) : 0u));
}

static void LAHF(const decoded_instr_t*) {
  set_reg8(4, uint8_t(read_eflags()));
}

static void SALC(const decoded_instr_t*) { set_reg8(0, get_CF() ? 0xFF : 0x00); }

// CF in bit 31 and CF XOR OF in bit 30 of lf_aux: rewrite both, keep OF.
static void set_cf_keep_of(bool cf) {
  // OF is derived from bits 31 and 30, so it has to be read before they change. STC with OF set
  // writes 1 to bit 31 and 0 to bit 30.
  uint32_t of = get_OF();
  uint32_t& aux = the_cpu.lazy_flags.lf_aux;
  aux = (aux & 0x3FFFFFFFu) | (uint32_t(cf) << 31) | ((uint32_t(cf) ^ of) << 30);
}

static void CLC(const decoded_instr_t*) { set_cf_keep_of(false); }
static void STC(const decoded_instr_t*) { set_cf_keep_of(true); }
static void CMC(const decoded_instr_t*) { set_cf_keep_of(!get_CF()); }
static void CLD(const decoded_instr_t*) { the_cpu.EFLAGS &= ~EFLAGS_DF; }
static void STD(const decoded_instr_t*) { the_cpu.EFLAGS |= EFLAGS_DF; }

static const handler_registration_t flag_handlers[] = {
    {HI_PUSHF16, PUSHF16, 0}, {HI_PUSHF32, PUSHF32, 0}, {HI_POPF16, POPF16, 0},
    {HI_POPF32, POPF32, 0},   {HI_CLI, CLI, 0},         {HI_STI, STI, 0},
    {HI_SAHF, SAHF, 0},       {HI_LAHF, LAHF, 0},       {HI_SALC, SALC, 0},
    {HI_CLC, CLC, 0},         {HI_STC, STC, 0},         {HI_CMC, CMC, 0},
    {HI_CLD, CLD, 0},         {HI_STD, STD, 0},
};
QZ_REGISTER_HANDLERS(flag_handlers);
