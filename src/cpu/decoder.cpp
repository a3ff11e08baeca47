/*
 * Turns instruction bytes into a decoded_instr_t that carries its operands and the function to
 * run. The opcode rows are expanded once into lookup tables indexed by operand size, opcode and
 * register or memory form, with subtables for groups. Handler files register their functions
 * first; init_FetchDecodeTables then fills handler_table for the CPU's feature set and must run
 * before fetchdecode. fetchdecode reads prefixes, opcode, ModRM, displacement and immediate in
 * that order, walks the subtables to a handler index and copies its functions. For many memory
 * forms the function is a loader, which fetches the operand into REG_TMP and then calls the
 * register form's handler.
 */
#include "cpu/decoder.h"

#include <vector>

#include "cpu/cpu.h"
#include "cpu/opcode_list.h"

// One decoder table entry; sub names the next table of a group entry.
struct opcode_entry_t {
  // Bits 0-3 hold the immediate mode and bits 4-7 the group kind; the remaining bits are flags. A
  // group kind of 0 marks a final entry.
  uint16_t attr;
  uint16_t handler_index;
  const opcode_entry_t* sub;
};

// The index is (o32 * 512 + op) * 2 + mem, which gives 2 * 512 * 2 = 2048 entries. Opcode 0x1AF
// with 32-bit operands and a memory operand is (512 + 431) * 2 + 1 = 1887.
static opcode_entry_t opcode_table[2048];
// One-byte opcodes take 0-0xFF and the 0F xx opcodes 0x100-0x1FF.
static uint8_t has_modrm_table[512];
// The opcode tables depend only on the opcode list, so they are built once, while handler_table is
// refilled at every set-up.
static bool tables_built;

// Index 0 is reserved for the invalid opcode, so a zeroed opcode entry already decodes to it.
handler_entry_t handler_table[HANDLER_COUNT];
uint32_t feature_mask_table[HANDLER_COUNT];

const char* const handler_names[HANDLER_COUNT] = {
    "invalid_opcode",
#define H(name) #name,
#define L(name, size) #name "_load",
#include "cpu/handlers.def"
#undef H
#undef L
};

// Load-then-operate indices: the loader and the register handler's index.
struct load_pair_t {
  // index is the memory form and reg_index the register form whose handler runs once loader has
  // fetched the operand.
  uint16_t index;
  uint16_t reg_index;
  handler_fn loader;
};
// H expands to nothing here, so only the entries declared with L produce a pair.
static const load_pair_t load_pairs[] = {
#define H(name)
#define L(name, size) {HI_##name##_load, HI_##name, load_mem_##size},
#include "cpu/handlers.def"
#undef H
#undef L
};

// What the handler files registered, kept apart from the active table so
// that every set-up starts again from it.
static handler_fn registered_handlers[HANDLER_COUNT];
static uint32_t registered_masks[HANDLER_COUNT];
// Two files claiming one index is a build mistake, reported at set-up (the
// registrations run before the loggers exist).
static bool registered_twice[HANDLER_COUNT];

void register_handlers(const handler_registration_t* list, size_t count) {
  for (size_t n = 0; n < count; n++) {
    // Index 0 must stay the invalid opcode, and an index past the end would write outside the
    // arrays, so both are skipped.
    if (list[n].index == 0 || list[n].index >= HANDLER_COUNT) continue;
    if (registered_handlers[list[n].index]) registered_twice[list[n].index] = true;
    registered_handlers[list[n].index] = list[n].execute;
    registered_masks[list[n].index] = list[n].feature_mask;
  }
}

// Vector 6 is #UD, the undefined opcode fault.
[[noreturn]] void invalid_opcode(const decoded_instr_t*) { exception(6, 0); }

// An index whose handler file has not registered it yet.
[[noreturn]] static void not_implemented(const decoded_instr_t* i) {
  // The exception after the panic call ensures that the instruction does not complete even if
  // panic returns.
  the_cpu.logger.panic("%s: not implemented", handler_names[i->handler_index]);
  exception(6, 0);
}

