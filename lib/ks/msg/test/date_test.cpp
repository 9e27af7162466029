// The date module: token and numeric forms under several zones, the style
// switch, the numeric parser, one-year-ago and the per-thread results.
#include "lib/ks/msg/date.h"

#include <gtest/gtest.h>
#include <sys/time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <string>
#include <thread>
#include <atomic>

#include "lib/ks/thread/stg.h"

namespace {

// 2010-03-05 14:03:22 UTC.
constexpr time_t kMarch5 = 1267797802;
// 2010-07-01 12:00:00 UTC (daylight time in New York).
constexpr time_t kJuly1 = 1277985600;
// Fixed 24-hour steps: adding one keeps the wall clock the same only where the zone offset does
// not change in between.
constexpr time_t kDay = 86400;

// Changes the environment of the whole process, so the zone outlives the test that set it and a
// test that depends on local time has to set its own. The tzset call is needed because localtime_r
// is not required to read TZ again by itself.
void set_zone(const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
}

// Takes ownership of the text from date_fmt_token_general: it is copied and then released with
// stg_free. A null result becomes "<null>", so a failed call shows up as a plain mismatch instead
// of building a string from a null pointer.
std::string token(time_t t, int kind, int style, int utc, int pname) {
    char* text = date_fmt_token_general(t, kind, style, utc, pname);
    if (text == nullptr) return "<null>";
    std::string result(text);
    stg_free(text);
    return result;
}

// One moment in one zone with the texts expected for it. The local clock is t plus offset:
// 14:03:22 UTC plus 19800 seconds (5 h 30 min) gives 19:33:22 in Kolkata.
struct zone_case {
    const char* zone;
    time_t t;
    long offset;             // seconds east of UTC
    const char* iso;         // date_time, style 2
    const char* iso_pname;   // date_time_pname, style 2
    const char* trad;        // date_time, style 1
    const char* trad_pname;  // date_time_pname, style 1
    const char* iso_date;    // date, style 2
    const char* trad_date;   // date, style 1
};

// The last three rows push the local date across midnight. kMarch5 plus 6 hours is 20:03:22 UTC,
// which is 01:33:22 on 6 March in Kolkata; minus 10 hours it is 04:03:22 UTC, which is 23:03:22 on
// 4 March in New York. An offset worked out from hours and minutes alone would be a day out there.
const zone_case kZoneCases[] = {
    {"UTC", kMarch5, 0, "2010-03-05T14:03:22Z", "2010-03-05T140322Z", "05-Mar-10.14:03:22", "05-Mar-10.14.03.22",
     "2010-03-05", "05-Mar-10"},
    {"Asia/Kolkata", kMarch5, 19800, "2010-03-05T19:33:22+05:30", "2010-03-05T193322+0530", "05-Mar-10.19:33:22",
     "05-Mar-10.19.33.22", "2010-03-05", "05-Mar-10"},
    {"America/New_York", kMarch5, -18000, "2010-03-05T09:03:22-05:00", "2010-03-05T090322-0500", "05-Mar-10.09:03:22",
     "05-Mar-10.09.03.22", "2010-03-05", "05-Mar-10"},
    {"America/New_York", kJuly1, -14400, "2010-07-01T08:00:00-04:00", "2010-07-01T080000-0400", "01-Jul-10.08:00:00",
     "01-Jul-10.08.00.00", "2010-07-01", "01-Jul-10"},
    // The local day differs from the UTC day: the offset still comes out right.
    {"Asia/Kolkata", kMarch5 + 6 * 3600, 19800, "2010-03-06T01:33:22+05:30", "2010-03-06T013322+0530",
     "06-Mar-10.01:33:22", "06-Mar-10.01.33.22", "2010-03-06", "06-Mar-10"},
    {"America/New_York", kMarch5 + 12 * 3600, -18000, "2010-03-05T21:03:22-05:00", "2010-03-05T210322-0500",
     "05-Mar-10.21:03:22", "05-Mar-10.21.03.22", "2010-03-05", "05-Mar-10"},
    {"America/New_York", kMarch5 - 10 * 3600, -18000, "2010-03-04T23:03:22-05:00", "2010-03-04T230322-0500",
     "04-Mar-10.23:03:22", "04-Mar-10.23.03.22", "2010-03-04", "04-Mar-10"},
};

TEST(DateTokens, BothStylesInEachZone) {
    for (const zone_case& c : kZoneCases) {
        SCOPED_TRACE(std::string(c.zone) + " " + std::to_string(c.t));
        set_zone(c.zone);
        // The sign is east-positive, so New York gives -18000 in March and -14400 in July. The
        // offset therefore belongs to the moment asked about, not just to the zone.
        EXPECT_EQ(date_utc_offset(c.t), c.offset);
        EXPECT_EQ(token(c.t, DATE_TOKEN_DATE_TIME, DATE_STYLE_ISO, 0, 0), c.iso);
        // With the pname flag the ISO form loses the colons in both the time and the offset, while
        // the date keeps its dashes.
        EXPECT_EQ(token(c.t, DATE_TOKEN_DATE_TIME, DATE_STYLE_ISO, 0, 1), c.iso_pname);
        EXPECT_EQ(token(c.t, DATE_TOKEN_DATE_TIME, DATE_STYLE_TRADITIONAL, 0, 0), c.trad);
        // Style 1 swaps the colons for dots instead of dropping them, and its local forms carry no
        // offset at all.
        EXPECT_EQ(token(c.t, DATE_TOKEN_DATE_TIME, DATE_STYLE_TRADITIONAL, 0, 1), c.trad_pname);
        EXPECT_EQ(token(c.t, DATE_TOKEN_DATE, DATE_STYLE_ISO, 0, 0), c.iso_date);
        EXPECT_EQ(token(c.t, DATE_TOKEN_DATE, DATE_STYLE_TRADITIONAL, 0, 0), c.trad_date);
        // The UTC forms do not depend on the zone.
        EXPECT_EQ(token(kMarch5, DATE_TOKEN_DATE_TIME, DATE_STYLE_ISO, 1, 0), "2010-03-05T14:03:22Z");
        // In style 1 the UTC form is the one with a zone mark, the word UTC set directly after the
        // seconds.
        EXPECT_EQ(token(kMarch5, DATE_TOKEN_DATE_TIME, DATE_STYLE_TRADITIONAL, 1, 0), "05-Mar-10.14:03:22UTC");
    }
}

// The wrappers take just a time and get the style from the process-wide default. That default is
// settled once, so this test and the DateStyle tests hold only when each starts in a process where
// no style has been read or set yet.
TEST(DateTokens, WrappersFollowTheCurrentStyle) {
    set_zone("Asia/Kolkata");
    unsetenv("TORV_ISO_DATE_FMT");
    // The wrappers return storage kept for the calling thread, which is why nothing is freed here,
    // unlike in token().
    EXPECT_STREQ(date_fmt_token_date_time(kMarch5), "2010-03-05T19:33:22+05:30");
    EXPECT_STREQ(date_fmt_token_date_time_pname(kMarch5), "2010-03-05T193322+0530");
    EXPECT_STREQ(date_fmt_token_date(kMarch5), "2010-03-05");
    EXPECT_STREQ(date_fmt_token_utc(kMarch5), "2010-03-05T14:03:22Z");
    EXPECT_STREQ(date_fmt_token_short_date_time(kMarch5), "2010-03-05");  // long ago

    // The setter hands back the style that was in force before, which here is the ISO default from
    // the unset variable.
    EXPECT_EQ(date_fmt_set_default_style(DATE_STYLE_TRADITIONAL), DATE_STYLE_ISO);
    EXPECT_STREQ(date_fmt_token_date_time(kMarch5), "05-Mar-10.19:33:22");
    EXPECT_STREQ(date_fmt_token_date_time_pname(kMarch5), "05-Mar-10.19.33.22");
    EXPECT_STREQ(date_fmt_token_date(kMarch5), "05-Mar-10");
    EXPECT_STREQ(date_fmt_token_utc(kMarch5), "05-Mar-10.14:03:22UTC");
    // The short form of an old date has a four-digit year in style 1, where the plain date form
    // above has two digits.
    EXPECT_STREQ(date_fmt_token_short_date_time(kMarch5), "05-Mar-2010");
}

// A rejected time must leave the thread's stored text alone. A wrapper that released or cleared
// its old text before checking the new time would break the pointer a caller still holds.
TEST(DateTokens, NegativeTimeGivesNullAndKeepsThePreviousCopy) {
    set_zone("UTC");
    // The wrappers share one signature, so the same check can run over them through function
    // pointers.
    char* (*const formatters[])(time_t) = {date_fmt_token_date_time, date_fmt_token_date,
                                           date_fmt_token_date_time_pname, date_fmt_token_utc,
                                           date_fmt_token_short_date_time};
    for (auto* format : formatters) {
        char* first = format(kMarch5);
        ASSERT_NE(first, nullptr);
        // A separate copy is needed as the reference, because first points into the very storage
        // that the failing call might touch.
        std::string kept(first);
        EXPECT_EQ(format(-1), nullptr);
        EXPECT_EQ(std::string(first), kept);  // still valid, unchanged
    }
    EXPECT_EQ(date_fmt_token_general(-1, DATE_TOKEN_DATE, DATE_STYLE_ISO, 0, 0), nullptr);
    // An unknown kind is refused with null, and so is an unknown style on the next line, rather
    // than falling back to a default.
    EXPECT_EQ(date_fmt_token_general(kMarch5, 3, DATE_STYLE_ISO, 0, 0), nullptr);
    EXPECT_EQ(date_fmt_token_general(kMarch5, DATE_TOKEN_DATE, 3, 0, 0), nullptr);
    // Time 0 is not negative.
    EXPECT_EQ(token(0, DATE_TOKEN_DATE_TIME, DATE_STYLE_ISO, 1, 0), "1970-01-01T00:00:00Z");
}

// The short form depends on the distance from the present, so the expected texts are built with
// strftime at run time instead of being written out.
TEST(DateTokens, ShortDateTimeIsShortOnlyForTheLastYear) {
    for (const char* zone : {"UTC", "Asia/Kolkata", "America/New_York"}) {
        SCOPED_TRACE(zone);
        set_zone(zone);
        time_t now = time(nullptr);
        // Thirty days lies far inside the one-year window, so a second passing between this clock
        // reading and the formatter's own cannot change the form.
        time_t month_ago = now - 30 * kDay;
        struct tm tm {};
        localtime_r(&month_ago, &tm);
        char iso[32], trad[32];
        // Within the last year the year is left out: ISO puts "--" in its place and the time stops
        // at the minutes.
        strftime(iso, sizeof(iso), "--%m-%dT%H:%M", &tm);
        strftime(trad, sizeof(trad), "%d-%b.%H:%M", &tm);
        EXPECT_EQ(token(month_ago, DATE_TOKEN_SHORT_DATE_TIME, DATE_STYLE_ISO, 0, 0), iso);
        EXPECT_EQ(token(month_ago, DATE_TOKEN_SHORT_DATE_TIME, DATE_STYLE_TRADITIONAL, 0, 0), trad);
        // With the file-name flag style 1 separates hour and minute with ".".
        strftime(trad, sizeof(trad), "%d-%b.%H.%M", &tm);
        EXPECT_EQ(token(month_ago, DATE_TOKEN_SHORT_DATE_TIME, DATE_STYLE_TRADITIONAL, 0, 1), trad);

        // Both sides of the window are tried. A time in the future gets the dated form too, and 2
        // * 366 = 732 days back is more than a year whatever leap days fall in between.
        for (time_t t : {now + 2 * kDay, now - 2 * 366 * kDay}) {
            localtime_r(&t, &tm);
            strftime(iso, sizeof(iso), "%Y-%m-%d", &tm);
            strftime(trad, sizeof(trad), "%d-%b-%Y", &tm);
            EXPECT_EQ(token(t, DATE_TOKEN_SHORT_DATE_TIME, DATE_STYLE_ISO, 0, 0), iso);
            EXPECT_EQ(token(t, DATE_TOKEN_SHORT_DATE_TIME, DATE_STYLE_TRADITIONAL, 0, 0), trad);
        }
    }
}

TEST(DateStyle, EnvironmentUnsetGivesIso) {
    set_zone("UTC");
    // Must come before the first call that needs the style, since the variable is looked at just
    // once.
    unsetenv("TORV_ISO_DATE_FMT");
    EXPECT_EQ(date_fmt_get_default_date_style(), DATE_STYLE_ISO);
    EXPECT_STREQ(date_fmt_token_date_time(kMarch5), "2010-03-05T14:03:22Z");
}

TEST(DateStyle, EnvironmentZeroGivesTraditional) {
    set_zone("UTC");
    setenv("TORV_ISO_DATE_FMT", "0", 1);
    // This first formatting call is what reads the variable and fixes the style for the rest of
    // the process.
    EXPECT_STREQ(date_fmt_token_date_time(kMarch5), "05-Mar-10.14:03:22");
    // Read once: a later change of the environment does not count.
    setenv("TORV_ISO_DATE_FMT", "1", 1);
    EXPECT_EQ(date_fmt_get_default_date_style(), DATE_STYLE_TRADITIONAL);
}

// The value is not taken as a number: "00" would be zero as one, yet it does not select the
// traditional style as "0" does.
TEST(DateStyle, EnvironmentOtherValueKeepsIso) {
    set_zone("UTC");
    setenv("TORV_ISO_DATE_FMT", "00", 1);
    EXPECT_STREQ(date_fmt_token_date_time(kMarch5), "2010-03-05T14:03:22Z");
}

TEST(DateStyle, SetBeforeFirstUseSticks) {
    set_zone("UTC");
    unsetenv("TORV_ISO_DATE_FMT");
    // With no earlier use, the previous style reported is the one the environment would have
    // given.
    EXPECT_EQ(date_fmt_set_default_style(DATE_STYLE_TRADITIONAL), DATE_STYLE_ISO);
    EXPECT_EQ(date_fmt_get_default_date_style(), DATE_STYLE_TRADITIONAL);
    EXPECT_STREQ(date_fmt_token_date(kMarch5), "05-Mar-10");
    // A style that does not exist changes nothing.
    EXPECT_EQ(date_fmt_set_default_style(7), DATE_STYLE_TRADITIONAL);
    // The traditional style coming back here proves that the 7 passed just before was not stored.
    EXPECT_EQ(date_fmt_set_default_style(DATE_STYLE_ISO), DATE_STYLE_TRADITIONAL);
}

// The setter has to settle the environment's choice before it stores its own. If it skipped that,
// it would report ISO here, and a later first read of the variable could overwrite the style just
// set.
TEST(DateStyle, SetBeforeFirstUseReportsTheEnvironmentsChoice) {
    setenv("TORV_ISO_DATE_FMT", "0", 1);
    EXPECT_EQ(date_fmt_set_default_style(DATE_STYLE_ISO), DATE_STYLE_TRADITIONAL);
    EXPECT_EQ(date_fmt_get_default_date_style(), DATE_STYLE_ISO);
}

// A form number with its text. The same pair serves as expected output for the formatter and as
// input for the parser.
struct numeric_case {
    int type;
    const char* text;
};

// Formats one moment in each form and zone, then parses the text back. The parser reads the digits
// as local time, so the zone must stay the same for both directions.
TEST(DateNumeric, FormsInEachZone) {
    struct zone_forms {
        const char* zone;
        numeric_case forms[7];
    };
    const zone_forms cases[] = {
        {"UTC",
         {{0, "100305.140322"},
          {1, "20100305.140322"},
          {2, "100305.1403"},
          {3, "20100305.1403"},
          {4, "100305"},
          {5, "20100305"},
          {8, "100305.14:03"}}},
        {"Asia/Kolkata",
         {{0, "100305.193322"},
          {1, "20100305.193322"},
          {2, "100305.1933"},
          {3, "20100305.1933"},
          {4, "100305"},
          {5, "20100305"},
          {8, "100305.19:33"}}},
        {"America/New_York",
         {{0, "100305.090322"},
          {1, "20100305.090322"},
          {2, "100305.0903"},
          {3, "20100305.0903"},
          {4, "100305"},
          {5, "20100305"},
          {8, "100305.09:03"}}},
    };
    for (const zone_forms& z : cases) {
        set_zone(z.zone);
        for (const numeric_case& c : z.forms) {
            SCOPED_TRACE(std::string(z.zone) + " type " + std::to_string(c.type));
            EXPECT_STREQ(date_fmt_token_numeric(c.type, kMarch5), c.text);
            // Parsing gives back the time, cut to what the form holds.
            time_t back = 0;
            // Success is reported as 1 and the time goes through the pointer. The ASSERT stops the
            // test on failure, so back is not compared when nothing was stored in it.
            ASSERT_EQ(date_numeric_str_to_time(c.type, c.text, &back), 1);
            struct tm tm {};
            // The expected time is the local broken-down time with the fields the form does not
            // carry set to zero. Type 2 in Kolkata holds 19:33, so it comes back as 1267797780, 22
            // seconds before kMarch5. Types 4 and 5 come back as local midnight.
            localtime_r(&kMarch5, &tm);
            if (c.type == 2 || c.type == 3 || c.type == 8) tm.tm_sec = 0;
            if (c.type == 4 || c.type == 5) tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
            // A negative value makes mktime work out by itself whether daylight time applies,
            // instead of trusting the flag left from localtime_r.
            tm.tm_isdst = -1;
            EXPECT_EQ(back, mktime(&tm));
        }
        // Types 6 and 7 do not depend on the zone.
        EXPECT_STREQ(date_fmt_token_numeric(6, 1268000000), "1268000000");
        // Type 7 is lower-case hex without a prefix: 0x4b942500 is 1268000000.
        EXPECT_STREQ(date_fmt_token_numeric(7, 1268000000), "4b942500");
    }
}

// Formatting and parsing differ in width for types 6 and 7. Output is cut to 32 bits but input is
// read in full, so a time of 2^32 or more does not survive a round trip.
TEST(DateNumeric, DecimalAndHexKeepTheLow32Bits) {
    // 2^32 + 5 has just the 5 left in its low 32 bits.
    EXPECT_STREQ(date_fmt_token_numeric(6, (static_cast<time_t>(1) << 32) + 5), "5");
    EXPECT_STREQ(date_fmt_token_numeric(7, 0), "0");
    EXPECT_EQ(date_fmt_token_numeric(9, kMarch5), nullptr);
    EXPECT_EQ(date_fmt_token_numeric(-1, kMarch5), nullptr);

    time_t t = 0;
    EXPECT_EQ(date_numeric_str_to_time(6, "1268000000", &t), 1);
    EXPECT_EQ(t, 1268000000);
    EXPECT_EQ(date_numeric_str_to_time(7, "4b942500", &t), 1);
    EXPECT_EQ(t, 1268000000);
    // Upper-case hex digits are accepted on input although the formatter writes lower case.
    EXPECT_EQ(date_numeric_str_to_time(7, "4B942500", &t), 1);
    EXPECT_EQ(t, 1268000000);
    // 64-bit values are read whole.
    EXPECT_EQ(date_numeric_str_to_time(6, "8589934597", &t), 1);
    // 8589934597 is 2 * 2^32 + 5; cut to 32 bits it would have come back as 5.
    EXPECT_EQ(t, 8589934597);
    // A marker value. The three failures that follow (no digit, empty text, a number too large for
    // 64 bits) must leave it in place.
    t = 42;
    EXPECT_EQ(date_numeric_str_to_time(6, "x12", &t), 0);
    EXPECT_EQ(date_numeric_str_to_time(7, "", &t), 0);
    EXPECT_EQ(date_numeric_str_to_time(6, "99999999999999999999999", &t), 0);
    EXPECT_EQ(t, 42);
}

// Two-digit years 00 to 69 belong to 2000 and later, 70 to 99 to the 1900s. The cases sit on both
// sides of the switch: 69 gives 2069, 70 gives 1970.
TEST(DateNumeric, CenturyRule) {
    for (const char* zone : {"UTC", "Asia/Kolkata", "America/New_York"}) {
        SCOPED_TRACE(zone);
        set_zone(zone);
        const struct {
            const char* text;
            int year;
        } cases[] = {{"100305", 2010}, {"690305", 2069}, {"700305", 1970}, {"991231", 1999}, {"000101", 2000}};
        for (const auto& c : cases) {
            SCOPED_TRACE(c.text);
            time_t t = 0;
            ASSERT_EQ(date_numeric_str_to_time(4, c.text, &t), 1);
            struct tm tm {};
            localtime_r(&t, &tm);
            EXPECT_EQ(tm.tm_year + 1900, c.year);
            // A date without a time means midnight on the local clock, which is why the result is
            // taken apart with localtime_r in the same zone.
            EXPECT_EQ(tm.tm_hour, 0);
            EXPECT_EQ(tm.tm_min, 0);
        }
        // Four-digit years are taken as they stand.
        time_t t = 0;
        // March 1969 lies before the epoch, so the stored time is negative and the call still
        // succeeds. Callers must go by the return value, not by the sign of the time.
        ASSERT_EQ(date_numeric_str_to_time(5, "19690305", &t), 1);
        struct tm tm {};
        localtime_r(&t, &tm);
        EXPECT_EQ(tm.tm_year + 1900, 1969);
        EXPECT_EQ(tm.tm_mon, 2);
        EXPECT_EQ(tm.tm_mday, 5);
    }
}

// The text has to match its form in length, separators and digits. The result is written only on
// success, so a caller may load a default beforehand and rely on it after a failure.
TEST(DateNumeric, MismatchFailsAndLeavesTheResult) {
    set_zone("UTC");
    const numeric_case bad[] = {
        {0, "100305-140322"},  // seventh character is not the date-time separator
        {0, "100305.14032"},   // short
        {1, "2010030.140322"},
        {8, "100305.1403"},  // the time separator is missing
        {4, "10030"},
        {4, "ab0305"},  // a group that is not a number
        {5, ""},
        {9, "100305"},
    };
    for (const numeric_case& c : bad) {
        SCOPED_TRACE(std::to_string(c.type) + " " + c.text);
        time_t t = 77;
        EXPECT_EQ(date_numeric_str_to_time(c.type, c.text, &t), 0);
        EXPECT_EQ(t, 77);
    }
    time_t t = 77;
    // A null text and a null result pointer are both reported as ordinary failures.
    EXPECT_EQ(date_numeric_str_to_time(4, nullptr, &t), 0);
    EXPECT_EQ(date_numeric_str_to_time(4, "100305", nullptr), 0);
    EXPECT_EQ(t, 77);
}

// The rule works on tm_year, the year minus 1900. The step back is 366 days when tm_year % 4 is 0
// and the month is April or later, or when it is 1 and the month is January to March; otherwise it
// is 365. April 2012 has 112 % 4 = 0 and gives 366, while April 2013 has 113 % 4 = 1 and gives
// 365.
TEST(DateOneYearAgo, LeapRuleAsGiven) {
    set_zone("UTC");
    const struct {
        int year, month;  // month 1-12
        int days;
    } cases[] = {
        {2012, 4, 366},                  // after February of a year divisible by 4
        {2012, 3, 365},                  // March of that year: 365 (the rule looks at April on)
        {2012, 2, 365}, {2013, 1, 366},  // January to March of the year after
        {2013, 3, 366}, {2013, 4, 365}, {2014, 6, 365}, {1896, 4, 366},  // tm_year -4: remainder 0
        {1897, 3, 365},                                                  // tm_year -3: remainder -3, not 1
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.year) + "-" + std::to_string(c.month));
        struct tm tm {};
        tm.tm_year = c.year - 1900;
        tm.tm_mon = c.month - 1;
        // Noon on the tenth keeps the moment well away from the ends of the month, so the month
        // under test is unambiguous.
        tm.tm_mday = 10;
        tm.tm_hour = 12;
        tm.tm_isdst = -1;
        // timegm reads the fields as UTC, which agrees with the zone set above, so
        // date_one_year_ago sees the same month as the table.
        time_t t = timegm(&tm);
        EXPECT_EQ(t - date_one_year_ago(t), c.days * kDay);
    }
    // The month is the local one: 1 April 00:30 in Kolkata is still March in UTC.
    set_zone("Asia/Kolkata");
    struct tm tm {};
    tm.tm_year = 2012 - 1900;
    tm.tm_mon = 3;
    tm.tm_mday = 1;
    tm.tm_min = 30;
    tm.tm_isdst = -1;
    // 00:30 on 1 April in Kolkata is 19:00 on 31 March in UTC. The same t therefore goes back 366
    // days under one zone and 365 under the other.
    time_t t = mktime(&tm);
    EXPECT_EQ(t - date_one_year_ago(t), 366 * kDay);
    set_zone("UTC");
    EXPECT_EQ(t - date_one_year_ago(t), 365 * kDay);
}

