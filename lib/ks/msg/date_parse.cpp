// Dates typed by users: the keyword grammar (catalog words, day-month-year,
// weekdays, a time of day with a UTC offset) and, when it fails, ISO 8601.
#include <cctype>
#include <cstring>
#include <ctime>
#include <string>

#include "lib/ks/msg/date.h"
#include "lib/ks/msg/imsg.h"
#include "lib/ks/str/strutl.h"
#include "lib/ks/str/strutl_cvt.h"
#include "lib/ks/thread/ks_tls.h"
#include "lib/nt/ntfile.h"

namespace {

// Bounds the stack copy of the typed text in upper case; a text that strutl_cvt_case_string
// refuses fails the keyword grammar.
const size_t k_upper_size = 1024;
// Serves both as the size requested for the thread's buffer and as the limit given to the
// formatter, so the two cannot drift apart.
const size_t k_usage_size = 1024;
const int k_usage_index = 44;

bool is_leap(long year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

// Indexes the table with month - 1, so month must already be within 1..12; iso_check establishes
// that before iso_exists calls this.
int days_in_month(int month, long year) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && is_leap(year) ? 29 : days[month - 1];
}

// 0 = Sunday, for a proleptic Gregorian date.
int weekday_of(long year, int month, int day) {
    // Offsets per month for the day-of-week sum. January and February count as part of the
    // previous year, which puts the leap day at the end of the counted year. For 5 March 2010:
    // 2010 + 502 - 20 + 5 + 2 + 5 = 2504, and 2504 % 7 = 5, a Friday.
    static const int t[] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
    if (month < 3) year -= 1;
    long w = (year + year / 4 - year / 100 + year / 400 + t[month - 1] + day) % 7;
    return static_cast<int>(w < 0 ? w + 7 : w);
}

// ISO weeks of a year: 53 when it begins on a Thursday, or on a Wednesday
// in a leap year.
int iso_weeks(long year) {
    // 2009 began on a Thursday and 2020, a leap year, on a Wednesday, so both have 53 weeks; 2010
    // began on a Friday and has 52.
    int jan1 = weekday_of(year, 1, 1);
    return jan1 == 4 || (jan1 == 3 && is_leap(year)) ? 53 : 52;
}

// The whole text as a decimal number within lo..hi: every number typed is
// bounded before it takes part in arithmetic.
bool whole_number(const std::string& text, long lo, long hi, long* value) {
    return strutl_strtol_range(text.c_str(), 10, lo, hi, value, nullptr) == 0;
}

// ---- Keyword grammar --------------------------------------------------------

// The entry whose names equal text: locale names of every entry first (when
// with_locale), then catalog names. -1 when none.
int find_name(const date_name_entry_t* table, int count, const char* text, bool with_locale) {
    // The locale pass runs over the whole table before any catalog name is tried, so a locale name
    // wins even over an earlier entry's catalog name. Empty locale names are skipped, or an empty
    // text would match a month the locale does not name.
    if (with_locale)
        for (int i = 0; i < count; ++i)
            if ((table[i].locale_full[0] != '\0' && strcmp(table[i].locale_full, text) == 0) ||
                (table[i].locale_abbrev[0] != '\0' && strcmp(table[i].locale_abbrev, text) == 0))
                return i;
    for (int i = 0; i < count; ++i)
        if (strcmp(table[i].catalog_full, text) == 0 || strcmp(table[i].catalog_abbrev, text) == 0) return i;
    return -1;
}

// The UTC offset typed after a time, in seconds east of UTC. present stays false when no zone word
// was typed, and the time is then local.
struct zone_part {
    bool present = false;
    long offset = 0;
};

// Splits hour, minute, optional second and optional zone at the separators found, then bounds each
// piece. Only the time fields of tm are written, plus tm_isdst when a zone is given. A text
// without a time separator fails, so a bare hour is not a time.
bool parse_time(const date_words_t* w, const std::string& text, struct tm* tm, zone_part* zone) {
    size_t ts = strlen(w->time_sep);
    size_t zs = strlen(w->zone);
    size_t first = text.find(w->time_sep);
    if (first == std::string::npos) return false;
    std::string hour = text.substr(0, first);
    std::string rest = text.substr(first + ts);
    size_t z = rest.find(w->zone);
    size_t next = rest.find(w->time_sep);
    std::string minute, second = "0", zone_text;
    bool has_zone = z != std::string::npos;
    // The zone's own offset may contain a time separator, so the next separator begins the seconds
    // only if it stands before the zone word. In 14:03UTC+5:30 the zone comes first: the minute is
    // 03, the second stays 0 and +5:30 is the zone text.
    if ((has_zone && (next == std::string::npos || z < next)) || next == std::string::npos) {
        minute = rest.substr(0, z);
        if (has_zone) zone_text = rest.substr(z + zs);
    } else {
        minute = rest.substr(0, next);
        std::string tail = rest.substr(next + ts);
        size_t z2 = tail.find(w->zone);
        has_zone = z2 != std::string::npos;
        second = tail.substr(0, z2);
        if (has_zone) zone_text = tail.substr(z2 + zs);
    }
    long h, m, s;
    if (!whole_number(hour, 0, 23, &h) || !whole_number(minute, 0, 59, &m) || !whole_number(second, 0, 59, &s))
        return false;
    tm->tm_hour = static_cast<int>(h);
    tm->tm_min = static_cast<int>(m);
    tm->tm_sec = static_cast<int>(s);
    if (!has_zone) return true;
    zone->present = true;
    // With a zone the fields are converted as standard time; date_parse_keywords measures its
    // correction in standard time too, so daylight saving cancels out of the result.
    tm->tm_isdst = 0;
    if (zone_text.empty()) return true;
    // No zone is more than 14 hours from UTC.
    size_t colon = zone_text.find(w->time_sep);
    long zh, zm = 0;
    if (colon != std::string::npos) {
        if (!whole_number(zone_text.substr(colon + ts), 0, 59, &zm)) return false;
        // The sign is read from the text because an hour of -0 parses as plain 0. So -0:30 gives 0
        // * 3600 - 30 * 60 = -1800, and -5:30 gives -19800.
        if (zone_text[0] == '-') zm = -zm;
    }
    if (!whole_number(zone_text.substr(0, colon), -14, 14, &zh)) return false;
    zone->offset = zh * 3600 + zm * 60;
    return true;
}

// Returns false when the date fails; *relative and *year_given as found.
bool parse_date(const date_words_t* w, const std::string& text, int direction, const struct tm& today, struct tm* tm,
                bool* relative, bool* year_given) {
    // Three shapes are tried in turn: day-month with an optional year, a relative day, a weekday.
    // Fields not typed keep today's values from the caller's tm, and the caller picks the year
    // when both flags stay false.
    size_t ds = strlen(w->date_sep);
    size_t first = text.find(w->date_sep);
    if (first != std::string::npos) {
        std::string day = text.substr(0, first);
        std::string rest = text.substr(first + ds);
        size_t second = rest.find(w->date_sep);
        std::string month = rest.substr(0, second);
        int m = find_name(date_get_month_table(), DATE_MONTH_COUNT, month.c_str(), true);
        if (m < 0) return false;
        long d;
        // The upper limit is the month's greatest day from the table, without regard to the year;
        // the caller tests 29 February once the year is settled.
        if (!whole_number(day, 1, date_get_month_table()[m].value, &d)) return false;
        tm->tm_mon = m;
        tm->tm_mday = static_cast<int>(d);
        if (second != std::string::npos) {
            // At most four digits, as the usage says.
            long y;
            // Two-digit years turn at 68: 10 becomes 2010, 68 becomes 2068 and 69 becomes 1969.
            // Years 100 to 1968 are refused here. The ISO grammar turns at 50 instead, so the two
            // read 60 differently.
            if (!whole_number(rest.substr(second + ds), 0, 9999, &y) || (y >= 100 && y <= 1968)) return false;
            if (y <= 68)
                y += 2000;
            else if (y <= 99)
                y += 1900;
            tm->tm_year = static_cast<int>(y - 1900);
            *year_given = true;
        }
        return true;
    }
    int r = find_name(date_get_relative_day_table(), DATE_RELATIVE_DAY_COUNT, text.c_str(), false);
    if (r >= 0) {
        // May leave tm_mday at 0, as for yesterday on the first of a month; mktime turns that into
        // the last day of the month before.
        tm->tm_mday += date_get_relative_day_table()[r].value;
        *relative = true;
        return true;
    }
    int wd = find_name(date_get_weekday_table(), DATE_WEEKDAY_COUNT, text.c_str(), true);
    if (wd < 0) return false;
    int target = date_get_weekday_table()[wd].value;
    // Days from today to the weekday named, moved by a week when they point the wrong way. On a
    // Friday, Saturday gives 1: kept for the future, -6 for the past. Sunday gives -5: kept for
    // the past, 2 for the future. Today's own weekday means today in both directions.
    int d = target - today.tm_wday;
    if (d != 0) {
        if (direction == 1 && d <= 0) d += 7;
        if (direction != 1 && d > 0) d -= 7;
    }
    tm->tm_mday += d;
    *relative = true;
    return true;
}

// ---- ISO 8601 ----------------------------------------------------------------

struct iso_parts {
    // In the numeric fields -1 means not typed; the parsers fill in what they find and
    // iso_complete supplies the rest. Century and two-digit year are kept apart because either can
    // be typed without the other.
    int century = -1, year = -1, yday = -1, month = -1, mday = -1, week = -1, wday = -1;
    int hour = -1, minute = -1, second = -1;
    char zone = '\0';  // '+', '-', 'Z'
    int zone_hours = -1, zone_minutes = -1;
    // Set only for a typed week. A week worked out by iso_complete may run past the year's last
    // one and must not be held to iso_exists's limit.
    bool week_given = false;
};

// Stops at the terminator, so a caller that has seen n digits may read p[n] without leaving the
// text.
int digit_run(const char* p) {
    int n = 0;
    while (isdigit(static_cast<unsigned char>(p[n]))) ++n;
    return n;
}

// The caller must already know, from digit_run, that n digits stand at p. Callers pass at most
// three, so the sum cannot overflow.
int number(const char* p, int n) {
    int v = 0;
    for (int i = 0; i < n; ++i) v = v * 10 + (p[i] - '0');
    return v;
}

bool is_t(char c) { return c == 'T' || c == 't'; }
bool is_w(char c) { return c == 'W' || c == 'w'; }
bool is_z(char c) { return c == 'Z' || c == 'z'; }

// Takes all that is left of the text: nothing, Z, +hh, +hhmm or +hh:mm, or the same with a minus.
// Nothing leaves zone at '\0', which later means local time. Any other remainder fails, which is
// how stray characters after a time are caught.
bool parse_zone(const char* p, iso_parts* r) {
    if (*p == '\0') return true;
    if (is_z(*p)) {
        r->zone = 'Z';
        return p[1] == '\0';
    }
    if (*p != '+' && *p != '-') return false;
    r->zone = *p++;
    int n = digit_run(p);
    if (n == 4 && p[4] == '\0') {
        r->zone_hours = number(p, 2);
        r->zone_minutes = number(p + 2, 2);
        return true;
    }
    if (n != 2) return false;
    r->zone_hours = number(p, 2);
    p += 2;
    if (*p == '\0') return true;
    if (*p != ':' || digit_run(p + 1) != 2 || p[3] != '\0') return false;
    r->zone_minutes = number(p + 1, 2);
    return true;
}

// p is past the "T" (or at the start); h hyphens lead.
bool parse_iso_time(const char* p, iso_parts* r) {
    // Each leading hyphen stands for an omitted leading field: -03:22 is minute and second, --22
    // the second alone. Together with the digit count this selects the shape.
    int h = 0;
    while (p[h] == '-') ++h;
    p += h;
    int n = digit_run(p);
    if (h == 0 && n == 2) {
        r->hour = number(p, 2);
        p += 2;
        if (*p == ':' && digit_run(p + 1) == 2) {
            r->minute = number(p + 1, 2);
            p += 3;
            // A malformed part is not consumed but left to parse_zone, which refuses it: in
            // 14:03:5 the remaining :5 is no zone, so the text fails.
            if (*p == ':' && digit_run(p + 1) == 2) {
                r->second = number(p + 1, 2);
                p += 3;
            }
        }
    } else if (h == 1 && n == 2) {
        r->minute = number(p, 2);
        p += 2;
        if (*p == ':' && digit_run(p + 1) == 2) {
            r->second = number(p + 1, 2);
            p += 3;
        }
    } else if (h == 2 && n == 2) {
        r->second = number(p, 2);
        p += 2;
    } else if (h == 0 && n == 4) {
        r->hour = number(p, 2);
        r->minute = number(p + 2, 2);
        p += 4;
    } else if (h == 1 && n == 4) {
        r->minute = number(p, 2);
        r->second = number(p + 2, 2);
        p += 4;
    } else if (h == 0 && n == 6) {
        r->hour = number(p, 2);
        r->minute = number(p + 2, 2);
        r->second = number(p + 4, 2);
        p += 6;
    } else {
        return false;
    }
    return parse_zone(p, r);
}

// After a completed date: the end, or "T" and a time.
bool after_date(const char* p, iso_parts* r) {
    if (*p == '\0') return true;
    if (is_t(*p)) return parse_iso_time(p + 1, r);
    return false;
}

// True once a single day is fixed by day of month, day of year or weekday; only then may a time
// follow a week part.
bool complete_date(const iso_parts* r) { return r->mday >= 0 || r->yday >= 0 || r->wday >= 0; }

// A week part at p (past the "W").
bool parse_week(const char* p, iso_parts* r) {
    // Accepts 09, 09-5 and 095 after the W, and -5 for a weekday without a week when no year was
    // typed. A week without a weekday must end the text.
    int n = digit_run(p);
    if (n == 2) {
        r->week = number(p, 2);
        r->week_given = true;
        p += 2;
        if (*p == '-') {
            if (digit_run(p + 1) != 1) return false;
            r->wday = p[1] - '0';
            p += 2;
        }
    } else if (n == 3) {
        r->week = number(p, 2);
        r->week_given = true;
        r->wday = p[2] - '0';
        p += 3;
    } else if (n == 0 && r->year < 0 && *p == '-' && digit_run(p + 1) == 1) {
        r->wday = p[1] - '0';
        p += 2;
    } else {
        return false;
    }
    return complete_date(r) ? after_date(p, r) : *p == '\0';
}

// After a year or a month.
bool parse_continuation(const char* p, iso_parts* r, bool after_month) {
    // A year may be followed by a month, a month and day, a three-digit day of the year or a week;
    // a month only by a day. A hyphen is required, except that W may follow a year directly, as in
    // 2010W095.
    if (*p == '\0') return true;
    if (*p == '-') {
        ++p;
        int n = digit_run(p);
        if (after_month) {
            if (n != 2) return false;
            r->mday = number(p, 2);
            return after_date(p + 2, r);
        }
        if (n == 2) {
            r->month = number(p, 2);
            p += 2;
            if (*p == '\0') return true;
            if (*p != '-' || digit_run(p + 1) != 2) return false;
            r->mday = number(p + 1, 2);
            return after_date(p + 3, r);
        }
        if (n == 3) {
            r->yday = number(p, 3);
            return after_date(p + 3, r);
        }
        if (n == 0 && is_w(*p)) return parse_week(p + 1, r);
        return false;
    }
    if (r->month < 0 && is_w(*p)) return parse_week(p + 1, r);
    return false;
}

bool parse_iso(const char* text, iso_parts* r) {
    const char* p = text;
    // The shape is chosen by the number of leading hyphens and the length of the first digit run.
    // Only syntax is settled here; ranges are left to iso_check. Blanks are not skipped, so a
    // leading one fails.
    if (is_t(*p)) return parse_iso_time(p + 1, r);
    int h = 0;
    while (p[h] == '-') ++h;
    const char* q = p + h;
    int n = digit_run(q);
    // Must come before the date shapes, or 14:03 would be taken as year 14 and fail. The call
    // passes p, not q, because parse_iso_time counts the hyphens itself. Without a colon or Z,
    // digits are a date: 1403 needs a leading T to be a time.
    if (n > 0 && (q[n] == ':' || is_z(q[n]))) return parse_iso_time(p, r);
    if (h == 0 && n == 2) {
        // Two digits alone are a century, so 20 becomes 1 January 2000 once completed; followed by
        // more text they are a year.
        if (q[2] == '\0') {
            r->century = number(q, 2);
            return true;
        }
        r->year = number(q, 2);
        return parse_continuation(q + 2, r, false);
    }
    if (h == 1 && n == 2) {
        r->year = number(q, 2);
        return parse_continuation(q + 2, r, false);
    }
    if (h == 2 && n == 2) {
        r->month = number(q, 2);
        return parse_continuation(q + 2, r, true);
    }
    if (h == 3 && n == 2) {
        r->mday = number(q, 2);
        return after_date(q + 2, r);
    }
    if (h == 1 && n == 3) {
        r->yday = number(q, 3);
        return after_date(q + 3, r);
    }
    if (h == 0 && n == 4) {
        r->century = number(q, 2);
        r->year = number(q + 2, 2);
        return parse_continuation(q + 4, r, false);
    }
    if (h == 1 && n == 4) {
        r->year = number(q, 2);
        r->month = number(q + 2, 2);
        return q[4] == '\0';
    }
    if (h == 2 && n == 4) {
        r->month = number(q, 2);
        r->mday = number(q + 2, 2);
        return after_date(q + 4, r);
    }
    if (h == 0 && n == 5) {
        r->year = number(q, 2);
        r->yday = number(q + 2, 3);
        return after_date(q + 5, r);
    }
    // Six digits are year, month and day, never a four-digit year and a month: 201003 is 3 October
    // 2020.
    if (h == 0 && n == 6) {
        r->year = number(q, 2);
        r->month = number(q + 2, 2);
        r->mday = number(q + 4, 2);
        return after_date(q + 6, r);
    }
    if (h == 0 && n == 7) {
        r->century = number(q, 2);
        r->year = number(q + 2, 2);
        r->yday = number(q + 4, 3);
        return after_date(q + 7, r);
    }
    if (h == 0 && n == 8) {
        r->century = number(q, 2);
        r->year = number(q + 2, 2);
        r->month = number(q + 4, 2);
        r->mday = number(q + 6, 2);
        return after_date(q + 8, r);
    }
    if (h == 1 && n == 0 && is_w(*q)) return parse_week(q + 1, r);
    return false;
}

// A negative value is a field that was not typed and passes every range.
bool in(int v, int lo, int hi) { return v < 0 || (v >= lo && v <= hi); }

// Must run before iso_complete and iso_exists, which rely on these ranges. Hour 24 and second 60
// are let through; mktime carries them into the following day or minute. A day of the year
// excludes month, day and week parts, and a day of the month excludes a weekday.
bool iso_check(const iso_parts& r) {
    if (r.century >= 0 && r.century != 19 && r.century != 20) return false;
    if (!in(r.month, 1, 12) || !in(r.mday, 1, 31) || !in(r.week, 1, 53) || !in(r.wday, 1, 7) || !in(r.yday, 1, 366) ||
        !in(r.hour, 0, 24) || !in(r.minute, 0, 59) || !in(r.second, 0, 60) || !in(r.zone_hours, 0, 23) ||
        !in(r.zone_minutes, 0, 59))
        return false;
    if (r.yday >= 0 && (r.month >= 0 || r.mday >= 0 || r.week >= 0 || r.wday >= 0)) return false;
    if (r.mday >= 0 && r.wday >= 0) return false;
    return true;
}

// Seconds east of UTC; zero for Z and for no zone. Minutes left out are -1 and count as 0, so -05
// gives -18000 and -05:30 gives -19800.
long zone_offset(const iso_parts& r) {
    if (r.zone != '+' && r.zone != '-') return 0;
    long off = r.zone_hours * 3600L + (r.zone_minutes > 0 ? r.zone_minutes : 0) * 60L;
    return r.zone == '-' ? -off : off;
}

void iso_complete(iso_parts* r, int direction, time_t now) {
    struct tm cur {};
    // Today is taken in the zone typed, or in the local zone without one: near midnight the date
    // there can differ from the local date, and missing fields must come from the former.
    if (r->zone == '\0') {
        localtime_r(&now, &cur);
    } else {
        time_t shifted = now + zone_offset(*r);
        gmtime_r(&shifted, &cur);
    }
    int today_yday = cur.tm_yday + 1;
    // Weekdays count from Monday 1 to Sunday 7 here, while tm_wday has Sunday as 0. For Friday 5
    // March 2010, D is 5 and W is (64 - 5 + 10) / 7 = 9.
    int D = ((cur.tm_wday + 6) % 7) + 1;
    // Today's week as the conversion counts weeks (from the one holding
    // 4 January): 0 for days before it, 53 for days after the last.
    int W = (today_yday - D + 10) / 7;
    int month_now = cur.tm_mon + 1;

    // The order matters, as each step feeds the next: a lone second takes the current minute, that
    // minute the current hour, and that hour today's date.
    if (r->second >= 0 && r->minute < 0) r->minute = cur.tm_min;
    if (r->minute >= 0 && r->hour < 0) r->hour = cur.tm_hour;
    if (r->hour >= 0 && r->mday < 0 && r->yday < 0 && r->wday < 0) r->yday = today_yday;

    // A lone day falls in this month or the neighbouring one. On 5 March, ---10 is 10 February for
    // the past and 10 March for the future. A wrap between December and January is settled by the
    // year choice below, which sees the new month.
    if (r->mday >= 0 && r->month < 0 && r->yday < 0) {
        r->month = month_now;
        if (direction == 0 && r->mday > cur.tm_mday) r->month = month_now == 1 ? 12 : month_now - 1;
        if (direction == 1 && r->mday < cur.tm_mday) r->month = month_now == 12 ? 1 : month_now + 1;
    }
    // On Wednesday 29 December 2010, a lone Monday for the future gives week 52 + 1 = 53.
    // iso_to_time makes that day 368 of 2010, which mktime carries to 3 January 2011.
    if (r->wday >= 0 && r->week < 0) {
        r->week = W;
        if (direction == 0 && r->wday > D) r->week = W - 1;
        if (direction == 1 && r->wday < D) r->week = W + 1;
    }
    if (r->year < 0 && r->century < 0 && (r->yday >= 0 || r->month >= 0 || r->week >= 0)) {
        int Y = cur.tm_year + 1900;
        if (direction == 0) {
            if ((r->yday >= 0 && r->yday > today_yday) ||
                (r->week >= 0 && (r->week > W || (r->week == W && r->wday > D))) ||
                (r->month >= 0 && (r->month > month_now || (r->month == month_now && r->mday > cur.tm_mday))))
                --Y;
        } else if (direction == 1) {
            // An absent day is -1 and would count as earlier than today, so the future tests check
            // for it first; the past tests need no such check because -1 is never the greater
            // value.
            if ((r->yday >= 0 && r->yday < today_yday) ||
                (r->week >= 0 && (r->week < W || (r->week == W && r->wday >= 0 && r->wday < D))) ||
                (r->month >= 0 &&
                 (r->month < month_now || (r->month == month_now && r->mday >= 0 && r->mday < cur.tm_mday))))
                ++Y;
        }
        r->century = Y / 100;
        r->year = Y % 100;
    }
    // From here gaps are filled downwards, and the order matters: the century first, then year 0
    // for a lone century, then the first day of the year, month or week typed, and last midnight
    // or the start of the hour or minute.
    if (r->year >= 0 && r->century < 0) r->century = r->year <= 50 ? 20 : 19;
    if (r->century >= 0 && r->year < 0) r->year = 0;
    if (r->year >= 0 && r->yday < 0 && r->month < 0 && r->week < 0) r->yday = 1;
    if (r->month >= 0 && r->mday < 0) r->mday = 1;
    if (r->week >= 0 && r->wday < 0) r->wday = 1;
    if (r->yday >= 0 || r->wday >= 0 || r->mday >= 0) {
        if (r->hour < 0) r->hour = 0;
        if (r->hour >= 0 && r->minute < 0) r->minute = 0;
        if (r->minute >= 0 && r->second < 0) r->second = 0;
    }
}

// The completed date must exist: no 30 February, day 366 of a common year
// or week 53 of a year of 52 weeks.
bool iso_exists(const iso_parts& r) {
    long y = r.century * 100L + r.year;
    if (r.month >= 0 && r.mday >= 0 && r.mday > days_in_month(r.month, y)) return false;
    if (r.yday > (is_leap(y) ? 366 : 365)) return false;
    if (r.week_given && r.week > iso_weeks(y)) return false;
    return true;
}

// Converts fields meant for a zone offset seconds east of UTC. mktime reads them as local time,
// adding the local offset gives the same fields read as UTC, and subtracting offset gives the
// result. In New York, 14:03:22+01:00 on 5 March 2010 becomes 19:03:22, then 14:03:22, then
// 13:03:22 UTC.
bool mktime_zone(long offset, struct tm tm, time_t* out) {
    int year = tm.tm_year + 1900;
    // Keep the local conversion in range at the ends of the 32-bit era; the
    // offset takes the day back.
    if (year <= 1970) {
        // On a host one hour east, 1970-01-01T00:00Z would convert to -3600 and be refused below.
        // A day later it is 82800, and 82800 + 3600 - 86400 = 0.
        tm.tm_hour += 24;
        offset += 86400;
    } else if (year > 2037) {
        tm.tm_hour -= 24;
        offset -= 86400;
    }
    tm.tm_isdst = -1;
    time_t t = mktime(&tm);
    if (t < 0) return false;
    time_t result = t + date_utc_offset(t) - offset;
    if (result < 0) return false;
    *out = result;
    return true;
}

bool iso_to_time(const iso_parts& r, time_t* out) {
    struct tm tm {};
    tm.tm_year = r.century * 100 + r.year - 1900;
    if (r.mday >= 0) {
        tm.tm_mon = r.month - 1;
        tm.tm_mday = r.mday;
    } else if (r.yday >= 0) {
        // The month stays January and mktime carries the excess: day 64 of 2010 becomes 5 March.
        tm.tm_mday = r.yday;
    } else {
        // Week 1 is the week holding 4 January, so the weekday of 3 January fixes where it begins.
        // In 2010 that is Sunday, 0, and week 9 day 5 gives 63 + 5 - 0 - 4 = 64, or 5 March.
        int jan3 = weekday_of(r.century * 100L + r.year, 1, 3);
        tm.tm_mday = r.week * 7 + r.wday - jan3 - 4;
    }
    tm.tm_hour = r.hour < 0 ? 0 : r.hour;
    tm.tm_min = r.minute < 0 ? 0 : r.minute;
    tm.tm_sec = r.second < 0 ? 0 : r.second;
    if (r.zone != '\0') return mktime_zone(zone_offset(r), tm, out);
    tm.tm_isdst = -1;
    time_t t = mktime(&tm);
    if (t < 0) return false;
    *out = t;
    return true;
}

}  // namespace

