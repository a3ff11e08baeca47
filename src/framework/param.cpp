/*
 * Implements a tree of named, typed settings in which lists hold parameters and further lists, and
 * a dotted path is resolved by walking down one list per component. Plain parameters store their
 * value themselves, while the shadow kinds read and write a variable of the caller through a
 * pointer. A write stores the value first, then runs the handler, and plain parameters then pass
 * an enabled state on to their dependents. The parent pointer decides ownership: a list deletes
 * just the items that name it as parent, so one parameter can sit in several lists.
 */
#include "framework/param.h"

#include <cctype>
#include <cinttypes>
#include <cstring>

#include "framework/siminterface.h"

// Paths start below this list, so its name is left out of the path of everything it holds.
qz_list_c* param_root = nullptr;

namespace {

// Parameters built before the simulator interface exists all share the id 0.
int next_id() { return sim_interface ? sim_interface->next_param_id() : 0; }

// Diagnostics of the tree go to the simulator interface's logger.
logfunctions& ctrl_log() {
  // Built on first use, so a panic raised before sim_log is set still has a logger to go to.
  static logfunctions fallback;
  return sim_log ? *sim_log : fallback;
}

// Compares without regard to case. The casts matter because tolower is undefined for negative char
// values. The zero test comes after the inequality test, so true needs both strings to end
// together: "Ab" and "abc" differ at 0 against 'c'.
bool names_match(const char* a, const char* b) {
  for (;; a++, b++) {
    int ca = std::tolower(static_cast<unsigned char>(*a));
    int cb = std::tolower(static_cast<unsigned char>(*b));
    if (ca != cb) return false;
    if (ca == 0) return true;
  }
}

// The array must end with a null pointer, which isn't counted: {"a", "b", nullptr} gives 2.
int64_t count_choices(const char** choices) {
  int64_t n = 0;
  while (choices[n]) n++;
  return n;
}

}  // namespace

// ---------------------------------------------------------------- qz_param_c

qz_param_c::qz_param_c(int id, const char* name_text)
    : qz_object_c(id),
      parent(nullptr),
      name(name_text ? name_text : ""),
      runtime(false),
      enabled(true),
      options(0),
      dependents(nullptr) {
  assign(description, "");
}

qz_param_c::qz_param_c(int id, const char* name_text, const char* label_text,
                       const char* description_text)
    : qz_param_c(id, name_text) {
  assign(label, label_text);
  assign(description, description_text);
}

// The dependents list belongs to the parameter, but the parameters in it survive unless that list
// is their parent.
qz_param_c::~qz_param_c() { delete dependents; }

// Null and "" both leave empty text; the set flag is what tells a missing text from an empty one.
void qz_param_c::assign(opt_text& field, const char* text) {
  field.set = text != nullptr;
  field.text = text ? text : "";
}

// Builds the parent's path first and appends its own name, so "type" in list "0" in list "floppy"
// below the root gives "floppy.0.type". An empty prefix adds no leading dot.
std::string qz_param_c::get_path() const {
  if (parent == nullptr || parent == param_root) return name;
  std::string p = parent->get_path();
  if (!p.empty()) p += '.';
  return p + name;
}

// Cuts the path to fit and returns the characters copied without the terminator: with len 5,
// "floppy" becomes "flop" and 4 is returned. A len of zero or less leaves buf untouched.
int qz_param_c::get_param_path(char* buf, int len) const {
  if (len <= 0) return 0;
  std::string p = get_path();
  size_t n = p.size() < size_t(len - 1) ? p.size() : size_t(len - 1);
  std::memcpy(buf, p.data(), n);
  buf[n] = 0;
  return int(n);
}

// ------------------------------------------------------------ qz_param_num_c

qz_param_num_c::qz_param_num_c(qz_list_c* parent_list, const char* name_text,
                               const char* label_text, const char* description_text,
                               int64_t min_val, int64_t max_val, int64_t initial_val,
                               bool shadow)
    : qz_param_c(next_id(), name_text, label_text, description_text),
      min(min_val),
      max(max_val),
      initial(initial_val),
      value(0),
      handler(nullptr),
      sr_owner(nullptr),
      save_handler(nullptr),
      restore_handler(nullptr),
      base(10),
      is_shadow(shadow) {
  type = PT_NUM;
  // No handler is attached yet, so handlers don't see the initial value. Shadow parameters skip
  // this because their value lives in an outside variable.
  if (!is_shadow) qz_param_num_c::set(initial_val);
  // add doesn't touch the parent, so it is set here; from then on the list deletes this parameter.
  if (parent_list) parent_list->add(this), parent = parent_list;
}