// ------------------------------------------------------------- table build

// The opcodes without a ModRM byte.
static void build_has_modrm_table() {
  // Each pair is an inclusive range; values from 0x100 up stand for 0F xx. Everything outside the
  // ranges has a ModRM byte, so a wrong range shifts the decoding of all the bytes that follow.
  static const uint16_t no_modrm[][2] = {
      {0x04, 0x07}, {0x0C, 0x0F}, {0x14, 0x17}, {0x1C, 0x1F}, {0x24, 0x27}, {0x2C, 0x2F},
      {0x34, 0x37}, {0x3C, 0x3F}, {0x40, 0x61}, {0x64, 0x68}, {0x6A, 0x6A}, {0x6C, 0x7F},
      {0x90, 0xBF}, {0xC2, 0xC3}, {0xC8, 0xCF}, {0xD4, 0xD7}, {0xE0, 0xF5}, {0xF8, 0xFD},
      {0x104, 0x10C}, {0x10E, 0x10E}, {0x125, 0x125}, {0x127, 0x127}, {0x130, 0x137},
      {0x139, 0x139}, {0x13B, 0x13F}, {0x177, 0x177}, {0x17A, 0x17B}, {0x180, 0x18F},
      {0x1A0, 0x1A2}, {0x1A6, 0x1AA}, {0x1C8, 0x1CF}, {0x1FF, 0x1FF}};
  for (unsigned op = 0; op < 512; op++) has_modrm_table[op] = 1;
  for (const auto& r : no_modrm)
    for (unsigned op = r[0]; op <= r[1]; op++) has_modrm_table[op] = 0;
}

// The immediate mode an opcode carries whatever its group member.
static uint16_t opcode_imm(unsigned op, bool o32) {
  // The operand size selects a two-byte or four-byte immediate for the opcodes that return iv.
  const uint16_t iv = o32 ? IMM_ID : IMM_IW;
  if (op < 0x40 && (op & 7) == 4) return IMM_IB;
  if (op < 0x40 && (op & 7) == 5) return iv;
  // Short branch displacements are extended to 32 bits whatever the operand size; the branch
  // handlers cut the target to 16 bits themselves.
  if ((op >= 0x70 && op <= 0x7F) || (op >= 0xE0 && op <= 0xE3) || op == 0xEB) return IMM_IB32;
  if (op >= 0xB0 && op <= 0xB7) return IMM_IB;
  if ((op >= 0xB8 && op <= 0xBF) || (op >= 0x180 && op <= 0x18F)) return iv;
  if (op >= 0xA0 && op <= 0xA3) return IMM_OFFSET;
  if (op >= 0x170 && op <= 0x173) return IMM_IB;
  switch (op) {
    case 0x68: case 0x69: case 0x81: case 0xA9: case 0xE8: case 0xE9:
      return iv;
    case 0x6A: case 0x6B: case 0x83:
      return IMM_IBS;
    case 0x80: case 0x82: case 0xA8: case 0xC0: case 0xC1: case 0xCD: case 0xD4: case 0xD5:
    case 0xE4: case 0xE5: case 0xE6: case 0xE7:
    case 0x10F: case 0x13A: case 0x1A4: case 0x1AC: case 0x1BA:
    case 0x1C2: case 0x1C4: case 0x1C5: case 0x1C6:
      return IMM_IB;
    case 0xC2: case 0xCA:
      // RET and far RET take a 16-bit byte count under either operand size.
      return IMM_IW;
    case 0xC8:
      return IMM_IW_IB;
    case 0x9A: case 0xEA:
      return o32 ? IMM_ID_IW : IMM_IW_IW;
    case 0xD0: case 0xD1:
      // The shifts by one get an immediate of 1 without reading a byte from the instruction.
      return IMM_ONE;
    default:
      // A group in which only some members take an immediate has to name the mode in those rows.
      // The modes are numbers, not separate bits, so combining two different ones would select a
      // wrong mode.
      return IMM_NONE;
  }
}

typedef std::vector<const opcode_row_t*> row_set;

