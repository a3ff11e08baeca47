// The parameter tree: every option and every piece of saved machine state is
// a typed parameter with a dotted path below param_root.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Declares a tree of typed nodes: lists hold other nodes, and the leaves hold a number, a string
// or a view of bytes kept elsewhere. Callers read and write numbers through the virtual get64()
// and set(), so code holding a qz_param_num_c works alike on a node with its own value and on a
// shadow node that stands for a variable outside the tree. Each node points back to its parent
// list, from which its dotted path follows. Nodes may also carry a list of dependents, and number
// and string nodes a change handler.
enum {
  PT_PARAM = 202,
  PT_NUM = 203,
  PT_BOOL = 204,
  PT_ENUM = 205,
  PT_STRING = 206,
  PT_DATA = 207,
  PT_LIST = 208
};

// Option bits, by kind of parameter.
enum { NUM_SPIN_CONTROL = 0x01 };
// Distinct powers of two, so they combine with OR: a file name with a save dialog is 0x02 | 0x04 =
// 0x06.
enum { STR_RAW_BYTES = 0x01, STR_FILE_NAME = 0x02, STR_SAVE_DIALOG = 0x04, STR_FOLDER_DIALOG = 0x08 };
// These values overlap the string and number bits: 0x01 is also STR_RAW_BYTES and
// NUM_SPIN_CONTROL. An options word can therefore only be read together with the type of its
// parameter.
enum {
  LIST_RETURN_ENTRY = 0x01,
  LIST_SERIES = 0x02,
  LIST_TABS = 0x04,
  LIST_BOX_TITLE = 0x08,
  LIST_GROUP_LABEL = 0x10
};

class qz_param_c;
class qz_param_num_c;
class qz_param_string_c;
class qz_list_c;

// Change handlers: mode 0 on get (the result is the value returned), 1 on set
// (the result is not used).
typedef int64_t (*param_event_handler)(qz_param_c* param, int set, int64_t val);
typedef const char* (*param_string_event_handler)(qz_param_string_c* param, int set,
                                                  const char* oldval, const char* newval,
                                                  int maxlen);
// Save and restore form a pair: what the first returns as 64 bits is the form in which the second
// takes it back. The owner is an untyped pointer, so plain functions can reach the state of an
// object.
typedef int64_t (*param_save_handler)(void* owner, qz_param_c* param);
typedef void (*param_restore_handler)(void* owner, qz_param_c* param, int64_t val);

class qz_object_c {
 public:
  // The type starts as the plain kind and is protected rather than private, so that a derived
  // constructor can replace it.
  explicit qz_object_c(int id) : id(id), type(PT_PARAM) {}
  // Virtual, so that a node of a derived kind can be deleted through a base pointer.
  virtual ~qz_object_c() = default;
  // Copying is ruled out because nodes hold owned raw pointers, such as the dependents below; two
  // copies would both free the same list.
  qz_object_c(const qz_object_c&) = delete;
  qz_object_c& operator=(const qz_object_c&) = delete;

  int get_id() const { return id; }
  int get_type() const { return type; }

 protected:
  int id;
  int type;
};

class qz_param_c : public qz_object_c {
 public:
  qz_param_c(int id, const char* name);
  qz_param_c(int id, const char* name, const char* label, const char* description);
  ~qz_param_c() override;

  // Any nonzero argument counts as on, so 2 and -1 are both stored as true. Kinds that have more
  // to do override this.
  virtual void set_enabled(int en) { enabled = en != 0; }
  // Does nothing unless a derived kind overrides it; the data node below does not, so resetting
  // one leaves its bytes as they are.
  virtual void reset() {}

  // The pointer leads into the node's own string and must not be used after the node is gone.
  const char* get_name() const { return name.c_str(); }
  qz_list_c* get_parent() const { return parent; }
  // Sets the back pointer alone. It does not enter this node in the items of the new parent; that
  // is the business of qz_list_c::add().
  void set_parent(qz_list_c* p) { parent = p; }
  // The dotted path from just below the root; always terminated.
  int get_param_path(char* buf, int len) const;
  std::string get_path() const;

