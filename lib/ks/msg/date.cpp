// The date module: plain, token and numeric forms of time values, and the
// date words shared with the date parser. Its clock (the current time and
// broken-down times) is lib/ks/thread/date_clock.cpp.
#include "lib/ks/msg/date.h"

#include <langinfo.h>
#include <locale.h>
#include <nl_types.h>
#include <sys/time.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "lib/ks/msg/imsg.h"
#include "lib/ks/thread/ks_tls.h"
#include "lib/ks/thread/stg.h"
#include "lib/ks/str/strutl.h"
#include "lib/ks/thread/tvthread.h"
#include "lib/nt/ntfile.h"
#include "lib/nt/ntutil.h"

namespace {

// Positions matter here, because init_words computes them: the full name of month m is at 3 + 2 *
// m with its abbreviation right after, and the weekdays follow the same pairing from 27. An entry
// inserted in the middle would shift every later word, so new texts belong at the end.
const char* const date_texts[] = {
    "TODAY",      // 0
    "YESTERDAY",  // 1
    "TODAY",      // 2
    "JANUARY",    // 3
    "JAN",        // 4
    "FEBRUARY",   // 5
    "FEB",        // 6
    "MARCH",      // 7
    "MAR",        // 8
    "APRIL",      // 9
    "APR",        // 10
    "MAY",        // 11
    "MAY",        // 12
    "JUNE",       // 13
    "JUN",        // 14
    "JULY",       // 15
    "JUL",        // 16
    "AUGUST",     // 17
    "AUG",        // 18
    "SEPTEMBER",  // 19
    "SEP",        // 20
    "OCTOBER",    // 21
    "OCT",        // 22
    "NOVEMBER",   // 23
    "NOV",        // 24
    "DECEMBER",   // 25
    "DEC",        // 26
    "MONDAY",     // 27
    "MON",        // 28
    "TUESDAY",    // 29
    "TUE",        // 30
    "WEDNESDAY",  // 31
    "WED",        // 32
    "THURSDAY",   // 33
    "THU",        // 34
    "FRIDAY",     // 35
    "FRI",        // 36
    "SATURDAY",   // 37
    "SAT",        // 38
    "SUNDAY",     // 39
    "SUN",        // 40
    "-",          // 41
    ":",          // 42
    ".",          // 43
    "<date-time> = <date>.<time> | <date> | <time> | \"now\" | \"none\"\n"
    "<date>      = d[d]-<month>[-[yy]yy] | <day-of-week> | \"today\" | \"yesterday\"\n"
    "<time>      = h[h]:m[m][:s[s]][UTC[+|-][h[h][:mm]]] (24-hour time)\n",  // 44
    "YESTERDAY",                                                             // 45
    "NOW",                                                                   // 46
    "NONE",                                                                  // 47
    "UTC",                                                                   // 48
};

// One number for each entry of date_texts, in the same order: index 0 has number 1 and index 48
// has number 49. A text added there needs its number here.
const int16_t date_numbers[] = {
    1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25,
    26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47, 48, 49,
};

// Indexes into date_texts, to be kept in step with it.
enum {
    MSG_DATE_SEP = 41,
    MSG_TIME_SEP = 42,
    MSG_DATE_TIME_SEP = 43,
    MSG_ZONE = 48,
    MSG_NOW = 46,
    MSG_NONE = 47,
};

// Sizes in bytes, terminator included. A strftime result that does not fit comes out empty rather
// than cut, see format_time.
constexpr size_t kPlainSize = 128;
constexpr size_t kShortDateSize = 32;
constexpr size_t kNumericSize = 128;
constexpr size_t kTokenSize = 128;
constexpr long kDay = 86400;

// The month's greatest day, for the date parser.
constexpr int kMonthDays[DATE_MONTH_COUNT] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

// ---- Current time -----------------------------------------------------------

time_t now_seconds() { return static_cast<time_t>(nt_time(nullptr)); }

// ---- Per-thread results --------------------------------------------------------

std::once_flag g_date_cleanup_once;

// Makes text the thread's copy in `field`, freeing the previous one; a null
// text leaves the previous copy in place.
char* keep_token(char* ks_tls_block::*field, char* text) {
    // After a failed format the caller gets null, while the text returned by the thread's earlier
    // call stays valid.
    if (text == nullptr) return nullptr;
    // Registered before the first text is stored, so no block holds a date text while
    // date_tls_free is still unknown as its cleanup.
    std::call_once(g_date_cleanup_once, [] { ks_tls_set_cleanup(KS_TLS_CLEANUP_DATE, date_tls_free); });
    ks_tls_block* block = ks_tls_get();
    // From here on the pointer returned by this thread's previous call for the same field is dead.
    stg_free(block->*field);
    block->*field = text;
    return text;
}

// ---- Style --------------------------------------------------------------------

tvthread_mutex_t g_style_mutex = TVTHREAD_MUTEX_INITIALIZER(TVTHREAD_MUTEX_COUNTED);
// Set once g_style reflects the environment; lets later calls skip the lock in read_style_env.
std::atomic<bool> g_style_read{false};
int g_style = DATE_STYLE_ISO;  // under g_style_mutex

// Reads TORV_ISO_DATE_FMT the first time only.
void read_style_env() {
    if (g_style_read.load(std::memory_order_acquire)) return;
    tvthread_lock_guard guard(&g_style_mutex);
    // Another thread may have read the variable between the first test and taking the lock.
    if (g_style_read.load(std::memory_order_relaxed)) return;
    char value[256];
    // Only the exact value "0" selects the traditional style; when the variable is unset or holds
    // something else, g_style keeps its initial ISO value.
    if (nt_getenv("TORV_ISO_DATE_FMT", value, sizeof(value), nullptr) != nullptr && std::strcmp(value, "0") == 0) {
        g_style = DATE_STYLE_TRADITIONAL;
    }
    // Stored last, with release order, so a thread that sees true through the acquire load also
    // sees the style written above.
    g_style_read.store(true, std::memory_order_release);
}

// ---- Date words -----------------------------------------------------------------

tvthread_once_t g_words_once = TVTHREAD_ONCE_INIT;
// These words and the three tables below are filled by init_words under g_words_once. Code that
// reads them calls date_init_words first and needs no lock afterwards.
date_words_t g_words;
date_name_entry_t g_months[DATE_MONTH_COUNT];
date_name_entry_t g_weekdays[DATE_WEEKDAY_COUNT];
date_name_entry_t g_relative_days[DATE_RELATIVE_DAY_COUNT];

// Fetches one word by its index in date_texts. A failed lookup gives an empty word; as a separator
// it then formats to nothing, and scan_literal passes it without consuming any text.
void catalog_text(char* buf, size_t size, int index) {
    buf[0] = '\0';
    // Cut when the catalog's text is longer than the word's buffer.
    if (imsg_snprintf(buf, size, _date_ks_msg_table_adr(), index) < 0) buf[0] = '\0';
}

// The locale's name for item, upper case and without surrounding blanks;
// empty when the locale has none. Runs under the user's locale (uselocale).
void locale_name(locale_t loc, nl_item item, char* buf, size_t size) {
    buf[0] = '\0';
    if (loc == static_cast<locale_t>(0)) return;
    const char* name = nl_langinfo_l(item, loc);
    if (name == nullptr || *name == '\0') return;
    strutl_cvt_case_string(name, 1, size, buf);
    strutl_strip_whitespace(buf, 1, 1);
}

// The meaning of value depends on the table: the greatest day for a month, the number counted from
// Sunday as 0 for a weekday, and the offset in days from today for a relative day. Without a
// locale the two locale names are left empty and only the catalog names count.
void fill_entry(date_name_entry_t* entry, int value, locale_t loc, nl_item full, nl_item abbrev, int full_msg,
                int abbrev_msg) {
    entry->value = value;
    catalog_text(entry->catalog_full, sizeof(entry->catalog_full), full_msg);
    catalog_text(entry->catalog_abbrev, sizeof(entry->catalog_abbrev), abbrev_msg);
    if (loc != static_cast<locale_t>(0)) {
        locale_name(loc, full, entry->locale_full, sizeof(entry->locale_full));
        locale_name(loc, abbrev, entry->locale_abbrev, sizeof(entry->locale_abbrev));
    } else {
        entry->locale_full[0] = '\0';
        entry->locale_abbrev[0] = '\0';
    }
}

void init_words() {
    catalog_text(g_words.date_sep, sizeof(g_words.date_sep), MSG_DATE_SEP);
    catalog_text(g_words.time_sep, sizeof(g_words.time_sep), MSG_TIME_SEP);
    catalog_text(g_words.date_time_sep, sizeof(g_words.date_time_sep), MSG_DATE_TIME_SEP);
    catalog_text(g_words.zone, sizeof(g_words.zone), MSG_ZONE);
    catalog_text(g_words.now, sizeof(g_words.now), MSG_NOW);
    catalog_text(g_words.none, sizeof(g_words.none), MSG_NONE);

    // The user's locale comes from the environment, whatever the process set;
    // the names are upper-cased in that locale's character set.
    locale_t loc = newlocale(LC_TIME_MASK | LC_CTYPE_MASK, "", static_cast<locale_t>(0));
    // If the environment names a locale that cannot be loaded, the C locale supplies the names; if
    // that fails too, the tables carry catalog names only.
    if (loc == static_cast<locale_t>(0)) loc = newlocale(LC_TIME_MASK | LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
    locale_t previous = static_cast<locale_t>(0);
    // uselocale switches the calling thread alone, so other threads keep their locale while the
    // names are collected.
    if (loc != static_cast<locale_t>(0)) previous = uselocale(loc);

    for (int m = 0; m < DATE_MONTH_COUNT; ++m) {
        // Relies on the MON_ and ABMON_ items being consecutive. For March, m is 2, which gives
        // MON_3, ABMON_3 and the catalog entries 7 and 8.
        fill_entry(&g_months[m], kMonthDays[m], loc, static_cast<nl_item>(MON_1 + m), static_cast<nl_item>(ABMON_1 + m),
                   3 + 2 * m, 4 + 2 * m);
    }
    for (int d = 0; d < DATE_WEEKDAY_COUNT; ++d) {
        // The catalog lists Monday first and Sunday last.
        int full_msg = d == 0 ? 39 : 27 + 2 * (d - 1);
        // d counts as tm_wday does, from Sunday as 0, like DAY_1. Sunday takes entries 39 and 40,
        // Monday (1) takes 27 and 28, and Saturday (6) takes 37 and 38.
        fill_entry(&g_weekdays[d], d, loc, static_cast<nl_item>(DAY_1 + d), static_cast<nl_item>(ABDAY_1 + d), full_msg,
                   full_msg + 1);
    }
    // Today is 0 and yesterday -1. No locale is passed, so these two have catalog names only, and
    // the item arguments go unused.
    fill_entry(&g_relative_days[0], 0, static_cast<locale_t>(0), 0, 0, 0, 2);
    fill_entry(&g_relative_days[1], -1, static_cast<locale_t>(0), 0, 0, 1, 45);

    if (loc != static_cast<locale_t>(0)) {
        // The thread must leave loc before it is freed, since freeing a locale still in use is
        // undefined.
        uselocale(previous);
        freelocale(loc);
    }
}

// ---- Formatting helpers -----------------------------------------------------------

// text with every "%" doubled, so that it stands for itself in a strftime pattern.
std::string escape_percent(const char* text) {
    std::string out;
    for (const char* p = text; *p != '\0'; ++p) {
        out += *p;
        if (*p == '%') out += '%';
    }
    return out;
}

void format_time(char* buf, size_t size, const char* pattern, const struct tm* tm) {
    // strftime returns 0 when the result does not fit and leaves the buffer's contents undefined,
    // hence the explicit empty string.
    if (strftime(buf, size, pattern, tm) == 0) buf[0] = '\0';
}

// Common body of the plain forms. The text lives in the thread's buffer for the given field, so
// another call of the same form overwrites it while different forms can be held side by side. Null
// means that the buffer or the local time could not be had.
char* format_plain(char* ks_tls_block::*field, size_t size, const char* pattern, time_t t) {
    char* buf = ks_tls_buffer(field, size);
    if (buf == nullptr) return nullptr;
    struct tm tm {};
    if (date_get_localtime(&t, &tm) == nullptr) return nullptr;
    format_time(buf, size, pattern, &tm);
    return buf;
}

// Later than one year ago and not later than now.
bool is_recent(time_t t) {
    // The clock is read once, so both bounds refer to the same moment. A time in the future is not
    // recent, and neither is one exactly at the lower bound.
    time_t now = now_seconds();
    return t > date_one_year_ago(now) && t <= now;
}

// "Z", or the sign, hours, separator and minutes of the zone at t.
std::string zone_text(time_t t, const char* sep) {
    long offset = date_utc_offset(t);
    if (offset == 0) return "Z";
    // The sign is taken off before dividing, so hours and minutes never print with a minus of
    // their own: -12600 gives 12600, then 3 and 30, and the text "-03:30". With an empty separator
    // it is "-0330".
    long long magnitude = offset < 0 ? -static_cast<long long>(offset) : offset;
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%c%02lld%s%02lld", offset < 0 ? '-' : '+', magnitude / 3600, sep,
                  (magnitude % 3600) / 60);
    return buf;
}

}  // namespace

