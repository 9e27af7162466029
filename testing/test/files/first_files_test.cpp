// The first of two test files that share a program: the test main runs only
// the cases of the file CTest names (testing/CMakeLists.txt).
#include <gtest/gtest.h>

TEST(FirstFile, One) { SUCCEED(); }

TEST(FirstFile, Two) { SUCCEED(); }