template <typename Pred>
static row_set select_rows(const row_set& rows, Pred keep) {
  row_set out;
  for (const opcode_row_t* r : rows)
    if (keep(*r)) out.push_back(r);
  return out;
}

// RM(0), N(0) and PFX(0) serve as plain flags saying that a row restricts that field; the required
// value sits in other bits of sel.
static bool any_row(const row_set& rows, uint16_t bit) {
  for (const opcode_row_t* r : rows)
    if (r->sel & bit) return true;
  return false;
}

static unsigned row_nnn(const opcode_row_t& r) { return (r.sel >> 8) & 7; }
static unsigned row_rm(const opcode_row_t& r) { return (r.sel >> 12) & 7; }
static unsigned row_pfx(const opcode_row_t& r) { return (r.sel >> 5) & 3; }

enum { LEVEL_MODRM, LEVEL_PREFIX, LEVEL_LEAF };

// Fills one entry from the rows that reach it: first the ModRM split (reg
// and rm, or reg alone), then the SSE prefix column, then the row itself.
// The prefix table has four entries, one per prefix index.
static void build_entry(opcode_entry_t& e, const row_set& rows, int level) {
  // An entry reached by no row keeps handler index 0 and so decodes as an invalid opcode.
  if (rows.empty()) return;
  if (level == LEVEL_MODRM) {
    // If any row restricts rm, the table needs all six low ModRM bits: k is reg * 8 + rm, so reg 2
    // with rm 1 is entry 17. A row that leaves a field free is copied to every value of that
    // field.
    if (any_row(rows, RM(0))) {
      opcode_entry_t* sub = new opcode_entry_t[64]();
      for (unsigned k = 0; k < 64; k++)
        build_entry(sub[k], select_rows(rows, [k](const opcode_row_t& r) {
                      return (!(r.sel & N(0)) || row_nnn(r) == k >> 3) &&
                             (!(r.sel & RM(0)) || row_rm(r) == (k & 7));
                    }),
                    LEVEL_PREFIX);
      e.attr |= GRP_RM6;
      e.sub = sub;
    } else if (any_row(rows, N(0))) {
      opcode_entry_t* sub = new opcode_entry_t[8]();
      for (unsigned k = 0; k < 8; k++)
        build_entry(sub[k], select_rows(rows, [k](const opcode_row_t& r) {
                      return !(r.sel & N(0)) || row_nnn(r) == k;
                    }),
                    LEVEL_PREFIX);
      e.attr |= GRP_NNN;
      e.sub = sub;
    } else {
      // Without a ModRM split the same entry goes on to the prefix level, so no subtable is
      // allocated.
      build_entry(e, rows, LEVEL_PREFIX);
    }
    return;
  }
  // A row without a prefix restriction lands in all four columns. Column 0 is no prefix, 1 is 66,
  // 2 is F3 and 3 is F2, matching sse_prefix in fetchdecode.
  if (level == LEVEL_PREFIX && any_row(rows, PFX(0))) {
    opcode_entry_t* sub = new opcode_entry_t[4]();
    for (unsigned k = 0; k < 4; k++)
      build_entry(sub[k], select_rows(rows, [k](const opcode_row_t& r) {
                    return !(r.sel & PFX(0)) || row_pfx(r) == k;
                  }),
                  LEVEL_LEAF);
    e.attr |= GRP_SSE_PREFIX;
    e.sub = sub;
    return;
  }
  // Two rows that no field can tell apart are an error in the list, since the choice between them
  // would depend on their order.
  if (rows.size() > 1)
    the_cpu.logger.panic("opcode list: %u rows for opcode 0x%x, first %s", unsigned(rows.size()),
                         rows[0]->op, handler_names[rows[0]->handler]);
  // The attributes are ORed in because the top-level entry already holds the immediate mode from
  // opcode_imm.
  e.attr |= rows[0]->attr;
  e.handler_index = rows[0]->handler;
}