// Blanks around the text are dropped, but one inside it fails. out is written only on success, so
// the ISO grammar can be tried afterwards on the same variable.
int date_parse_keywords(const char* text, int direction, time_t* out) {
    if (text == nullptr || text[0] == '\0') return 1;
    char upper[k_upper_size];
    if (!strutl_cvt_case_string(text, 1, sizeof(upper), upper)) return 1;
    const char* start = upper;
    while (isspace(static_cast<unsigned char>(*start))) ++start;
    const char* end = start;
    while (*end != '\0' && !isspace(static_cast<unsigned char>(*end))) ++end;
    for (const char* p = end; *p != '\0'; ++p)
        if (!isspace(static_cast<unsigned char>(*p))) return 1;
    std::string s(start, end);
    const date_words_t* w = date_get_words();
    if (s == w->none) {
        *out = 0;
        return 0;
    }
    time_t now = static_cast<time_t>(nt_time(nullptr));
    struct tm today {};
    localtime_r(&now, &today);
    // Starting from now lets an omitted side keep its current value: a time alone falls on today's
    // date. A date alone is set to midnight further down.
    struct tm tm = today;
    tm.tm_isdst = -1;
    if (s == w->now) {
        *out = now;
        return 0;
    }
    std::string date_text, time_text;
    size_t dts = strlen(w->date_time_sep);
    size_t split = s.find(w->date_time_sep);
    bool have_date = true, have_time = true;
    if (split != std::string::npos) {
        // When the separator is a dot, a second dot, if present, is the one that splits. The first
        // can then belong to the date, as in 05-MAR.-10.14:03, where a month name ends in a dot.
        if (strcmp(w->date_time_sep, ".") == 0) {
            size_t second = s.find(w->date_time_sep, split + dts);
            if (second != std::string::npos) split = second;
        }
        date_text = s.substr(0, split);
        time_text = s.substr(split + dts);
    } else if (s.find(w->time_sep) != std::string::npos) {
        have_date = false;
        time_text = s;
    } else {
        have_time = false;
        date_text = s;
        tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
    }
    zone_part zone;
    if (have_time && !time_text.empty() && !parse_time(w, time_text, &tm, &zone)) return 1;
    bool relative = false, year_given = false;
    if (have_date && !date_text.empty() && !parse_date(w, date_text, direction, today, &tm, &relative, &year_given))
        return 1;
    // Picks the year for a day and month typed without one. On 5 March 2010, 10-MAR is 2009 for
    // the past and 2010 for the future; today's own date stays in this year either way.
    if (have_date && !date_text.empty() && !relative && !year_given) {
        if (direction == 0 && (tm.tm_mon > today.tm_mon || (tm.tm_mon == today.tm_mon && tm.tm_mday > today.tm_mday)))
            --tm.tm_year;
        if (direction == 1 && (tm.tm_mon < today.tm_mon || (tm.tm_mon == today.tm_mon && tm.tm_mday < today.tm_mday)))
            ++tm.tm_year;
    }
    // 29 February exists only in leap years (the full rule: not 2100).
    if (!relative && tm.tm_mon == 1 && tm.tm_mday == 29 && !is_leap(tm.tm_year + 1900L)) return 1;
    time_t t = mktime(&tm);
    if (t < 0) return 1;
    // Moves the result from local standard time to the zone typed. The current UTC fields
    // converted as local time differ from now by the local standard offset, 18000 in New York. So
    // 12:00UTC+1 converts to 17:00 UTC, less 5 hours is 12:00, less 1 hour is 11:00 UTC.
    if (zone.present) {
        struct tm utc_now {};
        gmtime_r(&now, &utc_now);
        time_t correction = mktime(&utc_now) - now;
        t = t - zone.offset - correction;
    }
    *out = t;
    return 0;
}