void qz_param_num_c::set_sr_handlers(void* owner, param_save_handler save,
                                     param_restore_handler restore) {
  sr_owner = owner;
  save_handler = save;
  restore_handler = restore;
}

// A save handler takes precedence over the ordinary one. An ordinary handler gets the stored value
// with operation 0, and what it returns is the answer to the caller without being stored here.
int64_t qz_param_num_c::get64() {
  if (save_handler) return save_handler(sr_owner, this);
  if (handler) return handler(this, 0, value);
  return value;
}

void qz_param_num_c::set(int64_t v) {
  value = v;
  // The handler runs after the store, so it can already read the new value; its return value is
  // ignored.
  if (handler) handler(this, 1, v);
  if (restore_handler) {
    // Stored again so that the restore handler finds v in place even if the ordinary handler
    // altered the field.
    value = v;
    restore_handler(sr_owner, this, v);
  }
  // A max of -1 switches off the whole range check, the lower bound included. The value has been
  // stored by now, so the panic reports it but doesn't undo it.
  if ((v < min || v > max) && max != -1)
    ctrl_log().panic("numerical parameter '%s' was set to %" PRId64
                     ", which is out of range %" PRId64 " to %" PRId64,
                     get_name(), v, min, max);
  if (dependents) update_dependents();
}

// Writes the default straight into the field: unlike set, this runs no handler and leaves the
// dependents as they are.
void qz_param_num_c::reset() { value = initial; }

void qz_param_num_c::update_dependents() {
  if (!dependents) return;
  // Dependents are on only if this parameter is both non-zero and enabled itself, so disabling one
  // parameter carries on down a chain of dependents. The stored value is used, not what a handler
  // would return.
  int flag = value != 0 && enabled;
  for (int i = 0; i < dependents->get_size(); i++) {
    qz_param_c* p = dependents->get(i);
    // The list may contain this parameter; skipping it prevents endless recursion through
    // set_enabled.
    if (p != this) p->set_enabled(flag);
  }
}

void qz_param_num_c::set_enabled(int en) {
  enabled = en != 0;
  update_dependents();
}

void qz_param_num_c::set_dependent_list(qz_list_c* l) {
  // Takes ownership of the new list and frees the old one. Passing the current list again must not
  // free it, hence the comparison.
  if (dependents != l) delete dependents;
  dependents = l;
  update_dependents();
}

qz_param_bool_c::qz_param_bool_c(qz_list_c* parent_list, const char* name_text,
                                 const char* label_text, const char* description_text,
                                 int64_t initial_val, bool shadow)
    : qz_param_num_c(parent_list, name_text, label_text, description_text, 0, 1, initial_val,
                     shadow) {
  // Must follow the base constructor, which has set the type to PT_NUM.
  type = PT_BOOL;
}

// ----------------------------------------------------------- qz_param_enum_c

qz_param_enum_c::qz_param_enum_c(qz_list_c* parent_list, const char* name_text,
                                 const char* label_text, const char* description_text,
                                 const char** choice_list, int64_t initial_val, int64_t min_val)
    : qz_param_num_c(parent_list, name_text, label_text, description_text, min_val,
                     min_val + count_choices(choice_list) - 1, initial_val),
      choices(choice_list) {
  type = PT_ENUM;
  set(initial_val);
}

qz_param_enum_c::~qz_param_enum_c() = default;

// Returns a position counted from 0, not an enum value, and -1 if there is no match. Case matters
// here, unlike in the names of parameters.
int qz_param_enum_c::find_choice(const char* choice_name) const {
  for (int i = 0; choices[i]; i++)
    if (std::strcmp(choices[i], choice_name) == 0) return i;
  return -1;
}

