// Conversions of the string module: multibyte, wide and UTF texts, case and
// collation, character classes and name checks, number parsing, numbers to
// text, bit masks to and from names, printf directives, C-style unescaping,
// path separators and a reversible text scrambler. Messages come from the
// "ks/strutl" table (strutl.h).
//
// Number parsers return 0 only when the whole text was a number; they never print.
// Results kept in the calling thread's block stay valid until the same thread
// calls the same function again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cwchar>

#include "lib/ks/thread/stg.h"

// ---- Multibyte and wide characters ----

// Length of the character at str (at most max bytes); an invalid byte counts 1, NUL 0.
int strutl_mblen(const char* str, size_t max);
// The first character of str in a per-thread 6-byte buffer; *tail = the byte
// after it. Null or "" gives "" and leaves *tail alone. tail must not be null.
char* strutl_mb_char_from_str(const char* str, const char** tail);
// Number of characters of s (not null).
size_t strutl_mb_strlen(const char* s);
// The first character of str as a wide code (0 for null or ""; an invalid
// character prints "Invalid multibyte character" and gives 0). tail may be null.
wchar_t strutl_wide_char_from_str(const char* str, const char** tail);
// Length of ws (not null) in wide characters.
size_t strutl_wide_strlen(const wchar_t* ws);
// A wide copy of str from `area` (not STG_AREA_NULL); null str or no memory:
// message and null; a bad conversion: message and an empty result.
wchar_t* strutl_cvt_str_to_wide_str(const char* str, stg_area_t area);
// A multibyte copy of ws from `area`; failures as above.
char* strutl_cvt_wide_str_to_str(const wchar_t* ws, stg_area_t area);
// 1 in single-byte locales, else 0.
int strutl_get_sys_char_type();
// One double-byte Shift_JIS character to EUC-JP; returns first * 256 + second.
// out1 and out2 may be null.
int strutl_cvt_sjis_to_euc(unsigned char b1, unsigned char b2, unsigned char* out1, unsigned char* out2);
// UTF-16 units to UTF-8; 0, or 3 when the next character would end beyond size
// bytes. dst needs size + 1 bytes (it is terminated where conversion stopped).
int strutl_utf16to8(char* dst, const char16_t* src, size_t count, size_t size);
// The first len bytes of UTF-8 to UTF-16; 0, 1 when a character runs past len,
// 3 when dst has no room within count units. *consumed = bytes used (may be
// null). dst needs count + 1 units and is always terminated.
int strutl_utf8to16(char16_t* dst, const char* src, size_t len, size_t count, size_t* consumed);

// ---- Case, collation, classes, names ----

// One character of len bytes to upper (upper != 0) or lower case into dst
// (room for MB_CUR_MAX bytes); returns the bytes written, 0 for len 0.
int strutl_cvt_case_char(const char* ch, int len, int upper, char* dst);
// src to upper or lower case into dst of size bytes, whole characters only;
// 1 when all of src was converted, 0 when it stopped for lack of room.
int strutl_cvt_case_string(const char* src, int upper, size_t size, char* dst);
// Case-blind comparison in the locale's collation: negative, 0 or positive.
int strutl_stricoll(const char* a, const char* b);

// Character classes of strutl_test_char; all bits set must hold.
enum {
    STRUTL_CHAR_ALPHA = 0x1,
    STRUTL_CHAR_UPPER = 0x2,
    STRUTL_CHAR_LOWER = 0x4,
    STRUTL_CHAR_DIGIT = 0x8,
    STRUTL_CHAR_XDIGIT = 0x10,
    STRUTL_CHAR_ALNUM = 0x20,
    STRUTL_CHAR_SPACE = 0x40,
    STRUTL_CHAR_PUNCT = 0x80,
    STRUTL_CHAR_PRINT = 0x100,
    STRUTL_CHAR_GRAPH = 0x200,
};
// True when the character at str belongs to every class in `classes`;
// *len (may be null) gets its length (1 when invalid).
int strutl_test_char(const char* str, size_t max, unsigned classes, int* len);
// False for a null or empty name, a first character in bad_first, or any
// control, punctuation, white-space or unprintable character not in `allowed`.
int strutl_is_ok_name(const char* name, const char* bad_first, const char* allowed);

// ---- Numbers ----

