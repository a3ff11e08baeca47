// How a firmware, ROM or guest run went, judged from the text of its log.
// The C++ tests call these functions; CMake-driven runs call the same code
// through the run_log_check program (tests/support/run_firmware.cmake), so
// every run is judged alike.
//
// A run has failed wherever its log shows the machine broken: a panic line
// (this includes a missing device, whose stub panics, and an instruction
// the processor lacks), or an emulator line saying that something is not
// implemented. The guest's own messages (the BIOS and VGA BIOS loggers) may
// say "not implemented" about services the guest itself lacks: those do not
// count, a panic marker always does, except the one of the shutdown port,
// through which a guest ends its run.
#pragma once

#include <string>

// The first line of the log that shows the machine broken; "" for none.
std::string run_log_fault(const std::string& log);

// How far SeaBIOS got with nothing to boot: "" when it showed its boot menu
// once, then said there is no bootable device, without starting over;
// otherwise what it did not reach.
std::string seabios_boot_problem(const std::string& log);
