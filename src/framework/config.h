// Reading and writing configuration files and command-line configuration
// lines.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

// How many configuration files are being read at this moment.
extern int include_depth;

// The reader takes at most this many characters as one line; the rest of a
// longer line is read as the next line.
constexpr size_t MAX_CONFIG_LINE = 510;

// The first default configuration file that can be read in the current
// directory, newly allocated, or null.
char* find_config_file();
// 0 on success, -1 when the file cannot be read or a directive fails; on
// success every logger takes the default action of each level.
int read_config_file(const char* path);
// Reads and applies one file, stopping at the first directive that fails.
int parse_config_file(const char* path);
// Splits one line into a directive and its parameters and applies it; 0 for
// an empty or blank line.
int split_config_line(const char* context, const char* line);
// Every logger takes the default action of each level.
void apply_default_log_actions();
// Applies argv[start] .. argv[argc - 1] as configuration lines; 0 or -1.
int parse_cmdline_options(char* argv[], int start, int argc);
// 0 on success, -1 on failure, -2 when the file exists and overwrite is 0.
int write_config_file(const char* path, int overwrite);
// The value of a built-in variable ("QZSHARE"), or none.
std::optional<std::string> builtin_variable(const char* name);
// The floppy media type (floppy.N.type) of an image by its size:
// FLOPPY_TYPE_NONE when the file cannot be examined, FLOPPY_TYPE_INVALID for
// a size no floppy has.
int floppy_type_from_size(const char* path);
