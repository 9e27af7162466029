// Environment references expanded in a text, once and repeatedly.
#include <cerrno>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "lib/ks/str/strutl.h"
#include "lib/ks/thread/stg.h"

namespace {

// Copies the result into a std::string and then frees it, so the table can compare by value. A
// null result becomes "<null>", because a std::string must not be built from a null pointer.
std::string expand(const char* text, int* found) {
    char* r = strutl_expand_evs_status(text, found);
    std::string s = r != nullptr ? r : "<null>";
    stg_free(r);
    return s;
}

TEST(StrutlExpand, References) {
    setenv("HOME", "h", 1);
    setenv("A_1", "one", 1);
    unsetenv("NO_SUCH_VAR_Q");
    const struct {
        const char* text;
        const char* want;
        // Tells whether a reference was seen, not whether the variable exists: an unset name
        // expands to nothing and still gives 1, while an escaped dollar gives 0.
        int found;
    } cases[] = {
        {"a$HOME/b", "ah/b", 1}, {"a${HOME}b", "ahb", 1},  {"a\\$HOME", "a$HOME", 0},   {"$ x", "$ x", 0},
        {"${HOME", "h", 1},      {"x$A_1.y", "xone.y", 1}, {"$_NO_SUCH_Q_", "", 1},     {"[$NO_SUCH_VAR_Q]", "[]", 1},
        {"a\\\\b", "a\\b", 0},   {"end\\", "end\\", 0},    {"cost: 5$", "cost: 5$", 0}, {"", "", 0},
    };
    for (const auto& c : cases) {
        // Starts at -1 so that an expected 0 must have been written by the call.
        int found = -1;
        EXPECT_EQ(expand(c.text, &found), c.want) << c.text;
        EXPECT_EQ(found, c.found) << c.text;
    }
    EXPECT_EQ(strutl_expand_evs(nullptr), nullptr);
}

TEST(StrutlExpand, Iterate) {
    setenv("OUTER_Q", "<$INNER_Q>", 1);
    setenv("INNER_Q", "in", 1);
    // The first pass gives "<$INNER_Q>" and the second "<in>".
    char* r = strutl_expand_evs_iterate("$OUTER_Q", 0);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r, "<in>");
    stg_free(r);

    // A value that names itself never settles: 9 passes, then EINVAL.
    setenv("SELF_Q", "$SELF_Q", 1);
    errno = 0;
    EXPECT_EQ(strutl_expand_evs_iterate("$SELF_Q", 0), nullptr);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    // A negative limit is refused even though this text holds no reference.
    EXPECT_EQ(strutl_expand_evs_iterate("x", -1), nullptr);
    EXPECT_EQ(errno, EINVAL);
    // Three levels need four passes: a limit of 1 allows two.
    setenv("L2_Q", "$L1_Q", 1);
    setenv("L1_Q", "$L0_Q", 1);
    setenv("L0_Q", "done", 1);
    EXPECT_EQ(strutl_expand_evs_iterate("$L2_Q", 1), nullptr);
    // The passes give "$L1_Q", "$L0_Q" and "done", and the fourth finds nothing left to expand.
    r = strutl_expand_evs_iterate("$L2_Q", 3);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r, "done");
    stg_free(r);
}

}  // namespace
