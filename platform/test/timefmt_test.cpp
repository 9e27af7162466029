// Local time with a fraction of a second.
#include "platform/timefmt.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <ctime>
#include <limits>
#include <regex>
#include <string>

namespace {

class TimeFmt : public ::testing::Test {
protected:
    // The function formats local time, so the zone is fixed to make the expected texts hold on any
    // machine. tzset makes the C library take up the changed variable.
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
    }
};

TEST_F(TimeFmt, PatternThenTheLeadingDigitsOfTheMicroseconds) {
    const struct timeval tv { 1267797802, 45678 };  // 2010-03-05 14:03:22.045678 UTC
    // The fraction is cut, not rounded: 45678 microseconds are the six digits 045678, and three of
    // them give 045 where rounding would give 046.
    const struct {
        const char* pattern;
        int digits;
        const char* text;
    } cases[] = {
        {"%H:%M:%S", 3, "14:03:22.045"},
        {"%Y-%m-%dT%H:%M:%S", 6, "2010-03-05T14:03:22.045678"},
        {"%b %d,%Y %H:%M:%S", 3, "Mar 05,2010 14:03:22.045"},
        {"%S", 1, "22.0"},
        {"%S", 0, "22.0"},       // at least one digit
        {"%S", 9, "22.045678"},  // at most six
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        char buf[64];
        EXPECT_EQ(timefmt_local_fraction(&tv, c.pattern, c.digits, buf, sizeof(buf)), strlen(c.text));
        EXPECT_STREQ(buf, c.text);
    }
}

TEST_F(TimeFmt, NowWhenNoTimeIsGiven) {
    char buf[32];
    // Eight characters of time, the point and three digits make 12; the terminator is not counted.
    ASSERT_EQ(timefmt_local_fraction(nullptr, "%H:%M:%S", 3, buf, sizeof(buf)), 12u);
    EXPECT_TRUE(std::regex_match(buf, std::regex("[0-2][0-9]:[0-5][0-9]:[0-6][0-9]\\.[0-9]{3}"))) << buf;
}

TEST_F(TimeFmt, WhatCannotBeShownIsEmpty) {
    const struct timeval tv { 1267797802, 45678 };
    // The full text has 12 characters and needs 13 bytes. One byte short gives an empty string
    // instead of a shortened fraction, and the "x" shows that the buffer really was cleared.
    char small[12] = "x";  // room for "14:03:22.04" without the terminator
    EXPECT_EQ(timefmt_local_fraction(&tv, "%H:%M:%S", 3, small, sizeof(small)), 0u);
    EXPECT_STREQ(small, "");
    // Here not even the eight characters of the pattern fit, so there is no room before the
    // fraction is reached.
    char tiny[4] = "x";
    EXPECT_EQ(timefmt_local_fraction(&tv, "%H:%M:%S", 3, tiny, sizeof(tiny)), 0u);
    EXPECT_STREQ(tiny, "");
    // The year of this time does not fit the int in struct tm, so it cannot be broken down into a
    // date.
    const struct timeval huge { std::numeric_limits<time_t>::max(), 0 };
    char buf[64] = "x";
    EXPECT_EQ(timefmt_local_fraction(&huge, "%H:%M:%S", 3, buf, sizeof(buf)), 0u);
    EXPECT_STREQ(buf, "");
}

}  // namespace
