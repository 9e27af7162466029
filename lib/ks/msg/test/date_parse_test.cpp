// Dates typed by users: the keyword grammar and ISO 8601, in a fixed zone
// (five hours west of UTC, no daylight saving time).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "lib/ks/msg/date.h"
#include "lib/nt/ntfile.h"

namespace {

// The clock the parser reads. time() may still give the second before: it
// is the clock of the last tick.
time_t clock_now() { return static_cast<time_t>(nt_time(nullptr)); }

class DateParse : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("TZ", "EST5", 1);
        tzset();
        // The days the cases complete dates with (here, at UTC, at +01:00)
        // begin on a whole hour: a case must not see two of them.
        while (clock_now() % 3600 > 3600 - 5) sleep(1);
        now_ = clock_now();
        localtime_r(&now_, &today_);
    }
    static struct tm broken(int y, int mo, int d, int h, int mi, int s) {
        struct tm tm {};
        tm.tm_year = y - 1900;
        tm.tm_mon = mo - 1;
        tm.tm_mday = d;
        tm.tm_hour = h;
        tm.tm_min = mi;
        tm.tm_sec = s;
        tm.tm_isdst = -1;
        return tm;
    }
    static time_t local(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
        struct tm tm = broken(y, mo, d, h, mi, s);
        return mktime(&tm);
    }
    static time_t utc(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
        struct tm tm = broken(y, mo, d, h, mi, s);
        return timegm(&tm);
    }
    time_t today_at(int h, int mi, int s = 0) const {
        return local(today_.tm_year + 1900, today_.tm_mon + 1, today_.tm_mday, h, mi, s);
    }
    time_t now_ = 0;
    struct tm today_ {};
};

const time_t k_untouched = 4242;

// The result, or -1 for a failure that left out unchanged.
time_t parse(const char* text, int direction = DATE_PAST) {
    time_t out = k_untouched;
    if (date_str_to_time2(text, direction, &out) != 0) {
        EXPECT_EQ(out, k_untouched) << text;
        return -1;
    }
    return out;
}

TEST_F(DateParse, KeywordsAndFixedDates) {
    for (const char* text : {"now", "NOW", "  now\t "}) {
        time_t t = parse(text);
        EXPECT_GE(t, now_) << text;
        EXPECT_LE(t, clock_now()) << text;
    }
    const struct {
        const char* text;
        time_t want;
    } cases[] = {
        {"none", 0},
        {"now x", -1},
        {"", -1},
        {"12-jan-2010.14:30", local(2010, 1, 12, 14, 30)},
        {"12-JAN-10", local(2010, 1, 12)},
        {"12-January-2010.14:30:59", local(2010, 1, 12, 14, 30, 59)},
        {"31-FEB", -1},
        {"29-FEB-2010", -1},
        {"29-FEB-2012", local(2012, 2, 29)},
        {"29-FEB-2000", local(2000, 2, 29)},
        {"29-FEB-2100", -1},  // not a leap year
        {"12-JAN-1800", -1},
        {"12-JAN-99", local(1999, 1, 12)},
        {"12-JAN-69", -1},  // before 1970 here
        {"32-JAN-2010", -1},
        {"12-XYZ-2010", -1},
        {"10:60", -1},
        {"1O:00", -1},
    };
    for (const auto& c : cases) EXPECT_EQ(parse(c.text), c.want) << c.text;
    // The keyword grammar's hours end at 23; ISO 8601 takes 24:00 as the
    // end of the day.
    time_t out = k_untouched;
    EXPECT_EQ(date_parse_keywords("24:00", DATE_PAST, &out), 1);
    EXPECT_EQ(out, k_untouched);
    EXPECT_EQ(parse("24:00"), today_at(24, 0));
}