static void build_tables() {
  build_has_modrm_table();
  for (unsigned o32 = 0; o32 < 2; o32++) {
    for (unsigned op = 0; op < 512; op++) {
      for (unsigned mem = 0; mem < 2; mem++) {
        // Opcodes without a ModRM byte have no memory form; fetchdecode reads only their even
        // slot.
        if (mem && !has_modrm_table[op]) continue;
        opcode_entry_t& e = opcode_table[((o32 * 512) + op) * 2 + mem];
        e.attr = opcode_imm(op, o32);
        row_set rows;
        for (size_t n = 0; n < opcode_list_size; n++) {
          const opcode_row_t& r = opcode_list[n];
          // A row with neither size flag serves both operand sizes, and one with neither form flag
          // serves both register and memory operands.
          if ((r.sel & O16) && o32) continue;
          if ((r.sel & O32) && !o32) continue;
          if ((r.sel & REG) && mem) continue;
          if ((r.sel & MEM) && !mem) continue;
          // Three-byte opcodes are listed with the 0F left out: 0x38F0 gives 0x100 + 0x38 = 0x138,
          // and its low byte 0xF0 selects the entry in the 256-entry subtable.
          unsigned main_op = r.op < 0x200 ? r.op : 0x100 + (r.op >> 8);
          if (main_op == op) rows.push_back(&r);
        }
        if (op == 0x138 || op == 0x13A) {
          opcode_entry_t* sub = new opcode_entry_t[256]();
          for (unsigned t = 0; t < 256; t++)
            build_entry(sub[t], select_rows(rows, [t](const opcode_row_t& r) {
                          return (r.op & 0xFF) == t;
                        }),
                        LEVEL_MODRM);
          e.attr |= GRP_3BYTE;
          e.sub = sub;
        } else {
          build_entry(e, rows, LEVEL_MODRM);
        }
      }
    }
  }
  tables_built = true;
}

void init_FetchDecodeTables() {
  if (!tables_built) build_tables();
  uint32_t isa = the_cpu.isa_extensions_bitmask;
  // With an empty mask every handler that names a feature would be disabled, so this is reported
  // as a set-up error.
  if (isa == 0) the_cpu.logger.panic("init_FetchDecodeTables: CPU features bitmask is empty !");
  handler_table[0] = {invalid_opcode, nullptr};
  feature_mask_table[0] = 0;
  for (unsigned n = 1; n < HANDLER_COUNT; n++) {
    if (registered_twice[n])
      the_cpu.logger.panic("init_FetchDecodeTables: %s is registered twice", handler_names[n]);
    handler_fn f = registered_handlers[n];
    handler_table[n] = {f ? f : not_implemented, nullptr};
    feature_mask_table[n] = registered_masks[n];
  }
  // This must follow the loop above, which supplies the register handlers, and precede the feature
  // check below. The memory form inherits the mask and is then replaced as a whole; otherwise its
  // loader could raise a memory fault before the #UD.
  for (const load_pair_t& p : load_pairs) {
    handler_table[p.index] = {p.loader, handler_table[p.reg_index].execute};
    feature_mask_table[p.index] = feature_mask_table[p.reg_index];
  }
  // One shared bit is enough to keep a handler, so a mask with several bits means any of those
  // features.
  for (unsigned n = 1; n < HANDLER_COUNT; n++)
    if (feature_mask_table[n] != 0 && (feature_mask_table[n] & isa) == 0)
      handler_table[n].execute = invalid_opcode;
}

// ------------------------------------------------------------------ decode

static const uint8_t ea16_base_regs[8] = {3, 3, 5, 5, 6, 7, 5, 3};
// Together with the base table this gives the 16-bit pairs: rm 0 is BX+SI, rm 3 is BP+DI, and rm
// 4-7 have no index.
static const uint8_t ea16_index_regs[8] = {6, 7, 6, 7, REG_NIL, REG_NIL, REG_NIL, REG_NIL};
// The first index is 0 for mod 0 and 1 otherwise. Forms based on BP default to SS (2) and the rest
// to DS (3); rm 6 differs between the rows because with mod 0 it is a plain offset without BP.
static const uint8_t ea16_default_seg[2][8] = {{3, 3, 2, 2, 3, 3, 3, 3}, {3, 3, 2, 2, 3, 3, 2, 3}};
static const uint8_t ea32_default_seg[2][8] = {{3, 3, 3, 3, 2, 3, 3, 3}, {3, 3, 3, 3, 2, 2, 3, 3}};