IMSG_DEFINE_TABLE(_date_ks_msg_table_adr, "ks_lib", "ks/date", 12, date_texts, date_numbers)

time_t date_one_year_ago(time_t t) {
    struct tm tm {};
    // Without a broken-down time the calendar cannot be consulted, and a plain 365 days is used.
    if (date_get_localtime(&t, &tm) == nullptr) return t - 365 * static_cast<time_t>(kDay);
    // tm_year counts from 1900, itself a multiple of 4, so a remainder of 0 marks a year divisible
    // by 4: 2024 is 124 and gives 0.
    int r = tm.tm_year % 4;  // keeps the sign of tm_year
    bool leap_span = (r == 0 && tm.tm_mon > 2) || (r == 1 && tm.tm_mon <= 2);
    return t - (leap_span ? 366 : 365) * static_cast<time_t>(kDay);
}

// Seconds to add to UTC to get local time at t, found by comparing the two broken-down times; 0
// when either is unavailable. The weekdays show whether the two lie on different dates. With UTC
// on Tuesday 02:00 and local time on Monday 21:00, d is 1, the UTC hour becomes 26, and the result
// is (21 - 26) * 3600 = -18000.
long date_utc_offset(time_t t) {
    struct tm utc {};
    struct tm local {};
    if (date_get_gmtime(&t, &utc) == nullptr || date_get_localtime(&t, &local) == nullptr) return 0;
    int d = (utc.tm_wday - local.tm_wday + 7) % 7;
    if (d == 1) utc.tm_hour += 24;
    // d is 6 when local time is already on the next day: Monday 20:00 UTC against Tuesday 05:00
    // gives 29 - 20, or 9 hours.
    if (d == 6) local.tm_hour += 24;
    return ((static_cast<long>(local.tm_hour) - utc.tm_hour) * 60 + local.tm_min - utc.tm_min) * 60 + local.tm_sec -
           utc.tm_sec;
}

