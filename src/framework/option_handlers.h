// Change handlers of the options that act on the running machine: floppy
// and CD-ROM media and mouse capture. Before the machine is set up they only
// keep related options consistent.
#pragma once

#include <cstdint>

#include "framework/param.h"

// Numeric handler: floppy.N.type and .status, ata.N.D.type and .status,
// keyboard_mouse.mouse.enabled.
int64_t qz_param_handler(qz_param_c* param, int set, int64_t val);
// String handler: floppy.N.path, ata.N.D.path, display.screenmode. Answers
// "none" for an empty value; the option keeps what was set.
const char* qz_param_string_handler(qz_param_string_c* param, int set, const char* oldval,
                                    const char* val, int maxlen);