// 0 when the whole text was converted; 1 on a runtime error, no digit, or
// characters after the number. *value is set to 0 first, then to the value
// unless there was an error or no digit.
int strutl_strtol(const char* str, int base, long* value);
int strutl_strtoul(const char* str, int base, unsigned long* value);
int strutl_strtod(const char* str, double* value);
// 1 on error or no digit; else 0 with *value and *end (may be null) set; text may follow.
int strutl_strtol_extended(const char* str, int base, long* value, const char** end);
int strutl_strtoul_extended(const char* str, int base, unsigned long* value, const char** end);
int strutl_strtod_extended(const char* str, double* value, const char** end);
// As strutl_strtol, and 1 also when the number lies outside lo..hi; *value is
// 0 on any failure. With end not null the text may go on after the number (as
// atoi and "%d" read it) and *end is where it stops. A number read from
// outside text goes through here before it takes part in arithmetic or is
// narrowed.
int strutl_strtol_range(const char* str, int base, long lo, long hi, long* value, const char** end);
// The number text begins with, as atoi reads it (blanks, a sign, decimal
// digits; what follows is ignored), when it lies within lo..hi; else def,
// also for a null text or one without a number.
int strutl_atoi_range(const char* str, int lo, int hi, int def);
// A number with an optional suffix K, M or G, in kilobytes (no suffix: bytes);
// 1 on a bad text (value left alone), else 0. A non-zero value below 1K gives 1.
int strutl_kstr_to_long(const char* str, long* value);
// The same in bytes.
int strutl_kstr_or_str_to_long(const char* str, long* value);
// value in base 2..36 in a per-thread 33-byte buffer (null for another base).
// width -1: no leading zeros; else the last `width` digits (clamped to 32), zero-padded.
char* strutl_u32tostr(uint32_t value, int base, int width);
// def when text is null or not a whole decimal number, else the number clamped to min..max.
long strutl_process_long_param(const char* text, long def, long min, long max);

// ---- Bit masks and names ----

struct strutl_flag_item_t {
    const char* name;
    uint32_t flag;
};

// Names of the entries sharing a bit with what is left of mask (each entry's
// bits are taken out after it is examined), joined by sep (null or "": " "),
// then " UNKNOWN(0x%x)" for bits left. Per-thread 1024-byte buffer, cut there.
char* strutl_flags_to_str(uint32_t mask, const char* sep, const strutl_flag_item_t* table, int count);
// Heap copies of the names of the entries all of whose bits are in what is
// left of mask (each entry's bits are taken out after it is examined, listed
// or not; entries without bits are never listed), then " UNKNOWN(0x%x)" for
// bits left. *array_out is a stg_malloc
// array of *count_out stg_strdup texts (null when empty), owned by the caller:
// free with strutl_free_str_array. Returns 0, or 1 when memory ran out.
int strutl_flags_to_str_list(uint32_t mask, const strutl_flag_item_t* table, int count, char*** array_out,
                             int* count_out);
// Frees an array of strutl_flags_to_str_list and its texts; null does nothing.
void strutl_free_str_array(char** array, int count);
// OR of the bits of every sep-separated name of text (case-blind unless
// case_sensitive); *bad = null. An unknown name gives 0 with *bad at it in text.
uint32_t strutl_flags_from_str(const char* text, int case_sensitive, const char* sep, const strutl_flag_item_t* table,
                               int count, const char** bad);

// ---- printf directives ----

enum strutl_printf_kind_t {
    strutl_printf_kind_null = 0,
    strutl_printf_kind_unknown = 1,  // not yet classified
    strutl_printf_kind_percent = 2,  // "%%"
    strutl_printf_kind_pointer = 3,  // p
    strutl_printf_kind_string = 4,   // s
    strutl_printf_kind_double = 5,   // e E f g G
    strutl_printf_kind_int = 6,      // d i
    strutl_printf_kind_uint = 7,     // u o x X c
    strutl_printf_kind_long = 8,     // ld li
    strutl_printf_kind_ulong = 9,    // l with an unsigned conversion
    strutl_printf_kind_int64 = 10,   // I64d I64i
    strutl_printf_kind_uint64 = 11,  // I64 with an unsigned conversion
    strutl_printf_kind_end_marker = 12,
};

// Parses the next directive at or after offset `from`: 1 with the directive
// (cut to size-1 bytes) in out, *next after it, its kind and the "*" flags.
// 0 with *next at the end when no "%" is left, or at the "%" of a malformed one.
int strutl_find_printf_directive(const char* format, int from, size_t size, char* out, int* next,
                                 strutl_printf_kind_t* kind, int* width_star, int* precision_star);

// ---- Other conversions ----

// Unescapes a C-style literal (with quoted: enclosed in double quotes) into a
// new heap string *out (free with stg_free): 0, or 1 on a bad literal.
int strutl_cstr_to_str(const char* str, int quoted, char** out);
// Replaces every character of path found in seps by new_sep; path stays as it
// is until something changes, then (path != buf) it is copied into buf first.
// *changed tells whether anything changed. 0, or 1 when path does not fit buf.
int strutl_xlate_pname_sep(const char* path, const char* seps, char new_sep, char* buf, size_t size, int* changed);
// Reversible scrambling into printable symbols and back: 0, or 1 when buf is
// too small (or, for the tail form, on a bad symbol).
int strutl_extract_head(const char* text, char* buf, size_t size);
int strutl_extract_tail(const char* text, char* buf, size_t size);