// ---- Plain forms ---------------------------------------------------------------------

char* date_fmt_long_date_time(time_t t) {
    // The long date and time of the locale: weekday, month name, day, year, time.
    return format_plain(&ks_tls_block::date_long_date_time, kPlainSize, "%A, %B %d, %Y %X", t);
}

char* date_fmt_short_date_time(time_t t) {
    // %x and %X follow the current locale, so neither the order of the fields nor the length is
    // fixed.
    return format_plain(&ks_tls_block::date_short_date_time, kPlainSize, "%x %X", t);
}

char* date_fmt_short_date(time_t t) { return format_plain(&ks_tls_block::date_short_date, kShortDateSize, "%x", t); }

char* date_fmt_short_time(time_t t) { return format_plain(&ks_tls_block::date_short_time, kPlainSize, "%H:%M:%S", t); }

char* date_fmt_ls_date_time(time_t t) {
    // Recent times show the clock, others the year. The second blank before %Y makes up for the
    // year being one character shorter than HH:MM, which keeps columns aligned.
    return format_plain(&ks_tls_block::date_ls_date_time, kPlainSize, is_recent(t) ? "%b %d %H:%M" : "%b %d  %Y", t);
}

// ---- Style -------------------------------------------------------------------------------

int date_fmt_get_default_date_style() {
    read_style_env();
    tvthread_lock_guard guard(&g_style_mutex);
    return g_style;
}

