// The console configuration interface: the start, options and run-time
// menus, the log-action editor, loading and saving configuration files and
// the answers to the simulator interface's questions, all read line by line
// from standard input.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "framework/siminterface.h"

// Entry of the interface, registered with the simulator interface: mode 0 at
// start-up, 1 at run time.
int text_config_interface(void* data, int mode);
ci_event_t* text_notify(void* data, ci_event_t* event);

// Menus: 0 installs the notify callback, 1 main, 2 options, 8 begins the
// simulation, 9 run time. 0 or -1 (end of input).
int run_text_menu(int menu);
void edit_param_list(const char* path);
// All modules (per_device 0) or one at a time (1).
void edit_log_options(int per_device);
void print_log_table();
int load_config_prompt();
int save_config_prompt();
// The run-time menu as the format that ask_uint prints with its default.
std::string build_runtime_menu();

// The prompts. Each prints to the console's output and reads one answer
// line; -1 at end of input.
int ask_uint(const char* prompt, const char* help, uint32_t min, uint32_t max, uint32_t dflt,
             uint32_t* out, int base);
int ask_device_id(int max, int* out);
int ask_menu_choice(const char** choices, const char* prompt, const char* help, int count,
                    int current, int* out);
int ask_yes_no(const char* help, const char* prompt, int current, int* out);
// -2 for an answer beginning with "?", 0 for an empty one (out = dflt), 1
// otherwise.
int ask_text(const char* prompt, std::string* out, const char* dflt);
// Two hexadecimal digits a byte, runs of separator between them; the bytes
// not given are 0.
int parse_raw_bytes(uint8_t* out, int length, const char* text, char separator);

// The console's streams: standard input, output and error unless a test
// puts others in their place.
struct text_console_t {
  std::FILE* in;
  std::FILE* out;
  std::FILE* err;
};
text_console_t& text_console();
