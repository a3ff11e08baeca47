// Options as text, for tables of expected values, and the log defaults that
// such tables change.
#pragma once

#include <cstdio>
#include <string>

#include "framework/siminterface.h"
#include "framework/startup.h"

// An option's value as text: numbers in decimal, strings as they are, raw
// byte strings as colon-separated hex. "@default.N" is the default action of
// log level N, "@print_timestamps" the debug word of that name.
inline std::string option_text(const std::string& path) {
  if (path.rfind("@default.", 0) == 0)
    return std::to_string(sim_interface->get_default_log_action(std::stoi(path.substr(9))));
  if (path == "@print_timestamps") return std::to_string(debug_flags[DEBUG_FLAG_PRINT_TIMESTAMPS]);
  qz_param_c* p = sim_interface->lookup_param(path.c_str());
  if (!p) return "<no option " + path + ">";
  if (p->get_type() == PT_STRING) {
    auto* s = static_cast<qz_param_string_c*>(p);
    if (!s->is_raw()) return s->getptr();
    std::string hex;
    for (int i = 0; i < s->get_maxsize(); i++) {
      char byte[4];
      std::snprintf(byte, sizeof(byte), i ? ":%02x" : "%02x", s->get_raw()[i]);
      hex += byte;
    }
    return hex;
  }
  return std::to_string(static_cast<qz_param_num_c*>(p)->get());
}

// Sets an option from the text that option_text gives for it.
inline void set_option_from_text(const std::string& path, const std::string& value) {
  if (path.rfind("@default.", 0) == 0) {
    sim_interface->set_default_log_action(std::stoi(path.substr(9)), std::stoi(value));
    return;
  }
  if (path == "@print_timestamps") {
    debug_flags[DEBUG_FLAG_PRINT_TIMESTAMPS] = uint32_t(std::stoul(value));
    return;
  }
  qz_param_c* p = sim_interface->lookup_param(path.c_str());
  if (p->get_type() != PT_STRING) {
    static_cast<qz_param_num_c*>(p)->set(std::stoll(value));
    return;
  }
  auto* s = static_cast<qz_param_string_c*>(p);
  if (!s->is_raw()) {
    s->set(value.c_str());
    return;
  }
  uint8_t bytes[64] = {};
  for (int i = 0; i < s->get_maxsize() && i < 64; i++)
    bytes[i] = uint8_t(std::stoul(value.substr(size_t(i) * 3, 2), nullptr, 16));
  s->set_raw(bytes);
}

// Keeps the default log actions, and puts them back into every logger when
// it goes out of scope.
class saved_log_defaults {
 public:
  saved_log_defaults() {
    for (int level = 0; level < N_LOGLEV; level++) saved[level] = default_log_actions[level];
  }
  ~saved_log_defaults() {
    for (int level = 0; level < N_LOGLEV; level++) {
      default_log_actions[level] = saved[level];
      sim_interface->set_log_action(-1, level, saved[level]);
    }
  }
  saved_log_defaults(const saved_log_defaults&) = delete;
  saved_log_defaults& operator=(const saved_log_defaults&) = delete;

 private:
  int saved[N_LOGLEV];
};