int date_fmt_set_default_style(int style) {
    // The environment has to be read before the new style is stored; otherwise the first later
    // read could overwrite the caller's choice.
    read_style_env();
    tvthread_lock_guard guard(&g_style_mutex);
    int previous = g_style;
    // Any other value changes nothing, and the caller still gets the style in force.
    if (style == DATE_STYLE_TRADITIONAL || style == DATE_STYLE_ISO) g_style = style;
    return previous;
}

// ---- Token forms -----------------------------------------------------------------------

void date_strip_blanks(char* text) {
    if (text == nullptr) return;
    // Closes the gap at each blank found. The strlen is taken from the blank itself, so the count
    // covers the characters after it plus the terminator: for "a b", pos is 1 and 2 bytes move,
    // the "b" and the final zero.
    int pos = 0;
    while (strutl_find_char(text, pos, ' ', &pos)) std::memmove(text + pos, text + pos + 1, std::strlen(text + pos));
}

// Builds a token for t and returns a new copy that the caller releases with stg_free; null for a
// negative time, an unknown kind or style, or a failed conversion. With pname set the result has
// no colons: the traditional style uses dots instead and the ISO style joins the digits.
char* date_fmt_token_general(time_t t, int kind, int style, int utc, int pname) {
    if (t < 0 || kind < DATE_TOKEN_DATE_TIME || kind > DATE_TOKEN_SHORT_DATE_TIME) return nullptr;
    if (style == DATE_STYLE_CURRENT) style = date_fmt_get_default_date_style();
    if (style != DATE_STYLE_TRADITIONAL && style != DATE_STYLE_ISO) return nullptr;

    struct tm tm {};
    if ((utc ? date_get_gmtime(&t, &tm) : date_get_localtime(&t, &tm)) == nullptr) return nullptr;
    // Matters for the short kind only, so the other kinds skip the extra clock reading.
    bool recent = kind == DATE_TOKEN_SHORT_DATE_TIME && is_recent(t);
    char text[kTokenSize];

    if (style == DATE_STYLE_TRADITIONAL) {
        const char* sep = pname ? "." : ":";
        const char* zone = utc ? "UTC" : "";
        char pattern[kTokenSize];
        switch (kind) {
        case DATE_TOKEN_DATE_TIME:
            // Formatting happens in two steps: snprintf turns each "%%" into a "%" and inserts
            // separator and zone, then strftime fills in the time. For UTC without pname the
            // pattern becomes "%d-%b-%y.%H:%M:%SUTC".
            std::snprintf(pattern, sizeof(pattern), "%%d-%%b-%%y.%%H%s%%M%s%%S%s", sep, sep, zone);
            break;
        case DATE_TOKEN_DATE: std::snprintf(pattern, sizeof(pattern), "%%d-%%b-%%y"); break;
        default:
            if (recent) {
                std::snprintf(pattern, sizeof(pattern), "%%d-%%b.%%H%s%%M%s", sep, zone);
            } else {
                std::snprintf(pattern, sizeof(pattern), "%%d-%%b-%%Y");
            }
            break;
        }
        format_time(text, sizeof(text), pattern, &tm);
        // %b comes from the locale and may bring blanks, which would split the token.
        date_strip_blanks(text);
    } else {
        const char* sep = pname ? "" : ":";
        // The ISO form is printed from the numeric fields, so it does not depend on the locale.
        // tm_year counts from 1900 and tm_mon from 0.
        int year = tm.tm_year + 1900;
        int month = tm.tm_mon + 1;
        switch (kind) {
        case DATE_TOKEN_DATE_TIME: {
            // The zone uses the same separator as the time: "2024-01-05T14:30:00+05:30", or
            // "2024-01-05T143000+0530" with pname.
            std::string zone = utc ? "Z" : zone_text(t, sep);
            std::snprintf(text, sizeof(text), "%04d-%02d-%02dT%02d%s%02d%s%02d%s", year, month, tm.tm_mday, tm.tm_hour,
                          sep, tm.tm_min, sep, tm.tm_sec, zone.c_str());
            break;
        }
        case DATE_TOKEN_DATE: std::snprintf(text, sizeof(text), "%04d-%02d-%02d", year, month, tm.tm_mday); break;
        default:
            if (recent) {
                // The two leading hyphens stand in for the omitted year, as in "--01-05T14:30".
                std::snprintf(text, sizeof(text), "--%02d-%02dT%02d%s%02d", month, tm.tm_mday, tm.tm_hour, sep,
                              tm.tm_min);
            } else {
                std::snprintf(text, sizeof(text), "%04d-%02d-%02d", year, month, tm.tm_mday);
            }
            break;
        }
    }
    // text is a local buffer, so the caller has to be given a copy.
    return stg_strdup(text);
}