TEST(DatePlain, FormsInTheCLocale) {
    set_zone("America/New_York");
    EXPECT_STREQ(date_fmt_short_time(kMarch5), "09:03:22");
    EXPECT_STREQ(date_fmt_short_date(kMarch5), "03/05/10");
    EXPECT_STREQ(date_fmt_short_date_time(kMarch5), "03/05/10 09:03:22");
    EXPECT_STREQ(date_fmt_long_date_time(kMarch5), "Friday, March 05, 2010 09:03:22");
    // For an older date the year takes the place of the time. The two spaces before it keep the
    // text at 12 characters, the same width as "Mar 05 09:03".
    EXPECT_STREQ(date_fmt_ls_date_time(kMarch5), "Mar 05  2010");

    // 400 days is more than a year with or without a leap day, so the form with the year is
    // expected.
    time_t ago400 = time(nullptr) - 400 * kDay;
    struct tm tm {};
    localtime_r(&ago400, &tm);
    char expect[64];
    strftime(expect, sizeof(expect), "%b %d  %Y", &tm);
    EXPECT_STREQ(date_fmt_ls_date_time(ago400), expect);

    time_t recent = time(nullptr) - 3600;
    localtime_r(&recent, &tm);
    strftime(expect, sizeof(expect), "%b %d %H:%M", &tm);
    EXPECT_STREQ(date_fmt_ls_date_time(recent), expect);
}