bool qz_param_enum_c::set_by_name(const char* choice_name) {
  // The position is turned into a value by adding min: with min 10, the third choice has index 2
  // and value 12. An unknown name returns false and changes nothing.
  int i = find_choice(choice_name);
  if (i < 0) return false;
  set(min + i);
  return true;
}

void qz_param_enum_c::set_dependent_list(qz_list_c* l, bool enable_all) {
  if (dependents != l) delete dependents;
  dependents = l;
  // Bit i of a mask stands for item i of the list, so three items with enable_all give 7, all
  // three on.
  uint32_t all = enable_all ? uint32_t((uint64_t(1) << l->get_size()) - 1) : 0;
  // One mask per enum value, found at index value - min. Masks set earlier are overwritten, so
  // set_dependent_bitmap has to be called after this.
  dependency_masks.assign(size_t(max - min + 1), all);
  update_enum_dependents();
}

void qz_param_enum_c::set_dependent_bitmap(int64_t v, uint64_t mask) {
  // Values outside the range, and calls made before set_dependent_list has created the masks, are
  // ignored.
  if (v >= min && v <= max && !dependency_masks.empty()) {
    dependency_masks[size_t(v - min)] = mask;
    update_enum_dependents();
  }
}

uint64_t qz_param_enum_c::get_dependent_bitmap(int64_t v) const {
  if (v < min || v > max || dependency_masks.empty()) return 0;
  return dependency_masks[size_t(v - min)];
}

void qz_param_enum_c::update_enum_dependents() {
  if (!dependents || dependency_masks.empty()) return;
  // An out-of-range value can be stored despite the panic in set, and it must not index the masks.
  if (value < min || value > max) return;
  // With min 10 and value 12 the mask at index 2 applies; if it is 5, items 0 and 2 are enabled
  // and item 1 is disabled.
  uint64_t mask = dependency_masks[size_t(value - min)];
  for (int i = 0; i < dependents->get_size(); i++) {
    qz_param_c* p = dependents->get(i);
    if (p != this) p->set_enabled(((mask >> i) & 1) && enabled);
  }
}

void qz_param_enum_c::set(int64_t v) {
  // The base set switches all dependents by its zero or non-zero rule, so the mask pass has to
  // come second to replace that result.
  qz_param_num_c::set(v);
  update_enum_dependents();
}

void qz_param_enum_c::set_enabled(int en) {
  enabled = en != 0;
  update_enum_dependents();
}

// ----------------------------------------------------------- qz_shadow_num_c

qz_shadow_num_c::qz_shadow_num_c(qz_list_c* p, const char* n, uint8_t* ptr, int b)
    : qz_param_num_c(p, n, nullptr, nullptr, 0, 0xFF, 0, true) {
  init(ptr, 8, false, b);
}
qz_shadow_num_c::qz_shadow_num_c(qz_list_c* p, const char* n, uint16_t* ptr, int b)
    : qz_param_num_c(p, n, nullptr, nullptr, 0, 0xFFFF, 0, true) {
  init(ptr, 16, false, b);
}
qz_shadow_num_c::qz_shadow_num_c(qz_list_c* p, const char* n, uint32_t* ptr, int b)
    : qz_param_num_c(p, n, nullptr, nullptr, 0, 0xFFFFFFFF, 0, true) {
  init(ptr, 32, false, b);
}
qz_shadow_num_c::qz_shadow_num_c(qz_list_c* p, const char* n, uint64_t* ptr, int b)
    : qz_param_num_c(p, n, nullptr, nullptr, 0, -1, 0, true) {
  // The top of the unsigned 64-bit range doesn't fit in int64_t, so max is -1, which turns the
  // range check off.
  init(ptr, 64, false, b);
}
qz_shadow_num_c::qz_shadow_num_c(qz_list_c* p, const char* n, int8_t* ptr)
    : qz_param_num_c(p, n, nullptr, nullptr, INT8_MIN, INT8_MAX, 0, true) {
  init(ptr, 8, true, 10);
}
qz_shadow_num_c::qz_shadow_num_c(qz_list_c* p, const char* n, int16_t* ptr)
    : qz_param_num_c(p, n, nullptr, nullptr, INT16_MIN, INT16_MAX, 0, true) {
  init(ptr, 16, true, 10);
}
qz_shadow_num_c::qz_shadow_num_c(qz_list_c* p, const char* n, int32_t* ptr)
    : qz_param_num_c(p, n, nullptr, nullptr, INT32_MIN, INT32_MAX, 0, true) {
  init(ptr, 32, true, 10);
}