int date_parse_iso(const char* text, int direction, time_t* out) {
    if (text == nullptr || text[0] == '\0') return 1;
    iso_parts r;
    // The steps depend on each other: ranges before completion, completion before the existence
    // test, which needs the full date, and that test before mktime, which would carry 30 February
    // into March. The local t keeps out unchanged on failure.
    if (!parse_iso(text, &r) || !iso_check(r)) return 1;
    iso_complete(&r, direction, static_cast<time_t>(nt_time(nullptr)));
    if (!iso_exists(r)) return 1;
    time_t t;
    if (!iso_to_time(r, &t)) return 1;
    *out = t;
    return 0;
}

int date_str_to_time2(const char* text, int direction, time_t* out) {
    // The keyword grammar has precedence, so ISO sees only what it refuses. 2010-03-05 gets there
    // because 03 is looked up as a month name and not found.
    if (date_parse_keywords(text, direction, out) == 0) return 0;
    return date_parse_iso(text, direction, out);
}

int date_str_to_time(const char* text, time_t* out) { return date_str_to_time2(text, 0, out); }

char* date_usage_date_time() {
    // The text is formatted anew into the same per-thread buffer on each call; null means the
    // buffer could not be had.
    char* buf = ks_tls_buffer(&ks_tls_block::date_usage, k_usage_size);
    if (buf == nullptr) return nullptr;
    imsg_snprintf(buf, k_usage_size, _date_ks_msg_table_adr(), k_usage_index);
    return buf;
}