// Each of the token wrappers keeps its result in a field of its own, so a date and a date-time can
// be used together. The caller must not free the result: keep_token does that at the thread's next
// call of the same wrapper.
char* date_fmt_token_date_time(time_t t) {
    return keep_token(&ks_tls_block::date_token_date_time,
                      date_fmt_token_general(t, DATE_TOKEN_DATE_TIME, DATE_STYLE_CURRENT, 0, 0));
}

char* date_fmt_token_date(time_t t) {
    return keep_token(&ks_tls_block::date_token_date,
                      date_fmt_token_general(t, DATE_TOKEN_DATE, DATE_STYLE_CURRENT, 0, 0));
}

char* date_fmt_token_date_time_pname(time_t t) {
    return keep_token(&ks_tls_block::date_token_date_time_pname,
                      date_fmt_token_general(t, DATE_TOKEN_DATE_TIME, DATE_STYLE_CURRENT, 0, 1));
}

// Differs from the local form in its zone mark too: "Z" in ISO style, "UTC" in the traditional
// one.
char* date_fmt_token_utc(time_t t) {
    return keep_token(&ks_tls_block::date_token_utc,
                      date_fmt_token_general(t, DATE_TOKEN_DATE_TIME, DATE_STYLE_CURRENT, 1, 0));
}

