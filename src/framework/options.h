// The option tree below param_root.
#pragma once

// Builds every option of the system, once, at start-up.
void qz_define_options();
// Resets every option to its default, keeping the start mode.
void qz_reset_option_tree();
