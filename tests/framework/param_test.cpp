#include <gtest/gtest.h>
#include "framework/param.h"
TEST(Param, Builds) { SUCCEED(); }
