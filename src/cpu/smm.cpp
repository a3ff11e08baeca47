// System management mode: the save-area map, entry, the save image and its
// restore, and RSM.
#include "cpu/smm.h"

#include "cpu/cpu.h"
#include "cpu/crregs.h"
#include "cpu/descriptor.h"
#include "cpu/paging.h"

// Items of the save area, in the order of smram_map.
enum : unsigned {
  SMRAM_SMBASE = 0,
  SMRAM_REVISION = 1,
  SMRAM_GPR = 2,  // EAX ... EDI in register order
  SMRAM_EIP = 10,
  SMRAM_EFLAGS = 11,
  SMRAM_DR6 = 12,
  SMRAM_DR7 = 13,
  SMRAM_CR0 = 14,
  SMRAM_CR3 = 15,
  SMRAM_CR4 = 16,
  SMRAM_TR = 20,  // selector, base, limit, attributes
  SMRAM_LDTR = 24,
  SMRAM_IDTR = 28,  // base, limit
  SMRAM_GDTR = 30,
  SMRAM_SEG = 32,  // ES, CS, SS, DS, FS, GS: selector, base, limit, attributes
  SMRAM_MAP_ENTRIES = 56,
};

// Maps an item number to its dword slot in the save area. init_smram_map() must run before the
// first save or restore, because until then every item maps to slot 0.
static uint32_t smram_map[SMRAM_MAP_ENTRIES];

bool cpu_in_smm(const qz_cpu_c* cpu) { return cpu->in_smm != 0; }

void init_smram_map() {
  // Item 0, SMBASE, is in slot 65, so it lies at SMBASE + 0xFFFC - 260 = SMBASE + 0xFEF8.
  static const uint8_t slots[SMRAM_MAP_ENTRIES] = {
      65, 64, 11, 10, 9,  8,  7,  6,  5,  4,  3,  2,  12, 13, 0,  1,  58, 63, 63,
      63, 14, 38, 39, 40, 15, 31, 32, 33, 41, 42, 34, 35, 21, 28, 29, 30, 20, 25,
      26, 27, 19, 22, 23, 24, 18, 50, 51, 52, 17, 47, 48, 49, 16, 44, 45, 46};
  for (unsigned n = 0; n < SMRAM_MAP_ENTRIES; n++) {
    smram_map[n] = slots[n];
    // Slots index the 128-dword images of enter_smm() and RSM(), so a larger number would reach
    // past their end.
    if (smram_map[n] >= SMRAM_SAVE_DWORDS) the_cpu.logger.panic("smram map[%d] = %d", n, smram_map[n]);
  }
}

// ------------------------------------------------------------------- entry

// A 4 GB read/write segment of the SMM environment.
static void smm_segment(segment_reg_t& s, uint16_t selector, uint32_t base) {
  parse_selector(selector, &s);
  // Bit 0 marks the segment valid; the next two are the cached read and write permissions that the
  // string block steps test.
  s.valid_bits = 7;
  s.present = 1;
  s.dpl = 0;
  s.is_segment = 1;
  s.desc_type = 3;
  s.base = base;
  s.limit_scaled = 0xFFFFFFFF;
  s.granularity = 1;
  s.d_b = 0;
  s.avl = 0;
}

// Saves the interrupted state before changing any register that the image holds; the SMRAM view
// must already be on, or the image would land in ordinary memory.
void enter_smm() {
  qz_cpu_c& c = the_cpu;
  c.in_smm = 1;  // from here physical accesses see SMRAM
  c.disable_NMI = 1;
  // Both may still refer to memory as seen without SMRAM.
  invalidate_fetch_window();
  invalidate_access_caches();
  // Slots that no item maps to are written as 0.
  uint32_t saved[SMRAM_SAVE_DWORDS] = {};
  build_smram_save(saved);
  for (unsigned n = 0; n < SMRAM_SAVE_DWORDS; n++)
    cpu_write_physical(c.smbase + 0xFFFC - 4 * n, 4, &saved[n]);
  c.EFLAGS = 0x2;
  set_lazy_flags(0x2);
  // Other bits stay: 0x80000011 becomes 0x00000010.
  c.CR0 &= 0x7FFFFFF2;  // PG, TS, EM and PE off
  // prev_eip moves too, since interrupt_string() rewinds EIP to it.
  c.gpr[REG_EIP] = c.prev_eip = 0x8000;
  c.DR7 = 0x400;
  c.CR4 = 0;
  flush_tlb();
  // The selector keeps 16 bits while the base is exact: SMBASE 0x30000 gives selector 0x3000, and
  // 0x1F0000 gives 0xF000.
  smm_segment(c.sregs[SEG_CS], uint16_t(c.smbase >> 4), c.smbase);
  update_cpu_mode();
  smm_segment(c.sregs[SEG_DS], 0, 0);
  for (unsigned s : {SEG_SS, SEG_ES, SEG_FS, SEG_GS}) c.sregs[s] = c.sregs[SEG_DS];
  c.fetch_mode_mask = 0;
  c.user_pl = CPL() == 3;
}