  void set_description(const char* text) { assign(description, text); }
  void set_label(const char* text) { assign(label, text); }
  void set_ask_format(const char* text) { assign(ask_format, text); }
  void set_group(const char* text) { assign(group, text); }
  void set_format(const char* text) { assign(value_format, text); }
  void set_long_format(const char* text) { assign(line_format, text); }
  // Returns null for a text that was never set, so callers must test before printing. A pointer
  // obtained here may go stale at the next set_description().
  const char* get_description() const { return text_or_null(description); }
  const char* get_label() const { return text_or_null(label); }
  const char* get_ask_format() const { return text_or_null(ask_format); }
  const char* get_group() const { return text_or_null(group); }
  const char* get_format() const { return text_or_null(value_format); }
  const char* get_long_format() const { return text_or_null(line_format); }

  void set_runtime_param(int rt) { runtime = rt != 0; }
  int get_runtime_param() const { return runtime; }
  int get_enabled() const { return enabled; }
  // Replaces the whole word. To add one bit and keep the rest, pass get_options() | bit.
  void set_options(uint32_t opts) { options = opts; }
  uint32_t get_options() const { return options; }
  qz_list_c* get_dependent_list() const { return dependents; }

 protected:
  // A text that may be absent (the tree distinguishes null from empty).
  struct opt_text {
    // False means absent, whatever the string holds; this is what lets an empty text differ from
    // no text.
    bool set = false;
    std::string text;
  };
  static void assign(opt_text& field, const char* text);
  static const char* text_or_null(const opt_text& t) { return t.set ? t.text.c_str() : nullptr; }

  qz_list_c* parent;
  std::string name;
  opt_text description, label, value_format, line_format, ask_format, group;
  bool runtime;
  bool enabled;
  uint32_t options;
  qz_list_c* dependents;  // owned; its members are not
};

class qz_param_num_c : public qz_param_c {
 public:
  qz_param_num_c(qz_list_c* parent, const char* name, const char* label,
                 const char* description, int64_t min, int64_t max, int64_t initial,
                 bool is_shadow = false);

  // Overridden here, and again for enums, because switching a node on or off can concern its
  // dependents too.
  void set_enabled(int en) override;
  void reset() override;
  // Overriding this is enough to change get() as well, since get() is not virtual and forwards
  // here.
  virtual int64_t get64();
  // The value as 64 bits; both names are in use.
  int64_t get() { return get64(); }
  virtual void set(int64_t v);

  // There is one slot, so a second call replaces the handler set before.
  void set_handler(param_event_handler h) { handler = h; }
  void set_sr_handlers(void* owner, param_save_handler save, param_restore_handler restore);
  // Attaches the dependents (owned from now on) and updates them once.
  void set_dependent_list(qz_list_c* l);
  void set_base(int b) { base = b; }
  int get_base() const { return base; }
  int64_t get_min() const { return min; }
  int64_t get_max() const { return max; }
  int64_t get_default() const { return initial; }
  // Writes both fields directly, bypassing set(): the handler is not called and the value is not
  // compared with min and max. On a shadow node it changes these fields but not the variable.
  void set_initial_val(int64_t v) { initial = value = v; }
  bool get_is_shadow() const { return is_shadow; }

 protected:
  void update_dependents();

  // The range includes both ends, as the count of choices in the enum class relies on.
  int64_t min, max, initial, value;
  param_event_handler handler;
  void* sr_owner;
  param_save_handler save_handler;
  param_restore_handler restore_handler;
  int base;
  bool is_shadow;
};

// A number whose constructor takes no minimum or maximum; reading, writing and handlers come from
// the number class.
class qz_param_bool_c : public qz_param_num_c {
 public:
  qz_param_bool_c(qz_list_c* parent, const char* name, const char* label,
                  const char* description, int64_t initial, bool is_shadow = false);
};

// A number whose values from min to max each have a text. The texts are indexed from zero, so
// value min corresponds to choices[0].
class qz_param_enum_c : public qz_param_num_c {
 public:
  qz_param_enum_c(qz_list_c* parent, const char* name, const char* label,
                  const char* description, const char** choices, int64_t initial,
                  int64_t min = 0);
  ~qz_param_enum_c() override;

