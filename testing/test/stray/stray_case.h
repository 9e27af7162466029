// A case written in a header that a test file includes: compiled into the
// program, it belongs to no test file, so no CTest entry runs it; the
// program's check of its cases' files must name it (testing/CMakeLists.txt).
#pragma once

#include <gtest/gtest.h>

TEST(StrayHeader, Runs) { SUCCEED(); }
