/*
 * Builds saved-state lists by creating one shadow parameter per field under list_, each tied to a
 * live variable; returning the builder lets the calls be chained.
 */
#include "framework/state_list.h"

#include <cstdio>

#include "framework/siminterface.h"

qz_state_list_c::qz_state_list_c(const char* name, const char* title)
    : qz_state_list_c(sim_interface->get_state_root(), name, title) {}

qz_state_list_c::qz_state_list_c(qz_list_c* parent, const char* name, const char* title)
    : list_(new qz_list_c(parent, name, title, qz_list_c::GROWS)) {}

qz_state_list_c& qz_state_list_c::flag(const char* name, bool* var) {
  new qz_shadow_bool_c(list_, name, var);
  return *this;
}

qz_state_list_c& qz_state_list_c::flag(const char* name, uint32_t* var, int bit) {
  new qz_shadow_bool_c(list_, name, var, bit);
  return *this;
}

qz_state_list_c& qz_state_list_c::bytes(const char* name, uint8_t* data, int size) {
  new qz_shadow_data_c(list_, name, data, size);
  return *this;
}

// Returned by value, so the text lasts through the call it is passed to. "0x%02x" with 10 gives
// "0x0a"; longer names are cut at 31 characters.
state_name_t state_index_name(const char* name_format, size_t n) {
  state_name_t name;
  std::snprintf(name.text, sizeof(name.text), name_format, unsigned(n));
  return name;
}