// Returns -1 if the bytes run out, 1 if the instruction ends a trace and 0 otherwise. After -1 the
// structure is only partly filled and must not be executed.
int fetchdecode(decoded_instr_t* i, const uint8_t* bytes, unsigned available, bool code32) {
  // An x86 instruction is at most 15 bytes long, so a longer one also ends in -1, however many
  // bytes are available.
  if (available > 15) available = 15;
  const uint8_t* p = bytes;
  const uint8_t* end = bytes + available;
  i->resolve_ea.kind = ea_form_t::NONE;
  uint8_t mode = code32 ? (MODE_OS32 | MODE_AS32) : 0;
  // 8 means no segment override, since the real values are 0-5.
  unsigned o32 = code32, sse_prefix = 0, seg_override = 8, default_seg = SEG_DS;
  bool lock = false;
  unsigned op;
  for (;;) {
    if (p == end) return -1;
    unsigned b = *p++;
    switch (b) {
      case 0x26: case 0x2E: case 0x36: case 0x3E:
        // 26, 2E, 36 and 3E give 0 to 3: ES, CS, SS and DS. A later override replaces an earlier
        // one.
        seg_override = (b >> 3) & 3;
        continue;
      case 0x64: case 0x65:
        seg_override = b & 0xF;
        continue;
      case 0x66:
        // The size is derived from code32 and not toggled, so a repeated 66 has the same effect as
        // one.
        o32 = !code32;
        mode = code32 ? (mode & ~MODE_OS32) : (mode | MODE_OS32);
        // 66 selects a column only if no F2 or F3 came before it, and those overwrite it below, so
        // F2 and F3 win in either order.
        if (sse_prefix == 0) sse_prefix = 1;
        continue;
      case 0x67:
        mode = code32 ? (mode & ~MODE_AS32) : (mode | MODE_AS32);
        continue;
      case 0xF0:
        lock = true;
        continue;
      case 0xF2: case 0xF3:
        // The repeat bits and the column number are opposite: F2 stores 2 in mode but selects
        // column 3, while F3 stores 3 and selects column 2.
        mode = (mode & ~MODE_REP_MASK) | (b & 3);
        sse_prefix = b == 0xF2 ? 3 : 2;
        continue;
      case 0x0F:
        if (p == end) return -1;
        op = 0x100 + *p++;
        break;
      default:
        op = b;
        break;
    }
    break;
  }
  unsigned index = ((o32 * 512) + op) * 2;
  const opcode_entry_t* e = &opcode_table[index];
  unsigned attr = e->attr;
  unsigned handler;
  if (!has_modrm_table[op]) {
    handler = e->handler_index;
    // Without a ModRM byte the only possible split is by prefix, so a single step replaces the
    // group walk.
    if ((attr & 0xF0) == GRP_SSE_PREFIX) handler = e->sub[sse_prefix].handler_index;
    attr &= ~0xF0u;
    i->rm = op & 7;
  } else {
    unsigned third = 0;
    if ((attr & 0xF0) == GRP_3BYTE) {
      if (p == end) return -1;
      third = *p++;
    }
    if (p == end) return -1;
    unsigned modrm = *p++;
    i->modrm = uint8_t(modrm);
    i->nnn = (modrm >> 3) & 7;
    unsigned rm = modrm & 7;
    unsigned mod = modrm >> 6;
    // MOV to and from control and debug registers ignores mod, so no SIB byte or displacement may
    // be consumed.
    if (op >= 0x120 && op <= 0x123) mod = 3;
    if (mod == 3) {
      mode |= MODE_REG_FORM;
      i->rm = uint8_t(rm);
    } else {
      e = &opcode_table[index + 1];
      attr = e->attr;
      // rm points at REG_TMP so that a register handler run after a loader picks up the memory
      // operand.
      i->rm = REG_TMP;
      i->base_reg = uint8_t(rm);
      i->index_reg = REG_NIL;
      i->disp = 0;
      i->scale = 0;
      if (mode & MODE_AS32) {
        i->resolve_ea.kind = ea_form_t::EA32;
        unsigned base = rm;
        if (rm == 4) {
          if (p == end) return -1;
          unsigned sib = *p++;
          i->scale = uint8_t(sib >> 6);
          base = sib & 7;
          i->base_reg = uint8_t(base);
          // Index 4 in a SIB byte means no index, so index_reg stays REG_NIL.
          if (((sib >> 3) & 7) != 4) {
            i->index_reg = uint8_t((sib >> 3) & 7);
          }
        }
        if (mod == 0) {
          default_seg = SEG_DS;
          if (base == 4) default_seg = SEG_SS;
          // With mod 0 a base of 5 means a 32-bit displacement and no base register, which also
          // holds when the 5 comes from a SIB byte.
          if (base == 5) {
            i->base_reg = REG_NIL;
            if (end - p < 4) return -1;
            i->disp = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 |
                      uint32_t(p[3]) << 24;
            p += 4;
          }
        } else {
          default_seg = ea32_default_seg[1][base];
          if (mod == 1) {
            if (p == end) return -1;
            // The byte is sign-extended: 0xFC becomes 0xFFFFFFFC, which moves the address back by
            // 4.
            i->disp = uint32_t(int32_t(int8_t(*p++)));
          } else {
            if (end - p < 4) return -1;
            i->disp = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 |
                      uint32_t(p[3]) << 24;
            p += 4;
          }
        }
      } else {
        i->resolve_ea.kind = ea_form_t::EA16;
        i->base_reg = ea16_base_regs[rm];
        i->index_reg = ea16_index_regs[rm];
        if (mod == 0) {
          default_seg = ea16_default_seg[0][rm];
          if (rm == 6) {
            i->base_reg = REG_NIL;
            if (end - p < 2) return -1;
            i->disp = uint32_t(p[0]) | uint32_t(p[1]) << 8;
            p += 2;
          }
        } else {
          default_seg = ea16_default_seg[1][rm];
          if (mod == 1) {
            if (p == end) return -1;
            i->disp = uint16_t(int16_t(int8_t(*p++)));
          } else {
            if (end - p < 2) return -1;
            i->disp = uint32_t(p[0]) | uint32_t(p[1]) << 8;
            p += 2;
          }
        }
      }
    }
    // The group walk; attributes of every level accumulate.
    for (;;) {
      unsigned kind = attr & 0xF0;
      if (kind == 0) break;
      // The old group kind is cleared before the next entry's attributes are ORed in; otherwise
      // two kinds would mix and the walk would not end at a final entry.
      attr &= ~0xF0u;
      switch (kind) {
        case GRP_SSE_PREFIX: e = &e->sub[sse_prefix]; break;
        case GRP_NNN: e = &e->sub[(modrm >> 3) & 7]; break;
        case GRP_RM6: e = &e->sub[modrm & 0x3F]; break;
        case GRP_3BYTE: e = &e->sub[third]; break;
        default:
          the_cpu.logger.panic("fetchdecode: Unknown opcode group");
          e = &e->sub[0];
          break;
      }
      attr |= e->attr;
    }
    handler = e->handler_index;
  }
  // LOCK before an instruction that does not allow it raises #UD. The immediate is still read, so
  // ilen covers the whole instruction.
  if (lock && !(attr & OPC_LOCKABLE)) handler = 0;

  uint32_t imm = 0;
  switch (attr & 0xF) {
    case IMM_NONE:
      break;
    case IMM_ONE:
      imm = 1;
      break;
    case IMM_IB:
      if (p == end) return -1;
      imm = *p++;
      break;
    case IMM_IBS:
      if (p == end) return -1;
      imm = uint32_t(int32_t(int8_t(*p++)));
      // The value is extended only to the operand size: 0xFF becomes 0xFFFF for 16 bits and
      // 0xFFFFFFFF for 32.
      if (!(mode & MODE_OS32)) imm &= 0xFFFF;
      break;
    case IMM_IW:
      if (end - p < 2) return -1;
      imm = uint32_t(p[0]) | uint32_t(p[1]) << 8;
      p += 2;
      break;
    case IMM_IW_IB:
      if (end - p < 3) return -1;
      imm = uint32_t(p[0]) | uint32_t(p[1]) << 8;
      // The second immediate takes just the low byte of disp and the upper bits keep whatever was
      // there, so a handler must mask it.
      i->disp = (i->disp & ~0xFFu) | p[2];
      p += 3;
      break;
    case IMM_IW_IW:
      if (end - p < 4) return -1;
      imm = uint32_t(p[0]) | uint32_t(p[1]) << 8;
      // The selector occupies the low word of disp, which is why the far handlers cast disp to
      // uint16_t.
      i->disp = (i->disp & ~0xFFFFu) | uint32_t(p[2]) | uint32_t(p[3]) << 8;
      p += 4;
      break;
    case IMM_ID_IW:
      if (end - p < 6) return -1;
      imm = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
      i->disp = (i->disp & ~0xFFFFu) | uint32_t(p[4]) | uint32_t(p[5]) << 8;
      p += 6;
      break;
    case IMM_ID:
      if (end - p < 4) return -1;
      imm = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
      p += 4;
      break;
    case IMM_OFFSET:
      // The length of this offset follows the address size, not the operand size.
      if (mode & MODE_AS32) {
        if (end - p < 4) return -1;
        imm = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
        p += 4;
      } else {
        if (end - p < 2) return -1;
        imm = uint32_t(p[0]) | uint32_t(p[1]) << 8;
        p += 2;
      }
      break;
    case IMM_IB32:
      if (p == end) return -1;
      imm = uint32_t(int32_t(int8_t(*p++)));
      break;
    default:
      the_cpu.logger.panic("fetchdecode: imm_mode = %u", attr & 0xF);
      break;
  }
  i->imm = imm;
  i->seg = uint8_t(seg_override != 8 ? seg_override : default_seg);
  // The exchange serves opcodes whose operands sit the other way round in ModRM. It also replaces
  // REG_TMP in rm with the reg field.
  if (attr & OPC_SWAP_RM_NNN) {
    uint8_t reg = i->nnn;
    i->nnn = uint8_t(i->modrm & 7);
    i->rm = reg;
  }
  i->mode_bits = mode;
  i->execute = handler_table[handler].execute;
  i->execute_after_load = handler_table[handler].execute_after_load;
  i->opcode_byte = uint8_t(op);
  i->ilen = uint8_t(p - bytes);
  i->handler_index = uint16_t(handler);
  // An invalid opcode always raises a fault, so nothing after it belongs in the same trace.
  return (attr & OPC_TRACE_END) || handler == 0 ? 1 : 0;
}

// ---------------------------------------------------------- operand loaders

void load_mem_byte(const decoded_instr_t* i) {
  uint8_t v = read_virtual_byte(i->seg, i->resolve_ea(i));
  // Only the low byte of REG_TMP is replaced, so the handler that follows must read no more than a
  // byte from it. A faulting read leaves before that handler runs.
  the_cpu.gpr[REG_TMP] = (the_cpu.gpr[REG_TMP] & 0xFFFFFF00u) | v;
  i->execute_after_load(i);
}

void load_mem_word(const decoded_instr_t* i) {
  uint16_t v = read_virtual_word(i->seg, i->resolve_ea(i));
  the_cpu.gpr[REG_TMP] = (the_cpu.gpr[REG_TMP] & 0xFFFF0000u) | v;
  i->execute_after_load(i);
}

void load_mem_dword(const decoded_instr_t* i) {
  // The dword form fills REG_TMP completely, so no merge is needed.
  the_cpu.gpr[REG_TMP] = read_virtual_dword(i->seg, i->resolve_ea(i));
  i->execute_after_load(i);
}
