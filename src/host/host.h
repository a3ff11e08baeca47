// The platform layer: every host facility the emulator uses outside standard
// C++ goes through here, with one implementation for POSIX hosts and one for
// Windows.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>

namespace host {

// Console window title (no effect where the console has none).
void set_console_title(const char* title);

// Host millisecond tick counter: 32 bits, wrapping, like GetTickCount.
uint32_t tick_count_ms();
void sleep_ms(unsigned ms);

// Calendar time in seconds since 1970 and its conversions, all 64-bit.
int64_t calendar_time();
bool local_time(int64_t t, std::tm* out);
bool utc_time(int64_t t, std::tm* out);
int64_t make_local_time(std::tm* tm);

// The shared-files directory: the registry value on Windows, the directory
// fixed at build time elsewhere. None when it cannot be found.
std::optional<std::string> share_dir();

// Interrupt signal (Ctrl+C). The handler only records the signal; the
// simulation thread collects it with take_interrupt_signal at a safe point.
void install_interrupt_handler();
void restore_interrupt_handler();
int take_interrupt_signal();  // signal number, or 0 when none is pending

// 64-bit file sizes and positions.
int64_t file_size(const char* path);  // -1 when the file cannot be examined
int seek64(std::FILE* f, int64_t offset, int whence);
int64_t tell64(std::FILE* f);

}  // namespace host
