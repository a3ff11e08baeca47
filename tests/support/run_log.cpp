/*
 * Cuts a run's log into lines and judges them by fixed substrings. Both judges take their lines
 * from lines_of and return an empty string for a good run. run_log_fault stops at the first bad
 * line, while seabios_boot_problem counts through the whole log before deciding, so a late restart
 * still shows.
 */
#include "support/run_log.h"

#include <string_view>
#include <vector>

namespace {

// The views point into log, so they hold only while that string lives unchanged. "a\r\nb\n" gives
// "a" and "b": a final newline adds no empty line.
std::vector<std::string_view> lines_of(const std::string& log) {
  std::vector<std::string_view> lines;
  std::string_view rest(log);
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    // npos + 1 wraps to 0, so without this break an unterminated last line would be pushed
    // forever.
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return lines;
}

bool has(std::string_view line, std::string_view part) {
  return line.find(part) != std::string_view::npos;
}

// Lines the guest wrote through its debug ports.
bool from_guest(std::string_view line) { return has(line, "[BIOS ] ") || has(line, "[VBIOS] "); }

}  // namespace

std::string run_log_fault(const std::string& log) {
  for (std::string_view line : lines_of(log)) {
    // The shutdown port ends a run with a panic line on the guest's request.
    if (has(line, ">>PANIC<< Shutdown port: shutdown requested")) continue;
    if (has(line, ">>PANIC<<")) return std::string(line);
    if (!from_guest(line) && has(line, "not implemented")) return std::string(line);
  }
  return "";
}

std::string seabios_boot_problem(const std::string& log) {
  const std::string_view banner = "SeaBIOS (version ";
  const std::string_view menu = "Press ESC for boot menu.";
  const std::string_view nothing = "No bootable device.";
  std::vector<std::string_view> lines = lines_of(log);
  size_t menus = 0, banners_after_menu = 0, nothing_after_menu = 0;
  std::string_view last_bios_line = "(none)";
  for (std::string_view line : lines) {
    if (!from_guest(line)) continue;
    last_bios_line = line;
    if (has(line, menu)) {
      menus++;
    } else if (menus > 0 && has(line, banner)) {
      // The first boot's banner precedes any menu and goes uncounted; a later one means a restart,
      // even if no second menu follows.
      banners_after_menu++;
    } else if (menus > 0 && has(line, nothing)) {
      nothing_after_menu++;
    }
  }
  std::string last = "; its last line: " + std::string(last_bios_line);
  if (menus == 0) return "SeaBIOS never showed its boot menu" + last;
  if (menus > 1 || banners_after_menu > 0)
    return "SeaBIOS started over after its boot menu (" + std::to_string(menus) +
           " boot menus)" + last;
  if (nothing_after_menu == 0) return "SeaBIOS never said \"No bootable device.\"" + last;
  return "";
}