// Each call overwrites what the same function returned before, so a caller must copy the text if
// it needs two at once. After the second call a also reads "14:03:23".
TEST(DatePlain, BuffersAreReusedPerFunction) {
    set_zone("UTC");
    char* a = date_fmt_short_time(kMarch5);
    char* b = date_fmt_short_time(kMarch5 + 1);
    EXPECT_EQ(a, b);
    EXPECT_STREQ(b, "14:03:23");
    char* n1 = date_fmt_token_numeric(4, kMarch5);
    char* n2 = date_fmt_token_numeric(5, kMarch5);
    // The numeric formatter has one buffer for both of these form numbers, not one per form.
    EXPECT_EQ(n1, n2);
}

// Blanks inside the text go as well as those at its ends. The work is done in place, so the
// argument must be a writable array and not a string literal.
TEST(DateStripBlanks, RemovesEveryBlank) {
    char text[] = " 5-Mar-10. 9:03 : 2 ";
    date_strip_blanks(text);
    EXPECT_STREQ(text, "5-Mar-10.9:03:2");
    char empty[] = "";
    date_strip_blanks(empty);
    EXPECT_STREQ(empty, "");
}

TEST(DateTime, CurrentTime) {
    struct timeval tv {};
    date_get_timeval(&tv);
    EXPECT_GE(tv.tv_usec, 0);
    EXPECT_LE(tv.tv_usec, 999999);
    // Two clock readings are compared, so a small gap is allowed for.
    EXPECT_LE(std::labs(static_cast<long>(tv.tv_sec - time(nullptr))), 2);

    set_zone("Asia/Kolkata");
    struct tm local {
    }, utc{};
    time_t t = kMarch5;
    // On success the caller's own structure is returned, which leaves null free to signal failure.
    EXPECT_EQ(date_get_localtime(&t, &local), &local);
    EXPECT_EQ(local.tm_hour, 19);
    EXPECT_EQ(local.tm_min, 33);
    EXPECT_EQ(date_get_gmtime(&t, &utc), &utc);
    EXPECT_EQ(utc.tm_hour, 14);
    EXPECT_EQ(utc.tm_wday, 5);
    // Null means now.
    date_get_gmtime(nullptr, &utc);
    // tm_year counts from 1900, so 110 means 2010; a lower bound is enough because the current
    // date is not fixed.
    EXPECT_GE(utc.tm_year, 110);
}

