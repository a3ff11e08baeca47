// Where the comparison with the host processor does not apply: results the
// architecture leaves undefined (the host is one processor; where vendors
// differ on them none of them is the oracle), and behaviour this processor
// defines differently from hardware on purpose. Each row says which
// handlers it covers, when it applies, what it takes out of the comparison,
// and the rule this processor follows there instead, which other tests
// check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "cpu/cpu.h"

namespace oracle {

// What a case's comparison leaves out.
struct exclusions {
  bool everything = false;
  uint32_t flags = 0;                                 // EFLAGS bits
  uint32_t reg_bits[8] = {};                          // bits of EAX ... EDI
  std::vector<std::pair<uint32_t, uint32_t>> memory;  // data-window offsets [first, end)
  std::vector<const char*> rows;                      // the rows that applied
};

// The decoded instruction and the processor's state before it runs.
class row_input {
 public:
  row_input(const decoded_instr_t& di, const uint8_t* code, uint32_t guest_window)
      : i(di), bytes(code), window(guest_window) {}
  const decoded_instr_t& i;
  const uint8_t* bytes;  // the instruction's
  const char* handler() const;
  // 8, 16 or 32, from the handler's name.
  unsigned width() const;
  // The shift count, masked to five bits.
  unsigned count() const;
  bool e_in_register() const;
  // A memory E operand of its width could be read, written.
  bool e_readable() const;
  bool e_writable() const;
  // The E operand (register or memory) before the instruction.
  uint32_t e_value() const;
  void exclude_e(exclusions& x) const;  // the E operand's bits
  void exclude_g(exclusions& x) const;  // the ModRM.reg register's bits
  void exclude_reg(exclusions& x, unsigned r, unsigned width) const;
  // The slot at SS:(ESP - below) takes written bytes but not below.
  bool stack_slot_straddles_limit(uint32_t below, unsigned written) const;
  // The target of a near branch: relative, or the register or memory
  // operand, cut to the operand size.
  uint32_t near_target() const;
  // Some of the slots of size bytes from SS:ESP up cannot be read.
  bool stack_reads_fail(unsigned slots, unsigned size) const;
  // len bytes from SS:(ESP - below), the stack pointer's width applied.
  void exclude_stack(exclusions& x, uint32_t below, unsigned len) const;

 private:
  uint32_t e_linear() const;
  uint32_t window;  // guest address of the data window
};

struct exception_row {
  const char* handlers;               // name stems, space-separated: "SHL SHR" covers SHL_Rb ... SHR_Md
  bool undefined;                     // true: the architecture leaves it undefined; false: differs by design
  bool (*applies)(const row_input&);  // null: always
  void (*exclude)(const row_input&, exclusions&);
  const char* rule;  // what this processor does there
};

extern const exception_row exception_table[];
extern const size_t exception_table_size;

// The rows that apply to the instruction about to run, merged.
exclusions exceptions_for(const row_input& in);

}  // namespace oracle
