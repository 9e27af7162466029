// The one test file of a program that also holds two cases written elsewhere:
// in a header it includes and in a helper source (testing/CMakeLists.txt).
#include "testing/test/stray/stray_case.h"
#include "testing/test/stray/stray_case_util.h"

#include <gtest/gtest.h>

TEST(StrayCaseFile, UsesTheHelper) { EXPECT_EQ(1, stray_case_testing::helper_value()); }
