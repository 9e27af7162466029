// The date module: the current time, broken-down local and UTC times and the
// textual forms of time values (plain locale forms, token forms in two styles,
// compact numeric forms and their parser).
//
// Results named "the thread's buffer" or "the thread's copy" live in the
// calling thread's result block (ks_tls.h): they stay valid until the same
// thread calls the same function again and vanish when the thread ends.
#pragma once

#include <sys/time.h>

#include <ctime>

#include "lib/ks/thread/date_clock.h"
#include "lib/ks/thread/imsg_table.h"

struct ks_tls_block;

// Time values are the runtime's 64-bit seconds since 1970.
static_assert(sizeof(time_t) == 8, "time values are 64-bit");

// The module's message table (catalog "ks_lib", module "ks/date", set 12).
const imsg_msg_table_t* _date_ks_msg_table_adr();

// Date styles; 0 as a style argument means the current style.
enum {
    DATE_STYLE_CURRENT = 0,
    DATE_STYLE_TRADITIONAL = 1,  // 05-Mar-10.14:03:22
    DATE_STYLE_ISO = 2,          // 2010-03-05T14:03:22+01:00
};

// Kinds of date_fmt_token_general.
enum {
    DATE_TOKEN_DATE_TIME = 0,
    DATE_TOKEN_DATE = 1,
    DATE_TOKEN_SHORT_DATE_TIME = 2,
};

// Types of date_fmt_token_numeric and date_numeric_str_to_time.
enum {
    DATE_NUMERIC_YYMMDD_HHMMSS = 0,
    DATE_NUMERIC_YYYYMMDD_HHMMSS = 1,
    DATE_NUMERIC_YYMMDD_HHMM = 2,
    DATE_NUMERIC_YYYYMMDD_HHMM = 3,
    DATE_NUMERIC_YYMMDD = 4,
    DATE_NUMERIC_YYYYMMDD = 5,
    DATE_NUMERIC_DECIMAL = 6,
    DATE_NUMERIC_HEX = 7,
    DATE_NUMERIC_YYMMDD_HH_MM = 8,
};

// ---- Current and broken-down time ------------------------------------------

// date_get_timeval, date_get_localtime and date_get_gmtime are in date_clock.h.

// t less 365 or 366 days, by the local month and the year modulo 4.
time_t date_one_year_ago(time_t t);
// Seconds east of UTC of the local zone at t.
long date_utc_offset(time_t t);

// ---- Plain forms: local time in the runtime's current locale; the thread's
// fixed buffer of each function, or null for a time whose year does not fit --

char* date_fmt_long_date_time(time_t t);   // weekday, month name, day, year and time
char* date_fmt_short_date_time(time_t t);  // "%x %X"
char* date_fmt_short_date(time_t t);       // "%x"
char* date_fmt_short_time(time_t t);       // "%H:%M:%S"
// "%b %d %H:%M" for a time within the last year, else "%b %d  %Y".
char* date_fmt_ls_date_time(time_t t);

// ---- Style ------------------------------------------------------------------

// The current style (1 or 2); the first call reads TORV_ISO_DATE_FMT ("0": 1).
int date_fmt_get_default_date_style();
// Makes style current; returns the style current before.
int date_fmt_set_default_style(int style);

// ---- Token forms: the thread's heap copy of each function; null for a
// negative time, a time whose year does not fit, or no memory, leaving the
// previous copy in place ----------------------------------------------------

char* date_fmt_token_date_time(time_t t);        // local date and time, zone in style 2
char* date_fmt_token_date(time_t t);             // local date
char* date_fmt_token_date_time_pname(time_t t);  // as date_time, fit for a file name
char* date_fmt_token_utc(time_t t);              // UTC date and time
char* date_fmt_token_short_date_time(time_t t);  // month, day and time when recent, else date
// The form behind the token functions: a new heap copy that the caller frees
// with stg_free; null for a negative time or one whose year does not fit, a
// bad kind or style, or no memory.
char* date_fmt_token_general(time_t t, int kind, int style, int utc, int pname);
// Removes every blank from text in place.
void date_strip_blanks(char* text);

// ---- Numeric forms ------------------------------------------------------------

// Local time of t in the compact form of type 0-8, in the thread's 128-byte
// buffer; null for another type or a time whose year does not fit.
char* date_fmt_token_numeric(int type, time_t t);
// The inverse: 1 with the time stored through out, 0 on any failure (out is
// then unchanged). Two-digit years below 70 are 20yy, 70-99 are 19yy.
int date_numeric_str_to_time(int type, const char* text, time_t* out);

// ---- Dates typed by users -------------------------------------------------

// Directions of an incomplete date.
enum { DATE_PAST = 0, DATE_FUTURE = 1 };
// The keyword grammar, then ISO 8601: 0 with the time stored through out,
// 1 when neither accepts text (out is then unchanged). An incomplete date is
// its most recent past (DATE_PAST) or next (DATE_FUTURE) occurrence.
int date_str_to_time(const char* text, time_t* out);
int date_str_to_time2(const char* text, int direction, time_t* out);
// Each grammar alone: 0 or 1 as above.
int date_parse_keywords(const char* text, int direction, time_t* out);
int date_parse_iso(const char* text, int direction, time_t* out);
// The keyword grammar's usage text, in the thread's 1024-byte buffer.
char* date_usage_date_time();

// ---- Date words and name tables (read-only once made) --------------------

struct date_words_t {
    char date_sep[8];       // "-"
    char time_sep[8];       // ":"
    char date_time_sep[8];  // "."
    char zone[8];           // "UTC"
    char now[32];           // "NOW"
    char none[32];          // "NONE"
};

// One month, weekday or relative day. Locale names are upper case without
// surrounding blanks, empty when the locale has none.
struct date_name_entry_t {
    int value;  // months: greatest day; weekdays: 0 Sunday..6; relative days: 0, -1
    char locale_full[41];
    char locale_abbrev[21];
    char catalog_full[41];
    char catalog_abbrev[21];
};

enum { DATE_MONTH_COUNT = 12, DATE_WEEKDAY_COUNT = 7, DATE_RELATIVE_DAY_COUNT = 2 };

// Builds the words and tables once per process; any thread may call it.
void date_init_words();
// Each runs date_init_words first.
const date_words_t* date_get_words();
const date_name_entry_t* date_get_month_table();         // January first
const date_name_entry_t* date_get_weekday_table();       // Sunday first
const date_name_entry_t* date_get_relative_day_table();  // today, yesterday

// The clean-up of the thread's date token copies, run by the result block.
void date_tls_free(ks_tls_block* block);