qz_shadow_num_c::qz_shadow_num_c(qz_list_c* p, const char* n, void* ptr, int width,
                                 bool is_signed_var, const char* format)
    : qz_param_num_c(p, n, nullptr, nullptr, 0, 0, 0, true) {
  if (is_signed_var && width < 64) {
    // A signed 16-bit variable gets the range -32768 to 32767.
    min = -(int64_t(1) << (width - 1));
    max = (int64_t(1) << (width - 1)) - 1;
  } else if (width < 64) {
    max = int64_t((uint64_t(1) << width) - 1);
  } else {
    max = -1;
  }
  init(ptr, width, is_signed_var, format && std::strchr(format, 'x') ? 16 : 10);
  // Comes after init, which may choose a hexadecimal format of its own, so that the caller's
  // format wins.
  if (format) set_format(format);
}

void qz_shadow_num_c::init(void* ptr, int width, bool signed_var, int b) {
  var = ptr;
  varsize = uint8_t(width);
  lowbit = 0;
  // Shifting by 64 is undefined in C++, so the full width gets its mask separately.
  mask = width >= 64 ? ~uint64_t(0) : (uint64_t(1) << width) - 1;
  is_signed = signed_var;
  base = b;
  if (b == 16 && !signed_var) {
    switch (width) {
      case 8: set_format("0x%02x"); break;
      case 16: set_format("0x%04x"); break;
      case 32: set_format("0x%08x"); break;
      default: set_format("0x%" PRIx64); break;
    }
  }
  // The variable's present content becomes the default, so it must be valid when the parameter is
  // built.
  if (varsize == 8 || varsize == 16 || varsize == 32 || varsize == 64) initial = read_var();
}

// The mask applies after the shift: low 4 with m 0x7 selects bits 4 to 6. min and max keep the
// range of the whole variable.
void qz_shadow_num_c::select_bits(int low, uint64_t m) {
  lowbit = uint8_t(low);
  mask = m;
}

// The variable at its width, sign-extended to 64 bits.
int64_t qz_shadow_num_c::read_var() const {
  switch (varsize) {
    case 8: return *static_cast<int8_t*>(var);
    case 16: return *static_cast<int16_t*>(var);
    case 32: return *static_cast<int32_t*>(var);
    case 64: return *static_cast<int64_t*>(var);
  }
  return 0;
}

void qz_shadow_num_c::write_var(int64_t v) {
  switch (varsize) {
    case 8: *static_cast<uint8_t*>(var) = uint8_t(v); break;
    case 16: *static_cast<uint16_t*>(var) = uint16_t(v); break;
    case 32: *static_cast<uint32_t*>(var) = uint32_t(v); break;
    case 64: *static_cast<uint64_t*>(var) = uint64_t(v); break;
  }
}

void qz_shadow_num_c::reset() { ctrl_log().panic("reset not supported on qz_shadow_num_c yet"); }

int64_t qz_shadow_num_c::get64() {
  if (varsize != 8 && varsize != 16 && varsize != 32 && varsize != 64) {
    ctrl_log().panic("unsupported varsize %d", varsize);
    return 0;
  }
  // The mask also strips the sign extension of read_var, so an unsigned byte of 0xFF reads as 255
  // and not -1. For a bit field at lowbit 4 with mask 0x7, 0x5A gives 5.
  uint64_t result = (uint64_t(read_var()) >> lowbit) & mask;
  if (handler) result = uint64_t(handler(this, 0, int64_t(result))) & mask;
  // Signed variables keep their sign.
  if (is_signed && varsize < 64 && mask == (uint64_t(1) << varsize) - 1)
    return int64_t(result << (64 - varsize)) >> (64 - varsize);
  // Part-width fields of signed variables end up here too and are returned as unsigned numbers.
  return int64_t(result);
}