// The largest time_t is a year that does not fit the int field tm_year, so the C library cannot
// break it down. The failure has to reach every caller as null instead of a made-up date.
TEST(DateTime, TimeBeyondTheBrokenDownRangeFails) {
    // Filled with zeros instead, every form printed "1900-01-00T00:00:00Z".
    const time_t huge = std::numeric_limits<time_t>::max();
    struct tm out {};
    EXPECT_EQ(date_get_localtime(&huge, &out), nullptr);
    EXPECT_EQ(date_get_gmtime(&huge, &out), nullptr);
    // The offset function has no error value: 0 here looks the same as the offset of UTC.
    EXPECT_EQ(date_utc_offset(huge), 0);

    EXPECT_EQ(date_fmt_token_general(huge, DATE_TOKEN_DATE_TIME, DATE_STYLE_ISO, 1, 0), nullptr);
    EXPECT_EQ(date_fmt_token_general(huge, DATE_TOKEN_DATE, DATE_STYLE_TRADITIONAL, 0, 0), nullptr);
    char* kept = date_fmt_token_utc(kMarch5);
    ASSERT_NE(kept, nullptr);
    // Copied before the failing call, because kept points at storage that call could have
    // overwritten.
    const std::string before = kept;
    EXPECT_EQ(date_fmt_token_utc(huge), nullptr);
    EXPECT_EQ(before, kept);  // the previous copy stays
    EXPECT_EQ(date_fmt_long_date_time(huge), nullptr);
    EXPECT_EQ(date_fmt_ls_date_time(huge), nullptr);
    EXPECT_EQ(date_fmt_token_numeric(DATE_NUMERIC_YYYYMMDD_HHMMSS, huge), nullptr);
}