char* date_fmt_token_short_date_time(time_t t) {
    return keep_token(&ks_tls_block::date_token_short_date_time,
                      date_fmt_token_general(t, DATE_TOKEN_SHORT_DATE_TIME, DATE_STYLE_CURRENT, 0, 0));
}

// Releases the texts stored through keep_token. A new wrapper with a field of its own has to be
// added to this list, or its last text leaks with the block.
void date_tls_free(ks_tls_block* block) {
    for (char* ks_tls_block::*field : {&ks_tls_block::date_token_date_time, &ks_tls_block::date_token_date,
                                       &ks_tls_block::date_token_date_time_pname, &ks_tls_block::date_token_utc,
                                       &ks_tls_block::date_token_short_date_time}) {
        stg_free(block->*field);
        // Cleared so that a second cleanup, or a later keep_token on this block, does not free the
        // same text again.
        block->*field = nullptr;
    }
}

// ---- Numeric forms -------------------------------------------------------------------------

char* date_fmt_token_numeric(int type, time_t t) {
    // Treats the types as one unbroken range, so the enumeration must keep these two as its first
    // and last values.
    if (type < DATE_NUMERIC_YYMMDD_HHMMSS || type > DATE_NUMERIC_YYMMDD_HH_MM) return nullptr;
    char* buf = ks_tls_buffer(&ks_tls_block::date_token_numeric, kNumericSize);
    if (buf == nullptr) return nullptr;

    if (type == DATE_NUMERIC_DECIMAL || type == DATE_NUMERIC_HEX) {
        const char* digits = strutl_u32tostr(static_cast<uint32_t>(static_cast<uint64_t>(t)),
                                             type == DATE_NUMERIC_DECIMAL ? 10 : 16, -1);
        // The digits are copied into this form's own buffer, and a null result becomes an empty
        // text.
        strutl_cpy_buf(buf, digits ? digits : "", kNumericSize);
        return buf;
    }

    date_init_words();
    // The words come from the catalog: a "%" in them must stay literal.
    std::string dt = escape_percent(g_words.date_time_sep);
    std::string ts = escape_percent(g_words.time_sep);
    std::string pattern;
    switch (type) {
    case DATE_NUMERIC_YYMMDD_HHMMSS: pattern = "%y%m%d" + dt + "%H%M%S"; break;
    case DATE_NUMERIC_YYYYMMDD_HHMMSS: pattern = "%Y%m%d" + dt + "%H%M%S"; break;
    case DATE_NUMERIC_YYMMDD_HHMM: pattern = "%y%m%d" + dt + "%H%M"; break;
    case DATE_NUMERIC_YYYYMMDD_HHMM: pattern = "%Y%m%d" + dt + "%H%M"; break;
    case DATE_NUMERIC_YYMMDD: pattern = "%y%m%d"; break;
    case DATE_NUMERIC_YYYYMMDD: pattern = "%Y%m%d"; break;
    // Serves DATE_NUMERIC_YYMMDD_HH_MM, the one form with a separator between hour and minute.
    // With the words of date_texts it gives a text like "240105.14:30".
    default: pattern = "%y%m%d" + dt + "%H" + ts + "%M"; break;
    }
    struct tm tm {};
    if (date_get_localtime(&t, &tm) == nullptr) return nullptr;
    format_time(buf, kNumericSize, pattern.c_str(), &tm);
    return buf;
}