  void set_enabled(int en) override;
  void set(int64_t v) override;

  // With min 1 and value 3 this yields choices[2]. The value must lie within min to max, and the
  // stored field is used, without going through get64().
  const char* get_selected() const { return choices[value - min]; }
  // Takes a position counted from zero, not a value: with min 1, position 0 is the text of value
  // 1.
  const char* get_choice(int n) const { return choices[n]; }
  // Both ends count: min 0 and max 3 give 4 choices.
  int get_choice_count() const { return int(max - min + 1); }
  int find_choice(const char* name) const;
  bool set_by_name(const char* name);
  // Hides the one-argument form of the number class and is not virtual, so a call through a
  // qz_param_num_c pointer reaches the base version instead.
  void set_dependent_list(qz_list_c* l, bool enable_all = true);
  void set_dependent_bitmap(int64_t value, uint64_t mask);
  uint64_t get_dependent_bitmap(int64_t value) const;

 private:
  void update_enum_dependents();

  const char** choices;
  std::vector<uint64_t> dependency_masks;
};

// A number that stands for a variable outside the tree. It keeps the address, so the variable must
// outlive the node. The overload chosen by the pointer type fixes the width and the sign.
class qz_shadow_num_c : public qz_param_num_c {
 public:
  // Decimal members; base 16 gives the hexadecimal member of the unsigned kinds.
  qz_shadow_num_c(qz_list_c* parent, const char* name, uint8_t* ptr, int base = 10);
  qz_shadow_num_c(qz_list_c* parent, const char* name, uint16_t* ptr, int base = 10);
  qz_shadow_num_c(qz_list_c* parent, const char* name, uint32_t* ptr, int base = 10);
  qz_shadow_num_c(qz_list_c* parent, const char* name, uint64_t* ptr, int base = 10);
  qz_shadow_num_c(qz_list_c* parent, const char* name, int8_t* ptr);
  qz_shadow_num_c(qz_list_c* parent, const char* name, int16_t* ptr);
  qz_shadow_num_c(qz_list_c* parent, const char* name, int32_t* ptr);
  // A variable given by width and signedness, with an optional display format
  // such as "0x%02x".
  qz_shadow_num_c(qz_list_c* parent, const char* name, void* ptr, int width, bool is_signed,
                  const char* format = nullptr);

  void reset() override;
  int64_t get64() override;
  void set(int64_t v) override;

  // Shows only the bits mask << lowbit of the variable.
  void select_bits(int lowbit, uint64_t mask);

 private:
  void init(void* ptr, int width, bool is_signed, int base);
  int64_t read_var() const;
  void write_var(int64_t v);

  // Untyped, so an access is only meaningful together with varsize and is_signed; they must
  // describe the variable this points to.
  void* var;
  uint8_t varsize;
  // Together with mask this names a bit field: lowbit 4 and mask 0x3 cover the bits 0x30 of the
  // variable.
  uint8_t lowbit;
  uint64_t mask;
  bool is_signed;
};

// A boolean kept outside the tree, either as one bit of a 32-bit word or as a plain bool; each
// constructor serves one of the two.
class qz_shadow_bool_c : public qz_param_bool_c {
 public:
  qz_shadow_bool_c(qz_list_c* parent, const char* name, uint32_t* ptr, int bitnum = 0);
  qz_shadow_bool_c(qz_list_c* parent, const char* name, bool* ptr);

  // Deliberately empty: resetting the tree must not disturb the live variable.
  void reset() override {}
  int64_t get64() override;
  void set(int64_t v) override;

 private:
  uint32_t* var32;
  bool* varbool;
  uint8_t bitnum;
};

class qz_param_string_c : public qz_param_c {
 public:
  // With five arguments the type of the last one picks the overload: text selects this form, an
  // integer the one without a description.
  qz_param_string_c(qz_list_c* parent, const char* name, const char* label,
                    const char* description, const char* initial_val, int maxsize = -1);
  // The form without a description.
  qz_param_string_c(qz_list_c* parent, const char* name, const char* label,
                    const char* initial_val, int maxsize);