TEST(DateWords, BuiltInWordsAndNameTables) {
    const date_words_t* w = date_get_words();
    EXPECT_STREQ(w->date_sep, "-");
    EXPECT_STREQ(w->time_sep, ":");
    EXPECT_STREQ(w->date_time_sep, ".");
    EXPECT_STREQ(w->zone, "UTC");
    EXPECT_STREQ(w->now, "NOW");
    EXPECT_STREQ(w->none, "NONE");

    const date_name_entry_t* months = date_get_month_table();
    EXPECT_EQ(months[0].value, 31);
    // February is listed with 29 days, so the value is the longest the month can be. Whether a
    // given year has that day must be checked elsewhere.
    EXPECT_EQ(months[1].value, 29);
    EXPECT_EQ(months[10].value, 30);
    EXPECT_STREQ(months[0].catalog_full, "JANUARY");
    EXPECT_STREQ(months[8].catalog_abbrev, "SEP");
    // The C library's locale data, upper-cased.
    EXPECT_STREQ(months[0].locale_full, "JANUARY");
    EXPECT_STREQ(months[11].locale_abbrev, "DEC");

    const date_name_entry_t* days = date_get_weekday_table();
    // Weekday values start at 0 for Sunday, the same numbering as tm_wday.
    EXPECT_EQ(days[0].value, 0);
    EXPECT_STREQ(days[0].catalog_full, "SUNDAY");
    EXPECT_STREQ(days[0].catalog_abbrev, "SUN");
    EXPECT_STREQ(days[0].locale_full, "SUNDAY");
    EXPECT_EQ(days[6].value, 6);
    EXPECT_STREQ(days[6].catalog_full, "SATURDAY");
    EXPECT_STREQ(days[1].locale_abbrev, "MON");

    // The value is a distance in days from today, hence -1 for yesterday. The C library has no
    // names for these words, so the locale field is an empty string and not null.
    const date_name_entry_t* rel = date_get_relative_day_table();
    EXPECT_EQ(rel[0].value, 0);
    EXPECT_STREQ(rel[0].catalog_full, "TODAY");
    EXPECT_STREQ(rel[0].catalog_abbrev, "TODAY");
    EXPECT_STREQ(rel[0].locale_full, "");
    EXPECT_EQ(rel[1].value, -1);
    EXPECT_STREQ(rel[1].catalog_full, "YESTERDAY");
    EXPECT_STREQ(rel[1].catalog_abbrev, "YESTERDAY");
}

