// Run whole, a program of once-per-process cases runs each case in a process
// of its own: each case here finds the process as it started. CTest also runs
// this program whole, in order and shuffled, and once with a case that fails,
// which must fail the whole run.
#include <cstdlib>

#include <gtest/gtest.h>

namespace {

int g_cases_run = 0;

TEST(EachCaseAlone, FirstCaseFindsAFreshProcess) { EXPECT_EQ(++g_cases_run, 1); }

TEST(EachCaseAlone, SecondCaseFindsAFreshProcessToo) { EXPECT_EQ(++g_cases_run, 1); }

TEST(EachCaseAlone, FailsWhenAsked) {
    EXPECT_EQ(std::getenv("ORVEL_EACH_CASE_ALONE_FAIL"), nullptr) << "asked to fail";
}

}  // namespace
