// The option tree below param_root.
#pragma once

#include <map>
#include <string>

// Floppy drive types, the values of floppy.N.devtype.
enum {
  FLOPPY_DRIVE_NONE = 0,
  FLOPPY_DRIVE_525_360K = 1,
  FLOPPY_DRIVE_525_1_2M = 2,
  FLOPPY_DRIVE_35_720K = 3,
  FLOPPY_DRIVE_35_1_44M = 4,
  FLOPPY_DRIVE_35_2_88M = 5
};

// Floppy media types, the values of floppy.N.type; FLOPPY_TYPE_INVALID is
// the answer for an image of no supported size and lies outside the range.
enum {
  FLOPPY_TYPE_NONE = 10,
  FLOPPY_TYPE_1_2M = 11,
  FLOPPY_TYPE_1_44M = 12,
  FLOPPY_TYPE_2_88M = 13,
  FLOPPY_TYPE_720K = 14,
  FLOPPY_TYPE_360K = 15,
  FLOPPY_TYPE_160K = 16,
  FLOPPY_TYPE_180K = 17,
  FLOPPY_TYPE_320K = 18,
  FLOPPY_TYPE_AUTO = 19,
  FLOPPY_TYPE_INVALID = 20
};

// Builds every option of the system, once, at start-up.
void qz_define_options();
// Resets every option to its default, keeping the general and menu lists
// (start mode, configuration interface, restore settings, benchmark count).
void qz_reset_option_tree();

// Values from the configuration for run-time options that a device makes
// only when it is set up (the ports of an external USB hub), by the path
// the option will have; the device takes its value when it makes the
// option. qz_reset_option_tree drops them.
void preset_runtime_option(const std::string& path, const std::string& value);
const std::string* runtime_option_preset(const std::string& path);
const std::map<std::string, std::string>& runtime_option_presets();