TEST(DateWords, TableHasFortyNineMessages) {
    const imsg_msg_table_t* table = _date_ks_msg_table_adr();
    EXPECT_STREQ(table->catalog, "ks_lib");
    EXPECT_STREQ(table->module, "ks/date");
    EXPECT_EQ(table->set, 12);
    // An ASSERT, because the checks below index up to entry 48 and must not run on a shorter
    // table.
    ASSERT_EQ(table->count, 49);
    EXPECT_EQ(table->numbers[0], 1);
    // Message numbers start at 1 while the arrays start at 0, so message n sits at index n - 1.
    EXPECT_EQ(table->numbers[48], 49);
    EXPECT_STREQ(table->texts[48], "UTC");
    // A find result of 0 means the text begins with this phrase.
    EXPECT_EQ(std::string(table->texts[44]).find("<date-time> = "), 0u);
}

// The main thread takes its texts first and looks at them again after four other threads have used
// the same functions. Storage shared between threads would show one of their dates.
TEST(DateThreads, EachThreadKeepsItsOwnTexts) {
    set_zone("UTC");
    date_fmt_set_default_style(DATE_STYLE_ISO);
    char* mine = date_fmt_token_date_time(kMarch5);
    char* mine_numeric = date_fmt_token_numeric(0, kMarch5);
    std::string theirs[4];
    std::thread threads[4];
    for (int i = 0; i < 4; ++i) {
        // i is captured by value because the loop goes on changing it. Each thread writes just its
        // own element of theirs, so no lock is needed, and the main thread reads them after the
        // joins.
        threads[i] = std::thread([i, &theirs] {
            time_t t = kMarch5 + (i + 1) * kDay;
            char* text = date_fmt_token_date_time(t);
            char* numeric = date_fmt_token_numeric(4, t);
            // These calls fill the storage of other formatters on this thread. They must not
            // disturb text and numeric, which are read afterwards.
            for (int k = 0; k < 100; ++k) {
                date_fmt_token_utc(t + k);  // other slots of the same thread
                date_fmt_short_time(t + k);
            }
            // Copied into a string while the thread still runs, since the pointers refer to
            // storage that belongs to it.
            theirs[i] = std::string(text) + " " + numeric;
        });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < 4; ++i) {
        char expect[64];
        // Thread i works on day 6 + i, so i = 0 expects "2010-03-06T14:03:22Z 100306".
        std::snprintf(expect, sizeof(expect), "2010-03-%02dT14:03:22Z 1003%02d", 6 + i, 6 + i);
        EXPECT_EQ(theirs[i], expect);
    }
    EXPECT_STREQ(mine, "2010-03-05T14:03:22Z");
    EXPECT_STREQ(mine_numeric, "100305.140322");
}

