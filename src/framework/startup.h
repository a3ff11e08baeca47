// The program's spine: start-up, the main loop and the orderly shutdown.
#pragma once

#include <cstdint>
#include <string>

// Start modes of general.start_mode.
enum { QZ_QUICK_START = 200, QZ_LOAD_START = 201, QZ_EDIT_START = 202, QZ_RUN_START = 203 };

// The user asked to quit, so the exit prompt is skipped.
extern int user_quit;
extern std::string config_file_name;
extern std::string config_file_dir;
// Run-time debug words; among them print_timestamps.
enum { DEBUG_FLAG_PRINT_TIMESTAMPS = 0, DEBUG_FLAG_UNMAPPED_PORTS = 1, N_DEBUG_FLAGS = 6 };
extern uint32_t debug_flags[N_DEBUG_FLAGS];
extern uint32_t apic_id_mask;
extern uint32_t xapic_enabled;
extern int qz_argc;
extern char** qz_argv;

int qz_run();
int qz_startup(int argc, char* argv[]);
void show_usage();
int qz_select_display();
int qz_start_simulation();
void qz_setup_hardware();
int qz_shutdown();
void qz_on_signal(int signum);
// Once per emulated millisecond (the device hub's timer): the simulator's
// periodic tick, the display front-end's host input unless a stop is
// requested, then a recorded interrupt signal.
void qz_poll_frontend();
// Acts on an interrupt signal recorded since the last call; called from the
// simulation thread at safe points.
void qz_poll_interrupt_signal();