namespace {

// Reads one 64-bit number as "%lld" or "%llx" would: blanks, a sign, digits
// (hexadecimal may carry 0x); text after the number is ignored. A number out
// of range fails rather than being clamped.
bool scan_int64(const char* text, int base, int64_t* value) {
    // strtoll and strtoull set errno on failure but do not clear it on success, so an old ERANGE
    // would reject a good number.
    errno = 0;
    char* end = nullptr;
    int64_t v = 0;
    if (base == 10) {
        v = std::strtoll(text, &end, 10);
    } else {
        // Hexadecimal is read as unsigned to accept all 64 bits: sixteen f digits become -1
        // instead of running out of range.
        v = static_cast<int64_t>(std::strtoull(text, &end, 16));
    }
    if (end == text || errno == ERANGE) return false;
    *value = v;
    return true;
}

// Matches literal text as a scan pattern does: a blank matches any run of
// white space (none included), any other character itself.
bool scan_literal(const char*& p, const char* literal) {
    // p moves on even when a later character fails to match, so a caller has to give up after
    // false and not retry from p.
    for (const char* l = literal; *l != '\0'; ++l) {
        if (std::isspace(static_cast<unsigned char>(*l))) {
            while (std::isspace(static_cast<unsigned char>(*p))) ++p;
        } else if (*p == *l) {
            ++p;
        } else {
            return false;
        }
    }
    return true;
}

// Takes n single characters into out; false at the end of the text.
bool scan_chars(const char*& p, int n, std::string* out) {
    for (int i = 0; i < n; ++i) {
        // Tested before each step, so p never passes the terminator. The characters may be
        // anything; read_group decides later whether they form a number.
        if (*p == '\0') return false;
        *out += *p++;
    }
    return true;
}

// %d reads decimal even with a leading zero, so "08" is 8; a group that does not start with a
// number fails.
bool read_group(const std::string& group, int* value) { return std::sscanf(group.c_str(), "%d", value) == 1; }

}  // namespace