void qz_shadow_num_c::set(int64_t v) {
  if ((v < min || v > max) && min != -INT64_MAX && max != -1)
    ctrl_log().panic("numerical parameter %s was set to %" PRId64 ", which is out of range %" PRId64
                     " to %" PRId64,
                     get_name(), v, min, max);
  if (varsize != 8 && varsize != 16 && varsize != 32 && varsize != 64) {
    ctrl_log().panic("unsupported varsize %d", varsize);
    return;
  }
  // Replaces just the selected bits and keeps the others: with lowbit 4 and mask 0x7, writing 2 to
  // 0x5A clears 0x70 and gives 0x2A.
  uint64_t m = mask << lowbit;
  uint64_t old = uint64_t(read_var());
  uint64_t updated = (old & ~m) | ((uint64_t(v) & mask) << lowbit);
  write_var(int64_t(updated));
  // Called after the write, so the handler finds the variable already updated.
  if (handler) handler(this, 1, int64_t(updated));
}

// ---------------------------------------------------------- qz_shadow_bool_c

qz_shadow_bool_c::qz_shadow_bool_c(qz_list_c* p, const char* n, uint32_t* ptr, int bit)
    : qz_param_bool_c(p, n, nullptr, nullptr, 0, true),
      var32(ptr),
      varbool(nullptr),
      bitnum(uint8_t(bit)) {
  initial = *ptr;
}

qz_shadow_bool_c::qz_shadow_bool_c(qz_list_c* p, const char* n, bool* ptr)
    : qz_param_bool_c(p, n, nullptr, nullptr, 0, true), var32(nullptr), varbool(ptr), bitnum(0) {
  initial = *ptr;
}

int64_t qz_shadow_bool_c::get64() {
  uint32_t v = varbool ? uint32_t(*varbool) : *var32;
  // On a read the handler gets the whole word and the bit is taken from its answer; on a write it
  // gets just the new bit.
  if (handler) return (handler(this, 0, v) >> bitnum) & 1;
  return (v >> bitnum) & 1;
}

void qz_shadow_bool_c::set(int64_t v) {
  if (varbool) {
    *varbool = (v & 1) != 0;
  } else {
    // Only the lowest bit of v counts, so 2 stores 0. With bitnum 3, setting 1 turns 0x02 into
    // 0x0A and leaves the other bits alone.
    uint32_t b = uint32_t(v & 1) << bitnum;
    *var32 = (*var32 & ~(uint32_t(1) << bitnum)) | b;
  }
  if (handler) handler(this, 1, v & 1);
}

// --------------------------------------------------------- qz_param_string_c

qz_param_string_c::qz_param_string_c(qz_list_c* parent_list, const char* name_text,
                                     const char* label_text, const char* description_text,
                                     const char* initial_val, int max_size)
    : qz_param_c(next_id(), name_text, label_text, description_text),
      maxsize(0),
      handler(nullptr),
      separator(0) {
  construct(initial_val, max_size);
  if (parent_list) parent_list->add(this), parent = parent_list;
}

qz_param_string_c::qz_param_string_c(qz_list_c* parent_list, const char* name_text,
                                     const char* label_text, const char* initial_val,
                                     int max_size)
    : qz_param_string_c(parent_list, name_text, label_text, "", initial_val, max_size) {}

void qz_param_string_c::construct(const char* initial_val, int max_size) {
  type = PT_STRING;
  if (!initial_val) initial_val = "";
  // Counts the terminator, so a negative max_size makes room for exactly the initial text: "ata"
  // gives 4. A longer initial text is cut to max_size.
  int n = int(std::strlen(initial_val)) + 1;
  if (max_size < 0)
    max_size = n;
  else if (n > max_size)
    n = max_size;
  maxsize = max_size;
  // The extra byte stays zero and ends the data even when a raw value fills all maxsize bytes.
  value.assign(size_t(maxsize) + 1, 0);
  initial_value.assign(size_t(maxsize) + 1, 0);
  std::memcpy(value.data(), initial_val, size_t(n));
  std::strncpy(initial_value.data(), initial_val, size_t(maxsize));
  options = 0;
  set(initial_val);
}

