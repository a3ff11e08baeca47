// The directives of the configuration language: one line, already split
// into its name (params[0]) and parameters, becomes option values.
#pragma once

// 0 on success; -1 after a message at panic level when the line is wrong.
int apply_config_directive(const char* context, int num_params, char* params[]);