// ------------------------------------------------------------ save image

// The attributes dword: selector, access byte, valid flag, AVL, D/B and G.
static uint32_t segment_attributes(const segment_reg_t& s) {
  // A flat 32-bit code segment with selector 8 and access byte 0x9B gives 0xC19B0008: G and D/B in
  // the top digit, the valid flag in bit 24, then the access byte and the selector.
  return ((descriptor_to_ar(&s) & 0x00F0FF00u) << 8) | ((s.valid_bits & 1) << 24) | s.sel_value;
}

// item is the first of four consecutive items, whose slots need not be adjacent: ES, items 32 to
// 35, goes to slots 21, 28, 29 and 30.
static void save_segment(uint32_t* saved, unsigned item, const segment_reg_t& s) {
  saved[smram_map[item]] = s.sel_value;
  saved[smram_map[item + 1]] = s.base;
  saved[smram_map[item + 2]] = s.limit_scaled;
  saved[smram_map[item + 3]] = segment_attributes(s);
}

// Writes only the mapped slots, so the caller supplies a zeroed array of SMRAM_SAVE_DWORDS
// entries.
void build_smram_save(uint32_t* saved) {
  qz_cpu_c& c = the_cpu;
  saved[smram_map[SMRAM_REVISION]] = SMRAM_REVISION_ID;
  saved[smram_map[SMRAM_SMBASE]] = c.smbase;
  for (unsigned r = 0; r < 8; r++) saved[smram_map[SMRAM_GPR + r]] = c.gpr[r];
  saved[smram_map[SMRAM_EIP]] = c.gpr[REG_EIP];
  saved[smram_map[SMRAM_EFLAGS]] = read_eflags();
  saved[smram_map[SMRAM_CR0]] = c.CR0;
  saved[smram_map[SMRAM_CR3]] = c.CR3;
  saved[smram_map[SMRAM_CR4]] = c.CR4;
  saved[smram_map[SMRAM_DR6]] = c.DR6;
  saved[smram_map[SMRAM_DR7]] = c.DR7;
  save_segment(saved, SMRAM_TR, c.TR);
  save_segment(saved, SMRAM_LDTR, c.LDTR);
  saved[smram_map[SMRAM_IDTR]] = c.IDTR.base;
  saved[smram_map[SMRAM_IDTR + 1]] = c.IDTR.limit;
  saved[smram_map[SMRAM_GDTR]] = c.GDTR.base;
  saved[smram_map[SMRAM_GDTR + 1]] = c.GDTR.limit;
  for (unsigned s = 0; s < 6; s++) save_segment(saved, SMRAM_SEG + 4 * s, c.sregs[s]);
}

// The separate selector slots are for the handler; the attributes slot
// carries the selector that is restored.
static bool restore_segment(const uint32_t* saved, unsigned item, segment_reg_t* s) {
  uint32_t attributes = saved[smram_map[item + 3]];
  return set_segment_from_ar(uint16_t(attributes >> 16), s, uint16_t(attributes),
                             saved[smram_map[item + 2]], (attributes >> 24) & 1,
                             saved[smram_map[item + 1]]);
}