void qz_param_string_c::set(const char* val) {
  if (!val) val = "";
  // The old content is copied first because the handler is called after the buffer has been
  // overwritten.
  std::vector<char> old(value.begin(), value.end());
  if (is_raw()) {
    // Raw values are copied at full size without looking for a terminator, so val must point to at
    // least maxsize bytes.
    std::memcpy(value.data(), val, size_t(maxsize));
  } else {
    std::strncpy(value.data(), val, size_t(maxsize));
    // strncpy adds no terminator when the text fills the buffer, so the last byte is forced to
    // zero: with maxsize 4, "abcde" is stored as "abc".
    if (maxsize > 0) value[size_t(maxsize) - 1] = 0;
  }
  if (handler) handler(this, 1, old.data(), val, -1);
  if (dependents) update_dependents();
}

// Raw data is copied up to the smaller of the two sizes and gets no terminator; text is cut to len
// - 1 characters and ends in zero.
void qz_param_string_c::get(char* buf, int len) const {
  if (len <= 0) return;
  if (is_raw()) {
    std::memcpy(buf, value.data(), size_t(len < maxsize ? len : maxsize));
    return;
  }
  std::strncpy(buf, value.data(), size_t(len - 1));
  buf[len - 1] = 0;
}

bool qz_param_string_c::equals(const char* text) const {
  // Raw values compare all maxsize bytes, including those after a zero, while text comparison
  // stops at the terminator.
  if (is_raw()) return std::memcmp(value.data(), text, size_t(maxsize)) == 0;
  return std::strncmp(value.data(), text, size_t(maxsize)) == 0;
}

// Changes the current value along with the default, and so also runs the handler and updates the
// dependents.
void qz_param_string_c::set_initial_val(const char* val) {
  std::memset(initial_value.data(), 0, initial_value.size());
  std::strncpy(initial_value.data(), val ? val : "", size_t(maxsize));
  set(val);
}

// Goes through set, so unlike a numeric reset it runs the handler and updates the dependents.
void qz_param_string_c::reset() { set(initial_value.data()); }

void qz_param_string_c::update_dependents() {
  if (!dependents) return;
  // An empty string and "none" both count as off. The comparison is case-sensitive, so "None"
  // counts as on.
  int flag = value[0] != 0 && std::strcmp(value.data(), "none") != 0 && enabled;
  for (int i = 0; i < dependents->get_size(); i++) {
    qz_param_c* p = dependents->get(i);
    if (p != this) p->set_enabled(flag);
  }
}

void qz_param_string_c::set_enabled(int en) {
  enabled = en != 0;
  if (dependents) update_dependents();
}

void qz_param_string_c::set_dependent_list(qz_list_c* l) {
  if (dependents != l) delete dependents;
  dependents = l;
  update_dependents();
}

qz_param_filename_c::qz_param_filename_c(qz_list_c* parent_list, const char* name_text,
                                         const char* label_text, const char* description_text,
                                         const char* initial_val, int max_size)
    : qz_param_string_c(parent_list, name_text, label_text, description_text, initial_val,
                        max_size) {
  // Has to come after the base constructor, which clears options.
  options = STR_FILE_NAME;
}

// ---------------------------------------------------------- qz_shadow_data_c

qz_shadow_data_c::qz_shadow_data_c(qz_list_c* parent_list, const char* name_text, uint8_t* ptr,
                                   int data_size)
    : qz_param_c(next_id(), name_text), data(ptr), size(data_size) {
  // Just the pointer and size are kept, so the caller's block must outlive the parameter.
  type = PT_DATA;
  if (parent_list) parent_list->add(this), parent = parent_list;
}

// ----------------------------------------------------------------- qz_list_c

qz_list_c::qz_list_c(int cap) : qz_param_c(next_id(), "list"), count(0), capacity(cap) {
  init("");
}

qz_list_c::qz_list_c(qz_list_c* parent_list, const char* name_text, int cap)
    : qz_param_c(next_id(), name_text), count(0), capacity(cap) {
  init("");
  if (parent_list) parent_list->add(this), parent = parent_list;
}

qz_list_c::qz_list_c(qz_list_c* parent_list, const char* name_text, const char* title_text,
                     int cap)
    : qz_param_c(next_id(), name_text), count(0), capacity(cap) {
  init(title_text);
  if (parent_list) parent_list->add(this), parent = parent_list;
}

