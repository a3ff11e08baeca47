/*
 * Decides, before an instruction runs, which parts of its outcome are left out of the comparison
 * with the host processor. exceptions_for walks a table whose rows pair handler names with a
 * condition and an exclusion, and merges what the matching rows remove. Conditions and exclusions
 * ask row_input for operand width, count, addresses and stack slots, which it works out from the
 * decoded instruction, the_cpu and guest memory. All of this reads live state, so it has to happen
 * while registers and memory still hold their values from before the instruction.
 */
#include "exceptions.h"

#include <cstring>

#include "framework/memory.h"

namespace oracle {

// ------------------------------------------------------------ row inputs

const char* row_input::handler() const { return handler_names[i.handler_index]; }

// A size after the mnemonic (POPA16, ENTER32_IwIb), else the first
// operand's size letter: GbEb, RwIb, MdGd, EAX_Id ...
unsigned row_input::width() const {
  const char* h = handler();
  size_t stem = std::strcspn(h, "_");
  // The stem is tested before the operand letters: ENTER32_IwIb must give 32, while the w of its
  // first operand would give 16.
  if (stem > 2 && std::strncmp(h + stem - 2, "16", 2) == 0) return 16;
  if (stem > 2 && std::strncmp(h + stem - 2, "32", 2) == 0) return 32;
  const char* name = std::strchr(h, '_');
  if (!name) return 8;
  name++;
  if (std::strncmp(name, "AL", 2) == 0) return 8;
  if (std::strncmp(name, "AX", 2) == 0) return 16;
  // The accumulator names need their own tests, because the second letter of EAX is neither w nor
  // d and the switch below would answer 8.
  if (std::strncmp(name, "EAX", 3) == 0) return 32;
  switch (name[1]) {
    case 'w':
      return 16;
    case 'd':
      return 32;
    default:
      return 8;
  }
}

// CL for D2, D3 and the double shifts 0F A5 and 0F AD; imm otherwise (1 for
// D0 and D1).
unsigned row_input::count() const {
  uint8_t op = i.opcode_byte;
  bool cl = (op & 0xFE) == 0xD2 || op == 0xA5 || op == 0xAD;
  // CL comes from the live ECX. The mask makes a count of 0x21 act as 1, so the rows see the count
  // the shift really uses.
  return (cl ? the_cpu.gpr[REG_ECX] : i.imm) & 0x1F;
}

// Guest memory as the instruction will find it (all ones where there is
// none); paging is off.
static uint32_t guest_bytes(uint32_t linear, unsigned len) {
  uint32_t v = 0;
  for (unsigned n = 0; n < len; n++) {
    // Each byte is looked up on its own, so an operand that runs past the end of memory gets FF
    // only for the missing bytes. The lowest address lands in the lowest bits: 34 12 reads as
    // 0x1234.
    const uint8_t* b = physical_memory.getHostMemAddr(MEM_READ, &the_cpu, linear + n);
    v |= uint32_t(b ? *b : 0xFF) << (8 * n);
  }
  return v;
}

// Needs a memory operand, since resolve_ea is null for forms without ModRM. The segment limit is
// not checked here.
uint32_t row_input::e_linear() const { return the_cpu.sregs[i.seg].base + i.resolve_ea(&i); }

// Width 32 is a case of its own because shifting a 32-bit one by 32 is undefined in C++.
static uint32_t width_mask(unsigned w) { return w == 32 ? 0xFFFFFFFFu : (1u << w) - 1; }

// Forms without ModRM name their register in rm too.
bool row_input::e_in_register() const { return (i.mode_bits & MODE_REG_FORM) || !i.resolve_ea; }

uint32_t row_input::e_value() const {
  unsigned w = width();
  if (e_in_register()) {
    // Byte registers 4 to 7 are AH, CH, DH and BH, so they cannot be read by indexing gpr with rm.
    if (w == 8) return get_reg8(i.rm);
    return the_cpu.gpr[i.rm] & width_mask(w);
  }
  return guest_bytes(e_linear(), w / 8);
}

// Call this and e_writable only after e_in_register has returned false: both call resolve_ea
// without testing it. The checks get a copy of the segment, not the processor's own.
bool row_input::e_readable() const {
  segment_reg_t seg = the_cpu.sregs[i.seg];
  return read_virtual_checks(&seg, i.resolve_ea(&i), width() / 8);
}

bool row_input::e_writable() const {
  segment_reg_t seg = the_cpu.sregs[i.seg];
  return write_virtual_checks(&seg, i.resolve_ea(&i), width() / 8);
}

// Only the bits the operand covers are taken out, so the rest of the register is still compared.
// Byte register 5 is CH, which marks bits 8 to 15 of ECX (5 - 4 = 1).
void row_input::exclude_reg(exclusions& x, unsigned r, unsigned w) const {
  if (w == 8 && r >= 4)
    x.reg_bits[r - 4] |= 0xFF00;
  else
    x.reg_bits[r] |= width_mask(w);
}

void row_input::exclude_e(exclusions& x) const {
  if (e_in_register()) {
    exclude_reg(x, i.rm, width());
    return;
  }
  // Exclusions are kept as window offsets, not guest addresses: with the window at 0x200000, a
  // word at 0x200010 becomes [0x10, 0x12).
  uint32_t off = e_linear() - window;
  x.memory.emplace_back(off, off + width() / 8);
}

void row_input::exclude_g(exclusions& x) const { exclude_reg(x, i.nnn, width()); }

// Opcode FF takes its target from the operand; other opcodes add the displacement to the address
// after the instruction, modulo 2^32. EIP 0x100, length 3 and imm 0xFFFFFFF0 give 0xF3. EIP must
// still point at the instruction.
uint32_t row_input::near_target() const {
  bool o32 = i.mode_bits & MODE_OS32;
  uint32_t t;
  if (i.opcode_byte != 0xFF)
    t = the_cpu.gpr[REG_EIP] + i.ilen + i.imm;
  else if (e_in_register())
    t = the_cpu.gpr[i.rm];
  else
    t = e_value();
  return o32 ? t : t & 0xFFFF;
}

// With below 4 and written 2, SP 2 on a 16-bit stack wraps to 0xFFFE: under a limit of 0xFFFF two
// bytes fit and four do not, so the result is true.
bool row_input::stack_slot_straddles_limit(uint32_t below, unsigned written) const {
  segment_reg_t ss = the_cpu.sregs[SEG_SS];
  uint32_t sp = the_cpu.gpr[REG_ESP] - below;
  if (!ss.d_b) sp &= 0xFFFF;
  return write_virtual_checks(&ss, sp, written) && !write_virtual_checks(&ss, sp, below);
}

bool row_input::stack_reads_fail(unsigned slots, unsigned size) const {
  segment_reg_t ss = the_cpu.sregs[SEG_SS];
  for (unsigned n = 0; n < slots; n++) {
    uint32_t sp = the_cpu.gpr[REG_ESP] + n * size;
    // The wrap is applied per slot: on a 16-bit stack with SP 0xFFFE and two-byte slots, the
    // second slot is at 0, which one check over the whole range would miss.
    if (!ss.d_b) sp &= 0xFFFF;
    if (!read_virtual_checks(&ss, sp, size)) return true;
  }
  return false;
}

// PUSH32 passes 2 and 2: with ESP 0x1000 the slot is 0xFFC to 0xFFF, and only its upper half,
// 0xFFE and 0xFFF, is excluded.
void row_input::exclude_stack(exclusions& x, uint32_t below, unsigned len) const {
  const segment_reg_t& ss = the_cpu.sregs[SEG_SS];
  uint32_t sp = the_cpu.gpr[REG_ESP] - below;
  if (!ss.d_b) sp &= 0xFFFF;
  uint32_t off = ss.base + sp - window;
  x.memory.emplace_back(off, off + len);
}

// ------------------------------------------------------------------ rows

constexpr uint32_t CF = EFLAGS_CF, PF = EFLAGS_PF, AF = EFLAGS_AF, ZF = EFLAGS_ZF, SF = EFLAGS_SF,
                   OF = EFLAGS_OF, ALL = CF | PF | AF | ZF | SF | OF;

// The mask is a template argument because a row holds a plain function pointer, which cannot carry
// data of its own.
template <uint32_t flags>
void exclude_flags(const row_input&, exclusions& x) {
  x.flags |= flags;
}

void exclude_everything(const row_input&, exclusions& x) { x.everything = true; }

// OF is defined for a count of 1, and a count of 0 changes no flag, so both stay in the
// comparison.
bool count_above_one(const row_input& in) { return in.count() > 1; }

// Several rows may apply to one instruction and their exclusions add up. SHL of a 16-bit operand
// by 20 matches three: AF for a nonzero count, OF for a count above one, CF for a count not below
// the width.
const exception_row exception_table[] = {
    // ---------------------- undefined, or left to the implementation
    {"MUL IMUL", true, nullptr, exclude_flags<SF | ZF | AF | PF>,
     "CF = OF = 1 exactly when the product does not fit, AF = 0, and ZF, SF, PF describe the low "
     "half (AL, AX, EAX, or the destination of the two- and three-operand IMUL)"},
    {"DIV IDIV", true, nullptr, exclude_flags<ALL>, "No flag is written by DIV or IDIV"},
    {"DAA DAS", true, nullptr, exclude_flags<OF>, "OF = 0; SF, ZF, PF from the new AL"},
    {"AAA AAS", true, nullptr, exclude_flags<OF | SF | ZF | PF>, "OF = 0, SF = 0, ZF = (AL = 0), PF from AL"},
    {"AAM AAD", true, nullptr, exclude_flags<OF | AF | CF>,
     "lf_result = the new AL sign-extended and lf_aux = 0 (CF = OF = AF = 0)"},
    {"AND OR XOR TEST", true, nullptr, exclude_flags<AF>,
     "lf_result = the result sign-extended from its width to 32 bits and lf_aux = 0, which makes "
     "CF = OF = AF = 0"},
    {"SHL SHR SAR", true, [](const row_input& in) { return in.count() != 0; }, exclude_flags<AF>,
     "put nothing but CF (bit 31) and bit 30 into lf_aux (so AF = 0 and bit 0 = 0)"},
    {"SHL SHR SAR", true, count_above_one, exclude_flags<OF>,
     "SHL: OF = CF XOR MSB of r (0 when n > w); SHR: OF = bit w-1 XOR bit w-2 of r, so SHR by 2 or "
     "more clears it; SAR: OF = 0"},
    {"SHL SHR", true, [](const row_input& in) { return in.width() < 32 && in.count() >= in.width(); },
     exclude_flags<CF>, "SHL: CF = bit w-n of x when n <= w, else 0; SHR: CF = bit n-1 of x (0 when n > w)"},
    {"ROL ROR RCL RCR", true, count_above_one, exclude_flags<OF>,
     "ROL: OF = CF XOR MSB of r; ROR: OF = bit w-1 XOR bit w-2 of r; the same for RCL and RCR, whose "
     "rotation by a multiple of w + 1 changes nothing"},
    {"SHLD SHRD", true, [](const row_input& in) { return in.count() != 0; }, exclude_flags<AF>,
     "All four record lf_result = r sign-extended, AF = 0"},
    {"SHLD SHRD", true, count_above_one, exclude_flags<OF>,
     "SHLD: OF = CF XOR the top bit of r; SHRD: OF = the top bit XOR the one below it"},
    {"SHLD SHRD", true, [](const row_input& in) { return in.width() == 16 && in.count() > 16; },
     [](const row_input& in, exclusions& x) {
       // Past 16 the result itself is undefined, so the destination goes along with the flags. A
       // count of exactly 16 still has its destination compared.
       x.flags |= ALL;
       in.exclude_e(x);
     },
     "SHLD: when n > 16, t = t OR (d shifted left by n-16), CF = bit 32-n of ((d shifted left by 16) "
     "OR s); SHRD: when n > 16, t = t OR (d shifted left by 32-n), CF = 0"},
    {"BT BTS BTR BTC", true, nullptr, exclude_flags<OF | SF | AF | PF>,
     "CF = the old value of bit b; OF keeps its value; nothing else changes"},
    {"BSF BSR", true, nullptr, exclude_flags<CF | OF | SF | AF | PF>,
     "a found index gives CF = OF = AF = 0, SF = 0, and PF = 1 exactly when the index has an even "
     "number of set bits; a zero source leaves every flag but ZF unchanged"},
    {"BSF BSR", true, [](const row_input& in) { return in.e_value() == 0; },
     [](const row_input& in, exclusions& x) { in.exclude_g(x); },
     "s = 0: ZF = 1 by setting lf_aux bit 0 and clearing bit 8 of lf_result; the destination and "
     "every other flag are left unchanged"},
    {"PUSH32", true, nullptr, [](const row_input& in, exclusions& x) { in.exclude_stack(x, 2, 2); },
     "The 32-bit forms write the selector as a word (two bytes) at SS:(ESP - 4) and then lower ESP by "
     "4: the upper two bytes of the four-byte slot keep whatever they held"},
    {"PUSH32", true, [](const row_input& in) { return in.stack_slot_straddles_limit(4, 2); },
     exclude_everything,
     "The 32-bit forms write the selector as a word (two bytes) at SS:(ESP - 4): only those two bytes "
     "must lie inside the stack segment"},
    {"POPA16 POPA32", true, [](const row_input& in) { return in.stack_reads_fail(8, in.width() / 8); },
     [](const row_input& in, exclusions& x) {
       // ESP stays in the comparison: POPA discards the stored ESP, so no slot can have been
       // loaded into it.
       for (unsigned r = 0; r < 8; r++)
         if (r != REG_ESP) in.exclude_reg(x, r, in.width());
     },
     "All eight reads come before anything is written: a fault on any read changes nothing (hardware "
     "may have loaded a register from a slot that straddles the limit)"},
    {"CALL", true, [](const row_input& in) { return in.near_target() > the_cpu.sregs[SEG_CS].limit_scaled; },
     [](const row_input& in, exclusions& x) {
       // Only the return address slot is left out, sized by the operand size; registers and the
       // fault itself are still compared.
       unsigned size = (in.i.mode_bits & MODE_OS32) ? 4 : 2;
       in.exclude_stack(x, size, size);
     },
     "Push the return address ... Transfer to the target (the limit check comes after the push): "
     "words already written below the stack pointer stay written (hardware may check first)"},
    {"BSWAP", true, [](const row_input& in) { return in.width() == 16; },
     [](const row_input& in, exclusions& x) { in.exclude_e(x); },
     "BSWAP_Rw sets the 16-bit register to 0 and leaves its upper half alone"},

    // --------------------------------------- differences by design
    {"ENTER32", false,
     [](const row_input&) { return !the_cpu.sregs[SEG_SS].d_b && (the_cpu.gpr[REG_ESP] >> 16) != 0; },
     [](const row_input& in, exclusions& x) {
       x.reg_bits[REG_EBP] |= 0xFFFF0000;
       // A nonzero level also pushes the frame pointer, at ESP - 4 * level - 4, and its upper half
       // is in doubt just as EBP's is. For level 1 that is the two bytes from ESP - 6. Level 0
       // pushes no frame pointer.
       if (unsigned level = in.i.disp & 0x1F) in.exclude_stack(x, 4 * level + 2, 2);
     },
     "frame = ESP after that push; ... EBP = frame (ENTER32_IwIb, all 32 bits), on a 16-bit stack "
     "too, where hardware may take SP"},
    {"MOVBE", false, [](const row_input& in) { return in.e_in_register(); }, exclude_everything,
     "MOVBE with a register operand swaps the bytes between registers instead of raising invalid "
     "opcode"},
    {"ARPL", false,
     [](const row_input& in) {
       // The register test must come first, as the access checks need an address. A destination
       // RPL not below the source's means ARPL has nothing to write; otherwise the write faults on
       // both sides and stays compared.
       return !in.e_in_register() && (in.e_value() & 3) >= (the_cpu.gpr[in.i.nnn] & 3) && in.e_readable() &&
              !in.e_writable();
     },
     exclude_everything,
     "the destination (register or memory word, read for read-modify-write): a destination that "
     "cannot be written faults even when nothing is written"},
    {"PREFETCHW", false, nullptr, exclude_everything,
     "0F 0D carries ISA_3DNOW together with a further bit that the system never sets, so 0F 0D is "
     "always invalid"},
    {"invalid", false,
     [](const row_input& in) {
       // The name invalid covers every undefined opcode, so the row looks at the bytes to pick out
       // its own. For 26 66 0F 38 F1 the loop skips two prefixes, notes the 66, and the mask
       // accepts F1 as well as F0.
       const uint8_t* b = in.bytes;
       bool o16 = false;
       for (; *b == 0x66 || *b == 0x67 || *b == 0x26 || *b == 0x2E || *b == 0x36 || *b == 0x3E; b++)
         o16 |= *b == 0x66;
       return o16 && b[0] == 0x0F && b[1] == 0x38 && (b[2] & 0xFE) == 0xF0;
     },
     exclude_everything,
     "a 66 prefix in front of 0F 38 F0 or F1 selects the SSE-prefix column of the opcode table, which "
     "holds no handler, so the instruction is decoded as invalid_opcode"},
};

// Computed here because the header declares the array without a bound, so sizeof cannot be used on
// it elsewhere.
const size_t exception_table_size = sizeof exception_table / sizeof exception_table[0];

// The handler's stem: its name up to the first underscore.
static bool names_handler(const char* list, const char* handler) {
  size_t stem = std::strcspn(handler, "_");
  for (const char* p = list; *p;) {
    size_t n = std::strcspn(p, " ");
    // Lengths are compared too, so SHL in a list does not match the handler stem SHLD.
    if (n == stem && std::strncmp(p, handler, n) == 0) return true;
    p += n;
    while (*p == ' ') p++;
  }
  return false;
}

exclusions exceptions_for(const row_input& in) {
  exclusions x;
  for (const exception_row& row : exception_table) {
    if (!names_handler(row.handlers, in.handler())) continue;
    // The name is matched before the condition runs, so a condition can rely on the operand forms
    // of the handlers its row lists.
    if (row.applies && !row.applies(in)) continue;
    row.exclude(in, x);
    x.rows.push_back(row.rule);
  }
  return x;
}

}  // namespace oracle