  void set_enabled(int en) override;
  void reset() override;

  void set(const char* val);
  // Raw values: exactly maxsize bytes.
  void set_raw(const uint8_t* val) { set(reinterpret_cast<const char*>(val)); }
  // Points into the value's own buffer. Raw values may contain zero bytes, so their length is
  // maxsize and not what strlen would report.
  const char* getptr() const { return value.data(); }
  const uint8_t* get_raw() const { return reinterpret_cast<const uint8_t*>(value.data()); }
  // Copies the value into buf, always terminated.
  void get(char* buf, int len) const;
  bool equals(const char* text) const;
  // Reads the first byte, so the buffer must hold at least one. A raw value that starts with a
  // zero byte counts as empty.
  bool is_empty() const { return value[0] == 0; }
  int get_maxsize() const { return maxsize; }
  const char* get_initial_val() const { return initial_value.data(); }
  void set_initial_val(const char* val);

  void set_handler(param_string_event_handler h) { handler = h; }
  void set_dependent_list(qz_list_c* l);
  void set_separator(char sep) { separator = sep; }
  char get_separator() const { return separator; }
  // Follows the options word, so a later set_options() without this bit turns the node back into a
  // text.
  bool is_raw() const { return (options & STR_RAW_BYTES) != 0; }

 protected:
  void construct(const char* initial_val, int maxsize);
  void update_dependents();

  int maxsize;
  std::vector<char> value;
  std::vector<char> initial_value;
  param_string_event_handler handler;
  char separator;
};

class qz_param_filename_c : public qz_param_string_c {
 public:
  qz_param_filename_c(qz_list_c* parent, const char* name, const char* label,
                      const char* description, const char* initial_val, int maxsize = 512);

  // The extension is held apart from the value; until this is called, get_extension() returns
  // null.
  void set_extension(const char* ext) { assign(default_extension, ext); }
  const char* get_extension() const { return text_or_null(default_extension); }

 private:
  opt_text default_extension;
};

// A view of bytes owned elsewhere. Writing through getptr() changes them directly, with no handler
// in between.
class qz_shadow_data_c : public qz_param_c {
 public:
  qz_shadow_data_c(qz_list_c* parent, const char* name, uint8_t* data, int size);

  uint8_t* getptr() const { return data; }
  int get_size() const { return size; }

 private:
  uint8_t* data;
  int size;
};

class qz_list_c : public qz_param_c {
 public:
  // The capacity of a list without fixed room, which grows as children are
  // added: the saved-state lists (state_list.h).
  static constexpr int GROWS = -1;

  explicit qz_list_c(int capacity);
  qz_list_c(qz_list_c* parent, const char* name, int capacity);
  qz_list_c(qz_list_c* parent, const char* name, const char* title, int capacity);
  // A list over existing parameters (null-terminated); it owns none of them.
  qz_list_c(qz_list_c* parent, const char* name, const char* title, qz_param_c** init_list);
  ~qz_list_c() override;

  void reset() override;
  virtual void clear();
  virtual void remove(const char* name);

  // Lists an existing parameter without taking it over.
  void add(qz_param_c* param);
  // An index outside 0 to count - 1 gives null, so a loop may simply run until null.
  qz_param_c* get(int index) const { return index >= 0 && index < count ? items[index] : nullptr; }
  qz_param_c* get_by_name(const char* name) const;
  int get_size() const { return count; }
  // May be GROWS, which is -1, so do not compare it with get_size() before testing for that.
  int get_capacity() const { return capacity; }
  qz_list_c* clone() const;

  qz_param_string_c* get_title() const { return title; }
  qz_param_num_c* get_choice() const { return choice; }

 private:
  void init(const char* title_text);

  // The valid entries are the first count ones; get() goes by count and not by the size of this
  // vector.
  std::vector<qz_param_c*> items;
  int count;
  int capacity;
  qz_param_num_c* choice;
  qz_param_string_c* title;
};

// Resolves a dotted path below base, case-insensitively.
qz_param_c* find_param(const char* full_name, const char* path, qz_param_c* base);

extern qz_list_c* param_root;