qz_list_c::qz_list_c(qz_list_c* parent_list, const char* name_text, const char* title_text,
                     qz_param_c** init_list)
    : qz_param_c(next_id(), name_text), count(0), capacity(0) {
  while (init_list[capacity]) capacity++;
  // init sizes the item array from capacity, so it must run after the count above and before the
  // items are added.
  init(title_text);
  // Adding leaves each item's parent as it was, so items owned by another list aren't deleted with
  // this one.
  for (int i = 0; i < capacity; i++) add(init_list[i]);
  if (parent_list) parent_list->add(this), parent = parent_list;
}

void qz_list_c::init(const char* title_text) {
  type = PT_LIST;
  items.assign(size_t(capacity > 0 ? capacity : 0), nullptr);
  // Choice and title have no parent and aren't among the items, so lookups by name don't find them
  // and the destructor frees them explicitly.
  choice = new qz_param_num_c(nullptr, "list_choice", "", "", 0, INT64_MAX, 1);
  title = new qz_param_string_c(nullptr, "list_title", "", "", get_name(), 80);
  // Without a title text the list shows its own name, the default given above.
  if (title_text && *title_text) title->set(title_text);
}

qz_list_c::~qz_list_c() {
  for (int i = 0; i < count; i++)
    if (items[i]->get_parent() == this) delete items[i];
  delete title;
  delete choice;
}

void qz_list_c::add(qz_param_c* param) {
  // A growing list gains a slot only when all are taken, so slots freed by remove or clear are
  // used again.
  if (capacity == GROWS && size_t(count) == items.size()) items.push_back(nullptr);
  if (count < capacity || capacity == GROWS) {
    items[size_t(count++)] = param;
    return;
  }
  ctrl_log().panic("add param '%s' to qz_list_c '%s': list capacity exceeded", param->get_name(),
                   get_name());
}

// Ignores case and returns the first match, so a later item with the same name is hidden.
qz_param_c* qz_list_c::get_by_name(const char* child) const {
  for (int i = 0; i < count; i++)
    if (names_match(items[i]->get_name(), child)) return items[i];
  return nullptr;
}

// A shallow copy: the items are shared and keep their parent, so deleting the copy leaves them
// alive, but they must not be deleted while the copy is still in use.
qz_list_c* qz_list_c::clone() const {
  qz_list_c* copy = new qz_list_c(nullptr, get_name(), capacity);
  copy->title->set(title->getptr());
  copy->options = options;
  for (int i = 0; i < count; i++) copy->add(items[i]);
  return copy;
}

void qz_list_c::reset() {
  // Reaches the whole subtree, since an item that is a list resets its own items in turn.
  for (int i = 0; i < count; i++) items[i]->reset();
}

void qz_list_c::clear() {
  for (int i = 0; i < count; i++)
    if (items[i]->get_parent() == this) delete items[i];
  count = 0;
}

void qz_list_c::remove(const char* child) {
  for (int i = 0; i < count; i++) {
    if (!names_match(items[i]->get_name(), child)) continue;
    if (items[i]->get_parent() == this) delete items[i];
    // Keeps the order, but later items move down by one. That matters where a position has a
    // meaning, as with the mask bits of an enum's dependents.
    for (int j = i; j + 1 < count; j++) items[j] = items[j + 1];
    count--;
    return;
  }
}

// ----------------------------------------------------------------- find_param

qz_param_c* find_param(const char* full_name, const char* path, qz_param_c* base) {
  // Splits off the first component: "floppy.0.type" looks up "floppy" here and passes "0.type" on.
  // full_name travels along unchanged, for the message only.
  const char* dot = std::strchr(path, '.');
  std::string component = dot ? std::string(path, size_t(dot - path)) : std::string(path);
  if (component.empty())
    ctrl_log().panic("find_param: found empty component in parameter name '%s'", full_name);
  // Reached with a non-list when a path goes on below a plain parameter. That panics, whereas an
  // unknown name just returns null. The check also makes the cast below valid.
  if (base->get_type() != PT_LIST) {
    ctrl_log().panic("find_param: base was not a list!");
    return nullptr;
  }
  qz_param_c* child = static_cast<qz_list_c*>(base)->get_by_name(component.c_str());
  if (!child) return nullptr;
  if (!dot) return child;
  return find_param(full_name, dot + 1, child);
}
