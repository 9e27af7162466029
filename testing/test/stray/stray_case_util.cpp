// A helper source that holds a case: linked into the program with the helper
// it serves, the case belongs to no test file and no CTest entry runs it; the
// program's check of its cases' files must name it (testing/CMakeLists.txt).
#include "testing/test/stray/stray_case_util.h"

#include <gtest/gtest.h>

namespace stray_case_testing {

int helper_value() { return 1; }

}  // namespace stray_case_testing

TEST(StrayHelper, Runs) { SUCCEED(); }
