// The instruction decoder: the decoded-instruction record that every
// instruction handler takes, the handler indices, the handler and feature
// tables, and the registration through which the handler files fill them.
#pragma once

#include <cstddef>
#include <cstdint>

struct decoded_instr_t;

typedef void (*handler_fn)(const decoded_instr_t* i);

// The effective address of a memory form, i->resolve_ea(i): base +
// (index << scale) + disp from the decoded fields, cut to 16 bits with
// 16-bit addressing (a missing base or index is REG_NIL, which reads 0).
// Computed inline: an indirect call per memory operand costs more than the
// sum. As a truth value it tells whether the form has a memory operand.
struct ea_form_t {
  enum kind_t : uint8_t { NONE, EA32, EA16 };
  kind_t kind;
  explicit operator bool() const { return kind != NONE; }
  inline uint32_t operator()(const decoded_instr_t* i) const;  // cpu.h
};

// Numbers of gpr beyond the eight general registers.
enum { REG_EIP = 8, REG_NIL = 9, REG_TMP = 10 };

// mode_bits
enum : uint8_t {
  MODE_REP_MASK = 0x03,  // 0 none, 2 F2 (REPNE), 3 F3 (REP/REPE)
  MODE_REG_FORM = 0x04,  // ModRM.mod = 3
  MODE_OS32 = 0x08,      // 32-bit operand size
  MODE_AS32 = 0x10,      // 32-bit address size
};

// One decoded instruction. Fields that the instruction's form does not use
// keep what an earlier decode into the same record left there.
struct decoded_instr_t {
  handler_fn execute;             // for a load-then-operate form: the loader
  handler_fn execute_after_load;  // the register handler the loader calls
  uint16_t handler_index;         // 0 = invalid opcode
  ea_form_t resolve_ea;           // NONE unless a memory form
  uint8_t ilen;                   // 1-15, prefixes included
  uint8_t mode_bits;
  uint8_t seg;          // segment of the memory operand: 0 ES ... 5 GS
  uint8_t opcode_byte;  // the byte after 0F for two- and three-byte opcodes
  uint8_t nnn;          // ModRM.reg
  uint8_t rm;           // register form: ModRM.rm; memory form: REG_TMP;
                        // no ModRM: the opcode's low three bits
  uint8_t base_reg, index_reg, scale, modrm;  // memory forms: scale 0 without SIB
  uint32_t imm;   // first immediate, extended as its mode says
  uint32_t disp;  // displacement; second immediate of ENTER and far pointers
};

// The handler indices, from handlers.def.
enum handler_index_t : uint16_t {
  HI_invalid_opcode = 0,
#define H(name) HI_##name,
#define L(name, size) HI_##name##_load,
#include "cpu/handlers.def"
#undef H
#undef L
  HANDLER_COUNT
};

struct handler_entry_t {
  handler_fn execute;
  handler_fn execute_after_load;
};

// The active tables: built by init_FetchDecodeTables from the registered
// handlers, with the entries of extensions not offered turned into
// invalid_opcode.
extern handler_entry_t handler_table[HANDLER_COUNT];
extern uint32_t feature_mask_table[HANDLER_COUNT];
extern const char* const handler_names[HANDLER_COUNT];

// A handler file lists its handlers once, for example
//   static const handler_registration_t arith_handlers[] = {
//     {HI_ADD_GdEd, ADD_GdEd, 0},
//     {HI_XADD_MdGd, XADD_MdGd, ISA_486},
//   };
//   QZ_REGISTER_HANDLERS(arith_handlers);
// The registrations run at program start; the tables take effect at the next
// init_FetchDecodeTables. A load-then-operate index needs no registration of
// its own: it follows the register handler it names.
struct handler_registration_t {
  uint16_t index;
  handler_fn execute;
  uint32_t feature_mask;  // isa_extensions_bitmask bits; 0 = always offered
};

void register_handlers(const handler_registration_t* list, size_t count);

struct handler_registrar_t {
  handler_registrar_t(const handler_registration_t* list, size_t count) {
    register_handlers(list, count);
  }
};

#define QZ_REGISTRAR_NAME2(line) qz_handler_registrar_##line
#define QZ_REGISTRAR_NAME(line) QZ_REGISTRAR_NAME2(line)
#define QZ_REGISTER_HANDLERS(list)                                          \
  static const handler_registrar_t QZ_REGISTRAR_NAME(__LINE__)(list, sizeof(list) / sizeof(list[0]))

// Decoding. Result: -1 the instruction does not fit in min(available, 15)
// bytes; 1 it ends a trace; 0 otherwise. Never faults, never touches guest
// memory. code32 is the D/B bit of CS.
int fetchdecode(decoded_instr_t* i, const uint8_t* bytes, unsigned available, bool code32);

// Operand loaders of the load-then-operate forms.
void load_mem_byte(const decoded_instr_t* i);
void load_mem_word(const decoded_instr_t* i);
void load_mem_dword(const decoded_instr_t* i);

[[noreturn]] void invalid_opcode(const decoded_instr_t* i);

// Builds the decoder tables once and derives the active handler table from
// the registered handlers and isa_extensions_bitmask; a later call restores
// every handler before it disables again.
void init_FetchDecodeTables();
