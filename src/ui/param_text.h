// The console forms of the parameters: a parameter's line as text, and the
// question that edits it (answers through the console prompts of
// textconfig.h).
#pragma once

#include <cstdio>

#include "framework/param.h"

void print_value(qz_param_c* param, std::FILE* out);
// 0 when the value was set or kept, negative when the input ended.
int ask_value(qz_param_c* param, std::FILE* out);