TEST_F(DateParse, IncompleteDatesFollowTheDirection) {
    int y = today_.tm_year + 1900;
    time_t this_year = local(y, 1, 12);
    bool passed = this_year <= today_at(0, 0);
    EXPECT_EQ(parse("12-JAN", DATE_PAST), passed ? this_year : local(y - 1, 1, 12));
    EXPECT_EQ(parse("12-JAN", DATE_FUTURE), passed && this_year != today_at(0, 0) ? local(y + 1, 1, 12) : this_year);

    EXPECT_EQ(parse("14:30"), today_at(14, 30));
    EXPECT_EQ(parse("today"), today_at(0, 0));
    EXPECT_EQ(parse("yesterday.10:00"), local(y, today_.tm_mon + 1, today_.tm_mday - 1, 10, 0));
    // Monday: today when it is Monday, else the one before or after.
    int d = 1 - today_.tm_wday;
    int past = d > 0 ? d - 7 : d;
    int future = d < 0 ? d + 7 : (d == 0 ? 0 : d);
    EXPECT_EQ(parse("monday", DATE_PAST), local(y, today_.tm_mon + 1, today_.tm_mday + past));
    EXPECT_EQ(parse("MON", DATE_FUTURE), local(y, today_.tm_mon + 1, today_.tm_mday + future));
}

TEST_F(DateParse, TimesInUtc) {
    int y = today_.tm_year + 1900;
    int mo = today_.tm_mon + 1;
    int d = today_.tm_mday;
    EXPECT_EQ(parse("14:30UTC"), utc(y, mo, d, 14, 30));
    EXPECT_EQ(parse("14:30:15UTC+2"), utc(y, mo, d, 12, 30, 15));
    EXPECT_EQ(parse("14:30UTC-05:30"), utc(y, mo, d, 20, 0));
    EXPECT_EQ(parse("12-jan-2010.14:30utc"), utc(2010, 1, 12, 14, 30));
    EXPECT_EQ(parse("14:30UTCx"), -1);
}

// Every number of the keyword grammar is bounded before it is used: a zone
// beyond 14 hours or with minutes outside 0-59, or a year of more than four
// digits, is no date rather than one far from the text.
TEST_F(DateParse, NumbersOutOfRangeAreNoDate) {
    int y = today_.tm_year + 1900;
    int mo = today_.tm_mon + 1;
    int d = today_.tm_mday;
    const struct {
        const char* text;
        time_t want;
    } cases[] = {
        {"4:3UTC3333333333333333333", -1},
        {"14:30UTC9223372036854775807", -1},
        {"14:30UTC15", -1},
        {"14:30UTC-15", -1},
        {"14:30UTC+14", utc(y, mo, d, 0, 30)},
        {"14:30UTC-14", utc(y, mo, d, 28, 30)},
        {"14:30UTC+5:59", utc(y, mo, d, 8, 31)},
        {"14:30UTC+5:60", -1},
        {"14:30UTC+2:-30", -1},
        {"14:30UTC+2:99999999999999999", -1},
        {"99999999999:30", -1},
        {"12-JAN-9999", local(9999, 1, 12)},
        {"12-JAN-10000", -1},
        {"12-JAN-4294969306", -1},  // 2010 once cut to 32 bits
        {"4294967308-JAN-2010", -1},
    };
    for (const auto& c : cases) EXPECT_EQ(parse(c.text), c.want) << c.text;
}