// Reverses date_fmt_token_numeric, reading the fields as local time. Returns 1 with *out set, or 0
// with *out untouched. Apart from the plain numbers, fields are cut out by position:
// "240105.143000" gives 24, 01 and 05, then the separator, then 14, 30 and 00. Text after the last
// field is ignored.
int date_numeric_str_to_time(int type, const char* text, time_t* out) {
    if (text == nullptr || out == nullptr) return 0;
    if (type == DATE_NUMERIC_DECIMAL || type == DATE_NUMERIC_HEX) {
        int64_t value = 0;
        if (!scan_int64(text, type == DATE_NUMERIC_DECIMAL ? 10 : 16, &value)) return 0;
        *out = static_cast<time_t>(value);
        return 1;
    }

    int year_chars = 0;
    int time_groups = 0;  // hour, minute, second; month and day always follow the year
    switch (type) {
    case DATE_NUMERIC_YYMMDD_HHMMSS: year_chars = 2, time_groups = 3; break;
    case DATE_NUMERIC_YYYYMMDD_HHMMSS: year_chars = 4, time_groups = 3; break;
    case DATE_NUMERIC_YYMMDD_HHMM: year_chars = 2, time_groups = 2; break;
    case DATE_NUMERIC_YYYYMMDD_HHMM: year_chars = 4, time_groups = 2; break;
    case DATE_NUMERIC_YYMMDD: year_chars = 2; break;
    case DATE_NUMERIC_YYYYMMDD: year_chars = 4; break;
    case DATE_NUMERIC_YYMMDD_HH_MM: year_chars = 2, time_groups = 2; break;
    default: return 0;
    }
    date_init_words();

    // The time groups start as "0", so date-only types pass the number checks below and mean
    // midnight.
    std::string year, month, day, hour("0"), minute("0"), second("0");
    const char* p = text;
    if (!scan_chars(p, year_chars, &year) || !scan_chars(p, 2, &month) || !scan_chars(p, 2, &day)) return 0;
    if (time_groups > 0) {
        // scan_chars appends, so the default has to go before the real digits come in.
        hour.clear();
        minute.clear();
        if (!scan_literal(p, g_words.date_time_sep) || !scan_chars(p, 2, &hour)) return 0;
        if (type == DATE_NUMERIC_YYMMDD_HH_MM && !scan_literal(p, g_words.time_sep)) return 0;
        if (!scan_chars(p, 2, &minute)) return 0;
        if (time_groups == 3) {
            second.clear();
            if (!scan_chars(p, 2, &second)) return 0;
        }
    }

    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    if (!read_group(year, &y) || !read_group(month, &mo) || !read_group(day, &d) || !read_group(hour, &h) ||
        !read_group(minute, &mi) || !read_group(second, &s)) {
        return 0;
    }
    // Two-digit years are split at 70: "69" is 2069 and "70" is 1970. Values from 100 up are taken
    // as they are.
    if (y < 70) {
        y += 2000;
    } else if (y < 100) {
        y += 1900;
    }
    struct tm tm {};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    // A negative value leaves it to mktime to work out whether daylight saving time applies on
    // that date.
    tm.tm_isdst = -1;
    // mktime carries fields beyond their range into the next one, so "240230" becomes 1 March
    // 2024.
    time_t value = mktime(&tm);
    if (value == static_cast<time_t>(-1)) return 0;
    *out = value;
    return 1;
}

// ---- Date words ------------------------------------------------------------------------------

void date_init_words() { tvthread_once(&g_words_once, init_words); }

// The result points at static storage shared by all threads; it stays valid and must not be freed.
// The same holds for the three tables below.
const date_words_t* date_get_words() {
    date_init_words();
    return &g_words;
}

// Indexed from January as 0, like tm_mon.
const date_name_entry_t* date_get_month_table() {
    date_init_words();
    return g_months;
}

const date_name_entry_t* date_get_weekday_table() {
    date_init_words();
    return g_weekdays;
}

// Entry 0 is today and entry 1 yesterday.
const date_name_entry_t* date_get_relative_day_table() {
    date_init_words();
    return g_relative_days;
}