// Races the one-time setup of the date words and the style. The environment is changed before the
// threads start, because altering it while others read it is not thread-safe.
TEST(DateThreads, FirstUseFromManyThreadsAtOnce) {
    set_zone("UTC");
    unsetenv("TORV_ISO_DATE_FMT");
    // Holds the threads back until all six exist, so that their first calls fall as close together
    // as possible.
    std::atomic<bool> go{false};
    std::atomic<int> parsed{0};
    std::thread threads[6];
    for (int i = 0; i < 6; ++i) {
        threads[i] = std::thread([i, &go, &parsed] {
            while (!go.load()) std::this_thread::yield();
            // The date words and the style are made once, whoever comes first.
            time_t t = 0;
            if (date_numeric_str_to_time(0, "100305.140322", &t) == 1 && t == kMarch5) parsed++;
            // Half of the threads read the style and half set it. Both calls must return ISO: the
            // variable is unset and ISO is the one value ever stored, so the order does not
            // matter.
            int style = i % 2 == 0 ? date_fmt_get_default_date_style() : date_fmt_set_default_style(DATE_STYLE_ISO);
            EXPECT_EQ(style, DATE_STYLE_ISO);
            EXPECT_STREQ(date_get_words()->date_time_sep, ".");
        });
    }
    go = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(parsed.load(), 6);
}

}  // namespace