TEST_F(DateParse, Iso8601) {
    int y = today_.tm_year + 1900;
    const struct {
        const char* text;
        time_t want;
    } cases[] = {
        {"2010-03-05T14:30:00Z", utc(2010, 3, 5, 14, 30)},
        {"20100305T143000Z", utc(2010, 3, 5, 14, 30)},
        {"2010-03-05T14:30:00+01:00", utc(2010, 3, 5, 13, 30)},
        {"2010-03-05T1430-0130", utc(2010, 3, 5, 16, 0)},
        {"2010-064", local(2010, 3, 5)},
        {"2010064", local(2010, 3, 5)},
        {"2010-03-05", local(2010, 3, 5)},
        {"100305", local(2010, 3, 5)},
        {"2010-W09-5", local(2010, 3, 5)},
        {"2010W095", local(2010, 3, 5)},
        {"2009-W53-1", local(2009, 12, 28)},
        {"2010-W01", local(2010, 1, 4)},
        {"2010-W53-1", -1},  // 2010 has 52 weeks
        {"2010-03T10", -1},
        {"2010-13-01", -1},
        {"2010-02-30", -1},
        {"2010-366", -1},
        {"2012-366", local(2012, 12, 31)},
        {"2100-02-29", -1},
        {"2000-02-29", local(2000, 2, 29)},
        {"1810-01-01", -1},
        {"2010-03-05x", -1},
        {"2010-064-01", -1},
        {"T25:00", -1},
    };
    for (const auto& c : cases) EXPECT_EQ(parse(c.text), c.want) << c.text;

    EXPECT_EQ(parse("T14:30"), today_at(14, 30));
    EXPECT_EQ(parse("T1430"), today_at(14, 30));
    time_t march5 = local(y, 3, 5);
    EXPECT_EQ(parse("--03-05"), march5 <= today_at(0, 0) ? march5 : local(y - 1, 3, 5));
    int mo5 = today_.tm_mon + 1;
    int y5 = y;
    if (5 > today_.tm_mday && --mo5 == 0) {
        mo5 = 12;
        --y5;
    }
    EXPECT_EQ(parse("---05"), local(y5, mo5, 5));
    // 14:30 at +01:00 on the day it is there now.
    time_t shifted = now_ + 3600;
    struct tm there {};
    gmtime_r(&shifted, &there);
    EXPECT_EQ(parse("14:30:00+01:00"), utc(there.tm_year + 1900, there.tm_mon + 1, there.tm_mday, 13, 30));
}

TEST_F(DateParse, DayCompletedIntoAShortMonthFails) {
    // ---31 takes the current month, or the one before when the 31st is
    // still to come (the past) or after when it is gone (the future).
    int y = today_.tm_year + 1900;
    int mo = today_.tm_mon + 1;
    int past_mo = 31 > today_.tm_mday ? (mo == 1 ? 12 : mo - 1) : mo;
    int past_y = 31 > today_.tm_mday && mo == 1 ? y - 1 : y;
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool exists = days[past_mo - 1] == 31;
    EXPECT_EQ(parse("---31", DATE_PAST), exists ? local(past_y, past_mo, 31) : -1);
    // The 30th of February never exists.
    EXPECT_EQ(parse("--02-30"), -1);
}

TEST_F(DateParse, WeekdayOfTheCurrentWeek) {
    // Today's own weekday is today.
    char today_text[8];
    snprintf(today_text, sizeof(today_text), "-W-%d", (today_.tm_wday + 6) % 7 + 1);
    EXPECT_EQ(parse(today_text, DATE_PAST), today_at(0, 0));
    EXPECT_EQ(parse(today_text, DATE_FUTURE), today_at(0, 0));
    time_t t = parse("-W-3", DATE_PAST);
    ASSERT_NE(t, -1);
    struct tm tm {};
    localtime_r(&t, &tm);
    EXPECT_EQ(tm.tm_wday, 3);
    EXPECT_LE(t, today_at(0, 0));
    EXPECT_GT(t, today_at(0, 0) - 7 * 86400);
}

TEST_F(DateParse, Usage) {
    EXPECT_STREQ(date_usage_date_time(),
                 "<date-time> = <date>.<time> | <date> | <time> | \"now\" | \"none\"\n"
                 "<date>      = d[d]-<month>[-[yy]yy] | <day-of-week> | \"today\" | \"yesterday\"\n"
                 "<time>      = h[h]:m[m][:s[s]][UTC[+|-][h[h][:mm]]] (24-hour time)\n");
}

}  // namespace