// The first two checks run before any state changes. A later failure leaves the processor partly
// restored, so the caller must not resume it; RSM() shuts it down.
bool restore_smram_save(const uint32_t* saved) {
  qz_cpu_c& c = the_cpu;
  uint32_t cr0 = saved[smram_map[SMRAM_CR0]], cr4 = saved[smram_map[SMRAM_CR4]];
  // Refuses paging without protection (PG without PE) and NW without CD: 0x80000000 fails,
  // 0x80000001 passes.
  if (((cr0 & 0x80000000u) && !(cr0 & 1)) || ((cr0 & 0x20000000u) && !(cr0 & 0x40000000u))) {
    c.logger.panic("SMM restore: CR0 consistency check failed !");
    return false;
  }
  if (cr4 & ~cr4_allowed_mask()) {
    c.logger.panic("SMM restore: CR4 consistency check failed !");
    return false;
  }
  if (!set_cr0(cr0)) {
    c.logger.panic("SMM restore: failed to restore CR0 !");
    return false;
  }
  if (!set_cr4(cr4)) {
    c.logger.panic("SMM restore: incorrect CR4 state !");
    return false;
  }
  set_cr3(saved[smram_map[SMRAM_CR3]]);
  // With PAE paging, the page directory pointers that the new CR3 selects must be valid too. CR0,
  // CR4 and CR3 have to be loaded by now.
  if ((c.CR0 & 0x80000000u) && (c.CR4 & 0x20) && !check_pdptes(c.CR3)) return false;
  set_eflags(saved[smram_map[SMRAM_EFLAGS]]);
  for (unsigned r = 0; r < 8; r++) c.gpr[r] = saved[smram_map[SMRAM_GPR + r]];
  c.gpr[REG_EIP] = saved[smram_map[SMRAM_EIP]];
  c.DR6 = saved[smram_map[SMRAM_DR6]];
  c.DR7 = saved[smram_map[SMRAM_DR7]];
  c.GDTR = {saved[smram_map[SMRAM_GDTR]], uint16_t(saved[smram_map[SMRAM_GDTR + 1]])};
  c.IDTR = {saved[smram_map[SMRAM_IDTR]], uint16_t(saved[smram_map[SMRAM_IDTR + 1]])};
  for (unsigned s = 0; s < 6; s++) {
    // A false result skips the type check, so a segment saved as not valid, such as a null DS, is
    // accepted.
    if (restore_segment(saved, SMRAM_SEG + 4 * s, &c.sregs[s]) && !c.sregs[s].is_segment) {
      c.logger.panic("SMM restore: restored valid non segment %d !", s);
      return false;
    }
  }
  // The restored CS sets the privilege level and the decoding mode.
  update_cpu_mode();
  if (restore_segment(saved, SMRAM_LDTR, &c.LDTR) && c.LDTR.desc_type != 2) {
    c.logger.panic("SMM restore: LDTR is not LDT descriptor type !");
    return false;
  }
  if (restore_segment(saved, SMRAM_TR, &c.TR)) {
    // Available and busy TSS, 16-bit (1, 3) and 32-bit (9, 11).
    switch (c.TR.desc_type) {
      case 1: case 3: case 9: case 11: break;
      default:
        c.logger.panic("SMM restore: TR is not TSS descriptor type !");
        return false;
    }
  }
  // The handler may have changed this slot. The old base served to read the image, and the new one
  // applies from the next SMI.
  c.smbase = saved[smram_map[SMRAM_SMBASE]];
  return true;
}

// --------------------------------------------------------------------- RSM

static void RSM(const decoded_instr_t*) {
  qz_cpu_c& c = the_cpu;
  // Outside SMM, RSM is an undefined opcode (#UD).
  if (!c.in_smm) exception(6, 0);
  invalidate_fetch_window();
  invalidate_access_caches();
  end_nmi_block();
  uint32_t saved[SMRAM_SAVE_DWORDS] = {};
  for (unsigned n = 0; n < SMRAM_SAVE_DWORDS; n++)
    cpu_read_physical(c.smbase + 0xFFFC - 4 * n, 4, &saved[n]);
  // Cleared only after the image is read, which needs SMRAM visible, and before the restore, so
  // that the page directory pointers are checked in ordinary memory.
  c.in_smm = 0;
  if (!restore_smram_save(saved)) {
    c.logger.panic("RSM: Incorrect state when restoring CPU state - shutdown !");
    enter_shutdown();
  }
}

static const handler_registration_t smm_handlers[] = {
    {HI_RSM, RSM, 0},
};
QZ_REGISTER_HANDLERS(smm_handlers);
